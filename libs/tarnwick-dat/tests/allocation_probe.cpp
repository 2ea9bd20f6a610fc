/*
 * Replaces the global operator new and delete for the whole test binary. Every request goes to
 * malloc or posix_memalign, and every delete calls free. While an AllocationProbe is active on the
 * calling thread, each request size is recorded and any size above the probe's limit throws
 * std::bad_alloc before memory is touched. The state is thread_local, so allocations on other
 * threads are neither counted nor refused. The constructor resets the counters and activates the
 * probe, and the destructor only deactivates it.
 */
#include "allocation_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tarnwick::probe {
namespace {

// One probe at a time, on the thread that runs the test.
thread_local bool g_active = false;
// Refusal limit in bytes; a request of exactly this size is still allowed.
thread_local std::size_t g_refuse_above = 0;
thread_local std::size_t g_largest = 0;
thread_local std::size_t g_total = 0;

// The size is recorded before the refusal check, so refused requests still count in largest() and
// total().
void note(std::size_t size) {
  if (!g_active) return;
  if (size > g_largest) g_largest = size;
  g_total += size;
  if (size > g_refuse_above) throw std::bad_alloc();
}

void* allocate(std::size_t size) {
  note(size);
  // A zero-byte request is made into one byte, so a successful call returns a distinct non-null
  // pointer instead of a null that would throw.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note(size);
  void* p = nullptr;
  // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller requested
  // alignments are raised to it.
  const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (::posix_memalign(&p, a, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocationProbe::AllocationProbe(std::size_t refuse_above) {
  g_refuse_above = refuse_above;
  g_largest = 0;
  g_total = 0;
  g_active = true;
}
AllocationProbe::~AllocationProbe() {
  g_active = false;
}
std::size_t AllocationProbe::largest() const {
  return g_largest;
}
std::size_t AllocationProbe::total() const {
  return g_total;
}

}  // namespace tarnwick::probe

using tarnwick::probe::allocate;
using tarnwick::probe::allocate_aligned;

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
// The nothrow forms turn any bad_alloc into nullptr, including refusals by an active probe.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_aligned(n, a);
}
// free releases memory from both malloc and posix_memalign, so every delete form can share it and
// ignore size and alignment.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
