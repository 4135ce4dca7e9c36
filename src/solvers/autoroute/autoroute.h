#pragma once

// The local autorouter tool "eda_calc_pcb_autoroute": request and rules,
// layers, inputs, canvas and grid, obstacle raster, copper islands, the
// routing passes around the grid search, and the route report.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "solvers/autoroute/route_model.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

// The router's model of one request, as built before the search.
struct RouteModel {
  std::string unitsText = "mm";
  double unitScale = 1.0;
  int layers = 2;
  LayerUsage layerUsage;
  std::string layerStyle = "kicad";
  RouteRules rules;
  RouteInputs inputs;
  RoutingCanvas canvas;
  RoutingGrid grid;
  bool allowViaInPad = false;
  RasterFacts raster;
  std::vector<std::string> warnings;
};

// Reads the request into the model: arguments, units, board, layers, rules,
// inputs, canvas and grid, raster and islands. False with the refusal text
// when the request is refused.
bool buildRouteModel(const AcceleratorState& state, const json& args, RouteModel& model, std::string& error);

// Estimated bytes a call routing on this grid allocates for it, with
// clearance discs `reachCells` cells wide; checked against the call's memory
// limit before the raster is drawn.
std::uint64_t routeWorkingMemory(const RoutingGrid& grid, double reachCells);

// Cells one call may search and stamp: a floor plus a share per net and pad.
std::uint64_t routeWorkLimit(const RouteInputs& inputs);

// The tool entry. Always returns an object and sets ok and error (the
// refusal, or the failure reason).
json autoroutePcb(const AcceleratorState& state, const json& args, bool& ok, std::string& error);

}  // namespace tesvo
