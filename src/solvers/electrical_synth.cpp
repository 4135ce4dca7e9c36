// eda_calc_electrical_synth: small calculators for board designers.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "solvers/calculator_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {

namespace {

using calc::failWith;
using calc::fixedCut;
using calc::numberFrom;

constexpr std::string_view kToolName = "eda_calc_electrical_synth";

// One decade of each resistor series, ascending.
constexpr std::array<double, 24> kE24 = {1.0, 1.1, 1.2, 1.3, 1.5, 1.6, 1.8, 2.0, 2.2, 2.4, 2.7, 3.0,
                                         3.3, 3.6, 3.9, 4.3, 4.7, 5.1, 5.6, 6.2, 6.8, 7.5, 8.2, 9.1};
// E24 without 1.1, 1.3 and 1.6.
constexpr std::array<double, 21> kReducedE24 = {1.0, 1.2, 1.5, 1.8, 2.0, 2.2, 2.4, 2.7, 3.0, 3.3, 3.6,
                                                3.9, 4.3, 4.7, 5.1, 5.6, 6.2, 6.8, 7.5, 8.2, 9.1};
constexpr std::array<double, 96> kE96 = {
    1.00, 1.02, 1.05, 1.07, 1.10, 1.13, 1.15, 1.18, 1.21, 1.24, 1.27, 1.30, 1.33, 1.37, 1.40, 1.43,
    1.47, 1.50, 1.54, 1.58, 1.62, 1.65, 1.69, 1.74, 1.78, 1.82, 1.87, 1.91, 1.96, 2.00, 2.05, 2.10,
    2.15, 2.21, 2.26, 2.32, 2.37, 2.43, 2.49, 2.55, 2.61, 2.67, 2.74, 2.80, 2.87, 2.94, 3.01, 3.09,
    3.16, 3.24, 3.32, 3.40, 3.48, 3.57, 3.65, 3.74, 3.83, 3.92, 4.02, 4.12, 4.22, 4.32, 4.42, 4.53,
    4.64, 4.75, 4.87, 4.99, 5.11, 5.23, 5.36, 5.49, 5.62, 5.76, 5.90, 6.04, 6.19, 6.34, 6.49, 6.65,
    6.81, 6.98, 7.15, 7.32, 7.50, 7.68, 7.87, 8.06, 8.25, 8.45, 8.66, 8.87, 9.09, 9.31, 9.53, 9.76};

constexpr std::array<double, 12> kE12 = {1.0, 1.2, 1.5, 1.8, 2.2, 2.7, 3.3, 3.9, 4.7, 5.6, 6.8, 8.2};

// Limits the divider search to resistors from 1 kΩ up to 910 kΩ with E24 or 976 kΩ with E96.
constexpr std::array<double, 3> kDecades = {1000.0, 10000.0, 100000.0};
constexpr double kTwoPi = 6.283185307179586;

// Every table value times every decade, decade-major: ascending from 1 kΩ.
// The plain double products are kept (4.02 × 1000 is 4019.9999999999995).
std::vector<double> candidateResistors(std::span<const double> table) {
  std::vector<double> list;
  list.reserve(table.size() * kDecades.size());
  for (double decade : kDecades) {
    for (double value : table) list.push_back(value * decade);
  }
  return list;
}

// The value of a standard series nearest to value (smallest ratio either
// way); value is positive and finite.
double nearestStandard(std::span<const double> table, double value) {
  const double decade = std::pow(10.0, std::floor(std::log10(value)));
  double best = table.front() * decade;
  double bestRatio = std::numeric_limits<double>::max();
  // The decade above is needed near the top of a table: for 9800 in E24, 10000 (ratio 1.020) beats
  // 9100 (ratio 1.077). The decade below covers a logarithm that rounds up across a power of ten.
  for (double scale : {decade / 10.0, decade, decade * 10.0}) {
    for (double step : table) {
      const double candidate = step * scale;
      // At least 1 either way, so distance is judged in proportion: 4800 is 1.021 from 4700 and
      // 1.063 from 5100, and 4700 wins.
      const double ratio = candidate > value ? candidate / value : value / candidate;
      if (ratio < bestRatio) {
        bestRatio = ratio;
        best = candidate;
      }
    }
  }
  return best;
}

// The smallest value of a standard series at or above value.
double standardAtOrAbove(std::span<const double> table, double value) {
  const double decade = std::pow(10.0, std::floor(std::log10(value)));
  // Scales and tables both ascend, so the first hit is the smallest fit. For 9500 in E24, the 1000
  // decade ends at 9100 and the search moves on to 10000.
  for (double scale : {decade / 10.0, decade, decade * 10.0}) {
    for (double step : table) {
      // A relative margin keeps a value that is a series value (up to
      // rounding in the decade) from moving to the next one.
      if (step * scale >= value * (1.0 - 1e-12)) return step * scale;
    }
  }
  return table.front() * decade * 100.0;
}

// A positive finite number under the first present key, or nullopt.
std::optional<double> positiveFrom(const json& args, std::initializer_list<std::string_view> keys) {
  // Only the first present key is looked at. If it holds text, zero or a negative number, the
  // result is nullopt even when a later key holds a good value.
  const json* member = calc::firstPresent(args, keys);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  const double value = member->get<double>();
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  return value;
}

// A value with an SI prefix: 4.7k, 100n (six significant digits).
std::string siText(double value) {
  static constexpr std::array<std::pair<double, const char*>, 8> kPrefixes = {
      {{1e6, "M"}, {1e3, "k"}, {1.0, ""}, {1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}, {1e-12, "p"}, {1e-15, "f"}}};
  for (const auto& [scale, prefix] : kPrefixes) {
    // The margin lets a value just below a prefix through rounding move up to it, so
    // 999.9999999999 prints as 1k. Prefixes descend, so the largest that fits wins: 1e-7 prints as
    // 100n.
    if (std::abs(value) >= scale * (1.0 - 1e-9)) return calc::generalText(value / scale) + prefix;
  }
  return calc::generalText(value);
}

// First-order RC low-pass: R (E24) for the cutoff and a given C, or C (E12)
// for the cutoff and a given R; f = 1 / (2 pi R C).
json rcFilter(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  const std::optional<double> cutoff = positiveFrom(args, {"cutoff_hz"});
  const bool hasC = calc::firstPresent(args, {"c_f", "capacitance_f"}) != nullptr;
  const bool hasR = calc::firstPresent(args, {"r_ohm", "resistance_ohm"}) != nullptr;
  const std::optional<double> c = positiveFrom(args, {"c_f", "capacitance_f"});
  const std::optional<double> r = positiveFrom(args, {"r_ohm", "resistance_ohm"});
  // hasC == hasR refuses a request with neither part and one with both, which leaves nothing to
  // solve for. Past this check exactly one of c and r holds a value, and the code below relies on
  // it.
  if (!cutoff || hasC == hasR || (hasC && !c) || (hasR && !r)) {
    return failWith(
        "rc_filter needs 'cutoff_hz' (Hz, > 0) and one of 'c_f' (capacitor, farads, > 0) or 'r_ohm' "
        "(resistor, ohms, > 0)",
        ok, text);
  }
  // The formula is symmetric in R and C, so one expression gives whichever part is unknown. 1000
  // Hz and 100 nF give 1 / (2π × 1000 × 1e-7) = 1591.5 Ω.
  const double wanted = 1.0 / (kTwoPi * *cutoff * (c ? *c : *r));
  // Extreme inputs can overflow or underflow to infinity or 0, and nearestStandard can take
  // neither.
  if (!std::isfinite(wanted) || !(wanted > 0.0)) {
    return failWith("rc_filter: the value for this cutoff is out of range", ok, text);
  }
  double resistor = 0.0;
  double capacitor = 0.0;
  std::string solved;
  if (c) {
    capacitor = *c;
    resistor = nearestStandard(kE24, wanted);
    solved = "r_ohm";
  } else {
    resistor = *r;
    capacitor = nearestStandard(kE12, wanted);
    solved = "c_f";
  }
  // Recomputed from the standard part, so the answer shows what the chosen values give: 1591.5 Ω
  // became 1600 Ω, which yields 994.7 Hz and an errorPct of -0.53.
  const double achieved = 1.0 / (kTwoPi * resistor * capacitor);
  const double errorPct = 100.0 * (achieved - *cutoff) / *cutoff;
  text = "Synthesized RC low-pass R=" + siText(resistor) + "Ohm (" + (c ? "E24" : "given") +
         "), C=" + siText(capacitor) + "F (" + (c ? "given" : "E12") + "): cutoff " + calc::generalText(achieved) +
         " Hz for " + calc::generalText(*cutoff) + " Hz";
  ok = true;
  json result = {{"ok", true},
                 {"mode", "rc_filter"},
                 {"cutoff_target_hz", *cutoff},
                 {"cutoff_actual_hz", achieved},
                 {"cutoff_error_pct", errorPct},
                 {"r_ohm", resistor},
                 {"c_f", capacitor},
                 {"solved_for", solved},
                 {"series", c ? "E24" : "E12"},
                 {"summary", text}};
  return annotateElectricalSynthResult(state, std::move(result));
}

// Series resistor of an LED: R = (Vs - Vf) / I, taken up to the next E24
// value so that the current stays at or below the one asked for.
json ledResistor(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  const std::optional<double> supply = positiveFrom(args, {"supply_v", "vin_v"});
  const std::optional<double> forward = positiveFrom(args, {"forward_v", "led_vf_v", "vf_v"});
  std::optional<double> current = positiveFrom(args, {"current_a", "led_current_a"});
  // Milliamps are read only when no ampere key is present. An ampere key with an unusable value
  // leaves current empty, and the request is refused below.
  if (!current && calc::firstPresent(args, {"current_a", "led_current_a"}) == nullptr) {
    if (const std::optional<double> milliamps = positiveFrom(args, {"current_ma", "led_current_ma"})) {
      current = *milliamps / 1000.0;
    }
  }
  if (!supply || !forward || !current) {
    return failWith(
        "led_resistor needs 'supply_v' (V, > 0), 'forward_v' (LED forward voltage, V, > 0) and 'current_a' "
        "(A, > 0; or 'current_ma')",
        ok, text);
  }
  if (!(*supply > *forward)) {
    return failWith("led_resistor needs supply_v above forward_v", ok, text);
  }
  const double exact = (*supply - *forward) / *current;
  if (!std::isfinite(exact)) return failWith("led_resistor: the resistor for this current is out of range", ok, text);
  // 5 V, 2.1 V and 20 mA give 145 Ω, taken up to 150 Ω. nearestStandard would not do here, as it
  // may round down and so raise the current.
  const double resistor = standardAtOrAbove(kE24, exact);
  // Current and powers are those of the chosen resistor: 2.9 V / 150 Ω = 19.3 mA, with 56 mW in
  // the resistor.
  const double actual = (*supply - *forward) / resistor;
  const double power = actual * actual * resistor;
  text = "Synthesized LED resistor R=" + siText(resistor) + "Ohm (E24) for " + siText(actual) + "A, " + siText(power) +
         "W in the resistor";
  ok = true;
  json result = {{"ok", true},
                 {"mode", "led_resistor"},
                 {"r_ohm", resistor},
                 {"r_exact_ohm", exact},
                 {"current_actual_a", actual},
                 {"resistor_power_w", power},
                 {"led_power_w", actual * *forward},
                 {"series", "E24"},
                 {"summary", text}};
  return annotateElectricalSynthResult(state, std::move(result));
}

// Tries pairs of standard resistors for the output closest to the target. The divider and feedback
// modes both come here and differ only in the mode name returned. A voltage that is missing or not
// a number takes its default, 5 V in and 3.3 V out, before the range check.
json divider(const AcceleratorState& state, const json& args, const std::string& mode, bool& ok, std::string& text) {
  const double vin = numberFrom(args, {"vin_v"}, 5.0);
  const double target = numberFrom(args, {"vout_target_v", "vout_v"}, 3.3);
  const std::string series = calc::stringFrom(args, {"series", "r_series"}, "E24");
  // Written as a negated condition so that NaN is refused too. A target of 0 would also break the
  // relative error below, which divides by it.
  if (!(vin > 0.0 && target > 0.0 && target < vin)) {
    return failWith("Invalid divider voltages (require 0 < vout_target_v < vin_v)", ok, text);
  }

  std::span<const double> table = kE24;
  if (series == "E96") {
    table = kE96;
  } else if (state.options.reducedE24Series) {
    table = kReducedE24;
  }
  const std::vector<double> candidates = candidateResistors(table);

  // Exhaustive over ordered pairs; only a strictly smaller error replaces the
  // best, so ties keep the smallest top, then the smallest bottom resistor.
  double bestTop = 10000.0;
  double bestBottom = 10000.0;
  double bestError = std::numeric_limits<double>::max();
  for (double top : candidates) {
    for (double bottom : candidates) {
      // For 5 V to 3.3 V, 4.7 kΩ over 9.1 kΩ gives 5 × 9.1 / 13.8 = 3.297 V, a relative error of
      // 0.00088.
      const double error = std::abs(bottom / (bottom + top) * vin - target) / target;
      if (error < bestError) {
        bestError = error;
        bestTop = top;
        bestBottom = bottom;
      }
    }
  }

  const double actual = vin * bestBottom / (bestTop + bestBottom);
  // Worst cases for 1% resistors: the output is lowest with the top 1% high and the bottom 1% low,
  // and highest the other way round. The pair 4.7 kΩ and 9.1 kΩ gives 3.275 V and 3.319 V.
  const double low = vin * 0.99 * bestBottom / (1.01 * bestTop + 0.99 * bestBottom);
  const double high = vin * 1.01 * bestBottom / (0.99 * bestTop + 1.01 * bestBottom);
  // Rounded for the text only, so a candidate held as 4019.9999999999995 reads 4020 here but stays
  // unrounded in the result. The percentage is cut: 0.0878 shows as 0.08.
  text = "Synthesized " + series + " divider R_top=" + formatInt(std::llround(bestTop)) +
         "R, R_bot=" + formatInt(std::llround(bestBottom)) + "R (err " + fixedCut(100.0 * bestError, 4) + "%)";
  ok = true;
  json result = {{"ok", true},
                 {"mode", mode},
                 {"r_top_ohm", bestTop},
                 {"r_bottom_ohm", bestBottom},
                 {"vout_target_v", target},
                 {"vout_actual_v", actual},
                 {"vout_min_v", low},
                 {"vout_max_v", high},
                 {"relative_error_pct", 100.0 * bestError},
                 {"summary", text}};
  return annotateElectricalSynthResult(state, std::move(result));
}

// The closed-form IPC-2221 fit (reported under the IPC-2152 name).
json traceWidth(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  // The lower bounds keep zero and negative inputs out of the powers and divisions that follow; a
  // current of 0 is sized as 0.05 A.
  const double current = std::max(numberFrom(args, {"current_a"}, 1.0), 0.05);
  const double rise = std::max(numberFrom(args, {"temp_rise_c", "max_temp_rise_c"}, 20.0), 5.0);
  const double copperOz =
      std::max(numberFrom(args, {"copper_oz", "copper_weight_oz"}, state.options.copperWeightOz), 0.5);
  const double lengthMm = std::max(numberFrom(args, {"length_mm", "trace_length_mm"}, 25.0), 1.0);

  constexpr double kInverseExponent = 1.3793103448275863;  // 1 / 0.725
  const double riseFactor = std::pow(rise, 0.44);
  // Solves I = k × ΔT^0.44 × A^0.725 for the cross-section A in square mils, with k 0.048 for
  // outer layers and 0.024 for inner ones. 1 A at a rise of 20 °C needs 10.7 outside; halving k
  // multiplies that by about 2.6.
  const double externalArea = std::pow(current / (0.048 * riseFactor), kInverseExponent);
  const double internalArea = std::pow(current / (0.024 * riseFactor), kInverseExponent);
  const double thicknessMil = 1.378 * copperOz;
  // Area over thickness is a width in mils, and 0.0254 turns it into millimetres: with copper_oz
  // 1, 10.7 / 1.378 = 7.76 mil = 0.197 mm.
  const double externalWidth = externalArea / thicknessMil * 0.0254;
  const double internalWidth = internalArea / thicknessMil * 0.0254;
  // Resistivity × length / cross-section in metres, for the outer trace, whose width enters as at
  // least 0.15 mm. 25 mm of the 0.197 mm trace come to about 0.062 Ω.
  const double resistance =
      1.724e-8 * (lengthMm * 0.001) / ((thicknessMil * 0.0254 * 0.001) * std::max(externalWidth * 0.001, 0.00015));
  // One via per 1.2 A, rounded up: 3 A gives 2.5 and so 3 vias.
  const std::int64_t vias = calc::ceilCount(current / 1.2);

  text = "IPC-2152 trace width " + fixedCut(externalWidth, 4) + " mm (" + formatInt(vias) + " vias) for " +
         fixedCut(current, 4) + " A";
  ok = true;
  json result = {{"ok", true},
                 {"mode", "ipc2152"},
                 {"external_width_mm", externalWidth},
                 {"internal_width_mm", internalWidth},
                 {"resistance_ohm", resistance},
                 {"voltage_drop_v", resistance * current},
                 {"recommended_vias", vias},
                 {"summary", text}};
  return annotateElectricalSynthResult(state, std::move(result));
}

// Finds a microstrip width by bisecting a closed formula for the impedance. requestedMode is the
// mode as the caller wrote it, because diff_pair selects the differential type here; an explicit
// type string wins over it.
json impedance(const AcceleratorState& state, const json& args, const std::string& requestedMode, bool& ok,
               std::string& text) {
  std::string type = calc::stringFrom(args, {"type"}, requestedMode == "diff_pair" ? "diff_microstrip" : "microstrip");
  if (type == "diff_pair") type = "diff_microstrip";
  const bool differential = type == "diff_microstrip";
  const double target = std::max(
      numberFrom(args, {"target_z_ohm", "z0_target_ohm", "z_diff_target_ohm"}, differential ? 90.0 : 50.0), 20.0);
  const double height = std::max(numberFrom(args, {"dielectric_h_mm", "substrate_height_mm"}, 0.15), 0.05);
  const double er = std::max(numberFrom(args, {"er"}, 4.4), 2.0);
  const double spacing = std::max(numberFrom(args, {"spacing_mm"}, 0.15), 0.08);
  constexpr double kCopperMm = 0.035;

  // Correction for the neighbouring trace, nearing 1 as spacing grows against height. With both at
  // 0.15 mm it is 1 - 0.48 × e^-0.96 = 0.816, so the pair has 1.63 times the impedance of a single
  // trace.
  const double coupling = 1.0 - 0.48 * std::exp(-0.96 * spacing / height);
  auto impedanceAt = [&](double width) {
    const double effective = (er + 1.0) / 2.0 + ((er - 1.0) / 2.0) / std::sqrt(1.0 + 12.0 * height / width);
    // Turns negative once 0.8 × width + 0.035 exceeds 5.98 × height, at about 1.08 mm for a height
    // of 0.15 mm. The target is at least 20, so the bisection then moves to narrower traces.
    const double single = 87.0 / std::sqrt(effective + 1.41) * std::log(5.98 * height / (0.8 * width + kCopperMm));
    return differential ? 2.0 * single * coupling : single;
  };

  // Bisection; the impedance falls as the trace widens. A target outside
  // what the range reaches ends at that end of the range.
  double lo = 0.04;
  double hi = 4.0;
  // Forty halvings shrink the 3.96 mm range below 1e-11 mm, so no tolerance test is needed.
  for (int i = 0; i < 40; ++i) {
    const double width = (lo + hi) / 2.0;
    if (target < impedanceAt(width)) {
      lo = width;
    } else {
      hi = width;
    }
  }
  const double width = (lo + hi) / 2.0;

  text = "Solved " + type + " width=" + fixedCut(width, 5) + " mm for Z=" + formatInt(calc::truncSaturated(target)) +
         " Ohm";
  ok = true;
  // achieved_z_ohm is evaluated at the final width, so it reveals a target that the range could
  // not reach.
  json result = {{"ok", true},
                 {"mode", "impedance"},
                 {"type", type},
                 {"trace_width_mm", width},
                 {"spacing_mm", spacing},
                 {"achieved_z_ohm", impedanceAt(width)},
                 {"summary", text}};
  return annotateElectricalSynthResult(state, std::move(result));
}

// Adds up the power of the rails and sizes decoupling capacitors for each. A missing or non-array
// rails member still succeeds, with empty lists and 0 W.
json powerBudget(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  json entries = json::array();
  double total = 0.0;
  const json* rails = findMember(args, "rails");
  if (rails != nullptr && rails->is_array()) {
    for (const json& rail : *rails) {
      if (!rail.is_object()) continue;
      const std::string name = calc::stringFrom(rail, {"name"}, "VCC");
      const double voltage = numberFrom(rail, {"voltage_v", "voltage", "v"}, 3.3);
      // The first present key decides, whatever the others hold.
      double current = 0.5;
      if (rail.contains("current_a")) {
        current = numberFrom(rail, {"current_a"}, 0.5);
      } else if (rail.contains("max_current_a")) {
        current = numberFrom(rail, {"max_current_a"}, 0.5);
      } else if (const auto milliamps = getNumber(rail, "current_ma")) {
        current = *milliamps / 1000.0;
      }
      const int pins = std::max(calc::intFrom(rail, {"ic_power_pins"}, 2), 1);
      // One 100 nF capacitor per supply pin, and one 10 µF per 0.8 A, rounded up and at least one:
      // 2 A gives 2.5 and so 3. The rating is twice the rail voltage, rounded up, but not below 10
      // V: 3.3 V gives 10 and 12 V gives 24.
      entries.push_back({{"rail", name},
                         {"hf_100nf_count", pins},
                         {"bulk_10uf_count", calc::ceilCount(current / 0.8)},
                         {"voltage_rating_v", std::max(10.0, std::ceil(2.0 * voltage))}});
      total += current * voltage;
    }
  }

  text = "Synthesized power & decoupling budget (" + fixedCut(total, 5) + " W total)";
  ok = true;
  json result = {{"ok", true},       {"mode", "power_budget"}, {"total_power_w", total}, {"decoupling_bom", entries},
                 {"rails", entries}, {"summary", text}};
  return annotateElectricalSynthResult(state, std::move(result));
}

}  // namespace

// Resolves mode aliases and hands the call to one calculator, which sets ok and text itself. A
// missing mode means divider, while one that is not a string is refused.
json runElectricalSynth(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  if (!args.is_object()) {
    return failWith(std::string(kToolName) + " requires JSON object arguments", ok, text);
  }
  const json* modeMember = findMember(args, "mode");
  if (modeMember != nullptr && !modeMember->is_string()) {
    return failWith("Unsupported electrical synth mode: " + calc::valueText(*modeMember), ok, text);
  }
  const std::string requested = modeMember != nullptr ? modeMember->get<std::string>() : "divider";
  // requested stays as written, since resolving diff_pair to impedance would lose the differential
  // choice.
  std::string mode = requested;
  if (mode == "voltage_divider") mode = "divider";
  if (mode == "trace_width") mode = "ipc2152";
  if (mode == "microstrip" || mode == "diff_pair") mode = "impedance";

  if (mode == "divider" || mode == "feedback") {
    return divider(state, args, mode, ok, text);
  }
  if (mode == "rc_filter") return rcFilter(state, args, ok, text);
  if (mode == "led_resistor") return ledResistor(state, args, ok, text);
  if (mode == "ipc2152") return traceWidth(state, args, ok, text);
  if (mode == "impedance") return impedance(state, args, requested, ok, text);
  if (mode == "power_budget") return powerBudget(state, args, ok, text);
  return failWith("Unsupported electrical synth mode: " + mode, ok, text);
}

}  // namespace tesvo
