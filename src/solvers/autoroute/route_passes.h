#pragma once

// The routing passes: every net searched once, each routed net's clearance
// stamped into the congestion maps, then rip-up passes in the manner of
// negotiated congestion (lasting history costs on shared cells, a weight that
// rises from pass to pass) until nothing conflicts or the passes run out.

#include <cstdint>
#include <utility>
#include <vector>

#include "solvers/autoroute/route_model.h"
#include "solvers/autoroute/route_search.h"

namespace tesvo {

using DiscOffsets = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Grid offsets within `radius` mm at `pitch`, row by row, left to right.
DiscOffsets discOffsets(double radius, double pitch);

// The call-wide discs. `ruleWidth` is the width new copper keeps its clearance
// with (the rule width, or the widest net when that is wider).
struct ClearanceDiscs {
  DiscOffsets viaVia, viaTrack;
  double ruleWidth = 0.25, clearance = 0.2, viaDiameter = 0.6, halfDiagonal = 0;
};

ClearanceDiscs makeClearanceDiscs(const RouteRules& rules, double ruleWidth, const RoutingGrid& grid);

// Radii of the per-net discs.
double trackDiscRadius(const ClearanceDiscs& discs, double netWidth);
double trackViaDiscRadius(const ClearanceDiscs& discs, double netWidth);

struct StampScratch {
  std::int32_t generation = 0;
  std::vector<std::int32_t> cellMark, siteMark, blockMark;
};

StampScratch makeStampScratch(const RoutingGrid& grid);

// Records the net's cells and via sites, stamps its discs and sets routed.
void stampClearance(StampScratch& scratch, CongestionMaps& maps, const RoutingGrid& grid,
                    const ClearanceDiscs& discs, RouteNet& net);

// Takes the net's stamps back (never below 0) and clears its routing state.
void ripUpNet(CongestionMaps& maps, RouteNet& net);

// Cells and via sites of the net that another net's clearance also covers.
std::int32_t netConflictCount(const CongestionMaps& maps, const RouteNet& net);

struct RouteOutcome {
  std::int32_t ripupPassesUsed = 0;
  std::int32_t reroutedNets = 0;
  std::int32_t drcViolations = 0;
};

// The routing state of one call.
struct RoutingContext {
  const RoutingGrid& grid;
  ClearanceDiscs discs;
  CongestionMaps maps;
  PathSearchScratch search;
  StampScratch stamps;
  RoutingContext(const RoutingGrid& grid, const RouteRules& rules, double ruleWidth);
};

// Congestion weight of pass p: 2.5 p + 1.
float passWeight(std::int32_t pass);

RouteOutcome runRoutingPasses(RoutingContext& context, std::vector<RouteNet>& nets, std::int32_t maxPasses);

// Sum of the conflict counts of every stamped net.
std::int32_t countDrcViolations(const CongestionMaps& maps, const std::vector<RouteNet>& nets);

}  // namespace tesvo
