#include "platform/large_pages.h"

namespace tesvo::platform {

// Windows backs memory with large pages only through VirtualAlloc with
// MEM_LARGE_PAGES, for a process holding SeLockMemoryPrivilege, and then
// commits them locked in memory: an ordinary user's program asks for none.
std::size_t largePageBytes() { return 0; }

bool adviseLargePages(void*, std::size_t) { return false; }

}  // namespace tesvo::platform
