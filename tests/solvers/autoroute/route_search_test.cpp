// The grid search: costs, the open list's order, the move rules and the
// seeds, on small hand-made grids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "solvers/autoroute/route_search.h"

namespace tesvo {
namespace {

// A free grid of nx x ny points on `layers` layers at pitch 1 mm from (0, 0).
RoutingGrid freeGrid(std::int32_t nx, std::int32_t ny, std::int32_t layers) {
  RoutingGrid grid;
  grid.nx = nx;
  grid.ny = ny;
  grid.layers = layers;
  grid.pitch = 1.0;
  grid.requestedPitch = 1.0;
  grid.cells.assign(static_cast<std::size_t>(nx) * ny * layers, 0);
  grid.viaCells.assign(static_cast<std::size_t>(nx) * ny, 0);
  return grid;
}

std::uint32_t cellOf(const RoutingGrid& grid, int x, int y, int layer = 0) {
  return static_cast<std::uint32_t>((layer * grid.ny + y) * grid.nx + x);
}

struct AnchorSpec {
  int x, y, layer, island;
  bool interior = false;
};

// Net 1 with the given anchors; island 0 is the main island.
RouteNet netWith(const RoutingGrid& grid, const std::vector<AnchorSpec>& anchors, int islands) {
  RouteNet net;
  net.name = "N";
  net.id = 1;
  net.islandCount = islands;
  net.terminalIslands = islands;
  net.mainIsland = 0;
  for (const AnchorSpec& a : anchors) {
    net.anchors.push_back({cellOf(grid, a.x, a.y, a.layer), a.island, a.x * grid.pitch, a.y * grid.pitch, a.interior});
  }
  return net;
}

struct Search {
  RoutingGrid grid;
  CongestionMaps maps;
  PathSearchScratch scratch;
  explicit Search(RoutingGrid g)
      : grid(std::move(g)), maps(makeCongestionMaps(grid)), scratch(makePathSearchScratch(grid)) {}
  bool run(RouteNet& net, float w = 1.0f) { return findGridPath(scratch, grid, maps, net, w); }
};

TEST(AutorouteSearch, CongestionCellCountsHistoryRaises) {
  // The history cost after n raises is 1.0 plus 1.5 added n times, up to the
  // most raises kept; raising never touches the free-cell bit or the usage.
  const std::uint32_t raises[] = {
      0,    1, 2, 1000, CongestionCell::kMostRaises - 1, CongestionCell::kMostRaises, CongestionCell::kMostRaises + 1,
      40000};
  for (const bool unowned : {false, true}) {
    for (const std::uint32_t n : raises) {
      SCOPED_TRACE(n);
      CongestionCell cell;
      cell.usage = 7;
      cell.state = unowned ? CongestionCell::kUnowned : 0;
      float added = 1.0f;
      for (std::uint32_t k = 0; k < n; ++k) {
        cell.raiseHistory();
        if (k < CongestionCell::kMostRaises) added += 1.5f;
      }
      EXPECT_EQ(cell.history(), added);
      EXPECT_EQ(cell.unowned(), unowned);
      EXPECT_EQ(cell.usage, 7);
    }
  }
}

// The multiplication agrees with the division instruction for the smallest
// and largest divisors and numerators, the numerators next to a multiple of
// the divisor, and a spread of random ones.
TEST(AutorouteSearch, InvariantDivisorMatchesDivision) {
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::uint32_t> divisors = {
      1, 2, 3, 7, 1250, 535000, 640000, 1u << 20, (1u << 20) + 1, 2147483647u, 2147483648u, kMost - 1, kMost};
  std::mt19937 random(12345);
  for (const std::uint32_t d : divisors) {
    const InvariantDivisor divisor(d);
    std::vector<std::uint32_t> numerators = {0, 1, d - 1, d, kMost - 1, kMost};
    if (d <= kMost / 3) {
      for (const std::uint32_t multiple : {2 * d, 3 * d}) {
        numerators.insert(numerators.end(), {multiple - 1, multiple, multiple + 1});
      }
    }
    for (int k = 0; k < 2000; ++k) numerators.push_back(static_cast<std::uint32_t>(random()));
    for (const std::uint32_t n : numerators) {
      ASSERT_EQ(divisor.quotient(n), n / d) << n << " / " << d;
      ASSERT_EQ(divisor.remainder(n), n % d) << n << " % " << d;
    }
  }
}

TEST(AutorouteSearch, CostsFollowTheWrittenOrder) {
  // A straight step into a cell stamped once: pass 1 (w = 3.5) and pass 0.
  EXPECT_EQ(planarStepCost(1.0f, 1.0f, 1, 0, false, 3.5f), 4.5f);
  EXPECT_EQ(planarStepCost(1.0f, 1.0f, 1, 0, false, 1.0f), 2.0f);
  // A diagonal adds half the side cells' usage.
  EXPECT_EQ(planarStepCost(1.0f, 1.41421354f, 0, 2, true, 1.0f), 1.41421354f * 2.0f);
  // A layer change: the cell's and the site's usage, then history times the factor.
  EXPECT_EQ(viaStepCost(1.0f, 2, 1.5f, 5.0f), 20.0f);
  EXPECT_EQ(viaStepCost(1.5f, 0, 3.0f, 2.0f), 3.0f);
  EXPECT_EQ(viaCostFor(0.25), 5.0f);
  EXPECT_EQ(viaCostFor(0.625), 2.0f);
  EXPECT_EQ(viaCostFor(1.0), 2.0f);
  EXPECT_EQ(viaCostFor(0.1), static_cast<float>(1.25 / 0.1));
  EXPECT_EQ(octileHeuristic(0, 0, 3, 5, 1, 2), 3.0f + 0.41421357f * 1.0f);
  EXPECT_EQ(octileHeuristic(4, 2, 3, 5, 1, 2), 0.0f);
  EXPECT_EQ(octileHeuristic(9, 9, 3, 5, 1, 2), 7.0f + 0.41421357f * 4.0f);
}

TEST(AutorouteSearch, OpenListPopsBySmallestFThenLargestGThenCell) {
  // Ties on f go to the entry with the larger g (the one nearer the
  // targets), ties on both to the smaller cell, whatever the push order.
  const struct {
    std::vector<std::pair<float, float>> pushed;  // f and g of cells 0, 1, 2 ... pushed in that order
    std::vector<std::uint32_t> popped;
  } cases[] = {
      {{{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, {0, 1, 2, 3, 4}},
      {{{3, 0}, {1, 0}, {2, 0}, {1, 0}, {2, 0}}, {1, 3, 2, 4, 0}},
      {{{2, 0}, {2, 1}}, {1, 0}},
      {{{4, 1}, {4, 3}, {4, 2}, {3, 0}, {4, 3}}, {3, 1, 4, 2, 0}},
      {{{5, 0}}, {0}},
      // f values close enough to share their upper bits, and one far above.
      {{{300.0625f, 0}, {300, 0}, {1e6f, 0}, {300, 1}, {300.0625f, 2}}, {3, 1, 4, 0, 2}},
  };
  for (const auto& c : cases) {
    OpenHeap heap;
    for (std::size_t i = 0; i < c.pushed.size(); ++i) {
      heap.push({c.pushed[i].first, c.pushed[i].second, static_cast<std::uint32_t>(i)});
    }
    std::vector<std::uint32_t> order;
    while (!heap.empty()) order.push_back(heap.pop().cell);
    EXPECT_EQ(order, c.popped);
  }
}

// The pop order written out plainly: the key is a total order, so the list
// must give the smallest entry left, whatever the heap's shape.
struct ByPopOrder {
  bool operator()(const OpenEntry& a, const OpenEntry& b) const {
    return std::make_tuple(a.f, -a.g, a.cell) < std::make_tuple(b.f, -b.g, b.cell);
  }
};

TEST(AutorouteSearch, OpenListMatchesASortedListThroughGrowthAndClears) {
  // Long runs of pushes and pops with many equal f and g values, the list
  // growing well past its first allocation, emptied by clear() between
  // rounds and moved once: every pop equals the sorted list's first entry.
  // The last round's f values lie far apart as well as near (many entries
  // wait more than 256 bands above the bound, and the bound passes them).
  std::mt19937 rng(7);
  OpenHeap heap;
  for (int round = 0; round < 3; ++round) {
    std::multiset<OpenEntry, ByPopOrder> plain;
    std::uniform_int_distribution<int> fPick(0, round == 0 ? 3 : round == 1 ? 400 : 40000), action(0, 9);
    std::uint32_t next = 0;
    for (int step = 0; step < 60000; ++step) {
      if (plain.empty() || action(rng) < (step < 30000 ? 7 : 3)) {
        // Cells repeat now and then, as a cell pushed again does.
        const OpenEntry entry{static_cast<float>(fPick(rng)) * 0.5f, static_cast<float>(next % 11), next % 5000};
        ++next;
        heap.push(entry);
        plain.insert(entry);
      } else {
        const OpenEntry a = heap.pop(), b = *plain.begin();
        plain.erase(plain.begin());
        ASSERT_EQ(a.cell, b.cell) << round << " " << step;
        ASSERT_EQ(a.f, b.f);
        ASSERT_EQ(a.g, b.g);
      }
      ASSERT_EQ(heap.size(), plain.size());
    }
    if (round == 1) {
      OpenHeap moved(std::move(heap));
      heap = std::move(moved);
      while (!plain.empty()) {
        ASSERT_EQ(heap.pop().cell, plain.begin()->cell);
        plain.erase(plain.begin());
      }
      ASSERT_TRUE(heap.empty());
    }
    heap.clear();
    EXPECT_TRUE(heap.empty());
  }
}

TEST(AutorouteSearch, OpenListDropsEntriesWhoseCellGotCheaper) {
  // Cells 0-3 with their best g now; the entries pushed earlier at a higher
  // g are dropped, those at the cell's g come out in the usual order, in
  // the heap's first band and in later ones.
  const SearchCost costs[] = {{1, 2.0f}, {1, 1.0f}, {1, 5.0f}, {1, 0.5f}};
  OpenHeap heap;
  heap.watchCosts(costs);
  const OpenEntry pushed[] = {{9, 3, 0}, {9, 2, 0}, {9, 1, 1}, {7, 4, 1}, {40, 5, 2}, {40, 6, 2}, {6, 0.5f, 3}};
  for (const OpenEntry& entry : pushed) heap.push(entry);
  std::vector<std::uint32_t> order;
  for (OpenEntry entry; heap.next(entry);) {
    order.push_back(entry.cell);
    EXPECT_EQ(entry.g, costs[entry.cell].g);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 0, 1, 2}));
  EXPECT_EQ(heap.dropped(), 3u);
  EXPECT_TRUE(heap.empty());
}

TEST(AutorouteSearch, DiagonalNeedsBothSideCellsFree) {
  // From (0, 0) to (1, 1): one diagonal step unless a side cell belongs to
  // another net or is blocked.
  const struct {
    std::int32_t sideOwner;
    std::size_t cells;
  } cases[] = {{0, 2}, {1, 2}, {2, 3}, {-1, 3}};
  for (const auto& c : cases) {
    RoutingGrid grid = freeGrid(3, 3, 1);
    grid.cells[cellOf(grid, 1, 0)] = c.sideOwner;
    Search search(grid);
    RouteNet net = netWith(search.grid, {{0, 0, 0, 0}, {1, 1, 0, 1}}, 2);
    ASSERT_TRUE(search.run(net)) << c.sideOwner;
    ASSERT_EQ(net.paths.size(), 1u);
    EXPECT_EQ(net.paths[0].cells.size(), c.cells) << c.sideOwner;
    if (c.cells == 3) {
      EXPECT_EQ(net.paths[0].cells[1], cellOf(search.grid, 0, 1));
    }
  }
}

TEST(AutorouteSearch, TargetCellsAreEnteredWhateverTheirOwner) {
  for (const std::int32_t owner : {2, -1}) {
    RoutingGrid grid = freeGrid(4, 1, 1);
    grid.cells[cellOf(grid, 3, 0)] = owner;
    Search search(grid);
    RouteNet net = netWith(search.grid, {{0, 0, 0, 0}, {3, 0, 0, 1}}, 2);
    ASSERT_TRUE(search.run(net));
    ASSERT_EQ(net.paths.size(), 1u);
    EXPECT_EQ(net.paths[0].cells.back(), cellOf(search.grid, 3, 0));
    EXPECT_EQ(net.paths[0].toX, 3.0);
  }
  // A foreign cell that is not a target stops the search.
  RoutingGrid grid = freeGrid(4, 1, 1);
  grid.cells[cellOf(grid, 2, 0)] = 2;
  Search search(grid);
  RouteNet net = netWith(search.grid, {{0, 0, 0, 0}, {3, 0, 0, 1}}, 2);
  EXPECT_FALSE(search.run(net));
  EXPECT_TRUE(net.paths.empty());
}

TEST(AutorouteSearch, LayerChangesOnlyAtOpenViaSites) {
  // From (0, 0) on the top layer to (2, 0) on the bottom one; the top layer
  // is blocked beyond the start, so the only way is a via at (0, 0).
  const struct {
    std::int32_t viaOwner;
    std::uint16_t viaBlock;
    bool routed;
  } cases[] = {{0, 0, true}, {1, 0, true}, {2, 0, false}, {-1, 0, false}, {0, 1, false}};
  for (const auto& c : cases) {
    RoutingGrid grid = freeGrid(3, 1, 2);
    grid.cells[cellOf(grid, 1, 0, 0)] = -1;
    grid.cells[cellOf(grid, 2, 0, 0)] = -1;
    grid.viaCells[0] = c.viaOwner;
    Search search(grid);
    search.maps.sites[0].block = c.viaBlock;
    RouteNet net = netWith(search.grid, {{0, 0, 0, 0}, {2, 0, 1, 1}}, 2);
    EXPECT_EQ(search.run(net), c.routed) << c.viaOwner << " " << c.viaBlock;
    if (!c.routed) continue;
    ASSERT_EQ(net.paths.size(), 1u);
    const std::vector<std::uint32_t> expected = {cellOf(search.grid, 0, 0, 0), cellOf(search.grid, 0, 0, 1),
                                                 cellOf(search.grid, 1, 0, 1), cellOf(search.grid, 2, 0, 1)};
    EXPECT_EQ(net.paths[0].cells, expected);
  }
}

TEST(AutorouteSearch, OneLayerChangeReachesAnyLayer) {
  Search search(freeGrid(1, 1, 6));
  RouteNet net = netWith(search.grid, {{0, 0, 0, 0}, {0, 0, 5, 1}}, 2);
  ASSERT_TRUE(search.run(net));
  ASSERT_EQ(net.paths.size(), 1u);
  EXPECT_EQ(net.paths[0].cells,
            (std::vector<std::uint32_t>{cellOf(search.grid, 0, 0, 0), cellOf(search.grid, 0, 0, 5)}));
}

TEST(AutorouteSearch, InteriorSamplesStartDearer) {
  // Two seeds of the main island on both sides of the target; an interior
  // sample of a track starts at 0.75.
  const struct {
    int leftX;  // the left seed's column; the right one is at 4, the target at 2
    bool leftInterior, rightInterior;
    double expectedFromX;
  } cases[] = {
      {0, true, false, 4.0},   // 2.75 against 2
      {0, false, true, 0.0},   // 2 against 2.75
      {-1, true, false, 4.0},  // the left seed at column 0 with the target at 1: 1.75 against 3
  };
  for (const auto& c : cases) {
    Search search(freeGrid(5, 1, 1));
    const int left = c.leftX < 0 ? 0 : c.leftX;
    const int target = c.leftX < 0 ? 1 : 2;
    RouteNet net =
        netWith(search.grid, {{left, 0, 0, 0, c.leftInterior}, {4, 0, 0, 0, c.rightInterior}, {target, 0, 0, 1}}, 2);
    ASSERT_TRUE(search.run(net));
    ASSERT_EQ(net.paths.size(), 1u);
    EXPECT_EQ(net.paths[0].fromX, c.leftX < 0 ? 0.0 : c.expectedFromX);
  }
}

TEST(AutorouteSearch, IslandsJoinedAsFarAsTheyCan) {
  // Nothing to join.
  {
    Search search(freeGrid(3, 3, 1));
    RouteNet net = netWith(search.grid, {{0, 0, 0, 0}}, 1);
    EXPECT_TRUE(search.run(net));
    EXPECT_TRUE(net.paths.empty());
  }
  // Three islands: the second path starts on the first one's cells.
  {
    Search search(freeGrid(9, 3, 1));
    RouteNet net = netWith(search.grid, {{0, 1, 0, 0}, {8, 1, 0, 1}, {4, 0, 0, 2}}, 3);
    ASSERT_TRUE(search.run(net));
    ASSERT_EQ(net.paths.size(), 2u);
    const std::vector<std::uint32_t>& first = net.paths[0].cells;
    const std::uint32_t start = net.paths[1].cells.front();
    EXPECT_NE(std::find(first.begin(), first.end(), start), first.end());
    EXPECT_EQ(net.paths[1].fromX, static_cast<double>(start % 9));
    EXPECT_EQ(net.paths[1].fromY, static_cast<double>(start / 9));
  }
  // The third island walled off: true with the connection made.
  {
    RoutingGrid grid = freeGrid(9, 3, 1);
    for (int y = 0; y < 3; ++y) grid.cells[cellOf(grid, 6, y)] = -1;
    Search search(grid);
    RouteNet net = netWith(search.grid, {{0, 1, 0, 0}, {3, 1, 0, 1}, {8, 1, 0, 2}}, 3);
    EXPECT_TRUE(search.run(net));
    EXPECT_EQ(net.paths.size(), 1u);
  }
  // No island reachable: false.
  {
    RoutingGrid grid = freeGrid(9, 3, 1);
    for (int y = 0; y < 3; ++y) grid.cells[cellOf(grid, 2, y)] = -1;
    Search search(grid);
    RouteNet net = netWith(search.grid, {{0, 1, 0, 0}, {8, 1, 0, 1}}, 2);
    EXPECT_FALSE(search.run(net));
    EXPECT_TRUE(net.paths.empty());
  }
  // A cell that is both a seed anchor and a target is a target only.
  {
    Search search(freeGrid(3, 1, 1));
    RouteNet net = netWith(search.grid, {{0, 0, 0, 0}, {2, 0, 0, 0}, {2, 0, 0, 1}}, 2);
    ASSERT_TRUE(search.run(net));
    ASSERT_EQ(net.paths.size(), 1u);
    EXPECT_EQ(net.paths[0].cells.size(), 3u);
  }
}

TEST(AutorouteSearch, WalledInTargetsEndTheStageAsAnEmptiedSearch) {
  // Island 1 lies in the open, island 2 at (7, 2) behind a wall of blocked
  // cells around (7, 2) and (8, 2). The stage after the first path finds no
  // way in, and the net keeps that one path; a gap in the wall (also one
  // reaching the target through the net's own cell (8, 2)), or a seed of the
  // net inside it, lets the second path through. A diagonal gap whose side
  // cells are blocked is no way in.
  const struct {
    std::vector<std::pair<int, int>> open;  // wall cells left free
    bool seedInside;
    std::size_t paths;
  } cases[] = {
      {{}, false, 1}, {{{7, 1}}, false, 2}, {{{6, 1}}, false, 1}, {{}, true, 2}, {{{9, 2}}, false, 2},
  };
  for (const auto& c : cases) {
    RoutingGrid grid = freeGrid(11, 5, 1);
    for (int x = 6; x <= 9; ++x) {
      for (int y = 1; y <= 3; ++y) grid.cells[cellOf(grid, x, y)] = -1;
    }
    grid.cells[cellOf(grid, 7, 2)] = 0;
    grid.cells[cellOf(grid, 8, 2)] = 1;
    for (const auto& [x, y] : c.open) grid.cells[cellOf(grid, x, y)] = 0;
    Search search(grid);
    std::vector<AnchorSpec> anchors = {{0, 2, 0, 0}, {3, 0, 0, 1}, {7, 2, 0, 2}};
    if (c.seedInside) anchors.push_back({8, 2, 0, 0});
    RouteNet net = netWith(search.grid, anchors, 3);
    EXPECT_TRUE(search.run(net));
    EXPECT_EQ(net.paths.size(), c.paths) << c.open.size() << " " << c.seedInside;
    // The same net searched again gives the same answer.
    const std::size_t first = net.paths.size();
    EXPECT_TRUE(search.run(net));
    EXPECT_EQ(net.paths.size(), first);
  }
}

TEST(AutorouteSearch, StageCounterWrapsAround) {
  // After the counter wraps, marks left by earlier stages must not count: the
  // second search sees a fresh grid and finds the same path.
  for (const std::int32_t before : {-1, kLastStage - 1, kLastStage, 2147483647}) {
    Search search(freeGrid(6, 3, 1));
    RouteNet net = netWith(search.grid, {{0, 1, 0, 0}, {5, 1, 0, 1}}, 2);
    ASSERT_TRUE(search.run(net));
    const std::vector<std::uint32_t> first = net.paths.at(0).cells;
    search.scratch.generation = before;
    ASSERT_TRUE(search.run(net));
    EXPECT_EQ(net.paths.at(0).cells, first) << before;
    ASSERT_TRUE(search.run(net));
    EXPECT_EQ(net.paths.at(0).cells, first) << before;
  }
}

TEST(AutorouteSearch, CongestionSteersAroundUsedCells) {
  // A straight row; once its inner cells carry another net's usage, the
  // path leaves it.
  Search search(freeGrid(7, 3, 1));
  RouteNet net = netWith(search.grid, {{0, 1, 0, 0}, {6, 1, 0, 1}}, 2);
  ASSERT_TRUE(search.run(net));
  EXPECT_EQ(net.paths[0].cells.size(), 7u);
  for (int x = 1; x < 6; ++x) search.maps.at(cellOf(search.grid, x, 1)).usage = 1;
  ASSERT_TRUE(search.run(net, 3.5f));
  ASSERT_EQ(net.paths.size(), 1u);
  for (std::size_t k = 1; k + 1 < net.paths[0].cells.size(); ++k) {
    EXPECT_NE(net.paths[0].cells[k] / 7, 1u) << k;
  }
}

// A search over a random grid: `blockedPct` % of the cells blocked and a few
// of the rest another net's, a fifth of the via sites blocked; `usedPct` % of
// the cells used 1 to `usageMax` times, via sites used or blocked, history
// 1, 2.5 or 4.
Search randomSearch(std::mt19937& rng, int nx, int ny, int layers, int blockedPct, int usedPct, int usageMax) {
  std::uniform_int_distribution<int> pick(0, 99);
  RoutingGrid grid = freeGrid(nx, ny, layers);
  for (std::int32_t& owner : grid.cells) owner = pick(rng) < blockedPct ? -1 : (pick(rng) < 5 ? 2 : 0);
  for (std::int32_t& owner : grid.viaCells) owner = pick(rng) < 20 ? -1 : 0;
  Search search(grid);
  for (CongestionCell& cell : search.maps.cells) {
    cell.usage = pick(rng) < usedPct ? static_cast<std::uint16_t>(1 + pick(rng) % usageMax) : 0;
  }
  for (CongestionSite& site : search.maps.sites) site.usage = pick(rng) < 20 ? 1 : 0;
  for (CongestionSite& site : search.maps.sites) site.block = pick(rng) < 10 ? 1 : 0;
  for (CongestionCell& cell : search.maps.cells) {
    for (int raise = pick(rng) % 3; raise > 0; --raise) cell.raiseHistory();
  }
  return search;
}

// Anchors of `islands` islands, 1 to `mostPerIsland` each, at random cells,
// a fifth of them interior samples.
std::vector<AnchorSpec> randomAnchors(std::mt19937& rng, int nx, int ny, int layers, int islands, int mostPerIsland) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<AnchorSpec> anchors;
  for (int island = 0; island < islands; ++island) {
    for (int k = 0, count = 1 + pick(rng) % mostPerIsland; k < count; ++k) {
      anchors.push_back({pick(rng) % nx, pick(rng) % ny, pick(rng) % layers, island, pick(rng) < 20});
    }
  }
  return anchors;
}

// The cost of a path as the search prices it, step by step.
float pathCost(const Search& search, const std::vector<std::uint32_t>& cells, float w, float g0) {
  const RoutingGrid& grid = search.grid;
  const auto plane = static_cast<std::uint32_t>(grid.nx * grid.ny);
  float g = g0;
  for (std::size_t k = 1; k < cells.size(); ++k) {
    const std::uint32_t a = cells[k - 1], n = cells[k];
    if (a / plane != n / plane) {
      const std::uint32_t usage =
          static_cast<std::uint32_t>(search.maps.at(n).usage) + search.maps.sites[n % plane].usage;
      g = viaStepCost(search.maps.at(n).history(), usage, w, search.scratch.viaCost) + g;
      continue;
    }
    const int dx = static_cast<int>(n % plane % grid.nx) - static_cast<int>(a % plane % grid.nx);
    const int dy = static_cast<int>(n % plane / grid.nx) - static_cast<int>(a % plane / grid.nx);
    const bool diagonal = dx != 0 && dy != 0;
    std::uint32_t sides = 0;
    if (diagonal) sides = search.maps.at(a + dx).usage + search.maps.at(n - dx).usage;
    g = planarStepCost(search.maps.at(n).history(), diagonal ? 1.41421354f : 1.0f, search.maps.at(n).usage, sides,
                       diagonal, w) +
        g;
  }
  return g;
}

// The cheapest cost from the main island's anchors to any other anchor (to
// an anchor of island `only`, when that is not -1), by a plain Dijkstra over
// the same moves and prices.
float cheapestCost(const Search& search, const RouteNet& net, float w, std::int32_t only = -1) {
  const RoutingGrid& grid = search.grid;
  const auto plane = static_cast<std::uint32_t>(grid.nx * grid.ny);
  const std::size_t cells = grid.cells.size();
  std::vector<float> best(cells, std::numeric_limits<float>::infinity());
  std::vector<char> target(cells, 0);
  using Item = std::pair<float, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> open;
  for (const RouteAnchor& a : net.anchors) {
    if (a.island != net.mainIsland && (only < 0 || a.island == only)) target[a.cell] = 1;
  }
  for (const RouteAnchor& a : net.anchors) {
    const float g0 = a.interiorSample ? 0.75f : 0.0f;
    if (a.island == net.mainIsland && target[a.cell] == 0 && g0 < best[a.cell]) {
      best[a.cell] = g0;
      open.push({g0, static_cast<std::uint32_t>(a.cell)});
    }
  }
  auto free = [&](std::uint32_t c) { return grid.cells[c] == 0 || grid.cells[c] == net.id; };
  while (!open.empty()) {
    const auto [g, cell] = open.top();
    open.pop();
    if (g > best[cell]) continue;
    if (target[cell] != 0) return g;
    const std::uint32_t layer = cell / plane, site = cell % plane;
    const int x = static_cast<int>(site % grid.nx), y = static_cast<int>(site / grid.nx);
    auto relax = [&](std::uint32_t n, float step) {
      if (!free(n) && target[n] == 0) return;
      if (step + g < best[n]) {
        best[n] = step + g;
        open.push({best[n], n});
      }
    };
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= grid.nx || y + dy < 0 || y + dy >= grid.ny) continue;
        const std::uint32_t n = cell + static_cast<std::uint32_t>(dy * grid.nx + dx);
        const bool diagonal = dx != 0 && dy != 0;
        std::uint32_t sides = 0;
        if (diagonal) {
          if (!free(cell + dx) || !free(n - dx)) continue;
          sides = search.maps.at(cell + dx).usage + search.maps.at(n - dx).usage;
        }
        relax(n, planarStepCost(search.maps.at(n).history(), diagonal ? 1.41421354f : 1.0f, search.maps.at(n).usage,
                                sides, diagonal, w));
      }
    }
    if ((grid.viaCells[site] == 0 || grid.viaCells[site] == net.id) && search.maps.sites[site].block == 0) {
      for (std::uint32_t other = 0; other < static_cast<std::uint32_t>(grid.layers); ++other) {
        if (other == layer) continue;
        const std::uint32_t n = other * plane + site;
        const std::uint32_t usage = static_cast<std::uint32_t>(search.maps.at(n).usage) + search.maps.sites[site].usage;
        relax(n, viaStepCost(search.maps.at(n).history(), usage, w, search.scratch.viaCost));
      }
    }
  }
  return -1.0f;
}

TEST(AutorouteSearch, EveryConnectionIsACheapestOne) {
  // Random grids of two or three layers with blocked cells, other nets'
  // cells and via sites, usage, history and blocked sites; the main island
  // and up to a dozen target islands (more than the estimate's boxes) on any
  // layer. The first connection costs what a plain Dijkstra finds cheapest:
  // the estimate (target boxes, layer changes still needed) never overshoots.
  // With more islands apart than the estimate's eight boxes, the stage aims
  // at the island nearest the main island's anchors (octile distance in the
  // plane, the lower island on a tie): the cheapest way to it, or, when it
  // cannot be reached, to any island.
  std::mt19937 rng(45);
  std::uniform_int_distribution<int> pick(0, 99);
  int compared = 0;
  for (int round = 0; round < 120; ++round) {
    const int nx = 6 + pick(rng) % 9, ny = 6 + pick(rng) % 9, layers = 2 + pick(rng) % 2;
    Search search = randomSearch(rng, nx, ny, layers, 15, 20, 3);
    const int islands = 2 + pick(rng) % 12;
    const std::vector<AnchorSpec> anchors = randomAnchors(rng, nx, ny, layers, islands, 2);
    RouteNet net = netWith(search.grid, anchors, islands);
    const float w = 1.0f + static_cast<float>(pick(rng) % 3) * 2.5f;
    std::int32_t aimed = -1;
    if (islands - 1 > 8) {
      float nearest = std::numeric_limits<float>::infinity();
      const auto plane = static_cast<std::uint32_t>(nx * ny);
      for (const RouteAnchor& a : net.anchors) {
        if (a.island == net.mainIsland) continue;
        const auto as = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.cell) % plane);
        for (const RouteAnchor& m : net.anchors) {
          if (m.island != net.mainIsland) continue;
          const auto ms = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.cell) % plane);
          const float d = octileHeuristic(ms % nx, ms / nx, as % nx, as % nx, as / nx, as / nx);
          if (d < nearest || (d == nearest && a.island < aimed)) {
            nearest = d;
            aimed = a.island;
          }
        }
      }
    }
    float cheapest = cheapestCost(search, net, w, aimed);
    if (cheapest < 0 && aimed >= 0) cheapest = cheapestCost(search, net, w);
    const bool found = search.run(net, w);
    if (cheapest < 0) {
      EXPECT_FALSE(found && !net.paths.empty()) << round;
      continue;
    }
    ASSERT_TRUE(found) << round;
    ASSERT_FALSE(net.paths.empty()) << round;
    const std::vector<std::uint32_t>& cells = net.paths[0].cells;
    bool interior = false;
    for (const RouteAnchor& a : net.anchors) {
      if (a.cell == cells.front() && a.island == net.mainIsland) interior = interior || a.interiorSample;
    }
    EXPECT_NEAR(pathCost(search, cells, w, interior ? 0.75f : 0.0f), cheapest, 1e-3f * cheapest + 1e-4f) << round;
    ++compared;
  }
  EXPECT_GT(compared, 60);
}

TEST(AutorouteSearch, TheBackwardSearchKeepsEveryWay) {
  // Random grids with blocked cells, other nets' cells, usage walls, history
  // and blocked via sites, and nets of two to a dozen islands: searches that
  // start the backward search after their first expanded cells, at several
  // paces, find exactly the ways the plain search finds.
  struct Pace {
    std::uint64_t after, every;
  };
  const Pace paces[] = {{1, 1}, {1, 3}, {6, 8}};
  std::mt19937 rng(451);
  std::uniform_int_distribution<int> pick(0, 99);
  int withWays = 0;
  for (int round = 0; round < 200; ++round) {
    const int nx = 8 + pick(rng) % 30, ny = 8 + pick(rng) % 30, layers = 1 + pick(rng) % 3;
    Search plain = randomSearch(rng, nx, ny, layers, 10, 25, 4);
    // A wall of used cells across a random column.
    const int wallX = pick(rng) % nx;
    for (int l = 0; l < layers; ++l) {
      for (int y = 0; y < ny; ++y) plain.maps.at(cellOf(plain.grid, wallX, y, l)).usage += 3;
    }
    plain.scratch.backwardAfter = 0;
    const int islands = 2 + pick(rng) % 11;
    const std::vector<AnchorSpec> anchors = randomAnchors(rng, nx, ny, layers, islands, 3);
    const float w = 1.0f + static_cast<float>(pick(rng) % 5) * 2.5f;
    RouteNet a = netWith(plain.grid, anchors, islands);
    const bool foundA = plain.run(a, w);
    for (const Pace& pace : paces) {
      Search early(plain.grid);
      early.maps = plain.maps;
      early.scratch.backwardAfter = pace.after;
      early.scratch.backwardEvery = pace.every;
      RouteNet b = netWith(plain.grid, anchors, islands);
      ASSERT_EQ(foundA, early.run(b, w)) << round << " every " << pace.every;
      ASSERT_EQ(a.paths.size(), b.paths.size()) << round << " every " << pace.every;
      for (std::size_t k = 0; k < a.paths.size(); ++k) {
        EXPECT_EQ(a.paths[k].cells, b.paths[k].cells) << round << " every " << pace.every << " path " << k;
        EXPECT_EQ(a.paths[k].fromX, b.paths[k].fromX) << round;
        EXPECT_EQ(a.paths[k].fromY, b.paths[k].fromY) << round;
      }
    }
    withWays += a.paths.empty() ? 0 : 1;
  }
  EXPECT_GT(withWays, 100);
}

TEST(AutorouteSearch, TheBackwardSearchCutsALongStagesWork) {
  // Targets shut in by a thick ring of other nets' copper, far from the seed
  // on a wide two-layer grid: the plain search floods every cell cheaper
  // than the way through a ring. The default search starts the backward
  // search after its first cells and finds the same way for far less work,
  // as cells far from the rings are bounded by their distance to the cells
  // the backward search reached. One target: under 60 % of the plain
  // search's work (22 % here; 90 % with the bound from the backward search's
  // cost alone). Two targets at either end of the grid, the seed midway:
  // the reached cells lie round each target, and cells between the two are
  // far from both; under 42 % (36 % here, 48 % with one box round all
  // reached cells, which spans the grid).
  struct Case {
    const char* name;
    AnchorSpec seed;
    std::vector<std::pair<int, int>> targets;
    double mostShare;
  };
  const Case cases[] = {
      {"one target", {10, 120, 0, 0}, {{280, 120}}, 0.6},
      {"two targets apart", {150, 10, 0, 0}, {{20, 200}, {280, 200}}, 0.42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingGrid grid = freeGrid(300, 240, 2);
    auto run = [&](std::uint64_t backwardAfter, std::uint64_t& work) {
      Search search(grid);
      search.scratch.backwardAfter = backwardAfter;
      std::vector<AnchorSpec> anchors{c.seed};
      int island = 1;
      for (const auto& [tx, ty] : c.targets) {
        for (int l = 0; l < 2; ++l) {
          for (int y = ty - 6; y <= ty + 6; ++y) {
            for (int x = tx - 6; x <= tx + 6; ++x) {
              const bool ring = std::max(std::abs(x - tx), std::abs(y - ty)) >= 4;
              if (ring) search.maps.at(cellOf(search.grid, x, y, l)).usage = 3;
            }
          }
        }
        anchors.push_back({tx, ty, 0, island++});
      }
      RouteNet net = netWith(search.grid, anchors, island);
      EXPECT_TRUE(search.run(net, 20.0f));
      work = search.scratch.work;
      return net.paths;
    };
    std::uint64_t plainWork = 0, defaultWork = 0;
    const std::vector<RoutePath> plain = run(0, plainWork);
    const std::vector<RoutePath> withBackward = run(PathSearchScratch{}.backwardAfter, defaultWork);
    ASSERT_EQ(plain.size(), c.targets.size());
    ASSERT_EQ(withBackward.size(), plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(withBackward[k].cells, plain[k].cells) << k;
    EXPECT_LT(static_cast<double>(defaultWork), c.mostShare * static_cast<double>(plainWork))
        << defaultWork << " of " << plainWork;
  }
}

TEST(AutorouteSearch, AWayOutsideTheWindowIsStillFound) {
  // Seed and target on row 2, 30 columns apart; a wall across column 20
  // leaves a gap only on row 40, well beyond the window's margin around
  // them. The first attempt finds nothing, the whole grid then finds the way;
  // also when the backward search runs from the first cell on (it then finds
  // no way out of the target's side of the window).
  RoutingGrid grid = freeGrid(41, 42, 1);
  for (int y = 0; y < 40; ++y) grid.cells[cellOf(grid, 20, y)] = -1;
  ASSERT_LT(2 + windowMargin(grid.pitch), 40);
  std::vector<std::uint32_t> plainWay;
  for (const std::uint64_t backwardAfter : {0, 1}) {
    Search search(grid);
    search.scratch.backwardAfter = backwardAfter;
    RouteNet net = netWith(search.grid, {{5, 2, 0, 0}, {35, 2, 0, 1}}, 2);
    ASSERT_TRUE(search.run(net));
    ASSERT_EQ(net.paths.size(), 1u);
    EXPECT_NE(std::find(net.paths[0].cells.begin(), net.paths[0].cells.end(), cellOf(search.grid, 20, 40)),
              net.paths[0].cells.end());
    if (backwardAfter == 0) plainWay = net.paths[0].cells;
    EXPECT_EQ(net.paths[0].cells, plainWay);
  }
}

}  // namespace
}  // namespace tesvo
