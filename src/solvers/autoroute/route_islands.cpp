/*
 * Groups each net's pads, tracks and vias into islands of connected copper and picks the grid
 * points, called anchors, that stand for them. Items are joined in one union-find by three means
 * in turn: geometric contact, a shared pour of the same net, and a shared grid cell. Island
 * numbers are given out after all joins are done, since a later join would make them stale.
 * Islands holding a pad or via are terminal and keep their anchors; islands made of tracks alone
 * are counted but lose theirs. The grid must be set up before this runs, and its pitch can
 * influence which items are joined.
 */
#include "solvers/autoroute/route_islands.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "solvers/audits/union_find.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {

namespace {

// -1 marks copper present on every layer, so it matches whatever the other side is on.
bool layersCompatible(std::int32_t a, std::int32_t b) { return a == -1 || b == -1 || a == b; }

// A world point in a pad's frame.
std::pair<double, double> inPadFrame(const RoutePad& pad, double wx, double wy) {
  // Turns the offset back by the pad's rotation, so that the pad becomes an axis-aligned rectangle
  // around the origin. At 90 degrees (cosine 0, sine 1) the offset (0, 2) becomes (2, 0).
  const double dx = wx - pad.cx, dy = wy - pad.cy;
  return {dx * pad.cosRot + dy * pad.sinRot, dy * pad.cosRot - dx * pad.sinRot};
}

bool centreWithinPad(const RoutePad& pad, double x, double y) {
  const auto [lx, ly] = inPadFrame(pad, x, y);
  if (std::fabs(lx) < pad.halfW && std::fabs(ly) < pad.halfH) return true;
  return pointRectDistance(lx, ly, pad.halfW, pad.halfH) <= kCopperTouchTolerance;
}

// Pads are joined by their centres: one centre must lie in the other pad. Two square pads 1 mm
// wide touch with centres 0.4 mm apart, but not at 0.6 mm.
bool padTouchesPad(const RoutePad& a, const RoutePad& b) {
  if (!layersCompatible(a.layer, b.layer)) return false;
  return centreWithinPad(a, b.cx, b.cy) || centreWithinPad(b, a.cx, a.cy);
}

// Turning both ends into the pad's frame keeps lengths, so the track's half width can be compared
// there unchanged.
bool padTouchesTrack(const RoutePad& p, const RouteTrack& t) {
  if (!layersCompatible(p.layer, t.layer)) return false;
  const auto [x1, y1] = inPadFrame(p, t.x1, t.y1);
  const auto [x2, y2] = inPadFrame(p, t.x2, t.y2);
  return padSegmentDistance(x1, y1, x2, y2, p.halfW, p.halfH) <= t.width / 2 + kCopperTouchTolerance;
}

// No layer is compared, because a via is taken to reach every layer.
bool padTouchesVia(const RoutePad& p, const RouteVia& v) {
  const auto [lx, ly] = inPadFrame(p, v.x, v.y);
  return pointRectDistance(lx, ly, p.halfW, p.halfH) <= v.diameter / 2 + kCopperTouchTolerance;
}

bool trackTouchesTrack(const RouteTrack& a, const RouteTrack& b) {
  if (a.layer != b.layer) return false;
  // Centre lines that cross count as distance 0. Otherwise the gap is compared with both half
  // widths: 0.2 and 0.3 wide tracks touch up to 0.25 mm plus the tolerance.
  const double d = segmentsCrossProperly(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2)
                       ? 0.0
                       : segmentSegmentDistance(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2);
  return d <= (a.width + b.width) / 2 + kCopperTouchTolerance;
}

bool trackTouchesVia(const RouteTrack& t, const RouteVia& v) {
  return pointSegmentDistance(v.x, v.y, t.x1, t.y1, t.x2, t.y2) <= (t.width + v.diameter) / 2 + kCopperTouchTolerance;
}

bool viaTouchesVia(const RouteVia& a, const RouteVia& b) {
  return std::hypot(a.x - b.x, a.y - b.y) <= (a.diameter + b.diameter) / 2 + kCopperTouchTolerance;
}

// Axis-aligned box of an item grown by its contact reach; two items whose
// boxes do not meet cannot touch.
struct ItemBox {
  double xMin, yMin, xMax, yMax;
};

// The box must cover the full reach of the contact tests above, or the sweep would miss pairs that
// touch. Kind 0 is a pad, 1 a track, and the rest vias.
ItemBox boxOf(const IslandContext& context, const CopperItemRef& item) {
  const double g = kCopperTouchTolerance;
  if (item.kind == 0) {
    const RoutePad& p = context.pads[item.index];
    // Half extents of the turned rectangle: halfW 2 and halfH 1 at 90 degrees give 1 across and 2
    // up, plus the tolerance.
    const double ex = std::fabs(p.halfW * p.cosRot) + std::fabs(p.halfH * p.sinRot) + g;
    const double ey = std::fabs(p.halfW * p.sinRot) + std::fabs(p.halfH * p.cosRot) + g;
    return {p.cx - ex, p.cy - ey, p.cx + ex, p.cy + ey};
  }
  if (item.kind == 1) {
    const RouteTrack& t = context.tracks[item.index];
    const double r = t.width / 2 + g;
    return {std::min(t.x1, t.x2) - r, std::min(t.y1, t.y2) - r, std::max(t.x1, t.x2) + r, std::max(t.y1, t.y2) + r};
  }
  const RouteVia& v = context.vias[item.index];
  const double r = v.diameter / 2 + g;
  return {v.x - r, v.y - r, v.x + r, v.y + r};
}

bool boxesMeet(const ItemBox& a, const ItemBox& b) {
  // Slack well above the rounding of the distance tests.
  const double s = 1e-6;
  return !(a.xMax + s < b.xMin || b.xMax + s < a.xMin || a.yMax + s < b.yMin || b.yMax + s < a.yMin);
}

// An anchor while joins are still going on. It names its item, not its island, because the island
// is not known until the last join; item is a position in the net's item list.
struct AnchorDraft {
  std::uint64_t cell;
  std::size_t item;
  double x, y;
  bool interiorSample;
};

}  // namespace

// Even-odd test: the point is inside when a ray towards larger x crosses an odd number of edges. A
// point within the tolerance of an edge counts too, and the pour's box is checked first as a cheap
// way out.
bool routePointInOrNearPolygon(const RoutePour& pour, double x, double y, double tolerance) {
  if (pour.hasBox && (x < pour.xMin - tolerance || x > pour.xMax + tolerance || y < pour.yMin - tolerance ||
                      y > pour.yMax + tolerance)) {
    return false;
  }
  const std::size_t n = pour.points.size();
  // With fewer than three points there is no area to test. The point has passed the box test
  // above, so having a box is the answer.
  if (n < 3) return pour.hasBox;
  bool inside = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Pairs each point with the one before it; the first is paired with the last, which closes the
    // outline.
    const std::size_t j = i == 0 ? n - 1 : i - 1;
    const auto [xi, yi] = pour.points[i];
    const auto [xj, yj] = pour.points[j];
    // Has the sign of yj - yi, so adding it cannot cancel the difference and the divisor stays
    // away from 0.
    const double e = yi <= yj ? 1e-15 : -1e-15;
    if (((yi > y) != (yj > y)) && x < xi + (xj - xi) * (y - yi) / (yj - yi + e)) inside = !inside;
    if (pointSegmentDistance(x, y, xj, yj, xi, yi) <= tolerance) return true;
  }
  return inside;
}

bool itemsTouch(const IslandContext& context, const CopperItemRef& a, const CopperItemRef& b) {
  // Sorting the two by kind leaves six cases for the switch: a via (2) and a track (1), in either
  // order, give 1 * 3 + 2 = 5.
  const CopperItemRef& first = a.kind <= b.kind ? a : b;
  const CopperItemRef& second = a.kind <= b.kind ? b : a;
  switch (first.kind * 3 + second.kind) {
    case 0:
      return padTouchesPad(context.pads[first.index], context.pads[second.index]);
    case 1:
      return padTouchesTrack(context.pads[first.index], context.tracks[second.index]);
    case 2:
      return padTouchesVia(context.pads[first.index], context.vias[second.index]);
    case 4:
      return trackTouchesTrack(context.tracks[first.index], context.tracks[second.index]);
    case 5:
      return trackTouchesVia(context.tracks[first.index], context.vias[second.index]);
    case 8:
      return viaTouchesVia(context.vias[first.index], context.vias[second.index]);
    default:
      return false;
  }
}

void findNetIslands(RouteNet& net, const RouteInputs& inputs, const RoutingGrid& grid) {
  const IslandContext context{net.pads, inputs.tracks, inputs.vias};
  // 1. Items: the net's pads, then its tracks, then its vias.
  std::vector<CopperItemRef> items;
  // Pad items index net.pads, while track and via items index the lists of all nets. Pads come
  // first, which also decides the island numbers.
  for (std::size_t p = 0; p < net.pads.size(); ++p) items.push_back({0, p});
  for (std::size_t t = 0; t < inputs.tracks.size(); ++t) {
    if (inputs.tracks[t].net == net.id) items.push_back({1, t});
  }
  for (std::size_t v = 0; v < inputs.vias.size(); ++v) {
    if (inputs.vias[v].net == net.id) items.push_back({2, v});
  }
  AuditUnionFind sets(items.size());

  // 2-3. Contact, with a sweep over boxes sorted by their left edge as the
  // broad phase (the same pairs as testing all of them).
  std::vector<ItemBox> boxes(items.size());
  std::vector<std::size_t> order(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    boxes[k] = boxOf(context, items[k]);
    order[k] = k;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a].xMin < boxes[b].xMin; });
  for (std::size_t m = 0; m < order.size(); ++m) {
    const std::size_t a = order[m];
    for (std::size_t n = m + 1; n < order.size(); ++n) {
      const std::size_t b = order[n];
      // The boxes are sorted by left edge, so once one starts beyond a's right edge all later ones
      // do too. The slack equals that of boxesMeet, so the break drops no pair that test would
      // pass.
      if (boxes[b].xMin > boxes[a].xMax + 1e-6) break;
      if (!boxesMeet(boxes[a], boxes[b])) continue;
      // The sweep meets pairs in order of x; they are handed on in item order.
      if (itemsTouch(context, items[a], items[b])) sets.unite(std::min(a, b), std::max(a, b));
    }
  }

  // 4. Pours of the net (same name, byte for byte).
  for (const RoutePour& pour : inputs.pours) {
    if (pour.net != net.name) continue;
    bool haveFirst = false;
    std::size_t first = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
      const CopperItemRef& item = items[k];
      bool reaches = false;
      if (item.kind == 0) {
        const RoutePad& p = net.pads[item.index];
        // The pad is taken as a circle around its centre with its larger half size as radius:
        // halves of 1 and 0.4 give a reach of 1 plus the tolerance.
        reaches = layersCompatible(p.layer, pour.layer) &&
                  routePointInOrNearPolygon(pour, p.cx, p.cy, std::max(p.halfW, p.halfH) + kCopperTouchTolerance);
      } else if (item.kind == 1) {
        const RouteTrack& t = inputs.tracks[item.index];
        const double tol = t.width / 2 + kCopperTouchTolerance;
        reaches = layersCompatible(t.layer, pour.layer) && (routePointInOrNearPolygon(pour, t.x1, t.y1, tol) ||
                                                            routePointInOrNearPolygon(pour, t.x2, t.y2, tol));
      } else {
        const RouteVia& v = inputs.vias[item.index];
        reaches = routePointInOrNearPolygon(pour, v.x, v.y, v.diameter / 2 + kCopperTouchTolerance);
      }
      if (!reaches) continue;
      // Joining each item to the first one found is enough, since membership carries over between
      // items.
      if (!haveFirst) {
        haveFirst = true;
        first = k;
      } else {
        sets.unite(first, k);
      }
    }
  }

  // 5. Anchors: grid points of the items' copper, shared points joining items.
  const std::uint64_t nx = static_cast<std::uint64_t>(grid.nx), ny = static_cast<std::uint64_t>(grid.ny);
  // Gives each grid point a number of its own: with nx 100 and ny 50, layer 1, row 2, column 3 is
  // (50 + 2) * 100 + 3 = 5203. The casts come before the products so that these are formed in 64
  // bits.
  auto cellOf = [&](std::int32_t l, std::int32_t i, std::int32_t j) {
    return (static_cast<std::uint64_t>(l) * ny + static_cast<std::uint64_t>(j)) * nx + static_cast<std::uint64_t>(i);
  };
  std::vector<AnchorDraft> anchors;
  std::unordered_map<std::uint64_t, std::size_t> byCell;
  // Claims a cell for item k at (x, y); an existing anchor is joined and,
  // when `takePosition`, moved to (x, y) as a non-interior point.
  auto claim = [&](std::uint64_t cell, std::size_t k, double x, double y, bool interior, bool takePosition) {
    // The stored value is the index the new draft is about to get, so the push has to follow at
    // once.
    auto [it, inserted] = byCell.emplace(cell, anchors.size());
    if (inserted) {
      anchors.push_back({cell, k, x, y, interior});
      return;
    }
    AnchorDraft& existing = anchors[it->second];
    // Two items of the net sharing a grid point are joined even when their copper did not touch in
    // the tests above.
    sets.unite(existing.item, k);
    // The last such claim wins. As items run pads, tracks, vias, a track end replaces a pad
    // centre, and a via centre replaces both.
    if (takePosition) {
      existing.x = x;
      existing.y = y;
      existing.interiorSample = false;
    }
  };
  for (std::size_t k = 0; k < items.size(); ++k) {
    const CopperItemRef& item = items[k];
    if (item.kind == 0) {
      const RoutePad& p = net.pads[item.index];
      const std::int32_t i = worldToGridX(grid, p.cx), j = worldToGridY(grid, p.cy);
      for (std::int32_t l = 0; l < grid.layers; ++l) {
        if (p.layer == -1 || p.layer == l) claim(cellOf(l, i, j), k, p.cx, p.cy, false, true);
      }
    } else if (item.kind == 1) {
      const RouteTrack& t = inputs.tracks[item.index];
      // A track on a layer the grid lacks gets no anchors, yet it remains an item of its island.
      if (t.layer < 0 || t.layer >= grid.layers) continue;
      const double length = std::hypot(t.x2 - t.x1, t.y2 - t.y1);
      // Samples at most half a pitch apart; the count is bounded in floating
      // point before the cast (the grid has far fewer points anyway).
      const double wanted = std::ceil(length / (grid.pitch / 2));
      // At pitch 0.1 a track of 0.22 mm needs 4.4 half steps, so n is 5 and six points are
      // sampled. A track of no length has n 1, which keeps the division by nd valid.
      const std::int64_t n = wanted >= 1 ? static_cast<std::int64_t>(std::min(wanted, 4.0e6)) : 1;
      const double vx = t.x2 - t.x1, vy = t.y2 - t.y1;
      const double len2 = vx * vx + vy * vy;
      for (std::int64_t s = 0; s <= n; ++s) {
        const double sd = static_cast<double>(s), nd = static_cast<double>(n);
        const std::int32_t i = worldToGridX(grid, t.x1 + vx * sd / nd);
        const std::int32_t j = worldToGridY(grid, t.y1 + vy * sd / nd);
        double qx = t.x1, qy = t.y1;
        if (len2 > kDegenerateSegmentLength2) {
          const double gx = gridPointX(grid, i), gy = gridPointY(grid, j);
          // The anchor is the point of the track nearest to the grid point: for a track from (0,0)
          // to (10,0), the grid point (3, 0.04) gives u 0.3 and the anchor (3, 0). The clamp keeps
          // it between the ends.
          const double u = std::clamp(((gx - t.x1) * vx + (gy - t.y1) * vy) / len2, 0.0, 1.0);
          qx = t.x1 + u * vx;
          qy = t.y1 + u * vy;
        }
        const bool end = s == 0 || s == n;
        claim(cellOf(t.layer, i, j), k, qx, qy, !end, end);
      }
    } else {
      const RouteVia& v = inputs.vias[item.index];
      const std::int32_t i = worldToGridX(grid, v.x), j = worldToGridY(grid, v.y);
      for (std::int32_t l = 0; l < grid.layers; ++l) claim(cellOf(l, i, j), k, v.x, v.y, false, true);
    }
  }

  // 6. Island numbers in item order.
  std::vector<std::int32_t> islandOfRoot(items.size(), -1);
  std::vector<std::int32_t> islandOf(items.size(), 0);
  std::int32_t islands = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // The roots are final here, as no join follows. The first item of an island gives it the next
    // free number.
    const std::size_t root = sets.find(k);
    if (islandOfRoot[root] < 0) islandOfRoot[root] = islands++;
    islandOf[k] = islandOfRoot[root];
  }
  // 7. Terminal islands hold a pad or a via.
  std::vector<char> terminal(static_cast<std::size_t>(islands), 0);
  for (std::size_t k = 0; k < items.size(); ++k) {
    // A via is enough to make an island terminal, so padlessIslands counts those made of tracks
    // alone.
    if (items[k].kind != 1) terminal[static_cast<std::size_t>(islandOf[k])] = 1;
  }
  net.islandCount = islands;
  net.terminalIslands = static_cast<std::int32_t>(std::count(terminal.begin(), terminal.end(), 1));
  net.padlessIslands = islands - net.terminalIslands;
  // 8. Kept anchors.
  std::vector<std::int64_t> anchorCount(static_cast<std::size_t>(islands), 0);
  net.anchors.clear();
  for (const AnchorDraft& draft : anchors) {
    const std::int32_t island = islandOf[draft.item];
    // These anchors are dropped, though the island keeps its number, so kept numbers may have
    // gaps.
    if (!terminal[static_cast<std::size_t>(island)]) continue;
    net.anchors.push_back({draft.cell, island, draft.x, draft.y, draft.interiorSample});
    ++anchorCount[static_cast<std::size_t>(island)];
  }
  // 9. The main island: most anchors, lowest number on a tie.
  net.mainIsland = 0;
  // Starting at -1 lets a terminal island without anchors be chosen. Counts of 3, 7 and 7 give
  // island 1, because a tie does not replace the earlier one. Without a terminal island,
  // mainIsland stays 0.
  std::int64_t best = -1;
  for (std::int32_t island = 0; island < islands; ++island) {
    if (!terminal[static_cast<std::size_t>(island)]) continue;
    if (anchorCount[static_cast<std::size_t>(island)] > best) {
      best = anchorCount[static_cast<std::size_t>(island)];
      net.mainIsland = island;
    }
  }
}

// Nets are handled independently: each pass changes just its own net and reads the shared tracks,
// vias and pours. Running it again, say on another grid, replaces the earlier anchors and counts.
void findCopperIslands(RouteInputs& inputs, const RoutingGrid& grid) {
  for (RouteNet& net : inputs.nets) findNetIslands(net, inputs, grid);
}

}  // namespace tesvo
