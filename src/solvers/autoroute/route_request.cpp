#include "solvers/autoroute/route_request.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace tesvo {

namespace {

double atLeast(double value, double floor) { return std::max(value, floor); }

double boundGridStep(double value) {
  if (std::isnan(value)) return 0.1;
  return std::max(std::min(value, 1.0), 0.1);
}

std::int32_t boundPasses(std::int64_t value) {
  value = std::min<std::int64_t>(value, 50);
  return static_cast<std::int32_t>(std::max<std::int64_t>(value, 1));
}

// A JSON integer (signed or unsigned), saturated into int64.
bool readInteger(const json& source, const char* key, std::int64_t& out) {
  const json* member = findMember(source, key);
  if (member == nullptr || !member->is_number_integer()) return false;
  if (member->is_number_unsigned()) {
    const auto u = member->get<std::uint64_t>();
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
  if (auto v = getNumber(source, "via_size_mm")) {
    rules.viaDiameter = atLeast(*v, 0.25);
  } else if (auto d = getNumber(source, "via_diameter_mm")) {
    rules.viaDiameter = atLeast(*d, 0.25);
  }
  if (auto v = getNumber(source, "via_drill_mm")) rules.viaDrill = atLeast(*v, 0.12);
  if (auto v = getNumber(source, "grid_step_mm")) rules.gridStep = boundGridStep(*v);
  std::int64_t passes = 0;
  if (readInteger(source, "max_ripup_passes", passes)) rules.maxRipupPasses = boundPasses(passes);
}

}  // namespace

void makeErrorResult(json& result, bool& ok, std::string& error, const std::string& message) {
  ok = false;
  error = message;
  result = json{{"ok", false}, {"error", message}};
}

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
  rules.gridStep = boundGridStep(options.gridStepMm);
  rules.maxRipupPasses = boundPasses(options.maxRipupPasses);
  applyRuleKeys(args, rules);
  if (const json* nested = findMember(args, "rules"); nested != nullptr && nested->is_object()) {
    applyRuleKeys(*nested, rules);
  }
  return rules;
}

}  // namespace tesvo
