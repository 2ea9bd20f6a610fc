/*
 * Builds the in-memory input bundle and answers lookups in it. The builder interns each label to a
 * small index and keeps each resource's bytes in its arena: insert copies them, while
 * insert_in_place takes space the caller got from make_room and filled. finish renumbers labels
 * into sorted order, sorts entries by label and id, drops duplicate keys and hands everything to
 * InputBundle. find relies on that order for its binary search, and BundleSource serves entries to
 * the dat readers as owned byte vectors.
 */
#include "bake/bundle.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace kestrand {

std::uint32_t InputBundleBuilder::intern(std::string_view label) {
  // A bake has a handful of labels; a linear scan beats any map here.
  for (std::uint32_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == label) return i;
  }
  labels_.emplace_back(label);
  return static_cast<std::uint32_t>(labels_.size() - 1);
}

void InputBundleBuilder::insert(std::string_view label, std::uint32_t file_id,
                                std::span<const std::uint8_t> bytes) {
  const std::uint32_t index = intern(label);
  entries_.push_back(InputBundle::Entry{index, file_id, arena_.copy(bytes)});
}

std::span<std::uint8_t> InputBundleBuilder::make_room(std::size_t size) {
  return arena_.allocate(size);
}

void InputBundleBuilder::insert_in_place(std::string_view label, std::uint32_t file_id,
                                         std::span<const std::uint8_t> bytes) {
  const std::uint32_t index = intern(label);
  entries_.push_back(InputBundle::Entry{index, file_id, bytes});
}

InputBundle InputBundleBuilder::finish(DatIterations iterations) && {
  using Entry = InputBundle::Entry;

  // Renumber labels so that index order is bytewise label order (std::string compares
  // its chars as unsigned, and a prefix sorts first).
  std::vector<std::uint32_t> order(labels_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Example: labels inserted as "b", "a" give order {1, 0} and rank {1, 0}, so entries that held 0
  // ("b") now hold 1.
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return labels_[a] < labels_[b]; });
  std::vector<std::uint32_t> rank(labels_.size());
  std::vector<std::string> sorted_labels(labels_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = i;
    sorted_labels[i] = std::move(labels_[order[i]]);
  }
  labels_ = std::move(sorted_labels);
  for (auto& e : entries_) e.label = rank[e.label];

  // Stable, so that among equal keys the last inserted stays last; keep that one.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.label != b.label ? a.label < b.label : a.file_id < b.file_id;
  });
  auto same_key = [](const Entry& a, const Entry& b) { return a.label == b.label && a.file_id == b.file_id; };
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // An entry is kept only when the next one has a different key. Of a run (a, 7, X), (a, 7, Y),
    // only Y, the later insert, survives, and kept entries are packed to the front in place.
    if (i + 1 < entries_.size() && same_key(entries_[i], entries_[i + 1])) continue;
    if (out != i) entries_[out] = entries_[i];
    ++out;
  }
  entries_.resize(out);
  return InputBundle(std::move(labels_), std::move(entries_), std::move(arena_), iterations);
}

std::optional<std::span<const std::uint8_t>> InputBundle::find(std::string_view label,
                                                               std::uint32_t file_id) const {
  auto l = std::find(labels_.begin(), labels_.end(), label);
  if (l == labels_.end()) return std::nullopt;
  const auto idx = static_cast<std::uint32_t>(l - labels_.begin());
  // Binary search over (label index, file id), the order finish left the entries in; an unknown
  // label was already turned away by the linear scan above.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair{idx, file_id},
                             [](const Entry& e, const std::pair<std::uint32_t, std::uint32_t>& k) {
                               return e.label != k.first ? e.label < k.first : e.file_id < k.second;
                             });
  if (it == entries_.end() || it->label != idx || it->file_id != file_id) return std::nullopt;
  return it->bytes;
}

tarnwick::dat::DatResult<std::vector<std::uint8_t>> BundleSource::get_file_by_key(
    const tarnwick::dat::ResourceKey& key) const {
  if (const auto bytes = bundle_.find(key.ns, key.file_id)) {
    // The result is a copy in its own vector, independent of the bundle's arena.
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  return std::unexpected(
      tarnwick::dat::DatError::Other{fmt::format("BundleSource: missing {}:0x{:08X}", key.ns, key.file_id)});
}

}  // namespace kestrand
