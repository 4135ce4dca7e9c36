// Clearance conflicts of routed copper: the exact pair tests, pairs counted
// once, and whole requests whose stubs come too close to fixed copper.

#include <gtest/gtest.h>

#include <vector>

#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_conflicts.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {

void PrintTo(const RoutedItemRef& r, std::ostream* out) {
  *out << "{net " << r.net << ", kind " << static_cast<int>(r.kind) << ", " << r.index << "}";
}
void PrintTo(const CopperConflict& c, std::ostream* out) {
  PrintTo(c.a, out);
  *out << "-";
  PrintTo(c.b, out);
}

namespace {

TEST(AutorouteConflicts, PairTestsAreExact) {
  const double c = 0.2;
  // Width 0.25 tracks need 0.45 between centre lines.
  const CopperSeg base{0, 0, 10, 0, 0.25, 0};
  const struct {
    const char* name;
    CopperSeg other;
    bool conflict;
  } segCases[] = {
      {"parallel at exactly the clearance", {0, 0.45, 10, 0.45, 0.25, 0}, false},
      {"parallel 0.1 um closer", {0, 0.4499, 10, 0.4499, 0.25, 0}, true},
      {"crossing", {5, -1, 5, 1, 0.25, 0}, true},
      {"crossing on another layer", {5, -1, 5, 1, 0.25, 1}, false},
      {"end on beyond the end", {10.45, 0, 12, 0, 0.25, 0}, false},
      {"end on, short of it", {10.44, 0, 12, 0, 0.25, 0}, true},
      {"diagonal, ends at the clearance", {5, 0.45, 6, 1.45, 0.25, 0}, false},
      {"wider track", {0, 0.5, 10, 0.5, 0.4, 0}, true},
  };
  for (const auto& k : segCases) {
    EXPECT_EQ(segmentsConflict(base, k.other, c), k.conflict) << k.name;
    EXPECT_EQ(segmentsConflict(k.other, base, c), k.conflict) << k.name;
  }
  // A via of 0.6 needs 0.625 from the track's centre line, 0.8 from a via.
  EXPECT_FALSE(segmentViaConflict(base, {5, 0.625, 0.6, 0.3}, c));
  EXPECT_TRUE(segmentViaConflict(base, {5, 0.6249, 0.6, 0.3}, c));
  EXPECT_TRUE(segmentViaConflict({0, 0, 10, 0, 0.25, 1}, {5, 0.6, 0.6, 0.3}, c));
  EXPECT_FALSE(viasConflict({0, 0, 0.6, 0.3}, {0.8, 0, 0.6, 0.3}, c));
  EXPECT_TRUE(viasConflict({0, 0, 0.6, 0.3}, {0.7999, 0, 0.6, 0.3}, c));
  // Vias 0.8 apart with 0.3 drills keep 0.5 between their holes, more than
  // any hole-to-hole rule the router's defaults meet.
  EXPECT_GE(0.8 - 0.3, 0.25);
}

// Hand-made copper of three nets: two long tracks too close along their
// whole length are one pair; the second net's track and via at its end also
// come too close to the first net's corner; the third net's via touches only
// the second net's track; items of one net never conflict with each other.
TEST(AutorouteConflicts, EachPairCountsOnce) {
  std::vector<RouteNet> nets(3);
  for (int k = 0; k < 3; ++k) nets[static_cast<std::size_t>(k)].id = k + 1;
  std::vector<PathCopper> copper(3);
  copper[0].segments = {{0, 0, 20, 0, 0.25, 0}, {20, 0, 20, 5, 0.25, 0}};
  copper[1].segments = {{0, 0.3, 19.6, 0.3, 0.25, 0}};
  copper[1].vias = {{19.6, 0.3, 0.6, 0.3}};
  copper[2].vias = {{10, 0.75, 0.6, 0.3}, {10, 1.5, 0.6, 0.3}};
  const ConflictSet set = findCopperConflicts(copper, nets, 0.2, nullptr, 0.25);
  using R = RoutedItemRef;
  // clang-format off
  const std::vector<CopperConflict> expected = {
      {{0, R::segment, 0}, {1, R::segment, 0}},  // the long parallel run
      {{0, R::segment, 0}, {1, R::via, 0}},      // 0.3 from the via's centre
      {{0, R::segment, 1}, {1, R::segment, 0}},  // the corner: 0.4 apart
      {{0, R::segment, 1}, {1, R::via, 0}},
      {{1, R::segment, 0}, {2, R::via, 0}},      // 0.45 < 0.625; 0.75 from net 1
  };
  // clang-format on
  EXPECT_EQ(set.pairs, expected);
  EXPECT_EQ(set.perNet, (std::vector<std::int32_t>{4, 5, 1}));
  // Another clearance, nothing else changed, and the same answer each time.
  EXPECT_EQ(findCopperConflicts(copper, nets, 0.2, nullptr, 0.1).pairs, expected);
  EXPECT_TRUE(findCopperConflicts(copper, nets, 0.01, nullptr, 0.25).pairs.size() < expected.size());
}

// A pad whose centre lies 0.23 mm from another net's pad: no copper can
// leave it keeping 0.325 mm, and the answer never says "ok" (the net is left
// unrouted or its conflict is counted).
TEST(AutorouteConflicts, CopperTooCloseToFixedCopperIsNeverOk) {
  const json args = json::parse(R"({"units":"mm","nets":[{"name":"A","pads":[
      {"x_mm":5.12,"y_mm":5.1,"w_mm":0.2,"h_mm":0.2},{"x_mm":15,"y_mm":5,"w_mm":1,"h_mm":1}]}],
      "pads":[{"x_mm":5.45,"y_mm":5.1,"w_mm":0.2,"h_mm":0.2,"net":"X"}]})");
  bool ok = true;
  std::string error;
  const json report = autoroutePcb(test_support::cpuState(), args, ok, error);
  EXPECT_GE(report["unrouted_nets"].get<int>() + report["drc_violations"].get<int>(), 1) << report.dump(1);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(report["ok"].get<bool>());
}

// New copper against the request's fixed copper: each item pair once, items
// of the same net never.
TEST(AutorouteConflicts, FixedCopperPairsCountOnce) {
  RouteInputs inputs;
  inputs.effectiveTrackWidth = 0.25;
  inputs.pads.push_back({5, 0.5, 0.5, 0.2, 1, 0, 0, 9});   // net 9: 0.3 from the track, 0.1 from its edge
  inputs.pads.push_back({8, 0.5, 0.5, 0.2, 1, 0, 0, 1});   // the track's own net
  inputs.tracks.push_back({0, 0.3, 10, 0.3, 0.25, 1, 9});  // other layer
  const RouteRules rules;
  const FixedCopper fixed(inputs, rules, 2, 0.25);
  std::vector<RouteNet> nets(1);
  nets[0].id = 1;
  std::vector<PathCopper> copper(1);
  copper[0].segments = {{0, 0, 4.9, 0, 0.25, 0}, {4.9, 0, 10, 0, 0.25, 0}};
  copper[0].vias = {{2, 0, 0.6, 0.3}};
  const ConflictSet set = findCopperConflicts(copper, nets, 0.2, &fixed, 0.25);
  using R = RoutedItemRef;
  const std::vector<CopperConflict> expected = {
      {{-1, R::fixed, 0}, {0, R::segment, 0}},
      {{-1, R::fixed, 0}, {0, R::segment, 1}},
      {{-1, R::fixed, 2}, {0, R::via, 0}},  // the via meets the other layer's track
  };
  EXPECT_EQ(set.pairs, expected);
  EXPECT_EQ(set.perNet, (std::vector<std::int32_t>{3}));
}

}  // namespace
}  // namespace tesvo
