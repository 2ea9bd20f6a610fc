/*
 * Checks done_line, the last line a bake prints. It takes the output directory and a BakeOutput of
 * either manifest version, and reports the version, the shard count, the boot cover count and the
 * quoted path of manifest.json.
 */
#include <gtest/gtest.h>

#include "bake/bake.hpp"

namespace kestrand {
namespace {

BakeOutput v1_with_shared_content() {
  tarnwick::manifest::Manifest m;
  // Three resources, two of them with the same content: a v1 manifest still lists three.
  m.shards = {{"eor/cell:0x00000001", {"aa", 1, "shards/aa.bin"}},
              {"eor/portal:0x06000001", {"aa", 1, "shards/aa.bin"}},
              {"eor/portal:0x06000002", {"bb", 2, "shards/bb.bin"}}};
  m.boot_pack.covers = {"eor/cell:0x00000001", "eor/portal:0x06000001"};
  return BakeOutputV1{m};
}

BakeOutput v2_result() {
  BakeOutputV2 out;
  // 600000 comes back as plain digits, with no thousands separators.
  out.unique_shards = 600000;
  out.boot_covers = 0;
  return out;
}

TEST(DoneLine, CountsAndManifestPath) {
  // The first two cases expect "out" and "out/" to give the same path with a single slash. The
  // third expects a space kept as it is and each quote escaped with a backslash inside the quoted
  // path.
  const struct {
    const char* output;
    BakeOutput result;
    const char* expected;
  } cases[] = {
      {"out", v1_with_shared_content(),
       "kestrand: done \u2014 manifest v1, 3 unique shards, 2 boot covers, manifest.json at "
       "\"out/manifest.json\"\n"},
      {"out/", v1_with_shared_content(),
       "kestrand: done \u2014 manifest v1, 3 unique shards, 2 boot covers, manifest.json at "
       "\"out/manifest.json\"\n"},
      {"./a b/\"q\"", v2_result(),
       "kestrand: done \u2014 manifest v2, 600000 unique shards, 0 boot covers, manifest.json at "
       "\"./a b/\\\"q\\\"/manifest.json\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(done_line(c.output, c.result), c.expected) << c.output;
}

}  // namespace
}  // namespace kestrand
