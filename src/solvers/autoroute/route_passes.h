#pragma once

// The routing passes: every net searched once, each routed net's clearance
// stamped into the congestion maps, then rip-up passes in the manner of
// negotiated congestion (lasting history costs where copper came too close, a
// weight that rises from pass to pass) until nothing conflicts or the passes
// run out, and last a refinement that moves one conflicting net at a time
// and never keeps a move that makes the board worse. Conflicts are measured
// exactly on the copper the report writes (route_conflicts.h).

#include <cstdint>
#include <utility>
#include <vector>

#include "solvers/autoroute/route_conflicts.h"
#include "solvers/autoroute/route_geometry.h"
#include "solvers/autoroute/route_model.h"
#include "solvers/autoroute/route_search.h"

namespace tesvo {

using DiscOffsets = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Grid offsets within `radius` mm at `pitch`, row by row, left to right.
DiscOffsets discOffsets(double radius, double pitch);

// Grid offsets within `radius` mm of the segment from (0, 0) to (dx, dy) grid
// steps at `pitch`, row by row, left to right.
DiscOffsets capsuleOffsets(double radius, double pitch, std::int32_t dx, std::int32_t dy);

// The call-wide discs. `ruleWidth` is the width new copper keeps its clearance
// with (the rule width, or the widest net when that is wider). Each disc holds
// the grid points closer than the exact distance two pieces of copper need.
struct ClearanceDiscs {
  // viaBlock: the sites a via keeps other nets' vias off, its clearance or
  // the board's hole-to-hole distance, whichever reaches further.
  DiscOffsets viaVia, viaTrack, viaBlock;
  double ruleWidth = 0.25, clearance = 0.2, viaDiameter = 0.6;
};

ClearanceDiscs makeClearanceDiscs(const RouteRules& rules, double ruleWidth, const RoutingGrid& grid);

// Radii of the per-net discs.
double trackDiscRadius(const ClearanceDiscs& discs, double netWidth);
double trackViaDiscRadius(const ClearanceDiscs& discs, double netWidth);

// Each mark holds the count of the stamp that last marked it; the count
// skips kUnmarked when it wraps, so that a new scratch marks nothing.
struct StampScratch {
  static constexpr std::int32_t kUnmarked = 0;
  std::int32_t generation = kUnmarked;
  CellArray<std::int32_t> cellMark, siteMark, blockMark;
};

StampScratch makeStampScratch(const RoutingGrid& grid);

// Records the net's cells and via sites, stamps its discs and sets routed.
void stampClearance(StampScratch& scratch, CongestionMaps& maps, const RoutingGrid& grid, const ClearanceDiscs& discs,
                    RouteNet& net);

// Takes the net's stamps back (never below 0) and clears its routing state.
void ripUpNet(CongestionMaps& maps, RouteNet& net);

struct RouteOutcome {
  std::int32_t ripupPassesUsed = 0;
  std::int32_t reroutedNets = 0;
  // Searches of the refinement's moves not made again, and searches stopped
  // once their move could no longer leave the board better (see
  // runRoutingPasses).
  std::int32_t searchesSaved = 0;
  std::int32_t searchesStopped = 0;
  std::int32_t drcViolations = 0;
  // The work limit ended the rip-up passes or the refinement early.
  bool workLimitReached = false;
  // The rip-up passes ended at their share of the work limit, leaving the
  // rest to the refinement.
  bool passesLeftTheRest = false;
  // Connections whose new copper still touched another net's copper after
  // the passes, left out, and the nets they belong to, which count as
  // unrouted.
  std::int32_t droppedNets = 0;
  std::int32_t droppedConnections = 0;
};

// The routing state of one call. `fixed`, when set, is the request's fixed
// copper that new copper is checked against.
struct RoutingContext {
  const RoutingGrid& grid;
  RouteRules rules;
  const FixedCopper* fixed = nullptr;
  ClearanceDiscs discs;
  CongestionMaps maps;
  PathSearchScratch search;
  StampScratch stamps;
  // The refinement searches a move again that already failed on the board
  // as it stands (which finds the same ways and fails again; tests compare).
  bool searchRepeatedMoves = false;
  // The refinement stops a search once its move has failed (the paths found
  // so far already conflict too much); tests turn it off to compare.
  bool stopLosingSearches = true;
  RoutingContext(const RoutingGrid& grid, const RouteRules& rules, double ruleWidth);
};

// Congestion weight of pass p: 2.5 p + 1.
float passWeight(std::int32_t pass);

// Searches the listed nets (indices into `nets`) one after the other, each
// priced by the stamps of those before it, and stamps each one found. (Not
// in parallel: on the demo boards the cells a search reads nearly always
// include cells the net just before it stamped, as the searches fill most of
// their windows, so searching nets side by side with these same results would
// save a tenth of the time at most.)
void routeNetsInOrder(RoutingContext& context, std::vector<RouteNet>& nets, const std::vector<std::size_t>& list,
                      float weight);

// Pass 0 routes every net in order. Each later pass, while something
// conflicts or is unrouted, rips up the unrouted and incomplete nets and one
// net of each conflicting pair (the one in more conflicts; on a tie the one
// later in the order; a net against fixed copper itself), raises the history
// cost of the ripped net's cells near the other item, moves the ripped nets
// to the front of the order (most conflicts first) and searches them again.
// The passes end when they run out, or after six passes in a row that found
// no better state than the best so far, with the best state seen (fewest
// unrouted nets, then fewest conflicts; the earliest on a tie). Then, with more than one pass and while
// conflicts remain, up to max(1, maxPasses / 4) refinement rounds: each net
// in a conflict in turn (in net order) is ripped up and searched again with
// everything else in place at the next pass's weight, and its new way is
// kept unless the board then has more unrouted nets, or as many and more
// conflicts (else its old way is put back: a way as good is taken, so that
// nets can make room for each other); a net still in conflict with other
// new nets then moves together with each of them in turn, each of the two
// searched first in turn (the other first only when both move for others,
// below), and the two new ways are kept only when the board is then better;
// a round that lowers nothing is the last. Then each
// conflict left between two new nets moves with the nets whose new copper
// lies near it (those joining few islands), in rings of 1, 1.5 and 2 mm, the
// nearest first: the two searched first, each first in turn, then the others
// in net order, kept only when the board is then better; a net that came too
// late to find a way goes first on the next try. A move that already failed
// on the board as it stands is not searched again, and a search whose paths
// so far already keep its move from leaving the board better stops there
// (the move fails as it would have). A sweep of these that lowers
// something is followed by one more round and another sweep. Refinement
// searches count as rerouted nets, not as passes. No
// step ends worse than the one before, so more passes never end worse.
// The first pass reaching the search's work limit throws RouteWorkExceeded;
// once every net was tried, reaching it ends the rip-up passes and the
// refinement instead: the best state so far is kept and the outcome says so.
// No rip-up pass starts once 35 % of the limit is spent: the passes end
// there (the outcome says so too) and the rest is left to the refinement.
RouteOutcome runRoutingPasses(RoutingContext& context, std::vector<RouteNet>& nets, std::int32_t maxPasses);

// Whether the refinement moves the net for a conflict of two others, and
// tries a pair that holds it in both orders: only when it joins few islands
// (four paths or fewer). A supply, searched anew as a whole, moves far from
// the conflict and adds more than it clears.
bool movesForOthers(const RouteNet& net);

// The conflicts of the routed nets' copper now.
ConflictSet findRoutingConflicts(const RoutingContext& context, const std::vector<RouteNet>& nets);

// Leaves out the new copper of every connection (a path of a net) that
// touches or crosses another net's copper (new or fixed; items that just
// meet count as touching), one connection at a time (the one in most such
// contacts; on a tie the later), until none is left: the answer then adds no
// short and no crossing. A net that loses a connection is incomplete, one
// that loses all is unrouted; the rest of its copper stays. Counts them in
// `outcome.droppedConnections` and `outcome.droppedNets` and sets
// `outcome.drcViolations` anew. Leaves the congestion maps as they are.
void dropTouchingNets(RoutingContext& context, std::vector<RouteNet>& nets, RouteOutcome& outcome);

}  // namespace tesvo
