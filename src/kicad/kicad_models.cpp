#include "kicad/kicad_models.h"

#include <cmath>

#include "kicad/schematic_grid.h"
#include "common/text.h"

namespace tesvo {

namespace {

// The search is case-sensitive, so callers pass lowered text and needles must be lower case.
bool containsAny(const std::string& haystack, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (haystack.find(n) != std::string::npos) return true;
  return false;
}

SchPin templatePin(const char* number, const char* name, const char* type, double x, double y) {
  SchPin pin;
  pin.number = number;
  pin.name = name;
  pin.type = type;
  // The finished position is snapped, not the offset, so an off-grid symbol centre still gives
  // on-grid pins.
  pin.x = snapToSchematicGrid(x);
  pin.y = snapToSchematicGrid(y);
  return pin;
}

KiCadPad templatePad(std::string number, const char* type, const char* shape, double x, double y, double sx, double sy,
                     double drill, const std::string& layers) {
  KiCadPad pad;
  pad.number = std::move(number);
  pad.type = type;
  pad.shape = shape;
  pad.x = x;
  pad.y = y;
  pad.size_x = sx;
  pad.size_y = sy;
  pad.drill = drill;
  pad.layers = layers;
  // Mask and paste openings as KiCad's own pads have them: an SMD pad has
  // both on its side, a plated hole a mask opening on both sides.
  if (layers == "*.Cu") pad.otherLayers = {"*.Mask"};
  else if (layers == "B.Cu") pad.otherLayers = {"B.Mask", "B.Paste"};
  else pad.otherLayers = {"F.Mask", "F.Paste"};
  return pad;
}

}  // namespace

std::vector<SchPin> builtinSymbolPins(const std::string& lib_id, double x, double y) {
  const std::string id = toLowerCopy(lib_id);
  // Matches anywhere in the id, library prefix included: "Regulator_Linear:X" gets these three
  // pins whatever X is.
  if (containsAny(id, {"sot-223", "ams1117", "regulator"})) {
    return {templatePin("1", "GND", "power_in", x - 2.54, y + 2.54), templatePin("2", "VOUT", "power_out", x + 2.54, y),
            templatePin("3", "VIN", "power_in", x - 2.54, y - 2.54)};
  }
  if (containsAny(id, {"conn_01x04", "1x04"})) {
    std::vector<SchPin> pins;
    for (int k = 1; k <= 4; ++k) {
      std::string num = std::to_string(k);
      std::string name = "P" + num;
      // The column is not centred on y: pins 1 to 4 stand at -2.54, 0, 2.54 and 5.08.
      pins.push_back(templatePin(num.c_str(), name.c_str(), "passive", x + 2.54, y + (k - 2) * 2.54));
    }
    return pins;
  }
  return {templatePin("1", "1", "passive", x - 2.54, y), templatePin("2", "2", "passive", x + 2.54, y)};
}

std::vector<KiCadPad> builtinFootprintPads(const std::string& footprint, const std::string& layer) {
  const std::string id = toLowerCopy(footprint);
  if (id.find("sot-223") != std::string::npos) {
    return {templatePad("1", "smd", "rect", -2.3, 3.15, 1.0, 1.5, 0, layer),
            templatePad("2", "smd", "rect", 0, 3.15, 1.0, 1.5, 0, layer),
            templatePad("3", "smd", "rect", 2.3, 3.15, 1.0, 1.5, 0, layer)};
  }
  if (containsAny(id, {"pinheader_1x04", "1x04"})) {
    std::vector<KiCadPad> pads;
    // Through-hole pads span all copper layers, so the layer argument is not used here.
    for (int k = 1; k <= 4; ++k)
      pads.push_back(templatePad(std::to_string(k), "thru_hole", "circle", 0, (k - 1) * 2.54, 1.7, 1.7, 1.0, "*.Cu"));
    return pads;
  }
  if (id.find("soic-8") != std::string::npos) {
    std::vector<KiCadPad> pads;
    for (int d = 0; d <= 3; ++d) {
      // Rows are centred on the origin: d = 0 gives -1.905 and d = 3 gives 1.905.
      double py = (d - 1.5) * 1.27;
      pads.push_back(templatePad(std::to_string(d + 1), "smd", "rect", -2.4, py, 1.5, 0.6, 0, layer));
      // Numbers run back up the right side, so pad 8 faces 1 and 5 faces 4; the vector's order is
      // 1, 8, 2, 7 and so on.
      pads.push_back(templatePad(std::to_string(8 - d), "smd", "rect", 2.4, py, 1.5, 0.6, 0, layer));
    }
    return pads;
  }
  return {templatePad("1", "smd", "rect", -0.8, 0, 0.9, 0.95, 0, layer),
          templatePad("2", "smd", "rect", 0.8, 0, 0.9, 0.95, 0, layer)};
}

std::pair<double, double> padBoardPosition(const KiCadFootprint& footprint, const KiCadPad& pad) {
  // With rotation 90, a pad at (1, 0) of a footprint at (10, 20) lands at (10, 19).
  auto [dx, dy] = rotateKicadOffset(pad.x, pad.y, footprint.rotation);
  return {footprint.x + dx, footprint.y + dy};
}

}  // namespace tesvo
