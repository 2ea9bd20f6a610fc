#pragma once

// The asset dependency walk: from a model id, every portal file needed to draw it.
//
// A setup (top byte 2) leads to its part models, recursively, up to depth 4; a gfx object
// (top byte 1) to its surfaces; a textured surface to its palette and its surface
// texture; the surface texture to its last texture; the texture to its default palette.
// Every key reached goes into the caller's keep set before it is fetched, and the keep
// set doubles as the visited set: a key already in it is never fetched or followed
// again, so the first visit decides how deep below a model the walk goes. Palettes are
// added but never fetched. A missing or unreadable file ends only its own branch; the
// walk never reports an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnwick/dat/resource.hpp"

namespace tarnwick::dat {

// A set of (namespace label, file id) keys. Labels are interned in a small table (a bake
// has a handful), so a key is one 64-bit number and a lookup allocates nothing.
class KeepSet {
 public:
  // True when the key was not in the set before.
  bool insert(std::string_view ns, std::uint32_t id);
  bool contains(std::string_view ns, std::uint32_t id) const;
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // Every key, ordered by label bytes then id. The labels view strings owned by the set
  // and stay valid until the next insert.
  std::vector<ResourceKey> keys() const;

 private:
  std::optional<std::uint32_t> label_index(std::string_view ns) const;
  static std::uint64_t pack(std::uint32_t label, std::uint32_t id) {
    return (static_cast<std::uint64_t>(label) << 32) | id;
  }

  std::vector<std::string> labels_;
  std::unordered_set<std::uint64_t> keys_;
};

inline constexpr std::string_view kWalkNamespace = "eor/portal";
inline constexpr std::uint32_t kMaxWalkDepth = 4;

// Adds (eor/portal, model_id) and everything below it to `keep`. Does nothing when
// `depth` is greater than 4; callers start at 0.
void walk_model(const ResourceSource& source, std::uint32_t model_id, KeepSet& keep, std::uint32_t depth);

// The surface ids of a gfx object: a packed count at offset 8, then the ids. The count
// byte b gives b itself below 0x80; two bytes ((b & 0x3F) << 8 | B9) below 0xC0;
// otherwise four bytes, the high half from offsets 8 and 9 high byte first and the low
// half from offsets 10 and 11 low byte first. Nothing when the bytes end before the list
// they declare.
std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::dat
