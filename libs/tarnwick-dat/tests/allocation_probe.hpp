#pragma once

// Watches the heap requests made while a probe is alive, through the replacement of the
// global operator new in allocation_probe.cpp (it serves this whole test binary). Requests
// above the probe's refusal limit throw std::bad_alloc without reaching the allocator, so a
// parser that reserves for a count it cannot fill fails the test instead of exhausting
// memory or tripping the sanitizer's size check.

#include <cstddef>

namespace tarnwick::probe {

class AllocationProbe {
 public:
  explicit AllocationProbe(std::size_t refuse_above = std::size_t{1} << 30);
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest single request since the probe started, refused ones included.
  std::size_t largest() const;
  // The sum of all requests since the probe started (freed memory is not subtracted).
  std::size_t total() const;
};

}  // namespace tarnwick::probe
