#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/kicad/kicad_edit_io.h"
#include "common/numbers.h"
#include "kicad/kicad_file.h"
#include "kicad/sexp.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "edit_test_support.h"

namespace tesvo {
namespace {

using namespace edit_test;

json parse(const char* text) { return json::parse(text); }

const SchComponent* componentOf(const KiCadDocument& doc, const std::string& reference) {
  for (const SchComponent& c : doc.components)
    if (c.reference == reference) return &c;
  return nullptr;
}

// ---------------------------------------------------------------- schematic

// The edit runner answers an edit's failure as the tool's error, but lets
// running out of memory through: the protocol layer answers that for every
// tool alike.
TEST(KicadEditRunner, FailuresAreAnsweredAndOutOfMemoryIsPassedOn) {
  const json args = json::object();
  const json failed =
      runKicadEditTool("kicad_edit_pcb", args, [](const json&) -> json { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed, (json{{"ok", false}, {"error", "kicad_edit_pcb failed: boom"}}));
  EXPECT_THROW(runKicadEditTool("kicad_edit_pcb", args, [](const json&) -> json { throw std::bad_alloc(); }),
               std::bad_alloc);
}

TEST(SchematicEditTool, BuildsTextWithoutAPath) {
  json r = applySchematicEdits(parse(R"({
    "add_components": [{"ref": "R1", "x": 10.16, "y": 20.32, "pins": [{"number": "1", "dx": 0}, {"number": "2", "dx": 0, "dy": 2.54}]},
                       {"ref": "U1", "x": 30.48, "y": 20.32, "pins": [{"number": "1", "dx": 0, "name": "IN"}]},
                       {"ref": "U1", "value": "first"}],
    "components": [{"ref": "C1", "x": 30.48, "y": 40.64, "pins": [{"number": "1", "dx": 0}]}],
    "symbols": [{"ref": "U1", "x": 30.48, "y": 20.32, "value": "LM", "pins": [{"number": "1", "dx": 0, "name": "IN"}]}],
    "set_properties": [{"reference": "R1", "key": "Value", "value": "10k"}, {"reference": "R1", "name": "MPN", "value": "X1"},
                       {"reference": "R1", "name": "value", "value": "lower"}, {"reference": "C1", "name": "Footprint", "value": "C:0402"},
                       {"reference": "C1", "name": "LCSC", "value": "C9"}, {"reference": "C1", "name": "", "value": "z"},
                       {"reference": "Q9", "name": "Value", "value": "none"}],
    "power_ports": [{"name": "GND", "x": 5.08, "y": 5.08}],
    "labels": [{"name": "SIG", "x": 50.8, "y": 50.8}, {"name": "VBUS", "is_power": true}],
    "wires": [{"x1": 0.6, "y1": 0.6, "x2": 1.9}],
    "connect_pins": [{"from": "R1.1", "to": "U1.IN", "net": "N_A"},
                     {"from_pin": "R1.2", "to_pin": "C1.1", "net": "N_B"},
                     3]
  })"));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["schematic_path"], "");
  EXPECT_EQ(r["grid_snapped_50mil"], true);
  KiCadDocument doc = readDocument(r["sexp"].get<std::string>());
  // Three parts, then the power symbols of the two power ports.
  ASSERT_EQ(doc.components.size(), 5u);
  EXPECT_EQ(doc.components[1].reference, "U1");  // replaced in place, twice
  EXPECT_EQ(doc.components[3].reference, "#PWR01");
  EXPECT_EQ(doc.components[4].value, "VBUS");
  EXPECT_EQ(doc.components[1].value, "LM");
  const SchComponent* r1 = componentOf(doc, "R1");
  EXPECT_EQ(r1->value, "10k");
  EXPECT_EQ(r1->properties.at("MPN"), "X1");
  EXPECT_EQ(r1->properties.at("value"), "lower");
  const SchComponent* c1 = componentOf(doc, "C1");
  EXPECT_EQ(c1->footprint, "C:0402");
  EXPECT_EQ(c1->lcsc, "C9");
  ASSERT_EQ(doc.labels.size() >= 3u, true);
  int power = 0;
  for (const SchLabel& l : doc.labels) power += l.isPower ? 1 : 0;
  EXPECT_EQ(power, 2);  // GND from power_ports, VBUS with is_power
  // One given wire, one straight connection, one L of two wires.
  ASSERT_EQ(doc.wires.size(), 4u);
  EXPECT_NEAR(doc.wires[0].x2, 1.27, 1e-9);
  EXPECT_NEAR(doc.wires[1].x1, 10.16, 1e-9);
  EXPECT_NEAR(doc.wires[1].x2, 30.48, 1e-9);
  EXPECT_EQ(doc.wires[1].label, "N_A");
  EXPECT_NEAR(doc.wires[2].x2, 30.48, 1e-9);  // corner at (30.48, 22.86)
  EXPECT_NEAR(doc.wires[2].y2, 22.86, 1e-9);
  EXPECT_EQ(doc.wires[2].label, "N_B");
  EXPECT_NEAR(doc.wires[3].y2, 40.64, 1e-9);
  EXPECT_EQ(doc.wires[3].label, "");

  // A pair with a pin that is not there fails the call, as a pair no wire
  // can join does: nothing is written.
  const std::pair<const char*, const char*> missing[] = {{"R1", "R1.1"}, {"R1.1", "U1.9"}, {"", "R1.1"}};
  for (const auto& [from, to] : missing) {
    json bad = applySchematicEdits(
        json{{"add_components", parse(R"([{"ref": "R1", "x": 10.16, "y": 20.32, "pins": [{"number": "1", "dx": 0}]},
                                     {"ref": "U1", "x": 30.48, "y": 20.32, "pins": [{"number": "1", "dx": 0}]}])")},
             {"connect_pins", {{{"from", from}, {"to", to}}}}});
    const std::string missingPin = std::string(from) == "R1.1" ? to : (*from == '\0' ? "(none given)" : from);
    EXPECT_EQ(bad,
              (json{{"ok", false},
                    {"error", "connect_pins: no pin " + missingPin +
                                  " on the sheet (pins are named REF.PIN, by number or name); nothing was written"}}))
        << from << " " << to;
  }
}

TEST(SchematicEditTool, SexpSeedsTheModelAndWritesNothing) {
  json first = applySchematicEdits(parse(R"({"components": [{"ref": "R1"}, {"ref": "R2"}]})"));
  json second = applySchematicEdits(
      json{{"sexp", first["sexp"]}, {"remove_references", {"R2", 5}}, {"components", {{{"ref", "R3"}}}}});
  ASSERT_TRUE(second.value("ok", false));
  KiCadDocument doc = readDocument(second["sexp"].get<std::string>());
  ASSERT_EQ(doc.components.size(), 2u);
  EXPECT_EQ(doc.components[0].reference, "R1");
  EXPECT_EQ(doc.components[1].reference, "R3");
  EXPECT_EQ(second["schematic_path"], "");

  for (const char* bad : {"(kicad_sch (", "(kicad_pcb (version 1))"}) {
    json r = applySchematicEdits(json{{"sexp", bad}});
    EXPECT_FALSE(r.value("ok", true)) << bad;
    EXPECT_NE(r.value("error", "").find("not a KiCad schematic"), std::string::npos);
  }
  EXPECT_EQ(applySchematicEdits(json{{"sexp", "(kicad_pcb (version 1))"}}).value("error", ""),
            "The 'sexp' text is not a KiCad schematic: root node 'kicad_pcb'");
  // A mistyped argument answers, it does not throw.
  EXPECT_TRUE(applySchematicEdits(parse(R"({"components": [{"ref": 5, "x": "a"}], "labels": 3})")).value("ok", false));
  EXPECT_FALSE(applySchematicEdits(parse("[1]")).value("ok", true));
}

// A KiCad sheet of resistors placed off the 1.27 mm grid (pins 3.81 mm above
// and below their origin), a free label, a free junction, and R4's pin 2
// closed in by wires on all four sides.
const char* const kOffGridSheet = R"((kicad_sch (version 20231120) (generator "eeschema")
  (lib_symbols (symbol "Device:R" (symbol "R_1_1"
    (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
    (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2")))))
  (symbol (lib_id "Device:R") (at 100 50 0) (unit 1) (property "Reference" "R1") (pin "1") (pin "2"))
  (symbol (lib_id "Device:R") (at 120 50 0) (unit 1) (property "Reference" "R2") (pin "1") (pin "2"))
  (symbol (lib_id "Device:R") (at 140 60 0) (unit 1) (property "Reference" "R3") (pin "1") (pin "2"))
  (symbol (lib_id "Device:R") (at 100 70 0) (unit 1) (property "Reference" "R4") (pin "1") (pin "2"))
  (label "X" (at 110 53.81 0))
  (junction (at 140 53.81))
  (wire (pts (xy 100 73.81) (xy 100 80)))
  (wire (pts (xy 100 73.81) (xy 95 73.81)))
  (wire (pts (xy 100 73.81) (xy 105 73.81)))
  (wire (pts (xy 100 73.81) (xy 100 72))))
)";

// The answer of an edit of a file names what changed and leaves the sheet's
// text on disk; an edit of text given as "sexp" still answers the text, with
// the same changes. A sheet KiCad wrote (edited in place) and one of this
// system's own (written whole) answer alike.
TEST(SchematicEditTool, AnswerNamesWhatChangedNotTheFile) {
  struct Case {
    const char* name;
    const char* edit;
    const char* changed;
  };
  const Case cases[] = {
      {"remove, change, add",
       R"({"remove_references": ["R3"], "set_properties": [{"reference": "R1", "name": "Value", "value": "22k"}],
           "components": [{"ref": "R9", "x": 152.4, "y": 50.8}], "labels": [{"name": "Y", "x": 127, "y": 101.6}],
           "power_ports": [{"name": "VCC", "x": 152.4, "y": 101.6}],
           "wires": [{"x1": 127, "y1": 127, "x2": 139.7, "y2": 127}]})",
       R"({"symbols_added": ["R9"], "symbols_changed": ["R1"], "symbols_removed": ["R3"], "wires_added": 1,
           "labels_added": 1, "power_ports_added": 1})"},
      {"moved and renamed",
       R"({"symbols": [{"ref": "R2", "x": 127, "y": 50.8}],
           "set_properties": [{"reference": "R4", "name": "Reference", "value": "R5"}]})",
       R"({"symbols_added": [], "symbols_changed": ["R2", "R5"], "symbols_removed": [], "wires_added": 0,
           "labels_added": 0, "power_ports_added": 0})"},
      {"nothing", R"({"set_properties": [{"reference": "R2", "name": "Reference", "value": "R2"}]})",
       R"({"symbols_added": [], "symbols_changed": [], "symbols_removed": [], "wires_added": 0,
           "labels_added": 0, "power_ports_added": 0})"},
  };
  // The system's own sheet: KiCad's rewritten by an edit from nothing.
  const json own = applySchematicEdits(json{{"sexp", std::string(kOffGridSheet)}});
  ASSERT_TRUE(own.value("ok", false)) << own.dump();
  for (const std::string& sheet : {std::string(kOffGridSheet), own["sexp"].get<std::string>()})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sheet == kOffGridSheet ? " (KiCad's sheet)" : " (own sheet)"));
      TempDir dir("sch-answer");
      const std::string path = dir.file("a.kicad_sch");
      putFile(path, sheet);
      json args = parse(c.edit);
      args["schematic_path"] = path;
      const json r = applySchematicEdits(args);
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      EXPECT_FALSE(r.contains("sexp"));
      EXPECT_EQ(r["schematic_path"], path);
      EXPECT_EQ(r["changed"], parse(c.changed));
      // The inspection is still there, and is the written file's.
      EXPECT_EQ(r["components_count"], inspectKicadText(getFile(path))["components_count"]);

      json text = parse(c.edit);
      text["sexp"] = sheet;
      const json t = applySchematicEdits(text);
      ASSERT_TRUE(t.value("ok", false)) << t.dump();
      EXPECT_EQ(t["sexp"].get<std::string>(), getFile(path));
      EXPECT_EQ(t["changed"], r["changed"]);
    }
}

// Removals and property edits that name no symbol of the sheet change
// nothing, and the answer's warnings name each of them; a reference the
// same edit adds or renames to is there.
TEST(SchematicEditTool, EditsOfReferencesNotOnTheSheetAreWarned) {
  json args = parse(R"({"remove_references": ["R3", "R99"],
      "components": [{"ref": "R9", "x": 152.4, "y": 50.8}],
      "set_properties": [{"reference": "R98", "name": "Value", "value": "1k"},
                         {"reference": "R1", "name": "Reference", "value": "R7"},
                         {"reference": "R7", "name": "Value", "value": "2k"},
                         {"reference": "R9", "name": "Value", "value": "3k"}]})");
  args["sexp"] = kOffGridSheet;
  json r = applySchematicEdits(args);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["changed"]["symbols_removed"], json::array({"R3"}));
  EXPECT_EQ(r["warnings"], json::array({"remove_references: no symbol R99 on the sheet; nothing was removed for it",
                                        "set_properties: no symbol R98 on the sheet; its Value was not set"}));
  // An edit whose references are all there warns of nothing.
  args.erase("set_properties");
  args["remove_references"] = json::array({"R3"});
  r = applySchematicEdits(args);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_FALSE(r.contains("warnings")) << r["warnings"];
}

// A wire between two pins starts and ends exactly at them (off the grid
// too) and touches nothing else: straight or an L when that is free, else
// a detour; a pin no free wire can reach fails the call.
TEST(SchematicEditTool, PinConnectionsTouchOnlyTheirPins) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::array<double, 4>> wires;  // expected, empty: a detour
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"R1.1", "R2.1", {{100, 46.19, 120, 46.19}}},                         // straight
      {"R1.2", "R2.2", {}},                                                // the label X is in the way
      {"R2.2", "R3.2", {{120, 53.81, 120, 63.81}, {120, 63.81, 140, 63.81}}},  // the junction takes the corner
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " - " + c.to);
    json r = applySchematicEdits(json{{"sexp", kOffGridSheet}, {"connect_pins", {{{"from", c.from}, {"to", c.to}}}}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 300);
    KiCadDocument doc = readDocument(r["sexp"].get<std::string>());
    ASSERT_GE(doc.wires.size(), 4u);
    std::vector<SchWire> added(doc.wires.begin() + 4, doc.wires.end());
    if (!c.wires.empty()) {
      ASSERT_EQ(added.size(), c.wires.size());
      for (std::size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i].x1, c.wires[i][0]) << i;
        EXPECT_EQ(added[i].y1, c.wires[i][1]) << i;
        EXPECT_EQ(added[i].x2, c.wires[i][2]) << i;
        EXPECT_EQ(added[i].y2, c.wires[i][3]) << i;
      }
    } else {
      EXPECT_GE(added.size(), 3u);
    }
    // Exactly the two pins on one net, which no label names.
    bool found = false;
    for (const json& net : r["nets"]) {
      std::set<std::string> pins;
      for (const json& n : net["nodes"]) pins.insert(n["ref"].get<std::string>() + "." + n["pin"].get<std::string>());
      if (pins.count(c.from) == 0) continue;
      found = true;
      EXPECT_EQ(pins, (std::set<std::string>{c.from, c.to}));
      EXPECT_EQ(net["name"].get<std::string>().rfind("Net-(", 0), 0u) << net["name"];
    }
    EXPECT_TRUE(found);
  }
  json boxed =
      applySchematicEdits(json{{"sexp", kOffGridSheet}, {"connect_pins", {{{"from", "R4.2"}, {"to", "R1.1"}}}}});
  EXPECT_FALSE(boxed.value("ok", true));
  EXPECT_NE(boxed.value("error", "").find("no wire from R4.2 to R1.1"), std::string::npos) << boxed.dump();
}

// A power port is a power symbol, as KiCad places one: read back as a power
// port, and its Value names the net of the pin it stands on.
TEST(SchematicEditTool, PowerPortsArePowerSymbols) {
  json r = applySchematicEdits(
      json{{"sexp", kOffGridSheet}, {"power_ports", {{{"name", "VBAT"}, {"x", 100}, {"y", 46.19}}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 300);
  const std::string text = r["sexp"].get<std::string>();
  EXPECT_NE(text.find("(symbol \"power:VBAT\" (power)"), std::string::npos);
  EXPECT_EQ(text.find("global_label"), std::string::npos);
  std::vector<json> ports;
  for (const json& l : r["labels"])
    if (l["is_power"] == true) ports.push_back(l);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["name"], "VBAT");
  EXPECT_EQ(ports[0]["x"], 100.0);
  EXPECT_EQ(ports[0]["y"], 46.19);
  bool named = false;
  for (const json& net : r["nets"])
    for (const json& n : net["nodes"])
      if (n["ref"] == "R1" && n["pin"] == "1") named = net["name"] == "VBAT";
  EXPECT_TRUE(named);
  // Edited again, the symbol stays one power port.
  json again = applySchematicEdits(json{{"sexp", text}, {"labels", {{{"name", "Y"}, {"x", 50.8}, {"y", 50.8}}}}});
  ASSERT_TRUE(again.value("ok", false));
  EXPECT_EQ(again["sexp"].get<std::string>().find("power:VBAT", text.find("(symbol (lib_id \"power:VBAT\")") + 40),
            std::string::npos);
  int count = 0;
  for (const json& l : again["labels"]) count += l["is_power"] == true ? 1 : 0;
  EXPECT_EQ(count, 1);
}

TEST(SchematicEditTool, EditsFilesInPlaceSafely) {
  TempDir dir("sch-edit");
  const std::string path = dir.file("new/deeper/a.kicad_sch");
  json r =
      applySchematicEdits(json{{"file_path", path}, {"components", {{{"ref", "R1"}}}}, {"labels", {{{"name", "N"}}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["schematic_path"], path);
  EXPECT_FALSE(r.contains("sexp"));  // the sheet is on disk
  EXPECT_EQ(inspectKicadText(getFile(path))["components_count"], r["components_count"]);
  // A rewrite from the path alone keeps symbols and labels.
  json again = applySchematicEdits(json{{"schematic_path", path}, {"path", dir.file("other.kicad_sch")}});
  ASSERT_TRUE(again.value("ok", false));
  EXPECT_EQ(again["components_count"], 1);
  EXPECT_EQ(readDocument(getFile(path)).labels.size(), 1u);
  EXPECT_FALSE(fs::exists(dir.file("other.kicad_sch")));
  EXPECT_FALSE(fs::exists(path + ".bak"));  // our own file needs no backup

  // A schematic written by KiCad itself is kept as .bak before the rewrite.
  const std::string kicadText = "(kicad_sch (version 20231120) (generator \"eeschema\") (paper \"A4\"))\n";
  putFile(dir.file("k.kicad_sch"), kicadText);
  ASSERT_TRUE(applySchematicEdits(json{{"path", dir.file("k.kicad_sch")}}).value("ok", false));
  EXPECT_EQ(getFile(dir.file("k.kicad_sch.bak")), kicadText);
  // An empty file holds nothing to lose.
  putFile(dir.file("empty.kicad_sch"), "\n");
  EXPECT_TRUE(applySchematicEdits(json{{"path", dir.file("empty.kicad_sch")}}).value("ok", false));

  struct Refused {
    std::string path;
    std::string content;
    std::string error;
  };
  const std::string boardText = "(kicad_pcb (version 20240108))";
  // clang-format off
  std::vector<Refused> cases = {
      {dir.file("notes.txt"), "", "Refusing to write '" + dir.file("notes.txt") + "': the file name must end in .kicad_sch"},
      {dir.file("text.kicad_sch"), "my notes", "Refusing to overwrite '" + dir.file("text.kicad_sch") + "': not a KiCad schematic"},
      {dir.file("board.kicad_sch"), boardText, "Refusing to overwrite '" + dir.file("board.kicad_sch") + "': not a KiCad schematic"},
  };
  // clang-format on
  for (const Refused& c : cases) {
    if (!c.content.empty()) putFile(c.path, c.content);
    json out = applySchematicEdits(json{{"schematic_path", c.path}, {"components", {{{"ref", "R1"}}}}});
    EXPECT_FALSE(out.value("ok", true));
    EXPECT_EQ(out.value("error", ""), c.error);
    EXPECT_EQ(out.size(), 2u);
    if (c.content.empty()) EXPECT_FALSE(fs::exists(c.path));
    else EXPECT_EQ(getFile(c.path), c.content);
  }
  // A folder at the path, or a path below a file, cannot be written.
  fs::create_directories(dir.file("dir.kicad_sch"));
  putFile(dir.file("plain"), "x");
  // The answer says why.
  // (The system words the second reason: its own error text on Windows.)
  // clang-format off
  const std::pair<std::string, std::string> unwritable[] = {
      {dir.file("dir.kicad_sch"), "not a regular file"},
#ifdef _WIN32
      {dir.file("plain/x.kicad_sch"), ""}};
#else
      {dir.file("plain/x.kicad_sch"), "Failed to create directory '" + dir.file("plain") + "': "}};
#endif
  for (const auto& [p, reason] : unwritable) {
    json out = applySchematicEdits(json{{"schematic_path", p}});
    EXPECT_EQ(out.size(), 2u) << out.dump();
    EXPECT_FALSE(out.value("ok", true));
    const std::string error = out.value("error", "");
    const std::string head = "Failed to write schematic file: " + p + ": ";
    EXPECT_EQ(error.rfind(head + reason, 0), 0u) << error;
    EXPECT_GT(error.size(), head.size()) << error;
  }
  // Nothing but the written files is left behind (no temporary files).
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(SchematicEditTool, ConcurrentEditsOfOneFileAreSerialised) {
  TempDir dir("sch-lock");
  const std::string path = dir.file("shared.kicad_sch");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Another spelling of the same file shares the lock.
      std::string p = i % 2 == 0 ? path : (dir.path() / "." / "shared.kicad_sch").string();
      json r = applySchematicEdits(json{{"schematic_path", p}, {"components", {{{"ref", "R" + std::to_string(i)}}}}});
      EXPECT_TRUE(r.value("ok", false)) << r.dump();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(readDocument(getFile(path)).components.size(), 8u);
}

// -------------------------------------------------------------------- board

TEST(BoardEditTool, NewBoardItems) {
  json r = KiCadSchematicEditor::applyPcbEdits(parse(R"J({
    "placements": [{"ref": "R1", "x": 10, "y": 5}, {"reference": "", "ref": "R9"}, 4],
    "footprints": [{"reference": "U1", "footprint": "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "x_mm": 20, "x": 3,
                    "lcsc": "C1", "pin_nets": {"1": "VCC", "2": ""}},
                   {"reference": "J1", "footprint": "X:Y", "pads": [{"type": "thru_hole"},
                     {"number": "2", "type": "smd) (pad \"9\"", "shape": "oval\")", "dx": 1, "rel_x": 7, "rel_y": 2, "net": "SIG"}]}],
    "mounting_holes": [{}, {"x": 5, "x_mm": 7, "drill": 3, "reference": "MH"}],
    "zones": [{}, {"net": "", "points": [{"x": 0, "y": 0}, 7, {"x": 5}]}],
    "copper_pours": [{"net_name": "VCC", "width_mm": 10}],
    "tracks": [{"x2": 1, "width": 0.3, "width_mm": 0.5, "net": "SIG"}],
    "add_tracks": [{"layer": "B.Cu"}],
    "vias": [{"x": 30, "y": 30}], "add_vias": [{"x": 40, "y": 30, "size": 0.8, "drill_mm": 0.4, "net": "GND"}]
  })J"));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["pcb_path"], "");
  KiCadDocument doc = readDocument(r["sexp"].get<std::string>());
  EXPECT_EQ(doc.boardWidth, 50);
  EXPECT_EQ(doc.boardHeight, 40);
  const KiCadFootprint* r1 = footprintOf(doc, "R1");
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->value, "R1");
  EXPECT_EQ(r1->footprint, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(r1->x, 10);
  EXPECT_EQ(r1->pads.size(), 2u);
  EXPECT_EQ(footprintOf(doc, "R9"), nullptr);
  const KiCadFootprint* u1 = footprintOf(doc, "U1");
  EXPECT_EQ(u1->x, 20);
  EXPECT_EQ(u1->pads.size(), 8u);
  EXPECT_EQ(padOf(*u1, "1")->netName, "VCC");
  EXPECT_EQ(padOf(*u1, "2")->netName, "");
  const KiCadFootprint* j1 = footprintOf(doc, "J1");
  ASSERT_EQ(j1->pads.size(), 2u);
  EXPECT_EQ(j1->pads[0].type, "thru_hole");
  EXPECT_EQ(j1->pads[0].shape, "rect");
  EXPECT_EQ(j1->pads[0].layers, "*.Cu");
  // Type and shape text that is not a plain token falls back to the default.
  EXPECT_EQ(j1->pads[1].type, "smd");
  EXPECT_EQ(j1->pads[1].shape, "rect");
  EXPECT_EQ(j1->pads[1].x, 1);
  EXPECT_EQ(j1->pads[1].y, 2);
  EXPECT_EQ(j1->pads[1].netName, "SIG");

  const KiCadFootprint* h1 = footprintOf(doc, "H1");
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1->footprint, "MountingHole:MountingHole_3.2mm");
  EXPECT_EQ(h1->pads[0].type, "np_thru_hole");
  EXPECT_NEAR(h1->pads[0].size_x, 5.76, 1e-9);
  const KiCadFootprint* mh = footprintOf(doc, "MH");
  EXPECT_EQ(mh->footprint, "MountingHole:MountingHole_3.0mm");
  EXPECT_EQ(mh->x, 5);
  EXPECT_EQ(doc.mountingHoles.size(), 2u);

  ASSERT_EQ(doc.zones.size(), 3u);
  EXPECT_EQ(doc.zones[0].netName, "GND");
  EXPECT_EQ(doc.zones[0].points, (std::vector<std::pair<double, double>>{{0, 0}, {50, 0}, {50, 40}, {0, 40}}));
  EXPECT_EQ(doc.zones[1].net, 0);
  EXPECT_EQ(doc.zones[1].points, (std::vector<std::pair<double, double>>{{0, 0}, {5, 0}}));
  EXPECT_EQ(doc.zones[2].points[1].first, 10);
  ASSERT_EQ(doc.tracks.size(), 2u);
  EXPECT_EQ(doc.tracks[0].width, 0.5);
  EXPECT_EQ(doc.tracks[0].netName, "SIG");
  EXPECT_EQ(doc.tracks[1].net, 0);
  EXPECT_EQ(doc.tracks[1].layer, "B.Cu");
  ASSERT_EQ(doc.vias.size(), 2u);
  EXPECT_EQ(doc.vias[0].size, 0.6);
  EXPECT_EQ(doc.vias[0].drill, 0.3);
  EXPECT_EQ(doc.vias[1].size, 0.8);
  EXPECT_EQ(doc.vias[1].drill, 0.4);
  // Net codes in order of first use.
  EXPECT_EQ(doc.netCodes.at("VCC"), 1);
  EXPECT_EQ(doc.netCodes.at("SIG"), 2);
  EXPECT_EQ(doc.netCodes.at("GND"), 3);
}

const char* kExistingBoard = R"((kicad_pcb (version 20240108) (generator "tesvo-kicad-editor")
  (net 0 "") (net 4 "VCC")
  (gr_line (start 0 0) (end 70 0) (layer "Edge.Cuts") (width 0.15))
  (footprint "Package_SO:SOIC-8" (layer "F.Cu") (at 1 1 90)
    (property "Reference" "U1") (property "Value" "LM")
    (pad "1" smd rect (at -2.4 -1.905 90) (size 1.5 0.6) (layers "F.Cu") (net 4 "VCC"))
    (pad "2" smd rect (at -2.4 -0.635 90) (size 1.5 0.6) (layers "F.Cu") (net 0 ""))
    (pad "3" thru_hole circle (at 0 2 90) (size 1.7 1.7) (drill 1) (layers "*.Cu") (net 0 "")))
  (segment (start 0 0) (end 5 0) (width 0.2) (layer "F.Cu") (net 4))
  (via (at 3 3) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 4))
  (zone (net 4) (net_name "VCC") (layer "F.Cu") (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1)))))
)";

TEST(BoardEditTool, MovesAndFlipsExistingFootprints) {
  TempDir dir("pcb-edit");
  const std::string path = dir.file("b.kicad_pcb");
  putFile(path, kExistingBoard);
  json r = KiCadSchematicEditor::applyPcbEdits(json{
      {"pcb_path", path}, {"path", dir.file("other.kicad_pcb")},
      {"placements", parse(R"([{"reference": "U1", "x_mm": 20, "x": 3, "layer": "B.Cu", "pins": [{"pin": "2", "net": "GND"}]}])")},
      {"tracks", parse(R"([{"x1": 1, "y1": 3, "x2": 2, "y2": 3}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_FALSE(fs::exists(dir.file("other.kicad_pcb")));
  KiCadDocument doc = readDocument(getFile(path));
  ASSERT_EQ(doc.footprints.size(), 1u);
  const KiCadFootprint& u1 = doc.footprints[0];
  // Only the members given change: y and the angle stay.
  EXPECT_EQ(u1.x, 20);
  EXPECT_EQ(u1.y, 1);
  EXPECT_EQ(u1.rotation, 90);
  EXPECT_EQ(u1.layer, "B.Cu");
  EXPECT_EQ(u1.footprint, "Package_SO:SOIC-8");
  EXPECT_EQ(u1.value, "LM");
  // Mirrored top to bottom, as KiCad flips; smd pads follow to B.Cu.
  EXPECT_DOUBLE_EQ(u1.pads[0].y, 1.905);
  EXPECT_EQ(u1.pads[0].layers, "B.Cu");
  EXPECT_EQ(u1.pads[0].netName, "VCC");
  EXPECT_EQ(u1.pads[1].netName, "GND");
  EXPECT_EQ(u1.pads[1].net, 5);
  EXPECT_DOUBLE_EQ(u1.pads[2].y, -2);
  EXPECT_EQ(u1.pads[2].layers, "*.Cu");
  EXPECT_EQ(doc.tracks.size(), 2u);
  EXPECT_EQ(doc.vias.size(), 1u);
  EXPECT_EQ(doc.zones.size(), 1u);
  EXPECT_EQ(doc.edgeLines.size(), 1u);

  // Back to the front: the pads return where they were.
  json back = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path}, {"placements", parse(R"([{"reference": "U1", "layer": "F.Cu"}])")}});
  ASSERT_TRUE(back.value("ok", false));
  KiCadDocument doc2 = readDocument(getFile(path));
  EXPECT_DOUBLE_EQ(doc2.footprints[0].pads[0].y, -1.905);
  EXPECT_EQ(doc2.footprints[0].pads[0].layers, "F.Cu");

  // A new footprint on the back is placed flipped.
  json fresh = KiCadSchematicEditor::applyPcbEdits(
      parse(R"({"placements": [{"reference": "U2", "footprint": "SOIC-8", "layer": "B.Cu"}]})"));
  KiCadDocument doc3 = readDocument(fresh["sexp"].get<std::string>());
  const KiCadPad* pin1 = padOf(doc3.footprints[0], "1");
  EXPECT_DOUBLE_EQ(pin1->x, -2.4);
  EXPECT_DOUBLE_EQ(pin1->y, 1.905);
  EXPECT_EQ(pin1->layers, "B.Cu");
}

// The answer of an edit of a file names what changed and leaves the board's
// text on disk; an edit of text given as "sexp" still answers the text. Both
// the board written whole (this system's own) and the one edited in place
// (pcbnew's) answer alike.
TEST(BoardEditTool, AnswerNamesWhatChangedNotTheFile) {
  for (const std::string generator : {"tesvo-kicad-editor", "pcbnew"}) {
    SCOPED_TRACE(generator);
    std::string board = kExistingBoard;
    board.replace(board.find("tesvo-kicad-editor"), std::string("tesvo-kicad-editor").size(), generator);
    TempDir dir("pcb-answer");
    const std::string path = dir.file("b.kicad_pcb");
    putFile(path, board);
    const json edit = parse(R"({
      "placements": [{"reference": "U1", "x_mm": 20}, {"reference": "U9", "footprint": "SOIC-8", "x_mm": 30}],
      "tracks": [{"x1": 40, "y1": 3, "x2": 42, "y2": 3, "net": "SIG"}],
      "vias": [{"x": 50, "y": 5, "net": "VCC"}],
      "mounting_holes": [{"x": 60, "y": 30}]})");
    json args = edit;
    args["pcb_path"] = path;
    json r = KiCadSchematicEditor::applyPcbEdits(args);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_FALSE(r.contains("sexp"));
    EXPECT_EQ(r["pcb_path"], path);
    EXPECT_EQ(r["changed"], parse(R"({"board_outline": false, "footprints_added": ["U9", "H1"],
                                     "footprints_changed": ["U1"], "tracks_added": 1, "vias_added": 1,
                                     "zones_added": 0, "nets_added": ["SIG"]})"));
    // The inspection the live refresh relays is still there, read from the
    // written file.
    EXPECT_EQ(r["footprints_count"], 3);
    EXPECT_EQ(r["tracks_count"], 2);
    EXPECT_EQ(readDocument(getFile(path)).footprints.size(), 3u);

    // Nothing changed: an empty list of changes.
    json again = KiCadSchematicEditor::applyPcbEdits(
        json{{"pcb_path", path}, {"placements", parse(R"([{"reference": "U1", "x_mm": 20}])")},
             {"board_outline", json::array()}});
    ASSERT_TRUE(again.value("ok", false)) << again.dump();
    EXPECT_EQ(again["changed"]["footprints_changed"], json::array());
    EXPECT_EQ(again["changed"]["board_outline"], true);

    // Without a file the text is the answer's.
    json text = edit;
    text["sexp"] = board;
    json t = KiCadSchematicEditor::applyPcbEdits(text);
    ASSERT_TRUE(t.value("ok", false)) << t.dump();
    EXPECT_EQ(readDocument(t["sexp"].get<std::string>()).footprints.size(), 3u);
    EXPECT_EQ(t["changed"], r["changed"]);
  }
}

TEST(BoardEditTool, OutlineSessionAndSeeds) {
  json r = KiCadSchematicEditor::applyPcbEdits(json{{"sexp", kExistingBoard}, {"board_outline", {{"width", 80}, {"height", 60}}}});
  ASSERT_TRUE(r.value("ok", false));
  KiCadDocument doc = readDocument(r["sexp"].get<std::string>());
  ASSERT_EQ(doc.edgeLines.size(), 4u);
  EXPECT_EQ(doc.edgeLines[1].x1, 80);
  EXPECT_EQ(doc.edgeLines[1].y2, 60);
  EXPECT_EQ(doc.footprints.size(), 1u);  // seeded from "sexp"

  json line = KiCadSchematicEditor::applyPcbEdits(parse(R"({"board_outline": [{"x2": 100}], "zones": [{}]})"));
  KiCadDocument doc2 = readDocument(line["sexp"].get<std::string>());
  EXPECT_EQ(doc2.zones[0].points[2], (std::pair<double, double>{100, 40}));
  json empty = KiCadSchematicEditor::applyPcbEdits(json{{"sexp", kExistingBoard}, {"board_outline", json::array()}});
  KiCadDocument doc3 = readDocument(empty["sexp"].get<std::string>());
  EXPECT_EQ(doc3.edgeLines.size(), 4u);  // the fallback rectangle 70 x 40
  EXPECT_EQ(doc3.edgeLines[1].x1, 70);

  TempDir dir("pcb-ses");
  putFile(dir.file("r.ses"), "(session s (routes (network_out (net FROMFILE (wire (path F.Cu 0.2 0 0 1 1))))))");
  json ses = KiCadSchematicEditor::applyPcbEdits(
      json{{"specctra_ses", "(session s (routes (network_out (net NEW (wire (path B.Cu 0.2 0 0 1 1 2 1))))))"},
           {"import_ses_path", dir.file("r.ses")}});
  KiCadDocument doc4 = readDocument(ses["sexp"].get<std::string>());
  ASSERT_EQ(doc4.tracks.size(), 2u);
  EXPECT_EQ(doc4.tracks[0].netName, "NEW");
  EXPECT_EQ(doc4.netNames.at(1), "NEW");
  json fromFile = KiCadSchematicEditor::applyPcbEdits(json{{"import_ses_path", dir.file("r.ses")}});
  EXPECT_EQ(fromFile["tracks_count"], 1);
  json missing = KiCadSchematicEditor::applyPcbEdits(json{{"import_ses_path", dir.file("none.ses")}});
  EXPECT_TRUE(missing.value("ok", false));
  EXPECT_EQ(missing["tracks_count"], 0);

  for (const char* bad : {"(kicad_pcb", "(kicad_sch)"}) {
    json out = KiCadSchematicEditor::applyPcbEdits(json{{"sexp", bad}});
    EXPECT_NE(out.value("error", "").find("not a KiCad board"), std::string::npos);
  }
  EXPECT_EQ(KiCadSchematicEditor::applyPcbEdits(json{{"sexp", "(kicad_sch)"}}).value("error", ""),
            "The 'sexp' text is not a KiCad board: root node 'kicad_sch'");
}

// A zone given without points covers the board where its outline is: KiCad's
// boards rarely start at the origin, and a zone of the board's size there
// would lie off the board. A place or size given is kept.
TEST(BoardEditTool, ZoneWithoutPointsCoversTheOutline) {
  const char* board = R"((kicad_pcb (version 20240108) (generator "pcbnew")
  (net 0 "") (net 1 "GND")
  (gr_rect (start 100 50) (end 150 90) (layer "Edge.Cuts") (width 0.1))
))";
  json args = parse(R"({"zones": [{}, {"net": "GND", "x": 1, "y": 2, "width_mm": 3, "height_mm": 4}],
                         "copper_pours": [{"net_name": "GND", "layer": "B.Cu", "width_mm": 10}]})");
  args["sexp"] = board;
  json r = KiCadSchematicEditor::applyPcbEdits(args);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  KiCadDocument doc = readDocument(r["sexp"].get<std::string>());
  using Points = std::vector<std::pair<double, double>>;
  ASSERT_EQ(doc.zones.size(), 3u);
  EXPECT_EQ(doc.zones[0].points, (Points{{100, 50}, {150, 50}, {150, 90}, {100, 90}}));
  EXPECT_EQ(doc.zones[1].points, (Points{{1, 2}, {4, 2}, {4, 6}, {1, 6}}));
  EXPECT_EQ(doc.zones[2].points, (Points{{100, 50}, {110, 50}, {110, 90}, {100, 90}}));
}

// A Specctra session that cannot be read or parsed imports nothing, and the
// answer's warnings say so; a session that was imported warns of nothing.
TEST(BoardEditTool, UnreadSessionsAreNamedInTheWarnings) {
  TempDir dir("pcb-ses-warn");
  putFile(dir.file("good.ses"), "(session s (routes (network_out (net A (wire (path F.Cu 0.2 0 0 1 1))))))");
  putFile(dir.file("cut.ses"), "(session s (routes (network_out");
  putFile(dir.file("empty.ses"), "");
  const struct {
    const char* name;
    json args;
    std::string warning;  // empty: none
  } cases[] = {
      {"imported", json{{"import_ses_path", dir.file("good.ses")}}, ""},
      {"missing file", json{{"import_ses_path", dir.file("none.ses")}}, "the Specctra session was not read ("},
      {"cut file", json{{"import_ses_path", dir.file("cut.ses")}}, "the Specctra session does not parse ("},
      {"empty file", json{{"import_ses_path", dir.file("empty.ses")}},
       "the Specctra session " + dir.file("empty.ses") + " is empty: no routes were imported"},
      {"cut text", json{{"specctra_ses", "(session garbage"}}, "the Specctra session does not parse ("},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = KiCadSchematicEditor::applyPcbEdits(c.args);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    if (c.warning.empty()) {
      EXPECT_EQ(r["tracks_count"], 1);
      EXPECT_FALSE(r.contains("warnings")) << r["warnings"];
      continue;
    }
    EXPECT_EQ(r["tracks_count"], 0);
    ASSERT_TRUE(r.contains("warnings")) << r.dump();
    ASSERT_EQ(r["warnings"].size(), 1u);
    const std::string warning = r["warnings"][0].get<std::string>();
    EXPECT_EQ(warning.rfind(c.warning, 0), 0u) << warning;
    EXPECT_NE(warning.find("no routes were imported"), std::string::npos) << warning;
  }
}

// Track and via items as the autoroute answers them: the "_mm" keys are read
// first (the bare keys beside them are mil). Items KiCad cannot hold, or
// wholly off the board's outline box, are refused with the reason.
TEST(BoardEditTool, RouteItemsAreReadInMillimetresAndMustLieOnTheBoard) {
  const std::string board = R"((kicad_pcb (version 20240108) (generator "pcbnew")
  (net 0 "") (net 1 "SIG")
  (gr_rect (start 120 80) (end 170 120) (layer "Edge.Cuts") (width 0.1))
)
)";
  json route = parse(R"({"tracks": [{"net": "SIG", "layer": "F.Cu",
      "x1_mm": 130, "y1_mm": 100, "x2_mm": 140, "y2_mm": 100, "width_mm": 0.25,
      "x1": 5118.1102, "y1": 3937.0079, "x2": 5511.811, "y2": 3937.0079, "width": 9.8425}],
      "vias": [{"net": "SIG", "x_mm": 140, "y_mm": 100, "x": 5511.811, "y": 3937.0079, "size_mm": 0.6, "size": 23.622}]})");
  route["sexp"] = board;
  json r = KiCadSchematicEditor::applyPcbEdits(route);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["tracks"].size(), 1u);
  EXPECT_EQ(r["tracks"][0]["x1"], 130.0);
  EXPECT_EQ(r["tracks"][0]["x2"], 140.0);
  EXPECT_EQ(r["tracks"][0]["width"], 0.25);
  ASSERT_EQ(r["vias"].size(), 1u);
  EXPECT_EQ(r["vias"][0]["x"], 140.0);

  struct Case {
    json edit;
    std::string error;
  };
  const std::string units = "; coordinates are in mm (the \"_mm\" keys are read first)";
  // clang-format off
  const Case cases[] = {
      // The route's bare mil keys read as mm: 39.37 times too far out.
      {parse(R"({"tracks": [{"x1": 5118.1102, "y1": 3937.0079, "x2": 5511.811, "y2": 3937.0079}]})"),
       "'tracks[0]' (5118.1102, 3937.0079)-(5511.811, 3937.0079) is outside KiCad's board range of +/-2147.48 mm" + units},
      {parse(R"({"add_tracks": [{"x1": 130, "y1": 100, "x2": 140, "y2": 100}, {"x1": 10, "y1": 10, "x2": 20, "y2": 10}]})"),
       "'add_tracks[1]' (10, 10)-(20, 10) lies wholly outside the board outline (x 120 to 170 mm, y 80 to 120 mm)" + units},
      {parse(R"({"vias": [{"x": 300, "y": 100}]})"),
       "'vias[0]' at (300, 100) lies wholly outside the board outline (x 120 to 170 mm, y 80 to 120 mm)" + units},
      {parse(R"({"add_vias": [{"x_mm": -2200, "y": 100}]})"),
       "'add_vias[0]' at (-2200, 100) is outside KiCad's board range of +/-2147.48 mm" + units},
      {parse(R"({"placements": [{"reference": "R1", "x": 3000, "y": 100}]})"),
       "footprint R1 at (3000, 100) is outside KiCad's board range of +/-2147.48 mm"},
  };
  // clang-format on
  for (const Case& c : cases) {
    json edit = c.edit;
    edit["sexp"] = board;
    const json out = KiCadSchematicEditor::applyPcbEdits(edit);
    EXPECT_EQ(out, (json{{"ok", false}, {"error", c.error}})) << edit.dump();
  }
  // A track that reaches onto the board, and one on a board the edit gives
  // an outline, are fine.
  r = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", board}, {"tracks", parse(R"([{"x1": 100, "y1": 100, "x2": 121, "y2": 100}])")}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  r = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", board},
           {"board_outline", parse(R"({"x": 0, "y": 0, "width": 50, "height": 40})")},
           {"tracks", parse(R"([{"x1": 10, "y1": 10, "x2": 20, "y2": 10}])")}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
}

// A placement puts a footprint on the front or the back and nowhere else;
// a via keeps a copper ring around its drill. Refused edits write nothing.
TEST(BoardEditTool, PlacementSidesAndViaDrillsAreChecked) {
  TempDir dir("pcb-sides");
  const std::string path = dir.file("b.kicad_pcb");
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path}, {"placements", parse(R"([{"reference": "R1", "x": 10, "y": 10}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const std::string before = getFile(path);
  const char* const sides = "is not a side a footprint can take: \"F.Cu\" (front) or \"B.Cu\" (back)";
  struct Case {
    const char* edit;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"placements": [{"reference": "R1", "layer": "bottom"}]})", std::string("'placements[0].layer' \"bottom\" ") + sides},
      {R"({"placements": [{"reference": "R1", "x": 5}, {"reference": "R2", "layer": "F.Cu "}]})",
       std::string("'placements[1].layer' \"F.Cu \" ") + sides},
      {R"({"footprints": [{"reference": "R3", "layer": "In1.Cu"}]})", std::string("'footprints[0].layer' \"In1.Cu\" ") + sides},
      {R"({"placements": [{"reference": "R1", "layer": 2}]})", std::string("'placements[0].layer' 2 ") + sides},
      {R"({"vias": [{"x": 10, "y": 20, "size": 0.6, "drill": 0.6}]})",
       "'vias[0]' at (10, 20) has a drill of 0.6 mm, not smaller than its size of 0.6 mm"},
      {R"({"add_vias": [{"x_mm": 10, "y_mm": 20, "size_mm": 0.25}]})",  // the default drill, 0.3
       "'add_vias[0]' at (10, 20) has a drill of 0.3 mm, not smaller than its size of 0.25 mm"},
  };
  // clang-format on
  for (const Case& c : cases) {
    json edit = parse(c.edit);
    edit["pcb_path"] = path;
    EXPECT_EQ(KiCadSchematicEditor::applyPcbEdits(edit), (json{{"ok", false}, {"error", c.error}})) << c.edit;
    EXPECT_EQ(getFile(path), before) << c.edit;
  }
  // Both sides are taken as they are.
  r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path},
           {"placements", parse(R"([{"reference": "R1", "layer": "B.Cu"}, {"reference": "R2", "layer": "F.Cu"}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  std::map<std::string, std::string> layers;
  for (const json& f : r["footprints"]) layers[f["reference"].get<std::string>()] = f["layer"].get<std::string>();
  EXPECT_EQ(layers, (std::map<std::string, std::string>{{"R1", "B.Cu"}, {"R2", "F.Cu"}}));
}

// New copper meets pads by their real shapes and arc tracks along their
// arcs: a via in an oval's or a rounded rectangle's box but off its copper is
// clear, one on a custom pad's drawing or on an arc touches it.
TEST(BoardEditTool, NewCopperMeetsPadsAndArcsByTheirShapes) {
  const std::string board = R"((kicad_pcb (version 20240108) (generator "pcbnew")
  (net 0 "") (net 1 "A") (net 2 "B")
  (gr_rect (start 0 0) (end 100 100) (layer "Edge.Cuts") (width 0.1))
  (footprint "T:Shapes" (layer "F.Cu") (at 50 50)
    (property "Reference" "T1" (at 0 -3 0) (layer "F.SilkS"))
    (pad "1" smd oval (at -20 0) (size 4 2) (layers "F.Cu") (net 1 "A"))
    (pad "2" smd roundrect (at 0 0) (size 4 4) (layers "F.Cu") (roundrect_rratio 0.25) (net 1 "A"))
    (pad "3" smd custom (at 20 0) (size 1 1) (layers "F.Cu")
      (options (clearance outline) (anchor circle))
      (primitives (gr_poly (pts (xy 0 0) (xy 6 0) (xy 6 2) (xy 0 2)) (width 0) (fill yes))) (net 1 "A"))
    (pad "4" smd oval (at 0 20 90) (size 4 2) (layers "F.Cu") (net 1 "A"))
  )
  (arc (start 20 80) (mid 30 70) (end 40 80) (width 0.5) (layer "F.Cu") (net 1 "A"))
)
)";
  struct Case {
    double x, y;
    const char* touched;  // nullptr: clear
  };
  // clang-format off
  const Case cases[] = {
      {31.8, 50.8, nullptr},      // in the oval's box, off its round end
      {31.2, 50.3, "pad T1.1"},    // on the round end
      {51.85, 51.85, nullptr},    // in the round rectangle's box, off its corner
      {51.6, 51.6, "pad T1.2"},    // on the rounded corner
      {75, 51, "pad T1.3"},        // on the custom pad's polygon, far from its anchor
      {75, 54, nullptr},          // beyond it
      {50.8, 71.8, nullptr},      // pad 4 turned by 90: its box is 2 wide, 4 high
      {50, 71.5, "pad T1.4"},
      {30, 70, "arc track (20, 80)-(40, 80) on F.Cu"},  // on the arc's middle
      {30, 80, nullptr},          // its centre, 10 mm off
      {37.07, 72.93, "arc track (20, 80)-(40, 80) on F.Cu"},
      {40, 70, nullptr},          // in the arc's box, off the arc
  };
  // clang-format on
  for (const Case& c : cases) {
    json via = {{"x", c.x}, {"y", c.y}, {"size", 0.2}, {"drill", 0.1}, {"net", "B"}};
    const json r = KiCadSchematicEditor::applyPcbEdits(json{{"sexp", board}, {"vias", json::array({via})}});
    if (c.touched == nullptr) {
      EXPECT_TRUE(r.value("ok", false)) << via.dump() << r.dump().substr(0, 300);
    } else {
      EXPECT_FALSE(r.value("ok", true)) << via.dump();
      EXPECT_NE(r.value("error", "").find(std::string("touches ") + c.touched + " of net \"A\""), std::string::npos)
          << via.dump() << r.value("error", "");
    }
  }
  // A track along the custom pad's drawing, not reaching its anchor, touches it too.
  const json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", board}, {"tracks", parse(R"([{"x1": 74, "y1": 51, "x2": 90, "y2": 51, "net": "B"}])")}});
  EXPECT_NE(r.value("error", "").find("touches pad T1.3"), std::string::npos) << r.dump().substr(0, 300);
}

TEST(BoardEditTool, RefusesUnsafeWrites) {
  TempDir dir("pcb-safe");
  putFile(dir.file("notes.kicad_pcb"), "(kicad_sch (version 1))");
  putFile(dir.file("plain"), "x");
  json refused = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", dir.file("notes.kicad_pcb")}});
  EXPECT_EQ(refused.value("error", ""),
            "Refusing to overwrite '" + dir.file("notes.kicad_pcb") + "': not a KiCad board");
  EXPECT_EQ(getFile(dir.file("notes.kicad_pcb")), "(kicad_sch (version 1))");
  json ext = KiCadSchematicEditor::applyPcbEdits(json{{"path", dir.file("b.kicad_sch")}});
  EXPECT_FALSE(ext.value("ok", true));
  EXPECT_FALSE(fs::exists(dir.file("b.kicad_sch")));
  const std::string below = dir.file("plain/b.kicad_pcb");
  const json failed = KiCadSchematicEditor::applyPcbEdits(json{{"path", below}});
  EXPECT_EQ(failed.size(), 2u) << failed.dump();
  const std::string failedError = failed.value("error", "");
  EXPECT_EQ(failedError.rfind("Failed to write PCB file: " + below + ": ", 0), 0u) << failedError;
#ifndef _WIN32
  EXPECT_EQ(failedError.rfind("Failed to write PCB file: " + below + ": Failed to create directory", 0), 0u)
      << failedError;
#endif
  EXPECT_GT(failedError.size(), ("Failed to write PCB file: " + below + ": ").size()) << failedError;
  // The path wins over "sexp" and the written file is new.
  const std::string fresh = dir.file("x/new.kicad_pcb");
  json r = KiCadSchematicEditor::applyPcbEdits(json{{"path", fresh}, {"sexp", kExistingBoard}});
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["footprints_count"], 0);
  EXPECT_FALSE(r.contains("sexp"));  // the board is on disk
  EXPECT_EQ(readDocument(getFile(fresh)).footprints.size(), 0u);
}

TEST(BoardEditTool, NewNetsNeverTakeACodeInUse) {
  // The board already uses the largest code: a new net takes the lowest
  // unused code, and every net keeps its own line.
  TempDir dir("pcb-netcodes");
  struct Case {
    const char* nets;
    const char* expected;  // the new net's line
  } cases[] = {
      {"(net 2147483647 \"BIG\")", "(net 1 \"NEW\")"},
      {"(net 1 \"A\") (net 2 \"B\") (net 4 \"D\") (net 2147483647 \"BIG\")", "(net 3 \"NEW\")"},
      {"(net 1 \"A\") (net 7 \"BIG\")", "(net 8 \"NEW\")"},
  };
  for (const Case& tc : cases) {
    for (const char* generator : {"pcbnew", "tesvo-kicad-editor"}) {
      const std::string board = dir.file("b.kicad_pcb");
      putFile(board, std::string("(kicad_pcb (version 20240108) (generator \"") + generator + "\")\n  (net 0 \"\") " +
                         tc.nets + "\n  (segment (start 0 0) (end 1 0) (width 0.2) (layer \"F.Cu\") (net " +
                         (std::string(tc.nets).find("2147483647") != std::string::npos ? "2147483647" : "7") +
                         "))\n)\n");
      json r = KiCadSchematicEditor::applyPcbEdits(
          json{{"pcb_path", board},
               {"tracks", {{{"x1", 0}, {"y1", 1}, {"x2", 2}, {"y2", 1}, {"net", "NEW"}, {"layer", "F.Cu"}}}}});
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      const std::string text = getFile(board);
      EXPECT_NE(text.find(tc.expected), std::string::npos) << generator << "\n" << text;
      KiCadDocument doc = readDocument(text);
      std::set<std::int32_t> codes;
      for (const auto& [code, name] : doc.netNames) EXPECT_TRUE(codes.insert(doc.netCodes[name]).second) << name;
      EXPECT_EQ(doc.netCodes.count("BIG"), 1u) << text;
      EXPECT_EQ(doc.netNames.size(), doc.netCodes.size()) << text;
      fs::remove(board + ".bak");
    }
  }
}

// A symbol library with one three-pin symbol, pins on three sides.
const char* kLibraryT3 = R"((kicad_symbol_lib (version 20241209) (generator "kicad_symbol_editor")
  (symbol "T3" (in_bom yes) (on_board yes)
    (property "Reference" "U" (at 0 5.08 0) (effects (font (size 1.27 1.27))))
    (property "Value" "T3" (at 0 -5.08 0) (effects (font (size 1.27 1.27))))
    (symbol "T3_0_1"
      (rectangle (start -5.08 2.54) (end 5.08 -2.54) (stroke (width 0.254) (type default)) (fill (type background))))
    (symbol "T3_1_1"
      (pin power_in line (at -7.62 0 0) (length 2.54) (name "GND" (effects (font (size 1.27 1.27))))
        (number "1" (effects (font (size 1.27 1.27)))))
      (pin input line (at 0 5.08 270) (length 2.54) (name "TR" (effects (font (size 1.27 1.27))))
        (number "2" (effects (font (size 1.27 1.27)))))
      (pin output line (at 7.62 0 180) (length 2.54) (name "Q" (effects (font (size 1.27 1.27))))
        (number "3" (effects (font (size 1.27 1.27)))))))
  (symbol "T3B" (extends "T3")
    (property "Reference" "U" (at 0 5.08 0) (effects (font (size 1.27 1.27))))
    (property "Value" "T3B" (at 0 -5.08 0) (effects (font (size 1.27 1.27))))
    (property "Datasheet" "t3b.pdf" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))))
)";

// A new symbol with no pins given takes its library symbol's pins, where
// KiCad puts them, so its pins can be wired (not a two-pin stub).
TEST(SchematicEditTool, NewSymbolsTakeTheirLibraryPins) {
  TempDir dir("sch-library");
  fs::create_directories(dir.path() / "symbols");
  putFile(dir.file("symbols/Test.kicad_sym"), kLibraryT3);
  LibraryPlaces libraries;
  libraries.symbols = {dir.file("none"), dir.file("symbols")};
  json r = KiCadSchematicEditor::applySchematicEdits(
      parse(R"({"add_components": [{"ref": "U1", "lib_id": "Test:T3", "x": 50.8, "y": 50.8},
                                   {"ref": "R1", "x": 76.2, "y": 50.8}],
                "connect_pins": [{"from": "U1.3", "to": "R1.1", "net": "OUT"}]})"),
      libraries);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  KiCadDocument doc = readDocument(r["sexp"].get<std::string>());
  const SchComponent* u1 = componentOf(doc, "U1");
  ASSERT_NE(u1, nullptr);
  ASSERT_EQ(u1->pins.size(), 3u);
  std::map<std::string, std::pair<double, double>> at;
  for (const SchPin& p : u1->pins) at[p.number] = {p.x, p.y};
  EXPECT_NEAR(at["1"].first, 43.18, 1e-6);
  EXPECT_NEAR(at["1"].second, 50.8, 1e-6);
  EXPECT_NEAR(at["2"].first, 50.8, 1e-6);
  EXPECT_NEAR(at["2"].second, 45.72, 1e-6);
  EXPECT_NEAR(at["3"].first, 58.42, 1e-6);
  EXPECT_NEAR(at["3"].second, 50.8, 1e-6);
  bool joined = false;
  for (const json& net : r["nets"])
    if (net.value("name", "") == "/OUT") joined = net["nodes"].size() == 2;
  EXPECT_TRUE(joined) << r["nets"].dump();
}

// A new symbol a library holds is written with the library's definition
// under its full lib_id (a derived one flattened: the parent's units and
// pins, its own fields), kept as it is when the sheet is edited again; one no
// library holds is named in the answer and keeps the writer's stand-in.
TEST(SchematicEditTool, NewSymbolsAreWrittenWithTheLibrarysDefinition) {
  TempDir dir("sch-library-definition");
  putFile(dir.file("Test.kicad_sym"), kLibraryT3);
  LibraryPlaces libraries;
  libraries.symbols = {dir.file("Test.kicad_sym")};
  const std::string sch = dir.file("p.kicad_sch");
  json args = parse(R"({"add_components": [{"ref": "U1", "lib_id": "Test:T3B", "x": 50.8, "y": 50.8},
                                            {"ref": "X1", "lib_id": "Test:Missing", "x": 76.2, "y": 50.8}]})");
  args["schematic_path"] = sch;
  json r = KiCadSchematicEditor::applySchematicEdits(args, libraries);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["symbol_not_found"], parse(R"([{"reference": "X1", "value": "X1", "lib_id": "Test:Missing"}])"));
  const std::string text = getFile(sch);
  const std::string flattened =
      R"((symbol "Test:T3B" (in_bom yes) (on_board yes) (property "Reference" "U" (at 0 5.08 0) )"
      R"((effects (font (size 1.27 1.27)))) (property "Value" "T3B" (at 0 -5.08 0) (effects (font (size 1.27 1.27)))) )"
      R"((property "Datasheet" "t3b.pdf" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes))) (symbol "T3B_0_1" )";
  EXPECT_NE(text.find(flattened), std::string::npos) << text;
  EXPECT_NE(text.find(R"((symbol "T3B_1_1" (pin power_in line (at -7.62 0 0))"), std::string::npos) << text;
  EXPECT_EQ(text.find("extends"), std::string::npos) << text;
  EXPECT_NE(text.find(R"((symbol "Test:Missing" (in_bom yes) (on_board yes))"), std::string::npos) << text;

  // Edited again (a label added, no library given): the entry stays.
  json again = KiCadSchematicEditor::applySchematicEdits(
      json{{"schematic_path", sch}, {"labels", parse(R"([{"name": "N", "x": 25.4, "y": 25.4}])")}});
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_FALSE(again.contains("symbol_not_found"));
  const std::string after = getFile(sch);
  const std::size_t start = text.find(flattened);
  const std::string line = text.substr(start, text.find('\n', start) - start);
  EXPECT_NE(after.find(line), std::string::npos) << after;
  KiCadDocument doc = readDocument(after);
  ASSERT_NE(componentOf(doc, "U1"), nullptr);
  EXPECT_EQ(componentOf(doc, "U1")->pins.size(), 3u);
}

// A symbol library with one part of two units: a common supply pin (8),
// three pins per unit, and a second body style of unit 1 whose pins sit
// elsewhere.
const char* kLibraryDual = R"((kicad_symbol_lib (version 20241209) (generator "kicad_symbol_editor")
  (symbol "D2" (in_bom yes) (on_board yes)
    (property "Reference" "U" (at 0 10.16 0) (effects (font (size 1.27 1.27))))
    (property "Value" "D2" (at 0 -10.16 0) (effects (font (size 1.27 1.27))))
    (symbol "D2_0_1"
      (pin power_in line (at 0 7.62 270) (length 2.54) (name "V+" (effects (font (size 1.27 1.27))))
        (number "8" (effects (font (size 1.27 1.27))))))
    (symbol "D2_1_1"
      (polyline (pts (xy -5.08 5.08) (xy 5.08 0) (xy -5.08 -5.08) (xy -5.08 5.08)) (stroke (width 0.254) (type default)) (fill (type background)))
      (pin input line (at -7.62 2.54 0) (length 2.54) (name "+" (effects (font (size 1.27 1.27))))
        (number "3" (effects (font (size 1.27 1.27)))))
      (pin input line (at -7.62 -2.54 0) (length 2.54) (name "-" (effects (font (size 1.27 1.27))))
        (number "2" (effects (font (size 1.27 1.27)))))
      (pin output line (at 7.62 0 180) (length 2.54) (name "~" (effects (font (size 1.27 1.27))))
        (number "1" (effects (font (size 1.27 1.27))))))
    (symbol "D2_1_2"
      (pin input line (at -10.16 5.08 0) (length 2.54) (name "+" (effects (font (size 1.27 1.27))))
        (number "3" (effects (font (size 1.27 1.27)))))
      (pin input line (at -10.16 -5.08 0) (length 2.54) (name "-" (effects (font (size 1.27 1.27))))
        (number "2" (effects (font (size 1.27 1.27)))))
      (pin output line (at 10.16 0 180) (length 2.54) (name "~" (effects (font (size 1.27 1.27))))
        (number "1" (effects (font (size 1.27 1.27))))))
    (symbol "D2_2_1"
      (polyline (pts (xy -5.08 5.08) (xy 5.08 0) (xy -5.08 -5.08) (xy -5.08 5.08)) (stroke (width 0.254) (type default)) (fill (type background)))
      (pin input line (at -7.62 2.54 0) (length 2.54) (name "+" (effects (font (size 1.27 1.27))))
        (number "5" (effects (font (size 1.27 1.27)))))
      (pin input line (at -7.62 -2.54 0) (length 2.54) (name "-" (effects (font (size 1.27 1.27))))
        (number "6" (effects (font (size 1.27 1.27)))))
      (pin output line (at 7.62 0 180) (length 2.54) (name "~" (effects (font (size 1.27 1.27))))
        (number "7" (effects (font (size 1.27 1.27))))))))
)";

// Each unit of a part of several is placed by "unit" with that unit's pins
// (body style 1, and the common ones) where KiCad puts them, all units
// sharing the library's definition under the lib_id, so a wire reaches the
// pin asked. A unit the part lacks, or a unit that is no whole number, fails
// the call with nothing written.
TEST(SchematicEditTool, UnitsOfAPartAreTheLibrarysUnits) {
  TempDir dir("sch-library-units");
  putFile(dir.file("Test.kicad_sym"), kLibraryDual);
  LibraryPlaces libraries;
  libraries.symbols = {dir.file("Test.kicad_sym")};
  const std::string sch = dir.file("p.kicad_sch");
  json args = parse(R"({"add_components": [{"ref": "U1", "lib_id": "Test:D2", "unit": 2, "x": 50.8, "y": 50.8},
                                            {"ref": "U1", "lib_id": "Test:D2", "unit": 1, "x": 101.6, "y": 50.8}],
                        "connect_pins": [{"from": "U1.7", "to": "U1.3", "net": "X"}]})");
  args["schematic_path"] = sch;
  json r = KiCadSchematicEditor::applySchematicEdits(args, libraries);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_FALSE(r.contains("symbol_not_found"));

  using Places = std::map<std::string, std::pair<double, double>>;
  const std::map<int, Places> expected = {
      {2, {{"5", {43.18, 48.26}}, {"6", {43.18, 53.34}}, {"7", {58.42, 50.8}}, {"8", {50.8, 43.18}}}},
      {1, {{"3", {93.98, 48.26}}, {"2", {93.98, 53.34}}, {"1", {109.22, 50.8}}, {"8", {101.6, 43.18}}}}};
  // The file read back has each unit's pins where KiCad puts them; the
  // answer names the part once.
  EXPECT_EQ(r["changed"]["symbols_added"], json::array({"U1"}));
  for (const std::string& text : {getFile(sch)}) {
    KiCadDocument doc = readDocument(text);
    std::map<int, Places> units;
    for (const SchComponent& c : doc.components)
      if (c.reference == "U1")
        for (const SchPin& p : c.pins) units[c.unit][p.number] = {p.x, p.y};
    ASSERT_EQ(units.size(), 2u) << text;
    for (const auto& [unit, pins] : expected) {
      ASSERT_EQ(units[unit].size(), pins.size()) << "unit " << unit;
      for (const auto& [number, at] : pins) {
        EXPECT_NEAR(units[unit][number].first, at.first, 1e-6) << unit << "." << number;
        EXPECT_NEAR(units[unit][number].second, at.second, 1e-6) << unit << "." << number;
      }
    }
  }
  // One entry, the library's, draws both units.
  const std::string text = getFile(sch);
  std::size_t entries = 0;
  for (std::size_t at = text.find("(symbol \"Test:D2\""); at != std::string::npos;
       at = text.find("(symbol \"Test:D2\"", at + 1))
    ++entries;
  EXPECT_EQ(entries, 1u) << text;
  EXPECT_NE(text.find(R"((symbol "D2_2_1" (polyline)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"((symbol "D2_1_2" )"), std::string::npos) << text;
  EXPECT_EQ(text.find("lib_name"), std::string::npos) << text;
  bool joined = false;
  for (const json& net : r["nets"])
    if (net.value("name", "") == "/X") joined = net["nodes"].size() == 2;
  EXPECT_TRUE(joined) << r["nets"].dump();

  for (const char* unit : {"3", "0", "1.5", "\"B\""}) {
    json bad = parse(
        (std::string(R"({"add_components": [{"ref": "U2", "lib_id": "Test:D2", "unit": )") + unit + "}]}").c_str());
    bad["schematic_path"] = sch;
    json failed = KiCadSchematicEditor::applySchematicEdits(bad, libraries);
    EXPECT_FALSE(failed.value("ok", true)) << unit;
    EXPECT_NE(failed.value("error", "").find("unit"), std::string::npos) << failed.dump();
    EXPECT_EQ(getFile(sch), text) << unit;
  }
}

// --------------------------------------------------------------------- sync

TEST(SchematicToBoardSync, WritesBoardBesideTheSchematic) {
  TempDir dir("sync");
  json sch = applySchematicEdits(parse(R"({"components": [
      {"ref": "R1", "pins": [{"number": "1", "net": "VCC"}, {"number": "3", "net": "VCC"}]},
      {"ref": "R2", "footprint": ""}, {"ref": "R?"}, {"ref": "R?"}, {"ref": "C1"}, {"ref": "C2"}, {"ref": "C3"},
      {"ref": "#PWR01"}]})"));
  const std::string schPath = dir.file("p.kicad_sch");
  putFile(schPath, sch["sexp"].get<std::string>());
  json r = syncSchematicToPcb(json{{"schematic_path", schPath}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["pcb_path"], dir.file("p.kicad_pcb"));
  EXPECT_EQ(r["synced_components"], 6);  // the two R? are one symbol
  EXPECT_EQ(r["footprints_count"], 6u);
  KiCadDocument doc = readDocument(getFile(dir.file("p.kicad_pcb")));
  ASSERT_EQ(doc.footprints.size(), 6u);
  EXPECT_EQ(doc.footprints[5].x, 10);
  EXPECT_EQ(doc.footprints[5].y, 20);
  EXPECT_EQ(doc.footprints[4].x, 50);
  const KiCadFootprint* r1 = footprintOf(doc, "R1");
  // The footprint has no pad 3: the pin gets none and is reported.
  EXPECT_EQ(padOf(*r1, "3"), nullptr);
  EXPECT_EQ(padOf(*r1, "1")->netName, "VCC");
  EXPECT_EQ(r["pins_without_pads"],
            parse(R"([{"reference": "R1", "pin": "3", "footprint": "Resistor_SMD:R_0603_1608Metric"}])"));
  EXPECT_EQ(footprintOf(doc, "R2")->footprint, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(footprintOf(doc, "#PWR01"), nullptr);
  EXPECT_EQ(r["nets"], sch["nets"]);
  EXPECT_EQ(doc.boardWidth, 60);
}

TEST(SchematicToBoardSync, DryRunReportsAndWritesNothing) {
  TempDir dir("sync-dry");
  const std::string board = dir.file("b.kicad_pcb");
  putFile(board, R"((kicad_pcb (version 20240108) (generator "pcbnew")
    (net 0 "") (net 1 "OLD") (net 2 "GONE")
    (footprint "Old:FP" (layer "F.Cu") (at 1 1) (property "Reference" "R1") (property "Value" "1k")
      (pad "1" smd rect (at 0 0) (size 1 1) (layers "F.Cu") (net 1 "OLD"))
      (pad "2" smd rect (at 1 0) (size 1 1) (layers "F.Cu") (net 1 "OLD")))
    (footprint "X:Y" (layer "F.Cu") (at 5 5) (property "Reference" "Q7") (property "Value" "q"))
    (segment (start 0 0) (end 1 0) (width 0.2) (layer "F.Cu") (net 2))))");
  const std::string before = getFile(board);
  const std::string schFile = dir.file("s.kicad_sch");
  json args = parse(R"({"dry_run": true, "components": [
     {"ref": "R1", "footprint": "New:FP", "pins": [{"number": "1", "net": "VCC"}]},
     {"ref": "C5", "footprint": "Capacitor_SMD:C_0603_1608Metric"}, {"ref": "U?"}]})");
  args["pcb_path"] = board;
  args["file_path"] = schFile;
  json r = syncSchematicToPcb(args);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r.size(), 13u);
  EXPECT_EQ(r["synced"], false);
  EXPECT_EQ(r["ready_to_sync"], false);
  EXPECT_EQ(r["components_to_add"],
            parse(R"([{"reference": "C5", "value": "C5", "footprint": "Capacitor_SMD:C_0603_1608Metric"}])"));
  EXPECT_EQ(r["components_to_remove"], parse(R"([{"reference": "Q7", "value": "q", "footprint": "X:Y"}])"));
  EXPECT_EQ(r["footprint_mismatches"],
            parse(R"([{"reference": "R1", "schematic_footprint": "New:FP", "pcb_footprint": "Old:FP"}])"));
  EXPECT_EQ(r["unannotated_references"], parse(R"(["U?"])"));
  EXPECT_EQ(r["pad_net_deltas"], parse(R"([{"reference": "R1", "pad": "1", "old_net": "OLD", "new_net": "VCC"},
                                           {"reference": "R1", "pad": "2", "old_net": "OLD", "new_net": ""}])"));
  EXPECT_EQ(r["orphaned_tracks"],
            parse(R"([{"layer": "F.Cu", "net": "GONE", "x1": 0.0, "y1": 0.0, "x2": 1.0, "y2": 0.0}])"));
  EXPECT_EQ(getFile(board), before);
  EXPECT_FALSE(fs::exists(schFile));  // the nested schematic edit writes nothing
  EXPECT_FALSE(fs::exists(board + ".bak"));

  // The real sync keeps pad 2's net, keeps Q7, and keeps a backup of the
  // board another program wrote.
  args.erase("dry_run");
  json done = syncSchematicToPcb(args);
  ASSERT_TRUE(done.value("ok", false)) << done.dump();
  EXPECT_FALSE(fs::exists(schFile));
  EXPECT_EQ(getFile(board + ".bak"), before);
  KiCadDocument doc = readDocument(getFile(board));
  const KiCadFootprint* r1 = footprintOf(doc, "R1");
  EXPECT_EQ(r1->footprint, "Old:FP");  // the link changes only with its footprint
  EXPECT_EQ(done["footprint_mismatches"], r["footprint_mismatches"]);
  EXPECT_EQ(padOf(*r1, "1")->netName, "VCC");
  EXPECT_EQ(padOf(*r1, "2")->netName, "OLD");
  EXPECT_NE(footprintOf(doc, "Q7"), nullptr);
  EXPECT_EQ(doc.tracks.size(), 1u);
}

// New footprints land inside the board's outline, on places no footprint of
// the board stands on, not at the page's corner off the board.
TEST(SchematicToBoardSync, NewFootprintsAreRowedInsideTheOutline) {
  TempDir dir("sync-place");
  const std::string board = dir.file("b.kicad_pcb");
  putFile(board, R"((kicad_pcb (version 20240108) (generator "pcbnew")
    (net 0 "")
    (gr_rect (start 120 80) (end 170 120) (layer "Edge.Cuts") (width 0.1))
    (footprint "X:Y" (layer "F.Cu") (at 126 84) (property "Reference" "R1") (property "Value" "1k"))))");
  json args = parse(R"({"components": [{"ref": "R1", "footprint": "X:Y"}, {"ref": "R2"}, {"ref": "C1"}]})");
  args["pcb_path"] = board;
  json r = syncSchematicToPcb(args);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  KiCadDocument doc = readDocument(getFile(board));
  EXPECT_EQ(footprintOf(doc, "R1")->x, 126);  // where it was
  EXPECT_EQ(footprintOf(doc, "R2")->x, 135);
  EXPECT_EQ(footprintOf(doc, "R2")->y, 85);
  EXPECT_EQ(footprintOf(doc, "C1")->x, 145);
  EXPECT_EQ(footprintOf(doc, "C1")->y, 85);
}

// What the sync does to the parts already on the board: a footprint keeps
// its library link when the schematic names another footprint (another
// library's nickname for the same one too) and the answer names it; a
// footprint only the board holds is not proposed for removal; a pad that
// moves to another net takes the tracks and vias of its old net along when
// all the pads they reach move to that net and no zone of the old net covers
// them, and otherwise keeps its net and is answered.
TEST(SchematicToBoardSync, PartsOnTheBoardChangeOnlyAsAsked) {
  TempDir dir("sync-existing");
  const std::string board = dir.file("b.kicad_pcb");
  putFile(board, R"((kicad_pcb (version 20240108) (generator "pcbnew")
    (net 0 "") (net 1 "A") (net 2 "B") (net 3 "C")
    (footprint "Footprints:R_Axial" (layer "F.Cu") (at 10 10) (property "Reference" "R1") (property "Value" "1k")
      (pad "1" thru_hole circle (at 0 0) (size 1.6 1.6) (drill 0.8) (layers "*.Cu" "*.Mask") (net 1 "A"))
      (pad "2" thru_hole circle (at 10 0) (size 1.6 1.6) (drill 0.8) (layers "*.Cu" "*.Mask") (net 2 "B")))
    (footprint "Old:R" (layer "F.Cu") (at 10 30) (property "Reference" "R2") (property "Value" "1k")
      (pad "1" smd rect (at 0 0) (size 1 1) (layers "F.Cu") (net 1 "A"))
      (pad "2" smd rect (at 10 0) (size 1 1) (layers "F.Cu") (net 2 "B")))
    (footprint "Symbol:Logo" (layer "F.Cu") (at 40 40) (attr board_only exclude_from_pos_files exclude_from_bom)
      (property "Reference" "G1") (property "Value" "LOGO"))
    (footprint "X:Y" (layer "F.Cu") (at 50 50) (property "Reference" "Q7") (property "Value" "q"))
    (footprint "Old:R" (layer "F.Cu") (at 60 10) (property "Reference" "R3") (property "Value" "1k")
      (pad "1" smd rect (at 0 0) (size 1 1) (layers "F.Cu") (net 3 "C")))
    (zone (net 3) (net_name "C") (layer "F.Cu") (polygon (pts (xy 55 5) (xy 65 5) (xy 65 15) (xy 55 15))))
    (segment (start 10 10) (end 10 20) (width 0.25) (layer "F.Cu") (net 1))
    (via (at 10 20) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 1))
    (segment (start 10 20) (end 10 30) (width 0.25) (layer "B.Cu") (net 1))
    (segment (start 20 10) (end 20 30) (width 0.25) (layer "F.Cu") (net 2))
    (segment (start 30 10) (end 30 30) (width 0.25) (layer "F.Cu") (net 3))))");
  // R1.1 and R2.1 go from A to N together; R1.2 goes to M but R2.2, which
  // the same track reaches, to K.
  json args = parse(R"({"components": [
      {"ref": "R1", "x": 25.4, "y": 25.4, "footprint": "Resistor_THT:R_Axial", "pins": [{"number": "1", "net": "N"}, {"number": "2", "dx": 2.54, "net": "M"}]},
      {"ref": "R2", "x": 76.2, "y": 25.4, "footprint": "Old:R", "pins": [{"number": "1", "net": "N"}, {"number": "2", "dx": 2.54, "net": "K"}]},
      {"ref": "R3", "x": 127, "y": 25.4, "footprint": "Old:R", "pins": [{"number": "1", "net": "Z"}]}]})");
  args["pcb_path"] = board;
  args["dry_run"] = true;
  json dry = syncSchematicToPcb(args);
  ASSERT_TRUE(dry.value("ok", false)) << dry.dump();
  EXPECT_EQ(dry["components_to_remove"], parse(R"([{"reference": "Q7", "value": "q", "footprint": "X:Y"}])"));
  const json mismatch = parse(R"([{"reference": "R1", "schematic_footprint": "Resistor_THT:R_Axial",
                                    "pcb_footprint": "Footprints:R_Axial"}])");
  EXPECT_EQ(dry["footprint_mismatches"], mismatch);
  const json notMade = parse(R"([
      {"reference": "R1", "pad": "2", "old_net": "B", "new_net": "M",
       "reason": "its tracks reach pads that keep or take another net"},
      {"reference": "R2", "pad": "2", "old_net": "B", "new_net": "K",
       "reason": "its tracks reach pads that keep or take another net"},
      {"reference": "R3", "pad": "1", "old_net": "C", "new_net": "Z", "reason": "a zone of its old net covers it"}])");
  EXPECT_EQ(dry["pad_net_changes_not_made"], notMade);

  args.erase("dry_run");
  json done = syncSchematicToPcb(args);
  ASSERT_TRUE(done.value("ok", false)) << done.dump();
  EXPECT_EQ(done["footprint_mismatches"], mismatch);
  EXPECT_EQ(done["pad_net_changes_not_made"], notMade);
  EXPECT_EQ(done["tracks_and_vias_moved_with_pads"], 3);
  KiCadDocument doc = readDocument(getFile(board));
  const KiCadFootprint* r1 = footprintOf(doc, "R1");
  const KiCadFootprint* r2 = footprintOf(doc, "R2");
  EXPECT_EQ(r1->footprint, "Footprints:R_Axial");
  EXPECT_EQ(padOf(*r1, "1")->netName, "N");
  EXPECT_EQ(padOf(*r2, "1")->netName, "N");
  EXPECT_EQ(padOf(*r1, "2")->netName, "B");
  EXPECT_EQ(padOf(*r2, "2")->netName, "B");
  std::vector<std::string> trackNets;
  for (const KiCadTrack& t : doc.tracks) trackNets.push_back(t.netName);
  EXPECT_EQ(trackNets, (std::vector<std::string>{"N", "N", "B", "C"}));
  ASSERT_EQ(doc.vias.size(), 1u);
  EXPECT_EQ(doc.vias[0].netName, "N");
  EXPECT_EQ(padOf(*footprintOf(doc, "R3"), "1")->netName, "C");
  EXPECT_NE(footprintOf(doc, "G1"), nullptr);
}

// A library footprint in KiCad 9's form: two plated holes, a courtyard, a
// fab text and a 3D model.
const char* kLibraryDip = R"((footprint "DIP-2"
	(version 20241229)
	(generator "kicad-footprint-generator")
	(layer "F.Cu")
	(descr "two holes")
	(property "Reference" "REF**"
		(at 1 -2 0)
		(layer "F.SilkS")
		(effects (font (size 1 1) (thickness 0.15)))
	)
	(property "Value" "DIP-2"
		(at 1 3 0)
		(layer "F.Fab")
		(effects (font (size 1 1) (thickness 0.15)))
	)
	(attr through_hole)
	(fp_rect (start -1.1 -1.1) (end 3.64 1.1) (stroke (width 0.05) (type solid)) (fill no) (layer "F.CrtYd"))
	(fp_text user "${REFERENCE}" (at 1.27 0 0) (layer "F.Fab") (effects (font (size 1 1) (thickness 0.15))))
	(pad "1" thru_hole rect
		(at 0 0)
		(size 1.6 1.6)
		(drill 0.8)
		(layers "*.Cu" "*.Mask")
	)
	(pad "2" thru_hole circle
		(at 2.54 0)
		(size 1.6 1.6)
		(drill 0.8)
		(layers "*.Cu" "*.Mask")
	)
	(model "${KICAD9_3DMODEL_DIR}/Test.3dshapes/DIP-2.step")
)
)";

// New footprints are the library's whole (holes, layers, courtyard, texts,
// model) with the fields pcbnew adds; the built-in ones carry mask and
// paste and a courtyard; a footprint no library has is named, not faked;
// a pin without a pad gets none and is reported.
TEST(SchematicToBoardSync, NewFootprintsComeWholeFromTheLibrary) {
  TempDir dir("sync-library");
  fs::create_directories(dir.path() / "libs" / "Test.pretty");
  putFile((dir.path() / "libs" / "Test.pretty" / "DIP-2.kicad_mod").string(), kLibraryDip);
  LibraryPlaces libraries;
  libraries.footprints = {dir.file("empty"), dir.file("libs")};
  const std::string board = dir.file("b.kicad_pcb");
  json args = parse(R"({"components": [
      {"ref": "U1", "footprint": "Test:DIP-2", "value": "NE", "x": 25.4, "y": 25.4,
       "pins": [{"number": "1", "net": "A", "dx": -5.08}, {"number": "2", "net": "B", "dx": 5.08},
                {"number": "3", "net": "A", "dx": -5.08, "dy": 5.08}]},
      {"ref": "U2", "footprint": "Nope:Gone", "x": 50.8, "y": 25.4},
      {"ref": "R1", "x": 76.2, "y": 25.4, "pins": [{"number": "1", "net": "A", "dx": -5.08}, {"number": "2", "net": "B", "dx": 5.08}]}],
    "set_properties": [{"reference": "U1", "name": "Datasheet", "value": "https://example.com/ne.pdf"},
                       {"reference": "U1", "name": "Description", "value": "Two-pin part"}]})");
  args["pcb_path"] = board;

  json dry = args;
  dry["dry_run"] = true;
  json plan = KiCadSchematicEditor::syncSchematicToPcb(dry, libraries);
  ASSERT_TRUE(plan.value("ok", false)) << plan.dump();
  const json notFound = parse(R"([{"reference": "U2", "value": "U2", "footprint": "Nope:Gone"}])");
  const json padless = parse(R"([{"reference": "U1", "pin": "3", "footprint": "Test:DIP-2"}])");
  EXPECT_EQ(plan["footprint_not_found"], notFound);
  EXPECT_EQ(plan["pins_without_pads"], padless);
  EXPECT_EQ(plan["ready_to_sync"], false);
  EXPECT_FALSE(fs::exists(board));

  json r = KiCadSchematicEditor::syncSchematicToPcb(args, libraries);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["footprint_not_found"], notFound);
  EXPECT_EQ(r["pins_without_pads"], padless);
  const std::string text = getFile(board);
  KiCadDocument doc = readDocument(text);
  EXPECT_EQ(footprintOf(doc, "U2"), nullptr);
  const KiCadFootprint* u1 = footprintOf(doc, "U1");
  ASSERT_NE(u1, nullptr);
  ASSERT_EQ(u1->pads.size(), 2u);
  for (const KiCadPad& pad : u1->pads) {
    EXPECT_EQ(pad.type, "thru_hole");
    EXPECT_EQ(pad.drill, 0.8);
    EXPECT_EQ(pad.layers, "*.Cu");
    EXPECT_EQ(pad.otherLayers, std::vector<std::string>{"*.Mask"});
  }
  EXPECT_EQ(padOf(*u1, "2")->x, 2.54);
  EXPECT_EQ(padOf(*u1, "1")->netName, "A");
  EXPECT_EQ(padOf(*u1, "2")->netName, "B");
  EXPECT_EQ(u1->value, "NE");
  EXPECT_EQ(u1->datasheet, "https://example.com/ne.pdf");
  EXPECT_EQ(u1->description, "Two-pin part");
  for (const char* piece : {"(layer \"F.CrtYd\")", "(fp_text user \"${REFERENCE}\"", "(attr through_hole)",
                            "Test.3dshapes/DIP-2.step", "(descr \"two holes\")"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  EXPECT_EQ(text.find("(version 20241229)"), std::string::npos) << text;  // the library file's own header is gone
  // The built-in part: mask and paste openings, a courtyard, the fields.
  const KiCadFootprint* r1 = footprintOf(doc, "R1");
  ASSERT_NE(r1, nullptr);
  ASSERT_EQ(r1->pads.size(), 2u);
  for (const KiCadPad& pad : r1->pads) EXPECT_EQ(pad.otherLayers, (std::vector<std::string>{"F.Mask", "F.Paste"}));
  EXPECT_NE(text.find("(fp_rect (start -1.5 -0.73) (end 1.5 0.73) (stroke (width 0.05) (type solid)) (fill none) "
                      "(layer \"F.CrtYd\"))"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(property \"Datasheet\" \"\" (at 0 0) (unlocked yes) (layer \"F.Fab\") (hide yes)"),
            std::string::npos)
      << text;

  // The next sync of the board keeps the library footprint whole.
  json again = KiCadSchematicEditor::syncSchematicToPcb(args, libraries);
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  const std::string next = getFile(board);
  EXPECT_NE(next.find("Test.3dshapes/DIP-2.step"), std::string::npos) << next;
  EXPECT_EQ(readDocument(next).footprints.size(), 2u);
}

TEST(SchematicToBoardSync, Failures) {
  TempDir dir("sync-fail");
  EXPECT_EQ(syncSchematicToPcb(json::object()),
            (json{{"ok", false},
                  {"error", "kicad_sync_sch_to_pcb requires 'schematic_path', 'schematic_sexp', or 'components'"}}));
  const std::string missing = dir.file("none.kicad_sch");
  EXPECT_EQ(syncSchematicToPcb(json{{"schematic_path", missing}}),
            (json{{"ok", false}, {"error", "KiCad file not found: " + missing}}));
  json bad = syncSchematicToPcb(json{{"schematic_sexp", "(kicad_sch"}});
  EXPECT_FALSE(bad.value("ok", true));
  putFile(dir.file("foreign.kicad_pcb"), "hello");
  json refused =
      syncSchematicToPcb(json{{"schematic_sexp", "(kicad_sch)"}, {"pcb_path", dir.file("foreign.kicad_pcb")}});
  EXPECT_EQ(refused.value("error", ""),
            "Refusing to overwrite '" + dir.file("foreign.kicad_pcb") + "': not a KiCad board");
  EXPECT_EQ(getFile(dir.file("foreign.kicad_pcb")), "hello");
  // A dry run refuses what the sync refuses: a file that is not a KiCad board,
  // a path without the board extension.
  json dryForeign = syncSchematicToPcb(
      json{{"schematic_sexp", "(kicad_sch)"}, {"pcb_path", dir.file("foreign.kicad_pcb")}, {"dry_run", true}});
  EXPECT_EQ(dryForeign, refused);
  for (bool dry : {false, true}) {
    json ext = syncSchematicToPcb(
        json{{"schematic_sexp", "(kicad_sch)"}, {"pcb_path", dir.file("board.txt")}, {"dry_run", dry}});
    EXPECT_FALSE(ext.value("ok", true)) << ext.dump();
    EXPECT_NE(ext.value("error", "").find(".kicad_pcb"), std::string::npos) << ext.dump();
    EXPECT_FALSE(ext.contains("ready_to_sync"));
    EXPECT_FALSE(fs::exists(dir.file("board.txt")));
  }
  // Only symbols and no path: the board text comes back, nothing is written.
  json text = syncSchematicToPcb(parse(R"({"symbols": [{"ref": "R1"}]})"));
  ASSERT_TRUE(text.value("ok", false));
  EXPECT_EQ(text["pcb_path"], "");
  EXPECT_EQ(readDocument(text["sexp"].get<std::string>()).footprints.size(), 1u);
}

// A board KiCad wrote: what the records do not hold, and the layout.
const char* kForeignBoard =
    "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n"
    "\t(net 0 \"\")\n\t(net 1 \"VCC\")\n"
    "\t(footprint \"Package_SO:SOIC-8\"\n\t\t(layer \"F.Cu\")\n\t\t(at 10 10 90)\n"
    "\t\t(property \"Reference\" \"U1\"\n\t\t\t(at 0 -3 90)\n\t\t\t(layer \"F.SilkS\")\n\t\t)\n"
    "\t\t(property \"Value\" \"LM\"\n\t\t\t(at 0 3 90)\n\t\t\t(layer \"F.Fab\")\n\t\t)\n"
    "\t\t(fp_line\n\t\t\t(start -1 -1)\n\t\t\t(end 1 -1)\n\t\t\t(layer \"F.SilkS\")\n\t\t)\n"
    "\t\t(pad \"1\" smd roundrect\n\t\t\t(at -2.4 -1.905 180)\n\t\t\t(size 1.5 0.6)\n"
    "\t\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n\t\t\t(roundrect_rratio 0.25)\n\t\t\t(net 1 \"VCC\")\n\t\t)\n"
    "\t\t(model \"${KICAD9_3DMODEL_DIR}/x.wrl\"\n\t\t)\n\t)\n"
    "\t(gr_text \"hello\"\n\t\t(at 5 5 0)\n\t\t(layer \"F.SilkS\")\n\t)\n"
    "\t(segment\n\t\t(start 0 0)\n\t\t(end 5 0)\n\t\t(width 0.2)\n\t\t(layer \"F.Cu\")\n\t\t(net 1)\n\t)\n"
    "\t(embedded_fonts no)\n)\n";

// An edit of a file another program wrote answers the inspection of the text
// it wrote (read partly from the tree it edited): the same as reading that
// text afresh (the answer's "sexp", or the written file: an edit's answer
// leaves its text on disk).
void expectInspectionOfWrittenText(const json& answer) {
  const std::string file = answer.value("pcb_path", answer.value("schematic_path", ""));
  ASSERT_TRUE(answer.contains("sexp") || !file.empty());
  json fresh = inspectKicadText(answer.contains("sexp") ? answer["sexp"].get<std::string>() : getFile(file));
  json got = answer;
  for (const char* key : {"sexp", "pcb_path", "schematic_path", "grid_snapped_50mil", "backup_path", "changed"})
    got.erase(key);
  EXPECT_EQ(got, fresh);
}

// A backup of a file another program wrote never replaces a file already at
// the backup's name (the user's own "<name>.bak"): it goes to a free name,
// which the answer gives.
TEST(BoardEditTool, BackupsKeepTheUsersFilesAndAreNamed) {
  TempDir dir("pcb-backup");
  const std::string path = dir.file("b.kicad_pcb");
  putFile(path, kForeignBoard);
  putFile(path + ".bak", "the user's own notes\n");
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path}, {"tracks", parse(R"([{"x1": 1, "y1": 2, "x2": 3, "y2": 2, "net": "GND"}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["backup_path"], path + ".bak.1");
  EXPECT_EQ(getFile(path + ".bak"), "the user's own notes\n");
  EXPECT_EQ(getFile(path + ".bak.1"), kForeignBoard);
  // Further edits of what the bridge wrote (KiCad's generator stays in the
  // file) make no new backup.
  for (int round = 0; round < 12; ++round) {
    r = KiCadSchematicEditor::applyPcbEdits(
        json{{"pcb_path", path},
             {"tracks", json::array({json{{"x1", 1}, {"y1", 3 + round}, {"x2", 3}, {"y2", 3}, {"net", "GND"}}})}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_FALSE(r.contains("backup_path")) << round;
  }
  EXPECT_FALSE(fs::exists(path + ".bak.2"));
  // Our own file is replaced without a backup, and the answer names none.
  const std::string own = dir.file("own.kicad_pcb");
  r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", own}, {"board_outline", {{"width", 10}, {"height", 10}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", own}, {"board_outline", {{"width", 20}, {"height", 10}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_FALSE(r.contains("backup_path"));
  EXPECT_FALSE(fs::exists(own + ".bak"));
}

TEST(BoardEditTool, EditOfAForeignBoardChangesOnlyTheEditedItems) {
  TempDir dir("pcb-foreign");
  const std::string path = dir.file("b.kicad_pcb");
  putFile(path, kForeignBoard);
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path},
           {"placements", parse(R"([{"reference": "U1", "x_mm": 12.5, "y_mm": 10, "rotation_deg": 180}])")},
           {"tracks", parse(R"([{"x1": 1, "y1": 2, "x2": 3, "y2": 2, "net": "GND"}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  std::string expected = kForeignBoard;
  auto change = [&expected](const std::string& from, const std::string& to) {
    auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  // The footprint turns by 90 degrees: its own place and angle, its texts'
  // and its pad's angles; nothing else of it changes.
  change("(at 10 10 90)", "(at 12.5 10 180)");
  change("(at 0 -3 90)", "(at 0 -3 180)");
  change("(at 0 3 90)", "(at 0 3 180)");
  change("(at -2.4 -1.905 180)", "(at -2.4 -1.905 270)");
  // A new net after the last net, a new track at the end, in the writer's form.
  change("\t(net 1 \"VCC\")\n\t(footprint", "\t(net 1 \"VCC\")\n\t(net 2 \"GND\")\n\t(footprint");
  change("\t(embedded_fonts no)\n)\n",
         "\t(embedded_fonts no)\n\t(segment (start 1.0 2.0) (end 3.0 2.0) (width 0.25) (layer \"F.Cu\") (net 2))\n)\n");
  EXPECT_EQ(getFile(path), expected);
  expectInspectionOfWrittenText(r);
  EXPECT_EQ(getFile(path + ".bak"), kForeignBoard);

  // Removing the outline's lines cuts them out with their lines of text.
  const std::string withOutline =
      std::string(kForeignBoard)
          .insert(std::string(kForeignBoard).find("\t(gr_text"),
                  "\t(gr_line\n\t\t(start 0 0)\n\t\t(end 9 0)\n\t\t(layer \"Edge.Cuts\")\n\t)\n");
  putFile(path, withOutline);
  r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path}, {"board_outline", parse(R"([{"x1": 0, "y1": 0, "x2": 0, "y2": 8}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(getFile(path),
            std::string(kForeignBoard)
                .replace(std::string(kForeignBoard).find("\t(embedded_fonts no)\n)\n"), 23,
                         "\t(embedded_fonts no)\n\t(gr_line (start 0.0 0.0) (end 0.0 8.0) (layer \"Edge.Cuts\") "
                         "(width 0.15))\n)\n"));
  expectInspectionOfWrittenText(r);
}

// Every angle of the (at x y angle) elements of a KiCad text; ok is false
// when any number of one is not a finite plain number.
std::vector<double> atAngles(const std::string& text, bool& ok) {
  SexpTree tree;
  std::string error;
  ok = parseSexp(text, tree, error);
  EXPECT_TRUE(ok) << error;
  std::vector<double> angles;
  std::vector<const SexpNode*> stack = {&tree};
  while (!stack.empty()) {
    const SexpNode* n = stack.back();
    stack.pop_back();
    if (!n->isList()) continue;
    if (n->children().size() >= 3 && n->children()[0].text() == "at") {
      for (std::size_t i = 1; i < n->children().size() && i < 4; ++i) {
        const std::string_view word = n->children()[i].text();
        const double v = parseDoubleOr(word, NAN);
        if (!std::isfinite(v) || word.size() > 24) ok = false;
        if (i == 3) angles.push_back(v);
      }
    }
    for (const SexpNode& c : n->children()) stack.push_back(&c);
  }
  return angles;
}

// An angle far outside a turn is written as the same turn within (-360, 360):
// 1e20 degrees once made a board kicad-cli did not finish reading, and 1e308
// was written as "inf", which KiCad refuses.
TEST(BoardEditTool, AnglesAreWrittenWithinOneTurn) {
  TempDir dir("pcb-angles");
  const std::string path = dir.file("b.kicad_pcb");
  putFile(path, kForeignBoard);
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path}, {"placements", parse(R"([{"reference": "U1", "rotation": 1e20},
                               {"reference": "N1", "x": 5, "y": 5, "rotation": 1e308},
                               {"reference": "N2", "x": 9, "y": 5, "rotation_deg": -1e308},
                               {"reference": "N3", "x": 13, "y": 5, "rotation": -450},
                               {"reference": "N4", "x": 17, "y": 5, "rotation": 719.99999999}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  bool ok = false;
  const std::vector<double> angles = atAngles(getFile(path), ok);
  EXPECT_TRUE(ok) << getFile(path);
  for (double a : angles) EXPECT_TRUE(a > -360 && a < 360) << a;
  const KiCadDocument doc = readDocument(getFile(path));
  std::map<std::string, double> rotation;
  for (const KiCadFootprint& fp : doc.footprints) rotation[fp.reference] = fp.rotation;
  EXPECT_NEAR(rotation["U1"], std::fmod(1e20, 360.0), 1e-4);
  EXPECT_NEAR(rotation["N1"], std::fmod(1e308, 360.0), 1e-4);
  EXPECT_NEAR(rotation["N2"], std::fmod(-1e308, 360.0), 1e-4);
  EXPECT_EQ(rotation["N3"], -90);
  EXPECT_EQ(rotation["N4"], 0);

  // Schematic symbols and labels alike.
  const std::string sch = dir.file("s.kicad_sch");
  r = applySchematicEdits(json{{"schematic_path", sch},
                               {"components", parse(R"([{"ref": "R1", "x": 25.4, "y": 25.4, "rotation": 1e300}])")},
                               {"labels", parse(R"([{"name": "A", "x": 50.8, "y": 50.8, "angle": -1e300}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  for (double a : atAngles(getFile(sch), ok)) EXPECT_TRUE(a > -360 && a < 360) << a;
  EXPECT_TRUE(ok) << getFile(sch);
}

const char* kForeignSchematic =
    "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n"
    "\t(uuid \"root-1\")\n\t(paper \"A4\")\n\t(lib_symbols\n\t\t(symbol \"Device:R\"\n\t\t\t(symbol \"R_1_1\"\n"
    "\t\t\t\t(pin passive line\n\t\t\t\t\t(at 0 3.81 270)\n\t\t\t\t\t(length 1.27)\n"
    "\t\t\t\t\t(name \"~\")\n\t\t\t\t\t(number \"1\")\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n"
    "\t(junction\n\t\t(at 50 50)\n\t)\n"
    "\t(global_label \"CLK\"\n\t\t(shape input)\n\t\t(at 20 20 0)\n\t)\n"
    "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 100 100 0)\n\t\t(unit 1)\n"
    "\t\t(property \"Reference\" \"R1\"\n\t\t\t(at 102 98 0)\n\t\t)\n"
    "\t\t(property \"Value\" \"10k\"\n\t\t\t(at 102 102 0)\n\t\t)\n"
    "\t\t(instances\n\t\t\t(project \"demo\"\n\t\t\t\t(path \"/root-1/sheet-2\"\n"
    "\t\t\t\t\t(reference \"R1\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n"
    "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 120 100 0)\n\t\t(unit 1)\n"
    "\t\t(property \"Reference\" \"R2\"\n\t\t\t(at 122 98 0)\n\t\t)\n\t)\n"
    "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n";

TEST(SchematicEditTool, EditOfAForeignSchematicChangesOnlyTheEditedItems) {
  TempDir dir("sch-foreign");
  const std::string path = dir.file("s.kicad_sch");
  putFile(path, kForeignSchematic);
  json r = applySchematicEdits(
      json{{"schematic_path", path},
           {"remove_references", {"R2"}},
           {"set_properties", parse(R"([{"reference": "R1", "name": "Value", "value": "22k"}])")},
           {"labels", parse(R"([{"name": "N1", "x": 10.16, "y": 10.16}])")},
           {"wires", parse(R"([{"x1": 10.16, "y1": 10.16, "x2": 20.32, "y2": 10.16}])")},
           {"components", parse(R"([{"ref": "C1", "lib_id": "Device:C", "x": 50.8, "y": 50.8}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  expectInspectionOfWrittenText(r);
  const std::string text = getFile(path);
  std::string expected = kForeignSchematic;
  expected.replace(expected.find("\"10k\""), 5, "\"22k\"");
  const std::string r2 = "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 120 100 0)";
  const std::size_t r2At = expected.find(r2);
  expected.erase(r2At, expected.find("\t(sheet_instances") - r2At);
  // Without the new items the text is the file with only those changes.
  const std::size_t firstNew = text.find("\t(symbol (lib_id \"Device:C\")");
  const std::size_t entry = text.find("\n\t\t(symbol \"Device:C\"");
  ASSERT_NE(firstNew, std::string::npos) << text;
  ASSERT_NE(entry, std::string::npos) << text;
  std::string withoutNew = text.substr(0, firstNew) + ")\n";
  withoutNew.erase(entry, withoutNew.find("\n    )", entry) + 6 - entry);
  EXPECT_EQ(withoutNew, expected);
  // The new symbol has a library entry and an instance under the sheet's
  // project path; the junction and the global label stay.
  EXPECT_NE(text.find("\t\t(symbol \"Device:C\""), std::string::npos);
  EXPECT_NE(text.find("(project \"demo\" (path \"/root-1/sheet-2\" (reference \"C1\")"), std::string::npos);
  EXPECT_NE(text.find("\t(junction\n\t\t(at 50 50)\n\t)\n"), std::string::npos);
  EXPECT_NE(text.find("\t(label \"N1\" (at 10.16 10.16 0.0))"), std::string::npos);
  EXPECT_NE(text.find("\t(wire (pts (xy 10.16 10.16) (xy 20.32 10.16)))"), std::string::npos);
  EXPECT_EQ(text.find("R2"), std::string::npos);
}

}  // namespace
}  // namespace tesvo
