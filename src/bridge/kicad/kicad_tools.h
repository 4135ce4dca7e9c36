#pragma once

// The KiCad tools: the entries of the bridge's tool table (tool_registry.h), in
// catalog order. The entry point registers them with the server.

#include <vector>

#include "bridge/server/tool_registry.h"

namespace tesvo {

std::vector<ToolSpec> kicadToolSpecs();

}  // namespace tesvo
