/*
 * Turns routed grid paths into tracks and vias in world coordinates, and measures such copper
 * exactly against the fixed pads, tracks, vias and obstacles of the request. pathCopper walks the
 * cells of a path and merges straight runs, taking each position from cellPoint so that shifted
 * cells land on their moved points. FixedCopper sorts the fixed items into square buckets per
 * layer once, when it is constructed. Its queries then collect the items near a piece of copper
 * from those buckets and decide with segmentShortfall or viaShortfall, where a positive result
 * means too close. The bucket boxes leave out the items' own widths, so each query widens its
 * search box by the shared reach_.
 */
#include "solvers/autoroute/route_geometry.h"

#include <algorithm>
#include <cmath>

#include "solvers/autoroute/route_grid.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {

// Moves a value by about 0.00005 at most, halves going away from zero: 1.23456 becomes 12345.6,
// then 12346, then 1.2346.
double roundTo4(double value) { return std::round(value * 10000.0) / 10000.0; }

namespace {

struct PathPoint {
  std::int32_t x = 0, y = 0, layer = 0;
};

// Undoes the numbering layer * nx * ny + y * nx + x. With nx = 10 and ny = 5, cell 73 is on layer
// 1 (73 / 50) with 23 left in the plane, so x = 3 and y = 2. Both grid sizes must be above zero,
// since they are divisors here.
PathPoint decodeCell(const RoutingGrid& grid, std::uint32_t cell) {
  const std::uint32_t planeSize = static_cast<std::uint32_t>(grid.nx) * static_cast<std::uint32_t>(grid.ny);
  const std::uint32_t inPlane = cell % planeSize;
  return {static_cast<std::int32_t>(inPlane % static_cast<std::uint32_t>(grid.nx)),
          static_cast<std::int32_t>(inPlane / static_cast<std::uint32_t>(grid.nx)),
          static_cast<std::int32_t>(cell / planeSize)};
}

}  // namespace

// Relies on shiftedCells being ascending and on shiftedPoints running parallel to it: the binary
// search finds a cell's position in the first list and reads the second at the same position. A
// cell that is not listed lies on its plain grid point.
std::pair<double, double> cellPoint(const RoutingGrid& grid, std::uint32_t cell) {
  if (!grid.shiftedCells.empty()) {
    const auto it = std::lower_bound(grid.shiftedCells.begin(), grid.shiftedCells.end(), cell);
    if (it != grid.shiftedCells.end() && *it == cell) {
      return grid.shiftedPoints[static_cast<std::size_t>(it - grid.shiftedCells.begin())];
    }
  }
  const PathPoint p = decodeCell(grid, cell);
  return {gridPointX(grid, p.x), gridPointY(grid, p.y)};
}

// Appends to `out` in path order: the lead from the start, the straight runs with their vias, then
// the lead to the end. `emittedSites` must be carried over between the paths of one net, and an
// empty path adds nothing.
void pathCopper(const RoutingGrid& grid, const RouteRules& /*rules*/, const RouteNet& net, const RoutePath& path,
                std::set<std::uint32_t>& emittedSites, PathCopper& out) {
  if (path.cells.empty()) return;
  auto px = [&](std::int32_t i) { return gridPointX(grid, i); };
  auto py = [&](std::int32_t j) { return gridPointY(grid, j); };
  auto track = [&](std::int32_t layer, double x1, double y1, double x2, double y2) {
    // Leads of pads that stand on their grid point, and joins from an unshifted cell to a via at
    // the same point, have no length and are dropped here, so callers need not test for them.
    if (std::hypot(x2 - x1, y2 - y1) < kMinCopperSegmentLength) return;
    out.segments.push_back({x1, y1, x2, y2, net.trackWidth, layer});
  };
  // Where the copper of the k-th cell lies; shifted cells break straight runs
  // unless their neighbours along the run are shifted alike.
  auto at = [&](std::size_t k) { return cellPoint(grid, path.cells[k]); };
  // The offset of a cell's copper from its grid point, zero for an unshifted cell. Offsets are
  // compared exactly below; a tiny difference between two of them only splits a run into more
  // tracks.
  auto shiftOf = [&](std::size_t k, const PathPoint& p) {
    const auto [x, y] = at(k);
    return std::pair<double, double>(x - px(p.x), y - py(p.y));
  };
  const PathPoint first = decodeCell(grid, path.cells.front());
  const auto [firstX, firstY] = at(0);
  // With one cell and no bends the two ends are joined directly, without the detour over the grid
  // point.
  if (path.cells.size() == 1 && !path.fromBend && !path.toBend) {
    track(first.layer, path.fromX, path.fromY, path.toX, path.toY);
    return;
  }
  if (path.fromBend) {
    track(first.layer, path.fromX, path.fromY, path.fromBendX, path.fromBendY);
    track(first.layer, path.fromBendX, path.fromBendY, firstX, firstY);
  } else {
    track(first.layer, path.fromX, path.fromY, firstX, firstY);
  }
  // `run` is the index of the cell where the current straight run began and `runShift` that cell's
  // offset. stepX and stepY hold the run's direction once its second cell is known.
  std::size_t run = 0;
  std::pair<double, double> runShift = shiftOf(0, first);
  PathPoint previous = first;
  bool stepSet = false, shiftsAlike = true;
  std::int32_t stepX = 0, stepY = 0;
  auto emitRun = [&](std::size_t to, std::int32_t layer) {
    const auto [x1, y1] = at(run);
    const auto [x2, y2] = at(to);
    track(layer, x1, y1, x2, y2);
  };
  for (std::size_t k = 1; k < path.cells.size(); ++k) {
    const PathPoint cell = decodeCell(grid, path.cells[k]);
    if (cell.layer != previous.layer) {
      // The run on the old layer has to be written before the via. A run of a single cell has no
      // length and is skipped.
      if (run != k - 1) emitRun(k - 1, previous.layer);
      // The via stands on the plain grid point of the cell after the change, even when that cell
      // or the one before it is shifted; short tracks on both layers lead to it.
      const double vx = px(cell.x), vy = py(cell.y);
      // A shifted cell's copper is joined to the via at the grid point.
      const auto [ex, ey] = at(k - 1);
      track(previous.layer, ex, ey, vx, vy);
      const std::uint32_t site =
          static_cast<std::uint32_t>(cell.y) * static_cast<std::uint32_t>(grid.nx) + static_cast<std::uint32_t>(cell.x);
      // The site number leaves out the layer, so a path that goes from layer 0 to 1 to 2 at one
      // point writes one via, as does a later path of the net that changes layer there.
      if (emittedSites.insert(site).second) out.vias.push_back({vx, vy, net.viaDiameter, net.viaDrill});
      const auto [sx, sy] = at(k);
      track(cell.layer, vx, vy, sx, sy);
      // The new layer starts a fresh run at this cell, and its direction stays open until the next
      // cell on the layer.
      run = k;
      runShift = shiftOf(k, cell);
      stepSet = false;
      shiftsAlike = true;
    } else {
      const std::int32_t dx = cell.x - previous.x, dy = cell.y - previous.y;
      const std::pair<double, double> shift = shiftOf(k, cell);
      if (!stepSet) {
        stepX = dx;
        stepY = dy;
        stepSet = true;
        shiftsAlike = shift == runShift;
      } else if (dx != stepX || dy != stepY || !shiftsAlike || shift != runShift) {
        emitRun(k - 1, cell.layer);
        // The turning cell ends one run and starts the next, so the two tracks share an end point
        // and stay joined.
        run = k - 1;
        runShift = shiftOf(k - 1, previous);
        stepX = dx;
        stepY = dy;
        shiftsAlike = shift == runShift;
      }
    }
    previous = cell;
  }
  const std::size_t last = path.cells.size() - 1;
  // The loop writes a run only when something breaks it, so the final one is still pending here.
  if (run != last) emitRun(last, previous.layer);
  const auto [lastX, lastY] = at(last);
  if (path.toBend) {
    track(previous.layer, lastX, lastY, path.toBendX, path.toBendY);
    track(previous.layer, path.toBendX, path.toBendY, path.toX, path.toY);
  } else {
    track(previous.layer, lastX, lastY, path.toX, path.toY);
  }
}

CopperSeg roundedCopper(const CopperSeg& s) {
  return {roundTo4(s.x1), roundTo4(s.y1), roundTo4(s.x2), roundTo4(s.y2), roundTo4(s.width), s.layer};
}

CopperVia roundedCopper(const CopperVia& v) {
  return {roundTo4(v.x), roundTo4(v.y), roundTo4(v.diameter), roundTo4(v.drill)};
}

namespace {

// Buckets per call: at most this many (the side grows to fit).
constexpr double kMaxFixedBuckets = 1 << 20;

struct Box {
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

// Moves the pad centre to the origin and turns the point back by the pad's rotation, so the pad
// becomes an upright rectangle. For a pad at (10, 5) with cosRot 0 and sinRot 1, the point (10, 7)
// becomes (2, 0).
std::pair<double, double> intoPadFrame(const RoutePad& pad, double wx, double wy) {
  const double dx = wx - pad.cx, dy = wy - pad.cy;
  return {dx * pad.cosRot + dy * pad.sinRot, dy * pad.cosRot - dx * pad.sinRot};
}

// The upright box around a rotated pad. With half sizes 2 and 1, cosRot 0.6 and sinRot 0.8, it
// reaches 1.2 + 0.8 = 2.0 in x and 1.6 + 0.6 = 2.2 in y from the centre.
Box padBox(const RoutePad& p) {
  const double ex = std::fabs(p.halfW * p.cosRot) + std::fabs(p.halfH * p.sinRot);
  const double ey = std::fabs(p.halfW * p.sinRot) + std::fabs(p.halfH * p.cosRot);
  return {p.cx - ex, p.cy - ey, p.cx + ex, p.cy + ey};
}

// Centre lines that cross count as distance 0, settled before the two segments are measured.
double segmentDistance(const CopperSeg& s, const RouteTrack& t) {
  if (segmentsCrossProperly(s.x1, s.y1, s.x2, s.y2, t.x1, t.y1, t.x2, t.y2)) return 0;
  return segmentSegmentDistance(s.x1, s.y1, s.x2, s.y2, t.x1, t.y1, t.x2, t.y2);
}

bool finiteBox(const Box& b) {
  return std::isfinite(b.xMin) && std::isfinite(b.yMin) && std::isfinite(b.xMax) && std::isfinite(b.yMax);
}

}  // namespace

// Builds the bucket table in one flat array: the items of bucket b are bucketItems_ from
// bucketStart_[b] up to, but not including, bucketStart_[b + 1]. A bucket's number comes from its
// layer, then its row, then its column, and the queries repeat that formula.
FixedCopper::FixedCopper(const RouteInputs& inputs, const RouteRules& rules, std::int32_t layers, double pitch)
    : inputs_(inputs),
      effectiveHalfWidth_(inputs.effectiveTrackWidth / 2),
      ruleViaRadius_(rules.viaDiameter / 2),
      layers_(std::max(layers, 0)) {
  // Items with their outlines grown by their own extent beyond the outline.
  std::vector<Box> boxes;
  // Keeps items_ and boxes in step, one entry each per accepted item. An item on a layer outside
  // the range, or with a box that is not finite, gets no entry, so the queries do not meet it.
  // Layer -1 stands for all layers.
  auto add = [&](FixedKind kind, std::size_t index, std::int32_t net, std::int32_t layer, const Box& box, double grow) {
    if (layer < -1 || layer >= layers_ || !finiteBox(box)) return;
    // Two numbers must be kept apart: an item's position in items_, which the queries hand out,
    // and `index`, its position in the input list of its own kind.
    items_.push_back({kind, static_cast<std::int32_t>(index), net, layer});
    boxes.push_back(box);
    // Track and via boxes cover only the centre line or centre point, so the largest extent beyond
    // a box is remembered for the queries to add.
    reach_ = std::max(reach_, grow);
  };
  for (std::size_t k = 0; k < inputs.pads.size(); ++k) {
    const RoutePad& p = inputs.pads[k];
    add(FixedKind::pad, k, p.net, p.layer, padBox(p), 0);
  }
  for (std::size_t k = 0; k < inputs.tracks.size(); ++k) {
    const RouteTrack& t = inputs.tracks[k];
    add(FixedKind::track, k, t.net, t.layer,
        {std::min(t.x1, t.x2), std::min(t.y1, t.y2), std::max(t.x1, t.x2), std::max(t.y1, t.y2)}, t.width / 2);
  }
  for (std::size_t k = 0; k < inputs.vias.size(); ++k) {
    const RouteVia& v = inputs.vias[k];
    add(FixedKind::via, k, v.net, -1, {v.x, v.y, v.x, v.y}, v.diameter / 2);
  }
  for (std::size_t k = 0; k < inputs.obstacles.size(); ++k) {
    const RouteObstacle& o = inputs.obstacles[k];
    // An obstacle's margins already include the half width of the track or the via radius they
    // were made for, so only the rest reaches beyond its outline. A trackMargin of 0.3 with an
    // effective half width of 0.1 leaves 0.2.
    const double grow = std::max({0.0, o.trackMargin - effectiveHalfWidth_, o.viaMargin - ruleViaRadius_});
    add(FixedKind::obstacle, k, o.net, o.layer, {o.cx - o.halfW, o.cy - o.halfH, o.cx + o.halfW, o.cy + o.halfH}, grow);
  }
  if (!std::isfinite(reach_)) reach_ = 0;
  Box all{0, 0, 0, 0};
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const Box& b = boxes[k];
    // Starting from the first box keeps the point (0, 0) from stretching the covered area.
    if (k == 0) all = b;
    all = {std::min(all.xMin, b.xMin), std::min(all.yMin, b.yMin), std::max(all.xMax, b.xMax),
           std::max(all.yMax, b.yMax)};
  }
  originX_ = all.xMin;
  originY_ = all.yMin;
  side_ = std::max(1.0, 4 * pitch);
  const double spanX = all.xMax - all.xMin, spanY = all.yMax - all.yMin;
  // The bucket limit is shared between the layers: with 4 layers each may have 1048576 / 4 =
  // 262144 buckets, and the side doubles until the plane fits.
  const double perLayer = kMaxFixedBuckets / std::max(layers_, 1);
  while ((std::floor(spanX / side_) + 1) * (std::floor(spanY / side_) + 1) > perLayer) side_ *= 2;
  // The extra bucket takes the far edge: a span of 10 with side 4 gives floor(2.5) + 1 = 3
  // columns.
  bx_ = static_cast<std::int32_t>(std::floor(spanX / side_)) + 1;
  by_ = static_cast<std::int32_t>(std::floor(spanY / side_)) + 1;
  const std::size_t planeBuckets = static_cast<std::size_t>(bx_) * static_cast<std::size_t>(by_);
  const std::size_t bucketCount = planeBuckets * static_cast<std::size_t>(layers_);
  auto column = [&](double x) { return clampToIndex(std::floor((x - originX_) / side_), 0, bx_ - 1); };
  auto row = [&](double y) { return clampToIndex(std::floor((y - originY_) / side_), 0, by_ - 1); };
  // Two sweeps: count, then place (items stay ascending in each bucket).
  std::vector<std::uint32_t> fill(bucketCount + 1, 0);
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (std::size_t k = 0; k < items_.size(); ++k) {
      const Box& b = boxes[k];
      const std::int32_t i0 = column(b.xMin), i1 = column(b.xMax), j0 = row(b.yMin), j1 = row(b.yMax);
      for (std::int32_t l = 0; l < layers_; ++l) {
        // An item on all layers is entered in the buckets of each layer, so a search of a single
        // layer still finds it.
        if (items_[k].layer != -1 && items_[k].layer != l) continue;
        for (std::int32_t j = j0; j <= j1; ++j) {
          for (std::int32_t i = i0; i <= i1; ++i) {
            const std::size_t bucket = static_cast<std::size_t>(l) * planeBuckets +
                                       static_cast<std::size_t>(j) * static_cast<std::size_t>(bx_) +
                                       static_cast<std::size_t>(i);
            if (sweep == 0) {
              // Counting one place further on lets the running sum below turn counts into starts.
              // Counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5, so the third bucket
              // holds places 2 to 4.
              ++fill[bucket + 1];
            } else {
              // In the second sweep `fill` holds the next free place of each bucket and moves on
              // with each item.
              bucketItems_[fill[bucket]++] = static_cast<std::int32_t>(k);
            }
          }
        }
      }
    }
    if (sweep == 0) {
      for (std::size_t b = 0; b < bucketCount; ++b) fill[b + 1] += fill[b];
      // The starts must be saved now, because the second sweep changes `fill`.
      bucketStart_ = fill;
      bucketItems_.assign(fill.back(), 0);
    }
  }
}

// Calls `fn` once for each item whose buckets the box touches, in ascending order, and stops with
// false as soon as `fn` returns false. The items are only candidates, so `fn` has to measure them.
// A negative layer searches all layers, and true is also the answer when nothing is found.
template <typename Fn>
bool FixedCopper::forCandidates(double xMin, double yMin, double xMax, double yMax, std::int32_t layer,
                                std::int32_t net, Fn fn) const {
  if (items_.empty() || layers_ == 0) return true;
  // Positions outside the covered area are clamped to the edge buckets, so a box beyond the edge
  // may visit items it does not touch, which costs time but does not change the result.
  auto column = [&](double x) { return clampToIndex(std::floor((x - originX_) / side_), 0, bx_ - 1); };
  auto row = [&](double y) { return clampToIndex(std::floor((y - originY_) / side_), 0, by_ - 1); };
  const std::int32_t i0 = column(xMin), i1 = column(xMax), j0 = row(yMin), j1 = row(yMax);
  const std::int32_t lFirst = layer < 0 ? 0 : layer, lLast = layer < 0 ? layers_ - 1 : std::min(layer, layers_ - 1);
  const std::size_t planeBuckets = static_cast<std::size_t>(bx_) * static_cast<std::size_t>(by_);
  std::vector<std::int32_t> seen;
  for (std::int32_t l = lFirst; l <= lLast; ++l) {
    for (std::int32_t j = j0; j <= j1; ++j) {
      for (std::int32_t i = i0; i <= i1; ++i) {
        const std::size_t bucket = static_cast<std::size_t>(l) * planeBuckets +
                                   static_cast<std::size_t>(j) * static_cast<std::size_t>(bx_) +
                                   static_cast<std::size_t>(i);
        for (std::uint32_t k = bucketStart_[bucket]; k < bucketStart_[bucket + 1]; ++k) {
          const std::int32_t item = bucketItems_[k];
          // Net -1 means no net, so it exempts nothing: items without a net count even for a query
          // that has none.
          if (items_[static_cast<std::size_t>(item)].net == net && net != -1) continue;
          seen.push_back(item);
        }
      }
    }
  }
  // An item can stand in several buckets and on several layers; without this step the violation
  // lists would name it more than once.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const std::int32_t item : seen) {
    if (!fn(item)) return false;
  }
  return true;
}

// How much closer than required the segment comes to the item (negative or
// zero: far enough).
double FixedCopper::segmentShortfall(const FixedItem& item, const CopperSeg& s, double c) const {
  // Half widths and clearance together are the required distance between centre lines. A track 0.2
  // wide beside a fixed one 0.3 wide with clearance 0.15 needs 0.1 + 0.15 + 0.15 = 0.4, so at 0.35
  // the shortfall is 0.05.
  const double hw = s.width / 2;
  const auto index = static_cast<std::size_t>(item.index);
  switch (item.kind) {
    case FixedKind::pad: {
      const RoutePad& p = inputs_.pads[index];
      const auto [x1, y1] = intoPadFrame(p, s.x1, s.y1);
      const auto [x2, y2] = intoPadFrame(p, s.x2, s.y2);
      return hw + c - padSegmentDistance(x1, y1, x2, y2, p.halfW, p.halfH);
    }
    case FixedKind::track: {
      const RouteTrack& t = inputs_.tracks[index];
      return hw + t.width / 2 + c - segmentDistance(s, t);
    }
    case FixedKind::via: {
      const RouteVia& v = inputs_.vias[index];
      return hw + v.diameter / 2 + c - pointSegmentDistance(v.x, v.y, s.x1, s.y1, s.x2, s.y2);
    }
    case FixedKind::obstacle: {
      const RouteObstacle& o = inputs_.obstacles[index];
      const double d = padSegmentDistance(s.x1 - o.cx, s.y1 - o.cy, s.x2 - o.cx, s.y2 - o.cy, o.halfW, o.halfH);
      // The margin was made for the effective track width, so that half width is exchanged for
      // this track's own; `c` plays no part. A trackMargin of 0.3, an effective half width of 0.1
      // and a track half width of 0.15 require 0.35.
      return o.trackMargin - effectiveHalfWidth_ + hw - d;
    }
  }
  return 0;
}

// The counterpart of segmentShortfall for a via, with the same sign, measured from the via's
// centre with its radius in place of the half width.
double FixedCopper::viaShortfall(const FixedItem& item, const CopperVia& v, double c) const {
  const double r = v.diameter / 2;
  const auto index = static_cast<std::size_t>(item.index);
  switch (item.kind) {
    case FixedKind::pad: {
      const RoutePad& p = inputs_.pads[index];
      const auto [lx, ly] = intoPadFrame(p, v.x, v.y);
      return r + c - pointRectDistance(lx, ly, p.halfW, p.halfH);
    }
    case FixedKind::track: {
      const RouteTrack& t = inputs_.tracks[index];
      return r + t.width / 2 + c - pointSegmentDistance(v.x, v.y, t.x1, t.y1, t.x2, t.y2);
    }
    case FixedKind::via: {
      const RouteVia& o = inputs_.vias[index];
      return r + o.diameter / 2 + c - std::hypot(v.x - o.x, v.y - o.y);
    }
    case FixedKind::obstacle: {
      const RouteObstacle& o = inputs_.obstacles[index];
      if (o.viaMargin < 0) return 0;
      return o.viaMargin - ruleViaRadius_ + r - pointRectDistance(v.x - o.cx, v.y - o.cy, o.halfW, o.halfH);
    }
  }
  return 0;
}

// Whether the track, widened by `margin`, lies wholly within one pad of its own net. The segment
// queries then skip all other items, since the track adds no copper outside that pad. A track
// covered only by two pads together is not recognised.
bool FixedCopper::insideOwnPad(const CopperSeg& s, std::int32_t net, double margin) const {
  if (net == -1 || items_.empty() || layers_ == 0 || s.layer < 0 || s.layer >= layers_) return false;
  const double hw = s.width / 2 + margin;
  auto column = [&](double x) { return clampToIndex(std::floor((x - originX_) / side_), 0, bx_ - 1); };
  auto row = [&](double y) { return clampToIndex(std::floor((y - originY_) / side_), 0, by_ - 1); };
  // A pad holding the whole segment holds its first end: one bucket is enough.
  const std::size_t bucket =
      (static_cast<std::size_t>(s.layer) * static_cast<std::size_t>(by_) + static_cast<std::size_t>(row(s.y1))) *
          static_cast<std::size_t>(bx_) +
      static_cast<std::size_t>(column(s.x1));
  for (std::uint32_t k = bucketStart_[bucket]; k < bucketStart_[bucket + 1]; ++k) {
    const FixedItem& item = items_[static_cast<std::size_t>(bucketItems_[k])];
    if (item.kind != FixedKind::pad || item.net != net) continue;
    const RoutePad& p = inputs_.pads[static_cast<std::size_t>(item.index)];
    // The rectangle is convex: the track lies inside it when both ends, grown
    // by the half width, do.
    auto inside = [&](double wx, double wy) {
      const auto [lx, ly] = intoPadFrame(p, wx, wy);
      // Each end must stay the half width away from the pad's sides. With half sizes 0.5 and 0.3
      // and a half width of 0.1, an end may lie up to 0.4 and 0.2 from the centre along the pad's
      // axes.
      return std::fabs(lx) + hw <= p.halfW + kClearanceTolerance && std::fabs(ly) + hw <= p.halfH + kClearanceTolerance;
    };
    if (inside(s.x1, s.y1) && inside(s.x2, s.y2)) return true;
  }
  return false;
}

// Appends positions in items_ to `out`, ascending within one call, and does not clear what `out`
// already holds.
void FixedCopper::segmentViolations(const CopperSeg& s, std::int32_t net, double clearance, double margin,
                                    std::vector<std::int32_t>& out) const {
  if (insideOwnPad(s, net, margin)) return;
  // The box has to reach as far as an item could matter. reach_ stands in for the item's own
  // width: the edge of a track 2 wide lies 1 beyond its stored box and would be missed without it.
  const double grow = s.width / 2 + clearance + margin + reach_ + kClearanceTolerance;
  forCandidates(
      std::min(s.x1, s.x2) - grow, std::min(s.y1, s.y2) - grow, std::max(s.x1, s.x2) + grow,
      std::max(s.y1, s.y2) + grow, s.layer, net, [&](std::int32_t item) {
        if (segmentShortfall(items_[static_cast<std::size_t>(item)], s, clearance) + margin > kClearanceTolerance) {
          out.push_back(item);
        }
        // Going on after a hit collects all violations, whereas segmentClear stops at the first.
        return true;
      });
}

// Searches all layers, as a via passes through each of them, and has no exemption for lying inside
// a pad of its net.
void FixedCopper::viaViolations(const CopperVia& v, std::int32_t net, double clearance, double margin,
                                std::vector<std::int32_t>& out) const {
  const double grow = v.diameter / 2 + clearance + margin + reach_ + kClearanceTolerance;
  forCandidates(v.x - grow, v.y - grow, v.x + grow, v.y + grow, -1, net, [&](std::int32_t item) {
    if (viaShortfall(items_[static_cast<std::size_t>(item)], v, clearance) + margin > kClearanceTolerance) {
      out.push_back(item);
    }
    return true;
  });
}

// Uses the same box, own-pad exemption and tolerance as segmentViolations, so a change to one of
// the two belongs in the other as well.
bool FixedCopper::segmentClear(const CopperSeg& s, std::int32_t net, double clearance, double margin) const {
  if (insideOwnPad(s, net, margin)) return true;
  const double grow = s.width / 2 + clearance + margin + reach_ + kClearanceTolerance;
  return forCandidates(std::min(s.x1, s.x2) - grow, std::min(s.y1, s.y2) - grow, std::max(s.x1, s.x2) + grow,
                       std::max(s.y1, s.y2) + grow, s.layer, net, [&](std::int32_t item) {
                         return segmentShortfall(items_[static_cast<std::size_t>(item)], s, clearance) + margin <=
                                kClearanceTolerance;
                       });
}

bool FixedCopper::viaClear(const CopperVia& v, std::int32_t net, double clearance, double margin) const {
  const double grow = v.diameter / 2 + clearance + margin + reach_ + kClearanceTolerance;
  return forCandidates(v.x - grow, v.y - grow, v.x + grow, v.y + grow, -1, net, [&](std::int32_t item) {
    return viaShortfall(items_[static_cast<std::size_t>(item)], v, clearance) + margin <= kClearanceTolerance;
  });
}

double FixedCopper::pointShortfall(double x, double y, std::int32_t layer, double halfWidth, double clearance,
                                   double room) const {
  double worst = -room;
  if (items_.empty() || layer < 0 || layer >= layers_) return worst;
  // A segment whose ends coincide lets segmentShortfall measure a single point.
  const CopperSeg point{x, y, x, y, 2 * halfWidth, layer};
  const double grow = halfWidth + clearance + room + reach_ + kClearanceTolerance;
  auto column = [&](double v) { return clampToIndex(std::floor((v - originX_) / side_), 0, bx_ - 1); };
  auto row = [&](double v) { return clampToIndex(std::floor((v - originY_) / side_), 0, by_ - 1); };
  const std::int32_t i0 = column(x - grow), i1 = column(x + grow), j0 = row(y - grow), j1 = row(y + grow);
  // Every item counts, whatever its net; an item met twice changes no maximum.
  for (std::int32_t j = j0; j <= j1; ++j) {
    for (std::int32_t i = i0; i <= i1; ++i) {
      const std::size_t bucket =
          (static_cast<std::size_t>(layer) * static_cast<std::size_t>(by_) + static_cast<std::size_t>(j)) *
              static_cast<std::size_t>(bx_) +
          static_cast<std::size_t>(i);
      for (std::uint32_t k = bucketStart_[bucket]; k < bucketStart_[bucket + 1]; ++k) {
        worst = std::max(worst, segmentShortfall(items_[static_cast<std::size_t>(bucketItems_[k])], point, clearance));
      }
    }
  }
  return worst;
}

// `item` is a position in items_, as the violation queries report it; one out of range makes at()
// throw. An obstacle is measured to its bare rectangle, without its margins.
double FixedCopper::outlineDistance(std::int32_t item, double x, double y) const {
  const FixedItem& it = items_.at(static_cast<std::size_t>(item));
  const auto index = static_cast<std::size_t>(it.index);
  switch (it.kind) {
    case FixedKind::pad: {
      const RoutePad& p = inputs_.pads[index];
      const auto [lx, ly] = intoPadFrame(p, x, y);
      return pointRectDistance(lx, ly, p.halfW, p.halfH);
    }
    case FixedKind::track: {
      const RouteTrack& t = inputs_.tracks[index];
      return std::max(0.0, pointSegmentDistance(x, y, t.x1, t.y1, t.x2, t.y2) - t.width / 2);
    }
    case FixedKind::via: {
      const RouteVia& v = inputs_.vias[index];
      return std::max(0.0, std::hypot(x - v.x, y - v.y) - v.diameter / 2);
    }
    case FixedKind::obstacle: {
      const RouteObstacle& o = inputs_.obstacles[index];
      return pointRectDistance(x - o.cx, y - o.cy, o.halfW, o.halfH);
    }
  }
  return 0;
}

bool FixedCopper::onLayer(std::int32_t item, std::int32_t layer) const {
  const std::int32_t l = items_.at(static_cast<std::size_t>(item)).layer;
  return l == -1 || l == layer;
}

}  // namespace tesvo
