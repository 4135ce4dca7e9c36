// cad_calc_mechanism_synth: gears against their textbook relations and the
// worked values, the four-bar verdicts, spline profiles and the size limits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

#include "solvers/calculator_test_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {
namespace {

using test_support::CalcCall;
using test_support::isFailure;

// Tests runMechanismSynth through one helper: mechanism() passes JSON arguments in, and the
// returned call carries the success flag, the text and the result object. The type argument
// selects spur pair (also the default), planetary set, four-bar linkage or toothed spline and
// pulley profile, and the tests are grouped the same way. Tables hold arguments beside expected
// figures, which are checked against formulas repeated here or numbers worked by hand. Refused
// arguments are matched by their message with isFailure, whereas a rejected linkage still returns
// a report.
CalcCall mechanism(const json& args) { return test_support::calcCall(runMechanismSynth, args); }

// Polar angle in radians at which the involute of a base circle rb reaches radius r, for phi =
// acos(rb / r). It is 0 on the base circle and about 0.0149 at 20 degrees.
double involute(double phi) { return std::tan(phi) - phi; }

TEST(MechanismSynthGears, DefaultSpurGearNumbersProfileAndScript) {
  // With no arguments the defaults apply: module 1, 16 teeth on both gears and 0.2 mm clearance.
  const CalcCall call = mechanism(json::object());
  ASSERT_TRUE(call.ok) << call.text;
  const json& r = call.result;
  EXPECT_EQ(r.at("type"), "spur_gear");
  EXPECT_EQ(r.at("module_mm").get<double>(), 1.0);
  // A spur pair: its two gears, their ratio and the distance of the pitch
  // circles, the printing clearance beside it; no planetary members.
  ASSERT_EQ(r.at("gears").size(), 2u);
  for (const json& gear : r.at("gears")) {
    EXPECT_EQ(gear.at("teeth"), 16);
    EXPECT_EQ(gear.at("pitch_diameter_mm").get<double>(), 16.0);
    // The tip is 1 · (16 + 2) − 0.2 and the root 1 · (16 − 2.5) − 0.2: the clearance comes off the
    // diameter once, not once per side.
    EXPECT_NEAR(gear.at("outer_diameter_mm").get<double>(), 17.8, 1e-12);
    EXPECT_NEAR(gear.at("root_diameter_mm").get<double>(), 13.3, 1e-12);
  }
  EXPECT_EQ(r.at("gear_ratio").get<double>(), 1.0);
  EXPECT_EQ(r.at("center_distance_mm").get<double>(), 16.0);
  EXPECT_EQ(r.at("clearance_mm").get<double>(), 0.2);
  EXPECT_NEAR(r.at("center_distance_with_clearance_mm").get<double>(), 16.2, 1e-12);
  for (const char* planetary : {"ring_teeth", "carrier_reduction_ratio", "sun_teeth", "planet_teeth",
                                "pitch_diameter_sun_mm", "outer_diameter_sun_mm", "root_diameter_sun_mm"}) {
    EXPECT_FALSE(r.contains(planetary)) << planetary;
  }
  EXPECT_EQ(r.at("summary"), "Synthesized spur_gear (m=1.00 mm, center_dist=16.00 mm)");
  EXPECT_EQ(call.text, r.at("summary"));
  EXPECT_EQ(r.at("compute_backend"), "cpu_native");

  // 11 points of the involute of the base circle (rb = rp·cos 20°), from the
  // base circle out to the tip: each at polar angle inv(acos(rb/r)).
  const json& points = r.at("profile_points");
  ASSERT_EQ(points.size(), 11u);
  // 8.0 is the pitch radius, half of 16, so rb is 7.517541, the x of the first point.
  const double rb = 8.0 * std::cos(20.0 * std::numbers::pi / 180.0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double x = points[i].at("x_mm").get<double>();
    const double y = points[i].at("y_mm").get<double>();
    const double radius = std::hypot(x, y);
    // 8.9 is the tip radius, half of 17.8. The radii are evenly spaced, about 0.138 mm apart; the
    // polar angles are not.
    EXPECT_NEAR(radius, rb + (8.9 - rb) * static_cast<double>(i) / 10.0, 1e-9) << i;
    EXPECT_NEAR(std::atan2(y, x), involute(std::acos(rb / radius)), 1e-9) << i;
  }
  EXPECT_NEAR(points[0].at("x_mm").get<double>(), 7.517541, 1e-6);
  EXPECT_EQ(points[0].at("y_mm").get<double>(), 0.0);
  EXPECT_NEAR(points[10].at("x_mm").get<double>(), 8.878897, 1e-6);
  EXPECT_NEAR(points[10].at("y_mm").get<double>(), 0.612526, 1e-6);

  // The script's radii follow from the same figures: 17.8 / 2 = 8.9 for the blank and 2.5 + 0.2 /
  // 2 = 2.6 for the bore, both 6 mm thick by default. The text is compared whole, so a change in
  // number formatting fails here too.
  EXPECT_EQ(r.at("freecad_python"),
            "import FreeCAD, Part\n"
            "doc = FreeCAD.ActiveDocument or FreeCAD.newDocument('Mechanism')\n"
            "sun = Part.makeCylinder(8.9, 6)\n"
            "bore = Part.makeCylinder(2.6, 6)\n"
            "sun_body = doc.addObject('Part::Feature', 'SunGear')\n"
            "sun_body.Shape = sun.cut(bore)\n"
            "doc.recompute()\n");
}

TEST(MechanismSynthGears, ToothCountsModuleAndGearRelations) {
  struct Case {
    const char* what;
    json args;
    // Expected counts after defaults, truncation and clamping, held in 64 bits so that zs + 2 * zp
    // below cannot overflow.
    std::int64_t zs, zp;
    // Module and clearance after their floors of 0.3 and 0.02.
    double m, c;
  };
  const std::int64_t kMaxInt = std::numeric_limits<int>::max();
  const Case cases[] = {
      {"teeth alone sets both", {{"teeth", 20}}, 20, 20, 1.0, 0.2},
      {"own keys win over teeth", {{"teeth", 20}, {"sun_teeth", 30}, {"teeth_2", 25}}, 30, 25, 1.0, 0.2},
      {"sun_teeth wins over teeth_1", {{"sun_teeth", 12}, {"teeth_1", 40}, {"planet_teeth", 7}}, 12, 7, 1.0, 0.2},
      {"fractions cut toward zero", {{"teeth", 6.9}}, 6, 6, 1.0, 0.2},
      {"module and clearance floors", {{"module_mm", 0.1}, {"clearance_mm", 0}}, 16, 16, 0.3, 0.02},
      {"2.5 module", {{"module_mm", 2.5}, {"clearance_mm", 0.4}, {"sun_teeth", 30}}, 30, 16, 2.5, 0.4},
      // Beyond 64 bits a count is absent (the default); beyond 32 it is clamped.
      {"tooth count beyond 64 bits", {{"teeth", 1e30}}, 16, 16, 1.0, 0.2},
      {"tooth count beyond 32 bits", {{"sun_teeth", 3e9}, {"planet_teeth", 2147483647}}, kMaxInt, kMaxInt, 1.0, 0.2},
  };
  for (const Case& c : cases) {
    // Both types read the same tooth keys, so a row runs once as a spur pair and once as sun and
    // planet.
    for (const char* type : {"spur_gear", "planetary"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + type);
      json args = c.args;
      args["type"] = type;
      const CalcCall call = mechanism(args);
      ASSERT_TRUE(call.ok) << call.text;
      const json& r = call.result;
      EXPECT_EQ(r.at("module_mm").get<double>(), c.m);
      const double zs = static_cast<double>(c.zs), zp = static_cast<double>(c.zp);
      // Rounding error grows with the numbers, so the tolerance does too: 3.2e-11 for 16 and 16
      // teeth, about 0.004 for two clamped counts.
      const double tol = 1e-12 * (zs + zp) * c.m;
      EXPECT_NEAR(r.at("center_distance_mm").get<double>(), c.m * (zs + zp) / 2, tol);
      EXPECT_NEAR(r.at("center_distance_with_clearance_mm").get<double>(), c.m * (zs + zp) / 2 + c.c, tol);
      EXPECT_EQ(r.at("clearance_mm").get<double>(), c.c);
      if (std::string(type) == "planetary") {
        EXPECT_EQ(r.at("sun_teeth").get<std::int64_t>(), c.zs);
        EXPECT_EQ(r.at("planet_teeth").get<std::int64_t>(), c.zp);
        // Two counts clamped to 2147483647 give a ring of 6442450941 teeth.
        EXPECT_EQ(r.at("ring_teeth").get<std::int64_t>(), c.zs + 2 * c.zp);  // 64-bit sum
        EXPECT_NEAR(r.at("pitch_diameter_sun_mm").get<double>(), c.m * zs, tol);
        EXPECT_NEAR(r.at("outer_diameter_sun_mm").get<double>(), c.m * (zs + 2) - c.c, tol);
        // These rows stay above the 2 mm floor, the smallest root being 1 · (6 − 2.5) − 0.2 = 3.3.
        // The 0.5 module in SpurPairsWorkedByHand reaches it.
        EXPECT_NEAR(r.at("root_diameter_sun_mm").get<double>(), std::max(c.m * (zs - 2.5) - c.c, 2.0), tol);
        // Ring over sun, plus one: 30 and 25 teeth give 80 / 30 + 1 = 3.667.
        EXPECT_NEAR(r.at("carrier_reduction_ratio").get<double>(), (zs + 2 * zp) / zs + 1, 1e-12);
        // A planetary answer has no gears list, so at("gears") below would throw.
        continue;
      }
      const json& gears = r.at("gears");
      ASSERT_EQ(gears.size(), 2u);
      const double teeth[2] = {zs, zp};
      for (std::size_t g = 0; g < 2; ++g) {
        const double z = teeth[g];
        EXPECT_EQ(gears[g].at("teeth").get<double>(), z);
        EXPECT_NEAR(gears[g].at("pitch_diameter_mm").get<double>(), c.m * z, tol);
        EXPECT_NEAR(gears[g].at("outer_diameter_mm").get<double>(), c.m * (z + 2) - c.c, tol);
        EXPECT_NEAR(gears[g].at("root_diameter_mm").get<double>(), std::max(c.m * (z - 2.5) - c.c, 2.0), tol);
      }
      // Second gear over first, so 30 and 25 teeth give 0.833.
      EXPECT_NEAR(r.at("gear_ratio").get<double>(), zp / zs, 1e-12);
    }
  }
  // Shows both floors in the texts: 0.3 · (16 + 16) / 2 = 4.8 is the centre distance and 2.5 +
  // 0.02 / 2 = 2.51 the bore radius. The distance appears with four significant digits, hence
  // 4.800 here but 16.00 for the default pair.
  const CalcCall small = mechanism({{"module_mm", 0.1}, {"clearance_mm", 0}});
  EXPECT_EQ(small.result.at("summary"), "Synthesized spur_gear (m=0.30 mm, center_dist=4.800 mm)");
  EXPECT_EQ(small.result.at("freecad_python").get<std::string>().find("bore = Part.makeCylinder(2.51, 6)\n") !=
                std::string::npos,
            true);
}

// Spur pairs worked by hand: m = 2, 12 and 30 teeth: pitch 24 and 60, tips
// 2(12 + 2) - 0.2 = 27.8 and 63.8, roots 2(12 - 2.5) - 0.2 = 18.8 and 54.8,
// bases 24 cos 20 and 60 cos 20, ratio 2.5, centres 42 (pitch) and 42.2;
// m = 0.5, 6 and 6 teeth, clearance 0.3: tips 3.7, roots at the 1 mm floor
// (1.5 - 0.625 - 0.15 = 0.725), centre 3.
TEST(MechanismSynthGears, SpurPairsWorkedByHand) {
  // Cosine of the 20 degree pressure angle, which turns a pitch diameter into a base diameter: 24
  // mm becomes about 22.553 mm.
  const double cos20 = 0.9396926207859084;
  // Expected members of one entry of "gears", diameters in mm.
  struct Gear {
    double teeth, pitch, base, outer, root;
  };
  struct Case {
    const char* what;
    json args;
    Gear first, second;
    double ratio, centre, withClearance;
    const char* summary;
  };
  // clang-format off
  const Case cases[] = {
      {"m 2, 12:30", {{"module_mm", 2}, {"teeth_1", 12}, {"teeth_2", 30}},
       {12, 24, 24 * cos20, 27.8, 18.8}, {30, 60, 60 * cos20, 63.8, 54.8}, 2.5, 42.0, 42.2,
       "Synthesized spur_gear (m=2.00 mm, center_dist=42.00 mm)"},
      {"m 0.5, 6:6, clearance 0.3", {{"module_mm", 0.5}, {"teeth", 6}, {"clearance_mm", 0.3}},
       {6, 3, 3 * cos20, 3.7, 2.0}, {6, 3, 3 * cos20, 3.7, 2.0}, 1.0, 3.0, 3.3,
       "Synthesized spur_gear (m=0.50 mm, center_dist=3.000 mm)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = mechanism(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    const Gear expected[2] = {c.first, c.second};
    for (std::size_t g = 0; g < 2; ++g) {
      const json& gear = r.at("gears")[g];
      EXPECT_EQ(gear.at("teeth").get<double>(), expected[g].teeth);
      EXPECT_NEAR(gear.at("pitch_diameter_mm").get<double>(), expected[g].pitch, 1e-12);
      EXPECT_NEAR(gear.at("base_diameter_mm").get<double>(), expected[g].base, 1e-12);
      EXPECT_NEAR(gear.at("outer_diameter_mm").get<double>(), expected[g].outer, 1e-12);
      EXPECT_NEAR(gear.at("root_diameter_mm").get<double>(), expected[g].root, 1e-12);
    }
    EXPECT_NEAR(r.at("gear_ratio").get<double>(), c.ratio, 1e-15);
    EXPECT_NEAR(r.at("center_distance_mm").get<double>(), c.centre, 1e-12);
    EXPECT_NEAR(r.at("center_distance_with_clearance_mm").get<double>(), c.withClearance, 1e-12);
    EXPECT_EQ(r.at("summary"), c.summary);
    EXPECT_FALSE(r.contains("ring_teeth"));
    EXPECT_FALSE(r.contains("carrier_reduction_ratio"));
  }
}

TEST(MechanismSynthGears, PlanetaryRingCheck) {
  // 12 + 2 · 18 = 48 is the one ring that fits these counts; the rows below vary only
  // "ring_teeth".
  const json base = {{"type", "planetary_gear"}, {"module_mm", 1.5}, {"sun_teeth", 12}, {"planet_teeth", 18}};
  const std::string violated = "Planetary gear assembly constraint violated: Z_s + 2*Z_p != Z_r";
  struct Case {
    const char* what;
    json ring;  // null: no "ring_teeth"
    bool passes;
  };
  // Only integers, signed or unsigned, are compared with 48. A floating-point number or a string
  // passes, and the answer still gives the computed 48. An unsigned value beyond int64 is refused
  // as a mismatch.
  const Case cases[] = {
      {"absent", nullptr, true},
      {"48", 48, true},
      {"50", 50, false},
      {"50.0 is not compared", 50.0, true},
      {"48 unsigned", 48u, true},
      {"-1", -1, false},
      {"beyond int64", 18446744073709551615ull, false},
      {"a string is not compared", "50", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = base;
    // A null row leaves the key out altogether instead of sending an explicit null.
    if (!c.ring.is_null()) args["ring_teeth"] = c.ring;
    const CalcCall call = mechanism(args);
    if (!c.passes) {
      EXPECT_TRUE(isFailure(call, violated));
      continue;
    }
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    // The alias planetary_gear is answered under the short name.
    EXPECT_EQ(r.at("type"), "planetary");
    EXPECT_EQ(r.at("ring_teeth"), 48);
    // Sun to planet: the pitch circles, 1.5 (12 + 18) / 2; the clearance beside.
    EXPECT_NEAR(r.at("center_distance_mm").get<double>(), 22.5, 1e-12);
    EXPECT_NEAR(r.at("center_distance_with_clearance_mm").get<double>(), 22.7, 1e-12);
    // 48 / 12 + 1 = 5. The sun's tip below is 1.5 · 14 − 0.2 = 20.8 and its root 1.5 · 9.5 − 0.2 =
    // 14.05.
    EXPECT_EQ(r.at("carrier_reduction_ratio").get<double>(), 5.0);
    EXPECT_NEAR(r.at("outer_diameter_sun_mm").get<double>(), 20.8, 1e-12);
    EXPECT_NEAR(r.at("root_diameter_sun_mm").get<double>(), 14.05, 1e-12);
    EXPECT_FALSE(r.contains("gears"));
    EXPECT_EQ(r.at("summary"), "Synthesized planetary (m=1.50 mm, center_dist=22.50 mm)");
  }
  // A spur gear ignores the ring and answers none; Zr beyond 32 bits is
  // compared exactly.
  EXPECT_TRUE(mechanism({{"ring_teeth", 50}}).ok);
  EXPECT_FALSE(mechanism({{"ring_teeth", 50}}).result.contains("ring_teeth"));
  // Both counts fit in 32 bits, so neither is clamped, but their ring 2000000000 + 2 · 2000000000
  // = 6000000000 does not.
  const json huge = {{"type", "planetary"}, {"sun_teeth", 2000000000}, {"planet_teeth", 2000000000}};
  json matching = huge;
  matching["ring_teeth"] = 6000000000ll;
  EXPECT_EQ(mechanism(matching).result.at("ring_teeth"), 6000000000ll);
  // The low 32 bits of the right ring: 6000000000 − 4294967296 = 1705032704. A sum kept in 32 bits
  // would wrongly accept it.
  json wrapped = huge;
  wrapped["ring_teeth"] = static_cast<std::int64_t>(static_cast<std::int32_t>(6000000000ll & 0xffffffff));
  EXPECT_TRUE(isFailure(mechanism(wrapped), violated));
}

TEST(MechanismSynthGears, ToothFloor) {
  const std::string message = "Gear tooth counts must be >= 6";
  // 5.9 is cut to 5 before the check, so it fails rather than rounding up to 6. A count that a row
  // leaves out stays at 16 and cannot cause the failure.
  for (const json& args : {json{{"teeth_1", 5}}, json{{"teeth_2", 5.9}}, json{{"teeth", 0}},
                           json{{"planet_teeth", -3e9}}, json{{"type", "planetary"}, {"sun_teeth", 5}}}) {
    EXPECT_TRUE(isFailure(mechanism(args), message)) << args.dump();
  }
}

TEST(MechanismSynthFourBar, GrashofVerdictsAndAngles) {
  struct Case {
    const char* what;
    json args;
    // Expected for both ok and is_grashof. Lengths 40, 30, 20, 15 fail because 15 + 40 = 55
    // exceeds 20 + 30 = 50. Lengths 15, 35, 40, 30 meet the sum rule, 55 against 65, yet are
    // refused because the ground is the shortest link.
    bool verdict;
    // Extremes of the angle between coupler and rocker; −1 leaves them unchecked. They follow from
    // the law of cosines with the diagonal at |ground − crank| and ground + crank. For 40, 30, 20,
    // 15 the first gives (400 + 225 − 100) / 600 = 0.875, or 28.955 degrees; the second gives (625
    // − 4900) / 600, which is below −1 and is clamped to 180 degrees.
    double minDeg, maxDeg;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults", {{"type", "four_bar"}}, true, 44.415309, 115.376934},
      {"non-Grashof", {{"type", "four_bar_linkage"}, {"ground_mm", 40}, {"crank_mm", 30}, {"coupler_mm", 20}, {"rocker_mm", 15}},
       false, 28.955024, 180},
      // Grashof with the ground shortest: the crank cannot turn fully.
      {"crank not shortest", {{"type", "four_bar"}, {"ground_length_mm", 15}, {"crank_length_mm", 35},
                              {"coupler_length_mm", 40}, {"rocker_length_mm", 30}},
       false, 28.955024, 90},
      // s + l = p + q is still Grashof (change point).
      {"change point", {{"mechanism_type", "four_bar"}, {"ground_mm", 40}, {"crank_mm", 10}, {"coupler_mm", 40}, {"rocker_mm", 10}},
       true, -1, -1},
      {"short keys win", {{"type", "four_bar"}, {"crank_mm", 50}, {"crank_length_mm", 15}}, false, -1, -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = mechanism(c.args);
    // The report is read even when ok is false, because a linkage that fails the criterion is
    // still described.
    const json& r = call.result;
    EXPECT_EQ(call.ok, c.verdict);
    EXPECT_EQ(r.at("ok"), c.verdict);
    EXPECT_EQ(r.at("is_grashof"), c.verdict);
    EXPECT_EQ(r.at("type"), "four_bar");
    const std::string message = c.verdict ? "Grashof crank-rocker 4-bar linkage verified"
                                          : "Non-Grashof 4-bar linkage rejected (crank cannot rotate 360 deg)";
    EXPECT_EQ(r.at("summary"), message);
    EXPECT_EQ(call.text, message);
    if (c.minDeg >= 0) {
      EXPECT_NEAR(r.at("min_transmission_angle_deg").get<double>(), c.minDeg, 1e-6);
      EXPECT_NEAR(r.at("max_transmission_angle_deg").get<double>(), c.maxDeg, 1e-6);
    }
    // A rejection is the bare report: no error, no decoration.
    EXPECT_EQ(r.size(), c.verdict ? 11u : 6u) << r.dump();
    EXPECT_FALSE(r.contains("error"));
  }
}

TEST(MechanismSynthFourBar, LinkLengthsMustBePositive) {
  // One length is bad at a time while the others keep their defaults, and zero is refused like a
  // negative length. The rocker goes in under its long key, so that spelling is checked as well.
  for (const char* key : {"ground_mm", "crank_mm", "coupler_mm", "rocker_length_mm"}) {
    for (double length : {0.0, -5.0}) {
      EXPECT_TRUE(isFailure(mechanism({{"type", "four_bar"}, {key, length}}), "Linkage lengths must be > 0"))
          << key << " " << length;
    }
  }
}

TEST(MechanismSynthSpline, ProfilesAndToothRules) {
  struct Case {
    const char* what;
    json args;
    // Count after the standard and the clamping: 24T_custom overrides the requested 30, and −3e9
    // becomes the smallest int.
    int teeth;
    // The clearance is part of both diameters: raising it from 0.2 to 0.5 takes the tip from 6.12
    // to 6.42, and the root stays 0.6 below.
    double outer, root;
    std::string summary;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults", {{"type", "servo_spline"}}, 25, 6.12, 5.52,
       "Synthesized 25T spline/pulley profile with 0.20 mm 3D-print clearance"},
      {"24T standard fixes 24", {{"type", "servo_spline"}, {"spline_standard", "24T_custom"}, {"teeth", 30}}, 24, 6.0, 5.4,
       "Synthesized 24T spline/pulley profile with 0.20 mm 3D-print clearance"},
      {"24 teeth, default standard", {{"type", "servo_spline"}, {"teeth", 24}}, 24, 6.0, 5.4, ""},
      {"pulley with 0 teeth", {{"type", "timing_pulley"}, {"teeth", 0}}, 0, 6.12, 5.52,
       "Synthesized 0T spline/pulley profile with 0.20 mm 3D-print clearance"},
      {"negative teeth", {{"type", "timing_pulley"}, {"teeth", -3e9}}, std::numeric_limits<int>::min(), 6.12, 5.52, ""},
      {"clearance", {{"type", "timing_pulley"}, {"teeth", 1000}, {"clearance_mm", 0.5}}, 1000, 6.42, 5.82,
       "Synthesized 1000T spline/pulley profile with 0.50 mm 3D-print clearance"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = mechanism(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_EQ(r.at("type"), c.args.at("type"));
    EXPECT_EQ(r.at("tooth_count"), c.teeth);
    EXPECT_NEAR(r.at("outer_diameter_mm").get<double>(), c.outer, 1e-12);
    EXPECT_NEAR(r.at("root_diameter_mm").get<double>(), c.root, 1e-12);
    if (!c.summary.empty()) {
      EXPECT_EQ(r.at("summary"), c.summary);
    }
    // A star polygon: tips and roots alternate, evenly spaced from +x.
    const json& points = r.at("profile_points");
    // 25 teeth make 50 points. A zero or negative count makes none, so the loop below does not run
    // and never divides by zero teeth.
    ASSERT_EQ(points.size(), c.teeth > 0 ? 2u * static_cast<unsigned>(c.teeth) : 0u);
    for (std::size_t j = 0; j < points.size(); ++j) {
      // Even indices are tips and odd ones roots. Neighbours lie π / teeth apart, 7.2 degrees for
      // 25 teeth.
      const double radius = (j % 2 == 0 ? c.outer : c.root) / 2;
      const double angle = static_cast<double>(j) * std::numbers::pi / c.teeth;
      EXPECT_NEAR(points[j].at("x_mm").get<double>(), radius * std::cos(angle), 1e-12);
      EXPECT_NEAR(points[j].at("y_mm").get<double>(), radius * std::sin(angle), 1e-12);
    }
  }
  const json first = mechanism({{"type", "servo_spline"}}).result.at("profile_points");
  // Fixed numbers beside the formula: the first tip at 6.12 / 2 = 3.06, then the root at 2.76 ·
  // cos 7.2° = 2.738237.
  EXPECT_EQ(first[0], (json{{"x_mm", 3.06}, {"y_mm", 0.0}}));
  EXPECT_NEAR(first[1].at("x_mm").get<double>(), 2.738237, 1e-6);
  EXPECT_NEAR(first[1].at("y_mm").get<double>(), 0.345920, 1e-6);

  // Each tooth makes two points: the count is bounded.
  for (const json& teeth : {json(1001), json(1e9), json(3e9)}) {
    EXPECT_TRUE(
        isFailure(mechanism({{"type", "servo_spline"}, {"teeth", teeth}}), "Spline tooth count must be <= 1000"))
        << teeth;
  }
}

TEST(MechanismSynth, UnknownTypesAndBadArguments) {
  struct Case {
    json args;
    std::string message;
  };
  // Type names are case-sensitive, and "type" wins over "mechanism_type" even when only the latter
  // is valid. A type that is not a string appears in the message as its JSON text. Arguments that
  // are no object get a message of their own.
  const Case cases[] = {
      {{{"type", "bevel_gear"}}, "Unknown mechanism type: bevel_gear"},
      {{{"type", "Spur_Gear"}}, "Unknown mechanism type: Spur_Gear"},
      {{{"mechanism_type", "worm"}}, "Unknown mechanism type: worm"},
      {{{"type", "worm"}, {"mechanism_type", "spur_gear"}}, "Unknown mechanism type: worm"},
      {{{"type", 3}}, "Unknown mechanism type: 3"},
      {json::array(), "cad_calc_mechanism_synth requires JSON object arguments"},
      {json(nullptr), "cad_calc_mechanism_synth requires JSON object arguments"},
  };
  for (const Case& c : cases) EXPECT_TRUE(isFailure(mechanism(c.args), c.message)) << c.args.dump();
}

}  // namespace
}  // namespace tesvo
