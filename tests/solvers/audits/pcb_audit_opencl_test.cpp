// The connectivity audit with its device pass on the installed OpenCL
// runtime (PoCL's CPU device admitted): the report equals the processor
// report apart from the three device members.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "solvers/audits/pcb_audit.h"
#include "solvers/kernels/opencl_device.h"

namespace tesvo {
namespace {

// Initialized with the other namespace-scope objects, so the device environment is in place before
// a test body constructs an AcceleratorState. The test asserts the value, which also keeps the
// constant in use.
const bool kDeviceEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

// One generator feeds every draw, and braced lists evaluate left to right, so adding or reordering
// a draw changes every later item of the board.
json randomBoard(std::mt19937& rng, int pads, int tracks, double span) {
  std::uniform_real_distribution<double> pos(0, span);
  std::uniform_int_distribution<int> pick(0, 9);
  const char* nets[] = {"", "A", "B", "C", "GND", "+3V3", "A", "B", "GND", "D"};
  const char* layers[] = {"F.Cu", "B.Cu", "*.Cu", "F.Cu", "In1.Cu"};
  json args = {{"pads", json::array()}, {"tracks", json::array()}, {"vias", json::array()}};
  for (int i = 0; i < pads; ++i) {
    args["pads"].push_back({{"ref", "R" + std::to_string(i)},
                            {"net", nets[pick(rng)]},
                            {"x", pos(rng)},
                            {"y", pos(rng)},
                            {"size_x", 0.5 + pick(rng) * 0.2},
                            {"size_y", 0.5},
                            {"rotation", 15.0 * pick(rng)},
                            {"layer", layers[pick(rng) % 5]}});
  }
  for (int i = 0; i < tracks; ++i) {
    const double x = pos(rng), y = pos(rng);
    // The index runs from 1 to 9 and skips the empty net, so each track has a net. An end lies
    // -4.5 to 4.5 from the start in steps of 1, so no offset is 0 and no track has zero length.
    args["tracks"].push_back({{"net", nets[1 + pick(rng) % 9]},
                              {"x1", x},
                              {"y1", y},
                              {"x2", x + pick(rng) - 4.5},
                              {"y2", y + pick(rng) - 4.5},
                              {"layer", layers[pick(rng) % 5]},
                              {"width", 0.2 + 0.1 * pick(rng)}});
  }
  for (int i = 0; i < tracks / 10; ++i) {
    args["vias"].push_back({{"net", nets[pick(rng)]}, {"x", pos(rng)}, {"y", pos(rng)}});
  }
  return args;
}

TEST(PcbAuditDevice, DeviceReportEqualsProcessorReportApartFromItsMembers) {
  ASSERT_TRUE(kDeviceEnvironment);
  const AcceleratorState state;
  TESVO_EXPECT_DEVICE_STATE(state)
  std::mt19937 rng(7);
  // The board grows from 60 pads and 100 tracks on a side of 25 to 240 pads and 550 tracks on a
  // side of 55.
  for (int round = 0; round < 4; ++round) {
    const json board = randomBoard(rng, 60 + 60 * round, 100 + 150 * round, 25 + 10.0 * round);
    bool ok = false;
    std::string message;
    json device = auditPcbConnectivity(state, board, ok, message);
    ASSERT_TRUE(ok);
    // "gpu_" facts only on a GPU; PoCL's CPU device reports "opencl_cpu_".
    const std::string ran = state.status.gpu_available ? "gpu_" : "opencl_cpu_";
    ASSERT_EQ(device.at(ran + "kernel_executed"), true);
    EXPECT_EQ(device.at(ran + "audited_tracks"), board["tracks"].size());
    EXPECT_TRUE(device.at("track_clearance_violations_count").is_number_integer());
    EXPECT_EQ(device.at("gpu_accelerated"), state.status.gpu_available);
    // The clearance count has no processor counterpart here, so its type alone was checked above.
    // It goes along with the keys that describe the device, since one left behind would fail the
    // whole-report comparison.
    for (const std::string& key :
         {ran + "kernel_executed", ran + "audited_tracks", std::string("track_clearance_violations_count"),
          std::string("compute_backend"), std::string("compute_device"), std::string("compute_units"),
          std::string("capability_score"), std::string("gpu_accelerated")}) {
      device.erase(key);
    }
    std::string summary;
    // The direct call takes no accelerator state, which makes its report the baseline.
    const json processor = pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary);
    EXPECT_EQ(device, processor) << round;
  }
  // Without tracks the device pass does not run.
  bool ok = false;
  std::string message;
  const json none = auditPcbConnectivity(state, json{{"pads", json::array()}}, ok, message);
  // Both prefixes are tested because the installed runtime decides which one a device run would
  // use.
  EXPECT_FALSE(none.contains("gpu_kernel_executed"));
  EXPECT_FALSE(none.contains("opencl_cpu_kernel_executed"));
}

}  // namespace
}  // namespace tesvo
