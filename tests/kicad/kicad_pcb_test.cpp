/*
 * Checks that a board survives the trip from records to KiCad PCB text and back. Small helpers
 * wrap the parser, the reader and the writer, so a test can build a board, write it, read it and
 * write it again, then compare texts or fields. The writer tests fix the exact output and the
 * replacement of words KiCad would refuse; the reader tests feed hand-written files with missing,
 * short or unusual elements. The last test covers the entry point that picks the board or
 * schematic reader from the root node. The example board and its expected text form a pair and
 * must be changed together.
 */
#include "kicad/kicad_pcb.h"

#include "kicad/board_edits.h"
#include "bridge/kicad/project_inspection.h"

#include <gtest/gtest.h>

#include <string>

namespace tesvo {
namespace {

using Board = KiCadDocument;

// A parse failure is recorded with EXPECT and the read goes on, since ASSERT cannot be used in a
// function that returns a value. The reader only raises width and height, so each call starts from
// a fresh board; a reused one could keep an older, larger size.
Board readText(const std::string& text) {
  SexpTree root;
  std::string error;
  EXPECT_TRUE(parseSexp(text, root, error)) << error;
  Board b;
  readKicadPcb(root, b.netNames, b.netCodes, b.edgeLines, b.boardWidth, b.boardHeight, b.footprints, b.tracks, b.vias,
               b.zones, b.mountingHoles);
  return b;
}

// netCodes and mountingHoles are not passed: the net lines come from netNames, and a mounting hole
// read from a file also stays in footprints, which is how it gets written.
std::string writeBoard(const Board& b) {
  return writeKicadPcb(b.netNames, b.boardWidth, b.boardHeight, b.edgeLines, b.footprints, b.tracks, b.vias, b.zones);
}

Board exampleBoard() {
  Board b;
  // Net 0 is not listed here, yet the expected text has it: the writer adds the unconnected net
  // itself.
  b.netNames = {{1, "GND"}, {2, "VCC"}};
  // edgeLines stays empty, so the writer draws the outline as a rectangle from 0, 0 to 50, 40.
  // When a board has edge lines, those are written instead.
  b.boardWidth = 50;
  b.boardHeight = 40;
  KiCadFootprint fp;
  fp.x = 10;
  fp.y = 20;
  fp.rotation = 90;
  fp.reference = "R1";
  fp.value = "10k";
  KiCadPad p1;
  p1.number = "1";
  p1.x = -0.8;
  p1.size_x = 0.9;
  p1.size_y = 0.95;
  p1.net = 2;
  p1.netName = "VCC";
  // Copied from the first pad, so the two differ only in number, x and net.
  KiCadPad p2 = p1;
  p2.number = "2";
  p2.x = 0.8;
  p2.net = 1;
  p2.netName = "GND";
  fp.pads = {p1, p2};
  b.footprints.push_back(fp);
  KiCadZone z;
  z.net = 1;
  z.layer = "B.Cu";
  z.clearance = 0.3;
  z.points = {{0, 0}, {50, 0}, {50, 40}, {0, 40}};
  b.zones.push_back(z);
  KiCadTrack t;
  t.x1 = 9.2;
  t.y1 = 20;
  t.x2 = 5;
  t.y2 = 20;
  t.net = 2;
  b.tracks.push_back(t);
  KiCadVia v;
  v.x = 5;
  v.y = 20;
  v.net = 2;
  b.vias.push_back(v);
  return b;
}

// Compared byte for byte, so spacing and element order count: nets, outline, footprints, zones,
// segments, vias. Pad positions stay relative to the footprint and unrotated, while the pad angle
// includes the footprint's 90 degrees. Computed numbers keep at least one decimal, as in 50.0, but
// the zeros of the drawn outline are a bare 0. The track width 0.25 and the via size 0.6 and drill
// 0.3 are record defaults, as the example does not set them.
const char* const kExampleText =
    "(kicad_pcb (version 20240108) (generator \"tesvo-kicad-editor\")\n"
    "  (net 0 \"\")\n"
    "  (net 1 \"GND\")\n"
    "  (net 2 \"VCC\")\n"
    "  (gr_line (start 0 0) (end 50.0 0) (layer \"Edge.Cuts\") (width 0.15))\n"
    "  (gr_line (start 50.0 0) (end 50.0 40.0) (layer \"Edge.Cuts\") (width 0.15))\n"
    "  (gr_line (start 50.0 40.0) (end 0 40.0) (layer \"Edge.Cuts\") (width 0.15))\n"
    "  (gr_line (start 0 40.0) (end 0 0) (layer \"Edge.Cuts\") (width 0.15))\n"
    "  (footprint \"Resistor_SMD:R_0603_1608Metric\" (layer \"F.Cu\") (at 10.0 20.0 90.0)\n"
    "    (property \"Reference\" \"R1\" (at 0 -1.5 90) (layer \"F.SilkS\") (effects (font (size 1 1) (thickness "
    "0.15))))\n"
    "    (property \"Value\" \"10k\" (at 0 1.5 90) (layer \"F.Fab\") (effects (font (size 1 1) (thickness 0.15))))\n"
    "    (property \"Datasheet\" \"\" (at 0 0 90) (unlocked yes) (layer \"F.Fab\") (hide yes) (effects (font (size "
    "1.27 1.27) "
    "(thickness 0.15))))\n"
    "    (property \"Description\" \"\" (at 0 0 90) (unlocked yes) (layer \"F.Fab\") (hide yes) (effects (font (size "
    "1.27 "
    "1.27) (thickness 0.15))))\n"
    "    (fp_rect (start -1.5 -0.73) (end 1.5 0.73) (stroke (width 0.05) (type solid)) (fill none) (layer "
    "\"F.CrtYd\"))\n"
    "    (pad \"1\" smd rect (at -0.8 0.0 90.0) (size 0.9 0.95) (layers \"F.Cu\") (net 2 \"VCC\"))\n"
    "    (pad \"2\" smd rect (at 0.8 0.0 90.0) (size 0.9 0.95) (layers \"F.Cu\") (net 1 \"GND\"))\n"
    "  )\n"
    "  (zone (net 1) (net_name \"GND\") (layer \"B.Cu\")\n"
    "    (connect_pads (clearance 0.3))\n"
    "    (polygon (pts (xy 0.0 0.0) (xy 50.0 0.0) (xy 50.0 40.0) (xy 0.0 40.0)))\n"
    "  )\n"
    "  (segment (start 9.2 20.0) (end 5.0 20.0) (width 0.25) (layer \"F.Cu\") (net 2))\n"
    "  (via (at 5.0 20.0) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 2))\n"
    ")\n";

TEST(PcbWriter, GoldenExample) { EXPECT_EQ(writeBoard(exampleBoard()), kExampleText); }

// Adds what the golden example lacks: a part number, a part on the bottom side, through-hole pads,
// a pad without a layer, and nets that must not be written.
TEST(PcbWriter, FixedPointAndWhatIsKept) {
  Board b = exampleBoard();
  b.footprints[0].lcsc = "C25804";
  KiCadFootprint tht;
  tht.footprint = "Connector:PinHeader_1x04";
  tht.layer = "B.Cu";
  tht.x = 30;
  tht.y = 30;
  // Yields pads 1 to 4, so the pad appended below is at index 4 when the board is read back.
  tht.pads = builtinFootprintPads(tht.footprint, "B.Cu");
  KiCadPad bottom;
  bottom.number = "5";
  bottom.layers = "";  // the footprint's side
  tht.pads.push_back(bottom);
  b.footprints.push_back(tht);
  // A negative code and an empty name are both left out of the net list; only net 0 is written
  // with an empty name.
  b.netNames[-1] = "NEG";
  b.netNames[3] = "";
  const std::string first = writeBoard(b);
  EXPECT_EQ(first.find("NEG"), std::string::npos);
  EXPECT_EQ(first.find("(net 3"), std::string::npos);
  // The pad is written with all copper layers although its footprint is on B.Cu, and the mask
  // layers stand beside them. With no rotation the pad gets no angle.
  EXPECT_NE(
      first.find("(pad \"1\" thru_hole circle (at 0.0 0.0) (size 1.7 1.7) (drill 1.0) (layers \"*.Cu\" \"*.Mask\")"),
      std::string::npos);
  EXPECT_NE(first.find("(pad \"5\" smd rect (at 0.0 0.0) (size 0.8 0.8) (layers \"B.Cu\") (net 0 \"\"))"),
            std::string::npos);
  Board back = readText(first);
  ASSERT_EQ(back.footprints.size(), 2u);
  EXPECT_EQ(back.footprints[0].lcsc, "C25804");
  EXPECT_EQ(back.footprints[1].pads[0].layers, "*.Cu");
  EXPECT_EQ(back.footprints[1].pads[4].layers, "B.Cu");
  EXPECT_DOUBLE_EQ(back.zones[0].clearance, 0.3);
  EXPECT_EQ(back.edgeLines.size(), 4u);
  EXPECT_DOUBLE_EQ(back.boardWidth, 50);
  // A segment or via stores only a net code in the file. The reader fills in the name from the net
  // list, here code 2 to VCC.
  EXPECT_EQ(back.tracks[0].netName, "VCC");
  EXPECT_EQ(back.vias[0].netName, "VCC");
  EXPECT_EQ(back.netCodes.at("GND"), 1);
  // The drawn rectangle comes back as four lines with the literal zeros
  // written as numbers; from there on write -> read -> write is a fixed point.
  const std::string second = writeBoard(back);
  EXPECT_EQ(second.substr(second.find("  (footprint")), first.substr(first.find("  (footprint")));
  EXPECT_EQ(writeBoard(readText(second)), second);
}

// Type, shape and layer words come from outside and are checked against the words KiCad knows
// before they are written. Unknown ones are replaced, and the element itself stays.
TEST(PcbWriter, WritesOnlyWordsAndLayersKicadAccepts) {
  Board b;
  KiCadFootprint fp;
  fp.layer = "Top";
  KiCadPad pad;
  // Written as it stands, this type would close the pad's list position early and add a drill. It
  // has to come out as plain smd.
  pad.type = "smd) (drill 9";
  pad.shape = "chamfered_rect";
  fp.pads.push_back(pad);
  pad.type = "np_thru_hole";
  pad.shape = "oval";
  fp.pads.push_back(pad);
  b.footprints.push_back(fp);
  KiCadTrack t;
  t.layer = "Bogus";
  b.tracks.push_back(t);
  t.layer = "In2.Cu";
  b.tracks.push_back(t);
  // KiCad's inner copper layers run from In1.Cu to In30.Cu, so In31.Cu is out of range. In02.Cu
  // below fails for its leading zero, while In2.Cu passes.
  t.layer = "In31.Cu";
  b.tracks.push_back(t);
  KiCadZone z;
  z.layer = "In02.Cu";
  b.zones.push_back(z);
  const std::string text = writeBoard(b);
  EXPECT_NE(text.find("(footprint \"Resistor_SMD:R_0603_1608Metric\" (layer \"F.Cu\")"), std::string::npos);
  EXPECT_NE(text.find("(pad \"\" smd rect (at 0.0 0.0)"), std::string::npos);
  EXPECT_NE(text.find("(pad \"\" np_thru_hole oval (at 0.0 0.0)"), std::string::npos);
  EXPECT_EQ(text.find("drill 9"), std::string::npos);
  EXPECT_NE(text.find("(layer \"In2.Cu\") (net 0))"), std::string::npos);
  EXPECT_EQ(text.find("Bogus"), std::string::npos);
  EXPECT_EQ(text.find("In31"), std::string::npos);
  EXPECT_EQ(text.find("In02"), std::string::npos);
  // Whatever was replaced, the result must still be one well-formed expression.
  SexpTree root;
  std::string error;
  EXPECT_TRUE(parseSexp(text, root, error));
}

// One file mixes complete elements with short ones. A missing value falls back to a default or to
// the net list, and an element with too little in it is dropped.
TEST(PcbReader, RealLayoutsAndPartEdgeCases) {
  Board b = readText(R"((kicad_pcb (version 20241229) (generator "pcbnew")
    (net 0 "") (net 3 "SDA") (net 2 "VCC") (net x)
    (gr_line (start 10 10) (end 60 10) (stroke (width 0.05) (type default)) (layer "Edge.Cuts"))
    (gr_line (start 60 10) (end 60 50))
    (gr_line (start 0 0) (end 500 500) (layer "F.SilkS"))
    (footprint "MountingHole:MountingHole_3.2mm_M3" (layer "F.Cu") (at 5 6)
      (pad "" np_thru_hole circle (at 0 0) (size 6.4 6.4) (drill 0) (layers "*.Cu" "*.Mask")))
    (footprint "Lib:Part" (layer "B.Cu") (at 1 2 180)
      (property "Reference" "P1") (fp_text reference "P9") (fp_text value "V9") (property "LCSC" "C1")
      (pad "1" smd roundrect (at 1 0 180) (size 1 2) (layers "B.Cu" "B.Paste" "B.Mask") (net 3 "SDA"))
      (pad "2" thru_hole oval (at 2 0) (size 1.5) (drill oval 0.8 1.2) (layers "*.Cu" "*.Mask") (net 2))
      (pad "3" smd))
    (segment (start 1 2) (end 3 4) (width 0.2) (layer "B.Cu") (net 3) (uuid "u"))
    (segment (start 1 2) (end 3 4) (net 7))
    (via (at 1 1) (size 0.8) (drill 0.4) (layers "F.Cu" "B.Cu") (net 2))
    (zone (net 2) (layer "F.Cu") (connect_pads yes (clearance 0.5)) (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))
    (zone (net 7) (net_name) (layers "F.Cu" "B.Cu"))))");
  EXPECT_EQ(b.netNames.at(3), "SDA");
  EXPECT_EQ(b.netNames.at(0), "");
  EXPECT_EQ(b.netCodes.at("VCC"), 2);
  EXPECT_EQ(b.netNames.size(), 3u);  // (net x) has too few elements
  // The line without a layer counts as outline, and the silkscreen line does not. Counting that
  // one would stretch the board to 500.
  ASSERT_EQ(b.edgeLines.size(), 2u);
  EXPECT_DOUBLE_EQ(b.boardWidth, 50);  // max x - min x, not measured from 0
  EXPECT_DOUBLE_EQ(b.boardHeight, 40);
  ASSERT_EQ(b.footprints.size(), 2u);
  // The mounting hole is listed here and also kept as footprint 0. Its pad gives a drill of 0, so
  // the drill ends up at 3.2, the record's default, while the pad size is read as 6.4.
  ASSERT_EQ(b.mountingHoles.size(), 1u);
  EXPECT_DOUBLE_EQ(b.mountingHoles[0].drill, 3.2);
  EXPECT_DOUBLE_EQ(b.mountingHoles[0].padSize, 6.4);
  const KiCadFootprint& p = b.footprints[1];
  // The part has both notations. The fp_text entries, which come after the property, decide the
  // reference and value.
  EXPECT_EQ(p.reference, "P9");
  EXPECT_EQ(p.value, "V9");
  EXPECT_EQ(p.lcsc, "C1");
  EXPECT_DOUBLE_EQ(p.rotation, 180);
  // The third pad stops after its type and is dropped.
  ASSERT_EQ(p.pads.size(), 2u);
  EXPECT_EQ(p.pads[0].layers, "B.Cu");
  EXPECT_EQ(p.pads[0].shape, "roundrect");
  EXPECT_EQ(p.pads[0].netName, "SDA");
  EXPECT_DOUBLE_EQ(p.pads[0].x, 1);  // relative and unrotated
  EXPECT_EQ(p.pads[1].layers, "*.Cu");
  // An oval drill has two sizes, and the first is the one kept.
  EXPECT_DOUBLE_EQ(p.pads[1].drill, 0.8);
  EXPECT_DOUBLE_EQ(p.pads[1].size_x, 0.8);  // a short size list keeps the default
  // The pad names only code 2, so the name comes from the net list.
  EXPECT_EQ(p.pads[1].netName, "VCC");
  // The offset 1, 0 turned by 180 degrees is -1, 0, and the footprint at 1, 2 puts the pad at 0,
  // 2.
  auto [px, py] = padBoardPosition(p, p.pads[0]);
  EXPECT_NEAR(px, 0, 1e-12);
  EXPECT_NEAR(py, 2, 1e-12);
  ASSERT_EQ(b.tracks.size(), 2u);
  EXPECT_EQ(b.tracks[0].netName, "SDA");
  EXPECT_DOUBLE_EQ(b.tracks[1].width, 0.25);
  // Code 7 is not in the net list, so the name stays empty. The missing width keeps its default of
  // 0.25.
  EXPECT_EQ(b.tracks[1].netName, "");
  EXPECT_EQ(b.vias[0].netName, "VCC");
  ASSERT_EQ(b.zones.size(), 2u);
  EXPECT_EQ(b.zones[0].netName, "VCC");
  // The clearance is found by name, although the word yes stands before it.
  EXPECT_DOUBLE_EQ(b.zones[0].clearance, 0.5);
  EXPECT_EQ(b.zones[0].points.size(), 3u);
  // Neither the unknown code 7 nor the empty net_name supplies a name, so the record's default
  // remains. The zone is kept even without a polygon.
  EXPECT_EQ(b.zones[1].netName, "GND");
}

// A pad keeps its mask, paste and other layers through a rewrite, and they
// change sides with the pad when its footprint is flipped.
TEST(PcbReader, PadLayersBeyondCopperAreKept) {
  Board b = readText(R"((kicad_pcb (version 20241229) (generator "pcbnew") (net 0 "")
    (footprint "Lib:Part" (layer "F.Cu") (at 10 10)
      (pad "1" smd roundrect (at 1 0.5) (size 1 2) (layers "F.Cu" "F.Paste" "F.Mask") (net 0 ""))
      (pad "2" thru_hole circle (at 2 0) (size 1.5 1.5) (drill 0.8) (layers "*.Cu" "*.Mask") (net 0 ""))
      (pad "3" smd rect (at 3 0) (size 1 1) (layers "F.Paste") (net 0 ""))
      (pad "4" connect rect (at 4 0) (size 1 1) (layers "F.Cu" "F.Mask") (net 0 ""))
      (pad "5" smd rect (at 5 0) (size 1 1) (layers "F.Cu") (net 0 ""))))
  )");
  ASSERT_EQ(b.footprints.size(), 1u);
  // One row for each pad. The copper layer goes into layers and the rest into otherLayers; pad 3
  // has no copper, so its paste layer goes into layers and its row is empty.
  const std::vector<std::vector<std::string>> want = {{"F.Paste", "F.Mask"}, {"*.Mask"}, {}, {"F.Mask"}, {}};
  std::vector<std::vector<std::string>> got;
  for (const KiCadPad& p : b.footprints[0].pads) got.push_back(p.otherLayers);
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.footprints[0].pads[2].layers, "F.Paste");
  const std::string text = writeBoard(b);
  // The two patterns that run on to the net show that nothing was added after the layer: a
  // paste-only pad gains no copper, and a lone F.Cu gains no mask.
  for (const char* line : {R"((layers "F.Cu" "F.Paste" "F.Mask"))", R"((layers "*.Cu" "*.Mask"))",
                           R"((layers "F.Paste") (net)", R"((layers "F.Cu" "F.Mask"))", R"((layers "F.Cu") (net)"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  Board back = readText(text);
  ASSERT_EQ(back.footprints.size(), 1u);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(back.footprints[0].pads[i].otherLayers, want[i]) << i;

  // Flipping works on a copy, which leaves the board that was read as it is.
  KiCadFootprint flipped = b.footprints[0];
  flipFootprintPads(flipped);
  got.clear();
  for (const KiCadPad& p : flipped.pads) got.push_back(p.otherLayers);
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"B.Paste", "B.Mask"}, {"*.Mask"}, {}, {"B.Mask"}, {}}));
  // Flipping negates y and swaps the front and back prefixes. Layers that start with an asterisk
  // cover both sides and stay as they are.
  EXPECT_DOUBLE_EQ(flipped.pads[0].y, -0.5);
  EXPECT_EQ(flipped.pads[0].layers, "B.Cu");
  EXPECT_EQ(flipped.pads[1].layers, "*.Cu");
  EXPECT_EQ(flipped.pads[2].layers, "B.Paste");
}

// A rectangle is stored as four edge lines with its corners unchanged. Size is 70 - 10 = 60 by 60
// - 20 = 40, but the lines keep their start at 10, 20 instead of moving to 0, 0.
TEST(PcbReader, RectangleOutlineStaysWhereItIs) {
  Board b = readText(R"((kicad_pcb (gr_rect (start 10 20) (end 70 60) (layer "Edge.Cuts"))))");
  ASSERT_EQ(b.edgeLines.size(), 4u);
  EXPECT_DOUBLE_EQ(b.boardWidth, 60);
  EXPECT_DOUBLE_EQ(b.boardHeight, 40);
  const std::string first = writeBoard(b);
  EXPECT_EQ(first.find("gr_rect"), std::string::npos);
  EXPECT_NE(first.find("(gr_line (start 10.0 20.0) (end 70.0 20.0)"), std::string::npos);
  Board again = readText(first);
  EXPECT_EQ(writeBoard(again), first);
  // Width and height are only raised.
  Board raised;
  // The outline is only 5 by 5, so the width stays at 100 while the height grows to 5. The reader
  // is called directly because readText would start with a fresh board.
  raised.boardWidth = 100;
  SexpTree root;
  std::string error;
  ASSERT_TRUE(parseSexp("(kicad_pcb (gr_line (start 0 0) (end 5 5) (layer \"Edge.Cuts\")))", root, error));
  readKicadPcb(root, raised.netNames, raised.netCodes, raised.edgeLines, raised.boardWidth, raised.boardHeight,
               raised.footprints, raised.tracks, raised.vias, raised.zones, raised.mountingHoles);
  EXPECT_DOUBLE_EQ(raised.boardWidth, 100);
  EXPECT_DOUBLE_EQ(raised.boardHeight, 5);
}

TEST(LoadKicadDocument, ChoosesTheReaderByRoot) {
  Board b;
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
  // The targets refer to the variables above, so results appear in them directly. The initialiser
  // goes by position and must follow the member order.
  KiCadDocumentTargets targets{components,  wires,        labels,         b.netNames,   b.netCodes,
                               b.edgeLines, b.boardWidth, b.boardHeight,  b.footprints, b.tracks,
                               b.vias,      b.zones,      b.mountingHoles};
  std::string error;
  EXPECT_FALSE(loadKicadDocument("", targets, error));
  EXPECT_EQ(error, "Empty S-expression input");
  EXPECT_FALSE(loadKicadDocument("(kicad_pro (x))", targets, error));
  EXPECT_EQ(error, "Unrecognized KiCad root node 'kicad_pro'");
  // Root names are matched with their exact case.
  EXPECT_FALSE(loadKicadDocument("(Kicad_pcb)", targets, error));
  EXPECT_EQ(error, "Unrecognized KiCad root node 'Kicad_pcb'");
  // A bare atom has no node name, so the message shows an empty one.
  EXPECT_FALSE(loadKicadDocument("atom", targets, error));
  EXPECT_EQ(error, "Unrecognized KiCad root node ''");
  EXPECT_TRUE(loadKicadDocument("(kicad_sch)", targets, error));
  EXPECT_TRUE(components.empty());
  EXPECT_TRUE(loadKicadDocument("(kicad_sch (symbol (property \"Reference\" \"R1\")))", targets, error));
  // Reading a board leaves the schematic targets alone: the component from the load before is
  // still there afterwards.
  EXPECT_TRUE(loadKicadDocument(kExampleText, targets, error));
  EXPECT_EQ(components.size(), 1u);
  EXPECT_EQ(b.footprints.size(), 1u);
  EXPECT_DOUBLE_EQ(b.boardWidth, 50);
}

}  // namespace
}  // namespace tesvo
