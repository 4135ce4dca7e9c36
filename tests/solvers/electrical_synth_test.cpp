// eda_calc_electrical_synth: the divider search, the IPC-2221 trace width,
// microstrip and differential pair widths and the power budget, against
// worked values and the closed forms recomputed here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "solvers/calculator_test_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {
namespace {

using test_support::CalcCall;
using test_support::cpuState;
using test_support::isFailure;

// calcCall starts each call with ok set and the text "stale", so a matching text or a cleared flag
// below proves that the solver wrote it. The default state pins the backend to the CPU, which the
// compute_backend checks rely on.
CalcCall synth(const json& args, const AcceleratorState& state = cpuState()) {
  return test_support::calcCall(runElectricalSynth, args, state);
}

// Switches off the reduced E24 table, which the other states here leave on. The choice changes
// answers: for 1.8 V the reduced table gives 3900 over 2200, the full one 11000 over 6200 with a
// smaller error.
AcceleratorState fullE24() {
  AcceleratorOptions options;
  options.reducedE24Series = false;
  return cpuState(options);
}

TEST(ElectricalSynthDivider, WorkedPairsAndCutSummaries) {
  // One request with the pair it must choose. The flag reduced selects the E24 table through the
  // state's options, not through the arguments, and top and bottom are compared exactly, so they
  // must be the very doubles the search returns.
  struct Case {
    const char* what;
    json args;
    bool reduced;
    double top, bottom;
    std::string summary;
  };
  const double vt4020 = 5.0 * 10000 / 14020;  // exactly met by 4.02 × 1000 over 10 k
  // clang-format off
  const Case cases[] = {
      {"defaults", json::object(), true, 4700, 9100,
       "Synthesized E24 divider R_top=4700R, R_bot=9100R (err 0.08%)"},
      {"1.8 V reduced E24", {{"vout_target_v", 1.8}}, true, 3900, 2200,
       "Synthesized E24 divider R_top=3900R, R_bot=2200R (err 0.18%)"},
      // 0.1292 % is cut to 0.12, not rounded to 0.13.
      {"1.8 V full E24", {{"vout_target_v", 1.8}}, false, 11000, 6200,
       "Synthesized E24 divider R_top=11000R, R_bot=6200R (err 0.12%)"},
      {"1.8 V E96", {{"vout_v", 1.8}, {"series", "E96"}}, true, 4320, 2430,
       "Synthesized E96 divider R_top=4320R, R_bot=2430R (err 0.00%)"},
      {"r_series alias", {{"vout_v", 1.8}, {"r_series", "E96"}}, true, 4320, 2430,
       "Synthesized E96 divider R_top=4320R, R_bot=2430R (err 0.00%)"},
      {"series wins over r_series", {{"vout_v", 1.8}, {"series", "E24"}, {"r_series", "E96"}},
       true, 3900, 2200, "Synthesized E24 divider R_top=3900R, R_bot=2200R (err 0.18%)"},
      {"vout_target_v wins over vout_v", {{"vout_target_v", 1.8}, {"vout_v", 2.5}}, true, 3900,
       2200, "Synthesized E24 divider R_top=3900R, R_bot=2200R (err 0.18%)"},
      {"first of many exact pairs", {{"vout_target_v", 2.5}}, true, 1000, 1000,
       "Synthesized E24 divider R_top=1000R, R_bot=1000R (err 0.00%)"},
      {"0.6 V reduced", {{"vout_target_v", 0.6}}, true, 22000, 3000,
       "Synthesized E24 divider R_top=22000R, R_bot=3000R (err 0.00%)"},
      {"0.6 V full", {{"vout_target_v", 0.6}}, false, 11000, 1500,
       "Synthesized E24 divider R_top=11000R, R_bot=1500R (err 0.00%)"},
      // Other series texts use the E24 table and are echoed.
      {"E12 echoed", {{"series", "E12"}}, true, 4700, 9100,
       "Synthesized E12 divider R_top=4700R, R_bot=9100R (err 0.08%)"},
      {"e96 is not E96", {{"series", "e96"}, {"vout_v", 1.8}}, true, 3900, 2200,
       "Synthesized e96 divider R_top=3900R, R_bot=2200R (err 0.18%)"},
      // The double product 4019.9999999999995 is returned, 4020 printed.
      {"E96 product below nominal", {{"series", "E96"}, {"vout_v", vt4020}}, true,
       4.02 * 1000, 10000, "Synthesized E96 divider R_top=4020R, R_bot=10000R (err 0.00%)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = synth(c.args, c.reduced ? cpuState() : fullE24());
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_EQ(r.at("mode"), "divider");
    // Exact equality is meant: where several pairs meet the target equally well, such as 1000 over
    // 1000 for 2.5 V, a change in search order would return another pair with the same error and
    // show up only here.
    EXPECT_EQ(r.at("r_top_ohm").get<double>(), c.top);
    EXPECT_EQ(r.at("r_bottom_ohm").get<double>(), c.bottom);
    EXPECT_EQ(r.at("summary"), c.summary);
    EXPECT_EQ(call.text, c.summary);
    // The reported voltages are those of the chosen pair and ±1 % corners.
    const double vin = 5.0;
    // The lowest output has the top resistor 1 % high and the bottom one 1 % low, the highest the
    // reverse. For 4700 over 9100 at 5 V the low corner is 5 × 9009 / (4747 + 9009) = 3.274571 V.
    const double rt = c.top, rb = c.bottom;
    // The target is read back from the answer because a case may give it as vout_target_v, as
    // vout_v, or leave it to the default of 3.3 V.
    const double vt = r.at("vout_target_v").get<double>();
    const double actual = vin * rb / (rt + rb);
    EXPECT_DOUBLE_EQ(r.at("vout_actual_v").get<double>(), actual);
    EXPECT_DOUBLE_EQ(r.at("vout_min_v").get<double>(), vin * 0.99 * rb / (1.01 * rt + 0.99 * rb));
    EXPECT_DOUBLE_EQ(r.at("vout_max_v").get<double>(), vin * 1.01 * rb / (0.99 * rt + 1.01 * rb));
    // The error is unsigned and relative to the target, not to the voltage reached. For 1.8 V with
    // 3900 over 2200 the output is 1.803279 V, an error of 0.182 %, which the summary cuts to
    // 0.18.
    EXPECT_NEAR(r.at("relative_error_pct").get<double>(), 100 * std::abs(actual - vt) / vt, 1e-9);
    EXPECT_EQ(r.at("compute_backend"), "cpu_native");
  }
  // Pins the premise of the E96 case above: the product really lies just under 4020, so cutting it
  // to a whole number for the summary would print 4019.
  EXPECT_EQ(4.02 * 1000, 4019.9999999999995);

  // Fixed numbers for the default request guard against a mistake shared by the solver and the
  // formulas recomputed above: 5 × 9100 / 13800 = 3.297101 V, which is 0.0878 % below 3.3 V.
  const json defaults = synth(json::object()).result;
  EXPECT_NEAR(defaults.at("vout_actual_v").get<double>(), 3.297101, 1e-6);
  EXPECT_NEAR(defaults.at("vout_min_v").get<double>(), 3.274571, 1e-6);
  EXPECT_NEAR(defaults.at("vout_max_v").get<double>(), 3.319489, 1e-6);
  EXPECT_NEAR(defaults.at("relative_error_pct").get<double>(), 0.087835, 1e-6);
  EXPECT_EQ(defaults.at("vout_target_v").get<double>(), 3.3);
}

TEST(ElectricalSynthDivider, ModeAliasesShareTheSearchAndEchoTheirMode) {
  const json reference = synth({{"vout_target_v", 1.8}}).result;
  for (const char* mode : {"divider", "voltage_divider", "feedback"}) {
    SCOPED_TRACE(mode);
    json result = synth({{"mode", mode}, {"vout_target_v", 1.8}}).result;
    // voltage_divider is reported under the name divider, whereas feedback keeps its own name.
    const std::string expected = std::string(mode) == "voltage_divider" ? "divider" : mode;
    EXPECT_EQ(result.at("mode"), expected);
    // With the mode made equal, comparing the whole objects covers each remaining field, so an
    // alias cannot add, drop or change one unnoticed.
    result["mode"] = "divider";
    EXPECT_EQ(result, reference);
  }
}

// RC low-pass: R (E24) for the cutoff and C, or C (E12) for the cutoff and R,
// with the cutoff the chosen pair reaches, f = 1 / (2 pi R C). The chosen
// values are worked by hand: 1 / (2 pi 1000 100n) = 1591.5 ohm lies nearer
// 1.6k than 1.5k; 1 / (2 pi 1000 10k) = 15.9 nF nearer 15n than 18n;
// 1 / (2 pi 50 10u) = 318.3 ohm nearer 330 than 300.
TEST(ElectricalSynthRcFilter, CutoffWithGivenCapacitorOrResistor) {
  constexpr double kTwoPi = 6.283185307179586;
  // r and c are the final pair, one of them given and the other chosen from a series. solved names
  // the result key of the chosen one, and series is the table it came from: E24 for resistors, E12
  // for capacitors.
  struct Case {
    const char* what;
    json args;
    double r, c;
    const char* solved;
    const char* series;
    const char* summary;
  };
  // clang-format off
  const Case cases[] = {
      {"1 kHz, 100 nF", {{"cutoff_hz", 1000}, {"c_f", 100e-9}}, 1600.0, 100e-9, "r_ohm", "E24",
       "Synthesized RC low-pass R=1.6kOhm (E24), C=100nF (given): cutoff 994.718 Hz for 1000 Hz"},
      {"1 kHz, 10 kOhm", {{"cutoff_hz", 1000}, {"r_ohm", 10000}}, 10000.0, 15e-9, "c_f", "E12",
       "Synthesized RC low-pass R=10kOhm (given), C=15nF (E12): cutoff 1061.03 Hz for 1000 Hz"},
      {"50 Hz, 10 uF", {{"cutoff_hz", 50}, {"capacitance_f", 10e-6}}, 330.0, 10e-6, "r_ohm", "E24",
       "Synthesized RC low-pass R=330Ohm (E24), C=10uF (given): cutoff 48.2288 Hz for 50 Hz"},
      {"20 kHz, 4.7 kOhm", {{"cutoff_hz", 20000}, {"resistance_ohm", 4700}}, 4700.0, 1.8e-9, "c_f", "E12",
       "Synthesized RC low-pass R=4.7kOhm (given), C=1.8nF (E12): cutoff 18812.6 Hz for 20000 Hz"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["mode"] = "rc_filter";
    const CalcCall call = synth(args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_EQ(r.at("mode"), "rc_filter");
    // The tolerances scale with the value because the parts span many decades; a fixed 1e-9 would
    // be more than half of the 1.8 nF capacitor and would let a wrong series value through.
    EXPECT_NEAR(r.at("r_ohm").get<double>(), c.r, c.r * 1e-12);
    EXPECT_NEAR(r.at("c_f").get<double>(), c.c, c.c * 1e-12);
    const double actual = 1.0 / (kTwoPi * c.r * c.c);
    const double target = c.args.at("cutoff_hz").get<double>();
    EXPECT_NEAR(r.at("cutoff_actual_hz").get<double>(), actual, actual * 1e-9);
    EXPECT_EQ(r.at("cutoff_target_hz").get<double>(), target);
    // This error keeps its sign, unlike the divider's. 1.6 kOhm with 100 nF reaches 994.718 Hz for
    // 1000 Hz, so the expected value is about -0.528 %.
    EXPECT_NEAR(r.at("cutoff_error_pct").get<double>(), 100.0 * (actual - target) / target, 1e-9);
    EXPECT_EQ(r.at("solved_for"), c.solved);
    EXPECT_EQ(r.at("series"), c.series);
    EXPECT_EQ(r.at("summary"), c.summary);
    EXPECT_FALSE(r.contains("r_top_ohm"));  // not the divider
    EXPECT_EQ(r.at("compute_backend"), "cpu_native");
  }
  const std::string needs =
      "rc_filter needs 'cutoff_hz' (Hz, > 0) and one of 'c_f' (capacitor, farads, > 0) or 'r_ohm' (resistor, ohms, "
      "> 0)";
  // One message serves each refusal: a missing key, a zero or negative value, and a text such as
  // "100n", which is not parsed as a number. Giving both parts is refused too, since the cutoff
  // then leaves nothing to solve for.
  for (const json& args :
       {json{{"mode", "rc_filter"}}, json{{"mode", "rc_filter"}, {"cutoff_hz", 1000}},
        json{{"mode", "rc_filter"}, {"c_f", 1e-7}}, json{{"mode", "rc_filter"}, {"cutoff_hz", 0}, {"c_f", 1e-7}},
        json{{"mode", "rc_filter"}, {"cutoff_hz", 1000}, {"c_f", -1e-7}},
        json{{"mode", "rc_filter"}, {"cutoff_hz", 1000}, {"c_f", "100n"}},
        json{{"mode", "rc_filter"}, {"cutoff_hz", 1000}, {"c_f", 1e-7}, {"r_ohm", 1000}}}) {
    EXPECT_TRUE(isFailure(synth(args), needs)) << args.dump();
  }
}

// LED series resistor: (supply - forward) / current, taken up to the next
// E24 value, with the current and the resistor's power at that value.
TEST(ElectricalSynthLedResistor, ResistorAndItsPower) {
  // exact is the resistance before rounding and r the E24 value taken from it. current and power
  // belong to r, so they differ from the request whenever rounding moved the value.
  struct Case {
    const char* what;
    json args;
    double exact, r, current, power;
  };
  // clang-format off
  const Case cases[] = {
      // 3 V / 20 mA = 150 ohm, an E24 value: 20 mA, 0.02^2 x 150 = 0.06 W.
      {"5 V, red, 20 mA", {{"supply_v", 5}, {"forward_v", 2}, {"current_a", 0.02}}, 150.0, 150.0, 0.02, 0.06},
      // 8.8 V / 20 mA = 440 ohm -> 470: 8.8 / 470 A, 8.8^2 / 470 W.
      {"12 V, white, 20 mA", {{"supply_v", 12}, {"forward_v", 3.2}, {"current_a", 0.02}}, 440.0, 470.0,
       8.8 / 470.0, 8.8 * 8.8 / 470.0},
      // 3.2 V / 5 mA = 640 ohm -> 680.
      {"5 V, 5 mA in mA", {{"vin_v", 5}, {"led_vf_v", 1.8}, {"current_ma", 5}}, 640.0, 680.0, 3.2 / 680.0,
       3.2 * 3.2 / 680.0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["mode"] = "led_resistor";
    const CalcCall call = synth(args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_EQ(r.at("mode"), "led_resistor");
    // Rounding upwards keeps the LED at or below the requested current. With 8.8 V across it, 440
    // ohm would carry 20 mA, while the chosen 470 ohm carries 18.7 mA and turns 0.165 W into heat.
    EXPECT_NEAR(r.at("r_exact_ohm").get<double>(), c.exact, 1e-9);
    EXPECT_NEAR(r.at("r_ohm").get<double>(), c.r, 1e-9);
    EXPECT_NEAR(r.at("current_actual_a").get<double>(), c.current, 1e-12);
    EXPECT_NEAR(r.at("resistor_power_w").get<double>(), c.power, 1e-12);
    EXPECT_EQ(r.at("series"), "E24");
  }
  // The summary scales its units, so 0.02 A and 0.06 W appear as 20mA and 60mW.
  EXPECT_EQ(
      synth({{"mode", "led_resistor"}, {"supply_v", 5}, {"forward_v", 2}, {"current_a", 0.02}}).result.at("summary"),
      "Synthesized LED resistor R=150Ohm (E24) for 20mA, 60mW in the resistor");
  const std::string needs =
      "led_resistor needs 'supply_v' (V, > 0), 'forward_v' (LED forward voltage, V, > 0) and 'current_a' (A, > 0; "
      "or 'current_ma')";
  for (const json& args : {json{{"mode", "led_resistor"}}, json{{"mode", "led_resistor"}, {"supply_v", 5}},
                           json{{"mode", "led_resistor"}, {"supply_v", 5}, {"forward_v", 2}},
                           json{{"mode", "led_resistor"}, {"supply_v", 5}, {"forward_v", 2}, {"current_a", 0}}}) {
    EXPECT_TRUE(isFailure(synth(args), needs)) << args.dump();
  }
  // All three values are positive here, so the check for missing or non-positive input passes; a
  // supply below the forward voltage has its own message because no resistor could set the
  // current.
  EXPECT_TRUE(isFailure(synth({{"mode", "led_resistor"}, {"supply_v", 3}, {"forward_v", 3.2}, {"current_a", 0.01}}),
                        "led_resistor needs supply_v above forward_v"));
}

TEST(ElectricalSynthDivider, VoltagesOutsideTheOpenRangeFail) {
  const std::string message = "Invalid divider voltages (require 0 < vout_target_v < vin_v)";
  // Both ends of the range are excluded: a target equal to the supply fails just as zero does.
  // Four of the requests give one voltage and leave the other to its default, 5 V for the supply
  // or 3.3 V for the target.
  for (const json& args : {json{{"vin_v", 5}, {"vout_target_v", 5}}, json{{"vout_target_v", 0}}, json{{"vout_v", -1}},
                           json{{"vin_v", 0}}, json{{"vin_v", -5}}, json{{"vin_v", 3}, {"vout_target_v", 3.3}}}) {
    EXPECT_TRUE(isFailure(synth(args), message)) << args.dump();
  }
}

TEST(ElectricalSynth, BadModesAndArgumentsFail) {
  struct Case {
    json args;
    std::string message;
  };
  // Mode names match exactly and by case. diff_microstrip is a type that the impedance answer
  // reports, not a mode to ask for. A mode that is no text is refused with its JSON form in the
  // message rather than replaced by the default, and arguments that are no object fail before any
  // mode is looked at.
  const Case cases[] = {
      {{{"mode", "diff_microstrip"}}, "Unsupported electrical synth mode: diff_microstrip"},
      {{{"mode", "Divider"}}, "Unsupported electrical synth mode: Divider"},
      {{{"mode", ""}}, "Unsupported electrical synth mode: "},
      {{{"mode", 7}}, "Unsupported electrical synth mode: 7"},
      {json::array(), "eda_calc_electrical_synth requires JSON object arguments"},
      {json("divider"), "eda_calc_electrical_synth requires JSON object arguments"},
  };
  for (const Case& c : cases) EXPECT_TRUE(isFailure(synth(c.args), c.message)) << c.args.dump();
}

// IPC-2221: I = k · ΔT^0.44 · A^0.725 with A in square mils.
double ipc2221Current(double k, double rise, double widthMm, double copperOz) {
  // Width and thickness are both brought to mils, at 1.378 mil of copper per ounce. The default
  // outer width of 0.197229 mm is 7.765 mil, an area of 10.70 square mils, and with k = 0.048 and
  // a 20 °C rise that carries 1 A.
  const double areaMil2 = widthMm / 0.0254 * (1.378 * copperOz);
  return k * std::pow(rise, 0.44) * std::pow(areaMil2, 0.725);
}

TEST(ElectricalSynthTraceWidth, WidthsCarryTheCurrentOfTheIpcFit) {
  // current, rise, oz and lengthMm are the values the solver must end up using, after aliases,
  // defaults and floors; optionOz is the copper weight set on the state, which counts when the
  // arguments name none. An empty summary is not compared.
  struct Case {
    json args;
    double optionOz;
    double current, rise, oz, lengthMm;
    std::int64_t vias;
    std::string summary;
  };
  // clang-format off
  const Case cases[] = {
      {{{"mode", "trace_width"}}, 1.0, 1.0, 20, 1.0, 25, 1,
       "IPC-2152 trace width 0.19 mm (1 vias) for 1.00 A"},
      {{{"mode", "ipc2152"}, {"current_a", 2.5}}, 1.0, 2.5, 20, 1.0, 25, 3,
       "IPC-2152 trace width 0.69 mm (3 vias) for 2.50 A"},
      // Floors: 0.05 A, 5 °C, 0.5 oz, 1 mm.
      {{{"mode", "ipc2152"}, {"current_a", 0}, {"temp_rise_c", 1}, {"copper_oz", 0.1},
        {"length_mm", 0}},
       1.0, 0.05, 5, 0.5, 1, 1, ""},
      {{{"mode", "ipc2152"}, {"max_temp_rise_c", 10}, {"copper_weight_oz", 2},
        {"trace_length_mm", 100}},
       1.0, 1.0, 10, 2.0, 100, 1, ""},
      {{{"mode", "ipc2152"}, {"temp_rise_c", 30}, {"max_temp_rise_c", 10}, {"copper_oz", 0.5},
        {"copper_weight_oz", 2}},
       1.0, 1.0, 30, 0.5, 25, 1, ""},
      // Both copper keys absent: the option.
      {{{"mode", "ipc2152"}, {"current_a", 1.2}}, 2.0, 1.2, 20, 2.0, 25, 1, ""},
      {{{"mode", "ipc2152"}, {"current_a", 1.21}}, 1.0, 1.21, 20, 1.0, 25, 2, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    AcceleratorOptions options;
    options.copperWeightOz = c.optionOz;
    const CalcCall call = synth(c.args, cpuState(options));
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    // trace_width is an alias, so the answer reports ipc2152 for either name.
    EXPECT_EQ(r.at("mode"), "ipc2152");
    const double external = r.at("external_width_mm").get<double>();
    const double internal = r.at("internal_width_mm").get<double>();
    // The width goes back through the forward formula and must return the current, so the solver's
    // inversion is not repeated here. The inner constant is half the outer one, which makes the
    // inner width 2^(1/0.725), about 2.6 times, as large.
    EXPECT_NEAR(ipc2221Current(0.048, c.rise, external, c.oz), c.current, 1e-9 * c.current);
    EXPECT_NEAR(ipc2221Current(0.024, c.rise, internal, c.oz), c.current, 1e-9 * c.current);
    // ρ·L/(t·w) with the outer width, at least 0.15 mm.
    const double thicknessM = 1.378 * c.oz * 0.0254e-3;
    // For the defaults the copper is 35 µm thick and 0.197229 mm wide, so 25 mm of it has about
    // 0.0624 ohm.
    const double expectedR = 1.724e-8 * c.lengthMm * 1e-3 / (thicknessM * std::max(external * 1e-3, 0.00015));
    EXPECT_NEAR(r.at("resistance_ohm").get<double>(), expectedR, 1e-12 * expectedR);
    // The drop uses the current after its floor: a request for 0 A is computed with 0.05 A.
    EXPECT_DOUBLE_EQ(r.at("voltage_drop_v").get<double>(), r.at("resistance_ohm").get<double>() * c.current);
    // The expected counts fit one via for each started 1.2 A: 1.2 A needs one, 1.21 A two and 2.5
    // A three.
    EXPECT_EQ(r.at("recommended_vias"), c.vias);
    if (!c.summary.empty()) {
      EXPECT_EQ(r.at("summary"), c.summary);
    }
  }

  const json defaults = synth({{"mode", "trace_width"}}).result;
  EXPECT_NEAR(defaults.at("external_width_mm").get<double>(), 0.197229, 1e-6);
  EXPECT_NEAR(defaults.at("internal_width_mm").get<double>(), 0.513080, 1e-6);
  EXPECT_NEAR(defaults.at("resistance_ohm").get<double>(), 0.062434, 1e-6);
  // The width for 0.05 A is about 0.003 mm. It is not zero, but the summary cuts it to two
  // decimals, just as 0.197 is shown as 0.19.
  EXPECT_EQ(synth({{"mode", "ipc2152"}, {"current_a", 0}}).result.at("summary"),
            "IPC-2152 trace width 0.00 mm (1 vias) for 0.05 A");
  // A huge current saturates the via count instead of overflowing.
  EXPECT_EQ(synth({{"mode", "ipc2152"}, {"current_a", 1e300}}).result.at("recommended_vias"),
            std::numeric_limits<std::int64_t>::max());
}

// The closed form the calculator solves, written out independently.
double microstripZ(double w, double h, double er) {
  // For the default 50 ohm line, w = 0.277466 and h = 0.15 give an effective permittivity of
  // 3.3213, a factor of 40.00 and a logarithm of 1.2501, whose product is 50 ohm.
  const double eeff = (er + 1) / 2 + (er - 1) / 2 / std::sqrt(1 + 12 * h / w);
  return 87 / std::sqrt(eeff + 1.41) * std::log(5.98 * h / (0.8 * w + 0.035));
}

TEST(ElectricalSynthImpedance, SolvedWidthsMeetTheTargetWithinTheRange) {
  // target, h, er and spacing are the inputs after aliases, defaults and floors. In the 100 ohm
  // pair the request says 0.01, 1 and 0.01, but the check computes with 0.05, 2.0 and 0.08.
  struct Case {
    json args;
    std::string type;
    double target, h, er, spacing;
    double width;  // worked value, 0 when not given
    std::string summary;
  };
  // clang-format off
  const Case cases[] = {
      {{{"mode", "microstrip"}}, "microstrip", 50, 0.15, 4.4, 0.15, 0.277466,
       "Solved microstrip width=0.277 mm for Z=50 Ohm"},
      {{{"mode", "diff_pair"}}, "diff_microstrip", 90, 0.15, 4.4, 0.15, 0.240344,
       "Solved diff_microstrip width=0.240 mm for Z=90 Ohm"},
      {{{"mode", "impedance"}, {"type", "diff_pair"}}, "diff_microstrip", 90, 0.15, 4.4, 0.15, 0.240344, ""},
      // 10 Ω is raised to the 20 Ω floor.
      {{{"mode", "microstrip"}, {"target_z_ohm", 10}}, "microstrip", 20, 0.15, 4.4, 0.15, 0.627725,
       "Solved microstrip width=0.627 mm for Z=20 Ohm"},
      // Unknown types are computed single-ended and echoed.
      {{{"mode", "impedance"}, {"type", "stripline"}, {"z0_target_ohm", 60}, {"dielectric_h_mm", 0.2},
        {"er", 3.66}},
       "stripline", 60, 0.2, 3.66, 0.15, 0, "Solved stripline width=0.320 mm for Z=60 Ohm"},
      {{{"mode", "diff_pair"}, {"z_diff_target_ohm", 100}, {"substrate_height_mm", 0.01}, {"er", 1},
        {"spacing_mm", 0.01}},
       "diff_microstrip", 100, 0.05, 2.0, 0.08, 0, ""},
      {{{"mode", "microstrip"}, {"target_z_ohm", 75}, {"z0_target_ohm", 30}}, "microstrip", 75, 0.15,
       4.4, 0.15, 0, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const CalcCall call = synth(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_EQ(r.at("mode"), "impedance");
    EXPECT_EQ(r.at("type"), c.type);
    EXPECT_EQ(r.at("spacing_mm").get<double>(), c.spacing);
    const double w = r.at("trace_width_mm").get<double>();
    double z = microstripZ(w, c.h, c.er);
    // Coupling lowers the impedance of a pair below twice the single line. With spacing equal to
    // height the factor is 2 × (1 - 0.48 × 0.3829) = 1.632, so 90 ohm needs lines of 55.13 ohm
    // each. Other types, stripline included, stay with the single-line value.
    if (c.type == "diff_microstrip") z = 2 * z * (1 - 0.48 * std::exp(-0.96 * c.spacing / c.h));
    EXPECT_NEAR(r.at("achieved_z_ohm").get<double>(), z, 1e-9 * z);
    // Two separate claims are tested: the line before shows that the reported impedance belongs to
    // the reported width, and this one that the width meets the target. Every target in the table
    // must therefore be reachable within the width range.
    EXPECT_NEAR(z, c.target, 1e-6);
    if (c.width != 0) {
      EXPECT_NEAR(w, c.width, 1e-6);
    }
    if (!c.summary.empty()) {
      // Widths are cut to three decimals, so 0.627725 reads 0.627 where rounding would give 0.628.
      EXPECT_EQ(r.at("summary"), c.summary);
    }
  }

  // 200 Ω is beyond what 0.04 mm reaches: the width ends at the range's end.
  const json high = synth({{"mode", "microstrip"}, {"target_z_ohm", 200}}).result;
  EXPECT_NEAR(high.at("trace_width_mm").get<double>(), 0.04, 1e-9);
  // The answer reports the impedance actually reached, 108.087 ohm, while its summary still names
  // the 200 ohm asked for. A caller has to compare the two to notice that the target was missed.
  EXPECT_NEAR(high.at("achieved_z_ohm").get<double>(), 108.087, 1e-3);
  EXPECT_EQ(high.at("summary"), "Solved microstrip width=0.040 mm for Z=200 Ohm");
  // And a huge target is printed saturated, not overflowed.
  EXPECT_EQ(synth({{"mode", "microstrip"}, {"target_z_ohm", 1e300}}).result.at("summary"),
            "Solved microstrip width=0.040 mm for Z=9223372036854775807 Ohm");
}

TEST(ElectricalSynthPowerBudget, RailsKeysAndCounts) {
  // One row of the answer. The expected ratings are twice the rail voltage but at least 10 V: 12 V
  // gives 24, while 4 V stays at 10. The bulk counts fit one capacitor for each started 0.8 A, so
  // 1.601 A needs three.
  struct Entry {
    std::string rail;
    std::int64_t hf, bulk;
    double rating;
  };
  struct Case {
    const char* what;
    json args;
    double total;
    std::vector<Entry> entries;
    std::string summary;
  };
  // Pin counts are clamped to the int range although the row holds 64 bits, whereas the bulk count
  // may reach the full 64-bit limit; the two saturation cases therefore expect different maxima.
  const std::int64_t kMaxInt = std::numeric_limits<int>::max();
  // clang-format off
  const Case cases[] = {
      {"no rails", {{"mode", "power_budget"}}, 0, {}, "Synthesized power & decoupling budget (0.000 W total)"},
      {"rails not an array", {{"mode", "power_budget"}, {"rails", {{"name", "X"}}}}, 0, {}, ""},
      {"milliamps", {{"mode", "power_budget"}, {"rails", {{{"current_ma", 1200}, {"voltage_v", 5}}}}}, 6,
       {{"VCC", 2, 2, 10}}, "Synthesized power & decoupling budget (6.000 W total)"},
      {"pin floor", {{"mode", "power_budget"}, {"rails", {{{"voltage", 12}, {"current_a", 0.1}, {"ic_power_pins", 0}}}}},
       1.2, {{"VCC", 1, 1, 24}}, ""},
      {"non-objects skipped", {{"mode", "power_budget"}, {"rails", {1, "x", json::object()}}}, 1.65,
       {{"VCC", 2, 1, 10}}, "Synthesized power & decoupling budget (1.650 W total)"},
      // current_a present wins whatever the others hold; then max_current_a.
      {"current precedence", {{"mode", "power_budget"}, {"rails", {
           {{"name", "A"}, {"v", 2}, {"current_a", 1}, {"max_current_a", 9}, {"current_ma", 9000}},
           {{"name", "B"}, {"voltage_v", 1}, {"voltage", 7}, {"max_current_a", 2}, {"current_ma", 9000}},
           {{"name", "C"}, {"voltage", 4}, {"v", 9}, {"current_ma", 1601}, {"ic_power_pins", 4.9}}}}},
       2 + 2 + 4 * 1.601, {{"A", 2, 2, 10}, {"B", 2, 3, 10}, {"C", 4, 3, 10}}, ""},
      // Pin counts go through a checked conversion: clamped to 32 bits, and
      // a value beyond 64 bits counts as absent (the default 2).
      {"pin conversions", {{"mode", "power_budget"}, {"rails", {
           {{"ic_power_pins", 3e9}}, {{"ic_power_pins", 1e30}},
           {{"ic_power_pins", 18446744073709551615ull}}, {{"ic_power_pins", -3e9}}}}},
       4 * 1.65, {{"VCC", kMaxInt, 1, 10}, {"VCC", 2, 1, 10}, {"VCC", 2, 1, 10}, {"VCC", 1, 1, 10}}, ""},
      {"bulk count saturates", {{"mode", "power_budget"}, {"rails", {{{"current_a", 1e300}, {"voltage_v", 0}}}}},
       0, {{"VCC", 2, std::numeric_limits<std::int64_t>::max(), 10}}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CalcCall call = synth(c.args);
    ASSERT_TRUE(call.ok) << call.text;
    const json& r = call.result;
    EXPECT_EQ(r.at("mode"), "power_budget");
    // The total sums voltage times current over the accepted rails. In the precedence case these
    // are 2 × 1, 1 × 2 and 4 × 1.601, together 10.404 W; picking a lower-ranked key for any rail
    // would change it.
    EXPECT_NEAR(r.at("total_power_w").get<double>(), c.total, 1e-12);
    // Starting from an empty array makes the cases without usable rails expect [] rather than
    // null. Entries that are no objects leave no row, while an empty object still counts as a rail
    // with default values.
    json expected = json::array();
    for (const Entry& e : c.entries) {
      expected.push_back(
          {{"rail", e.rail}, {"hf_100nf_count", e.hf}, {"bulk_10uf_count", e.bulk}, {"voltage_rating_v", e.rating}});
    }
    EXPECT_EQ(r.at("decoupling_bom"), expected);
    // "rails" in the answer repeats the computed rows and does not echo the rails of the request.
    // Comparing whole arrays also fixes their order and rules out extra fields.
    EXPECT_EQ(r.at("rails"), expected);
    if (!c.summary.empty()) {
      EXPECT_EQ(r.at("summary"), c.summary);
    }
  }
}

}  // namespace
}  // namespace tesvo
