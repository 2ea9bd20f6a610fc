// A DAT file: open (header and the whole directory), then fetch every listed file, through
// the mapped and the positional access alike. Both must agree on every result and every
// error text; the bulk walk must hand out each listed id once with what get_file gives; and
// the database must still answer afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tarnwick/dat/dat_database.hpp"

using tarnwick::dat::DatDatabase;
using tarnwick::dat::DatError;
using tarnwick::dat::DatResult;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string describe(const DatResult<Bytes>& r) {
  return r ? std::to_string(r->size()) + " bytes" : "error: " + r.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  const auto path = file.hold({data, size});
  auto mapped = DatDatabase::new_(path, DatDatabase::Access::Mapped);
  auto positional = DatDatabase::new_(path, DatDatabase::Access::Positional);
  FUZZ_CHECK(mapped.has_value() == positional.has_value());
  if (!mapped) {
    FUZZ_CHECK_MSG(mapped.error().display() == positional.error().display(),
                   mapped.error().display() + " | " + positional.error().display());
    FUZZ_CHECK(!mapped.error().display().empty());
    return 0;
  }
  FUZZ_CHECK(mapped->header() == positional->header());
  FUZZ_CHECK(mapped->files() == positional->files());
  FUZZ_CHECK(mapped->file_length() == size);

  std::map<std::uint32_t, DatResult<Bytes>> fetched;
  for (const auto& [id, entry] : mapped->files()) {
    FUZZ_CHECK(entry.id == id);
    auto a = mapped->get_file(id);
    auto b = positional->get_file(id);
    FUZZ_CHECK_MSG(describe(a) == describe(b), describe(a) + " | " + describe(b));
    if (a) {
      FUZZ_CHECK(*a == *b);
      // Stored bytes come from the file; only a compressed entry may grow past them.
      if (!entry.is_compressed()) FUZZ_CHECK(a->size() == entry.size);
    }
    auto raw_a = mapped->read_file_data(entry.offset, entry.size);
    auto raw_b = positional->read_file_data(entry.offset, entry.size);
    FUZZ_CHECK_MSG(describe(raw_a) == describe(raw_b), describe(raw_a) + " | " + describe(raw_b));
    if (raw_a) FUZZ_CHECK(*raw_a == *raw_b && raw_a->size() == entry.size);
    fetched.emplace(id, std::move(a));
  }

  std::map<std::uint32_t, int> seen;
  auto walked = mapped->for_each_file([&](std::uint32_t id, DatResult<Bytes>&& bytes) {
    FUZZ_CHECK(++seen[id] == 1);
    auto it = fetched.find(id);
    FUZZ_CHECK(it != fetched.end());
    FUZZ_CHECK_MSG(describe(bytes) == describe(it->second), describe(bytes) + " | " + describe(it->second));
    if (bytes) FUZZ_CHECK(*bytes == *it->second);
    return DatDatabase::Visit::Continue;
  });
  FUZZ_CHECK(walked.has_value());
  FUZZ_CHECK(seen.size() == fetched.size());

  // Still usable once the walk has handed its pages back.
  if (!fetched.empty()) {
    const auto& [id, first] = *fetched.begin();
    FUZZ_CHECK(describe(mapped->get_file(id)) == describe(first));
  }
  std::uint32_t absent = 0;
  while (mapped->files().contains(absent)) ++absent;
  auto missing = mapped->get_file(absent);
  FUZZ_CHECK(!missing && missing.error().is<DatError::NotFound>());
  return 0;
}
