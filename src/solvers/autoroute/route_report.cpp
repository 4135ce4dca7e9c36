#include "solvers/autoroute/route_report.h"

#include <cmath>

#include "common/numbers.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_request.h"

namespace tesvo {

double roundTo4(double value) { return std::round(value * 10000.0) / 10000.0; }

namespace {

double mil(double mm) { return roundTo4(mm / kMilToMm); }

struct GridCell {
  std::int32_t x = 0, y = 0, layer = 0;
};

GridCell decode(const RoutingGrid& grid, std::uint32_t cell) {
  const std::uint32_t planeSize = static_cast<std::uint32_t>(grid.nx) * static_cast<std::uint32_t>(grid.ny);
  const std::uint32_t inPlane = cell % planeSize;
  return {static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(grid.nx)),
          static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(grid.nx)),
          static_cast<std::int32_t>(cell / planeSize)};
}

}  // namespace

void emitTrackJson(json& tracks, std::string_view layerStyle, int layers, const RouteNet& net, int layer, double x1,
                   double y1, double x2, double y2) {
  if (std::hypot(x2 - x1, y2 - y1) < 1e-6) return;
  tracks.push_back({{"net", net.name},
                    {"layer", outputLayerName(layerStyle, layer, layers)},
                    {"x1_mm", roundTo4(x1)},
                    {"y1_mm", roundTo4(y1)},
                    {"x2_mm", roundTo4(x2)},
                    {"y2_mm", roundTo4(y2)},
                    {"width_mm", roundTo4(net.trackWidth)},
                    {"x1", mil(x1)},
                    {"y1", mil(y1)},
                    {"x2", mil(x2)},
                    {"y2", mil(y2)},
                    {"width", mil(net.trackWidth)}});
}

void emitViaJson(json& vias, const RouteRules& rules, const RouteNet& net, double x, double y) {
  vias.push_back({{"net", net.name},
                  {"x_mm", roundTo4(x)},
                  {"y_mm", roundTo4(y)},
                  {"size_mm", roundTo4(rules.viaDiameter)},
                  {"drill_mm", roundTo4(rules.viaDrill)},
                  {"x", mil(x)},
                  {"y", mil(y)},
                  {"size", mil(rules.viaDiameter)},
                  {"diameter", mil(rules.viaDiameter)},
                  {"drill", mil(rules.viaDrill)}});
}

void pathToTracks(const ReportContext& context, const RouteNet& net, const RoutePath& path,
                  std::set<std::uint32_t>& emittedSites, json& tracks, json& vias) {
  if (path.cells.empty()) return;
  const RoutingGrid& grid = context.grid;
  const int layers = grid.layers;
  auto px = [&](std::int32_t i) { return gridPointX(grid, i); };
  auto py = [&](std::int32_t j) { return gridPointY(grid, j); };
  auto track = [&](int layer, double x1, double y1, double x2, double y2) {
    emitTrackJson(tracks, context.layerStyle, layers, net, layer, x1, y1, x2, y2);
  };
  const GridCell first = decode(grid, path.cells.front());
  // The lead from the source point to the first grid point, through its bend.
  auto leadIn = [&](int layer, double gx, double gy) {
    if (path.fromBend) {
      track(layer, path.fromX, path.fromY, path.fromBendX, path.fromBendY);
      track(layer, path.fromBendX, path.fromBendY, gx, gy);
    } else {
      track(layer, path.fromX, path.fromY, gx, gy);
    }
  };
  auto leadOut = [&](int layer, double gx, double gy) {
    if (path.toBend) {
      track(layer, gx, gy, path.toBendX, path.toBendY);
      track(layer, path.toBendX, path.toBendY, path.toX, path.toY);
    } else {
      track(layer, gx, gy, path.toX, path.toY);
    }
  };
  if (path.cells.size() == 1) {
    if (!path.fromBend && !path.toBend) {
      track(first.layer, path.fromX, path.fromY, path.toX, path.toY);
    } else {
      leadIn(first.layer, px(first.x), py(first.y));
      leadOut(first.layer, px(first.x), py(first.y));
    }
    return;
  }
  leadIn(first.layer, px(first.x), py(first.y));
  std::int32_t runX = first.x, runY = first.y;
  GridCell previous = first;
  bool stepSet = false;
  std::int32_t stepX = 0, stepY = 0;
  for (std::size_t k = 1; k < path.cells.size(); ++k) {
    const GridCell cell = decode(grid, path.cells[k]);
    if (cell.layer != previous.layer) {
      if (runX != previous.x || runY != previous.y) track(previous.layer, px(runX), py(runY), px(previous.x), py(previous.y));
      const std::uint32_t site = static_cast<std::uint32_t>(cell.y) * static_cast<std::uint32_t>(grid.nx) +
                                 static_cast<std::uint32_t>(cell.x);
      if (emittedSites.insert(site).second) emitViaJson(vias, context.rules, net, px(cell.x), py(cell.y));
      runX = cell.x;
      runY = cell.y;
      stepSet = false;
    } else {
      const std::int32_t dx = cell.x - previous.x, dy = cell.y - previous.y;
      if (!stepSet) {
        stepX = dx;
        stepY = dy;
        stepSet = true;
      } else if (dx != stepX || dy != stepY) {
        track(cell.layer, px(runX), py(runY), px(previous.x), py(previous.y));
        runX = previous.x;
        runY = previous.y;
        stepX = dx;
        stepY = dy;
      }
    }
    previous = cell;
  }
  if (runX != previous.x || runY != previous.y) track(previous.layer, px(runX), py(runY), px(previous.x), py(previous.y));
  leadOut(previous.layer, px(previous.x), py(previous.y));
}

json buildRouteReport(const RouteModel& model, const RouteOutcome& outcome) {
  const RoutingGrid& grid = model.grid;
  const ReportContext context{grid, model.rules, model.layerStyle};
  json tracks = json::array(), vias = json::array();
  json unroutedNames = json::array(), incompleteNames = json::array();
  std::int32_t routed = 0, unrouted = 0, alreadyConnected = 0, bridged = 0, padless = 0;
  for (const RouteNet& net : model.inputs.nets) {
    padless += net.padlessIslands;
    if (!net.routed || net.incomplete) {
      ++unrouted;
      unroutedNames.push_back(net.name);
      if (!net.routed) continue;
      incompleteNames.push_back(net.name);
    } else {
      ++routed;
      if (net.paths.empty()) ++alreadyConnected;
    }
    std::set<std::uint32_t> emittedSites;
    for (const RoutePath& path : net.paths) {
      pathToTracks(context, net, path, emittedSites, tracks, vias);
      ++bridged;
    }
  }
  const bool ok = unrouted == 0 && outcome.drcViolations == 0;
  const double pitch = roundTo4(grid.pitch);
  const std::string summary = "Routed " + std::to_string(routed) + "/" + std::to_string(model.inputs.nets.size()) +
                              " nets \u2022 " + std::to_string(outcome.drcViolations) + " DRC \u2022 " +
                              std::to_string(outcome.ripupPassesUsed) + " rip-up passes \u2022 " +
                              std::to_string(bridged) + " island bridges \u2022 grid " + formatStreamDouble(pitch) +
                              " mm";
  json report = {
      {"ok", ok},
      {"total_nets", model.inputs.nets.size()},
      {"routed_nets", routed},
      {"unrouted_nets", unrouted},
      {"unrouted_net_names", std::move(unroutedNames)},
      {"incomplete_nets", std::move(incompleteNames)},
      {"already_connected_nets", alreadyConnected},
      {"islands_bridged", bridged},
      {"padless_islands_ignored", padless},
      {"drc_violations", outcome.drcViolations},
      {"ripup_passes_used", outcome.ripupPassesUsed},
      {"rerouted_nets_count", outcome.reroutedNets},
      {"units", model.unitsText},
      {"bare_coordinate_units", "mil"},
      {"layers", model.layers},
      {"layer_style", model.layerStyle},
      {"grid_mm", pitch},
      {"requested_grid_mm", roundTo4(grid.requestedPitch)},
      {"grid_coarsened", grid.coarsened},
      {"grid_cells",
       {{"x", grid.nx}, {"y", grid.ny}, {"per_layer", static_cast<std::int64_t>(grid.nx) * grid.ny}}},
      {"canvas",
       {{"mode", model.canvas.mode},
        {"origin_x_mm", roundTo4(model.canvas.originX)},
        {"origin_y_mm", roundTo4(model.canvas.originY)},
        {"width_mm", roundTo4(model.canvas.width)},
        {"height_mm", roundTo4(model.canvas.height)}}},
      {"warnings", model.warnings},
      {"tracks", std::move(tracks)},
      {"vias", std::move(vias)},
      {"summary", summary},
  };
  if (model.raster.kernelExecuted) {
    report["gpu_kernel_executed"] = true;
    report["gpu_rasterized_cells"] = model.raster.rasterizedCells;
    report["gpu_rasterized_primitives"] = model.raster.rasterizedPrimitives;
  }
  return report;
}

}  // namespace tesvo
