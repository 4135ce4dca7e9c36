// cad_calc_print_orientation_dfm on the host path: the worked load cases and
// their ties, the section and load argument forms; and the sweep launch on the
// scripted OpenCL runtime: what reaches the device, and a failure at any step
// answering the host result.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "solvers/calculator_test_support.h"
#include "solvers/engineering_calculators.h"
#include "solvers/kernels/scripted_launch_fixture.h"

namespace tesvo {
namespace {

using test_support::CalcCall;
using test_support::isFailure;

// Runs the orientation calculator and compares its JSON with figures from two sources: literal
// scores worked out per case, and Reference, a second implementation of the formulas that
// expectMatches evaluates for the six named axes. Host tests go through orient, which uses a state
// without a GPU unless given another. Device tests go through a fixture that passes its own
// backend to the calculator, so buffers, arguments and failures can be counted. The label, axis
// and penalty tables share one index, which is also the candidate order in the result.
CalcCall orient(const json& args, const AcceleratorState& state = test_support::cpuState()) {
  return test_support::calcCall(runPrintOrientationDfm, args, state);
}

// The order is part of the contract: on equal scores the earlier label wins, so moving an entry
// changes recommendations as well as the position each test reads.
const char* const kLabels[] = {"flat_xy", "on_side_x90", "standing_y90", "tilted_45_x", "tilted_45_y", "inverted_z180"};

TEST(PrintOrientationHost, WorkedLoadCasesAndTies) {
  struct Case {
    const char* what;
    json args;
    // One score per label, in kLabels order. A negative entry means the score is not checked,
    // which works because the checked scores here are positive.
    std::array<double, 6> scores;
    std::string best;
    double delamination, inPlane;
    std::string summary;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults (PETG)", json::object(),
       {18.467579, 10.768900, 39.799057, 21.259967, 21.259967, 18.467579}, "standing_y90", 19.924528,
       10.188679, "Optimal FDM orientation standing_y90 (PETG interlayer SF=19.9)"},
      // flat_xy and inverted_z180 have d = ±1: in-plane stress on its floor.
      {"PLA, 100 N along z, no moment",
       {{"material", "PLA"}, {"load_vector_n", {{"fz", 100}}}, {"moment_vector_nm", {{"mx", 0}}}},
       {2 * 26 / 0.833333333 * 1 + 1.5 - 0.05, 249.55, 249.55, -1, -1, 2 * 26 / 0.833333333 + 1.5 - 0.05},
       "on_side_x90", 124.8, 66.0, "Optimal FDM orientation on_side_x90 (PLA interlayer SF=124.)"},
      {"zero load", {{"load_vector_n", {{"fz", 0}}}, {"moment_vector_nm", {{"mx", 0}}}},
       {441.45, 439.95, 439.95, -1, -1, 441.45}, "flat_xy", 220, 450,
       "Optimal FDM orientation flat_xy (PETG interlayer SF=220.)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = orient(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    const json& candidates = r.at("candidates");
    ASSERT_EQ(candidates.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(candidates[i].at("label"), kLabels[i]);
      if (c.scores[i] >= 0) {
        // The default scores are written to six decimals, so the tolerance sits just above their
        // rounding error.
        EXPECT_NEAR(candidates[i].at("score").get<double>(), c.scores[i], 1e-5) << kLabels[i];
      }
    }
    EXPECT_EQ(r.at("optimal_orientation").at("label"), c.best);
    EXPECT_NEAR(r.at("delamination_safety_factor").get<double>(), c.delamination, 1e-6);
    EXPECT_NEAR(r.at("optimal_orientation").at("in_plane_safety_factor").get<double>(), c.inPlane, 1e-6);
    // The safety factor in the summary is cut to four characters, not rounded: 124.8 becomes
    // "124." and 220 becomes "220.", point included.
    EXPECT_EQ(r.at("summary"), c.summary);
    EXPECT_EQ(call.text, c.summary);
    // These keys belong to the device sweep, so their absence shows that the host path answered.
    EXPECT_FALSE(r.contains("gpu_kernel_executed"));
    EXPECT_FALSE(r.contains("spherical_sweep_candidates_evaluated"));
    EXPECT_FALSE(r.contains("global_optimal_orientation"));
    EXPECT_EQ(r.at("gpu_accelerated"), false);
  }

  // Ties keep the earlier candidate, and the recommendation is its object.
  const json r = orient(json::object()).result;
  // Opposite build directions score alike because load and bore enter through absolute values or
  // squares: for the default load d is +0.447 for flat_xy and -0.447 for inverted_z180, and both
  // give 18.467579.
  EXPECT_EQ(r.at("candidates")[0].at("score"), r.at("candidates")[5].at("score"));
  // The default load direction is (0, -100, 50). Its product with (0, 0.7071, 0.7071) is -35.355
  // and with (0.7071, 0, 0.7071) is +35.355, so the two tilts differ only in sign.
  EXPECT_EQ(r.at("candidates")[3].at("score"), r.at("candidates")[4].at("score"));
  EXPECT_EQ(r.at("optimal_orientation"), r.at("candidates")[2]);
  // standing_y90 builds along x, at right angles to the default bore axis z, so the index is
  // exactly zero and the bore adds nothing to the winning score.
  EXPECT_EQ(r.at("optimal_orientation").at("bore_circularity_index").get<double>(), 0.0);
  // Comparing the whole object pins the set of keys, the label and the angles. The four metrics
  // are copied from the result itself, so this check says nothing about their values.
  EXPECT_EQ(r.at("candidates")[3],
            (json{{"label", "tilted_45_x"},
                  {"rx_deg", 45.0},
                  {"ry_deg", 0.0},
                  {"rz_deg", 0.0},
                  {"delamination_safety_factor", r.at("candidates")[3].at("delamination_safety_factor")},
                  {"in_plane_safety_factor", r.at("candidates")[3].at("in_plane_safety_factor")},
                  {"bore_circularity_index", r.at("candidates")[3].at("bore_circularity_index")},
                  {"score", r.at("candidates")[3].at("score")}}));
  EXPECT_EQ(r.at("material"), "PETG");
}

// The metrics of a candidate written out from the load case.
struct Reference {
  // The defaults describe a call with empty arguments: PETG strengths in MPa, section in mm² and
  // mm³, force in N and moment in N·m. A test case changes just the fields its arguments affect.
  double sigmaZ = 22, sigmaXy = 45;
  double area = 120, modulus = 250;
  std::array<double, 3> force{0, 0, 50}, moment{1, 0, 0}, bore{0, 0, 1};

  std::array<double, 4> metrics(std::array<double, 3> n, double penalty) const {
    // The force counts as at least 1 N, so a zero load still gives a small stress of 1 / 120 MPa
    // instead of none.
    const double f = std::max(std::sqrt(force[0] * force[0] + force[1] * force[1] + force[2] * force[2]), 1.0);
    // The factor 1000 turns N·m into N·mm, so that dividing by a modulus in mm³ gives MPa.
    const double m = 1000 * std::sqrt(moment[0] * moment[0] + moment[1] * moment[1] + moment[2] * moment[2]);
    // The moment tilts the load direction: mx = 1 with fz = 50 gives (0, -100, 50). mz has no part
    // here and counts only in the magnitude m. The vector is used for direction alone; its length
    // never enters the stress.
    std::array<double, 3> q{force[0] + 100 * moment[1], force[1] - 100 * moment[0], force[2]};
    const double ql = std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), 1e-6);
    const double hl = std::max(std::sqrt(bore[0] * bore[0] + bore[1] * bore[1] + bore[2] * bore[2]), 1e-6);
    const double d = (q[0] * n[0] + q[1] * n[1] + q[2] * n[2]) / ql;
    // Direct and bending stress simply add. The defaults give 50 / 120 + 1000 / 250 = 4.4167 MPa.
    const double sigma = f / area + m / modulus;
    // A load along the build direction puts the full stress across the layers, one at right angles
    // a quarter of it. For standing_y90 that is 1.1042 MPa, hence 22 / 1.1042 = 19.92. The 0.1 MPa
    // floor limits the factor to 220 for PETG.
    const double across = std::max((std::abs(d) * 0.75 + 0.25) * sigma, 0.1);
    // Rounding can push d * d to 1 or slightly above, where the square root would be NaN; the
    // floor is taken directly in that case.
    const double inPlane = 1 - d * d > 0 ? std::max(std::sqrt(1 - d * d) * sigma, 0.1) : 0.1;
    const double boreIndex = std::abs(bore[0] * n[0] + bore[1] * n[1] + bore[2] * n[2]) / hl;
    // expectMatches reads these by position: delamination factor, in-plane factor, bore index,
    // score. The in-plane factor does not influence the score.
    return {sigmaZ / across, sigmaXy / inPlane, boreIndex, 2 * sigmaZ / across + 1.5 * boreIndex - penalty};
  }
};

// The tilted axes use 0.7071, not the exact root of one half. The difference of about 7e-6 in the
// bore index is far beyond the 1e-9 tolerance, so a more precise constant on one side alone fails
// the comparison.
constexpr std::array<std::array<double, 3>, 6> kAxes = {
    {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0.7071, 0.7071}, {0.7071, 0, 0.7071}, {0, 0, -1}}};
// Subtracted from the score, by kLabels index. The two tilted orientations pay 0.25, the others
// 0.05.
constexpr std::array<double, 6> kPenalties = {0.05, 0.05, 0.05, 0.25, 0.25, 0.05};

void expectMatches(const json& result, const Reference& ref) {
  const json& candidates = result.at("candidates");
  ASSERT_EQ(candidates.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto want = ref.metrics(kAxes[i], kPenalties[i]);
    const json& got = candidates[i];
    // The tolerance scales with the expected value, since safety factors range over orders of
    // magnitude; the bore index stays near or below 1 and gets an absolute one.
    EXPECT_NEAR(got.at("delamination_safety_factor").get<double>(), want[0], 1e-9 * want[0]) << kLabels[i];
    EXPECT_NEAR(got.at("in_plane_safety_factor").get<double>(), want[1], 1e-9 * want[1]) << kLabels[i];
    EXPECT_NEAR(got.at("bore_circularity_index").get<double>(), want[2], 1e-9) << kLabels[i];
    EXPECT_NEAR(got.at("score").get<double>(), want[3], 1e-9 * std::abs(want[3])) << kLabels[i];
  }
}

TEST(PrintOrientationHost, SectionLoadAndAxisArguments) {
  struct Case {
    const char* what;
    json args;
    Reference ref;
  };
  // Builds the expected load case from the defaults plus one change. A box gives a quarter of x·y
  // as area and x·y²/12 as modulus, so 30 × 12 means 90 and 360. A box that is present but
  // unusable counts as 20 × 10, giving 50 and 166.7, not the 120 and 250 used when no box is
  // given. The floors are 10 and 20. Absent components take their own defaults, such as fz = 50
  // and a bore z of 1.
  auto with = [](auto change) {
    Reference r;
    change(r);
    return r;
  };
  // clang-format off
  const Case cases[] = {
      {"bbox pair", {{"bbox_mm", {30, 12}}}, with([](Reference& r) { r.area = 90; r.modulus = 30 * 144 / 12.0; })},
      {"bbox object, y defaulted", {{"bbox_mm", {{"x", 40}}}}, with([](Reference& r) { r.area = 100; r.modulus = 4000 / 12.0; })},
      {"bbox floors", {{"bbox_mm", {1, 1}}}, with([](Reference& r) { r.area = 10; r.modulus = 20; })},
      {"bbox short", {{"bbox_mm", {5}}}, with([](Reference& r) { r.area = 50; r.modulus = 2000 / 12.0; })},
      {"bbox number", {{"bbox_mm", 7}}, with([](Reference& r) { r.area = 50; r.modulus = 2000 / 12.0; })},
      {"bbox non-numeric", {{"bbox_mm", {"a", 3}}}, with([](Reference& r) { r.area = 50; r.modulus = 2000 / 12.0; })},
      {"given section wins, then floors", {{"bbox_mm", {30, 12}}, {"cross_section_mm2", 5}, {"section_modulus_mm3", 400}},
       with([](Reference& r) { r.area = 10; r.modulus = 400; })},
      {"load cases empty", {{"load_cases", json::array()}}, Reference{}},
      {"force_n with a non-number", {{"load_cases", {{{"force_n", {10, "a", 20}}}}}},
       with([](Reference& r) { r.force = {10, 0, 20}; })},
      {"short force_n falls to fx/fy/fz", {{"load_cases", {{{"force_n", {10, 20}}, {"fz", 5}}}}},
       with([](Reference& r) { r.force = {0, 0, 5}; })},
      {"only the first load case", {{"load_cases", {{{"fx", 3}}, {{"fx", 900}}}}},
       with([](Reference& r) { r.force = {3, 0, 50}; })},
      {"load vector wins", {{"load_vector_n", {{"fx", 7}}}, {"load_cases", {{{"fx", 900}}}}},
       with([](Reference& r) { r.force = {7, 0, 50}; })},
      {"non-object load vector falls through", {{"load_vector_n", {1, 2, 3}}, {"load_cases", {{{"fy", 9}}}}},
       with([](Reference& r) { r.force = {0, 9, 50}; })},
      {"empty moment object keeps mx 1", {{"moment_vector_nm", json::object()}}, Reference{}},
      {"moment tilts through my, mz only in magnitude", {{"moment_vector_nm", {{"mx", 0}, {"my", 0.5}, {"mz", 2}}}},
       with([](Reference& r) { r.moment = {0, 0.5, 2}; })},
      {"bore axis normalised", {{"bearing_bore_axis", {{"x", 3}, {"y", 4}}}},
       with([](Reference& r) { r.bore = {3, 4, 1}; })},
      {"ABS", {{"material", "ABS"}}, with([](Reference& r) { r.sigmaZ = 18; r.sigmaXy = 40; })},
      {"ASA", {{"material", "ASA"}}, with([](Reference& r) { r.sigmaZ = 18; r.sigmaXy = 40; })},
      {"PA-CF", {{"material", "PA-CF"}}, with([](Reference& r) { r.sigmaZ = 38; r.sigmaXy = 85; })},
      {"unknown material as PETG", {{"material", "pla"}}, Reference{}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = orient(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    expectMatches(call.result, c.ref);
  }
  // Material names are matched by exact case. An unmatched name gets the PETG strengths but is
  // still reported as it was given.
  EXPECT_EQ(orient({{"material", "pla"}}).result.at("material"), "pla");
  // A configured default material.
  AcceleratorOptions options;
  // Applies when the arguments name no material; both the reported name and the strengths must
  // follow it.
  options.defaultMaterial = "PLA";
  const json pla = orient(json::object(), test_support::cpuState(options)).result;
  EXPECT_EQ(pla.at("material"), "PLA");
  expectMatches(pla, [] {
    Reference r;
    r.sigmaZ = 26;
    r.sigmaXy = 55;
    return r;
  }());
}

TEST(PrintOrientationHost, NonObjectArgumentsFail) {
  for (const json& args : {json::array(), json(nullptr), json("x")}) {
    EXPECT_TRUE(isFailure(orient(args), "cad_calc_print_orientation_dfm requires JSON object arguments"));
  }
}

TEST(PrintOrientationHost, NonFiniteLoadsFail) {
  // Values near the double range overflow into infinity or NaN: no result
  // made of NaN scores, but a clear failure.
  const std::string prefix = "cad_calc_print_orientation_dfm: the ";
  const std::string suffix = " is not a finite number (force, moment or section values out of range)";
  const struct {
    json args;
    // The quantity the message must name, which depends on the order of the checks. mx = 1e153
    // still has a finite square, but the load direction multiplies it by 100 first, and 1e155
    // squared overflows.
    const char* what;
  } cases[] = {
      {{{"moment_vector_nm", {{"mx", 1e308}, {"my", 1e308}}}}, "moment"},
      {{{"moment_vector_nm", {{"mz", 1e306}}}}, "moment"},
      {{{"load_vector_n", {{"fx", 1e308}, {"fy", -1e308}}}}, "load force"},
      {{{"load_cases", {{{"force_n", {1e200, 1e200, 1e200}}}}}}, "load force"},
      {{{"bbox_mm", {1e200, 1e200}}}, "cross-section"},
      {{{"moment_vector_nm", {{"mx", 1e153}}}}, "load direction"},
      {{{"bearing_bore_axis", {{"x", 1e200}, {"y", 1e200}}}}, "bearing bore axis"},
  };
  for (const auto& tc : cases) {
    const CalcCall call = orient(tc.args);
    EXPECT_TRUE(isFailure(call, prefix + tc.what + suffix)) << tc.args.dump() << " " << call.result.dump();
  }
  // Large but representable values still answer.
  const CalcCall large = orient({{"moment_vector_nm", {{"mx", 1e150}}}});
  // Here the tilted component is 1e152, whose square 1e304 still fits in a double.
  EXPECT_TRUE(large.ok) << large.result.dump();
}

// The sweep on the scripted runtime: its kernel computes nothing, so the
// results read back are zeros.
class OrientationOnScriptedDevice : public test_support::ScriptedLaunch {
 protected:
  // Copies the fixture backend's status into an otherwise plain CPU state, so that the state and
  // the backend passed beside it agree on the device.
  AcceleratorState gpuState() {
    AcceleratorState state = test_support::cpuState();
    state.installStatus(backend.status);
    return state;
  }
  CalcCall run(ComputeBackend& on, const AcceleratorState& state, const json& args) {
    CalcCall call;
    call.result = runPrintOrientationDfmOn(on, state, args, call.ok, call.text);
    return call;
  }
};

TEST_F(OrientationOnScriptedDevice, OneLaunchOverAllRecords) {
  const AcceleratorState state = gpuState();
  ASSERT_TRUE(state.status.gpu_available);
  ASSERT_TRUE(state.status.opencl_ready);
  const CalcCall call = run(backend, state, json::object());
  ASSERT_TRUE(call.ok);
  const json& r = call.result;
  EXPECT_EQ(r.at("gpu_kernel_executed"), true);
  // The six named candidates plus 36 × 72 sweep directions in steps of 5 degrees: 6 + 2592 = 2598.
  EXPECT_EQ(r.at("spherical_sweep_candidates_evaluated"), 2598);
  EXPECT_EQ(r.at("candidates").size(), 6u);
  // All scores 0: the first named candidate, and no sweep record beats it.
  EXPECT_EQ(r.at("optimal_orientation").at("label"), "flat_xy");
  EXPECT_EQ(r.at("global_optimal_orientation"), r.at("optimal_orientation"));
  EXPECT_EQ(r.at("gpu_accelerated"), true);

  EXPECT_EQ(count("enqueues"), 1);
  EXPECT_EQ(globalSize(), 2598u);
  EXPECT_EQ(intArg(0, 0), 2598);
  EXPECT_EQ(bufferSize(0), 2598u * 16);
  // The flags are CL_MEM_READ_ONLY (0x4) with CL_MEM_COPY_HOST_PTR (0x20): the records are copied
  // in when the buffer is created, with no separate write.
  EXPECT_EQ(bufferFlags(0), 0x24u);
  EXPECT_EQ(bufferSize(1), 2598u * 16);
  // CL_MEM_WRITE_ONLY: the kernel fills this buffer and the host reads it back whole.
  EXPECT_EQ(bufferFlags(1), 0x2u);
  EXPECT_EQ(lastReadBytes(), 2598u * 16);
  EXPECT_EQ(count("buffersLive"), 0);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(OrientationOnScriptedDevice, AnyFailureAnswersTheHostResult) {
  const AcceleratorState state = gpuState();
  ComputeBackend idle;  // never ready: the host path on the same state
  // Arguments away from the defaults, so a fallback that lost them would not match the host
  // result.
  const json args = {{"material", "PLA"}, {"bbox_mm", {30, 12}}};
  const CalcCall host = run(idle, state, args);
  ASSERT_TRUE(host.ok);
  EXPECT_FALSE(host.result.contains("gpu_kernel_executed"));

  for (const char* step : {"buffer0", "buffer1", "arg", "enqueue", "read0"}) {
    SCOPED_TRACE(step);
    // Resetting before arming the failure keeps the previous step's failure and counts out of this
    // pass.
    resetRuntime();
    failAt(step);
    const CalcCall call = run(backend, state, args);
    EXPECT_TRUE(call.ok);
    // Full equality also rules out a leftover device key, because the host result has none.
    EXPECT_EQ(call.result, host.result);
    EXPECT_EQ(call.text, host.text);
    // A late failure, such as the read, happens when both buffers exist, so the error path has to
    // release them too.
    EXPECT_EQ(count("buffersLive"), 0);
    EXPECT_TRUE(lockIsFree());
  }

  // A state without a GPU never touches the device.
  resetRuntime();
  // The backend itself is still usable here; the state alone decides against the launch.
  const CalcCall cpu = run(backend, test_support::cpuState(), args);
  EXPECT_FALSE(cpu.result.contains("gpu_kernel_executed"));
  EXPECT_EQ(count("launchCalls"), 0);
}

}  // namespace
}  // namespace tesvo
