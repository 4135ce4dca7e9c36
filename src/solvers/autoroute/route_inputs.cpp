/*
 * Turns loosely shaped request JSON into one RouteInputs value in millimetres: outline pieces,
 * nets with their pads, standalone pads, tracks, vias, obstacle boxes and pours. readRouteInputs
 * builds a short-lived reader that walks the lists in a fixed order and files net names in one
 * shared id table, so equal names in different lists get the same id. Nets have to be read before
 * obstacles and keep-outs, because the widest net track sets the margins of those boxes. A
 * coordinate out of range does not stop the reading: it is kept as read and raises outOfRange.
 */
#include "solvers/autoroute/route_inputs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "common/numbers.h"
#include "common/text.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_request.h"

namespace tesvo {

namespace {

constexpr double kPi = 3.141592653589793;

// Outline pieces whose ends lie within 1 um of each other meet: ends are
// matched on this many steps per mm.
constexpr double kOutlineEndStepsPerMm = 1000;
// A net's least track width, via diameter and via drill (mm): smaller or
// missing sizes from a request are raised to these before the board's own
// minimums.
constexpr double kLeastTrackWidthMm = 0.08;
constexpr double kLeastViaDiameterMm = 0.25;
constexpr double kLeastViaDrillMm = 0.12;
// An obstacle or keep-out that gives no size is this wide and high (mm).
constexpr double kDefaultObstacleSideMm = 1.0;
// The via margin of a pour's box: vias are not kept off it (a negative
// margin, see RouteObstacle::viaMargin).
constexpr double kViasUnconstrained = -1;

// Guards the direct get<double>() reads further down, so that a key holding a string or null is
// passed over.
bool holdsNumber(const json& item, const char* key) {
  const json* member = findMember(item, key);
  return member != nullptr && member->is_number();
}

// A missing key and a value that is not an array both give null, so callers skip the two cases
// alike.
const json* arrayMember(const json& item, const char* key) {
  const json* member = findMember(item, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// The points of a pour outline, walked as the EasyEDA path arrays and plain
// point lists are written.
std::vector<std::pair<double, double>> pourPoints(const json& list, double unitScale) {
  // A flat list pairs up its numbers and steps over command strings: at unitScale 1, [0, 0, "L",
  // 10, 0, 10, 10] gives (0,0), (10,0) and (10,10). An object or array element is one point by
  // itself, and an element that fits no form is skipped without ending the walk.
  std::vector<std::pair<double, double>> points;
  std::size_t i = 0;
  while (i < list.size()) {
    const json& element = list[i];
    if (element.is_string()) {
      // The number right after ARC is not a coordinate, so both are stepped over to keep the x/y
      // pairing in step. [0, 0, "ARC", 90, 10, 10] gives (0,0) and (10,10): the arc becomes a
      // straight edge to its end point.
      if (upperAscii(element.get<std::string>()) == "ARC" && isNumberAt(list, i + 1)) {
        i += 2;
      } else {
        i += 1;
      }
    } else if (element.is_object()) {
      // Both coordinates must come from the same family of keys; an object with x_mm and y but no
      // y_mm and no x gives no point.
      if (holdsNumber(element, "x_mm") && holdsNumber(element, "y_mm")) {
        points.emplace_back(element["x_mm"].get<double>(), element["y_mm"].get<double>());
      } else if (holdsNumber(element, "x") && holdsNumber(element, "y")) {
        points.emplace_back(element["x"].get<double>() * unitScale, element["y"].get<double>() * unitScale);
      }
      i += 1;
    } else if (element.is_array()) {
      // Only the two leading numbers count. A nested array that starts otherwise is skipped, not
      // searched for points inside it.
      if (isNumberAt(element, 0) && isNumberAt(element, 1)) {
        points.emplace_back(numberAt(element, 0) * unitScale, numberAt(element, 1) * unitScale);
      }
      i += 1;
    } else if (element.is_number()) {
      // A last number without a partner is dropped.
      if (i + 1 >= list.size()) break;
      if (list[i + 1].is_number()) {
        points.emplace_back(numberAt(list, i) * unitScale, numberAt(list, i + 1) * unitScale);
        i += 2;
      } else {
        // A number followed by something else is dropped alone, so the next element is still
        // looked at in its own right.
        i += 1;
      }
    } else {
      i += 1;
    }
  }
  return points;
}

// The outline array of a pour: the first usable of its outline keys.
const json* pourOutline(const json& pour) {
  for (const char* key : {"polygon", "points", "complexPolygon", "complex_polygon", "outline", "source", "Source"}) {
    const json* member = findMember(pour, key);
    if (member == nullptr) continue;
    // The first key holding an array wins even when that array is empty; an object without a
    // usable inner array lets the search go on to the next key.
    if (member->is_array()) return member;
    if (member->is_object()) {
      for (const char* inner : {"polygon", "points", "outline", "source", "Source"}) {
        if (const json* found = arrayMember(*member, inner)) return found;
      }
    }
  }
  return nullptr;
}

// Reads one request, once. The read methods append to out_ and share its net id table, so their
// order fixes both the ids and the order of the lists.
class InputReader {
 public:
  InputReader(const json& args, double unitScale, const RouteRules& rules, int layers)
      : args_(args),
        scale_(unitScale),
        rules_(rules),
        layers_(layers),
        frame_(LengthFrame::millimetres(unitScale, kMaxRouteCoordinateMm)) {}

  // The order matters: readNets settles effectiveTrackWidth, which forbiddenBox uses for obstacles
  // and keep-outs. The faults can be judged only after the pads, tracks and vias are read.
  RouteInputs read() {
    readOutline();
    readNets();
    readStandalonePads();
    readTracks();
    readVias();
    readObstacles();
    readKeepouts();
    readPours();
    // A pad, track or via length beyond the model's reach.
    if (!faults_.empty()) out_.outOfRange = true;
    // out_ is a member, so it would be copied without the explicit move. The reader is spent
    // afterwards.
    return std::move(out_);
  }

 private:
  // A coordinate or size of the model: flags values the grid cannot hold.
  double checked(double value) {
    // The value is returned unchanged and the flag is never lowered again, so one bad value marks
    // the whole request. The finite test is needed because NaN compares false with the limit.
    if (!std::isfinite(value) || std::fabs(value) > kMaxRouteCoordinateMm) out_.outOfRange = true;
    return value;
  }
  double num(const json& item, KeyList mmKeys, KeyList plainKeys, double fallback) {
    return checked(firstNumber(scale_, item, mmKeys, plainKeys, fallback));
  }
  std::int32_t layerOf(const json& item, std::string_view fallback) const {
    return routingLayerIndex(layers_, layerNameFromJson(item, fallback));
  }

  // "board": {"outline": [{"x1_mm", "y1_mm", "x2_mm", "y2_mm"} ...]}: the
  // pieces of the board's edge, millimetres (arcs as runs of pieces).
  void readOutline() {
    const json* board = findMember(args_, "board");
    const json* outline = board != nullptr && board->is_object() ? arrayMember(*board, "outline") : nullptr;
    if (outline == nullptr) return;
    for (const json& item : *outline) {
      if (!item.is_object()) continue;
      OutlineEdge edge;
      // A missing end coordinate counts as 0 and the piece is still kept.
      edge.x1 = checked(jsonFirstNumber(item, {"x1_mm"}, 0));
      edge.y1 = checked(jsonFirstNumber(item, {"y1_mm"}, 0));
      edge.x2 = checked(jsonFirstNumber(item, {"x2_mm"}, 0));
      edge.y2 = checked(jsonFirstNumber(item, {"y2_mm"}, 0));
      out_.outline.push_back(edge);
    }
    // An outline whose pieces do not close (an end met by no other piece's,
    // within 1 um) has no inside: it is left out, and the answer says so.
    std::map<std::pair<long long, long long>, int> ends;
    // On a closed outline each corner is met by an even number of ends. Four pieces of a square
    // give every corner a count of 2; without one piece, two corners have a count of 1 and the
    // outline is open. Rounding to whole steps makes 10.0001 and 10.0004 the same key, 10000.
    for (const OutlineEdge& e : out_.outline) {
      ++ends[{std::llround(e.x1 * kOutlineEndStepsPerMm), std::llround(e.y1 * kOutlineEndStepsPerMm)}];
      ++ends[{std::llround(e.x2 * kOutlineEndStepsPerMm), std::llround(e.y2 * kOutlineEndStepsPerMm)}];
    }
    for (const auto& end : ends) {
      if (end.second % 2 == 0) continue;
      // One odd corner discards all the pieces, since a partly kept outline would have no inside
      // either.
      out_.outline.clear();
      out_.outlineOpen = true;
      break;
    }
  }

  void readNets() {
    // Starts at the rules' width and grows to the widest net kept below, so that the margins suit
    // the widest track to be routed.
    out_.effectiveTrackWidth = rules_.trackWidth;
    const json* nets = arrayMember(args_, "nets");
    if (nets == nullptr) return;
    for (std::size_t n = 0; n < nets->size(); ++n) {
      const json& entry = (*nets)[n];
      const json* pads = arrayMember(entry, "pads");
      if (!entry.is_object() || pads == nullptr) continue;
      RouteNet net;
      const std::string given = stringOr(entry, "name", "");
      net.name = given.empty() ? "NET_" + formatInt(static_cast<std::int64_t>(out_.nets.size()) + 1) : given;
      net.id = routeNetId(out_.netIds, net.name);
      net.trackWidth = std::max(checked(jsonFirstNumber(entry, {"width_mm", "track_width_mm"}, rules_.trackWidth)),
                                kLeastTrackWidthMm);
      // The net's own via (its class's), else the rules'.
      // (Bounded as the rules are: the clearance check refuses sizes beyond the grid.)
      net.viaDiameter = std::max(jsonFirstNumber(entry, {"via_size_mm", "via_diameter_mm"}, rules_.defaultViaDiameter),
                                 kLeastViaDiameterMm);
      net.viaDrill = std::max(jsonFirstNumber(entry, {"via_drill_mm"}, rules_.defaultViaDrill), kLeastViaDrillMm);
      // Runs after the fixed least sizes are applied: a requested width of 0.05 is 0.08 by now,
      // and the board's minimums work on that.
      raiseToBoardMinimums(rules_, net.trackWidth, net.viaDiameter, net.viaDrill);
      const std::string place = "nets[" + std::to_string(n) + "].pads";
      for (std::size_t i = 0; i < pads->size(); ++i) {
        const json& pad = (*pads)[i];
        if (!pad.is_object()) continue;
        const PadItem read = readPadItem(frame_, pad, {place, i}, faults_);
        net.pads.push_back(routePadOf(read, pad, rules_.trackWidth, layers_, net.id, &out_.outOfRange));
        // The pad also joins the list of all pads, before it is known whether the net is kept. A
        // net with a single pad is not routed, but its pad is still there as copper.
        out_.pads.push_back(net.pads.back());
      }
      // With fewer than two pads there is nothing to connect, so the net is left out and its width
      // does not widen the obstacle margins.
      if (net.pads.size() >= 2) {
        out_.effectiveTrackWidth = std::max(out_.effectiveTrackWidth, net.trackWidth);
        out_.nets.push_back(std::move(net));
      }
    }
  }

  void readStandalonePads() {
    // Both lists are read when both are present, unlike tracks and vias, where the second key is
    // just a substitute for the first.
    for (const char* key : {"all_pads", "pads"}) {
      const json* pads = arrayMember(args_, key);
      if (pads == nullptr) continue;
      for (std::size_t i = 0; i < pads->size(); ++i) {
        const json& pad = (*pads)[i];
        if (!pad.is_object()) continue;
        const PadItem read = readPadItem(frame_, pad, {key, i}, faults_);
        const std::int32_t net = routeNetId(out_.netIds, read.net);
        out_.pads.push_back(routePadOf(read, pad, rules_.trackWidth, layers_, net, &out_.outOfRange));
      }
    }
  }

  void readTracks() {
    const char* key = "existing_tracks";
    const json* tracks = arrayMember(args_, key);
    // The key is reassigned within the call so that faults found below name the list that was
    // really read.
    if (tracks == nullptr) tracks = arrayMember(args_, key = "tracks");
    if (tracks == nullptr) return;
    for (std::size_t i = 0; i < tracks->size(); ++i) {
      const json& item = (*tracks)[i];
      if (!item.is_object()) continue;
      const TrackItem read = readTrackItem(frame_, item, {key, i}, faults_);
      RouteTrack track;
      // A missing width takes the rules' width; a negative one becomes 0.
      track.width = std::max(checked(read.width.value_or(rules_.trackWidth)), 0.0);
      const std::int32_t layer = layerOf(item, "F.Cu");
      // A track lies on one plane, so a negative index becomes plane 0. kUnroutedLayer is passed
      // through, which keeps copper on an unrouted layer from being moved onto a routed one.
      track.layer = layer == kUnroutedLayer ? layer : std::max(layer, 0);
      track.net = routeNetId(out_.netIds, read.net);
      // Each segment of the item becomes a track of its own, sharing width, layer and net; an item
      // without segments adds nothing.
      for (const TrackSegment& segment : read.segments) {
        track.x1 = segment.x1;
        track.y1 = segment.y1;
        track.x2 = segment.x2;
        track.y2 = segment.y2;
        out_.tracks.push_back(track);
      }
    }
  }

  void readVias() {
    const char* key = "existing_vias";
    const json* vias = arrayMember(args_, key);
    if (vias == nullptr) vias = arrayMember(args_, key = "vias");
    if (vias == nullptr) return;
    for (std::size_t i = 0; i < vias->size(); ++i) {
      const json& item = (*vias)[i];
      if (!item.is_object()) continue;
      const ViaItem read = readViaItem(frame_, item, {key, i}, faults_);
      RouteVia via;
      via.x = read.x.value_or(0);
      via.y = read.y.value_or(0);
      via.diameter = std::max(checked(read.diameter.value_or(rules_.defaultViaDiameter)), 0.0);
      // A missing drill takes the default but is capped at the via's diameter: with a default of
      // 0.3 and a diameter of 0.25 it is 0.25. A drill that is given is not capped.
      via.drill = std::max(checked(read.drill.value_or(std::min(rules_.defaultViaDrill, via.diameter))), 0.0);
      via.net = routeNetId(out_.netIds, read.net);
      out_.vias.push_back(via);
    }
  }

  // Gives a box on no net whose margins are measured to the centre of a track or via, hence the
  // half width plus the clearance: 0.2 wide tracks and a clearance of 0.15 give a trackMargin of
  // 0.25. Call it after readNets, or effectiveTrackWidth is not settled yet.
  RouteObstacle forbiddenBox(double xMin, double yMin, double xMax, double yMax, std::int32_t layer) const {
    RouteObstacle box;
    box.cx = (xMin + xMax) / 2;
    box.cy = (yMin + yMax) / 2;
    box.halfW = (xMax - xMin) / 2;
    box.halfH = (yMax - yMin) / 2;
    box.layer = layer;
    box.net = kNoNetId;
    box.trackMargin = out_.effectiveTrackWidth / 2 + rules_.clearance;
    box.viaMargin = rules_.viaDiameter / 2 + rules_.clearance;
    return box;
  }

  void readObstacles() {
    const json* obstacles = arrayMember(args_, "obstacles");
    if (obstacles == nullptr) return;
    for (const json& item : *obstacles) {
      if (!item.is_object()) continue;
      const double cx = num(item, {"x_mm"}, {"x"}, 0);
      const double cy = num(item, {"y_mm"}, {"y"}, 0);
      const double w = num(item, {"width_mm", "w_mm"}, {"size_x"}, kDefaultObstacleSideMm);
      const double h = num(item, {"height_mm", "h_mm"}, {"size_y"}, kDefaultObstacleSideMm);
      // The zero corners are overwritten just below; this call supplies the layer, the net and the
      // margins. Obstacles are given by centre and full size, so the halves can be set directly.
      RouteObstacle box = forbiddenBox(0, 0, 0, 0, layerOf(item, "F.Cu"));
      box.cx = cx;
      box.cy = cy;
      box.halfW = w / 2;
      box.halfH = h / 2;
      out_.obstacles.push_back(box);
    }
  }

  void readKeepouts() {
    const json* keepouts = arrayMember(args_, "keepouts");
    if (keepouts == nullptr) return;
    for (const json& item : *keepouts) {
      if (!item.is_object()) continue;
      double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
      // The keys decide what x and y mean. With x_min and x_max the corners are given; with w_mm
      // or h_mm, x and y are the lower corner; otherwise they are the centre. So x_mm 10 with w_mm
      // 4 spans 8 to 12 only if the key is width_mm; as written it spans 10 to 14.
      if (item.contains("x_min") && item.contains("x_max")) {
        xMin = num(item, {}, {"x_min"}, 0);
        xMax = num(item, {}, {"x_max"}, 0);
        yMin = num(item, {}, {"y_min"}, 0);
        yMax = num(item, {}, {"y_max"}, 0);
      } else if (item.contains("w_mm") || item.contains("h_mm")) {
        const double x = num(item, {"x_mm"}, {"x"}, 0);
        const double y = num(item, {"y_mm"}, {"y"}, 0);
        const double w = num(item, {"w_mm", "width_mm"}, {}, kDefaultObstacleSideMm);
        const double h = num(item, {"h_mm", "height_mm"}, {}, kDefaultObstacleSideMm);
        xMin = x;
        yMin = y;
        xMax = x + w;
        yMax = y + h;
      } else {
        const double cx = num(item, {"x_mm"}, {"x"}, 0);
        const double cy = num(item, {"y_mm"}, {"y"}, 0);
        const double w = num(item, {"width_mm"}, {"size_x"}, kDefaultObstacleSideMm);
        const double h = num(item, {"height_mm"}, {"size_y"}, kDefaultObstacleSideMm);
        xMin = cx - w / 2;
        yMin = cy - h / 2;
        xMax = cx + w / 2;
        yMax = cy + h / 2;
      }
      // Reversed corners and negative sizes end here and the keep-out is dropped, while a box of
      // zero size is kept. Pours differ: readPour swaps reversed corners.
      if (xMin > xMax || yMin > yMax) continue;
      out_.obstacles.push_back(forbiddenBox(xMin, yMin, xMax, yMax, layerOf(item, "MultiLayer")));
    }
  }

  // The pour's box from its keys; false when none applies.
  bool pourBoxFromKeys(const json& pour, RoutePour& out) {
    // The keys must come in the order xMin, yMin, xMax, yMax. All four are tested before the first
    // is stored, so a family that fails leaves the box untouched for the next one.
    auto family = [&](KeyList keys, bool scaled) {
      for (const char* key : keys) {
        if (!holdsNumber(pour, key)) return false;
      }
      const double s = scaled ? scale_ : 1.0;
      const auto* k = keys.begin();
      out.xMin = checked(pour[k[0]].get<double>() * s);
      out.yMin = checked(pour[k[1]].get<double>() * s);
      out.xMax = checked(pour[k[2]].get<double>() * s);
      out.yMax = checked(pour[k[3]].get<double>() * s);
      return true;
    };
    if (family({"x_min_mm", "y_min_mm", "x_max_mm", "y_max_mm"}, false)) return true;
    if (family({"x_min", "y_min", "x_max", "y_max"}, true)) return true;
    if (family({"min_x", "min_y", "max_x", "max_y"}, true)) return true;
    if (const json* bbox = findMember(pour, "bbox"); bbox != nullptr && bbox->is_object()) {
      auto holdsAll = [&](KeyList keys) {
        for (const char* key : keys) {
          if (!bbox->contains(key)) return false;
        }
        return true;
      };
      if (holdsAll({"x_min", "y_min", "x_max", "y_max"})) {
        out.xMin = num(*bbox, {"x_min_mm"}, {"x_min"}, 0);
        out.yMin = num(*bbox, {"y_min_mm"}, {"y_min"}, 0);
        out.xMax = num(*bbox, {"x_max_mm"}, {"x_max"}, 0);
        out.yMax = num(*bbox, {"y_max_mm"}, {"y_max"}, 0);
        return true;
      }
      if (holdsAll({"min_x", "min_y", "max_x", "max_y"})) {
        out.xMin = num(*bbox, {"min_x_mm"}, {"min_x"}, 0);
        out.yMin = num(*bbox, {"min_y_mm"}, {"min_y"}, 0);
        out.xMax = num(*bbox, {"max_x_mm"}, {"max_x"}, 0);
        out.yMax = num(*bbox, {"max_y_mm"}, {"max_y"}, 0);
        return true;
      }
      // A bbox object settles the matter: the corner and size keys below are not tried, and
      // readPour falls back to the extent of the outline points.
      return false;
    }
    const bool corner = pour.contains("w_mm") || pour.contains("width_mm") ||
                        (pour.contains("x") && pour.contains("y") && (pour.contains("width") || pour.contains("w")));
    if (!corner) return false;
    const double x = num(pour, {"x_mm"}, {"x"}, 0);
    const double y = num(pour, {"y_mm"}, {"y"}, 0);
    const double w = num(pour, {"w_mm", "width_mm"}, {"width", "w"}, 0);
    const double h = num(pour, {"h_mm", "height_mm"}, {"height", "h"}, 0);
    // A missing size reads as 0 and is refused here. Written as a negation so that NaN is refused
    // as well.
    if (!(w > 0 && h > 0)) return false;
    out.xMin = x;
    out.yMin = y;
    // The sum needs its own check: x and w of 60000 each are within the limit, but the far edge at
    // 120000 is not.
    out.xMax = checked(x + w);
    out.yMax = checked(y + h);
    return true;
  }

  void readPours() {
    for (const char* key : {"pours", "zones", "copper_pours"}) {
      const json* pours = arrayMember(args_, key);
      if (pours == nullptr) continue;
      for (const json& item : *pours) {
        if (item.is_object()) readPour(item);
      }
    }
  }

  void readPour(const json& item) {
    RoutePour pour;
    // A non-string "id" is treated as absent.
    pour.id = stringOr(item, "id", "");
    if (!getString(item, "id")) pour.id = "pour_" + formatInt(static_cast<std::int64_t>(out_.pours.size()) + 1);
    pour.net = netNameOf(item, "");
    pour.layer = layerOf(item, "TopLayer");
    if (const json* outline = pourOutline(item)) {
      pour.points = pourPoints(*outline, scale_);
      // Called just for the flag; the points are already scaled and stay as they are.
      for (const auto& [x, y] : pour.points) {
        checked(x);
        checked(y);
      }
    }
    // A box given by keys takes precedence over the extent of the outline; the points are used
    // when the keys give none.
    pour.hasBox = pourBoxFromKeys(item, pour);
    if (!pour.hasBox && !pour.points.empty()) {
      pour.xMin = pour.xMax = pour.points.front().first;
      pour.yMin = pour.yMax = pour.points.front().second;
      for (const auto& [x, y] : pour.points) {
        pour.xMin = std::min(pour.xMin, x);
        pour.xMax = std::max(pour.xMax, x);
        pour.yMin = std::min(pour.yMin, y);
        pour.yMax = std::max(pour.yMax, y);
      }
      pour.hasBox = true;
    }
    if (pour.hasBox) {
      if (pour.xMin > pour.xMax) std::swap(pour.xMin, pour.xMax);
      if (pour.yMin > pour.yMax) std::swap(pour.yMin, pour.yMax);
      // A pour known by its box alone gets the four corners as its outline, so later polygon tests
      // have edges to work with.
      if (pour.points.empty()) {
        pour.points = {{pour.xMin, pour.yMin}, {pour.xMax, pour.yMin}, {pour.xMax, pour.yMax}, {pour.xMin, pour.yMax}};
      }
      RouteObstacle box;
      box.cx = (pour.xMin + pour.xMax) / 2;
      box.cy = (pour.yMin + pour.yMax) / 2;
      box.halfW = (pour.xMax - pour.xMin) / 2;
      box.halfH = (pour.yMax - pour.yMin) / 2;
      box.layer = pour.layer;
      // The id has to be taken before the pour is moved away below.
      box.net = routeNetId(out_.netIds, pour.net);
      box.trackMargin = rules_.clearance;
      box.viaMargin = kViasUnconstrained;
      out_.obstacles.push_back(box);
    }
    // A pour without a net name is not listed, because islands are joined through pours by name.
    // Its obstacle box has been added all the same.
    if (!pour.net.empty() && (pour.points.size() > 2 || pour.hasBox)) out_.pours.push_back(std::move(pour));
  }

  // args_ and rules_ are references, so both must outlive the reader. readRouteInputs meets this
  // by using the reader within a single expression.
  const json& args_;
  double scale_;
  const RouteRules& rules_;
  int layers_;
  LengthFrame frame_;
  // Collects the faults of the pad, track and via readers; here only whether it is empty matters.
  BoardInputFaults faults_;
  RouteInputs out_;
};

}  // namespace

// Ids run 1, 2, 3 in order of first use. They stay unique only while no name is removed: with one
// of three names erased, the next new name would be given 3 a second time.
std::int32_t routeNetId(NetIdTable& table, const std::string& name) {
  if (name.empty() || name == "__FOREIGN_PAD__") return kNoNetId;
  auto found = table.find(name);
  if (found != table.end()) return found->second;
  const auto id = static_cast<std::int32_t>(table.size() + 1);
  table.emplace(name, id);
  return id;
}

std::string netNameOf(const json& item, std::string_view fallback) {
  if (const json* net = findMember(item, "net"); net != nullptr && net->is_string()) {
    return net->get<std::string>();
  }
  return std::string(fallback);
}

double firstNumber(double unitScale, const json& item, KeyList mmKeys, KeyList plainKeys, double fallback) {
  if (!item.is_object()) return fallback;
  for (const char* key : mmKeys) {
    if (auto v = getNumber(item, key)) return *v;
  }
  for (const char* key : plainKeys) {
    if (auto v = getNumber(item, key)) return *v * unitScale;
  }
  return fallback;
}

double jsonFirstNumber(const json& item, KeyList keys, double fallback) {
  return firstNumber(1.0, item, keys, {}, fallback);
}

// Combines the item's sizes with the rules into a pad with half sizes and a stored rotation. A pad
// with a drill counts as a through hole, and its layer name then has no effect.
RoutePad routePadOf(const PadItem& read, const json& pad, double ruleTrackWidth, int layers, std::int32_t netId,
                    bool* outOfRange) {
  auto checked = [&](double value) {
    if (outOfRange != nullptr && (!std::isfinite(value) || std::fabs(value) > kMaxRouteCoordinateMm)) {
      *outOfRange = true;
    }
    return value;
  };
  RoutePad out;
  out.cx = checked(read.x.value_or(0));
  out.cy = checked(read.y.value_or(0));
  double w = read.width;
  double h = read.height;
  const double drill = read.drill;
  checked(drill);
  out.drill = drill;
  const bool throughHole = drill > 0;
  // A through-hole pad is at least as large as its hole: drill 0.8 with width 0.6 gives w 0.8 and
  // halfW 0.4. A surface pad without a positive size takes the rules' track width instead.
  if (throughHole) {
    w = std::max(w, drill);
    h = std::max(h, drill);
  } else {
    if (w <= 0) w = ruleTrackWidth;
    if (h <= 0) h = ruleTrackWidth;
  }
  out.halfW = checked(w) / 2;
  out.halfH = checked(h) / 2;
  const double rotation = read.rotation.value_or(0);
  // A rotation is held to no limit, as a large angle still has a sine and cosine; it just has to
  // be finite.
  if (!std::isfinite(rotation) && outOfRange != nullptr) *outOfRange = true;
  const double radians = rotation * kPi / 180;
  // Kept as cosine and sine so that contact tests can turn points into the pad's frame without
  // further trigonometry.
  out.cosRot = std::cos(radians);
  out.sinRot = std::sin(radians);
  // A surface pad named on an inner layer beyond the routed ones keeps the
  // top layer, as any unknown layer name does.
  const std::int32_t padLayer = routingLayerIndex(layers, layerNameFromJson(pad, "F.Cu"));
  // -1 stands for copper on every layer.
  out.layer = throughHole ? -1 : padLayer == kUnroutedLayer ? 0 : padLayer;
  out.net = netId;
  return out;
}

RoutePad parseRoutePad(double unitScale, double ruleTrackWidth, int layers, const json& pad, std::int32_t netId,
                       bool* outOfRange) {
  // The faults stay local and are reduced to the caller's flag; the place given as pads, 0 merely
  // labels them.
  BoardInputFaults faults;
  const PadItem read =
      readPadItem(LengthFrame::millimetres(unitScale, kMaxRouteCoordinateMm), pad, {"pads", 0}, faults);
  if (!faults.empty() && outOfRange != nullptr) *outOfRange = true;
  return routePadOf(read, pad, ruleTrackWidth, layers, netId, outOfRange);
}

RouteInputs readRouteInputs(const json& args, double unitScale, const RouteRules& rules, int layers) {
  return InputReader(args, unitScale, rules, layers).read();
}

}  // namespace tesvo
