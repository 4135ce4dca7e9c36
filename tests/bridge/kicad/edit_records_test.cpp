/*
 * Feeds small JSON edit requests and S-expression routing sessions to the KiCad bridge and
 * compares the records, net codes and error texts that come back. The schematic tests edit vectors
 * in place, so a later item or call sees what an earlier one left. The board tests share a pair of
 * net tables, name by code and code by name, which must go through prepareNetTables before
 * BoardNetCodes hands out new codes from them. Session import runs on the same tables and appends
 * tracks to the board. Inputs mix valid items with wrong types and missing keys, to pin down which
 * are skipped, which take a default and which fail the whole request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/kicad/board_edit_request.h"
#include "kicad/board_net_codes.h"
#include "bridge/kicad/edit_args.h"
#include "bridge/kicad/schematic_edit_records.h"
#include "kicad/specctra_session.h"

namespace tesvo {
namespace {

// Malformed text makes json::parse throw, so a typo in a fixture fails its test instead of giving
// an empty value.
json parse(const char* text) { return json::parse(text); }

// An empty object is still a component and takes the defaults, while the number and the string
// beside it are skipped without an error.
TEST(SchematicEditRecords, EmptyComponentItemTakesEveryDefault) {
  std::vector<SchComponent> components;
  parseComponentEdits(components, parse(R"([{}, 7, "x"])"));
  // ASSERT rather than EXPECT, because the indexing below would run out of range if the count were
  // wrong.
  ASSERT_EQ(components.size(), 1u);
  const SchComponent& c = components[0];
  EXPECT_EQ(c.reference, "U1");
  EXPECT_EQ(c.value, "U1");
  EXPECT_EQ(c.lib_id, "Device:R");
  EXPECT_EQ(c.footprint, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(c.lcsc, "");
  EXPECT_DOUBLE_EQ(c.x, 25.4);
  EXPECT_DOUBLE_EQ(c.y, 25.4);
  EXPECT_EQ(c.rotation, 0);
  // The default pins must be the ones the built-in symbol gives at the component's own position,
  // so the expected list is computed at the same 25.4, 25.4.
  std::vector<SchPin> builtin = builtinSymbolPins("Device:R", 25.4, 25.4);
  ASSERT_EQ(c.pins.size(), builtin.size());
  for (std::size_t i = 0; i < builtin.size(); ++i) {
    EXPECT_EQ(c.pins[i].number, builtin[i].number);
    EXPECT_DOUBLE_EQ(c.pins[i].x, builtin[i].x);
  }
}

// Where both spellings of a key are given, "reference" wins over "ref" and "rotation" over
// "angle". Positions snap to a 1.27 mm grid.
TEST(SchematicEditRecords, KeyAliasesAndSnapping) {
  std::vector<SchComponent> components;
  parseComponentEdits(components, parse(R"([
    {"ref": "R5"},
    {"reference": "R6", "ref": "R5", "rotation": 90, "angle": 180},
    {"ref": "R7", "angle": 180, "x": 10.0, "y": -0.635, "symbol": "Device:C",
     "pins": [{"dx": 2.54}, {"x": 3.0, "number": "2", "name": "B", "type": "input", "net": "N1"},
              {"x": 3.1, "y": 6.2, "number": "3"}, "skip"]}
  ])"));
  ASSERT_EQ(components.size(), 3u);
  // With no "value" given, the reference serves as the value.
  EXPECT_EQ(components[0].value, "R5");
  EXPECT_EQ(components[1].reference, "R6");
  EXPECT_EQ(components[1].rotation, 90);
  const SchComponent& r7 = components[2];
  EXPECT_EQ(r7.rotation, 180);
  EXPECT_EQ(r7.lib_id, "Device:C");
  // 10.0 / 1.27 is about 7.87, which rounds to 8 steps, or 10.16.
  EXPECT_NEAR(r7.x, 10.16, 1e-9);
  // -0.635 is exactly half a step; halves round away from zero, giving -1.27 and not 0.
  EXPECT_NEAR(r7.y, -1.27, 1e-9);
  ASSERT_EQ(r7.pins.size(), 3u);
  EXPECT_EQ(r7.pins[0].number, "1");
  EXPECT_EQ(r7.pins[0].name, "1");
  EXPECT_EQ(r7.pins[0].type, "passive");
  // A relative pin starts from the snapped origin: 10.16 + 2.54 = 12.7. Its missing "dy" counts as
  // 0, so y stays that of the component.
  EXPECT_NEAR(r7.pins[0].x, 12.7, 1e-9);
  EXPECT_NEAR(r7.pins[0].y, -1.27, 1e-9);
  // "x" without "y" is placed relatively, dx -2.54 by default.
  EXPECT_NEAR(r7.pins[1].x, 7.62, 1e-9);
  EXPECT_EQ(r7.pins[1].name, "B");
  EXPECT_EQ(r7.pins[1].type, "input");
  EXPECT_EQ(r7.pins[1].net, "N1");
  // With both "x" and "y" the pin is absolute and snaps by itself: 3.1 goes to 2 steps (2.54) and
  // 6.2 to 5 steps (6.35), whatever the component's origin.
  EXPECT_NEAR(r7.pins[2].x, 2.54, 1e-9);
  EXPECT_NEAR(r7.pins[2].y, 6.35, 1e-9);
}

// A space or parenthesis would end a bare token in an S-expression, so a pin type holding one
// falls back to "passive". An empty string and a non-string value fall back the same way.
TEST(SchematicEditRecords, PinTypeMustBeAPlainToken) {
  std::vector<SchComponent> components;
  parseComponentEdits(components, parse(R"([{"pins": [
    {"number": "1", "type": "power_in"}, {"number": "2", "type": "passive) (wire (pts"},
    {"number": "3", "type": ""}, {"number": "4", "type": "tri_state"}, {"number": "5", "type": 3}]}])"));
  ASSERT_EQ(components[0].pins.size(), 5u);
  EXPECT_EQ(components[0].pins[0].type, "power_in");
  EXPECT_EQ(components[0].pins[1].type, "passive");
  EXPECT_EQ(components[0].pins[2].type, "passive");
  EXPECT_EQ(components[0].pins[3].type, "tri_state");
  EXPECT_EQ(components[0].pins[4].type, "passive");
  // Underscores, dots, hyphens and digits are all part of a plain token; spaces, quotes and the
  // empty string are not.
  EXPECT_TRUE(isPlainKicadToken("np_thru_hole"));
  EXPECT_TRUE(isPlainKicadToken("roundrect.1-2"));
  EXPECT_FALSE(isPlainKicadToken("a b"));
  EXPECT_FALSE(isPlainKicadToken("\"x\""));
  EXPECT_FALSE(isPlainKicadToken(""));
}

// An item whose reference already exists updates the first match at its index; an unknown
// reference is appended.
TEST(SchematicEditRecords, ReplacesInPlaceWithNewFields) {
  std::vector<SchComponent> components(3);
  components[0].reference = "C1";
  components[1].reference = "R1";
  components[1].properties["MPN"] = "X";
  components[2].reference = "R1";  // a second R1 is never touched
  components[2].value = "second";
  parseComponentEdits(components, parse(R"([{"ref": "R1", "value": "10k", "pins": [{"number": "9"}]},
                                            {"ref": "U9"}, {"ref": "U9", "value": "later"}])"));
  // Three components plus one: the second U9 item finds the U9 appended by the item before it and
  // updates that one, hence "later" below.
  ASSERT_EQ(components.size(), 4u);
  EXPECT_EQ(components[1].value, "10k");
  // What the item does not give stays.
  EXPECT_EQ(components[1].properties, (std::map<std::string, std::string>{{"MPN", "X"}}));
  // A given "pins" list replaces the pins rather than adding to them.
  ASSERT_EQ(components[1].pins.size(), 1u);
  EXPECT_EQ(components[1].pins[0].number, "9");
  EXPECT_EQ(components[2].value, "second");
  EXPECT_EQ(components[3].value, "later");
}

// The last argument of parseLabelEdits is the default for isPower, which an item's own "is_power"
// overrides in either direction.
TEST(SchematicEditRecords, LabelsAndWires) {
  std::vector<SchLabel> labels;
  parseLabelEdits(labels, parse(R"([{"net": "GND"}, {"name": "A", "net": "B", "x": 1.0, "angle": 45},
                                     {"x": 3}, {"name": "P", "is_power": false}])"),
                  true);
  parseLabelEdits(labels, parse(R"([{"name": "L"}, {"name": "Q", "is_power": true}, {"name": "L"}])"), false);
  // Three from the first call, where {"x": 3} has neither name nor net and is dropped, and three
  // from the second. Labels are appended without looking for duplicates, so both "L" entries stay.
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(labels[0].name, "GND");
  EXPECT_TRUE(labels[0].isPower);
  // "name" wins over "net" when both are given.
  EXPECT_EQ(labels[1].name, "A");
  EXPECT_NEAR(labels[1].x, 1.27, 1e-9);
  EXPECT_EQ(labels[1].angle, 45);
  EXPECT_FALSE(labels[2].isPower);
  EXPECT_FALSE(labels[3].isPower);
  EXPECT_TRUE(labels[4].isPower);
  EXPECT_EQ(labels[5].name, "L");

  std::vector<SchWire> wires;
  parseWireEdits(wires, parse(R"([{"x1": 0.6, "y1": 0.6, "x2": 1.9, "y2": 0.0, "net": "N"}, {}, {"x1": -0.635}])"));
  // The empty item is kept as a wire with all its ends at 0, unlike a label without a name.
  ASSERT_EQ(wires.size(), 3u);
  // 0.6 is less than half of a 1.27 step and snaps to 0; 1.9 is just under one and a half steps
  // and snaps to 1.27.
  EXPECT_EQ(wires[0].x1, 0);
  EXPECT_EQ(wires[0].y1, 0);
  EXPECT_NEAR(wires[0].x2, 1.27, 1e-9);
  EXPECT_EQ(wires[0].label, "N");
  EXPECT_EQ(wires[1].x2, 0);
  EXPECT_NEAR(wires[2].x1, -1.27, 1e-9);
}

// A pin is addressed as "reference.pin", where the part after the dot may be a pin number or a pin
// name.
TEST(SchematicEditRecords, FindPinPosition) {
  std::vector<SchComponent> components(3);
  components[0].reference = "U1";
  components[0].pins = {SchPin{"1", "VCC", "power_in", 1.0, 2.0, ""}};
  components[1].reference = "U1";
  components[1].pins = {SchPin{"3", "OUT", "output", 5.08, 7.62, ""}, SchPin{"4", "3", "output", 9, 9, ""}};
  components[2].reference = "";
  components[2].pins = {SchPin{"3", "x", "passive", 2.54, 2.54, ""}};
  double x = -1, y = -1;
  // The first U1 has no pin 3, so the search must go on to the second component of that name.
  // There the pin numbered "3" is taken, not the later one merely named "3".
  EXPECT_TRUE(findPinPosition(components, "U1.3", x, y));
  EXPECT_DOUBLE_EQ(x, 5.08);
  EXPECT_DOUBLE_EQ(y, 7.62);
  EXPECT_TRUE(findPinPosition(components, "U1.VCC", x, y));
  EXPECT_DOUBLE_EQ(x, 1.0);  // where the pin is, off the grid too
  EXPECT_DOUBLE_EQ(y, 2.0);
  EXPECT_TRUE(findPinPosition(components, ".3", x, y));  // the empty reference
  EXPECT_DOUBLE_EQ(x, 2.54);
  x = y = -1;
  // No dot, an unknown pin and an unknown reference all fail.
  EXPECT_FALSE(findPinPosition(components, "U1", x, y));
  EXPECT_FALSE(findPinPosition(components, "U1.9", x, y));
  EXPECT_FALSE(findPinPosition(components, "U2.1", x, y));
  // A failed lookup leaves the output coordinate as the caller set it.
  EXPECT_EQ(x, -1);
}

// A board with one net, VCC at code 7, entered in both tables since they have to agree. The
// constructor fills them before calling prepareNetTables, because the next free code is derived
// from their contents.
struct Board {
  NetNameTable names;
  NetCodeTable codes;
  std::int32_t next = 0;
  std::vector<KiCadTrack> tracks;
  Board() {
    names[7] = "VCC";
    codes["VCC"] = 7;
    next = prepareNetTables(names, codes);
  }
};

// Numbers are checked by key through nested objects and arrays, and the error names the full path
// to the offending value.
TEST(EditNumbers, OnlyFiniteSaneLengthsPass) {
  // JSON text has no form for infinity or NaN, so these cases are built from values instead of
  // being parsed.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json args;
    // The limit itself passes (-10000.0) while 10000.5 does not. A top-level "timeout_ms" of
    // 600000 is accepted, but the same key inside another object is held to the length limit. A
    // negative offset such as "dx" is fine; a negative "size" or "clearance_mm" is not.
    std::string error;  // "" : accepted
  };
  // clang-format off
  const std::vector<Case> cases = {
      {json{{"tracks", json::array({json{{"x1", -10000.0}, {"width", 0.0}}})}}, ""},
      {json{{"timeout_ms", 600000}, {"rotation", 90}}, ""},
      {json{{"vias", json::array({json{{"x", std::nan("")}}})}}, "'vias[0].x' must be a finite number"},
      {json{{"board_outline", json{{"height_mm", inf}}}}, "'board_outline.height_mm' must be a finite number"},
      {json{{"zones", json::array({json{{"points", json::array({json{{"x", 1}}, json{{"y", 10000.5}}})}}})}},
       "'zones[0].points[1].y' is out of range (10000.5): at most 10000 mm in magnitude"},
      {json{{"zones", json::array({json{{"clearance_mm", -0.1}}})}}, "'zones[0].clearance_mm' must not be negative (-0.1)"},
      {json{{"symbols", json::array({json{{"pins", json::array({json{{"dx", -2.54}}})}}})}}, ""},
      {json{{"a", -1}, {"tracks", json::array({json{{"size", -1}}})}}, "'tracks[0].size' must not be negative (-1)"},
      {json{{"nested", json{{"timeout_ms", 1e9}}}}, "'nested.timeout_ms' is out of range (1e+09): at most 10000 mm in magnitude"},
      // Angles are degrees, not lengths: any finite value.
      {json{{"placements", json::array({json{{"rotation", 36000}, {"rotation_deg", -7.2e5}}})}}, ""},
      {json{{"labels", json::array({json{{"angle", 1e300}}})}, {"symbols", json::array({json{{"rotation", -450}}})}}, ""},
      {json{{"placements", json::array({json{{"rotation", inf}}})}}, "'placements[0].rotation' must be a finite number"},
      {json{{"placements", json::array({json{{"x", 36000}, {"rotation", 36000}}})}},
       "'placements[0].x' is out of range (36000): at most 10000 mm in magnitude"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Starts non-empty so that an accepted case also proves the validator clears an old message.
    std::string error = "stale";
    EXPECT_EQ(edit_args::validateEditNumbers(c.args, error), c.error.empty()) << c.args.dump();
    EXPECT_EQ(error, c.error) << c.args.dump();
  }
}

// Codes continue from the highest in use, 7 here, so the first new net gets 8. Code 0 is kept for
// the empty name, meaning no net.
TEST(BoardNetCodes, HandsOutCodesAfterTheHighest) {
  Board b;
  EXPECT_EQ(b.next, 8);
  EXPECT_EQ(b.names.at(0), "");
  BoardNetCodes nets(b.names, b.codes, b.next);
  EXPECT_EQ(nets.netCodeFor("GND"), 8);
  // Names are case-sensitive: "gnd" is a new net, while asking for "GND" again returns its
  // existing code.
  EXPECT_EQ(nets.netCodeFor("gnd"), 9);
  EXPECT_EQ(nets.netCodeFor("GND"), 8);
  EXPECT_EQ(nets.netCodeFor("VCC"), 7);
  EXPECT_EQ(nets.netCodeFor(""), 0);
  // Two new names moved the counter from 8 to 10. The board's own field changes, so a later
  // BoardNetCodes on the same board carries on from there.
  EXPECT_EQ(b.next, 10);
  EXPECT_EQ(b.names.at(9), "gnd");
  NetNameTable empty;
  NetCodeTable emptyCodes;
  // Even with no nets the first code is 1, because 0 is taken by the empty name.
  EXPECT_EQ(prepareNetTables(empty, emptyCodes), 1);
}

// With the largest int32 in use, highest plus one would overflow. Codes then come from the gaps:
// 1, 2 and 4 are taken, so new nets get 3, 5 and 6.
TEST(BoardNetCodes, TheLargestCodeInUseLeavesTheLowestFreeOnes) {
  NetNameTable names{{1, "A"}, {2, "B"}, {4, "D"}, {std::numeric_limits<std::int32_t>::max(), "BIG"}};
  NetCodeTable codes;
  for (const auto& [code, name] : names) codes[name] = code;
  std::int32_t next = prepareNetTables(names, codes);
  BoardNetCodes nets(names, codes, next);
  EXPECT_EQ(nets.netCodeFor("N1"), 3);
  EXPECT_EQ(nets.netCodeFor("N2"), 5);
  EXPECT_EQ(nets.netCodeFor("N1"), 3);
  EXPECT_EQ(nets.netCodeFor("N3"), 6);
  EXPECT_EQ(names.at(std::numeric_limits<std::int32_t>::max()), "BIG");
  EXPECT_EQ(codes.at("BIG"), std::numeric_limits<std::int32_t>::max());
  // Equal sizes show the two tables still pair up, with no name or code overwritten by the new
  // entries.
  EXPECT_EQ(names.size(), codes.size());
  EXPECT_EQ(nets.error(), "");
}

// "pin_nets" is applied first and the "pins" list after it, so the list wins where both name a
// pin.
TEST(BoardNetCodes, AssignPinNets) {
  Board b;
  BoardNetCodes nets(b.names, b.codes, b.next);
  KiCadFootprint fp;
  for (const char* n : {"1", "1", "2", "3"}) {
    KiCadPad pad;
    pad.number = n;
    pad.netName = "OLD";
    pad.net = 5;
    fp.pads.push_back(pad);
  }
  // Pad 1 goes to GND and then to VCC. The number 4 is no net name, so pad 2 gets its net from the
  // list. For pad 3 neither the empty string nor the entry without a net clears what it had.
  assignPinNets(parse(R"({"pin_nets": {"1": "GND", "2": 4, "3": "", "9": "NOPAD"},
                          "pins": [{"number": "1", "net": "VCC"}, {"pin": "2", "net": "SIG"}, {"pin": "3"}, 5]})"),
                fp, nets);
  EXPECT_EQ(fp.pads[0].netName, "VCC");
  EXPECT_EQ(fp.pads[0].net, 7);
  EXPECT_EQ(fp.pads[1].netName, "VCC");  // both halves of a split pad
  EXPECT_EQ(fp.pads[2].netName, "SIG");
  EXPECT_EQ(fp.pads[3].netName, "OLD");
  EXPECT_EQ(fp.pads[3].net, 5);
  EXPECT_EQ(b.codes.count("NOPAD"), 0u);  // no pad: no net registered
  // GND keeps code 8 although VCC replaced it on the pads, which is why SIG gets 9.
  EXPECT_EQ(b.codes.at("GND"), 8);
  EXPECT_EQ(b.codes.at("SIG"), 9);
  assignPinNets(parse("[1]"), fp, nets);  // not an object: nothing
  EXPECT_EQ(fp.pads[0].netName, "VCC");
}

// The board edit's arguments are read once into records that name where
// each came from; the side of a placement is checked there.
TEST(BoardEditRequest, ReadsEachListOnceWithItsPlace) {
  BoardEditRequest request;
  std::string error;
  ASSERT_TRUE(readBoardEditRequest(parse(R"({"pcb_path": "b.kicad_pcb",
      "tracks": [{"x1": 1, "x1_mm": 2, "y1": 3, "layer": "B.Cu", "net": "A"}, 5],
      "add_tracks": [{"x2": 4, "width": 0.3}],
      "vias": [7, {"x_mm": 1, "size": 0.8}],
      "placements": [{"x": 1}, {"ref": "R1", "x": "a", "layer": "B.Cu", "pin_nets": {"2": "N"}}],
      "footprints": [{"reference": "R2", "pads": [{"type": "smd) (x", "layer": 3}, 4]}],
      "copper_pours": [{"layer": "In1.Cu", "width_mm": 5}],
      "board_outline": {"width": 30, "width_mm": 40, "height": "x"}})"),
                                   request, error))
      << error;
  EXPECT_EQ(request.path, "b.kicad_pcb");
  ASSERT_EQ(request.tracks.size(), 2u);
  EXPECT_EQ(request.tracks[0].source, "tracks[0]");
  EXPECT_EQ(request.tracks[0].x1, 2);  // the "_mm" key first
  EXPECT_EQ(request.tracks[0].y1, 3);
  EXPECT_TRUE(request.tracks[0].layerGiven);
  EXPECT_EQ(request.tracks[1].source, "add_tracks[0]");
  EXPECT_EQ(request.tracks[1].width, 0.3);
  EXPECT_EQ(request.tracks[1].layer, "F.Cu");
  EXPECT_FALSE(request.tracks[1].layerGiven);
  ASSERT_EQ(request.vias.size(), 1u);
  // The index is the place in the request's own array: the skipped 7 still counts, so an error can
  // point at the item the caller wrote.
  EXPECT_EQ(request.vias[0].source, "vias[1]");
  EXPECT_EQ(request.vias[0].size, 0.8);
  EXPECT_EQ(request.vias[0].drill, 0.3);
  ASSERT_EQ(request.placements.size(), 2u);  // the one without a reference is left out
  const PlacementEdit& r1 = request.placements[0];
  EXPECT_EQ(r1.source, "placements[1]");
  EXPECT_EQ(r1.x, 0.0);  // given, but not a number
  EXPECT_FALSE(r1.y.has_value());
  EXPECT_EQ(r1.layer, "B.Cu");
  EXPECT_FALSE(r1.value.has_value());
  ASSERT_EQ(r1.pinNets.size(), 1u);
  EXPECT_EQ(r1.pinNets[0].net, "N");
  ASSERT_EQ(request.placements[1].pads.size(), 1u);
  EXPECT_EQ(request.placements[1].pads[0].type, "smd");  // not a plain token
  EXPECT_FALSE(request.placements[1].pads[0].layer.has_value());
  ASSERT_EQ(request.zones.size(), 1u);
  EXPECT_EQ(request.zones[0].source, "copper_pours[0]");
  EXPECT_EQ(request.zones[0].width, 5.0);
  EXPECT_FALSE(request.zones[0].height.has_value());
  ASSERT_TRUE(request.outline.has_value());
  EXPECT_EQ(request.outline->width, 40.0);
  // An outline size that is not a number counts as not given, unlike the placement's "x" above,
  // which reads as 0. The width takes the "_mm" key over the plain one, 40 over 30.
  EXPECT_FALSE(request.outline->height.has_value());

  struct Case {
    const char* args;
    std::string error;
  };
  // The message quotes the rejected value as JSON, so a string appears in quotes and null appears
  // bare.
  const std::string sides = " is not a side a footprint can take: \"F.Cu\" (front) or \"B.Cu\" (back)";
  // The first item has no reference and would otherwise be left out, yet its side is still
  // checked. In the second, an explicit null counts as a given layer and is rejected, not replaced
  // by the default.
  const Case bad[] = {
      {R"({"placements": [{"layer": "top"}]})", "'placements[0].layer' \"top\"" + sides},
      {R"({"placements": [{"ref": "R1"}], "footprints": [1, {"ref": "R2", "layer": null}]})",
       "'footprints[1].layer' null" + sides},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(readBoardEditRequest(parse(c.args), request, error)) << c.args;
    EXPECT_EQ(error, c.error) << c.args;
  }
}

// A schematic edit's "unit" is read at the door: a whole number from 1.
TEST(SchematicEditRequest, ReadsSymbolsLabelsAndJoinsInOrder) {
  SchematicEditRequest request;
  std::string error;
  ASSERT_TRUE(readSchematicEditRequest(parse(R"({"path": "a.kicad_sch", "remove_references": ["R9", 3],
      "symbols": [{"ref": "U2", "unit": 2, "x": "a"}], "add_components": [{}],
      "labels": [{"name": "L"}], "power_ports": [{"net": "GND"}, {"x": 1}],
      "connect_pins": [{"from_pin": "U1.1", "to": "U2.3", "net": "N"}, 2],
      "set_properties": [{"reference": "U1", "key": "MPN", "value": "X"}]})"),
                                       request, error))
      << error;
  EXPECT_EQ(request.path, "a.kicad_sch");
  EXPECT_EQ(request.removals, std::vector<std::string>{"R9"});
  ASSERT_EQ(request.symbols.size(), 2u);
  // "add_components" is read before "symbols", whatever their order in the JSON. Its empty item
  // takes the default reference U1.
  EXPECT_EQ(request.symbols[0].source, "add_components[0]");
  EXPECT_EQ(request.symbols[0].reference, "U1");
  EXPECT_FALSE(request.symbols[0].unit.has_value());
  EXPECT_EQ(request.symbols[1].unit, 2);
  ASSERT_TRUE(request.symbols[1].x.has_value());
  EXPECT_TRUE(std::isnan(*request.symbols[1].x));  // given, not a number: kept when applied
  ASSERT_EQ(request.labels.size(), 2u);            // power ports first
  EXPECT_EQ(request.labels[0].name, "GND");
  EXPECT_TRUE(request.labels[0].isPower);
  EXPECT_EQ(request.labels[1].name, "L");
  // "from_pin" and "to" are both accepted spellings of the ends, and the bare 2 is skipped.
  ASSERT_EQ(request.joins.size(), 1u);
  EXPECT_EQ(request.joins[0].from, "U1.1");
  EXPECT_EQ(request.joins[0].to, "U2.3");
  ASSERT_EQ(request.properties.size(), 1u);
  EXPECT_EQ(request.properties[0].name, "MPN");

  // Covers just below and just above the range, a fraction and a string. One bad unit fails the
  // whole request, even with a good component before it.
  for (const auto& [unit, shown] : std::vector<std::pair<const char*, const char*>>{
           {"0", "0"}, {"1.5", "1.5"}, {"\"B\"", "\"B\""}, {"1025", "1025"}}) {
    // The unit is pasted in as raw JSON, so "B" with its quotes arrives as a string and the others
    // as numbers.
    const std::string args = std::string(R"({"components": [{"ref": "U1"}, {"ref": "U2", "unit": )") + unit + "}]}";
    EXPECT_FALSE(readSchematicEditRequest(parse(args.c_str()), request, error)) << args;
    EXPECT_EQ(error,
              std::string("'components[1].unit' ") + shown + " is not a unit: a whole number from 1 to 1024 is needed")
        << args;
  }
}

// Walks the parsed session from its root with an empty net name, which wires outside a net element
// then keep. Nets and tracks are stored in the board, so callers can check its codes afterwards;
// the returned vector is a copy.
std::vector<KiCadTrack> importSession(Board& b, const std::string& text) {
  SexpTree root;
  std::string error;
  EXPECT_TRUE(parseSexp(text, root, error)) << error;
  BoardNetCodes nets(b.names, b.codes, b.next);
  SessionRouteImporter(nets, b.tracks).importSesNode(root, "");
  return b.tracks;
}

// Without a resolution, coordinates are taken as millimetres and y keeps its sign. A width of 250
// still comes out as 0.25, while 0.2 stays 0.2.
TEST(SpecctraSession, PathsWithoutResolutionAreMillimetres) {
  Board b;
  auto tracks = importSession(b, R"((session s (routes (network_out
      (net GND (wire (path B.Cu 250 10 10 20 10 20 20)))
      (net "N 2" (wire (path 2 0.2 1 1 2 2 3)))
      (net In (wire (path In1.Cu x 0 0 1 1)) (wire (path Bottom 1 0 0 1 1)) (wire (path 1 1 0 0 1 1))
               (wire (path F.Cu 1 0 0 1)))
      (net ONLY)
      (wire (path F.Cu 0.3 5 5 6 y))))))");
  // A path gives one track per pair of neighbouring points: two for GND's three points, one for "N
  // 2", three for "In" and one for the wire outside any net. The path holding a single full point
  // gives none.
  ASSERT_EQ(tracks.size(), 7u);
  EXPECT_EQ(tracks[0].layer, "B.Cu");
  EXPECT_DOUBLE_EQ(tracks[0].width, 0.25);
  EXPECT_DOUBLE_EQ(tracks[0].x1, 10);
  EXPECT_DOUBLE_EQ(tracks[0].x2, 20);
  EXPECT_DOUBLE_EQ(tracks[1].y2, 20);
  EXPECT_EQ(tracks[0].netName, "GND");
  EXPECT_EQ(tracks[0].net, b.codes.at("GND"));
  EXPECT_EQ(tracks[2].layer, "B.Cu");  // layer "2"
  EXPECT_DOUBLE_EQ(tracks[2].width, 0.2);
  EXPECT_EQ(tracks[2].netName, "N 2");  // the trailing single coordinate is ignored
  EXPECT_EQ(tracks[3].layer, "F.Cu");
  EXPECT_DOUBLE_EQ(tracks[3].width, 0.25);  // unreadable width
  EXPECT_EQ(tracks[4].layer, "B.Cu");       // "Bottom" contains B
  EXPECT_EQ(tracks[5].layer, "F.Cu");
  EXPECT_EQ(tracks[6].net, 0);  // outside every net
  EXPECT_EQ(tracks[6].netName, "");
  // The last coordinate is the unreadable "y", which counts as 0 and does not drop the track.
  EXPECT_DOUBLE_EQ(tracks[6].y2, 0);
  EXPECT_EQ(b.codes.count("ONLY"), 1u);  // registered without a path
}

// With a resolution, values are divided by its count and converted from its unit, and y is
// negated. It applies to the section that holds it: the mil in "placement" does not reach the
// routes beside it.
TEST(SpecctraSession, ResolutionScalesAndTurnsYDown) {
  Board b;
  auto tracks = importSession(b, R"((session s
      (placement (resolution mil 1))
      (routes (resolution um 10) (network_out
        (net GND (wire (path F.Cu 2500 100000 -200000 300000 -200000)))))
      (other (resolution mm 1) (net X (wire (path B.Cu 0.5 1 -2 3 -4))))
      (extra (resolution furlong 1) (net Y (wire (path F.Cu 0.5 1 2 3 4))))))");
  ASSERT_EQ(tracks.size(), 3u);
  // "um 10" means ten steps per micrometre, so 2500 is 250 um or 0.25 mm, and 100000 is 10 mm. The
  // y of -200000 becomes +20.
  EXPECT_DOUBLE_EQ(tracks[0].width, 0.25);
  EXPECT_DOUBLE_EQ(tracks[0].x1, 10);
  EXPECT_DOUBLE_EQ(tracks[0].y1, 20);
  EXPECT_DOUBLE_EQ(tracks[0].x2, 30);
  EXPECT_DOUBLE_EQ(tracks[1].width, 0.5);
  EXPECT_DOUBLE_EQ(tracks[1].y2, 4);
  // An unknown unit is no resolution: the plain rule.
  EXPECT_DOUBLE_EQ(tracks[2].y2, 4);
  SexpTree r;
  std::string error;
  ASSERT_TRUE(parseSexp("(resolution inch 1000)", r, error));
  // A thousand steps per inch: 25.4 / 1000 = 0.0254 mm for one step.
  EXPECT_DOUBLE_EQ(sessionResolutionMm(r), 0.0254);
  ASSERT_TRUE(parseSexp("(resolution um 0)", r, error));
  // A count of zero gives 0 instead of a division by zero.
  EXPECT_EQ(sessionResolutionMm(r), 0);
}

}  // namespace
}  // namespace tesvo
