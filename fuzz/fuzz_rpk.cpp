// An RPK archive: open (header and namespace metadata), read every index entry, fetch every
// entry's data, and look every key up. A stored entry's data are the file's bytes at its
// offset, a compressed one expands to its size; a lookup in a namespace whose ids ascend finds each of its entries with the same
// result as the direct fetch; an absent id is NotFound; and every answer is the same when
// asked again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"

using tarnwick::dat::DatError;
using tarnwick::dat::DatResult;
using tarnwick::dat::RpkEntry;
using tarnwick::dat::RpkReader;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string describe(const DatResult<Bytes>& r) {
  return r ? std::to_string(r->size()) + " bytes" : "error: " + r.error().display();
}

// Enough to reach every entry of the inputs the fuzzer makes (they stay small), while an
// index that only claims many entries cannot make one run slow.
constexpr std::uint32_t kMaxEntries = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  const std::span<const std::uint8_t> input(data, size);
  auto reader = RpkReader::open(file.hold(input));
  if (!reader) {
    FUZZ_CHECK(!reader.error().display().empty());
    return 0;
  }
  const auto& header = reader->header();
  FUZZ_CHECK(reader->file_len() == size);
  FUZZ_CHECK(header.index_offset + std::uint64_t{header.entry_count} * RpkEntry::kSize <= size);

  for (const auto& span : reader->namespace_spans()) {
    const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
    std::vector<RpkEntry> entries;
    bool ascending = true;
    for (std::uint64_t i = span.start_index; i < end && i < header.entry_count && i < kMaxEntries; ++i) {
      auto entry = reader->read_entry_at(static_cast<std::uint32_t>(i));
      auto again = reader->read_entry_at(static_cast<std::uint32_t>(i));
      FUZZ_CHECK(entry.has_value() == again.has_value());
      if (!entry) {
        ascending = false;
        continue;
      }
      FUZZ_CHECK(*entry == *again);
      if (!entries.empty() && entries.back().file_id >= entry->file_id) ascending = false;
      entries.push_back(*entry);
    }
    if (end > header.entry_count || end > kMaxEntries) ascending = false;

    for (const RpkEntry& entry : entries) {
      auto bytes = reader->read_entry_data(entry);
      FUZZ_CHECK(describe(bytes) == describe(reader->read_entry_data(entry)));
      if (bytes) {
        if ((entry.flags & tarnwick::dat::ENTRY_FLAG_COMPRESSED) != 0) {
          FUZZ_CHECK(bytes->size() == entry.size);
        } else {
          // Stored entries are the file's bytes at their offset, comp_size of them.
          FUZZ_CHECK(bytes->size() == entry.comp_size && entry.offset <= size && entry.comp_size <= size - entry.offset);
          FUZZ_CHECK(std::equal(bytes->begin(), bytes->end(), input.begin() + static_cast<std::ptrdiff_t>(entry.offset)));
        }
      }
      if (ascending) {
        auto found = reader->get_file_in_namespace(span.ns.as_str(), entry.file_id);
        FUZZ_CHECK_MSG(describe(found) == describe(bytes), describe(found) + " | " + describe(bytes));
        if (found) FUZZ_CHECK(*found == *bytes);
      }
    }
    if (ascending) {
      // The smallest id the namespace does not list is not found.
      std::uint32_t absent = 0;
      for (const RpkEntry& entry : entries) {
        if (entry.file_id != absent) break;
        ++absent;
      }
      auto missing = reader->get_file_in_namespace(span.ns.as_str(), absent);
      FUZZ_CHECK(!missing && missing.error().is<DatError::NotFound>());
    }
  }
  return 0;
}
