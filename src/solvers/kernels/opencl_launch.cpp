// Per-launch buffers under the backend lock, and the two kernel launchers of
// the backend built on them.

#include "solvers/kernels/opencl_launch.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "solvers/kernels/opencl_api.h"

namespace tesvo {

static_assert(sizeof(int) == 4, "the kernels exchange 32-bit ints");

// The mutex stays locked for the object's whole life, so launches on one backend run one after
// another. It is not recursive: a thread must not construct a second launch on the same backend
// while its first is alive.
OpenClLaunch::OpenClLaunch(ComputeBackend& backend, KernelMember kernel) : backend_(backend), lock_(backend.mutex) {
  // Read only now that the lock is held: the exit handler releases the
  // OpenCL objects under the same lock.
  kernel_ = backend.*kernel;
  ok_ = backend.ready && backend.context != nullptr && backend.queue != nullptr && kernel_ != nullptr;
}

OpenClLaunch::~OpenClLaunch() {
  // The destructor body runs before the members are destroyed, so lock_ is still held while the
  // buffers are released. The entry point may be null if it was not resolved, hence the check in
  // the loop.
  auto release = TESVO_CL(backend_, ReleaseMemObject);
  for (void* buffer : buffers_) {
    if (buffer != nullptr && release != nullptr) release(static_cast<cl_mem>(buffer));
  }
}

std::size_t OpenClLaunch::maxAllocBytes() const {
  const std::uint64_t bytes = backend_.status.max_alloc_bytes;
  // Clamped rather than cast, since a narrower size_t would cut off the high bits and could even
  // yield 0, which stands for an unknown limit.
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

// The returned number is an index into buffers_, which only grows during a launch, so numbers
// handed out earlier stay valid.
int OpenClLaunch::createBuffer(unsigned long long flags, const void* data, std::size_t bytes) {
  if (!ok_) return -1;
  const std::size_t limit = maxAllocBytes();
  // OpenCL does not create zero-sized buffers, so a caller with an empty list has to pass a
  // placeholder record. A limit of 0 skips the size comparison and leaves the decision to the
  // driver.
  if (bytes == 0 || (limit != 0 && bytes > limit)) {
    ok_ = false;
    return -1;
  }
  cl_int err = CL_SUCCESS;
  // The const_cast satisfies the C signature; the callers that pass data use CL_MEM_COPY_HOST_PTR,
  // which reads from the pointer during the call and does not keep it.
  cl_mem buffer =
      TESVO_CL(backend_, CreateBuffer)(static_cast<cl_context>(backend_.context), static_cast<cl_mem_flags>(flags),
                                       bytes, const_cast<void*>(data), &err);
  // Recorded before the error check, so the destructor releases the handle even when the call also
  // reported an error.
  if (buffer != nullptr) buffers_.push_back(buffer);
  if (err != CL_SUCCESS || buffer == nullptr) {
    ok_ = false;
    return -1;
  }
  return static_cast<int>(buffers_.size() - 1);
}

int OpenClLaunch::input(const void* data, std::size_t bytes) {
  return createBuffer(CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, data, bytes);
}

int OpenClLaunch::output(std::size_t bytes) { return createBuffer(CL_MEM_WRITE_ONLY, nullptr, bytes); }

int OpenClLaunch::inputOutput(const void* data, std::size_t bytes) {
  return createBuffer(CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, data, bytes);
}

bool OpenClLaunch::setRawArg(unsigned index, std::size_t size, const void* value) {
  if (!ok_) return false;
  // OpenCL copies the argument value during this call, so `value` may point to a local. The
  // arguments are stored in the kernel object, which belongs to the backend and not to this
  // launch, so the lock must cover everything from setting them to enqueuing.
  if (TESVO_CL(backend_, SetKernelArg)(static_cast<cl_kernel>(kernel_), index, size, value) != CL_SUCCESS) {
    ok_ = false;
  }
  return ok_;
}

bool OpenClLaunch::setBufferArg(unsigned index, int buffer) {
  if (!ok_) return false;
  if (buffer < 0 || static_cast<std::size_t>(buffer) >= buffers_.size()) {
    ok_ = false;
    return false;
  }
  const cl_mem mem = static_cast<cl_mem>(buffers_[static_cast<std::size_t>(buffer)]);
  // OpenCL expects the address and size of the cl_mem handle itself, not the size of the buffer
  // behind it.
  return setRawArg(index, sizeof mem, &mem);
}

bool OpenClLaunch::run(std::size_t globalSize) {
  if (!ok_) return false;
  // A zero size fails before any device call. Success here means only that the work was enqueued;
  // the results become available through read().
  if (globalSize == 0 || TESVO_CL(backend_, EnqueueNDRangeKernel)(
                             static_cast<cl_command_queue>(backend_.queue), static_cast<cl_kernel>(kernel_), 1, nullptr,
                             &globalSize, nullptr, 0, nullptr, nullptr) != CL_SUCCESS) {
    ok_ = false;
  }
  return ok_;
}

bool OpenClLaunch::read(int buffer, void* destination, std::size_t bytes) {
  if (!ok_) return false;
  // The number is checked before it indexes buffers_. CL_TRUE makes the call wait until the bytes
  // have arrived, so the destination can be used as soon as this returns true.
  if (buffer < 0 || static_cast<std::size_t>(buffer) >= buffers_.size() ||
      TESVO_CL(backend_, EnqueueReadBuffer)(static_cast<cl_command_queue>(backend_.queue),
                                            static_cast<cl_mem>(buffers_[static_cast<std::size_t>(buffer)]), CL_TRUE, 0,
                                            bytes, destination, 0, nullptr, nullptr) != CL_SUCCESS) {
    ok_ = false;
  }
  return ok_;
}

namespace {

// The count must not be negative: the cast would turn it into a huge number. Both launchers check
// their counts first.
bool holds(const std::vector<ClFloat4>& list, int count) { return list.size() >= static_cast<std::size_t>(count); }

}  // namespace

// Runs one work-item per segment and reads back the anchored flags, the violation count and the
// violation pairs. The output arguments mean something only when this returns true, since a late
// failure leaves them already resized or partly filled.
bool ComputeBackend::launchAuditSegmentClearance(
    int numSegments, int numPads, int numVias, float minClearance, const std::vector<ClFloat4>& segStartEnd,
    const std::vector<ClFloat4>& segProps, const std::vector<ClFloat4>& padGeom0, const std::vector<ClFloat4>& padGeom1,
    const std::vector<ClFloat4>& viaGeom, std::vector<int>& outEndpointAnchored, int& outViolationCount,
    std::vector<int>& outViolations) {
  OpenClLaunch launch(*this, &ComputeBackend::auditKernel);
  // The segment count is also the global size, so it must be positive, while pads and vias may be
  // absent.
  if (!launch.ok() || numSegments <= 0 || numPads < 0 || numVias < 0) return false;
  // The kernel trusts its counts: a short list would be read past its end.
  if (!holds(segStartEnd, numSegments) || !holds(segProps, numSegments) || !holds(padGeom0, numPads) ||
      !holds(padGeom1, numPads) || !holds(viaGeom, numVias)) {
    return false;
  }

  const auto segments = static_cast<std::size_t>(numSegments);
  outEndpointAnchored.resize(segments);
  // Two ints per violation. The vector keeps this full size whatever is found, so its size() says
  // nothing about the number of violations.
  outViolations.resize(2 * static_cast<std::size_t>(kAuditViolationCapacity));
  outViolationCount = 0;

  // Empty pad and via lists still get a (zero) buffer.
  const ClFloat4 none{};
  auto records = [&none](const std::vector<ClFloat4>& list, int count) {
    return count > 0 ? static_cast<const void*>(list.data()) : static_cast<const void*>(&none);
  };
  // Matches the pointer chosen by `records`: for a count of 0 the size is one record, exactly what
  // `none` holds, and createBuffer would refuse 0 bytes.
  auto recordBytes = [](int count) {
    return std::max<std::size_t>(static_cast<std::size_t>(count), 1) * sizeof(ClFloat4);
  };
  const int zero = 0;
  const int bufSegments = launch.input(segStartEnd.data(), segments * sizeof(ClFloat4));
  const int bufProps = launch.input(segProps.data(), segments * sizeof(ClFloat4));
  const int bufPads0 = launch.input(records(padGeom0, numPads), recordBytes(numPads));
  const int bufPads1 = launch.input(records(padGeom1, numPads), recordBytes(numPads));
  const int bufVias = launch.input(records(viaGeom, numVias), recordBytes(numVias));
  const int bufAnchored = launch.output(segments * sizeof(int));
  // The counter is seeded from the host, because a buffer created without host data starts with
  // undefined contents.
  const int bufCount = launch.inputOutput(&zero, sizeof zero);
  const int bufPairs = launch.output(static_cast<std::size_t>(kAuditViolationCapacity) * 2 * sizeof(int));

  // setArg passes sizeof of the value, so the C++ type has to match the kernel parameter: making
  // minClearance a double would send 8 bytes instead of 4. The positions must follow the kernel's
  // parameter order.
  launch.setArg(0, numSegments);
  launch.setArg(1, numPads);
  launch.setArg(2, numVias);
  launch.setArg(3, minClearance);
  launch.setBufferArg(4, bufSegments);
  launch.setBufferArg(5, bufProps);
  launch.setBufferArg(6, bufPads0);
  launch.setBufferArg(7, bufPads1);
  launch.setBufferArg(8, bufVias);
  launch.setBufferArg(9, bufAnchored);
  launch.setBufferArg(10, bufCount);
  launch.setBufferArg(11, bufPairs);
  launch.setArg(12, kAuditViolationCapacity);
  launch.run(segments);

  // Every read counts: a failed read must not pass for "no violations".
  launch.read(bufAnchored, outEndpointAnchored.data(), segments * sizeof(int));
  launch.read(bufCount, &outViolationCount, sizeof outViolationCount);
  // A negative count means the 32-bit counter wrapped: nothing it says holds.
  if (launch.ok() && outViolationCount < 0) launch.fail();
  // A count above the capacity is returned to the caller as it is, while the read stops at the
  // capacity. Callers must apply the same bound when they walk outViolations.
  const int pairs = std::min(outViolationCount, kAuditViolationCapacity);
  if (launch.ok() && pairs > 0) {
    launch.read(bufPairs, outViolations.data(), static_cast<std::size_t>(pairs) * 2 * sizeof(int));
  }
  return launch.ok();
}

// Fills one owner value per cell and layer, and one via owner per cell. For a 100 x 50 grid with 2
// layers that is 5000 work-items, 10000 ints in outCellOwner and 5000 in outViaOwner.
bool ComputeBackend::launchRasterizeObstacleClearance(int gxMax, int gyMax, int numLayers, int numPrims, float originX,
                                                      float originY, float gridMm,
                                                      const std::vector<ClFloat4>& primGeom0,
                                                      const std::vector<ClFloat4>& primGeom1,
                                                      const std::vector<ClInt4>& primMeta,
                                                      std::vector<int>& outCellOwner, std::vector<int>& outViaOwner) {
  OpenClLaunch launch(*this, &ComputeBackend::rasterKernel);
  if (!launch.ok() || gxMax <= 0 || gyMax <= 0 || numLayers < 1 || numLayers > 8 || numPrims <= 0) {
    return false;
  }
  // Sizes in 64 bits: work-item ids are ints, so one plane holds at most
  // 2^31 - 1 cells, and no buffer may exceed the device's largest allocation.
  const std::uint64_t planeCells = static_cast<std::uint64_t>(gxMax) * static_cast<std::uint64_t>(gyMax);
  if (planeCells > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  const auto prims = static_cast<std::size_t>(numPrims);
  if (!holds(primGeom0, numPrims) || !holds(primGeom1, numPrims) || primMeta.size() < prims) {
    return false;
  }
  // Cannot overflow: under 2^31 cells, at most 8 layers and 4 bytes each stay below 2^36.
  const std::uint64_t cellBytes = planeCells * static_cast<std::uint64_t>(numLayers) * sizeof(int);
  const std::uint64_t viaBytes = planeCells * sizeof(int);
  const std::uint64_t primBytes = static_cast<std::uint64_t>(prims) * sizeof(ClFloat4);
  const std::uint64_t limit = launch.maxAllocBytes();
  // Tested before the resizes, so a grid the device cannot hold costs no host memory. viaBytes
  // needs no test of its own, as it never exceeds cellBytes; the metadata buffer is checked in
  // createBuffer.
  if (limit != 0 && (cellBytes > limit || primBytes > limit)) return false;

  outCellOwner.resize(static_cast<std::size_t>(planeCells) * static_cast<std::size_t>(numLayers));
  outViaOwner.resize(static_cast<std::size_t>(planeCells));

  const int bufGeom0 = launch.input(primGeom0.data(), primBytes);
  const int bufGeom1 = launch.input(primGeom1.data(), primBytes);
  const int bufMeta = launch.input(primMeta.data(), prims * sizeof(ClInt4));
  const int bufCells = launch.output(cellBytes);
  const int bufVias = launch.output(viaBytes);

  launch.setArg(0, gxMax);
  launch.setArg(1, gyMax);
  launch.setArg(2, numLayers);
  launch.setArg(3, numPrims);
  launch.setArg(4, originX);
  launch.setArg(5, originY);
  launch.setArg(6, gridMm);
  launch.setBufferArg(7, bufGeom0);
  launch.setBufferArg(8, bufGeom1);
  launch.setBufferArg(9, bufMeta);
  launch.setBufferArg(10, bufCells);
  launch.setBufferArg(11, bufVias);
  // The global size is one plane, without the layer factor.
  launch.run(static_cast<std::size_t>(planeCells));
  launch.read(bufCells, outCellOwner.data(), cellBytes);
  launch.read(bufVias, outViaOwner.data(), viaBytes);
  return launch.ok();
}

}  // namespace tesvo
