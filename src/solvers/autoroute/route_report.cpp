#include "solvers/autoroute/route_report.h"

#include <cmath>

#include "common/numbers.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_request.h"

namespace tesvo {

namespace {

double mil(double mm) { return roundTo4(mm / kMilToMm); }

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

void emitViaJson(json& vias, const RouteNet& net, double x, double y, double diameter, double drill) {
  vias.push_back({{"net", net.name},
                  {"x_mm", roundTo4(x)},
                  {"y_mm", roundTo4(y)},
                  {"size_mm", roundTo4(diameter)},
                  {"drill_mm", roundTo4(drill)},
                  {"x", mil(x)},
                  {"y", mil(y)},
                  {"size", mil(diameter)},
                  {"diameter", mil(diameter)},
                  {"drill", mil(drill)}});
}

void pathToTracks(const ReportContext& context, const RouteNet& net, const RoutePath& path,
                  std::set<std::uint32_t>& emittedSites, json& tracks, json& vias) {
  PathCopper copper;
  pathCopper(context.grid, context.rules, net, path, emittedSites, copper);
  for (const CopperSeg& s : copper.segments) {
    emitTrackJson(tracks, context.layerStyle, context.grid.layers, net, s.layer, s.x1, s.y1, s.x2, s.y2);
  }
  for (const CopperVia& v : copper.vias) emitViaJson(vias, net, v.x, v.y, v.diameter, v.drill);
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
  json warnings = model.warnings;
  if (outcome.workLimitReached) {
    warnings.push_back("work limit reached during the rip-up passes: they ended early and the best routing found "
                       "is reported");
  }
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
      {"warnings", std::move(warnings)},
      {"tracks", std::move(tracks)},
      {"vias", std::move(vias)},
      {"summary", summary},
  };
  if (model.raster.kernelExecuted) {
    const std::string& prefix = model.raster.reportPrefix;
    report[prefix + "kernel_executed"] = true;
    report[prefix + "rasterized_cells"] = model.raster.rasterizedCells;
    report[prefix + "rasterized_primitives"] = model.raster.rasterizedPrimitives;
  }
  return report;
}

}  // namespace tesvo
