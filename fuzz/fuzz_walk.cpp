// The asset dependency walk over a fuzzed portal DAT. The input is a list of files, each
// an id (u32), a length (u16) and that many bytes; the walk starts from the first file's
// id. It must end, put its start into the keep set, fetch only portal files, never fetch a
// key twice, and fetch nothing it did not keep; its keys come out in order.

#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_support.hpp"
#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/error.hpp"
#include "tarnwick/dat/walk.hpp"

namespace dat = tarnwick::dat;
using Bytes = std::vector<std::uint8_t>;

namespace {

class FuzzedPortal : public dat::ResourceSource {
 public:
  std::map<std::uint32_t, Bytes> files;
  mutable std::map<std::uint32_t, int> fetches;

  dat::DatResult<Bytes> get_file_by_key(const dat::ResourceKey& key) const override {
    FUZZ_CHECK(key.ns == dat::kWalkNamespace);
    ++fetches[key.file_id];
    auto it = files.find(key.file_id);
    if (it == files.end()) return std::unexpected(dat::DatError::NotFound{key.file_id});
    return it->second;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedPortal source;
  std::uint32_t start = 0;
  std::size_t p = 0;
  while (size - p >= 6) {
    const std::uint32_t id = tarnwick::common::load_u32(data + p);
    const std::size_t len = std::min<std::size_t>(data[p + 4] | (data[p + 5] << 8), size - p - 6);
    if (p == 0) start = id;
    source.files[id] = Bytes(data + p + 6, data + p + 6 + len);
    p += 6 + len;
  }

  dat::KeepSet keep;
  dat::walk_model(source, start, keep, 0);
  FUZZ_CHECK(keep.contains(dat::kWalkNamespace, start));
  for (const auto& [id, count] : source.fetches) {
    FUZZ_CHECK(count == 1);
    FUZZ_CHECK(keep.contains(dat::kWalkNamespace, id));
  }
  const auto keys = keep.keys();
  FUZZ_CHECK(keys.size() == keep.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    FUZZ_CHECK(keys[i].ns == dat::kWalkNamespace);
    if (i > 0) FUZZ_CHECK(keys[i - 1].file_id < keys[i].file_id);
  }

  // Past the deepest level the walk adds nothing.
  dat::KeepSet deep;
  dat::walk_model(source, start, deep, dat::kMaxWalkDepth + 1);
  FUZZ_CHECK(deep.empty());
  return 0;
}
