/*
 * Replaces the program's global operator new and delete with versions that count live bytes and
 * their peak. Each block carries its requested size in front, so a delete takes off exactly what
 * its new added. Memory taken directly from malloc is not counted. The two totals are shared by
 * all threads; a caller marks, works, then subtracts the mark's result from the peak.
 */
#include "heap_peak.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

// Each block starts one alignment (16 bytes at least) past what the C
// library gave, with its size in the 16 bytes before it.
void* countedAlloc(std::size_t size, std::align_val_t align = std::align_val_t{16}) {
  const auto a = std::max(static_cast<std::size_t>(align), std::size_t{16});
  // Adds the header and rounds up to a multiple of the alignment: 100 bytes at 16 become 128.
  void* p = std::aligned_alloc(a, (size + a + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  char* block = static_cast<char*>(p) + a;
  *reinterpret_cast<std::size_t*>(block - 16) = size;
  const long long now = gLive.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = gPeak.load();
  // A failed exchange reloads peak, so the loop ends once this value or a higher one is stored.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return block;
}
// The alignment must equal the one used to allocate, as it gives the distance back to the C
// library's pointer.
void countedFree(void* p, std::align_val_t align = std::align_val_t{16}) {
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
void* operator new(std::size_t size, std::align_val_t align) { return countedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlloc(size, align); }
void operator delete(void* p, std::align_val_t align) noexcept { countedFree(p, align); }
void operator delete[](void* p, std::align_val_t align) noexcept { countedFree(p, align); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { countedFree(p, align); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept { countedFree(p, align); }

namespace tesvo::bench_heap {

long long markPeak() {
  const long long live = gLive.load();
  gPeak.store(live);
  return live;
}

long long peakSinceMark() { return gPeak.load(); }

}  // namespace tesvo::bench_heap
