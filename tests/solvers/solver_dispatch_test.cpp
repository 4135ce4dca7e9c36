#include "solvers/solver_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvers/kernels/opencl_test_env.h"

namespace tesvo {
namespace {

// The state probes the installed OpenCL runtime; keep its files in a temp dir.
const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests();
  return true;
}();

const std::vector<std::string> kLocalSolverTools = {
    "eda_calc_schematic_layout",         "eda_calc_pcb_placement",          "eda_calc_pcb_autoroute",
    "eda_calc_schematic_erc_audit",      "eda_calc_pcb_connectivity_audit", "eda_calc_electrical_synth",
    "cad_calc_robot_kinematics_statics", "cad_calc_mechanism_synth",        "cad_calc_print_orientation_dfm"};

TEST(IsLocalSolverTool, ExactlyTheNineNames) {
  ASSERT_TRUE(kCachesRedirected);
  for (const std::string& tool : kLocalSolverTools) EXPECT_TRUE(isLocalSolverTool(tool)) << tool;
  for (const char* tool : {"eda_bridge_status", "EDA_CALC_PCB_PLACEMENT", "Eda_calc_schematic_layout",
                           "eda_calc_pcb_placement ", " eda_calc_pcb_placement", "eda_calc_", "cad_calc_",
                           "eda_calc_pcb", "eda_calc_pcb_placement2", "kicad_edit_pcb", "", "eda_calc_unknown"}) {
    EXPECT_FALSE(isLocalSolverTool(tool)) << '"' << tool << '"';
  }
  EXPECT_FALSE(isLocalSolverTool(std::string("eda_calc_pcb_placement\0x", 24)));
}

TEST(ConnectivityAuditRedirect, ByTargetOrByWiresWithoutBoardMembers) {
  struct Case {
    const char* args;
    bool toErc;
  };
  const Case cases[] = {
      {R"({"target": "schematic", "pads": [1]})", true},
      {R"({"wires": [], "components": [1]})", true},
      {R"({"wires": [], "pads": []})", false},
      {R"({"wires": [], "footprints": {}})", false},
      {R"({"wires": [], "tracks": null})", false},
      {R"({"target": "pcb", "wires": []})", true},
      {R"({"wires": null})", true},
      {R"({"target": "Schematic"})", false},
      {R"({"target": 7, "pads": []})", false},
      {R"({"target": "pcb"})", false},
      {R"({})", false},
      {R"([{"wires": []}])", false},
      {R"("schematic")", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectivityAuditRedirectsToErc(json::parse(c.args)), c.toErc) << c.args;
  }
}

TEST(RunAcceleratorTool, UnknownNameGivesExactlyTwoMembers) {
  const AcceleratorState state;
  for (const char* name : {"eda_calc_nothing", "EDA_CALC_PCB_PLACEMENT", ""}) {
    bool ok = true;
    std::string message = "stale";
    const json result = runAcceleratorTool(state, name, json::object(), ok, message);
    const std::string expected = std::string("Unknown accelerator tool: ") + name;
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, expected);
    EXPECT_EQ(result, (json{{"ok", false}, {"error", expected}}));
  }
}

// Solvers that this build does not contain must say so, never pretend to
// succeed. When a solver lands, its own tests take over.
TEST(RunAcceleratorTool, MissingSolversFailHonestlyWithoutComputeKeys) {
  const AcceleratorState state;
  for (const std::string& tool : kLocalSolverTools) {
    bool ok = true;
    std::string message;
    const json result = runAcceleratorTool(state, tool, json::object(), ok, message);
    ASSERT_TRUE(result.is_object()) << tool;
    ASSERT_TRUE(result.contains("ok")) << tool;
    if (result.at("ok") == true) continue;  // built: covered by its own tests
    EXPECT_FALSE(ok) << tool;
    EXPECT_EQ(result.size(), 2u) << result.dump();
    EXPECT_EQ(result.at("error"), message) << tool;
    EXPECT_EQ(message.rfind(tool, 0), 0u) << message;
    EXPECT_FALSE(result.contains("compute_backend")) << tool;
  }
}

// The redirected call is the ERC audit's own answer, decorated under the ERC
// audit's name: with a state that reports a GPU (as a machine with one
// would), the connectivity audit would say "gpu_accelerated": true and the
// ERC audit says false, so a redirect that ran the connectivity audit, or a
// dispatcher that decorated the answer again under the name it was called
// by, shows here without a GPU.
TEST(RunAcceleratorTool, RedirectedConnectivityAuditRunsTheErcAudit) {
  AcceleratorState state;
  state.status.enabled = true;
  state.status.gpu_available = true;
  state.status.backend = "opencl";
  state.status.device_name = "Test Device";
  state.status.compute_units = 28;
  state.status.clock_mhz = 1500;
  state.status.gpu_accelerated_tools = {"eda_calc_pcb_connectivity_audit"};
  // A schematic with one dangling wire and a label no wire reaches.
  const json schematic{{"wires", json::array({json{{"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}}})},
                       {"labels", json::array({json{{"name", "N1"}, {"x", 50}, {"y", 50}}})}};
  bool ok = false;
  std::string viaRedirect;
  const json redirected = runAcceleratorTool(state, "eda_calc_pcb_connectivity_audit", schematic, ok, viaRedirect);
  const bool redirectedOk = ok;
  std::string direct;
  const json erc = runAcceleratorTool(state, "eda_calc_schematic_erc_audit", schematic, ok, direct);
  ASSERT_TRUE(redirectedOk) << redirected.dump();
  EXPECT_EQ(redirected, erc);
  EXPECT_EQ(redirected.value("gpu_accelerated", true), false) << redirected.dump();
}

}  // namespace
}  // namespace tesvo
