// The inspection and library search against KiCad 9 itself: the shipped
// symbol and footprint libraries (with pcbnew's view of footprints), demo
// boards against pcbnew. The demo projects' nets are compared with
// kicad-cli's netlists in netlist_peer_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kicad/kicad_file.h"
#include "kicad/kicad_library.h"
#include "bridge/kicad/library_search.h"
#include "bridge/kicad/project_inspection.h"
#include "kicad/sexp.h"
#include "common/json_util.h"
#include "peer_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

// These are initialised from top to bottom, so kShare must stay above the paths built from it.
const fs::path kShare = "/usr/share/kicad";
const fs::path kSymbols = kShare / "symbols";
const fs::path kFootprints = kShare / "footprints";
const fs::path kDemos = kShare / "demos";

class InspectionPeerTest : public peer_test::PeerFolderTest {
 protected:
  InspectionPeerTest() : PeerFolderTest("inspect-peer") {}

  // Runs the script once with the given arguments and parses its standard output as JSON. ASSERT
  // macros need a void function, so failures are recorded with EXPECT and unreadable output yields
  // an empty array; the callers' size checks then stop the test before they index into it.
  static json pcbnew(const std::vector<std::string>& args) {
    std::vector<std::string> all{TESVO_SOURCE_DIR "/tests/bridge/kicad/pcbnew_inspect.py"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run("/usr/bin/python3", all, &out), 0);
    auto doc = parseJson(out);
    EXPECT_TRUE(doc.has_value()) << out.substr(0, 400);
    return doc ? *doc : json::array();
  }
};

// The reader appends through the target into the local array, which is then returned.
json readSymbolsOf(const fs::path& file, const std::string& query = "") {
  json entries = json::array();
  LibrarySearchTarget target{query, entries};
  readSymbolLibrary(target, file);
  return entries;
}

// Returns the first match, or null if there is none. The pointer leads into the given array, so
// that array must outlive it and stay unchanged.
const json* entryNamed(const json& entries, const std::string& name) {
  for (const json& e : entries)
    if (e["name"] == name) return &e;
  return nullptr;
}

// Keeps the order of the entry's pins; a caller that wants a fixed order sorts the result.
std::vector<std::string> pinNumbers(const json& entry) {
  std::vector<std::string> out;
  for (const json& p : entry["pins"]) out.push_back(p["number"]);
  return out;
}

TEST_F(InspectionPeerTest, DeviceResistorSymbol) {
  json device = readSymbolsOf(kSymbols / "Device.kicad_sym");
  const json* r = entryNamed(device, "R");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)["lib_id"], "Device:R");
  EXPECT_EQ((*r)["description"], "Resistor");
  // Whole pin objects are compared, so a missing, extra or renamed member fails as well as a wrong
  // value.
  EXPECT_EQ((*r)["pins"], json::parse(R"([
    {"number":"1","name":"~","type":"passive","x":0.0,"y":3.81,"angle":270.0},
    {"number":"2","name":"~","type":"passive","x":0.0,"y":-3.81,"angle":90.0}])"));
}

// Derived symbols (about half of the library) carry no pins in the file;
// each shows the pins of the symbol it extends.
TEST_F(InspectionPeerTest, DerivedSymbolsAcrossTheLibrary) {
  json amps = readSymbolsOf(kSymbols / "Amplifier_Operational.kicad_sym");
  const json* lm358 = entryNamed(amps, "LM358");
  const json* lm2904 = entryNamed(amps, "LM2904");
  ASSERT_TRUE(lm358 && lm2904);
  std::vector<std::string> numbers = pinNumbers(*lm358);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ((*lm358)["pins"], (*lm2904)["pins"]);

  std::size_t symbols = 0;
  std::size_t derived = 0;
  for (const fs::path& file : collectLibraryFiles(kSymbols, ".kicad_sym")) {
    std::string text;
    std::string error;
    ASSERT_TRUE(readKicadTextFile(file, text, error)) << error;
    SexpTree root;
    ASSERT_TRUE(parseSexp(text, root, error)) << file << ": " << error;
    // Maps each derived symbol to the name in its "extends" node, where child 1 is the name.
    // Symbols without such a node get no entry, which is how the loops below tell base symbols
    // from derived ones.
    std::map<std::string, std::string> parentOf;
    for (const SexpNode* s : findSexpChildren(root, "symbol"))
      if (const SexpNode* ext = findSexpChild(*s, "extends"); ext && ext->children().size() >= 2)
        parentOf[std::string(s->children()[1].text())] = ext->children()[1].text();
    json entries = readSymbolsOf(file);
    symbols += entries.size();
    for (const json& e : entries) {
      auto it = parentOf.find(e["name"]);
      if (it == parentOf.end()) continue;
      ++derived;
      // Climbs to the symbol that has no parent. If A extends B and B extends C, top starts as B,
      // becomes C and stops there, as C has no entry. The loop relies on the chains having no
      // cycle.
      std::string top = it->second;
      while (parentOf.count(top) != 0) top = parentOf[top];
      const json* parent = entryNamed(entries, top);
      ASSERT_NE(parent, nullptr) << e["lib_id"];
      EXPECT_EQ(e["pins"], (*parent)["pins"]) << e["lib_id"];
      EXPECT_FALSE(e["pins"].empty()) << e["lib_id"];
    }
  }
  // Lower bounds leave room for the library to grow. The second one also shows that the pin
  // comparison ran on many symbols and was not passed over by the continue above.
  EXPECT_GT(symbols, 20000u);
  EXPECT_GT(derived, 10000u);
}

TEST_F(InspectionPeerTest, FootprintsAgreeWithPcbnew) {
  // A spread of footprints over many libraries: every 300th file in walk order.
  std::vector<fs::path> files = collectLibraryFiles(kFootprints, ".kicad_mod");
  ASSERT_GT(files.size(), 10000u);
  std::vector<fs::path> picks;
  for (std::size_t i = 0; i < files.size(); i += 300) picks.push_back(files[i]);
  // Must stay the last pick, because peer.back() below is read as this footprint.
  picks.push_back(kFootprints / "Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod");
  std::vector<std::string> args{"footprints"};
  for (const fs::path& p : picks) args.push_back(p.string());
  // One run covers all picks, and the answers are matched to them by index, so the sizes must
  // agree before the loop starts.
  json peer = pcbnew(args);
  ASSERT_EQ(peer.size(), picks.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    json entries = json::array();
    LibrarySearchTarget target{"", entries};
    readFootprintFile(target, picks[i]);
    ASSERT_EQ(entries.size(), 1u) << picks[i];
    const json& ours = entries[0];
    // The stem of the parent folder drops ".pretty":
    // Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod becomes Resistor_SMD:R_0603_1608Metric.
    EXPECT_EQ(ours["lib_id"], picks[i].parent_path().stem().string() + ":" + picks[i].stem().string());
    EXPECT_EQ(ours["description"], peer[i]["description"]) << picks[i];
    ASSERT_EQ(ours["pads"].size(), peer[i]["pads"].size()) << picks[i];
    // Pads are paired by position, not by number, so both readers must list them in the same
    // order.
    for (std::size_t k = 0; k < ours["pads"].size(); ++k) {
      const json& a = ours["pads"][k];
      const json& b = peer[i]["pads"][k];
      EXPECT_EQ(a["number"], b["number"]) << picks[i];
      for (const char* member : {"x", "y", "size_x", "size_y"})
        EXPECT_NEAR(a[member].get<double>(), b[member].get<double>(), 1e-4)
            << picks[i] << " pad " << k << " " << member;
    }
    ++compared;
  }
  // Passing takes 41 footprints: the fixed one and 40 sampled ones, hence at least 39 * 300 + 1 =
  // 11701 library files.
  EXPECT_GT(compared, 40u);

  const json& r0603 = peer.back();
  EXPECT_EQ(r0603["pads"].size(), 2u);
}

// The skip of files whose text cannot hold a match never loses one: the
// readers' counts equal a plain test of every entry of the parsed file.
TEST_F(InspectionPeerTest, SkippedLibraryFilesHoldNoMatch) {
  // Some queries reach beyond plain words: "e:c" can span the colon that joins library and symbol
  // name, a text the file itself need not contain, and "µ" is not ASCII.
  const char* queries[] = {"lm358", "device:r", "0603", "usb", "e:c", ":", "esp32-s3", "sot-23", "ohm", "µ"};
  std::vector<fs::path> symbolFiles = collectLibraryFiles(kSymbols, ".kicad_sym");
  std::size_t skipped = 0;
  // Every seventh file is parsed once and tried with all ten queries, so more than 50 skips must
  // come from at least six files.
  for (std::size_t i = 0; i < symbolFiles.size(); i += 7) {
    const fs::path& file = symbolFiles[i];
    std::string text;
    std::string error;
    ASSERT_TRUE(readKicadTextFile(file, text, error));
    SexpTree root;
    ASSERT_TRUE(parseSexp(text, root, error));
    const std::string lib = file.stem().string();
    for (const char* query : queries) {
      std::size_t expected = 0;
      for (const SexpNode* s : findSexpChildren(root, "symbol")) {
        const std::string_view name = s->children()[1].text();
        // Stays empty if the symbol has no Description property with a value; the last one counts
        // if there are several.
        std::string description;
        for (const SexpNode* prop : findSexpChildren(*s, "property"))
          if (prop->children().size() >= 3 && prop->children()[1].text() == "Description")
            description = prop->children()[2].text();
        // A name that already has a colon is taken as the full id; otherwise the file's stem goes
        // in front, as in Device:R. The "or" below counts a symbol once even when both id and
        // description match.
        std::string libId = name.find(':') != std::string::npos ? std::string(name) : lib + ":" + std::string(name);
        if (matchesQuery(query, libId) || matchesQuery(query, description)) ++expected;
      }
      // The check runs one way only: a skipped file must hold no match, but a file that is read
      // may turn out to hold none.
      if (!libraryTextMayMatch(query, lib, "", text)) {
        ++skipped;
        EXPECT_EQ(expected, 0u) << file << " " << query;
      }
      json entries = json::array();
      LibrarySearchTarget target{query, entries, 0, false};
      readSymbolLibrary(target, file);
      // The reader runs whether or not the shortcut applies, so its count is checked against the
      // plain test in both cases.
      EXPECT_EQ(target.matched, expected) << file << " " << query;
    }
  }
  EXPECT_GT(skipped, 50u);  // the shortcut is taken
}

TEST_F(InspectionPeerTest, SearchTheFullLibraryForLm358) {
  json r = searchLibrary(
      {{"query", "LM358"}, {"symbol_lib_dir", kSymbols.string()}, {"footprint_lib_dir", kFootprints.string()}});
  EXPECT_EQ(r["ok"], true);
  // The query comes back in lower case, although it was given as "LM358".
  EXPECT_EQ(r["query"], "lm358");
  std::set<std::string> ids;
  for (const json& s : r["symbols"]) ids.insert(s["lib_id"]);
  EXPECT_TRUE(ids.count("Amplifier_Operational:LM358")) << r.dump().substr(0, 400);
  for (const json& s : r["symbols"]) EXPECT_FALSE(s["pins"].empty()) << s["lib_id"];
  EXPECT_EQ(r["symbols_count"], r["symbols_total"]);
  EXPECT_EQ(r["truncated"], false);

  // The whole library with an empty query: the default bound, and the
  // totals of every symbol and footprint file.
  json all = searchLibrary({{"symbol_lib_dir", kSymbols.string()}, {"footprint_lib_dir", kFootprints.string()}});
  // The bound applies to each list on its own, 200 symbols and 200 footprints, while the totals
  // count on past it.
  EXPECT_EQ(all["symbols_count"], 200u);
  EXPECT_EQ(all["footprints_count"], 200u);
  EXPECT_EQ(all["truncated"], true);
  EXPECT_GT(all["symbols_total"].get<std::size_t>(), 20000u);
  // KiCad's library holds each of the five built-in footprints, whose
  // stand-ins it hides.
  EXPECT_EQ(all["footprints_total"].get<std::size_t>(), collectLibraryFiles(kFootprints, ".kicad_mod").size());
}

// Every demo folder given as the path: a folder with one project reads as
// that project file does (vme-wren's unused front-panel-io.kicad_sch is no
// second root); a folder with several (ecc83) is refused, naming them.
TEST_F(InspectionPeerTest, DemoFoldersReadAsTheirProject) {
  // Groups the project files by the folder that directly holds them, so the size of each group
  // decides which of the two outcomes is expected.
  std::map<fs::path, std::vector<fs::path>> projects;
  for (const auto& entry : fs::recursive_directory_iterator(kDemos))
    if (entry.is_regular_file() && entry.path().extension() == ".kicad_pro")
      projects[entry.path().parent_path()].push_back(entry.path());
  ASSERT_GE(projects.size(), 20u);
  std::size_t single = 0, several = 0;
  for (auto& [folder, files] : projects) {
    SCOPED_TRACE(folder.string());
    const json byFolder = inspectProject({{"project_path", folder.string()}});
    if (files.size() > 1) {
      ++several;
      std::sort(files.begin(), files.end());
      ASSERT_EQ(byFolder["ok"], false);
      const std::string error = byFolder["error"].get<std::string>();
      for (const fs::path& f : files) EXPECT_NE(error.find(f.filename().string()), std::string::npos) << error;
      continue;
    }
    ++single;
    json byProject = inspectProject({{"project_path", files.front().string()}});
    ASSERT_EQ(byProject["ok"], true);
    // The report repeats the path it was given, so that member is set to the folder before the
    // comparison. Everything else in the two reports must be equal.
    byProject["path"] = folder.string();
    EXPECT_EQ(byFolder, byProject);
  }
  EXPECT_GE(several, 1u);  // ecc83
  EXPECT_GE(single, 20u);
}

// Demo boards: the inspection's counts, nets, pad positions and turns against
// pcbnew's reading of the same files.
// Every demo board, the largest (vme-wren) and those with arc tracks
// included, read by pcbnew in one run (about a minute).
TEST_F(InspectionPeerTest, DemoBoardsAgreeWithPcbnew) {
  std::vector<fs::path> boards;
  for (const auto& entry : fs::recursive_directory_iterator(kDemos))
    if (entry.is_regular_file() && entry.path().extension() == ".kicad_pcb") boards.push_back(entry.path());
  // The sorted order fixes the argument order, and peer[i] is taken as the answer for boards[i].
  std::sort(boards.begin(), boards.end());
  ASSERT_GE(boards.size(), 20u);
  std::vector<std::string> args{"boards"};
  for (const fs::path& b : boards) args.push_back(b.string());
  json peer = pcbnew(args);
  ASSERT_EQ(peer.size(), boards.size());
  for (std::size_t i = 0; i < boards.size(); ++i) {
    SCOPED_TRACE(boards[i].string());
    json ours = inspectProject({{"pcb_path", boards[i].string()}});
    ASSERT_EQ(ours["ok"], true) << ours.dump().substr(0, 300);
    const json& kc = peer[i];
    EXPECT_EQ(ours["footprints_count"], kc["footprints"]);
    EXPECT_EQ(ours["tracks_count"], kc["tracks"]);
    EXPECT_EQ(ours["vias_count"], kc["vias"]);
    EXPECT_EQ(ours["zones_count"], kc["zones"]);
    // Every layer a zone fills, and its outline (arcs included) where pcbnew has it.
    ASSERT_EQ(ours["zones"].size(), kc["zone_list"].size());
    // Zones are paired by index, so both sides must list them in the same order.
    for (std::size_t z = 0; z < ours["zones"].size(); ++z) {
      const json& mine = ours["zones"][z];
      const json& theirs = kc["zone_list"][z];
      // Sets make the order of the layers irrelevant. Only names containing ".Cu", such as F.Cu,
      // are compared; other layers are left out on both sides.
      std::set<std::string> layers, peerLayers;
      for (const json& l : mine["layers"])
        if (l.get<std::string>().find(".Cu") != std::string::npos) layers.insert(l.get<std::string>());
      for (const json& l : theirs["layers"])
        if (l.get<std::string>().find(".Cu") != std::string::npos) peerLayers.insert(l.get<std::string>());
      EXPECT_EQ(layers, peerLayers) << "zone " << z;
      EXPECT_EQ(mine["layer"], mine["layers"][0]) << "zone " << z;
      // Holds least x, least y, greatest x and greatest y. It starts inside out so that the first
      // point replaces all four values; an outline without points keeps them and fails the
      // comparison below.
      double box[4] = {1e300, 1e300, -1e300, -1e300};
      for (const json& p : mine["points"]) {
        box[0] = std::min(box[0], p["x"].get<double>());
        box[1] = std::min(box[1], p["y"].get<double>());
        box[2] = std::max(box[2], p["x"].get<double>());
        box[3] = std::max(box[3], p["y"].get<double>());
      }
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(box[k], theirs["box"][k].get<double>(), 0.01) << "zone " << z << " side " << k;
    }
    // JSON object keys are strings, so a net with code 3 and name GND becomes "3": "GND".
    // Comparing objects ignores the order in which the nets are listed.
    json nets = json::object();
    for (const json& n : ours["nets"]) nets[std::to_string(n["code"].get<int>())] = n["name"];
    EXPECT_EQ(nets, kc["nets"]);

    // A multimap, because pads can share both reference and number. It stores pointers into ours,
    // which must not change while they are in use.
    std::multimap<std::pair<std::string, std::string>, const json*> pads;
    for (const json& f : ours["footprints"])
      for (const json& p : f["pads"])
        pads.emplace(std::make_pair(f["reference"].get<std::string>(), p["number"].get<std::string>()), &p);
    std::size_t missing = 0;
    // Each of pcbnew's pads is an array: reference, number, x, y, net, turn. A pair unknown to our
    // side gives an empty range and counts as missing.
    for (const json& k : kc["pads"]) {
      auto [lo, hi] = pads.equal_range({k[0].get<std::string>(), k[1].get<std::string>()});
      bool found = false;
      for (auto it = lo; it != hi && !found; ++it) {
        // Adding 720 keeps the remainder from going negative for differences down to -720: a turn
        // of 0 against 270 gives 450, and so 90.
        const json& p = *it->second;
        // The pad's turn as pcbnew orients it (degrees, taken modulo 360).
        const double turn = std::fmod(p["rotation"].get<double>() - k[5].get<double>() + 720.0, 360.0);
        // A tiny negative difference wraps to just under 360: -0.0005 becomes 359.9995, which is
        // why both ends of the range are accepted.
        found = std::fabs(p["x"].get<double>() - k[2].get<double>()) < 1e-3 &&
                std::fabs(p["y"].get<double>() - k[3].get<double>()) < 1e-3 && p["net"] == k[4] &&
                (turn < 1e-3 || turn > 360.0 - 1e-3);
      }
      // missing grows only for pads not found. The first four are printed for each board; the rest
      // are still counted for the check after the loop.
      if (!found && ++missing < 5) ADD_FAILURE() << "pad " << k.dump() << " not found at pcbnew's position";
    }
    EXPECT_EQ(missing, 0u);
  }
}

}  // namespace
}  // namespace tesvo
