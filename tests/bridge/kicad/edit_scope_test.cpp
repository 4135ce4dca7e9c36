// The editing tools change exactly what an edit gives and nothing else of
// the element it edits, and what they write is what KiCad itself writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/kicad/kicad_schematic_editor.h"
#include "kicad/sexp.h"
#include "edit_test_support.h"

namespace tesvo {
namespace {

using namespace edit_test;

// A two-layer board as pcbnew 9 writes it: J1 is a front footprint with one
// pad on each side (an edge connector), turned by 90 degrees; the outline
// has a rounded corner.
const char* kBoard =
    "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n"
    "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n\t\t(25 \"Edge.Cuts\" user)\n\t)\n"
    "\t(net 0 \"\")\n\t(net 1 \"VCC\")\n\t(net 2 \"GND\")\n"
    "\t(footprint \"Connector:Edge\"\n\t\t(layer \"F.Cu\")\n\t\t(at 10 10 90)\n"
    "\t\t(property \"Reference\" \"J1\"\n\t\t\t(at 0 -3 90)\n\t\t\t(layer \"F.SilkS\")\n"
    "\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n"
    "\t\t(property \"Value\" \"EDGE\"\n\t\t\t(at 0 3 90)\n\t\t\t(layer \"F.Fab\")\n\t\t)\n"
    "\t\t(pad \"1\" smd rect\n\t\t\t(at -1 0 90)\n\t\t\t(size 1 2)\n"
    "\t\t\t(layers \"B.Cu\" \"B.Mask\" \"B.Paste\")\n\t\t\t(net 1 \"VCC\")\n\t\t)\n"
    "\t\t(pad \"2\" smd rect\n\t\t\t(at 1 0 90)\n\t\t\t(size 1 2)\n"
    "\t\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n\t\t\t(net 2 \"GND\")\n\t\t)\n\t)\n"
    "\t(gr_line\n\t\t(start 0 0)\n\t\t(end 40 0)\n\t\t(layer \"Edge.Cuts\")\n\t)\n"
    "\t(gr_arc\n\t\t(start 40 0)\n\t\t(mid 41 1)\n\t\t(end 42 2)\n\t\t(layer \"Edge.Cuts\")\n\t)\n"
    "\t(segment\n\t\t(start 30 30)\n\t\t(end 35 30)\n\t\t(width 0.2)\n\t\t(layer \"F.Cu\")\n\t\t(net 2)\n\t)\n"
    "\t(embedded_fonts no)\n)\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "not found: " << from;
  else text.replace(at, from.size(), to);
  return text;
}

struct BoardCase {
  const char* name;
  const char* edit;      // the edit's members besides the path
  std::string expected;  // the file after the edit
};

// An edit writes exactly the members it gives: a value alone keeps the
// place, angle, side and every pad's layers; a move keeps the value.
TEST(EditScope, BoardEditWritesOnlyTheGivenMembers) {
  const BoardCase cases[] = {
      {"value only", R"({"placements": [{"reference": "J1", "value": "EDGE2"}]})",
       replaced(kBoard, "\"EDGE\"", "\"EDGE2\"")},
      {"x only", R"({"placements": [{"reference": "J1", "x_mm": 12}]})",
       replaced(kBoard, "(at 10 10 90)", "(at 12 10 90)")},
      {"angle only", R"({"footprints": [{"reference": "J1", "rotation_deg": 90}]})", kBoard},
      {"side given, unchanged", R"({"placements": [{"reference": "J1", "layer": "F.Cu", "y": 10}]})", kBoard},
      {"a value with a line break", R"({"placements": [{"reference": "J1", "value": "A\nB"}]})",
       replaced(kBoard, "\"EDGE\"", "\"A\\nB\"")},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("scope-pcb");
    const std::string path = dir.file("b.kicad_pcb");
    putFile(path, kBoard);
    json args = json::parse(c.edit);
    args["pcb_path"] = path;
    json r = KiCadSchematicEditor::applyPcbEdits(args);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(getFile(path), c.expected);
  }
  // The line break reads back.
  KiCadDocument doc = readDocument(replaced(kBoard, "\"EDGE\"", "\"A\\nB\""));
  ASSERT_NE(footprintOf(doc, "J1"), nullptr);
  EXPECT_EQ(footprintOf(doc, "J1")->value, "A\nB");
}

// A new field is written as pcbnew writes one it does not show: placed,
// on the fabrication layer, hidden.
TEST(EditScope, NewBoardFieldIsHidden) {
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", kBoard}, {"placements", json::parse(R"([{"reference": "J1", "lcsc": "C123"}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["sexp"].get<std::string>(),
            replaced(kBoard, "\t\t\t(net 2 \"GND\")\n\t\t)\n\t)\n",
                     "\t\t\t(net 2 \"GND\")\n\t\t)\n\t\t(property \"LCSC\" \"C123\" (at 0 0 90) (layer \"F.Fab\") "
                     "(hide yes) (effects (font (size 1 1) (thickness 0.15))))\n\t)\n"));
}

// Footprints made by the tool carry what pcbnew gives a footprint: field
// places and layers, and pads with their mask and paste layers.
TEST(EditScope, NewFootprintsHaveFieldPlacesAndMaskLayers) {
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", kBoard},
           {"placements", json::parse(R"([{"reference": "R7", "x": 20, "y": 20, "rotation": 90},
                                     {"reference": "R8", "x": 25, "y": 20, "layer": "B.Cu",
                                      "pads": [{"number": "1", "type": "thru_hole", "shape": "circle", "drill": 1}]}])")},
           {"mounting_holes", json::parse(R"([{"x": 5, "y": 5}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const std::string text = r["sexp"].get<std::string>();
  for (const char* want : {
           "(property \"Reference\" \"R7\" (at 0 -1.5 90) (layer \"F.SilkS\") (effects (font (size 1 1) (thickness "
           "0.15))))",
           "(property \"Value\" \"R7\" (at 0 1.5 90) (layer \"F.Fab\") (effects (font (size 1 1) (thickness 0.15))))",
           "(property \"Reference\" \"R8\" (at 0 1.5 0) (layer \"B.SilkS\") (effects (font (size 1 1) (thickness "
           "0.15)) (justify mirror)))",
           "(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")",
           "(drill 1.0) (layers \"*.Cu\" \"*.Mask\")",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("(layers \"F.Cu\") "), std::string::npos) << text;
}

// Tracks and zones go only on copper layers the board has.
TEST(EditScope, ItemsOnLayersTheBoardLacksAreRefused) {
  TempDir dir("scope-layers");
  const std::string path = dir.file("b.kicad_pcb");
  putFile(path, kBoard);
  for (const char* edit : {R"({"tracks": [{"x1": 1, "y1": 1, "x2": 2, "y2": 1, "layer": "In1.Cu"}]})",
                           R"({"tracks": [{"x1": 1, "y1": 1, "x2": 2, "y2": 1, "layer": "F.SilkS"}]})",
                           R"({"zones": [{"net": "GND", "layer": "In2.Cu"}]})"}) {
    json args = json::parse(edit);
    args["pcb_path"] = path;
    json r = KiCadSchematicEditor::applyPcbEdits(args);
    EXPECT_FALSE(r.value("ok", true)) << edit;
    EXPECT_NE(r.value("error", std::string()).find("is not a copper layer of the board"), std::string::npos)
        << r.dump();
    EXPECT_EQ(getFile(path), kBoard);
  }
  json ok = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path}, {"tracks", json::parse(R"([{"x1": 1, "y1": 1, "x2": 2, "y2": 1, "layer": "B.Cu"}])")}});
  EXPECT_TRUE(ok.value("ok", false)) << ok.dump();
}

// New tracks and vias that touch copper of another net are refused (pcbnew
// would give them that net, and the short would go unseen): J1's pad 2 (GND)
// stands at (10, 9) on F.Cu, its pad 1 (VCC) at (10, 11) on B.Cu.
TEST(EditScope, NewCopperTouchingAnotherNetIsRefused) {
  struct Case {
    const char* edit;
    const char* contact;  // nullptr: accepted
  };
  // clang-format off
  const Case cases[] = {
      {R"({"vias": [{"x": 10, "y": 9.2, "net": "VCC"}]})", "touches pad J1.2 of net \"GND\""},
      {R"({"tracks": [{"x1": 10, "y1": 11, "x2": 10, "y2": 14, "layer": "B.Cu", "net": "GND"}]})",
       "touches pad J1.1 of net \"VCC\""},
      {R"({"tracks": [{"x1": 32, "y1": 28, "x2": 32, "y2": 32}]})", "touches track (30, 30)-(35, 30) on F.Cu of net \"GND\""},
      {R"({"tracks": [{"x1": 20, "y1": 20, "x2": 25, "y2": 20, "net": "VCC"}],
          "vias": [{"x": 25, "y": 20, "net": "GND"}]})", "touches via at (25, 20) of net \"GND\""},
      {R"({"tracks": [{"x1": 10, "y1": 9, "x2": 10, "y2": 5, "net": "GND"}]})", nullptr},
      {R"({"tracks": [{"x1": 10, "y1": 11, "x2": 10, "y2": 14, "layer": "F.Cu", "net": "VCC"}]})", nullptr},
      {R"({"vias": [{"x": 33, "y": 30, "net": "GND"}]})", nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    TempDir dir("scope-contact");
    const std::string path = dir.file("b.kicad_pcb");
    putFile(path, kBoard);
    json args = json::parse(c.edit);
    args["pcb_path"] = path;
    json r = KiCadSchematicEditor::applyPcbEdits(args);
    if (c.contact == nullptr) {
      EXPECT_TRUE(r.value("ok", false)) << r.dump();
      continue;
    }
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_NE(r.value("error", std::string()).find(c.contact), std::string::npos) << r.dump();
    EXPECT_EQ(getFile(path), kBoard);
  }
}

// A footprint the edit adds or moves is held to the same rule: its pads must
// not touch copper of another net (other footprints' pads included, either
// one inside the other), or the placement would join the two nets. Here the
// board also has a GND via at (20, 20); J1's pad 1 (VCC, B.Cu) stands 1 mm
// below J1's place.
// A footprint added or moved onto another net's copper is placed as asked,
// as pcbnew places it, and the answer names each pad that joins two nets.
TEST(EditScope, FootprintsPlacedOnAnotherNetsCopperAreNamed) {
  const std::string board = replaced(kBoard, "\t(embedded_fonts no)",
                                     "\t(via\n\t\t(at 20 20)\n\t\t(size 0.6)\n\t\t(drill 0.3)\n\t\t(layers \"F.Cu\" "
                                     "\"B.Cu\")\n\t\t(net 2)\n\t)\n\t(embedded_fonts no)");
  struct Case {
    const char* edit;
    const char* contact;  // nullptr: nothing named
  };
  // clang-format off
  const Case cases[] = {
      {R"({"placements": [{"reference": "J1", "x": 20, "y": 19}]})",
       "the pad J1.1 (net \"VCC\") touches via at (20, 20) of net \"GND\""},
      {R"({"placements": [{"reference": "R9", "x": 32, "y": 30.3,
                           "pads": [{"number": "1", "net": "VCC", "size_x": 1, "size_y": 1}]}]})",
       "the pad R9.1 (net \"VCC\") touches track (30, 30)-(35, 30) on F.Cu of net \"GND\""},
      {R"({"placements": [{"reference": "R9", "x": 11.1, "y": 9,
                           "pads": [{"number": "1", "net": "VCC", "size_x": 0.5, "size_y": 0.5}]}]})",
       "the pad R9.1 (net \"VCC\") touches pad J1.2 of net \"GND\""},
      // J1's pad 2 wholly inside the new pad.
      {R"({"placements": [{"reference": "R9", "x": 10, "y": 9,
                           "pads": [{"number": "1", "net": "VCC", "size_x": 6, "size_y": 6}]}]})",
       "the pad R9.1 (net \"VCC\") touches pad J1.2 of net \"GND\""},
      // Clear of the via; on its own net's track; a pad of no net on nothing;
      // beside J1's pad 2 (which spans x 9 to 11); a new pad on the back,
      // under the front track.
      {R"({"placements": [{"reference": "J1", "x": 20, "y": 16}]})", nullptr},
      {R"({"placements": [{"reference": "J1", "x": 32, "y": 31}]})", nullptr},
      {R"({"placements": [{"reference": "R9", "x": 40, "y": 40}]})", nullptr},
      {R"({"placements": [{"reference": "R9", "x": 11.5, "y": 9,
                           "pads": [{"number": "1", "net": "VCC", "size_x": 0.5, "size_y": 0.5}]}]})", nullptr},
      {R"({"placements": [{"reference": "R9", "x": 32, "y": 30, "layer": "B.Cu",
                           "pads": [{"number": "1", "net": "VCC", "size_x": 1, "size_y": 1}]}]})", nullptr},
      // J1 given its own place: not moved, so not judged again.
      {R"({"placements": [{"reference": "J1", "x": 10, "y": 10, "rotation": 90}]})", nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    TempDir dir("scope-placed");
    const std::string path = dir.file("b.kicad_pcb");
    putFile(path, board);
    json args = json::parse(c.edit);
    args["pcb_path"] = path;
    json r = KiCadSchematicEditor::applyPcbEdits(args);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    std::string warnings;  // the answer's warnings as they read, one per line
    if (r.contains("warnings"))
      for (const json& w : r["warnings"]) warnings += w.get<std::string>() + "\n";
    if (c.contact == nullptr) {
      EXPECT_EQ(warnings.find("joins the two nets"), std::string::npos) << warnings;
      continue;
    }
    EXPECT_NE(warnings.find(c.contact), std::string::npos) << r.dump().substr(0, 2000);
    EXPECT_NE(warnings.find("joins the two nets (kicad_run_drc reports it)"), std::string::npos) << warnings;
    EXPECT_NE(getFile(path), board);
  }
}

// The contact check on a crowded board, where it looks only at the copper
// near each new piece: 120 long GND diagonals on F.Cu, y = x + 1.5 k from
// x = 0 to 200, and 400 VCC stubs on B.Cu, (5 + 10 i, 5 + 10 j) to
// (6 + 10 i, 5 + 10 j), written with i from 19 down to 0. A new piece is
// judged against every one it touches, far from their ends too, and the
// contact named is the first in the board's order.
TEST(EditScope, NewCopperOnACrowdedBoardIsJudgedAgainstWhatItTouches) {
  std::string copper;
  auto segment = [&copper](double x1, double y1, double x2, double y2, const char* layer, int net) {
    copper += "\t(segment\n\t\t(start " + std::to_string(x1) + " " + std::to_string(y1) + ")\n\t\t(end " +
              std::to_string(x2) + " " + std::to_string(y2) + ")\n\t\t(width 0.2)\n\t\t(layer \"" + layer +
              "\")\n\t\t(net " + std::to_string(net) + ")\n\t)\n";
  };
  for (int k = 0; k < 120; ++k) segment(0, 1.5 * k, 200, 200 + 1.5 * k, "F.Cu", 2);
  for (int i = 19; i >= 0; --i)
    for (int j = 0; j < 20; ++j) segment(5 + 10 * i, 5 + 10 * j, 6 + 10 * i, 5 + 10 * j, "B.Cu", 1);
  const std::string board = replaced(kBoard, "\t(embedded_fonts no)", copper + "\t(embedded_fonts no)");
  // Many GND pieces along the diagonals, away from x = 100: all on their own net.
  json alongDiagonals = json::array();
  for (int k = 0; k < 120; ++k)
    for (int x = 0; x < 60; x += 5)
      alongDiagonals.push_back(
          {{"x1", x}, {"y1", x + 1.5 * k}, {"x2", x + 1}, {"y2", x + 1 + 1.5 * k}, {"net", "GND"}});
  auto track = [](double x1, double y1, double x2, double y2, const char* layer, const char* net) {
    return json{{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"layer", layer}, {"net", net}};
  };
  const std::string diagonal20 = "touches track (0, 30)-(200, 230) on F.Cu of net \"GND\"";
  struct Case {
    const char* name;
    json tracks;
    std::string contact;  // empty: accepted
  };
  json many = alongDiagonals;
  many.push_back(track(100, 130, 100, 130.4, "F.Cu", "VCC"));
  const Case cases[] = {
      {"across a diagonal's middle", json::array({track(100, 130, 100, 130.4, "F.Cu", "VCC")}), diagonal20},
      {"between two diagonals", json::array({track(100, 130.4, 100, 131.1, "F.Cu", "VCC")}), ""},
      {"0.2 mm from a stub", json::array({track(35.5, 45.2, 35.5, 46, "B.Cu", "GND")}),
       "touches track (35, 45)-(36, 45) on B.Cu of net \"VCC\""},
      {"0.25 mm from a stub", json::array({track(35.5, 45.25, 35.5, 46, "B.Cu", "GND")}), ""},
      {"over seven stubs: the first written", json::array({track(35.5, 45, 95.5, 45, "B.Cu", "GND")}),
       "touches track (95, 45)-(96, 45) on B.Cu of net \"VCC\""},
      {"many on their own net", alongDiagonals, ""},
      {"the last of many", many, "the track (100, 130)-(100, 130.4) on F.Cu (net \"VCC\") " + diagonal20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("scope-crowded");
    const std::string path = dir.file("b.kicad_pcb");
    putFile(path, board);
    json r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", path}, {"tracks", c.tracks}});
    if (c.contact.empty()) {
      EXPECT_TRUE(r.value("ok", false)) << r.dump().substr(0, 400);
      continue;
    }
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_NE(r.value("error", std::string()).find(c.contact), std::string::npos) << r.value("error", std::string());
    EXPECT_EQ(getFile(path), board);
  }
}

// A through-hole pad whose copper stands off its hole (drill offset), as
// KiCad's TO-92 footprints have: Q1's pad 3 (GND) has its hole at (50, 50)
// and, the pad being turned by 180 degrees, its copper 0.4 mm above it,
// from y = 48.7 to 50.5. The contact check follows the copper, not the hole.
TEST(EditScope, PadCopperOffFromItsHoleIsWhereContactsAreJudged) {
  const std::string board =
      replaced(kBoard, "\t(gr_line",
               "\t(footprint \"Package_TO:TO-92\"\n\t\t(layer \"F.Cu\")\n\t\t(at 50 50 180)\n"
               "\t\t(property \"Reference\" \"Q1\"\n\t\t\t(at 0 -3 180)\n\t\t\t(layer \"F.SilkS\")\n\t\t)\n"
               "\t\t(pad \"3\" thru_hole roundrect\n\t\t\t(at 0 0 180)\n\t\t\t(size 1.1 1.8)\n"
               "\t\t\t(drill 0.75\n\t\t\t\t(offset 0 0.4)\n\t\t\t)\n\t\t\t(layers \"*.Cu\" \"*.Mask\")\n"
               "\t\t\t(roundrect_rratio 0.25)\n\t\t\t(net 2 \"GND\")\n\t\t)\n\t)\n\t(gr_line");
  struct Case {
    double y;      // a 0.2 mm VCC track across the pad, from x = 48 to 52
    bool touches;  // the copper's edge is 0.05 mm inside the track, or 0.15 mm clear of it
  };
  for (const Case& c : {Case{48.65, true}, Case{50.65, false}}) {
    SCOPED_TRACE(c.y);
    TempDir dir("scope-offset");
    const std::string path = dir.file("b.kicad_pcb");
    putFile(path, board);
    json track = {{"x1", 48}, {"y1", c.y}, {"x2", 52}, {"y2", c.y}, {"width", 0.2}, {"layer", "F.Cu"}, {"net", "VCC"}};
    json r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", path}, {"tracks", json::array({track})}});
    if (!c.touches) {
      EXPECT_TRUE(r.value("ok", false)) << r.dump();
      continue;
    }
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_NE(r.value("error", std::string()).find("touches pad Q1.3 of net \"GND\""), std::string::npos) << r.dump();
    EXPECT_EQ(getFile(path), board);
  }
}

// A rectangle in place of the outline takes the old corner arcs with it.
TEST(EditScope, NewOutlineReplacesArcsToo) {
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", kBoard}, {"board_outline", json::parse(R"({"width": 30, "height": 20})")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const std::string text = r["sexp"].get<std::string>();
  EXPECT_EQ(text.find("gr_arc"), std::string::npos) << text;
  EXPECT_EQ(text.find("(end 40 0)"), std::string::npos) << text;
  // An edit that leaves the outline alone leaves the arc alone.
  json other = KiCadSchematicEditor::applyPcbEdits(
      json{{"sexp", kBoard}, {"placements", json::parse(R"([{"reference": "J1", "value": "V"}])")}});
  EXPECT_NE(other["sexp"].get<std::string>().find("gr_arc"), std::string::npos);
}

std::string withCrLf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A file with CR LF line ends keeps them on every line, the new ones too.
TEST(EditScope, CrLfFilesKeepTheirLineEnds) {
  TempDir dir("scope-crlf");
  const std::string path = dir.file("b.kicad_pcb");
  const std::string original = withCrLf(kBoard);
  putFile(path, original);
  json r = KiCadSchematicEditor::applyPcbEdits(
      json{{"pcb_path", path},
           {"tracks", json::parse(R"([{"x1": 1, "y1": 1, "x2": 2, "y2": 1, "net": "NEW"}])")},
           {"placements", json::parse(R"([{"reference": "R9", "x": 20, "y": 20}])")}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const std::string text = getFile(path);
  EXPECT_NE(text.find("(net 2 \"GND\")\r\n\t(net 3 \"NEW\")\r\n"), std::string::npos) << text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r')
        << "bare LF at byte " << at << ": " << text.substr(at > 60 ? at - 60 : 0, 80);
}

const char* kSchematic =
    "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"root-1\")\n\t(paper \"A4\")\n"
    "\t(lib_symbols\n\t\t(symbol \"Device:R\"\n\t\t\t(symbol \"R_1_1\"\n"
    "\t\t\t\t(pin passive line\n\t\t\t\t\t(at 0 3.81 270)\n\t\t\t\t\t(length 1.27)\n"
    "\t\t\t\t\t(name \"~\")\n\t\t\t\t\t(number \"1\")\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n"
    "\t(wire\n\t\t(pts\n\t\t\t(xy 60.1 50.05) (xy 70 50.05)\n\t\t)\n\t)\n"
    "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 101.6 101.6 0)\n\t\t(unit 1)\n"
    "\t\t(property \"Reference\" \"R1\"\n\t\t\t(at 104.14 99.06 0)\n\t\t)\n"
    "\t\t(property \"Value\" \"10k\"\n\t\t\t(at 104.14 101.6 0)\n\t\t)\n"
    "\t\t(property \"Footprint\" \"Resistor_SMD:R_0805_2012Metric\"\n\t\t\t(at 101.6 101.6 0)\n\t\t)\n"
    "\t\t(instances\n\t\t\t(project \"demo\"\n\t\t\t\t(path \"/root-1\"\n"
    "\t\t\t\t\t(reference \"R1\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n"
    "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n";

struct SchematicCase {
  const char* name;
  const char* edit;
  std::string expected;
};

// A schematic edit keeps what it does not give: a symbol moved keeps its
// value, footprint and library symbol; a new reference reaches the
// instance KiCad reads it from; a label at an off-grid wire end stays on it.
TEST(EditScope, SchematicEditWritesOnlyTheGivenMembers) {
  const SchematicCase cases[] = {
      {"position only", R"({"components": [{"reference": "R1", "x": 106.68, "y": 101.6}]})",
       replaced(replaced(replaced(replaced(kSchematic, "(at 101.6 101.6 0)", "(at 106.68 101.6 0)"),
                                  "(at 104.14 99.06 0)", "(at 109.22 99.06 0)"),
                         "(at 104.14 101.6 0)", "(at 109.22 101.6 0)"),
                "(at 101.6 101.6 0)\n\t\t)", "(at 106.68 101.6 0)\n\t\t)")},
      {"value only", R"({"symbols": [{"ref": "R1", "value": "22k"}]})", replaced(kSchematic, "\"10k\"", "\"22k\"")},
      {"reference", R"({"set_properties": [{"reference": "R1", "name": "Reference", "value": "R5"}]})",
       replaced(replaced(kSchematic, "\"Reference\" \"R1\"", "\"Reference\" \"R5\""), "(reference \"R1\")",
                "(reference \"R5\")")},
      {"label at an off-grid wire end", R"({"labels": [{"name": "N1", "x": 60.1, "y": 50.05}]})",
       replaced(kSchematic, "\t)\n)\n", "\t)\n\t(label \"N1\" (at 60.1 50.05 0.0))\n)\n")},
      {"label off the wires", R"({"labels": [{"name": "N2", "x": 60.1, "y": 40}]})",
       replaced(kSchematic, "\t)\n)\n", "\t)\n\t(label \"N2\" (at 59.69 39.37 0.0))\n)\n")},
  };
  for (const SchematicCase& c : cases) {
    SCOPED_TRACE(c.name);
    json args = json::parse(c.edit);
    args["sexp"] = kSchematic;
    json r = KiCadSchematicEditor::applySchematicEdits(args);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["sexp"].get<std::string>(), c.expected);
  }
}

}  // namespace
}  // namespace tesvo
