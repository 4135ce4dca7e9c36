#include "solvers/autoroute/autoroute.h"

#include <exception>

#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_inputs.h"
#include "solvers/autoroute/route_islands.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_passes.h"
#include "solvers/autoroute/route_raster.h"
#include "solvers/autoroute/route_report.h"
#include "solvers/autoroute/route_request.h"

namespace tesvo {

bool buildRouteModel(const AcceleratorState& state, const json& args, RouteModel& model, std::string& error) {
  // 1. Arguments.
  const json* nets = findMember(args, "nets");
  if (nets == nullptr || !nets->is_array()) {
    error = "eda_calc_pcb_autoroute requires nets[] array";
    return false;
  }
  // 2. Units.
  if (!readRouteUnits(args, model.unitScale, model.unitsText, error)) return false;
  // 3. Board.
  const BoardRect board = readBoardRect(args);
  RouteLayers layers = readBoardLayers(args);
  // 4. Layer scan and growth.
  scanAndGrowLayers(args, layers, model.warnings);
  model.layers = layers.count;
  model.layerUsage = layers.usage;
  model.layerStyle = chooseLayerStyle(layers.usage);
  // 5. Rules.
  model.rules = readRouteRules(args, state.options);
  // 6. Inputs.
  model.inputs = readRouteInputs(args, model.unitScale, model.rules, model.layers);
  if (board.outOfRange || model.inputs.outOfRange) {
    error = "eda_calc_pcb_autoroute: coordinates and sizes must be finite and within 100000 mm";
    return false;
  }
  // 7. Canvas and grid.
  model.canvas = chooseRoutingCanvas(board, model.inputs);
  if (model.canvas.width > kMaxCanvasSideMm || model.canvas.height > kMaxCanvasSideMm) {
    error = "eda_calc_pcb_autoroute: routing canvas larger than 10000 mm per side";
    return false;
  }
  model.grid = setUpRoutingGrid(model.canvas, model.rules.gridStep, model.layers, model.warnings);
  // 8. Raster. A non-boolean "allow_via_in_pad" counts as false.
  model.allowViaInPad = boolOr(args, "allow_via_in_pad", false);
  model.raster = rasterizeObstacles(state, model.inputs, model.rules, model.allowViaInPad, model.grid);
  // 9. Islands.
  findCopperIslands(model.inputs, model.grid);
  return true;
}

json autoroutePcb(const AcceleratorState& state, const json& args, bool& ok, std::string& error) {
  json result;
  try {
    RouteModel model;
    std::string refusal;
    if (!buildRouteModel(state, args, model, refusal)) {
      makeErrorResult(result, ok, error, refusal);
      return result;
    }
    // 10. Routing passes.
    RoutingContext context(model.grid, model.rules, model.inputs.effectiveTrackWidth);
    const RouteOutcome outcome = runRoutingPasses(context, model.inputs.nets, model.rules.maxRipupPasses);
    // 11. Report.
    result = buildRouteReport(model, outcome);
    ok = result["ok"].get<bool>();
    error = result["summary"].get<std::string>();
    // 12. Decoration.
    state.annotateToolResult(result, "eda_calc_pcb_autoroute");
  } catch (const std::exception& failure) {
    makeErrorResult(result, ok, error, std::string("eda_calc_pcb_autoroute failed: ") + failure.what());
  } catch (...) {
    makeErrorResult(result, ok, error, "eda_calc_pcb_autoroute failed: unknown error");
  }
  return result;
}

}  // namespace tesvo
