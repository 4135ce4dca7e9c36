/*
 * Derives volume, extents, hole count and solidity from a loosely structured JSON result, then
 * judges them against a specification and compares them with an earlier state.
 * annotateFreeCadResult() drives it: it gathers the figures once, before changing the result, and
 * passes the same values to specValidation() and volumetricDiff(). Missing or wrongly typed
 * members fall back to defaults instead of failing. The comparison is an estimate from volumes and
 * box sizes, not a geometric intersection.
 */
#include "bridge/freecad/freecad_result_checks.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"

namespace tesvo {

namespace {

struct Extents {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

double numberValue(const json& value) { return asNumber(value).value_or(0.0); }

// "bbox_mm" when it is an array of at least three elements, else the
// "bounding_box" maxima minus minima, else nothing.
bool extentsOf(const json& model, Extents& out) {
  if (const json* bbox = findMember(model, "bbox_mm"); bbox != nullptr && bbox->is_array() && bbox->size() >= 3) {
    out = {numberValue((*bbox)[0]), numberValue((*bbox)[1]), numberValue((*bbox)[2])};
    return true;
  }
  if (const json* box = findMember(model, "bounding_box"); box != nullptr && box->is_object()) {
    // A part from x_min -5 to x_max 15 measures 20. A missing bound counts as 0.
    out = {numberOr(*box, "x_max", 0.0) - numberOr(*box, "x_min", 0.0),
           numberOr(*box, "y_max", 0.0) - numberOr(*box, "y_min", 0.0),
           numberOr(*box, "z_max", 0.0) - numberOr(*box, "z_min", 0.0)};
    return true;
  }
  return false;
}

// The sources are read from weakest to strongest, so a numeric volume in the arguments overrides
// the result, even when it is 0. A result volume of 0 with bodies of 1000 and 250 gives 1250; an
// argument of 1200 then makes it 1200.
double actualVolume(const json& result, const json& args) {
  double volume = numberOr(result, "volume_mm3", 0.0);
  if (volume <= 0.0) {
    if (const json* bodies = findMember(result, "bodies"); bodies != nullptr && bodies->is_array()) {
      for (const json& body : *bodies) {
        if (body.is_object()) volume += numberOr(body, "volume_mm3", 0.0);
      }
    }
  }
  if (const json* given = findMember(args, "volume_mm3"); given != nullptr && given->is_number()) {
    volume = numberValue(*given);
  }
  return volume;
}

std::int64_t actualHoles(const json& result, const json& args) {
  // The default -1 marks an absent count, so a reported 0 stands as an answer. Unlike the volume,
  // the arguments are the last resort here.
  const std::int64_t count = int64Or(result, "holes_count", -1);
  if (count >= 0) return count;
  if (const json* holes = findMember(result, "holes"); holes != nullptr && holes->is_array()) {
    return static_cast<std::int64_t>(holes->size());
  }
  return int64Or(args, "holes_count", 0);
}

// Absent flags count as true, so a result that says nothing about solidity passes; one body marked
// not watertight is enough to fail the whole.
bool manifoldFigure(const json& result) {
  bool manifold = boolOr(result, "watertight", true) && boolOr(result, "is_manifold", true);
  if (const json* bodies = findMember(result, "bodies"); bodies != nullptr && bodies->is_array()) {
    for (const json& body : *bodies) {
      if (body.is_object() && !boolOr(body, "watertight", true)) manifold = false;
    }
  }
  return manifold;
}

json specValidation(const json& spec, double volume, const Extents& extents, std::int64_t holes, bool manifold) {
  json violations = json::array();
  bool manifoldOk = manifold;
  // Solidity is required unless the specification sets this to false. That lifts the violation
  // alone: "manifold_valid" below still reports the measured figure.
  if (const auto required = getBool(spec, "require_watertight_manifold")) manifoldOk = !*required || manifold;
  if (!manifoldOk) violations.push_back("Document contains non-manifold or non-watertight solid bodies");

  const double tolerance = numberOr(spec, "bbox_tolerance_mm", 0.5);
  bool bboxMatched = true;
  // Expected extents that are not three numbers count as absent.
  const json* bbox = findMember(spec, "expected_bbox_mm");
  if (bbox != nullptr && bbox->is_array() && bbox->size() >= 3 && (*bbox)[0].is_number() && (*bbox)[1].is_number() &&
      (*bbox)[2].is_number()) {
    const double actual[3] = {extents.x, extents.y, extents.z};
    const char* const axes[3] = {"X", "Y", "Z"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Axes are compared in place, so a part turned on its side fails. The limit itself passes:
      // with 20 expected and the default 0.5, 20.5 is accepted and 20.6 is not.
      if (std::fabs(actual[axis] - numberValue((*bbox)[axis])) > tolerance) {
        violations.push_back(std::string("Bounding box ") + axes[axis] + " dimension outside tolerance");
        bboxMatched = false;
      }
    }
  }

  bool volumeMatched = true;
  if (const json* expected = findMember(spec, "expected_volume_mm3"); expected != nullptr && expected->is_number()) {
    const double want = numberValue(*expected);
    const double percent = numberOr(spec, "volume_tolerance_pct", 5.0);
    // The tolerance is a share of the expected volume: 1000 at 5 percent allows 50 either way.
    // fabs keeps the band from going negative, and an expected 0 accepts exactly 0.
    if (std::fabs(volume - want) > (percent / 100.0) * std::fabs(want)) {
      violations.push_back("Volume outside tolerance of expected_volume_mm3");
      volumeMatched = false;
    }
  }

  bool holesMatched = true;
  if (const json* expected = findMember(spec, "expected_holes_count");
      expected != nullptr && expected->is_number_integer()) {
    if (asInt64(*expected) != holes) {
      violations.push_back("Holes count does not match expected_holes_count");
      holesMatched = false;
    }
  }

  // A check the specification does not ask for reports true, so "passed" depends on the requested
  // checks and on solidity.
  return json{{"passed", manifoldOk && bboxMatched && volumeMatched && holesMatched},
              {"manifold_valid", manifold},
              {"bbox_matched", bboxMatched},
              {"volume_matched", volumeMatched},
              {"holes_matched", holesMatched},
              {"actual_bbox_mm", json::array({extents.x, extents.y, extents.z})},
              {"actual_volume_mm3", volume},
              {"actual_holes_count", holes},
              {"violations", std::move(violations)}};
}

json volumetricDiff(const json& previous, double volume, const Extents& extents) {
  // Whatever the baseline lacks is taken from the current state, so an empty baseline yields a
  // volume change of 0.
  const double previousVolume = numberOr(previous, "volume_mm3", volume);
  Extents before = extents;
  extentsOf(previous, before);

  // Positions are ignored: the boxes are treated as sharing a corner. From 10x10x10 to 20x10x5 the
  // overlap is 10*10*5 = 500, and the smaller box is 1000, so the ratio is 0.5. With volumes 800
  // and 900, shared is 400, added 500, removed 400, and the IoU 400/1300, about 0.31.
  const double overlap = std::max(std::min(before.x, extents.x), 0.0) * std::max(std::min(before.y, extents.y), 0.0) *
                         std::max(std::min(before.z, extents.z), 0.0);
  // The floor of 0.000001 keeps the division defined when a box has a zero extent.
  const double ratio = overlap / std::max(std::min(std::max(before.x * before.y * before.z, 0.000001),
                                                   std::max(extents.x * extents.y * extents.z, 0.000001)),
                                          0.000001);
  double shared = std::min(volume, previousVolume) * std::min(ratio, 1.0);
  // The negated test also turns NaN into 0, which "shared <= 0.0" would let through.
  if (!(shared > 0.0)) shared = 0.0;
  const double added = std::max(volume - shared, 0.0);
  const double removed = std::max(previousVolume - shared, 0.0);
  const double unionVolume = previousVolume + volume - shared;
  // Two states with practically no volume count as identical, which also avoids dividing by zero.
  const double iou = unionVolume > 0.000000001 ? shared / unionVolume : 1.0;
  return json{{"shared_volume_mm3", shared},
              {"added_volume_mm3", added},
              {"removed_volume_mm3", removed},
              {"net_volume_delta_mm3", volume - previousVolume},
              {"iou_ratio", iou}};
}

}  // namespace

void annotateFreeCadResult(json& result, const json& args, const json* previousModel) {
  if (!result.is_object()) return;
  const double volume = actualVolume(result, args);
  Extents extents;
  extentsOf(result, extents);
  const std::int64_t holes = actualHoles(result, args);
  const bool manifold = manifoldFigure(result);

  if (!result.contains("spec_validation")) {
    if (const json* spec = findMember(args, "spec"); spec != nullptr && spec->is_object()) {
      result["spec_validation"] = specValidation(*spec, volume, extents, holes, manifold);
    }
  }

  const json* snapshot = findMember(args, "previous_snapshot");
  const bool haveSnapshot = snapshot != nullptr && snapshot->is_object();
  // An object snapshot is enough to ask for the comparison, even without "compare_previous", and
  // it takes precedence over previousModel.
  if (!result.contains("volumetric_diff") && (boolOr(args, "compare_previous", false) || haveSnapshot)) {
    static const json kEmpty = json::object();
    // With no baseline at all, the comparison still runs against an empty object, so the answer
    // keeps its shape.
    const json* previous = &kEmpty;
    if (haveSnapshot) {
      previous = snapshot;
    } else if (previousModel != nullptr && previousModel->is_object()) {
      previous = previousModel;
    }
    result["volumetric_diff"] = volumetricDiff(*previous, volume, extents);
  }
}

bool viewSetIsComplete(const std::vector<std::string>& views) {
  // Each flag stays set once its view is seen, so order, duplicates and extra views do not matter;
  // an empty list is incomplete.
  bool top = false, front = false, right = false, iso = false;
  for (const std::string& view : views) {
    const std::string name = toLowerCopy(view);
    top = top || name == "top";
    front = front || name == "front";
    right = right || name == "right";
    iso = iso || name == "iso" || name == "isometric" || name == "axonometric";
  }
  return top && front && right && iso;
}

}  // namespace tesvo
