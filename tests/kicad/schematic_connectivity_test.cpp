// The nets of small KiCad projects, one joining rule each, as kicad-cli's
// netlist gives them for the same files: points on wires, junctions, pins
// on pins, power names, labels by scope, sheet instances, buses, and the
// guards against endless hierarchies.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge/kicad/project_inspection.h"
#include "kicad/schematic_connectivity.h"
#include "common/call_control.h"
#include "bridge/kicad/inspection_test_support.h"

namespace tesvo {
namespace {

using json = nlohmann::json;

// A resistor (pins 1 and 2 at 3.81 mm above and below its origin) and a
// power symbol (its pin at its origin), as KiCad embeds them.
const char* const kLibrary = R"(
  (lib_symbols
    (symbol "Device:R" (in_bom yes) (on_board yes)
      (property "Reference" "R" (at 0 0 0)) (property "Value" "R" (at 0 0 0))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
        (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))))
    (symbol "power:VCC" (power) (in_bom yes) (on_board yes)
      (property "Reference" "#PWR" (at 0 0 0)) (property "Value" "VCC" (at 0 0 0))
      (symbol "VCC_1_1"
        (pin power_in line (at 0 0 90) (length 0) (hide yes) (name "VCC") (number "1")))))
)";

int uuidCounter = 0;
std::string newUuid() {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++uuidCounter);
  return buf;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A schematic file: its uuid and its items.
struct Sheet {
  std::string uuid = newUuid();
  std::string body;

  // A resistor at (x, y): pin 1 at (x, y - 3.81), pin 2 at (x, y + 3.81).
  // refs: instance path -> reference (the path "/" + root uuid on a root
  // sheet).
  Sheet& resistor(const std::map<std::string, std::string>& refs, double x, double y) {
    return symbol("Device:R", refs, "R", x, y, {"1", "2"});
  }
  Sheet& power(const std::string& path, const std::string& ref, const std::string& name, double x, double y) {
    return symbol("power:VCC", {{path, ref}}, name, x, y, {"1"});
  }
  Sheet& symbol(const std::string& lib, const std::map<std::string, std::string>& refs, const std::string& value,
                double x, double y, const std::vector<std::string>& pins) {
    body += "  (symbol (lib_id \"" + lib + "\") (at " + num(x) + " " + num(y) + " 0) (unit 1) (uuid \"" + newUuid() +
            "\")\n    (property \"Reference\" \"" + refs.begin()->second + "\" (at 0 0 0)) (property \"Value\" \"" +
            value + "\" (at 0 0 0))\n";
    for (const std::string& p : pins) body += "    (pin \"" + p + "\" (uuid \"" + newUuid() + "\"))\n";
    body += "    (instances (project \"t\"";
    for (const auto& [path, ref] : refs) body += " (path \"" + path + "\" (reference \"" + ref + "\") (unit 1))";
    body += ")))\n";
    return *this;
  }
  Sheet& wire(double x1, double y1, double x2, double y2, const char* kind = "wire") {
    body += std::string("  (") + kind + " (pts (xy " + num(x1) + " " + num(y1) + ") (xy " + num(x2) + " " + num(y2) +
            ")) (uuid \"" + newUuid() + "\"))\n";
    return *this;
  }
  Sheet& bus(double x1, double y1, double x2, double y2) { return wire(x1, y1, x2, y2, "bus"); }
  Sheet& label(const std::string& name, double x, double y, const char* kind = "label") {
    body += std::string("  (") + kind + " \"" + name + "\" (at " + num(x) + " " + num(y) + " 0) (uuid \"" + newUuid() +
            "\"))\n";
    return *this;
  }
  Sheet& junction(double x, double y) {
    body += "  (junction (at " + num(x) + " " + num(y) + ") (uuid \"" + newUuid() + "\"))\n";
    return *this;
  }
  Sheet& busEntry(double x, double y, double dx, double dy) {
    body += "  (bus_entry (at " + num(x) + " " + num(y) + ") (size " + num(dx) + " " + num(dy) + ") (uuid \"" +
            newUuid() + "\"))\n";
    return *this;
  }
  // A sheet symbol opening file; pins: name -> position, on the right edge.
  Sheet& sheet(const std::string& sheetUuid, const std::string& name, const std::string& file,
               const std::vector<std::pair<std::string, std::pair<double, double>>>& pins = {}) {
    // KiCad keeps sheet pins on the sheet's edge: the box ends at the first pin.
    double x = 0;
    double y = 0;
    if (!pins.empty()) {
      x = pins[0].second.first - 10;
      y = pins[0].second.second - 5;
    }
    body += "  (sheet (at " + num(x) + " " + num(y) + ") (size 10 10) (uuid \"" + sheetUuid +
            "\")\n    (property \"Sheetname\" \"" + name + "\" (at 0 0 0)) (property \"Sheetfile\" \"" + file +
            "\" (at 0 0 0))\n";
    for (const auto& [pin, at] : pins)
      body += "    (pin \"" + pin + "\" bidirectional (at " + num(at.first) + " " + num(at.second) + " 0) (uuid \"" +
              newUuid() + "\"))\n";
    body += "  )\n";
    return *this;
  }

  std::string text() const {
    return "(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\") (uuid \"" + uuid +
           "\") (paper \"A4\")\n" + kLibrary + body + ")\n";
  }
};

class SchematicConnectivityTest : public testing_support::TempDirTest {
 protected:
  // "R1.2" -> net name of the inspection result.
  static std::map<std::string, std::string> netOfPin(const json& result) {
    std::map<std::string, std::string> out;
    for (const json& net : result["nets"])
      for (const json& node : net["nodes"])
        out[node["ref"].get<std::string>() + "." + node["pin"].get<std::string>()] = net["name"];
    return out;
  }
};

// One sheet holding one case of each rule side by side.
TEST_F(SchematicConnectivityTest, PointsJoinAsInKicad) {
  Sheet s;
  const std::string root = "/" + s.uuid;
  auto r = [&](const std::string& ref, double x, double y) { s.resistor({{root, ref}}, x, y); };
  // A label in the middle of a wire names it (and joins R2 by name); a
  // local name is KiCad's, with its sheet path ("/" on the root sheet).
  r("R1", 50.8, 50.8);
  s.wire(50.8, 54.61, 50.8, 69.85).label("MID", 50.8, 62.23);
  r("R2", 80, 50.8);
  s.label("MID", 80, 54.61);
  // A pin in the middle of a wire is not on it; R3.2 is at R4's wire end.
  s.wire(101.6, 30, 101.6, 80);
  r("R3", 101.6, 50.8);
  r("R4", 120, 50.8);
  s.wire(120, 54.61, 101.6, 54.61);
  // A wire ending on another wire's middle joins it only with a junction.
  r("R5", 160, 50.8);
  s.wire(160, 54.61, 139.7, 54.61).wire(139.7, 30.48, 139.7, 80.01);
  r("R6", 139.7, 26.67);
  r("R7", 200, 50.8);
  s.wire(200, 54.61, 180.34, 54.61).wire(180.34, 30.48, 180.34, 80.01).junction(180.34, 54.61);
  r("R8", 180.34, 26.67);
  // Pins touching pins, no wire.
  r("R9", 220, 50.8);
  r("R10", 220, 58.42);
  // Two power names on one wire are one net, named by the smaller name;
  // elsewhere VCC reaches that net too.
  r("R12", 100, 120);
  s.power(root, "#PWR1", "VCC", 100, 116.19).power(root, "#PWR2", "AAA", 100, 110).wire(100, 116.19, 100, 110);
  r("R14", 130, 120);
  s.power(root, "#PWR3", "VCC", 130, 116.19);
  // A global label outranks a local one whatever the alphabet says.
  r("R13", 150, 120);
  s.label("AAL", 150, 123.81).label("ZZG", 150, 123.81, "global_label");
  const auto path = put("flat/flat.kicad_sch", s.text());
  put("flat/flat.kicad_pro", "{}");

  json result = inspectProject({{"project_path", (dir_ / "flat/flat.kicad_pro").string()}});
  ASSERT_EQ(result["ok"], true) << result.dump().substr(0, 300);
  auto net = netOfPin(result);
  EXPECT_EQ(net["R1.2"], "/MID");
  EXPECT_EQ(net["R2.2"], "/MID");
  EXPECT_NE(net["R3.1"], net["R3.2"]);
  EXPECT_EQ(net["R3.2"], net["R4.2"]);
  EXPECT_NE(net["R5.2"], net["R6.2"]);
  EXPECT_EQ(net["R7.2"], net["R8.2"]);
  EXPECT_EQ(net["R9.2"], net["R10.1"]);
  EXPECT_EQ(net["R12.1"], "AAA");
  EXPECT_EQ(net["R14.1"], "AAA");
  EXPECT_EQ(net["R13.2"], "ZZG");
  // Every pin is in one net; a pin alone gets a net of its own.
  EXPECT_EQ(net.size(), 26u);
  EXPECT_EQ(result["components_count"], 16u);  // 13 resistors and 3 power symbols
}

// A root sheet opening amp.kicad_sch twice (amp1, amp2), each amp opening
// stage.kicad_sch once. Each instance numbers its parts and keeps its own
// local names; hierarchical labels meet their sheet pins; global labels
// meet across the project.
TEST_F(SchematicConnectivityTest, SheetInstancesKeepTheirOwnNames) {
  Sheet root;
  Sheet amp;
  Sheet stage;
  const std::string amp1 = newUuid();
  const std::string amp2 = newUuid();
  const std::string stageUuid = newUuid();
  const std::string rootPath = "/" + root.uuid;
  const std::string p1 = rootPath + "/" + amp1;
  const std::string p2 = rootPath + "/" + amp2;
  // Root: R100.1 wired to amp1's sheet pin IN; R101.2 on the global GCOM.
  root.sheet(amp1, "amp1", "amp.kicad_sch", {{"IN", {40, 20}}})
      .sheet(amp2, "amp2", "amp.kicad_sch", {{"IN", {40, 60}}})
      .resistor({{rootPath, "R100"}}, 20, 23.81)
      .wire(20, 20, 40, 20)
      .resistor({{rootPath, "R101"}}, 80, 80)
      .label("GCOM", 80, 83.81, "global_label");
  // amp: R1 (R2 in amp2) between IN and MID; R3 (R4) between MID and GCOM.
  // The same coordinates as the root's R100 must not join it.
  amp.resistor({{p1, "R1"}, {p2, "R2"}}, 20, 23.81)
      .label("IN", 20, 20, "hierarchical_label")
      .label("MID", 20, 27.62)
      .resistor({{p1, "R3"}, {p2, "R4"}}, 60, 23.81)
      .label("MID", 60, 20)
      .label("GCOM", 60, 27.62, "global_label")
      .sheet(stageUuid, "stage", "stage.kicad_sch");
  // stage: R10 (R11 in amp2's stage) with pin 1 on a local MID of its own.
  stage.resistor({{p1 + "/" + stageUuid, "R10"}, {p2 + "/" + stageUuid, "R11"}}, 20, 23.81).label("MID", 20, 20);
  put("h/h.kicad_sch", root.text());
  put("h/h.kicad_pro", "{}");
  put("h/amp.kicad_sch", amp.text());
  put("h/stage.kicad_sch", stage.text());

  json result = inspectProject({{"project_path", (dir_ / "h/h.kicad_pro").string()}});
  ASSERT_EQ(result["ok"], true) << result.dump().substr(0, 300);
  std::vector<std::string> refs;
  for (const json& c : result["components"]) refs.push_back(c["reference"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"R100", "R101", "R1", "R3", "R10", "R2", "R4", "R11"}));
  auto net = netOfPin(result);
  EXPECT_EQ(net["R100.1"], "/amp1/IN");
  EXPECT_EQ(net["R1.1"], "/amp1/IN");
  EXPECT_EQ(net["R2.1"], "/amp2/IN");
  EXPECT_EQ(net["R1.2"], "/amp1/MID");
  EXPECT_EQ(net["R3.1"], "/amp1/MID");
  EXPECT_EQ(net["R2.2"], "/amp2/MID");
  EXPECT_EQ(net["R4.1"], "/amp2/MID");
  EXPECT_EQ(net["R10.1"], "/amp1/stage/MID");
  EXPECT_EQ(net["R11.1"], "/amp2/stage/MID");
  EXPECT_EQ(net["R3.2"], "GCOM");
  EXPECT_EQ(net["R4.2"], "GCOM");
  EXPECT_EQ(net["R101.2"], "GCOM");
  EXPECT_EQ(net.size(), 16u);

  // The root schematic itself gives the same answer as its project.
  json bySheet = inspectProject({{"schematic_path", (dir_ / "h/h.kicad_sch").string()}});
  EXPECT_EQ(bySheet["nets"], result["nets"]);
  EXPECT_EQ(bySheet["components"], result["components"]);
  // So does the folder: the sheets opened by the root are not projects.
  EXPECT_EQ(inspectProject({{"path", (dir_ / "h").string()}})["nets"], result["nets"]);
}

// A bus D[0..1] on the root carries D0 and D1 into a sheet through a bus
// sheet pin; the sheet's wires leave its bus through bus entries, named by
// member labels. A vector bus label of another name maps members by position.
TEST_F(SchematicConnectivityTest, BusMembersJoinThroughSheetPins) {
  Sheet root;
  Sheet sub;
  const std::string subUuid = newUuid();
  const std::string rootPath = "/" + root.uuid;
  root.sheet(subUuid, "sub", "sub.kicad_sch", {{"D[0..1]", {50, 20}}})
      .bus(30, 20, 50, 20)
      .label("DATA[5..6]", 35, 20)
      .resistor({{rootPath, "R1"}}, 100, 103.81)
      .label("DATA5", 100, 100)
      .resistor({{rootPath, "R2"}}, 120, 103.81)
      .label("DATA6", 120, 100);
  sub.bus(10, 10, 10, 40)
      .label("D[0..1]", 10, 10, "hierarchical_label")
      .busEntry(10, 20, 2.54, 2.54)
      .wire(12.54, 22.54, 20, 22.54)
      .label("D0", 15, 22.54)
      .resistor({{rootPath + "/" + subUuid, "R10"}}, 20, 26.35)
      .busEntry(10, 30, 2.54, 2.54)
      .wire(12.54, 32.54, 40, 32.54)
      .label("D1", 15, 32.54)
      .resistor({{rootPath + "/" + subUuid, "R11"}}, 40, 36.35);
  put("b/b.kicad_sch", root.text());
  put("b/sub.kicad_sch", sub.text());

  json result = inspectProject({{"schematic_path", (dir_ / "b/b.kicad_sch").string()}});
  ASSERT_EQ(result["ok"], true) << result.dump().substr(0, 300);
  auto net = netOfPin(result);
  EXPECT_EQ(net["R1.1"], "/DATA5");
  EXPECT_EQ(net["R10.1"], "/DATA5");
  EXPECT_EQ(net["R2.1"], "/DATA6");
  EXPECT_EQ(net["R11.1"], "/DATA6");

  // Members as KiCad names them.
  const SchBusAliases aliases{{"PAIR", {"P", "N"}}};
  EXPECT_EQ(busMemberNames("D[0..2]", aliases), (std::vector<std::string>{"D0", "D1", "D2"}));
  EXPECT_EQ(busMemberNames("A[3..2]", aliases), (std::vector<std::string>{"A3", "A2"}));
  EXPECT_EQ(busMemberNames("I2C{SDA, SCL}", aliases), (std::vector<std::string>{"I2C.SDA", "I2C.SCL"}));
  EXPECT_EQ(busMemberNames("{PAIR X[0..1]}", aliases), (std::vector<std::string>{"P", "N", "X0", "X1"}));
  EXPECT_EQ(busMemberNames("CLK{PAIR}", aliases), (std::vector<std::string>{"CLK.P", "CLK.N"}));
  EXPECT_EQ(busMemberNames("SWD{~{RESET} IO}", aliases), (std::vector<std::string>{"SWD.RESET", "SWD.IO"}));
  EXPECT_TRUE(busMemberNames("~{RESET}", aliases).empty());
  EXPECT_TRUE(busMemberNames("VPP{slash}MCLR", aliases).empty());
}

// Hierarchies that never end are refused, not followed.
TEST_F(SchematicConnectivityTest, EndlessHierarchiesAreRefused) {
  Sheet self;
  self.sheet(newUuid(), "again", "self.kicad_sch");
  put("s/self.kicad_sch", self.text());
  json r = inspectProject({{"schematic_path", (dir_ / "s/self.kicad_sch").string()}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("opens itself"), std::string::npos) << r;

  Sheet a;
  Sheet b;
  a.sheet(newUuid(), "b", "b.kicad_sch");
  b.sheet(newUuid(), "a", "a.kicad_sch");
  put("c/a.kicad_sch", a.text());
  put("c/b.kicad_sch", b.text());
  r = inspectProject({{"schematic_path", (dir_ / "c/a.kicad_sch").string()}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("opens itself"), std::string::npos) << r;

  // 1 + 100 + 100 * 100 instances: over the limit of 10,000.
  Sheet top;
  Sheet mid;
  Sheet leaf;
  for (int i = 0; i < 100; ++i) {
    top.sheet(newUuid(), "m" + std::to_string(i), "mid.kicad_sch");
    mid.sheet(newUuid(), "l" + std::to_string(i), "leaf.kicad_sch");
  }
  put("w/top.kicad_sch", top.text());
  put("w/mid.kicad_sch", mid.text());
  put("w/leaf.kicad_sch", leaf.text());
  r = inspectProject({{"schematic_path", (dir_ / "w/top.kicad_sch").string()}});
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "KiCad schematic opens more than 10000 sheet instances"}}));

  // A small sheet of 2,600 records opened by 100 tiny sheet entries: well
  // within the instance limit, but 260,000 records in all.
  Sheet many;
  Sheet big;
  for (int i = 0; i < 100; ++i) many.sheet(newUuid(), "b" + std::to_string(i), "big.kicad_sch");
  for (int i = 0; i < 2600; ++i) big.junction(i * 1.27, 0);
  put("h/many.kicad_sch", many.text());
  put("h/big.kicad_sch", big.text());
  r = inspectProject({{"schematic_path", (dir_ / "h/many.kicad_sch").string()}});
  EXPECT_EQ(r, (json{{"ok", false},
                     {"error",
                      "KiCad schematic hierarchy too large: its sheet instances hold more than 250000 "
                      "items in all"}}));

  // Symbols weigh most: 20 resistors opened 8 times pass a 1 MiB call
  // limit at the seventh instance, and are read in full under the default.
  Sheet eight;
  Sheet parts;
  for (int i = 0; i < 8; ++i) eight.sheet(newUuid(), "p" + std::to_string(i), "parts.kicad_sch");
  for (int i = 0; i < 20; ++i) parts.resistor({{"/x", "R" + std::to_string(i + 1)}}, 10 + i * 5.08, 20);
  put("m/eight.kicad_sch", eight.text());
  put("m/parts.kicad_sch", parts.text());
  const json args{{"schematic_path", (dir_ / "m/eight.kicad_sch").string()}};
  EXPECT_EQ(inspectProject(args).value("ok", false), true);
  CallControl tight(std::uint64_t{1} << 20);
  const CallScope scope(&tight);
  r = inspectProject(args);
  EXPECT_EQ(r, (json{{"ok", false},
                     {"error",
                      "KiCad schematic hierarchy of 7 sheet instances needs about 2 MiB of working memory, "
                      "more than the per-call limit of 1 MiB"}}));
}

}  // namespace
}  // namespace tesvo
