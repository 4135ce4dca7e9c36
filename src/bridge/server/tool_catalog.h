#pragma once

// The catalog of the tools registered with the server (see tool_registry.h)
// and the list advertised to the gateway.

#include <cstdint>
#include <string>

#include "bridge/server/tool_registry.h"
#include "common/json_util.h"

namespace tesvo {

// One entry per registered tool, in registration order (the bridge's status
// tool last): {"name", "description", "inputSchema": {"type": "object"}}.
json buildToolCatalog(const ToolRegistry& tools);

// The README's tool table: a Markdown table with one row per catalog tool
// (name, description, argument names), in catalog order, ending in a newline.
std::string toolReferenceTable(const ToolRegistry& tools);

// What the advertised list depends on, read once when the list is built.
struct ToolAdvertContext {
  bool easyedaEnabled = false;
  bool kicadEnabled = false;
  bool freecadEnabled = false;
  bool gpuAvailable = false;
  std::int64_t capabilityScore = 0;
  std::string computeDevice;
  std::string computeBackend;
};

// The catalog without the tools of switched-off families; the local solver
// entries also carry "capability_score", "gpu_accelerated" (a GPU-capable
// tool on a GPU), "compute_device" and "compute_backend".
json buildAdvertisedTools(const ToolRegistry& tools, const ToolAdvertContext& context);

class EdaRpcServer;

// The advertised list for a server: its tools, its bridge switches and its
// accelerator status, read once. Defined with the gateway link.
json buildAdvertisedTools(const EdaRpcServer& server);

}  // namespace tesvo
