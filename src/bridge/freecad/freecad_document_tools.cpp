// The computed document tools: a generated bracket model, inspection of the
// stored model, the model file or a default model, and parameter edits.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_files.h"
#include "bridge/freecad/freecad_result_checks.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/server/tool_context.h"
#include "common/text.h"
#include "platform/fs.h"

namespace tesvo {

namespace {

std::string firstPathMember(const json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const json* member = findMember(args, key); member != nullptr && member->is_string()) {
      return member->get<std::string>();
    }
  }
  return {};
}

std::string modelText(const json& model) { return dumpIndented(model, 2) + "\n"; }

// Writes the model file and stores the model in one step under the documents
// lock, so that the file and the store never disagree about which of two
// concurrent calls came last. Nothing is stored when the file was not
// written: the answer is then a failure with the reason. On success answer
// names the file under "model_path".
bool storeAndWrite(const ToolContext& context, FreecadDocumentStore& documents, const std::string& path,
                   const json& model, bool createFolders, json& answer) {
  const std::string text = modelText(model);
  ModelFileTarget target;
  std::string error;
  // The target is opened under the store's lock too: on Windows a file
  // another call holds open (the check of what is at the name) cannot be
  // replaced.
  const bool written = documents.storeIfWritten(path, model, freecadStoreLimits(context.options), [&] {
    return target.open(context.writeGuard(), path, createFolders, error) && target.write(text, error);
  });
  if (!written) {
    answer = freecadFailure("Model of '" + path + "' not written: " + error);
    return false;
  }
  answer["model_path"] = target.path();
  return true;
}

}  // namespace

std::string noDocumentText(const std::string& path) {
  return "no FreeCAD document at " + (path.empty() ? std::string("(no document path given)") : path) +
         "; generate one first or connect FreeCAD";
}

namespace {

json defaultModel(const std::string& path) {
  return json{
      {"ok", true},
      {"example", true},
      {"document_path", path},
      {"bodies", json::array({json{{"name", "Body001"}, {"volume_mm3", 8500.0}, {"watertight", true}}})},
      {"parameters", json{{"wall_thickness_mm", 2.0}, {"print_tolerance_mm", 0.2}}},
      {"bounding_box",
       json{{"x_min", 0.0}, {"y_min", 0.0}, {"z_min", 0.0}, {"x_max", 40.0}, {"y_max", 30.0}, {"z_max", 20.0}}},
      {"center_of_mass_mm", json::array({20.0, 15.0, 10.0})},
      {"inertia_tensor", json{{"ixx", 0.00012}, {"iyy", 0.00015}, {"izz", 0.00018}}},
      {"holes",
       json::array({json{{"name", "ShaftHole"}, {"diameter_mm", 5.2}, {"axis", json::array({0.0, 0.0, 1.0})}}})},
      {"lcs_frames", json::array({json{{"name", "LCS_Base"}, {"x", 0.0}, {"y", 0.0}, {"z", 0.0}}})}};
}

}  // namespace

std::string generationDocumentPath(const json& args) {
  return firstPathMember(args, {"document_path", "output_path", "file_path"});
}
std::string inspectionDocumentPath(const json& args) {
  return firstPathMember(args, {"document_path", "file_path", "path"});
}
std::string editDocumentPath(const json& args) { return firstPathMember(args, {"document_path", "file_path"}); }

FreecadDocumentStore::Limits freecadStoreLimits(const EdaServerOptions& options) {
  return FreecadDocumentStore::Limits{options.max_freecad_documents, options.max_freecad_document_bytes};
}

json computeGenerateCad(const ToolContext& context, FreecadDocumentStore& documents, const json& args) {
  const std::string path = generationDocumentPath(args);
  const std::string name = getString(args, "name").value_or("RobotBracket");
  const std::string bodyName = getString(args, "body_name").value_or(name);
  const double length = numberOr(args, "length_mm", 45.0);
  const double width = numberOr(args, "width_mm", 28.0);
  const double height = numberOr(args, "height_mm", 18.0);
  const double wall = numberOr(args, "wall_thickness_mm", 2.4);
  const double bore = numberOr(args, "bore_diameter_mm", 6.2);

  const double estimate = length * width * height * 0.42;
  double volume = 100.0;
  double mass = 0.000127;
  if (estimate > 100.0) {
    volume = estimate;
    mass = estimate * 0.001 * 1.27 * 0.001;  // mm³ to cm³, 1.27 g/cm³, g to kg
  }

  json model{
      {"ok", true},
      {"document_path", path},
      {"body_name", bodyName},
      {"parameters", json{{"length_mm", length},
                          {"width_mm", width},
                          {"height_mm", height},
                          {"wall_thickness_mm", wall},
                          {"bore_diameter_mm", bore}}},
      {"bounding_box",
       json{{"x_min", 0.0}, {"y_min", 0.0}, {"z_min", 0.0}, {"x_max", length}, {"y_max", width}, {"z_max", height}}},
      {"volume_mm3", volume},
      {"mass_kg", mass},
      {"center_of_mass_mm", json::array({length * 0.5, width * 0.5, height * 0.5})},
      {"bodies", json::array({json{{"name", bodyName}, {"volume_mm3", volume}, {"watertight", true}}})},
      {"holes",
       json::array({json{{"name", "JointBore"}, {"diameter_mm", bore}, {"axis", json::array({0.0, 0.0, 1.0})}}})},
      {"lcs_frames", json::array({json{{"name", "LCS_JointOrigin"}, {"x", 0.0}, {"y", 0.0}, {"z", 0.0}}})},
      {"computed", true}};
  json answer = model;
  if (!path.empty()) storeAndWrite(context, documents, path, model, true, answer);
  return answer;
}

std::optional<json> loadFreeCadModel(FreecadDocumentStore& documents, const std::string& path, json& failure,
                                     std::string& modelPath) {
  if (std::optional<json> stored = documents.current(path)) return stored;
  // Only regular files of bounded size are read: a FIFO, a device or a
  // folder at the path is no model.
  json model;
  switch (readFreeCadModel(path, model, modelPath)) {
    case ModelRead::Found:
      model["ok"] = true;
      return model;
    case ModelRead::Missing:
      failure = freecadFailure(noDocumentText(path));
      return std::nullopt;
    case ModelRead::Unreadable:
      break;
  }
  failure = freecadFailure("no model this bridge can read at " + path +
                           " (a FreeCAD document needs FreeCAD itself); connect FreeCAD to inspect it");
  return std::nullopt;
}

json computeInspectDocument(FreecadDocumentStore& documents, const json& args, const json* previousModel) {
  const std::string path = inspectionDocumentPath(args);
  json answer;
  if (path.empty() && boolOr(args, "example", false)) {
    // The fixed example model, only when asked for by name.
    answer = defaultModel(path);
  } else {
    json failure;
    std::string modelPath;
    std::optional<json> model = loadFreeCadModel(documents, path, failure, modelPath);
    if (!model) return failure;
    answer = std::move(*model);
    if (!modelPath.empty()) answer["model_path"] = modelPath;
  }
  annotateFreeCadResult(answer, args, previousModel);
  return answer;
}

namespace {

// "nan", "-Infinity", " inf ": a text a number reader would take for a
// number that is not finite.
bool spellsNonFiniteNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "nan" || lower == "inf" || lower == "infinity";
}

}  // namespace

std::string parameterEditError(const json& args) {
  const json* edits = findMember(args, "parameters");
  if (edits == nullptr || !edits->is_object()) return {};
  for (auto it = edits->begin(); it != edits->end(); ++it) {
    const std::string& name = it.key();
    const json& value = it.value();
    const bool dimension = endsWith(name, "_mm") || endsWith(name, "_deg") || endsWith(name, "_kg");
    const bool finite = value.is_number() && std::isfinite(value.get<double>());
    if (value.is_number() && !finite) return "Parameter '" + name + "' must be a finite number";
    if (dimension && !finite) return "Parameter '" + name + "' must be a number";
    if (value.is_string() && spellsNonFiniteNumber(value.get_ref<const std::string&>()))
      return "Parameter '" + name + "' must be a finite number";
  }
  return {};
}

json computeEditParameters(const ToolContext& context, FreecadDocumentStore& documents, const json& args) {
  const std::string path = editDocumentPath(args);
  const json* edits = findMember(args, "parameters");

  json inspected = handleFreeCadTool(context, documents, "freecad_inspect_document", json{{"document_path", path}});
  if (!inspected.is_object()) return freecadFailure("freecad_inspect_document returned no result object");
  if (const json* ok = findMember(inspected, "ok"); ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
    return inspected;
  }

  json& parameters = inspected["parameters"];
  if (!parameters.is_object()) parameters = json::object();
  // A "parameters" member that is not an object (null included) counts as absent.
  if (edits != nullptr && edits->is_object()) {
    for (auto it = edits->begin(); it != edits->end(); ++it) parameters[it.key()] = it.value();
  }
  inspected["recomputed"] = true;
  inspected["ok"] = true;

  inspected.erase("model_path");
  inspected.erase("freecad_connected");
  json answer = inspected;
  storeAndWrite(context, documents, path, inspected, false, answer);
  return answer;
}

}  // namespace tesvo
