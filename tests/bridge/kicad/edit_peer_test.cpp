// The editing tools against KiCad 9 itself: kicad-cli reads the schematics
// they write (ERC, netlist) and checks the boards (DRC); the pcbnew Python
// module loads the boards and is the reference for footprint flips and for
// Specctra session import.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "kicad/kicad_file.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "edit_test_support.h"
#include "peer_test_support.h"

namespace tesvo {
namespace {

using namespace edit_test;

// Runs the schematic and board editors on small inputs and on KiCad's demo boards, then asks KiCad
// what it sees in the result. The fixture supplies a scratch folder, the child-process calls and
// the parsed reports; the free functions turn KiCad's reports and the edits' answers into maps
// keyed by reference and pin, so that the two sides can be compared directly. A test first makes
// or copies its input, applies the edit and stops if the answer is not ok, because the later KiCad
// steps read what the edit produced. KiCad's reading is the expected value in these comparisons.
const char* const kKicadCli = "/usr/bin/kicad-cli";
const char* const kPython = "/usr/bin/python3";
// Called as "dump BOARD [REF]", where a given REF is flipped by pcbnew before the dump, or as
// "session FILE NET..."; it prints one JSON document on stdout, which probe() parses.
const char* const kProbe = TESVO_SOURCE_DIR "/tests/bridge/kicad/edit_pcbnew_probe.py";

// googletest builds a new fixture object for every test, so file names such as "drc.json" can
// recur between tests without one reading another's output.
class EditPeerTest : public ::testing::Test {
 protected:
  EditPeerTest() : dir_("kicad-edit-peer") {}
  // Runs before the test body, so the redirect is in place before the body starts its first KiCad
  // process.
  void SetUp() override {
    // KiCad keeps its settings under HOME: a scratch folder of this test.
    peer_test::redirectKicadHome(dir_.path() / "home");
  }

  // Runs a program and records a non-fatal failure with the start of its stderr when the exit code
  // is not zero. The code is returned as well, so a caller wraps the call in ASSERT_EQ when the
  // following steps need the program's output, or EXPECT_EQ when it can go on.
  static int run(const std::string& exe, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string stdoutText, stderrText;
    const int rc = peer_test::runProgram(exe, args, stdoutText, stderrText);
    if (rc != 0) ADD_FAILURE() << exe << " failed (" << rc << "): " << stderrText.substr(0, 2000);
    // Handed over even after a failure, so the caller can show what the program did print.
    if (out != nullptr) *out = std::move(stdoutText);
    return rc;
  }

  // Runs the pcbnew script with the given arguments and returns its parsed output, or an empty
  // object when the output is not JSON. The checks are EXPECT, not ASSERT, because googletest's
  // fatal assertions work only in functions returning void.
  json probe(const std::vector<std::string>& args) {
    // The script path must come first: python3 takes its first argument as the program and passes
    // the rest on to it.
    std::vector<std::string> all = {kProbe};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run(kPython, all, &out), 0);
    auto doc = parseJson(out);
    EXPECT_TRUE(doc.has_value()) << out.substr(0, 400);
    return doc ? *doc : json::object();
  }

  // The violation and unconnected-item types of kicad-cli's DRC report.
  std::multiset<std::string> drc(const std::string& board) {
    // One report name serves all calls within a test. A second call overwrites the first report,
    // which has been read into the returned multiset by then.
    const std::string report = dir_.file("drc.json");
    // A multiset keeps repeats, so count() gives how often a type was reported; tests ask it for 0
    // of the types they care about.
    std::multiset<std::string> types;
    // Without kicad-cli's option for violation exit codes, 0 means that the check ran, not that
    // the board has no violations. Those have to be read from the report.
    EXPECT_EQ(run(kKicadCli, {"pcb", "drc", "--format", "json", "-o", report, board}), 0);
    auto doc = parseJson(getFile(report));
    EXPECT_TRUE(doc && doc->is_object());
    // The condition is repeated because the EXPECT above lets execution continue with a missing or
    // non-object document; the function then returns an empty multiset beside the recorded
    // failure.
    if (doc && doc->is_object())
      for (const char* list : {"violations", "unconnected_items"})
        if (const json* v = findMember(*doc, list); v && v->is_array())
          for (const json& item : *v) types.insert(stringOr(item, "type", ""));
    return types;
  }

  TempDir dir_;
};

// Returns a pointer into the view, so the view must outlive it and must not be changed meanwhile.
// The first footprint with the reference wins; nullptr means that none has it.
const json* footprintIn(const json& view, const std::string& reference) {
  for (const json& f : view["footprints"])
    if (f["reference"] == reference) return &f;
  return nullptr;
}

// Copies the pads into a map by number. Where several pads share a number the last one replaces
// the earlier ones, so this suits parts whose pads are numbered uniquely; the demo board test
// below adds the position to its keys instead.
std::map<std::string, json> padsByNumber(const json& footprint) {
  std::map<std::string, json> pads;
  for (const json& p : footprint["pads"]) pads[p["number"].get<std::string>()] = p;
  return pads;
}

// Net name -> set of "REF.PIN" from kicad-cli's S-expression netlist.
std::map<std::string, std::set<std::string>> netlistNets(const std::string& text) {
  // Each (reference, pin) pair of a net is joined into one string, so node ("R1", "2") under
  // "/MID" becomes nets["/MID"] = {"R1.2"}. Sets make the comparison independent of the order in
  // which KiCad lists the nodes.
  std::map<std::string, std::set<std::string>> nets;
  peer_test::KicadNetNodes kicad;
  std::string error;
  // A text that cannot be read is a recorded failure, not an abort; the caller still receives a
  // map of whatever nodes were filled in.
  EXPECT_TRUE(peer_test::readKicadNetlistNodes(text, kicad, error)) << error;
  for (const auto& [name, nodes] : kicad)
    for (const auto& [ref, pin] : nodes) nets[name].insert(ref + "." + pin);
  return nets;
}

// Builds one sheet that joins pins in three ways (wires from connect_pins, two labels of one name,
// power ports) and follows the nets through kicad-cli's netlist and then through the sync onto the
// board's pads.
TEST_F(EditPeerTest, SchematicConnectionsReachKiCadsNetlistAndTheBoard) {
  const std::string sch = dir_.file("p.kicad_sch");
  // Ports and labels are placed exactly on pin ends, which lie 2.54 mm to either side of an
  // unrotated part. R4 at x 101.6 has its pins at 99.06 and 104.14, where GND and +5V stand; R1.1
  // is at 25.4 - 2.54 = 22.86 and R3.2 at 76.2 + 2.54 = 78.74, where the two VIN labels stand.
  json edit = applySchematicEdits(
      json{{"schematic_path", sch},
           {"components", parseJson(R"([{"ref": "R1", "x": 25.4, "y": 25.4, "value": "1k"},
                                   {"ref": "R2", "x": 50.8, "y": 25.4}, {"ref": "R3", "x": 76.2, "y": 50.8},
                                   {"ref": "R4", "x": 101.6, "y": 25.4}])")
                              .value()},
           // R4 between two power ports (power symbols).
           {"power_ports",
            parseJson(R"([{"name": "GND", "x": 99.06, "y": 25.4}, {"name": "+5V", "x": 104.14, "y": 25.4}])").value()},
           // R1.1 and R3.2 are joined by two labels of one name.
           {"labels",
            parseJson(R"([{"name": "VIN", "x": 22.86, "y": 25.4}, {"name": "VIN", "x": 78.74, "y": 50.8}])").value()},
           {"connect_pins", parseJson(R"([{"from": "R1.2", "to": "R2.1", "net": "MID"},
                                     {"from": "R2.2", "to": "R3.1", "net": "OUT"}])")
                                .value()}});
  // The answer is printed in full on failure, since it carries the edit's own account of what went
  // wrong.
  ASSERT_TRUE(edit.value("ok", false)) << edit.dump();

  const std::string erc = dir_.file("p.erc.json");
  // This step asks that KiCad can load the sheet and produce a report with a sheet list. The
  // violations in it are not judged here; the netlist below decides whether the connections are
  // right.
  ASSERT_EQ(run(kKicadCli, {"sch", "erc", "--format", "json", "-o", erc, sch}), 0);
  auto ercDoc = parseJson(getFile(erc));
  ASSERT_TRUE(ercDoc && ercDoc->contains("sheets"));

  const std::string net = dir_.file("p.net");
  ASSERT_EQ(run(kKicadCli, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net, sch}), 0);
  // The map is not const on purpose of the lookups below: operator[] yields an empty set for a net
  // that is missing, so the comparison fails with a readable message.
  auto nets = netlistNets(getFile(net));
  // Local labels of the root sheet name their nets with the sheet path.
  EXPECT_EQ(nets["/MID"], (std::set<std::string>{"R1.2", "R2.1"}));
  EXPECT_EQ(nets["/OUT"], (std::set<std::string>{"R2.2", "R3.1"}));
  EXPECT_EQ(nets["/VIN"], (std::set<std::string>{"R1.1", "R3.2"}));
  // Power symbols make global nets, which is why GND and +5V carry no leading slash, unlike the
  // label nets above.
  EXPECT_EQ(nets["GND"], (std::set<std::string>{"R4.1"}));
  EXPECT_EQ(nets["+5V"], (std::set<std::string>{"R4.2"}));

  // The sync carries the same nets, under KiCad's names, to the pads of a
  // board pcbnew loads.
  json sync = syncSchematicToPcb(json{{"schematic_path", sch}});
  ASSERT_TRUE(sync.value("ok", false)) << sync.dump();
  // The sync was given the schematic path alone; the board is expected beside the sheet, under the
  // same stem.
  json view = probe({"dump", dir_.file("p.kicad_pcb")});
  // Four parts give four footprints: the two power ports and the labels must not turn into
  // footprints of their own.
  ASSERT_EQ(view["footprints"].size(), 4u);
  auto r1 = padsByNumber(*footprintIn(view, "R1"));
  auto r2 = padsByNumber(*footprintIn(view, "R2"));
  auto r3 = padsByNumber(*footprintIn(view, "R3"));
  // The board must use the very names of the netlist, slash included, or KiCad's own update from
  // the schematic would see different nets.
  EXPECT_EQ(r1["2"]["net"], "/MID");
  EXPECT_EQ(r2["1"]["net"], "/MID");
  EXPECT_EQ(r2["2"]["net"], "/OUT");
  EXPECT_EQ(r3["1"]["net"], "/OUT");
  EXPECT_EQ(r1["1"]["net"], "/VIN");
  EXPECT_EQ(r3["2"]["net"], "/VIN");
  auto r4 = padsByNumber(*footprintIn(view, "R4"));
  EXPECT_EQ(r4["1"]["net"], "GND");
  EXPECT_EQ(r4["2"]["net"], "+5V");
}

// "REF.PIN" -> where kicad-cli's ERC reports the pin unconnected (its JSON
// report gives places in hundreds of millimetres).
std::map<std::string, std::pair<double, double>> unconnectedPins(const json& report) {
  // Uses ERC as a source of pin positions: an unconnected pin is reported with its place, so a
  // test leaves pins unwired when it wants KiCad's opinion of where they are. A connected pin does
  // not appear in the result.
  std::map<std::string, std::pair<double, double>> out;
  for (const json& sheet : report["sheets"])
    for (const json& v : sheet["violations"]) {
      // Other violation types also carry items with symbols and places, but those items do not say
      // that a pin is open.
      if (v["type"] != "pin_not_connected") continue;
      for (const json& item : v["items"]) {
        // "Symbol R1 Pin 2 [Passive, Line]" and the like.
        std::istringstream words(item["description"].get<std::string>());
        std::string word, ref, pin, previous;
        while (words >> word) {
          // The empty() tests keep the first match, so a later "Symbol" or "Pin" in the
          // description cannot replace what was already taken.
          if (previous == "Symbol" && ref.empty()) ref = word;
          if (previous == "Pin" && pin.empty()) pin = word;
          previous = word;
        }
        // Times 100 brings the report's unit back to millimetres: 0.508 in the JSON is 50.8 on the
        // sheet.
        out[ref + "." + pin] = {item["pos"]["x"].get<double>() * 100, item["pos"]["y"].get<double>() * 100};
      }
    }
  return out;
}

// The pins of the edit's answer: "REF.PIN" -> place.
std::map<std::string, std::pair<double, double>> answerPins(const json& answer) {
  // Entries that share a reference, as the units of one part may, fall into the same key space,
  // since the key holds the reference and the pin number but no unit.
  std::map<std::string, std::pair<double, double>> out;
  for (const json& c : answer["components"])
    for (const json& p : c["pins"])
      out[c["reference"].get<std::string>() + "." + p["number"].get<std::string>()] = {p["x"].get<double>(),
                                                                                       p["y"].get<double>()};
  return out;
}

// Compares one pin's place in both maps, to 0.001 mm. Being a void function it may use ASSERT, but
// that only leaves this function: the calling test goes on with its next pin.
void expectSamePlaces(const std::map<std::string, std::pair<double, double>>& kicad,
                      const std::map<std::string, std::pair<double, double>>& ours, const std::string& pin) {
  // find() keeps a missing pin apart from one at the origin, and lets the two messages below say
  // which side lacks it.
  auto k = kicad.find(pin);
  auto o = ours.find(pin);
  ASSERT_TRUE(k != kicad.end()) << pin << " not reported by ERC";
  ASSERT_TRUE(o != ours.end()) << pin << " not in the answer";
  EXPECT_NEAR(k->second.first, o->second.first, 1e-3) << pin;
  EXPECT_NEAR(k->second.second, o->second.second, 1e-3) << pin;
}

// A part placed with "rotation" is turned as KiCad turns a symbol
// (counter-clockwise on the sheet): kicad-cli's ERC finds each of its
// unconnected pins at the place the table gives and the edit's answer
// states.
TEST_F(EditPeerTest, RotationTurnsThePlacedSymbolAsKicadDoes) {
  struct Case {
    double rotation;
    double pin1dx, pin1dy;  // pin 1 from the part's place; pin 2 opposite
  };
  // The sheet's y axis points down, so a counter-clockwise quarter turn takes pin 1 from the left
  // (-2.54, 0) to below the part (0, +2.54), then to the right, then above.
  const Case cases[] = {{0, -2.54, 0}, {90, 0, 2.54}, {180, 2.54, 0}, {270, 0, -2.54}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    // A file per angle, so that every case places a new part on a new sheet and does not turn the
    // R1 left by the case before.
    const std::string sch = dir_.file("rot" + std::to_string(static_cast<int>(c.rotation)) + ".kicad_sch");
    json edit = applySchematicEdits(
        json{{"schematic_path", sch},
             {"components", json::array({{{"ref", "R1"}, {"x", 50.8}, {"y", 50.8}, {"rotation", c.rotation}}})}});
    ASSERT_TRUE(edit.value("ok", false)) << edit.dump();
    const auto ours = answerPins(edit);
    ASSERT_EQ(ours.count("R1.1"), 1u);
    // For 90 degrees this expects R1.1 at (50.8, 53.34), and pin 2 below at the mirrored offset
    // (50.8, 48.26).
    EXPECT_NEAR(ours.at("R1.1").first, 50.8 + c.pin1dx, 1e-6);
    EXPECT_NEAR(ours.at("R1.1").second, 50.8 + c.pin1dy, 1e-6);
    EXPECT_NEAR(ours.at("R1.2").first, 50.8 - c.pin1dx, 1e-6);
    EXPECT_NEAR(ours.at("R1.2").second, 50.8 - c.pin1dy, 1e-6);
    const std::string erc = dir_.file("rot.erc.json");
    ASSERT_EQ(run(kKicadCli, {"sch", "erc", "--format", "json", "-o", erc, sch}), 0);
    auto report = parseJson(getFile(erc));
    ASSERT_TRUE(report.has_value());
    // R1 stands alone with nothing wired, so ERC reports both of its pins and both places can be
    // compared.
    const auto kicad = unconnectedPins(*report);
    expectSamePlaces(kicad, ours, "R1.1");
    expectSamePlaces(kicad, ours, "R1.2");
  }
}

// A mirrored symbol of a KiCad file turned in the same call that wires it:
// the wire reaches the pin asked (KiCad turns the library symbol, then
// mirrors it), in kicad-cli's netlist and at the places its ERC reports.
TEST_F(EditPeerTest, TurnedMirroredSymbolIsWiredAtThePinAsked) {
  // Pin 2 sits 1.27 mm off the line through pin 1. With both pins on one axis, a mirror across
  // that axis would move nothing and a wrong one would go unnoticed.
  const std::string library = R"(
  (lib_symbols
    (symbol "Device:R" (pin_numbers hide) (pin_names (offset 0)) (in_bom yes) (on_board yes)
      (property "Reference" "R" (at 2.032 0 90) (effects (font (size 1.27 1.27))))
      (property "Value" "R" (at 0 0 90) (effects (font (size 1.27 1.27))))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "~" (effects (font (size 1.27 1.27))))
          (number "1" (effects (font (size 1.27 1.27)))))
        (pin passive line (at -1.27 -3.81 90) (length 1.27) (name "~" (effects (font (size 1.27 1.27))))
          (number "2" (effects (font (size 1.27 1.27))))))))
)";
  // The mirror and the starting angle are written into the file by the test; turnTo is what the
  // edit asks for.
  struct Case {
    const char* mirror;
    double rotation;  // the angle in the file before the edit
    double turnTo;
  };
  // For quarter turns the order of turning and mirroring matters: the two orders differ by a half
  // turn, which would swap the ends of the resistor. The last two cases start at 90 in the file,
  // so an edit that added the angle to the old one would end at 270 instead of 180, and at 90
  // instead of 0.
  const Case cases[] = {{"x", 0, 90}, {"x", 0, 270}, {"y", 0, 90}, {"y", 90, 180}, {"x", 90, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mirror ") + c.mirror + " " + std::to_string(c.rotation) + " -> " +
                 std::to_string(c.turnTo));
    // n is raised here and used again in the next statement for the sheet's uuid, so this line has
    // to stay first.
    const std::string sch = dir_.file("mirror" + std::to_string(++n) + ".kicad_sch");
    // 10 + n gives a two-digit ending for these cases (11 for the first), which fills the last
    // uuid group to its twelve digits.
    const std::string root = "5b0c39c0-0000-4000-8000-0000000000" + std::to_string(10 + n);
    // Writes one placed symbol as KiCad would store it. The path under "instances" has to name the
    // uuid of this sheet, because KiCad looks up a symbol's reference and unit there by sheet
    // path.
    auto symbol = [&](const std::string& ref, double x, double y, double angle, const std::string& mirror,
                      const std::string& uuid) {
      char at[96];
      // The same "at" text serves the symbol and both its properties. %g keeps it short: 101.6,
      // not 101.600000.
      std::snprintf(at, sizeof at, "(at %g %g %g)", x, y, angle);
      return "  (symbol (lib_id \"Device:R\") " + std::string(at) + (mirror.empty() ? "" : " (mirror " + mirror + ")") +
             " (unit 1) (in_bom yes) (on_board yes)\n    (uuid \"" + uuid + "\")\n    (property \"Reference\" \"" +
             ref + "\" " + at + " (effects (font (size 1.27 1.27))))\n    (property \"Value\" \"1k\" " + at +
             " (effects (font (size 1.27 1.27))))\n    (pin \"1\") (pin \"2\")\n    (instances (project \"m\" (path "
             "\"/" +
             root + "\" (reference \"" + ref + "\") (unit 1))))\n  )\n";
    };
    // R1 gets the case's mirror and angle; R2 is plain and serves as the other end of the wire.
    putFile(sch, "(kicad_sch (version 20231120) (generator \"eeschema\")\n  (uuid \"" + root +
                     "\")\n  (paper \"A4\")\n" + library +
                     symbol("R1", 101.6, 50.8, c.rotation, c.mirror, "5b0c39c0-0000-4000-8000-000000000301") +
                     symbol("R2", 152.4, 50.8, 0, "", "5b0c39c0-0000-4000-8000-000000000302") + ")\n");
    // R1 is named without x and y, so the edit turns the symbol already in the file. The wire is
    // asked for in the same call and must therefore start from where R1.1 lies after the turn.
    json edit = applySchematicEdits(json{{"schematic_path", sch},
                                         {"components", json::array({{{"ref", "R1"}, {"rotation", c.turnTo}}})},
                                         {"connect_pins", json::array({{{"from", "R1.1"}, {"to", "R2.2"}}})}});
    ASSERT_TRUE(edit.value("ok", false)) << edit.dump().substr(0, 400);
    const std::string net = dir_.file("mirror.net");
    ASSERT_EQ(run(kKicadCli, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net, sch}), 0);
    bool joined = false;
    // connect_pins was given no net name, so the net is recognised by its members, whatever KiCad
    // calls it. Equality of the sets also rules out a net that picked up a further pin, such as
    // R1.2.
    for (const auto& [name, nodes] : netlistNets(getFile(net)))
      joined = joined || nodes == std::set<std::string>{"R1.1", "R2.2"};
    EXPECT_TRUE(joined) << getFile(net).substr(0, 2000);
    const std::string erc = dir_.file("mirror.erc.json");
    ASSERT_EQ(run(kKicadCli, {"sch", "erc", "--format", "json", "-o", erc, sch}), 0);
    auto report = parseJson(getFile(erc));
    ASSERT_TRUE(report.has_value());
    // R1.2 is left open, so ERC gives its place; R1.1 is wired and is covered by the netlist check
    // above.
    expectSamePlaces(unconnectedPins(*report), answerPins(edit), "R1.2");
  }
}

TEST_F(EditPeerTest, EditedBoardLoadsInPcbnewAsAsked) {
  const std::string board = dir_.file("b.kicad_pcb");
  // The tracks start 0.8 mm to either side of R1's place (15 - 0.8 = 14.2 and 15 + 0.8 = 15.8) and
  // carry the nets given to its pads. The second runs on the back and ends at the via at (14.2,
  // 20). The inputs deliberately vary: nets come as "pin_nets" or as "pins", widths as "width" or
  // "width_mm", and a layer is sometimes left out.
  json r = KiCadSchematicEditor::applyPcbEdits(json{
      {"pcb_path", board},
      {"board_outline", {{"width_mm", 60}, {"height_mm", 40}}},
      {"placements", parseJson(R"([
         {"reference": "R1", "x": 15, "y": 10, "pin_nets": {"1": "VCC", "2": "GND"}},
         {"reference": "J1", "footprint": "Connector:PinHeader_1x04", "x": 40, "y": 8,
          "pins": [{"number": "1", "net": "VCC"}, {"number": "4", "net": "GND"}]}])")
                         .value()},
      {"mounting_holes", parseJson(R"([{"x": 4, "y": 4}, {"x": 56, "y": 36, "drill": 2.5}])").value()},
      {"tracks", parseJson(R"([{"x1": 15.8, "y1": 10, "x2": 30, "y2": 10, "width": 0.3, "net": "GND"},
                               {"x1": 14.2, "y1": 10, "x2": 14.2, "y2": 20, "width_mm": 0.5, "layer": "B.Cu", "net": "VCC"}])")
                     .value()},
      {"vias", parseJson(R"([{"x": 14.2, "y": 20, "net": "VCC"}])").value()},
      {"zones",
       parseJson(R"([{"net": "GND", "layer": "B.Cu", "x": 2, "y": 25, "width_mm": 20, "height_mm": 10}])").value()}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();

  json view = probe({"dump", board});
  std::set<std::string> refs;
  // Counts unplated holes over the whole board; the two mounting holes must be the sole source of
  // them.
  int npth = 0;
  for (const json& f : view["footprints"]) {
    refs.insert(f["reference"].get<std::string>());
    for (const json& p : f["pads"]) npth += p["npth"].get<bool>() ? 1 : 0;
  }
  // The holes were given without references, so H1 and H2 are names the editor chose, in the order
  // of the list.
  EXPECT_EQ(refs, (std::set<std::string>{"R1", "J1", "H1", "H2"}));
  EXPECT_EQ(npth, 2);
  // H2 is the second hole, the one asked with a drill of 2.5.
  EXPECT_DOUBLE_EQ((*footprintIn(view, "H2"))["pads"][0]["drill"].get<double>(), 2.5);
  auto r1 = padsByNumber(*footprintIn(view, "R1"));
  EXPECT_EQ(r1["1"]["net"], "VCC");
  EXPECT_EQ(r1["2"]["net"], "GND");
  auto j1 = padsByNumber(*footprintIn(view, "J1"));
  EXPECT_EQ(j1["1"]["net"], "VCC");
  EXPECT_EQ(j1["4"]["net"], "GND");
  // A header pin goes through the board, so pcbnew must see copper on both sides, also for pad 2,
  // which was given no net.
  EXPECT_TRUE(j1["2"]["front"].get<bool>() && j1["2"]["back"].get<bool>());
  ASSERT_EQ(view["tracks"].size(), 2u);
  // Tracks are compared by index, so they must reach the file in the order they were asked.
  EXPECT_EQ(view["tracks"][0]["width"], 0.3);
  // The first track named no layer: the front is the default.
  EXPECT_EQ(view["tracks"][0]["layer"], "F.Cu");
  EXPECT_EQ(view["tracks"][0]["net"], "GND");
  EXPECT_EQ(view["tracks"][1]["width"], 0.5);
  EXPECT_EQ(view["tracks"][1]["layer"], "B.Cu");
  ASSERT_EQ(view["vias"].size(), 1u);
  EXPECT_EQ(view["vias"][0]["net"], "VCC");
  ASSERT_EQ(view["zones"].size(), 1u);
  EXPECT_EQ(view["zones"][0]["net"], "GND");
  // Both sides are checked because a zone that also covered the front would still pass the test
  // for the back.
  EXPECT_TRUE(view["zones"][0]["back"].get<bool>());
  EXPECT_FALSE(view["zones"][0]["front"].get<bool>());
  // The two values are the extent of the board outline as pcbnew measures it, compared with the 60
  // by 40 mm asked for.
  EXPECT_NEAR(view["edges"][0].get<double>(), 60, 0.2);
  EXPECT_NEAR(view["edges"][1].get<double>(), 40, 0.2);

  auto violations = drc(board);
  // Just the faults of a badly written outline or courtyard are excluded. Other DRC findings, such
  // as unconnected items, are left unjudged for this small board.
  EXPECT_EQ(violations.count("invalid_outline"), 0u);
  EXPECT_EQ(violations.count("malformed_courtyard"), 0u);
}

// Compares two ways to reach the back, placing a part there and moving a front part there, with
// pcbnew flipping the same footprint itself.
TEST_F(EditPeerTest, BottomSideFootprintsMatchPcbnewsFlip) {
  const std::string board = dir_.file("flip.kicad_pcb");
  const char* soic = "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm";
  // UF stays on the front at 30 degrees as the raw material for pcbnew's flip. UB goes to the back
  // straight away at -30, since flipping reverses the sense of the angle; UM starts out like UF
  // and is moved to the back by the second edit.
  json placed = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", board},
           {"placements",
            {{{"reference", "UF"}, {"footprint", soic}, {"x", 20}, {"y", 20}, {"rotation", 30}},
             {{"reference", "UB"}, {"footprint", soic}, {"x", 40}, {"y", 20}, {"rotation", -30}, {"layer", "B.Cu"}},
             {{"reference", "UM"}, {"footprint", soic}, {"x", 60}, {"y", 20}, {"rotation", 30}}}}});
  ASSERT_TRUE(placed.value("ok", false));
  // Moving an existing front footprint to the back.
  json moved = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", board},
           {"placements", {{{"reference", "UM"}, {"x", 60}, {"y", 20}, {"rotation", -30}, {"layer", "B.Cu"}}}}});
  // Needed before the dump: the same file now holds both back-side parts and the untouched UF.
  ASSERT_TRUE(moved.value("ok", false));

  json view = probe({"dump", board, "UF"});  // pcbnew flips UF itself
  const json* uf = footprintIn(view, "UF");
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ((*uf)["layer"], "B.Cu");
  auto expected = padsByNumber(*uf);
  // Eight distinct numbers confirm that the map lost no pad, so the loop below covers the whole
  // SOIC-8.
  ASSERT_EQ(expected.size(), 8u);
  for (const char* ref : {"UB", "UM"}) {
    const json* fp = footprintIn(view, ref);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ((*fp)["layer"], "B.Cu") << ref;
    EXPECT_NEAR((*fp)["orientation"].get<double>(), (*uf)["orientation"].get<double>(), 1e-6) << ref;
    auto pads = padsByNumber(*fp);
    for (auto& [number, want] : expected) {
      const json& got = pads[number];
      for (int axis = 0; axis < 2; ++axis) {
        // Offsets are taken from each footprint's own place, because the three parts stand at x
        // 20, 40 and 60. Only the arrangement of the pads within the part is compared.
        double wantRel = want["pos"][axis].get<double>() - (*uf)["pos"][axis].get<double>();
        double gotRel = got["pos"][axis].get<double>() - (*fp)["pos"][axis].get<double>();
        EXPECT_NEAR(gotRel, wantRel, 1e-4) << ref << " pad " << number << " axis " << axis;
      }
      // A flipped surface-mount pad must have left the front as well as arrived on the back.
      EXPECT_TRUE(got["back"].get<bool>()) << ref << " pad " << number;
      EXPECT_FALSE(got["front"].get<bool>()) << ref << " pad " << number;
    }
  }
}

// Moving a real footprint to the back flips its pads' mask and paste
// openings as pcbnew's flip does; every other pad keeps all its layers.
TEST_F(EditPeerTest, FlippedDemoFootprintKeepsMaskAndPasteLikePcbnew) {
  // Works on a copy in the scratch folder, since the edit writes to the board it is given.
  const std::string board = dir_.file("StickHub.kicad_pcb");
  fs::copy_file("/usr/share/kicad/demos/stickhub/StickHub.kicad_pcb", board);
  json before = probe({"dump", board});
  const json* chosen = nullptr;
  // Takes the first front footprint whose first pad has a paste opening, so there is a paste layer
  // whose flip can be checked.
  for (const json& f : before["footprints"]) {
    if (f["layer"] != "F.Cu" || f["pads"].empty()) continue;
    const json& layers = f["pads"][0]["layers"];
    if (std::find(layers.begin(), layers.end(), json("F.Paste")) != layers.end()) {
      chosen = &f;
      break;
    }
  }
  ASSERT_NE(chosen, nullptr);
  const std::string ref = (*chosen)["reference"].get<std::string>();
  // A second dump of the unedited board, in which pcbnew flips the chosen footprint. It has to be
  // made before the edit below rewrites the file.
  json flippedByPcbnew = probe({"dump", board, ref});

  // Place and angle are passed on as they were, so the change asked for is the side. The
  // comparison below is about layers and does not look at positions or orientation.
  json r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", board},
                                                    {"placements",
                                                     {{{"reference", ref},
                                                       {"x", (*chosen)["pos"][0]},
                                                       {"y", (*chosen)["pos"][1]},
                                                       {"rotation", (*chosen)["orientation"]},
                                                       {"layer", "B.Cu"}}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.value("error", "");
  json after = probe({"dump", board});

  // With skip false it returns the pads of the named footprint, with skip true those of the
  // others: a footprint is passed over when (reference == only) equals skip.
  auto layersOf = [](const json& view, const std::string& only, bool skip) {
    std::map<std::string, json> out;  // reference.number -> layer names
    for (const json& f : view["footprints"]) {
      const std::string reference = f["reference"].get<std::string>();
      if ((reference == only) == skip) continue;
      for (const json& p : f["pads"]) out[reference + "." + p["number"].get<std::string>()] = p["layers"];
    }
    return out;
  };
  const auto want = layersOf(flippedByPcbnew, ref, false);
  EXPECT_EQ(layersOf(after, ref, false), want) << ref;
  // Fatal, because the next line dereferences the first entry.
  ASSERT_FALSE(want.empty());
  // Makes sure that the reference itself shows a paste opening on the back; without it, two
  // results that both lack paste would agree.
  EXPECT_NE(want.begin()->second.dump().find("B.Paste"), std::string::npos) << want.begin()->second.dump();
  // The rest of the board must come out of the rewrite with the same layers on its pads.
  EXPECT_EQ(layersOf(after, ref, true), layersOf(before, ref, true));
}

TEST_F(EditPeerTest, SessionImportMatchesPcbnew) {
  // "resolution um 10" means ten units to the micrometre: a width of 2500 is 0.25 mm and an x of
  // 100000 is 10 mm. Both paths have three points, one coordinate is negative in x, and one leg is
  // diagonal.
  const std::string ses = dir_.file("routed.ses");
  putFile(ses, R"((session "routed.ses" (base_design "routed.dsn")
  (placement (resolution um 10))
  (was_is)
  (routes (resolution um 10)
    (parser (host_cad "x") (host_version "1"))
    (library_out)
    (network_out
      (net GND (wire (path F.Cu 2500 100000 -200000 300000 -200000 300000 -412345)))
      (net SIG (wire (path B.Cu 3000 0 0 -50000 70000 120000 70000))))))
)");
  json oracle = probe({"session", ses, "GND", "SIG"});
  ASSERT_TRUE(oracle.value("ok", false));
  // No board path is given, so the resulting board is taken from the answer's "sexp" text and
  // parsed from there.
  json ours = KiCadSchematicEditor::applyPcbEdits(json{{"import_ses_path", ses}});
  ASSERT_TRUE(ours.value("ok", false));
  KiCadDocument doc = readDocument(ours["sexp"].get<std::string>());
  using Seg = std::tuple<long, long, long, long, long, std::string, std::string>;
  // Millimetres to whole micrometres, so that the tuples hold integers and can be compared for
  // equality.
  auto um = [](double v) { return std::lround(v * 1000); };
  // The order of the tracks is left free, but repeats count, and so does direction: a segment with
  // start and end exchanged is a different tuple.
  std::multiset<Seg> want, got;
  for (const json& t : oracle["tracks"])
    want.insert({um(t["start"][0].get<double>()), um(t["start"][1].get<double>()), um(t["end"][0].get<double>()),
                 um(t["end"][1].get<double>()), um(t["width"].get<double>()), t["layer"].get<std::string>(),
                 t["net"].get<std::string>()});
  for (const KiCadTrack& t : doc.tracks)
    got.insert({um(t.x1), um(t.y1), um(t.x2), um(t.y2), um(t.width), t.layer, t.netName});
  // Two paths of three points give 2 + 2 = 4 segments. The count also keeps two empty results from
  // passing as equal.
  EXPECT_EQ(want.size(), 4u);
  EXPECT_EQ(got, want);
}

// A new via meets copper where pcbnew's own shapes say it does: small vias
// on and around the oval, round-rectangle and custom pads and the arc tracks
// of the demo boards (those under 3 MB, for time), each edit answered ok
// exactly when pcbnew finds the via clear of every copper item with a net.
TEST_F(EditPeerTest, NewViaContactsAgreeWithPcbnewsShapes) {
  // Prints a JSON array of trial vias for one board, each with its place, size, the kind of shape
  // it aims at, and whether pcbnew finds that it touches copper.
  const char* const script = TESVO_SOURCE_DIR "/tests/bridge/kicad/pcbnew_contact_probes.py";
  std::vector<fs::path> boards;
  for (const auto& entry : fs::recursive_directory_iterator("/usr/share/kicad/demos"))
    if (entry.is_regular_file() && entry.path().extension() == ".kicad_pcb" && entry.file_size() < 3'000'000)
      boards.push_back(entry.path());
  // Directory iteration has no specified order; sorting keeps the sequence of boards, and so of
  // failures, the same from run to run.
  std::sort(boards.begin(), boards.end());
  // Guards against a pass without evidence when the demos are not where they are expected.
  ASSERT_GE(boards.size(), 10u);
  // pcbnew's probes, four boards at a time.
  std::vector<std::string> probeTexts(boards.size());
  // The vector is sized beforehand and each task writes its own element, so the threads share no
  // string and nothing is reallocated under them.
  for (std::size_t first = 0; first < boards.size(); first += 4) {
    // Declared inside the loop on purpose: the destructor of a future from std::async waits for
    // its task, so leaving the loop body waits for the whole batch before the next one starts.
    std::vector<std::future<void>> runs;
    // The last batch may be short: with 10 boards the batches start at 0, 4 and 8, and the third
    // ends at 10. The tasks capture i by value because the loop goes on changing it while they
    // run.
    for (std::size_t i = first; i < std::min(first + 4, boards.size()); ++i)
      runs.push_back(std::async(std::launch::async, [&, i] {
        // The exit code and stderr are not examined here. What counts is the check below that the
        // text is a JSON array.
        std::string err;
        peer_test::runProgram(kPython, {script, boards[i].string(), "3"}, probeTexts[i], err);
      }));
  }
  // Tallies the probes over all boards, for the coverage check at the end.
  std::map<std::pair<std::string, bool>, int> seen;  // (kind, touches) -> probes
  for (std::size_t i = 0; i < boards.size(); ++i) {
    SCOPED_TRACE(boards[i].string());
    const auto probes = parseJson(probeTexts[i]);
    ASSERT_TRUE(probes && probes->is_array()) << probeTexts[i].substr(0, 300);
    // The board is read once and passed as text with each probe, so every via is tried on the
    // unedited board and not beside the vias tried before it.
    const std::string text = getFile(boards[i].string());
    int disagreements = 0;
    for (const json& p : *probes) {
      const bool touches = p["touches"].get<bool>();
      // The via has a net of its own, so touching copper of another net is a conflict the edit has
      // to refuse.
      json via = {{"x_mm", p["x"]}, {"y_mm", p["y"]}, {"size_mm", p["size"]}, {"drill_mm", 0.1}, {"net", "PROBE_VIA"}};
      const json r = KiCadSchematicEditor::applyPcbEdits(json{{"sexp", text}, {"vias", json::array({via})}});
      ++seen[{p["kind"].get<std::string>(), touches}];
      // The two agree when exactly one of "ok" and "touches" is true. A touching via that was
      // refused gives false == false and is passed over; a touching via that was accepted gives
      // true == false and counts as a disagreement.
      if (r.value("ok", false) == !touches) continue;
      // Prints the first five disagreements of a board but counts the rest too, so a systematic
      // error stays readable.
      if (++disagreements <= 5)
        ADD_FAILURE() << p.dump() << (touches ? " touches in pcbnew but the edit is ok" : " is clear in pcbnew: ")
                      << r.value("error", "");
    }
    EXPECT_EQ(disagreements, 0);
  }
  // Every kind of shape was probed both ways where it can be (an arc's
  // clear probe is its centre).
  for (const char* kind : {"oval", "roundrect", "custom", "arc"})
    for (const bool touches : {true, false}) EXPECT_GT((seen[{kind, touches}]), 0) << kind << " " << touches;
}

// Adds one track and one hole to a full-size board and checks that pads, nets, tracks, vias and
// zones that were there before are still there afterwards.
TEST_F(EditPeerTest, EditOfADemoBoardKeepsItsContent) {
  const fs::path demo = "/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo));
  const std::string board = dir_.file("pic_programmer.kicad_pcb");
  fs::copy_file(demo, board);
  // Kept in memory because the edit overwrites the file; it is compared with the backup below.
  const std::string original = getFile(board);
  json before = probe({"dump", board});

  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", board},
           {"tracks", {{{"x1", 100}, {"y1", 100}, {"x2", 110}, {"y2", 100}, {"net", "GND"}, {"width", 0.4}}}},
           {"mounting_holes", {{{"x", 95}, {"y", 95}, {"reference", "HX"}}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.value("error", "");
  // The backup must hold the board byte for byte as it was before the edit.
  EXPECT_EQ(getFile(board + ".bak"), original);

  json after = probe({"dump", board});
  // Pads by footprint, number and position (to 1 um).
  auto padNets = [](const json& view) {
    // The position belongs to the key because pad numbers can repeat within a footprint. A pad 1
    // of U1 at (10.5, 20) mm has the key "U1.1@10500,20000".
    std::map<std::string, std::string> nets;
    for (const json& f : view["footprints"])
      for (const json& p : f["pads"])
        nets[f["reference"].get<std::string>() + "." + p["number"].get<std::string>() + "@" +
             std::to_string(std::lround(p["pos"][0].get<double>() * 1000)) + "," +
             std::to_string(std::lround(p["pos"][1].get<double>() * 1000))] = p["net"].get<std::string>();
    return nets;
  };
  auto netsBefore = padNets(before);
  auto netsAfter = padNets(after);
  // Shows that the comparison below has real content; an empty map would pass the loop unchecked.
  EXPECT_GT(netsBefore.size(), 100u);
  // Walks the old pads and looks them up among the new, so the hole that was added needs no
  // exception.
  for (const auto& [pad, net] : netsBefore) {
    auto it = netsAfter.find(pad);
    ASSERT_NE(it, netsAfter.end()) << pad;
    EXPECT_EQ(it->second, net) << pad;
  }
  EXPECT_EQ(after["footprints"].size(), before["footprints"].size() + 1);
  // Fatal, because the loop below reads the new list at the old indices. It also relies on old
  // tracks keeping their order, with the new one at the end.
  ASSERT_EQ(after["tracks"].size(), before["tracks"].size() + 1);
  // Coordinates keep four decimals in the rewritten file (0.1 um).
  for (std::size_t i = 0; i < before["tracks"].size(); ++i) {
    const json& a = after["tracks"][i];
    const json& b = before["tracks"][i];
    EXPECT_EQ(a["layer"], b["layer"]) << i;
    EXPECT_EQ(a["net"], b["net"]) << i;
    EXPECT_EQ(a["width"], b["width"]) << i;
    for (const char* end : {"start", "end"})
      for (int axis = 0; axis < 2; ++axis)
        EXPECT_NEAR(a[end][axis].get<double>(), b[end][axis].get<double>(), 1e-4) << i;
  }
  // The added track is last in the list, so it did not displace an old one.
  EXPECT_EQ(after["tracks"].back()["net"], "GND");
  EXPECT_EQ(after["vias"].size(), before["vias"].size());
  EXPECT_EQ(after["zones"].size(), before["zones"].size());

  auto violations = drc(board);  // kicad-cli loads the edited board
  EXPECT_EQ(violations.count("invalid_outline"), 0u);
}

// Flashes (D03) in a Gerber file.
std::size_t gerberFlashes(const std::string& text) {
  // Counts the "D03*" operation codes, as in "X100Y200D03*"; a text without one gives 0.
  std::size_t count = 0;
  for (std::size_t at = text.find("D03*"); at != std::string::npos; at = text.find("D03*", at + 1)) ++count;
  return count;
}

// The footprints a sync adds are KiCad's installed library footprints,
// whole: kicad-cli loads the board, the DIP has eight plated holes in two
// rows and stands clear of the next part, and the Gerbers of the new parts (the library's and the built-in
// catalogue's alike) have mask and paste flashes.
TEST_F(EditPeerTest, SyncedPartsAreTheLibrarysAndPlotMaskAndPaste) {
  // The parts are passed in directly, without a schematic file. Two nets tie U1 to R1: VCC (pins 4
  // and 8 to R1.1) and DIS (pin 7 to R1.2).
  json args = parseJson(R"({"components": [
      {"ref": "U1", "value": "NE555P", "footprint": "Package_DIP:DIP-8_W7.62mm", "x": 25.4, "y": 25.4,
       "pins": [{"number": "1", "net": "GND", "dx": -5.08, "dy": 0}, {"number": "2", "net": "TRIG", "dx": -5.08, "dy": 2.54},
                {"number": "3", "net": "OUT", "dx": -5.08, "dy": 5.08}, {"number": "4", "net": "VCC", "dx": -5.08, "dy": 7.62},
                {"number": "5", "net": "CV", "dx": 5.08, "dy": 7.62}, {"number": "6", "net": "TRIG", "dx": 5.08, "dy": 5.08},
                {"number": "7", "net": "DIS", "dx": 5.08, "dy": 2.54}, {"number": "8", "net": "VCC", "dx": 5.08, "dy": 0}]},
      {"ref": "R1", "footprint": "Resistor_SMD:R_0603_1608Metric", "x": 76.2, "y": 25.4,
       "pins": [{"number": "1", "net": "VCC", "dx": -5.08}, {"number": "2", "net": "DIS", "dx": 5.08}]}]})")
                  .value();
  // The library folder is handed over for the first sync and left out of the second, so the same
  // parts are made once from KiCad's library and once from the built-in catalogue.
  LibraryPlaces installed;
  installed.footprints = {"/usr/share/kicad/footprints"};
  const std::string fromLibrary = dir_.file("library.kicad_pcb");
  const std::string builtIn = dir_.file("builtin.kicad_pcb");
  args["pcb_path"] = fromLibrary;
  json r = KiCadSchematicEditor::syncSchematicToPcb(args, installed);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  // The answer names footprints that no library holds under this key; here both must have been
  // found.
  EXPECT_FALSE(r.contains("footprint_not_found")) << r.dump();
  args["pcb_path"] = builtIn;
  ASSERT_TRUE(KiCadSchematicEditor::syncSchematicToPcb(args).value("ok", false));

  KiCadDocument doc = readDocument(getFile(fromLibrary));
  const KiCadFootprint* u1 = footprintOf(doc, "U1");
  ASSERT_NE(u1, nullptr);
  ASSERT_EQ(u1->pads.size(), 8u);
  // A set of the eight x values: two entries remain if the pins stand in two straight rows, here
  // 7.62 mm apart with pad 1's row at 0.
  std::set<double> columns;
  for (const KiCadPad& pad : u1->pads) {
    EXPECT_EQ(pad.type, "thru_hole");
    EXPECT_GT(pad.drill, 0);
    columns.insert(pad.x);
  }
  EXPECT_EQ(columns, (std::set<double>{0, 7.62}));
  // Checks that nets follow the pad numbers on the library's footprint.
  EXPECT_EQ(padOf(*u1, "3")->netName, "OUT");

  for (const std::string& board : {fromLibrary, builtIn}) {
    const std::multiset<std::string> violations = drc(board);
    EXPECT_EQ(violations.count("missing_courtyard"), 0u) << board;
    EXPECT_EQ(violations.count("malformed_courtyard"), 0u) << board;
    EXPECT_EQ(violations.count("courtyards_overlap"), 0u) << board;  // the DIP takes a block of places
    // A folder per board ("library-gerbers", "builtin-gerbers"), so that the plots of one cannot
    // stand in for the other's.
    const std::string out = dir_.file(fs::path(board).stem().string() + "-gerbers");
    fs::create_directories(out);
    ASSERT_EQ(run(kKicadCli, {"pcb", "export", "gerbers", "--layers", "F.Cu,F.Mask,F.Paste", "-o", out + "/", board}),
              0);
    // kicad-cli names its plots after the board and the layer, for example "library-F_Mask.gts".
    const std::string stem = (fs::path(out) / fs::path(board).stem()).string();
    EXPECT_GT(gerberFlashes(getFile(stem + "-F_Mask.gts")), 0u) << board;
    EXPECT_GT(gerberFlashes(getFile(stem + "-F_Paste.gtp")), 0u) << board;
  }
}

// New symbols taken from KiCad's installed libraries are written with the
// library's definition (a derived symbol flattened): kicad-cli loads the
// sheet, draws the NE555's body and finds every pin where the answer says;
// a lib_id no library holds is named in the answer and keeps a stand-in.
TEST_F(EditPeerTest, NewSymbolsAreTheLibrarysInKiCad) {
  // Places a derived symbol, a plain one turned by 90 degrees, and one whose library does not
  // exist, all in one edit.
  const std::string sch = dir_.file("lib.kicad_sch");
  LibraryPlaces installed;
  installed.symbols = {"/usr/share/kicad/symbols"};
  json edit = KiCadSchematicEditor::applySchematicEdits(
      json{{"schematic_path", sch},
           {"components", parseJson(R"([{"ref": "U1", "lib_id": "Timer:NE555P", "x": 50.8, "y": 50.8},
                                        {"ref": "R1", "lib_id": "Device:R", "x": 101.6, "y": 50.8, "rotation": 90},
                                        {"ref": "X1", "lib_id": "Nowhere:Part", "x": 127, "y": 76.2}])")
                              .value()},
           {"connect_pins", parseJson(R"([{"from": "U1.3", "to": "R1.1", "net": "OUT"}])").value()}},
      installed);
  ASSERT_TRUE(edit.value("ok", false)) << edit.dump();
  // Exactly one entry is expected, so U1 and R1 were found. X1 was given no value, and the answer
  // shows its reference in that place.
  EXPECT_EQ(edit["symbol_not_found"],
            parseJson(R"([{"reference": "X1", "value": "X1", "lib_id": "Nowhere:Part"}])").value());

  // The entry is the library's: its body and its eight pins, named as KiCad names it.
  SexpTree tree;
  std::string error;
  ASSERT_TRUE(parseSexp(getFile(sch), tree, error)) << error;
  // Child 0 of an S-expression node is its keyword and child 1 its name, so the loop compares the
  // entry's full "library:symbol" name.
  const SexpNode* entry = nullptr;
  for (const SexpNode* s : findSexpChildren(*findSexpChild(tree, "lib_symbols"), "symbol"))
    if (s->children()[1].text() == "Timer:NE555P") entry = s;
  ASSERT_NE(entry, nullptr);
  // "extends" marks a symbol that takes its drawing from a parent. The entry in a sheet has to
  // stand on its own, so the parent's content must have been merged in.
  EXPECT_EQ(findSexpChild(*entry, "extends"), nullptr);
  std::size_t pins = 0, rectangles = 0;
  for (const SexpNode* unit : findSexpChildren(*entry, "symbol")) {
    // The unit names have to follow the derived symbol, not its parent, and carry no library
    // prefix: KiCad expects them to begin with the name of the symbol they belong to.
    EXPECT_EQ(unit->children()[1].text().substr(0, 7), "NE555P_");
    pins += findSexpChildren(*unit, "pin").size();
    // The NE555's body is a single rectangle. Finding one shows that the drawing came along with
    // the pins.
    rectangles += findSexpChildren(*unit, "rectangle").size();
  }
  EXPECT_EQ(pins, 8u);
  EXPECT_EQ(rectangles, 1u);

  const std::string net = dir_.file("lib.net");
  ASSERT_EQ(run(kKicadCli, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net, sch}), 0);
  // U1.3 and R1.1 are wired and thus absent from ERC's open pins, so the netlist is what vouches
  // for them; the list at the end leaves both out.
  EXPECT_EQ(netlistNets(getFile(net))["/OUT"], (std::set<std::string>{"R1.1", "U1.3"}));
  const std::string erc = dir_.file("lib.erc.json");
  ASSERT_EQ(run(kKicadCli, {"sch", "erc", "--format", "json", "-o", erc, sch}), 0);
  auto report = parseJson(getFile(erc));
  ASSERT_TRUE(report.has_value());
  const auto kicad = unconnectedPins(*report);
  const auto ours = answerPins(edit);
  // (KiCad's ERC leaves the NE555's VCC pin out; the netlist above has it.)
  for (const char* pin : {"U1.1", "U1.2", "U1.4", "U1.5", "U1.6", "U1.7", "R1.2"}) expectSamePlaces(kicad, ours, pin);
}

// Units of parts of several taken from KiCad's installed libraries (a
// derived op-amp; a derived quad gate with a De Morgan body and a power
// unit), placed turned by "unit": one library definition draws them all,
// kicad-cli finds each unit's pins where the answer says, and a wire asked to
// a pin of a later unit reaches that pin.
TEST_F(EditPeerTest, UnitsOfLibraryPartsAreWhereKiCadPutsThem) {
  // One part placed as several units. The wired pin belongs to a unit other than the first, since
  // a wire drawn with the first unit's place would miss it.
  struct Case {
    const char* libId;
    const char* components;        // U1's units and R1
    const char* wiredPin;          // joined to R1.1 as OUT
    // The pins of the placed units without the wired one. For the 74HC00, units 1, 4 and 5 are
    // placed, so the pins of gates 2 and 3 are not in the list.
    std::vector<std::string> erc;  // pins kicad-cli's ERC reports unconnected
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Amplifier_Operational:LM358",
       R"([{"ref": "U1", "unit": 1, "x": 50.8, "y": 50.8},
           {"ref": "U1", "unit": 2, "x": 101.6, "y": 50.8, "rotation": 90},
           {"ref": "U1", "unit": 3, "x": 76.2, "y": 101.6, "rotation": 180},
           {"ref": "R1", "lib_id": "Device:R", "x": 152.4, "y": 50.8}])",
       "U1.7", {"U1.1", "U1.2", "U1.3", "U1.5", "U1.6", "U1.4", "U1.8", "R1.2"}},
      {"74xx:74HC00",
       R"([{"ref": "U1", "unit": 1, "x": 50.8, "y": 50.8, "rotation": 270},
           {"ref": "U1", "unit": 4, "x": 101.6, "y": 50.8, "rotation": 180},
           {"ref": "U1", "unit": 5, "x": 76.2, "y": 101.6},
           {"ref": "R1", "lib_id": "Device:R", "x": 152.4, "y": 50.8}])",
       "U1.11", {"U1.1", "U1.2", "U1.3", "U1.12", "U1.13", "U1.14", "U1.7", "R1.2"}},
  };
  // clang-format on
  LibraryPlaces installed;
  installed.symbols = {"/usr/share/kicad/symbols"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.libId);
    const std::string sch = dir_.file("units.kicad_sch");
    // Both cases use the same file name. Without the removal the second edit would add its parts
    // to the first case's sheet, which already has a U1 and an R1.
    std::filesystem::remove(sch);
    json components = parseJson(k.components).value();
    // The units of U1 are written without a library id in the table and receive the case's id
    // here; R1 brings its own.
    for (json& c : components)
      if (!c.contains("lib_id")) c["lib_id"] = k.libId;
    json edit = KiCadSchematicEditor::applySchematicEdits(
        json{{"schematic_path", sch},
             {"components", components},
             {"connect_pins", json::array({json{{"from", k.wiredPin}, {"to", "R1.1"}, {"net", "OUT"}}})}},
        installed);
    ASSERT_TRUE(edit.value("ok", false)) << edit.dump();
    EXPECT_FALSE(edit.contains("symbol_not_found"));

    // One entry, the library's (flattened, every unit drawn), for all units.
    SexpTree tree;
    std::string error;
    ASSERT_TRUE(parseSexp(getFile(sch), tree, error)) << error;
    // Counts over the sheet's symbol definitions: entries for this part, the unit drawings within
    // them, and the shapes within those.
    std::size_t entries = 0, units = 0, graphics = 0;
    for (const SexpNode* s : findSexpChildren(*findSexpChild(tree, "lib_symbols"), "symbol")) {
      // Passes over the definitions of other parts, such as Device:R.
      if (s->children()[1].text() != k.libId) continue;
      ++entries;
      EXPECT_EQ(findSexpChild(*s, "extends"), nullptr);
      for (const SexpNode* unit : findSexpChildren(*s, "symbol")) {
        ++units;
        for (const char* shape : {"polyline", "arc", "circle", "rectangle"})
          graphics += findSexpChildren(*unit, shape).size();
      }
    }
    // Three units are placed, but they must share one definition and not bring a copy each.
    EXPECT_EQ(entries, 1u);
    EXPECT_GE(units, 3u);
    EXPECT_GT(graphics, 0u);
    // KiCad writes "lib_name" on a placed symbol whose definition in the sheet goes by another
    // name than its library id. Its absence shows that the units refer to the one entry directly.
    for (const SexpNode* s : findSexpChildren(tree, "symbol")) EXPECT_EQ(findSexpChild(*s, "lib_name"), nullptr);

    const std::string net = dir_.file("units.net");
    ASSERT_EQ(run(kKicadCli, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net, sch}), 0);
    // The set must hold just the two pins, so a wire that ended on some other unit's pin fails
    // here.
    EXPECT_EQ(netlistNets(getFile(net))["/OUT"], (std::set<std::string>{"R1.1", k.wiredPin}));
    const std::string erc = dir_.file("units.erc.json");
    ASSERT_EQ(run(kKicadCli, {"sch", "erc", "--format", "json", "-o", erc, sch}), 0);
    auto report = parseJson(getFile(erc));
    ASSERT_TRUE(report.has_value());
    const auto kicad = unconnectedPins(*report);
    const auto ours = answerPins(edit);
    // The fixed list comes first because the loop after it passes without a check when ERC reports
    // nothing.
    for (const std::string& pin : k.erc) expectSamePlaces(kicad, ours, pin);
    // Every pin kicad-cli reports is one of the answer's, at its place.
    for (const auto& [pin, at] : kicad) expectSamePlaces(kicad, ours, pin);
  }
}

}  // namespace
}  // namespace tesvo
