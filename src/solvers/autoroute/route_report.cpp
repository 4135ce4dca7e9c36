/*
 * Turns a finished routing run into the JSON answer. buildRouteReport walks the nets once,
 * counting outcomes and sending each path through pathToTracks, which expands it into copper and
 * appends track and via objects in millimetres and mil. If violations were counted and the fixed
 * copper is at hand, routeConflictPairs rebuilds the copper from the same model, runs the conflict
 * search and describes both sides of each pair. The model is only read, so it must already hold
 * the final paths when the report is built.
 */
#include "solvers/autoroute/route_report.h"

#include <cmath>

#include "common/numbers.h"
#include "solvers/audits/audit_list.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_conflicts.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_request.h"

namespace tesvo {

namespace {

// Divides by 0.0254 before rounding, so 0.254 mm gives 10. Callers pass the unrounded millimetre
// value, which keeps the rounding of the "_mm" fields out of the mil ones.
double mil(double mm) { return roundTo4(mm / kMilToMm); }

// One item of a conflict pair as the answer names it: its kind, net and
// place; "new" for the routed copper, false for the request's own.
json conflictItemJson(const RouteModel& model, const std::vector<std::string>& netNames,
                      const std::vector<PathCopper>& copper, const FixedCopper& fixed, const RoutedItemRef& ref) {
  // An id outside the table gives an empty name instead of an invalid read; so does an id inside
  // it that no net name claimed.
  auto nameOf = [&](std::int32_t id) {
    return id >= 0 && static_cast<std::size_t>(id) < netNames.size() ? netNames[static_cast<std::size_t>(id)]
                                                                     : std::string();
  };
  const RouteInputs& in = model.inputs;
  const auto index = static_cast<std::size_t>(ref.index);
  // For new copper, ref.net selects the same position in both the nets and the copper list, and
  // ref.index then counts within that net's segments or vias. The two lists must therefore keep
  // the same order.
  if (ref.kind != RoutedItemRef::fixed) {
    const auto net = static_cast<std::size_t>(ref.net);
    json item = {{"new", true}, {"net", in.nets[net].name}};
    if (ref.kind == RoutedItemRef::segment) {
      const CopperSeg& s = copper[net].segments[index];
      item["kind"] = "track";
      item["layer"] = outputLayerName(model.layerStyle, s.layer, model.grid.layers);
      item["x1_mm"] = roundTo4(s.x1);
      item["y1_mm"] = roundTo4(s.y1);
      item["x2_mm"] = roundTo4(s.x2);
      item["y2_mm"] = roundTo4(s.y2);
      item["width_mm"] = roundTo4(s.width);
    } else {
      const CopperVia& v = copper[net].vias[index];
      item["kind"] = "via";
      item["x_mm"] = roundTo4(v.x);
      item["y_mm"] = roundTo4(v.y);
      item["size_mm"] = roundTo4(v.diameter);
    }
    return item;
  }
  // Fixed copper takes two lookups: ref.index finds the entry in the fixed list, and that entry's
  // own index finds the source in the input array of its kind. Using ref.index directly on the
  // pads or tracks would name the wrong item.
  const FixedItem& f = fixed.items()[index];
  const auto i = static_cast<std::size_t>(f.index);
  json item = {{"new", false}, {"net", nameOf(f.net)}};
  switch (f.kind) {
    case FixedKind::pad:
      item["kind"] = "pad";
      item["x_mm"] = roundTo4(in.pads[i].cx);
      item["y_mm"] = roundTo4(in.pads[i].cy);
      break;
    case FixedKind::track:
      item["kind"] = "track";
      item["layer"] = outputLayerName(model.layerStyle, in.tracks[i].layer, model.grid.layers);
      item["x1_mm"] = roundTo4(in.tracks[i].x1);
      item["y1_mm"] = roundTo4(in.tracks[i].y1);
      item["x2_mm"] = roundTo4(in.tracks[i].x2);
      item["y2_mm"] = roundTo4(in.tracks[i].y2);
      break;
    case FixedKind::via:
      item["kind"] = "via";
      item["x_mm"] = roundTo4(in.vias[i].x);
      item["y_mm"] = roundTo4(in.vias[i].y);
      break;
    case FixedKind::obstacle:
      item["kind"] = "obstacle";
      item["x_mm"] = roundTo4(in.obstacles[i].cx);
      item["y_mm"] = roundTo4(in.obstacles[i].cy);
      break;
  }
  return item;
}

}  // namespace

// The conflict references are indexes into the copper built here, so that list has to stay alive
// and unchanged until every pair has been turned into JSON.
json routeConflictPairs(const RouteModel& model, const FixedCopper& fixed, bool& truncated) {
  truncated = false;
  const std::vector<PathCopper> copper = routedCopper(model.grid, model.rules, model.inputs.nets);
  const ConflictSet conflicts =
      findCopperConflicts(copper, model.inputs.nets, model.rules.clearance, &fixed, model.grid.pitch);
  // Inverts the name-to-id map into a table indexed by id, so each name lookup is direct. Ids 1
  // and 4 alone grow it to five entries, with 0, 2 and 4's other neighbour 3 left empty.
  std::vector<std::string> netNames;
  for (const auto& [name, id] : model.inputs.netIds) {
    // A negative id would become a huge index once cast to size_t, so it gets no entry, and nameOf
    // answers such ids with an empty name.
    if (id < 0) continue;
    if (static_cast<std::size_t>(id) >= netNames.size()) netNames.resize(static_cast<std::size_t>(id) + 1);
    netNames[static_cast<std::size_t>(id)] = name;
  }
  AuditList pairs;
  for (const CopperConflict& c : conflicts.pairs)
    pairs.add([&] {
      return json{{"a", conflictItemJson(model, netNames, copper, fixed, c.a)},
                  {"b", conflictItemJson(model, netNames, copper, fixed, c.b)}};
    });
  // The flag is read before the items are moved out, as the list is not to be relied on after the
  // move.
  truncated = pairs.truncated();
  return std::move(pairs.items());
}

void emitTrackJson(json& tracks, std::string_view layerStyle, int layers, const RouteNet& net, int layer, double x1,
                   double y1, double x2, double y2) {
  // The length is tested on the unrounded ends. A segment of 0.00004 mm is still emitted, though
  // its rounded ends can coincide.
  if (std::hypot(x2 - x1, y2 - y1) < 1e-6) return;
  // The width written is the net's track width; the caller hands over only the segment's layer and
  // ends. Keys without "_mm" hold mil, which the report announces as "bare_coordinate_units".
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

// "size" and "diameter" carry the same mil value under two keys, so a change to one must be made
// to the other.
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

// The set belongs to the caller and has to be the same one for all paths of a net. A via site
// shared by two paths is then output once rather than twice.
void pathToTracks(const ReportContext& context, const RouteNet& net, const RoutePath& path,
                  std::set<std::uint32_t>& emittedSites, json& tracks, json& vias) {
  PathCopper copper;
  pathCopper(context.grid, context.rules, net, path, emittedSites, copper);
  for (const CopperSeg& s : copper.segments) {
    emitTrackJson(tracks, context.layerStyle, context.grid.layers, net, s.layer, s.x1, s.y1, s.x2, s.y2);
  }
  for (const CopperVia& v : copper.vias) emitViaJson(vias, net, v.x, v.y, v.diameter, v.drill);
}

json buildRouteReport(const RouteModel& model, const RouteOutcome& outcome, const FixedCopper* fixed) {
  const RoutingGrid& grid = model.grid;
  const ReportContext context{grid, model.rules, model.layerStyle};
  json tracks = json::array(), vias = json::array();
  json unroutedNames = json::array(), incompleteNames = json::array();
  std::int32_t routed = 0, unrouted = 0, alreadyConnected = 0, bridged = 0, padless = 0;
  for (const RouteNet& net : model.inputs.nets) {
    padless += net.padlessIslands;
    // An incomplete net counts as unrouted and appears in both name lists, yet its paths are still
    // output below. A net that was not routed at all stops at the continue and adds no copper.
    if (!net.routed || net.incomplete) {
      ++unrouted;
      unroutedNames.push_back(net.name);
      if (!net.routed) continue;
      incompleteNames.push_back(net.name);
    } else {
      ++routed;
      // A complete net without paths needed no new copper. It stays in the routed count as well,
      // which is why the summary subtracts it again.
      if (net.paths.empty()) ++alreadyConnected;
    }
    // Starts empty for each net, so via sites are merged only between paths of one net.
    std::set<std::uint32_t> emittedSites;
    for (const RoutePath& path : net.paths) {
      pathToTracks(context, net, path, emittedSites, tracks, vias);
      // Counts paths, not segments: a path made of five tracks and two vias is one bridge.
      ++bridged;
    }
  }
  // One incomplete net is enough to make this false, even when the copper has no violations.
  const bool ok = unrouted == 0 && outcome.drcViolations == 0;
  // A copy, because the model is const and the run's own warnings are added behind the ones it
  // already holds.
  json warnings = model.warnings;
  if (outcome.workLimitReached) {
    warnings.push_back(
        "work limit reached during the rip-up passes: they ended early and the best routing found "
        "is reported");
  }
  if (outcome.droppedNets > 0) {
    warnings.push_back(std::to_string(outcome.droppedNets) +
                       " nets left unrouted: " + std::to_string(outcome.droppedConnections) +
                       " of their connections touched or crossed another net's copper and were left out");
  }
  const double pitch = roundTo4(grid.pitch);
  // The summary counts what this call routed: nets its copper joined, of
  // those that needed copper; nets the board's copper already joined are
  // named apart.
  const auto needed = static_cast<std::int32_t>(model.inputs.nets.size()) - alreadyConnected;
  // With 10 nets, 3 of them already connected and 1 incomplete, routed is 9 and needed is 7, so
  // the text reads "Routed 6/7 nets" followed by "3 already connected". The "routed_nets" field
  // still says 9.
  std::string summary = "Routed " + std::to_string(routed - alreadyConnected) + "/" + std::to_string(needed) + " nets";
  if (alreadyConnected > 0) summary += " \u2022 " + std::to_string(alreadyConnected) + " already connected";
  summary += " \u2022 " + std::to_string(outcome.drcViolations) + " DRC \u2022 " +
             std::to_string(outcome.ripupPassesUsed) + " rip-up passes \u2022 " + std::to_string(bridged) +
             " island bridges \u2022 grid " + formatStreamDouble(pitch) + " mm";
  // The name lists, warnings, tracks and vias are moved in, so nothing further down may read those
  // variables. The cells per layer are widened to 64 bits before multiplying: a grid of 50000 by
  // 50000 gives 2500000000, beyond the 32-bit range.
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
      {"grid_cells", {{"x", grid.nx}, {"y", grid.ny}, {"per_layer", static_cast<std::int64_t>(grid.nx) * grid.ny}}},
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
  // The conflicting pairs "drc_violations" counts, when there are any.
  if (outcome.drcViolations > 0 && fixed != nullptr) {
    // The search is repeated only when there is something to list, so a run without violations
    // does not pay for it. The truncation key is added only when true; its absence means the list
    // is complete.
    bool truncated = false;
    report["drc_violation_pairs"] = routeConflictPairs(model, *fixed, truncated);
    if (truncated) report["drc_violation_pairs_truncated"] = true;
  }
  // These keys exist only when the kernel drew the planes. Their names start with the prefix
  // stored in the raster facts, so a reader has to test for presence instead of expecting false.
  if (model.raster.kernelExecuted) {
    const std::string& prefix = model.raster.reportPrefix;
    report[prefix + "kernel_executed"] = true;
    report[prefix + "rasterized_cells"] = model.raster.rasterizedCells;
    report[prefix + "rasterized_primitives"] = model.raster.rasterizedPrimitives;
  }
  return report;
}

}  // namespace tesvo
