#pragma once

// Reading a list whose length comes from the data. The list grows with the elements
// actually read; storage for the whole count is reserved only when the remaining bytes
// could fill it, so a damaged count costs no memory and fails at the first element that
// does not fit.

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat::detail {

// A signed count read from data that is negative.
inline common::ReadError count_out_of_range(const common::RecordReader& r, std::int64_t count) {
  return r.error(fmt::format("count out of range: {}", count));
}

template <class T, class ReadOne>
common::ReadResult<std::vector<T>> read_counted(common::RecordReader& r, std::uint64_t count,
                                                std::uint64_t min_item_size, ReadOne&& read_one) {
  std::vector<T> items;
  if (r.can_hold(count, min_item_size)) items.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) items.push_back(TRY(read_one()));
  return items;
}

// Same for keyed tables: (u32 key, value) entries, a repeated key replacing the earlier one.
template <class Map, class ReadValue>
common::ReadResult<Map> read_keyed(common::RecordReader& r, std::uint64_t count, std::uint64_t min_entry_size,
                                   ReadValue&& read_value) {
  Map map;
  if (r.can_hold(count, min_entry_size)) map.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t key = TRY(r.u32());
    auto value = TRY(read_value());
    map.insert_or_assign(key, std::move(value));
  }
  return map;
}

}  // namespace tarnwick::dat::detail
