#pragma once

// Pad escapes: where a pad lies between grid points, or its grid point is
// shut in by the grid's clearance margins, a short stub of new copper (pad
// centre -> bend point -> grid point) joins the pad to a free grid point of
// its net. Stubs are checked with exact geometry against the copper and
// forbidden areas of other nets and against each other, so the copper a
// route adds between a pad and the grid keeps the clearance. The answer is a
// function of the request alone: pads, directions and candidate points are
// taken in a fixed order.

#include <cstdint>
#include <functional>

#include "solvers/autoroute/route_geometry.h"
#include "solvers/autoroute/route_model.h"

namespace tesvo {

// A straight piece of new copper of one net on one routing layer: a track
// from (x1, y1) to (x2, y2) of half width `halfWidth`.
struct EscapeSegment {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double halfWidth = 0;
  std::int32_t layer = 0;
  std::int32_t net = -1;
};

// Extra clearance the stubs keep: covers the report's rounding to 4 decimals.
inline constexpr double kEscapeStubMargin = 2e-4;

// Whether a piece of new copper keeps the clearance, plus kEscapeStubMargin,
// from every fixed item (pad, track, via, forbidden area) of the request that
// is not of its net.
using FixedClearTest = std::function<bool(const EscapeSegment&)>;

// Checks each off-grid pad's lead from its centre to its nearest grid point
// (dropping the anchor and the point's reservation when that lead is not
// clear) and adds escape anchors, appended after each net's anchors, for
// pads off the grid or shut in by it. Each escape grid point is reserved for
// its net in the grid's owner planes. Runs after the raster and the islands;
// the nets' main islands keep the choice the islands step made unless the
// main island is left without anchors.
void addPadEscapes(RouteInputs& inputs, const RouteRules& rules, RoutingGrid& grid, const FixedClearTest& fixedClear);

// Opens the cells closed to all nets or to all but one (the grid's margins
// around pads) whose grid point lies in a narrow gap between fixed items (two
// pads whose gap takes one track, say) that the grid's own lines miss: such a
// cell becomes free for every net, and its copper lies on the gap's centre
// line, shifted from the grid point across the gap by at most half a pitch
// (RoutingGrid::shiftedPoints). A cell is opened only when that point keeps
// the clearance, plus kEscapeStubMargin, from every fixed item, and so does
// each straight step from it to a neighbouring cell that some net may use; no
// via is placed in an opened cell, and the nets' anchor points stay theirs.
// Runs after the pad escapes.
void openNarrowGaps(const RouteInputs& inputs, const RouteRules& rules, const FixedCopper& fixed, RoutingGrid& grid);

}  // namespace tesvo
