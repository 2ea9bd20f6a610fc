/*
 * Lays out a DAT file: each file becomes a chain of blocks, each block starting with a 32-bit link
 * to the next, and the directory becomes a tree of fixed-size nodes. DatWriter::create opens and
 * truncates the file and puts the allocator just past the header. The add and raw calls then
 * reserve space through Impl::take and write through a buffered window. finish keeps the last
 * entry of each id, writes the tree children first, writes the header, flushes, truncates the file
 * to its size and closes it. Allocation only moves forward and take keeps every end at or below 4
 * GiB, so offsets fit in 32 bits.
 */
#include "tarnwick/worldgen/dat_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/record_writer.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"

namespace tarnwick::worldgen {

using common::RecordWriter;

namespace {

// Allocation starts at the first block boundary at or past this point, and finish never makes the
// file shorter than this.
constexpr std::uint64_t kHeaderEnd = kDatHeaderOffset + kDatHeaderSize;
// take refuses any allocation that would end past this point, so every offset it returns fits in a
// 32-bit link or entry field.
constexpr std::uint64_t kAddressLimit = std::uint64_t{1} << 32;  // offsets are 32-bit
// Buffered writes are gathered up to this many bytes before they reach the disk; a write that
// cannot fit goes straight through.
constexpr std::size_t kWindowSize = std::size_t{8} << 20;

// Rounds up to a multiple of unit, e.g. round_up(300, 256) = 512, while round_up(512, 256) stays
// 512.
std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

// The fifteen 32-bit fields are written in this fixed order, which is the on-disk layout, followed
// by the version bytes and the minor version.
std::vector<std::uint8_t> encode_dat_header(const DatHeaderFields& h) {
  RecordWriter out;
  out.reserve(kDatHeaderSize);
  for (std::uint32_t v : {h.magic, h.block_size, h.file_size, h.dataset, h.subset, h.free_head, h.free_tail,
                          h.free_count, h.root_offset, h.new_lru, h.old_lru, h.use_lru, h.master_map_id,
                          h.engine_version, h.game_version}) {
    out.u32(v);
  }
  out.bytes(h.version_string).u32(h.version_minor);
  return out.take();
}

// Child offsets come first, then the count word, then 24 bytes per entry (six u32 fields), and the
// result is zero-padded or cut to exactly kDatNodeSize.
std::vector<std::uint8_t> encode_dat_node(const DatNodeSpec& node) {
  RecordWriter w;
  w.reserve(kDatNodeSize);
  for (std::uint32_t child : node.children) w.u32(child);
  // An explicit count from the spec is written as given, even if it differs from the number of
  // entries that follow; otherwise the entry count is used.
  w.u32(node.count.value_or(static_cast<std::uint32_t>(node.entries.size())));
  // Entries past kDatNodeMaxEntries are dropped, so the node never outgrows its fixed slot.
  const std::size_t n = std::min(node.entries.size(), kDatNodeMaxEntries);
  for (std::size_t i = 0; i < n; ++i) {
    const DatEntry& e = node.entries[i];
    w.u32(e.bit_flags).u32(e.id).u32(e.offset).u32(e.size).u32(e.timestamp).u32(e.version);
  }
  std::vector<std::uint8_t> out = w.take();
  // Unused entry space reads as zero, and an encoding longer than kDatNodeSize would be cut off
  // here.
  out.resize(kDatNodeSize, 0);
  return out;
}

struct DatWriter::Impl {
  std::filesystem::path path;
  common::Fd fd;
  DatWriterOptions options;
  // Set in create to max(block_size, 4), so even a block size below 4 leaves room for the link
  // word.
  std::uint64_t unit = 0;       // one block slot
  // Only take moves this, and only forward, so allocations never overlap.
  std::uint64_t next = 0;       // end of the allocated area
  // The furthest byte any write has reached; finish sizes the file from this together with next.
  std::uint64_t written_end = 0;
  // The second half of each two-slot interleaved allocation, handed out first-in first-out to
  // later chains.
  std::deque<std::uint64_t> holes;  // free slots left by the interleaved layout
  // Every entry in the order it was added, duplicate ids included; finish keeps the last one for
  // each id.
  std::vector<DatEntry> entries;
  // When set, finish writes no tree and uses this as the root offset.
  std::optional<std::uint32_t> root_override;
  // Seeded from options.seed in create and used only to shuffle Scattered slots, so the same seed
  // gives the same layout.
  std::mt19937_64 rng;

  // Writes go through a window of at most kWindowSize bytes that is flushed when a write
  // lands past it, so that sequential block writes become large writes. Nothing on disk
  // lies at or beyond window_start: the window only ever moves forward past everything
  // written.
  std::vector<std::uint8_t> window;
  std::uint64_t window_start = 0;

  // Flushes buffered bytes if finish never ran; the destructor cannot report an error, so it drops
  // it.
  ~Impl() {
    if (fd.is_open()) (void)flush();
  }

  std::string write_error(const common::IoError& e) const {
    return fmt::format("write {}: {}", path.string(), e.display());
  }

  WriteResult<void> pwrite_all(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (auto r = common::pwrite_all(fd.get(), bytes, offset); !r) return std::unexpected(write_error(r.error()));
    return {};
  }

  // Writes the window at window_start, then moves window_start past it so the next window begins
  // where this one ended.
  WriteResult<void> flush() {
    auto r = pwrite_all(window_start, window);
    window_start += window.size();
    window.clear();  // keeps its capacity for the next stretch
    return r;
  }

  // Each write takes one of three paths. It is copied into the window if it fits there, written
  // directly if it lies wholly behind the window, or otherwise the window is flushed and either a
  // new window starts at the offset or the bytes go straight to disk.
  WriteResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    const std::uint64_t end = offset + bytes.size();
    written_end = std::max(written_end, end);
    // Example: window_start 4096 and a 512-byte write at 8192 fits, so the window grows to 4608
    // bytes with zeros between.
    if (offset >= window_start && end <= window_start + kWindowSize) {
      if (end - window_start > window.size()) window.resize(end - window_start);  // gaps stay zero
      std::memcpy(window.data() + (offset - window_start), bytes.data(), bytes.size());
      return {};
    }
    // Buffered bytes all lie at or past window_start, so a write ending before it cannot overlap
    // them.
    if (end <= window_start) return pwrite_all(offset, bytes);  // behind the window
    // Computed before flush, because flush empties the window.
    const std::uint64_t furthest = std::max<std::uint64_t>(window_start + window.size(), end);
    // Flushing first means that where the new bytes overlap the old window, the direct write below
    // lands last and wins. Example: window at 1000 holding 50 bytes and a 20-byte write at 990:
    // the window is flushed and window_start becomes 1050. Since 990 < 1050, the bytes are then
    // written directly.
    if (auto r = flush(); !r) return r;
    // The gap between the old window's end and the new start stays unwritten, and finish's
    // ftruncate or later writes give it zeros.
    if (offset >= window_start && bytes.size() < kWindowSize) {
      window_start = offset;  // a fresh window, past everything written
      window.assign(bytes.begin(), bytes.end());
      return {};
    }
    if (auto r = pwrite_all(offset, bytes); !r) return r;
    // Moving past both the window and this write keeps every later buffered byte beyond what is
    // already on disk.
    window_start = furthest;
    return {};
  }

  // Reserves at least one unit and rounds up to whole units, e.g. unit 1024 and 1484 bytes
  // reserves 2048. Asking for 0 bytes still takes one unit, so two calls never return the same
  // offset.
  WriteResult<std::uint64_t> take(std::uint64_t bytes) {
    const std::uint64_t at = next;
    const std::uint64_t end = at + round_up(std::max<std::uint64_t>(bytes, 1), unit);
    // On failure next is left unchanged.
    if (end > kAddressLimit) {
      return std::unexpected(fmt::format("write {}: the DAT would pass 4 GiB", path.string()));
    }
    next = end;
    return at;
  }

  // Returns count block offsets. Interleaved reuses holes first, then takes two units per block
  // and keeps the second as a hole. Other layouts take one contiguous run, which Scattered
  // shuffles.
  WriteResult<std::vector<std::uint64_t>> slots(std::size_t count) {
    std::vector<std::uint64_t> out;
    out.reserve(count);
    if (options.layout == BlockLayout::Interleaved) {
      // Example with no holes and count 2: blocks A and B are taken, A+unit and B+unit become
      // holes, and the next chain starts in those.
      while (out.size() < count && !holes.empty()) {
        out.push_back(holes.front());
        holes.pop_front();
      }
      while (out.size() < count) {
        auto at = take(2 * unit);
        if (!at) return std::unexpected(at.error());
        out.push_back(*at);
        holes.push_back(*at + unit);
      }
      return out;
    }
    // A count of zero takes no space and returns an empty list.
    if (count > 0) {
      auto at = take(count * unit);
      if (!at) return std::unexpected(at.error());
      for (std::size_t i = 0; i < count; ++i) out.push_back(*at + i * unit);
      if (options.layout == BlockLayout::Scattered) std::shuffle(out.begin(), out.end(), rng);
    }
    return out;
  }

  // Splits content into linked blocks of block_size - 4 data bytes each. When max_blocks (0 means
  // no limit) would be exceeded, the last allowed block links to one separate run holding all
  // remaining bytes. Returns the first block's offset, or the run's offset when there are no
  // regular blocks.
  WriteResult<std::uint32_t> write_chain(std::span<const std::uint8_t> content, std::uint32_t max_blocks) {
    const std::uint32_t block_size = options.header.block_size;
    // For a block size of 3 this wraps to a huge value; the block_size < 5 branch below keeps it
    // from being used as a chunk size.
    const std::uint32_t per = block_size - 4;  // wraps below 4, as readers compute it
    const std::uint64_t n = content.size();
    std::size_t regular = 0;
    bool long_run = false;
    // With no data room per block, a block size of 4 and max_blocks 3 give two empty link blocks
    // before the run, while block sizes below 4 write the run alone.
    if (block_size < 5) {
      // No block carries data before the last one: the whole content is one run.
      regular = max_blocks > 1 && block_size == 4 ? max_blocks - 1 : 0;
      long_run = true;
    } else {
      // Empty content still needs one block. Example: block_size 1024 gives per 1020, and 2500
      // bytes need 3 blocks holding 1020, 1020 and 460 bytes.
      const std::uint64_t needed = std::max<std::uint64_t>(1, (n + per - 1) / per);
      // Example: the same 2500 bytes with max_blocks 2 give one 1020-byte block linked to a run of
      // 1480 bytes; with max_blocks 1 there are no blocks and the whole content is the run.
      if (max_blocks != 0 && needed > max_blocks) {
        regular = max_blocks - 1;
        long_run = true;
      } else {
        regular = static_cast<std::size_t>(needed);
      }
    }
    auto offsets = slots(regular);
    if (!offsets) return std::unexpected(offsets.error());
    std::uint64_t consumed = 0;
    for (std::size_t j = 0; j < regular; ++j) {
      const std::uint64_t chunk = block_size < 5 ? 0 : std::min<std::uint64_t>(per, n - consumed);
      consumed += chunk;
      std::uint64_t link = 0;
      // A block links to the next slot; the last one links to 0 unless it leads to the run.
      if (j + 1 < regular) link = (*offsets)[j + 1];
      RecordWriter block;
      block.reserve(4 + chunk);
      // Written as 0 and patched after the run decision, so the run's offset can replace the
      // next-slot link.
      block.u32(0);  // patched below once the run's offset is known
      block.bytes(content.subspan(consumed - chunk, chunk));
      if (j + 1 == regular && long_run) {
        // The run is allocated for its own 4-byte zero link plus all remaining bytes, as one
        // stretch rather than block by block.
        auto run_at = take(4 + (n - consumed));
        if (!run_at) return std::unexpected(run_at.error());
        link = *run_at;
        RecordWriter run;
        run.reserve(4 + (n - consumed));
        run.u32(0).bytes(content.subspan(consumed));
        if (auto r = write_at(*run_at, run.data()); !r) return std::unexpected(r.error());
        consumed = n;
      }
      std::vector<std::uint8_t> linked = block.take();
      RecordWriter::patch_u32(linked, 0, static_cast<std::uint32_t>(link));
      // A final short block writes fewer than unit bytes; the rest of its slot is left unwritten.
      if (auto r = write_at((*offsets)[j], linked); !r) return std::unexpected(r.error());
    }
    // Reached when max_blocks is 1 and the content needs more, or when a block size below 4 leaves
    // no regular blocks.
    if (regular == 0) {
      auto run_at = take(4 + n);
      if (!run_at) return std::unexpected(run_at.error());
      RecordWriter run;
      run.reserve(4 + n);
      run.u32(0).bytes(content);
      if (auto r = write_at(*run_at, run.data()); !r) return std::unexpected(r.error());
      return static_cast<std::uint32_t>(*run_at);
    }
    // take keeps every offset below 4 GiB, so this cast loses nothing.
    return static_cast<std::uint32_t>((*offsets)[0]);
  }

  // Largest number of entries a tree of the given height holds.
  std::uint64_t capacity(int height) const {
    // A leaf holds c entries, and each extra level holds c separators plus c + 1 subtrees, e.g. c
    // = 61 gives 61, then 61 + 62 * 61 = 3843.
    const std::uint64_t c = options.node_capacity;
    std::uint64_t cap = c;
    // Growth stops once the capacity reaches 4 GiB, so the product cannot overflow.
    for (int h = 1; h < height && cap < kAddressLimit; ++h) cap = c + (c + 1) * cap;
    return cap;
  }

  // Children are written before their parent, so the parent can record their offsets; nodes counts
  // every node written.
  WriteResult<std::uint32_t> write_tree(std::span<const DatEntry> sorted, std::size_t& nodes) {
    DatNodeSpec node;
    const std::size_t n = sorted.size();
    if (n <= options.node_capacity) {
      node.entries.assign(sorted.begin(), sorted.end());
    } else {
      int height = 2;
      while (capacity(height) < n) ++height;
      const std::uint64_t child_cap = capacity(height - 1);
      // This is ceil((n + 1) / (child_cap + 1)). Because capacity(height) >= n it is at most
      // node_capacity + 1. Example: capacity 61 and n = 100 give height 2, child_cap 61 and 2
      // children.
      const std::size_t children = static_cast<std::size_t>((n + 1 + child_cap) / (child_cap + 1));
      // One entry between each pair of children is kept in this node, so the children share the
      // rest.
      const std::size_t below = n - (children - 1);
      std::size_t at = 0;
      for (std::size_t i = 0; i < children; ++i) {
        // The first below % children children take one extra entry. In the example, below is 99,
        // so the children get 50 and 49 entries with sorted[50] between them.
        const std::size_t take_n = below / children + (i < below % children ? 1 : 0);
        auto child = write_tree(sorted.subspan(at, take_n), nodes);
        if (!child) return child;
        node.children[i] = *child;
        at += take_n;
        if (i + 1 < children) node.entries.push_back(sorted[at++]);
      }
    }
    ++nodes;
    // Nodes are written as unlimited chains, so a node larger than a block spans several blocks.
    return write_chain(encode_dat_node(node), 0);
  }
};

DatWriter::DatWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DatWriter::DatWriter(DatWriter&&) noexcept = default;
DatWriter& DatWriter::operator=(DatWriter&&) noexcept = default;
DatWriter::~DatWriter() = default;

WriteResult<DatWriter> DatWriter::create(const std::filesystem::path& path, DatWriterOptions options) {
  if (options.node_capacity < 1 || options.node_capacity > kDatNodeMaxEntries) {
    return std::unexpected(fmt::format("node capacity {} is not in 1..61", options.node_capacity));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // O_TRUNC discards any earlier contents, so the file holds only what this writer puts there.
  auto fd = common::Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!fd) return std::unexpected(fmt::format("create {}: {}", path.string(), fd.error().display()));
  impl->fd = std::move(*fd);
  impl->options = options;
  impl->unit = std::max<std::uint64_t>(options.header.block_size, 4);
  // The first allocation starts at a block boundary after the header.
  impl->next = round_up(kHeaderEnd, impl->unit);
  impl->rng.seed(options.seed);
  return DatWriter(std::move(impl));
}

WriteResult<DatEntry> DatWriter::add_stored(std::uint32_t id, std::span<const std::uint8_t> stored,
                                            const DatEntryOptions& options) {
  // The entry's size field is 32-bit, so larger content is refused before anything is written.
  if (stored.size() > UINT32_MAX) return std::unexpected(fmt::format("file {:08X} is 4 GiB or more", id));
  auto offset = impl_->write_chain(stored, options.max_blocks);
  if (!offset) return std::unexpected(offset.error());
  DatEntry e{options.bit_flags, id, *offset, static_cast<std::uint32_t>(stored.size()), options.timestamp,
             options.version};
  impl_->entries.push_back(e);
  return e;
}

WriteResult<DatEntry> DatWriter::add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                          const DatEntryOptions& options) {
  if (!options.compress) return add_stored(id, bytes, options);
  // Checked before compressing, so an oversized input is refused without being compressed.
  if (bytes.size() > UINT32_MAX) return std::unexpected(fmt::format("file {:08X} is 4 GiB or more", id));
  DatEntryOptions stored_options = options;
  // The entry records the compressed flag and the compressed size, not the original size.
  stored_options.bit_flags |= kDatFlagCompressed;
  return add_stored(id, lrs_compress(bytes), stored_options);
}

// Records an entry without writing data; the caller owns the offset and must have written what it
// points to.
void DatWriter::add_entry(const DatEntry& entry) { impl_->entries.push_back(entry); }

WriteResult<std::uint32_t> DatWriter::write_chain(std::span<const std::uint8_t> content,
                                                  std::uint32_t max_blocks) {
  return impl_->write_chain(content, max_blocks);
}

// Reserves space for the caller to fill through write_block or write_raw; nothing is written here.
WriteResult<std::uint32_t> DatWriter::allocate(std::uint64_t bytes) {
  auto at = impl_->take(bytes);
  if (!at) return std::unexpected(at.error());
  return static_cast<std::uint32_t>(*at);
}

// Writes one block: link word then data, with no check against the block size.
WriteResult<void> DatWriter::write_block(std::uint64_t offset, std::uint32_t link,
                                         std::span<const std::uint8_t> data) {
  RecordWriter block;
  block.reserve(4 + data.size());
  block.u32(link).bytes(data);
  return impl_->write_at(offset, block.data());
}

WriteResult<void> DatWriter::write_raw(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return impl_->write_at(offset, bytes);
}

// finish then builds no tree, and entry_count and node_count keep their defaults.
void DatWriter::set_root_offset(std::uint32_t offset) { impl_->root_override = offset; }

// Writes the directory tree and the header, flushes, sets the file length and closes. After this
// call the writer only reports an error.
WriteResult<DatSummary> DatWriter::finish() {
  Impl& w = *impl_;
  if (!w.fd.is_open()) return std::unexpected(fmt::format("write {}: already finished", w.path.string()));
  DatSummary summary;
  if (w.root_override) {
    summary.root_offset = *w.root_override;
  } else {
    // Last entry of an id wins, as it does for readers of a directory.
    std::stable_sort(w.entries.begin(), w.entries.end(),
                     [](const DatEntry& a, const DatEntry& b) { return a.id < b.id; });
    std::vector<DatEntry> unique;
    unique.reserve(w.entries.size());
    for (const DatEntry& e : w.entries) {
      // After the stable sort, equal ids keep their insertion order, so overwriting keeps the last
      // one added.
      if (!unique.empty() && unique.back().id == e.id) unique.back() = e;
      else unique.push_back(e);
    }
    summary.entry_count = unique.size();
    // With no entries no tree is written and root_offset keeps its default.
    if (!unique.empty()) {
      auto root = w.write_tree(unique, summary.node_count);
      if (!root) return std::unexpected(root.error());
      summary.root_offset = *root;
    }
  }
  // Covers allocated space the writer never filled, bytes written past next by write_raw, and at
  // least the header.
  summary.file_size = std::max({w.next, w.written_end, kHeaderEnd});
  DatHeaderFields header = w.options.header;
  if (w.options.fill_root_offset) header.root_offset = summary.root_offset;
  if (w.options.fill_file_size) header.file_size = static_cast<std::uint32_t>(summary.file_size);
  // The header is written last so it can carry the computed root offset and size. It goes through
  // write_at so it cannot be overtaken by buffered bytes.
  if (auto r = w.write_at(kDatHeaderOffset, encode_dat_header(header)); !r) return std::unexpected(r.error());
  if (auto r = w.flush(); !r) return std::unexpected(r.error());
  // Extends the file with zeros when trailing allocated space was never written.
  if (::ftruncate(w.fd.get(), static_cast<off_t>(summary.file_size)) != 0)
    return std::unexpected(w.write_error(common::IoError::from_errno(errno)));
  if (auto closed = w.fd.close(); !closed) return std::unexpected(w.write_error(closed.error()));
  return summary;
}

// Returns the header's block size, which may be smaller than the allocation unit.
std::uint32_t DatWriter::block_size() const { return impl_->options.header.block_size; }
const std::filesystem::path& DatWriter::path() const { return impl_->path; }

}  // namespace tarnwick::worldgen
