#include "solvers/autoroute/route_passes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "solvers/autoroute/route_grid.h"

namespace tesvo {

DiscOffsets discOffsets(double radius, double pitch) {
  DiscOffsets offsets;
  const double reach = std::ceil(radius / pitch);
  // Radii here are a few millimetres over a pitch of 0.1 mm or more.
  const auto r = static_cast<std::int32_t>(std::clamp(reach, 0.0, 100000.0));
  for (std::int32_t dy = -r; dy <= r; ++dy) {
    for (std::int32_t dx = -r; dx <= r; ++dx) {
      if (radius + 1e-9 >= std::hypot(static_cast<double>(dx), static_cast<double>(dy)) * pitch) {
        offsets.emplace_back(dx, dy);
      }
    }
  }
  return offsets;
}

DiscOffsets capsuleOffsets(double radius, double pitch, std::int32_t dx, std::int32_t dy) {
  DiscOffsets offsets;
  const double reach = std::ceil(radius / pitch);
  const auto r = static_cast<std::int32_t>(std::clamp(reach, 0.0, 100000.0));
  const double length2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
  for (std::int32_t y = std::min(0, dy) - r; y <= std::max(0, dy) + r; ++y) {
    for (std::int32_t x = std::min(0, dx) - r; x <= std::max(0, dx) + r; ++x) {
      // Distance in grid steps from (x, y) to the segment (0, 0)-(dx, dy).
      const double t =
          length2 > 0 ? std::clamp((static_cast<double>(x) * dx + static_cast<double>(y) * dy) / length2, 0.0, 1.0) : 0.0;
      const double d = std::hypot(x - t * dx, y - t * dy);
      if (radius + 1e-9 >= d * pitch) offsets.emplace_back(x, y);
    }
  }
  return offsets;
}

ClearanceDiscs makeClearanceDiscs(const RouteRules& rules, double ruleWidth, const RoutingGrid& grid) {
  ClearanceDiscs discs;
  discs.ruleWidth = ruleWidth;
  discs.clearance = rules.clearance;
  discs.viaDiameter = rules.viaDiameter;
  const double c = rules.clearance, d = rules.viaDiameter;
  discs.viaVia = discOffsets(d + c, grid.pitch);
  discs.viaTrack = discOffsets((d + ruleWidth) / 2 + c, grid.pitch);
  const double holeReach = rules.viaDrill + rules.holeToHole;
  discs.viaBlock = holeReach > d + c ? discOffsets(holeReach, grid.pitch) : discs.viaVia;
  return discs;
}

double trackDiscRadius(const ClearanceDiscs& discs, double netWidth) {
  return (discs.ruleWidth + netWidth) / 2 + discs.clearance;
}

double trackViaDiscRadius(const ClearanceDiscs& discs, double netWidth) {
  return (discs.viaDiameter + netWidth) / 2 + discs.clearance;
}

StampScratch makeStampScratch(const RoutingGrid& grid) {
  StampScratch scratch;
  assignPolled(scratch.cellMark, grid.cells.size(), 0);
  assignPolled(scratch.siteMark, grid.viaCells.size(), 0);
  assignPolled(scratch.blockMark, grid.viaCells.size(), 0);
  return scratch;
}

namespace {

void sortUnique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Lowers one count of each record listed in `at` (once per listing).
template <typename Record>
void lowerEach(CellArray<Record>& records, std::uint16_t Record::*count, const std::vector<std::uint32_t>& at) {
  for (const std::uint32_t i : at) {
    if (records[i].*count > 0) --(records[i].*count);
  }
}

}  // namespace

void stampClearance(StampScratch& scratch, CongestionMaps& maps, const RoutingGrid& grid,
                    const ClearanceDiscs& discs, RouteNet& net) {
  scratch.generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(scratch.generation) + 1u);
  if (scratch.generation == 0) {
    std::fill(scratch.cellMark.begin(), scratch.cellMark.end(), 0);
    std::fill(scratch.siteMark.begin(), scratch.siteMark.end(), 0);
    std::fill(scratch.blockMark.begin(), scratch.blockMark.end(), 0);
    scratch.generation = 1;
  }
  const std::int32_t gen = scratch.generation;
  const DiscOffsets trackDisc = discOffsets(trackDiscRadius(discs, net.trackWidth), grid.pitch);
  const DiscOffsets trackViaDisc = discOffsets(trackViaDiscRadius(discs, net.trackWidth), grid.pitch);
  // A diagonal step's segment passes closer to some grid points than either
  // of its ends: those are stamped from its capsule, by direction
  // (dx < 0) + 2 (dy < 0).
  std::array<DiscOffsets, 4> trackCapsule, trackViaCapsule;
  for (std::int32_t d = 0; d < 4; ++d) {
    const std::int32_t dx = (d & 1) != 0 ? -1 : 1, dy = (d & 2) != 0 ? -1 : 1;
    trackCapsule[static_cast<std::size_t>(d)] = capsuleOffsets(trackDiscRadius(discs, net.trackWidth), grid.pitch, dx, dy);
    trackViaCapsule[static_cast<std::size_t>(d)] =
        capsuleOffsets(trackViaDiscRadius(discs, net.trackWidth), grid.pitch, dx, dy);
  }
  const std::int32_t nx = grid.nx, ny = grid.ny;
  const std::uint32_t planeSize = static_cast<std::uint32_t>(nx) * static_cast<std::uint32_t>(ny);
  auto stampCell = [&](std::int32_t x, std::int32_t y, std::uint32_t layer) {
    if (x < 0 || x >= nx || y < 0 || y >= ny) return;
    const std::uint32_t cell = layer * planeSize + static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) +
                               static_cast<std::uint32_t>(x);
    if (scratch.cellMark[cell] == gen) return;
    scratch.cellMark[cell] = gen;
    const std::uint32_t record = maps.index(cell);
    ++maps.cells[record].usage;
    net.stampedCells.push_back(record);
  };
  auto stampSite = [&](std::int32_t x, std::int32_t y, CellArray<std::int32_t>& marks,
                       std::uint16_t CongestionSite::*count, std::vector<std::uint32_t>& stamped) {
    if (x < 0 || x >= nx || y < 0 || y >= ny) return;
    const std::uint32_t site = static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) + static_cast<std::uint32_t>(x);
    if (marks[site] == gen) return;
    marks[site] = gen;
    ++(maps.sites[site].*count);
    stamped.push_back(site);
  };
  for (const RoutePath& path : net.paths) {
    for (std::size_t k = 0; k < path.cells.size(); ++k) {
      const std::uint32_t cell = path.cells[k];
      const std::uint32_t layer = cell / planeSize, inPlane = cell % planeSize;
      const auto x = static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(nx));
      const auto y = static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(nx));
      net.usedCells.push_back(cell);
      for (const auto& [dx, dy] : trackDisc) stampCell(x + dx, y + dy, layer);
      for (const auto& [dx, dy] : trackViaDisc) {
        stampSite(x + dx, y + dy, scratch.siteMark, &CongestionSite::usage, net.stampedViaSites);
      }
      if (k > 0) {
        const std::uint32_t previous = path.cells[k - 1];
        const std::uint32_t previousInPlane = previous % planeSize;
        const auto px = static_cast<std::int32_t>(previousInPlane % static_cast<std::uint32_t>(nx));
        const auto py = static_cast<std::int32_t>(previousInPlane / static_cast<std::uint32_t>(nx));
        if (previous / planeSize == layer && px != x && py != y) {
          const auto d = static_cast<std::size_t>((x < px ? 1 : 0) + (y < py ? 2 : 0));
          for (const auto& [dx, dy] : trackCapsule[d]) stampCell(px + dx, py + dy, layer);
          for (const auto& [dx, dy] : trackViaCapsule[d]) {
            stampSite(px + dx, py + dy, scratch.siteMark, &CongestionSite::usage, net.stampedViaSites);
          }
        }
        if (previousInPlane == inPlane && previous / planeSize != layer) {
          for (std::int32_t l = 0; l < grid.layers; ++l) {
            for (const auto& [dx, dy] : discs.viaTrack) stampCell(x + dx, y + dy, static_cast<std::uint32_t>(l));
          }
          for (const auto& [dx, dy] : discs.viaVia) {
            stampSite(x + dx, y + dy, scratch.siteMark, &CongestionSite::usage, net.stampedViaSites);
          }
          for (const auto& [dx, dy] : discs.viaBlock) {
            stampSite(x + dx, y + dy, scratch.blockMark, &CongestionSite::block, net.stampedViaBlocks);
          }
          net.usedViaSites.push_back(inPlane);
        }
      }
    }
  }
  sortUnique(net.usedCells);
  sortUnique(net.usedViaSites);
  net.routed = true;
}

void ripUpNet(CongestionMaps& maps, RouteNet& net) {
  lowerEach(maps.cells, &CongestionCell::usage, net.stampedCells);
  lowerEach(maps.sites, &CongestionSite::usage, net.stampedViaSites);
  lowerEach(maps.sites, &CongestionSite::block, net.stampedViaBlocks);
  net.stampedCells.clear();
  net.stampedViaSites.clear();
  net.stampedViaBlocks.clear();
  net.usedCells.clear();
  net.usedViaSites.clear();
  net.paths.clear();
  net.routed = false;
  net.incomplete = false;
}

RoutingContext::RoutingContext(const RoutingGrid& routingGrid, const RouteRules& routeRules, double ruleWidth)
    : grid(routingGrid),
      rules(routeRules),
      discs(makeClearanceDiscs(routeRules, ruleWidth, routingGrid)),
      maps(makeCongestionMaps(routingGrid)),
      search(makePathSearchScratch(routingGrid)),
      stamps(makeStampScratch(routingGrid)) {
  for (const auto& offset : discOffsets(routeRules.viaDrill + routeRules.holeToHole, routingGrid.pitch)) {
    if (offset.first != 0 || offset.second != 0) search.ownViaReach.push_back(offset);
  }
}

// Weights that rise faster (4 p + 1, 2.5 p + 1 + p^2 / 2, or 2.5 p + 1
// times 1.12^p) or slower (2 p + 1, 1.5 p + 1), and history steps of 1.0 or
// 3.0 instead of 1.5 (raiseHistoryNear), each left conflicts on one of the
// demo boards kit-dev-coldfire, interf_u and video or made it cost far more
// work.
float passWeight(std::int32_t pass) { return 2.5f * static_cast<float>(pass) + 1.0f; }

namespace {

// One search of the net; a success stamps it, and a success that left a
// terminal island apart marks it incomplete.
void routeNet(RoutingContext& context, RouteNet& net, float weight) {
  if (findGridPath(context.search, context.grid, context.maps, net, weight)) {
    std::uint64_t pathCells = 0;
    for (const RoutePath& path : net.paths) pathCells += path.cells.size();
    countRouteWork(context.search, pathCells * 64);
    stampClearance(context.stamps, context.maps, context.grid, context.discs, net);
    net.incomplete = static_cast<std::int64_t>(net.paths.size()) + 1 < net.terminalIslands;
  } else {
    net.routed = false;
    net.incomplete = false;
  }
}

bool needsRouting(const RouteNet& net) { return !net.routed || net.incomplete; }

// How good the state after a pass is: fewer unrouted nets, then fewer
// conflicts.
struct PassScore {
  std::size_t unrouted = 0, conflicts = 0;
  bool operator<(const PassScore& o) const {
    return unrouted != o.unrouted ? unrouted < o.unrouted : conflicts < o.conflicts;
  }
};

struct NetState {
  std::vector<RoutePath> paths;
  bool routed = false, incomplete = false;
};

// Raises the history cost of the ripped net's cells along its conflicting
// item (`mine`) that lie near the other item: within the distance the net's
// copper needs from it, plus a grid step.
void raiseHistoryNear(RoutingContext& context, const RouteNet& net, const RoutedItemRef& mine,
                      const RoutedItemRef& other, const std::vector<PathCopper>& copper) {
  const RoutingGrid& grid = context.grid;
  const std::uint32_t planeSize = static_cast<std::uint32_t>(grid.nx) * static_cast<std::uint32_t>(grid.ny);
  const double reach = net.trackWidth / 2 + context.rules.clearance + grid.pitch;
  for (const std::uint32_t cell : net.usedCells) {
    const auto layer = static_cast<std::int32_t>(cell / planeSize);
    if (!itemOnLayer(other, copper, context.fixed, layer)) continue;
    const std::uint32_t inPlane = cell % planeSize;
    const double x = gridPointX(grid, static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(grid.nx)));
    const double y = gridPointY(grid, static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(grid.nx)));
    if (itemOutlineDistance(mine, copper, context.fixed, x, y) > grid.pitch / 2) continue;
    if (itemOutlineDistance(other, copper, context.fixed, x, y) <= reach) context.maps.at(cell).raiseHistory();
  }
}

}  // namespace

void routeNetsInOrder(RoutingContext& context, std::vector<RouteNet>& nets, const std::vector<std::size_t>& list,
                      float weight) {
  for (const std::size_t i : list) routeNet(context, nets[i], weight);
}

ConflictSet findRoutingConflicts(const RoutingContext& context, const std::vector<RouteNet>& nets) {
  const std::vector<PathCopper> copper = routedCopper(context.grid, context.rules, nets);
  return findCopperConflicts(copper, nets, context.rules.clearance, context.fixed, context.grid.pitch);
}

namespace {

// A failed refinement move is tried again only once a move that made the
// board better changed it within this distance of the moved nets.
constexpr double kRefineNearMm = 3.0;

// Columns and rows a group of nets spans.
struct CellBox {
  std::int32_t x0 = std::numeric_limits<std::int32_t>::max(), y0 = x0;
  std::int32_t x1 = std::numeric_limits<std::int32_t>::min(), y1 = x1;
  void add(std::int32_t x, std::int32_t y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  void grow(std::int32_t by) {
    if (x0 > x1) return;
    x0 -= by;
    y0 -= by;
    x1 += by;
    y1 += by;
  }
  bool meets(const CellBox& o) const { return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1; }
  bool holds(std::int32_t x, std::int32_t y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// The nets moved with a conflicting pair: those whose new copper comes within
// one of these distances of where the two items come close, on any layer,
// the nearest first: a wider ring is tried when the nearer one's move fails.
constexpr std::array<double, 3> kNeighbourReachesMm = {1.0, 1.5, 2.0};
// Nets with more paths than this are not moved around others' conflicts
// (see movesForOthers).
constexpr std::size_t kNeighbourMaxPaths = 4;
// Tries of each order of a pair with its neighbours.
constexpr std::size_t kNeighbourTries = 3;

// The box of an item of new copper, in mm: x0, y0, x1, y1.
std::array<double, 4> itemBox(const std::vector<PathCopper>& copper, const RoutedItemRef& item) {
  const PathCopper& net = copper[static_cast<std::size_t>(item.net)];
  if (item.kind == RoutedItemRef::via) {
    const CopperVia& v = net.vias[static_cast<std::size_t>(item.index)];
    const double r = v.diameter / 2;
    return {v.x - r, v.y - r, v.x + r, v.y + r};
  }
  const CopperSeg& s = net.segments[static_cast<std::size_t>(item.index)];
  return {std::min(s.x1, s.x2), std::min(s.y1, s.y2), std::max(s.x1, s.x2), std::max(s.y1, s.y2)};
}

// The rip-up passes end when this many in a row found no better state than
// the best so far: the refinement then goes on from the best. Fewer save
// work on some demo boards and cost more or leave conflicts on others (2, 3
// and 5 leave interf_u unclean, 2 and 3 video too; 4 saves 6 % of the work
// on kit-dev-coldfire and costs a third more on interf_u), as the
// refinement's outcome depends on the history the later passes added.
constexpr std::int32_t kStalledPasses = 6;

// No rip-up pass starts once this share of the call's work limit (in
// percent) is spent; the refinement has the rest. Only video's passes run
// that long among the demo boards, and where they end decides whether its
// refinement clears every conflict: ending after its passes 11, 13, 15, 16,
// 18 or 21 leaves 10, 5, 0, 11, 11 or 5 conflicts, and every end but 15
// costs the whole call more work (6 % more to twice as much, for ends from
// pass 6 to 22). Its passes 0 to 14 take 33.8 % of the limit, 0 to 15
// 35.5 %, so 35 % ends them after pass 15. A tuned value and a fragile one:
// whatever changes the search's work per pass moves where video's passes
// end (a change that takes 2 % off the work of its passes 0 to 15 starts its
// pass 16; 50 % was the value before the search skipped the cells off every
// cheapest way, 45 % before it bounded them by their distance to the
// backward search's cells, 36 % before the distance was taken to the
// reached cells of each target box apart).
constexpr std::uint64_t kPassWorkPercent = 35;

// Passes 0 .. maxPasses - 1 of negotiated congestion: each rip-up pass rips
// the unrouted and incomplete nets and one net of each conflicting pair (the
// one in more conflicts; on a tie the one later in the order; a net against
// fixed copper itself), raises the history cost of the ripped net's cells
// near the other item, moves the ripped nets to the front of the order (most
// conflicts first) and searches them again. Ends after kStalledPasses passes
// in a row without a better state, with the best state seen (fewest unrouted
// nets, then fewest conflicts; the earliest on a tie), also when the work
// limit ends a rip-up pass.
RouteOutcome negotiatePasses(RoutingContext& context, std::vector<RouteNet>& nets, std::int32_t maxPasses) {
  RouteOutcome outcome;
  const std::size_t n = nets.size();
  // The first pass takes the nets in the request's order. Sorted by the
  // span of their anchors (shortest or longest first) or by their count of
  // islands (fewest or most first), the passes left 2 to 13 conflicts on
  // kit-dev-coldfire or interf_u, and kit-dev-coldfire needed 1.9 to 3 times
  // the work.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<PathCopper> copper;
  ConflictSet conflicts;
  auto unroutedCount = [&] {
    std::size_t count = 0;
    for (const RouteNet& net : nets) count += needsRouting(net) ? 1 : 0;
    return count;
  };
  PassScore bestScore;
  std::int32_t bestPass = 0;
  std::vector<NetState> best;
  for (std::int32_t pass = 0;;) {
    const float weight = passWeight(pass);
    if (pass == 0) {
      routeNetsInOrder(context, nets, order, weight);
    } else {
      if (conflicts.pairs.empty() && unroutedCount() == 0) break;
      // The rest of the call's work is left to the refinement, which moves
      // one or two nets at a time and clears far more per search than a
      // pass (see kPassWorkPercent).
      if (context.search.workLimit > 0 && context.search.work >= context.search.workLimit / 100 * kPassWorkPercent) {
        outcome.workLimitReached = true;
        outcome.passesLeftTheRest = true;
        break;
      }
      std::vector<std::size_t> position(n);
      for (std::size_t k = 0; k < n; ++k) position[order[k]] = k;
      // One net of each conflicting pair, and history near the conflict.
      // (Ripping both, or the one in fewer conflicts, leaves conflicts on
      // kit-dev-coldfire and costs it three to four times the work. Ripping
      // the one whose last search took less work, of two in as many
      // conflicts, or weighing the conflicts against that work, leaves 4
      // conflicts on kit-dev-coldfire and 6 to 15 on video, and interf_u
      // needs up to twice the work.)
      std::vector<char> rip(n, 0);
      for (const CopperConflict& pair : conflicts.pairs) {
        RoutedItemRef mine = pair.b, other = pair.a;
        if (pair.a.net >= 0) {
          const auto a = static_cast<std::size_t>(pair.a.net), b = static_cast<std::size_t>(pair.b.net);
          const bool ripA = conflicts.perNet[a] != conflicts.perNet[b] ? conflicts.perNet[a] > conflicts.perNet[b]
                                                                         : position[a] > position[b];
          if (ripA) std::swap(mine, other);
        }
        const auto r = static_cast<std::size_t>(mine.net);
        rip[r] = 1;
        raiseHistoryNear(context, nets[r], mine, other, copper);
      }
      std::vector<std::size_t> listed;
      for (const std::size_t i : order) {
        if (rip[i] != 0 || needsRouting(nets[i])) listed.push_back(i);
      }
      std::stable_sort(listed.begin(), listed.end(), [&](std::size_t a, std::size_t b) {
        return conflicts.perNet[a] > conflicts.perNet[b];
      });
      if (!listed.empty()) {
        ++outcome.ripupPassesUsed;
        // Whole nets: re-searching only the connections that hold a
        // conflict, the rest of the net's tree kept, makes each pass no
        // cheaper and the passes converge worse (kit-dev-coldfire then needs
        // a fifth more work or more, interf_u is left with conflicts).
        for (const std::size_t i : listed) ripUpNet(context.maps, nets[i]);
        std::vector<std::size_t> next = listed;
        for (const std::size_t i : order) {
          if (rip[i] == 0 && !needsRouting(nets[i])) next.push_back(i);
        }
        order = std::move(next);
      }
      std::vector<std::size_t> search;
      for (const std::size_t i : order) {
        if (!nets[i].routed) search.push_back(i);
      }
      try {
        routeNetsInOrder(context, nets, search, weight);
      } catch (const RouteWorkExceeded&) {
        // Every net was tried in the first pass: the limit ends the passes.
        outcome.workLimitReached = true;
        break;
      }
      outcome.reroutedNets += static_cast<std::int32_t>(search.size());
    }
    copper = routedCopper(context.grid, context.rules, nets);
    conflicts = findCopperConflicts(copper, nets, context.rules.clearance, context.fixed, context.grid.pitch);
    const PassScore score{unroutedCount(), conflicts.pairs.size()};
    if (pass == 0 || score < bestScore) {
      bestPass = pass;
    } else if (pass - bestPass >= kStalledPasses) {
      break;
    }
    if (pass == bestPass) {
      bestScore = score;
      best.assign(n, NetState{});
      for (std::size_t i = 0; i < n; ++i) best[i] = {nets[i].paths, nets[i].routed, nets[i].incomplete};
    }
    if (++pass >= maxPasses) break;
  }
  // Back to the best pass when a later one ended worse or was cut off.
  if (!best.empty() &&
      (outcome.workLimitReached || bestScore < PassScore{unroutedCount(), conflicts.pairs.size()})) {
    for (RouteNet& net : nets) ripUpNet(context.maps, net);
    for (std::size_t i = 0; i < n; ++i) {
      if (!best[i].routed) continue;
      nets[i].paths = std::move(best[i].paths);
      stampClearance(context.stamps, context.maps, context.grid, context.discs, nets[i]);
      nets[i].incomplete = best[i].incomplete;
    }
    conflicts = findRoutingConflicts(context, nets);
  }
  outcome.drcViolations = static_cast<std::int32_t>(conflicts.pairs.size());
  return outcome;
}

}  // namespace

bool movesForOthers(const RouteNet& net) { return net.paths.size() <= kNeighbourMaxPaths; }

RouteOutcome runRoutingPasses(RoutingContext& context, std::vector<RouteNet>& nets, std::int32_t maxPasses) {
  RouteOutcome outcome = negotiatePasses(context, nets, maxPasses);
  // Then up to a quarter as many rounds (at least one) of refinement, unless
  // the work limit itself ended the passes.
  const std::int32_t rounds =
      maxPasses > 1 && (!outcome.workLimitReached || outcome.passesLeftTheRest) ? std::max(1, maxPasses / 4) : 0;
  if (rounds == 0 || outcome.drcViolations == 0) return outcome;
  const std::size_t n = nets.size();
  const double clearance = context.rules.clearance, pitch = context.grid.pitch;
  std::vector<PathCopper> copper = routedCopper(context.grid, context.rules, nets);
  ConflictSet conflicts = findCopperConflicts(copper, nets, clearance, context.fixed, pitch);
  std::size_t unrouted = 0;
  // The work limit reached in a refinement search.
  bool cut = false;
  for (const RouteNet& net : nets) unrouted += needsRouting(net) ? 1 : 0;
  // Net i's copper changed: its copper and its pairs are found again.
  auto refresh = [&](std::size_t i) {
    copper[i] = netCopper(context.grid, context.rules, nets[i]);
    const auto net = static_cast<std::int32_t>(i);
    ConflictSet mine = findCopperConflicts(copper, nets, clearance, context.fixed, pitch, net);
    std::erase_if(conflicts.pairs, [&](const CopperConflict& c) { return c.a.net == net || c.b.net == net; });
    conflicts.pairs.insert(conflicts.pairs.end(), mine.pairs.begin(), mine.pairs.end());
    std::sort(conflicts.pairs.begin(), conflicts.pairs.end());
    countConflictsPerNet(conflicts, n);
  };
  // Where the nets' copper and anchors lie, in grid columns and rows, and
  // the boxes of the moves that made the board better so far, in order: a
  // move that failed is not searched again until such a move has changed the
  // board near it (the searches are deterministic, so it would mostly find
  // the same ways; moves kept as merely equal shift a net aside and are not
  // counted).
  const std::uint32_t planeSize = static_cast<std::uint32_t>(context.grid.nx) * static_cast<std::uint32_t>(context.grid.ny);
  const auto margin = static_cast<std::int32_t>(std::ceil(kRefineNearMm / pitch));
  // The column and row of a cell.
  const auto columns = static_cast<std::uint32_t>(context.grid.nx);
  auto columnRow = [&](std::uint64_t cell) {
    const auto inPlane = static_cast<std::uint32_t>(cell % planeSize);
    return std::pair<std::int32_t, std::int32_t>{static_cast<std::int32_t>(inPlane % columns),
                                                 static_cast<std::int32_t>(inPlane / columns)};
  };
  // A box per path and per anchor of the net.
  auto netBoxes = [&](std::size_t i, std::vector<CellBox>& boxes) {
    auto add = [&](CellBox& box, std::uint64_t cell) {
      const auto [x, y] = columnRow(cell);
      box.add(x, y);
    };
    for (const RouteAnchor& anchor : nets[i].anchors) add(boxes.emplace_back(), anchor.cell);
    for (const RoutePath& path : nets[i].paths) {
      CellBox& box = boxes.emplace_back();
      for (const std::uint32_t cell : path.cells) add(box, cell);
    }
  };
  // The boxes of each such move, old and new ways.
  std::vector<std::vector<CellBox>> keptMoves;
  // Moved nets (the second n for one net alone) -> keptMoves.size() when
  // the move last failed.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> failedAt;
  // The net whose search made the last failed move fail: the first that
  // left the board no better, or the last one searched (n: none searched).
  std::size_t squeezed = n;
  // The moves that failed since the board last changed (their nets in the
  // order searched, the weight, whether an equal board was taken) -> the net
  // that made each fail and how many nets it searched. A failed move puts
  // every net back as it was and the searches are deterministic, so the same
  // move on the same board fails the same way; the neighbour moves'
  // reorderings often come back to an order already tried (kit-dev-coldfire:
  // 8 such moves, 4 % of its work).
  std::map<std::tuple<std::vector<std::size_t>, float, bool>, std::pair<std::size_t, std::int32_t>> failedOnThisBoard;
  // Rips the moved nets, searches them in the given order and keeps their
  // new ways when the board is then better (or, with `takeEqual`, as good);
  // else puts their old ways back. True when kept. `kind` tells apart moves
  // of the same first two nets that move different others or in another
  // order, for the record of failed moves.
  auto tryMove = [&](const std::vector<std::size_t>& moved, float weight, bool takeEqual, std::size_t kind = 0) {
    const std::pair<std::size_t, std::size_t> key{moved[0], (moved.size() > 1 ? moved[1] : n) + kind * (n + 1)};
    squeezed = n;
    std::vector<CellBox> boxes;
    for (const std::size_t i : moved) netBoxes(i, boxes);
    if (const auto it = failedAt.find(key); it != failedAt.end()) {
      bool changed = false;
      for (std::size_t k = it->second; k < keptMoves.size() && !changed; ++k) {
        for (const CellBox& kept : keptMoves[k]) {
          for (CellBox near : boxes) {
            near.grow(margin);
            changed = changed || near.meets(kept);
          }
        }
      }
      if (!changed) return false;
    }
    auto tried = std::make_tuple(moved, weight, takeEqual);
    if (const auto it = failedOnThisBoard.find(tried); it != failedOnThisBoard.end() && !context.searchRepeatedMoves) {
      squeezed = it->second.first;
      outcome.searchesSaved += it->second.second;
      failedAt[key] = keptMoves.size();
      return false;
    }
    const PassScore before{unrouted, conflicts.pairs.size()};
    // A net's copper only grows as its search joins islands (addPathCopper),
    // and every pair holds one piece of it: once the pairs of its paths so
    // far, with the board as the nets before it left it, leave the board no
    // better (or worse, with `takeEqual`), the move has failed whatever the
    // rest of the search finds, and the search stops there (on video 95
    // searches stop, saving 2.3 % of the route's work; every way found is as
    // before).
    PassScore beforeNet = before;
    std::size_t searching = n, pairsSoFar = 0;
    std::set<std::uint32_t> sitesSoFar;
    struct Lost {};
    auto cannotWin = [&](const PassScore& atLeast) {
      return before < atLeast || (!takeEqual && !(atLeast < before));
    };
    if (context.stopLosingSearches) {
      context.search.afterConnection = [&](const RouteNet& net) {
        PathCopper added;
        addPathCopper(context.grid, context.rules, net, net.paths.back(), sitesSoFar, added);
        std::swap(copper[searching], added);
        pairsSoFar += findCopperConflicts(copper, nets, clearance, context.fixed, pitch,
                                          static_cast<std::int32_t>(searching)).pairs.size();
        std::swap(copper[searching], added);
        if (cannotWin({beforeNet.unrouted, beforeNet.conflicts + pairsSoFar})) throw Lost{};
      };
    }
    struct Unhook {
      PathSearchScratch& search;
      ~Unhook() { search.afterConnection = nullptr; }
    } unhook{context.search};
    std::vector<NetState> old;
    for (const std::size_t i : moved) {
      RouteNet& net = nets[i];
      old.push_back({net.paths, net.routed, net.incomplete});
      unrouted -= needsRouting(net) ? 1 : 0;
      ripUpNet(context.maps, net);
    }
    // Ripped nets have no copper, so no pairs, while the others are searched.
    for (const std::size_t i : moved) refresh(i);
    // A net searched adds only its own copper, and so only pairs and
    // unrouted nets: once the nets searched so far leave the board no better
    // (or worse, with `takeEqual`), the rest cannot bring it back and are
    // not searched.
    bool hopeless = false, lost = false;
    std::int32_t searched = 0;
    try {
      for (const std::size_t i : moved) {
        searching = i;
        beforeNet = {unrouted, conflicts.pairs.size()};
        pairsSoFar = 0;
        sitesSoFar.clear();
        try {
          routeNet(context, nets[i], weight);
        } catch (const Lost&) {
          // As the whole search would have: the move fails on this net.
          lost = true;
        }
        ++outcome.reroutedNets;
        ++searched;
        if (lost) {
          ++outcome.searchesStopped;
          hopeless = i != moved.back();
          squeezed = i;
          break;
        }
        unrouted += needsRouting(nets[i]) ? 1 : 0;
        refresh(i);
        const PassScore sofar{unrouted, conflicts.pairs.size()};
        if (i != moved.back() && cannotWin(sofar)) {
          hopeless = true;
          squeezed = i;
          break;
        }
      }
    } catch (const RouteWorkExceeded&) {
      cut = true;
    }
    const PassScore after{unrouted, conflicts.pairs.size()};
    if (!hopeless) squeezed = moved.back();
    const bool keepIt = !cut && !hopeless && !lost && (after < before || (takeEqual && !(before < after)));
    if (keepIt) {
      failedOnThisBoard.clear();
      if (after < before) {
        for (const std::size_t i : moved) netBoxes(i, boxes);
        keptMoves.push_back(std::move(boxes));
      }
      return true;
    }
    failedAt[key] = keptMoves.size();
    if (!cut) failedOnThisBoard.emplace(std::move(tried), std::pair{squeezed, searched});
    // Worse than before, or cut off by the work limit: the old ways stay.
    for (const std::size_t i : moved) ripUpNet(context.maps, nets[i]);
    for (std::size_t k = 0; k < moved.size(); ++k) {
      RouteNet& net = nets[moved[k]];
      if (!old[k].routed) continue;
      net.paths = std::move(old[k].paths);
      stampClearance(context.stamps, context.maps, context.grid, context.discs, net);
      net.incomplete = old[k].incomplete;
    }
    unrouted = before.unrouted;
    for (const std::size_t i : moved) refresh(i);
    return false;
  };
  // One round: each net in a conflict in turn, alone and then with each net
  // it still conflicts with. True when the board ends better.
  auto moveRound = [&](float weight) {
    const PassScore atStart{unrouted, conflicts.pairs.size()};
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < n; ++i) {
      if (conflicts.perNet[i] > 0) listed.push_back(i);
    }
    for (const std::size_t i : listed) {
      // Cleared meanwhile by another net's new way.
      if (conflicts.perNet[i] == 0) continue;
      tryMove({i}, weight, true);
      if (cut) break;
      // Still in conflict with other new nets: with each of them in turn the
      // two move together, each first in turn, so that one can take the way
      // the other held.
      std::vector<std::size_t> partners;
      for (const CopperConflict& pair : conflicts.pairs) {
        if (pair.a.net < 0 || pair.a.net == pair.b.net) continue;
        if (static_cast<std::size_t>(pair.a.net) == i) partners.push_back(static_cast<std::size_t>(pair.b.net));
        if (static_cast<std::size_t>(pair.b.net) == i) partners.push_back(static_cast<std::size_t>(pair.a.net));
      }
      std::sort(partners.begin(), partners.end());
      partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
      // The other order only when both join few islands. Searched anew as
      // a whole, a net of many islands moves far from the conflict, and the
      // pair's other order failed as the first had: on video, 24 such tries
      // took 7 % of the route's work and kept one move, which later moves
      // made up for. No such pair failed in its first order on interf_u or
      // kit-dev-coldfire.
      for (const std::size_t j : partners) {
        if (conflicts.perNet[i] == 0 || cut) break;
        if (!tryMove({i, j}, weight, false) && !cut && movesForOthers(nets[i]) && movesForOthers(nets[j])) {
          tryMove({j, i}, weight, false);
        }
      }
      if (cut) break;
    }
    return !cut && PassScore{unrouted, conflicts.pairs.size()} < atStart;
  };
  for (std::int32_t round = 0; round < rounds && !conflicts.pairs.empty(); ++round) {
    if (!moveRound(passWeight(maxPasses + round))) break;
  }
  // A conflict those moves leave between two new nets is mostly held in
  // place by third nets: their copper fills the gaps and via sites either of
  // the two would need to pass the other. The two then move together with
  // the nets whose new copper lies near the conflict (see kNeighbourReachesMm),
  // kept only when the board is then better. A sweep over the conflicts left
  // that lowers something is followed by one more round of the moves above
  // and another sweep; as each sweep that goes on lowers the board's count,
  // they end.
  const float lastWeight = passWeight(maxPasses + rounds);
  // Nets joining many islands (supplies) are not moved for another pair's
  // conflict: searched anew as a whole, they would move far from it and add
  // more than they clear. In a conflict of their own they move as any net.
  auto movable = [&](std::size_t k) { return movesForOthers(nets[k]); };
  while (!cut && !conflicts.pairs.empty()) {
    const PassScore atStart{unrouted, conflicts.pairs.size()};
    const std::vector<CopperConflict> left = conflicts.pairs;
    for (const CopperConflict& pair : left) {
      if (cut) break;
      if (pair.a.net < 0 || pair.a.net == pair.b.net) continue;
      // Gone meanwhile, by another move.
      if (!std::binary_search(conflicts.pairs.begin(), conflicts.pairs.end(), pair)) continue;
      const auto i = static_cast<std::size_t>(pair.a.net), j = static_cast<std::size_t>(pair.b.net);
      // Where the two items come close: the overlap of their boxes, each
      // grown by the distance their copper keeps, then by each ring's reach.
      const double keep = clearance + nets[i].trackWidth / 2 + nets[j].trackWidth / 2;
      const std::array<double, 4> boxA = itemBox(copper, pair.a), boxB = itemBox(copper, pair.b);
      CellBox close;
      close.add(worldToGridX(context.grid, std::max(boxA[0], boxB[0]) - keep),
                worldToGridY(context.grid, std::max(boxA[1], boxB[1]) - keep));
      close.add(worldToGridX(context.grid, std::min(boxA[2], boxB[2]) + keep),
                worldToGridY(context.grid, std::min(boxA[3], boxB[3]) + keep));
      // The nearest ring each net's used cells reach, in one look at them: a
      // failed move puts every net back as it was, so the rings do not
      // change while they are tried.
      std::array<CellBox, kNeighbourReachesMm.size()> rings;
      for (std::size_t ring = 0; ring < rings.size(); ++ring) {
        rings[ring] = close;
        rings[ring].grow(static_cast<std::int32_t>(std::ceil(kNeighbourReachesMm[ring] / pitch)));
      }
      std::vector<std::pair<std::size_t, std::size_t>> reached;  // (net, its nearest ring), in net order
      for (std::size_t k = 0; k < n; ++k) {
        if (k == i || k == j || !nets[k].routed || !movable(k)) continue;
        std::size_t nearest = rings.size();
        for (const std::uint32_t cell : nets[k].usedCells) {
          const auto [x, y] = columnRow(cell);
          for (std::size_t ring = 0; ring < nearest; ++ring) {
            if (rings[ring].holds(x, y)) {
              nearest = ring;
              break;
            }
          }
          if (nearest == 0) break;
        }
        if (nearest < rings.size()) reached.emplace_back(k, nearest);
      }
      bool kept = false;
      std::vector<std::size_t> tried;
      for (std::size_t ring = 0; ring < rings.size() && !kept && !cut; ++ring) {
        std::vector<std::size_t> around;
        for (const auto& [k, nearest] : reached) {
          if (nearest <= ring) around.push_back(k);
        }
        // No nets around, or the same as the nearer ring's.
        if (around.empty() || around == tried) continue;
        tried = around;
        // The two first, each first in turn, then the others in net order. A
        // net that then finds no way as good as the board had (it came too
        // late: the others took its room) goes first on the next try.
        for (std::size_t first = 0; first < 2 && !kept && !cut; ++first) {
          std::vector<std::size_t> moved{first == 0 ? i : j, first == 0 ? j : i};
          moved.insert(moved.end(), around.begin(), around.end());
          for (std::size_t attempt = 0; attempt < kNeighbourTries && !kept && !cut; ++attempt) {
            kept = tryMove(moved, lastWeight, false, 1 + ring * kNeighbourTries + attempt);
            if (kept || cut) break;
            const auto late = std::find(moved.begin(), moved.end(), squeezed);
            if (late == moved.end() || late == moved.begin()) break;
            std::rotate(moved.begin(), late, late + 1);
          }
        }
      }
    }
    if (cut || !(PassScore{unrouted, conflicts.pairs.size()} < atStart)) break;
    if (!conflicts.pairs.empty()) moveRound(lastWeight);
  }
  outcome.workLimitReached = outcome.workLimitReached || cut;
  outcome.drcViolations = static_cast<std::int32_t>(conflicts.pairs.size());
  return outcome;
}

void dropTouchingNets(RoutingContext& context, std::vector<RouteNet>& nets, RouteOutcome& outcome) {
  std::vector<PathCopper> copper = routedCopper(context.grid, context.rules, nets);
  const double pitch = context.grid.pitch;
  // No clearance: the pairs whose copper meets.
  ConflictSet touching = findCopperConflicts(copper, nets, 0.0, context.fixed, pitch);
  std::int32_t dropped = 0;
  while (!touching.pairs.empty()) {
    std::size_t worst = 0;
    for (std::size_t k = 0; k < nets.size(); ++k) {
      if (touching.perNet[k] > 0 && touching.perNet[k] >= touching.perNet[worst]) worst = k;
    }
    if (touching.perNet[worst] == 0) break;  // no new net left in a pair
    ripUpNet(context.maps, nets[worst]);
    copper[worst] = PathCopper{};
    const auto net = static_cast<std::int32_t>(worst);
    std::erase_if(touching.pairs, [&](const CopperConflict& c) { return c.a.net == net || c.b.net == net; });
    countConflictsPerNet(touching, nets.size());
    ++dropped;
  }
  if (dropped == 0) return;
  outcome.droppedNets += dropped;
  outcome.drcViolations = static_cast<std::int32_t>(
      findCopperConflicts(copper, nets, context.rules.clearance, context.fixed, pitch).pairs.size());
}

}  // namespace tesvo

