#include "solvers/audits/box_grid.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/call_control.h"
#include "solvers/audits/audit_list.h"
#include "solvers/audits/erc_audit.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

std::vector<std::size_t> bruteForce(const std::vector<AuditBox>& boxes, const AuditBox& q) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const AuditBox& b = boxes[i];
    if (!(b.minX <= b.maxX && b.minY <= b.maxY)) continue;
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
    mixed.boxes.push_back(i % 10 == 0 ? AuditBox{0, y, 100, y + h} : AuditBox{x, y, x + w, y + h});
  }
  mixed.boxes.push_back({5, 5, 1, 1});  // empty: never returned
  layouts = {oneSpot, diagonal, mixed};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const AuditBoxGrid grid(layout.boxes);
    EXPECT_LE(grid.entries(), 16 * layout.boxes.size());
    std::vector<std::size_t> got;
    for (std::size_t k = 0; k < 200; ++k) {
      const AuditBox& b = layout.boxes[(k * 37) % layout.boxes.size()];
      const AuditBox q = grownBox(b, 0.5);
      grid.query(q, got);
      ASSERT_EQ(got, bruteForce(layout.boxes, q)) << k;
    }
    grid.query({-1e9, -1e9, 1e9, 1e9}, got);
    EXPECT_EQ(got, bruteForce(layout.boxes, {-1e9, -1e9, 1e9, 1e9}));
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
  EXPECT_EQ(r.at("unassigned_pads_count"), 20000);
  EXPECT_EQ(r.at("unassigned_pads").size(), kAuditListCap);
  EXPECT_EQ(r.at("truncated"), true);
}

TEST(AuditWork, BudgetEndsTheAuditAndCancelledCallsStop) {
  const json board = padsAtOneSpot(400, true);
  std::string summary;
  {
    AuditWorkScope work(10000);
    EXPECT_THROW(pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary),
                 AuditWorkExceeded);
  }
  CallControl control;
  control.cancel();
  CallScope scope(&control);
  EXPECT_THROW(pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary),
               CallCancelled);
  json wires = json::array();
  for (int i = 0; i < 400; ++i) wires.push_back({{"line", {0, 0, 100, 100}}});
  EXPECT_THROW(erc_detail::auditSchematicErcWith({{"wires", wires}}, AuditPairSearch::Indexed, summary),
               CallCancelled);
}

}  // namespace
}  // namespace tesvo
