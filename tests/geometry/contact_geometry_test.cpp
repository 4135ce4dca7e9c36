#include "geometry/contact_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tesvo {
namespace {

struct PadCase {
  const char* what;
  double x1, y1, x2, y2, halfW, halfH;
  double expected;
};

TEST(ContactGeometry, PadSegmentDistanceTable) {
  const PadCase cases[] = {
      {"wholly inside", -0.5, 0.2, 0.5, -0.2, 1, 1, 0},
      {"through, both ends outside", -3, 0.5, 3, 0.5, 1, 1, 0},
      {"through a corner region, ends outside", -2, 0.5, 0.5, -2, 1, 1, 0},
      {"parallel to the top side at 1", -0.5, 2, 0.5, 2, 1, 1, 1},
      {"parallel to the right side at 1, longer than the pad", 3, -5, 3, 5, 2, 0.5, 1},
      {"first end strictly inside", 0, 0, 5, 5, 1, 1, 0},
      {"second end strictly inside", 5, 5, 0.5, 0.5, 1, 1, 0},
      {"ends on the border", 1, 0, 3, 0, 1, 1, 0},
      {"end distance at a corner", 4, 5, 4, 10, 1, 1, 5},
      {"pad corner closest to the segment's interior", 0, 3, 3, 0, 1, 1, std::sqrt(0.5)},
      {"degenerate segment outside", 2, 0, 2, 0, 1, 1, 1},
      {"degenerate segment inside", 0.5, 0.5, 0.5, 0.5, 1, 1, 0},
      {"zero-size pad", 1, -1, 1, 1, 0, 0, 1},
  };
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(padSegmentDistance(c.x1, c.y1, c.x2, c.y2, c.halfW, c.halfH), c.expected, 1e-12);
    // The rectangle is symmetric: the reversed segment is as far.
    EXPECT_NEAR(padSegmentDistance(c.x2, c.y2, c.x1, c.y1, c.halfW, c.halfH), c.expected, 1e-12);
  }
}

TEST(ContactGeometry, PointDistances) {
  EXPECT_EQ(pointRectDistance(0.3, -0.9, 1, 1), 0.0);
  EXPECT_EQ(pointRectDistance(-1, 1, 1, 1), 0.0);
  EXPECT_DOUBLE_EQ(pointRectDistance(-4, 5, 1, 1), 5.0);
  EXPECT_DOUBLE_EQ(pointRectDistance(0, -3, 1, 1), 2.0);

  EXPECT_DOUBLE_EQ(pointSegmentDistance(1, 1, 0, 0, 2, 0), 1.0);   // projection inside
  EXPECT_DOUBLE_EQ(pointSegmentDistance(-3, 4, 0, 0, 2, 0), 5.0);  // before the start
  EXPECT_DOUBLE_EQ(pointSegmentDistance(5, -4, 0, 0, 2, 0), 5.0);  // past the end
  // Degenerate: squared length 1e-20 is at most 1e-18, so the distance is to a.
  EXPECT_DOUBLE_EQ(pointSegmentDistance(3, 4, 0, 0, 1e-10, 0), 5.0);
  EXPECT_DOUBLE_EQ(pointSegmentDistance(3, 4, 0, 0, 0, 0), 5.0);
  // Squared length 1e-16 is above the threshold: projected (foot at 1e-8).
  EXPECT_NEAR(pointSegmentDistance(1e-8, 1, 0, 0, 1e-8, 0), 1.0, 1e-15);
}

TEST(ContactGeometry, CrossingAndSegmentDistance) {
  // An X: the segments cross properly, yet their end-point distance is positive.
  EXPECT_TRUE(segmentsCrossProperly(-1, -1, 1, 1, -1, 1, 1, -1));
  EXPECT_DOUBLE_EQ(segmentSegmentDistance(-1, -1, 1, 1, -1, 1, 1, -1), std::sqrt(2.0));
  // A T (an end on the other segment), collinear overlap and end-to-end: no crossing.
  EXPECT_FALSE(segmentsCrossProperly(0, 0, 2, 0, 1, 0, 1, 1));
  EXPECT_EQ(segmentSegmentDistance(0, 0, 2, 0, 1, 0, 1, 1), 0.0);
  EXPECT_FALSE(segmentsCrossProperly(0, 0, 2, 0, 1, 0, 3, 0));
  EXPECT_FALSE(segmentsCrossProperly(0, 0, 1, 0, 1, 0, 2, 1));
  // Parallel segments 0.5 apart; disjoint non-parallel ones.
  EXPECT_DOUBLE_EQ(segmentSegmentDistance(0, 0, 4, 0, 1, 0.5, 3, 0.5), 0.5);
  EXPECT_FALSE(segmentsCrossProperly(0, 0, 1, 1, 3, 0, 2, 5));
  EXPECT_DOUBLE_EQ(segmentSegmentDistance(0, 0, 1, 0, 4, -4, 4, 4), 3.0);
}

// The plain forms: the least of every candidate distance, each by hypot.
double plainSegmentSegment(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  return std::min({pointSegmentDistance(ax, ay, cx, cy, dx, dy), pointSegmentDistance(bx, by, cx, cy, dx, dy),
                   pointSegmentDistance(cx, cy, ax, ay, bx, by), pointSegmentDistance(dx, dy, ax, ay, bx, by)});
}

double plainPadSegment(double x1, double y1, double x2, double y2, double halfW, double halfH) {
  if (std::fabs(x1) < halfW && std::fabs(y1) < halfH) return 0.0;
  double best = std::min(pointRectDistance(x1, y1, halfW, halfH), pointRectDistance(x2, y2, halfW, halfH));
  if (best <= 0.0) return 0.0;
  const double corners[5][2] = {{-halfW, -halfH}, {halfW, -halfH}, {halfW, halfH}, {-halfW, halfH}, {-halfW, -halfH}};
  for (int e = 0; e < 4; ++e) {
    const double ex1 = corners[e][0], ey1 = corners[e][1], ex2 = corners[e + 1][0], ey2 = corners[e + 1][1];
    best = std::min(best, segmentsCrossProperly(x1, y1, x2, y2, ex1, ey1, ex2, ey2)
                              ? 0.0
                              : plainSegmentSegment(x1, y1, x2, y2, ex1, ey1, ex2, ey2));
  }
  return best;
}

// The segment and pad distances take hypot of their nearest candidates only:
// the answers must be those of the plain forms bit for bit, also where
// candidates tie to the last digits (segments parallel to each other or to a
// pad's side, nudged by a few ulps), at every scale, and for lengths too
// short to square.
TEST(ContactGeometry, DistancesEqualThePlainFormsBitForBit) {
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double scales[] = {1e-160, 1e-6, 1e-3, 1.0, 0.25, 1e3};
  for (const double scale : scales) {
    SCOPED_TRACE(scale);
    for (int k = 0; k < 20000; ++k) {
      const double ax = unit(random) * scale, ay = unit(random) * scale;
      const double bx = unit(random) * scale, by = unit(random) * scale;
      double cx = unit(random) * scale, cy = unit(random) * scale, dx = unit(random) * scale, dy = unit(random) * scale;
      if (k % 2 == 1) {
        // c-d: a-b moved sideways, its ends nudged by a few ulps.
        const double shiftX = unit(random) * scale, shiftY = unit(random) * scale;
        const double nudge = (k % 8 == 1 ? 0.0 : k % 8 == 3 ? 1e-17 : 1e-16) * scale;
        cx = ax + shiftX + unit(random) * nudge;
        cy = ay + shiftY + unit(random) * nudge;
        dx = bx + shiftX + unit(random) * nudge;
        dy = by + shiftY + unit(random) * nudge;
      }
      EXPECT_EQ(segmentSegmentDistance(ax, ay, bx, by, cx, cy, dx, dy),
                plainSegmentSegment(ax, ay, bx, by, cx, cy, dx, dy));
      const double halfW = std::fabs(unit(random)) * scale, halfH = std::fabs(unit(random)) * scale;
      // Every other pad segment runs parallel to a side, next to it.
      const double px1 = k % 2 == 1 ? ax : ax * 2, py1 = k % 2 == 1 ? halfH * 1.5 : ay * 2;
      const double px2 = k % 2 == 1 ? bx : bx * 2, py2 = k % 2 == 1 ? halfH * 1.5 * (1 + 1e-15) : by * 2;
      EXPECT_EQ(padSegmentDistance(px1, py1, px2, py2, halfW, halfH),
                plainPadSegment(px1, py1, px2, py2, halfW, halfH));
    }
  }
}

}  // namespace
}  // namespace tesvo
