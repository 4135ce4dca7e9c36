#include "heap_peak.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void* countedAlloc(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const long long now = gLive.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void countedFree(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  gLive.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
// Over-aligned blocks (the search's open list, the large-page arrays): the
// size sits in the 16 bytes before the block, one alignment past the start.
void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  const auto a = std::max(static_cast<std::size_t>(align), std::size_t{16});
  void* p = std::aligned_alloc(a, (size + a + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  char* block = static_cast<char*>(p) + a;
  *reinterpret_cast<std::size_t*>(block - 16) = size;
  const long long now = gLive.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return block;
}
void countedAlignedFree(void* p, std::align_val_t align) {
  if (p == nullptr) return;
  const auto a = std::max(static_cast<std::size_t>(align), std::size_t{16});
  char* block = static_cast<char*>(p);
  gLive.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(block - 16)));
  std::free(block - a);
}
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void operator delete(void* p, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
void operator delete[](void* p, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept { countedAlignedFree(p, align); }

namespace tesvo::bench_heap {

long long markPeak() {
  const long long live = gLive.load();
  gPeak.store(live);
  return live;
}

long long peakSinceMark() { return gPeak.load(); }

}  // namespace tesvo::bench_heap
