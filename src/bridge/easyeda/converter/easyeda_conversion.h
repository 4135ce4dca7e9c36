#pragma once

// The EasyEDA-to-KiCad converter: its model of one conversion and the
// operations that fill it (document reader), turn it into KiCad text (writers)
// and into the tool result. Lengths are millimetres, positions absolute
// (sheet or board coordinates), angles degrees.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/safe_write.h"

namespace tesvo {

struct EasyEdaPin {
  std::string number;
  std::string name;  // on a board also the pad's net; empty: no net
  double x = 0;
  double y = 0;
};

struct EasyEdaComponent {
  std::string reference;
  std::string value;
  std::string footprint;
  std::string lcsc;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::string layer = "F.Cu";
  std::vector<EasyEdaPin> pins;
};

struct EasyEdaWire {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  std::string net;  // a label at (x1, y1) when not empty
};

struct EasyEdaLabel {
  std::string name;
  double x = 0;
  double y = 0;
  bool is_power = false;
};

struct EasyEdaTrack {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  double width = 0;
  std::string layer;  // a KiCad layer name
  std::string net;    // empty: net 0
};

struct EasyEdaVia {
  double x = 0;
  double y = 0;
  double size = 0;  // pad diameter
  double drill = 0;
  std::string net;  // empty: net 0
};

struct EasyEdaConversion {
  bool ok = false;
  std::string format;  // resolved target, or the refused text
  std::string sexp;
  std::string output_path;  // empty: no file written
  std::string backup_path;  // where the replaced file was kept; empty: none
  std::vector<EasyEdaComponent> components;
  std::vector<EasyEdaWire> wires;
  std::vector<EasyEdaLabel> labels;
  std::vector<EasyEdaTrack> tracks;
  std::vector<EasyEdaVia> vias;
  double outline_width_mm = 0;   // 0: unset (a board then draws 50)
  double outline_height_mm = 0;  // 0: unset (a board then draws 40)
  std::string error;
};

// ---- Document reader ----

// Reads the document into the model and resolves the target ("auto" or empty
// becomes "kicad_sch" or "kicad_pcb"; any other text is kept as given). Sets
// only "EasyEDA input must be a JSON object" as an error; malformed items are
// skipped or read with defaults. Never throws.
void readEasyEdaDocument(const nlohmann::json& document, const std::string& targetFormat,
                         EasyEdaConversion& conversion);

// strtod-like reading with '.' whatever the locale ("12.5mm" gives 12.5);
// fallback for an empty text, no number, a range error or a non-finite value.
double parseConverterDouble(std::string_view text, double fallback);

// A value in document units (0.254 mm) in millimetres on the 1.27 mm grid.
double easyEdaToSchematicMm(double value);

// KiCad layer name of an EasyEDA layer id or name ("F.Cu" for unknown ones).
std::string kicadLayerForEasyEda(std::string_view layer);

// The pieces of text between the delimiters. Unlike splitString, a delimiter
// at the very end adds no empty last piece ("a~b~" gives a, b); an empty text
// gives no pieces.
std::vector<std::string> splitEasyEdaFields(std::string_view text, char delimiter);

// Net table of a board: the number of name, a new name taking the counter's
// value (the counter then advances).
int netNumberFor(const std::string& name, std::map<std::string, int>& table, int& nextNumber);

// ---- Writers ----

// KiCad text of the model's resolved format, stored in `sexp`; written to
// output_path (when given) through the link-safe atomic writer, with guard
// deciding where a write may land. Only a KiCad document of the same kind is
// replaced there (one another program wrote is first kept under a free backup
// name, given in backup_path); anything else is refused. Sets `ok` and
// `error`.
void writeEasyEdaConversion(EasyEdaConversion& conversion, const platform::WriteGuard& guard = platform::WriteGuard());

std::string escapeConverterText(std::string_view text);
std::string formatConverterNumber(double value);

// ---- Conversion and tool ----

// Largest input file read.
inline constexpr std::uintmax_t kEasyEdaMaxInputBytes = std::uintmax_t{64} * 1024 * 1024;

// The whole conversion of a parsed document.
EasyEdaConversion convertEasyEdaJson(const nlohmann::json& document, const std::string& targetFormat,
                                     const std::string& outputPath,
                                     const platform::WriteGuard& guard = platform::WriteGuard());

// Reads the JSON file at inputPath (a regular file within the size cap, read
// only where guard allows the file that was opened) and converts it.
EasyEdaConversion convertEasyEdaFile(const std::string& inputPath, const std::string& outputPath,
                                     const std::string& targetFormat,
                                     const platform::WriteGuard& guard = platform::WriteGuard());

// The tool result of a conversion: its 17 members.
nlohmann::json conversionResultToJson(const EasyEdaConversion& conversion);

// The easyeda_convert tool. Never throws; every outcome is a result object.
nlohmann::json handleEasyEdaConvert(const nlohmann::json& arguments,
                                    const platform::WriteGuard& guard = platform::WriteGuard());

}  // namespace tesvo
