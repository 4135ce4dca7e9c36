// cad_calc_mechanism_synth: gears, four-bar linkages, splines and pulleys.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>

#include "common/numbers.h"
#include "solvers/calculator_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {

namespace {

using calc::failWith;
using calc::fixedCut;
using calc::generalText;
using calc::numberFrom;

constexpr std::string_view kToolName = "cad_calc_mechanism_synth";
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// Each tooth makes two profile points; this bounds the answer's size.
constexpr int kMaxSplineTeeth = 1000;

// Accepted results pass through here on their way out; failWith answers and rejected linkages do
// not.
json decorated(const AcceleratorState& state, json result) {
  state.annotateToolResult(result, kToolName);
  return result;
}

json profilePoint(double x, double y) { return json{{"x_mm", x}, {"y_mm", y}}; }

// Whether an integer JSON "ring_teeth" differs from Zr. Unsigned values are
// compared as such, so one beyond the int64 range never equals Zr.
bool ringDiffers(const json& ring, std::int64_t zr) {
  if (ring.is_number_unsigned()) {
    // The sign test comes first, because a negative zr cast to unsigned would become a huge number
    // that could match.
    return zr < 0 || ring.get<std::uint64_t>() != static_cast<std::uint64_t>(zr);
  }
  return ring.get<std::int64_t>() != zr;
}

// Serves spur pairs and planetary sets from the same numbers: the first gear is the sun and the
// second the planet. The two types differ in the ring check and in the members of the answer.
json gears(const AcceleratorState& state, const json& args, const std::string& type, double clearance,
           double pressureAngle, bool& ok, std::string& text) {
  // A module under 0.3 mm or a thickness under 1 mm is raised without notice, whereas tooth counts
  // under 6 are refused.
  const double module = std::max(numberFrom(args, {"module_mm"}, 1.0), 0.3);
  // The key "teeth" is accepted for both gears, so one value can set an equal pair.
  const int sunTeeth = calc::intFrom(args, {"sun_teeth", "teeth_1", "teeth"}, 16);
  const int planetTeeth = calc::intFrom(args, {"planet_teeth", "teeth_2", "teeth"}, 16);
  const double thickness = std::max(numberFrom(args, {"thickness_mm"}, 6.0), 1.0);
  if (!(sunTeeth > 5 && planetTeeth > 5)) {
    return failWith("Gear tooth counts must be >= 6", ok, text);
  }
  // The ring must span the sun and a planet on either side: 16 and 16 teeth need 48. The sum is
  // done in 64 bits, since doubling a large int could overflow.
  const std::int64_t ringTeeth = static_cast<std::int64_t>(sunTeeth) + 2 * static_cast<std::int64_t>(planetTeeth);
  if (type == "planetary") {
    const json* ring = findMember(args, "ring_teeth");
    // A ring_teeth that is missing or not an integer is ignored, and the answer carries the
    // computed count.
    if (ring != nullptr && ring->is_number_integer() && ringDiffers(*ring, ringTeeth)) {
      return failWith("Planetary gear assembly constraint violated: Z_s + 2*Z_p != Z_r", ok, text);
    }
  }

  const double halfModule = 0.5 * module;
  // Pitch, base, tip and root radii of a gear of z teeth; the printing
  // clearance shortens the teeth and deepens the roots by half of it each.
  struct GearRadii {
    double pitch, base, tip, root;
  };
  // With module 1, 16 teeth, clearance 0.2 and a 20 degree pressure angle: pitch 8, base about
  // 7.52, tip 8.9 and root 6.65 mm. The root is never less than 1 mm.
  auto radiiOf = [&](int teeth) {
    const double pitch = halfModule * teeth;
    return GearRadii{pitch, pitch * std::cos(pressureAngle * kDegToRad), pitch + module - 0.5 * clearance,
                     std::max(pitch - 1.25 * module - 0.5 * clearance, 1.0)};
  };
  const GearRadii first = radiiOf(sunTeeth);
  const double pitchRadius = first.pitch;
  const double baseRadius = first.base;
  const double tipRadius = first.tip;
  const double rootRadius = first.root;
  // The distance of the pitch circles; the printing clearance is reported
  // beside it, never folded into it.
  const double centerDistance = (static_cast<double>(sunTeeth) + static_cast<double>(planetTeeth)) * halfModule;

  // Involute flank of the first gear from max(root, base) out to the tip.
  json profile = json::array();
  // An involute does not exist inside its base circle. In the common case of a root below the
  // base, such as 6.65 against 7.52, the curve starts at the base radius.
  const double start = std::max(rootRadius, baseRadius);
  const double span = tipRadius - start;
  // Eleven points, with both ends included.
  for (int i = 0; i <= 10; ++i) {
    const double r = (i / 10.0) * span + start;
    // The clamp keeps a ratio that rounds to just above 1 from turning acos into NaN.
    const double phi = std::acos(std::clamp(baseRadius / r, -1.0, 1.0));
    // The involute function tan(phi) - phi gives the polar angle at radius r. On the base circle
    // phi is 0, so a flank that starts there begins on the +x axis.
    const double theta = std::tan(phi) - phi;
    profile.push_back(profilePoint(r * std::cos(theta), r * std::sin(theta)));
  }

  // The first gear's blank: a tip-radius cylinder with a 2.5 mm bore plus
  // half the clearance. No teeth.
  const std::string thicknessText = generalText(thickness);
  // makeCylinder takes the radius first, so a clearance of 0.2 gives a bore 2.6 mm in radius, or
  // 5.2 mm across.
  const std::string script =
      "import FreeCAD, Part\n"
      "doc = FreeCAD.ActiveDocument or FreeCAD.newDocument('Mechanism')\n"
      "sun = Part.makeCylinder(" +
      generalText(tipRadius) + ", " + thicknessText +
      ")\n"
      "bore = Part.makeCylinder(" +
      generalText(0.5 * clearance + 2.5) + ", " + thicknessText +
      ")\n"
      "sun_body = doc.addObject('Part::Feature', 'SunGear')\n"
      "sun_body.Shape = sun.cut(bore)\n"
      "doc.recompute()\n";

  text =
      "Synthesized " + type + " (m=" + fixedCut(module, 4) + " mm, center_dist=" + fixedCut(centerDistance, 5) + " mm)";
  ok = true;
  if (type != "planetary") {
    // A spur pair: its two gears and their ratio, no planetary members.
    auto gearJson = [](int teeth, const GearRadii& r) {
      return json{{"teeth", teeth},
                  {"pitch_diameter_mm", 2.0 * r.pitch},
                  {"base_diameter_mm", 2.0 * r.base},
                  {"outer_diameter_mm", 2.0 * r.tip},
                  {"root_diameter_mm", 2.0 * r.root}};
    };
    // The profile points and the script describe the first gear alone; the second is given by its
    // tooth count and diameters. The ratio is second over first, so 16 and 32 teeth give 2.
    return decorated(
        state, json{{"ok", true},
                    {"type", type},
                    {"module_mm", module},
                    {"gears", json::array({gearJson(sunTeeth, first), gearJson(planetTeeth, radiiOf(planetTeeth))})},
                    {"gear_ratio", static_cast<double>(planetTeeth) / sunTeeth},
                    {"center_distance_mm", centerDistance},
                    {"clearance_mm", clearance},
                    {"center_distance_with_clearance_mm", centerDistance + clearance},
                    {"profile_points", std::move(profile)},
                    {"freecad_python", script},
                    {"summary", text}});
  }
  // Sun turns per carrier turn with the ring held still: 48 / 16 + 1 = 4 for a 16-tooth sun and
  // 16-tooth planets.
  const double carrierRatio = static_cast<double>(ringTeeth) / sunTeeth + 1.0;
  return decorated(state, json{{"ok", true},
                               {"type", type},
                               {"module_mm", module},
                               {"sun_teeth", sunTeeth},
                               {"planet_teeth", planetTeeth},
                               {"ring_teeth", ringTeeth},
                               {"center_distance_mm", centerDistance},
                               {"clearance_mm", clearance},
                               {"center_distance_with_clearance_mm", centerDistance + clearance},
                               {"carrier_reduction_ratio", carrierRatio},
                               {"pitch_diameter_sun_mm", 2.0 * pitchRadius},
                               {"outer_diameter_sun_mm", 2.0 * tipRadius},
                               {"root_diameter_sun_mm", 2.0 * rootRadius},
                               {"profile_points", std::move(profile)},
                               {"freecad_python", script},
                               {"summary", text}});
}

json fourBar(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  const double ground = numberFrom(args, {"ground_mm", "ground_length_mm"}, 40.0);
  const double crank = numberFrom(args, {"crank_mm", "crank_length_mm"}, 15.0);
  const double coupler = numberFrom(args, {"coupler_mm", "coupler_length_mm"}, 35.0);
  const double rocker = numberFrom(args, {"rocker_mm", "rocker_length_mm"}, 30.0);
  // A zero coupler or rocker would divide by zero in the angle cosines.
  if (!(ground > 0.0 && crank > 0.0 && coupler > 0.0 && rocker > 0.0)) {
    return failWith("Linkage lengths must be > 0", ok, text);
  }

  std::array<double, 4> sorted = {ground, crank, coupler, rocker};
  std::sort(sorted.begin(), sorted.end());
  // Grashof, and the crank is a shortest link (else it cannot turn fully).
  const bool grashof = sorted[0] + sorted[3] <= sorted[1] + sorted[2] && crank == sorted[0];

  const double twoBk = 2.0 * coupler * rocker;
  const double bk2 = coupler * coupler + rocker * rocker;
  // Law of cosines for the coupler-rocker angle at the two positions where the crank lies along
  // the ground line. The defaults give diagonals of 25 and 55 mm, cosines of about 0.714 and
  // -0.429, and angles near 44.4 and 115.4 degrees. Links that cannot close push a cosine past 1
  // or -1; since rejected linkages are reported too, the clamp turns that into 0 or 180 degrees
  // instead of NaN.
  const double cosMin = std::clamp((bk2 - (ground - crank) * (ground - crank)) / twoBk, -1.0, 1.0);
  const double cosMax = std::clamp((bk2 - (ground + crank) * (ground + crank)) / twoBk, -1.0, 1.0);

  text = grashof ? "Grashof crank-rocker 4-bar linkage verified"
                 : "Non-Grashof 4-bar linkage rejected (crank cannot rotate 360 deg)";
  // A rejected linkage sets ok to false like any failure, but its result still carries the
  // computed angles.
  ok = grashof;
  json result = {{"ok", grashof},
                 {"type", "four_bar"},
                 {"is_grashof", grashof},
                 {"min_transmission_angle_deg", std::acos(cosMin) * kRadToDeg},
                 {"max_transmission_angle_deg", std::acos(cosMax) * kRadToDeg},
                 {"summary", text}};
  // A rejected linkage answers its full report, undecorated.
  return grashof ? decorated(state, std::move(result)) : result;
}

json spline(const AcceleratorState& state, const json& args, const std::string& type, double clearance, bool& ok,
            std::string& text) {
  const std::string standard = calc::stringFrom(args, {"spline_standard"}, "25T_futaba");
  // A standard containing "24T" overrides the "teeth" argument; with any other standard the
  // argument decides, 25 by default.
  const int teeth = standard.find("24T") != std::string::npos ? 24 : calc::intFrom(args, {"teeth"}, 25);
  if (teeth > kMaxSplineTeeth) {
    return failWith("Spline tooth count must be <= 1000", ok, text);
  }
  // The radii follow the final tooth count, so 24 given through "teeth" selects the same pair as a
  // 24T standard. Clearance widens both radii: at 0.2, 24 teeth get 2.7 and 3.0 mm.
  const double rootRadius = (teeth == 24 ? 2.6 : 2.66) + 0.5 * clearance;
  const double tipRadius = (teeth == 24 ? 2.9 : 2.96) + 0.5 * clearance;

  // A star polygon: tips at even steps, roots at odd ones, from the +x axis.
  json profile = json::array();
  // A count of zero or less leaves the profile empty, so the division by teeth in the loop is not
  // reached. The upper limit checked above keeps the doubling within an int.
  const int points = teeth > 0 ? 2 * teeth : 0;
  for (int j = 0; j < points; ++j) {
    // Tips and roots alternate every pi / teeth: 25 teeth make 50 points, 7.2 degrees apart.
    const double angle = j * std::numbers::pi / teeth;
    const double radius = j % 2 == 0 ? tipRadius : rootRadius;
    profile.push_back(profilePoint(radius * std::cos(angle), radius * std::sin(angle)));
  }

  text = "Synthesized " + formatInt(teeth) + "T spline/pulley profile with " + fixedCut(clearance, 4) +
         " mm 3D-print clearance";
  ok = true;
  return decorated(state, json{{"ok", true},
                               {"type", type},
                               {"tooth_count", teeth},
                               {"outer_diameter_mm", 2.0 * tipRadius},
                               {"root_diameter_mm", 2.0 * rootRadius},
                               {"profile_points", std::move(profile)},
                               {"summary", text}});
}

}  // namespace

// Settles the type and the shared numbers, then hands over to one synthesizer. ok and text are
// outputs, set along with the returned JSON on success and failure alike.
json runMechanismSynth(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  if (!args.is_object()) {
    return failWith(std::string(kToolName) + " requires JSON object arguments", ok, text);
  }
  const json* typeMember = calc::firstPresent(args, {"type", "mechanism_type"});
  // A type of the wrong JSON kind is refused; the spur gear default applies only when neither key
  // is present.
  if (typeMember != nullptr && !typeMember->is_string()) {
    return failWith("Unknown mechanism type: " + calc::valueText(*typeMember), ok, text);
  }
  std::string type = typeMember != nullptr ? typeMember->get<std::string>() : "spur_gear";
  // Aliases are folded before the dispatch, because the comparisons here and in gears() know only
  // the short names. Answers therefore report "planetary" even when "planetary_gear" was asked
  // for.
  if (type == "four_bar_linkage") type = "four_bar";
  if (type == "planetary_gear") type = "planetary";

  // Zero or negative clearances become 0.02 mm, so the radii below always include some allowance.
  const double clearance = std::max(numberFrom(args, {"clearance_mm"}, 0.2), 0.02);
  const double pressureAngle = numberFrom(args, {"pressure_angle_deg"}, state.options.pressureAngleDeg);

  if (type == "spur_gear" || type == "planetary") {
    return gears(state, args, type, clearance, pressureAngle, ok, text);
  }
  if (type == "four_bar") return fourBar(state, args, ok, text);
  // Both names yield the same star profile; the type is merely echoed in the answer.
  if (type == "servo_spline" || type == "timing_pulley") {
    return spline(state, args, type, clearance, ok, text);
  }
  return failWith("Unknown mechanism type: " + type, ok, text);
}

}  // namespace tesvo
