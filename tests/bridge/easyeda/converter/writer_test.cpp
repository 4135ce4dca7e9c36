// The KiCad writers: whole-text goldens of a small schematic and board, the
// escaping and number rules, net numbering and the unsupported target.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "converter_fixtures.h"

namespace tesvo {
namespace {

using converter_test::goldenBoardModel;
using converter_test::goldenSchematicModel;

std::string written(EasyEdaConversion c) {
  writeEasyEdaConversion(c);
  EXPECT_TRUE(c.ok) << c.error;
  return c.sexp;
}

TEST(EasyEdaWriters, GoldenSchematicAndBoard) {
  EXPECT_EQ(written(goldenSchematicModel()), converter_test::kGoldenSchematic);
  EasyEdaConversion board = goldenBoardModel();
  writeEasyEdaConversion(board);
  EXPECT_EQ(board.sexp, converter_test::kGoldenBoard);
  EXPECT_EQ(board.error, "");
}

TEST(EasyEdaWriters, EmptyModelsAndBoardDefaults) {
  EasyEdaConversion sch;
  sch.format = "kicad_sch";
  EXPECT_EQ(written(sch),
            "(kicad_sch (version 20231120) (generator \"tesvo-easyeda-converter\")\n  (paper \"A4\")\n"
            "  (lib_symbols\n  )\n)\n");
  EXPECT_EQ(sch.outline_width_mm, 0);

  for (double side : {0.0, -5.0}) {
    EasyEdaConversion board;
    board.format = "kicad_pcb";
    board.outline_width_mm = side;
    board.outline_height_mm = side;
    EasyEdaComponent comp;
    comp.layer = "Edge.Cuts";  // not a copper side: the footprint goes on F.Cu
    comp.pins = {{"1", "", 0, 0}};
    board.components = {comp};
    writeEasyEdaConversion(board);
    EXPECT_EQ(board.outline_width_mm, 50);
    EXPECT_EQ(board.outline_height_mm, 40);
    EXPECT_NE(board.sexp.find("  (net 0 \"\")\n  (gr_line (start 0 0) (end 50.0 0)"), std::string::npos);
    EXPECT_EQ(board.sexp.find("(net 1"), std::string::npos);
    EXPECT_NE(board.sexp.find("(layer \"F.Cu\") (at 0.0 0.0 0.0)"), std::string::npos);
    EXPECT_NE(board.sexp.find("(pad \"1\" smd rect (at 0.0 0.0) (size 0.8 0.8) (layers \"F.Cu\") (net 0 \"\"))"),
              std::string::npos);
    EXPECT_EQ(board.sexp.find("gr_rect"), std::string::npos);  // the outline is drawn once
  }
}

TEST(EasyEdaWriters, EscapingAndNames) {
  struct Case {
    const char* reference;
    const char* symbol;  // quoted library symbol name
    const char* unit;    // quoted unit name
    const char* property;
  } cases[] = {
      // KiCad refuses these bytes in a symbol name; the reference keeps them.
      {"R\"1", R"("EasyEDA:R_1")", R"("R_1_1_1")", R"("R\"1")"},
      {"a\\b<c>", R"("EasyEDA:a_b_c_")", R"("a_b_c__1_1")", R"("a\\b<c>")"},
      {"L\r\n1\t", "\"EasyEDA:L__1_\"", "\"L__1__1_1\"", "\"L1\t\""},
      {"", R"("EasyEDA:")", R"("_1_1")", R"("")"},
      {"J:1:2", R"("EasyEDA:J_1_2")", R"("J_1_2_1_1")", R"("J:1:2")"},
      {"Ω1", R"("EasyEDA:Ω1")", R"("Ω1_1_1")", R"("Ω1")"},
  };
  for (const Case& tc : cases) {
    EasyEdaConversion c;
    c.format = "kicad_sch";
    EasyEdaComponent comp;
    comp.reference = tc.reference;
    c.components = {comp, comp};  // the same reference twice: two entries, each in full
    const std::string text = written(c);
    const std::string entry =
        std::string("    (symbol ") + tc.symbol + " (in_bom yes) (on_board yes)\n      (symbol " + tc.unit + "\n";
    const std::size_t first = text.find(entry);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(entry, first + 1), std::string::npos);
    EXPECT_NE(text.find(std::string("(property \"Reference\" ") + tc.property), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("(symbol (lib_id ") + tc.symbol + ")"), std::string::npos) << text;
  }
  EXPECT_EQ(escapeConverterText(std::string("a\0b\"c\\\n\r", 9)), "ab\\\"c\\\\");
}

TEST(EasyEdaWriters, NumberFormat) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2, "2.0"},         {0, "0.0"},         {100, "100.0"},      {2.5, "2.5"},           {1.27, "1.27"},
      {-3.81, "-3.81"},   {0.0001, "0.0001"}, {1.0 / 3, "0.3333"}, {3.14159265, "3.1416"}, {12.34567, "12.3457"},
      {-0.00001, "-0.0"}, {-1e-10, "0.0"},    {-0.0, "0.0"}};
  for (const Case& tc : cases) EXPECT_EQ(formatConverterNumber(tc.value), tc.text) << tc.value;
}

TEST(EasyEdaWriters, AnglesAndPadOffsets) {
  // Symbol angles are the nearest quarter turn; library pins are turned back.
  EasyEdaConversion sch;
  sch.format = "kicad_sch";
  EasyEdaComponent comp;
  comp.reference = "Q1";
  comp.x = 10.16;
  comp.y = 10.16;
  comp.rotation = -100;  // nearest quarter turn: 270
  comp.pins = {{"1", "1", 12.7, 10.16}};
  sch.components = {comp};
  const std::string text = written(sch);
  EXPECT_NE(text.find("(at 10.16 10.16 270.0) (unit 1)"), std::string::npos) << text;
  EXPECT_NE(text.find("(pin passive line (at 0.0 2.54 0) (length 2.54)"), std::string::npos) << text;

  // A board footprint keeps its angle; pad offsets are turned back by it.
  EasyEdaConversion board;
  board.format = "kicad_pcb";
  comp.x = 10;
  comp.y = 10;
  comp.rotation = 30;
  comp.pins = {{"1", "", 10 + std::cos(std::numbers::pi / 6), 10 - std::sin(std::numbers::pi / 6)}};
  board.components = {comp};
  const std::string pcb = written(board);
  EXPECT_NE(pcb.find("(at 10.0 10.0 30.0)"), std::string::npos);
  EXPECT_NE(pcb.find("(pad \"1\" smd rect (at 1.0 0.0 30.0)"), std::string::npos) << pcb;
}

TEST(EasyEdaWriters, DocumentOutlineIsDrawnOnce) {
  // Edge.Cuts lines of the document are its outline: no rectangle beside
  // them, and the size reported is their extent.
  EasyEdaConversion board;
  board.format = "kicad_pcb";
  board.outline_width_mm = 50;  // a board_outline object does not add a second outline either
  board.outline_height_mm = 40;
  const double corners[][2] = {{5, 5}, {65, 5}, {65, 35}, {5, 35}, {5, 5}};
  for (int k = 0; k < 4; ++k)
    board.tracks.push_back({corners[k][0], corners[k][1], corners[k + 1][0], corners[k + 1][1], 0.1, "Edge.Cuts", ""});
  board.tracks.push_back({10, 10, 20, 10, 0.25, "F.Cu", "N1"});
  writeEasyEdaConversion(board);
  ASSERT_TRUE(board.ok) << board.error;
  const std::string& text = board.sexp;
  std::size_t edges = 0;
  for (std::size_t at = text.find("\"Edge.Cuts\""); at != std::string::npos; at = text.find("\"Edge.Cuts\"", at + 1))
    ++edges;
  EXPECT_EQ(edges, 4u) << text;
  EXPECT_EQ(text.find("(start 0 0)"), std::string::npos) << text;
  EXPECT_EQ(board.outline_width_mm, 60);
  EXPECT_EQ(board.outline_height_mm, 30);
}

TEST(EasyEdaWriters, CoordinatesStayInKicadRange) {
  // KiCad clamps a board coordinate beyond 2147.483637 mm and a schematic one
  // beyond 151848.5687 mm: the conversion names the first value that does
  // not fit its file's range and writes nothing.
  struct Case {
    const char* format;
    void (*set)(EasyEdaConversion&);
    const char* place;
    const char* limit;
  } cases[] = {
      {"kicad_pcb", [](EasyEdaConversion& c) { c.components[0].x = 2200; }, "components[0].x = 2200", "2147.483637"},
      {"kicad_pcb", [](EasyEdaConversion& c) { c.components[0].pins[0].y = -1e300; },
       "components[0].pins[0].y = -1e+300", "2147.483637"},
      {"kicad_pcb", [](EasyEdaConversion& c) { c.components[0].x = 1500, c.components[0].pins[0].x = -1500; },
       "components[0].pins[0].x - x = -3000", "2147.483637"},
      {"kicad_pcb",
       [](EasyEdaConversion& c) {
         c.tracks.push_back({0, 0, 0, 3000, 0.2, "F.Cu", ""});
       },
       "tracks[0].y2 = 3000", "2147.483637"},
      {"kicad_pcb",
       [](EasyEdaConversion& c) {
         c.vias.push_back({-2147.5, 0, 0.6, 0.3, ""});
       },
       "vias[0].x = -2147.5", "2147.483637"},
      {"kicad_pcb", [](EasyEdaConversion& c) { c.outline_width_mm = 5000; }, "outline_width_mm = 5000", "2147.483637"},
      {"kicad_sch",
       [](EasyEdaConversion& c) {
         c.wires.push_back({0, 0, 1e6, 0, ""});
       },
       "wires[0].x2 = 1e+06", "151848.5686"},
      {"kicad_sch",
       [](EasyEdaConversion& c) {
         c.labels.push_back({"N", 0, 151849, false});
       },
       "labels[0].y = 151849", "151848.5686"},
      {"kicad_sch", [](EasyEdaConversion& c) { c.components[0].pins[0].x = -2e5; }, "components[0].pins[0].x = -2e+05",
       "151848.5686"},
  };
  for (const Case& tc : cases) {
    EasyEdaConversion c;
    c.format = tc.format;
    EasyEdaComponent comp;
    comp.pins = {{"1", "", 0, 0}};
    c.components = {comp};
    tc.set(c);
    writeEasyEdaConversion(c);
    EXPECT_FALSE(c.ok) << tc.place;
    EXPECT_EQ(c.error, std::string("Coordinate out of KiCad's range: ") + tc.place + " mm (at most " + tc.limit +
                           " mm in magnitude)");
    EXPECT_EQ(c.sexp, "");
  }
  // The largest value KiCad keeps is still written.
  EasyEdaConversion edge;
  edge.format = "kicad_pcb";
  edge.vias.push_back({2147.483637, -2147.483637, 0.6, 0.3, ""});
  EXPECT_NE(written(edge).find("(via (at 2147.4836 -2147.4836)"), std::string::npos);
  // A schematic keeps its own, larger range: a 2,500 mm wire and a label far
  // beyond any board are written as given.
  EasyEdaConversion sheet;
  sheet.format = "kicad_sch";
  sheet.wires.push_back({0, 0, 2500, 0, ""});
  sheet.labels.push_back({"FAR", 0, -151848, false});
  const std::string sheetText = written(sheet);
  EXPECT_NE(sheetText.find("(xy 2500.0 0.0)"), std::string::npos) << sheetText;
  EXPECT_NE(sheetText.find("(at 0.0 -151848.0 0)"), std::string::npos) << sheetText;
}

TEST(EasyEdaWriters, RefusesOtherTargets) {
  for (const char* target : {"KiCad_Sch", "kicad_sch ", "pcb", "auto"}) {
    EasyEdaConversion c = goldenBoardModel();
    c.format = target;
    c.outline_width_mm = 0;
    writeEasyEdaConversion(c);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, std::string("Unsupported target format '") + target + "' (expected kicad_sch or kicad_pcb)");
    EXPECT_EQ(c.sexp, "");
    EXPECT_EQ(c.outline_width_mm, 0);  // no board defaults applied
  }
}

}  // namespace
}  // namespace tesvo
