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
#include <random>
#include <string>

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
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // A new folder of a random name; create_directory reports an existing one.
  std::random_device random;
  std::string pattern;
  for (int attempt = 0; attempt < 100 && pattern.empty(); ++attempt) {
    const std::filesystem::path candidate =
        base / ("tesvo-opencl-test-" + std::to_string(random()) + std::to_string(random()));
    if (std::filesystem::create_directory(candidate, ec) && !ec) pattern = candidate.string();
  }
  if (pattern.empty()) std::abort();
  openClCacheDir() = pattern;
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
  // Registered before the runtime loads, so it runs after the runtime's own
  // exit handlers.
  std::atexit(removeOpenClCacheDir);
}

}  // namespace tesvo::test_support
