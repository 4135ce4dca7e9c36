/*
 * Pairs two hand-built conversion results, a schematic and a board, with the KiCad text that
 * belongs to them. The models fill the conversion struct directly, so a writer can be exercised
 * without parsing a document first. A changed coordinate, name or net in a model has to be carried
 * into its text, where pins and pads stand relative to their part with its rotation undone.
 */
#pragma once

// Small converter models shared by the writer tests and the KiCad peer tests.

#include "bridge/easyeda/converter/easyeda_conversion.h"

namespace tesvo::converter_test {

// R1 at 90 degrees between the labels SIG (pin 1, above) and GND (pin 2,
// below, a power label); U:1 with its pin on a wire labelled VIN.
inline EasyEdaConversion goldenSchematicModel() {
  EasyEdaConversion c;
  c.format = "kicad_sch";
  EasyEdaComponent r;
  r.reference = "R1";
  r.value = "10k";
  r.footprint = "Resistor_SMD:R_0603_1608Metric";
  r.lcsc = "C25804";
  r.x = 25.4;
  r.y = 25.4;
  r.rotation = 90;
  // Pins hold sheet positions with the rotation already applied. Pin 1 lies 2.54 above the centre
  // (22.86 - 25.4, with y pointing down); undoing the 90 degree turn gives the (2.54, 0) seen in
  // the symbol text.
  r.pins = {{"1", "A", 25.4, 22.86}, {"2", "B", 25.4, 27.94}};
  EasyEdaComponent u;
  u.reference = "U:1";
  u.x = 50.8;
  u.y = 25.4;
  u.pins = {{"1", "1", 48.26, 25.4}};
  c.components = {r, u};
  // The last field marks a power label. GND therefore appears in the text as a global label plus a
  // plain label at the same point, while SIG gets a plain label alone.
  c.labels = {{"GND", 25.4, 30.48, true}, {"SIG", 25.4, 20.32, false}};
  // A wire's net name becomes a label at its first end, so VIN lands at 48.26, 25.4, right on the
  // pin of U:1.
  c.wires = {{25.4, 22.86, 25.4, 20.32, ""}, {25.4, 27.94, 25.4, 30.48, ""}, {48.26, 25.4, 45.72, 25.4, "VIN"}};
  return c;
}

// The colon in U:1 turns into an underscore in the symbol name, since a colon separates library
// from symbol in a lib_id, but the Reference property keeps it. The LCSC property is left out
// where the part has none.
inline const char* const kGoldenSchematic = R"((kicad_sch (version 20231120) (generator "tesvo-easyeda-converter")
  (paper "A4")
  (lib_symbols
    (symbol "EasyEDA:R1" (in_bom yes) (on_board yes)
      (symbol "R1_1_1"
        (pin passive line (at 2.54 0.0 0) (length 2.54)
          (name "A")
          (number "1")
        )
        (pin passive line (at -2.54 0.0 0) (length 2.54)
          (name "B")
          (number "2")
        )
      )
    )
    (symbol "EasyEDA:U_1" (in_bom yes) (on_board yes)
      (symbol "U_1_1_1"
        (pin passive line (at -2.54 0.0 0) (length 2.54)
          (name "1")
          (number "1")
        )
      )
    )
  )
  (symbol (lib_id "EasyEDA:R1") (at 25.4 25.4 90.0) (unit 1)
    (property "Reference" "R1" (at 25.4 25.4 0))
    (property "Value" "10k" (at 25.4 25.4 0))
    (property "Footprint" "Resistor_SMD:R_0603_1608Metric" (at 25.4 25.4 0))
    (property "LCSC" "C25804" (at 25.4 25.4 0))
    (pin "1")
    (pin "2")
  )
  (symbol (lib_id "EasyEDA:U_1") (at 50.8 25.4 0.0) (unit 1)
    (property "Reference" "U:1" (at 50.8 25.4 0))
    (property "Value" "" (at 50.8 25.4 0))
    (property "Footprint" "" (at 50.8 25.4 0))
    (pin "1")
  )
  (global_label "GND" (shape passive) (at 25.4 30.48 0))
  (label "GND" (at 25.4 30.48 0))
  (label "SIG" (at 25.4 20.32 0))
  (wire (pts (xy 25.4 22.86) (xy 25.4 20.32)))
  (wire (pts (xy 25.4 27.94) (xy 25.4 30.48)))
  (wire (pts (xy 48.26 25.4) (xy 45.72 25.4)))
  (label "VIN" (at 48.26 25.4 0))
)
)";

// R1 on "TopLayer" (written F.Cu), U1 on the back turned 90 degrees, a copper
// track of net B, a silkscreen line and a via of net A: B is numbered first
// (tracks come first) but A is declared first.
inline EasyEdaConversion goldenBoardModel() {
  EasyEdaConversion c;
  c.format = "kicad_pcb";
  // With no outline tracks in the model, these two sizes yield the four Edge.Cuts lines from the
  // origin to (30, 20).
  c.outline_width_mm = 30;
  c.outline_height_mm = 20;
  EasyEdaComponent r;
  r.reference = "R1";
  r.value = "10k";
  r.footprint = "Resistor_SMD:R_0603_1608Metric";
  r.layer = "TopLayer";
  r.x = 10;
  r.y = 10;
  r.pins = {{"1", "B", 9.2, 10}, {"2", "A", 10.8, 10}};
  EasyEdaComponent u;
  u.reference = "U1";
  u.value = "Component";
  u.footprint = "Package_SO:SOIC-8";
  u.lcsc = "C1";
  u.layer = "B.Cu";
  u.x = 20;
  u.y = 10;
  u.rotation = 90;
  // The pad sits 1.5 above the centre of a part turned by 90 degrees, so its local position is
  // (1.5, 0). The pad also repeats the 90 degrees, because KiCad stores pad angles as absolute
  // ones.
  u.pins = {{"1", "A", 20, 8.5}};
  c.components = {r, u};
  // The layer decides the kind of item: the copper track becomes a segment with a net number, the
  // silkscreen one a gr_line without a net.
  c.tracks = {{9.2, 10, 5, 10, 0.25, "F.Cu", "B"}, {0, 0, 5, 5, 0.15, "F.SilkS", ""}};
  c.vias = {{15, 15, 0.6, 0.3, "A"}};
  return c;
}

inline const char* const kGoldenBoard = R"((kicad_pcb (version 20240108) (generator "tesvo-easyeda-converter")
  (net 0 "")
  (net 2 "A")
  (net 1 "B")
  (gr_line (start 0 0) (end 30.0 0) (layer "Edge.Cuts") (width 0.15))
  (gr_line (start 30.0 0) (end 30.0 20.0) (layer "Edge.Cuts") (width 0.15))
  (gr_line (start 30.0 20.0) (end 0 20.0) (layer "Edge.Cuts") (width 0.15))
  (gr_line (start 0 20.0) (end 0 0) (layer "Edge.Cuts") (width 0.15))
  (footprint "Resistor_SMD:R_0603_1608Metric" (layer "F.Cu") (at 10.0 10.0 0.0)
    (property "Reference" "R1")
    (property "Value" "10k")
    (pad "1" smd rect (at -0.8 0.0) (size 0.8 0.8) (layers "F.Cu") (net 1 "B"))
    (pad "2" smd rect (at 0.8 0.0) (size 0.8 0.8) (layers "F.Cu") (net 2 "A"))
  )
  (footprint "Package_SO:SOIC-8" (layer "B.Cu") (at 20.0 10.0 90.0)
    (property "Reference" "U1")
    (property "Value" "Component")
    (property "LCSC" "C1")
    (pad "1" smd rect (at 1.5 0.0 90.0) (size 0.8 0.8) (layers "B.Cu") (net 2 "A"))
  )
  (segment (start 9.2 10.0) (end 5.0 10.0) (width 0.25) (layer "F.Cu") (net 1))
  (gr_line (start 0.0 0.0) (end 5.0 5.0) (layer "F.SilkS") (width 0.15))
  (via (at 15.0 15.0) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 2))
)
)";

}  // namespace tesvo::converter_test
