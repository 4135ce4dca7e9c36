#include "geometry/contact_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace tesvo {

namespace {

// The offset whose length is one of the distances below, before its hypot
// is taken.
struct Offset {
  double x = 0, y = 0;
};

Offset pointRectOffset(double dx, double dy, double halfW, double halfH) {
  return {std::max(std::fabs(dx) - halfW, 0.0), std::max(std::fabs(dy) - halfH, 0.0)};
}

Offset pointSegmentOffset(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax;
  const double vy = by - ay;
  const double length2 = vx * vx + vy * vy;
  if (length2 <= kDegenerateSegmentLength2) return {px - ax, py - ay};
  const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / length2, 0.0, 1.0);
  return {px - (ax + t * vx), py - (ay + t * vy)};
}

// The four end-point-to-other-segment offsets of segments a-b and c-d.
void segmentSegmentOffsets(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy,
                           Offset* out) {
  out[0] = pointSegmentOffset(ax, ay, cx, cy, dx, dy);
  out[1] = pointSegmentOffset(bx, by, cx, cy, dx, dy);
  out[2] = pointSegmentOffset(cx, cy, ax, ay, bx, by);
  out[3] = pointSegmentOffset(dx, dy, ax, ay, bx, by);
}

// The least hypot of the offsets (at most kMostOffsets). hypot is the
// costly part, so it is taken only of the offsets whose squared length lies
// within a relative 1e-8 of the least one's: a squared sum is off by a few
// ulps and hypot by less than one, so every other offset's hypot is larger,
// and the answer is the least of all their hypots, bit for bit. Offsets too
// short for their squares, or not finite, all take hypot, in order.
constexpr std::size_t kMostOffsets = 18;
double leastLength(const Offset* offsets, std::size_t count) {
  double squares[kMostOffsets];
  double least = std::numeric_limits<double>::infinity();
  bool all = false;
  for (std::size_t k = 0; k < count; ++k) {
    squares[k] = offsets[k].x * offsets[k].x + offsets[k].y * offsets[k].y;
    all = all || !std::isfinite(squares[k]);
    least = std::min(least, squares[k]);
  }
  if (all || least < 1e-200) {
    double best = std::hypot(offsets[0].x, offsets[0].y);
    for (std::size_t k = 1; k < count; ++k) best = std::min(best, std::hypot(offsets[k].x, offsets[k].y));
    return best;
  }
  const double near = least * (1 + 1e-8);
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < count; ++k) {
    if (squares[k] <= near) best = std::min(best, std::hypot(offsets[k].x, offsets[k].y));
  }
  return best;
}

// Cross product of (b - a) and (p - a): the side of line a-b that p lies on.
double side(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

bool strictlyOpposite(double s1, double s2) { return (s1 > 0.0 && s2 < 0.0) || (s1 < 0.0 && s2 > 0.0); }

}  // namespace

double pointRectDistance(double dx, double dy, double halfW, double halfH) {
  const Offset o = pointRectOffset(dx, dy, halfW, halfH);
  return std::hypot(o.x, o.y);
}

double pointSegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const Offset o = pointSegmentOffset(px, py, ax, ay, bx, by);
  return std::hypot(o.x, o.y);
}

bool segmentsCrossProperly(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  return strictlyOpposite(side(cx, cy, dx, dy, ax, ay), side(cx, cy, dx, dy, bx, by)) &&
         strictlyOpposite(side(ax, ay, bx, by, cx, cy), side(ax, ay, bx, by, dx, dy));
}

double segmentSegmentDistance(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  Offset offsets[4];
  segmentSegmentOffsets(ax, ay, bx, by, cx, cy, dx, dy, offsets);
  return leastLength(offsets, 4);
}

double padSegmentDistance(double x1, double y1, double x2, double y2, double halfW, double halfH) {
  if (std::fabs(x1) < halfW && std::fabs(y1) < halfH) return 0.0;
  // The end points' offsets from the rectangle, then those of the segment
  // and each edge that it does not cross (a crossing makes the distance 0).
  Offset offsets[kMostOffsets];
  offsets[0] = pointRectOffset(x1, y1, halfW, halfH);
  offsets[1] = pointRectOffset(x2, y2, halfW, halfH);
  if ((offsets[0].x == 0 && offsets[0].y == 0) || (offsets[1].x == 0 && offsets[1].y == 0)) return 0.0;
  std::size_t count = 2;
  // Edges in the order bottom, right, top, left.
  const double corners[5][2] = {{-halfW, -halfH}, {halfW, -halfH}, {halfW, halfH}, {-halfW, halfH}, {-halfW, -halfH}};
  for (int e = 0; e < 4; ++e) {
    const double ex1 = corners[e][0], ey1 = corners[e][1];
    const double ex2 = corners[e + 1][0], ey2 = corners[e + 1][1];
    if (segmentsCrossProperly(x1, y1, x2, y2, ex1, ey1, ex2, ey2)) return 0.0;
    segmentSegmentOffsets(x1, y1, x2, y2, ex1, ey1, ex2, ey2, offsets + count);
    count += 4;
  }
  return leastLength(offsets, count);
}

std::pair<double, double> rotateKicadOffset(double x, double y, double angleDegrees) {
  double a = std::fmod(angleDegrees, 360.0);
  if (a < 0) a += 360.0;
  double c = 0;
  double s = 0;
  if (a == 0) {
    c = 1;
  } else if (a == 90) {
    s = 1;
  } else if (a == 180) {
    c = -1;
  } else if (a == 270) {
    s = -1;
  } else {
    double r = a * (3.14159265358979323846 / 180.0);
    c = std::cos(r);
    s = std::sin(r);
  }
  return {x * c + y * s, -x * s + y * c};
}

}  // namespace tesvo
