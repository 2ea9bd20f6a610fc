/*
 * Tests to_json for both manifest schemas against exact expected text: two-space indentation, a
 * fixed member order, and empty arrays and objects written as [] and {}. Version 2 writes
 * namespaces and URL templates instead of shards, and null for an absent catalog template. Further
 * tests check string escaping, and check that invalid UTF-8 in any written text makes to_json fail
 * with an error naming that member.
 */
#include "tarnwick/manifest/json.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::manifest {
namespace {

Manifest sample_v1() {
  Manifest m;
  m.generated_at = "2024-05-01T12:00:00Z";
  m.source = {1, 2, 3};
  // The sha256 text is written exactly as given; here it is short text, not 64 hex digits.
  m.boot_pack = {"boot.rpk", 1234, "ab12", {"eor/cell:0xA9B4FFFF", "eor/portal:0x0600127D"}};
  m.shards = {
      {"eor/cell:0xA9B4FFFF", {"00ff", 0, "shards/00ff.bin"}},
      {"eor/portal:0x0600127D", {"c0de", 18446744073709551615u, "shards/c0de.bin"}},
  };
  return m;
}

ManifestV2 sample_v2() {
  ManifestV2 m;
  m.generated_at = "2024-05-01T12:00:00Z";
  // 4294967295 is the largest unsigned 32-bit value.
  m.source = {4294967295u, 0, 7};
  // Built from the version 1 boot pack; the expected output shows url, size and sha256 but no
  // covers.
  m.boot_pack = BootPackV2::from(sample_v1().boot_pack);
  m.namespaces = {"eor/cell", "eor/portal"};
  m.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  m.catalog_url_template = "manifest/{namespace_slug}.bin";
  return m;
}

TEST(ManifestJson, V1WithShardsAndCovers) {
  EXPECT_EQ(to_json(sample_v1()).value(), R"({
  "version": 1,
  "generated_at": "2024-05-01T12:00:00Z",
  "source": {
    "portal_dat_iteration": 1,
    "cell_dat_iteration": 2,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.rpk",
    "size": 1234,
    "sha256": "ab12",
    "covers": [
      "eor/cell:0xA9B4FFFF",
      "eor/portal:0x0600127D"
    ]
  },
  "shards": {
    "eor/cell:0xA9B4FFFF": {
      "sha256": "00ff",
      "size": 0,
      "url": "shards/00ff.bin"
    },
    "eor/portal:0x0600127D": {
      "sha256": "c0de",
      "size": 18446744073709551615,
      "url": "shards/c0de.bin"
    }
  }
})");
}

TEST(ManifestJson, V1EmptyShardsAndCovers) {
  Manifest m = sample_v1();
  m.boot_pack.covers.clear();
  m.shards.clear();
  EXPECT_EQ(to_json(m).value(), R"({
  "version": 1,
  "generated_at": "2024-05-01T12:00:00Z",
  "source": {
    "portal_dat_iteration": 1,
    "cell_dat_iteration": 2,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.rpk",
    "size": 1234,
    "sha256": "ab12",
    "covers": []
  },
  "shards": {}
})");
}

TEST(ManifestJson, V2WithTemplateAndNamespaces) {
  EXPECT_EQ(to_json(sample_v2()).value(), R"({
  "version": 2,
  "generated_at": "2024-05-01T12:00:00Z",
  "source": {
    "portal_dat_iteration": 4294967295,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 7
  },
  "boot_pack": {
    "url": "boot.rpk",
    "size": 1234,
    "sha256": "ab12"
  },
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": "manifest/{namespace_slug}.bin"
})");
}

TEST(ManifestJson, V2NullTemplateAndNoNamespaces) {
  ManifestV2 m = sample_v2();
  m.namespaces.clear();
  m.catalog_url_template.reset();
  EXPECT_EQ(to_json(m).value(), R"({
  "version": 2,
  "generated_at": "2024-05-01T12:00:00Z",
  "source": {
    "portal_dat_iteration": 4294967295,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 7
  },
  "boot_pack": {
    "url": "boot.rpk",
    "size": 1234,
    "sha256": "ab12"
  },
  "catalog_version": 1,
  "namespaces": [],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": null
})");
}

TEST(ManifestJson, EscapesControlsQuotesAndBackslashesKeepsUtf8) {
  Manifest m = sample_v1();
  m.boot_pack.covers.clear();
  // The length 13 is given explicitly, and the NUL is appended separately, because a C-string
  // constructor would stop at the first NUL.
  m.generated_at = std::string("q\"b\\s\nn\tt\x01\x1f/\x7f", 13) + std::string(1, '\0') + "é";
  m.shards = {{"ns/é€𝄞:0x00000001", {"aa", 1, "u"}}};
  const std::string json = to_json(m).value();
  EXPECT_NE(json.find(R"("generated_at": "q\"b\\s\nn\tt\u0001\u001F/)"
                      "\x7f"
                      R"(\u0000é",)"),
            std::string::npos)
      << json;
  // Two-, three- and four-byte UTF-8 sequences in keys pass through unescaped.
  EXPECT_NE(json.find("\"ns/é€𝄞:0x00000001\": {"), std::string::npos) << json;
}

// A text that is not UTF-8 would make the whole document unreadable to a client, so
// writing stops and names the place.
TEST(ManifestJson, InvalidUtf8IsRefusedWithItsPlace) {
  const std::string bad = "ok\xC3(";  // a lead byte without its continuation
  struct V1Case {
    std::function<void(Manifest&)> spoil;
    std::string where;
  };
  for (const V1Case& c : {
           // Error paths use dots for members and [i] for array items. A bad key is reported as
           // "shards key [i]", and a field of a shard value as shards["key"].url. A surrogate and
           // an overlong form are refused as well as a cut-off sequence.
           V1Case{[&](Manifest& m) { m.generated_at = bad; }, "generated_at"},
           V1Case{[&](Manifest& m) { m.boot_pack.url = "\xFF"; }, "boot_pack.url"},
           V1Case{[&](Manifest& m) { m.boot_pack.covers[1] = "\xED\xA0\x80"; },
                  "boot_pack.covers[1]"},  // an encoded surrogate
           V1Case{[&](Manifest& m) { m.shards[1].first = bad; }, "shards key [1]"},
           V1Case{[&](Manifest& m) { m.shards[0].second.url = "\xC0\xAF"; },  // overlong '/'
                  R"(shards["eor/cell:0xA9B4FFFF"].url)"},
       }) {
    Manifest m = sample_v1();
    c.spoil(m);
    EXPECT_EQ(to_json(m).error(), "invalid UTF-8 in " + c.where);
  }

  struct V2Case {
    std::function<void(ManifestV2&)> spoil;
    std::string where;
  };
  for (const V2Case& c : {
           // catalog_url_template is checked when it holds a text.
           V2Case{[&](ManifestV2& m) { m.boot_pack.sha256 = bad; }, "boot_pack.sha256"},
           V2Case{[&](ManifestV2& m) { m.namespaces[0] = bad; }, "namespaces[0]"},
           V2Case{[&](ManifestV2& m) { m.shard_url_template = bad; }, "shard_url_template"},
           V2Case{[&](ManifestV2& m) { m.catalog_url_template = bad; }, "catalog_url_template"},
       }) {
    ManifestV2 m = sample_v2();
    c.spoil(m);
    EXPECT_EQ(to_json(m).error(), "invalid UTF-8 in " + c.where);
  }
}

}  // namespace
}  // namespace tarnwick::manifest
