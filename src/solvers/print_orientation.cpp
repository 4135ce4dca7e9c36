// cad_calc_print_orientation_dfm: build orientation of a loaded FDM part.
// Printed parts are weakest across their layers, so each candidate build axis
// is scored by its interlayer safety factor, with the alignment of a bearing
// bore to the build axis and the support it needs as lesser terms.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "solvers/calculator_support.h"
#include "solvers/engineering_calculators.h"
#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_launch.h"

namespace tesvo {

namespace {

constexpr std::string_view kToolName = "cad_calc_print_orientation_dfm";
constexpr double kDegToRad = 0.017453292519943295;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Vec3& v) { return std::sqrt(dot(v, v)); }
Vec3 scaled(const Vec3& v, double factor) { return {v.x * factor, v.y * factor, v.z * factor}; }

struct OrientationCandidate {
  const char* label;
  double rxDeg, ryDeg, rzDeg;
  Vec3 buildAxis;
};

// In this order: the order decides ties. 0.7071 is the constant itself.
constexpr std::array<OrientationCandidate, 6> kNamedCandidates = {{
    {"flat_xy", 0, 0, 0, {0, 0, 1}},
    {"on_side_x90", 90, 0, 0, {0, 1, 0}},
    {"standing_y90", 0, 90, 0, {1, 0, 0}},
    {"tilted_45_x", 45, 0, 0, {0, 0.7071, 0.7071}},
    {"tilted_45_y", 0, 45, 0, {0.7071, 0, 0.7071}},
    {"inverted_z180", 180, 0, 0, {0, 0, -1}},
}};

double supportPenalty(const OrientationCandidate& c) { return c.rxDeg == 45 || c.ryDeg == 45 ? 0.25 : 0.05; }

// The 5-degree sweep: 36 tilts a (0..175) by 72 turns b (0..355).
constexpr int kSweepTilts = 36;
constexpr int kSweepTurns = 72;
constexpr int kSweepCount = kSweepTilts * kSweepTurns;
constexpr int kRecordCount = static_cast<int>(kNamedCandidates.size()) + kSweepCount;

struct LoadCase {
  double sigmaZ = 22, sigmaXy = 45;  // material strengths, MPa
  double area = 120, modulus = 250;  // mm², mm³
  double force = 50, moment = 1000;  // N, N·mm
  Vec3 direction;                    // unit load direction p
  Vec3 bore;                         // unit bore axis h
};

struct Metrics {
  double delamination = 0, inPlane = 0, bore = 0, score = 0;
};

struct Strengths {
  double interlayer, inPlane;
};

Strengths materialStrengths(const std::string& material) {
  if (material == "PLA") return {26, 55};
  if (material == "ABS" || material == "ASA") return {18, 40};
  if (material == "PA-CF") return {38, 85};
  return {22, 45};
}

// Reads the three named members of an object, each with its default.
Vec3 vectorFrom(const json& obj, const char* kx, const char* ky, const char* kz, Vec3 fallback) {
  return {numberOr(obj, kx, fallback.x), numberOr(obj, ky, fallback.y), numberOr(obj, kz, fallback.z)};
}

LoadCase loadCaseFrom(const json& args, const std::string& material) {
  LoadCase load;
  const Strengths strengths = materialStrengths(material);
  load.sigmaZ = strengths.interlayer;
  load.sigmaXy = strengths.inPlane;

  // Section: from the footprint when given; a malformed footprint counts as
  // the 20 x 10 mm default one.
  double area = 120.0;
  double modulus = 250.0;
  if (const json* bbox = findMember(args, "bbox_mm")) {
    const bool pair = bbox->is_array() && bbox->size() >= 2 && (*bbox)[0].is_number() && (*bbox)[1].is_number();
    if (pair || bbox->is_object()) {
      const double x = pair ? (*bbox)[0].get<double>() : numberOr(*bbox, "x", 20.0);
      const double y = pair ? (*bbox)[1].get<double>() : numberOr(*bbox, "y", 10.0);
      const double xs = std::max(x, 2.0);
      const double ys = std::max(y, 2.0);
      area = std::max(0.25 * xs * ys, 10.0);
      modulus = std::max(xs * ys * ys / 12.0, 20.0);
    } else {
      area = 50.0;
      modulus = 2000.0 / 12.0;
    }
  }
  if (const auto given = getNumber(args, "cross_section_mm2")) area = *given;
  if (const auto given = getNumber(args, "section_modulus_mm3")) modulus = *given;
  load.area = std::max(area, 10.0);
  load.modulus = std::max(modulus, 20.0);

  // Force: an explicit vector, else the first load case, else 50 N along z.
  Vec3 force{0, 0, 50};
  const json* vector = findMember(args, "load_vector_n");
  const json* cases = findMember(args, "load_cases");
  if (vector != nullptr && vector->is_object()) {
    force = vectorFrom(*vector, "fx", "fy", "fz", {0, 0, 50});
  } else if (cases != nullptr && cases->is_array() && !cases->empty() && cases->front().is_object()) {
    const json& first = cases->front();
    const json* triple = findMember(first, "force_n");
    if (triple != nullptr && triple->is_array() && triple->size() >= 3) {
      force = {asNumber((*triple)[0]).value_or(0.0), asNumber((*triple)[1]).value_or(0.0),
               asNumber((*triple)[2]).value_or(50.0)};
    } else {
      force = vectorFrom(first, "fx", "fy", "fz", {0, 0, 50});
    }
  }

  Vec3 moment{1, 0, 0};
  if (const json* m = findMember(args, "moment_vector_nm"); m != nullptr && m->is_object()) {
    moment = vectorFrom(*m, "mx", "my", "mz", {1, 0, 0});
  }
  Vec3 bore{0, 0, 1};
  if (const json* b = findMember(args, "bearing_bore_axis"); b != nullptr && b->is_object()) {
    bore = vectorFrom(*b, "x", "y", "z", {0, 0, 1});
  }

  load.force = std::max(length(force), 1.0);
  load.moment = length(moment) * 1000.0;
  // The moment tilts the load direction through mx and my only, as 100 N
  // per N·m; mz counts only in its magnitude.
  const Vec3 q{force.x + 100.0 * moment.y, force.y - 100.0 * moment.x, force.z};
  // A length that overflows leaves no direction: NaN, refused by the caller.
  auto unit = [](const Vec3& v) {
    const double n = length(v);
    return std::isfinite(n) ? scaled(v, 1.0 / std::max(n, 1e-6)) : scaled(v, std::nan(""));
  };
  load.direction = unit(q);
  load.bore = unit(bore);
  return load;
}

// The kernel's formulas for a candidate with a known support penalty, in
// double precision.
Metrics evaluate(const LoadCase& load, const Vec3& axis, double penalty) {
  const double sigma = load.force / load.area + load.moment / load.modulus;
  const double d = dot(load.direction, axis);
  const double interlayer = std::max((std::abs(d) * 0.75 + 0.25) * sigma, 0.1);
  const double across = 1.0 - d * d;
  const double inPlane = across > 0.0 ? std::max(std::sqrt(across) * sigma, 0.1) : 0.1;
  Metrics m;
  m.delamination = load.sigmaZ / interlayer;
  m.inPlane = load.sigmaXy / inPlane;
  m.bore = std::abs(dot(load.bore, axis));
  m.score = 2.0 * m.delamination + 1.5 * m.bore - penalty;
  return m;
}

json candidateJson(const char* label, double rx, double ry, double rz, const Metrics& m) {
  return json{{"label", label},
              {"rx_deg", rx},
              {"ry_deg", ry},
              {"rz_deg", rz},
              {"delamination_safety_factor", m.delamination},
              {"in_plane_safety_factor", m.inPlane},
              {"bore_circularity_index", m.bore},
              {"score", m.score}};
}

struct Recommendation {
  json candidates = json::array();
  json best;
  double bestScore = -1e9;
  double bestDelamination = 1.0;
  std::string bestLabel;
};

// The named candidates with their metrics; the first highest score wins.
Recommendation recommend(const std::array<Metrics, kNamedCandidates.size()>& metrics) {
  Recommendation r;
  for (std::size_t i = 0; i < kNamedCandidates.size(); ++i) {
    const OrientationCandidate& c = kNamedCandidates[i];
    json object = candidateJson(c.label, c.rxDeg, c.ryDeg, c.rzDeg, metrics[i]);
    if (metrics[i].score > r.bestScore) {
      r.bestScore = metrics[i].score;
      r.bestDelamination = metrics[i].delamination;
      r.bestLabel = c.label;
      r.best = object;
    }
    r.candidates.push_back(std::move(object));
  }
  return r;
}

struct SweepResult {
  std::array<Metrics, kNamedCandidates.size()> named;
  std::vector<Metrics> sweep;
  std::vector<std::array<int, 2>> pairs;  // (rx_deg, ry_deg) of each sweep record
};

// The named records and the sweep in one launch. False when anything on the
// way fails; the caller then answers from the host path.
bool sweepOnDevice(ComputeBackend& backend, const LoadCase& load, SweepResult& out) {
  std::vector<ClFloat4> records;
  records.reserve(static_cast<std::size_t>(kRecordCount));
  out.pairs.reserve(kSweepCount);
  for (const OrientationCandidate& c : kNamedCandidates) {
    records.push_back({static_cast<float>(c.buildAxis.x), static_cast<float>(c.buildAxis.y),
                       static_cast<float>(c.buildAxis.z), static_cast<float>(supportPenalty(c))});
  }
  for (int i = 0; i < kSweepTilts; ++i) {
    for (int j = 0; j < kSweepTurns; ++j) {
      const double a = 5.0 * i * kDegToRad;
      const double b = 5.0 * j * kDegToRad;
      const Vec3 raw{std::sin(b) * std::cos(a), -std::sin(a), std::cos(b) * std::cos(a)};
      const Vec3 n = scaled(raw, 1.0 / std::max(length(raw), 1e-6));
      // w = -1: the kernel derives the support penalty from its overhang.
      records.push_back({static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z), -1.0f});
      out.pairs.push_back({5 * i, 5 * j});
    }
  }
  std::vector<ClFloat4> results(records.size());
  const std::size_t bytes = records.size() * sizeof(ClFloat4);
  const int count = static_cast<int>(records.size());
  {
    // The backend lock is held from here to the release of the buffers.
    OpenClLaunch launch(backend, &ComputeBackend::orientationKernel);
    const int input = launch.input(records.data(), bytes);
    const int output = launch.output(bytes);
    launch.setArg(0, count);
    launch.setArg(1, static_cast<float>(load.direction.x));
    launch.setArg(2, static_cast<float>(load.direction.y));
    launch.setArg(3, static_cast<float>(load.direction.z));
    launch.setArg(4, static_cast<float>(load.bore.x));
    launch.setArg(5, static_cast<float>(load.bore.y));
    launch.setArg(6, static_cast<float>(load.bore.z));
    launch.setArg(7, static_cast<float>(load.force));
    launch.setArg(8, static_cast<float>(load.area));
    launch.setArg(9, static_cast<float>(load.moment));
    launch.setArg(10, static_cast<float>(load.modulus));
    launch.setArg(11, static_cast<float>(load.sigmaZ));
    launch.setArg(12, static_cast<float>(load.sigmaXy));
    launch.setBufferArg(13, input);
    launch.setBufferArg(14, output);
    launch.run(records.size());
    launch.read(output, results.data(), bytes);
    if (!launch.ok()) return false;
  }

  auto widen = [](const ClFloat4& r) {
    return Metrics{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.z),
                   static_cast<double>(r.w)};
  };
  for (std::size_t i = 0; i < kNamedCandidates.size(); ++i) out.named[i] = widen(results[i]);
  out.sweep.reserve(kSweepCount);
  for (std::size_t i = kNamedCandidates.size(); i < results.size(); ++i) {
    out.sweep.push_back(widen(results[i]));
  }
  return true;
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const Metrics& m) {
  return std::isfinite(m.delamination) && std::isfinite(m.inPlane) && std::isfinite(m.bore) && std::isfinite(m.score);
}

// What of the load case is not a finite number; empty when all of it is.
std::string nonFiniteLoad(const LoadCase& load) {
  if (!std::isfinite(load.force)) return "load force";
  if (!std::isfinite(load.moment)) return "moment";
  if (!std::isfinite(load.area) || !std::isfinite(load.modulus)) return "cross-section";
  if (!finite(load.direction)) return "load direction";
  if (!finite(load.bore)) return "bearing bore axis";
  if (!std::isfinite(load.force / load.area + load.moment / load.modulus)) return "section stress";
  return {};
}

bool deviceUsable(ComputeBackend& backend) {
  std::lock_guard<std::mutex> lock(backend.mutex);
  return backend.ready;
}

}  // namespace

json runPrintOrientationDfmOn(ComputeBackend& backend, const AcceleratorState& state, const json& args, bool& ok,
                              std::string& text) {
  if (!args.is_object()) {
    return calc::failWith(std::string(kToolName) + " requires JSON object arguments", ok, text);
  }
  const std::string material = calc::stringFrom(args, {"material"}, state.options.defaultMaterial);
  const LoadCase load = loadCaseFrom(args, material);
  // Numbers near the double range overflow on the way: such a call has no
  // result, rather than one made of NaN scores.
  if (const std::string what = nonFiniteLoad(load); !what.empty()) {
    return calc::failWith(std::string(kToolName) + ": the " + what +
                              " is not a finite number (force, moment or section values out of range)",
                          ok, text);
  }

  SweepResult sweep;
  const bool swept = state.status.opencl_ready && deviceUsable(backend) && sweepOnDevice(backend, load, sweep);
  if (!swept) {
    for (std::size_t i = 0; i < kNamedCandidates.size(); ++i) {
      const OrientationCandidate& c = kNamedCandidates[i];
      sweep.named[i] = evaluate(load, c.buildAxis, supportPenalty(c));
    }
  }
  const bool allFinite =
      std::all_of(sweep.named.begin(), sweep.named.end(), [](const Metrics& m) { return finite(m); }) &&
      std::all_of(sweep.sweep.begin(), sweep.sweep.end(), [](const Metrics& m) { return finite(m); });
  if (!allFinite) {
    return calc::failWith(
        std::string(kToolName) + ": a candidate's safety factor or score is not a finite number (values out of range)",
        ok, text);
  }
  Recommendation named = recommend(sweep.named);

  text = "Optimal FDM orientation " + named.bestLabel + " (" + material +
         " interlayer SF=" + calc::fixedCut(named.bestDelamination, 4) + ")";
  ok = true;
  json result = {{"ok", true},
                 {"material", material},
                 {"optimal_orientation", named.best},
                 {"delamination_safety_factor", named.bestDelamination},
                 {"candidates", std::move(named.candidates)},
                 {"summary", text}};
  if (swept) {
    json global = named.best;
    double globalScore = named.bestScore;
    for (std::size_t i = 0; i < sweep.sweep.size(); ++i) {
      if (sweep.sweep[i].score > globalScore) {
        globalScore = sweep.sweep[i].score;
        global = candidateJson("spherical_5deg_opt", sweep.pairs[i][0], sweep.pairs[i][1], 0, sweep.sweep[i]);
      }
    }
    result[kernelReportPrefix(state.status) + "kernel_executed"] = true;
    result["spherical_sweep_candidates_evaluated"] = kRecordCount;
    result["global_optimal_orientation"] = std::move(global);
  }
  state.annotateToolResult(result, kToolName);
  return result;
}

json runPrintOrientationDfm(const AcceleratorState& state, const json& args, bool& ok, std::string& text) {
  return runPrintOrientationDfmOn(computeBackend(), state, args, ok, text);
}

}  // namespace tesvo
