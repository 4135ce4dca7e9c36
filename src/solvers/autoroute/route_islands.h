#pragma once

// Copper islands: each net's existing pads, tracks and vias grouped by
// electrical contact (and through pours of the same net), the islands the
// router must join (those holding a pad or via), and the grid points where
// new paths may start or end.

#include <cstdint>
#include <vector>

#include "solvers/autoroute/route_model.h"

namespace tesvo {

// Gap that still counts as contact, in millimetres.
inline constexpr double kCopperTouchTolerance = 0.001;

struct CopperItemRef {
  std::int32_t kind = 0;    // 0 pad, 1 track, 2 via
  std::uint64_t index = 0;  // pad: in the net's pad list; track, via: in the request's lists
};

struct IslandContext {
  const std::vector<RoutePad>& pads;  // the current net's pads
  const std::vector<RouteTrack>& tracks;
  const std::vector<RouteVia>& vias;
};

// Whether the point lies inside the pour (even-odd) or within `tolerance` of
// one of its edges; a pour with a box rejects points outside the grown box.
bool routePointInOrNearPolygon(const RoutePour& pour, double x, double y, double tolerance);

// Whether two copper items of one net are in contact (within 0.001 mm).
bool itemsTouch(const IslandContext& context, const CopperItemRef& a, const CopperItemRef& b);

// Sets the island fields of every net.
void findCopperIslands(RouteInputs& inputs, const RoutingGrid& grid);

// The island fields of one net.
void findNetIslands(RouteNet& net, const RouteInputs& inputs, const RoutingGrid& grid);

}  // namespace tesvo
