#pragma once

// The process's heap as the system sees it.

namespace tesvo::platform {

// Gives the free pages of the heap back to the system. glibc keeps what a
// large piece of work freed for later allocations (in every thread's arena),
// so that the process's memory stays near its peak long after; elsewhere
// nothing is done.
void releaseFreeMemory() noexcept;

}  // namespace tesvo::platform
