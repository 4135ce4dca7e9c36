#include "solvers/autoroute/autoroute.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "common/call_control.h"
#include "common/numbers.h"

#include "solvers/autoroute/route_escape.h"
#include "solvers/autoroute/route_geometry.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_inputs.h"
#include "solvers/autoroute/route_islands.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_passes.h"
#include "solvers/autoroute/route_raster.h"
#include "solvers/autoroute/route_report.h"
#include "solvers/autoroute/route_request.h"
#include "solvers/autoroute/route_search.h"

namespace tesvo {

namespace {

// Clearance discs wider than this many grid cells are refused: every routed
// cell stamps them, and their offset lists grow with the square.
constexpr double kMaxClearanceReachCells = 256;

bool checkClearanceReach(const RouteModel& model, double& reachCells, std::string& error) {
  const RouteRules& r = model.rules;
  const double h = model.grid.pitch * kHalfDiagonalPerPitch;
  double widest = std::max(r.trackWidth, model.inputs.effectiveTrackWidth);
  for (const RouteNet& net : model.inputs.nets) widest = std::max(widest, net.trackWidth);
  const double reach = std::max({r.viaDiameter + r.clearance, std::hypot((r.viaDiameter + widest) / 2 + r.clearance, h),
                                 std::hypot(widest + r.clearance, h * 1.4142135623730951)});
  const double cells = reach / model.grid.pitch;
  reachCells = cells;
  if (std::isfinite(cells) && cells <= kMaxClearanceReachCells) return true;
  error = "eda_calc_pcb_autoroute: track width, via size and clearance reach " +
          (std::isfinite(cells) && cells < 1e15 ? formatInt(static_cast<std::int64_t>(std::ceil(cells)))
                                                : std::string("too many")) +
          " grid cells; at most 256 (use smaller sizes or a larger grid_step_mm)";
  return false;
}

// Bytes per grid cell of everything sized to the grid: the raster, the
// congestion maps (with their copy of the raster's owners), the search
// arrays (the backward search's too, with a byte for its groups, the seed
// and target marks and a byte for the target bits), the stamp marks and, at
// worst, the two open lists (an entry per cell each, in lists that grow by
// doubling, and one more in each sorted run), the enclosed-cell list and a
// stage's seed cells; per via site of the site raster, the via maps and
// their marks.
constexpr std::uint64_t kRouteBytesPerCell = sizeof(std::int32_t) + sizeof(CongestionCell) + sizeof(std::int32_t) +
                                             sizeof(SearchCost) + sizeof(TermMark) + 1 + sizeof(BackwardCost) + 1 +
                                             sizeof(std::int32_t) + sizeof(std::uint32_t) + 6 * OpenHeap::kEntryBytes +
                                             sizeof(std::uint32_t);
constexpr std::uint64_t kRouteBytesPerViaSite =
    sizeof(std::int32_t) + sizeof(CongestionSite) + 2 * sizeof(std::int32_t);

}  // namespace

std::uint64_t routeWorkingMemory(const RoutingGrid& grid, double reachCells) {
  const std::uint64_t sites =
      static_cast<std::uint64_t>(std::max(grid.nx, 0)) * static_cast<std::uint64_t>(std::max(grid.ny, 0));
  const std::uint64_t cells = sites * static_cast<std::uint64_t>(std::max(grid.layers, 0));
  // The call-wide and per-net clearance discs: a handful of squares of
  // offsets across the widest reach.
  const double side = 2 * std::clamp(reachCells, 0.0, kMaxClearanceReachCells) + 1;
  const auto discs = static_cast<std::uint64_t>(4 * side * side) * sizeof(std::pair<std::int32_t, std::int32_t>);
  return cells * kRouteBytesPerCell + sites * kRouteBytesPerViaSite + discs;
}

std::uint64_t routeWorkLimit(const RouteInputs& inputs) {
  std::uint64_t items = inputs.nets.size() + inputs.pads.size();
  for (const RouteNet& net : inputs.nets) items += net.pads.size();
  return (std::uint64_t{1} << 25) + (std::uint64_t{1} << 18) * items;
}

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
  if (model.inputs.outlineOpen) {
    model.warnings.push_back("board outline does not close: routed within the board's box instead");
  }
  // 7. Canvas and grid.
  model.canvas = chooseRoutingCanvas(board, model.inputs);
  if (model.canvas.width > kMaxCanvasSideMm || model.canvas.height > kMaxCanvasSideMm) {
    error = "eda_calc_pcb_autoroute: routing canvas larger than 10000 mm per side";
    return false;
  }
  model.grid = setUpRoutingGrid(model.canvas, model.rules.gridStep, model.layers, model.warnings);
  double reachCells = 0;
  if (!checkClearanceReach(model, reachCells, error)) return false;
  // Nothing sized to the grid is allocated before this check.
  if (!fitsCallMemory("eda_calc_pcb_autoroute: a " + std::to_string(model.grid.nx) + " x " +
                          std::to_string(model.grid.ny) + " x " + std::to_string(model.grid.layers) + " routing grid",
                      routeWorkingMemory(model.grid, reachCells), error)) {
    return false;
  }
  // 8. Raster. A non-boolean "allow_via_in_pad" counts as false.
  model.allowViaInPad = boolOr(args, "allow_via_in_pad", false);
  model.raster = rasterizeObstacles(state, model.inputs, model.rules, model.allowViaInPad, model.grid);
  throwIfCallCancelled();  // each step of a large board takes a while
  // 9. Islands.
  findCopperIslands(model.inputs, model.grid);
  throwIfCallCancelled();
  // 10. Pad escapes.
  const FixedCopper fixed(model.inputs, model.rules, model.grid.layers, model.grid.pitch);
  addPadEscapes(model.inputs, model.rules, model.grid, [&](const EscapeSegment& s) {
    return fixed.segmentClear({s.x1, s.y1, s.x2, s.y2, 2 * s.halfWidth, s.layer}, s.net, model.rules.clearance,
                              kEscapeStubMargin);
  });
  throwIfCallCancelled();
  // Then the narrow gaps between pads that the grid lines miss.
  openNarrowGaps(model.inputs, model.rules, fixed, model.grid);
  throwIfCallCancelled();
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
    const FixedCopper fixed(model.inputs, model.rules, model.grid.layers, model.grid.pitch);
    context.fixed = &fixed;
    context.search.workLimit = routeWorkLimit(model.inputs);
    RouteOutcome outcome = runRoutingPasses(context, model.inputs.nets, model.rules.maxRipupPasses);
    // Never an answer that adds a short or a crossing.
    dropTouchingNets(context, model.inputs.nets, outcome);
    // 11. Report.
    result = buildRouteReport(model, outcome, &fixed);
    ok = result["ok"].get<bool>();
    error = result["summary"].get<std::string>();
    // 12. Decoration.
    state.annotateToolResult(result, "eda_calc_pcb_autoroute");
  } catch (const CallCancelled&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& failure) {
    makeErrorResult(result, ok, error, std::string("eda_calc_pcb_autoroute failed: ") + failure.what());
  } catch (...) {
    makeErrorResult(result, ok, error, "eda_calc_pcb_autoroute failed: unknown error");
  }
  return result;
}

}  // namespace tesvo
