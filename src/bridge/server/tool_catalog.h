#pragma once

// The fixed list of the bridge's forty tools (name, one-line description,
// input schema) and the list advertised to the gateway.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_util.h"

namespace tesvo {

// Forty entries in fixed order: KiCad, FreeCAD, EasyEDA, local solvers, status.
// Each is {"name", "description", "inputSchema": {"type": "object"}}.
json buildToolCatalog();

// Whether name is one of the catalog's tools ("eda_bridge_status" included).
bool isCatalogTool(std::string_view name);

// What the advertised list depends on, read once when the list is built.
// The two predicates are the solver framework's isLocalSolverTool and
// isGpuAcceleratedTool (passed in so the list can be built without it).
struct ToolAdvertContext {
  bool (*isLocalSolver)(std::string_view name) = nullptr;
  bool (*isGpuTool)(std::string_view name) = nullptr;
  bool easyedaEnabled = false;
  bool kicadEnabled = false;
  bool freecadEnabled = false;
  bool gpuAvailable = false;
  std::int64_t capabilityScore = 0;
  std::string computeDevice;
  std::string computeBackend;
};

// The catalog without the tools of switched-off families; the nine local
// solver entries also carry "capability_score", "gpu_accelerated",
// "compute_device" and "compute_backend".
json buildAdvertisedTools(const ToolAdvertContext& context);

class EdaRpcServer;

// The advertised list for a server: its bridge switches and its accelerator
// status, read once. Defined with the gateway link.
json buildAdvertisedTools(const EdaRpcServer& server);

}  // namespace tesvo
