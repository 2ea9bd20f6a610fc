/*
 * Tests RpkStreamWriter by writing archives into a fresh temporary directory and reading them back
 * with RpkReader. Each test creates a writer, adds entries through add or write_entry, then moves
 * the writer into finish before opening the file. They check that the index is sorted by label
 * bytes and then id, that payloads follow a 24-byte header in the order they were added, and when
 * entries are stored compressed. They also check the refusals and failures: a refused or failed
 * entry leaves the file and the key set as they were, and a writer that never finishes leaves a
 * header readers reject.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"

namespace tarnwick::dat {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class RpkWriterTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer has to be writable and dir_ takes
  // the name only after the call succeeds.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rpk-writer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole directory, so every file a test names through path() is cleaned up, whether
  // or not the test passed.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const char* name = "out.rpk") const { return dir_ / name; }

  static Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // istreambuf_iterator copies raw bytes, including zeros, which the header comparisons depend
    // on.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Seeded mt19937, so the same seed gives the same bytes; the last test relies on this to compare
// two archives. The bytes are effectively random, so zstd cannot shrink them.
Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// One short phrase repeated, which compresses well; the compression test expects these entries to
// be stored compressed.
Bytes text_like(std::size_t n) {
  const std::string_view phrase = "the quick brown fox jumps over the lazy dog; ";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(phrase[i % phrase.size()]);
  return out;
}

struct Key {
  std::string ns;
  std::uint32_t id;
  // The defaulted comparison orders by label and then id, and supplies the equality that EXPECT_EQ
  // uses on vectors of keys.
  auto operator<=>(const Key&) const = default;
};

TEST_F(RpkWriterTest, RoundTripSortsByLabelBytesThenId) {
  // Added out of order; the same id under several labels; a label that prefixes another.
  const std::vector<std::pair<Key, Bytes>> added = {
      {{"eor/portal", 0x06000010}, text_like(5000)},
      {{"eor/cellar", 0x00000001}, noise(300, 1)},
      {{"eor/cell", 0xA9B4FFFF}, text_like(700)},
      {{"eor/local", 0x00000001}, {}},
      {{"eor/cell", 0x00000001}, {42}},
      {{"eor/portal", 0x01000001}, noise(2000, 2)},
      {{"eor/cell", 0xA9B40100}, text_like(64)},
      {{"eor/portal", 0x00000001}, text_like(100000)},
  };
  auto writer = RpkStreamWriter::create(path()).value();
  for (const auto& [key, data] : added) ASSERT_TRUE(writer.add(key.ns, key.id, 7, data));
  ASSERT_TRUE(std::move(writer).finish());

  auto reader = RpkReader::open(path()).value();
  ASSERT_EQ(reader.header().entry_count, added.size());

  std::vector<Key> index;
  for (std::uint32_t i = 0; i < reader.header().entry_count; ++i) {
    const RpkEntry e = reader.read_entry_at(i).value();
    index.push_back({std::string(e.namespace_id().value().as_str()), e.file_id});
    EXPECT_EQ(e.type_id, 7u);
  }
  // "eor/cell" comes before "eor/cellar" because a label that is a prefix of another sorts first.
  // Within a label, ids compare as numbers, so 0xA9B40100 comes before 0xA9B4FFFF.
  const std::vector<Key> sorted = {
      {"eor/cell", 0x00000001},   {"eor/cell", 0xA9B40100},   {"eor/cell", 0xA9B4FFFF},
      {"eor/cellar", 0x00000001}, {"eor/local", 0x00000001},  {"eor/portal", 0x00000001},
      {"eor/portal", 0x01000001}, {"eor/portal", 0x06000010},
  };
  EXPECT_EQ(index, sorted);

  struct Span {
    std::string ns;
    std::uint32_t start, count;
    bool operator==(const Span&) const = default;
  };
  std::vector<Span> spans;
  for (const auto& s : reader.namespace_spans())
    spans.push_back({std::string(s.ns.as_str()), s.start_index, s.entry_count});
  // Each span covers a run of index positions that share a label. For example, the three eor/cell
  // entries fill positions 0 to 2, so eor/cellar starts at 3.
  EXPECT_EQ(spans, (std::vector<Span>{
                       {"eor/cell", 0, 3}, {"eor/cellar", 3, 1}, {"eor/local", 4, 1}, {"eor/portal", 5, 3}}));

  for (const auto& [key, data] : added) {
    // Looks up every key in the order it was added. This covers the empty entry, the one-byte
    // entry and the 100000-byte one.
    EXPECT_EQ(reader.get_file_in_namespace(key.ns, key.id).value(), data) << key.ns << " " << key.id;
  }
}

TEST_F(RpkWriterTest, PayloadsFollowTheHeaderInOrderAddedAndMetadataFollowsThem) {
  const std::vector<Bytes> payloads = {noise(10, 3), text_like(4000), {}, noise(1, 4)};
  auto writer = RpkStreamWriter::create(path()).value();
  // Descending ids, so index order is the reverse of file order.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The ids run 100, 99, 98, 97, so payload i lands at index position 3 - i. That is why the
    // loop below reads the index backwards.
    ASSERT_TRUE(writer.add("eor/portal", static_cast<std::uint32_t>(100 - i), 0, payloads[i]));
  }
  ASSERT_TRUE(std::move(writer).finish());

  auto reader = RpkReader::open(path()).value();
  // The first payload starts right after the header. Each later one starts where the previous
  // one's stored bytes end, so comp_size is added, not size.
  std::uint64_t expected_offset = RpkHeader::kSize;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const RpkEntry e = reader.read_entry_at(static_cast<std::uint32_t>(payloads.size() - 1 - i)).value();
    EXPECT_EQ(e.offset, expected_offset) << i;
    expected_offset += e.comp_size;
  }
  const RpkHeader& h = reader.header();
  // All four entries share one label. The metadata is therefore 4 bytes plus 40 for that single
  // label, and it sits just before the index.
  EXPECT_EQ(h.metadata_size, 4u + 40u);
  EXPECT_EQ(h.index_offset - h.metadata_size, expected_offset);
  // Each index entry takes 60 bytes and the index ends the file.
  EXPECT_EQ(fs::file_size(path()), h.index_offset + 60 * payloads.size());
}

TEST_F(RpkWriterTest, StoresCompressedOnlyWhenStrictlySmaller) {
  struct Case {
    const char* name;
    Bytes data;
    bool compressed;
  };
  // An entry is compressed only when the zstd frame is strictly smaller than the input. Random
  // bytes, tiny inputs and empty data end up stored raw, with comp_size equal to size.
  const Case cases[] = {
      {"repetitive", text_like(64 * 1024), true},
      {"one repeated byte", Bytes(4096, 0), true},
      {"random", noise(4096, 5), false},
      {"one byte", {0x7F}, false},
      {"a few bytes", {1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"empty", {}, false},
  };
  auto writer = RpkStreamWriter::create(path()).value();
  std::uint32_t id = 0;
  for (const auto& c : cases) ASSERT_TRUE(writer.add("eor/portal", id++, 0, c.data)) << c.name;
  ASSERT_TRUE(std::move(writer).finish());

  auto reader = RpkReader::open(path()).value();
  id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids were assigned 0, 1, 2 and so on under one label, so id also equals the entry's index
    // position here.
    const RpkEntry e = reader.read_entry_at(id).value();
    EXPECT_EQ(e.size, c.data.size());
    if (c.compressed) {
      EXPECT_EQ(e.flags, ENTRY_FLAG_COMPRESSED);
      EXPECT_LT(e.comp_size, e.size);
    } else {
      EXPECT_EQ(e.flags, 0);
      EXPECT_EQ(e.comp_size, e.size);
    }
    EXPECT_EQ(e.storage_id, 0);
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(reader.get_file_in_namespace("eor/portal", id).value(), c.data);
    ++id;
  }
}

TEST_F(RpkWriterTest, MarkerArgumentSetsTheExcludedFlag) {
  auto writer = RpkStreamWriter::create(path()).value();
  const Bytes big = text_like(10000);
  // The last argument marks the entry as excluded. The 10000-byte text also compresses, so the
  // first entry carries both flags, while the 2-byte one gets only the mark.
  ASSERT_TRUE(writer.write_entry("eor/cell", 1, 0, big, true));
  ASSERT_TRUE(writer.write_entry("eor/cell", 2, 0, Bytes{1, 2}, true));
  ASSERT_TRUE(writer.write_entry("eor/cell", 3, 0, Bytes{1, 2}, false));
  ASSERT_TRUE(std::move(writer).finish());
  auto reader = RpkReader::open(path()).value();
  EXPECT_EQ(reader.read_entry_at(0)->flags, ENTRY_FLAG_EXCLUDED | ENTRY_FLAG_COMPRESSED);
  EXPECT_EQ(reader.read_entry_at(1)->flags, ENTRY_FLAG_EXCLUDED);
  EXPECT_EQ(reader.read_entry_at(2)->flags, 0);
  EXPECT_EQ(reader.get_file_in_namespace("eor/cell", 1).value(), big);  // lookups ignore the mark
}

TEST_F(RpkWriterTest, EmptyArchiveIsTwentyEightBytesAndFindsNothing) {
  ASSERT_TRUE(RpkStreamWriter::create(path()).value().finish());
  const Bytes bytes = file_bytes(path());
  // With no entries the archive is only the header plus the empty metadata, 28 bytes in all, with
  // no index.
  const Bytes expected = {'R', 'P', 'K', 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0,
                          0,   0,   0,   0, 0, 0, 4, 0, 0, 0, 0, 0, 0,  0};
  EXPECT_EQ(bytes, expected);
  auto reader = RpkReader::open(path()).value();
  auto missing = reader.get_file_in_namespace("eor/portal", 0x0E000002);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<DatError::NotFound>());
}

TEST_F(RpkWriterTest, UnfinishedWriterLeavesAFileReadersRefuse) {
  {
    auto writer = RpkStreamWriter::create(path()).value();
    ASSERT_TRUE(writer.add("eor/portal", 1, 0, text_like(3000)));
    ASSERT_TRUE(writer.add("eor/portal", 2, 0, noise(50, 6)));
  }  // dropped without finish
  const Bytes bytes = file_bytes(path());
  ASSERT_GE(bytes.size(), 24u);
  // create writes a 24-byte placeholder header with zeroed offsets, and only finish fills them in.
  // A reader opening this file sees metadata offset 0 and rejects it.
  const Bytes placeholder = {'R', 'P', 'K', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24), placeholder);
  auto reader = RpkReader::open(path());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().display(), "Corruption detected: RPK metadata offset 0 is within header area");
}

TEST_F(RpkWriterTest, RefusedEntriesWriteNothing) {
  auto writer = RpkStreamWriter::create(path()).value();
  ASSERT_TRUE(writer.add("eor/cell", 0x1F, 0, Bytes{1, 2, 3}));
  // Recorded here so the check below can confirm that none of the refused adds wrote a byte.
  const auto size_after_first = fs::file_size(path());

  auto dup = writer.add("eor/cell", 0x1F, 0, Bytes{9, 9, 9, 9});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Duplicate namespaced file eor/cell:0000001F detected");

  auto empty = writer.add("", 1, 0, Bytes{1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Invalid namespace: namespace label cannot be empty");
  // 33 characters is too long a label; only the error kind is checked, not the message.
  auto too_long = writer.add(std::string(33, 'n'), 1, 0, Bytes{1});
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is<DatError::InvalidNamespace>());
  EXPECT_EQ(fs::file_size(path()), size_after_first);

  // The same id under another label is a different key.
  ASSERT_TRUE(writer.add("eor/cellar", 0x1F, 0, Bytes{4}));
  ASSERT_TRUE(std::move(writer).finish());
  auto reader = RpkReader::open(path()).value();
  EXPECT_EQ(reader.header().entry_count, 2u);
  EXPECT_EQ(reader.get_file_in_namespace("eor/cell", 0x1F).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(reader.get_file_in_namespace("eor/cellar", 0x1F).value(), (Bytes{4}));
}

TEST_F(RpkWriterTest, RefusesEntriesBeyondTheFormatLimits) {
  struct Case {
    std::uint64_t size;
    std::uint64_t entries_before;
    std::string text;  // empty when accepted
  };
  // Each case sits on one side of a limit. 0xFFFFFFFF bytes is accepted and 2^32 is refused.
  // RPK_MAX_ENTRIES - 1 entries before is accepted, and RPK_MAX_ENTRIES is refused.
  const Case cases[] = {
      {0xFFFFFFFFull, 0, ""},
      {0x100000000ull, 0,
       "Other error: RPK entry eor/portal:0x0600ABCD holds 4294967296 bytes; an entry holds at most "
       "4294967295 bytes"},
      {0, RPK_MAX_ENTRIES - 1, ""},
      {0, RPK_MAX_ENTRIES,
       "Other error: RPK archive cannot hold eor/portal:0x0600ABCD: it already has 71582788 entries, the "
       "most a "
       "reader accepts"},
  };
  for (const auto& c : cases) {
    auto r = check_rpk_entry_limits("eor/portal", 0x0600ABCD, c.size, c.entries_before);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.text);
    }
  }

  // 4 GiB of untouched address space: refused before a byte of it is read or written.
  const std::size_t huge = std::size_t{1} << 32;
  // MAP_NORESERVE with PROT_READ reserves 4 GiB of address space without backing it. The writer
  // must refuse on the length alone; the file staying at 24 bytes shows nothing was written.
  void* region = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto writer = RpkStreamWriter::create(path()).value();
  auto r = writer.write_entry("eor/portal", 1, 0, std::span(static_cast<const std::uint8_t*>(region), huge),
                              false);
  ::munmap(region, huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DatError::Other>());
  EXPECT_EQ(fs::file_size(path()), 24u);
  // Succeeds because the refused entry never claimed its key.
  ASSERT_TRUE(writer.add("eor/portal", 1, 0, Bytes{1}));  // the key was not taken
  ASSERT_TRUE(std::move(writer).finish());
  EXPECT_EQ(RpkReader::open(path())->header().entry_count, 1u);
}

TEST_F(RpkWriterTest, CreateReportsOpenAndHeaderFailures) {
  auto missing_dir = RpkStreamWriter::create(dir_ / "no-such-dir" / "boot.rpk");
  ASSERT_FALSE(missing_dir);
  // A missing parent directory fails at open, with errno 2 reported as an IO error.
  EXPECT_EQ(missing_dir.error().display(), "IO error: No such file or directory (os error 2)");

  if (fs::exists("/dev/full")) {
    // /dev/full opens fine, but writing the placeholder header fails with ENOSPC, which is
    // reported as a BinRead error.
    auto full = RpkStreamWriter::create("/dev/full");
    ASSERT_FALSE(full);
    ASSERT_TRUE(full.error().is<DatError::BinRead>());
    EXPECT_EQ(full.error().display(), "Binary read error: No space left on device (os error 28)");
  }
}

TEST_F(RpkWriterTest, CreatesWithMode0666BeforeTheUmaskAndTruncates) {
  // With the umask cleared, the resulting permissions show the mode the writer asks for. The saved
  // umask is restored right away so other tests are unaffected.
  const mode_t saved = ::umask(0);
  auto writer = RpkStreamWriter::create(path());
  ::umask(saved);
  ASSERT_TRUE(writer);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  {
    std::ofstream old(path("other.rpk"), std::ios::binary);
    old << std::string(1000, 'x');
  }
  // The old 1000-byte file shrinks to the 28-byte empty archive, which shows create truncates
  // rather than overwriting in place.
  ASSERT_TRUE(RpkStreamWriter::create(path("other.rpk")).value().finish());
  EXPECT_EQ(fs::file_size(path("other.rpk")), 28u);
}

TEST_F(RpkWriterTest, WritesIntoAGivenDescriptorTheBytesItWritesToAPath) {
  auto fill = [](RpkStreamWriter w) {
    EXPECT_TRUE(w.add("eor/portal", 7, 0, Bytes(500, 'a')));
    EXPECT_TRUE(w.add("eor/cell", 1, 0, noise(100, 3)));
    EXPECT_TRUE(std::move(w).finish());
  };
  fill(RpkStreamWriter::create(path()).value());
  const int fd = ::open(path("given.rpk").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // create_in takes ownership of fd, so F_GETFD on it afterwards fails with -1.
  fill(RpkStreamWriter::create_in(fd).value());  // the writer closes it
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(file_bytes(path("given.rpk")), file_bytes(path()));

  // An invalid descriptor is refused at once, with EBADF reported as an IO error.
  auto bad = RpkStreamWriter::create_in(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "IO error: Bad file descriptor (os error 9)");
}

// Lowers the file size limit for the current scope so writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ would otherwise kill the process when a write passes the limit; ignoring it makes
    // the write fail with EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores both the limit and the handler, so the lowered limit holds only while this object is
  // in scope.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST_F(RpkWriterTest, AFailedWriteLeavesTheKeyFreeAndAFailedFinishThePlaceholder) {
  auto writer = RpkStreamWriter::create(path()).value();
  {
    // The limit is 124 bytes. The 24-byte header plus 60 bytes fits at 84, but a second 60 bytes
    // would reach 144.
    FileSizeLimit limit(24 + 100);
    ASSERT_TRUE(writer.add("eor/portal", 1, 0, noise(60, 7)));
    auto failed = writer.add("eor/portal", 2, 0, noise(60, 8));  // crosses the limit
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "IO error: File too large (os error 27)");
    EXPECT_EQ(writer.entry_count(), 1u);
    // The part of the failed payload that did fit is truncated away, bringing the file back to 84
    // bytes.
    EXPECT_EQ(fs::file_size(path()), 24u + 60u);  // the part that did fit is taken back
    // One more byte brings the file to 85, which is still under the limit.
    ASSERT_TRUE(writer.add("eor/portal", 2, 0, Bytes{1}));  // the key is free again

    // Appending the metadata and the index goes past 124 bytes, so finish fails and the header
    // keeps its placeholder.
    auto finished = std::move(writer).finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().display(), "IO error: File too large (os error 27)");
  }
  auto reader = RpkReader::open(path());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().display(), "Corruption detected: RPK metadata offset 0 is within header area");
}

TEST_F(RpkWriterTest, AnArchiveGoesOnAfterAFailedWriteAsIfItHadNeverBeenTried) {
  auto writer = RpkStreamWriter::create(path()).value();
  ASSERT_TRUE(writer.add("eor/portal", 1, 0, noise(60, 7)));
  {
    FileSizeLimit limit(24 + 100);
    // The limit applies only inside this block, so the next add writes normally.
    ASSERT_FALSE(writer.add("eor/portal", 2, 0, noise(60, 8)));
  }
  ASSERT_TRUE(writer.add("eor/portal", 2, 0, noise(20, 9)));
  ASSERT_TRUE(std::move(writer).finish());

  auto clean = RpkStreamWriter::create(path("clean.rpk")).value();
  ASSERT_TRUE(clean.add("eor/portal", 1, 0, noise(60, 7)));
  ASSERT_TRUE(clean.add("eor/portal", 2, 0, noise(20, 9)));
  ASSERT_TRUE(std::move(clean).finish());
  // The archive that had a failed write is byte for byte the same as one built from the two
  // successful adds alone.
  EXPECT_EQ(file_bytes(path()), file_bytes(path("clean.rpk")));
  EXPECT_EQ(RpkReader::open(path()).value().get_file_in_namespace("eor/portal", 2).value(), noise(20, 9));
}

}  // namespace
}  // namespace tarnwick::dat
