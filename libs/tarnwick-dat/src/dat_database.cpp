#include "tarnwick/dat/dat_database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/dat/utils/decompress.hpp"

namespace tarnwick::dat {

using common::IoError;
using common::load_u32;

namespace {

using IoResult = std::expected<void, IoError>;

// Bytes straight from the mapping, bounds-checked against the file length the way a
// positional read is bounded by the end of the file.
struct MappedSource {
  const std::uint8_t* base;
  std::uint64_t length;

  bool fits(std::uint64_t offset, std::uint64_t n) const { return offset <= length && n <= length - offset; }
  std::expected<std::uint32_t, IoError> link(std::uint64_t offset) const {
    if (!fits(offset, 4)) return std::unexpected(IoError::unexpected_eof());
    return load_u32(base + offset);
  }
  IoResult append(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint64_t n) const {
    if (n == 0) return {};
    if (!fits(offset, n)) return std::unexpected(IoError::unexpected_eof());
    out.insert(out.end(), base + offset, base + offset + n);
    return {};
  }
  IoResult check(std::uint64_t offset, std::uint64_t n) const {
    if (n != 0 && !fits(offset, n)) return std::unexpected(IoError::unexpected_eof());
    return {};
  }
};

// One pread per link and per run.
struct PositionalSource {
  const common::Fd& file;

  std::expected<std::uint32_t, IoError> link(std::uint64_t offset) const {
    std::array<std::uint8_t, 4> b{};
    TRY(common::pread_exact(file.get(), b, offset));
    return load_u32(b.data());
  }
  IoResult append(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint64_t n) const {
    const std::size_t at = out.size();
    out.resize(at + n);
    return common::pread_exact(file.get(), std::span(out).subspan(at), offset);
  }
  IoResult check(std::uint64_t offset, std::uint64_t n) const {
    // Reading is the only sure way to learn whether a read would succeed; a bounded
    // scratch buffer keeps a huge claimed run from costing memory.
    std::array<std::uint8_t, 64 * 1024> scratch;
    while (n > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
      TRY(common::pread_exact(file.get(), std::span(scratch).first(step), offset));
      offset += step;
      n -= step;
    }
    return {};
  }
};

// Up to `max` bytes at `offset`: fewer when the file ends first; an error only when the
// system refuses the read (a directory, say), whatever the file's length.
std::expected<std::vector<std::uint8_t>, IoError> read_up_to(const common::Fd& file, std::uint64_t offset,
                                                             std::size_t max) {
  std::vector<std::uint8_t> out(max);
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(file.get(), out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Follows a chain for `size` bytes. With `copy` false it only checks that the walk would
// succeed and returns an empty vector.
template <class Source>
DatResult<std::vector<std::uint8_t>> walk_chain(const Source& src, std::uint32_t block_size,
                                                std::uint32_t start, std::uint32_t size, bool copy) {
  std::vector<std::uint8_t> out;
  if (size == 0) return out;
  if (copy) out.reserve(size);
  const std::uint32_t per_block = block_size - 4;  // wraps below 4: all from the first block
  std::uint64_t remaining = size;
  std::uint32_t current = start;
  // Brent's cycle finder: a chain that returns to a block it has visited would repeat
  // forever (with 4-byte blocks nothing ever runs out), and no sound chain does that.
  std::uint32_t marker = current;
  std::uint64_t power = 1, steps = 0;
  for (;;) {
    const std::uint32_t link = TRY(src.link(current));
    const std::uint32_t data_at = current + 4;  // wraps like every offset here
    const std::uint64_t chunk = link == 0 ? remaining : std::min<std::uint64_t>(per_block, remaining);
    if (link == 0 || per_block != 0) TRY(copy ? src.append(out, data_at, chunk) : src.check(data_at, chunk));
    remaining -= chunk;
    if (remaining == 0) return out;
    current = link;
    if (current == marker) {
      return std::unexpected(
          DatError::Corruption{fmt::format("block chain starting at {:#010x} loops back on itself", start)});
    }
    if (++steps == power) {
      marker = current;
      power *= 2;
      steps = 0;
    }
  }
}

}  // namespace

// A registered mapping. `lost_at` is the file offset of the first page that could not be
// read, or kIntact.
struct detail::MappedRegion {
  static constexpr std::uint64_t kIntact = ~std::uint64_t{0};
  const std::uint8_t* begin = nullptr;
  std::uint64_t length = 0;
  std::atomic<std::uint64_t> lost_at{kIntact};
};

namespace {

// The mappings the SIGBUS handler knows, in fixed slots so that it can read them without
// a lock. Mappings beyond the slots are read positionally instead (see new_).
constexpr std::size_t kRegionSlots = 64;
std::array<std::atomic<detail::MappedRegion*>, kRegionSlots> g_regions{};
struct sigaction g_previous_sigbus {};

const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
  for (auto& slot : g_regions) {
    detail::MappedRegion* region = slot.load(std::memory_order_acquire);
    if (region == nullptr || at < region->begin || at >= region->begin + region->length) continue;
    const std::uint64_t offset = static_cast<std::uint64_t>(at - region->begin) / kPage * kPage;
    // A page of zeros where the file's page was: the access that faulted, and any later one,
    // reads zeros; the reader sees lost_at and throws away whatever it read. The system call
    // is made directly, as nothing in the C library is needed for it.
    const long mapped = ::syscall(SYS_mmap, const_cast<std::uint8_t*>(region->begin) + offset, kPage,
                                  PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped == -1) break;  // cannot recover: let the signal take its course
    std::uint64_t intact = detail::MappedRegion::kIntact;
    region->lost_at.compare_exchange_strong(intact, offset, std::memory_order_release);
    return;
  }
  if ((g_previous_sigbus.sa_flags & SA_SIGINFO) != 0 && g_previous_sigbus.sa_sigaction != nullptr) {
    g_previous_sigbus.sa_sigaction(signal, info, context);
  } else if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN) {
    g_previous_sigbus.sa_handler(signal);
  } else {
    // The faulting access runs again on return and the default action ends the process.
    ::signal(SIGBUS, SIG_DFL);
  }
}

// Installs the handler (once per process) and gives the region a slot; false when every
// slot is taken.
bool register_region(detail::MappedRegion* region) {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_sigbus);
  });
  for (auto& slot : g_regions) {
    detail::MappedRegion* empty = nullptr;
    if (slot.compare_exchange_strong(empty, region, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void unregister_region(detail::MappedRegion* region) {
  for (auto& slot : g_regions) {
    detail::MappedRegion* mine = region;
    if (slot.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel)) return;
  }
}

}  // namespace

DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      map_(std::exchange(other.map_, nullptr)),
      region_(std::move(other.region_)),
      length_(other.length_),
      header_(other.header_),
      files_(std::move(other.files_)) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
  if (this != &other) {
    unmap();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    map_ = std::exchange(other.map_, nullptr);
    region_ = std::move(other.region_);
    length_ = other.length_;
    header_ = other.header_;
    files_ = std::move(other.files_);
  }
  return *this;
}

DatDatabase::~DatDatabase() {
  unmap();
}

void DatDatabase::unmap() {
  if (region_ != nullptr) unregister_region(region_.get());
  region_.reset();
  if (map_ != nullptr) ::munmap(const_cast<std::uint8_t*>(map_), length_);
  map_ = nullptr;
}

std::optional<std::uint64_t> DatDatabase::mapping_lost_at() const {
  if (region_ == nullptr) return std::nullopt;
  const std::uint64_t at = region_->lost_at.load(std::memory_order_acquire);
  if (at == detail::MappedRegion::kIntact) return std::nullopt;
  return at;
}

DatResult<DatDatabase> DatDatabase::new_(const std::filesystem::path& path, Access access) {
  auto opened = common::Fd::open(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return std::unexpected(DatError::PathError{path, std::move(opened.error())});
  DatDatabase db;
  db.path_ = path;
  db.file_ = std::move(*opened);
  db.length_ = TRY(db.file_.size());

  // The header is parsed from whatever part of its 80 bytes the file holds, so that a
  // short file is reported at the field where it ends.
  const auto raw = TRY(read_up_to(db.file_, kDatHeaderOffset, kDatHeaderSize));
  common::RecordReader reader(raw);
  db.header_ = TRY(read_dat_header(reader));

  if (access == Access::Mapped && db.length_ > 0) {
    void* p = ::mmap(nullptr, db.length_, PROT_READ, MAP_PRIVATE, db.file_.get(), 0);
    // Files that cannot be mapped (pipes, some devices) are still read, positionally, and
    // so is a mapping the SIGBUS handler has no slot for.
    if (p != MAP_FAILED) {
      auto region = std::make_unique<detail::MappedRegion>();
      region->begin = static_cast<const std::uint8_t*>(p);
      region->length = db.length_;
      if (register_region(region.get())) {
        db.map_ = region->begin;
        db.region_ = std::move(region);
      } else {
        ::munmap(p, db.length_);
      }
    }
  }
  TRY(db.read_directory());
  // The nodes are scattered through the file; none of their pages is needed again.
  db.release_mapped(0, db.length_);
  return db;
}

DatResult<void> DatDatabase::read_directory() {
  return read_node(header_.root_offset);
}

DatResult<void> DatDatabase::read_node(std::uint32_t offset) {
  // Depth first with an explicit stack: the order is that of the recursive definition
  // (a node's entries, then each child's subtree in slot order) without letting a deep
  // tree exhaust the call stack. Each node may be reached once: a second arrival means a
  // cycle or shared subtrees, either of which would make the walk endless or explosive.
  //
  // The first pass checks every node and counts the entries; the second, over the same
  // nodes in the same order, fills the map, which is sized once. Reading a node twice
  // costs less than growing a map of hundreds of thousands of entries.
  std::vector<std::uint32_t> pending{offset};
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> order;
  std::size_t total = 0;
  while (!pending.empty()) {
    const std::uint32_t at = pending.back();
    pending.pop_back();
    if (at == 0) continue;
    if (!seen.insert(at).second) {
      return std::unexpected(
          DatError::Corruption{fmt::format("directory node at {:#010x} is reached more than once", at)});
    }
    const auto node = TRY(read_file_data(at, kDatNodeSize));
    const std::uint32_t count = load_u32(node.data() + kDatNodeSlots * 4);
    if (count > kDatNodeMaxEntries) {
      // The entry past the node's end is the one the reader reports.
      common::RecordReader r(node, kDatNodeSize);
      return std::unexpected(read_dat_file_entry(r).error());
    }
    order.push_back(at);
    total += count;
    if (load_u32(node.data()) == 0) continue;  // a leaf
    for (std::size_t j = count + 1; j-- > 0;) {
      if (const std::uint32_t child = load_u32(node.data() + 4 * j); child != 0) pending.push_back(child);
    }
  }
  files_.reserve(files_.size() + total);
  for (const std::uint32_t at : order) {
    const auto node = TRY(read_file_data(at, kDatNodeSize));
    const std::uint32_t count = load_u32(node.data() + kDatNodeSlots * 4);
    common::RecordReader r(node, kDatNodeSlots * 4 + 4);
    for (std::uint32_t i = 0; i < count; ++i) files_.insert_or_assign(TRY(read_dat_file_entry(r)));
  }
  return {};
}

DatResult<std::vector<std::uint8_t>> DatDatabase::read_file_data(std::uint32_t offset,
                                                                 std::uint32_t size) const {
  const std::uint32_t block_size = header_.block_size;
  auto read = [&](const auto& src) -> DatResult<std::vector<std::uint8_t>> {
    if (size > length_) {
      // Distinct blocks cannot hold more than the file does. Walk without copying to give
      // the error a plain read would, and refuse the size if the walk got through.
      TRY(walk_chain(src, block_size, offset, size, false));
      return std::unexpected(DatError::Corruption{fmt::format(
          "file data of {} bytes at {:#010x} cannot fit in a file of {} bytes", size, offset, length_)});
    }
    return walk_chain(src, block_size, offset, size, true);
  };
  if (map_ != nullptr && !mapping_lost_at()) {
    auto result = read(MappedSource{map_, length_});
    // Lost during this read: what it copied may be zeros. Later reads go positionally.
    if (const auto lost = mapping_lost_at()) {
      return std::unexpected(
          IoError{0, fmt::format("{} could not be read at offset {:#x} while it was mapped: the "
                                 "file was truncated or its storage failed",
                                 path_.string(), *lost)});
    }
    return result;
  }
  return read(PositionalSource{file_});
}

DatResult<std::vector<std::uint8_t>> DatDatabase::fetch(const DatFileEntry& entry) const {
  auto stored = TRY(read_file_data(entry.offset, entry.size));
  if (entry.is_compressed()) return decompress_lrs(stored);
  return stored;
}

DatResult<std::vector<std::uint8_t>> DatDatabase::get_file(std::uint32_t id) const {
  const auto it = files_.find(id);
  if (it == files_.end()) return std::unexpected(DatError::NotFound{id});
  return fetch(it->second);
}

std::vector<std::uint64_t> DatDatabase::offset_order() const {
  std::vector<std::uint64_t> keys;
  keys.reserve(files_.size());
  std::uint64_t position = 0;
  for (const auto& item : files_) keys.push_back(std::uint64_t{item.second.offset} << 32 | position++);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void DatDatabase::release_mapped(std::uint64_t begin, std::uint64_t end) const {
  if (map_ == nullptr || mapping_lost_at()) return;
  begin = (begin + kPage - 1) / kPage * kPage;
  end = std::min(end, length_) / kPage * kPage;
  if (begin >= end) return;
  // Only a hint: the pages come back from the file if they are touched again.
  ::madvise(const_cast<std::uint8_t*>(map_) + begin, end - begin, MADV_DONTNEED);
}

void DatDatabase::populate_mapped(std::uint64_t begin, std::uint64_t end) const {
  if (map_ == nullptr || mapping_lost_at()) return;
  begin = begin / kPage * kPage;
  end = std::min(end, length_);
  if (begin >= end) return;
  // One call maps a whole stretch instead of one fault per few pages. A kernel without
  // it refuses, and the pages are then faulted in as they are read.
  ::madvise(const_cast<std::uint8_t*>(map_) + begin, end - begin, MADV_POPULATE_READ);
}

}  // namespace tarnwick::dat
