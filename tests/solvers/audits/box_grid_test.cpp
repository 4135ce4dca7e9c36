/*
 * Checks the box grid and the audits built on it against slower answers that are easy to trust.
 * The grid tests compare each query with a linear scan over the same boxes. The audit tests pile
 * many items on one spot, limit the work with a scoped budget, and compare the indexed pair search
 * with the reference search. The last test expects exceptions when the budget runs out or the call
 * is cancelled.
 */
#include "solvers/audits/box_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/call_control.h"
#include "solvers/audits/audit_list.h"
#include "solvers/audits/erc_audit.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

// Returns indices in ascending order. Callers compare whole vectors, so a grid query must match in
// order and hold no duplicates.
std::vector<std::size_t> bruteForce(const std::vector<AuditBox>& boxes, const AuditBox& q) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const AuditBox& b = boxes[i];
    // The negated test drops inverted boxes such as {5, 5, 1, 1} and also boxes with a NaN bound,
    // since comparisons with NaN are false.
    if (!(b.minX <= b.maxX && b.minY <= b.maxY)) continue;
    // Strict comparisons keep boxes that merely touch: maxX 10 against a query minX of 10 is a
    // hit.
    if (b.maxX < q.minX || b.minX > q.maxX || b.maxY < q.minY || b.minY > q.maxY) continue;
    out.push_back(i);
  }
  return out;
}

// Layouts that defeat a plain uniform grid: boxes covering the whole area
// must not be copied into every cell.
TEST(AuditBoxGrid, HoldsLinearEntriesAndAnswersExactly) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> at(0, 100), size(0, 3);
  struct Layout {
    const char* name;
    std::vector<AuditBox> boxes;
  };
  std::vector<Layout> layouts;
  const std::size_t n = 3000;
  Layout oneSpot{"one spot", {}}, diagonal{"diagonal wires", {}}, mixed{"small and huge", {}};
  for (std::size_t i = 0; i < n; ++i) {
    oneSpot.boxes.push_back({10, 10, 11, 11});
    diagonal.boxes.push_back({0, 0, 100, 100});
    const double x = at(rng), y = at(rng), w = size(rng), h = size(rng);
    // Each tenth box spans the full width, so 300 wide strips lie among 2,700 small boxes.
    mixed.boxes.push_back(i % 10 == 0 ? AuditBox{0, y, 100, y + h} : AuditBox{x, y, x + w, y + h});
  }
  mixed.boxes.push_back({5, 5, 1, 1});  // empty: never returned
  layouts = {oneSpot, diagonal, mixed};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const AuditBoxGrid grid(layout.boxes);
    // A bound linear in the box count: 3,000 boxes may use at most 48,000 entries.
    EXPECT_LE(grid.entries(), 16 * layout.boxes.size());
    std::vector<std::size_t> got;
    for (std::size_t k = 0; k < 200; ++k) {
      const AuditBox& b = layout.boxes[(k * 37) % layout.boxes.size()];
      const AuditBox q = grownBox(b, 0.5);
      // The vector is reused between queries, so the comparison holds only if query replaces the
      // earlier contents.
      grid.query(q, got);
      ASSERT_EQ(got, bruteForce(layout.boxes, q)) << k;
    }
    // Covers the whole layout, so all boxes are expected except the inverted one in the mixed
    // layout.
    grid.query({-1e9, -1e9, 1e9, 1e9}, got);
    EXPECT_EQ(got, bruteForce(layout.boxes, {-1e9, -1e9, 1e9, 1e9}));
  }
}

// The early-exit search asks exactly the boxes a full query lists (when none
// passes) and answers yes as soon as one does.
TEST(AuditBoxGrid, AnyAsksTheQueryAnswerAndStopsAtTheFirstYes) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> at(0, 100), size(0, 3);
  std::vector<AuditBox> boxes;
  for (std::size_t i = 0; i < 3000; ++i) {
    const double x = at(rng), y = at(rng), w = size(rng), h = size(rng);
    boxes.push_back(i % 10 == 0 ? AuditBox{0, y, 100, y + h} : AuditBox{x, y, x + w, y + h});
  }
  for (std::size_t i = 0; i < 300; ++i) boxes.push_back({40, 40, 41, 41});
  const AuditBoxGrid grid(boxes);
  for (std::size_t k = 0; k < 200; ++k) {
    const AuditBox q = grownBox(boxes[(k * 37) % boxes.size()], 0.5);
    const std::vector<std::size_t> want = bruteForce(boxes, q);
    std::vector<std::size_t> seen;
    std::size_t asked = 0;
    // A callback that always refuses forces a full search. Its calls are recorded without removing
    // repeats, so a box asked twice would make the sorted list differ from the scan.
    EXPECT_FALSE(grid.any(
        q,
        [&](std::size_t i) {
          seen.push_back(i);
          return false;
        },
        asked));
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen, want) << k;
    EXPECT_EQ(asked, want.size());
    asked = 0;
    // The query grows an existing box, so that box at least must match; want.back() below relies
    // on it.
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(grid.any(
        q, [](std::size_t) { return true; }, asked));
    EXPECT_EQ(asked, 1u);
    // Accepting just the highest matching index means the search must carry on past refusals.
    const std::size_t last = want.back();
    EXPECT_TRUE(grid.any(
        q, [&](std::size_t i) { return i == last; }, asked));
  }
}

json padsAtOneSpot(int n, bool withNet) {
  json pads = json::array();
  for (int i = 0; i < n; ++i) {
    json pad = {{"ref", "R" + std::to_string(i)}, {"number", "1"}, {"x", 10}, {"y", 10}};
    if (withNet) pad["net"] = "N";
    pads.push_back(pad);
  }
  return {{"units", "mm"}, {"pads", pads}};
}

// 20,000 pads without anything else once filled gigabytes of grid cells.
TEST(AuditBoxGrid, ManyPadsAtOneSpotStayCheap) {
  const AcceleratorState state;
  json board = {{"pads", json::array()}};
  for (int i = 0; i < 20000; ++i) board["pads"].push_back(json::object());
  bool ok = false;
  std::string message;
  const json r = auditPcbConnectivity(state, board, ok, message);
  EXPECT_TRUE(ok) << message;
  // The count covers all pads although the list is cut at kAuditListCap.
  EXPECT_EQ(r.at("unassigned_pads_count"), 20000);
  EXPECT_EQ(r.at("unassigned_pads").size(), kAuditListCap);
  EXPECT_EQ(r.at("truncated"), true);
}

// Track ends that many items touch at one spot: one touching item anchors an
// end, so the dangling-end check stays within a small budget per track (it
// once listed every item at the spot for every end: n^2 log n). Each board
// also has one track with a free end, which must still be reported.
TEST(AuditWork, DanglingEndsStopAtTheFirstTouchingItem) {
  const int n = 3000;
  auto track = [](const std::string& net, double x2, double y2) {
    return json{{"net", net}, {"layer", "TopLayer"}, {"x1", 0}, {"y1", 0}, {"x2", x2}, {"y2", y2}, {"width", 0.2}};
  };
  struct Case {
    const char* name;
    json board;
  };
  json sameNet = json::array(), ownNets = json::array(), pads = json::array(), vias = json::array();
  for (int i = 0; i < n; ++i) {
    sameNet.push_back(track("N", 10, 0));
    ownNets.push_back(track("N" + std::to_string(i), 10, 0));
    // Netless pads and vias sit on both shared track ends, (0, 0) and (10, 0), to anchor tracks
    // whose nets all differ.
    for (double x : {0.0, 10.0}) {
      pads.push_back({{"ref", "TP" + std::to_string(i)}, {"number", "1"}, {"x", x}, {"y", 0}});
      vias.push_back({{"x", x}, {"y", 0}, {"diameter", 0.6}});
    }
  }
  sameNet.push_back(track("N", 20, 5));
  ownNets.push_back(track("X", 10, 0));
  // This track now runs from (20, 0) to (10, 0), leaving (20, 0) as its free end.
  ownNets.back()["x1"] = 20;
  const std::vector<Case> cases = {
      {"identical tracks of one net", {{"units", "mm"}, {"tracks", sameNet}}},
      {"tracks of their own nets on netless pads", {{"units", "mm"}, {"tracks", ownNets}, {"pads", pads}}},
      {"tracks of their own nets on netless vias", {{"units", "mm"}, {"tracks", ownNets}, {"vias", vias}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string summary;
    json indexed;
    bool done = false;
    {
      // The budget is 192,000, while listing 3,000 items at both ends of 3,000 tracks would take
      // 18 million steps. The block ends the scope before the reference search runs below.
      AuditWorkScope work(64 * static_cast<std::uint64_t>(n));
      EXPECT_NO_THROW({
        indexed = pcb_audit_detail::auditPcbConnectivityWith(c.board, AuditPairSearch::Indexed, summary);
        done = true;
      });
    }
    // After a throw the report is still null and at() would throw too, so go on to the next case.
    if (!done) continue;
    EXPECT_EQ(indexed.at("dangling_tracks_count"), 1);
    EXPECT_EQ(indexed, pcb_audit_detail::auditPcbConnectivityWith(c.board, AuditPairSearch::Reference, summary));
  }
}

TEST(AuditWork, BudgetEndsTheAuditAndCancelledCallsStop) {
  const json board = padsAtOneSpot(400, true);
  std::string summary;
  {
    // 400 pads on one spot form 79,800 pairs, far above this budget.
    AuditWorkScope work(10000);
    EXPECT_THROW(pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary),
                 AuditWorkExceeded);
  }
  CallControl control;
  control.cancel();
  // Cancelled before the scope opens, and the scope lasts to the end of the test, so it covers
  // both audits below.
  CallScope scope(&control);
  EXPECT_THROW(pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary), CallCancelled);
  json wires = json::array();
  for (int i = 0; i < 400; ++i) wires.push_back({{"line", {0, 0, 100, 100}}});
  EXPECT_THROW(erc_detail::auditSchematicErcWith({{"wires", wires}}, AuditPairSearch::Indexed, summary), CallCancelled);
}

}  // namespace
}  // namespace tesvo
