#pragma once

// Large arrays read at random, backed by the system's large pages where it
// gives them on request (transparent huge pages on Linux). Once an array is
// many times what the address-translation caches reach, nearly every random
// read also walks the page tables; with 2 MiB pages far fewer do.

#include <cstddef>
#include <new>

namespace tesvo::platform {

// The size of a large page the system backs memory with on request, and so
// the alignment a block needs for it; 0 where it gives none (the same value
// for the whole run).
std::size_t largePageBytes();

// Asks that the block at `p` (aligned to largePageBytes()) of `bytes` bytes be
// backed by large pages as it is touched. False when the system refuses.
bool adviseLargePages(void* p, std::size_t bytes);

// A std::vector allocator whose blocks of a large page or more are aligned
// to one and advised before their first touch (the pages a block already
// touched keep their size); smaller blocks are ordinary ones.
template <typename T>
class LargePageAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  LargePageAllocator() noexcept = default;
  template <typename U>
  explicit LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    const std::size_t page = largePageBytes();
    if (!large(bytes, page)) return static_cast<T*>(::operator new(bytes));
    void* block = ::operator new (bytes, std::align_val_t{page});
    adviseLargePages(block, bytes);
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t page = largePageBytes();
    if (large(n * sizeof(T), page)) {
      ::operator delete (p, std::align_val_t{page});
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static bool large(std::size_t bytes, std::size_t page) { return page != 0 && bytes >= page; }
};

}  // namespace tesvo::platform
