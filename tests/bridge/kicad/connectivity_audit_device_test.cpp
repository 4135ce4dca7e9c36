// The connectivity audit with its device pass on the installed OpenCL runtime
// (PoCL's CPU device admitted) on the inspections of KiCad demo boards:
// each report equals the processor report apart from the device members, and
// the device anchored every track.

#include <gtest/gtest.h>

#include <string>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "opencl_device.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

using namespace testing_support;

const bool kDeviceEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

const fs::path kDemos = "/usr/share/kicad/demos";

TEST(ConnectivityAuditDevice, DemoBoardReportsEqualTheProcessorReports) {
  ASSERT_TRUE(kDeviceEnvironment);
  const AcceleratorState state;
  TESVO_EXPECT_DEVICE_STATE(state)
  ScratchFolder scratch;
  EdaRpcServer server(testServerOptions(""));
  // Five of the demo boards: every new work size costs PoCL a compilation,
  // so the set is kept small; it has turned pads, the largest routed board
  // and both boards with broken nets.
  const char* const boards[][2] = {
      {"interf_u", "interf_u"},
      {"kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213"},
      {"video", "video"},
      {"tiny_tapeout", "tinytapeout-demo"},
      {"multichannel", "multichannel_mixer-unrouted"},
  };
  for (const auto& [folder, name] : boards) {
    SCOPED_TRACE(name);
    const fs::path board = kDemos / folder / (std::string(name) + ".kicad_pcb");
    ASSERT_TRUE(fs::exists(board));
    json inspection = handleKiCadTool(server, "kicad_inspect_project", json{{"pcb_path", board.string()}});
    ASSERT_EQ(inspection["ok"], true);
    inspection.erase("connectivity_audit");
    const std::size_t tracks = inspection.value("tracks", json::array()).size();
    ASSERT_GT(tracks, 0u);

    bool ok = false;
    std::string message;
    json device = auditPcbConnectivity(state, inspection, ok, message);
    ASSERT_TRUE(ok) << message;
    // "gpu_" facts only on a GPU; PoCL's CPU device reports "opencl_cpu_".
    const std::string ran = state.status.gpu_available ? "gpu_" : "opencl_cpu_";
    ASSERT_EQ(device.at(ran + "kernel_executed"), true);
    EXPECT_EQ(device.at(ran + "audited_tracks"), tracks);
    EXPECT_TRUE(device.at("track_clearance_violations_count").is_number_integer());
    for (const std::string& key :
         {ran + "kernel_executed", ran + "audited_tracks", std::string("track_clearance_violations_count"),
          std::string("compute_backend"), std::string("compute_device"), std::string("compute_units"),
          std::string("capability_score"), std::string("gpu_accelerated")}) {
      device.erase(key);
    }
    std::string summary;
    EXPECT_EQ(device, pcb_audit_detail::auditPcbConnectivityWith(inspection, AuditPairSearch::Indexed, summary));
  }
}

}  // namespace
}  // namespace tesvo
