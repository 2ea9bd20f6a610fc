#include "tarnwick/dat/archive/rpk_bulk_reader.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound: the output limit a frame implies
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

namespace {

std::unexpected<DatError> corruption(std::string message) {
  return std::unexpected(DatError(DatError::Corruption{std::move(message)}));
}

std::unexpected<DatError> size_mismatch(const RpkEntry& entry, std::size_t got) {
  return corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                                entry.size, got));
}

}  // namespace

struct RpkBulkReader::DecoderContext {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
};

RpkBulkReader::RpkBulkReader(const RpkReader& reader, std::size_t window)
    : reader_(&reader), window_(std::max<std::size_t>(window, 1)) {}
RpkBulkReader::RpkBulkReader(RpkBulkReader&&) noexcept = default;
RpkBulkReader& RpkBulkReader::operator=(RpkBulkReader&&) noexcept = default;
RpkBulkReader::~RpkBulkReader() = default;

DatResult<void> RpkBulkReader::load(std::uint64_t offset, std::uint32_t length) {
  const int source = reader_->source_.get();
  if (length > window_.size()) {
    large_.resize(length);
    TRY(common::pread_exact(source, large_, offset));
    stored_ = large_;
    return {};
  }
  // A payload that starts at the end of the window, or a little past it (an excluded
  // entry's payload between, say), continues the pass: read a whole window from it.
  // Anything else is a jump (an archive whose payloads are not in index order, or a key
  // stored twice): read just the payload, so that jumping about costs no more than
  // reading each payload on its own. The gap is small so that a jump seldom passes for a
  // continuation and reads a window in vain.
  constexpr std::uint64_t kGap = 64 * 1024;
  const std::uint64_t window_end = window_start_ + window_len_;
  const bool continues = window_len_ == 0 || (offset >= window_end && offset - window_end <= kGap);
  std::size_t want = length;
  if (continues)
    want = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), reader_->file_len_ - offset));
  std::span<std::uint8_t> into = std::span(window_).first(want);
  if (!common::pread_exact(source, into, offset)) {
    // The file may have shrunk since it was opened: whether this payload alone can still
    // be read decides, and its read gives the error a single read would.
    window_len_ = 0;
    into = into.first(length);
    TRY(common::pread_exact(source, into, offset));
  }
  window_start_ = offset;
  window_len_ = into.size();
  stored_ = std::span<const std::uint8_t>(window_).first(length);
  return {};
}

DatResult<std::size_t> RpkBulkReader::prepare(const RpkEntry& entry) {
  // The same checks, in the same order and with the same texts, as read_entry_data.
  if (entry.offset > std::numeric_limits<std::uint64_t>::max() - entry.comp_size) {
    return corruption(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}",
                                  entry.file_id, entry.offset, entry.comp_size));
  }
  const std::uint64_t file_len = reader_->file_len_;
  if (entry.offset + entry.comp_size > file_len) {
    return corruption(
        fmt::format("Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
                    entry.file_id, entry.offset, entry.comp_size, file_len));
  }
  const std::uint64_t window_end = window_start_ + window_len_;
  if (entry.offset >= window_start_ && entry.offset + entry.comp_size <= window_end && window_len_ > 0) {
    stored_ = std::span<const std::uint8_t>(window_).subspan(
        static_cast<std::size_t>(entry.offset - window_start_), entry.comp_size);
  } else {
    TRY(load(entry.offset, entry.comp_size));
  }
  if ((entry.flags & ENTRY_FLAG_COMPRESSED) == 0) return stored_.size();

  // A frame that cannot produce `size` bytes fails whatever it holds; decoding it as
  // read_entry_data does gives the very error that would, without handing out room for
  // a size the frame cannot fill.
  const std::size_t frame_len = ZSTD_findFrameCompressedSize(stored_.data(), stored_.size());
  if (ZSTD_isError(frame_len) || frame_len != stored_.size()) {
    return std::unexpected(DatError::DecompressionFailed{entry.file_id});
  }
  const unsigned long long bound = ZSTD_decompressBound(stored_.data(), stored_.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(DatError::DecompressionFailed{entry.file_id});
  if (entry.size > bound) {
    auto data = RpkReader::decompress_zstd(stored_, entry.size);
    if (!data) return std::unexpected(DatError::DecompressionFailed{entry.file_id});
    return size_mismatch(entry, data->size());
  }
  return entry.size;
}

DatResult<void> RpkBulkReader::fill(const RpkEntry& entry, std::span<std::uint8_t> out) {
  if ((entry.flags & ENTRY_FLAG_COMPRESSED) == 0) {
    if (!out.empty()) std::memcpy(out.data(), stored_.data(), out.size());
    return {};
  }
  if (!decoder_) decoder_ = std::make_unique<DecoderContext>();
  if (!decoder_->dctx) {
    decoder_.reset();
    return std::unexpected(DatError::DecompressionFailed{entry.file_id});
  }
  const std::size_t n =
      ZSTD_decompressDCtx(decoder_->dctx.get(), out.data(), out.size(), stored_.data(), stored_.size());
  if (ZSTD_isError(n)) return std::unexpected(DatError::DecompressionFailed{entry.file_id});
  if (n != entry.size) return size_mismatch(entry, n);
  return {};
}

}  // namespace tarnwick::dat
