// Reading manifest.json back: both schemas, unknown members ignored, and a clear error
// naming the member that is missing or of the wrong type.

#include <gtest/gtest.h>

#include "tarnwick/manifest/json.hpp"
#include "tarnwick/manifest/json_read.hpp"

namespace tarnwick::manifest {
namespace {

// A version 2 document with an extra member inside source, an unknown top-level member and a null
// catalog template, all of which reading must accept. The error cases below derive from it by
// replacing one piece.
constexpr std::string_view kV2 = R"({
  "version": 2,
  "generated_at": "2026-01-02T03:04:05Z",
  "source": {"portal_dat_iteration": 7, "cell_dat_iteration": 8, "local_dat_iteration": 9, "extra": 1},
  "boot_pack": {"url": "boot.rpk", "size": 28, "sha256": "ab"},
  "catalog_version": 1,
  "namespaces": ["eor/cell", "eor/portal"],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": null,
  "future_member": {"anything": [1, 2, 3]}
})";

TEST(ManifestRead, ReadsVersion2AndIgnoresUnknownMembers) {
  auto doc = parse_manifest(kV2);
  ASSERT_TRUE(doc) << doc.error();
  // parse_manifest returns a variant; version 2 text must come back as ManifestV2.
  const auto* m = std::get_if<ManifestV2>(&*doc);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->source.cell_dat_iteration, 8u);
  EXPECT_EQ(m->boot_pack.size, 28u);
  EXPECT_EQ(m->namespaces, (std::vector<std::string>{"eor/cell", "eor/portal"}));
  // JSON null reads as an empty optional.
  EXPECT_FALSE(m->catalog_url_template.has_value());
}

TEST(ManifestRead, RoundTripsWhatTheWriterWrites) {
  Manifest v1;
  v1.generated_at = "2026-01-02T03:04:05Z";
  v1.source = {1, 2, 3};
  v1.boot_pack = {"boot.rpk", 99, std::string(64, 'a'), {"eor/portal:0x0E000002"}};
  v1.shards = {{"eor/local:0x21000001", {std::string(64, 'b'), 5, "shards/bbb.bin"}},
               {"eor/portal:0x0E000002", {std::string(64, 'c'), 0, "shards/ccc.bin"}}};
  // Version 1 goes through the writer and back; shards keep their order and each key stays paired
  // with its value.
  auto text = to_json(v1);
  ASSERT_TRUE(text);
  auto doc = parse_manifest(*text);
  ASSERT_TRUE(doc) << doc.error();
  const auto* m = std::get_if<Manifest>(&*doc);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->boot_pack.covers, v1.boot_pack.covers);
  ASSERT_EQ(m->shards.size(), 2u);
  EXPECT_EQ(m->shards[1].first, "eor/portal:0x0E000002");
  EXPECT_EQ(m->shards[1].second.url, "shards/ccc.bin");
  EXPECT_EQ(m->shards[0].second.size, 5u);
}

TEST(ManifestRead, NamesTheMemberThatIsWrong) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kV2);
    // Replaces the first match only. Each `from` must occur in kV2, since npos as a position makes
    // replace throw.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Removing "size": 28 together with its comma keeps the JSON valid, so the error is about the
  // missing member, not syntax. "8" is text, not a number. The last two cases are not valid JSON,
  // and the parser's own message and byte offset come back in the error.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("size": 28)", R"("size": -1)"), R"(member "boot_pack.size" is not an unsigned 64-bit integer)"},
      {with(R"("size": 28, )", ""), R"(member "boot_pack.size" is missing)"},
      {with(R"("cell_dat_iteration": 8)", R"("cell_dat_iteration": "8")"),
       R"(member "source.cell_dat_iteration" is not an unsigned 32-bit integer)"},
      {with(R"("eor/cell", )", "3, "), R"(member "namespaces[0]" is not a text)"},
      {with(R"("catalog_url_template": null)", R"("catalog_url_template": 5)"),
       R"(member "catalog_url_template" is neither a text nor null)"},
      {with(R"("version": 2)", R"("version": 3)"), "unsupported manifest version 3"},
      {with(R"("version": 2,)", ""), R"(member "version" is missing)"},
      {"[1, 2]", "the document is not an object"},
      {"{\"version\": 2", "not valid JSON at byte 13: Missing a comma or '}' after an object member."},
      {with("eor/cell", "eor/\xC3"), "not valid JSON at byte 274: Invalid encoding in string."},
  };
  for (const auto& [text, error] : cases) {
    auto doc = parse_manifest(text);
    // Streaming the expected error names the case when it unexpectedly parses.
    ASSERT_FALSE(doc) << error;
    EXPECT_EQ(doc.error(), error);
  }
}

}  // namespace
}  // namespace tarnwick::manifest
