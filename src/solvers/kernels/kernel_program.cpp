#include "solvers/kernels/compute_backend.h"

namespace tesvo {

namespace {

// Entry points of the kernel program. The bodies are empty until the
// GPU-side computations land; no launcher exists yet, so nothing runs them,
// and every solver computes on the host.
constexpr std::string_view kKernelProgramText = R"CLC(
__kernel void evalOrientationOverhangs(int numCandidates) { (void)numCandidates; }
__kernel void evalPlacementWirelength(int numReplicas) { (void)numReplicas; }
__kernel void rasterizeObstacleClearance(int numCells) { (void)numCells; }
__kernel void auditSegmentClearance(int numSegments) { (void)numSegments; }
)CLC";

}  // namespace

std::string_view openClKernelProgramText() { return kKernelProgramText; }

}  // namespace tesvo
