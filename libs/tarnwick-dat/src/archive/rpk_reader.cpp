/*
 * Opens an RPK archive and serves lookups from it. Opening reads and checks the header, then the
 * namespace metadata region that sits directly before the index, then loads the whole entry index
 * into memory. A lookup binary-searches the namespace spans by label bytes. It then
 * binary-searches file ids within that span's slice of the index, reading only the 4-byte id of
 * each probe and parsing a full entry only on a hit. Payloads are fetched with positional reads
 * and zstd-decoded when flagged, so every lookup method is const.
 */
#include "tarnwick/dat/archive/rpk_reader.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound: the output limit a frame implies
#include <fcntl.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::RecordReader;

namespace {

std::unexpected<DatError> corruption(std::string message) {
  return std::unexpected(DatError(DatError::Corruption{std::move(message)}));
}

std::unexpected<DatError> not_found(std::uint32_t file_id) {
  return std::unexpected(DatError(DatError::NotFound{file_id}));
}

// The region holds a u32 count, then count namespace records. Each record must hold a valid label
// that sorts strictly after the one before it, and must start where the previous span ended;
// together the spans must cover exactly total_entries. With 5 entries, (a,0,2),(b,2,3) is
// accepted, but (a,0,2),(b,3,2) is rejected as not contiguous.
DatResult<std::vector<RpkNamespaceSpan>> read_namespace_spans(const common::Fd& source,
                                                              std::uint64_t metadata_offset,
                                                              std::uint32_t metadata_size,
                                                              std::uint32_t total_entries) {
  std::vector<RpkNamespaceSpan> spans;
  // An empty region means no spans; open refuses that unless the archive has no entries.
  if (metadata_size == 0) return spans;

  // The region lies between the header and the index, which both lie inside the file, so
  // this buffer is never larger than the file.
  std::vector<std::uint8_t> raw(metadata_size);
  TRY(common::pread_exact(source.get(), raw, metadata_offset));
  RecordReader r(raw);
  const std::uint32_t count = TRY(r.u32());
  // Computed in 64 bits so that a huge count cannot wrap. For example, count 2 needs 4 + 2 * kSize
  // bytes, and any other metadata_size is refused.
  const std::uint64_t required = 4 + std::uint64_t{RpkNamespaceIndexEntry::kSize} * count;
  if (required != metadata_size) {
    return corruption(fmt::format("RPK metadata size mismatch: header says {}, metadata contents require {}",
                                  metadata_size, required));
  }

  spans.reserve(count);
  std::uint32_t expected_start = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const RpkNamespaceIndexEntry record = TRY(RpkNamespaceIndexEntry::read(r));
    const ResourceNamespace ns = TRY(ResourceNamespace::from_bytes(record.namespace_));
    // Compares the raw 32-byte arrays, the same order find_entry's lower_bound uses; strictness
    // also refuses a namespace listed twice.
    if (!spans.empty() && spans.back().ns.bytes() >= record.namespace_) {
      return corruption("RPK namespace metadata is not strictly sorted");
    }
    if (record.start_index != expected_start) {
      return corruption(fmt::format("RPK namespace metadata is not contiguous: expected start {}, found {}",
                                    expected_start, record.start_index));
    }
    // Checked before the addition so that start + count cannot wrap past 32 bits.
    if (record.entry_count > std::numeric_limits<std::uint32_t>::max() - record.start_index) {
      return corruption("RPK namespace span overflow");
    }
    const std::uint32_t end = record.start_index + record.entry_count;
    if (end > total_entries) {
      return corruption(
          fmt::format("RPK namespace span exceeds total entry count ({} > {})", end, total_entries));
    }
    spans.push_back(RpkNamespaceSpan{ns, record.start_index, record.entry_count});
    expected_start = end;
  }
  // The last span must end exactly at the header's count, so every index entry belongs to some
  // namespace.
  if (expected_start != total_entries) {
    return corruption(fmt::format("RPK namespace metadata covered {} entries but header declares {}",
                                  expected_start, total_entries));
  }
  return spans;
}

}  // namespace

DatResult<RpkReader> RpkReader::open(const std::filesystem::path& path) {
  auto file = common::Fd::open(path, O_RDONLY | O_CLOEXEC);
  // An open failure keeps the path alongside the I/O error.
  if (!file) return std::unexpected(DatError::PathError{path, std::move(file).error()});
  return from_source(std::move(*file));
}

DatResult<RpkReader> RpkReader::from_source(common::Fd source) {
  std::array<std::uint8_t, RpkHeader::kSize> raw;
  // A file shorter than the header fails here, before any field is looked at.
  TRY(common::pread_exact(source.get(), raw, 0));
  RecordReader r(raw);
  const RpkHeader header = TRY(RpkHeader::read(r));

  if (header.magic != RPK_MAGIC) return std::unexpected(DatError::InvalidMagic{"RPK"});
  if (header.version != RPK_VERSION) return std::unexpected(DatError::UnsupportedVersion{header.version});
  const std::uint64_t file_len = TRY(source.size());

  // The cap comes before the multiplication that follows, which is computed in 32 bits.
  if (header.entry_count > RPK_MAX_ENTRIES) return corruption("RPK index size overflow");
  const std::uint32_t index_len = header.entry_count * static_cast<std::uint32_t>(RpkEntry::kSize);
  if (header.index_offset > std::numeric_limits<std::uint64_t>::max() - index_len) {
    return corruption("RPK index range overflow");
  }
  const std::uint64_t index_end = header.index_offset + index_len;
  if (index_end > file_len) {
    return corruption(fmt::format("RPK index extends beyond file size ({} > {})", index_end, file_len));
  }
  // The metadata ends where the index begins. For example, index_offset 1000 with metadata_size 84
  // puts the metadata at 916, which must not reach back into the header.
  if (header.metadata_size > header.index_offset) return corruption("RPK metadata offset underflow");
  const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
  if (metadata_offset < RpkHeader::kSize) {
    return corruption(fmt::format("RPK metadata offset {} is within header area", metadata_offset));
  }
  // Lookups find entries only through spans, so entries without metadata could never be found.
  if (header.entry_count > 0 && header.metadata_size == 0) {
    return corruption("RPK v2 archives with entries must include namespace metadata");
  }

  auto spans = TRY(read_namespace_spans(source, metadata_offset, header.metadata_size, header.entry_count));
  // The index lies inside the file (checked above), so this is never more than the file holds.
  std::vector<std::uint8_t> index(index_len);
  TRY(common::pread_exact(source.get(), index, header.index_offset));
  // The index is kept as raw bytes; entries are parsed only when a lookup needs them.
  return RpkReader(std::move(source), header, file_len, std::move(spans), std::move(index));
}

DatResult<RpkEntry> RpkReader::read_entry_at(std::uint32_t index) const {
  // Past the last entry the bytes belong to whatever follows the index; refusing keeps a
  // caller's off-by-one from turning trailing bytes into a plausible entry.
  if (index >= header_.entry_count) {
    return std::unexpected(DatError::Other{
        fmt::format("RPK entry index {} is out of range for {} entries", index, header_.entry_count)});
  }
  // Entry i occupies bytes [i * kSize, (i + 1) * kSize) of the loaded index.
  RecordReader r(
      std::span<const std::uint8_t>(index_).subspan(std::size_t{RpkEntry::kSize} * index, RpkEntry::kSize));
  return TRY(RpkEntry::read(r));
}

// Reads the id straight from byte 32 of the entry without a bounds check; callers must pass an
// index below entry_count, as find_entry does.
std::uint32_t RpkReader::file_id_at(std::uint32_t index) const {
  return common::load_u32(index_.data() + std::size_t{RpkEntry::kSize} * index + 32);
}

// Checks that offset + comp_size neither wraps nor passes the file length, reads exactly comp_size
// bytes, and decodes them only when the compressed flag is set. RpkBulkReader::prepare repeats
// these checks with the same texts.
DatResult<std::vector<std::uint8_t>> RpkReader::read_entry_data(const RpkEntry& entry) const {
  if (entry.offset > std::numeric_limits<std::uint64_t>::max() - entry.comp_size) {
    return corruption(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}",
                                  entry.file_id, entry.offset, entry.comp_size));
  }
  if (entry.offset + entry.comp_size > file_len_) {
    return corruption(
        fmt::format("Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
                    entry.file_id, entry.offset, entry.comp_size, file_len_));
  }
  std::vector<std::uint8_t> stored(entry.comp_size);
  TRY(common::pread_exact(source_.get(), stored, entry.offset));
  // A raw entry is returned as stored; its size field is not compared.
  if ((entry.flags & ENTRY_FLAG_COMPRESSED) == 0) return stored;

  auto data = decompress_zstd(stored, entry.size);
  if (!data) return std::unexpected(DatError::DecompressionFailed{entry.file_id});
  // A frame that decodes to fewer bytes than size lands here; one that would decode to more has
  // already failed for lack of room.
  if (data->size() != entry.size) {
    return corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                                  entry.file_id, entry.size, data->size()));
  }
  return std::move(*data);
}

DatResult<std::vector<std::uint8_t>> RpkReader::get_file_in_namespace(std::string_view ns,
                                                                      std::uint32_t file_id) const {
  // An invalid label fails with its validation error rather than NotFound.
  const RpkEntry entry = TRY(find_entry(ns, file_id));
  return read_entry_data(entry);
}

DatResult<RpkEntry> RpkReader::find_entry(std::string_view ns, std::uint32_t file_id) const {
  const ResourceNamespace wanted = TRY(ResourceNamespace::new_(ns));
  return find_entry(wanted, file_id);
}

DatResult<RpkEntry> RpkReader::find_entry(const ResourceNamespace& wanted, std::uint32_t file_id) const {
  // spans_ is sorted by label bytes (open enforces it), so lower_bound finds the only span that
  // can match.
  auto span =
      std::lower_bound(spans_.begin(), spans_.end(), wanted,
                       [](const RpkNamespaceSpan& s, const ResourceNamespace& n) { return s.ns < n; });
  // An empty span is refused here, which also keeps entry_count - 1 from wrapping below.
  if (span == spans_.end() || span->ns != wanted || span->entry_count == 0) return not_found(file_id);

  const std::uint32_t first = span->start_index;
  // Guards first + (count - 1) against wrapping.
  if (span->entry_count - 1 > std::numeric_limits<std::uint32_t>::max() - first) return not_found(file_id);
  std::uint32_t lo = first;
  std::uint32_t hi = first + (span->entry_count - 1);
  // The span decides the namespace; the entries' own label fields are not compared. Every
  // probe is below entry_count, as open checked that each span ends within the index.
  while (true) {
    // The search assumes ids ascend within a span, the order finish writes them in. For example,
    // with start 10 and count 4, lo 10 and hi 13 probe 11 first.
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::uint32_t found = file_id_at(mid);
    if (found == file_id) return read_entry_at(mid);
    if (found > file_id) {
      // Stops at the span's first entry instead of computing mid - 1, which would wrap when first
      // is 0.
      if (mid == first) return not_found(file_id);
      hi = mid - 1;
    } else {
      // Keeps lo = mid + 1 from wrapping to 0.
      if (mid == std::numeric_limits<std::uint32_t>::max()) return not_found(file_id);
      lo = mid + 1;
    }
    if (lo > hi) return not_found(file_id);
  }
}

// Accepts only input that is exactly one zstd frame. The output buffer is the smaller of expected
// and the frame's own bound, and the result is whatever the frame decoded to, so it may be shorter
// than expected; callers compare the sizes themselves.
std::expected<std::vector<std::uint8_t>, std::string> RpkReader::decompress_zstd(
    std::span<const std::uint8_t> stored, std::size_t expected) {
  const std::size_t frame_len = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (ZSTD_isError(frame_len)) return std::unexpected(std::string(ZSTD_getErrorName(frame_len)));
  // Trailing bytes after a complete frame are refused, not ignored.
  if (frame_len != stored.size()) return std::unexpected(std::string("data follows the zstd frame"));

  // A damaged entry may claim any size up to 4 GiB; the frame itself bounds what it can
  // produce, so the buffer never grows beyond that. A frame that would exceed `expected`
  // still fails for lack of room.
  const unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(std::string("invalid zstd frame"));
  // For example, an entry claiming 4 GiB whose frame bound is 1000 gets a 1000-byte buffer.
  const std::size_t capacity = static_cast<std::size_t>(std::min<unsigned long long>(expected, bound));

  // Each call uses its own context, so concurrent calls share no decoder state.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(std::string("cannot allocate a zstd decompression context"));
  std::vector<std::uint8_t> out(capacity);
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  // Shrinks the buffer to the count actually decoded.
  out.resize(n);
  return out;
}

}  // namespace tarnwick::dat
