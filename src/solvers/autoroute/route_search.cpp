#include "solvers/autoroute/route_search.h"

#include <algorithm>

#include "solvers/autoroute/route_grid.h"

namespace tesvo {

namespace {

struct Move {
  std::int32_t dx, dy;
  float factor;
};

constexpr float kDiagonal = 1.41421354f;
constexpr Move kMoves[8] = {{1, 0, 1.0f},       {-1, 0, 1.0f},      {0, 1, 1.0f},        {0, -1, 1.0f},
                            {1, 1, kDiagonal},  {1, -1, kDiagonal}, {-1, 1, kDiagonal},  {-1, -1, kDiagonal}};
constexpr std::uint8_t kSeed = 255;

}  // namespace

CongestionMaps makeCongestionMaps(const RoutingGrid& grid) {
  const std::size_t cells = grid.cells.size(), sites = grid.viaCells.size();
  CongestionMaps maps;
  maps.cellUsage.assign(cells, 0);
  maps.viaUsage.assign(sites, 0);
  maps.viaBlock.assign(sites, 0);
  maps.historyCost.assign(cells, 1.0f);
  return maps;
}

void OpenHeap::siftUp(std::size_t position) {
  const OpenEntry entry = entries_[position];
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!(entries_[parent].f > entry.f)) break;
    entries_[position] = entries_[parent];
    position = parent;
  }
  entries_[position] = entry;
}

void OpenHeap::push(const OpenEntry& entry) {
  entries_.push_back(entry);
  siftUp(entries_.size() - 1);
}

OpenEntry OpenHeap::pop() {
  const OpenEntry top = entries_.front();
  const std::size_t n = entries_.size();
  std::size_t hole = 0;
  for (;;) {
    std::size_t child = 2 * hole + 1;
    if (child >= n) break;
    if (child + 1 < n && entries_[child + 1].f <= entries_[child].f) ++child;
    entries_[hole] = entries_[child];
    hole = child;
  }
  // When the hole ended on the last slot, that entry already moved up.
  if (hole != n - 1) {
    entries_[hole] = entries_[n - 1];
    siftUp(hole);
  }
  entries_.pop_back();
  return top;
}

PathSearchScratch makePathSearchScratch(const RoutingGrid& grid) {
  const std::size_t cells = grid.cells.size();
  PathSearchScratch scratch;
  scratch.gMark.assign(cells, 0);
  scratch.termMark.assign(cells, 0);
  scratch.termCode.assign(cells, 0);
  scratch.g.assign(cells, 0.0f);
  scratch.cameFrom.assign(cells, 0);
  scratch.viaCost = viaCostFor(grid.pitch);
  return scratch;
}

float viaCostFor(double pitch) {
  const double quotient = 1.25 / pitch;
  return quotient > 2.0 ? static_cast<float>(quotient) : 2.0f;
}

float octileHeuristic(std::int32_t x, std::int32_t y, std::int32_t xMin, std::int32_t xMax, std::int32_t yMin,
                      std::int32_t yMax) {
  const std::int32_t dx = std::max({0, xMin - x, x - xMax});
  const std::int32_t dy = std::max({0, yMin - y, y - yMax});
  return static_cast<float>(std::max(dx, dy)) + 0.41421357f * static_cast<float>(std::min(dx, dy));
}

float planarStepCost(float history, float moveFactor, std::uint16_t usage, std::uint32_t sideUsageSum, bool diagonal,
                     float w) {
  float c = static_cast<float>(usage) * w + 1.0f;
  if (diagonal) c = c + static_cast<float>(sideUsageSum) * 0.5f * w;
  return (history * moveFactor) * c;
}

bool findGridPath(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
                  float congestionWeight) {
  net.paths.clear();
  if (net.terminalIslands < 2) return true;
  const std::int32_t nx = grid.nx, ny = grid.ny, layers = grid.layers;
  const std::uint32_t planeSize = static_cast<std::uint32_t>(nx) * static_cast<std::uint32_t>(ny);
  const std::size_t walkLimit = static_cast<std::size_t>(planeSize) * static_cast<std::uint32_t>(layers);
  const std::int32_t id = net.id;
  const float w = congestionWeight;
  std::vector<char> connected(static_cast<std::size_t>(std::max(net.islandCount, 0)), 0);
  auto islandConnected = [&](std::int32_t island) {
    return island >= 0 && static_cast<std::size_t>(island) < connected.size() && connected[island] != 0;
  };
  if (net.mainIsland >= 0 && static_cast<std::size_t>(net.mainIsland) < connected.size()) {
    connected[net.mainIsland] = 1;
  }
  std::int32_t remaining = net.terminalIslands - 1;
  std::vector<std::uint32_t> tree;
  auto& gen = scratch.generation;
  auto& gMark = scratch.gMark;
  auto& termMark = scratch.termMark;
  auto& termCode = scratch.termCode;
  auto& g = scratch.g;
  auto& cameFrom = scratch.cameFrom;
  auto& open = scratch.open;
  auto& sources = scratch.sourcePoints;

  auto enterable = [&](std::uint32_t cell) {
    const std::int32_t owner = grid.cells[cell];
    return owner == 0 || owner == id;
  };
  auto isTarget = [&](std::uint32_t cell) { return termMark[cell] == gen && termCode[cell] >= 0; };

  for (;;) {
    // 1. New stage.
    // Wraps through the negative values like a 32-bit counter (no signed overflow).
    gen = static_cast<std::int32_t>(static_cast<std::uint32_t>(gen) + 1u);
    if (gen == 0) {
      std::fill(gMark.begin(), gMark.end(), 0);
      std::fill(termMark.begin(), termMark.end(), 0);
      gen = 1;
    }
    sources.clear();
    open.clear();
    // 2. Targets and their box.
    std::int32_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    bool anyTarget = false;
    for (std::size_t k = 0; k < net.anchors.size(); ++k) {
      const RouteAnchor& anchor = net.anchors[k];
      if (islandConnected(anchor.island)) continue;
      const auto cell = static_cast<std::uint32_t>(anchor.cell);
      termMark[cell] = gen;
      termCode[cell] = static_cast<std::int32_t>(k);
      const auto x = static_cast<std::int32_t>(cell % planeSize % static_cast<std::uint32_t>(nx));
      const auto y = static_cast<std::int32_t>(cell % planeSize / static_cast<std::uint32_t>(nx));
      if (!anyTarget) {
        xMin = xMax = x;
        yMin = yMax = y;
        anyTarget = true;
      } else {
        xMin = std::min(xMin, x);
        xMax = std::max(xMax, x);
        yMin = std::min(yMin, y);
        yMax = std::max(yMax, y);
      }
    }
    if (!anyTarget) return false;
    auto heuristic = [&](std::uint32_t cell) {
      const std::uint32_t inPlane = cell % planeSize;
      return octileHeuristic(static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(nx)),
                             static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(nx)), xMin, xMax, yMin, yMax);
    };
    auto seed = [&](std::uint32_t cell, double x, double y, float g0) {
      if (termMark[cell] == gen) return;
      termMark[cell] = gen;
      termCode[cell] = ~static_cast<std::int32_t>(sources.size());
      sources.emplace_back(x, y);
      gMark[cell] = gen;
      g[cell] = g0;
      cameFrom[cell] = kSeed;
      open.push({heuristic(cell) + g0, g0, cell});
    };
    // 3. Anchor seeds, 4. tree seeds.
    for (const RouteAnchor& anchor : net.anchors) {
      if (!islandConnected(anchor.island)) continue;
      seed(static_cast<std::uint32_t>(anchor.cell), anchor.x, anchor.y, anchor.interiorSample ? 0.75f : 0.0f);
    }
    for (const std::uint32_t cell : tree) {
      const std::uint32_t inPlane = cell % planeSize;
      seed(cell, gridPointX(grid, static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(nx))),
           gridPointY(grid, static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(nx))), 0.0f);
    }
    // 5. Search.
    std::int64_t reached = -1;
    while (!open.empty()) {
      const OpenEntry entry = open.pop();
      const std::uint32_t cell = entry.cell;
      if (entry.g > g[cell]) continue;
      if (isTarget(cell)) {
        reached = cell;
        break;
      }
      const std::uint32_t layer = cell / planeSize;
      const std::uint32_t inPlane = cell % planeSize;
      const auto x = static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(nx));
      const auto y = static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(nx));
      const float gHere = entry.g;
      auto relax = [&](std::uint32_t n, float newG, std::uint8_t how) {
        if (gMark[n] != gen || newG < g[n]) {
          gMark[n] = gen;
          g[n] = newG;
          cameFrom[n] = how;
          open.push({heuristic(n) + newG, newG, n});
        }
      };
      const std::uint32_t planeBase = layer * planeSize;
      for (std::uint8_t m = 0; m < 8; ++m) {
        const Move& move = kMoves[m];
        const std::int32_t ax = x + move.dx, ay = y + move.dy;
        if (ax < 0 || ax >= nx || ay < 0 || ay >= ny) continue;
        const std::uint32_t n = planeBase + static_cast<std::uint32_t>(ay) * static_cast<std::uint32_t>(nx) +
                                static_cast<std::uint32_t>(ax);
        if (!isTarget(n) && !enterable(n)) continue;
        const bool diagonal = m >= 4;
        std::uint32_t sideSum = 0;
        if (diagonal) {
          const std::uint32_t sideA = planeBase + static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) +
                                      static_cast<std::uint32_t>(ax);
          const std::uint32_t sideB = planeBase + static_cast<std::uint32_t>(ay) * static_cast<std::uint32_t>(nx) +
                                      static_cast<std::uint32_t>(x);
          if (!enterable(sideA) || !enterable(sideB)) continue;
          sideSum = static_cast<std::uint32_t>(maps.cellUsage[sideA]) + maps.cellUsage[sideB];
        }
        const float newG =
            planarStepCost(maps.historyCost[n], move.factor, maps.cellUsage[n], sideSum, diagonal, w) + gHere;
        relax(n, newG, m);
      }
      const std::uint32_t site = inPlane;
      const std::int32_t viaOwner = grid.viaCells[site];
      if ((viaOwner == 0 || viaOwner == id) && maps.viaBlock[site] == 0) {
        for (std::int32_t other = 0; other < layers; ++other) {
          if (static_cast<std::uint32_t>(other) == layer) continue;
          const std::uint32_t n = static_cast<std::uint32_t>(other) * planeSize + inPlane;
          if (!isTarget(n) && !enterable(n)) continue;
          const std::uint32_t usage = static_cast<std::uint32_t>(maps.cellUsage[n]) + maps.viaUsage[site];
          const float newG =
              (static_cast<float>(usage) * w + 1.0f) * (maps.historyCost[n] * scratch.viaCost) + gHere;
          relax(n, newG, static_cast<std::uint8_t>(8 + layer));
        }
      }
    }
    if (reached < 0) return !net.paths.empty();
    // 6. Walk back to a seed.
    std::vector<std::uint32_t> cells;
    std::uint32_t at = static_cast<std::uint32_t>(reached);
    for (;;) {
      cells.push_back(at);
      const std::uint8_t how = cameFrom[at];
      if (how == kSeed || cells.size() > walkLimit) break;
      const std::uint32_t layer = at / planeSize, inPlane = at % planeSize;
      if (how < 8) {
        const auto x = static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(nx)) - kMoves[how].dx;
        const auto y = static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(nx)) - kMoves[how].dy;
        at = layer * planeSize + static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) +
             static_cast<std::uint32_t>(x);
      } else {
        at = static_cast<std::uint32_t>(how - 8) * planeSize + inPlane;
      }
    }
    std::reverse(cells.begin(), cells.end());
    const std::uint32_t first = cells.front();
    const std::int32_t code = termCode[first];
    if (termMark[first] != gen || code >= 0 || static_cast<std::size_t>(~code) >= sources.size()) {
      net.paths.clear();
      return false;
    }
    // 7. Record the connection.
    --remaining;
    const RouteAnchor& target = net.anchors[static_cast<std::size_t>(termCode[static_cast<std::uint32_t>(reached)])];
    RoutePath path;
    path.fromX = sources[static_cast<std::size_t>(~code)].first;
    path.fromY = sources[static_cast<std::size_t>(~code)].second;
    path.toX = target.x;
    path.toY = target.y;
    if (target.island >= 0 && static_cast<std::size_t>(target.island) < connected.size()) connected[target.island] = 1;
    tree.insert(tree.end(), cells.begin(), cells.end());
    path.cells = std::move(cells);
    net.paths.push_back(std::move(path));
    if (remaining == 0) return true;
  }
}

}  // namespace tesvo
