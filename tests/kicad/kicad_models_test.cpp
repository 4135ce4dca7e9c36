/*
 * Pins down the fixed data that the schematic and board code start from: pin and pad templates
 * chosen by a library or footprint name, the defaults of the plain records, and the formula that
 * turns a pad's offset into a board position. Templates are compared as ordered lists, so a
 * changed order fails just as a changed value does.
 */
#include "kicad/kicad_models.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

struct PinWant {
  const char* number;
  const char* name;
  const char* type;
  double x;
  double y;
};

// The size is asserted first because the loop indexes got by position. A failed ASSERT leaves only
// this helper, and the calling test goes on with its next line.
void expectPins(const std::vector<SchPin>& got, std::initializer_list<PinWant> want) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t i = 0;
  for (const PinWant& w : want) {
    EXPECT_EQ(got[i].number, w.number);
    EXPECT_EQ(got[i].name, w.name);
    EXPECT_EQ(got[i].type, w.type);
    EXPECT_NEAR(got[i].x, w.x, 1e-9) << w.number;
    EXPECT_NEAR(got[i].y, w.y, 1e-9) << w.number;
    EXPECT_TRUE(got[i].net.empty());
    ++i;
  }
}

TEST(BuiltinSymbolPins, Templates) {
  // Offsets from the centre at 50.8, 50.8 are -2.54, +2.54 for GND, +2.54, 0 for VOUT and -2.54,
  // -2.54 for VIN.
  expectPins(builtinSymbolPins("Regulator_Linear:AMS1117-3.3", 50.8, 50.8), {{"1", "GND", "power_in", 48.26, 53.34},
                                                                             {"2", "VOUT", "power_out", 53.34, 50.8},
                                                                             {"3", "VIN", "power_in", 48.26, 48.26}});
  // The centre is off the grid but the pins are not: 10 + 2.54 = 12.54 comes out as 12.7, with the
  // rows 2.54 apart.
  expectPins(builtinSymbolPins("Connector_Generic:Conn_01x04", 10, 10), {{"1", "P1", "passive", 12.7, 7.62},
                                                                         {"2", "P2", "passive", 12.7, 10.16},
                                                                         {"3", "P3", "passive", 12.7, 12.7},
                                                                         {"4", "P4", "passive", 12.7, 15.24}});
  for (const char* id : {"", "Device:C"})
    expectPins(builtinSymbolPins(id, 0, 0), {{"1", "1", "passive", -2.54, 0}, {"2", "2", "passive", 2.54, 0}});
  EXPECT_EQ(builtinSymbolPins("Package_TO_SOT_SMD:SOT-223-3_TabPin2", 0, 0).size(), 3u);
}

TEST(BuiltinFootprintPads, Templates) {
  auto soic = builtinFootprintPads("Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "B.Cu");
  ASSERT_EQ(soic.size(), 8u);
  // Pads come in facing pairs, not in number order, so index 7 is pad 5. Four centred rows 1.27
  // apart put the first at -3 * 1.27 / 2 = -1.905.
  const char* order[] = {"1", "8", "2", "7", "3", "6", "4", "5"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(soic[i].number, order[i]);
    EXPECT_EQ(soic[i].layers, "B.Cu");
    EXPECT_EQ(soic[i].type, "smd");
    EXPECT_EQ(soic[i].net, 0);
  }
  EXPECT_DOUBLE_EQ(soic[0].x, -2.4);
  EXPECT_DOUBLE_EQ(soic[0].y, -1.905);
  EXPECT_DOUBLE_EQ(soic[7].y, 1.905);

  auto header = builtinFootprintPads("PinHeader_1x04_P2.54mm_Vertical", "F.Cu");
  ASSERT_EQ(header.size(), 4u);
  // Through-hole pads take all copper layers whatever side is asked for. The fourth pad sits at 3
  // * 2.54 = 7.62.
  EXPECT_EQ(header[3].layers, "*.Cu");
  EXPECT_DOUBLE_EQ(header[3].y, 7.62);
  EXPECT_DOUBLE_EQ(header[3].drill, 1.0);
  // The header rule comes before the SOIC rule.
  EXPECT_EQ(builtinFootprintPads("x_1x04_soic-8", "F.Cu").size(), 4u);
  auto sot = builtinFootprintPads("Package_TO_SOT_SMD:SOT-223-3_TabPin2", "F.Cu");
  ASSERT_EQ(sot.size(), 3u);
  EXPECT_DOUBLE_EQ(sot[2].x, 2.3);
  auto chip = builtinFootprintPads("Resistor_SMD:R_0603_1608Metric", "F.Cu");
  ASSERT_EQ(chip.size(), 2u);
  EXPECT_DOUBLE_EQ(chip[0].x, -0.8);
  EXPECT_DOUBLE_EQ(chip[0].size_y, 0.95);
}

TEST(PadBoardPosition, TurnsWithTheFootprint) {
  KiCadFootprint fp;
  fp.x = 10;
  fp.y = 20;
  KiCadPad pad;
  pad.x = -0.8;
  pad.y = 0;
  // x' = x cos a + y sin a, y' = -x sin a + y cos a (KiCad's rule; y points down).
  const struct {
    double rotation, x, y;
  } cases[] = {{0, 9.2, 20}, {90, 10, 20.8}, {180, 10.8, 20}, {270, 10, 19.2}, {-90, 10, 19.2}, {450, 10, 20.8}};
  // At 90 degrees the offset -0.8, 0 turns into 0, 0.8 and lands at 10, 20.8. Angles outside 0 to
  // 360 must match their equivalents: 450 acts as 90, and -90 as 270.
  for (const auto& c : cases) {
    fp.rotation = c.rotation;
    auto [x, y] = padBoardPosition(fp, pad);
    EXPECT_NEAR(x, c.x, 1e-12) << c.rotation;
    EXPECT_NEAR(y, c.y, 1e-12) << c.rotation;
  }
  // The cases above have a zero term on each axis. Here sine and cosine both count on both axes,
  // so a swapped sign shows.
  fp.rotation = 30;
  pad.x = 1;
  pad.y = 1;
  auto [x, y] = padBoardPosition(fp, pad);
  EXPECT_NEAR(x, 10 + 0.8660254037844387 + 0.5, 1e-12);
  EXPECT_NEAR(y, 20 - 0.5 + 0.8660254037844387, 1e-12);
}

// Readers keep such defaults for what a file leaves out, so changing one also changes how sparse
// files load.
TEST(RecordDefaults, MatchTheirTables) {
  KiCadPad pad;
  EXPECT_EQ(pad.type, "smd");
  EXPECT_EQ(pad.shape, "rect");
  EXPECT_EQ(pad.layers, "F.Cu");
  EXPECT_DOUBLE_EQ(pad.size_x, 0.8);
  KiCadFootprint fp;
  EXPECT_EQ(fp.footprint, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(fp.layer, "F.Cu");
  SchComponent c;
  EXPECT_EQ(c.lib_id, "Device:R");
  KiCadZone z;
  EXPECT_EQ(z.netName, "GND");
  EXPECT_DOUBLE_EQ(z.clearance, 0.25);
  KiCadMountingHole h;
  EXPECT_DOUBLE_EQ(h.drill, 3.2);
  EXPECT_DOUBLE_EQ(h.padSize, 6.0);
}

}  // namespace
}  // namespace tesvo
