#pragma once

// The grid path search: one net's terminal islands joined by A* stages grown
// from the main island, on the owner planes of the grid, priced by the
// congestion maps of the routing passes. Costs are single-precision floats
// evaluated in a fixed order, and the open list is an implicit binary heap
// with fixed tie rules, so equal requests give equal paths on every machine.

#include <cstdint>
#include <vector>

#include "solvers/autoroute/route_model.h"

namespace tesvo {

// Congestion state of one call, sized to the grid.
struct CongestionMaps {
  std::vector<std::uint16_t> cellUsage;  // per grid cell
  std::vector<std::uint16_t> viaUsage;   // per via site
  std::vector<std::uint16_t> viaBlock;   // per via site
  std::vector<float> historyCost;        // per grid cell, starts at 1.0
};

CongestionMaps makeCongestionMaps(const RoutingGrid& grid);

struct OpenEntry {
  float f = 0;
  float g = 0;
  std::uint32_t cell = 0;
};

// Min-heap on f alone in an array (children of i at 2i + 1 and 2i + 2).
// Push sifts up while the parent's f is strictly greater. Pop takes the root,
// moves the hole down to a leaf through the smaller child (the second one on
// equal f), fills it with the last entry and sifts that up. No second key.
class OpenHeap {
 public:
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void push(const OpenEntry& entry);
  OpenEntry pop();

 private:
  void siftUp(std::size_t position);
  std::vector<OpenEntry> entries_;
};

// Per-call search arrays, reused by every search of the call.
struct PathSearchScratch {
  std::int32_t generation = 0;
  std::vector<std::int32_t> gMark, termMark, termCode;
  std::vector<float> g;
  std::vector<std::uint8_t> cameFrom;
  std::vector<std::pair<double, double>> sourcePoints;
  OpenHeap open;
  float viaCost = 2.0f;
};

PathSearchScratch makePathSearchScratch(const RoutingGrid& grid);

// Cost factor of a layer change: 1.25 / pitch when above 2.0, else 2.0.
float viaCostFor(double pitch);

// Octile distance in grid steps from (x, y) to the box of columns
// xMin..xMax and rows yMin..yMax.
float octileHeuristic(std::int32_t x, std::int32_t y, std::int32_t xMin, std::int32_t xMax, std::int32_t yMin,
                      std::int32_t yMax);

// Cost of a planar step into cell n (move 0-7) with the two side cells' usage
// (diagonals only), at congestion weight w.
float planarStepCost(float history, float moveFactor, std::uint16_t usage, std::uint32_t sideUsageSum, bool diagonal,
                     float w);

// Joins the net's terminal islands; clears and fills net.paths. True when
// every island was joined, the net needed nothing, or the open list ran empty
// after at least one connection.
bool findGridPath(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
                  float congestionWeight);

}  // namespace tesvo
