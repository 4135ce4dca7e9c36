#include "bridge/kicad/kicad_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "app/process_runner.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/server/rpc_server.h"
#include "solvers/solver_dispatch.h"

namespace tesvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConnectivityAuditTool = "eda_calc_pcb_connectivity_audit";

json failure(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

bool isTrue(const json& result) {
  const json* ok = findMember(result, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

// Existence that treats a failing query (access denied and the like) as
// missing.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Removes a file left by an earlier run. False when something is still there
// afterwards.
bool removeStale(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !pathExists(path);
}

bool readWholeFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  text = buffer.str();
  return true;
}

// Truncating, byte-exact write; false when the file cannot be written whole.
bool writeWholeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

void createDirectories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows up when the files are written
}

ProcessResult runKiCadCli(const EdaRpcServer& server, std::vector<std::string> args, std::int32_t timeoutMs,
                          std::size_t cap) {
  return runProcess(server.options.kicad_binary_path, args, timeoutMs, cap, std::string());
}

bool runSucceeded(const ProcessResult& run) { return run.started && !run.timedOut && run.exitCode == 0; }

// The report rule: the report file when it holds a JSON object, else the
// captured standard output when it is one, else the fallback record. The
// first two get "ok" and "truncated" from the run.
json reportFromRun(const fs::path& reportPath, const ProcessResult& run, json fallback) {
  std::optional<json> report;
  std::string text;
  if (pathExists(reportPath) && readWholeFile(reportPath, text)) {
    report = parseJson(text);
    if (report && !report->is_object()) report.reset();
  }
  if (!report) {
    report = parseJson(run.stdoutText);
    if (report && !report->is_object()) report.reset();
  }
  json result;
  if (report) {
    result = std::move(*report);
    result["ok"] = run.exitCode == 0;
    result["truncated"] = run.truncated;
  } else {
    result = std::move(fallback);
  }
  // A failed run says why, as every failed tool result does.
  if (!isTrue(result)) {
    const json* error = findMember(result, "error");
    if (error == nullptr || !error->is_string() || error->get_ref<const std::string&>().empty()) {
      result["error"] = !run.started ? (run.error.empty() ? std::string("kicad-cli could not be started") : run.error)
                                     : "kicad-cli exited with code " + std::to_string(run.exitCode);
    }
  }
  return result;
}

json timedOutResult(const ProcessResult& run) {
  return json{{"ok", false}, {"timed_out", true}, {"error", run.error}};
}

json inspectBoardFile(const std::string& path) { return inspectProject(json{{"file_path", path}}); }

std::size_t jsonCount(const json& value) {
  if (value.is_array() || value.is_object()) return value.size();
  if (value.is_null()) return 0;
  return 1;
}

// Regular files of a directory with their size and modification time.
using DirectorySnapshot = std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>>;

DirectorySnapshot snapshotDirectory(const fs::path& dir) {
  DirectorySnapshot snapshot;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return snapshot;
  for (const fs::directory_entry& entry : it) {
    std::error_code entryError;
    if (!entry.is_regular_file(entryError) || entryError) continue;
    const std::uintmax_t size = entry.file_size(entryError);
    if (entryError) continue;
    const fs::file_time_type time = entry.last_write_time(entryError);
    if (entryError) continue;
    snapshot[entry.path().filename().string()] = {size, time};
  }
  return snapshot;
}

// Names (in byte order) of the files that are new or changed since `before`.
std::vector<std::string> changedFiles(const DirectorySnapshot& before, const DirectorySnapshot& after) {
  std::vector<std::string> names;
  for (const auto& [name, stamp] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != stamp) names.push_back(name);
  }
  return names;
}

// Our own placeholder left by an earlier run without kicad-cli; it must not
// sit beside kicad-cli's real files.
void removeOwnPlaceholder(const fs::path& path, std::string_view placeholder) {
  std::string text;
  if (pathExists(path) && readWholeFile(path, text) && text == placeholder) removeStale(path);
}

std::string joinedPath(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

// UTF-8 decoding for the STEP escape: the next code point, U+FFFD for an
// invalid or truncated sequence (which then consumes one byte).
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

std::string hexDigits(std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int k = digits - 1; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = kHex[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace

bool firstPresentPath(const json& arguments, std::initializer_list<const char*> keys, std::string& path,
                      std::string& error) {
  path.clear();
  for (const char* key : keys) {
    const json* member = findMember(arguments, key);
    if (member == nullptr) continue;
    if (!member->is_string()) {
      error = std::string("'") + key + "' must be a string";
      return false;
    }
    path = member->get<std::string>();
    return true;
  }
  return true;
}

bool kicadCliConfigured(const EdaServerOptions& options) {
  return !options.kicad_binary_path.empty() && pathExists(options.kicad_binary_path);
}

std::string kicadCliPathArgument(const std::string& path) {
  if (!path.empty() && path.front() == '-') return "./" + path;
  return path;
}

std::string csvQuoted(std::string_view field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string formatCsvNumber(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

std::string escapeStepString(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = nextCodePoint(text, i);
    if (cp == U'\'') {
      out += "''";
    } else if (cp == U'\\') {
      out += "\\\\";
    } else if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += "\\X2\\" + hexDigits(static_cast<std::uint32_t>(cp), 4) + "\\X0\\";
    } else {
      out += "\\X4\\" + hexDigits(static_cast<std::uint32_t>(cp), 8) + "\\X0\\";
    }
  }
  return out;
}

std::string placeholderStepText(std::string_view fileName) {
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('KiCad PCB Assembly'),'2;1');\n";
  text += "FILE_NAME('";
  text += escapeStepString(fileName);
  text += "','2026-10-15T00:00:00',('tesvo'),('ulbrik'),'','','');\n";
  text += "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));\nENDSEC;\n";
  text += "DATA;\n#1=APPLICATION_CONTEXT('automotive design');\nENDSEC;\nEND-ISO-10303-21;\n";
  return text;
}

json pcbConnectivityAudit(const json& board) {
  const AcceleratorState state(AcceleratorOptions{});  // the solver defaults, as the server uses
  bool ok = false;
  std::string message;
  return runAcceleratorTool(state, kConnectivityAuditTool, board, ok, message);
}

json runKiCadErc(EdaRpcServer& server, const json& arguments, std::int32_t timeoutMs) {
  std::string schematic, error;
  if (!firstPresentPath(arguments, {"schematic_path", "file_path", "path"}, schematic, error)) return failure(error);
  if (schematic.empty()) return failure("kicad_run_erc requires 'schematic_path'");

  if (kicadCliConfigured(server.options)) {
    const std::string report = schematic + ".erc.json";
    if (!removeStale(report)) return failure("Cannot remove the previous ERC report: " + report);
    const ProcessResult run = runKiCadCli(server,
                                          {"sch", "erc", "--format", "json", "-o", kicadCliPathArgument(report),
                                           kicadCliPathArgument(schematic)},
                                          timeoutMs, server.options.max_request_bytes);
    if (run.timedOut) return timedOutResult(run);
    json fallback{{"ok", run.exitCode == 0},
                  {"exit_code", run.exitCode},
                  {"truncated", run.truncated},
                  {"stdout_bytes", run.stdoutText.size()},
                  {"violations", json::array()},
                  {"violation_count", 0}};
    return reportFromRun(report, run, std::move(fallback));
  }

  json inspection = inspectProject(json{{"file_path", schematic}});
  if (!isTrue(inspection)) return inspection;
  json violations = json::array();
  std::set<std::string> seen;
  if (const json* components = findMember(inspection, "components"); components != nullptr && components->is_array()) {
    for (const json& component : *components) {
      const std::string reference = stringOr(component, "reference", "");
      if (!seen.insert(reference).second) {
        violations.push_back(json{{"type", "duplicate_reference"},
                                  {"severity", "error"},
                                  {"description", "Duplicate component reference " + reference}});
      }
    }
  }
  return json{{"ok", true},
              {"schematic_path", schematic},
              {"violation_count", violations.size()},
              {"violations", std::move(violations)}};
}

json runKiCadDrc(EdaRpcServer& server, const json& arguments, std::int32_t timeoutMs) {
  std::string board, error;
  if (!firstPresentPath(arguments, {"pcb_path", "file_path", "path"}, board, error)) return failure(error);
  const bool schematicParity = boolOr(arguments, "schematic_parity", true);

  if (server.isPluginConnected("kicad") && (board.empty() || boolOr(arguments, "prefer_live_gui", false))) {
    json result;
    std::string relayError;
    if (server.callPluginTool("kicad", "kicad_run_drc", arguments, result, relayError, timeoutMs)) {
      if (result.is_object() && !result.contains("connectivity_audit")) {
        result["connectivity_audit"] = pcbConnectivityAudit(result);
      }
      return result;
    }
  }

  if (kicadCliConfigured(server.options) && !board.empty()) {
    const std::string report = board + ".drc.json";
    if (!removeStale(report)) return failure("Cannot remove the previous DRC report: " + report);
    std::vector<std::string> args{"pcb", "drc", "--format", "json"};
    if (schematicParity) args.emplace_back("--schematic-parity");
    args.insert(args.end(), {"-o", kicadCliPathArgument(report), kicadCliPathArgument(board)});
    const ProcessResult run = runKiCadCli(server, std::move(args), timeoutMs, server.options.max_request_bytes);
    if (run.timedOut) return timedOutResult(run);
    json audit = pcbConnectivityAudit(inspectBoardFile(board));
    json fallback{{"ok", run.exitCode == 0},
                  {"exit_code", run.exitCode},
                  {"truncated", run.truncated},
                  {"stdout_bytes", run.stdoutText.size()},
                  {"violations", json::array()},
                  {"unconnected_items", json::array()},
                  {"violation_count", 0}};
    json result = reportFromRun(report, run, std::move(fallback));
    result["connectivity_audit"] = std::move(audit);
    return result;
  }

  json inspection = inspectBoardFile(board);
  if (!isTrue(inspection)) return inspection;
  json audit = pcbConnectivityAudit(inspection);
  json unrouted = json::array();
  if (const json* member = findMember(inspection, "unrouted_nets")) unrouted = *member;
  return json{{"ok", true},
              {"pcb_path", board},
              {"schematic_parity", schematicParity},
              {"violation_count", 0},
              {"unconnected_count", jsonCount(unrouted)},
              {"violations", json::array()},
              {"unconnected_items", std::move(unrouted)},
              {"connectivity_audit", std::move(audit)}};
}

json exportKiCadFabPack(EdaRpcServer& server, const json& arguments, std::int32_t timeoutMs) {
  std::string board, error;
  if (!firstPresentPath(arguments, {"pcb_path", "file_path"}, board, error)) return failure(error);
  std::string outputDir;
  if (!firstPresentPath(arguments, {"output_dir"}, outputDir, error)) return failure(error);
  if (outputDir.empty() && !board.empty()) outputDir = (fs::path(board).parent_path() / "fab").string();
  if (outputDir.empty()) return failure("kicad_export_fab_pack requires 'pcb_path' or 'output_dir'");
  createDirectories(outputDir);

  const std::string gerberFile = joinedPath(outputDir, "F_Cu.gbr");
  const std::string drillFile = joinedPath(outputDir, "board.drl");
  const std::string bomFile = joinedPath(outputDir, "bom.csv");
  const std::string cplFile = joinedPath(outputDir, "cpl.csv");

  // kicad-cli's own Gerber and drill files, when its runs produced them.
  std::vector<std::string> realGerbers, realDrills;
  bool cliRan = false;
  if (kicadCliConfigured(server.options) && !board.empty()) {
    removeOwnPlaceholder(gerberFile, kPlaceholderGerberText);
    removeOwnPlaceholder(drillFile, kPlaceholderDrillText);
    const std::string dirArg = kicadCliPathArgument(outputDir);
    const std::string boardArg = kicadCliPathArgument(board);
    auto exportInto = [&](const char* kind, std::vector<std::string>& produced) {
      const DirectorySnapshot before = snapshotDirectory(outputDir);
      const ProcessResult run =
          runKiCadCli(server, {"pcb", "export", kind, "-o", dirArg, boardArg}, timeoutMs, kKiCadExportOutputCap);
      if (runSucceeded(run)) {
        for (const std::string& name : changedFiles(before, snapshotDirectory(outputDir))) {
          produced.push_back(joinedPath(outputDir, name.c_str()));
        }
      }
      return run.started;
    };
    const bool gerbersStarted = exportInto("gerbers", realGerbers);
    const bool drillStarted = exportInto("drill", realDrills);
    // The placement file of this run is replaced by ours below.
    const ProcessResult pos = runKiCadCli(
        server, {"pcb", "export", "pos", "-o", kicadCliPathArgument(cplFile), boardArg}, timeoutMs, kKiCadExportOutputCap);
    cliRan = gerbersStarted && drillStarted && pos.started;
  }

  const json description = board.empty() ? json::object() : inspectBoardFile(board);

  std::string bom = "Comment,Designator,Footprint,LCSC Part #\n";
  std::string cpl = "Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n";
  if (const json* footprints = findMember(description, "footprints"); footprints != nullptr && footprints->is_array()) {
    for (const json& footprint : *footprints) {
      const std::string reference = stringOr(footprint, "reference", "U1");
      const std::string value = stringOr(footprint, "value", "");
      const std::string package = stringOr(footprint, "footprint", "");
      const std::string lcsc = stringOr(footprint, "lcsc", "");
      const std::string side = stringOr(footprint, "layer", "F.Cu") == "B.Cu" ? "Bottom" : "Top";
      bom += csvQuoted(value) + "," + csvQuoted(reference) + "," + csvQuoted(package) + "," + csvQuoted(lcsc) + "\n";
      cpl += csvQuoted(reference) + "," + csvQuoted(value) + "," + csvQuoted(package) + "," +
             formatCsvNumber(numberOr(footprint, "x", 0.0)) + "mm," + formatCsvNumber(numberOr(footprint, "y", 0.0)) +
             "mm," + formatCsvNumber(numberOr(footprint, "rotation", 0.0)) + "," + side + "\n";
    }
  }

  json placeholders = json::array();
  std::string writeError;
  auto write = [&](const std::string& path, std::string_view text) {
    if (!writeWholeFile(path, text) && writeError.empty()) writeError = "Failed to write fab file: " + path;
  };
  json files = json::array();
  std::string gerberMember = gerberFile, drillMember = drillFile;
  if (realGerbers.empty()) {
    write(gerberFile, kPlaceholderGerberText);
    placeholders.push_back(gerberFile);
    files.push_back(gerberFile);
  } else {
    // The Gerber job file names every layer; it stands for the set.
    auto job = std::find_if(realGerbers.begin(), realGerbers.end(),
                            [](const std::string& p) { return fs::path(p).extension() == ".gbrjob"; });
    gerberMember = job != realGerbers.end() ? *job : realGerbers.front();
    for (const std::string& path : realGerbers) files.push_back(path);
  }
  if (realDrills.empty()) {
    write(drillFile, kPlaceholderDrillText);
    placeholders.push_back(drillFile);
    files.push_back(drillFile);
  } else {
    auto drl = std::find_if(realDrills.begin(), realDrills.end(),
                            [](const std::string& p) { return fs::path(p).extension() == ".drl"; });
    drillMember = drl != realDrills.end() ? *drl : realDrills.front();
    for (const std::string& path : realDrills) files.push_back(path);
  }
  write(bomFile, bom);
  write(cplFile, cpl);
  files.push_back(bomFile);
  files.push_back(cplFile);

  json result{{"ok", writeError.empty()},
              {"output_dir", outputDir},
              {"gerber_file", gerberMember},
              {"drill_file", drillMember},
              {"bom_file", bomFile},
              {"cpl_file", cplFile},
              {"files", std::move(files)},
              {"kicad_cli_ran", cliRan},
              {"placeholder_files", std::move(placeholders)}};
  if (!writeError.empty()) result["error"] = writeError;
  return result;
}

json exportKiCadStep(EdaRpcServer& server, const json& arguments, std::int32_t timeoutMs) {
  std::string board, output, error;
  if (!firstPresentPath(arguments, {"pcb_path", "file_path"}, board, error)) return failure(error);
  if (!firstPresentPath(arguments, {"output_path", "output_file"}, output, error)) return failure(error);
  if (output.empty() && !board.empty()) output = fs::path(board).replace_extension(".step").string();
  if (output.empty()) return failure("kicad_export_step requires 'pcb_path' or 'output_path'");
  const fs::path outputPath(output);
  if (outputPath.has_parent_path()) createDirectories(outputPath.parent_path());

  bool cliRan = false;
  bool cliProduced = false;
  if (kicadCliConfigured(server.options) && !board.empty()) {
    if (!removeStale(outputPath)) return failure("Cannot remove the previous STEP file: " + output);
    const ProcessResult run =
        runKiCadCli(server,
                    {"pcb", "export", "step", "--subst-models", "-o", kicadCliPathArgument(output),
                     kicadCliPathArgument(board)},
                    timeoutMs, kKiCadExportOutputCap);
    cliRan = run.started;
    cliProduced = runSucceeded(run) && pathExists(outputPath);
  }

  // Without kicad-cli an existing file is the user's and stays; after a
  // failed run whatever it left is replaced.
  json placeholders = json::array();
  if (cliRan ? !cliProduced : !pathExists(outputPath)) {
    if (!writeWholeFile(outputPath, placeholderStepText(outputPath.filename().string()))) {
      return json{{"ok", false},
                  {"error", "Failed to write STEP file: " + output},
                  {"pcb_path", board},
                  {"output_path", output},
                  {"kicad_cli_ran", cliRan},
                  {"placeholder_files", json::array()}};
    }
    placeholders.push_back(output);
  }
  return json{{"ok", true},
              {"pcb_path", board},
              {"output_path", output},
              {"kicad_cli_ran", cliRan},
              {"placeholder_files", std::move(placeholders)}};
}

}  // namespace tesvo
