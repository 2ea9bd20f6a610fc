/*
 * Stores entries in a vector in first-insertion order, indexed by a power-of-two open-addressing
 * table of (id, position) slots; positions are one-based, so 0 marks an empty slot.
 */
#include "tarnwick/dat/dat_file_map.hpp"

#include <bit>

namespace tarnwick::dat {

// Linear probing over an index kept at most 70% full, so probes stay short. The slot is
// the top bits of a multiplicative hash, which spreads ids that differ only in a few bits.
std::size_t DatFileMap::slot_of(std::uint32_t id) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t s = static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_);
  while (index_[s].position != 0 && index_[s].id != id) s = (s + 1) & mask;
  return s;
}

DatFileMap::const_iterator DatFileMap::find(std::uint32_t id) const {
  if (index_.empty()) return end();
  const std::uint32_t at = index_[slot_of(id)].position;
  return at == 0 ? end() : items_.begin() + (at - 1);
}

void DatFileMap::rehash(std::size_t slots) {
  index_.assign(slots, Slot{});
  // With 64 slots the shift is 58, so the hash's top 6 bits pick a slot from 0 to 63.
  shift_ = 64 - std::countr_zero(slots);
  for (std::uint32_t i = 0; i < items_.size(); ++i) index_[slot_of(items_[i].first)] = {items_[i].first, i + 1};
}

void DatFileMap::reserve(std::size_t count) {
  items_.reserve(count);
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(64, count * 10 / 7 + 1));
  if (slots > index_.size()) rehash(slots);
}

void DatFileMap::insert_or_assign(const DatFileEntry& entry) {
  // Grows before the index passes 70% full: with 64 slots the 45th item gives 450 > 448 and
  // doubles the index to 128.
  if ((items_.size() + 1) * 10 > index_.size() * 7) rehash(index_.empty() ? 64 : index_.size() * 2);
  const std::size_t s = slot_of(entry.id);
  // An existing id is overwritten in place, keeping its position and the map's size.
  if (index_[s].position != 0) {
    items_[index_[s].position - 1].second = entry;
    return;
  }
  items_.emplace_back(entry.id, entry);
  index_[s] = {entry.id, static_cast<std::uint32_t>(items_.size())};
}

void DatFileMap::clear() {
  items_.clear();
  index_.clear();
  shift_ = 64;
}

bool operator==(const DatFileMap& a, const DatFileMap& b) {
  if (a.size() != b.size()) return false;
  // Each id is looked up in b, so insertion order does not affect equality.
  for (const auto& [id, entry] : a) {
    const DatFileEntry* other = b.get(id);
    if (other == nullptr || !(*other == entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::dat
