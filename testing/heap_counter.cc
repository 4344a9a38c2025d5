/*
 * Replaces the global operator new and delete so that every block goes through one malloc-based
 * pair, which keeps a running total of live bytes and its high-water mark in two atomics that the
 * orvo::testing accessors read. Both allocation and release measure a block with
 * malloc_usable_size, so each block adds and later subtracts the same amount.
 */
#include "testing/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void* Allocate(size_t size) {
  // A zero-byte request still gets a distinct block, as operator new requires.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const int64_t now =
      live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peak_bytes.load();
  // The peak rises only while now exceeds it; a failed exchange reloads peak, so the loop ends
  // once any thread has stored a peak at least as large.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void* AllocateOrThrow(size_t size) {
  void* p = Allocate(size);
  // Only the throwing forms use this; the nothrow forms return the null from Allocate.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace orvo {
namespace testing {

int64_t LiveHeapBytes() { return live_bytes.load(); }
int64_t PeakHeapBytes() { return peak_bytes.load(); }
// The peak restarts from the current live total, not from zero.
void ResetPeakHeapBytes() { peak_bytes = live_bytes.load(); }

}  // namespace testing
}  // namespace orvo
