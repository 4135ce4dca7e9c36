#include "platform/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tesvo::platform {
namespace {

using LargeVector = std::vector<std::uint64_t, LargePageAllocator<std::uint64_t>>;

TEST(LargePages, VectorsHoldTheirElementsAtEverySize) {
  // Where the system has no large pages the allocator is an ordinary one;
  // the sizes are then those a 2 MiB page would have.
  const std::size_t page = largePageBytes() != 0 ? largePageBytes() : std::size_t{2} << 20;
  const std::size_t element = sizeof(std::uint64_t);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, page / element - 1, page / element,
                                  page / element + 1, 3 * page / element + 5}) {
    SCOPED_TRACE(count);
    LargeVector v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = i * 0x9e3779b97f4a7c15u;
    if (largePageBytes() != 0 && count * element >= page) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % page, 0u);
    }
    // Grown past the next size and copied: every element kept.
    LargeVector copy = v;
    copy.resize(count + page / element / 2 + 1, 7u);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(copy[i], i * 0x9e3779b97f4a7c15u);
    EXPECT_EQ(copy.back(), 7u);
    v.clear();
    v.shrink_to_fit();
  }
}

#ifdef _WIN32
TEST(LargePages, WindowsAsksForNone) {
  EXPECT_EQ(largePageBytes(), 0u);
  std::vector<char> block(4096);
  EXPECT_FALSE(adviseLargePages(block.data(), block.size()));
}
#else
// The flags of the mapping that holds `p`, from /proc/self/smaps.
std::string mappingFlags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    if (std::istringstream range(line); range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(LargePages, LargeBlocksAreAdvisedSmallOnesAreNot) {
  if (largePageBytes() == 0) GTEST_SKIP() << "this system has transparent huge pages off or none";
  // In a process of its own: heap memory that an earlier test's large block
  // had advised keeps the advice when the heap hands it out again, so an
  // ordinary block placed there would show it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::size_t page = largePageBytes();
        LargeVector large(2 * page / sizeof(std::uint64_t));
        std::vector<char> small(page);
        const std::string largeFlags = mappingFlags(large.data());
        const std::string smallFlags = mappingFlags(small.data());
        const bool advised = largeFlags.find(" hg") != std::string::npos;
        const bool smallAdvised = smallFlags.find(" hg") != std::string::npos;
        std::fprintf(stderr, "large: %s\nsmall: %s\n", largeFlags.c_str(), smallFlags.c_str());
        std::_Exit(advised && !smallAdvised && !adviseLargePages(nullptr, page) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tesvo::platform
