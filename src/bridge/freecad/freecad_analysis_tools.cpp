// The computed analysis and export tools: a revolute joint sweep against one
// obstacle, a printability grade from the caller's figures, placeholder view
// images and placeholder print files.

#include <cfloat>
#include <cmath>
#include <optional>

#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_files.h"
#include "bridge/freecad/freecad_result_checks.h"
#include "bridge/server/tool_context.h"
#include "common/numbers.h"
#include "common/text.h"

namespace tesvo {

namespace {

constexpr double kPi = 3.141592653589793;

// One pixel, red, RGB: signature, IHDR, IDAT (zlib stream of one scan line),
// IEND, all with their CRCs.
constexpr unsigned char kPlaceholderPng[69] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
    0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
    0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Views one call may render (each may write a file).
constexpr std::size_t kMaxRenderViews = 64;

json fileNameFailure(const char* what, const std::string& value) {
  return freecadFailure(std::string("Invalid ") + what + " '" + value + "': must be a plain file name");
}

// Both writing tools use this shape for their "files_not_written" entries.
json notWritten(const std::string& path, const std::string& reason) { return json{{"path", path}, {"reason", reason}}; }

// The figures of a part that printability grades; a call that gives any of
// them grades those.
bool givesPartFigures(const json& args) {
  // Presence alone decides, whatever the value. The limits min_wall_thickness_mm and
  // max_overhang_deg are left out, since a limit by itself gives nothing to grade.
  for (const char* key : {"non_manifold_edges", "watertight", "wall_thickness_mm", "overhang_deg"}) {
    if (args.contains(key)) return true;
  }
  return false;
}

// URDF inertial figures of a model: its mass, its centre of mass in metres
// and the inertia of a uniform solid box of its extents about that centre
// (kg·m²). False when the model gives no mass or no extents.
bool modelInertial(const json& model, json& inertial) {
  const std::optional<double> mass = getNumber(model, "mass_kg");
  const json* box = findMember(model, "bounding_box");
  if (!mass || !std::isfinite(*mass) || box == nullptr || !box->is_object()) return false;
  // Extents arrive in millimetres and are divided by 1000, so that the moments below come out in
  // kg·m².
  const double dx = (numberOr(*box, "x_max", 0.0) - numberOr(*box, "x_min", 0.0)) / 1000.0;
  const double dy = (numberOr(*box, "y_max", 0.0) - numberOr(*box, "y_min", 0.0)) / 1000.0;
  const double dz = (numberOr(*box, "z_max", 0.0) - numberOr(*box, "z_min", 0.0)) / 1000.0;
  // The default origin is the middle of the box: x_min -20 and x_max 80 give dx 0.1 and an origin
  // x of -0.02 + 0.05 = 0.03 m.
  json origin =
      json::array({numberOr(*box, "x_min", 0.0) / 1000.0 + dx * 0.5, numberOr(*box, "y_min", 0.0) / 1000.0 + dy * 0.5,
                   numberOr(*box, "z_min", 0.0) / 1000.0 + dz * 0.5});
  // A stated centre of mass replaces the box centre only when it is an array of exactly three
  // numbers; otherwise the default stays.
  if (const json* centre = findMember(model, "center_of_mass_mm");
      centre != nullptr && centre->is_array() && centre->size() == 3 && (*centre)[0].is_number() &&
      (*centre)[1].is_number() && (*centre)[2].is_number()) {
    origin = json::array({(*centre)[0].get<double>() / 1000.0, (*centre)[1].get<double>() / 1000.0,
                          (*centre)[2].get<double>() / 1000.0});
  }
  // The moments depend on mass and extents alone, so a stated centre of mass moves the origin but
  // leaves them unchanged. For 0.3 kg and 100 x 50 x 20 mm, ixx is 0.3 * (0.0025 + 0.0004) / 12 =
  // 0.0000725.
  inertial = json{{"mass_kg", *mass},
                  {"origin_xyz_m", std::move(origin)},
                  {"ixx", *mass * (dy * dy + dz * dz) / 12.0},
                  {"iyy", *mass * (dx * dx + dz * dz) / 12.0},
                  {"izz", *mass * (dx * dx + dy * dy) / 12.0}};
  return true;
}

}  // namespace

json freecadFailure(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

// The length is passed explicitly because the image contains zero bytes, at which a C string would
// end. The view points at static data and stays valid after the call.
std::string_view placeholderPng() {
  return std::string_view(reinterpret_cast<const char*>(kPlaceholderPng), sizeof kPlaceholderPng);
}

// Steps the joint from min_deg to max_deg and records the tip position and a clearance for each
// sample. The obstacle's distance only decides whether the link can reach it; within reach, the
// clearance comes from the angle between them. With max_deg below min_deg there are no samples,
// and the answer is still ok, with min_clearance_mm at its starting value of 1000.
json computeAssembleJoint(const json& args) {
  const double minDeg = numberOr(args, "min_deg", -90.0);
  const double maxDeg = numberOr(args, "max_deg", 90.0);
  const double stepArg = numberOr(args, "step_deg", 5.0);
  // An infinite or NaN angle would make the sample count below meaningless.
  if (!std::isfinite(minDeg) || !std::isfinite(maxDeg) || !std::isfinite(stepArg)) {
    return freecadFailure("Sweep angles and step must be finite");
  }
  const double lengthArg = numberOr(args, "link_length_mm", 60.0);
  const double radiusArg = numberOr(args, "link_radius_mm", 8.0);
  const double span = numberOr(args, "obstacle_span_deg", 10.0);
  // Lower limits of 1 mm radius, 0.5 degree step and 5 mm length. Written as "greater than, else
  // the limit", the tests also turn NaN into the limit. The answer reports the step actually used,
  // not the one asked for.
  const double radius = radiusArg > 1.0 ? radiusArg : 1.0;
  const double step = stepArg > 0.5 ? stepArg : 0.5;
  const double length = lengthArg > 5.0 ? lengthArg : 5.0;
  // The small addition keeps max_deg itself in the sweep when the accumulated angle lands slightly
  // above it through rounding.
  const double limit = maxDeg + 0.000001;

  // The sample count, up front and without overflow (long double holds the
  // span of any two finite doubles).
  const long double range = static_cast<long double>(limit) - static_cast<long double>(minDeg);
  // The sweep from -90 to 90 in steps of 5 gives floor(180.000001 / 5) + 1 = 37 samples; the 1 is
  // the sample at min_deg.
  const long double expected = range < 0.0L ? 0.0L : std::floor(range / step) + 1.0L;
  if (expected > static_cast<long double>(kMaxSweepSamples)) {
    // The message needs a printable count. Below 9.0e18 it fits a 64-bit integer; above that it is
    // shown as a double, capped at DBL_MAX because the long double may be larger.
    const long double shown = std::min(expected, static_cast<long double>(DBL_MAX));
    const std::string count =
        expected < 9.0e18L ? formatInt(static_cast<std::int64_t>(expected)) : formatDouble(static_cast<double>(shown));
    return freecadFailure("Too many sweep samples: " + count + " (at most " + formatInt(kMaxSweepSamples) + ")");
  }

  // Without either argument there is no obstacle, and the defaults below have no effect on the
  // clearances.
  const bool obstacle = args.contains("obstacle_angle_deg") || args.contains("obstacle_box");
  double obstacleAngle = numberOr(args, "obstacle_angle_deg", 999.0);
  // An angle given without a distance leaves the obstacle 1000000000 mm away, out of reach for a
  // link of ordinary length, so no sample collides.
  double distance = numberOr(args, "obstacle_distance_mm", 1000000000.0);
  // A box object overrides both the angle and the distance arguments. Its point x 30, y 40 gives a
  // distance of 50 mm and an angle of about 53.13 degrees.
  if (const json* box = findMember(args, "obstacle_box"); box != nullptr && box->is_object()) {
    const double x = numberOr(*box, "x_mm", 1000.0);
    const double y = numberOr(*box, "y_mm", 1000.0);
    distance = std::hypot(x, y);
    obstacleAngle = std::atan2(y, x) * 180.0 / kPi;
  }
  // The default link reaches 60 + 8 = 68 mm: an obstacle at 50 mm is tested, one at 70 mm is
  // ignored for the whole sweep.
  const bool inReach = obstacle && distance <= radius + length;

  double minClearance = 1000.0;
  bool collision = false;
  double firstCollision = 0.0;
  json samples = json::array();
  // The limit check above keeps this cast and the reservation within kMaxSweepSamples.
  samples.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(expected));
  // The angle is accumulated step by step, not recomputed from the index.
  for (double a = minDeg; a <= limit; a += step) {
    if (samples.size() >= static_cast<std::size_t>(kMaxSweepSamples)) {
      // Rounding in the accumulation can add one sample beyond the estimate.
      return freecadFailure("Too many sweep samples: " + formatInt(kMaxSweepSamples + 1) + " (at most " +
                            formatInt(kMaxSweepSamples) + ")");
    }
    const double theta = a * kPi / 180.0;
    // The clearance of a sample when no obstacle is in reach; a sweep without one therefore
    // reports a minimum of 25.
    double clearance = 25.0;
    bool colliding = false;
    if (inReach) {
      const double d = std::fabs(a - obstacleAngle);
      // With span 10 and the obstacle at 30 degrees, the angle 25 gives d = 5 and -(10 - 5) * 0.5
      // - 0.1 = -2.6, a collision. At 45, d = 15 gives (15 - 10) * 0.4 = 2.0, which is clear. The
      // extra 0.1 puts the exact edge, d = 10, at -0.1 and so on the colliding side.
      clearance = span >= d ? -(span - d) * 0.5 - 0.1 : (d - span) * 0.4;
      colliding = clearance <= 0.0;
      // Keeps the first colliding angle in sweep order. It stays 0 without a collision, so
      // first_collision_angle_deg means something only together with collision_detected.
      if (colliding && !collision) {
        collision = true;
        firstCollision = a;
      }
    }
    minClearance = std::min(clearance, minClearance);
    json::object_t sample;
    sample.emplace("angle_deg", a);
    sample.emplace("tip_x_mm", length * std::cos(theta));
    sample.emplace("tip_y_mm", length * std::sin(theta));
    sample.emplace("clearance_mm", clearance);
    sample.emplace("colliding", colliding);
    samples.get_ref<json::array_t&>().emplace_back(std::move(sample));
  }
  const auto count = static_cast<std::int64_t>(samples.size());
  return json{{"ok", true},
              {"min_deg", minDeg},
              {"max_deg", maxDeg},
              {"step_deg", step},
              {"swept_angles_count", count},
              {"collision_detected", collision},
              {"first_collision_angle_deg", firstCollision},
              {"min_clearance_mm", minClearance},
              {"samples", std::move(samples)}};
}

// Merges the caller's figures with those of the model, grades the merged set, then lets
// annotateFreeCadResult add its checks. Without a document, a part figure or "example": true there
// is nothing to grade and the call fails.
json computeAnalyzePrintability(FreecadDocumentStore& documents, const json& args) {
  // The part: the named document's model, or the figures the caller gives.
  const std::string path = inspectionDocumentPath(args);
  std::optional<json> model;
  std::string modelPath;
  if (!path.empty()) {
    json failure;
    model = loadFreeCadModel(documents, path, failure, modelPath);
    if (!model) return failure;
  } else if (!givesPartFigures(args) && !boolOr(args, "example", false)) {
    return freecadFailure(noDocumentText(path));
  }
  // A copy, so that filling gaps from the model leaves args as the caller gave it for the
  // annotation step.
  json figures = args;
  if (model) {
    // A figure the caller gives wins over the model's.
    if (!args.contains("watertight") && !args.contains("non_manifold_edges")) {
      // One body marked not watertight makes the whole part open. A body without the flag counts
      // as closed, and so does a model without a list of bodies.
      bool closed = true;
      if (const json* bodies = findMember(*model, "bodies"); bodies != nullptr && bodies->is_array()) {
        for (const json& body : *bodies) closed = closed && boolOr(body, "watertight", true);
      }
      figures["watertight"] = closed;
    }
    // When neither the caller nor the model gives a wall, the default of 2.0 mm below applies.
    if (!args.contains("wall_thickness_mm")) {
      if (const json* parameters = findMember(*model, "parameters"); parameters != nullptr) {
        if (const auto wall = getNumber(*parameters, "wall_thickness_mm")) figures["wall_thickness_mm"] = *wall;
      }
    }
  }

  std::int64_t edges = int64Or(figures, "non_manifold_edges", 0);
  bool none = edges == 0;
  // The two mesh figures fill in for each other: "non_manifold_edges": 3 alone makes watertight
  // false.
  const bool watertight = boolOr(figures, "watertight", none);
  // An open mesh must not be reported with zero bad edges. "watertight": false alone becomes 4
  // edges, a fixed number and not a measurement, and the warning then names 4.
  if (none && !watertight) {
    edges = 4;
    none = false;
  }
  const double wall = numberOr(figures, "wall_thickness_mm", 2.0);
  const double minWall = numberOr(figures, "min_wall_thickness_mm", 1.2);
  const double overhang = numberOr(figures, "overhang_deg", 30.0);
  const double maxOverhang = numberOr(figures, "max_overhang_deg", 45.0);

  json warnings = json::array();
  if (edges > 0 || !watertight) {
    warnings.push_back("Mesh is not watertight (" + formatInt(edges) + " non-manifold edges)");
  }
  // A wall equal to the minimum passes: 1.2 against 1.2 gives no warning.
  if (wall < minWall) {
    warnings.push_back("Wall thickness (" + formatFixed(wall, 6) + " mm) is below minimum threshold (" +
                       formatFixed(minWall, 6) + " mm)");
  }
  std::int64_t overhangFaces = 0;
  // An overhang adds a warning but does not enter printability_pass. 50 degrees against a limit of
  // 45 warns and sets the face count to 12, which is fixed, not counted from geometry.
  if (overhang > maxOverhang) {
    warnings.push_back("Overhang angle exceeds support-free threshold");
    overhangFaces = 12;
  }
  // Both conditions are needed, since a caller can state watertight true along with a non-zero
  // edge count. The answer's "watertight" carries this combined value, not the caller's.
  const bool manifold = watertight && none;
  json answer{{"ok", true},
              {"is_manifold", manifold},
              {"watertight", manifold},
              {"non_manifold_edges", edges},
              {"min_wall_thickness_mm", wall},
              {"max_overhang_deg", overhang},
              {"overhang_faces_count", overhangFaces},
              {"printability_pass", manifold && wall >= minWall},
              {"warnings", std::move(warnings)}};
  if (!model) {
    annotateFreeCadResult(answer, args, nullptr);
    return answer;
  }
  // The checks read the model's volume, extents and holes.
  json checked = answer;
  // The geometry goes into the working copy only, so that the checks can see it without the answer
  // growing by whole bodies and hole lists.
  for (const char* key : {"volume_mm3", "bodies", "bounding_box", "bbox_mm", "holes", "holes_count"}) {
    if (const json* member = findMember(*model, key)) checked[key] = *member;
  }
  annotateFreeCadResult(checked, args, nullptr);
  // Only these two blocks are taken back from the copy; anything else the annotation changed there
  // is dropped.
  for (const char* key : {"spec_validation", "volumetric_diff"}) {
    if (const json* block = findMember(checked, key)) answer[key] = *block;
  }
  answer["document_path"] = path;
  if (!modelPath.empty()) answer["model_path"] = modelPath;
  return answer;
}

// Lists the requested views and, when an output folder is given, writes the same one-pixel image
// for each. Width and height are echoed in the entries and do not affect the image.
json computeRenderView(const ToolContext& context, const json& args) {
  const std::string outputDir = stringOr(args, "output_dir", "");
  const std::int64_t width = int64Or(args, "width", 1280);
  const std::int64_t height = int64Or(args, "height", 960);

  std::vector<std::string> views;
  // A non-empty array wins over "preset" and "four_view", and entries that are not strings are
  // skipped. An empty array or another type falls through to the presets.
  if (const json* given = findMember(args, "views"); given != nullptr && given->is_array() && !given->empty()) {
    for (const json& view : *given) {
      if (view.is_string()) views.push_back(view.get<std::string>());
    }
  } else if (toLowerCopy(stringOr(args, "preset", "")) == "quad" || boolOr(args, "four_view", false)) {
    views = {"top", "front", "right", "iso"};
  } else {
    views = {"Isometric", "Front", "Top", "Right"};
  }
  // Refused before the folder is opened, so too long a list leaves no partial output.
  if (views.size() > kMaxRenderViews) {
    return freecadFailure("freecad_render_view: at most " + std::to_string(kMaxRenderViews) + " views per call");
  }

  std::optional<PlaceholderFolder> folder;
  if (!outputDir.empty()) {
    // The names are checked together before the first write, so one bad name refuses the call with
    // nothing written. Without an output folder they do not become paths and need no check.
    for (const std::string& view : views) {
      if (!isPlainFileName(view)) return fileNameFailure("view name", view);
    }
    folder.emplace(context.writeGuard(), outputDir);
  }
  // A view whose image was not written lists no file; it is named under
  // "files_not_written" with the reason, or the call fails when no image
  // was written at all.
  json entries = json::array();
  json failed = json::array();
  std::size_t written = 0;
  std::string firstReason;
  for (const std::string& view : views) {
    const std::string name = "view_" + view + ".png";
    // Stays empty when no folder was given or the write failed; the view still gets its entry.
    std::string path;
    if (folder) {
      std::string reason;
      if (folder->write(name, placeholderPng(), reason)) {
        path = joinFreeCadPath(outputDir, name);
        ++written;
      } else {
        // Only the first reason is kept for the overall error; the rest are listed per file.
        if (firstReason.empty()) firstReason = reason;
        failed.push_back(notWritten(joinFreeCadPath(outputDir, name), reason));
      }
    }
    entries.push_back(json{{"view", view},
                           {"file_path", path},
                           {"width", width},
                           {"height", height},
                           {"bytes", static_cast<std::int64_t>(placeholderPng().size())}});
  }
  // Fails only when a folder was given and not one image reached it. With some written, the call
  // stays ok and names the others in "files_not_written".
  if (folder && written == 0 && !views.empty()) {
    return freecadFailure("freecad_render_view wrote no image: " + firstReason);
  }
  json answer{{"ok", true},
              {"output_dir", outputDir},
              {"views_count", static_cast<std::int64_t>(views.size())},
              {"views", std::move(entries)},
              {"view_matrix_complete", viewSetIsComplete(views)},
              {"placeholder", true}};
  if (!failed.empty()) answer["files_not_written"] = std::move(failed);
  return answer;
}

// Writes a fixed one-triangle STL, a minimal 3MF and an empty STEP frame under the part's name. A
// named document affects only the inertial figures in the answer, not the contents of these files.
json computeExportPrintFiles(const ToolContext& context, FreecadDocumentStore& documents, const json& args) {
  const std::string outputDir = stringOr(args, "output_dir", "");
  const std::string part = stringOr(args, "part_name", "robot_link");
  if (outputDir.empty()) return freecadFailure("freecad_export_print_files requires 'output_dir'");
  // The part name becomes the stem of three file names, so one that is not a plain file name is
  // refused before a path is built from it.
  if (!isPlainFileName(part)) return fileNameFailure("part_name", part);

  const std::string stl = "solid " + part +
                          "\n  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 10 0 0\n"
                          "      vertex 0 10 0\n    endloop\n  endfacet\nendsolid " +
                          part + "\n";
  const std::string threeMf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
      "  <resources><object id=\"1\" type=\"model\"/></resources>\n"
      "  <build><item objectid=\"1\"/></build>\n"
      "</model>\n";
  const std::string step = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n";

  // The inertial figures: from the named document's model, or the fixed
  // placeholder values when the call names none.
  json inertial{{"mass_kg", 0.048},
                {"origin_xyz_m", json::array({0.02, 0.015, 0.01})},
                {"ixx", 0.000012},
                {"iyy", 0.000015},
                {"izz", 0.000018}};
  std::string inertialSource = "placeholder";
  const std::string documentPath = stringOr(args, "document_path", "");
  std::string modelPath;
  // Done before the output folder is opened, so a document that cannot be loaded or has no inertia
  // leaves no files behind.
  if (!documentPath.empty()) {
    json failure;
    const std::optional<json> model = loadFreeCadModel(documents, documentPath, failure, modelPath);
    if (!model) return failure;
    // A named document has to supply its own inertia. Failing here keeps the fixed values above
    // from being reported as if they came from the model.
    if (!modelInertial(*model, inertial)) {
      return freecadFailure("The model of " + documentPath + " has no mass and bounding box to take inertia from");
    }
    inertialSource = "model";
  }

  PlaceholderFolder folder(context.writeGuard(), outputDir);
  json files = json::array();
  json failed = json::array();
  std::string firstReason;
  // Tries one file and sorts the outcome: the path goes into files and is returned, or the reason
  // goes into failed and the return value is an empty string.
  auto place = [&](const std::string& name, const std::string& content) {
    const std::string path = joinFreeCadPath(outputDir, name);
    std::string reason;
    if (folder.write(name, content, reason)) {
      files.push_back(path);
      return path;
    }
    if (firstReason.empty()) firstReason = reason;
    failed.push_back(notWritten(path, reason));
    return std::string();
  };
  // The three writes do not depend on each other; a failed one leaves its own path empty in the
  // answer and the next is still tried.
  const std::string stlPath = place(part + ".stl", stl);
  const std::string threeMfPath = place(part + ".3mf", threeMf);
  const std::string stepPath = place(part + ".step", step);
  // Fails only when none of the three was written; a partial result is ok and lists the rest in
  // "files_not_written".
  if (files.empty()) return freecadFailure("freecad_export_print_files wrote no file: " + firstReason);

  // "files" and "placeholder_files" hold the same paths, as no file written here carries real
  // geometry. "urdf_inertial_source" tells whether the inertial figures are the fixed ones or the
  // model's.
  json answer{{"ok", true},
              {"output_dir", outputDir},
              {"stl_path", stlPath},
              {"threemf_path", threeMfPath},
              {"step_path", stepPath},
              {"urdf_inertial", std::move(inertial)},
              {"urdf_inertial_source", inertialSource},
              {"files", files},
              {"placeholder_files", files},
              {"placeholder", true}};
  if (!documentPath.empty()) {
    answer["document_path"] = documentPath;
    if (!modelPath.empty()) answer["model_path"] = modelPath;
  }
  if (!failed.empty()) answer["files_not_written"] = std::move(failed);
  return answer;
}

}  // namespace tesvo
