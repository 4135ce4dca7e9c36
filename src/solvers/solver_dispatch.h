#pragma once

// The single entry through which the bridge reaches the local solver tools
// (names beginning eda_calc_ or cad_calc_). The capability helpers of
// solvers/kernels/accelerator.h (acceleratorCapabilitiesJson,
// effectiveCapabilityScore, isGpuAcceleratedTool) are available through this
// header too.
//
// Every solver follows one calling convention: it takes the state (read only),
// the tool arguments, a boolean and a text out-parameter, and returns the
// result JSON. On failure it sets the boolean false, the text to the error and
// returns {"ok": false, "error": text}; on success it sets the boolean true,
// the text to its one-line summary, and returns an "ok": true object that it
// has decorated with AcceleratorState::annotateToolResult.

#include <string>
#include <string_view>

#include "common/json_util.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

// True exactly for the nine local solver tool names (whole-name,
// case-sensitive comparison).
bool isLocalSolverTool(std::string_view toolName);

// True when an "eda_calc_pcb_connectivity_audit" call with these arguments is
// served by the schematic ERC audit instead: the arguments are an object and
// either "target" is "schematic", or "wires" is present while none of "pads",
// "tracks" and "footprints" is.
bool connectivityAuditRedirectsToErc(const json& args);

// Runs the solver of that exact name synchronously on the calling thread and
// returns its result, decorated with the state's compute backend when it
// succeeded. A name outside the nine answers
// {"ok": false, "error": "Unknown accelerator tool: <name>"}.
// Safe to call from any number of threads with the same state.
json runAcceleratorTool(const AcceleratorState& state, std::string_view toolName, const json& args, bool& ok,
                        std::string& message);

}  // namespace tesvo
