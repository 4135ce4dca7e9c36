// cad_calc_robot_kinematics_statics: forward kinematics and servo sizing of a
// planar serial arm.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "solvers/calculator_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {

namespace {

using calc::failWith;
using calc::numberFrom;

constexpr std::string_view kToolName = "cad_calc_robot_kinematics_statics";
constexpr double kGravity = 9.80665;
// One kilogram-force at 1 cm: 9.80665 N × 0.01 m. Stall torque is multiplied by it on the way in,
// required torque divided by it on the way out.
constexpr double kKgCmToNm = 0.0980665;
constexpr double kDegToRad = 0.017453292519943295;
// π × 45 MPa, the allowable torsional shear of a servo shaft.
constexpr double kPiShaftShear = 141371669.4115407;
constexpr double kMinShaftMm = 3.0;
// The joint torques cost links² steps; this bounds one call's work.
constexpr std::size_t kMaxLinks = 10000;

struct ArmLink {
  std::string name;
  double lengthM = 0.1;
  double massKg = 0.1;
  double angleDeg = 0.0;
};

// A quantity given in base units under one key or in thousandths under
// another; the base-unit key wins when both are present.
double scaledFrom(const json& obj, std::string_view baseKey, std::string_view milliKey, double fallback) {
  // Presence alone decides, so once the base key exists the thousandths key is not read, whatever
  // value the base key holds.
  if (obj.contains(baseKey)) return numberFrom(obj, {baseKey}, fallback);
  if (const auto milli = getNumber(obj, milliKey)) return *milli / 1000.0;
  return fallback;
}

}  // namespace

json runRobotKinematicsStatics(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  const json* linksMember = findMember(args, "links");
  if (linksMember == nullptr || !linksMember->is_array() || linksMember->empty()) {
    return failWith(std::string(kToolName) + " requires non-empty links[] array", ok, text);
  }

  std::vector<ArmLink> links;
  for (const json& element : *linksMember) {
    if (!element.is_object()) continue;
    // The test runs before the insertion, so 10000 links pass and the next object fails the call.
    // Skipped non-object elements do not count.
    if (links.size() == kMaxLinks) {
      return failWith(std::string(kToolName) + " supports at most 10000 links", ok, text);
    }
    ArmLink link;
    // Default names count accepted links, not array positions: after one accepted link and one
    // skipped element the next is "link_2".
    link.name = calc::stringFrom(element, {"name"}, "link_" + std::to_string(links.size() + 1));
    // The floors of 5 mm and 1 g also replace zero and negative input, so later lengths and masses
    // are positive.
    link.lengthM = std::max(scaledFrom(element, "length_m", "length_mm", 0.1), 0.005);
    link.massKg = std::max(scaledFrom(element, "mass_kg", "mass_g", 0.1), 0.001);
    link.angleDeg = numberFrom(element, {"angle_deg", "joint_angle_deg"}, 0.0);
    links.push_back(std::move(link));
  }

  const double payloadRead = scaledFrom(args, "payload_kg", "payload_g", 0.1);
  const double payload = payloadRead > 0.0 ? payloadRead : 0.0;
  const double dynamicFactor = std::max(numberFrom(args, {"dynamic_factor"}, 1.35), 1.0);
  double stallNm = 20.0 * kKgCmToNm;
  if (const auto stall = getNumber(args, "servo_stall_torque_kgcm")) {
    // Stall torque has a floor of 0.5 kgf·cm, which keeps the safety factor above zero. Without
    // the key, 20 kgf·cm gives 1.96133 N·m.
    stallNm = *stall > 0.5 ? *stall * kKgCmToNm : 0.5 * kKgCmToNm;
  }
  const double halfWidth = std::max(numberFrom(args, {"support_polygon_half_width_m"}, 0.08), 0.01);

  // Forward kinematics: joint angles accumulate along the chain.
  double x = 0.0;
  double y = 0.0;
  double theta = 0.0;
  double totalMass = payload;
  double massMoment = 0.0;
  for (const ArmLink& link : links) {
    // Angles are relative to the previous link: 30° followed by 30° points the second link at 60°
    // from the x axis.
    theta += link.angleDeg * kDegToRad;
    const double nextX = x + link.lengthM * std::cos(theta);
    // A link's mass acts at its midpoint, halfway between the x of its two joints.
    const double centreX = (x + nextX) / 2.0;
    x = nextX;
    y += link.lengthM * std::sin(theta);
    totalMass += link.massKg;
    massMoment += link.massKg * centreX;
  }
  double comX = 0.0;
  double margin = halfWidth;
  if (totalMass > 0.0) {
    comX = (payload * x + massMoment) / totalMass;
    // The margin turns negative once the centre of mass leaves the support: x = 0.10 m with a half
    // width of 0.08 m gives -0.02 m.
    margin = halfWidth - std::abs(comX);
  }

  // Worst case for every joint: everything beyond it stretched horizontally.
  json joints = json::array();
  double minSafety = std::numeric_limits<double>::max();
  for (std::size_t k = 0; k < links.size(); ++k) {
    double arm = 0.0;
    double linkTorque = 0.0;
    for (std::size_t i = k; i < links.size(); ++i) {
      // Here arm is still the distance from joint k to the start of link i, so the length may be
      // added only afterwards. Two 0.1 m, 0.1 kg links with a 0.1 kg payload give joint 0 0.196
      // N·m from the links and 0.196 N·m from the payload.
      linkTorque += links[i].massKg * kGravity * (arm + links[i].lengthM / 2.0);
      arm += links[i].lengthM;
    }
    const double staticTorque = arm * payload * kGravity + linkTorque;
    const double required = dynamicFactor * staticTorque;
    // The lower bound avoids division by zero. In the example above, 0.392 N·m × 1.35 = 0.530 N·m,
    // and 1.96133 / 0.530 gives a factor of about 3.70.
    const double safety = stallNm / std::max(required, 1e-6);
    // Solid round shaft in torsion: d³ = 16T / (π × shear), in metres, then scaled to millimetres.
    // 0.530 N·m needs about 3.91 mm; below about 0.239 N·m the 3 mm minimum applies.
    const double shaft = std::max(1000.0 * std::cbrt(16.0 * required / kPiShaftShear), kMinShaftMm);
    minSafety = std::min(minSafety, safety);
    joints.push_back({{"joint_index", static_cast<std::uint64_t>(k)},
                      {"link_name", links[k].name},
                      {"static_torque_nm", staticTorque},
                      {"required_torque_nm", required},
                      {"required_torque_kgcm", required / kKgCmToNm},
                      {"safety_factor", safety},
                      {"min_shaft_diameter_mm", shaft}});
  }

  text = "Computed FK/statics for " + formatInt(static_cast<std::int64_t>(links.size())) +
         " joints \u2022 Min servo SF=" + calc::fixedCut(minSafety, 4);
  ok = true;
  json result = {{"ok", true},
                 {"joints", std::move(joints)},
                 {"end_effector", {{"x_m", x}, {"y_m", y}, {"reach_m", std::hypot(x, y)}}},
                 {"whole_body_com_x_m", comX},
                 {"support_polygon_margin_m", margin},
                 {"min_servo_safety_factor", minSafety},
                 {"summary", text}};
  state.annotateToolResult(result, kToolName);
  return result;
}

}  // namespace tesvo
