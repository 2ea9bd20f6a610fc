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

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::IoError;
using common::ReadError;
using common::write_all;

namespace {

constexpr int kCompressionLevel = 3;
constexpr const char* kLoggerName = "tarnwick_dat::archive";

// The archive logger takes the sinks and format of the default logger and the level the
// environment configured for its name (or the global one).
std::shared_ptr<spdlog::logger> archive_logger() {
  if (auto logger = spdlog::get(kLoggerName)) return logger;
  try {
    auto base = spdlog::default_logger();
    auto logger = base ? base->clone(kLoggerName)
                       : std::make_shared<spdlog::logger>(kLoggerName,
                                                          std::make_shared<spdlog::sinks::stderr_sink_mt>());
    spdlog::initialize_logger(logger);
    return logger;
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(kLoggerName);  // registered in the meantime
  }
}

std::expected<std::uint64_t, IoError> seek(int fd, off_t offset, int whence) {
  const off_t pos = ::lseek(fd, offset, whence);
  if (pos < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(pos);
}

// A failure while a record is being written is reported the way the record reader
// reports a failed read, carrying the I/O error as its cause.
DatError record_write_error(const IoError& e) {
  return DatError::BinRead{ReadError{e.display(), {}, 0}};
}

// Batches the small metadata and index records into 8 KiB writes.
class BufferedOut {
 public:
  explicit BufferedOut(int fd) : fd_(fd) {}

  // A flush this forces belongs to the record being written.
  DatResult<void> put_record(std::span<const std::uint8_t> bytes) {
    if (len_ + bytes.size() > buf_.size()) {
      if (auto r = flush(); !r) return std::unexpected(record_write_error(r.error()));
    }
    std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
  }

  std::expected<void, IoError> flush() {
    const std::size_t n = std::exchange(len_, 0);
    return write_all(fd_, std::span(buf_).first(n));
  }

 private:
  int fd_;
  std::size_t len_ = 0;
  std::array<std::uint8_t, 8 * 1024> buf_;
};

}  // namespace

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

std::size_t RpkStreamWriter::KeyHash::operator()(const Key& k) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(k.ns.data()), k.ns.size());
  return std::hash<std::string_view>{}(bytes) ^ (std::size_t{k.file_id} * 0x9E3779B97F4A7C15ull);
}

void RpkStreamWriter::CCtxFree::operator()(ZSTD_CCtx_s* cctx) const noexcept {
  ZSTD_freeCCtx(cctx);
}

RpkStreamWriter::RpkStreamWriter(int fd, std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx)
    : fd_(fd), cctx_(std::move(cctx)) {}

RpkStreamWriter::RpkStreamWriter(RpkStreamWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      cctx_(std::move(other.cctx_)),
      scratch_(std::move(other.scratch_)),
      scratch_capacity_(std::exchange(other.scratch_capacity_, 0)),
      entries_(std::move(other.entries_)),
      taken_(std::move(other.taken_)) {}

RpkStreamWriter& RpkStreamWriter::operator=(RpkStreamWriter&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    cctx_ = std::move(other.cctx_);
    scratch_ = std::move(other.scratch_);
    scratch_capacity_ = std::exchange(other.scratch_capacity_, 0);
    entries_ = std::move(other.entries_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

RpkStreamWriter::~RpkStreamWriter() {
  close_fd();
}

void RpkStreamWriter::close_fd() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

DatResult<RpkStreamWriter> RpkStreamWriter::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(DatError(IoError::from_errno(errno)));
  return create_in(fd);
}

DatResult<RpkStreamWriter> RpkStreamWriter::create_in(int fd) {
  if (fd < 0) return std::unexpected(DatError(IoError::from_errno(EBADF)));
  // Without a context every payload is stored raw, each with a warning.
  std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx(ZSTD_createCCtx());
  if (cctx) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
  RpkStreamWriter writer(fd, std::move(cctx));

  const RpkHeader placeholder{.entry_count = 0, .index_offset = 0, .metadata_size = 0};
  if (auto r = write_all(fd, placeholder.to_bytes()); !r)
    return std::unexpected(record_write_error(r.error()));
  return writer;
}

DatResult<void> RpkStreamWriter::add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                                     std::vector<std::uint8_t> data) {
  return write_entry(ns, file_id, type_id, data, false);
}

std::span<const std::uint8_t> RpkStreamWriter::compress_if_smaller(std::string_view ns, std::uint32_t file_id,
                                                                   std::span<const std::uint8_t> data) {
  if (data.empty()) return {};  // no frame is shorter than nothing
  if (!cctx_) {
    if (auto log = archive_logger()) {
      log->warn("Compression failed for {}:0x{:08X}: {}", ns, file_id,
                "cannot allocate a zstd compression context");
    }
    return {};
  }
  // Only a frame strictly shorter than the data is kept, so room for one byte less is all
  // it may take; zstd reports a frame that does not fit as "destination too small".
  const std::size_t room = data.size() - 1;
  if (scratch_capacity_ < room) {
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
  return {scratch_.get(), n};
}

DatResult<void> RpkStreamWriter::write_entry(std::string_view ns, std::uint32_t file_id,
                                             std::uint32_t type_id, std::span<const std::uint8_t> data,
                                             bool excluded) {
  const ResourceNamespace name = TRY(ResourceNamespace::new_(ns));
  TRY(check_rpk_entry_limits(ns, file_id, data.size(), entries_.size()));
  if (fd_ < 0) return std::unexpected(DatError(IoError::from_errno(EBADF)));  // finished or moved from
  if (!taken_.insert(Key{name.bytes(), file_id}).second) {
    return std::unexpected(DatError::DuplicateNamespacedId{std::string(ns), file_id});
  }

  std::uint8_t flags = excluded ? ENTRY_FLAG_EXCLUDED : 0;
  std::span<const std::uint8_t> stored = compress_if_smaller(ns, file_id, data);
  if (stored.empty()) {
    stored = data;
  } else {
    flags |= ENTRY_FLAG_COMPRESSED;
  }

  const std::uint64_t offset = TRY(seek(fd_, 0, SEEK_CUR));
  TRY(write_all(fd_, stored));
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
  RpkStreamWriter self(std::move(*this));  // ends the writer, whatever happens below
  if (self.fd_ < 0) return std::unexpected(DatError(IoError::from_errno(EBADF)));

  auto write_tail = [&self]() -> DatResult<void> {
    auto& entries = self.entries_;
    std::stable_sort(entries.begin(), entries.end(), [](const RpkEntry& a, const RpkEntry& b) {
      return std::tie(a.namespace_, a.file_id) < std::tie(b.namespace_, b.file_id);
    });
    std::vector<RpkNamespaceIndexEntry> records;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (records.empty() || records.back().namespace_ != entries[i].namespace_) {
        records.push_back({entries[i].namespace_, static_cast<std::uint32_t>(i), 0});
      }
      ++records.back().entry_count;
    }

    const std::uint64_t metadata_offset = TRY(seek(self.fd_, 0, SEEK_CUR));
    {
      BufferedOut out(self.fd_);
      std::array<std::uint8_t, 4> count;
      const auto n = static_cast<std::uint32_t>(records.size());
      std::memcpy(count.data(), &n, 4);
      TRY(out.put_record(count));
      for (const auto& record : records) TRY(out.put_record(record.to_bytes()));
      TRY(out.flush());
    }
    const std::uint64_t index_offset = TRY(seek(self.fd_, 0, SEEK_CUR));
    {
      BufferedOut out(self.fd_);
      for (const auto& entry : entries) TRY(out.put_record(entry.to_bytes()));
      TRY(out.flush());
    }

    const RpkHeader header{
        .entry_count = static_cast<std::uint32_t>(entries.size()),
        .index_offset = index_offset,
        .metadata_size = static_cast<std::uint32_t>(index_offset - metadata_offset),
    };
    TRY(seek(self.fd_, 0, SEEK_SET));
    if (auto r = write_all(self.fd_, header.to_bytes()); !r)
      return std::unexpected(record_write_error(r.error()));
    return {};
  };

  DatResult<void> written = write_tail();
  if (::close(std::exchange(self.fd_, -1)) != 0 && written) {
    return std::unexpected(DatError(IoError::from_errno(errno)));
  }
  return written;
}

}  // namespace tarnwick::dat
