// kestrand-tree verify: clean on fresh bakes of the sample worlds, and each kind of damage
// named by its path and reason.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <zlib.h>

// Defined before the include so rapidjson accepts std::string, as in doc.Parse(r.out) below.
#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/document.h>

#include "tarnwick/manifest/catalog.hpp"
#include "tree_fixture.hpp"

namespace kestrand {
namespace {

using namespace testing_support;
using testing::HasSubstr;
namespace mf = tarnwick::manifest;

struct Finding {
  std::string path, reason;
};

// A parsed --json report: the exit status, both finding lists and the raw output for messages.
struct Report {
  int status = -1;
  std::vector<Finding> problems, notes;
  std::string text;
};

// Each element must be an object with string members "path" and "reason".
std::vector<Finding> findings(const rapidjson::Value& arr) {
  std::vector<Finding> out;
  for (const auto& f : arr.GetArray()) out.push_back({f["path"].GetString(), f["reason"].GetString()});
  return out;
}

// Runs verify with --json, with any extra flags after it. When the output is not a JSON object, it
// records a failure and returns the status with empty lists, so has() then finds nothing.
Report verify(const fs::path& cwd, const fs::path& tree, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"verify", tree.string(), "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = run_tree(cwd, args);
  Report rep;
  rep.status = r.status;
  rapidjson::Document doc;
  doc.Parse(r.out);
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "not a JSON report: " << r.out << r.err;
    return rep;
  }
  rep.problems = findings(doc["problems"]);
  rep.notes = findings(doc["notes"]);
  rep.text = r.out;
  return rep;
}

std::string describe(const std::vector<Finding>& list) {
  std::string s;
  for (const auto& f : list) s += "  " + f.path + ": " + f.reason + "\n";
  return s;
}

// The path must match exactly, but the reason only needs to contain the expected text.
bool has(const std::vector<Finding>& list, const std::string& path, const std::string& reason) {
  for (const auto& f : list)
    if (f.path == path && f.reason.find(reason) != std::string::npos) return true;
  return false;
}

std::string slurp(const fs::path& p) { return read_file(p); }
// Removes the file first, so a link at p is replaced by a regular file instead of being written
// through.
void spill(const fs::path& p, const std::string& s) {
  fs::remove(p);
  std::ofstream(p, std::ios::binary) << s;
}

// The sample worlds, each baked once as version 2 and once as version 1.
class VerifyTest : public ::testing::Test {
 protected:
  // Tiny and Demo worlds, each written once and baked as v2 and v1, giving four trees named
  // "<scale>-v2" and "<scale>-v1". A failed bake is only recorded, and the later tests then fail
  // on the missing tree.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    for (auto scale : {wg::WorldScale::Tiny, wg::WorldScale::Demo}) {
      const std::string name(wg::world_scale_name(scale));
      auto world = write_sample_world(scratch_->path() / ("world-" + name), scale);
      bake_world(world, scratch_->path(), scratch_->path() / (name + "-v2"), 2);
      bake_world(world, scratch_->path(), scratch_->path() / (name + "-v1"), 1);
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static fs::path baked(const std::string& name) { return scratch_->path() / name; }
  // A fresh copy of a baked tree to damage.
  fs::path copy_of(const std::string& name) {
    const auto to = work_.path() / (name + "-" + std::to_string(copies_++));
    copy_tree(baked(name), to);
    return to;
  }

  static ScratchDir* scratch_;
  ScratchDir work_;
  int copies_ = 0;
};
// Definition of the suite's shared scratch folder, set in SetUpTestSuite.
ScratchDir* VerifyTest::scratch_ = nullptr;

TEST_F(VerifyTest, FreshBakesAreClean) {
  // Four bakes, each checked both in full and with --quick: exit 0, with no problems and no notes.
  for (const char* name : {"tiny-v2", "tiny-v1", "demo-v2", "demo-v1"}) {
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--quick"}}) {
      auto rep = verify(work_.path(), baked(name), extra);
      EXPECT_EQ(rep.status, 0) << name << "\n" << describe(rep.problems);
      EXPECT_TRUE(rep.problems.empty()) << name;
      EXPECT_TRUE(rep.notes.empty()) << name << "\n" << describe(rep.notes);
    }
  }
  // Without --json, so the human summary is checked.
  auto text = run_tree(work_.path(), {"verify", baked("tiny-v2").string()});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, HasSubstr("manifest v2, 3 namespaces"));
  EXPECT_THAT(text.out, HasSubstr("verify: clean"));
  EXPECT_EQ(text.err, "");  // not a terminal: no progress line
}

// One portal resource's link and the shard it points at, relative to the tree.
std::pair<std::string, std::string> some_link(const fs::path& tree) {
  // Sorted so the choice does not depend on directory order; the middle link is taken, and at()
  // throws when the folder is empty.
  std::vector<fs::path> links;
  for (const auto& e : fs::directory_iterator(tree / "shards" / "eor-portal")) links.push_back(e.path());
  std::sort(links.begin(), links.end());
  const auto& link = links.at(links.size() / 2);
  const auto target = fs::read_symlink(link).string();  // "../ab/ab….bin"
  // Dropping "../" from the target and adding "shards/" gives the shard path relative to the tree.
  return {link.lexically_relative(tree).string(), "shards/" + target.substr(3)};
}

// Lowercase hex of the SHA-256, two characters per byte with the high nibble first.
std::string sha256_hex_of(const std::string& bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Replaces only the first occurrence. An ASSERT here returns only from this helper, and the
// caller's test is already marked as failed.
void replace_in_manifest(const fs::path& tree, const std::string& from, const std::string& to) {
  auto text = slurp(tree / "manifest.json");
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  spill(tree / "manifest.json", text);
}

// Returns a boot_pack member as text: strings as they are, numbers in decimal, so callers can look
// for them in the manifest text.
std::string member_value(const fs::path& tree, const std::string& member) {
  rapidjson::Document doc;
  doc.Parse(slurp(tree / "manifest.json"));
  return doc["boot_pack"][member.c_str()].IsString() ? doc["boot_pack"][member.c_str()].GetString()
                                                    : std::to_string(doc["boot_pack"][member.c_str()].GetUint64());
}

struct DamageCase {
  const char* name;
  const char* tree;  // which bake
  // Damages the tree and returns the path and the reason verify must report.
  std::function<std::pair<std::string, std::string>(const fs::path&)> damage;
  // Whether --quick must also exit 1 for this damage.
  bool quick_sees_it = true;
};

TEST_F(VerifyTest, NamesThePathAndReasonOfEachDamage) {
  const DamageCase cases[] = {
      {"shard byte flipped", "tiny-v2",
       [](const fs::path& t) {
         const auto shard = some_link(t).second;
         auto bytes = slurp(t / shard);
         // Same size with different content, so only a content hash shows the damage; this case
         // expects --quick not to see it.
         bytes[bytes.size() / 2] ^= 0x40;
         spill(t / shard, bytes);
         return std::pair{shard, std::string("content does not match its digest")};
       },
       false},
      {"shard truncated", "tiny-v2",
       [](const fs::path& t) {
         const auto shard = some_link(t).second;
         const auto bytes = slurp(t / shard);
         spill(t / shard, bytes.substr(0, bytes.size() - 1));
         // Reports the actual and the original size: a 100-byte shard becomes "size 99, expected
         // 100".
         return std::pair{shard, fmt::format("size {}, expected {}", bytes.size() - 1, bytes.size())};
       }},
      {"shard missing", "tiny-v2",
       [](const fs::path& t) {
         const auto shard = some_link(t).second;
         fs::remove(t / shard);
         return std::pair{shard, std::string("missing")};
       }},
      {"shard replaced by a link", "tiny-v2",
       [](const fs::path& t) {
         const auto shard = some_link(t).second;
         fs::rename(t / shard, t / "elsewhere.bin");
         // The shard moved to the tree root, and a link from shards/xx/ climbs two levels to reach
         // it.
         fs::create_symlink("../../elsewhere.bin", t / shard);
         return std::pair{shard, std::string("is a symbolic link, not a regular file")};
       }},
      {"link points elsewhere", "tiny-v2",
       [](const fs::path& t) {
         const auto link = some_link(t).first;
         fs::remove(t / link);
         fs::create_symlink("../00/00000000000000000000000000000000.bin", t / link);
         return std::pair{link, std::string("points at \"../00/00000000000000000000000000000000.bin\"")};
       }},
      {"link missing", "tiny-v2",
       [](const fs::path& t) {
         const auto link = some_link(t).first;
         fs::remove(t / link);
         return std::pair{link, std::string("missing")};
       }},
      {"catalog with a bad CRC", "tiny-v2",
       [](const fs::path& t) {
         auto bytes = slurp(t / "manifest/eor-local.bin");
         bytes[20] ^= 0x01;
         spill(t / "manifest/eor-local.bin", bytes);
         return std::pair{std::string("manifest/eor-local.bin"), std::string("catalog CRC mismatch")};
       }},
      {"catalog row for a missing shard", "tiny-v2",
       [](const fs::path& t) {
         const auto bytes = slurp(t / "manifest/eor-local.bin");
         // Decodes the catalog and adds one row whose shard does not exist, then writes the
         // catalog back with a correct CRC so the only fault is the missing shard.
         auto decoded = mf::decode_catalog(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
         EXPECT_TRUE(decoded);
         auto rows = decoded->entries;
         mf::CatalogEntry extra{0x7FFFFFF0, 3, {}};
         extra.digest_prefix.fill(0xEE);
         rows.push_back(extra);
         auto catalog = mf::NamespaceCatalog::new_("eor/local", 0, rows);
         fs::remove(t / "manifest/eor-local.bin");
         const int fd = ::open((t / "manifest/eor-local.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         EXPECT_TRUE(catalog.write_to(fd));
         ::close(fd);
         // Each 0xEE byte of the digest prefix prints as "ee", so the shard path is the "ee"
         // folder and a name of 32 'e's.
         return std::pair{"shards/ee/" + std::string(32, 'e') + ".bin", std::string("missing")};
       }},
      {"boot.rpk changed", "tiny-v2",
       [](const fs::path& t) {
         auto bytes = slurp(t / "boot.rpk");
         bytes[30] ^= 0x01;
         spill(t / "boot.rpk", bytes);
         return std::pair{std::string("boot.rpk"), std::string("content does not match boot_pack.sha256")};
       }},
      {"manifest's boot size wrong", "tiny-v2",
       [](const fs::path& t) {
         const auto size = member_value(t, "size");
         // Relies on the first "size": <n> in the manifest text being boot_pack's. A 28-byte pack
         // claimed as 29 is reported as "size 28, expected 29 (boot_pack.size)".
         replace_in_manifest(t, "\"size\": " + size, "\"size\": " + std::to_string(std::stoull(size) + 1));
         return std::pair{std::string("boot.rpk"),
                          fmt::format("size {}, expected {} (boot_pack.size)", size, std::stoull(size) + 1)};
       }},
      {"manifest's boot hash wrong", "tiny-v2",
       [](const fs::path& t) {
         // The file is unchanged but the manifest's digest no longer matches it, which is reported
         // with the same reason as a changed file.
         replace_in_manifest(t, member_value(t, "sha256"), std::string(64, '0'));
         return std::pair{std::string("boot.rpk"), std::string("content does not match boot_pack.sha256")};
       }},
      {"v1 member's file damaged", "tiny-v1",
       [](const fs::path& t) {
         // A version 1 shard is named by its full SHA-256; pick one and change a byte.
         std::string name;
         // v1 shards lie flat in shards/; this takes the last file over 8 bytes in iteration
         // order.
         for (const auto& e : fs::directory_iterator(t / "shards"))
           if (fs::file_size(e.path()) > 8) name = e.path().filename().string();
         auto bytes = slurp(t / "shards" / name);
         // Confirms the v1 naming by full SHA-256 before damaging the file.
         EXPECT_EQ(sha256_hex_of(bytes) + ".bin", name);
         bytes[0] ^= 0x01;
         spill(t / "shards" / name, bytes);
         return std::pair{"shards/" + name, std::string("content does not match its SHA-256")};
       },
       false},
      {"v1 member's file cut short", "tiny-v1",
       [](const fs::path& t) {
         std::string name;
         for (const auto& e : fs::directory_iterator(t / "shards"))
           if (fs::file_size(e.path()) > 8) name = e.path().filename().string();
         const auto bytes = slurp(t / "shards" / name);
         // Drops the first byte, so the size is one less than the original.
         spill(t / "shards" / name, bytes.substr(1));
         return std::pair{"shards/" + name, fmt::format("size {}, expected {}", bytes.size() - 1, bytes.size())};
       }},
  };
  // Each case runs on its own fresh copy: the full verify must report the path and reason, and
  // --quick must exit as the case's flag says.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = copy_of(c.tree);
    const auto [path, reason] = c.damage(tree);
    auto rep = verify(work_.path(), tree);
    EXPECT_EQ(rep.status, 1);
    EXPECT_TRUE(has(rep.problems, path, reason)) << "want " << path << ": " << reason << "\ngot\n"
                                                 << describe(rep.problems);
    auto quick = verify(work_.path(), tree, {"--quick"});
    EXPECT_EQ(quick.status, c.quick_sees_it ? 1 : 0) << describe(quick.problems);
  }
}

TEST_F(VerifyTest, LeftoversAreNotesAndTheSummaryListsProblemsFirst) {
  const auto tree = copy_of("tiny-v2");
  fs::create_directories(tree / "shards" / "ab");
  // A name of valid shape in a prefix folder that no catalog row refers to.
  spill(tree / "shards" / "ab" / (std::string("ab") + std::string(30, '1') + ".bin"), "stray");
  fs::create_symlink("../ab/whatever.bin", tree / "shards" / "eor-portal" / "0x7FFFFFFF.bin");
  spill(tree / ".manifest.json.tmp-4242", "{");
  auto rep = verify(work_.path(), tree);
  // Notes alone leave the exit status at 0.
  EXPECT_EQ(rep.status, 0) << describe(rep.problems);
  EXPECT_TRUE(has(rep.notes, "shards/ab/ab" + std::string(30, '1') + ".bin", "unreferenced shard"))
      << describe(rep.notes);
  EXPECT_TRUE(has(rep.notes, "shards/eor-portal/0x7FFFFFFF.bin", "link for an id no catalog holds"));
  EXPECT_TRUE(has(rep.notes, ".manifest.json.tmp-4242", "leftover temporary file"));
  EXPECT_EQ(rep.notes.size(), 3u) << describe(rep.notes);

  // Many problems: the summary shows the first twenty and the total.
  for (const auto& e : fs::directory_iterator(tree / "shards" / "eor-cell")) fs::remove(e.path());
  auto text = run_tree(work_.path(), {"verify", tree.string()});
  EXPECT_EQ(text.status, 1);
  const auto problems_at = text.out.find("problems: ");
  const auto notes_at = text.out.find("notes: 3");
  ASSERT_NE(problems_at, std::string::npos) << text.out;
  EXPECT_LT(problems_at, notes_at);
  EXPECT_THAT(text.out, HasSubstr("\"shards/eor-cell/0x"));
  EXPECT_THAT(text.out, HasSubstr(": missing\n"));
  // After the first twenty problems, the summary gives the count of the rest.
  EXPECT_THAT(text.out, testing::ContainsRegex("… and [0-9]+ more"));
}

TEST_F(VerifyTest, AnUnreadableManifestIsAProblemNotACrash) {
  const auto tree = copy_of("tiny-v2");
  // A manifest holding only "version" is reported as a problem and does not crash verify.
  spill(tree / "manifest.json", "{\"version\": 2}");
  auto rep = verify(work_.path(), tree);
  EXPECT_EQ(rep.status, 1);
  EXPECT_TRUE(has(rep.problems, "manifest.json", "member \"generated_at\" is missing")) << describe(rep.problems);
  fs::remove(tree / "manifest.json");
  rep = verify(work_.path(), tree);
  // With the file gone, the reason carries the system's error text.
  EXPECT_TRUE(has(rep.problems, "manifest.json", "No such file or directory (os error 2)"));
}

// A tree made by hand, byte by byte, with nothing from the bake or the manifest library:
// one resource "hello", its link, its catalog and an empty boot pack.
TEST(VerifyHandMadeTree, CleanAndThenDamaged) {
  ScratchDir dir;
  const auto t = dir.path() / "tree";
  fs::create_directories(t / "shards" / "2c");
  fs::create_directories(t / "shards" / "eor-portal");
  fs::create_directories(t / "manifest");
  const std::string hello_hex = "2cf24dba5fb0a30e26e83b2ac5b9e29e";  // SHA-256("hello"), first 16 bytes
  spill(t / "shards" / "2c" / (hello_hex + ".bin"), "hello");
  fs::create_symlink("../2c/" + hello_hex + ".bin", t / "shards" / "eor-portal" / "0x0E000002.bin");

  // Catalog: header, id 0x0E000002 as LEB128 (82 80 80 70), the 16 digest bytes, size 5, CRC, trailer.
  std::string cat("RPNS\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  cat += std::string("\x82\x80\x80\x70", 4);
  // Turns the 32 hex characters into the 16 raw digest bytes.
  for (std::size_t i = 0; i < 32; i += 2) cat += static_cast<char>(std::stoi(hello_hex.substr(i, 2), nullptr, 16));
  cat += '\x05';
  // The CRC covers every catalog byte written so far and is appended least significant byte first.
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(cat.data()), cat.size()));
  for (int i = 0; i < 4; ++i) cat += static_cast<char>(crc >> (8 * i));
  cat += "SNPR";
  spill(t / "manifest" / "eor-portal.bin", cat);

  // An empty archive: header ("RPK\0", version 2, 0 entries, index at 28, 4 bytes of
  // metadata), then the metadata's namespace count 0.
  const std::string rpk("RPK\0\x02\0\0\0\0\0\0\0\x1c\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 28);
  spill(t / "boot.rpk", rpk);
  // Doubled braces are literal braces for fmt. The size 28 and the digest both come from the rpk
  // bytes, so the boot pack checks out.
  spill(t / "manifest.json", fmt::format(R"({{"version": 2, "generated_at": "x",
    "source": {{"portal_dat_iteration": 1, "cell_dat_iteration": 2, "local_dat_iteration": 3}},
    "boot_pack": {{"url": "boot.rpk", "size": 28, "sha256": "{}"}}, "catalog_version": 1,
    "namespaces": ["eor/portal"], "shard_url_template": "shards/{{sha256_prefix2}}/{{sha256}}.bin",
    "catalog_url_template": "manifest/{{namespace_slug}}.bin"}})",
                                         sha256_hex_of(rpk)));

  auto rep = verify(dir.path(), t);
  EXPECT_EQ(rep.status, 0) << describe(rep.problems) << rep.text;
  // The JSON report is compact, with no space after the colon.
  EXPECT_THAT(rep.text, HasSubstr("\"resources\":1"));
  // This expectation shows that an id given without "0x" and its leading zero still resolves to
  // 0x0E000002.
  auto cat_out = run_tree(dir.path(), {"cat", t.string(), "eor/portal", "E000002"});
  EXPECT_EQ(cat_out.status, 0) << cat_out.err;
  EXPECT_EQ(cat_out.out, "hello");

  // Same length and different bytes, so only the digest check catches the change.
  spill(t / "shards" / "2c" / (hello_hex + ".bin"), "jello");
  rep = verify(dir.path(), t);
  EXPECT_EQ(rep.status, 1);
  EXPECT_TRUE(has(rep.problems, "shards/2c/" + hello_hex + ".bin", "content does not match its digest"))
      << describe(rep.problems);
  cat_out = run_tree(dir.path(), {"cat", t.string(), "eor/portal", "0x0E000002"});
  EXPECT_EQ(cat_out.status, 1);
  // cat checks the digest before it writes, so failed content never reaches stdout.
  EXPECT_EQ(cat_out.out, "");  // nothing written before the check
  EXPECT_THAT(cat_out.err, HasSubstr("content does not match its digest"));
}

}  // namespace
}  // namespace kestrand
