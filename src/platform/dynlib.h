#pragma once

// Run-time loading of shared libraries (dlopen/dlsym on POSIX). Used for
// optional runtimes such as OpenCL, so the program starts and works on a
// machine that does not have them.

#include <string>

namespace tesvo::platform {

// An opaque handle of a loaded library; null when nothing is loaded.
using LibraryHandle = void*;

// Loads a library by file name (searched the way the system loader searches,
// e.g. "libOpenCL.so.1"). Returns null when it cannot be loaded.
// With `stayMapped`, unloadLibrary releases the handle but the code stays
// mapped until the process ends (for libraries that keep threads, exit
// handlers or allocations of their own and cannot be unmapped safely).
LibraryHandle loadLibrary(const std::string& fileName, bool stayMapped = false);

// The address of an exported symbol, or null when the handle is null or the
// library does not export it.
void* findSymbol(LibraryHandle library, const char* name);

// Unloads a library loaded by loadLibrary. A null handle is ignored.
void unloadLibrary(LibraryHandle library);

}  // namespace tesvo::platform
