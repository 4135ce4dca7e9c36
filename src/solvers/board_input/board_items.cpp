/*
 * Turns the JSON objects of pads, tracks and vias into plain structs whose lengths are all in one
 * working unit. The frame passed in gives the scales of the millimetre and the plain members and
 * which kind is asked first; each reader wraps it with the item in a short-lived helper that
 * finds, converts and checks lengths. A length beyond the frame's limit is added to the caller's
 * fault list and reading goes on, so the list must be looked at before the values are used. An
 * item that is not an object gives a default struct and no fault.
 */
#include "solvers/board_input/board_items.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numbers.h"

namespace tesvo {

// `array` must be a JSON array: a scalar also has size 1, so index 0 would pass the bounds test
// and the indexing would throw.
bool isNumberAt(const json& array, std::size_t index) { return index < array.size() && array[index].is_number(); }

// Does no test of its own; callers check the element first. Integers are converted to double.
double numberAt(const json& array, std::size_t index) { return array[index].get<double>(); }

// Changes a to z only, whatever the locale, so the bytes of UTF-8 text pass through untouched.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

namespace {

using KeyList = std::initializer_list<const char*>;

// Null for an absent member and for one of another type, so callers need a single test.
const json* arrayMember(const json& item, const char* key) {
  const json* member = findMember(item, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

std::string integerText(const json& v) {
  // Unsigned values are taken apart first: one above the signed 64-bit maximum would come out
  // negative below.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return formatInt(v.get<std::int64_t>());
}

// A text member, or an integer one written in decimal.
std::optional<std::string> nameMember(const json& item, const char* key) {
  const json* member = findMember(item, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_string()) return member->get<std::string>();
  if (member->is_number_integer()) return integerText(*member);
  return std::nullopt;
}

// The order of the keys is their precedence.
std::optional<std::string> firstText(const json& item, KeyList keys) {
  for (const char* key : keys) {
    if (auto v = getString(item, key)) return v;
  }
  return std::nullopt;
}

// Holds references only, so the frame, item, place and fault list must outlive it; each reader
// makes one on its stack.
class LengthReader {
 public:
  LengthReader(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults)
      : frame_(frame), item_(item), place_(place), faults_(faults) {}

  // The first key holding a number (greater than 0 when `positive`), in the
  // frame's order, converted to the working unit.
  std::optional<double> first(KeyList mmKeys, KeyList plainKeys, bool positive = false) {
    if (!item_.is_object()) return std::nullopt;
    const KeyList& firstKeys = frame_.plainFirst ? plainKeys : mmKeys;
    const KeyList& secondKeys = frame_.plainFirst ? mmKeys : plainKeys;
    // Each scale must follow its key list when the order is swapped, or a millimetre value would
    // be converted as a plain one.
    const double firstScale = frame_.plainFirst ? frame_.plainToWork : frame_.mmToWork;
    const double secondScale = frame_.plainFirst ? frame_.mmToWork : frame_.plainToWork;
    if (auto v = scan(firstKeys, firstScale, positive)) return v;
    return scan(secondKeys, secondScale, positive);
  }

  // A plain value of the member `key` (a shape array's or a point's number).
  double plain(double value, const char* key) { return check(value * frame_.plainToWork, key, json(value)); }

 private:
  std::optional<double> scan(KeyList keys, double scale, bool positive) {
    for (const char* key : keys) {
      const auto v = getNumber(item_, key);
      // With `positive`, a zero or negative value counts as not given and the next key is tried.
      if (!v || (positive && !(*v > 0))) continue;
      // The first usable key settles the result, even when its value is beyond the limit. The
      // unconverted member goes along so that the fault quotes what the input said.
      return check(*v * scale, key, *findMember(item_, key));
    }
    return std::nullopt;
  }

  double check(double value, const char* key, const json& given) {
    // The finiteness test is needed for NaN, which compares false with the limit.
    if (!std::isfinite(value) || std::fabs(value) > frame_.limit) {
      faults_.push_back("'" + place_.text() + "." + key + "' " + given.dump() + " is beyond " + frame_.limitText);
    }
    return value;
  }

  const LengthFrame& frame_;
  const json& item_;
  const ItemPlace& place_;
  BoardInputFaults& faults_;
};

// The extent of a point list (flat pairs, or [x, y] elements) gives a width
// or height still not given, when it holds two points or more.
void applyPointListExtent(const json& list, LengthReader& lengths, const char* key, double& w, double& h) {
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX;
  double minY = minX, maxY = -minX;
  int points = 0;
  auto add = [&](double x, double y) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    ++points;
  };
  // The first element decides the form of the whole list. In the flat form a pair with a
  // non-number is skipped without shifting later pairs, and an odd last number is ignored.
  if (!list.empty() && list[0].is_number()) {
    for (std::size_t k = 0; k + 1 < list.size(); k += 2) {
      if (list[k].is_number() && list[k + 1].is_number()) add(numberAt(list, k), numberAt(list, k + 1));
    }
  } else {
    for (const json& element : list) {
      if (element.is_array() && isNumberAt(element, 0) && isNumberAt(element, 1)) {
        add(numberAt(element, 0), numberAt(element, 1));
      }
    }
  }
  if (points < 2) return;
  // Only the extent is converted and checked, not the coordinates. Points (0,0), (10,0), (10,4)
  // give 10 and 4 before scaling; points on a horizontal line give no height.
  if (w <= 0 && maxX > minX) w = lengths.plain(maxX - minX, key);
  if (h <= 0 && maxY > minY) h = lengths.plain(maxY - minY, key);
}

}  // namespace

// Works in millimetres: at 0.0254 mm per input unit, a plain 100 becomes 2.54.
LengthFrame LengthFrame::millimetres(double mmPerInputUnit, double limitMm) {
  LengthFrame frame;
  frame.plainToWork = mmPerInputUnit;
  frame.limit = limitMm;
  frame.limitText =
      (limitMm == std::floor(limitMm) ? formatInt(static_cast<std::int64_t>(limitMm)) : formatDouble(limitMm)) + " mm";
  return frame;
}

// Works in the input's own unit: at 1000 units per mm, an `x_mm` of 2 becomes 2000, and a plain
// `x` beside it wins.
LengthFrame LengthFrame::inputUnits(double unitsPerMm) {
  LengthFrame frame;
  frame.mmToWork = unitsPerMm;
  frame.plainFirst = unitsPerMm != 1.0;
  return frame;
}

std::string ItemPlace::text() const { return std::string(list) + "[" + std::to_string(index) + "]"; }

// Zero and negative values are returned as found, since `positive` stays false.
std::optional<double> readLength(const LengthFrame& frame, const json& item, KeyList mmKeys, KeyList plainKeys,
                                 const ItemPlace& place, BoardInputFaults& faults) {
  return LengthReader(frame, item, place, faults).first(mmKeys, plainKeys);
}

PadItem readPadItem(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults) {
  PadItem pad;
  if (!item.is_object()) return pad;
  LengthReader lengths(frame, item, place, faults);
  pad.id = getString(item, "id");
  pad.reference = firstText(item, {"ref", "reference"});
  // `pad` may hold a name or a shape array; an array is passed over here and read for the size
  // below.
  pad.number = nameMember(item, "number").value_or(nameMember(item, "pad").value_or(""));
  pad.net = getString(item, "net").value_or("");
  pad.x = lengths.first({"x_mm"}, {"x"});
  pad.y = lengths.first({"y_mm"}, {"y"});
  // Here 0 stands for not given. The shape array and then the polygon fill only the dimension
  // still missing, so explicit members win.
  double w = lengths.first({"w_mm", "width_mm"}, {"size_x", "width"}, true).value_or(0);
  double h = lengths.first({"h_mm", "height_mm"}, {"size_y", "height"}, true).value_or(0);
  if (w <= 0 || h <= 0) {
    const json* shape = findMember(item, "pad");
    if (shape != nullptr && shape->is_array() && !shape->empty() && (*shape)[0].is_string()) {
      const std::string kind = upperAscii((*shape)[0].get<std::string>());
      // For example, ["rect", 60, 40] gives width 60 and height 40 before scaling.
      if ((kind == "OVAL" || kind == "RECT" || kind == "ELLIPSE" || kind == "OCTAGON") && shape->size() > 2 &&
          isNumberAt(*shape, 1) && isNumberAt(*shape, 2)) {
        if (w <= 0) w = lengths.plain(numberAt(*shape, 1), "pad");
        if (h <= 0) h = lengths.plain(numberAt(*shape, 2), "pad");
      } else if ((kind == "ROUND" || kind == "CIRCLE") && shape->size() >= 2 && isNumberAt(*shape, 1)) {
        // A round shape has one diameter, used for both dimensions.
        if (w <= 0) w = lengths.plain(numberAt(*shape, 1), "pad");
        if (h <= 0) h = lengths.plain(numberAt(*shape, 1), "pad");
      } else if (kind == "POLYGON" && shape->size() >= 2 && (*shape)[1].is_array() && !(*shape)[1].empty()) {
        applyPointListExtent((*shape)[1], lengths, "pad", w, h);
      }
    }
  }
  if (w <= 0 || h <= 0) {
    if (const json* polygon = arrayMember(item, "polygon"); polygon != nullptr && !polygon->empty()) {
      applyPointListExtent(*polygon, lengths, "polygon", w, h);
    }
  }
  // A shape array can hold negative numbers, which end as 0 here.
  pad.width = w > 0 ? w : 0;
  pad.height = h > 0 ? h : 0;
  double drill = lengths.first({"drill_mm"}, {"drill", "hole_diameter"}, true).value_or(0);
  if (drill <= 0) {
    const json* hole = arrayMember(item, "hole");
    if (hole != nullptr && hole->size() >= 2 && isNumberAt(*hole, 1)) {
      drill = lengths.plain(numberAt(*hole, 1), "hole");
      // A hole with two sizes counts with the larger: sizes 30 and 50 give 50 before scaling.
      if (hole->size() > 2 && isNumberAt(*hole, 2)) drill = std::max(drill, lengths.plain(numberAt(*hole, 2), "hole"));
    }
  }
  pad.drill = drill > 0 ? drill : 0;
  for (const char* key : {"rotation_deg", "rotation"}) {
    // Tests presence, not value, so a rotation of 0 ends the loop.
    if ((pad.rotation = getNumber(item, key))) break;
  }
  return pad;
}

TrackItem readTrackItem(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults) {
  TrackItem track;
  if (!item.is_object()) return track;
  LengthReader lengths(frame, item, place, faults);
  track.id = getString(item, "id");
  track.net = getString(item, "net").value_or("");
  track.width = lengths.first({"width_mm"}, {"width"});
  const json* points = arrayMember(item, "points");
  // End coordinates take precedence: the point list is read only when neither `x1` nor `x1_mm` is
  // there. Three points give two segments.
  if (points != nullptr && points->size() > 1 && findMember(item, "x1") == nullptr &&
      findMember(item, "x1_mm") == nullptr) {
    auto isPoint = [](const json& e) { return e.is_array() && isNumberAt(e, 0) && isNumberAt(e, 1); };
    for (std::size_t i = 0; i + 1 < points->size(); ++i) {
      const json& a = (*points)[i];
      const json& b = (*points)[i + 1];
      // A malformed point drops both segments that touch it; its neighbours are not joined across
      // the gap.
      if (!isPoint(a) || !isPoint(b)) continue;
      track.segments.push_back({lengths.plain(numberAt(a, 0), "points"), lengths.plain(numberAt(a, 1), "points"),
                                lengths.plain(numberAt(b, 0), "points"), lengths.plain(numberAt(b, 1), "points")});
    }
    return track;
  }
  TrackSegment segment;
  segment.x1 = lengths.first({"x1_mm"}, {"x1"}).value_or(0);
  segment.y1 = lengths.first({"y1_mm"}, {"y1"}).value_or(0);
  segment.x2 = lengths.first({"x2_mm"}, {"x2"}).value_or(0);
  segment.y2 = lengths.first({"y2_mm"}, {"y2"}).value_or(0);
  track.segments.push_back(segment);
  return track;
}

ViaItem readViaItem(const LengthFrame& frame, const json& item, const ItemPlace& place, BoardInputFaults& faults) {
  ViaItem via;
  if (!item.is_object()) return via;
  LengthReader lengths(frame, item, place, faults);
  via.id = getString(item, "id");
  via.net = getString(item, "net").value_or("");
  via.x = lengths.first({"x_mm"}, {"x"});
  via.y = lengths.first({"y_mm"}, {"y"});
  // Sizes are not filtered for being positive, and absent members stay empty, so the caller can
  // tell a missing value from 0.
  via.diameter = lengths.first({"size_mm", "diameter_mm"}, {"diameter"});
  via.drill = lengths.first({"drill_mm"}, {"drill"});
  return via;
}

}  // namespace tesvo
