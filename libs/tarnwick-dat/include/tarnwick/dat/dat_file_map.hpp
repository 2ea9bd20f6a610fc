#pragma once

// The directory of a DAT as a map from file id to entry. A DAT lists hundreds of
// thousands of files and the loader walks all of them, so the entries sit in one dense
// vector (cheap to iterate, one allocation) with an open-addressing index over it for
// lookups by id. Iteration order is unspecified; users that need an order sort.

#include <cstdint>
#include <utility>
#include <vector>

#include "tarnwick/dat/dat_file_entry.hpp"

namespace tarnwick::dat {

class DatFileMap {
 public:
  using value_type = std::pair<std::uint32_t, DatFileEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  const_iterator find(std::uint32_t id) const;
  bool contains(std::uint32_t id) const { return find(id) != end(); }
  // The entry for `id`, or nullptr.
  const DatFileEntry* get(std::uint32_t id) const {
    auto it = find(id);
    return it == end() ? nullptr : &it->second;
  }

  // Adds the entry under its id, replacing an entry already there.
  void insert_or_assign(const DatFileEntry& entry);
  // Makes room for `count` entries without further allocation.
  void reserve(std::size_t count);
  void clear();

  // Same ids with equal entries, whatever the order.
  friend bool operator==(const DatFileMap& a, const DatFileMap& b);

 private:
  // The id sits in the slot beside the position so that a probe touches one cache line.
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t position = 0;  // in items_, plus one; 0 marks an empty slot
  };

  std::size_t slot_of(std::uint32_t id) const;
  void rehash(std::size_t slots);

  std::vector<value_type> items_;
  std::vector<Slot> index_;  // a power of two in size, at most 70% full
  int shift_ = 64;           // 64 - log2(index_.size())
};

}  // namespace tarnwick::dat
