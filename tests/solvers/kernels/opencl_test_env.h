#pragma once

// Prepares a test program for the OpenCL runtime the compute backend loads:
// PoCL keeps its kernel cache under the user's cache folder unless told
// otherwise, and tests must not write outside a temporary directory or their
// build tree. The test programs of a build tree share one kernel cache in it
// (TESVO_OPENCL_TEST_CACHE_DIR), so that PoCL compiles a kernel once for all of
// them instead of once per test (seconds each, most of a device test's time).
// Call it from a static initialiser, before the runtime is first loaded.
//
// With hideInstalledDrivers, the OpenCL ICD loader is pointed at an empty
// vendor folder, so it loads but lists no platform. PoCL's LLVM replaces the
// alternate signal stack of the thread that first initialises it, which
// AddressSanitizer then fails to unmap when that thread ends; programs that
// probe from short-lived threads use this to stay on the plain CPU path.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/test_env.h"

namespace tesvo::test_support {

inline std::string& openClCacheDir() {
  static std::string dir;
  return dir;
}

inline void removeOpenClCacheDir() {
  std::error_code ec;
  std::filesystem::remove_all(openClCacheDir(), ec);
}

// Idempotent: later calls in the same program keep the first folder.
inline void prepareOpenClRuntimeForTests(bool hideInstalledDrivers = false) {
  if (!openClCacheDir().empty()) return;
  // Made before the runtime loads, so it is removed after the runtime's own
  // exit handlers ran.
  static const testing::TempDir folder("opencl-test");
  const std::string pattern = folder.utf8();
  openClCacheDir() = pattern;
  std::error_code ec;
  using testing_support::setTestEnv;
#ifdef TESVO_OPENCL_TEST_CACHE_DIR
  std::filesystem::create_directories(TESVO_OPENCL_TEST_CACHE_DIR, ec);
  setTestEnv("POCL_CACHE_DIR", ec ? pattern : std::string(TESVO_OPENCL_TEST_CACHE_DIR));
#else
  setTestEnv("POCL_CACHE_DIR", pattern);
#endif
  setTestEnv("XDG_CACHE_HOME", pattern);
  if (hideInstalledDrivers) {
    const std::string noVendors = pattern + "/no-vendors";
    std::filesystem::create_directory(noVendors, ec);
    setTestEnv("OCL_ICD_VENDORS", noVendors);
  }
}

}  // namespace tesvo::test_support
