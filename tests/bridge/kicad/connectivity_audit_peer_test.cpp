// The connectivity audit of kicad_inspect_project against kicad-cli 9's DRC
// and pcbnew's connectivity on copies of the KiCad demo boards: the audit's
// broken nets are exactly the nets of kicad-cli's unconnected items, pcbnew
// counts no unconnected item exactly when the audit finds no broken net, and
// fully routed boards give no broken net and no dangling end. Boards written
// by kicad_edit_pcb with turned and bottom-side footprints are checked the
// same way. The boards also serve as real inputs for
// the audit's grid index against its all-pairs reference. Nets are compared by name only: KiCad joins
// through zone fills, the audit through zone outlines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

using namespace testing_support;

const char* const kKiCadCli = "/usr/bin/kicad-cli";
const char* const kPython = "/usr/bin/python3";
const char* const kUnconnectedScript = TESVO_SOURCE_DIR "/tests/bridge/kicad/pcbnew_unconnected.py";
const fs::path kDemos = "/usr/share/kicad/demos";

struct DemoBoard {
  const char* folder;
  const char* name;
  std::size_t unconnectedNets;  // kicad-cli 9's figure, pinned so a misread report cannot pass
  int pcbnewUnconnected;        // pcbnew's GetUnconnectedCount(False), pinned likewise
};

const DemoBoard kBoards[] = {
    {"ecc83", "ecc83-pp", 0, 0},
    {"pic_programmer", "pic_programmer", 0, 0},
    {"interf_u", "interf_u", 0, 0},
    {"complex_hierarchy", "complex_hierarchy", 0, 0},
    {"flat_hierarchy", "flat_hierarchy", 0, 0},
    {"multichannel", "multichannel_mixer", 0, 0},
    {"kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213", 0, 0},
    {"video", "video", 0, 0},
    {"tiny_tapeout", "tinytapeout-demo", 1, 1},
    {"multichannel", "multichannel_mixer-unrouted", 61, 148},
    {"royalblue54L_feather", "RoyalBlue54L-Feather", 0, 0},
    {"stickhub", "StickHub", 0, 0},
    {"custom_pads_test", "custom_pads_test", 0, 0},
};

// Net names in brackets in the item descriptions of kicad-cli's unconnected items.
std::set<std::string> drcUnconnectedNets(const json& drc) {
  std::set<std::string> nets;
  for (const json& entry : drc.value("unconnected_items", json::array())) {
    for (const json& item : entry.value("items", json::array())) {
      const std::string text = item.value("description", "");
      const auto open = text.find('[');
      const auto close = text.find(']', open == std::string::npos ? 0 : open);
      if (open != std::string::npos && close != std::string::npos) {
        nets.insert(text.substr(open + 1, close - open - 1));
      }
    }
  }
  return nets;
}

TEST(ConnectivityAuditPeer, BrokenNetsMatchKiCadDrcOnDemoBoards) {
  ASSERT_TRUE(fs::exists(kKiCadCli));
  ScratchFolder scratch;
  EdaRpcServer server(testServerOptions(""));

  // kicad-cli and pcbnew run in parallel, one board each.
  std::vector<std::future<int>> runs;
  std::vector<std::future<int>> pcbnewRuns;
  std::vector<fs::path> copies;
  for (const DemoBoard& b : kBoards) {
    const fs::path source = kDemos / b.folder / (std::string(b.name) + ".kicad_pcb");
    ASSERT_TRUE(fs::exists(source)) << source;
    const fs::path copy = scratch.path() / (std::string(b.name) + ".kicad_pcb");
    fs::copy_file(source, copy);
    copies.push_back(copy);
    const std::string command = std::string(kKiCadCli) + " pcb drc --format json -o '" + copy.string() +
                                ".drc.json' '" + copy.string() + "' > /dev/null 2>&1";
    runs.push_back(std::async(std::launch::async, [command] { return std::system(command.c_str()); }));
    const std::string pcbnew = std::string(kPython) + " " + kUnconnectedScript + " '" + copy.string() + "' > '" +
                               copy.string() + ".pcbnew.json' 2> /dev/null";
    pcbnewRuns.push_back(std::async(std::launch::async, [pcbnew] { return std::system(pcbnew.c_str()); }));
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(kBoards[i].name);
    const json inspection = handleKiCadTool(server, "kicad_inspect_project", json{{"pcb_path", copies[i].string()}});
    ASSERT_EQ(inspection["ok"], true);
    const json& audit = inspection["connectivity_audit"];
    ASSERT_EQ(audit["ok"], true) << audit.dump().substr(0, 500);
    std::set<std::string> broken;
    for (const json& u : audit["unrouted_nets"]) broken.insert(u["net"].get<std::string>());

    ASSERT_EQ(runs[i].get(), 0);
    std::ifstream in(copies[i].string() + ".drc.json");
    std::stringstream text;
    text << in.rdbuf();
    const json drc = json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(drc.is_object());
    const std::set<std::string> kicad = drcUnconnectedNets(drc);
    EXPECT_EQ(kicad.size(), kBoards[i].unconnectedNets);
    EXPECT_EQ(broken, kicad) << audit["summary"];
    // The inspection's own list of unrouted nets is the audit's.
    std::set<std::string> listed;
    for (const json& name : inspection["unrouted_nets"]) listed.insert(name.get<std::string>());
    EXPECT_EQ(listed, kicad);
    EXPECT_EQ(inspection["unrouted_nets_count"], listed.size());
    // Real boards: the grid index gives the all-pairs reference's report.
    std::string indexedSummary, referenceSummary;
    EXPECT_EQ(pcb_audit_detail::auditPcbConnectivityWith(inspection, AuditPairSearch::Indexed, indexedSummary),
              pcb_audit_detail::auditPcbConnectivityWith(inspection, AuditPairSearch::Reference, referenceSummary));
    ASSERT_EQ(pcbnewRuns[i].get(), 0);
    const json counted = json::parse(readText(copies[i].string() + ".pcbnew.json"), nullptr, false);
    ASSERT_TRUE(counted.is_array() && counted.size() == 1) << counted.dump();
    EXPECT_EQ(counted[0], kBoards[i].pcbnewUnconnected);
    EXPECT_EQ(counted[0] == 0, broken.empty());
    if (kicad.empty()) {
      EXPECT_EQ(audit["dangling_tracks_count"], 0) << audit["dangling_tracks"].dump().substr(0, 800);
      EXPECT_EQ(audit["all_connected"], true);
    }
  }
}

// Boards written by kicad_edit_pcb: footprints turned by 90 and 30 degrees and
// placed on B.Cu (at 0 and 30 degrees). Each footprint U<k> has two long pads
// (4 x 0.8 mm, lying along the footprint's x axis); a short track runs from a
// one-pad helper footprint to a point 1.6 mm from a pad's centre:
//  - net A<k>: along the pad's turned axis, on the pad's side: inside the pad,
//    so connected;
//  - net C<k>: along the board's x axis (F.Cu footprints: outside the turned
//    pad), or on the other copper side (B.Cu footprints): broken.
// An audit that ignored the pads' orientation or side would disagree with
// kicad-cli and pcbnew.
TEST(ConnectivityAuditPeer, EditedBoardsWithTurnedAndBottomFootprintsMatchKiCad) {
  ASSERT_TRUE(fs::exists(kKiCadCli));
  ScratchFolder scratch;
  EdaRpcServer server(testServerOptions(""));
  struct Placement {
    double rotation;
    const char* layer;
  };
  const Placement placements[] = {{90, "F.Cu"}, {30, "F.Cu"}, {0, "B.Cu"}, {30, "B.Cu"}};
  constexpr double kPi = 3.14159265358979323846;

  json footprints = json::array();
  json tracks = json::array();
  std::set<std::string> expectedBroken;
  for (int k = 0; k < 4; ++k) {
    const Placement& p = placements[k];
    const bool back = std::string(p.layer) == "B.Cu";
    const double fx = 15 + 30 * k, fy = 20;
    const std::string a = "A" + std::to_string(k), c = "C" + std::to_string(k);
    footprints.push_back(json{{"reference", "U" + std::to_string(k)},
                              {"footprint", "Test:TwoLongPads"},
                              {"x", fx},
                              {"y", fy},
                              {"rotation", p.rotation},
                              {"layer", p.layer},
                              {"pads",
                               {{{"number", "1"}, {"dy", -5}, {"size_x", 4}, {"size_y", 0.8}, {"net", a}},
                                {{"number", "2"}, {"dy", 5}, {"size_x", 4}, {"size_y", 0.8}, {"net", c}}}}});
    // KiCad's placement rule: a bottom footprint's pads are mirrored in y,
    // then every offset turns by the footprint's rotation.
    const double t = p.rotation * kPi / 180;
    auto place = [&](double dx, double dy) {
      if (back) dy = -dy;
      return std::pair<double, double>{fx + dx * std::cos(t) + dy * std::sin(t),
                                       fy - dx * std::sin(t) + dy * std::cos(t)};
    };
    const auto [ax, ay] = place(1.6, -5);  // 1.6 mm along the turned pad of pad 1
    auto [cx, cy] = place(0, 5);           // pad 2's centre
    if (!back) cx += 1.6;                  // 1.6 mm along the board's x axis
    const char* cLayer = back ? "F.Cu" : p.layer;
    int helper = 0;
    for (const auto& [x, y, net, layer] :
         {std::tuple<double, double, std::string, const char*>{ax, ay, a, p.layer}, {cx, cy, c, cLayer}}) {
      footprints.push_back(json{{"reference", "P" + std::to_string(k) + std::to_string(helper++)},
                                {"footprint", "Test:OnePad"},
                                {"x", x + 6},
                                {"y", y},
                                {"layer", layer},
                                {"pads", {{{"number", "1"}, {"size_x", 1.5}, {"size_y", 1.5}, {"net", net}}}}});
      tracks.push_back(
          json{{"x1", x}, {"y1", y}, {"x2", x + 6}, {"y2", y}, {"width", 0.25}, {"layer", layer}, {"net", net}});
    }
    expectedBroken.insert(c);
  }
  const fs::path board = scratch.path() / "edited.kicad_pcb";
  const json written = handleKiCadTool(server, "kicad_edit_pcb",
                                       json{{"pcb_path", board.string()},
                                            {"board_outline", {{"width_mm", 130}, {"height_mm", 40}}},
                                            {"placements", footprints},
                                            {"tracks", tracks}});
  ASSERT_EQ(written["ok"], true) << written.dump().substr(0, 500);

  const std::string drcCommand = std::string(kKiCadCli) + " pcb drc --format json -o '" + board.string() +
                                 ".drc.json' '" + board.string() + "' > /dev/null 2>&1";
  const std::string pcbnewCommand = std::string(kPython) + " " + kUnconnectedScript + " '" + board.string() + "' > '" +
                                    board.string() + ".pcbnew.json' 2> /dev/null";
  auto drcRun = std::async(std::launch::async, [&] { return std::system(drcCommand.c_str()); });
  auto pcbnewRun = std::async(std::launch::async, [&] { return std::system(pcbnewCommand.c_str()); });

  const json inspection = handleKiCadTool(server, "kicad_inspect_project", json{{"pcb_path", board.string()}});
  ASSERT_EQ(inspection["ok"], true);
  const json& audit = inspection["connectivity_audit"];
  ASSERT_EQ(audit["ok"], true) << audit.dump().substr(0, 500);
  std::set<std::string> broken;
  for (const json& u : audit["unrouted_nets"]) broken.insert(u["net"].get<std::string>());

  ASSERT_EQ(drcRun.get(), 0);
  ASSERT_EQ(pcbnewRun.get(), 0);
  const json drc = json::parse(readText(board.string() + ".drc.json"), nullptr, false);
  ASSERT_TRUE(drc.is_object());
  const json counted = json::parse(readText(board.string() + ".pcbnew.json"), nullptr, false);
  ASSERT_TRUE(counted.is_array() && counted.size() == 1) << counted.dump();

  EXPECT_EQ(drcUnconnectedNets(drc), expectedBroken);
  EXPECT_EQ(broken, expectedBroken) << audit["summary"];
  EXPECT_EQ(counted[0], static_cast<int>(expectedBroken.size()));
}

}  // namespace
}  // namespace tesvo
