// Inspections of large projects through a running server: one whose memory
// estimate grows past a 32nd of the call's limit waits for a large call's
// turn and a heavy call's turn, and gives both back when it ends; small
// inspections never wait. And the inspection's work after its call was
// cancelled: building the answer and the netlist stop.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/rpc_test_client.h"
#include "common/call_control.h"
#include "common/json_util.h"
#include "kicad/schematic_connectivity.h"

namespace tesvo {
namespace {

using namespace testing_support;

const char* const kResistorLibrary = R"(
  (lib_symbols
    (symbol "Device:R" (in_bom yes) (on_board yes)
      (property "Reference" "R" (at 0 0 0)) (property "Value" "R" (at 0 0 0))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
        (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2")))))
)";

std::string sheetUuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string largeTestSchematic(int id, const std::string& body) {
  return "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"" + sheetUuid(id) + "\") (paper \"A4\")\n" +
         kResistorLibrary + body + ")\n";
}

std::string resistorSymbols(int count, int firstId) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    const std::string x = std::to_string(10 + i * 5);
    body += "  (symbol (lib_id \"Device:R\") (at " + x + " 20 0) (unit 1) (uuid \"" + sheetUuid(firstId + i) +
            "\")\n    (property \"Reference\" \"R" + std::to_string(i + 1) +
            "\" (at 0 0 0)) (property \"Value\" \"1k\" (at 0 0 0))\n    (pin \"1\") (pin \"2\"))\n";
  }
  return body;
}

std::string inspectionCall(const std::string& tool, const json& arguments, int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

json resultOfLine(const std::string& line) { return parseJson(line).value_or(json()).value("result", json::object()); }

class LargeInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EdaServerOptions options = testServerOptions("");
    options.max_heavy_calls = 4;  // and so one large call at a time
    // A 32nd of 8 MiB: the hierarchy below (20 symbols of 8 KiB each per
    // instance) is large from its third instance on, the small sheet never.
    options.max_call_memory_bytes = std::uint64_t{8} << 20;
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setToolHandler("kicad", handleKiCadTool);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_EQ(server_->largeCalls().limit(), 1u);
    std::string root;
    for (int i = 0; i < 8; ++i) {
      root += "  (sheet (at " + std::to_string(i * 12) + " 0) (size 10 10) (uuid \"" + sheetUuid(100 + i) +
              "\")\n    (property \"Sheetname\" \"p" + std::to_string(i) +
              "\" (at 0 0 0)) (property \"Sheetfile\" \"parts.kicad_sch\" (at 0 0 0)))\n";
    }
    fs::create_directories(scratch_.path() / "big");
    writeText(scratch_.path() / "big" / "root.kicad_sch", largeTestSchematic(1, root));
    writeText(scratch_.path() / "big" / "parts.kicad_sch", largeTestSchematic(2, resistorSymbols(20, 1000)));
    writeText(scratch_.path() / "small.kicad_sch", largeTestSchematic(3, resistorSymbols(2, 2000)));
  }
  void TearDown() override { server_->stop(); }

  json bigHierarchy(int timeoutMs) const {
    return json{{"schematic_path", (scratch_.path() / "big" / "root.kicad_sch").string()}, {"timeout_ms", timeoutMs}};
  }

  ScratchFolder scratch_;
  std::unique_ptr<EdaRpcServer> server_;
};

TEST_F(LargeInspectionTest, ALargeInspectionWaitsForItsTurnWhileSmallOnesGoOn) {
  // Another large call holds the one turn.
  ASSERT_EQ(server_->largeCalls().enter(1000), HeavyCallGate::Outcome::Entered);
  RpcTestClient large;
  ASSERT_TRUE(large.connect(server_->rpcPort()));
  ASSERT_TRUE(large.send(inspectionCall("kicad_inspect_project", bigHierarchy(600000), 1)));
  EXPECT_TRUE(waitUntil([&] { return server_->largeCalls().waiting() == 1; })) << "the large inspection never waited";

  RpcTestClient small;
  ASSERT_TRUE(small.connect(server_->rpcPort()));
  ASSERT_TRUE(small.send(inspectionCall("kicad_inspect_project",
                                        json{{"schematic_path", (scratch_.path() / "small.kicad_sch").string()}}, 2)));
  std::string line;
  ASSERT_TRUE(small.readLine(line, 60000));
  EXPECT_EQ(resultOfLine(line).value("components_count", 0), 2) << line;
  EXPECT_EQ(server_->largeCalls().waiting(), 1u) << "the large inspection still waits";

  server_->largeCalls().leave();
  ASSERT_TRUE(large.readLine(line, 60000));
  EXPECT_EQ(resultOfLine(line).value("ok", false), true) << line;
  EXPECT_EQ(resultOfLine(line).value("components_count", 0), 160) << line.substr(0, 300);

  // The ended call gave both turns back: all of them are free.
  EXPECT_EQ(server_->largeCalls().enter(0), HeavyCallGate::Outcome::Entered);
  server_->largeCalls().leave();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server_->heavyCalls().enter(0), HeavyCallGate::Outcome::Entered) << i;
  for (int i = 0; i < 4; ++i) server_->heavyCalls().leave();
}

TEST_F(LargeInspectionTest, AWaitWithinTheCallsTimeOutEndsAsBusyAndAHangUpLeavesTheLine) {
  ASSERT_EQ(server_->largeCalls().enter(1000), HeavyCallGate::Outcome::Entered);
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server_->rpcPort()));
  ASSERT_TRUE(client.send(inspectionCall("kicad_inspect_project", bigHierarchy(200), 1)));
  std::string line;
  ASSERT_TRUE(client.readLine(line, 60000));
  EXPECT_EQ(resultOfLine(line), (json{{"ok", false},
                                      {"plugin_connected", false},
                                      {"error",
                                       "Server busy: 1 large calls are already running; KiCad schematic "
                                       "hierarchy of 3 sheet instances waited 200 ms for its turn. Try again "
                                       "later."}}))
      << line;

  // A client that hangs up while its inspection waits leaves the line.
  {
    RpcTestClient gone;
    ASSERT_TRUE(gone.connect(server_->rpcPort()));
    ASSERT_TRUE(gone.send(inspectionCall("kicad_inspect_project", bigHierarchy(600000), 2)));
    ASSERT_TRUE(waitUntil([&] { return server_->largeCalls().waiting() == 1; }));
  }
  EXPECT_TRUE(waitUntil([&] { return server_->largeCalls().waiting() == 0; })) << "the cancelled wait stayed in line";
  server_->largeCalls().leave();
  // Neither failed call kept a heavy turn.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server_->heavyCalls().enter(0), HeavyCallGate::Outcome::Entered) << i;
  for (int i = 0; i < 4; ++i) server_->heavyCalls().leave();
}

// A cancelled call's inspection stops while its answer and its netlist are
// built (the records are polled in blocks), instead of finishing them.
TEST(LargeInspectionCancel, AnswerAndNetlistStopOnceTheCallIsCancelled) {
  KiCadDocument document;
  SchSheetInstance instance;
  for (int i = 0; i < 3000; ++i) {
    SchComponent component;
    component.reference = "R" + std::to_string(i + 1);
    component.pins.push_back(SchPin{});
    instance.components.push_back(component);
    SchWire wire;
    wire.y1 = wire.y2 = i;
    wire.x2 = 1;
    instance.wires.push_back(wire);
  }
  document.components = instance.components;
  document.wires = instance.wires;
  document.tracks.resize(3000);
  document.footprints.resize(3000);
  const std::vector<SchSheetInstance> instances{instance};

  CallControl control;
  const CallScope scope(&control);
  EXPECT_EQ(inspectionFromDocument(document, "x").value("components_count", 0), 3000);
  EXPECT_TRUE(buildProjectNetlist(instances, {}).is_array());
  control.cancel();
  EXPECT_THROW(inspectionFromDocument(document, "x"), CallCancelled);
  EXPECT_THROW(buildProjectNetlist(instances, {}), CallCancelled);
  KiCadDocument board;
  board.tracks.resize(3000);
  EXPECT_THROW(inspectionFromDocument(board, "x"), CallCancelled);
}

}  // namespace
}  // namespace tesvo
