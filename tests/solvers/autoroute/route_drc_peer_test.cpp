// The autorouter graded by KiCad's DRC: generated boards (their copper must
// pass whenever the answer says "ok"), and KiCad demo boards stripped of their
// copper, routed and written back with kicad_edit_pcb (the answer's tracks
// and vias passed as they are).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/peer_test_support.h"
#include "solvers/autoroute/demo_route_request.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

const char* const kKiCadCli = "/usr/bin/kicad-cli";
const char* const kPython = "/usr/bin/python3";
const char* const kOracle = TESVO_SOURCE_DIR "/tests/solvers/autoroute/route_drc_oracle.py";
constexpr std::size_t kParallelPeers = 4;

class RouteDrcPeer : public peer_test::PeerFolderTest {
 protected:
  RouteDrcPeer() : PeerFolderTest("route-drc") {}

  static void writeJson(const fs::path& path, const json& value) {
    std::ofstream out(path, std::ios::binary);
    out << value.dump();
  }

  // Runs the oracle once per argument list, all at the same time; the JSON
  // each printed last, or null.
  static std::vector<json> runOracles(const std::vector<std::vector<std::string>>& argLists) {
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (const std::vector<std::string>& argList : argLists) {
      std::vector<std::string> args = {kOracle};
      args.insert(args.end(), argList.begin(), argList.end());
      runs.push_back(std::async(std::launch::async, [args] {
        std::string out, err;
        const int rc = peer_test::runProgram(kPython, args, out, err);
        return std::make_pair(rc, rc == 0 ? out : err);
      }));
    }
    std::vector<json> results;
    for (auto& run : runs) {
      const auto [rc, text] = run.get();
      EXPECT_EQ(rc, 0) << text;
      const auto last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
      const std::string line = last == std::string::npos ? text : text.substr(last + 1);
      results.push_back(rc == 0 ? json::parse(line, nullptr, false) : json());
    }
    return results;
  }
};

// A generated board: 5 to 30 nets of 2 to 4 pads on a jittered 3 mm lattice
// (SMD on either side or through-hole, rotated), 2 or 4 layers, some nets
// wider than the rule width.
json generatedBoard(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> netCount(5, 30), padCount(2, 4), kind(0, 5), rotationPick(0, 4);
  std::uniform_real_distribution<double> jitter(-0.4, 0.4), size(0.6, 1.5), anyAngle(0, 360);
  const int nets = netCount(rng);
  const int columns = nets <= 12 ? 10 : 14, rows = nets <= 12 ? 8 : 11;
  std::vector<std::pair<int, int>> slots;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) slots.emplace_back(c, r);
  }
  std::shuffle(slots.begin(), slots.end(), rng);
  const int layers = seed % 2 == 0 ? 2 : 4;
  json args = {{"units", "mm"},
               {"board", {{"width_mm", columns * 3 + 4}, {"height_mm", rows * 3 + 4}, {"layers", layers}}},
               {"nets", json::array()}};
  std::size_t next = 0;
  for (int n = 0; n < nets && next + 2 <= slots.size(); ++n) {
    json net = {{"name", "N" + std::to_string(n + 1)}, {"pads", json::array()}};
    if (kind(rng) == 0) net["width_mm"] = 0.4;
    const int pads = padCount(rng);
    for (int p = 0; p < pads && next < slots.size(); ++p, ++next) {
      const auto [c, r] = slots[next];
      const double angles[] = {0, 90, 45, 30, anyAngle(rng)};
      json pad = {{"x_mm", 3.5 + c * 3 + jitter(rng)},
                  {"y_mm", 3.5 + r * 3 + jitter(rng)},
                  {"rotation_deg", angles[rotationPick(rng)]}};
      const int k = kind(rng);
      if (k <= 1) {
        const double d = 0.8 + 0.1 * (k == 1);
        pad["layer"] = "*.Cu";
        pad["drill_mm"] = d - 0.2;
        pad["width_mm"] = d + 0.5;
        pad["height_mm"] = d + 0.5;
      } else {
        pad["layer"] = k == 5 ? "B.Cu" : "F.Cu";
        pad["width_mm"] = size(rng);
        pad["height_mm"] = size(rng);
      }
      net["pads"].push_back(std::move(pad));
    }
    args["nets"].push_back(std::move(net));
  }
  return args;
}

TEST_F(RouteDrcPeer, GeneratedBoardsPassKiCadDrcWheneverOk) {
  ASSERT_TRUE(fs::exists(kKiCadCli));
  const AcceleratorState state = test_support::cpuState();
  constexpr unsigned kBoards = 40;
  std::vector<json> reports;
  // The boards go to kParallelPeers oracle runs, each grading its share.
  std::vector<json> lists(kParallelPeers, json::array());
  for (unsigned seed = 0; seed < kBoards; ++seed) {
    const json request = generatedBoard(seed);
    bool ok = false;
    std::string error;
    reports.push_back(autoroutePcb(state, request, ok, error));
    ASSERT_TRUE(reports.back().contains("summary")) << reports.back().dump();
    const std::string stem = "board" + std::to_string(seed);
    writeJson(dir_ / (stem + ".request.json"), request);
    writeJson(dir_ / (stem + ".report.json"), reports.back());
    lists[seed % kParallelPeers].push_back({(dir_ / (stem + ".request.json")).string(),
                                            (dir_ / (stem + ".report.json")).string(),
                                            (dir_ / (stem + ".kicad_pcb")).string()});
  }
  // The oracle's own check: board 0 with one more track, from a track of one
  // net to the middle of another net's track.
  json shorted = reports[0];
  ASSERT_GE(shorted["tracks"].size(), 2u);
  const json first = shorted["tracks"][0];
  for (const json& other : reports[0]["tracks"]) {
    if (other["net"] == first["net"] || other["layer"] != first["layer"]) continue;
    json bridge = first;
    bridge["x2_mm"] = (other["x1_mm"].get<double>() + other["x2_mm"].get<double>()) / 2;
    bridge["y2_mm"] = (other["y1_mm"].get<double>() + other["y2_mm"].get<double>()) / 2;
    shorted["tracks"].push_back(bridge);
    break;
  }
  ASSERT_GT(shorted["tracks"].size(), reports[0]["tracks"].size());
  writeJson(dir_ / "shorted.report.json", shorted);
  lists[0].push_back({(dir_ / "board0.request.json").string(), (dir_ / "shorted.report.json").string(),
                      (dir_ / "shorted.kicad_pcb").string()});
  std::vector<std::vector<std::string>> argLists;
  for (std::size_t k = 0; k < kParallelPeers; ++k) {
    const fs::path list = dir_ / ("list" + std::to_string(k) + ".json");
    writeJson(list, lists[k]);
    argLists.push_back({"--many", kKiCadCli, list.string()});
  }
  const std::vector<json> batches = runOracles(argLists);
  ASSERT_TRUE(batches[0].is_array() && batches[0].size() == lists[0].size());
  EXPECT_NE(batches[0].back()["copper_violations"], json::array()) << batches[0].back().dump(1);
  std::vector<json> grades(kBoards);
  for (std::size_t k = 0; k < kParallelPeers; ++k) {
    for (std::size_t i = 0; i < lists[k].size() && k + i * kParallelPeers < kBoards; ++i) {
      grades[k + i * kParallelPeers] = batches[k].is_array() && i < batches[k].size() ? batches[k][i] : json();
    }
  }
  int okBoards = 0;
  for (unsigned seed = 0; seed < kBoards; ++seed) {
    const json& report = reports[seed];
    const json& grade = grades[seed];
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + report["summary"].get<std::string>());
    ASSERT_TRUE(grade.is_object());
    // The router's own count finds what KiCad finds, and nothing else.
    EXPECT_EQ(report["drc_violations"].get<int>() == 0, grade["copper_violations"] == json::array()) << grade.dump(1);
    if (!report["ok"].get<bool>()) continue;
    ++okBoards;
    EXPECT_EQ(grade["copper_violations"], json::array()) << grade.dump(1);
    EXPECT_EQ(grade["unconnected_routed_nets"], json::array()) << grade.dump(1);
  }
  // The property says something only when most boards route cleanly.
  EXPECT_GE(okBoards, 20);
}

// The demo request builder on a small four-layer board without inner copper:
// a transistor turned by 90 degrees whose copper sits 0.4 mm off its drills,
// a custom pad whose primitives reach well beyond its anchor, two net classes
// of different clearance, and one text box on copper.
TEST_F(RouteDrcPeer, DemoRequestPlacesPadCopperAndTakesKiCadsClearance) {
  fs::create_directories(dir_);
  const fs::path board = dir_ / "fixture.kicad_pcb";
  std::ofstream(board) << R"((kicad_pcb (version 20241229) (generator "pcbnew")
  (layers (0 "F.Cu" signal) (4 "In1.Cu" signal) (6 "In2.Cu" signal) (2 "B.Cu" signal) (25 "Edge.Cuts" user))
  (net 0 "") (net 1 "A") (net 2 "B")
  (footprint "T:TO92" (layer "F.Cu") (at 10 10 90)
    (property "Reference" "Q1" (at 0 0 90) (layer "F.SilkS"))
    (pad "1" thru_hole rect (at 0 0 90) (size 1.1 1.8) (drill 0.75 (offset 0 0.4)) (layers "*.Cu" "*.Mask") (net 1 "A"))
    (pad "2" thru_hole oval (at 1.27 -1.27 90) (size 1.1 1.8) (drill 0.75 (offset 0 -0.4)) (layers "*.Cu" "*.Mask") (net 2 "B")))
  (footprint "T:JP" (layer "F.Cu") (at 20 10)
    (property "Reference" "JP1" (at 0 0) (layer "F.SilkS"))
    (pad "1" smd custom (at -0.725 0) (size 0.3 0.3) (layers "F.Cu" "F.Mask") (net 1 "A")
      (options (clearance outline) (anchor rect))
      (primitives (gr_poly (pts (xy 1 0) (xy 0.5 -0.75) (xy -0.5 -0.75) (xy -0.5 0.75) (xy 0.5 0.75)) (width 0) (fill yes))))
    (pad "2" smd rect (at 0.725 0) (size 0.6 1.5) (layers "F.Cu" "F.Mask") (net 2 "B")))
  (gr_line (start 0 0) (end 30 0) (layer "Edge.Cuts") (stroke (width 0.1) (type solid)))
  (gr_line (start 30 0) (end 30 20) (layer "Edge.Cuts") (stroke (width 0.1) (type solid)))
))";
  std::ofstream(fs::path(board).replace_extension(".kicad_pro")) << R"({
  "board": {"design_settings": {"rules": {"min_clearance": 0.1}}},
  "net_settings": {"classes": [
    {"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.8, "via_drill": 0.4},
    {"name": "Power", "clearance": 0.3, "track_width": 0.6, "via_diameter": 1.0, "via_drill": 0.5}]}})";
  const json text = {{"layer", "B.Cu"}, {"x_min", 1}, {"y_min", 2}, {"x_max", 5}, {"y_max", 3}};
  const json request = test_support::demoRouteRequest(board, false, json::array({text}));
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["board"]["layers"], 4);
  // The largest clearance of any net class, the default class's sizes, and
  // the edge clearance (at least 0.5 mm).
  EXPECT_EQ(request["rules"], json({{"clearance_mm", 0.3},
                                    {"track_width_mm", 0.25},
                                    {"via_size_mm", 0.8},
                                    {"via_drill_mm", 0.4},
                                    {"edge_clearance_mm", 0.5}}));
  struct Expected {
    const char* net;
    std::size_t pad;
    double x, y, width, height;
  };
  // Where pcbnew places each pad's copper (PAD::ShapePos).
  const Expected expected[] = {{"A", 0, 10.4, 10.0, 1.1, 1.8},
                               {"A", 1, 19.275, 10.0, 0.3, 0.3},
                               {"B", 0, 8.33, 8.73, 1.1, 1.8},
                               {"B", 1, 20.725, 10.0, 0.6, 1.5}};
  ASSERT_EQ(request["nets"].size(), 2u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string(e.net) + " pad " + std::to_string(e.pad));
    const json& net = request["nets"][e.net == std::string("A") ? 0 : 1];
    ASSERT_EQ(net["name"], e.net);
    const json& pad = net["pads"].at(e.pad);
    EXPECT_NEAR(pad["x_mm"].get<double>(), e.x, 1e-9);
    EXPECT_NEAR(pad["y_mm"].get<double>(), e.y, 1e-9);
    EXPECT_EQ(pad["width_mm"], e.width);
    EXPECT_EQ(pad["height_mm"], e.height);
  }
  // The custom pad's whole copper keeps the other nets away without being a
  // terminal of its own net.
  ASSERT_EQ(request["pads"].size(), 1u);
  const json& box = request["pads"][0];
  EXPECT_EQ(box["net"], "A");
  EXPECT_NEAR(box["x_mm"].get<double>(), 19.525, 1e-9);
  EXPECT_NEAR(box["y_mm"].get<double>(), 10.0, 1e-9);
  EXPECT_NEAR(box["width_mm"].get<double>(), 1.5, 1e-9);
  EXPECT_NEAR(box["height_mm"].get<double>(), 1.5, 1e-9);
  EXPECT_EQ(request["obstacles"],
            json::array({{{"x_mm", 3.0}, {"y_mm", 2.5}, {"width_mm", 4.0}, {"height_mm", 1.0}, {"layer", "B.Cu"}}}));
  // The outline's box is the canvas; the outline (two lines) does not close,
  // so 0.5 mm strips are kept free inside the box instead of it.
  EXPECT_FALSE(request["board"].contains("outline"));
  EXPECT_EQ(request["board"]["origin_x_mm"], 0.0);
  EXPECT_EQ(request["board"]["origin_y_mm"], 0.0);
  EXPECT_EQ(request["board"]["width_mm"], 30.0);
  EXPECT_EQ(request["board"]["height_mm"], 20.0);
  EXPECT_EQ(request["keepouts"], json::parse(R"([
    {"x_min": 0.0, "x_max": 30.0, "y_min": 0.0, "y_max": 0.5},
    {"x_min": 0.0, "x_max": 30.0, "y_min": 19.5, "y_max": 20.0},
    {"x_min": 0.0, "x_max": 0.5, "y_min": 0.0, "y_max": 20.0},
    {"x_min": 29.5, "x_max": 30.0, "y_min": 0.0, "y_max": 20.0}])"));
}

// Demo boards stripped of their copper, routed and written back: no new
// copper errors, and at least 90 % of the missing connections made.
// complex_hierarchy's transistors have their copper off the drill (a drill
// offset) and two net classes with their own clearance meet on
// pic_programmer, which also carries texts on copper.
TEST_F(RouteDrcPeer, DemoBoardsRoutedAndWrittenBackPassDrc) {
  ASSERT_TRUE(fs::exists(kKiCadCli));
  const char* const boards[][2] = {
      {"ecc83", "ecc83-pp"}, {"complex_hierarchy", "complex_hierarchy"}, {"pic_programmer", "pic_programmer"}};
  for (const auto& [folder, name] : boards) {
    SCOPED_TRACE(name);
    const fs::path source = fs::path(test_support::kKicadDemoDir) / folder / (std::string(name) + ".kicad_pcb");
    ASSERT_TRUE(fs::exists(source));
    const fs::path board = dir_ / source.filename();
    fs::copy_file(source, board);
    fs::copy_file(fs::path(source).replace_extension(".kicad_pro"), fs::path(board).replace_extension(".kicad_pro"));
    // Without its copper, passed once through kicad_edit_pcb: the baseline.
    ASSERT_EQ(runOracles({{"--strip", board.string()}}).size(), 1u);
    ASSERT_EQ(KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", board.string()}})["ok"], true);
    const std::vector<json> found =
        runOracles({{"--grade", board.string(), kKiCadCli}, {"--copper-items", board.string()}});
    const json& baseline = found.at(0);
    ASSERT_TRUE(baseline.is_object());
    ASSERT_TRUE(found.at(1).is_array());
    const int before = baseline["unconnected_items"].get<int>();
    ASSERT_GT(before, 0);

    const json request = test_support::demoRouteRequest(board, false, found.at(1));
    ASSERT_TRUE(request.is_object());
    bool ok = false;
    std::string error;
    const json report = autoroutePcb(test_support::cpuState(), request, ok, error);
    ASSERT_TRUE(report.contains("tracks")) << report.dump();
    SCOPED_TRACE(report["summary"].get<std::string>());
    // The answer's tracks and vias go into the board edit as they are: its
    // "_mm" keys are read, not the bare mil ones beside them. The board is
    // the one written from the items in millimetres alone.
    const fs::path copy = dir_ / ("mm-" + board.filename().string());
    fs::copy_file(board, copy);
    ASSERT_EQ(KiCadSchematicEditor::applyPcbEdits(test_support::boardEditsOf(report, copy))["ok"], true);
    const json edited = KiCadSchematicEditor::applyPcbEdits(
        json{{"pcb_path", board.string()}, {"tracks", report["tracks"]}, {"vias", report["vias"]}});
    ASSERT_EQ(edited["ok"], true) << edited.dump().substr(0, 500);
    const auto text = [](const fs::path& path) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream out;
      out << in.rdbuf();
      return out.str();
    };
    EXPECT_EQ(text(board), text(copy));
    const json after = runOracles({{"--grade", board.string(), kKiCadCli}}).at(0);
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["copper_violations"], baseline["copper_violations"]) << after.dump(1);
    const int remaining = after["unconnected_items"].get<int>();
    EXPECT_LE(remaining * 10, before) << before << " -> " << remaining;
    if (ok) {
      EXPECT_EQ(after["unconnected_nets"], json::array()) << after.dump(1);
    }
  }
}

// The board's and the footprints' keep-out areas that forbid tracks reach
// the request as keep-outs on their copper layers (the box of each area);
// an area that forbids only vias is not one of them.
TEST_F(RouteDrcPeer, DemoRequestPassesKeepOutAreas) {
  const fs::path board =
      fs::path(test_support::kKicadDemoDir) / "royalblue54L_feather" / "RoyalBlue54L-Feather.kicad_pcb";
  if (!fs::exists(board)) GTEST_SKIP() << "no KiCad demo boards";
  const json request = test_support::demoRouteRequest(board, false);
  ASSERT_TRUE(request.is_object());
  ASSERT_TRUE(request.contains("keepouts"));
  std::set<std::string> layers;
  for (const json& k : request["keepouts"]) {
    if (std::abs(k["x_min"].get<double>() - 171.42) < 1e-9 && std::abs(k["x_max"].get<double>() - 177.52) < 1e-9 &&
        std::abs(k["y_min"].get<double>() - 99.48) < 1e-9 && std::abs(k["y_max"].get<double>() - 110.48) < 1e-9) {
      layers.insert(k["layer"].get<std::string>());
    }
    // The vias-only area on B.Cu stays out.
    EXPECT_FALSE(std::abs(k["x_min"].get<double>() - 127.975) < 1e-9 && k["layer"] == "B.Cu") << k.dump();
  }
  EXPECT_EQ(layers,
            (std::set<std::string>{"F.Cu", "B.Cu", "In1.Cu", "In2.Cu", "In3.Cu", "In4.Cu", "In5.Cu", "In6.Cu"}));
}

}  // namespace
}  // namespace tesvo
