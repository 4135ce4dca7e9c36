// The autorouter graded by KiCad's DRC: generated boards (their copper must
// pass whenever the answer says "ok"), and a KiCad demo board stripped of its
// copper, routed and written back with kicad_edit_pcb.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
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

  // Runs the oracle on each argument list, kParallelPeers at a time; the
  // parsed JSON it printed, or null.
  static std::vector<json> runOracles(const std::vector<std::vector<std::string>>& argLists) {
    std::vector<json> results(argLists.size());
    for (std::size_t start = 0; start < argLists.size(); start += kParallelPeers) {
      std::vector<std::future<std::pair<int, std::string>>> runs;
      for (std::size_t k = start; k < std::min(argLists.size(), start + kParallelPeers); ++k) {
        std::vector<std::string> args = {kOracle};
        args.insert(args.end(), argLists[k].begin(), argLists[k].end());
        runs.push_back(std::async(std::launch::async, [args] {
          std::string out, err;
          const int rc = peer_test::runProgram(kPython, args, out, err);
          return std::make_pair(rc, rc == 0 ? out : err);
        }));
      }
      for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto [rc, text] = runs[k].get();
        EXPECT_EQ(rc, 0) << text;
        const auto lastLine = text.rfind('{');
        results[start + k] = rc == 0 && lastLine != std::string::npos ? json::parse(text.substr(lastLine), nullptr, false)
                                                                       : json();
      }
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
  std::vector<std::vector<std::string>> argLists;
  for (unsigned seed = 0; seed < kBoards; ++seed) {
    const json request = generatedBoard(seed);
    bool ok = false;
    std::string error;
    reports.push_back(autoroutePcb(state, request, ok, error));
    ASSERT_TRUE(reports.back().contains("summary")) << reports.back().dump();
    const std::string stem = "board" + std::to_string(seed);
    writeJson(dir_ / (stem + ".request.json"), request);
    writeJson(dir_ / (stem + ".report.json"), reports.back());
    argLists.push_back({(dir_ / (stem + ".request.json")).string(), (dir_ / (stem + ".report.json")).string(),
                        (dir_ / (stem + ".kicad_pcb")).string(), kKiCadCli});
  }
  const std::vector<json> grades = runOracles(argLists);
  int okBoards = 0;
  for (unsigned seed = 0; seed < kBoards; ++seed) {
    const json& report = reports[seed];
    const json& grade = grades[seed];
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + report["summary"].get<std::string>());
    ASSERT_TRUE(grade.is_object());
    if (!report["ok"].get<bool>()) continue;
    ++okBoards;
    EXPECT_EQ(grade["copper_violations"], json::array()) << grade.dump(1);
    EXPECT_EQ(grade["unconnected_routed_nets"], json::array()) << grade.dump(1);
  }
  // The property says something only when most boards route cleanly.
  EXPECT_GE(okBoards, 20);
}

}  // namespace
}  // namespace tesvo
