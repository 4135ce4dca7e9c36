// cad_calc_robot_kinematics_statics: the worked arms, torques worked out by
// hand, argument precedence and clamps, and the bound on the chain length.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "solvers/calculator_test_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {
namespace {

using test_support::CalcCall;
using test_support::isFailure;

// Feeds small planar arms to the statics calculator and checks its JSON against sums written out
// in the tests. Two independent results come from the same links: positions and centre of mass
// follow the accumulated joint angles, while joint torques treat the arm as stretched out
// horizontally. From each torque follow the required torque, the servo safety factor and the shaft
// diameter, and the smallest factor ends up in the summary. Later tests vary the angles, the
// argument keys and the number of links separately.
constexpr double g = 9.80665;

CalcCall arm(const json& args) { return test_support::calcCall(runRobotKinematicsStatics, args); }

// The two links use different key forms on purpose: metres and kilograms against millimetres and
// grams, angle_deg against joint_angle_deg. The second has no name and is reported as link_2. Its
// 45° adds to the first link's 30°, so it points at 75° and x = 0.2·cos 30° + 0.15·cos 75° =
// 0.212028.
const json kTwoLinks = {{"links",
                         {{{"name", "shoulder"}, {"length_m", 0.2}, {"mass_kg", 0.3}, {"angle_deg", 30}},
                          {{"length_mm", 150}, {"mass_g", 200}, {"joint_angle_deg", 45}}}},
                        {"payload_kg", 0.5}};

TEST(RobotStatics, WorkedArms) {
  struct Joint {
    std::string name;
    double staticNm, requiredNm, requiredKgcm, safety, shaftMm;
  };
  struct Case {
    const char* what;
    json args;
    // The margin is the support half width minus the distance of the centre of mass from the base.
    // It is negative once the mass lies outside: 0.08 - 0.170518 = -0.090518.
    double x, y, reach, comX, margin;
    std::vector<Joint> joints;
    std::string summary;
  };
  // Torques by hand: masses at link middles, everything stretched out.
  const double shoulderStatic = g * (0.3 * 0.1 + 0.2 * (0.2 + 0.075) + 0.5 * 0.35);
  const double elbowStatic = g * (0.2 * 0.075 + 0.5 * 0.15);
  // clang-format off
  const Case cases[] = {
      {"one default link", {{"links", {json::object()}}}, 0.1, 0, 0.1, 0.075, 0.005,
       {{"link_1", 0.147100, 0.198585, 2.025, 9.876543, 3.0}},
       "Computed FK/statics for 1 joints \u2022 Min servo SF=9.87"},
      {"two links", kTwoLinks, 0.212028, 0.244889, 0.323923, 0.170518, -0.090518,
       {{"shoulder", shoulderStatic, 1.35 * shoulderStatic, 35.1, 0.569801, 7.303457},
        {"link_2", elbowStatic, 1.35 * elbowStatic, 12.15, 1.646091, 5.128041}},
       "Computed FK/statics for 2 joints \u2022 Min servo SF=0.56"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = arm(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_NEAR(r.at("end_effector").at("x_m").get<double>(), c.x, 1e-6);
    EXPECT_NEAR(r.at("end_effector").at("y_m").get<double>(), c.y, 1e-6);
    EXPECT_NEAR(r.at("end_effector").at("reach_m").get<double>(), c.reach, 1e-6);
    EXPECT_NEAR(r.at("whole_body_com_x_m").get<double>(), c.comX, 1e-6);
    EXPECT_NEAR(r.at("support_polygon_margin_m").get<double>(), c.margin, 1e-6);
    const json& joints = r.at("joints");
    ASSERT_EQ(joints.size(), c.joints.size());
    double minSafety = std::numeric_limits<double>::max();
    for (std::size_t k = 0; k < c.joints.size(); ++k) {
      const Joint& want = c.joints[k];
      const json& got = joints[k];
      // The index counts from 0 while default names count from 1, so link_1 is joint 0.
      EXPECT_EQ(got.at("joint_index"), k);
      EXPECT_TRUE(got.at("joint_index").is_number_unsigned());
      EXPECT_EQ(got.at("link_name"), want.name);
      EXPECT_NEAR(got.at("static_torque_nm").get<double>(), want.staticNm, 1e-6);
      EXPECT_NEAR(got.at("required_torque_nm").get<double>(), want.requiredNm, 1e-6);
      EXPECT_NEAR(got.at("required_torque_kgcm").get<double>(), want.requiredKgcm, 1e-3);
      EXPECT_NEAR(got.at("safety_factor").get<double>(), want.safety, 1e-6);
      EXPECT_NEAR(got.at("min_shaft_diameter_mm").get<double>(), want.shaftMm, 1e-6);
      // d = ∛(16·T/(π·τ)), τ = 45 MPa, at least 3 mm.
      const double torque = got.at("required_torque_nm").get<double>();
      // The default link needs only about 2.82 mm and is raised to the 3 mm minimum; both joints
      // of the longer arm lie above it.
      EXPECT_NEAR(got.at("min_shaft_diameter_mm").get<double>(),
                  std::max(1000 * std::cbrt(16 * torque / (std::acos(-1.0) * 45e6)), 3.0), 1e-9);
      minSafety = std::min(minSafety, got.at("safety_factor").get<double>());
    }
    // Exact equality holds because the minimum is one of the reported factors, not a separately
    // computed figure.
    EXPECT_EQ(r.at("min_servo_safety_factor").get<double>(), minSafety);
    // The factor is cut to four characters, not rounded, so 0.569801 reads 0.56.
    EXPECT_EQ(r.at("summary"), c.summary);
    EXPECT_EQ(call.text, c.summary);
    EXPECT_EQ(r.at("compute_backend"), "cpu_native");
    EXPECT_EQ(r.at("gpu_accelerated"), false);
  }
}

TEST(RobotStatics, AnglesMoveOnlyKinematicsAndCentreOfMass) {
  json bent = kTwoLinks;
  bent["links"][0]["angle_deg"] = -70;
  bent["links"][1]["joint_angle_deg"] = 160;
  const json a = arm(kTwoLinks).result;
  const json b = arm(bent).result;
  // The whole joint objects are compared, so no torque, safety factor or shaft diameter may depend
  // on the pose.
  EXPECT_EQ(a.at("joints"), b.at("joints"));
  EXPECT_EQ(a.at("min_servo_safety_factor"), b.at("min_servo_safety_factor"));
  EXPECT_NE(a.at("end_effector"), b.at("end_effector"));
  EXPECT_NE(a.at("whole_body_com_x_m"), b.at("whole_body_com_x_m"));
  // Angles accumulate: -70° then +160° leaves the second link at 90°.
  const double x1 = 0.2 * std::cos(-70 * std::acos(-1.0) / 180);
  // At 90° the second link adds nothing to x, leaving 0.2·cos 70° = 0.0684. If its 160° were taken
  // as absolute, x would be about -0.0726.
  EXPECT_NEAR(b.at("end_effector").at("x_m").get<double>(), x1, 1e-12);
}

TEST(RobotStatics, KeyPrecedenceDefaultsAndClamps) {
  // Each case: the arguments and the single link's expected
  // (length, mass, angle), payload, dynamic factor, stall N·m, half width.
  struct Case {
    const char* what;
    json link;
    json globals;
    // These are the values after defaults and clamps, in SI units. The stall torque is given in
    // kg·cm and converted: 30 becomes 2.941995 N·m, and 0.3 is first raised to 0.5, giving
    // 0.04903325.
    double length, mass, angle, payload, dynamic, stall, halfWidth;
    std::string name;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults", json::object(), json::object(), 0.1, 0.1, 0, 0.1, 1.35, 1.96133, 0.08, "link_1"},
      {"base-unit keys win", {{"length_m", 0.3}, {"length_mm", 50}, {"mass_kg", 0.4}, {"mass_g", 50},
                              {"angle_deg", 10}, {"joint_angle_deg", 80}, {"name", "wrist"}},
       {{"payload_kg", 0.2}, {"payload_g", 900}}, 0.3, 0.4, 10, 0.2, 1.35, 1.96133, 0.08, "wrist"},
      {"thousandths", {{"length_mm", 250}, {"mass_g", 250}}, {{"payload_g", 250}}, 0.25, 0.25, 0, 0.25, 1.35,
       1.96133, 0.08, "link_1"},
      {"clamps", {{"length_m", 0}, {"mass_kg", -1}}, {{"payload_kg", -1}, {"dynamic_factor", 0.5},
                                                      {"servo_stall_torque_kgcm", 0.3},
                                                      {"support_polygon_half_width_m", 0}},
       0.005, 0.001, 0, 0, 1.0, 0.04903325, 0.01, "link_1"},
      {"given stall", json::object(), {{"servo_stall_torque_kgcm", 30}, {"dynamic_factor", 2}}, 0.1, 0.1, 0,
       0.1, 2.0, 2.941995, 0.08, "link_1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.globals;
    // json::array makes the one-element array explicit; a bare brace list around a single json
    // value can be read as a copy of that value.
    args["links"] = json::array({c.link});
    const CalcCall call = arm(args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    const json& joint = r.at("joints").at(0);
    EXPECT_EQ(joint.at("link_name"), c.name);
    const double rad = c.angle * std::acos(-1.0) / 180;
    EXPECT_NEAR(r.at("end_effector").at("x_m").get<double>(), c.length * std::cos(rad), 1e-12);
    EXPECT_NEAR(r.at("end_effector").at("y_m").get<double>(), c.length * std::sin(rad), 1e-12);
    // With one link, the link's weight acts at half its length and the payload at the full length.
    // The default case gives g·(0.005 + 0.01) = 0.1471 N·m.
    const double staticTorque = g * (c.mass * c.length / 2 + c.payload * c.length);
    EXPECT_NEAR(joint.at("static_torque_nm").get<double>(), staticTorque, 1e-12);
    EXPECT_NEAR(joint.at("required_torque_nm").get<double>(), c.dynamic * staticTorque, 1e-12);
    // The 1e-6 floor keeps a vanishing torque from dividing by zero. Even the clamped link stays
    // above it, with 2.45e-5 N·m and a factor of 2000.
    EXPECT_NEAR(joint.at("safety_factor").get<double>(), c.stall / std::max(c.dynamic * staticTorque, 1e-6), 1e-9);
    // The link's mass is clamped to at least 0.001 kg, so the divisor stays positive even with a
    // zero payload.
    const double com =
        (c.payload * c.length * std::cos(rad) + c.mass * c.length * std::cos(rad) / 2) / (c.payload + c.mass);
    EXPECT_NEAR(r.at("whole_body_com_x_m").get<double>(), com, 1e-12);
    EXPECT_NEAR(r.at("support_polygon_margin_m").get<double>(), c.halfWidth - std::abs(com), 1e-12);
  }
}

TEST(RobotStatics, ObjectLinksOnlyAndTheChainBounds) {
  // Non-objects are skipped; default names count object elements only.
  const json skipped = arm({{"links", {5, json::object(), "x"}}}).result;
  ASSERT_EQ(skipped.at("joints").size(), 1u);
  EXPECT_EQ(skipped.at("joints")[0].at("link_name"), "link_1");

  // An array holding no objects is still a non-empty array: the call succeeds with an empty chain,
  // unlike the inputs rejected below.
  const CalcCall none = arm({{"links", {1, "a"}}, {"payload_kg", 0}, {"support_polygon_half_width_m", 0.2}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.result.at("joints"), json::array());
  // The minimum over no joints keeps its starting value, the largest double, so callers must not
  // read it as a real safety factor.
  EXPECT_EQ(none.result.at("min_servo_safety_factor").get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(none.result.at("end_effector"), (json{{"x_m", 0.0}, {"y_m", 0.0}, {"reach_m", 0.0}}));
  // With no links and no payload the total mass is zero; the result is 0 rather than the NaN of 0
  // / 0.
  EXPECT_EQ(none.result.at("whole_body_com_x_m").get<double>(), 0.0);
  EXPECT_EQ(none.result.at("support_polygon_margin_m").get<double>(), 0.2);
  // The largest double written in fixed notation starts 1797, and the cut to four characters
  // leaves just those digits.
  EXPECT_EQ(none.text, "Computed FK/statics for 0 joints \u2022 Min servo SF=1797");

  const std::string needLinks = "cad_calc_robot_kinematics_statics requires non-empty links[] array";
  // The argument must be an object and links a non-empty array. The fifth entry wraps valid
  // arguments in an array and is rejected as well.
  for (const json& args : {json::object(), json{{"links", json::array()}}, json{{"links", json::object()}},
                           json{{"links", "a"}}, json::array({json{{"links", {json::object()}}}}), json(3)}) {
    EXPECT_TRUE(isFailure(arm(args), needLinks)) << args.dump();
  }

  // The joint torques are quadratic in the links: 10,000 object links at
  // most; non-object elements do not count.
  json limit = json::array();
  for (int i = 0; i < 10000; ++i) limit.push_back(json::object());
  // Brings the array to 10,001 elements with 10,000 objects, so a limit on the plain array size
  // would wrongly refuse it.
  limit.push_back(7);
  const CalcCall atLimit = arm({{"links", limit}});
  ASSERT_TRUE(atLimit.ok) << atLimit.text;
  EXPECT_EQ(atLimit.result.at("joints").size(), 10000u);
  // Link k has its middle at 0.1·(k + 0.5) m, so the link moments sum to 0.01·n²/2 = 500,000 kg·m,
  // and the 0.1 kg payload at 1000 m adds 100.
  EXPECT_NEAR(atLimit.result.at("joints")[0].at("static_torque_nm").get<double>(),
              g * (0.1 * 0.1 * 10000.0 * 10000.0 / 2 + 0.1 * 1000), 1e-6);
  // The 10,001st object link is the first one over the limit.
  limit.push_back(json::object());
  EXPECT_TRUE(isFailure(arm({{"links", limit}}), "cad_calc_robot_kinematics_statics supports at most 10000 links"));
}

}  // namespace
}  // namespace tesvo
