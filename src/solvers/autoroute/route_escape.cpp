#include "solvers/autoroute/route_escape.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "solvers/autoroute/route_grid.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {

namespace {

// A pad centre this close to its grid point stands on the grid.
constexpr double kOnGridTolerance = 1e-6;
// Candidate bend points stand this fraction of a pitch apart.
constexpr double kBendStepPitches = 0.25;
// How far past the pad's edge and the clearance a bend point may lie, in pitches.
constexpr double kBendReachPitches = 3;

// The accepted stubs, bucketed by area, for the stub-to-stub test.
class StubIndex {
 public:
  StubIndex(const RoutingGrid& grid, double reach)
      : originX_(grid.originX), originY_(grid.originY), side_(std::max(1.0, 4 * grid.pitch)), reach_(reach) {
    columns_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(grid.nx * grid.pitch / side_)) + 1);
    rows_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(grid.ny * grid.pitch / side_)) + 1);
    buckets_.resize(static_cast<std::size_t>(columns_ * rows_));
  }

  void add(const EscapeSegment& s) {
    const std::size_t index = stubs_.size();
    stubs_.push_back(s);
    forBuckets(s, 0, [&](std::vector<std::size_t>& bucket) { bucket.push_back(index); });
  }

  // Whether `s` keeps clearance `clearance` (plus the margin) from every stub of another net.
  bool clear(const EscapeSegment& s, double clearance) {
    bool ok = true;
    forBuckets(s, reach_, [&](std::vector<std::size_t>& bucket) {
      for (const std::size_t k : bucket) {
        if (!ok) return;
        const EscapeSegment& o = stubs_[k];
        if (o.net == s.net || o.layer != s.layer) continue;
        const double d = segmentsCrossProperly(s.x1, s.y1, s.x2, s.y2, o.x1, o.y1, o.x2, o.y2)
                             ? 0.0
                             : segmentSegmentDistance(s.x1, s.y1, s.x2, s.y2, o.x1, o.y1, o.x2, o.y2);
        if (d < s.halfWidth + o.halfWidth + clearance + kEscapeStubMargin) ok = false;
      }
    });
    return ok;
  }

 private:
  template <typename Fn>
  void forBuckets(const EscapeSegment& s, double grow, Fn fn) {
    const double r = s.halfWidth + grow;
    const std::int64_t c0 = column(std::min(s.x1, s.x2) - r), c1 = column(std::max(s.x1, s.x2) + r);
    const std::int64_t r0 = row(std::min(s.y1, s.y2) - r), r1 = row(std::max(s.y1, s.y2) + r);
    for (std::int64_t y = r0; y <= r1; ++y) {
      for (std::int64_t x = c0; x <= c1; ++x) fn(buckets_[static_cast<std::size_t>(y * columns_ + x)]);
    }
  }
  std::int64_t column(double x) const { return clampBucket((x - originX_) / side_, columns_); }
  std::int64_t row(double y) const { return clampBucket((y - originY_) / side_, rows_); }
  static std::int64_t clampBucket(double v, std::int64_t n) {
    const double f = std::floor(v);
    if (!(f >= 0)) return 0;
    if (f >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::int64_t>(f);
  }

  double originX_, originY_, side_, reach_;
  std::int64_t columns_ = 1, rows_ = 1;
  std::vector<EscapeSegment> stubs_;
  std::vector<std::vector<std::size_t>> buckets_;
};

// One pad of one net on one of its layers, and its nearest grid point.
struct PadEntry {
  std::size_t net = 0, pad = 0;
  std::int32_t layer = 0;
  std::int32_t i = 0, j = 0;
  std::uint64_t cell = 0;
  bool onGrid = false;
  bool valid = false;
  std::int32_t island = -1;  // the pad's island, from the anchor at its grid point
};

}  // namespace

void addPadEscapes(RouteInputs& inputs, const RouteRules& rules, RoutingGrid& grid, const FixedClearTest& fixedClear) {
  if (grid.nx <= 0 || grid.ny <= 0 || grid.layers <= 0) return;
  const std::uint64_t nx = static_cast<std::uint64_t>(grid.nx), ny = static_cast<std::uint64_t>(grid.ny);
  const std::uint64_t plane = nx * ny;
  auto cellOf = [&](std::int32_t l, std::int32_t i, std::int32_t j) {
    return (static_cast<std::uint64_t>(l) * ny + static_cast<std::uint64_t>(j)) * nx + static_cast<std::uint64_t>(i);
  };
  double widest = rules.trackWidth;
  for (const RouteNet& net : inputs.nets) widest = std::max(widest, net.trackWidth);
  StubIndex stubs(grid, widest + rules.clearance + kEscapeStubMargin);
  // Grid points taken by a pad lead or an escape: the net that holds them.
  std::unordered_map<std::uint64_t, std::int32_t> claimed;
  auto claimedByOther = [&](std::uint64_t cell, std::int32_t net) {
    const auto it = claimed.find(cell);
    return it != claimed.end() && it->second != net;
  };
  auto clearOf = [&](const EscapeSegment& s) { return stubs.clear(s, rules.clearance) && fixedClear(s); };

  // 1. Each pad's lead to its nearest grid point. On the grid the lead has
  // no length and stays as it always was; off the grid it must be clear.
  std::vector<PadEntry> entries;
  for (std::size_t n = 0; n < inputs.nets.size(); ++n) {
    const RouteNet& net = inputs.nets[n];
    for (std::size_t p = 0; p < net.pads.size(); ++p) {
      const RoutePad& pad = net.pads[p];
      const std::int32_t i = worldToGridX(grid, pad.cx), j = worldToGridY(grid, pad.cy);
      const double gx = gridPointX(grid, i), gy = gridPointY(grid, j);
      const bool onGrid = std::fabs(gx - pad.cx) <= kOnGridTolerance && std::fabs(gy - pad.cy) <= kOnGridTolerance;
      for (std::int32_t l = 0; l < grid.layers; ++l) {
        if (pad.layer != -1 && pad.layer != l) continue;
        PadEntry entry{n, p, l, i, j, cellOf(l, i, j), onGrid, false, -1};
        for (const RouteAnchor& anchor : net.anchors) {
          if (anchor.cell == entry.cell) {
            entry.island = anchor.island;
            break;
          }
        }
        const EscapeSegment lead{pad.cx, pad.cy, gx, gy, net.trackWidth / 2, l, net.id};
        entry.valid = !claimedByOther(entry.cell, net.id) && (onGrid || clearOf(lead));
        if (entry.valid) {
          claimed.emplace(entry.cell, net.id);
          stubs.add(lead);
        }
        entries.push_back(entry);
      }
    }
  }
  // The reservations of the leads: a point whose leads all failed is blocked.
  for (const PadEntry& entry : entries) {
    const auto it = claimed.find(entry.cell);
    grid.cells[entry.cell] = it != claimed.end() ? it->second : -1;
  }
  // Anchors standing for a failed lead: handed to a pad of the net whose lead
  // to the same point holds, else dropped.
  for (std::size_t n = 0; n < inputs.nets.size(); ++n) {
    RouteNet& net = inputs.nets[n];
    std::vector<char> drop(net.anchors.size(), 0);
    for (const PadEntry& entry : entries) {
      if (entry.net != n || entry.valid) continue;
      const RoutePad& pad = net.pads[entry.pad];
      const PadEntry* holder = nullptr;
      for (const PadEntry& other : entries) {
        if (other.net == n && other.valid && other.cell == entry.cell) {
          holder = &other;
          break;
        }
      }
      for (std::size_t k = 0; k < net.anchors.size(); ++k) {
        RouteAnchor& anchor = net.anchors[k];
        if (anchor.cell != entry.cell || anchor.x != pad.cx || anchor.y != pad.cy) continue;
        if (holder != nullptr) {
          anchor.x = net.pads[holder->pad].cx;
          anchor.y = net.pads[holder->pad].cy;
        } else {
          drop[k] = 1;
        }
      }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < net.anchors.size(); ++k) {
      if (!drop[k]) net.anchors[kept++] = net.anchors[k];
    }
    net.anchors.resize(kept);
  }

  // 2. Escapes of pads off the grid, or whose grid point no move leaves.
  auto free = [&](std::uint64_t cell, std::int32_t id) {
    const std::int32_t owner = grid.cells[cell];
    return owner == 0 || owner == id;
  };
  auto shutIn = [&](const PadEntry& entry, std::int32_t id) {
    static constexpr std::array<std::array<std::int32_t, 2>, 8> kSteps = {
        {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
    for (const auto& [dx, dy] : kSteps) {
      const std::int32_t i = entry.i + dx, j = entry.j + dy;
      if (i < 0 || j < 0 || i >= grid.nx || j >= grid.ny) continue;
      if (!free(cellOf(entry.layer, i, j), id)) continue;
      if (dx != 0 && dy != 0 &&
          (!free(cellOf(entry.layer, i, entry.j), id) || !free(cellOf(entry.layer, entry.i, j), id))) {
        continue;
      }
      return false;
    }
    const std::uint64_t site = entry.cell % plane;
    if (grid.viaCells[site] == 0 || grid.viaCells[site] == id) {
      for (std::int32_t l = 0; l < grid.layers; ++l) {
        if (l != entry.layer && free(static_cast<std::uint64_t>(l) * plane + site, id)) return false;
      }
    }
    return true;
  };
  const double step = grid.pitch * kBendStepPitches;
  // Every net's anchor points with their islands.
  std::set<std::tuple<std::size_t, std::uint64_t, std::int32_t>> anchored;
  for (std::size_t n = 0; n < inputs.nets.size(); ++n) {
    for (const RouteAnchor& anchor : inputs.nets[n].anchors) anchored.insert({n, anchor.cell, anchor.island});
  }
  std::vector<const PadEntry*> escaping;
  for (const PadEntry& entry : entries) {
    if (entry.island >= 0 && !(entry.onGrid && entry.valid && !shutIn(entry, inputs.nets[entry.net].id))) {
      escaping.push_back(&entry);
    }
  }
  // Round r gives each pad its escape in its r-th direction, so that no pad
  // takes all the room around it before its neighbours had one.
  for (int round = 0; round < 4; ++round) {
    for (const PadEntry* entryPointer : escaping) {
      const PadEntry& entry = *entryPointer;
      RouteNet& net = inputs.nets[entry.net];
      const RoutePad& pad = net.pads[entry.pad];
      const double hw = net.trackWidth / 2;
      // The pad's axes in world directions, the long one first, each both ways.
      const bool tall = pad.halfH >= pad.halfW;
      const std::array<double, 3> across{pad.cosRot, pad.sinRot, pad.halfW};
      const std::array<double, 3> along{-pad.sinRot, pad.cosRot, pad.halfH};
      const std::array<double, 3>& axis = (round < 2) == tall ? along : across;
      const double sense = round % 2 == 0 ? 1.0 : -1.0;
      const double dx = sense * axis[0], dy = sense * axis[1], halfLength = axis[2];
      const double reach = halfLength + hw + rules.clearance + kBendReachPitches * grid.pitch;
      const auto steps = static_cast<std::int64_t>(std::floor(reach / step));
      bool accepted = false;
      for (std::int64_t s = 0; s <= steps && !accepted; ++s) {
        const double t = static_cast<double>(s) * step;
        const double bx = pad.cx + t * dx, by = pad.cy + t * dy;
        // The four grid points around the bend point, nearest first, none behind the pad centre.
        const double fi = std::floor((bx - grid.originX) / grid.pitch);
        const double fj = std::floor((by - grid.originY) / grid.pitch);
        if (!(fi >= -1 && fj >= -1 && fi < grid.nx && fj < grid.ny)) continue;
        struct Candidate {
          double d2;
          std::uint64_t cell;
          std::int32_t i, j;
        };
        std::array<Candidate, 4> candidates{};
        std::size_t count = 0;
        for (const auto& [ci, cj] : {std::pair<int, int>{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
          const auto i = static_cast<std::int32_t>(fi) + ci, j = static_cast<std::int32_t>(fj) + cj;
          if (i < 0 || j < 0 || i >= grid.nx || j >= grid.ny) continue;
          const double gx = gridPointX(grid, i), gy = gridPointY(grid, j);
          if ((gx - pad.cx) * dx + (gy - pad.cy) * dy < -1e-9) continue;
          const double ex = gx - bx, ey = gy - by;
          candidates[count++] = {ex * ex + ey * ey, cellOf(entry.layer, i, j), i, j};
        }
        for (std::size_t m = 1; m < count; ++m) {
          for (std::size_t k = m; k > 0; --k) {
            const Candidate& x = candidates[k - 1];
            const Candidate& y = candidates[k];
            if (x.d2 < y.d2 || (x.d2 == y.d2 && x.cell < y.cell)) break;
            std::swap(candidates[k - 1], candidates[k]);
          }
        }
        for (std::size_t c = 0; c < count && !accepted; ++c) {
          const Candidate& g = candidates[c];
          if (g.cell == entry.cell || !free(g.cell, net.id) || claimedByOther(g.cell, net.id)) continue;
          if (anchored.count({entry.net, g.cell, entry.island}) != 0) continue;
          const double gx = gridPointX(grid, g.i), gy = gridPointY(grid, g.j);
          const EscapeSegment toBend{pad.cx, pad.cy, bx, by, hw, entry.layer, net.id};
          const EscapeSegment toGrid{bx, by, gx, gy, hw, entry.layer, net.id};
          if ((s > 0 && !clearOf(toBend)) || !clearOf(toGrid)) continue;
          RouteAnchor anchor;
          anchor.cell = g.cell;
          anchor.island = entry.island;
          anchor.x = pad.cx;
          anchor.y = pad.cy;
          if (s > 0) {
            anchor.bend = true;
            anchor.bendX = bx;
            anchor.bendY = by;
            stubs.add(toBend);
          }
          stubs.add(toGrid);
          net.anchors.push_back(anchor);
          anchored.insert({entry.net, g.cell, entry.island});
          claimed.emplace(g.cell, net.id);
          grid.cells[g.cell] = net.id;
          accepted = true;
        }
      }
    }
  }
  // A main island left without anchors gives way to the island with the
  // most anchors (the lowest number on a tie), as the islands step chooses.
  for (RouteNet& net : inputs.nets) {
    std::map<std::int32_t, std::int64_t> counts;
    for (const RouteAnchor& anchor : net.anchors) ++counts[anchor.island];
    if (counts.empty() || counts.count(net.mainIsland) != 0) continue;
    std::int64_t best = -1;
    for (const auto& [island, n] : counts) {
      if (n > best) {
        best = n;
        net.mainIsland = island;
      }
    }
  }
}

namespace {

// Smallest step across a gap, in pitches: the narrowest clear span found.
constexpr double kGapStepPitches = 1.0 / 128;
// Steps a walk across a gap may take before the cell is left closed.
constexpr int kGapMaxSteps = 48;

// The centre line of the narrow gap that (x, y) lies in, as the shift along
// one axis from the point: the clear span nearest to the point, bounded on
// both sides within a pitch of it, when its middle lies within half a pitch
// (above the point when halfway, to a micrometre). `blocked(d)` says how much
// too close a shift of d comes (clear at or below zero); it changes no faster
// than d, so a span of |blocked(d)| around d is all blocked or all clear.
template <typename Blocked>
bool gapCentre(double pitch, Blocked blocked, double& shift) {
  const double minStep = pitch * kGapStepPitches;
  // From `from` towards `sign`, the first shift whose state differs from
  // `from`'s, within a pitch of the point; `last` the last one like `from`.
  auto walk = [&](double from, double sign, double limit, double& last, double& next) {
    double d = from;
    const bool clearHere = blocked(d) <= 0;
    for (int steps = 0; steps < kGapMaxSteps; ++steps) {
      const double b = blocked(d);
      if ((b <= 0) != clearHere) {
        next = d;
        return true;
      }
      last = d;
      d += sign * std::max(std::fabs(b), minStep);
      if (std::fabs(d) > limit) return false;
    }
    return false;
  };
  double clearAt = 0;
  if (blocked(0) > 0) {
    double last = 0, down = 0, up = 0;
    // A span starting farther than half a pitch away has its middle farther.
    const bool foundDown = walk(0, -1, pitch / 2, last, down), foundUp = walk(0, 1, pitch / 2, last, up);
    if (!foundDown && !foundUp) return false;
    clearAt = !foundUp || (foundDown && -down <= up) ? down : up;
  }
  // Both ends of the clear span within a pitch, each refined between its
  // last clear and first blocked shift.
  double inLo = clearAt, outLo = 0, inHi = clearAt, outHi = 0;
  if (!walk(clearAt, -1, pitch, inLo, outLo) || !walk(clearAt, 1, pitch, inHi, outHi)) return false;
  auto edge = [&](double in, double out) {
    for (int r = 0; r < 24; ++r) {
      const double m = (in + out) / 2;
      (blocked(m) <= 0 ? in : out) = m;
    }
    return in;
  };
  shift = (edge(inLo, outLo) + edge(inHi, outHi)) / 2;
  // A centre line halfway between two grid lines belongs to the lower one.
  const double half = pitch / 2, tie = 1e-6;
  return shift > -half + tie && shift <= half + tie && blocked(shift) <= 0;
}

}  // namespace

void openNarrowGaps(const RouteInputs& inputs, const RouteRules& rules, const FixedCopper& fixed, RoutingGrid& grid) {
  if (grid.nx <= 0 || grid.ny <= 0 || grid.layers <= 0) return;
  const double hw = inputs.effectiveTrackWidth / 2, c = rules.clearance, pitch = grid.pitch;
  const std::uint32_t nx = static_cast<std::uint32_t>(grid.nx), ny = static_cast<std::uint32_t>(grid.ny);
  const std::uint32_t plane = nx * ny;
  std::map<std::uint32_t, std::pair<double, double>> open;
  // The nets' own grid points (pads, leads, escapes) stay theirs.
  std::vector<std::uint64_t> anchorCells;
  for (const RouteNet& net : inputs.nets) {
    for (const RouteAnchor& anchor : net.anchors) anchorCells.push_back(anchor.cell);
  }
  std::sort(anchorCells.begin(), anchorCells.end());
  // Gaps lie along the pads' edges: the closed cells whose grid point comes
  // within a pitch of a pad's required distance, on either side of it.
  const double need = hw + c + kEscapeStubMargin;
  // Closed cells near a pad's edge, each with the axis across that edge (0:
  // shifts along y, 1: along x), as cell * 2 + axis.
  std::vector<std::uint64_t> candidates;
  for (const RoutePad& pad : inputs.pads) {
    const double ex = std::fabs(pad.halfW * pad.cosRot) + std::fabs(pad.halfH * pad.sinRot);
    const double ey = std::fabs(pad.halfW * pad.sinRot) + std::fabs(pad.halfH * pad.cosRot);
    const double reach = need + pitch;
    const auto i0 = static_cast<std::int32_t>(std::max(0.0, std::ceil((pad.cx - ex - reach - grid.originX) / pitch)));
    const auto j0 = static_cast<std::int32_t>(std::max(0.0, std::ceil((pad.cy - ey - reach - grid.originY) / pitch)));
    const double iLast = std::floor((pad.cx + ex + reach - grid.originX) / pitch);
    const double jLast = std::floor((pad.cy + ey + reach - grid.originY) / pitch);
    if (!(iLast >= 0) || !(jLast >= 0)) continue;
    const auto i1 = static_cast<std::int32_t>(std::min(iLast, static_cast<double>(grid.nx - 1)));
    const auto j1 = static_cast<std::int32_t>(std::min(jLast, static_cast<double>(grid.ny - 1)));
    for (std::int32_t j = j0; j <= j1; ++j) {
      for (std::int32_t i = i0; i <= i1; ++i) {
        const double dx = gridPointX(grid, i) - pad.cx, dy = gridPointY(grid, j) - pad.cy;
        const double lx = dx * pad.cosRot + dy * pad.sinRot, ly = dy * pad.cosRot - dx * pad.sinRot;
        const double d = pointRectDistance(lx, ly, pad.halfW, pad.halfH);
        if (d < need - pitch / 2 || d > need + pitch) continue;
        // Off the pad's side in its own frame, then in the world's.
        const double ox = std::max(std::fabs(lx) - pad.halfW, 0.0), oy = std::max(std::fabs(ly) - pad.halfH, 0.0);
        const double nxw = ox * pad.cosRot - oy * pad.sinRot, nyw = ox * pad.sinRot + oy * pad.cosRot;
        const std::uint64_t axis = std::fabs(nxw) >= std::fabs(nyw) ? 1 : 0;
        for (std::int32_t l = 0; l < grid.layers; ++l) {
          if (pad.layer != -1 && pad.layer != l) continue;
          const std::uint32_t cell = static_cast<std::uint32_t>(l) * plane + static_cast<std::uint32_t>(j) * nx +
                                     static_cast<std::uint32_t>(i);
          if (grid.cells[cell] != 0) candidates.push_back(std::uint64_t{cell} * 2 + axis);
        }
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (std::size_t k = 0; k < candidates.size();) {
    const auto cell = static_cast<std::uint32_t>(candidates[k] / 2);
    std::array<bool, 2> axes{false, false};
    for (; k < candidates.size() && candidates[k] / 2 == cell; ++k) axes[candidates[k] % 2] = true;
    if (std::binary_search(anchorCells.begin(), anchorCells.end(), std::uint64_t{cell})) continue;
    const auto l = static_cast<std::int32_t>(cell / plane);
    const std::uint32_t i = cell % plane % nx, j = cell % plane / nx;
    // A free neighbour across: the span is open on that side.
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      const std::uint32_t before = axis == 0 ? (j > 0 ? cell - nx : cell) : (i > 0 ? cell - 1 : cell);
      const std::uint32_t after = axis == 0 ? (j + 1 < ny ? cell + nx : cell) : (i + 1 < nx ? cell + 1 : cell);
      if (grid.cells[before] == 0 || grid.cells[after] == 0) axes[static_cast<std::size_t>(axis)] = false;
    }
    if (!axes[0] && !axes[1]) continue;
    const double gx = gridPointX(grid, static_cast<std::int32_t>(i)),
                 gy = gridPointY(grid, static_cast<std::int32_t>(j));
    // Distances change no faster than the point moves.
    if (fixed.pointShortfall(gx, gy, l, hw, c, pitch) + kEscapeStubMargin > pitch / 2) continue;
    double bestShift = 0;
    std::int32_t bestAxis = -1;
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      if (!axes[static_cast<std::size_t>(axis)]) continue;
      double shift = 0;
      const bool found = gapCentre(
          pitch,
          [&](double d) {
            return fixed.pointShortfall(axis == 1 ? gx + d : gx, axis == 0 ? gy + d : gy, l, hw, c, pitch) +
                   kEscapeStubMargin;
          },
          shift);
      if (found && (bestAxis < 0 || std::fabs(shift) < std::fabs(bestShift))) {
        bestAxis = axis;
        bestShift = shift;
      }
    }
    if (bestAxis < 0) continue;
    open[cell] =
        bestAxis == 1 ? std::pair<double, double>(gx + bestShift, gy) : std::pair<double, double>(gx, gy + bestShift);
  }
  // Each step from an opened point to a neighbour some net may use must keep
  // the clearance too.
  for (const auto& [cell, point] : open) {
    const std::uint32_t l = cell / plane, inPlane = cell % plane;
    const auto i = static_cast<std::int32_t>(inPlane % nx), j = static_cast<std::int32_t>(inPlane / nx);
    bool ok = true;
    for (std::int32_t dj = -1; dj <= 1 && ok; ++dj) {
      for (std::int32_t di = -1; di <= 1 && ok; ++di) {
        const std::int32_t ni = i + di, nj = j + dj;
        if ((di == 0 && dj == 0) || ni < 0 || nj < 0 || ni >= grid.nx || nj >= grid.ny) continue;
        const std::uint32_t other = l * plane + static_cast<std::uint32_t>(nj) * nx + static_cast<std::uint32_t>(ni);
        std::pair<double, double> to{gridPointX(grid, ni), gridPointY(grid, nj)};
        std::int32_t net = 0;
        if (const auto it = open.find(other); it != open.end()) {
          to = it->second;
        } else if (grid.cells[other] == -1) {
          continue;
        } else {
          net = std::max(grid.cells[other], 0);
        }
        ok = fixed.segmentClear({point.first, point.second, to.first, to.second, 2 * hw, static_cast<std::int32_t>(l)},
                                net, c, kEscapeStubMargin);
      }
    }
    if (!ok) continue;
    grid.cells[cell] = 0;
    grid.viaCells[inPlane] = -1;
    grid.shiftedCells.push_back(cell);
    grid.shiftedPoints.push_back(point);
  }
}

}  // namespace tesvo
