// Fills the build tree's OpenCL kernel cache before the tests that share it
// start (CTest fixture `opencl_cache`, see cmake/ProjectOptions.cmake).
//
// PoCL writes a program it builds into its cache. When several processes
// build the same program into an empty cache at once, PoCL now and then
// fails the build or stops on an assertion of its own ("program->data"), so
// a device test failed at random on a fresh build tree; once the program is
// in the cache, processes only read it. This program builds the backend's
// program once, as a device test's first probe does; it fails only when the
// runtime lists a device but the program does not build.

#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_device.h"

int main() {
  tesvo::test_support::prepareDeviceTestEnvironment();
  if (tesvo::computeBackendReady()) return 0;
  return tesvo::test_support::runtimeHasDevice() ? 1 : 0;
}
