/*
 * Turns routed nets into rounded copper and finds pairs of items from different nets that come
 * closer than the clearance. Each net's paths become segments and vias, each item gets a bounding
 * box, and the boxes are sorted into square buckets per layer so that exact distance tests run
 * only on near neighbours. Routed items are then checked against the fixed copper, when it is
 * given. A conflict names its items by net index, kind and position in that net's list, so it can
 * be looked up later only against the same copper vector; net index -1 marks fixed copper.
 */
#include "solvers/autoroute/route_conflicts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "solvers/autoroute/route_grid.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {

// Compares the centre line distance with both half widths plus the clearance. Two tracks 0.25 wide
// with clearance 0.2 conflict below 0.45 less kClearanceTolerance. Nets are not looked at, so the
// caller must leave out pairs of one net.
bool segmentsConflict(const CopperSeg& a, const CopperSeg& b, double c) {
  if (a.layer != b.layer) return false;
  const double d = segmentsCrossProperly(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2)
                       ? 0.0
                       : segmentSegmentDistance(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2);
  return d < (a.width + b.width) / 2 + c - kClearanceTolerance;
}

// There is no layer test because a via counts as copper on every layer. A 0.25 track and a 0.6 via
// with clearance 0.2 need 0.425 + 0.2 = 0.625 between centre line and via centre.
bool segmentViaConflict(const CopperSeg& s, const CopperVia& v, double c) {
  return pointSegmentDistance(v.x, v.y, s.x1, s.y1, s.x2, s.y2) < (s.width + v.diameter) / 2 + c - kClearanceTolerance;
}

bool viasConflict(const CopperVia& a, const CopperVia& b, double c) {
  return std::hypot(a.x - b.x, a.y - b.y) < (a.diameter + b.diameter) / 2 + c - kClearanceTolerance;
}

// A net that is not routed gives empty copper even if it still holds paths. One set of sites is
// passed along all paths of the net, so later paths see what earlier ones recorded.
PathCopper netCopper(const RoutingGrid& grid, const RouteRules& rules, const RouteNet& net) {
  PathCopper out;
  if (!net.routed) return out;
  std::set<std::uint32_t> sites;
  for (const RoutePath& path : net.paths) addPathCopper(grid, rules, net, path, sites, out);
  return out;
}

// Appends to `out`, so a net can be built path by path. The sizes taken before the call mark where
// the new items begin, and only those are rounded.
void addPathCopper(const RoutingGrid& grid, const RouteRules& rules, const RouteNet& net, const RoutePath& path,
                   std::set<std::uint32_t>& sites, PathCopper& out) {
  const std::size_t segments = out.segments.size(), vias = out.vias.size();
  pathCopper(grid, rules, net, path, sites, out);
  for (std::size_t k = segments; k < out.segments.size(); ++k) out.segments[k] = roundedCopper(out.segments[k]);
  for (std::size_t k = vias; k < out.vias.size(); ++k) out.vias[k] = roundedCopper(out.vias[k]);
}

// Entry n belongs to nets[n], with an empty entry for an unrouted net; conflict references rely on
// these matching indices.
std::vector<PathCopper> routedCopper(const RoutingGrid& grid, const RouteRules& rules,
                                     const std::vector<RouteNet>& nets) {
  std::vector<PathCopper> out(nets.size());
  for (std::size_t n = 0; n < nets.size(); ++n) out[n] = netCopper(grid, rules, nets[n]);
  return out;
}

namespace {

// Buckets of the new copper: at most this many per layer.
constexpr double kMaxCopperBuckets = 1 << 18;

// The box includes the half width but not the clearance. netId is the net's id, while ref.net is
// its index in the vectors; the two must not be mixed.
struct NewItem {
  RoutedItemRef ref;
  std::int32_t netId = 0;
  std::int32_t layer = -1;  // -1: a via, every layer
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

}  // namespace

// A negative onlyNet checks all nets; otherwise only pairs that involve that net index are
// reported. Pairs come back sorted and without duplicates, and perNet has one count per entry of
// `nets`.
ConflictSet findCopperConflicts(const std::vector<PathCopper>& copper, const std::vector<RouteNet>& nets,
                                double clearance, const FixedCopper* fixed, double pitch, std::int32_t onlyNet) {
  ConflictSet result;
  std::vector<NewItem> items;
  std::int32_t layers = 1;
  // With `onlyNet`, only items near the net's own can pair with them: the
  // box of its items, grown by the clearance, and the others gathered only
  // when they meet it (the refinement asks this for every path it finds).
  const bool only = onlyNet >= 0;
  bool any = false;
  double nearX0 = 0, nearY0 = 0, nearX1 = 0, nearY1 = 0;
  // The first item sets the box outright; merging it with the initial zeros would stretch the box
  // to the origin.
  auto widen = [&](double x0, double y0, double x1, double y1) {
    nearX0 = any ? std::min(nearX0, x0) : x0;
    nearY0 = any ? std::min(nearY0, y0) : y0;
    nearX1 = any ? std::max(nearX1, x1) : x1;
    nearY1 = any ? std::max(nearY1, y1) : y1;
    any = true;
  };
  if (only) {
    if (static_cast<std::size_t>(onlyNet) < std::min(copper.size(), nets.size())) {
      for (const CopperSeg& s : copper[static_cast<std::size_t>(onlyNet)].segments) {
        const double r = s.width / 2;
        widen(std::min(s.x1, s.x2) - r, std::min(s.y1, s.y2) - r, std::max(s.x1, s.x2) + r, std::max(s.y1, s.y2) + r);
      }
      for (const CopperVia& v : copper[static_cast<std::size_t>(onlyNet)].vias) {
        const double r = v.diameter / 2;
        widen(v.x - r, v.y - r, v.x + r, v.y + r);
      }
    }
    if (!any) {
      countConflictsPerNet(result, nets.size());
      return result;
    }
    // The growth is at least the reach of the exact tests, so the box filter drops no pair they
    // would report.
    const double g = clearance + kClearanceTolerance;
    nearX0 -= g;
    nearY0 -= g;
    nearX1 += g;
    nearY1 += g;
  }
  // An item of another net outside that box.
  auto outside = [&](const NewItem& it) {
    return only && it.ref.net != onlyNet &&
           (it.xMax < nearX0 || it.xMin > nearX1 || it.yMax < nearY0 || it.yMin > nearY1);
  };
  for (std::size_t n = 0; n < copper.size() && n < nets.size(); ++n) {
    const auto net = static_cast<std::int32_t>(n);
    for (std::size_t k = 0; k < copper[n].segments.size(); ++k) {
      const CopperSeg& s = copper[n].segments[k];
      const double r = s.width / 2;
      const NewItem it{{net, RoutedItemRef::segment, static_cast<std::int32_t>(k)},
                       nets[n].id,
                       s.layer,
                       std::min(s.x1, s.x2) - r,
                       std::min(s.y1, s.y2) - r,
                       std::max(s.x1, s.x2) + r,
                       std::max(s.y1, s.y2) + r};
      // k still counts skipped items, so ref.index stays the position in the net's own list.
      if (outside(it)) continue;
      items.push_back(it);
      // Vias do not raise the layer count. They are entered on every layer counted here, and
      // starting from 1 leaves a plane for copper made of vias alone.
      layers = std::max(layers, s.layer + 1);
    }
    for (std::size_t k = 0; k < copper[n].vias.size(); ++k) {
      const CopperVia& v = copper[n].vias[k];
      const double r = v.diameter / 2;
      const NewItem it{
          {net, RoutedItemRef::via, static_cast<std::int32_t>(k)}, nets[n].id, -1, v.x - r, v.y - r, v.x + r, v.y + r};
      if (outside(it)) continue;
      items.push_back(it);
    }
  }
  auto segmentOf = [&](const RoutedItemRef& r) -> const CopperSeg& {
    return copper[static_cast<std::size_t>(r.net)].segments[static_cast<std::size_t>(r.index)];
  };
  auto viaOf = [&](const RoutedItemRef& r) -> const CopperVia& {
    return copper[static_cast<std::size_t>(r.net)].vias[static_cast<std::size_t>(r.index)];
  };
  // New copper against new copper.
  if (!items.empty()) {
    double x0 = items[0].xMin, y0 = items[0].yMin, x1 = items[0].xMax, y1 = items[0].yMax;
    for (const NewItem& it : items) {
      x0 = std::min(x0, it.xMin);
      y0 = std::min(y0, it.yMin);
      x1 = std::max(x1, it.xMax);
      y1 = std::max(y1, it.yMax);
    }
    // The side doubles until one layer has at most 2^18 = 262144 buckets. An extent of 1000 by
    // 1000 with side 1 needs 1001 x 1001 = 1002001, so side 2 is used, with 501 x 501 = 251001.
    double side = std::max(1.0, 4 * pitch);
    while ((std::floor((x1 - x0) / side) + 1) * (std::floor((y1 - y0) / side) + 1) > kMaxCopperBuckets) side *= 2;
    const std::int32_t bx = static_cast<std::int32_t>(std::floor((x1 - x0) / side)) + 1;
    const std::int32_t by = static_cast<std::int32_t>(std::floor((y1 - y0) / side)) + 1;
    // Search boxes grown by the clearance can reach past the extent; clamping sends them to the
    // border buckets instead of outside the array.
    auto column = [&](double x) { return clampToIndex(std::floor((x - x0) / side), 0, bx - 1); };
    auto row = [&](double y) { return clampToIndex(std::floor((y - y0) / side), 0, by - 1); };
    const std::size_t plane = static_cast<std::size_t>(bx) * static_cast<std::size_t>(by);
    std::vector<std::vector<std::int32_t>> buckets(plane * static_cast<std::size_t>(layers));
    // Items are entered with their plain boxes. Growing only the searching item's box below is
    // enough for two items within the clearance to share a bucket.
    for (std::size_t k = 0; k < items.size(); ++k) {
      const NewItem& it = items[k];
      for (std::int32_t l = 0; l < layers; ++l) {
        if (it.layer != -1 && it.layer != l) continue;
        for (std::int32_t j = row(it.yMin); j <= row(it.yMax); ++j) {
          for (std::int32_t i = column(it.xMin); i <= column(it.xMax); ++i) {
            buckets[static_cast<std::size_t>(l) * plane + static_cast<std::size_t>(j) * static_cast<std::size_t>(bx) +
                    static_cast<std::size_t>(i)]
                .push_back(static_cast<std::int32_t>(k));
          }
        }
      }
    }
    // Holds the last item that examined each entry, so a pair sharing several buckets or layers is
    // tested once. It needs no reset, since k differs for every searching item.
    std::vector<std::int32_t> seenBy(items.size(), -1);
    for (std::size_t k = 0; k < items.size(); ++k) {
      const NewItem& a = items[k];
      // Each pair is taken from its earlier item: with `onlyNet`, the net's
      // own items look at everything after them, the others only at the net.
      const bool mineA = onlyNet < 0 || a.ref.net == onlyNet;
      // Items are in net order, so beyond onlyNet no later item can belong to it. With onlyNet 3,
      // items of net 2 still look ahead for net 3, while those of net 5 are skipped.
      if (onlyNet >= 0 && !mineA && a.ref.net > onlyNet) continue;
      const double g = clearance + kClearanceTolerance;
      for (std::int32_t l = 0; l < layers; ++l) {
        if (a.layer != -1 && a.layer != l) continue;
        for (std::int32_t j = row(a.yMin - g); j <= row(a.yMax + g); ++j) {
          for (std::int32_t i = column(a.xMin - g); i <= column(a.xMax + g); ++i) {
            for (const std::int32_t other :
                 buckets[static_cast<std::size_t>(l) * plane +
                         static_cast<std::size_t>(j) * static_cast<std::size_t>(bx) + static_cast<std::size_t>(i)]) {
              const auto o = static_cast<std::size_t>(other);
              if (o <= k || seenBy[o] == static_cast<std::int32_t>(k)) continue;
              seenBy[o] = static_cast<std::int32_t>(k);
              const NewItem& b = items[o];
              // Ids are compared, not indices, so two entries of `nets` with the same id never
              // conflict.
              if (b.netId == a.netId || (!mineA && b.ref.net != onlyNet)) continue;
              bool hit = false;
              if (a.ref.kind == RoutedItemRef::segment && b.ref.kind == RoutedItemRef::segment) {
                hit = segmentsConflict(segmentOf(a.ref), segmentOf(b.ref), clearance);
              } else if (a.ref.kind == RoutedItemRef::segment) {
                hit = segmentViaConflict(segmentOf(a.ref), viaOf(b.ref), clearance);
              } else if (b.ref.kind == RoutedItemRef::segment) {
                hit = segmentViaConflict(segmentOf(b.ref), viaOf(a.ref), clearance);
              } else {
                hit = viasConflict(viaOf(a.ref), viaOf(b.ref), clearance);
              }
              if (hit) result.pairs.push_back({a.ref, b.ref});
            }
          }
        }
      }
    }
  }
  // New copper against the fixed copper.
  if (fixed != nullptr) {
    std::vector<std::int32_t> hits;
    for (const NewItem& a : items) {
      if (onlyNet >= 0 && a.ref.net != onlyNet) continue;
      hits.clear();
      if (a.ref.kind == RoutedItemRef::segment) {
        fixed->segmentViolations(segmentOf(a.ref), a.netId, clearance, 0, hits);
      } else {
        fixed->viaViolations(viaOf(a.ref), a.netId, clearance, 0, hits);
      }
      // The fixed item has net -1, so only the routed net is charged in the counts; h is the index
      // that outlineDistance and onLayer take later.
      for (const std::int32_t h : hits) result.pairs.push_back({{-1, RoutedItemRef::fixed, h}, a.ref});
    }
  }
  // unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(result.pairs.begin(), result.pairs.end());
  result.pairs.erase(std::unique(result.pairs.begin(), result.pairs.end()), result.pairs.end());
  countConflictsPerNet(result, nets.size());
  return result;
}

// Pairs (fixed, net 2) and (net 2, net 5) give net 2 a count of 2 and net 5 a count of 1. `nets`
// must exceed every net index in the pairs, as the counts are written without a range check.
void countConflictsPerNet(ConflictSet& conflicts, std::size_t nets) {
  conflicts.perNet.assign(nets, 0);
  for (const CopperConflict& pair : conflicts.pairs) {
    if (pair.a.net >= 0) ++conflicts.perNet[static_cast<std::size_t>(pair.a.net)];
    if (pair.b.net >= 0 && pair.b.net != pair.a.net) ++conflicts.perNet[static_cast<std::size_t>(pair.b.net)];
  }
}

// Distance from the point to the item's copper edge, 0 inside it: 0.1 from the centre line of a
// 0.25 track gives 0.1 - 0.125, raised to 0. A fixed item without FixedCopper also gives 0.
double itemOutlineDistance(const RoutedItemRef& item, const std::vector<PathCopper>& copper, const FixedCopper* fixed,
                           double x, double y) {
  if (item.kind == RoutedItemRef::fixed) return fixed != nullptr ? fixed->outlineDistance(item.index, x, y) : 0.0;
  const PathCopper& net = copper.at(static_cast<std::size_t>(item.net));
  if (item.kind == RoutedItemRef::segment) {
    const CopperSeg& s = net.segments.at(static_cast<std::size_t>(item.index));
    return std::max(0.0, pointSegmentDistance(x, y, s.x1, s.y1, s.x2, s.y2) - s.width / 2);
  }
  const CopperVia& v = net.vias.at(static_cast<std::size_t>(item.index));
  return std::max(0.0, std::hypot(x - v.x, y - v.y) - v.diameter / 2);
}

// Vias are on every layer, and so is a fixed item when no FixedCopper is given. A routed reference
// that does not match `copper` throws from at() when its segment is looked up.
bool itemOnLayer(const RoutedItemRef& item, const std::vector<PathCopper>& copper, const FixedCopper* fixed,
                 std::int32_t layer) {
  if (item.kind == RoutedItemRef::fixed) return fixed == nullptr || fixed->onLayer(item.index, layer);
  if (item.kind == RoutedItemRef::via) return true;
  return copper.at(static_cast<std::size_t>(item.net)).segments.at(static_cast<std::size_t>(item.index)).layer == layer;
}

}  // namespace tesvo
