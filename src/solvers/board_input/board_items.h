#pragma once

// The pads, tracks and vias a solver is given (a board inspection, an
// autoroute answer fed back, or items typed by hand), read once into typed
// records. The connectivity audit and the autorouter both read them here, so
// one item means the same copper to both.
//
// Lengths. A key ending in "_mm" holds millimetres; a plain key ("x",
// "width", the numbers of a shape array, a polyline's points, a hole) holds
// the input's unit. Each is converted to the caller's working unit
// (LengthFrame). When an item holds both forms of one length, the form already
// in the working unit wins: the "_mm" key, unless the caller works in the
// input's own unit and that unit is not the millimetre (the audit in mil), where
// the plain key wins. So an autoroute answer, whose plain keys are always mil
// beside its "_mm" keys, reads right in millimetres and in mil alike.
// A key counts only when it holds a JSON number. A size (a pad's width,
// height or drill, from keys or shapes) counts only when greater than 0;
// other lengths count as given. Defaults and lower bounds are the solvers'
// own, and so is the "layer" member (the audit names layers, the router
// numbers them).
//
// Faults: a length beyond the frame's limit (or not finite) is recorded as
// "'<place>.<member>' <value> is beyond <limit>", one entry per member, and
// still read. Worst case: one pass over each item's members.

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

struct LengthFrame {
  double mmToWork = 1;                                     // working units per millimetre
  double plainToWork = 1;                                  // working units per unit of a plain key
  bool plainFirst = false;                                 // the plain key is in the working unit and wins
  double limit = std::numeric_limits<double>::infinity();  // in working units
  std::string limitText;                                   // the limit as the faults name it

  // Working in millimetres; plain keys hold mmPerInputUnit mm each. Values
  // beyond limitMm are faults.
  static LengthFrame millimetres(double mmPerInputUnit, double limitMm);
  // Working in the input's unit, unitsPerMm of them per millimetre; no limit.
  static LengthFrame inputUnits(double unitsPerMm);
};

// Where an item sits in the arguments, for fault texts: "pads[3]",
// "nets[0].pads[1]".
struct ItemPlace {
  std::string_view list;
  std::size_t index = 0;
  std::string text() const;
};

// Faults of one read, in reading order.
using BoardInputFaults = std::vector<std::string>;

struct PadItem {
  std::optional<std::string> id;         // "id", a string
  std::optional<std::string> reference;  // "ref", else "reference"
  std::string number;                    // "number" (text, or an integer in decimal), else "pad" likewise
  std::string net;                       // "net" when a string
  std::optional<double> x, y;            // "x_mm" / "x", "y_mm" / "y"
  // 0 when not given: "w_mm", "width_mm" / "size_x", "width" (height: "h_mm",
  // "height_mm" / "size_y", "height"), else the "pad" shape array (["RECT",
  // w, h], ["ROUND", d], ["POLYGON", points]), else the extent of "polygon".
  double width = 0, height = 0;
  // 0 when none: "drill_mm" / "drill", "hole_diameter", else "hole" (its
  // element 1, or element 2 when larger).
  double drill = 0;
  std::optional<double> rotation;  // degrees: "rotation_deg", else "rotation"
};

struct TrackSegment {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct TrackItem {
  std::optional<std::string> id;  // "id", a string
  std::string net;                // "net" when a string
  std::optional<double> width;    // "width_mm" / "width"
  // A polyline ("points", pairs [x, y], when the item has neither "x1" nor
  // "x1_mm"): one segment per consecutive pair of points, none when no pair
  // is two points. Otherwise one segment from "x1_mm" / "x1" ... (0 when absent).
  std::vector<TrackSegment> segments;
};

struct ViaItem {
  std::optional<std::string> id;   // "id", a string
  std::string net;                 // "net" when a string
  std::optional<double> x, y;      // "x_mm" / "x", "y_mm" / "y"
  std::optional<double> diameter;  // "size_mm", "diameter_mm" / "diameter"
  std::optional<double> drill;     // "drill_mm" / "drill"
};

// Reads one item (an object; anything else reads as an empty item).
PadItem readPadItem(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults);
TrackItem readTrackItem(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults);
ViaItem readViaItem(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults);

// One length by the rule above: the first numeric key among mmKeys and
// plainKeys in the frame's order, converted; nullopt when none.
std::optional<double> readLength(const LengthFrame& frame, const json& item, std::initializer_list<const char*> mmKeys,
                                 std::initializer_list<const char*> plainKeys, const ItemPlace& place,
                                 BoardInputFaults& faults);

// Shape-array helpers the solvers' own readers share: whether element
// `index` of `array` is a number, that number, and a text in upper case
// (ASCII letters only).
bool isNumberAt(const json& array, std::size_t index);
double numberAt(const json& array, std::size_t index);
std::string upperAscii(std::string text);

}  // namespace tesvo
