// The easyeda_convert tool: arguments, the input file, the whole conversion
// and its result object.

#include <exception>
#include <initializer_list>
#include <new>
#include <string>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "common/json_util.h"
#include "platform/fs.h"
#include "platform/safe_write.h"

namespace tesvo {

namespace {

// The first of names present in args as a string; a member of another type
// counts as absent.
std::string firstText(const json& args, std::initializer_list<const char*> names, const char* fallback) {
  // The order of names is their precedence, and a match of the wrong type does not end the search:
  // {"target_format": 3, "format": "kicad_pcb"} gives "kicad_pcb". An empty string is still a
  // string, so it is returned as it is and later names are not tried.
  for (const char* name : names)
    if (const json* v = findMember(args, name); v != nullptr && v->is_string()) return v->get<std::string>();
  return fallback;
}

}  // namespace

// Reader and writer work on one shared object: the first fills the model and format, the second
// adds the text, the outcome and any backup path. With an empty outputPath the text is only
// returned in sexp and no file is written.
EasyEdaConversion convertEasyEdaJson(const json& document, const std::string& targetFormat,
                                     const std::string& outputPath, const platform::WriteGuard& guard) {
  EasyEdaConversion c;
  c.output_path = outputPath;
  readEasyEdaDocument(document, targetFormat, c);
  // After a read error the format may never have been set, and the writer chooses its template by
  // it, so the error is returned as it stands.
  if (!c.error.empty()) return c;
  writeEasyEdaConversion(c, guard);
  return c;
}

// Here the output path comes before the target format, while convertEasyEdaJson takes the format
// first. Both are strings, so the compiler does not notice a swapped pair.
EasyEdaConversion convertEasyEdaFile(const std::string& inputPath, const std::string& outputPath,
                                     const std::string& targetFormat, const platform::WriteGuard& guard) {
  EasyEdaConversion c;
  c.output_path = outputPath;
  if (inputPath.empty()) {
    c.error = "Empty EasyEDA input file path";
    return c;
  }
  // The output never replaces the input it is made from.
  if (!outputPath.empty() && platform::sameLocation(inputPath, outputPath)) {
    c.error = "Refusing to overwrite '" + outputPath + "': it is the input being converted";
    return c;
  }
  // The file that was opened is judged where it really is, so a link swapped
  // after the path was checked cannot lead the read elsewhere.
  std::string text, refusal;
  const platform::ReadFileStatus status =
      platform::readAllowedRegularFile(inputPath, guard, kEasyEdaMaxInputBytes, text, refusal);
  // The refusal is tested before the status so that its own wording reaches the caller instead of
  // a general message about opening the file.
  if (!refusal.empty()) {
    c.error = std::move(refusal);
    return c;
  }
  switch (status) {
    case platform::ReadFileStatus::Ok:
      break;
    case platform::ReadFileStatus::TooLarge:
      c.error = "EasyEDA input file is too large: " + inputPath;
      return c;
    case platform::ReadFileStatus::CannotOpen:
      c.error = "Failed to open EasyEDA input file: " + inputPath;
      return c;
  }
  std::optional<json> document = parseJson(text);
  if (!document) {
    c.error = "Invalid JSON in EasyEDA input file: " + inputPath;
    return c;
  }
  // Swapping with a temporary gives the buffer back at once, where clear() may keep its capacity.
  // A large input is then not held beside its parsed form during the whole conversion.
  std::string().swap(text);  // the parsed document replaces the text
  return convertEasyEdaJson(*document, targetFormat, outputPath, guard);
}

// Success and failure share one layout, so a caller can read the same members either way; only
// backup_path comes and goes.
json conversionResultToJson(const EasyEdaConversion& c) {
  json components = json::array();
  for (const EasyEdaComponent& comp : c.components) {
    json pins = json::array();
    for (const EasyEdaPin& p : comp.pins)
      pins.push_back(json{{"number", p.number}, {"name", p.name}, {"x", p.x}, {"y", p.y}});
    // The pins array is moved into its component, which is why a new one is made on each pass of
    // the loop.
    components.push_back(json{{"reference", comp.reference},
                              {"value", comp.value},
                              {"footprint", comp.footprint},
                              {"lcsc", comp.lcsc},
                              {"x", comp.x},
                              {"y", comp.y},
                              {"rotation", comp.rotation},
                              {"layer", comp.layer},
                              {"pins", std::move(pins)}});
  }
  json wires = json::array();
  for (const EasyEdaWire& w : c.wires)
    wires.push_back(json{{"x1", w.x1}, {"y1", w.y1}, {"x2", w.x2}, {"y2", w.y2}, {"net", w.net}});
  json labels = json::array();
  for (const EasyEdaLabel& l : c.labels)
    labels.push_back(json{{"name", l.name}, {"x", l.x}, {"y", l.y}, {"is_power", l.is_power}});
  json tracks = json::array();
  for (const EasyEdaTrack& t : c.tracks)
    tracks.push_back(json{{"x1", t.x1},
                          {"y1", t.y1},
                          {"x2", t.x2},
                          {"y2", t.y2},
                          {"width", t.width},
                          {"layer", t.layer},
                          {"net", t.net}});
  json vias = json::array();
  for (const EasyEdaVia& v : c.vias)
    vias.push_back(json{{"x", v.x}, {"y", v.y}, {"size", v.size}, {"drill", v.drill}, {"net", v.net}});

  json result = json::object();
  result["ok"] = c.ok;
  result["format"] = c.format;
  result["output_path"] = c.output_path;
  if (!c.backup_path.empty()) result["backup_path"] = c.backup_path;
  // The writer stores the text before it touches the output file, so a failed save still returns
  // the converted text along with ok false and the error.
  result["sexp"] = c.sexp;
  // The counts are sizes of the model's lists, not of the input's records: a wire record with four
  // points counts as three wires.
  result["components_count"] = static_cast<std::uint64_t>(c.components.size());
  result["wires_count"] = static_cast<std::uint64_t>(c.wires.size());
  result["labels_count"] = static_cast<std::uint64_t>(c.labels.size());
  result["tracks_count"] = static_cast<std::uint64_t>(c.tracks.size());
  result["vias_count"] = static_cast<std::uint64_t>(c.vias.size());
  // For a board these are the sizes the writer settled on, either the extent of its Edge.Cuts
  // lines or the read size with 50 by 40 filled in for dimensions that are not positive.
  result["outline_width_mm"] = c.outline_width_mm;
  result["outline_height_mm"] = c.outline_height_mm;
  result["components"] = std::move(components);
  result["wires"] = std::move(wires);
  result["labels"] = std::move(labels);
  result["tracks"] = std::move(tracks);
  result["vias"] = std::move(vias);
  result["error"] = c.error;
  return result;
}

json handleEasyEdaConvert(const json& arguments, const platform::WriteGuard& guard) {
  static const char* const kRequires = "easyeda_convert requires 'input_path' or 'easyeda_json'";
  EasyEdaConversion c;
  try {
    if (!arguments.is_object()) {
      c.error = kRequires;
      return conversionResultToJson(c);
    }
    const std::string target = firstText(arguments, {"target_format", "format"}, "auto");
    const std::string output = firstText(arguments, {"output_path", "output_file"}, "");
    const std::string input = firstText(arguments, {"input_path", "file_path", "path"}, "");
    // An inline document wins over source_json, and both win over a path. A member that is not an
    // object is passed over, so a call with a string in easyeda_json and a valid input_path still
    // converts the file.
    if (const json* doc = findMember(arguments, "easyeda_json"); doc != nullptr && doc->is_object()) {
      c = convertEasyEdaJson(*doc, target, output, guard);
    } else if (const json* src = findMember(arguments, "source_json"); src != nullptr && src->is_object()) {
      c = convertEasyEdaJson(*src, target, output, guard);
    } else if (!input.empty()) {
      c = convertEasyEdaFile(input, output, target, guard);
    } else {
      c.error = kRequires;
    }
    return conversionResultToJson(c);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    // Any other failure of the converter.
    EasyEdaConversion failed;
    // A fresh object carries the message, so nothing half converted is reported. The bad_alloc
    // handler has to stay ahead of this one, since that type derives from std::exception and would
    // otherwise end up here.
    failed.error = std::string("easyeda_convert failed: ") + e.what();
    return conversionResultToJson(failed);
  }
}

}  // namespace tesvo
