#include "platform/large_pages.h"

#include <sys/mman.h>

#include <fstream>
#include <string>

namespace tesvo::platform {

namespace {

// The transparent huge page size, unless the system has them off.
std::size_t readLargePageBytes() {
#ifdef MADV_HUGEPAGE
  const std::string folder = "/sys/kernel/mm/transparent_hugepage/";
  std::string enabled;
  if (std::ifstream in(folder + "enabled");
      !std::getline(in, enabled) || enabled.find("[never]") != std::string::npos) {
    return 0;
  }
  std::size_t bytes = 0;
  if (std::ifstream in(folder + "hpage_pmd_size"); !(in >> bytes)) return 0;
  // A power of two of a page or more, or none.
  return bytes >= 4096 && (bytes & (bytes - 1)) == 0 ? bytes : 0;
#else
  return 0;
#endif
}

}  // namespace

std::size_t largePageBytes() {
  static const std::size_t bytes = readLargePageBytes();
  return bytes;
}

bool adviseLargePages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  return p != nullptr && bytes != 0 && ::madvise(p, bytes, MADV_HUGEPAGE) == 0;
#else
  (void)p;
  (void)bytes;
  return false;
#endif
}

}  // namespace tesvo::platform
