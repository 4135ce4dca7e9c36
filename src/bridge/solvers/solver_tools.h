#pragma once

// The local solver tools (names beginning eda_calc_ or cad_calc_), answered
// by the solver dispatcher: the entries of the bridge's tool table
// (tool_registry.h), in catalog order. The entry point registers them with
// the server.

#include <vector>

#include "bridge/server/tool_registry.h"

namespace tesvo {

std::vector<ToolSpec> solverToolSpecs();

}  // namespace tesvo
