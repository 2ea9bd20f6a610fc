#include "bake/byte_arena.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace kestrand {
namespace {

// Address space is reserved in steps this large; only the pages written become memory.
constexpr std::size_t kStep = std::size_t{256} << 20;
// Anything this large gets a mapping of its own, so that a step is never left mostly empty.
constexpr std::size_t kOwnMapping = kStep / 8;

}  // namespace

ByteArena::ByteArena(ByteArena&& o) noexcept
    : mappings_(std::move(o.mappings_)),
      cursor_(std::exchange(o.cursor_, nullptr)),
      left_(std::exchange(o.left_, 0)),
      used_(std::exchange(o.used_, 0)) {
  o.mappings_.clear();
}

ByteArena& ByteArena::operator=(ByteArena&& o) noexcept {
  if (this != &o) {
    release();
    mappings_ = std::move(o.mappings_);
    o.mappings_.clear();
    cursor_ = std::exchange(o.cursor_, nullptr);
    left_ = std::exchange(o.left_, 0);
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

ByteArena::~ByteArena() { release(); }

void ByteArena::release() {
  for (const auto& m : mappings_) ::munmap(m.data, m.size);
  mappings_.clear();
  cursor_ = nullptr;
  left_ = 0;
}

std::uint8_t* ByteArena::map(std::size_t size) {
  mappings_.reserve(mappings_.size() + 1);  // so that push_back below cannot throw
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, size, MADV_HUGEPAGE);  // a hint; kernels without huge pages refuse it harmlessly
  mappings_.push_back(Mapping{static_cast<std::uint8_t*>(p), size});
  return static_cast<std::uint8_t*>(p);
}

std::span<std::uint8_t> ByteArena::allocate(std::size_t size) {
  if (size == 0) return {};
  std::uint8_t* dest;
  if (size >= kOwnMapping) {
    dest = map(size);
  } else {
    if (size > left_) {
      cursor_ = map(kStep);
      left_ = kStep;
    }
    dest = cursor_;
    cursor_ += size;
    left_ -= size;
  }
  used_ += size;
  return {dest, size};
}

std::span<const std::uint8_t> ByteArena::copy(std::span<const std::uint8_t> bytes) {
  const std::span<std::uint8_t> dest = allocate(bytes.size());
  if (!dest.empty()) std::memcpy(dest.data(), bytes.data(), bytes.size());
  return dest;
}

}  // namespace kestrand
