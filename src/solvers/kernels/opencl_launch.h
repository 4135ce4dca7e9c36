#pragma once

// One kernel launch on a compute backend, for the launchers of the backend and
// the solvers' in-line launches alike. Construction takes the backend lock and
// checks that the backend is ready with a queue and the requested kernel;
// destruction releases every buffer created for the launch and then the lock,
// on every path. Steps after a failed one do nothing and fail too, so a caller
// may issue its whole sequence and test the result once.
//
//   OpenClLaunch launch(backend, &ComputeBackend::placementKernel);
//   const int in = launch.input(items.data(), bytes);
//   const int out = launch.output(resultBytes);
//   launch.setArg(0, count);
//   launch.setBufferArg(1, in);
//   launch.setBufferArg(2, out);
//   launch.run(count);
//   launch.read(out, results.data(), resultBytes);
//   if (!launch.ok()) { ...CPU path... }

#include <cstddef>
#include <mutex>
#include <vector>

#include "solvers/kernels/compute_backend.h"

namespace tesvo {

class OpenClLaunch {
 public:
  using KernelMember = void* ComputeBackend::*;

  OpenClLaunch(ComputeBackend& backend, KernelMember kernel);
  ~OpenClLaunch();
  OpenClLaunch(const OpenClLaunch&) = delete;
  OpenClLaunch& operator=(const OpenClLaunch&) = delete;

  // True while every step so far succeeded (and the backend was usable).
  bool ok() const { return ok_; }
  // Marks the launch failed (e.g. a result the caller cannot accept).
  void fail() { ok_ = false; }

  // The device's largest single allocation in bytes, 0 when unknown. Read
  // under the lock this launch holds.
  std::size_t maxAllocBytes() const;

  // Buffers. Each returns a buffer number for setBufferArg/read, or -1 on
  // failure. input(): read-only, a copy of `bytes` bytes at `data`; output():
  // write-only; inputOutput(): read-write, a copy of `bytes` bytes at `data`.
  // A buffer over maxAllocBytes() is refused without a device call.
  int input(const void* data, std::size_t bytes);
  int output(std::size_t bytes);
  int inputOutput(const void* data, std::size_t bytes);

  // Kernel arguments by position.
  bool setBufferArg(unsigned index, int buffer);
  template <typename T>
  bool setArg(unsigned index, const T& value) {
    return setRawArg(index, sizeof value, &value);
  }

  // Enqueues the kernel over `globalSize` work-items in one dimension (no
  // offset, no work-group size).
  bool run(std::size_t globalSize);

  // Blocking read of the first `bytes` bytes of a buffer.
  bool read(int buffer, void* destination, std::size_t bytes);

 private:
  bool setRawArg(unsigned index, std::size_t size, const void* value);
  int createBuffer(unsigned long long flags, const void* data, std::size_t bytes);

  ComputeBackend& backend_;
  std::unique_lock<std::mutex> lock_;
  void* kernel_ = nullptr;
  bool ok_ = false;
  std::vector<void*> buffers_;
};

}  // namespace tesvo
