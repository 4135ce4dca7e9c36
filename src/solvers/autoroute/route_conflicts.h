#pragma once

// Clearance conflicts of the routed copper, measured exactly on the segments
// and vias the report writes (rounded as it rounds them): between the new
// copper of different nets, and between new copper and the request's fixed
// copper of other nets. A conflict is one pair of items, counted once
// however long the two run close.

#include <compare>
#include <cstdint>
#include <set>
#include <vector>

#include "solvers/autoroute/route_geometry.h"
#include "solvers/autoroute/route_model.h"

namespace tesvo {

// Whether two pieces of new copper of different nets come closer than the
// clearance `c` (segments only on the same layer; a via meets every layer).
bool segmentsConflict(const CopperSeg& a, const CopperSeg& b, double c);
bool segmentViaConflict(const CopperSeg& s, const CopperVia& v, double c);
bool viasConflict(const CopperVia& a, const CopperVia& b, double c);

// An item of copper: a segment or via of the new copper of nets[net], or
// item `index` of the fixed copper (net -1).
struct RoutedItemRef {
  enum Kind : std::uint8_t { fixed, segment, via };
  std::int32_t net = -1;
  Kind kind = fixed;
  std::int32_t index = 0;
  auto operator<=>(const RoutedItemRef&) const = default;
};

struct CopperConflict {
  RoutedItemRef a, b;  // a < b
  auto operator<=>(const CopperConflict&) const = default;
};

// The new copper of one net, rounded as reported; empty when it is not routed.
PathCopper netCopper(const RoutingGrid& grid, const RouteRules& rules, const RouteNet& net);

// Appends the pieces one path of the net adds, rounded as netCopper's, with
// `sites` the via sites its earlier paths wrote: a routed net's copper is its
// paths' pieces in order, so it only grows as its search joins islands.
void addPathCopper(const RoutingGrid& grid, const RouteRules& rules, const RouteNet& net, const RoutePath& path,
                   std::set<std::uint32_t>& sites, PathCopper& out);

// The new copper of each net (indexed like the nets), as netCopper.
std::vector<PathCopper> routedCopper(const RoutingGrid& grid, const RouteRules& rules,
                                     const std::vector<RouteNet>& nets);

struct ConflictSet {
  std::vector<CopperConflict> pairs;  // ascending, distinct
  std::vector<std::int32_t> perNet;   // pairs each net is part of
};

// Sets `perNet` (size `nets`) from `pairs`.
void countConflictsPerNet(ConflictSet& conflicts, std::size_t nets);

// Every conflicting pair of the copper. `fixed` may be null (no fixed copper).
// With `onlyNet` (an index into the nets) just the pairs with an item of that
// net, the same pairs a search of everything finds for it.
ConflictSet findCopperConflicts(const std::vector<PathCopper>& copper, const std::vector<RouteNet>& nets,
                                double clearance, const FixedCopper* fixed, double pitch, std::int32_t onlyNet = -1);

// Distance from (x, y) to the outline of an item's copper (0 inside it), and
// whether the item lies on `layer`.
double itemOutlineDistance(const RoutedItemRef& item, const std::vector<PathCopper>& copper, const FixedCopper* fixed,
                           double x, double y);
bool itemOnLayer(const RoutedItemRef& item, const std::vector<PathCopper>& copper, const FixedCopper* fixed,
                 std::int32_t layer);

}  // namespace tesvo
