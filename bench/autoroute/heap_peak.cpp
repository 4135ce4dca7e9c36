#include "heap_peak.h"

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
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace tesvo::bench_heap {

long long markPeak() {
  const long long live = gLive.load();
  gPeak.store(live);
  return live;
}

long long peakSinceMark() { return gPeak.load(); }

}  // namespace tesvo::bench_heap
