/*
 * Reads the top level of an autoroute request into a unit scale and one bounded set of routing
 * rules. The rules are built in layers: defaults, top-level keys, the nested "rules" object, the
 * board's minimums, and last the nets' own classes. Each layer works on the result of the one
 * before, so their order decides which value wins. Absent or wrongly typed rule keys leave the
 * earlier value standing, while a bad "units" value refuses the request.
 */
#include "solvers/autoroute/route_request.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace tesvo {

namespace {

// Sets a lower bound only: with a floor of 0.08, 0.05 becomes 0.08 and 0.3 stays.
double atLeast(double value, double floor) { return std::max(value, floor); }

// NaN needs its own test, since every comparison with it is false and std::min and std::max would
// hand it back. Other values end up between 0.1 and 1.0.
double boundGridStep(double value) {
  if (std::isnan(value)) return 0.1;
  return std::max(std::min(value, 1.0), 0.1);
}

// Bounds in 64 bits before narrowing, so 5000000000 becomes 50 instead of wrapping; 0 and negative
// values become 1.
std::int32_t boundPasses(std::int64_t value) {
  value = std::min<std::int64_t>(value, 50);
  return static_cast<std::int32_t>(std::max<std::int64_t>(value, 1));
}

// A JSON integer (signed or unsigned), saturated into int64.
bool readInteger(const json& source, const char* key, std::int64_t& out) {
  // A number written as 3.0 is a float in JSON terms, so it counts as absent and out keeps its
  // value.
  const json* member = findMember(source, key);
  if (member == nullptr || !member->is_number_integer()) return false;
  if (member->is_number_unsigned()) {
    const auto u = member->get<std::uint64_t>();
    // A plain cast of a value above the int64 maximum would turn negative, and boundPasses would
    // then give 1 pass instead of 50.
    out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(u);
  } else {
    out = member->get<std::int64_t>();
  }
  return true;
}

// One pass over the rule keys of `source`; each key present replaces its
// value, which is bounded again.
void applyRuleKeys(const json& source, RouteRules& rules) {
  if (auto v = getNumber(source, "track_width_mm")) rules.trackWidth = atLeast(*v, 0.08);
  if (auto v = getNumber(source, "clearance_mm")) rules.clearance = atLeast(*v, 0.08);
  // "via_size_mm" wins over "via_diameter_mm" within one source only. A diameter in "rules" still
  // replaces a size given at the top level, because that object is applied in a later pass.
  if (auto v = getNumber(source, "via_size_mm")) {
    rules.viaDiameter = atLeast(*v, 0.25);
  } else if (auto d = getNumber(source, "via_diameter_mm")) {
    rules.viaDiameter = atLeast(*d, 0.25);
  }
  if (auto v = getNumber(source, "via_drill_mm")) rules.viaDrill = atLeast(*v, 0.12);
  if (auto v = getNumber(source, "grid_step_mm")) rules.gridStep = boundGridStep(*v);
  std::int64_t passes = 0;
  if (readInteger(source, "max_ripup_passes", passes)) rules.maxRipupPasses = boundPasses(passes);
  if (auto v = getNumber(source, "hole_to_hole_mm")) rules.holeToHole = atLeast(*v, 0);
  if (auto v = getNumber(source, "hole_clearance_mm")) rules.holeClearance = atLeast(*v, 0);
  if (auto v = getNumber(source, "edge_clearance_mm")) rules.edgeClearance = atLeast(*v, 0);
  if (auto v = getNumber(source, "min_track_width_mm")) rules.minTrackWidth = atLeast(*v, 0);
  if (auto v = getNumber(source, "min_via_diameter_mm")) rules.minViaDiameter = atLeast(*v, 0);
  if (auto v = getNumber(source, "min_via_drill_mm")) rules.minViaDrill = atLeast(*v, 0);
  if (auto v = getNumber(source, "min_annular_ring_mm")) rules.minAnnularRing = atLeast(*v, 0);
}

// Values a board house cannot make (NaN included) become the board's least.
double notBelow(double value, double least) { return value >= least ? value : least; }

}  // namespace

// The drill is raised before the diameter because the ring is measured around the final drill. A
// 0.4 via with a 0.2 drill, a least drill of 0.3 and a least ring of 0.13 becomes drill 0.3 and
// diameter 0.3 + 2 * 0.13 = 0.56.
void raiseToBoardMinimums(const RouteRules& rules, double& trackWidth, double& viaDiameter, double& viaDrill) {
  trackWidth = notBelow(trackWidth, rules.minTrackWidth);
  viaDrill = notBelow(viaDrill, rules.minViaDrill);
  viaDiameter = notBelow(viaDiameter, rules.minViaDiameter);
  if (rules.minAnnularRing > 0) viaDiameter = notBelow(viaDiameter, viaDrill + 2 * rules.minAnnularRing);
}

namespace {

// The nets' own classes: the largest clearance and via of any net become the
// ones every item keeps its distance with.
void applyNetClasses(const json& args, RouteRules& rules) {
  const json* nets = findMember(args, "nets");
  if (nets == nullptr || !nets->is_array()) return;
  for (const json& entry : *nets) {
    if (!entry.is_object()) continue;
    // Can only grow the clearance: a net asking for 0.1 leaves a rule of 0.2 alone.
    if (auto v = getNumber(entry, "clearance_mm")) rules.clearance = std::max(rules.clearance, atLeast(*v, 0.08));
    // Each entry starts from the stored defaults, not from the running maximum, so the order of
    // the nets does not matter. The width is only there to fill the parameter of
    // raiseToBoardMinimums and is dropped afterwards.
    double width = 0, diameter = rules.defaultViaDiameter, drill = rules.defaultViaDrill;
    if (auto v = getNumber(entry, "via_size_mm")) {
      diameter = atLeast(*v, 0.25);
    } else if (auto d = getNumber(entry, "via_diameter_mm")) {
      diameter = atLeast(*d, 0.25);
    }
    if (auto v = getNumber(entry, "via_drill_mm")) drill = atLeast(*v, 0.12);
    raiseToBoardMinimums(rules, width, diameter, drill);
    // Diameter and drill are maximised separately, so the pair may come from two nets: 0.8/0.3 and
    // 0.6/0.4 give 0.8/0.4.
    rules.viaDiameter = std::max(rules.viaDiameter, diameter);
    rules.viaDrill = std::max(rules.viaDrill, drill);
  }
}

}  // namespace

void makeErrorResult(json& result, bool& ok, std::string& error, const std::string& message) {
  ok = false;
  error = message;
  result = json{{"ok", false}, {"error", message}};
}

// Both outputs are set to millimetres first, so a missing key succeeds with scale 1. Case is
// ignored: "MIL" gives 0.0254, which makes 100 units 2.54 mm.
bool readRouteUnits(const json& args, double& unitScale, std::string& unitsText, std::string& error) {
  unitScale = 1.0;
  unitsText = "mm";
  const json* units = findMember(args, "units");
  if (units == nullptr) return true;
  if (!units->is_string()) {
    error = "eda_calc_pcb_autoroute: units must be \"mm\" or \"mil\"";
    return false;
  }
  unitsText = toLowerCopy(units->get_ref<const std::string&>());
  if (unitsText == "mm") return true;
  if (unitsText == "mil") {
    unitScale = kMilToMm;
    return true;
  }
  error = "eda_calc_pcb_autoroute: units must be \"mm\" or \"mil\" (got \"" + unitsText + "\")";
  return false;
}

RouteRules readRouteRules(const json& args, const AcceleratorOptions& options) {
  RouteRules rules;
  rules.trackWidth = 0.25;
  rules.clearance = 0.2;
  rules.viaDiameter = 0.6;
  rules.viaDrill = 0.3;
  // Option values pass through the same bounds as request keys, so the limits hold even when the
  // request names neither.
  rules.gridStep = boundGridStep(options.gridStepMm);
  rules.maxRipupPasses = boundPasses(options.maxRipupPasses);
  applyRuleKeys(args, rules);
  if (const json* nested = findMember(args, "rules"); nested != nullptr && nested->is_object()) {
    applyRuleKeys(*nested, rules);
  }
  // Has to wait until both passes are done, as a minimum given in "rules" also applies to a width
  // or via given at the top level.
  raiseToBoardMinimums(rules, rules.trackWidth, rules.viaDiameter, rules.viaDrill);
  // The defaults must be saved before the net classes are applied: that step reads them for
  // entries without a via of their own, and then raises viaDiameter and viaDrill to the largest
  // found.
  rules.defaultViaDiameter = rules.viaDiameter;
  rules.defaultViaDrill = rules.viaDrill;
  applyNetClasses(args, rules);
  return rules;
}

}  // namespace tesvo
