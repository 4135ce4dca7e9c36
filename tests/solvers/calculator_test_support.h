#pragma once

// Calls a calculator under the solver calling convention and keeps all three
// of its outputs; the state's compute backend is fixed to the CPU so results
// do not depend on the machine's OpenCL runtime.

#include <string>

#include "common/json_util.h"
#include "solvers/kernels/accelerator.h"
#include "solvers/kernels/opencl_test_env.h"

namespace tesvo::test_support {

struct CalcCall {
  json result;
  bool ok = false;
  std::string text;
};

inline AcceleratorState cpuState(const AcceleratorOptions& options = {}) {
  prepareOpenClRuntimeForTests();
  AcceleratorState state(options);
  AcceleratorStatus cpu;
  cpu.gpu_available = false;
  cpu.opencl_ready = false;
  state.installStatus(cpu);
  return state;
}

template <typename Solver>
CalcCall calcCall(Solver solver, const json& args, const AcceleratorState& state = cpuState()) {
  CalcCall call;
  call.ok = true;  // a failure must clear it
  call.text = "stale";
  call.result = solver(state, args, call.ok, call.text);
  return call;
}

// The convention's failure: exactly {"ok": false, "error": message}, with the
// message in the text out-parameter too.
inline bool isFailure(const CalcCall& call, const std::string& message) {
  return !call.ok && call.text == message && call.result == json{{"ok", false}, {"error", message}};
}

}  // namespace tesvo::test_support
