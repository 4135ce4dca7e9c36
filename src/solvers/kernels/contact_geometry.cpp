/*
 * Plane distances between points, segments and an axis-aligned rectangle centred on the origin,
 * plus a rotation given in degrees. The pad-to-segment distance builds on the others: it first
 * settles endpoints in or on the rectangle, then walks the four edges, testing each for a proper
 * crossing before it falls back to endpoint distances. The functions share no state.
 */
#include "solvers/kernels/contact_geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tesvo {

// An axis on which the point lies within the half size adds nothing, so an inside point gives 0,
// not a depth. With halfW 2 and halfH 1, the point (5, 5) has excesses 3 and 4 and distance 5.
double pointRectDistance(double dx, double dy, double halfW, double halfH) {
  const double ox = std::max(std::fabs(dx) - halfW, 0.0);
  const double oy = std::max(std::fabs(dy) - halfH, 0.0);
  return std::hypot(ox, oy);
}

double pointSegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax;
  const double vy = by - ay;
  const double length2 = vx * vx + vy * vy;
  // A segment this short counts as the point a, which keeps a zero length2 out of the division
  // below.
  if (length2 <= kDegenerateSegmentLength2) return std::hypot(px - ax, py - ay);
  const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / length2, 0.0, 1.0);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

namespace {

// Cross product of (b - a) and (p - a): the side of line a-b that p lies on.
double side(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// A zero side value, meaning a touching endpoint or collinear points, is not opposite to anything,
// so mere contact is no proper crossing.
bool strictlyOpposite(double s1, double s2) {
  return (s1 > 0.0 && s2 < 0.0) || (s1 < 0.0 && s2 > 0.0);
}

}  // namespace

bool segmentsCrossProperly(double ax, double ay, double bx, double by, double cx, double cy,
                           double dx, double dy) {
  return strictlyOpposite(side(cx, cy, dx, dy, ax, ay), side(cx, cy, dx, dy, bx, by)) &&
         strictlyOpposite(side(ax, ay, bx, by, cx, cy), side(ax, ay, bx, by, dx, dy));
}

// Holds for segments that do not cross, whose nearest points include an endpoint. Crossing ones
// still get a positive value: (-1,0)-(1,0) and (0,-1)-(0,1) give 1, so test segmentsCrossProperly
// first.
double segmentSegmentDistance(double ax, double ay, double bx, double by, double cx, double cy,
                              double dx, double dy) {
  return std::min({pointSegmentDistance(ax, ay, cx, cy, dx, dy),
                   pointSegmentDistance(bx, by, cx, cy, dx, dy),
                   pointSegmentDistance(cx, cy, ax, ay, bx, by),
                   pointSegmentDistance(dx, dy, ax, ay, bx, by)});
}

double padSegmentDistance(double x1, double y1, double x2, double y2, double halfW, double halfH) {
  if (std::fabs(x1) < halfW && std::fabs(y1) < halfH) return 0.0;
  double best = std::min(pointRectDistance(x1, y1, halfW, halfH),
                         pointRectDistance(x2, y2, halfW, halfH));
  // Past this point both endpoints lie outside the rectangle, and a segment passing through it is
  // found by its edge crossings.
  if (best <= 0.0) return 0.0;
  // Edges in the order bottom, right, top, left.
  const double corners[5][2] = {
      {-halfW, -halfH}, {halfW, -halfH}, {halfW, halfH}, {-halfW, halfH}, {-halfW, -halfH}};
  for (int e = 0; e < 4; ++e) {
    const double ex1 = corners[e][0], ey1 = corners[e][1];
    const double ex2 = corners[e + 1][0], ey2 = corners[e + 1][1];
    const double edge = segmentsCrossProperly(x1, y1, x2, y2, ex1, ey1, ex2, ey2)
                            ? 0.0
                            : segmentSegmentDistance(x1, y1, x2, y2, ex1, ey1, ex2, ey2);
    best = std::min(best, edge);
  }
  return best;
}

std::pair<double, double> rotateKicadOffset(double x, double y, double angleDegrees) {
  double a = std::fmod(angleDegrees, 360.0);
  // fmod keeps the sign of its input, so -90 becomes 270 here and still meets the exact
  // quarter-turn case.
  if (a < 0) a += 360.0;
  double c = 0;
  double s = 0;
  // Quarter turns use exact factors, because the cosine of a rounded pi/2 is not quite 0. At 90
  // degrees (1, 0) becomes exactly (0, -1).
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
