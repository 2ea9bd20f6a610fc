/*
 * Streams an RPK archive to a file. create writes a header with zero counts and offsets, which
 * reserves its space. Each add then appends one payload after the previous one, zstd-compressed
 * only when that is strictly shorter, and keeps its index entry in memory. finish writes the
 * namespace metadata, then the index sorted by namespace bytes and id, then rewrites the header at
 * offset 0 with the real counts and offsets. A set of taken (namespace bytes, id) keys refuses
 * repeats. finish consumes the writer; after that, or after a move, add fails with EBADF.
 */
#include "tarnwick/dat/archive/rpk_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/record_writer.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::Fd;
using common::IoError;
using common::ReadError;
using common::RecordWriter;
using common::write_all;

namespace {

// Every frame uses this level; create drops a context that refuses it.
constexpr int kCompressionLevel = 3;
constexpr const char* kLoggerName = "tarnwick_dat::archive";

// The archive logger takes the sinks and format of the default logger and the level the
// environment configured for its name (or the global one).
std::shared_ptr<spdlog::logger> archive_logger() {
  // A logger already registered under the name is reused as it is.
  if (auto logger = spdlog::get(kLoggerName)) return logger;
  try {
    auto base = spdlog::default_logger();
    // Clones the default logger's sinks and format, or falls back to a stderr logger when there is
    // no default.
    auto logger = base ? base->clone(kLoggerName)
                       : std::make_shared<spdlog::logger>(kLoggerName,
                                                          std::make_shared<spdlog::sinks::stderr_sink_mt>());
    spdlog::initialize_logger(logger);
    return logger;
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(kLoggerName);  // registered in the meantime
  }
}

// Returns the resulting position. Called with offset 0 and SEEK_CUR, it reports where the next
// write lands without moving.
std::expected<std::uint64_t, IoError> seek(int fd, off_t offset, int whence) {
  const off_t pos = ::lseek(fd, offset, whence);
  if (pos < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(pos);
}

// A failure while a record is being written is reported the way the record reader
// reports a failed read, carrying the I/O error as its cause.
DatError record_write_error(const IoError& e) {
  // The I/O error's text becomes the read error's message, with empty context and position 0.
  return DatError::BinRead{ReadError{e.display(), {}, 0}};
}

// Batches the small metadata and index records into 8 KiB writes.
class BufferedOut {
 public:
  static constexpr std::size_t kCapacity = 8 * 1024;

  explicit BufferedOut(int fd) : fd_(fd) { out_.reserve(kCapacity); }

  // Writes one record through `write(RecordWriter&)`, `size` bytes long. A flush this
  // forces belongs to the record being written.
  template <class Write>
  DatResult<void> put_record(std::size_t size, Write&& write) {
    // Flushes before a record that would not fit; a record larger than the capacity is still
    // appended whole. For example, with 8180 bytes buffered, a 60-byte entry first flushes, since
    // 8240 > 8192.
    if (out_.size() + size > kCapacity) {
      if (auto r = flush(); !r) return std::unexpected(record_write_error(r.error()));
    }
    write(out_);
    return {};
  }

  // The buffer is cleared whether or not the write succeeded.
  std::expected<void, IoError> flush() {
    auto written = write_all(fd_, out_.data());
    out_.clear();
    return written;
  }

 private:
  int fd_;
  RecordWriter out_;
};

}  // namespace

// entries_before counts the entries already accepted, so the archive is full once it equals
// RPK_MAX_ENTRIES. The size check runs first, so an oversized payload reports its size even when
// the archive is full.
DatResult<void> check_rpk_entry_limits(std::string_view ns, std::uint32_t file_id, std::uint64_t data_size,
                                       std::uint64_t entries_before) {
  if (data_size > RPK_MAX_ENTRY_SIZE) {
    return std::unexpected(
        DatError::Other{fmt::format("RPK entry {}:0x{:08X} holds {} bytes; an entry holds at most {} bytes",
                                    ns, file_id, data_size, RPK_MAX_ENTRY_SIZE)});
  }
  if (entries_before >= RPK_MAX_ENTRIES) {
    return std::unexpected(DatError::Other{fmt::format(
        "RPK archive cannot hold {}:0x{:08X}: it already has {} entries, the most a reader accepts", ns,
        file_id, entries_before)});
  }
  return {};
}

// Hashes all 32 namespace bytes, padding included, and mixes in the id spread by a 64-bit
// multiply.
std::size_t RpkStreamWriter::KeyHash::operator()(const Key& k) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(k.ns.data()), k.ns.size());
  return std::hash<std::string_view>{}(bytes) ^ (std::size_t{k.file_id} * 0x9E3779B97F4A7C15ull);
}

void RpkStreamWriter::CCtxFree::operator()(ZSTD_CCtx_s* cctx) const noexcept {
  ZSTD_freeCCtx(cctx);
}

// no_cctx_reason is only stored as a pointer; it is either a string literal or zstd's error name.
RpkStreamWriter::RpkStreamWriter(Fd fd, std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx, const char* no_cctx_reason)
    : fd_(std::move(fd)), cctx_(std::move(cctx)), no_cctx_reason_(no_cctx_reason) {}

// scratch_capacity_ is zeroed in the source so it keeps matching the scratch buffer that has been
// moved away.
RpkStreamWriter::RpkStreamWriter(RpkStreamWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      cctx_(std::move(other.cctx_)),
      no_cctx_reason_(other.no_cctx_reason_),
      scratch_(std::move(other.scratch_)),
      scratch_capacity_(std::exchange(other.scratch_capacity_, 0)),
      entries_(std::move(other.entries_)),
      taken_(std::move(other.taken_)) {}

RpkStreamWriter& RpkStreamWriter::operator=(RpkStreamWriter&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    no_cctx_reason_ = other.no_cctx_reason_;
    cctx_ = std::move(other.cctx_);
    scratch_ = std::move(other.scratch_);
    scratch_capacity_ = std::exchange(other.scratch_capacity_, 0);
    entries_ = std::move(other.entries_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

RpkStreamWriter::~RpkStreamWriter() = default;

DatResult<RpkStreamWriter> RpkStreamWriter::create(const std::filesystem::path& path) {
  // Truncates an existing file. Mode 0666 is further narrowed by the process umask.
  auto fd = Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!fd) return std::unexpected(DatError(std::move(fd).error()));
  // release hands the raw descriptor to create_in, which takes ownership of it.
  return create_in(fd->release());
}

DatResult<RpkStreamWriter> RpkStreamWriter::create_in(int raw_fd) {
  Fd fd(raw_fd);
  // A negative descriptor, for example -1, fails at once with EBADF.
  if (!fd.is_open()) return std::unexpected(DatError(IoError::from_errno(EBADF)));
  // Without a context every payload is stored raw, each with a warning. A context that
  // refuses the level is not used either: its frames would not be the ones this writer
  // promises.
  std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx(ZSTD_createCCtx());
  const char* no_cctx_reason = "cannot allocate a zstd compression context";
  if (cctx) {
    const std::size_t set = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    if (ZSTD_isError(set)) {
      no_cctx_reason = ZSTD_getErrorName(set);
      cctx.reset();
    }
  }
  RpkStreamWriter writer(std::move(fd), std::move(cctx), no_cctx_reason);

  const RpkHeader placeholder{.entry_count = 0, .index_offset = 0, .metadata_size = 0};
  // Payloads start right after these bytes; finish overwrites them. An archive never finished
  // keeps zero offsets, which open rejects as metadata inside the header area.
  if (auto r = write_all(writer.fd_.get(), placeholder.to_bytes()); !r)
    return std::unexpected(record_write_error(r.error()));
  return writer;
}

DatResult<void> RpkStreamWriter::add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                                     std::vector<std::uint8_t> data) {
  // The vector lives until write_entry returns, which is as long as the span it becomes must stay
  // valid.
  return write_entry(ns, file_id, type_id, data, false);
}

std::span<const std::uint8_t> RpkStreamWriter::compress_if_smaller(std::string_view ns, std::uint32_t file_id,
                                                                   std::span<const std::uint8_t> data) {
  // An empty result means "store raw"; write_entry treats it so.
  if (data.empty()) return {};  // no frame is shorter than nothing
  if (!cctx_) {
    if (auto log = archive_logger()) {
      log->warn("Compression failed for {}:0x{:08X}: {}", ns, file_id, no_cctx_reason_);
    }
    return {};
  }
  // Only a frame strictly shorter than the data is kept, so room for one byte less is all
  // it may take; zstd reports a frame that does not fit as "destination too small".
  const std::size_t room = data.size() - 1;
  if (scratch_capacity_ < room) {
    // Grows at least twice over, e.g. capacity 1000 and room 1500 gives 2000; old contents are not
    // kept.
    scratch_capacity_ = std::max(room, scratch_capacity_ * 2);
    scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(scratch_capacity_);
  }
  const std::size_t n = ZSTD_compress2(cctx_.get(), scratch_.get(), room, data.data(), data.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) {
      if (auto log = archive_logger()) {
        log->warn("Compression failed for {}:0x{:08X}: {}", ns, file_id, ZSTD_getErrorName(n));
      }
    }
    return {};
  }
  // The span points into scratch_ and stays valid only until the next compression; write_entry
  // writes it out before then.
  return {scratch_.get(), n};
}

DatResult<void> RpkStreamWriter::write_entry(std::string_view ns, std::uint32_t file_id,
                                             std::uint32_t type_id, std::span<const std::uint8_t> data,
                                             bool excluded) {
  // The checks run in this order: label, limits, open descriptor, duplicate key. None of them
  // writes anything.
  const ResourceNamespace name = TRY(ResourceNamespace::new_(ns));
  TRY(check_rpk_entry_limits(ns, file_id, data.size(), entries_.size()));
  if (!fd_.is_open()) return std::unexpected(DatError(IoError::from_errno(EBADF)));  // finished or moved from
  // The key uses the padded 32-byte form, so equal labels always give equal keys.
  const Key key{name.bytes(), file_id};
  if (taken_.contains(key)) return std::unexpected(DatError::DuplicateNamespacedId{std::string(ns), file_id});

  std::uint8_t flags = excluded ? ENTRY_FLAG_EXCLUDED : 0;
  std::span<const std::uint8_t> stored = compress_if_smaller(ns, file_id, data);
  if (stored.empty()) {
    stored = data;
  } else {
    flags |= ENTRY_FLAG_COMPRESSED;
  }

  // The key is taken only once the payload is whole: a failed write gives back what it
  // wrote and leaves the key free, so that the call can be made again.
  const std::uint64_t offset = TRY(seek(fd_.get(), 0, SEEK_CUR));
  if (auto written = write_all(fd_.get(), stored); !written) {
    // Rewinds and truncates to the payload's start so that no partial bytes remain; the truncate
    // result is not checked.
    if (seek(fd_.get(), static_cast<off_t>(offset), SEEK_SET)) (void)::ftruncate(fd_.get(), static_cast<off_t>(offset));
    return std::unexpected(DatError(std::move(written).error()));
  }
  taken_.insert(key);
  entries_.push_back(RpkEntry{
      .namespace_ = name.bytes(),
      .file_id = file_id,
      .type_id = type_id,
      .offset = offset,
      .size = static_cast<std::uint32_t>(data.size()),
      .comp_size = static_cast<std::uint32_t>(stored.size()),
      .flags = flags,
  });
  return {};
}

DatResult<void> RpkStreamWriter::finish() && {
  // Moving into a local leaves *this moved-from whatever happens; self's descriptor is closed
  // below on every path that gets past the open check.
  RpkStreamWriter self(std::move(*this));  // ends the writer, whatever happens below
  if (!self.fd_.is_open()) return std::unexpected(DatError(IoError::from_errno(EBADF)));

  auto write_tail = [&self]() -> DatResult<void> {
    auto& entries = self.entries_;
    // This is the order the reader's two binary searches need: namespace bytes, then ascending id.
    std::stable_sort(entries.begin(), entries.end(), [](const RpkEntry& a, const RpkEntry& b) {
      return std::tie(a.namespace_, a.file_id) < std::tie(b.namespace_, b.file_id);
    });
    std::vector<RpkNamespaceIndexEntry> records;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Groups runs of the same namespace into spans. For example, entries sorted a:1, a:5, b:2
      // give (a,0,2) and (b,2,1); with no entries, only the zero count is written.
      if (records.empty() || records.back().namespace_ != entries[i].namespace_) {
        records.push_back({entries[i].namespace_, static_cast<std::uint32_t>(i), 0});
      }
      ++records.back().entry_count;
    }

    const int fd = self.fd_.get();
    // The metadata begins where the last payload ended.
    const std::uint64_t metadata_offset = TRY(seek(fd, 0, SEEK_CUR));
    {
      BufferedOut out(fd);
      TRY(out.put_record(4, [&](RecordWriter& w) { w.u32(static_cast<std::uint32_t>(records.size())); }));
      for (const auto& record : records)
        TRY(out.put_record(RpkNamespaceIndexEntry::kSize, [&](RecordWriter& w) { record.write(w); }));
      TRY(out.flush());
    }
    // For example, two namespaces give metadata_size = 4 + 2 * kSize, which is what
    // read_namespace_spans requires.
    const std::uint64_t index_offset = TRY(seek(fd, 0, SEEK_CUR));
    {
      BufferedOut out(fd);
      for (const auto& entry : entries) TRY(out.put_record(RpkEntry::kSize, [&](RecordWriter& w) { entry.write(w); }));
      TRY(out.flush());
    }

    const RpkHeader header{
        .entry_count = static_cast<std::uint32_t>(entries.size()),
        .index_offset = index_offset,
        .metadata_size = static_cast<std::uint32_t>(index_offset - metadata_offset),
    };
    // The header is written last, over the placeholder, once everything it points to is in place.
    TRY(seek(fd, 0, SEEK_SET));
    if (auto r = write_all(fd, header.to_bytes()); !r)
      return std::unexpected(record_write_error(r.error()));
    return {};
  };

  DatResult<void> written = write_tail();
  // Close is always attempted; a write error takes precedence over a close error.
  auto closed = self.fd_.close();
  if (!closed && written) return std::unexpected(DatError(std::move(closed).error()));
  return written;
}

}  // namespace tarnwick::dat
