#include "solvers/autoroute/route_passes.h"

#include <algorithm>
#include <cmath>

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

ClearanceDiscs makeClearanceDiscs(const RouteRules& rules, double ruleWidth, const RoutingGrid& grid) {
  ClearanceDiscs discs;
  discs.ruleWidth = ruleWidth;
  discs.clearance = rules.clearance;
  discs.viaDiameter = rules.viaDiameter;
  discs.halfDiagonal = grid.pitch * 0.7071067811865476;
  const double h = discs.halfDiagonal, c = rules.clearance, d = rules.viaDiameter;
  discs.viaVia = discOffsets(d + c, grid.pitch);
  const double viaTrack = (d + ruleWidth) / 2 + c;
  discs.viaTrack = discOffsets(std::sqrt(viaTrack * viaTrack + h * h), grid.pitch);
  return discs;
}

double trackDiscRadius(const ClearanceDiscs& discs, double netWidth) {
  const double h = discs.halfDiagonal;
  const double reach = (discs.ruleWidth + netWidth) / 2 + discs.clearance;
  return std::sqrt(2 * h * h + reach * reach);
}

double trackViaDiscRadius(const ClearanceDiscs& discs, double netWidth) {
  const double h = discs.halfDiagonal;
  const double reach = (discs.viaDiameter + netWidth) / 2 + discs.clearance;
  return std::sqrt(reach * reach + h * h);
}

StampScratch makeStampScratch(const RoutingGrid& grid) {
  StampScratch scratch;
  scratch.cellMark.assign(grid.cells.size(), 0);
  scratch.siteMark.assign(grid.viaCells.size(), 0);
  scratch.blockMark.assign(grid.viaCells.size(), 0);
  return scratch;
}

namespace {

void sortUnique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void lowerEach(std::vector<std::uint16_t>& counts, const std::vector<std::uint32_t>& at) {
  for (const std::uint32_t i : at) {
    if (counts[i] > 0) --counts[i];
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
  const std::int32_t nx = grid.nx, ny = grid.ny;
  const std::uint32_t planeSize = static_cast<std::uint32_t>(nx) * static_cast<std::uint32_t>(ny);
  auto stampCell = [&](std::int32_t x, std::int32_t y, std::uint32_t layer) {
    if (x < 0 || x >= nx || y < 0 || y >= ny) return;
    const std::uint32_t cell = layer * planeSize + static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) +
                               static_cast<std::uint32_t>(x);
    if (scratch.cellMark[cell] == gen) return;
    scratch.cellMark[cell] = gen;
    ++maps.cellUsage[cell];
    net.stampedCells.push_back(cell);
  };
  auto stampSite = [&](std::int32_t x, std::int32_t y, std::vector<std::int32_t>& marks,
                       std::vector<std::uint16_t>& counts, std::vector<std::uint32_t>& stamped) {
    if (x < 0 || x >= nx || y < 0 || y >= ny) return;
    const std::uint32_t site = static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(nx) + static_cast<std::uint32_t>(x);
    if (marks[site] == gen) return;
    marks[site] = gen;
    ++counts[site];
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
        stampSite(x + dx, y + dy, scratch.siteMark, maps.viaUsage, net.stampedViaSites);
      }
      if (k > 0) {
        const std::uint32_t previous = path.cells[k - 1];
        if (previous % planeSize == inPlane && previous / planeSize != layer) {
          for (std::int32_t l = 0; l < grid.layers; ++l) {
            for (const auto& [dx, dy] : discs.viaTrack) stampCell(x + dx, y + dy, static_cast<std::uint32_t>(l));
          }
          for (const auto& [dx, dy] : discs.viaVia) {
            stampSite(x + dx, y + dy, scratch.siteMark, maps.viaUsage, net.stampedViaSites);
          }
          for (const auto& [dx, dy] : discs.viaVia) {
            stampSite(x + dx, y + dy, scratch.blockMark, maps.viaBlock, net.stampedViaBlocks);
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
  lowerEach(maps.cellUsage, net.stampedCells);
  lowerEach(maps.viaUsage, net.stampedViaSites);
  lowerEach(maps.viaBlock, net.stampedViaBlocks);
  net.stampedCells.clear();
  net.stampedViaSites.clear();
  net.stampedViaBlocks.clear();
  net.usedCells.clear();
  net.usedViaSites.clear();
  net.paths.clear();
  net.routed = false;
  net.incomplete = false;
}

std::int32_t netConflictCount(const CongestionMaps& maps, const RouteNet& net) {
  std::int32_t count = 0;
  for (const std::uint32_t cell : net.usedCells) count += maps.cellUsage[cell] >= 2 ? 1 : 0;
  for (const std::uint32_t site : net.usedViaSites) count += maps.viaUsage[site] >= 2 ? 1 : 0;
  return count;
}

RoutingContext::RoutingContext(const RoutingGrid& routingGrid, const RouteRules& rules, double ruleWidth)
    : grid(routingGrid),
      discs(makeClearanceDiscs(rules, ruleWidth, routingGrid)),
      maps(makeCongestionMaps(routingGrid)),
      search(makePathSearchScratch(routingGrid)),
      stamps(makeStampScratch(routingGrid)) {}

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

}  // namespace

RouteOutcome runRoutingPasses(RoutingContext& context, std::vector<RouteNet>& nets, std::int32_t maxPasses) {
  RouteOutcome outcome;
  CongestionMaps& maps = context.maps;
  const std::int32_t layers = context.grid.layers;
  const std::uint32_t planeSize =
      static_cast<std::uint32_t>(context.grid.nx) * static_cast<std::uint32_t>(context.grid.ny);
  std::vector<std::size_t> order(nets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::int32_t pass = 0;;) {
    const float weight = passWeight(pass);
    // 1. History.
    bool allRouted = true, conflict = false;
    for (const RouteNet& net : nets) {
      if (needsRouting(net)) allRouted = false;
      if (!net.routed) continue;
      for (const std::uint32_t cell : net.usedCells) {
        if (maps.cellUsage[cell] > 1) {
          maps.historyCost[cell] += 1.5f * static_cast<float>(maps.cellUsage[cell] - 1);
          conflict = true;
        }
      }
      for (const std::uint32_t site : net.usedViaSites) {
        if (maps.viaUsage[site] > 1) {
          const float raise = 1.5f * static_cast<float>(maps.viaUsage[site] - 1);
          for (std::int32_t l = 0; l < layers; ++l) maps.historyCost[static_cast<std::uint32_t>(l) * planeSize + site] += raise;
          conflict = true;
        }
      }
    }
    // 2. Decide.
    if (pass == 0) {
      for (const std::size_t i : order) routeNet(context, nets[i], weight);
    } else if (!conflict && allRouted) {
      break;
    } else {
      std::vector<std::size_t> listed;
      for (const std::size_t i : order) {
        if (needsRouting(nets[i]) || netConflictCount(maps, nets[i]) > 0) listed.push_back(i);
      }
      if (!listed.empty()) {
        ++outcome.ripupPassesUsed;
        for (const std::size_t i : listed) ripUpNet(maps, nets[i]);
        std::reverse(order.begin(), order.end());
      }
      for (const std::size_t i : order) {
        if (nets[i].routed) continue;
        routeNet(context, nets[i], weight);
        ++outcome.reroutedNets;
      }
    }
    // 3. Next pass.
    if (++pass >= maxPasses) break;
  }
  outcome.drcViolations = countDrcViolations(maps, nets);
  return outcome;
}

std::int32_t countDrcViolations(const CongestionMaps& maps, const std::vector<RouteNet>& nets) {
  std::int32_t total = 0;
  for (const RouteNet& net : nets) {
    if (net.routed) total += netConflictCount(maps, net);
  }
  return total;
}

}  // namespace tesvo
