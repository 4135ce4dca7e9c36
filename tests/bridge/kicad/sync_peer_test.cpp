// The schematic-to-board sync against KiCad 9 itself, one test per demo board
// that has its schematic beside it: kicad-cli's DRC with the schematic parity
// check before and after the sync, and kicad-cli's netlist for the names of
// the nets the sync gives a new board.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/library_search.h"
#include "edit_test_support.h"
#include "peer_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using namespace edit_test;

const char* const kKicadCli = "/usr/bin/kicad-cli";
const fs::path kDemos = "/usr/share/kicad/demos";
// DRC of larger boards takes minutes (vme-wren's 70 MB board).
constexpr std::uintmax_t kMaxBoardBytes = 10u << 20;

struct DemoBoard {
  std::string name;  // "<demo>/<board file>"
  fs::path board;
};

std::vector<DemoBoard> demoBoards() {
  std::vector<DemoBoard> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(kDemos, ec)) {
    if (!dir.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
      if (f.path().extension() != ".kicad_pcb" || f.file_size() > kMaxBoardBytes) continue;
      fs::path sch = f.path();
      sch.replace_extension(".kicad_sch");
      if (fs::exists(sch))
        out.push_back({dir.path().filename().string() + "/" + f.path().filename().string(), f.path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const DemoBoard& a, const DemoBoard& b) { return a.name < b.name; });
  return out;
}

std::string testName(const ::testing::TestParamInfo<DemoBoard>& info) {
  std::string n;
  for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

class SyncPeerTest : public ::testing::TestWithParam<DemoBoard> {
 protected:
  SyncPeerTest() : dir_("kicad-sync-peer") {}
  void SetUp() override {
    peer_test::redirectKicadHome(dir_.path() / "home");
    // KiCad's own library tables, as a user's first start sets them up, so
    // that DRC compares footprints with their library copies.
    const fs::path config = dir_.path() / "home" / "9.0";  // KICAD_CONFIG_HOME/9.0
    fs::create_directories(config);
    for (const char* table : {"fp-lib-table", "sym-lib-table"})
      fs::copy_file(fs::path("/usr/share/kicad/template") / table, config / table);
  }

  static int run(const std::vector<std::string>& args) {
    std::string out, err;
    const int rc = peer_test::runProgram(kKicadCli, args, out, err);
    if (rc != 0) ADD_FAILURE() << "kicad-cli failed (" << rc << "): " << err.substr(0, 2000);
    return rc;
  }

  // The demo's folder copied into the test's folder; the copy of the board.
  fs::path copyDemo() {
    const fs::path to = dir_.path() / "demo";
    fs::copy(GetParam().board.parent_path(), to, fs::copy_options::recursive);
    return to / GetParam().board.filename();
  }

  // kicad-cli's DRC with the parity check: counts by type, and the
  // references of the footprints it names in findings of one type.
  std::map<std::string, int> drc(const fs::path& board, std::set<std::string>* named = nullptr,
                                 const std::string& namedType = "") {
    const std::string report = dir_.file("drc.json");
    std::map<std::string, int> counts;
    EXPECT_EQ(run({"pcb", "drc", "--schematic-parity", "--format", "json", "-o", report, board.string()}), 0);
    auto doc = parseJson(getFile(report));
    EXPECT_TRUE(doc && doc->is_object());
    if (!doc || !doc->is_object()) return counts;
    for (const char* list : {"violations", "unconnected_items", "schematic_parity"})
      if (const json* v = findMember(*doc, list); v && v->is_array())
        for (const json& item : *v) {
          const std::string type = stringOr(item, "type", "");
          ++counts[type];
          if (named != nullptr && type == namedType)
            for (const json& it : item["items"]) {
              std::string d = stringOr(it, "description", "");
              if (d.rfind("Footprint ", 0) == 0) named->insert(d.substr(10));
            }
        }
    return counts;
  }

  static std::string counts(const std::map<std::string, int>& c) {
    std::string s;
    for (const auto& [type, n] : c) s += (s.empty() ? "" : ", ") + type + " " + std::to_string(n);
    return s;
  }

  TempDir dir_;
};

// The dry run proposes for removal exactly the footprints KiCad's parity
// check calls extra (none that only the board holds), and the sync adds no
// DRC finding of the kinds it could cause: library links that no longer
// match their footprint, pads on a net their tracks do not carry, and
// footprints the schematic lacks.
TEST_P(SyncPeerTest, SyncAddsNoDrcFindings) {
  const fs::path board = copyDemo();
  fs::path sch = board;
  sch.replace_extension(".kicad_sch");
  std::set<std::string> extra, libBefore, libAfter;
  drc(board, &libBefore, "lib_footprint_mismatch");
  const std::map<std::string, int> before = drc(board, &extra, "extra_footprint");
  const KiCadDocument boardBefore = readDocument(getFile(board.string()));

  json dry =
      syncSchematicToPcb(json{{"schematic_path", sch.string()}, {"pcb_path", board.string()}, {"dry_run", true}});
  ASSERT_EQ(dry.value("ok", false), true) << dry.dump().substr(0, 400);
  std::set<std::string> toRemove;
  for (const json& c : dry["components_to_remove"]) toRemove.insert(c["reference"].get<std::string>());
  EXPECT_EQ(toRemove, extra);

  json done = syncSchematicToPcb(json{{"schematic_path", sch.string()}, {"pcb_path", board.string()}});
  ASSERT_EQ(done.value("ok", false), true) << done.dump().substr(0, 400);
  const std::map<std::string, int> after = drc(board, &libAfter, "lib_footprint_mismatch");
  std::fprintf(stderr, "%s before: %s\n%s after:  %s\n", GetParam().name.c_str(), counts(before).c_str(),
               GetParam().name.c_str(), counts(after).c_str());
  for (const char* type : {"lib_footprint_issues", "footprint_symbol_mismatch", "shorting_items", "clearance",
                           "extra_footprint", "missing_footprint", "unconnected_items", "net_conflict"}) {
    auto count = [&](const std::map<std::string, int>& m) {
      auto it = m.find(type);
      return it == m.end() ? 0 : it->second;
    };
    EXPECT_LE(count(after), count(before)) << type;
  }
  // No footprint newly differs from its library copy, but those the sync
  // gave pads for pins their footprint lacks (that is another matter).
  std::set<std::string> gainedPads;
  const KiCadDocument boardAfter = readDocument(getFile(board.string()));
  for (const KiCadFootprint& fp : boardAfter.footprints)
    if (const KiCadFootprint* old = footprintOf(boardBefore, fp.reference); old && fp.pads.size() > old->pads.size())
      gainedPads.insert(fp.reference);
  for (const std::string& ref : libAfter)
    EXPECT_TRUE(libBefore.count(ref) != 0 || gainedPads.count(ref) != 0) << ref << " now differs from its library";
}

// A board made from the schematic alone: every pad the sync gives a net
// carries the name kicad-cli's netlist gives the net of its pin.
TEST_P(SyncPeerTest, NewBoardNetsTakeKicadsNames) {
  const fs::path board = copyDemo();
  fs::path sch = board;
  sch.replace_extension(".kicad_sch");
  const std::string netlist = dir_.file("demo.net");
  ASSERT_EQ(run({"sch", "export", "netlist", "-o", netlist, sch.string()}), 0);
  peer_test::KicadNetNodes kicad;
  std::string error;
  ASSERT_TRUE(peer_test::readKicadNetlistNodes(getFile(netlist), kicad, error)) << error;
  std::map<std::pair<std::string, std::string>, std::string> netOfPin;
  for (const auto& [name, nodes] : kicad)
    for (const auto& node : nodes) netOfPin[node] = name;

  const std::string fresh = dir_.file("fresh.kicad_pcb");
  // New footprints come from the project's and KiCad's installed libraries,
  // as the tool takes them.
  LibraryPlaces libraries = projectLibraryPlaces(sch.string());
  const LibraryPlaces installed = installedKiCadLibraries(kKicadCli);
  libraries.footprints.insert(libraries.footprints.end(), installed.footprints.begin(), installed.footprints.end());
  json done =
      KiCadSchematicEditor::syncSchematicToPcb(json{{"schematic_path", sch.string()}, {"pcb_path", fresh}}, libraries);
  ASSERT_EQ(done.value("ok", false), true) << done.dump().substr(0, 400);
  KiCadDocument doc = readDocument(getFile(fresh));
  if (doc.footprints.empty()) {
    // Footprints of library nicknames no longer installed are not made up:
    // the answer names them.
    EXPECT_FALSE(done.value("footprint_not_found", json::array()).empty()) << done.dump().substr(0, 400);
    return;
  }
  std::size_t checked = 0;
  std::vector<std::string> wrong;
  for (const KiCadFootprint& fp : doc.footprints)
    for (const KiCadPad& pad : fp.pads) {
      auto it = netOfPin.find({fp.reference, pad.number});
      if (pad.netName.empty() || it == netOfPin.end()) continue;
      ++checked;
      if (pad.netName != it->second)
        wrong.push_back(fp.reference + "." + pad.number + ": " + pad.netName + " (KiCad " + it->second + ")");
    }
  EXPECT_GT(checked, 0u);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checked << " pads, first: " << wrong.front();
}

// The same checks on one demo whose schematic an agent edited first.
class SyncAfterEditPeerTest : public SyncPeerTest {};

// A part joined to a net no label names changes the name KiCad gives the
// net (ecc83: an LED's anode on the net of P2's pin 1, "Net-(P2-P1)",
// makes it "Net-(D100-A)"). After the sync every pad carries the name of
// kicad-cli's netlist for its pin, the tracks of the net follow it, and
// KiCad's parity check finds no net conflict the sync made.
TEST_F(SyncAfterEditPeerTest, NetJoinedByANewPartTakesKicadsNewName) {
  const fs::path demo = kDemos / "ecc83";
  if (!fs::exists(demo / "ecc83-pp.kicad_sch")) GTEST_SKIP() << "no ecc83 demo";
  const fs::path to = dir_.path() / "ecc83";
  fs::copy(demo, to, fs::copy_options::recursive);
  const fs::path board = to / "ecc83-pp.kicad_pcb";
  const fs::path sch = to / "ecc83-pp.kicad_sch";
  const std::map<std::string, int> before = drc(board);
  const KiCadDocument boardBefore = readDocument(getFile(board.string()));
  std::size_t oldTracks = 0;
  for (const KiCadTrack& t : boardBefore.tracks) oldTracks += t.netName == "Net-(P2-P1)" ? 1 : 0;
  ASSERT_GT(oldTracks, 0u);

  LibraryPlaces libraries = projectLibraryPlaces(sch.string());
  const LibraryPlaces installed = installedKiCadLibraries(kKicadCli);
  libraries.symbols.insert(libraries.symbols.end(), installed.symbols.begin(), installed.symbols.end());
  libraries.footprints.insert(libraries.footprints.end(), installed.footprints.begin(), installed.footprints.end());
  json edit = KiCadSchematicEditor::applySchematicEdits(
      json{{"schematic_path", sch.string()},
           {"add_components", json::array({json{{"ref", "D100"},
                                                {"lib_id", "Device:LED"},
                                                {"value", "LED"},
                                                {"footprint", "LED_THT:LED_D5.0mm_Clear"},
                                                {"x", 228.6},
                                                {"y", 101.6}}})},
           {"connect_pins",
            json::array({json{{"from", "D100.2"}, {"to", "R3.1"}}, json{{"from", "D100.1"}, {"to", "R3.2"}}})}},
      libraries);
  ASSERT_TRUE(edit.value("ok", false)) << edit.dump().substr(0, 400);
  json done = KiCadSchematicEditor::syncSchematicToPcb(
      json{{"schematic_path", sch.string()}, {"pcb_path", board.string()}}, libraries);
  ASSERT_TRUE(done.value("ok", false)) << done.dump().substr(0, 400);

  const std::string netlist = dir_.file("edited.net");
  ASSERT_EQ(run({"sch", "export", "netlist", "-o", netlist, sch.string()}), 0);
  peer_test::KicadNetNodes kicad;
  std::string error;
  ASSERT_TRUE(peer_test::readKicadNetlistNodes(getFile(netlist), kicad, error)) << error;
  std::map<std::pair<std::string, std::string>, std::string> netOfPin;
  for (const auto& [name, nodes] : kicad)
    for (const auto& node : nodes) netOfPin[node] = name;
  ASSERT_EQ(netOfPin[std::make_pair(std::string("P2"), std::string("1"))], "Net-(D100-A)");

  const KiCadDocument after = readDocument(getFile(board.string()));
  std::vector<std::string> wrong;
  for (const KiCadFootprint& fp : after.footprints)
    for (const KiCadPad& pad : fp.pads) {
      auto it = netOfPin.find({fp.reference, pad.number});
      if (it != netOfPin.end() && pad.netName != it->second)
        wrong.push_back(fp.reference + "." + pad.number + ": " + pad.netName + " (KiCad " + it->second + ")");
    }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " pads, first: " << wrong.front();
  std::size_t renamedTracks = 0;
  for (const KiCadTrack& t : after.tracks) {
    EXPECT_NE(t.netName, "Net-(P2-P1)");
    renamedTracks += t.netName == "Net-(D100-A)" ? 1 : 0;
  }
  EXPECT_EQ(renamedTracks, oldTracks);
  EXPECT_EQ(after.tracks.size(), boardBefore.tracks.size());

  const std::map<std::string, int> afterDrc = drc(board);
  auto count = [](const std::map<std::string, int>& m, const char* type) {
    auto it = m.find(type);
    return it == m.end() ? 0 : it->second;
  };
  EXPECT_LE(count(afterDrc, "net_conflict"), count(before, "net_conflict")) << counts(afterDrc);
}

void PrintTo(const DemoBoard& demo, std::ostream* os) { *os << demo.name; }

INSTANTIATE_TEST_SUITE_P(Demos, SyncPeerTest, ::testing::ValuesIn(demoBoards()), testName);

}  // namespace
}  // namespace tesvo
