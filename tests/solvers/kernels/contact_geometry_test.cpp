#include "solvers/kernels/contact_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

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

  EXPECT_DOUBLE_EQ(pointSegmentDistance(1, 1, 0, 0, 2, 0), 1.0);    // projection inside
  EXPECT_DOUBLE_EQ(pointSegmentDistance(-3, 4, 0, 0, 2, 0), 5.0);   // before the start
  EXPECT_DOUBLE_EQ(pointSegmentDistance(5, -4, 0, 0, 2, 0), 5.0);   // past the end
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

}  // namespace
}  // namespace tesvo
