/*
 * Collects every resource reachable from a model into a KeepSet. KeepSet stores (namespace, id)
 * pairs as packed 64-bit keys, with namespace labels interned by their position in labels_.
 * walk_model fetches each id in kWalkNamespace and dispatches on its top byte: 1 reads a surface
 * id list, 2 parses a setup model and recurses into its parts. Each surface leads on to its
 * palette, its surface texture, that texture's last listed texture, and that texture's default
 * palette. An id is inserted before it is fetched, so ids that cannot be fetched or parsed are
 * still kept, and a failed insert stops repeated or cyclic walks.
 */
#include "tarnwick/dat/walk.hpp"

#include <algorithm>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/file_type/setup_model.hpp"
#include "tarnwick/dat/file_type/surface.hpp"
#include "tarnwick/dat/file_type/surface_texture.hpp"
#include "tarnwick/dat/file_type/texture.hpp"

namespace tarnwick::dat {

// A linear search by string. The returned position is the label index that keys() reads from the
// high 32 bits of a packed key.
std::optional<std::uint32_t> KeepSet::label_index(std::string_view ns) const {
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == ns) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// An unknown namespace is appended and takes the next index. Returns true only when the pair was
// not already present.
bool KeepSet::insert(std::string_view ns, std::uint32_t id) {
  auto index = label_index(ns);
  if (!index) {
    index = static_cast<std::uint32_t>(labels_.size());
    labels_.emplace_back(ns);
  }
  return keys_.insert(pack(*index, id)).second;
}

// An unknown namespace returns false without being added.
bool KeepSet::contains(std::string_view ns, std::uint32_t id) const {
  const auto index = label_index(ns);
  return index && keys_.contains(pack(*index, id));
}

// Sorting by namespace text, then id, makes the output independent of the hash set's order.
std::vector<ResourceKey> KeepSet::keys() const {
  std::vector<ResourceKey> out;
  out.reserve(keys_.size());
  for (auto k : keys_) out.push_back({labels_[k >> 32], static_cast<std::uint32_t>(k)});
  std::sort(out.begin(), out.end(), [](const ResourceKey& a, const ResourceKey& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.file_id < b.file_id;
  });
  return out;
}

// Byte 8 starts a variable-length count. Below 0x80 it is the count itself. From 0x80 to 0xBF, its
// low 6 bits and byte 9 form the count, so 0x81, 0x05 gives 261 with ids from byte 10. From 0xC0
// up, four bytes are used in the order the code shows, with ids from byte 12. Any truncation
// returns nullopt.
std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len < 9) return std::nullopt;
  const std::uint32_t b = bytes[8];
  std::uint64_t count = 0;
  std::size_t ids_at = 0;
  if (b < 0x80) {
    count = b;
    ids_at = 9;
  } else if (b < 0xC0) {
    if (len < 10) return std::nullopt;
    count = ((b & 0x3F) << 8) | bytes[9];
    ids_at = 10;
  } else {
    if (len < 12) return std::nullopt;
    count =
        ((b & 0x3F) << 24) | (std::uint32_t{bytes[9]} << 16) | (std::uint32_t{bytes[11]} << 8) | bytes[10];
    ids_at = 12;
  }
  // 64-bit arithmetic: four times a 30-bit count does not fit in 32 bits.
  if (len < ids_at + 4 * count) return std::nullopt;
  // Ids are read as u32 values from consecutive 4-byte slots starting at ids_at.
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = common::load_u32(bytes.data() + ids_at + 4 * i);
  return ids;
}

namespace {

// Any failure from the source becomes nullopt and its error is dropped.
std::optional<std::vector<std::uint8_t>> fetch(const ResourceSource& source, std::uint32_t id) {
  auto bytes = source.get_file_by_key(ResourceKey{kWalkNamespace, id});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The surface id is kept even if it cannot be fetched or parsed. A colour-only surface ends the
// walk after the id is inserted.
void walk_surface(const ResourceSource& source, std::uint32_t surface_id, KeepSet& keep) {
  if (!keep.insert(kWalkNamespace, surface_id)) return;
  const auto surface_bytes = fetch(source, surface_id);
  if (!surface_bytes) return;
  const auto surface = Surface::unpack(*surface_bytes);
  if (!surface || !surface->texture_refs) return;

  const TextureRefs refs = *surface->texture_refs;
  // A zero palette id is skipped, and palette ids are kept without being fetched.
  if (refs.orig_palette_id != 0) keep.insert(kWalkNamespace, refs.orig_palette_id);
  // The surface texture is kept before it is fetched, and a texture reached a second time is not
  // followed again.
  if (!keep.insert(kWalkNamespace, refs.orig_texture_id)) return;
  const auto st_bytes = fetch(source, refs.orig_texture_id);
  if (!st_bytes) return;
  const auto st = SurfaceTexture::unpack(*st_bytes);
  if (!st || st->textures.empty()) return;

  // Only the last texture of the list is followed.
  const std::uint32_t texture_id = st->textures.back();
  if (!keep.insert(kWalkNamespace, texture_id)) return;
  const auto texture_bytes = fetch(source, texture_id);
  if (!texture_bytes) return;
  const auto texture = Texture::unpack(*texture_bytes);
  if (!texture) return;
  // A present palette id is kept whatever its value, 0 included.
  if (texture->default_palette_id) keep.insert(kWalkNamespace, *texture->default_palette_id);
}

}  // namespace

void walk_model(const ResourceSource& source, std::uint32_t model_id, KeepSet& keep, std::uint32_t depth) {
  // The depth check comes before the insert, so a model beyond kMaxWalkDepth is not kept at all.
  if (depth > kMaxWalkDepth) return;
  if (!keep.insert(kWalkNamespace, model_id)) return;
  const auto bytes = fetch(source, model_id);
  if (!bytes) return;

  // The top byte of the id selects the parser. Any other value is kept but not followed.
  switch (model_id >> 24) {
    case 1: {
      const auto surfaces = read_gfx_obj_surfaces(*bytes);
      if (!surfaces) return;
      for (auto s : *surfaces) walk_surface(source, s, keep);
      return;
    }
    case 2: {
      common::RecordReader r(*bytes);
      const auto setup = SetupModel::unpack(r);
      if (!setup) return;
      // Part ids are walked as models one level deeper. Parts already in the set return at once,
      // which also stops cycles.
      for (auto part : setup->part_ids) walk_model(source, part, keep, depth + 1);
      return;
    }
    default:
      return;
  }
}

}  // namespace tarnwick::dat
