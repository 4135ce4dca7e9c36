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

namespace {

// A grid point exactly at a disc's radius (in mm) lies in it: room for the
// rounding of the distance, far below any size a board gives.
constexpr double kDiscEdgeRoom = 1e-9;
// The most grid steps a disc reaches, clamped before the cast. Radii here
// are a few millimetres over a pitch of 0.1 mm or more, and the call refuses
// reaches beyond 256 steps before any disc is made.
constexpr double kMostDiscSteps = 100000.0;

}  // namespace

DiscOffsets discOffsets(double radius, double pitch) {
  DiscOffsets offsets;
  const double reach = std::ceil(radius / pitch);
  const auto r = static_cast<std::int32_t>(std::clamp(reach, 0.0, kMostDiscSteps));
  for (std::int32_t dy = -r; dy <= r; ++dy) {
    for (std::int32_t dx = -r; dx <= r; ++dx) {
      if (radius + kDiscEdgeRoom >= std::hypot(static_cast<double>(dx), static_cast<double>(dy)) * pitch) {
        offsets.emplace_back(dx, dy);
      }
    }
  }
  return offsets;
}

DiscOffsets capsuleOffsets(double radius, double pitch, std::int32_t dx, std::int32_t dy) {
  DiscOffsets offsets;
  const double reach = std::ceil(radius / pitch);
  const auto r = static_cast<std::int32_t>(std::clamp(reach, 0.0, kMostDiscSteps));
  const double length2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
  for (std::int32_t y = std::min(0, dy) - r; y <= std::max(0, dy) + r; ++y) {
    for (std::int32_t x = std::min(0, dx) - r; x <= std::max(0, dx) + r; ++x) {
      // Distance in grid steps from (x, y) to the segment (0, 0)-(dx, dy).
      const double t = length2 > 0
                           ? std::clamp((static_cast<double>(x) * dx + static_cast<double>(y) * dy) / length2, 0.0, 1.0)
                           : 0.0;
      const double d = std::hypot(x - t * dx, y - t * dy);
      if (radius + kDiscEdgeRoom >= d * pitch) offsets.emplace_back(x, y);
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
  assignPolled(scratch.cellMark, grid.cells.size(), StampScratch::kUnmarked);
  assignPolled(scratch.siteMark, grid.viaCells.size(), StampScratch::kUnmarked);
  assignPolled(scratch.blockMark, grid.viaCells.size(), StampScratch::kUnmarked);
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

void stampClearance(StampScratch& scratch, CongestionMaps& maps, const RoutingGrid& grid, const ClearanceDiscs& discs,
                    RouteNet& net) {
  scratch.generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(scratch.generation) + 1u);
  if (scratch.generation == StampScratch::kUnmarked) {
    std::fill(scratch.cellMark.begin(), scratch.cellMark.end(), StampScratch::kUnmarked);
    std::fill(scratch.siteMark.begin(), scratch.siteMark.end(), StampScratch::kUnmarked);
    std::fill(scratch.blockMark.begin(), scratch.blockMark.end(), StampScratch::kUnmarked);
    scratch.generation = StampScratch::kUnmarked + 1;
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
    trackCapsule[static_cast<std::size_t>(d)] =
        capsuleOffsets(trackDiscRadius(discs, net.trackWidth), grid.pitch, dx, dy);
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
    const std::uint32_t site =
        static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) + static_cast<std::uint32_t>(x);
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

// Rises by the same step each pass, so that a net pays more for each
// other net's clearance the longer the conflicts last; faster or slower
// rises left conflicts or cost far more work (bench/autoroute/TUNING.md).
constexpr float kFirstPassWeight = 1.0f;
constexpr float kPassWeightStep = 2.5f;

float passWeight(std::int32_t pass) { return kPassWeightStep * static_cast<float>(pass) + kFirstPassWeight; }

namespace {

// The work counted for stamping one cell of a found path: its discs hold
// some tens of grid points at the usual pitches, each stamped on its own.
// The work limit and the passes' share of it (kPassWorkPercent) are measured
// with it.
constexpr std::uint64_t kStampWorkPerPathCell = 64;

// One search of the net; a success stamps it, and a success that left a
// terminal island apart marks it incomplete.
void routeNet(RoutingContext& context, RouteNet& net, float weight) {
  if (findGridPath(context.search, context.grid, context.maps, net, weight)) {
    std::uint64_t pathCells = 0;
    for (const RoutePath& path : net.paths) pathCells += path.cells.size();
    countRouteWork(context.search, pathCells * kStampWorkPerPathCell);
    stampClearance(context.stamps, context.maps, context.grid, context.discs, net);
    net.incomplete = static_cast<std::int64_t>(net.paths.size()) + 1 < net.terminalIslands;
  } else {
    net.routed = false;
    net.incomplete = false;
  }
}

bool needsRouting(const RouteNet& net) { return !net.routed || net.incomplete; }

std::size_t countUnrouted(const std::vector<RouteNet>& nets) {
  std::size_t count = 0;
  for (const RouteNet& net : nets) count += needsRouting(net) ? 1 : 0;
  return count;
}

// How good the state after a pass is: fewer unrouted nets, then fewer
// conflicts.
struct PassScore {
  std::size_t unrouted = 0, conflicts = 0;
  bool operator<(const PassScore& o) const {
    return unrouted != o.unrouted ? unrouted < o.unrouted : conflicts < o.conflicts;
  }
};

// A net's ways as a search left them, to be put back when what came after
// ended worse.
struct NetState {
  std::vector<RoutePath> paths;
  bool routed = false, incomplete = false;
};

NetState saveState(const RouteNet& net) { return {net.paths, net.routed, net.incomplete}; }

// Puts a saved state back on a ripped-up net and stamps it; a net saved
// unrouted stays ripped up.
void putBack(RoutingContext& context, RouteNet& net, NetState&& state) {
  if (!state.routed) return;
  net.paths = std::move(state.paths);
  stampClearance(context.stamps, context.maps, context.grid, context.discs, net);
  net.incomplete = state.incomplete;
}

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

// How a search that the work limit may end did end. Past the first pass the
// limit is one more way for the passes to end, not a failure of the call:
// the searches below turn it into this value, and the state kept says what
// stays.
enum class SearchEnd { finished, workLimit };

SearchEnd routeNetWithinLimit(RoutingContext& context, RouteNet& net, float weight) {
  try {
    routeNet(context, net, weight);
  } catch (const RouteWorkExceeded&) {
    return SearchEnd::workLimit;
  }
  return SearchEnd::finished;
}

SearchEnd routeNetsWithinLimit(RoutingContext& context, std::vector<RouteNet>& nets,
                               const std::vector<std::size_t>& list, float weight) {
  for (const std::size_t i : list) {
    if (routeNetWithinLimit(context, nets[i], weight) == SearchEnd::workLimit) return SearchEnd::workLimit;
  }
  return SearchEnd::finished;
}

// The rip-up passes end when this many in a row found no better state than
// the best so far: the refinement then goes on from the best. Not fewer:
// the refinement's outcome depends on the history the later passes added
// (values tried: bench/autoroute/TUNING.md).
constexpr std::int32_t kStalledPasses = 6;

// No rip-up pass starts once this share of the call's work limit (in
// percent) is spent; the refinement, which clears far more per search, has
// the rest. Tuned on video, the only demo board whose passes run that long,
// and fragile: whatever changes the search's work per pass moves where its
// passes end, and with it whether its refinement clears every conflict
// (the ends tried and the earlier values: bench/autoroute/TUNING.md).
constexpr std::uint64_t kPassWorkPercent = 35;

// Passes 0 .. maxPasses - 1 of negotiated congestion: each rip-up pass rips
// the unrouted and incomplete nets and one net of each conflicting pair (see
// ripsFirst), raises the history cost of the ripped net's cells near the
// other item, moves the ripped nets to the front of the order (most
// conflicts first) and searches them again. Ends after kStalledPasses passes
// in a row without a better state, with the best state seen (fewest unrouted
// nets, then fewest conflicts; the earliest on a tie), also when the work
// limit ends a rip-up pass.
class NegotiatedPasses {
 public:
  NegotiatedPasses(RoutingContext& context, std::vector<RouteNet>& nets);
  RouteOutcome run(std::int32_t maxPasses);

 private:
  bool clean() const { return conflicts_.pairs.empty() && countUnrouted(nets_) == 0; }
  bool workShareSpent() const;
  std::vector<char> chooseRipUps();
  bool ripsFirst(std::size_t a, std::size_t b, const std::vector<std::size_t>& position) const;
  void ripAndReorder(const std::vector<char>& rip);
  SearchEnd ripUpPass(std::int32_t pass);
  void measure();
  bool keepIfBest(std::int32_t pass);
  void returnToBest();

  RoutingContext& context_;
  std::vector<RouteNet>& nets_;
  const std::size_t n_;
  RouteOutcome outcome_;
  // The order the nets are searched in. The first pass takes the request's
  // order: the sorted orders tried left conflicts or cost more
  // (bench/autoroute/TUNING.md).
  std::vector<std::size_t> order_;
  std::vector<PathCopper> copper_;
  ConflictSet conflicts_;
  PassScore bestScore_;
  std::int32_t bestPass_ = 0;
  std::vector<NetState> best_;
};

NegotiatedPasses::NegotiatedPasses(RoutingContext& context, std::vector<RouteNet>& nets)
    : context_(context), nets_(nets), n_(nets.size()), order_(nets.size()) {
  for (std::size_t i = 0; i < n_; ++i) order_[i] = i;
}

RouteOutcome NegotiatedPasses::run(std::int32_t maxPasses) {
  // Every net is tried once: the work limit reached here ends the call.
  routeNetsInOrder(context_, nets_, order_, passWeight(0));
  measure();
  keepIfBest(0);
  for (std::int32_t pass = 1; pass < maxPasses; ++pass) {
    if (clean()) break;
    // The rest of the call's work is left to the refinement, which moves
    // one or two nets at a time and clears far more per search than a
    // pass (see kPassWorkPercent).
    if (workShareSpent()) {
      outcome_.workLimitReached = true;
      outcome_.passesLeftTheRest = true;
      break;
    }
    if (ripUpPass(pass) == SearchEnd::workLimit) {
      // Every net was tried in the first pass: the limit ends the passes.
      outcome_.workLimitReached = true;
      break;
    }
    measure();
    if (!keepIfBest(pass)) break;
  }
  returnToBest();
  outcome_.drcViolations = static_cast<std::int32_t>(conflicts_.pairs.size());
  return outcome_;
}

bool NegotiatedPasses::workShareSpent() const {
  const PathSearchScratch& search = context_.search;
  return search.workLimit > 0 && search.work >= search.workLimit / 100 * kPassWorkPercent;
}

// Of a pair of new nets in conflict, whether `a` is the one ripped up: the
// one in more conflicts, on a tie the one later in the order. One net only,
// so that the other keeps its way and the pair settles; the other choices
// tried left conflicts or cost more (bench/autoroute/TUNING.md).
bool NegotiatedPasses::ripsFirst(std::size_t a, std::size_t b, const std::vector<std::size_t>& position) const {
  const std::vector<std::int32_t>& perNet = conflicts_.perNet;
  return perNet[a] != perNet[b] ? perNet[a] > perNet[b] : position[a] > position[b];
}

// One net of each conflicting pair (a net against fixed copper itself), with
// history raised near the conflict; per net, whether it is ripped.
std::vector<char> NegotiatedPasses::chooseRipUps() {
  std::vector<std::size_t> position(n_);
  for (std::size_t k = 0; k < n_; ++k) position[order_[k]] = k;
  std::vector<char> rip(n_, 0);
  for (const CopperConflict& pair : conflicts_.pairs) {
    // Fixed copper (net -1) sorts first in a pair: the new net is ripped.
    RoutedItemRef mine = pair.b, other = pair.a;
    if (pair.a.net >= 0 &&
        ripsFirst(static_cast<std::size_t>(pair.a.net), static_cast<std::size_t>(pair.b.net), position)) {
      std::swap(mine, other);
    }
    const auto r = static_cast<std::size_t>(mine.net);
    rip[r] = 1;
    raiseHistoryNear(context_, nets_[r], mine, other, copper_);
  }
  return rip;
}

// Rips up the chosen nets and those unrouted or incomplete, and moves them to
// the front of the order, most conflicts first. Whole nets: re-searching only
// the connections that hold a conflict makes a pass no cheaper and the
// passes converge worse (bench/autoroute/TUNING.md).
void NegotiatedPasses::ripAndReorder(const std::vector<char>& rip) {
  std::vector<std::size_t> listed;
  for (const std::size_t i : order_) {
    if (rip[i] != 0 || needsRouting(nets_[i])) listed.push_back(i);
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [&](std::size_t a, std::size_t b) { return conflicts_.perNet[a] > conflicts_.perNet[b]; });
  if (listed.empty()) return;
  ++outcome_.ripupPassesUsed;
  for (const std::size_t i : listed) ripUpNet(context_.maps, nets_[i]);
  std::vector<std::size_t> next = listed;
  for (const std::size_t i : order_) {
    if (rip[i] == 0 && !needsRouting(nets_[i])) next.push_back(i);
  }
  order_ = std::move(next);
}

// A rip-up pass: the choice, the rip-up and the searches of every net not
// routed, in the new order.
SearchEnd NegotiatedPasses::ripUpPass(std::int32_t pass) {
  ripAndReorder(chooseRipUps());
  std::vector<std::size_t> search;
  for (const std::size_t i : order_) {
    if (!nets_[i].routed) search.push_back(i);
  }
  if (routeNetsWithinLimit(context_, nets_, search, passWeight(pass)) == SearchEnd::workLimit) {
    return SearchEnd::workLimit;
  }
  outcome_.reroutedNets += static_cast<std::int32_t>(search.size());
  return SearchEnd::finished;
}

void NegotiatedPasses::measure() {
  copper_ = routedCopper(context_.grid, context_.rules, nets_);
  conflicts_ = findCopperConflicts(copper_, nets_, context_.rules.clearance, context_.fixed, context_.grid.pitch);
}

// Keeps the state after the pass when it is the best so far (pass 0 always
// is). False once kStalledPasses passes in a row found none better.
bool NegotiatedPasses::keepIfBest(std::int32_t pass) {
  const PassScore score{countUnrouted(nets_), conflicts_.pairs.size()};
  if (pass == 0 || score < bestScore_) {
    bestPass_ = pass;
    bestScore_ = score;
    best_.assign(n_, NetState{});
    for (std::size_t i = 0; i < n_; ++i) best_[i] = saveState(nets_[i]);
    return true;
  }
  return pass - bestPass_ < kStalledPasses;
}

// Back to the best pass when a later one ended worse or was cut off.
void NegotiatedPasses::returnToBest() {
  if (best_.empty() ||
      !(outcome_.workLimitReached || bestScore_ < PassScore{countUnrouted(nets_), conflicts_.pairs.size()})) {
    return;
  }
  for (RouteNet& net : nets_) ripUpNet(context_.maps, net);
  for (std::size_t i = 0; i < n_; ++i) putBack(context_, nets_[i], std::move(best_[i]));
  conflicts_ = findRoutingConflicts(context_, nets_);
}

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

// The refinement after the passes: rounds that move one conflicting net at a
// time (and then with each net it still conflicts with), then sweeps that
// move a conflicting pair with the nets around it, each move kept only when
// the board is then no worse (a lone net) or better (a group). See
// runRoutingPasses in route_passes.h.
class Refinement {
 public:
  Refinement(RoutingContext& context, std::vector<RouteNet>& nets, RouteOutcome& outcome);
  Refinement(const Refinement&) = delete;
  Refinement& operator=(const Refinement&) = delete;
  void run(std::int32_t rounds, std::int32_t maxPasses);

 private:
  // How a move ended. `squeezed` is the net whose search made a failed move
  // fail: the first that left the board no better, or the last one searched
  // (noNet(): none searched).
  struct MoveResult {
    bool kept = false;
    std::size_t squeezed = 0;
  };
  // How the searches of a move's nets ended: `hopeless` when a net before
  // the last already left the board unable to win, `stopped` when a search
  // was stopped for that (see keepsHope), `cut` when the work limit ended
  // one.
  struct MoveSearches {
    bool hopeless = false, stopped = false, cut = false;
    std::int32_t searched = 0;
    std::size_t squeezed = 0;
  };
  using MoveKey = std::pair<std::size_t, std::size_t>;
  using TriedMove = std::tuple<std::vector<std::size_t>, float, bool>;

  PassScore score() const { return {unrouted_, conflicts_.pairs.size()}; }
  // An index past the last net: no net.
  std::size_t noNet() const { return n_; }
  void refresh(std::size_t i);
  std::pair<std::int32_t, std::int32_t> columnRow(std::uint64_t cell) const;
  void addNetBoxes(std::size_t i, std::vector<CellBox>& boxes) const;
  bool changedNearSince(std::size_t since, const std::vector<CellBox>& boxes) const;
  MoveResult tryMove(const std::vector<std::size_t>& moved, float weight, bool takeEqual, std::size_t kind = 0);
  std::vector<NetState> ripUpMoved(const std::vector<std::size_t>& moved);
  MoveSearches searchMoved(const std::vector<std::size_t>& moved, float weight, bool takeEqual,
                           const PassScore& before);
  bool keepsHope(const RouteNet& net);
  void putBackMoved(const std::vector<std::size_t>& moved, std::vector<NetState>& old, std::size_t unrouted);
  bool moveRound(float weight);
  std::vector<std::size_t> partnersOf(std::size_t i) const;
  bool neighbourSweep(float weight);
  void moveWithNeighbours(const CopperConflict& pair, float weight);
  std::vector<std::pair<std::size_t, std::size_t>> netsNear(
      std::size_t i, std::size_t j, const std::array<CellBox, kNeighbourReachesMm.size()>& rings) const;

  RoutingContext& context_;
  std::vector<RouteNet>& nets_;
  RouteOutcome& outcome_;
  const std::size_t n_;
  const double clearance_, pitch_;
  std::vector<PathCopper> copper_;
  ConflictSet conflicts_;
  std::size_t unrouted_ = 0;
  // The work limit reached in a refinement search: nothing more is moved.
  bool cut_ = false;
  // Where the nets' copper and anchors lie, in grid columns and rows, and
  // the boxes of the moves that made the board better so far, in order: a
  // move that failed is not searched again until such a move has changed the
  // board near it (the searches are deterministic, so it would mostly find
  // the same ways; moves kept as merely equal shift a net aside and are not
  // counted).
  const std::uint32_t planeSize_, columns_;
  const std::int32_t margin_;
  // The boxes of each such move, old and new ways.
  std::vector<std::vector<CellBox>> keptMoves_;
  // Moved nets (the second noNet() for one net alone) -> keptMoves_.size()
  // when the move last failed.
  std::map<MoveKey, std::size_t> failedAt_;
  // The moves that failed since the board last changed (their nets in the
  // order searched, the weight, whether an equal board was taken) -> the net
  // that made each fail and how many nets it searched. A failed move puts
  // every net back as it was and the searches are deterministic, so the same
  // move on the same board fails the same way; the neighbour moves'
  // reorderings often come back to an order already tried.
  std::map<TriedMove, std::pair<std::size_t, std::int32_t>> failedOnThisBoard_;
  // The move being searched, for keepsHope: the score it must beat, whether
  // an equal one wins, the net searched, the score before that net's search,
  // the pairs and via sites of its paths so far, and whether keepsHope
  // stopped its search.
  PassScore moveBefore_;
  bool takeEqual_ = false;
  std::size_t searching_ = 0;
  PassScore beforeNet_;
  std::size_t pairsSoFar_ = 0;
  std::set<std::uint32_t> sitesSoFar_;
  bool stopped_ = false;
};

Refinement::Refinement(RoutingContext& context, std::vector<RouteNet>& nets, RouteOutcome& outcome)
    : context_(context),
      nets_(nets),
      outcome_(outcome),
      n_(nets.size()),
      clearance_(context.rules.clearance),
      pitch_(context.grid.pitch),
      copper_(routedCopper(context.grid, context.rules, nets)),
      conflicts_(findCopperConflicts(copper_, nets, clearance_, context.fixed, pitch_)),
      unrouted_(countUnrouted(nets)),
      planeSize_(static_cast<std::uint32_t>(context.grid.nx) * static_cast<std::uint32_t>(context.grid.ny)),
      columns_(static_cast<std::uint32_t>(context.grid.nx)),
      margin_(static_cast<std::int32_t>(std::ceil(kRefineNearMm / pitch_))) {}

void Refinement::run(std::int32_t rounds, std::int32_t maxPasses) {
  for (std::int32_t round = 0; round < rounds && !conflicts_.pairs.empty(); ++round) {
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
  while (!cut_ && !conflicts_.pairs.empty()) {
    if (!neighbourSweep(lastWeight)) break;
    if (!conflicts_.pairs.empty()) moveRound(lastWeight);
  }
  outcome_.workLimitReached = outcome_.workLimitReached || cut_;
  outcome_.drcViolations = static_cast<std::int32_t>(conflicts_.pairs.size());
}

// Net i's copper changed: its copper and its pairs are found again.
void Refinement::refresh(std::size_t i) {
  copper_[i] = netCopper(context_.grid, context_.rules, nets_[i]);
  const auto net = static_cast<std::int32_t>(i);
  ConflictSet mine = findCopperConflicts(copper_, nets_, clearance_, context_.fixed, pitch_, net);
  std::erase_if(conflicts_.pairs, [&](const CopperConflict& c) { return c.a.net == net || c.b.net == net; });
  conflicts_.pairs.insert(conflicts_.pairs.end(), mine.pairs.begin(), mine.pairs.end());
  std::sort(conflicts_.pairs.begin(), conflicts_.pairs.end());
  countConflictsPerNet(conflicts_, n_);
}

// The column and row of a cell.
std::pair<std::int32_t, std::int32_t> Refinement::columnRow(std::uint64_t cell) const {
  const auto inPlane = static_cast<std::uint32_t>(cell % planeSize_);
  return {static_cast<std::int32_t>(inPlane % columns_), static_cast<std::int32_t>(inPlane / columns_)};
}

// A box per path and per anchor of the net.
void Refinement::addNetBoxes(std::size_t i, std::vector<CellBox>& boxes) const {
  auto add = [&](CellBox& box, std::uint64_t cell) {
    const auto [x, y] = columnRow(cell);
    box.add(x, y);
  };
  for (const RouteAnchor& anchor : nets_[i].anchors) add(boxes.emplace_back(), anchor.cell);
  for (const RoutePath& path : nets_[i].paths) {
    CellBox& box = boxes.emplace_back();
    for (const std::uint32_t cell : path.cells) add(box, cell);
  }
}

// Whether a move kept since the `since`-th changed the board near the boxes.
bool Refinement::changedNearSince(std::size_t since, const std::vector<CellBox>& boxes) const {
  for (std::size_t k = since; k < keptMoves_.size(); ++k) {
    for (const CellBox& kept : keptMoves_[k]) {
      for (CellBox near : boxes) {
        near.grow(margin_);
        if (near.meets(kept)) return true;
      }
    }
  }
  return false;
}

// Rips the moved nets, searches them in the given order and keeps their new
// ways when the board is then better (or, with `takeEqual`, as good); else
// puts their old ways back. `kind` tells apart moves of the same first two
// nets that move different others or in another order, for the record of
// failed moves.
Refinement::MoveResult Refinement::tryMove(const std::vector<std::size_t>& moved, float weight, bool takeEqual,
                                           std::size_t kind) {
  const MoveKey key{moved[0], (moved.size() > 1 ? moved[1] : noNet()) + kind * (noNet() + 1)};
  std::vector<CellBox> boxes;
  for (const std::size_t i : moved) addNetBoxes(i, boxes);
  if (const auto it = failedAt_.find(key); it != failedAt_.end() && !changedNearSince(it->second, boxes)) {
    return {false, noNet()};
  }
  TriedMove tried{moved, weight, takeEqual};
  if (const auto it = failedOnThisBoard_.find(tried); it != failedOnThisBoard_.end() && !context_.searchRepeatedMoves) {
    outcome_.searchesSaved += it->second.second;
    failedAt_[key] = keptMoves_.size();
    return {false, it->second.first};
  }
  const PassScore before = score();
  std::vector<NetState> old = ripUpMoved(moved);
  const MoveSearches searches = searchMoved(moved, weight, takeEqual, before);
  const PassScore after = score();
  const bool wins = after < before || (takeEqual && !(before < after));
  if (!searches.cut && !searches.hopeless && !searches.stopped && wins) {
    failedOnThisBoard_.clear();
    if (after < before) {
      for (const std::size_t i : moved) addNetBoxes(i, boxes);
      keptMoves_.push_back(std::move(boxes));
    }
    return {true, searches.squeezed};
  }
  failedAt_[key] = keptMoves_.size();
  if (!searches.cut) failedOnThisBoard_.emplace(std::move(tried), std::pair{searches.squeezed, searches.searched});
  // Worse than before, or cut off by the work limit: the old ways stay.
  putBackMoved(moved, old, before.unrouted);
  return {false, searches.squeezed};
}

// Saves and rips up the moved nets. Ripped nets have no copper, so no pairs,
// while the others are searched.
std::vector<NetState> Refinement::ripUpMoved(const std::vector<std::size_t>& moved) {
  std::vector<NetState> old;
  for (const std::size_t i : moved) {
    RouteNet& net = nets_[i];
    old.push_back(saveState(net));
    unrouted_ -= needsRouting(net) ? 1 : 0;
    ripUpNet(context_.maps, net);
  }
  for (const std::size_t i : moved) refresh(i);
  return old;
}

// Whether a board at least as bad as `atLeast` can no longer end better than
// `before` (or as good, with `takeEqual`).
bool cannotWin(const PassScore& before, bool takeEqual, const PassScore& atLeast) {
  return before < atLeast || (!takeEqual && !(atLeast < before));
}

// Searches the moved nets in order. A net searched adds only its own copper,
// and so only pairs and unrouted nets: once the nets searched so far leave
// the board no better (or worse, with `takeEqual`), the rest cannot bring it
// back and are not searched.
Refinement::MoveSearches Refinement::searchMoved(const std::vector<std::size_t>& moved, float weight, bool takeEqual,
                                                 const PassScore& before) {
  MoveSearches result;
  moveBefore_ = before;
  takeEqual_ = takeEqual;
  if (context_.stopLosingSearches) {
    context_.search.afterConnection = [this](const RouteNet& net) { return keepsHope(net); };
  }
  // Whatever ends the searches, the next search of the call is not watched.
  struct Unhook {
    PathSearchScratch& search;
    ~Unhook() { search.afterConnection = nullptr; }
  } unhook{context_.search};
  for (const std::size_t i : moved) {
    searching_ = i;
    beforeNet_ = score();
    pairsSoFar_ = 0;
    sitesSoFar_.clear();
    stopped_ = false;
    if (routeNetWithinLimit(context_, nets_[i], weight) == SearchEnd::workLimit) {
      result.cut = true;
      cut_ = true;
      break;
    }
    ++outcome_.reroutedNets;
    ++result.searched;
    if (stopped_) {
      // As the whole search would have: the move fails on this net.
      result.stopped = true;
      ++outcome_.searchesStopped;
      result.hopeless = i != moved.back();
      result.squeezed = i;
      break;
    }
    unrouted_ += needsRouting(nets_[i]) ? 1 : 0;
    refresh(i);
    if (i != moved.back() && cannotWin(before, takeEqual, score())) {
      result.hopeless = true;
      result.squeezed = i;
      break;
    }
  }
  if (!result.hopeless) result.squeezed = moved.back();
  return result;
}

// Called each time the net searched has joined one more island. A net's
// copper only grows as its search joins islands (addPathCopper), and every
// pair holds one piece of it: once the pairs of its paths so far, with the
// board as the nets before it left it, leave the board no better (or worse,
// with takeEqual_), the move has failed whatever the rest of the search
// finds, and the search stops there: every way kept is as before, with less
// work.
bool Refinement::keepsHope(const RouteNet& net) {
  PathCopper added;
  addPathCopper(context_.grid, context_.rules, net, net.paths.back(), sitesSoFar_, added);
  std::swap(copper_[searching_], added);
  pairsSoFar_ +=
      findCopperConflicts(copper_, nets_, clearance_, context_.fixed, pitch_, static_cast<std::int32_t>(searching_))
          .pairs.size();
  std::swap(copper_[searching_], added);
  stopped_ = cannotWin(moveBefore_, takeEqual_, {beforeNet_.unrouted, beforeNet_.conflicts + pairsSoFar_});
  return !stopped_;
}

// Rips up the moved nets' new ways and puts the old ones back.
void Refinement::putBackMoved(const std::vector<std::size_t>& moved, std::vector<NetState>& old, std::size_t unrouted) {
  for (const std::size_t i : moved) ripUpNet(context_.maps, nets_[i]);
  for (std::size_t k = 0; k < moved.size(); ++k) putBack(context_, nets_[moved[k]], std::move(old[k]));
  unrouted_ = unrouted;
  for (const std::size_t i : moved) refresh(i);
}

// One round: each net in a conflict in turn, alone and then with each net it
// still conflicts with. True when the board ends better.
bool Refinement::moveRound(float weight) {
  const PassScore atStart = score();
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < n_; ++i) {
    if (conflicts_.perNet[i] > 0) listed.push_back(i);
  }
  for (const std::size_t i : listed) {
    // Cleared meanwhile by another net's new way.
    if (conflicts_.perNet[i] == 0) continue;
    tryMove({i}, weight, true);
    if (cut_) break;
    // Still in conflict with other new nets: with each of them in turn the
    // two move together, each first in turn, so that one can take the way
    // the other held. The other order only when both join few islands:
    // searched anew as a whole, a net of many islands moves far from the
    // conflict, and the other order fails as the first did.
    for (const std::size_t j : partnersOf(i)) {
      if (conflicts_.perNet[i] == 0 || cut_) break;
      if (!tryMove({i, j}, weight, false).kept && !cut_ && movesForOthers(nets_[i]) && movesForOthers(nets_[j])) {
        tryMove({j, i}, weight, false);
      }
    }
    if (cut_) break;
  }
  return !cut_ && score() < atStart;
}

// The new nets net i is in conflict with, in net order.
std::vector<std::size_t> Refinement::partnersOf(std::size_t i) const {
  std::vector<std::size_t> partners;
  for (const CopperConflict& pair : conflicts_.pairs) {
    if (pair.a.net < 0 || pair.a.net == pair.b.net) continue;
    if (static_cast<std::size_t>(pair.a.net) == i) partners.push_back(static_cast<std::size_t>(pair.b.net));
    if (static_cast<std::size_t>(pair.b.net) == i) partners.push_back(static_cast<std::size_t>(pair.a.net));
  }
  std::sort(partners.begin(), partners.end());
  partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
  return partners;
}

// Each conflict between two new nets left at its start moves with the nets
// around it. True when the board ends better (and the work limit was not
// reached).
bool Refinement::neighbourSweep(float weight) {
  const PassScore atStart = score();
  const std::vector<CopperConflict> left = conflicts_.pairs;
  for (const CopperConflict& pair : left) {
    if (cut_) break;
    if (pair.a.net < 0 || pair.a.net == pair.b.net) continue;
    // Gone meanwhile, by another move.
    if (!std::binary_search(conflicts_.pairs.begin(), conflicts_.pairs.end(), pair)) continue;
    moveWithNeighbours(pair, weight);
  }
  return !cut_ && score() < atStart;
}

// Moves a conflicting pair of new nets with the nets near where the two come
// close, ring by ring, until a move is kept.
void Refinement::moveWithNeighbours(const CopperConflict& pair, float weight) {
  const auto i = static_cast<std::size_t>(pair.a.net), j = static_cast<std::size_t>(pair.b.net);
  // Where the two items come close: the overlap of their boxes, each
  // grown by the distance their copper keeps, then by each ring's reach.
  const double keep = clearance_ + nets_[i].trackWidth / 2 + nets_[j].trackWidth / 2;
  const std::array<double, 4> boxA = itemBox(copper_, pair.a), boxB = itemBox(copper_, pair.b);
  CellBox close;
  close.add(worldToGridX(context_.grid, std::max(boxA[0], boxB[0]) - keep),
            worldToGridY(context_.grid, std::max(boxA[1], boxB[1]) - keep));
  close.add(worldToGridX(context_.grid, std::min(boxA[2], boxB[2]) + keep),
            worldToGridY(context_.grid, std::min(boxA[3], boxB[3]) + keep));
  std::array<CellBox, kNeighbourReachesMm.size()> rings;
  for (std::size_t ring = 0; ring < rings.size(); ++ring) {
    rings[ring] = close;
    rings[ring].grow(static_cast<std::int32_t>(std::ceil(kNeighbourReachesMm[ring] / pitch_)));
  }
  // A failed move puts every net back as it was, so the rings each net
  // reaches do not change while they are tried.
  const std::vector<std::pair<std::size_t, std::size_t>> reached = netsNear(i, j, rings);
  bool kept = false;
  std::vector<std::size_t> tried;
  for (std::size_t ring = 0; ring < rings.size() && !kept && !cut_; ++ring) {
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
    for (std::size_t first = 0; first < 2 && !kept && !cut_; ++first) {
      std::vector<std::size_t> moved{first == 0 ? i : j, first == 0 ? j : i};
      moved.insert(moved.end(), around.begin(), around.end());
      for (std::size_t attempt = 0; attempt < kNeighbourTries && !kept && !cut_; ++attempt) {
        const MoveResult result = tryMove(moved, weight, false, 1 + ring * kNeighbourTries + attempt);
        kept = result.kept;
        if (kept || cut_) break;
        const auto late = std::find(moved.begin(), moved.end(), result.squeezed);
        if (late == moved.end() || late == moved.begin()) break;
        std::rotate(moved.begin(), late, late + 1);
      }
    }
  }
}

// The routed nets other than i and j that may move for others
// (movesForOthers), with the nearest ring their used cells reach, in net
// order. Nets joining many islands (supplies) are not moved for another
// pair's conflict: searched anew as a whole, they would move far from it and
// add more than they clear. In a conflict of their own they move as any net.
std::vector<std::pair<std::size_t, std::size_t>> Refinement::netsNear(
    std::size_t i, std::size_t j, const std::array<CellBox, kNeighbourReachesMm.size()>& rings) const {
  std::vector<std::pair<std::size_t, std::size_t>> reached;
  for (std::size_t k = 0; k < n_; ++k) {
    if (k == i || k == j || !nets_[k].routed || !movesForOthers(nets_[k])) continue;
    std::size_t nearest = rings.size();
    for (const std::uint32_t cell : nets_[k].usedCells) {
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
  return reached;
}

// Refinement rounds after maxPasses passes: a quarter as many (at least
// one), none after a single pass or when the work limit itself ended the
// passes.
std::int32_t refinementRounds(std::int32_t maxPasses, const RouteOutcome& passes) {
  const bool limitEnded = passes.workLimitReached && !passes.passesLeftTheRest;
  return maxPasses > 1 && !limitEnded ? std::max(1, maxPasses / 4) : 0;
}

}  // namespace

bool movesForOthers(const RouteNet& net) { return net.paths.size() <= kNeighbourMaxPaths; }

RouteOutcome runRoutingPasses(RoutingContext& context, std::vector<RouteNet>& nets, std::int32_t maxPasses) {
  RouteOutcome outcome = NegotiatedPasses(context, nets).run(maxPasses);
  const std::int32_t rounds = refinementRounds(maxPasses, outcome);
  if (rounds == 0 || outcome.drcViolations == 0) return outcome;
  Refinement(context, nets, outcome).run(rounds, maxPasses);
  return outcome;
}

namespace {

// Copper closer than this (beyond the items' own widths) touches: items that
// just meet are a short too.
constexpr double kTouchingGap = 2 * kClearanceTolerance;

// Where each path's pieces end in its net's new copper (a path's pieces
// follow those of the paths before it).
struct PathEnds {
  std::vector<std::size_t> segments, vias;
};

// The new copper of a net, as netCopper, path by path.
PathCopper copperByPath(const RoutingContext& context, const RouteNet& net, PathEnds& ends) {
  PathCopper out;
  ends = PathEnds{};
  if (!net.routed) return out;
  std::set<std::uint32_t> sites;
  for (const RoutePath& path : net.paths) {
    addPathCopper(context.grid, context.rules, net, path, sites, out);
    ends.segments.push_back(out.segments.size());
    ends.vias.push_back(out.vias.size());
  }
  return out;
}

// The path of its net an item of new copper belongs to.
std::size_t pathOfItem(const PathEnds& ends, const RoutedItemRef& item) {
  const std::vector<std::size_t>& end = item.kind == RoutedItemRef::via ? ends.vias : ends.segments;
  return static_cast<std::size_t>(std::upper_bound(end.begin(), end.end(), static_cast<std::size_t>(item.index)) -
                                  end.begin());
}

}  // namespace

void dropTouchingNets(RoutingContext& context, std::vector<RouteNet>& nets, RouteOutcome& outcome) {
  const double pitch = context.grid.pitch;
  std::vector<PathEnds> ends(nets.size());
  std::vector<PathCopper> copper(nets.size());
  for (std::size_t n = 0; n < nets.size(); ++n) copper[n] = copperByPath(context, nets[n], ends[n]);
  ConflictSet touching = findCopperConflicts(copper, nets, kTouchingGap, context.fixed, pitch);
  std::set<std::int32_t> netsCut;
  std::int32_t dropped = 0;
  while (!touching.pairs.empty()) {
    // Contacts per connection (net, path); the most, on a tie the later.
    std::map<std::pair<std::int32_t, std::size_t>, std::int32_t> contacts;
    for (const CopperConflict& c : touching.pairs) {
      for (const RoutedItemRef& item : {c.a, c.b}) {
        if (item.kind == RoutedItemRef::fixed) continue;
        ++contacts[{item.net, pathOfItem(ends[static_cast<std::size_t>(item.net)], item)}];
      }
    }
    if (contacts.empty()) break;  // no new copper left in a pair
    auto worst = contacts.begin();
    for (auto it = contacts.begin(); it != contacts.end(); ++it) {
      if (it->second >= worst->second) worst = it;
    }
    const auto [net, path] = worst->first;
    RouteNet& cut = nets[static_cast<std::size_t>(net)];
    if (path >= cut.paths.size()) break;  // cannot happen: every item lies in a path
    cut.paths.erase(cut.paths.begin() + static_cast<std::ptrdiff_t>(path));
    if (cut.paths.empty()) {
      cut.routed = false;
      cut.incomplete = false;
    } else {
      cut.incomplete = true;
    }
    copper[static_cast<std::size_t>(net)] = copperByPath(context, cut, ends[static_cast<std::size_t>(net)]);
    // The net's pairs anew (its items are numbered anew).
    std::erase_if(touching.pairs, [&](const CopperConflict& c) { return c.a.net == net || c.b.net == net; });
    const ConflictSet again = findCopperConflicts(copper, nets, kTouchingGap, context.fixed, pitch, net);
    touching.pairs.insert(touching.pairs.end(), again.pairs.begin(), again.pairs.end());
    std::sort(touching.pairs.begin(), touching.pairs.end());
    touching.pairs.erase(std::unique(touching.pairs.begin(), touching.pairs.end()), touching.pairs.end());
    netsCut.insert(net);
    ++dropped;
  }
  if (dropped == 0) return;
  outcome.droppedConnections += dropped;
  outcome.droppedNets += static_cast<std::int32_t>(netsCut.size());
  outcome.drcViolations = static_cast<std::int32_t>(
      findCopperConflicts(copper, nets, context.rules.clearance, context.fixed, pitch).pairs.size());
}

}  // namespace tesvo
