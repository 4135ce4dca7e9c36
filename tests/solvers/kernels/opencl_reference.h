/*
 * Each kernel has a plain CPU counterpart here: a score for one orientation record, the cost of
 * one placement, the distance from a raster cell to one primitive, and the anchoring and clearance
 * verdicts of the segment audit. The functions hold no state of their own; the caller passes in
 * the problem and, for the generator, its state. The raster and the audit share the
 * point-to-segment distance, and the audit adds a crossing test. Its verdicts also say when a
 * distance is too near its limit for single and double precision to be expected to agree.
 */
#pragma once

// Double-precision references of the kernels' per-item rules, written from
// the rules themselves (not from the kernel source), for comparing device
// results. The random generator is the kernels' own 32-bit xorshift.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "solvers/kernels/compute_backend.h"

namespace tesvo::test_support {

// Advances the caller's state in place. The state must not start at 0, which maps to itself; a
// state of 1 becomes 8193 after the first two steps and 270369 after the third.
inline std::uint32_t refXorshift32(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

inline double refRandFloat01(std::uint32_t& state) {
  // The low 24 bits over 2^24 give a value in [0, 1). That many bits fit a float exactly, so
  // single precision loses nothing; 270369 gives about 0.0161.
  return static_cast<double>(refXorshift32(state) & 0xFFFFFFu) / 16777216.0;
}

// A slot holds 0 while free, the id while it has one owner, and -1 once two ids have met. Ids 3,
// 3, 5 leave 3, 3, -1, and -1 then stays for any positive id.
inline void refMarkOwner(int& slot, int id) {
  if (slot == 0) {
    slot = id;
  } else if (slot != id) {
    slot = -1;
  }
}

inline double refPointSegment(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  const double len2 = vx * vx + vy * vy;
  double t = 0;
  // The clamp keeps the nearest point on the segment, and a segment shorter than about 1e-8 counts
  // as its start point, which avoids dividing by zero. For (5, 3) against (0, 0)-(4, 0), 20/16 is
  // clamped to 1 and the distance is hypot(1, 3), about 3.16.
  if (len2 > 1e-16) t = std::clamp(((px - ax) * vx + (py - ay) * vy) / len2, 0.0, 1.0);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

inline bool refCross(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  auto cross = [](double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; };
  const double d1 = cross(dx - cx, dy - cy, ax - cx, ay - cy);
  const double d2 = cross(dx - cx, dy - cy, bx - cx, by - cy);
  const double d3 = cross(bx - ax, by - ay, cx - ax, cy - ay);
  const double d4 = cross(bx - ax, by - ay, dx - ax, dy - ay);
  // Only a proper crossing counts: a zero product, from touching or collinear segments, gives
  // false. refViolation still finds a gap of 0 for touching ones through its end point distances.
  auto opposite = [](double s, double t) { return (s > 0 && t < 0) || (s < 0 && t > 0); };
  return opposite(d1, d2) && opposite(d3, d4);
}

// --- print orientation -------------------------------------------------------

struct OrientationLoad {
  // The two direction triples are used without normalizing, so they should be unit vectors like
  // the build direction. The area and the modulus are divisors and must not be 0.
  double px, py, pz, hx, hy, hz, fMag, area, moment, modulus, sigmaZ, sigmaXy;
};

// (delamination SF, in-plane SF, bore circularity, score) of one record.
inline std::vector<double> refOrientation(const OrientationLoad& l, double nx, double ny, double nz, double w) {
  double s = w;
  // A negative w asks for the support term to be worked out here; any other value is used as it
  // is.
  if (s < 0) {
    double overhang = 0;
    for (int f = 0; f < 64; ++f) {
      // The half step spreads 64 directions evenly over the sphere and keeps the acos argument
      // inside (-1, 1): the first is 1 - 1/64.
      const double fi = f + 0.5;
      const double phi = std::acos(1 - 2 * fi / 64);
      const double theta = 3.14159265 * (1 + std::sqrt(5.0)) * fi;
      const double c = std::sin(phi) * std::cos(theta) * nx + std::sin(phi) * std::sin(theta) * ny + std::cos(phi) * nz;
      // Only directions more than 135 degrees from the build direction add to the sum, each by how
      // far it passes that limit.
      if (c < -0.70710678) overhang += -c - 0.70710678;
    }
    const double a = std::max({std::fabs(nx), std::fabs(ny), std::fabs(nz)});
    // For (0.6, 0, 0.8) the largest component is 0.8, giving 0.05 + 0.07 = 0.12 plus the overhang
    // share. Nearly axis-aligned directions get the flat 0.05.
    s = a > 0.999 ? 0.05 : 0.05 + 0.35 * (1 - a) + 0.02 * overhang;
  }
  const double zAlign = std::fabs(l.px * nx + l.py * ny + l.pz * nz);
  // Rounding can push zAlign slightly above 1; the floor keeps the square root real.
  const double xyAlign = std::sqrt(std::max(0.0, 1 - zAlign * zAlign));
  const double nominal = l.fMag / l.area + l.moment / l.modulus;
  // The floors of 0.1 keep both later divisions finite. With a nominal stress of 4, full alignment
  // gives 4 between layers and 0.1 in plane; no alignment gives 1 and 4.
  const double inter = std::max(0.1, nominal * (0.25 + 0.75 * zAlign));
  const double inPlane = std::max(0.1, nominal * xyAlign);
  const double delam = l.sigmaZ / inter;
  const double bore = std::fabs(l.hx * nx + l.hy * ny + l.hz * nz);
  return {delam, l.sigmaXy / inPlane, bore, 2 * delam + 1.5 * bore - s};
}

// --- placement ---------------------------------------------------------------

struct PlacementItem {
  // Size before rotation. The cost function treats positions as centres and takes them, like the
  // rotations, from its arguments and not from the item.
  double w, h;
  int rotation;
  double layer;
  bool fixed;
  int decouples;  // -1 = none
  double x, y;
};

struct PlacementProblem {
  std::vector<PlacementItem> items;
  // Each net lists indexes into items, which the cost function uses unchecked.
  std::vector<std::vector<int>> nets;
  double clearance = 0.2;
};

// A quarter turn swaps width and height: 90, 270 and -90 leave a non-zero remainder, 0 and 180 do
// not.
inline double refExtentX(const PlacementItem& item, int rotation) { return rotation % 180 != 0 ? item.h : item.w; }
inline double refExtentY(const PlacementItem& item, int rotation) { return rotation % 180 != 0 ? item.w : item.h; }

// Cost (HPWL + 500 x overlap + decoupling) of the given positions and
// rotations; the HPWL goes to *hpwl.
inline double refPlacementCost(const PlacementProblem& p, const std::vector<double>& xs, const std::vector<double>& ys,
                               const std::vector<int>& rots, double* hpwl) {
  double wire = 0;
  for (const auto& net : p.nets) {
    // The bounds start from the net's first member, so an empty net must be skipped. A net with
    // one member adds 0.
    if (net.empty()) continue;
    double minX = xs[net[0]], maxX = minX, minY = ys[net[0]], maxY = minY;
    for (int m : net) {
      minX = std::min(minX, xs[m]);
      maxX = std::max(maxX, xs[m]);
      minY = std::min(minY, ys[m]);
      maxY = std::max(maxY, ys[m]);
    }
    wire += (maxX - minX) + (maxY - minY);
  }
  const auto n = p.items.size();
  double overlap = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (p.items[i].layer != p.items[j].layer) continue;
      // Each item brings its own clearance: two items 2 wide with clearance 0.2 overlap in x once
      // their centres are less than 2.4 apart, by 0.3 at 2.1.
      const double ox = refExtentX(p.items[i], rots[i]) / 2 + p.clearance + refExtentX(p.items[j], rots[j]) / 2 +
                        p.clearance - std::fabs(xs[i] - xs[j]);
      const double oy = refExtentY(p.items[i], rots[i]) / 2 + p.clearance + refExtentY(p.items[j], rots[j]) / 2 +
                        p.clearance - std::fabs(ys[i] - ys[j]);
      // Both must be positive, as two negative values would multiply to a false overlap.
      if (ox > 0 && oy > 0) overlap += ox * oy;
    }
  }
  double decoupling = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int t = p.items[i].decouples;
    if (t < 0 || t >= static_cast<int>(n)) continue;
    const double wi = refExtentX(p.items[i], rots[i]);
    const double wt = refExtentX(p.items[t], rots[t]);
    const double d = std::hypot(xs[i] - xs[t], ys[i] - ys[t]);
    const double ideal = wt / 2 + wi / 2 + 2 * p.clearance + 0.5;
    // The penalty starts with a jump: nothing is charged up to 2.5 beyond the ideal, then the
    // whole excess is. With widths 4 and 1 and clearance 0.2 the ideal is 3.4, so a distance of 5
    // costs 0 and 6 costs 65.
    if (d > ideal + 2.5) decoupling += (d - ideal) * 25;
  }
  if (hpwl != nullptr) *hpwl = wire;
  return wire + 500 * overlap + decoupling;
}

// --- obstacle raster -----------------------------------------------------------

// Distance from the cell point to primitive p, or a negative value when the
// kernel skips the primitive for that cell (outside its reach); 1e9 for an
// unknown kind.
inline double refPrimitiveDistance(const ClFloat4& g0, const ClFloat4& g1, const ClInt4& meta, double wx, double wy) {
  const double reach = std::max<double>(g1.x, g1.y) + 1e-4;
  switch (meta.x) {
    case 0: {
      // Half sizes are already taken off, so the values are negative inside the box and clamp to a
      // distance of 0, distinct from the -1 of a skipped cell.
      const double dx = std::fabs(wx - g0.x) - g0.z, dy = std::fabs(wy - g0.y) - g0.w;
      if (dx > reach || dy > reach) return -1;
      return std::hypot(std::max(dx, 0.0), std::max(dy, 0.0));
    }
    case 1:
      if (wx < std::min(g0.x, g0.z) - reach || wx > std::max(g0.x, g0.z) + reach || wy < std::min(g0.y, g0.w) - reach ||
          wy > std::max(g0.y, g0.w) + reach) {
        return -1;
      }
      return refPointSegment(wx, wy, g0.x, g0.y, g0.z, g0.w);
    case 2: {
      const double dx = wx - g0.x, dy = wy - g0.y;
      // The reach test is a square, so a cell near its corner still returns a distance up to about
      // 1.41 times the reach.
      if (std::fabs(dx) > reach || std::fabs(dy) > reach) return -1;
      return std::hypot(dx, dy);
    }
    case 3: {
      const double dx = wx - g0.x, dy = wy - g0.y;
      // The sum of the half sizes is at least the half diagonal, so this quick test holds for any
      // rotation of the box.
      const double box = g0.z + g0.w + reach;
      if (std::fabs(dx) > box || std::fabs(dy) > box) return -1;
      // Turns the offset into the box's own frame, with the cosine in g1.z and the sine in g1.w.
      const double lx = dx * g1.z + dy * g1.w, ly = -dx * g1.w + dy * g1.z;
      return std::hypot(std::max(std::fabs(lx) - g0.z, 0.0), std::max(std::fabs(ly) - g0.w, 0.0));
    }
    default:
      return 1e9;
  }
}

// --- segment clearance audit -------------------------------------------------

struct AuditBoard {
  // Parallel arrays: props[i] gives width, layer, net and tolerance of segments[i], and pads1[k]
  // the cosine, sine, layer and net of pads0[k]. A via holds centre, radius and net.
  std::vector<ClFloat4> segments, props, pads0, pads1, vias;
};

// The reference's verdict on one anchoring bit or one pair: the decision and
// whether some distance lies within `margin` of its limit (where single and
// double precision may disagree).
struct RefVerdict {
  bool yes = false;
  bool ambiguous = false;
};

// Flags only accumulate, so one borderline candidate marks the verdict ambiguous even when another
// anchors clearly. The limit itself counts as within.
inline void refConsider(RefVerdict& v, double d, double limit, double margin) {
  if (d <= limit) v.yes = true;
  if (std::fabs(d - limit) < margin) v.ambiguous = true;
}

// Anchoring of segment i's start (end = 0) or end point (end = 1).
inline RefVerdict refAnchored(const AuditBoard& b, std::size_t i, int end, double margin = 1e-4) {
  const ClFloat4& s = b.segments[i];
  const ClFloat4& pr = b.props[i];
  const double px = end == 0 ? s.x : s.z, py = end == 0 ? s.y : s.w;
  const double w1 = pr.x, tol = pr.w;
  const int layer1 = static_cast<int>(pr.y), net1 = static_cast<int>(pr.z);
  // Net 0 and layer -1 are wildcards that match anything.
  auto netsDiffer = [net1](int net) { return net1 != 0 && net != 0 && net1 != net; };
  auto layersDiffer = [layer1](int layer) { return layer1 != -1 && layer != -1 && layer1 != layer; };
  RefVerdict v;
  for (std::size_t p = 0; p < b.pads0.size(); ++p) {
    const ClFloat4 &g0 = b.pads0[p], &g1 = b.pads1[p];
    if (netsDiffer(static_cast<int>(g1.w)) || layersDiffer(static_cast<int>(g1.z))) continue;
    const double dx = px - g0.x, dy = py - g0.y;
    const double lx = dx * g1.x + dy * g1.y, ly = -dx * g1.y + dy * g1.x;
    const double d = std::hypot(std::max(std::fabs(lx) - g0.z, 0.0), std::max(std::fabs(ly) - g0.w, 0.0));
    refConsider(v, d, 0.5 * w1 + tol + 1e-4, margin);
  }
  for (const ClFloat4& via : b.vias) {
    if (netsDiffer(static_cast<int>(via.w))) continue;
    refConsider(v, std::hypot(px - via.x, py - via.y), via.z + 0.5 * w1 + tol + 1e-4, margin);
  }
  for (std::size_t j = 0; j < b.segments.size(); ++j) {
    // A segment's own end lies on it at distance 0 and would always anchor itself.
    if (j == i) continue;
    const ClFloat4 &o = b.segments[j], &op = b.props[j];
    if (netsDiffer(static_cast<int>(op.z)) || layersDiffer(static_cast<int>(op.y))) continue;
    refConsider(v, refPointSegment(px, py, o.x, o.y, o.z, o.w), 0.5 * (w1 + op.x) + tol + 1e-4, margin);
  }
  return v;
}

// Whether segments i < j violate the clearance.
inline RefVerdict refViolation(const AuditBoard& b, std::size_t i, std::size_t j, double minClearance,
                               double margin = 1e-4) {
  const ClFloat4 &s = b.segments[i], &o = b.segments[j];
  const ClFloat4 &p1 = b.props[i], &p2 = b.props[j];
  const int layer1 = static_cast<int>(p1.y), layer2 = static_cast<int>(p2.y);
  const int net1 = static_cast<int>(p1.z), net2 = static_cast<int>(p2.z);
  RefVerdict v;
  if (layer1 != -1 && layer2 != -1 && layer1 != layer2) return v;
  // Two segments of net 0 are still checked, because 0 does not name a shared net.
  if (net1 != 0 && net1 == net2) return v;
  const double required = 0.5 * (p1.x + p2.x) + minClearance;
  // When the bounding boxes are further apart than the required distance on one axis, the true gap
  // is too, so the pair cannot violate.
  if (std::max(o.x, o.z) < std::min(s.x, s.z) - required || std::min(o.x, o.z) > std::max(s.x, s.z) + required ||
      std::max(o.y, o.w) < std::min(s.y, s.w) - required || std::min(o.y, o.w) > std::max(s.y, s.w) + required) {
    return v;
  }
  double gap = 0;
  if (!refCross(s.x, s.y, s.z, s.w, o.x, o.y, o.z, o.w)) {
    // Segments that do not cross are closest at an end point of one of them, so four distances are
    // enough. Crossing ones keep the gap of 0.
    gap = std::min({refPointSegment(s.x, s.y, o.x, o.y, o.z, o.w), refPointSegment(s.z, s.w, o.x, o.y, o.z, o.w),
                    refPointSegment(o.x, o.y, s.x, s.y, s.z, s.w), refPointSegment(o.z, o.w, s.x, s.y, s.z, s.w)});
  }
  // Strict, unlike the anchoring limit: widths 0.2 and 0.3 with clearance 0.15 require 0.4, and a
  // gap of 0.39 violates.
  v.yes = gap < required;
  v.ambiguous = std::fabs(gap - required) < margin;
  return v;
}

}  // namespace tesvo::test_support
