#pragma once

// Contact geometry shared by the connectivity audit and the autorouter: the
// distances between points, segments and rectangles that decide whether two
// pieces of copper touch. Double precision, millimetres (or whatever length
// unit the caller works in). A segment whose squared length is at most
// kDegenerateSegmentLength2 is treated as its first end point.

#include <utility>

namespace tesvo {

inline constexpr double kDegenerateSegmentLength2 = 1e-18;

// Distance from a point, given relative to a rectangle's centre and in the
// rectangle's own axes, to the filled rectangle of half sizes halfW x halfH;
// 0 inside or on its border.
double pointRectDistance(double dx, double dy, double halfW, double halfH);

// Distance from point p to segment a-b (projection clamped to the segment;
// the distance to a for a degenerate segment).
double pointSegmentDistance(double px, double py, double ax, double ay, double bx, double by);

// True when segments a-b and c-d cross properly: the ends of each lie
// strictly on opposite sides of the other's line. Touching, collinear and
// end-on-segment contacts are not proper crossings.
bool segmentsCrossProperly(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy);

// The smallest of the four end-point-to-other-segment distances. There is no
// crossing test: two segments crossing in an X give a positive value, so a
// caller that needs 0 for crossing segments tests segmentsCrossProperly first.
double segmentSegmentDistance(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy);

// Distance between the segment (x1, y1)-(x2, y2), already carried into a
// pad's frame (pad centre at the origin, axes along the pad's sides), and the
// filled rectangle [-halfW, halfW] x [-halfH, halfH]; 0 when the segment
// touches, crosses or lies inside it.
double padSegmentDistance(double x1, double y1, double x2, double y2, double halfW, double halfH);

// KiCad's rotation of a footprint-relative offset by a footprint angle in
// degrees (counter-clockwise on screen, y pointing down):
// (x cos a + y sin a, -x sin a + y cos a), exact at multiples of 90 degrees.
// Footprint pads and the connectivity audit place pads with this one rule.
std::pair<double, double> rotateKicadOffset(double x, double y, double angleDegrees);

}  // namespace tesvo
