// The document reader: shape strings, the plain JSON form, target detection
// and the number, layer and field helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/easyeda/converter/easyeda_conversion.h"

namespace tesvo {
namespace {

using json = nlohmann::json;

// Feeds small EasyEDA documents to readEasyEdaDocument and compares the model it fills, before any
// KiCad text exists. Shape strings go through readShapes, which wraps them in a document and calls
// read; plain JSON documents go to read directly. Both hand the reader a fresh EasyEdaConversion
// for each call, so component numbering and the outline extent start anew in each case and no case
// depends on another. Expected lengths are millimetres, with one EasyEDA unit worth 0.254 mm. The
// last test calls the number, layer, split, snap and net helpers themselves, whose rules explain
// many results in the tables above it.
EasyEdaConversion read(const json& doc, const std::string& target = "auto") {
  EasyEdaConversion c;
  readEasyEdaDocument(doc, target, c);
  return c;
}

// The default target is the schematic, not "auto" as in read, so positions of components, wires
// and labels come back snapped to the 1.27 mm grid. Cases that need unsnapped board positions must
// pass "kicad_pcb".
EasyEdaConversion readShapes(const std::vector<std::string>& items, const std::string& target = "kicad_sch") {
  return read(json{{"shape", items}}, target);
}

// Scaled lengths are products with 0.254, which a double need not hold exactly, so they are
// compared within this tolerance. Values that pass through unscaled, such as rotations, are
// compared exactly.
constexpr double kTol = 1e-9;

// A polyline of n points gives n-1 wires, each starting where the previous one ended. Ends are
// scaled and then snapped: 3 units are 0.762 mm, 0.6 of a grid step, so they land on 1.27. Runs of
// spaces and tabs both separate numbers.
TEST(EasyEdaReader, WireItems) {
  struct Case {
    const char* item;
    std::vector<std::vector<double>> wires;  // x1 y1 x2 y2
  } cases[] = {
      {"W~0 0 50 0 50 50", {{0, 0, 12.7, 0}, {12.7, 0, 12.7, 12.7}}},
      {"W~0 0 50", {}},
      {"W~0 0 50 0 50", {{0, 0, 12.7, 0}}},       // a lone last x is dropped
      {"W~0 0 50 0 x 9 9 9", {{0, 0, 12.7, 0}}},  // reading stops at the first non-number
      {"W~ 3  3\t10 10 ~#000", {{1.27, 1.27, 2.54, 2.54}}},
      {"W", {}},
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = readShapes({tc.item});
    // Must be an ASSERT: the loop below indexes c.wires by the expected count and would run past
    // the end of a shorter result.
    ASSERT_EQ(c.wires.size(), tc.wires.size()) << tc.item;
    for (std::size_t i = 0; i < tc.wires.size(); ++i) {
      const EasyEdaWire& w = c.wires[i];
      EXPECT_NEAR(w.x1, tc.wires[i][0], kTol) << tc.item;
      EXPECT_NEAR(w.y1, tc.wires[i][1], kTol) << tc.item;
      EXPECT_NEAR(w.x2, tc.wires[i][2], kTol) << tc.item;
      EXPECT_NEAR(w.y2, tc.wires[i][3], kTol) << tc.item;
      // A wire item gives its wire no net name; the plain JSON form does, through its "net"
      // member.
      EXPECT_EQ(w.net, "") << tc.item;
    }
  }
}

// Counting from 0, the name is field 5, after type, x, y and two more fields. Power is decided
// from the name and is case-sensitive: VCC is a power label, vcc is not. A coordinate that is no
// number reads as 0 without dropping the label, so "abc" gives x 0 while y -10 still becomes
// -2.54.
TEST(EasyEdaReader, NetLabelItems) {
  struct Case {
    const char* item;
    bool added;
    const char* name;
    bool power;
    double x, y;
  } cases[] = {
      {"N~10~10~0~x~+5V", true, "+5V", true, 2.54, 2.54},
      {"N~10~10~0~x~VCC", true, "VCC", true, 2.54, 2.54},
      {"N~10~10~0~x~GND~gge1", true, "GND", true, 2.54, 2.54},
      {"N~10~10~0~x~vcc", true, "vcc", false, 2.54, 2.54},
      {"N~abc~-10~0~x~SDA", true, "SDA", false, 0, -2.54},
      {"N~10~10~0~x~~gge1", false, "", false, 0, 0},  // empty name
      {"N~10~10~0~x~", false, "", false, 0, 0},       // five fields only
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = readShapes({tc.item});
    ASSERT_EQ(c.labels.size(), tc.added ? 1u : 0u) << tc.item;
    if (!tc.added) continue;
    EXPECT_EQ(c.labels[0].name, tc.name);
    EXPECT_EQ(c.labels[0].is_power, tc.power) << tc.item;
    EXPECT_NEAR(c.labels[0].x, tc.x, kTol) << tc.item;
    EXPECT_NEAR(c.labels[0].y, tc.y, kTol) << tc.item;
  }
}

// The reference comes from a T~P text record if there is a full one, then from the attribute list,
// else from a running number: R9 beats R7, and two bare items become U1 and U2. A T~N record
// supplies the value instead. In the attribute list the last of Value and Comment wins, so
// swapping them turns 22k into 10k. Position 11,21 stays 2.794,5.334 for a board but snaps to
// 2.54,5.08 for a schematic. The field after the attributes is the rotation.
TEST(EasyEdaReader, ComponentItems) {
  // A complete designator record: the text, C1, is field 12 counting from 0, so a record cut off
  // after "comment" has no text to offer.
  const std::string t = "T~P~214~120~0~#000080~Arial~~~~~comment~C1~1~start~gge69";
  struct Case {
    std::vector<std::string> items;
    const char* target;
    std::vector<std::string> references;
    const char* value;  // of the last component
    double x, y, rotation;
  } cases[] = {
      {{"LIB~10~20", "LIB~0~0"}, "kicad_sch", {"U1", "U2"}, "Component", 0, 0, 0},
      {{"LIB~10~20~Reference`R7#@$T~P~0~0~0~#000~Arial~~~~~comment~R9~1~start~g"},
       "kicad_sch",
       {"R9"},
       "Component",
       2.54,
       5.08,
       0},
      {{"LIB~10~20~Reference`R7"}, "kicad_pcb", {"R7"}, "Component", 2.54, 5.08, 0},
      {{"LIB~11~21~Value`10k`Comment`22k"}, "kicad_pcb", {"U1"}, "22k", 2.794, 5.334, 0},
      {{"LIB~11~21~Comment`22k`Value`10k~90"}, "kicad_sch", {"U1"}, "10k", 2.54, 5.08, 90},
      {{"LIB~0~0~~~x#@$" + t}, "kicad_sch", {"C1"}, "Component", 0, 0, 0},
      {{"LIB~0~0~spicePre`Q#@$T~N~0~0~0~#000~Arial~~~~~comment~BC547~1~start~g"}, "kicad_sch", {"Q"}, "BC547", 0, 0, 0},
      // A text record with 12 fields is too short; field 5 is a colour.
      {{"LIB~0~0~~#@$T~P~0~0~0~#000~Arial~~~~~comment"}, "kicad_sch", {"U1"}, "Component", 0, 0, 0},
      {{"LIB~0"}, "kicad_sch", {}, "", 0, 0, 0},
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = readShapes(tc.items, tc.target);
    ASSERT_EQ(c.components.size(), tc.references.size()) << tc.items[0];
    for (std::size_t i = 0; i < tc.references.size(); ++i) EXPECT_EQ(c.components[i].reference, tc.references[i]);
    // An item with too few fields yields no component, and back() on an empty vector is undefined.
    if (tc.references.empty()) continue;
    const EasyEdaComponent& last = c.components.back();
    EXPECT_EQ(last.value, tc.value) << tc.items[0];
    EXPECT_NEAR(last.x, tc.x, kTol) << tc.items[0];
    EXPECT_NEAR(last.y, tc.y, kTol) << tc.items[0];
    EXPECT_EQ(last.rotation, tc.rotation) << tc.items[0];
    EXPECT_EQ(last.layer, "F.Cu");
  }
  // package and Footprint fill one slot, Supplier Part and lcsc another, and the later key wins in
  // each: SOT-23 gives way to F2 and C123 to C9. The trailing "odd" is a key without a value and
  // disturbs neither.
  const EasyEdaConversion props =
      readShapes({"LIB~0~0~package`SOT-23`Supplier Part`C123`Footprint`F2`lcsc`C9`odd"}, "kicad_pcb");
  ASSERT_EQ(props.components.size(), 1u);
  EXPECT_EQ(props.components[0].footprint, "F2");
  EXPECT_EQ(props.components[0].lcsc, "C9");
  // The fallback footprint depends on the input form: a shape item gets this SOIC-8, while a plain
  // JSON component without a package gets a 0603 resistor.
  EXPECT_EQ(readShapes({"LIB~0~0"}).components[0].footprint, "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm");
}

TEST(EasyEdaReader, PinAndPadRecords) {
  struct Case {
    const char* records;                         // after "LIB~0~0~"
    std::vector<std::vector<std::string>> pins;  // number, name, x, y
  } cases[] = {
      {"#@$PAD~ELLIPSE~0~0~6~6~11~GND~1~1.8~~0~gge30", {{"1", "GND", "0", "0"}}},
      {"#@$PAD~RECT~10~-4~6~6~1~~2~1.8~~0~g", {{"2", "", "2.54", "-1.016"}}},
      // An empty number after two pins is the third.
      {"#@$PAD~RECT~0~0~6~6~1~A~1~0#@$PAD~RECT~0~0~6~6~1~B~2~0#@$PAD~RECT~0~0~6~6~1~C~~0",
       {{"1", "A", "0", "0"}, {"2", "B", "0", "0"}, {"3", "C", "0", "0"}}},
      {"#@$PAD~RECT~0~0~6~6~1~NET~", {}},  // the empty last field is no field
      // Pins are snapped whatever the target; the name falls back to the number.
      {"#@$P~show~0~4~11~-9~180~gge1", {{"4", "4", "2.54", "-2.54"}}},
      {"#@$P~show~0~~11~-9~180~g~a~b~c~d~e~f~SCL", {{"1", "SCL", "2.54", "-2.54"}}},
      {"#@$P~show~0~4~11#@$X~1~2~3~4~5~6#@$", {}},
  };
  for (const Case& tc : cases) {
    // Running each record for both targets proves that the target does not change pins: a pad
    // keeps its off-grid position even in a schematic.
    for (const char* target : {"kicad_sch", "kicad_pcb"}) {
      const EasyEdaConversion c = readShapes({std::string("LIB~0~0~") + tc.records}, target);
      ASSERT_EQ(c.components.size(), 1u) << tc.records;
      const auto& pins = c.components[0].pins;
      ASSERT_EQ(pins.size(), tc.pins.size()) << tc.records;
      for (std::size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].number, tc.pins[i][0]) << tc.records;
        EXPECT_EQ(pins[i].name, tc.pins[i][1]) << tc.records;
        // The table keeps coordinates as text so that a pin's number, name and position fit in one
        // row of strings.
        EXPECT_NEAR(pins[i].x, std::stod(tc.pins[i][2]), kTol) << tc.records;
        EXPECT_NEAR(pins[i].y, std::stod(tc.pins[i][3]), kTol) << tc.records;
      }
    }
  }
}

// Fields are width, layer, net and points. Items on layers 10, 11 or BoardOutLine add no tracks;
// they widen one bounding box shared by the whole document, so four edges of 100 by 80 units give
// 25.4 by 20.32 mm, and a single point gives no size. Other layers give one track per segment. A
// width of 0.2 units would be 0.0508 mm and is raised to 0.1; a missing width becomes 0.254.
TEST(EasyEdaReader, TrackItems) {
  struct Case {
    std::vector<std::string> items;
    double outlineW, outlineH;
    std::vector<std::vector<double>> tracks;  // x1 y1 x2 y2 width
    const char* layer;
    const char* net;
  } cases[] = {
      {{"TRACK~1~10~~0 0 100 0"}, 25.4, 0, {}, "", ""},
      {{"TRACK~1~10~~0 0 100 0", "TRACK~1~10~~100 0 100 80", "TRACK~1~11~~100 80 0 80", "TRACK~1~10~~0 80 0 0"},
       25.4,
       20.32,
       {},
       "",
       ""},
      {{"TRACK~1~BoardOutLine~~5 5"}, 0, 0, {}, "", ""},
      {{"TRACK~1~1~GND~0 0 10 0 10 10~gge5"},
       0,
       0,
       {{0, 0, 2.54, 0, 0.254}, {2.54, 0, 2.54, 2.54, 0.254}},
       "F.Cu",
       "GND"},
      {{"TRACK~0.2~BottomLayer~~1 1 2 2"}, 0, 0, {{0.254, 0.254, 0.508, 0.508, 0.1}}, "B.Cu", ""},
      {{"TRACK~~3~~0 0 1 0"}, 0, 0, {{0, 0, 0.254, 0, 0.254}}, "F.SilkS", ""},
      {{"TRACK~1~1~N"}, 0, 0, {}, "", ""},  // too few fields
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = readShapes(tc.items, "kicad_pcb");
    EXPECT_NEAR(c.outline_width_mm, tc.outlineW, kTol) << tc.items[0];
    EXPECT_NEAR(c.outline_height_mm, tc.outlineH, kTol) << tc.items[0];
    ASSERT_EQ(c.tracks.size(), tc.tracks.size()) << tc.items[0];
    for (std::size_t i = 0; i < tc.tracks.size(); ++i) {
      const EasyEdaTrack& t = c.tracks[i];
      EXPECT_NEAR(t.x1, tc.tracks[i][0], kTol);
      EXPECT_NEAR(t.y1, tc.tracks[i][1], kTol);
      EXPECT_NEAR(t.x2, tc.tracks[i][2], kTol);
      EXPECT_NEAR(t.y2, tc.tracks[i][3], kTol);
      EXPECT_NEAR(t.width, tc.tracks[i][4], kTol);
      EXPECT_EQ(t.layer, tc.layer);
      EXPECT_EQ(t.net, tc.net);
    }
  }
}

// The field after the net is a hole radius, so it is doubled: 0.8 units give a drill of 0.8 * 2 *
// 0.254 = 0.4064 mm, while the size 3.2 is already a diameter and gives 0.8128. Missing or
// unreadable values fall back to 0.6096 and 0.3048. Readable but small ones are raised to 0.3 and
// 0.15, as size 1 (0.254 mm) shows.
TEST(EasyEdaReader, ViaItems) {
  struct Case {
    const char* item;
    double x, y, size, drill;
    const char* net;
  } cases[] = {
      {"VIA~0~0~3.2~GND~0.8~gge31", 0, 0, 0.8128, 0.4064, "GND"},
      {"VIA~10~20~~~~gge1", 2.54, 5.08, 0.6096, 0.3048, ""},
      {"VIA~0~0~1~N~0.1~g", 0, 0, 0.3, 0.15, "N"},
      {"VIA~0~0~x~N~y~g", 0, 0, 0.6096, 0.3048, "N"},
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = readShapes({tc.item}, "kicad_pcb");
    ASSERT_EQ(c.vias.size(), 1u) << tc.item;
    EXPECT_NEAR(c.vias[0].x, tc.x, kTol) << tc.item;
    EXPECT_NEAR(c.vias[0].y, tc.y, kTol) << tc.item;
    EXPECT_NEAR(c.vias[0].size, tc.size, kTol) << tc.item;
    EXPECT_NEAR(c.vias[0].drill, tc.drill, kTol) << tc.item;
    EXPECT_EQ(c.vias[0].net, tc.net) << tc.item;
  }
  // With no hole field at all the via is dropped; the defaults apply just when the field is
  // present but holds no number.
  EXPECT_TRUE(readShapes({"VIA~0~0~3.2~GND"}, "kicad_pcb").vias.empty());
}

// Item types are case-sensitive, so "w" is no wire, and a known type with too few fields is passed
// over without an error.
TEST(EasyEdaReader, SkipsWhatIsNotAnItem) {
  const EasyEdaConversion c = readShapes({"", "~", "#@$", "X~1~2~3~4~5~6", "w~0 0 10 10", "N~1"}, "kicad_sch");
  EXPECT_TRUE(c.components.empty() && c.wires.empty() && c.labels.empty());
  EXPECT_TRUE(read(json{{"shape", json::array({1, nullptr, json::object()})}}).wires.empty());
  // A bare string under "shape" is not taken as a list of one item.
  EXPECT_TRUE(read(json{{"shape", "W~0 0 10 10"}}).wires.empty());
}

// An explicit target is kept as spelled, even one the writer will refuse. Otherwise the mere
// presence of "tracks" or "board_outline" means a board, whatever its type, even null. After that
// docType decides: inside "head" the integer 3 or the text "4" means a board but 3.0 does not; at
// the top level "pcb" does but 3 does not. A "head" that is an object hides the top-level docType
// even when it holds none.
TEST(EasyEdaReader, TargetDetection) {
  struct Case {
    const char* doc;
    const char* target;
    const char* resolved;
  } cases[] = {
      {R"({"tracks": []})", "auto", "kicad_pcb"},
      {R"({"tracks": 7})", "", "kicad_pcb"},
      {R"({"board_outline": []})", "auto", "kicad_pcb"},
      {R"({"head": {"docType": 3}})", "auto", "kicad_pcb"},
      {R"({"head": {"docType": "4"}})", "auto", "kicad_pcb"},
      {R"({"head": {"docType": -3}})", "auto", "kicad_sch"},
      {R"({"docType": "pcb"})", "auto", "kicad_pcb"},
      {R"({"docType": 3})", "auto", "kicad_sch"},
      {R"({"head": {"docType": 3.0}})", "auto", "kicad_sch"},
      {R"({"head": {"docType": 3.0}, "tracks": null})", "auto", "kicad_pcb"},
      {R"({"head": {}, "docType": "pcb"})", "auto", "kicad_sch"},
      {R"({"head": "x", "docType": "pcb"})", "auto", "kicad_pcb"},
      {R"({})", "auto", "kicad_sch"},
      {R"({"tracks": []})", "kicad_sch", "kicad_sch"},
      {R"({})", "KiCad_Sch", "KiCad_Sch"},
  };
  for (const Case& tc : cases) EXPECT_EQ(read(json::parse(tc.doc), tc.target).format, tc.resolved) << tc.doc;

  // The type check comes before target detection, so a refused document leaves the format unset.
  const EasyEdaConversion notObject = read(json::array({1}));
  EXPECT_EQ(notObject.error, "EasyEDA input must be a JSON object");
  EXPECT_EQ(notObject.format, "");
}

// "units" must be exactly "mm"; "MM" is ignored and 10 is scaled to 2.54. A schematic snaps even
// millimetre input, 10.1 to 10.16, while a board keeps it. A pin uses its own x and y when both
// are numbers, so 110 gives 27.94 despite dx 99. Otherwise dx and dy are added to the component's
// position, 10.16 + 2.54 = 12.7; in the last case the text "x" makes the reader ignore y 2 as
// well.
TEST(EasyEdaReader, PlainComponentsAndPins) {
  struct Case {
    const char* doc;
    const char* target;
    std::vector<double> xyr;                     // component x, y, rotation
    std::vector<std::vector<std::string>> pins;  // number, name, x, y
  } cases[] = {
      {R"({"units": "mm", "components": [{"x": 10.1, "y": 5}]})", "kicad_sch", {10.16, 5.08, 0}, {}},
      {R"({"units": "mm", "components": [{"x": 10.1, "y": 5}]})", "kicad_pcb", {10.1, 5, 0}, {}},
      {R"({"units": "MM", "components": [{"x": 10, "rotation": 45}]})", "kicad_pcb", {2.54, 0, 45}, {}},
      {R"({"units": "mm", "components": [{"x": 10.16, "y": 5.08, "pins": [{"number": "2", "dx": 2.54}]}]})",
       "kicad_sch",
       {10.16, 5.08, 0},
       {{"2", "2", "12.7", "5.08"}}},
      {R"({"units": "mm", "components": [{"x": 10, "pins": [{"dx": 1, "dy": -1, "name": "A"}, 5]}]})",
       "kicad_pcb",
       {10, 0, 0},
       {{"1", "A", "11", "-1"}}},
      {R"({"components": [{"x": 100, "pins": [{"x": 110, "y": 10, "dx": 99}]}]})",
       "kicad_sch",
       {25.4, 0, 0},
       {{"1", "1", "27.94", "2.54"}}},
      // Mistyped members read as absent: "x" as text, "number" as a number.
      {R"({"units": "mm", "components": [{"x": "5", "pins": [{"number": 3, "x": "1", "y": 2, "dx": 1.27}]}]})",
       "kicad_sch",
       {0, 0, 0},
       {{"1", "1", "1.27", "0"}}},
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = read(json::parse(tc.doc), tc.target);
    ASSERT_EQ(c.components.size(), 1u) << tc.doc;
    const EasyEdaComponent& comp = c.components[0];
    EXPECT_NEAR(comp.x, tc.xyr[0], kTol) << tc.doc;
    EXPECT_NEAR(comp.y, tc.xyr[1], kTol) << tc.doc;
    EXPECT_EQ(comp.rotation, tc.xyr[2]) << tc.doc;
    ASSERT_EQ(comp.pins.size(), tc.pins.size()) << tc.doc;
    for (std::size_t i = 0; i < comp.pins.size(); ++i) {
      EXPECT_EQ(comp.pins[i].number, tc.pins[i][0]) << tc.doc;
      EXPECT_EQ(comp.pins[i].name, tc.pins[i][1]) << tc.doc;
      EXPECT_NEAR(comp.pins[i].x, std::stod(tc.pins[i][2]), kTol) << tc.doc;
      EXPECT_NEAR(comp.pins[i].y, std::stod(tc.pins[i][3]), kTol) << tc.doc;
    }
  }
  // Defaults, aliases (the first present wins, even empty) and the layer taken as written.
  const EasyEdaConversion d = read(json::parse(
      R"({"components": [{}, {"designator": "R1", "reference": "", "name": "1k", "package": "P", "layer": "TopLayer",
          "lcsc": "C5"}, 7]})"));
  ASSERT_EQ(d.components.size(), 2u);
  EXPECT_EQ(d.components[0].reference, "U1");
  EXPECT_EQ(d.components[0].value, "Component");
  EXPECT_EQ(d.components[0].footprint, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(d.components[0].layer, "F.Cu");
  // "reference" is looked up before "designator", so R1 is not used, and the component is not
  // numbered U2 either.
  EXPECT_EQ(d.components[1].reference, "");
  EXPECT_EQ(d.components[1].value, "1k");
  EXPECT_EQ(d.components[1].footprint, "P");
  EXPECT_EQ(d.components[1].layer, "TopLayer");
  EXPECT_EQ(d.components[1].lcsc, "C5");
}

// Without "units" positions are scaled, yet widths, sizes and drills are taken as millimetres.
// Their lower limits are smaller than for shape items: 0.05 for a track, 0.2 for a via and 0.1 for
// its drill. An empty object still makes a wire, while a label needs a name or a net. Entries that
// are not objects are skipped.
TEST(EasyEdaReader, PlainWiresLabelsTracksVias) {
  const EasyEdaConversion c = read(json::parse(R"({
    "wires": [{"x1": 10, "y1": 10, "x2": 50, "y2": 10, "net": "SDA"}, {}, "w"],
    "labels": [{"net": "SDA", "x": 100, "y": 100}, {"x": 1}, {"name": "P", "net": "Q", "is_power": true},
               {"name": "R", "is_power": 1}],
    "tracks": [{"x1": 10, "y1": 0, "x2": 20, "y2": 0, "width": 0.01, "layer": "2", "net": "A"},
               {"width_mm": 0.4}, {"width": "0.3", "width_mm": 0.3, "layer": "Edge.Cuts"}],
    "vias": [{"size_mm": 0.8, "size": 0.5, "drill": 0.05}, {"x": 10, "size": 0.1, "drill_mm": 0.4, "net": "A"}],
    "board_outline": {"width": 30, "width_mm": 60, "height": 20}})"));
  EXPECT_EQ(c.format, "kicad_pcb");
  ASSERT_EQ(c.wires.size(), 2u);
  EXPECT_NEAR(c.wires[0].x1, 2.54, kTol);
  EXPECT_NEAR(c.wires[0].x2, 12.7, kTol);
  EXPECT_EQ(c.wires[0].net, "SDA");
  ASSERT_EQ(c.labels.size(), 3u);
  EXPECT_EQ(c.labels[0].name, "SDA");
  EXPECT_NEAR(c.labels[0].x, 25.4, kTol);
  EXPECT_FALSE(c.labels[0].is_power);
  EXPECT_EQ(c.labels[1].name, "P");
  EXPECT_TRUE(c.labels[1].is_power);
  // is_power must be a JSON true; the number 1 does not count.
  EXPECT_FALSE(c.labels[2].is_power);
  ASSERT_EQ(c.tracks.size(), 3u);
  EXPECT_NEAR(c.tracks[0].x1, 2.54, kTol);
  EXPECT_EQ(c.tracks[0].width, 0.05);
  // Track layers go through the EasyEDA layer mapping, unlike the layer of a plain component.
  EXPECT_EQ(c.tracks[0].layer, "B.Cu");
  EXPECT_EQ(c.tracks[1].width, 0.4);
  EXPECT_EQ(c.tracks[1].layer, "F.Cu");
  EXPECT_EQ(c.tracks[2].width, 0.3);  // a text "width" counts as absent
  EXPECT_EQ(c.tracks[2].layer, "Edge.Cuts");
  ASSERT_EQ(c.vias.size(), 2u);
  // Here the plain name "size" wins over "size_mm"; for the board outline it is the reverse, and
  // "width_mm" 60 beats "width" 30.
  EXPECT_EQ(c.vias[0].size, 0.5);
  EXPECT_EQ(c.vias[0].drill, 0.1);
  EXPECT_EQ(c.vias[1].size, 0.2);
  EXPECT_EQ(c.vias[1].drill, 0.4);
  EXPECT_NEAR(c.vias[1].x, 2.54, kTol);
  EXPECT_EQ(c.outline_width_mm, 60);
  EXPECT_EQ(c.outline_height_mm, 20);

  // Shape outline first, then "board_outline" members override per side.
  const EasyEdaConversion o =
      read(json::parse(R"({"shape": ["TRACK~1~10~~0 0 100 40"], "board_outline": {"height": 9}})"));
  // The track spans 25.4 by 10.16 mm; since the object names just a height, 9 replaces 10.16 and
  // the width stays.
  EXPECT_NEAR(o.outline_width_mm, 25.4, kTol);
  EXPECT_EQ(o.outline_height_mm, 9);
  // Sections of the wrong type are skipped.
  const EasyEdaConversion w =
      read(json::parse(R"({"components": {}, "wires": "x", "board_outline": [1], "units": 3})"));
  EXPECT_TRUE(w.components.empty() && w.wires.empty());
  // The reader leaves an unknown outline at 0; the 50 by 40 mm default is applied later, by the
  // board writer.
  EXPECT_EQ(w.outline_width_mm, 0);
}

// The split rule matters most to the tests above: exactly one trailing empty piece is dropped, so
// "a~b~" has two fields but "a~b~~" has three. Item length checks count fields after that drop.
TEST(EasyEdaReader, NumberLayerAndFieldHelpers) {
  struct NumberCase {
    const char* text;
    double expected;
  } numbers[] = {{"12.5mm", 12.5}, {"  -3", -3}, {"+2.5e1", 25}, {"", 7},     {"abc", 7}, {"inf", 7},
                 {"-Infinity", 7}, {"nan", 7},   {"1e999", 7},   {".5", 0.5}, {"1,5", 1}};
  // The longest leading number counts, so "12.5mm" is 12.5 and "1,5" is 1. Text without one,
  // infinities, nan and overflow such as 1e999 return the fallback 7, a value that no readable
  // text in the table produces.
  for (const NumberCase& tc : numbers) EXPECT_EQ(parseConverterDouble(tc.text, 7), tc.expected) << tc.text;

  struct LayerCase {
    const char* in;
    const char* out;
  } layers[] = {{"1", "F.Cu"},           {"TopLayer", "F.Cu"}, {"2", "B.Cu"},
                {"BottomLayer", "B.Cu"}, {"3", "F.SilkS"},     {"B.SilkS", "B.SilkS"},
                {"10", "Edge.Cuts"},     {"11", "Edge.Cuts"},  {"BoardOutLine", "Edge.Cuts"},
                {"toplayer", "F.Cu"},    {"", "F.Cu"},         {"12", "F.Cu"}};
  // Names already in KiCad form, such as B.SilkS, pass unchanged. Anything unknown falls back to
  // F.Cu, which is why "toplayer" maps correctly despite its case and "12" lands there too.
  for (const LayerCase& tc : layers) EXPECT_EQ(kicadLayerForEasyEda(tc.in), tc.out) << tc.in;

  struct SplitCase {
    const char* text;
    std::vector<std::string> pieces;
  } splits[] = {{"a~b~", {"a", "b"}}, {"a~~b", {"a", "", "b"}},  {"~a", {"", "a"}}, {"", {}},
                {"~", {""}},          {"a~b~~", {"a", "b", ""}}, {"abc", {"abc"}}};
  for (const SplitCase& tc : splits) EXPECT_EQ(splitEasyEdaFields(tc.text, '~'), tc.pieces) << tc.text;

  EXPECT_NEAR(easyEdaToSchematicMm(10), 2.54, kTol);
  EXPECT_NEAR(easyEdaToSchematicMm(2.5), 1.27, kTol);  // 0.635 rounds away from zero
  EXPECT_EQ(easyEdaToSchematicMm(-2), 0.0);
  // -2 units are -0.508 mm, which rounds to a negative zero. The comparison above treats -0.0 and
  // 0.0 as equal, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(easyEdaToSchematicMm(-2)));

  // Net 0 is entered beforehand and numbering starts at 1, so looking up the unnamed net uses up
  // no number.
  std::map<std::string, int> table{{"", 0}};
  int next = 1;
  // Numbers follow first use, not the alphabet: B gets 1 before A gets 2. Asking for B again
  // returns 1 and leaves the counter alone, so it ends at 3.
  EXPECT_EQ(netNumberFor("B", table, next), 1);
  EXPECT_EQ(netNumberFor("A", table, next), 2);
  EXPECT_EQ(netNumberFor("B", table, next), 1);
  EXPECT_EQ(netNumberFor("", table, next), 0);
  EXPECT_EQ(next, 3);
}

}  // namespace
}  // namespace tesvo
