#include "solvers/kernels/compute_backend.h"

namespace tesvo {

namespace {

// kernel_program.cl, embedded at build time as one raw string literal.
constexpr std::string_view kKernelProgramText =
#include "kernel_program_text.inc"
    ;

}  // namespace

std::string_view openClKernelProgramText() { return kKernelProgramText; }

}  // namespace tesvo
