#pragma once

// Storage for the bundle's resource bytes. A bake holds about a million resources, most of
// them a few hundred bytes: one heap block each would cost malloc's per-block overhead and a
// page fault for every 4 KiB touched. The arena copies them into a few large anonymous
// mappings, filled front to back and offered to the kernel for huge pages, and gives every
// mapping back when it is destroyed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrand {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&& o) noexcept;
  ByteArena& operator=(ByteArena&& o) noexcept;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena();

  // Copies `bytes` into the arena. The copy stays valid, at the same address, for the
  // arena's lifetime. Throws std::bad_alloc when the system refuses the memory.
  std::span<const std::uint8_t> copy(std::span<const std::uint8_t> bytes);
  // Room for `size` bytes, to be written by the caller; the same lifetime as a copy.
  std::span<std::uint8_t> allocate(std::size_t size);

  // Bytes copied in or handed out so far.
  std::size_t used() const { return used_; }

 private:
  struct Mapping {
    std::uint8_t* data;
    std::size_t size;
  };
  std::uint8_t* map(std::size_t size);
  void release();

  std::vector<Mapping> mappings_;
  std::uint8_t* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t used_ = 0;
};

}  // namespace kestrand
