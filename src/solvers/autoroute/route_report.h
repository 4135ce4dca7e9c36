#pragma once

// The route report: each routed net's paths as straight track segments and
// vias in millimetres and mil, the per-net outcome counts and the summary.

#include <set>
#include <string>
#include <string_view>

#include "common/json_util.h"
#include "solvers/autoroute/route_geometry.h"
#include "solvers/autoroute/route_model.h"
#include "solvers/autoroute/route_passes.h"

namespace tesvo {

// Appends one track object unless the segment is shorter than 1e-6 mm.
void emitTrackJson(json& tracks, std::string_view layerStyle, int layers, const RouteNet& net, int layer, double x1,
                   double y1, double x2, double y2);

// Appends one via object at (x, y) of the given size and drill (the net's).
void emitViaJson(json& vias, const RouteNet& net, double x, double y, double diameter, double drill);

// Output of one path: its copper (route_geometry.h) as track and via
// objects; `emittedSites` holds the net's via sites already emitted.
struct ReportContext {
  const RoutingGrid& grid;
  const RouteRules& rules;
  std::string_view layerStyle;
};
void pathToTracks(const ReportContext& context, const RouteNet& net, const RoutePath& path,
                  std::set<std::uint32_t>& emittedSites, json& tracks, json& vias);

struct RouteModel;

// The conflicting pairs of the routed copper (what "drc_violations" counts),
// each as {"a": item, "b": item}; at most as many as an audit's list keeps
// (`truncated` says when more were found).
json routeConflictPairs(const RouteModel& model, const FixedCopper& fixed, bool& truncated);

// The whole report of a completed run (before the backend's decoration);
// with the request's fixed copper it lists the pairs the violations count.
json buildRouteReport(const RouteModel& model, const RouteOutcome& outcome, const FixedCopper* fixed = nullptr);

}  // namespace tesvo
