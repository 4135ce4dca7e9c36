/*
 * Checks the conversion between schematic records and KiCad schematic text in both directions.
 * Components hold pins at absolute sheet positions, whereas the file holds pin offsets in shared
 * library entries with y pointing up, so the writer turns positions into offsets and the reader
 * turns them back. Nets on pins travel as labels placed on the pins. Many tests write, read and
 * write again and demand the same text, which catches drift in either direction. Others read
 * layouts in KiCad's own style, with units, mirroring and power symbols, or the older layout with
 * positions on the pins.
 */
#include "kicad/kicad_sch.h"
#include "kicad/sexp.h"

#include <gtest/gtest.h>

#include <string>

namespace tesvo {
namespace {

struct Sch {
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
};

// A parse failure is recorded but does not stop the call, because ASSERT needs a function without
// a return value. The records start empty on each call.
Sch readText(const std::string& text) {
  SexpTree root;
  std::string error;
  EXPECT_TRUE(parseSexp(text, root, error)) << error;
  Sch s;
  readKicadSch(root, s.components, s.wires, s.labels);
  return s;
}

std::string writeSch(const Sch& s) { return writeKicadSch(s.components, s.wires, s.labels); }

// The type is left at its default, which the expected text shows as passive. Tests that need
// another type set it afterwards.
SchPin pin(const char* number, const char* name, double x, double y, const char* net = "") {
  SchPin p;
  p.number = number;
  p.name = name;
  p.x = x;
  p.y = y;
  p.net = net;
  return p;
}

Sch exampleSchematic() {
  Sch s;
  SchComponent r;
  r.reference = "R1";
  r.value = "10k";
  r.x = 101.6;
  r.y = 50.8;
  // Pin positions are absolute: 97.79 is 101.6 - 3.81. Only the first pin has a net, so only it
  // gets a label in the text.
  r.pins = {pin("1", "~", 97.79, 50.8, "VCC"), pin("2", "~", 105.41, 50.8)};
  s.components.push_back(r);
  SchLabel gnd;
  gnd.name = "GND";
  gnd.x = 105.41;
  gnd.y = 55.88;
  // A power label is written as a symbol of its own from the power library, not as a label.
  gnd.isPower = true;
  s.labels.push_back(gnd);
  SchWire w;
  w.x1 = 97.79;
  w.y1 = 50.8;
  w.x2 = 97.79;
  w.y2 = 45.72;
  // The wire starts on the first resistor pin and names the same net, so the text holds two equal
  // labels at 97.79, 50.8: one from the pin and one from the wire.
  w.label = "VCC";
  s.wires.push_back(w);
  return s;
}

// Compared byte for byte. The library entry stores the pins as offsets -3.81 and 3.81, and the
// placed symbol lists pin numbers only. The path under instances repeats the uuid from the top of
// the file, so the two must stay equal. For the power symbol, the reference text sits 3.81 below
// the symbol, 55.88 + 3.81 = 59.69, and the value 3.81 above it, 52.07; inside the library entry
// the same shifts have the opposite sign.
const char* const kExampleText =
    "(kicad_sch (version 20231120) (generator \"tesvo-kicad-editor\")\n"
    "  (uuid \"7e5c0d1a-0000-4000-8000-000000000001\")\n"
    "  (paper \"A4\")\n"
    "  (lib_symbols\n"
    "    (symbol \"Device:R\" (in_bom yes) (on_board yes)\n"
    "      (symbol \"R_1_1\"\n"
    "        (pin passive line (at -3.81 0.0 0) (length 2.54)\n"
    "          (name \"~\")\n"
    "          (number \"1\")\n"
    "        )\n"
    "        (pin passive line (at 3.81 0.0 0) (length 2.54)\n"
    "          (name \"~\")\n"
    "          (number \"2\")\n"
    "        )\n"
    "      )\n"
    "    )\n"
    "    (symbol \"power:GND\" (power) (pin_names (offset 0)) (in_bom yes) (on_board yes)\n"
    "      (property \"Reference\" \"#PWR\" (at 0 -3.81 0) (effects (font (size 1.27 1.27)) (hide yes)))\n"
    "      (property \"Value\" \"GND\" (at 0 3.81 0) (effects (font (size 1.27 1.27))))\n"
    "      (symbol \"GND_0_1\"\n"
    "        (polyline (pts (xy 0 0) (xy 0 1.27)) (stroke (width 0) (type default)) (fill (type none)))\n"
    "        (polyline (pts (xy -1.27 1.27) (xy 1.27 1.27)) (stroke (width 0) (type default)) (fill (type none)))\n"
    "      )\n"
    "      (symbol \"GND_1_1\"\n"
    "        (pin power_in line (at 0 0 90) (length 0) (hide yes)\n"
    "          (name \"GND\" (effects (font (size 1.27 1.27))))\n"
    "          (number \"1\" (effects (font (size 1.27 1.27))))\n"
    "        )\n"
    "      )\n"
    "    )\n"
    "  )\n"
    "  (label \"VCC\" (at 97.79 50.8 0))\n"
    "  (symbol (lib_id \"Device:R\") (at 101.6 50.8 0.0) (unit 1)\n"
    "    (property \"Reference\" \"R1\" (at 101.6 50.8 0))\n"
    "    (property \"Value\" \"10k\" (at 101.6 50.8 0))\n"
    "    (property \"Footprint\" \"Resistor_SMD:R_0603_1608Metric\" (at 101.6 50.8 0))\n"
    "    (pin \"1\")\n"
    "    (pin \"2\")\n"
    "    (instances (project \"\" (path \"/7e5c0d1a-0000-4000-8000-000000000001\" (reference \"R1\") (unit 1))))\n"
    "  )\n"
    "  (symbol (lib_id \"power:GND\") (at 105.41 55.88 0.0) (unit 1)\n"
    "    (property \"Reference\" \"#PWR01\" (at 105.41 59.69 0) (effects (font (size 1.27 1.27)) (hide yes)))\n"
    "    (property \"Value\" \"GND\" (at 105.41 52.07 0))\n"
    "    (property \"Footprint\" \"\" (at 105.41 55.88 0) (effects (font (size 1.27 1.27)) (hide yes)))\n"
    "    (pin \"1\")\n"
    "    (instances (project \"\" (path \"/7e5c0d1a-0000-4000-8000-000000000001\" (reference \"#PWR01\") (unit 1))))\n"
    "  )\n"
    "  (wire (pts (xy 97.79 50.8) (xy 97.79 45.72)))\n"
    "  (label \"VCC\" (at 97.79 50.8 0))\n"
    ")\n";

TEST(SchWriter, GoldenExample) { EXPECT_EQ(writeSch(exampleSchematic()), kExampleText); }

TEST(SchWriter, ReadsBackEverythingItWrote) {
  Sch s = exampleSchematic();
  // A rotated part, properties, an LCSC number, an escaped value, a custom key.
  SchComponent u;
  u.reference = "U1";
  // The value contains quotes and a backslash, which have to be escaped on writing and restored on
  // reading.
  u.value = "say \"hi\"\\";
  u.lib_id = "Regulator_Linear:AMS1117-3.3";
  u.lcsc = "C6186";
  u.x = 50.8;
  u.y = 50.8;
  u.rotation = 90;
  u.properties = {{"Datasheet", "d.pdf"}, {"Alpha", "1"}};
  // These are the regulator's pins turned by 90 degrees, where an offset x, y becomes y, -x. GND
  // goes from -2.54, 2.54 to 2.54, 2.54, and so to 53.34, 53.34.
  u.pins = {pin("1", "GND", 53.34, 53.34, "GND"), pin("2", "VOUT", 50.8, 48.26, "+3V3"), pin("3", "VIN", 48.26, 53.34)};
  u.pins[0].type = "power_in";
  u.pins[1].type = "power_out";
  u.pins[2].type = "power_in";
  s.components.push_back(u);
  SchComponent c;
  c.reference = "U7";
  // With no library id, the name is made from the reference and becomes Custom:U7. The read back
  // gives that name, not the empty one.
  c.lib_id = "";
  c.x = 20.32;
  c.y = 20.32;
  c.pins = {pin("1", "A", 22.86, 17.78, "N1")};
  s.components.push_back(c);
  SchLabel plain;
  plain.name = "SDA";
  plain.x = 10;
  plain.y = 12.5;
  plain.angle = 180;
  s.labels.push_back(plain);

  const std::string first = writeSch(s);
  Sch back = readText(first);
  // The power port is a power symbol of its own.
  ASSERT_EQ(back.components.size(), 4u);
  EXPECT_EQ(back.components[3].reference, "#PWR01");
  EXPECT_EQ(back.components[3].value, "GND");
  const SchComponent& ru = back.components[1];
  EXPECT_EQ(ru.value, u.value);
  EXPECT_EQ(ru.lcsc, "C6186");
  EXPECT_EQ(ru.properties, u.properties);
  EXPECT_DOUBLE_EQ(ru.rotation, 90);
  ASSERT_EQ(ru.pins.size(), 3u);
  // Number, name, type and position come back through the library entry, the net through the label
  // written on the pin.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ru.pins[i].number, u.pins[i].number);
    EXPECT_EQ(ru.pins[i].name, u.pins[i].name);
    EXPECT_EQ(ru.pins[i].type, u.pins[i].type);
    EXPECT_NEAR(ru.pins[i].x, u.pins[i].x, 1e-9);
    EXPECT_NEAR(ru.pins[i].y, u.pins[i].y, 1e-9);
    EXPECT_EQ(ru.pins[i].net, u.pins[i].net);
  }
  EXPECT_EQ(back.components[2].lib_id, "Custom:U7");
  // KiCad refuses a symbol name with a colon: later colons are written as '_'.
  Sch colons;
  colons.components.push_back(c);
  colons.components[0].lib_id = "a:b:c";
  const std::string colonText = writeSch(colons);
  EXPECT_NE(colonText.find("(symbol \"a:b_c\" (in_bom yes)"), std::string::npos);
  EXPECT_NE(colonText.find("(symbol \"b_c_1_1\""), std::string::npos);
  EXPECT_EQ(back.components[2].pins[0].net, "N1");
  // The labels that carry the pin nets are taken up by the pins and the wire label by the wire.
  // Only the power port and the free label SDA are left.
  ASSERT_EQ(back.labels.size(), 2u);
  EXPECT_TRUE(back.labels[0].isPower);
  EXPECT_EQ(back.labels[0].name, "GND");
  EXPECT_FALSE(back.labels[1].isPower);
  EXPECT_DOUBLE_EQ(back.labels[1].angle, 180);
  ASSERT_EQ(back.wires.size(), 1u);
  EXPECT_EQ(back.wires[0].label, "VCC");
  EXPECT_NE(first.find("(symbol \"Custom:U7\""), std::string::npos);
  EXPECT_NE(first.find("(symbol \"U7_1_1\""), std::string::npos);
  EXPECT_NE(first.find("(symbol \"AMS1117-3.3_1_1\""), std::string::npos);
  // write -> read -> write is a fixed point.
  EXPECT_EQ(writeSch(back), first);
}

TEST(SchWriter, SymbolNamesHoldNothingKicadRefuses) {
  // KiCad refuses the whole file for one symbol name with ':', '"', '\\', '<',
  // '>' or a control byte: each becomes '_' in every name written, while the
  // Reference keeps the text.
  struct Case {
    // An empty id makes the name from Custom and the reference, so a reference with forbidden
    // characters ends up in a symbol name too. Each control byte gives its own underscore: 0x01
    // and a tab in a row become two. The first colon separates the library and stays; a name
    // without one gets no library. The omega is made of bytes above the ASCII range and passes
    // unchanged.
    const char* lib_id;
    const char* reference;
    const char* key;
    const char* unit;  // the unit symbol's name
  } cases[] = {
      {"", "R\"1", "Custom:R_1", "R_1_1_1"},
      {"", "a\\b<c>", "Custom:a_b_c_", "a_b_c__1_1"},
      {"", "L\x01\t2\x1f", "Custom:L__2_", "L__2__1_1"},
      {"Lib:Part<x>\"", "U1", "Lib:Part_x__", "Part_x___1_1"},
      {"a:b:c", "U2", "a:b_c", "b_c_1_1"},
      {"No\\Nick", "U3", "No_Nick", "No_Nick_1_1"},
      {"Device:Ω", "U4", "Device:Ω", "Ω_1_1"},
  };
  for (const Case& tc : cases) {
    SchComponent c;
    c.lib_id = tc.lib_id;
    c.reference = tc.reference;
    c.pins = {pin("1", "1", 0, 0)};
    // The key is checked on its own and then in the text, since the library entry and the placed
    // symbol must carry the same name for KiCad to link them.
    EXPECT_EQ(componentKey(c), tc.key) << tc.reference;
    Sch s;
    s.components = {c};
    const std::string text = writeSch(s);
    const std::string key = std::string("\"") + tc.key + "\"";
    EXPECT_NE(text.find("(symbol " + key + " (in_bom yes)"), std::string::npos) << text;
    // The unit symbol is named without the library part, because KiCad accepts no colon there. The
    // closing quote and line break make the match cover the end of the name.
    EXPECT_NE(text.find(std::string("(symbol \"") + tc.unit + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(lib_id " + key + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("(property \"Reference\" \"" + escapeSexpString(tc.reference) + "\""), std::string::npos);
  }
}

TEST(SchWriter, TextRules) {
  Sch s;
  SchComponent a;
  a.reference = "R1";
  a.value = "line\nbreak";
  a.pins = {pin("1", "1", -2.54, 0), pin("2", "2", 2.54, 0)};
  a.pins[0].type = "bogus) (x";   // not a KiCad pin type: written as passive
  a.properties[""] = "nameless";  // KiCad cannot hold it: left out
  SchComponent b = a;             // same layout elsewhere: shares the entry
  b.reference = "R2";
  b.x = 10;
  // Moving the part and its pins by the same 10 leaves the offsets equal, and the offsets are what
  // decides whether an entry can be shared.
  for (SchPin& p : b.pins) p.x += 10;
  SchComponent c = a;  // mirrored pins: an entry of its own
  c.reference = "R3";
  c.x = 20;
  // Around x = 20 the first pin is now at +2.54 and the second at -2.54, the reverse of R1.
  // Sharing R1's entry would swap the two pins.
  c.pins = {pin("1", "1", 22.54, 0), pin("2", "2", 17.46, 0)};
  s.components = {a, b, c};
  SchWire w;
  // Coordinates are written with at most four decimals: this one becomes 0.0, and 1.23456 becomes
  // 1.2346.
  w.x1 = 0.000001;
  w.x2 = 1.23456;
  s.wires.push_back(w);
  std::string text = writeSch(s);
  // A line break is kept, written as KiCad writes it.
  EXPECT_NE(text.find("\"line\\nbreak\""), std::string::npos);
  EXPECT_EQ(text.find("bogus"), std::string::npos);
  EXPECT_EQ(text.find("(property \"\""), std::string::npos);
  EXPECT_NE(text.find("(wire (pts (xy 0.0 0.0) (xy 1.2346 0.0)))"), std::string::npos);
  // The first and last match are the same, so R1 and R2 share a single entry. Placed symbols do
  // not match, as they hold the name in lib_id.
  EXPECT_EQ(text.find("(symbol \"Device:R\""), text.rfind("(symbol \"Device:R\""));
  EXPECT_NE(text.find("    (symbol \"R_1\" (in_bom yes) (on_board yes)\n      (symbol \"R_1_1_1\"\n"),
            std::string::npos);
  // The extra entry is named R_1. lib_name points to it, while lib_id still names the part's real
  // library symbol, so all three read back as Device:R.
  EXPECT_NE(text.find("  (symbol (lib_name \"R_1\") (lib_id \"Device:R\") (at 20.0 0.0 0.0) (unit 1)\n"),
            std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("(power)"), std::string::npos);
  Sch back = readText(text);
  ASSERT_EQ(back.components.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.components[i].lib_id, "Device:R");
    ASSERT_EQ(back.components[i].pins.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(back.components[i].pins[k].x, s.components[i].pins[k].x, 1e-9);
      EXPECT_NEAR(back.components[i].pins[k].y, s.components[i].pins[k].y, 1e-9);
    }
  }
  // The nameless property and the bad pin type are gone after the first write, so the second write
  // has nothing left to change.
  EXPECT_EQ(writeSch(back), text);
}

// The flag depends on the start of the reference: #PWR and #FLG get it. A leading # is not enough,
// as #LOGO1 shows.
TEST(SchWriter, PowerSymbolsKeepTheirPowerFlag) {
  Sch s;
  for (const char* ref : {"#PWR01", "#FLG01", "#LOGO1", "R1"}) {
    SchComponent c;
    c.reference = ref;
    c.lib_id = std::string("lib:") + ref;
    s.components.push_back(c);
  }
  const std::string text = writeSch(s);
  EXPECT_NE(text.find("(symbol \"lib:#PWR01\" (power) (in_bom yes)"), std::string::npos);
  EXPECT_NE(text.find("(symbol \"lib:#FLG01\" (power) (in_bom yes)"), std::string::npos);
  EXPECT_NE(text.find("(symbol \"lib:#LOGO1\" (in_bom yes)"), std::string::npos);
  EXPECT_NE(text.find("(symbol \"lib:R1\" (in_bom yes)"), std::string::npos);
}

TEST(SchWriter, SymbolAnglesAreOnesKicadAccepts) {
  // Angles are brought to the nearest quarter turn from 0 up to 270: -90 + 360 = 270, 450 - 360 =
  // 90, 44 gives 0 and 46 gives 90. Negative zero must not be written with its sign.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0"}, {90, "90.0"}, {-90, "270.0"}, {360, "0.0"}, {450, "90.0"}, {44, "0.0"}, {46, "90.0"}, {-0.0, "0.0"},
  };
  for (const auto& [rotation, written] : cases) {
    Sch s;
    SchComponent c;
    c.reference = "R1";
    c.x = 10.16;
    c.y = 10.16;
    c.rotation = rotation;
    // The template places the pins without regard to the rotation. The writer has to turn the
    // offsets back by the angle it writes, so that the reader's turn puts each pin where it was.
    c.pins = builtinSymbolPins(c.lib_id, c.x, c.y);
    s.components.push_back(c);
    const std::string text = writeSch(s);
    EXPECT_NE(text.find(std::string("(at 10.16 10.16 ") + written + ") (unit 1)"), std::string::npos) << rotation;
    Sch back = readText(text);  // the pins stay where they were
    ASSERT_EQ(back.components.size(), 1u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(back.components[0].pins[k].x, c.pins[k].x, 1e-9) << rotation;
      EXPECT_NEAR(back.components[0].pins[k].y, c.pins[k].y, 1e-9) << rotation;
    }
  }
}

TEST(SchReader, PartEdgeCases) {
  Sch s = readText(R"((kicad_sch (version 1)
    (lib_symbols
      (symbol "Lib:Two" (pin input line (at 2.54 1.27 0) (name "A") (number "1"))
        (symbol "Two_1_1" (pin output line (at -2.54 0 0) (name "B") (number "2")))))
    (symbol (at 10 20) (property "Reference" "") (property "Value" "x"))
    (symbol (at 10 20) (property "Value" "x"))
    (symbol (at 10 20 0) (property "Reference" "R5") (property "Value" "1k")
      (pin "1") (pin "2" (at 1 2) (net "N2")) (pin) (property "MPN" "a") (property "MPN" "b"))
    (symbol (lib_id "Lib:Two") (at 10.1 20) (property "Reference" "U1"))
    (symbol (lib_id "Other:C") (at 0 0) (property "Reference" "C1"))
    (wire (pts (xy 1 2) (xy 3 4) (xy 5 6)))
    (wire (pts (xy 1 2)))
    (label "L" (at 1 2 90))
    (global_label "G" (shape input) (at 3 4))
    (power_port "P" (at 5 6 0))
    (label)
    (junction (at 1 1))))");
  // Five symbols are in the file. The one with an empty reference and the one with no reference at
  // all are skipped.
  ASSERT_EQ(s.components.size(), 3u);
  const SchComponent& r5 = s.components[0];
  EXPECT_EQ(r5.lib_id, "Device:R");
  EXPECT_EQ(r5.footprint, "Resistor_SMD:R_0603_1608Metric");
  // When a property is repeated, the later value wins.
  EXPECT_EQ(r5.properties.at("MPN"), "b");
  // The third pin element has no number and is dropped.
  ASSERT_EQ(r5.pins.size(), 2u);
  EXPECT_DOUBLE_EQ(r5.pins[0].x, 10);  // no position anywhere: the symbol's own
  EXPECT_DOUBLE_EQ(r5.pins[0].y, 20);
  EXPECT_EQ(r5.pins[0].name, "1");
  EXPECT_DOUBLE_EQ(r5.pins[1].x, 1);
  EXPECT_EQ(r5.pins[1].net, "N2");
  // No pin elements: the library block's pins, y negated, where KiCad puts
  // them (off the grid, as the symbol is).
  const SchComponent& u1 = s.components[1];
  ASSERT_EQ(u1.pins.size(), 2u);
  EXPECT_EQ(u1.pins[0].type, "input");
  // 10.1 + 2.54 = 12.64 and, with y negated, 20 - 1.27 = 18.73. The comparison is exact, so
  // rounding noise in the reader would fail here. This pin stands directly in the library symbol,
  // the next one in a nested unit; both are collected.
  EXPECT_EQ(u1.pins[0].x, 12.64);
  EXPECT_EQ(u1.pins[0].y, 18.73);
  EXPECT_EQ(u1.pins[1].name, "B");
  EXPECT_EQ(u1.pins[1].x, 7.56);
  // Neither: the built-in template.
  ASSERT_EQ(s.components[2].pins.size(), 2u);
  EXPECT_NEAR(s.components[2].pins[0].x, -2.54, 1e-9);
  // A wire needs two points, so the one with a single point is dropped. From three points the
  // first two are taken.
  ASSERT_EQ(s.wires.size(), 1u);
  EXPECT_DOUBLE_EQ(s.wires[0].x2, 3);
  // The label without a name is dropped and the junction adds nothing, which leaves three labels
  // in file order.
  ASSERT_EQ(s.labels.size(), 3u);
  EXPECT_DOUBLE_EQ(s.labels[0].angle, 90);
  EXPECT_FALSE(s.labels[1].isPower);  // a global label in someone else's file
  EXPECT_TRUE(s.labels[2].isPower);

  // The reader checks the root name itself and takes nothing from a board, even when it holds a
  // symbol.
  Sch none = readText("(kicad_pcb (symbol (property \"Reference\" \"R1\")))");
  EXPECT_TRUE(none.components.empty());
}

// Instance pins as KiCad writes them carry no position: it comes from the
// library pin, y negated, turned by the instance angle, then mirrored. The
// expected offsets were taken from kicad-cli's netlist of the same cases.
TEST(SchReader, InstancePinsTakeTheLibraryTransform) {
  // Every case uses the library pin at -3.81, 1.27. Negating y gives -3.81, -1.27; a turn by 90
  // maps x, y to y, -x and gives -1.27, 3.81. After that, mirror x negates y and mirror y negates
  // x. Mirroring before the turn would swap the two mirrored results at 90 and 270.
  const struct {
    const char* at;
    const char* mirror;
    double dx, dy;
  } cases[] = {
      {"0", "", -3.81, -1.27},  {"0", "(mirror x)", -3.81, 1.27},   {"0", "(mirror y)", 3.81, -1.27},
      {"90", "", -1.27, 3.81},  {"90", "(mirror x)", -1.27, -3.81}, {"90", "(mirror y)", 1.27, 3.81},
      {"180", "", 3.81, 1.27},  {"180", "(mirror x)", 3.81, -1.27}, {"180", "(mirror y)", -3.81, 1.27},
      {"270", "", 1.27, -3.81}, {"270", "(mirror x)", 1.27, 3.81},  {"270", "(mirror y)", -1.27, -3.81},
  };
  for (const auto& c : cases) {
    // Unit symbols are named with the unit and then the body style. The pins in R_1_2 and R_2_1
    // also have number 1 but belong to another style or unit, so picking one of them would move
    // the pin to 9, 9 or 7, 7.
    std::string text = std::string(R"((kicad_sch (generator "eeschema")
      (lib_symbols (symbol "Device:R"
        (symbol "R_0_1" (polyline))
        (symbol "R_1_1" (pin passive line (at -3.81 1.27 0) (length 2.54) (name "~") (number "1")))
        (symbol "R_1_2" (pin passive line (at 9 9 0) (number "1")))
        (symbol "R_2_1" (pin passive line (at 7 7 0) (number "1")))))
      (symbol (lib_id "Device:R") (at 100 50 )") +
                       c.at + ") " + c.mirror + R"( (unit 1)
        (property "Reference" "R1") (pin "1" (uuid "x")))))";
    Sch s = readText(text);
    ASSERT_EQ(s.components.size(), 1u);
    ASSERT_EQ(s.components[0].pins.size(), 1u);
    EXPECT_NEAR(s.components[0].pins[0].x, 100 + c.dx, 1e-9) << c.at << c.mirror;
    EXPECT_NEAR(s.components[0].pins[0].y, 50 + c.dy, 1e-9) << c.at << c.mirror;
  }
}

TEST(SchReader, LibNameAndUnitChooseTheLibraryPin) {
  Sch s = readText(R"((kicad_sch
    (lib_symbols
      (symbol "Amp:Dual" (symbol "Dual_1_1" (pin input line (at 1.27 0 0) (name "IN") (number "3")))
                         (symbol "Dual_2_1" (pin input line (at 2.54 0 0) (name "IN") (number "5"))))
      (symbol "Dual_1" (symbol "Dual_1_1_1" (pin input line (at 5.08 0 0) (name "X") (number "3")))))
    (symbol (lib_id "Amp:Dual") (at 0 0 0) (unit 2) (property "Reference" "U1") (pin "5"))
    (symbol (lib_name "Dual_1") (lib_id "Amp:Dual") (at 0 0 0) (unit 1) (property "Reference" "U2") (pin "3"))))");
  ASSERT_EQ(s.components.size(), 2u);
  // Unit 2 selects the pin at 2.54 from Dual_2_1.
  EXPECT_NEAR(s.components[0].pins[0].x, 2.54, 1e-9);
  // lib_name takes precedence over lib_id: through the id, the pin would be at 1.27 and have the
  // name IN. The entry's own name ends in a number, so the unit has to be taken from what follows
  // that name.
  EXPECT_NEAR(s.components[1].pins[0].x, 5.08, 1e-9);
  EXPECT_EQ(s.components[1].pins[0].name, "X");
}

// KiCad lists every pin of a part on each placed unit. Only the pins of the
// placed unit (and those common to all units) are on that unit; a rewrite
// keeps the unit, so KiCad does not merge the units of one part. Power
// symbols and hidden power input pins name their global nets as in KiCad.
TEST(SchReader, MultiUnitPartsAndPowerNets) {
  Sch s = readText(R"((kicad_sch (generator "eeschema")
    (lib_symbols
      (symbol "Amp:Dual"
        (symbol "Dual_0_1" (pin power_in line (at 0 5.08 0) (length 0) (hide yes) (name "V+") (number "8")))
        (symbol "Dual_1_1" (pin input line (at -3.81 0 0) (name "IN") (number "3"))
                           (pin output line (at 3.81 0 0) (name "OUT") (number "1")))
        (symbol "Dual_2_1" (pin input line (at -3.81 2.54 0) (name "IN") (number "5"))
                           (pin output line (at 3.81 2.54 0) (name "OUT") (number "7"))))
      (symbol "power:+5V" (power) (symbol "+5V_0_1" (pin power_in line (at 0 0 90) (hide yes) (name "~") (number "1")))))
    (symbol (lib_id "Amp:Dual") (at 101.6 50.8 0) (unit 1) (property "Reference" "U1")
      (pin "1") (pin "3") (pin "5") (pin "7") (pin "8"))
    (symbol (lib_id "Amp:Dual") (at 101.6 76.2 0) (unit 2) (property "Reference" "U1")
      (pin "1") (pin "3") (pin "5") (pin "7") (pin "8"))
    (symbol (lib_id "power:+5V") (at 50.8 50.8 0) (unit 1) (property "Reference" "#PWR01")
      (property "Value" "+5V") (pin "1"))
    (label "+5V" (at 50.8 50.8 0))))");
  ASSERT_EQ(s.components.size(), 3u);
  // Puts number, position and net of each pin into one string, so a single comparison also covers
  // the order and any surplus pin. std::to_string gives six decimals.
  auto numbers = [](const SchComponent& c) {
    std::string out;
    for (const SchPin& p : c.pins)
      out += p.number + "@" + std::to_string(p.x) + "," + std::to_string(p.y) + "=" + p.net + " ";
    return out;
  };
  EXPECT_EQ(s.components[0].unit, 1);
  EXPECT_EQ(s.components[1].unit, 2);
  // Pins 5 and 7 belong to unit 2 and are left out, while pin 8 sits in unit 0, which is common to
  // all units. Its y is 50.8 - 5.08 = 45.72, and its net V+ is its own name, because it is a
  // hidden power input.
  EXPECT_EQ(numbers(s.components[0]), "1@105.410000,50.800000= 3@97.790000,50.800000= 8@101.600000,45.720000=V+ ");
  EXPECT_EQ(numbers(s.components[1]), "5@97.790000,73.660000= 7@105.410000,73.660000= 8@101.600000,71.120000=V+ ");
  // Positions computed from library pins carry no floating-point noise.
  EXPECT_EQ(s.components[0].pins[1].x, 97.79);
  EXPECT_EQ(s.components[1].pins[0].y, 73.66);
  // The library pin is named ~, so this net name cannot come from the pin's name.
  EXPECT_EQ(s.components[2].pins[0].net, "+5V");
  // The power symbol is also a power port of its net, at its pin.
  ASSERT_EQ(s.labels.size(), 2u);
  // fromSymbol marks a port derived from a placed symbol. The count of three components after the
  // rewrite below shows that it is not written as a further symbol.
  EXPECT_TRUE(s.labels[0].isPower && s.labels[0].fromSymbol);
  EXPECT_EQ(s.labels[0].name, "+5V");
  EXPECT_EQ(s.labels[0].x, 50.8);
  EXPECT_FALSE(s.labels[1].isPower);

  // Written and read again: units, pins and nets stay, and the power pin's
  // net label is not read back as a second label.
  const std::string text = writeSch(s);
  // The two units have different pins, so the second gets a library entry of its own. The name
  // reads as entry, unit, body style.
  EXPECT_NE(text.find("(symbol \"Dual_1_2_1\""), std::string::npos) << text;  // entry Dual_1, unit 2
  EXPECT_NE(text.find("(unit 2)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(reference \"U1\") (unit 2))"), std::string::npos) << text;
  Sch back = readText(text);
  ASSERT_EQ(back.components.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.components[i].unit, s.components[i].unit) << i;
    EXPECT_EQ(numbers(back.components[i]), numbers(s.components[i])) << i;
  }
  EXPECT_EQ(back.labels.size(), 2u);
  EXPECT_EQ(writeSch(back), text);
}

// In this layout the pins carry position and net themselves, and power ports are plain elements
// instead of symbols.
TEST(SchReader, OlderOwnLayoutStillReads) {
  Sch s = readText(R"((kicad_sch (version 20231120) (generator "tesvo-kicad-editor")
    (lib_symbols (symbol "Device:R" (symbol "R1_1_1" (pin passive line (at -3.81 0.0 0) (name "~") (number "1")))))
    (symbol (lib_id "Device:R") (at 101.6 50.8 0.0) (unit 1)
      (property "Reference" "R1" (at 101.6 50.8 0))
      (pin "1" (at 97.79 50.8) (net "VCC")))
    (power_port "GND" (at 105.41 55.88 0.0))
    (label "GND" (at 105.41 55.88 0.0))))");
  ASSERT_EQ(s.components.size(), 1u);
  // The pin's own position agrees with the library offset: 101.6 - 3.81 = 97.79.
  EXPECT_DOUBLE_EQ(s.components[0].pins[0].x, 97.79);
  EXPECT_EQ(s.components[0].pins[0].net, "VCC");
  // The port and the label share name and place but are both kept, as no pin lies there to take up
  // the label.
  ASSERT_EQ(s.labels.size(), 2u);
  EXPECT_TRUE(s.labels[0].isPower);
  EXPECT_FALSE(s.labels[1].isPower);
}

}  // namespace
}  // namespace tesvo
