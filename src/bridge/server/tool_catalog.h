#pragma once

// The fixed list of the bridge's forty tools (name, one-line description,
// input schema) and the list advertised to the gateway.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

// Forty entries in fixed order: KiCad, FreeCAD, EasyEDA, local solvers, status.
// Each is {"name", "description", "inputSchema": {"type": "object"}}.
json buildToolCatalog();

// Whether name is one of the catalog's tools ("eda_bridge_status" included).
bool isCatalogTool(std::string_view name);

// The top-level argument names a catalog tool reads, in alphabetical order
// ("_auth_token", which the server removes first, is not among them); empty
// for an unknown name.
std::vector<std::string> catalogToolArguments(std::string_view name);

// The README's tool table: a Markdown table with one row per catalog tool
// (name, description, argument names), in catalog order, ending in a newline.
std::string toolReferenceTable();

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
