#include "bridge/kicad/kicad_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/call_control.h"
#include "core/process_runner.h"
#include "kicad/kicad_file.h"
#include "bridge/kicad/project_inspection.h"
#include "kicad/schematic_hierarchy.h"
#include "kicad/sexp.h"
#include "bridge/server/tool_context.h"
#include "platform/fs.h"
#include "platform/safe_write.h"
#include "solvers/audits/audit_list.h"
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

bool readWholeFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  text = buffer.str();
  return true;
}

// A run the call's cancellation ended (its client left, or the bridge is
// stopping) ends the call too: kicad-cli did not fail, and nothing is written
// after it.
ProcessResult runKiCadCli(const ToolContext& server, std::vector<std::string> args, std::int32_t timeoutMs,
                          std::size_t cap) {
  ProcessResult run = runProcess(server.options.kicad_binary_path, args, timeoutMs, cap, std::string());
  throwIfCallCancelled();
  return run;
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
    // No report read: the check's findings are unknown, so it did not pass.
    result = std::move(fallback);
    result["ok"] = false;
  }
  // A failed run says why, as every failed tool result does.
  if (!isTrue(result)) {
    const json* error = findMember(result, "error");
    if (error == nullptr || !error->is_string() || error->get_ref<const std::string&>().empty()) {
      result["error"] = !run.started ? (run.error.empty() ? std::string("kicad-cli could not be started") : run.error)
                        : run.exitCode != 0 ? "kicad-cli exited with code " + std::to_string(run.exitCode)
                                            : std::string("kicad-cli wrote no JSON report");
    }
  }
  return result;
}

json timedOutResult(const ProcessResult& run) { return json{{"ok", false}, {"timed_out", true}, {"error", run.error}}; }

json inspectBoardFile(const std::string& path) { return inspectProject(json{{"file_path", path}}); }

std::size_t jsonCount(const json& value) {
  if (value.is_array() || value.is_object()) return value.size();
  if (value.is_null()) return 0;
  return 1;
}

// One file a tool writes: its folder, opened once and checked at its real
// location, and its name there. Everything is written relative to the open
// folder and never through a link at the name.
struct OutputFile {
  platform::CheckedFolder folder;
  std::string name;
};

// Opens the folder of path (creating missing folders). False with error set:
// the guard's message when the location is not allowed (refused is then
// true), otherwise the folder's failure.
bool openOutputFile(const std::string& path, const platform::WriteGuard& guard, OutputFile& out, bool& refused,
                    std::string& error) {
  refused = false;
  if (!guard.allows(path, error)) {
    refused = true;
    return false;
  }
  const fs::path p = platform::pathFromUtf8(path);
  out.name = platform::utf8FromPath(p.filename());
  if (out.name.empty() || out.name == "." || out.name == "..") {
    error = "not a file name: " + path;
    return false;
  }
  if (!out.folder.open(platform::utf8FromPath(p.parent_path()), true, guard, error)) {
    refused = out.folder.refused();
    return false;
  }
  return true;
}

// The first 4 KiB of the regular file at name (all of a placeholder or a CSV
// header); empty when there is none.
std::string headOf(const platform::CheckedFolder& folder, const std::string& name) { return folder.head(name, 4096); }

constexpr std::string_view kStepMagic = "ISO-10303-21;";
constexpr mode_t kNewFileMode = platform::kDefaultFileMode;

constexpr std::string_view kBomHeader = "Comment,Designator,Footprint,LCSC Part #\n";
constexpr std::string_view kCplHeader = "Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n";

// kicad-cli names KiCad as the generator near the top of each file it writes.
bool isKiCadCliOutput(std::string_view head) { return head.find("KiCad") != std::string_view::npos; }

// Whether name is one of the Gerber or drill files kicad-cli writes (".gbr",
// ".gbrjob", ".drl", or a Protel-style ".g.." extension).
bool isFabLayerName(const std::string& name) {
  const std::string ext = platform::utf8FromPath(platform::pathFromUtf8(name).extension());
  if (ext == ".gbr" || ext == ".gbrjob" || ext == ".drl") return true;
  return ext.size() >= 3 && ext.size() <= 4 && ext[1] == 'g';
}

// The first Gerber or drill file kicad-cli wrote into folder in an earlier
// run (our placeholders excluded); empty when there is none.
std::string earlierKiCadCliOutput(const platform::CheckedFolder& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder.realPath(), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(platform::utf8FromPath(it->path().filename()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!isFabLayerName(name) || folder.entry(name) != platform::CheckedFolder::Entry::File) continue;
    const std::string text = folder.head(name, 4096);
    if (text == kPlaceholderGerberText || text == kPlaceholderDrillText) continue;
    if (isKiCadCliOutput(text)) return name;
  }
  return {};
}

// Whether the fabrication pack may replace the file at name: only what it
// made itself (its placeholders, its CSV files) or what kicad-cli made for it.
bool fabPackMayReplace(const platform::CheckedFolder& folder, const std::string& name) {
  return platform::mayReplaceOwnFile(folder, name, 4096, [&](std::string_view text) {
    if (name == "bom.csv") return text.rfind(kBomHeader, 0) == 0;
    if (name == "cpl.csv") return text.rfind(kCplHeader, 0) == 0;
    if (text == kPlaceholderGerberText || text == kPlaceholderDrillText) return true;
    return isKiCadCliOutput(text);
  });
}

// What a fabrication pack changed in its folder, so that a pack that fails
// part way can be taken back: the names it wrote that were free, and the
// files it replaced, each kept under a hidden second name until the pack is
// whole.
class PackUndo {
 public:
  explicit PackUndo(const platform::CheckedFolder& folder) : folder_(folder) {}
  PackUndo(const PackUndo&) = delete;
  PackUndo& operator=(const PackUndo&) = delete;
  ~PackUndo() { commit(); }

  // Before name is written. False when the file there could not be kept.
  bool note(const std::string& name) {
    for (const Change& c : changes_)
      if (c.name == name) return true;
    Change change{name, {}};
    if (folder_.entry(name) == platform::CheckedFolder::Entry::File) {
      change.kept = "." + name + ".tesvo-undo";
      bool linked = false;
      std::string reason;
      if (!folder_.keepBackup(name, change.kept, false, linked, reason)) return false;
    }
    changes_.push_back(std::move(change));
    return true;
  }

  // The pack failed: what it wrote goes, what it replaced comes back.
  void rollBack() {
    std::string reason;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
      if (it->kept.empty()) {
        folder_.remove(it->name);
      } else {
        // A name whose write never happened is still the kept file itself:
        // the move does nothing then, and the second name is removed.
        if (folder_.moveFrom(folder_, it->kept, it->name, reason)) folder_.remove(it->kept);
      }
    }
    changes_.clear();
  }

  // The pack is whole: the kept files are let go.
  void commit() {
    for (const Change& c : changes_)
      if (!c.kept.empty()) folder_.remove(c.kept);
    changes_.clear();
  }

 private:
  struct Change {
    std::string name;
    std::string kept;  // empty: the name was free
  };
  const platform::CheckedFolder& folder_;
  std::vector<Change> changes_;
};

// Regular files kicad-cli left in a scratch folder, in name order.
std::vector<std::string> producedFiles(const platform::ScratchFolder& scratch) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(scratch.path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->is_regular_file(entryError) && !it->is_symlink(entryError))
      names.push_back(platform::utf8FromPath(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// kicad-cli writes its reports into a scratch folder of our own, never
// through a path the caller can reach; the report is read there and then put
// in its place beside the checked file. It replaces only an earlier report of
// its kind ("erc" or "drc"); any other file at its name, or a link, folder or
// device, is the user's and stays, and the answer names it. A report put in
// place is named in the answer as "report_file".
constexpr const char* kStagedReport = "report.json";

void keepReport(const platform::ScratchFolder& scratch, const OutputFile& place, std::string_view kind,
                const std::string& reportPath, json& result) {
  if (scratch.folder().entry(kStagedReport) != platform::CheckedFolder::Entry::File) return;
  const std::string schema = "schemas.kicad.org/" + std::string(kind);
  const bool mayReplace = platform::mayReplaceOwnFile(place.folder, place.name, 4096, [&](std::string_view head) {
    return head.find("\"$schema\"") != std::string_view::npos && head.find(schema) != std::string_view::npos;
  });
  if (!mayReplace) {
    result["report_kept_existing_file"] = reportPath;
    return;
  }
  // A report that cannot be put in place is not named; the answer holds its findings.
  if (std::string reason; place.folder.moveFrom(scratch.folder(), kStagedReport, place.name, reason))
    result["report_file"] = reportPath;
}

std::string refuseOverwrite(const std::string& path, std::string_view why) {
  return "Refusing to overwrite '" + path + "': " + std::string(why);
}

std::string joinedPath(const std::string& dir, const char* name) {
  return platform::utf8FromPath(platform::pathFromUtf8(dir) / name);
}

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

namespace {

// Tallies findings by severity and keeps at most the audits' cap of them.
struct FindingTally {
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  bool cut = false;

  void count(const json& finding) {
    const std::string severity = stringOr(finding, "severity", "");
    if (severity == "error") ++errors;
    if (severity == "warning") ++warnings;
  }
  // Counts every entry of list and keeps the first kAuditListCap; the count
  // of entries it had.
  std::int64_t capped(json& list) {
    if (!list.is_array()) return 0;
    for (const json& finding : list) count(finding);
    const auto total = static_cast<std::int64_t>(list.size());
    if (list.size() > kAuditListCap) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(kAuditListCap), list.end());
      cut = true;
    }
    return total;
  }
};

}  // namespace

void addCheckCounts(json& report, KiCadCheck check) {
  if (!report.is_object()) return;
  FindingTally tally;
  if (check == KiCadCheck::Erc) {
    // kicad-cli lists an ERC's violations per sheet.
    AuditList gathered;
    if (const json* top = findMember(report, "violations"); top != nullptr && top->is_array()) {
      for (const json& finding : *top) {
        tally.count(finding);
        gathered.push_back(finding);
      }
    }
    if (const json* sheets = findMember(report, "sheets"); sheets != nullptr && sheets->is_array()) {
      for (const json& sheet : *sheets) {
        const json* list = findMember(sheet, "violations");
        if (list == nullptr || !list->is_array()) continue;
        for (const json& finding : *list) {
          tally.count(finding);
          json entry = finding;
          if (entry.is_object() && !entry.contains("sheet")) entry["sheet"] = stringOr(sheet, "path", "");
          gathered.push_back(std::move(entry));
        }
      }
    }
    report["violation_count"] = gathered.total();
    tally.cut = gathered.truncated();
    report["violations"] = std::move(gathered.items());
  } else {
    json& violations = report["violations"];
    if (!violations.is_array()) violations = json::array();
    report["violation_count"] = tally.capped(violations);
    json& unconnected = report["unconnected_items"];
    if (!unconnected.is_array()) unconnected = json::array();
    report["unconnected_count"] = tally.capped(unconnected);
    if (auto parity = report.find("schematic_parity"); parity != report.end() && parity->is_array()) {
      report["schematic_parity_count"] = tally.capped(*parity);
    }
  }
  report["error_count"] = tally.errors;
  report["warning_count"] = tally.warnings;
  if (tally.cut) report["lists_truncated"] = true;
}

json pcbConnectivityAudit(const json& board) {
  const AcceleratorState state(AcceleratorOptions{});  // the solver defaults, as the server uses
  bool ok = false;
  std::string message;
  return runAcceleratorTool(state, kConnectivityAuditTool, board, ok, message);
}

void takeUnroutedNetsFromAudit(json& inspection, const json& audit) {
  if (!isTrue(audit) || !inspection.is_object()) return;
  const json* broken = findMember(audit, "unrouted_nets");
  if (broken == nullptr || !broken->is_array()) return;
  std::set<std::string> names;
  for (const json& net : *broken) names.insert(stringOr(net, "net", ""));
  names.erase("");
  inspection["unrouted_nets_count"] = names.size();
  inspection["unrouted_nets"] = names;
}

// kicad-cli opens every sheet of a schematic: each one, at any depth, must be
// one this thread's read rule allows where it really is. A sheet that cannot
// be read is left to kicad-cli to report.
bool sheetsReadable(const std::string& schematic, std::string& error) {
  constexpr std::size_t kMaxSheetFiles = 4096;
  std::vector<fs::path> pending{platform::pathFromUtf8(schematic)};
  std::set<std::string> seen;
  while (!pending.empty() && seen.size() < kMaxSheetFiles) {
    const fs::path file = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(platform::resolvePathLeniently(platform::utf8FromPath(file))).second) continue;
    if (!kicadReadAllowed(file, error)) return false;
    std::string text, readError;
    if (!readKicadTextFile(file, text, readError)) continue;
    for (const std::string& name : sheetFileNamesIn(text)) {
      const fs::path sheet = fs::u8path(name);
      pending.push_back(sheet.is_absolute() ? sheet : file.parent_path() / sheet);
    }
  }
  return true;
}

// Whether this thread's read rule restricts anything at all.
bool readsRestricted() {
  std::string ignored;
  return !kicadReadAllowed(std::string("/"), ignored);
}

// KiCad's installed libraries as kicad-cli reads them: the folders beside
// the program (<prefix>/share/kicad/symbols, footprints, 3dmodels) and the
// library folders the environment names. Any local user can read them, so a
// file kicad-cli reads there is no escape from the allowed root; nothing is
// ever written there.
namespace {
struct KiCadLibraryFolders {
  fs::path symbols, footprints, models;  // the installed ones; empty when absent
  std::vector<std::string> readable;     // every folder, resolved

  explicit KiCadLibraryFolders(const std::string& kicadCli) {
    if (!kicadCli.empty()) {
      const fs::path share =
          platform::pathFromUtf8(platform::resolvePathLeniently(kicadCli)).parent_path().parent_path() / "share" /
          "kicad";
      std::error_code ec;
      if (fs::is_directory(share / "symbols", ec)) symbols = share / "symbols";
      if (fs::is_directory(share / "footprints", ec)) footprints = share / "footprints";
      if (fs::is_directory(share / "3dmodels", ec)) models = share / "3dmodels";
    }
    for (const fs::path* folder : {&symbols, &footprints, &models}) {
      if (!folder->empty()) readable.push_back(platform::resolvePathLeniently(platform::utf8FromPath(*folder)));
    }
    for (const char* name : {"KICAD9_SYMBOL_DIR", "KICAD9_FOOTPRINT_DIR", "KICAD9_3DMODEL_DIR", "KICAD8_SYMBOL_DIR",
                             "KICAD8_FOOTPRINT_DIR", "KICAD8_3DMODEL_DIR"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0' && platform::pathFromUtf8(value).is_absolute())
        readable.push_back(platform::resolvePathLeniently(value));
    }
  }

  // The installed folder KiCad gives a library variable of its own when the
  // environment does not set it (KICADn_3DMODEL_DIR and the older KISYS3DMOD,
  // KICADn_FOOTPRINT_DIR and KISYSMOD, KICADn_SYMBOL_DIR); empty for others.
  fs::path defaultFor(const std::string& name) const {
    auto versioned = [&name](std::string_view suffix) {
      if (name.size() <= 5 + suffix.size() || name.compare(0, 5, "KICAD") != 0) return false;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
      const std::string digits = name.substr(5, name.size() - 5 - suffix.size());
      return !digits.empty() &&
             std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (name == "KISYS3DMOD" || versioned("_3DMODEL_DIR")) return models;
    if (name == "KISYSMOD" || versioned("_FOOTPRINT_DIR")) return footprints;
    if (versioned("_SYMBOL_DIR")) return symbols;
    return {};
  }

  // Whether path (taken where it really is) lies in one of the folders.
  bool holds(const fs::path& path) const {
    const std::string real = platform::resolvePathLeniently(platform::utf8FromPath(path));
    for (const std::string& folder : readable) {
      if (folder.empty()) continue;
      const bool slash = folder.back() == '/' || folder.back() == '\\';
      if (real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
          (slash || real[folder.size()] == '/' || real[folder.size()] == '\\'))
        return true;
    }
    return false;
  }
};
}  // namespace

// A path as KiCad names it inside a board or library table, with ${NAME} and
// $(NAME) expanded: KIPRJMOD is the project's folder, any other name comes
// from the environment, else KiCad's own default for its library variables
// (the installed folders). False, naming it in `unknown`, for a name that is
// none of these (kicad-cli may take it from KiCad's own settings, so where
// it leads cannot be told here).
bool expandKicadPath(std::string_view text, const fs::path& projectDir, const KiCadLibraryFolders& libraries,
                     std::string& out, std::string& unknown) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const char open = i + 1 < text.size() && text[i] == '$' ? text[i + 1] : '\0';
    const char close = open == '{' ? '}' : open == '(' ? ')' : '\0';
    const std::size_t end = close != '\0' ? text.find(close, i + 2) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string name(text.substr(i + 2, end - i - 2));
    if (name == "KIPRJMOD") {
      out += platform::utf8FromPath(projectDir);
    } else if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') {
      out += value;
    } else if (const fs::path installed = libraries.defaultFor(name); !installed.empty()) {
      out += platform::utf8FromPath(installed);
    } else {
      unknown = name;
      return false;
    }
    i = end + 1;
  }
  return true;
}

// Judges a file kicad-cli will open because `owner` names it as `text`
// (a 3D model, a footprint library), relative names taken from the project's
// folder. `also` lists the extensions kicad-cli tries in place of a VRML
// model's.
bool namedFileReadable(const std::string& owner, std::string_view what, std::string_view text,
                       const fs::path& projectDir, const KiCadLibraryFolders& libraries,
                       std::initializer_list<const char*> also, std::string& error) {
  std::string expanded, unknown;
  if (!expandKicadPath(text, projectDir, libraries, expanded, unknown)) {
    error = "'" + owner + "' refers to " + std::string(what) + " '" + std::string(text) + "' through ${" + unknown +
            "}, which cannot be checked against the allowed root; refusing to let kicad-cli read it";
    return false;
  }
  // ":alias:name" names a folder of KiCad's own 3D search paths.
  if (!expanded.empty() && expanded.front() == ':') {
    error = "'" + owner + "' refers to " + std::string(what) + " '" + std::string(text) +
            "' through a search-path alias, which cannot be checked against the allowed root; refusing to let "
            "kicad-cli read it";
    return false;
  }
  fs::path file = fs::u8path(expanded);
  if (file.is_relative()) file = projectDir / file;
  std::vector<fs::path> places{file};
  std::string ext = platform::utf8FromPath(file.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".wrl" || ext == ".wings") {
    for (const char* other : also) places.push_back(fs::path(file).replace_extension(other));
  }
  for (const fs::path& place : places) {
    std::string why;
    if (libraries.holds(place)) continue;  // KiCad's own libraries: read only
    if (!kicadReadAllowed(place, why)) {
      error = "'" + owner + "' refers to " + std::string(what) + " outside the allowed root: '" + std::string(text) +
              "' (" + why + ")";
      return false;
    }
  }
  return true;
}

// The files beside a board that kicad-cli opens with it: the project
// settings, and for DRC the custom rules, the schematic (for parity, with
// every sheet) and the project's footprint libraries (for the library checks).
bool boardCompanionsReadable(const std::string& board, bool drc, bool schematicParity,
                             const KiCadLibraryFolders& libraries, std::string& error) {
  if (!readsRestricted()) return true;
  const fs::path path = platform::pathFromUtf8(board);
  for (const char* ext : {".kicad_pro", ".kicad_dru"}) {
    if (!drc && std::string_view(ext) == ".kicad_dru") continue;
    if (!kicadReadAllowed(fs::path(path).replace_extension(ext), error)) return false;
  }
  if (!drc) return true;
  if (schematicParity) {
    if (!sheetsReadable(platform::utf8FromPath(fs::path(path).replace_extension(".kicad_sch")), error)) return false;
  }
  const fs::path table = path.parent_path() / "fp-lib-table";
  if (!kicadReadAllowed(table, error)) return false;
  std::string text, readError;
  if (!pathExists(table) || !readKicadTextFile(table, text, readError)) return true;
  SexpTree tree;
  if (!parseSexp(std::move(text), tree, readError)) return true;  // kicad-cli will not use it either
  for (const SexpNode* lib : findSexpChildren(tree, "lib")) {
    const SexpNode* uri = findSexpChild(*lib, "uri");
    if (uri == nullptr || uri->children().size() < 2 || uri->children()[1].isList()) continue;
    if (!namedFileReadable(platform::utf8FromPath(table), "the footprint library", uri->children()[1].text(),
                           path.parent_path(), libraries, {}, error)) {
      return false;
    }
  }
  return true;
}

// kicad-cli's STEP export reads every 3D model the board's footprints name
// and, with --subst-models, a STEP file beside a VRML one: each must be
// somewhere this thread's read rule allows, where it really is.
bool boardModelsReadable(const std::string& board, const KiCadLibraryFolders& libraries, std::string& error) {
  if (!readsRestricted()) return true;
  std::string text;
  if (!readKicadTextFile(board, text, error)) {
    error = "Cannot check the 3D models of '" + board + "': " + error;
    return false;
  }
  SexpTree tree;
  std::string parseError;
  if (!parseSexp(std::move(text), tree, parseError)) {
    error = "Cannot check the 3D models of '" + board + "': " + parseError;
    return false;
  }
  const fs::path projectDir = platform::pathFromUtf8(board).parent_path();
  std::vector<const SexpNode*> pending{&tree};
  while (!pending.empty()) {
    const SexpNode* node = pending.back();
    pending.pop_back();
    const SexpChildren children = node->children();
    if (children.size() >= 2 && sexpHead(*node) == "model" && !children[1].isList()) {
      if (!namedFileReadable(board, "the 3D model", children[1].text(), projectDir, libraries,
                             {".step", ".stp", ".STEP", ".STP"}, error)) {
        return false;
      }
      continue;
    }
    for (const SexpNode& child : children) {
      if (child.isList()) pending.push_back(&child);
    }
  }
  return true;
}

json runKiCadErc(const ToolContext& server, const json& arguments, std::int32_t timeoutMs) {
  std::string schematic, error;
  if (!firstPresentPath(arguments, {"schematic_path", "file_path", "path"}, schematic, error)) return failure(error);
  if (schematic.empty()) return failure("kicad_run_erc requires 'schematic_path'");

  if (kicadCliConfigured(server.options)) {
    // A missing input ends the call before anything is made or run.
    if (!pathExists(platform::pathFromUtf8(schematic))) return failure("KiCad file not found: " + schematic);
    if (!sheetsReadable(schematic, error)) return failure(error);
    const std::string report = schematic + ".erc.json";
    OutputFile place;
    bool refused = false;
    if (!openOutputFile(report, server.writeGuard(), place, refused, error))
      return failure(refused ? error : "Cannot write the ERC report: " + report);
    const platform::ScratchFolder scratch;
    if (!scratch.valid()) return failure("Cannot create a scratch folder for kicad-cli");
    const std::string staged = scratch.path() + "/" + kStagedReport;
    const ProcessResult run =
        runKiCadCli(server, {"sch", "erc", "--format", "json", "-o", staged, kicadCliPathArgument(schematic)},
                    timeoutMs, server.options.max_request_bytes);
    if (run.timedOut) return timedOutResult(run);
    json fallback{{"ok", run.exitCode == 0},     {"exit_code", run.exitCode},
                  {"truncated", run.truncated},  {"stdout_bytes", run.stdoutText.size()},
                  {"violations", json::array()}, {"violation_count", 0}};
    json result = reportFromRun(staged, run, std::move(fallback));
    keepReport(scratch, place, "erc", report, result);
    addCheckCounts(result, KiCadCheck::Erc);
    result["kicad_cli_ran"] = run.started;
    result["check"] = "kicad-cli";
    return result;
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
  const std::size_t errors = violations.size();  // every duplicate is an error
  return json{{"ok", true},
              {"schematic_path", schematic},
              {"violation_count", violations.size()},
              {"error_count", errors},
              {"warning_count", 0},
              {"violations", std::move(violations)},
              {"kicad_cli_ran", false},
              {"check", "built-in"}};
}

json runKiCadDrc(const ToolContext& server, const json& arguments, std::int32_t timeoutMs) {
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

  if (board.empty()) return failure("kicad_run_drc requires 'pcb_path'");
  // A missing input ends the call before anything is made or run.
  if (!pathExists(platform::pathFromUtf8(board))) return failure("KiCad file not found: " + board);

  if (kicadCliConfigured(server.options)) {
    if (!boardCompanionsReadable(board, true, schematicParity, KiCadLibraryFolders(server.options.kicad_binary_path),
                                 error))
      return failure(error);
    const std::string report = board + ".drc.json";
    OutputFile place;
    bool refused = false;
    if (!openOutputFile(report, server.writeGuard(), place, refused, error))
      return failure(refused ? error : "Cannot write the DRC report: " + report);
    const platform::ScratchFolder scratch;
    if (!scratch.valid()) return failure("Cannot create a scratch folder for kicad-cli");
    const std::string staged = scratch.path() + "/" + kStagedReport;
    std::vector<std::string> args{"pcb", "drc", "--format", "json"};
    if (schematicParity) args.emplace_back("--schematic-parity");
    args.insert(args.end(), {"-o", staged, kicadCliPathArgument(board)});
    const ProcessResult run = runKiCadCli(server, std::move(args), timeoutMs, server.options.max_request_bytes);
    if (run.timedOut) return timedOutResult(run);
    json audit = pcbConnectivityAudit(inspectBoardFile(board));
    json fallback{{"ok", run.exitCode == 0},     {"exit_code", run.exitCode},
                  {"truncated", run.truncated},  {"stdout_bytes", run.stdoutText.size()},
                  {"violations", json::array()}, {"unconnected_items", json::array()},
                  {"violation_count", 0}};
    json result = reportFromRun(staged, run, std::move(fallback));
    keepReport(scratch, place, "drc", report, result);
    addCheckCounts(result, KiCadCheck::Drc);
    result["connectivity_audit"] = std::move(audit);
    result["kicad_cli_ran"] = run.started;
    result["check"] = "kicad-cli";
    return result;
  }

  json inspection = inspectBoardFile(board);
  if (!isTrue(inspection)) return inspection;
  json audit = pcbConnectivityAudit(inspection);
  takeUnroutedNetsFromAudit(inspection, audit);
  json unrouted = json::array();
  if (const json* member = findMember(inspection, "unrouted_nets")) unrouted = *member;
  // Each unrouted net is an error, as kicad-cli counts its unconnected items.
  const std::size_t unconnected = jsonCount(unrouted);
  return json{{"ok", true},
              {"pcb_path", board},
              {"schematic_parity", schematicParity},
              {"violation_count", 0},
              {"unconnected_count", unconnected},
              {"error_count", unconnected},
              {"warning_count", 0},
              {"violations", json::array()},
              {"unconnected_items", std::move(unrouted)},
              {"connectivity_audit", std::move(audit)},
              {"kicad_cli_ran", false},
              {"check", "built-in"}};
}

json exportKiCadFabPack(const ToolContext& server, const json& arguments, std::int32_t timeoutMs) {
  std::string board, error;
  if (!firstPresentPath(arguments, {"pcb_path", "file_path"}, board, error)) return failure(error);
  std::string outputDir;
  if (!firstPresentPath(arguments, {"output_dir"}, outputDir, error)) return failure(error);
  if (outputDir.empty() && !board.empty())
    outputDir = platform::utf8FromPath(platform::pathFromUtf8(board).parent_path() / "fab");
  if (outputDir.empty()) return failure("kicad_export_fab_pack requires 'pcb_path' or 'output_dir'");

  const std::string gerberFile = joinedPath(outputDir, "F_Cu.gbr");
  const std::string drillFile = joinedPath(outputDir, "board.drl");
  const std::string bomFile = joinedPath(outputDir, "bom.csv");
  const std::string cplFile = joinedPath(outputDir, "cpl.csv");

  // The output folder, worked out or given, passes the sandbox and is checked
  // where it really is. Nothing is written, and no folder made, until the
  // board has been read and kicad-cli (when there is one) has succeeded: a
  // call that fails leaves the folder as it was.
  const platform::WriteGuard guard = server.writeGuard();
  if (!guard.allows(outputDir, error)) return failure(error);
  platform::CheckedFolder folder;
  std::error_code existsError;
  if (fs::exists(outputDir, existsError)) {
    if (!folder.open(outputDir, false, guard, error)) {
      return failure(folder.refused() ? error : "Failed to write fab file: " + gerberFile);
    }
    // Nothing of the pack is written over a file it did not make.
    for (const char* name : {"F_Cu.gbr", "board.drl", "bom.csv", "cpl.csv"}) {
      if (!fabPackMayReplace(folder, name)) {
        return failure(refuseOverwrite(joinedPath(outputDir, name), "not a file of kicad_export_fab_pack"));
      }
    }
  }

  // A board that cannot be read gives no pack: its BOM and placement files
  // would be empty and its Gerbers those of nothing.
  json description = json::object();
  if (!board.empty()) {
    description = inspectBoardFile(board);
    if (!isTrue(description)) {
      const json* why = findMember(description, "error");
      return failure("Cannot read the board '" + board + "': " +
                     (why != nullptr && why->is_string() ? why->get<std::string>() : std::string("unknown error")));
    }
  }

  // kicad-cli writes into scratch folders of our own; its Gerber and drill
  // files are then moved into the output folder. A run that fails ends the
  // call: its outputs are never mixed with placeholders or earlier files.
  const bool useCli = kicadCliConfigured(server.options) && !board.empty();
  if (useCli &&
      !boardCompanionsReadable(board, false, false, KiCadLibraryFolders(server.options.kicad_binary_path), error))
    return failure(error);
  std::optional<platform::ScratchFolder> gerberScratch, drillScratch, positionScratch;
  std::vector<std::string> gerberNames, drillNames;
  if (useCli) {
    gerberScratch.emplace();
    drillScratch.emplace();
    positionScratch.emplace();
  }
  if (useCli) {
    const platform::ScratchFolder& gerbers = *gerberScratch;
    const platform::ScratchFolder& drills = *drillScratch;
    const platform::ScratchFolder& positions = *positionScratch;
    if (!gerbers.valid() || !drills.valid() || !positions.valid()) {
      return failure("Cannot create a scratch folder for kicad-cli");
    }
    const std::string boardArg = kicadCliPathArgument(board);
    struct Export {
      const char* kind;
      std::vector<std::string> args;
      const platform::ScratchFolder* scratch;
      std::vector<std::string>* made;
    };
    // The placement file of this run is replaced by ours.
    const Export exports[] = {
        {"gerbers", {"pcb", "export", "gerbers", "-o", gerbers.path(), boardArg}, &gerbers, &gerberNames},
        {"drill", {"pcb", "export", "drill", "-o", drills.path(), boardArg}, &drills, &drillNames},
        {"pos", {"pcb", "export", "pos", "-o", positions.path() + "/cpl.csv", boardArg}, &positions, nullptr},
    };
    for (const Export& e : exports) {
      const ProcessResult run = runKiCadCli(server, e.args, timeoutMs, kKiCadExportOutputCap);
      std::string why;
      if (!run.started) {
        why = run.error.empty() ? std::string("kicad-cli could not be started") : run.error;
      } else if (run.timedOut) {
        why = run.error;
      } else if (run.exitCode != 0) {
        why = "kicad-cli exited with code " + std::to_string(run.exitCode);
      } else if (e.made != nullptr) {
        *e.made = producedFiles(*e.scratch);
        if (e.made->empty()) why = "kicad-cli wrote no files";
      }
      if (!why.empty()) {
        json result = failure("kicad-cli pcb export " + std::string(e.kind) + " failed: " + why);
        result["kicad_cli_ran"] = run.started;
        if (run.timedOut) result["timed_out"] = true;
        return result;
      }
    }
  }

  if (!folder.valid() && !folder.open(outputDir, true, guard, error)) {
    return failure(folder.refused() ? error : "Failed to write fab file: " + gerberFile);
  }
  for (const char* name : {"F_Cu.gbr", "board.drl", "bom.csv", "cpl.csv"}) {
    if (!fabPackMayReplace(folder, name)) {
      return failure(refuseOverwrite(joinedPath(outputDir, name), "not a file of kicad_export_fab_pack"));
    }
  }
  for (const auto* names : {&gerberNames, &drillNames}) {
    for (const std::string& name : *names) {
      if (name == "bom.csv" || name == "cpl.csv" || !fabPackMayReplace(folder, name))
        return failure(refuseOverwrite(joinedPath(outputDir, name.c_str()), "not a file of kicad_export_fab_pack"));
    }
  }

  // Placeholders never sit beside the real files of an earlier kicad-cli run.
  if (!useCli) {
    if (const std::string real = earlierKiCadCliOutput(folder); !real.empty()) {
      return failure("Refusing to write placeholder Gerber and drill files into '" + outputDir +
                     "': it holds kicad-cli's output of an earlier run (" + real +
                     "); run with kicad-cli or choose another output_dir");
    }
  }

  // Every name the pack writes is noted first, with the file it replaces kept
  // under a second name (a link, nothing copied): a pack that fails part way
  // (a full disk) removes what it wrote and puts back what was there.
  PackUndo undo(folder);
  std::vector<std::string> realGerbers, realDrills;
  if (useCli) {
    auto moveIn = [&](const platform::ScratchFolder& scratch, const std::vector<std::string>& names,
                      std::vector<std::string>& paths) {
      for (const std::string& name : names) {
        std::string reason;
        if (!undo.note(name) || !folder.moveFrom(scratch.folder(), name, name, reason)) {
          if (error.empty()) error = "Failed to write fab file: " + joinedPath(outputDir, name.c_str());
          continue;
        }
        paths.push_back(joinedPath(outputDir, name.c_str()));
      }
    };
    moveIn(*gerberScratch, gerberNames, realGerbers);
    moveIn(*drillScratch, drillNames, realDrills);
  }

  std::string bom(kBomHeader);
  std::string cpl(kCplHeader);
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
  std::string& writeError = error;
  auto write = [&](const std::string& path, std::string_view text) {
    std::string reason;
    const std::string name = platform::utf8FromPath(platform::pathFromUtf8(path).filename());
    if ((!undo.note(name) || !folder.replace(name, text, folder.modeOf(name, kNewFileMode), reason)) &&
        writeError.empty())
      writeError = "Failed to write fab file: " + path;
  };
  json files = json::array();
  std::string gerberMember = gerberFile, drillMember = drillFile;
  if (!useCli) {
    write(gerberFile, kPlaceholderGerberText);
    placeholders.push_back(gerberFile);
    files.push_back(gerberFile);
  } else {
    // The Gerber job file names every layer; it stands for the set.
    auto job = std::find_if(realGerbers.begin(), realGerbers.end(),
                            [](const std::string& p) { return platform::pathFromUtf8(p).extension() == ".gbrjob"; });
    if (!realGerbers.empty()) gerberMember = job != realGerbers.end() ? *job : realGerbers.front();
    for (const std::string& path : realGerbers) files.push_back(path);
  }
  if (!useCli) {
    write(drillFile, kPlaceholderDrillText);
    placeholders.push_back(drillFile);
    files.push_back(drillFile);
  } else {
    auto drl = std::find_if(realDrills.begin(), realDrills.end(),
                            [](const std::string& p) { return platform::pathFromUtf8(p).extension() == ".drl"; });
    if (!realDrills.empty()) drillMember = drl != realDrills.end() ? *drl : realDrills.front();
    for (const std::string& path : realDrills) files.push_back(path);
  }
  write(bomFile, bom);
  write(cplFile, cpl);
  files.push_back(bomFile);
  files.push_back(cplFile);

  if (!writeError.empty()) {
    undo.rollBack();
    json result = failure(writeError);
    result["kicad_cli_ran"] = useCli;
    return result;
  }
  undo.commit();
  // Our placeholders of an earlier run must not sit beside real files.
  if (useCli) {
    if (headOf(folder, "F_Cu.gbr") == kPlaceholderGerberText &&
        std::find(gerberNames.begin(), gerberNames.end(), "F_Cu.gbr") == gerberNames.end())
      folder.remove("F_Cu.gbr");
    if (headOf(folder, "board.drl") == kPlaceholderDrillText &&
        std::find(drillNames.begin(), drillNames.end(), "board.drl") == drillNames.end())
      folder.remove("board.drl");
  }

  json result{{"ok", writeError.empty()},  {"output_dir", outputDir}, {"gerber_file", gerberMember},
              {"drill_file", drillMember}, {"bom_file", bomFile},     {"cpl_file", cplFile},
              {"files", std::move(files)}, {"kicad_cli_ran", useCli}, {"placeholder_files", std::move(placeholders)}};
  if (!writeError.empty()) result["error"] = writeError;
  return result;
}

json exportKiCadStep(const ToolContext& server, const json& arguments, std::int32_t timeoutMs) {
  std::string board, output, error;
  if (!firstPresentPath(arguments, {"pcb_path", "file_path"}, board, error)) return failure(error);
  if (!firstPresentPath(arguments, {"output_path", "output_file"}, output, error)) return failure(error);
  if (output.empty() && !board.empty())
    output = platform::utf8FromPath(platform::pathFromUtf8(board).replace_extension(".step"));
  if (output.empty()) return failure("kicad_export_step requires 'pcb_path' or 'output_path'");
  if (!board.empty() && platform::sameLocation(output, board)) {
    return failure(refuseOverwrite(output, "it is the board being exported"));
  }
  // kicad-cli reads the models the board names; nothing is written while one
  // of them is out of bounds.
  if (kicadCliConfigured(server.options) && !board.empty() &&
      (!boardCompanionsReadable(board, false, false, KiCadLibraryFolders(server.options.kicad_binary_path), error) ||
       !boardModelsReadable(board, KiCadLibraryFolders(server.options.kicad_binary_path), error))) {
    return failure(error);
  }
  auto writeFailure = [&] {
    return json{{"ok", false},
                {"error", "Failed to write STEP file: " + output},
                {"pcb_path", board},
                {"output_path", output},
                {"kicad_cli_ran", false},
                {"placeholder_files", json::array()}};
  };
  OutputFile place;
  bool refused = false;
  if (!openOutputFile(output, server.writeGuard(), place, refused, error)) {
    return refused ? failure(error) : writeFailure();
  }
  const platform::CheckedFolder& folder = place.folder;
  const bool present = folder.entry(place.name) != platform::CheckedFolder::Entry::Missing;
  // Only a STEP file (ours or kicad-cli's) is ever replaced.
  const bool isStep = folder.entry(place.name) == platform::CheckedFolder::Entry::File &&
                      headOf(folder, place.name).rfind(kStepMagic, 0) == 0;

  // Only a STEP file is ever replaced; with or without kicad-cli, anything
  // else at the output path is refused rather than answered as exported.
  if (present && !isStep) return failure(refuseOverwrite(output, "not a STEP file"));

  bool cliRan = false;
  bool cliProduced = false;
  if (kicadCliConfigured(server.options) && !board.empty()) {
    const platform::ScratchFolder scratch;
    if (!scratch.valid()) return failure("Cannot create a scratch folder for kicad-cli");
    const ProcessResult run = runKiCadCli(server,
                                          {"pcb", "export", "step", "--subst-models", "-o",
                                           scratch.path() + "/" + place.name, kicadCliPathArgument(board)},
                                          timeoutMs, kKiCadExportOutputCap);
    cliRan = run.started;
    std::string reason;
    cliProduced = runSucceeded(run) && scratch.folder().entry(place.name) == platform::CheckedFolder::Entry::File &&
                  folder.moveFrom(scratch.folder(), place.name, place.name, reason);
  }

  // Without kicad-cli an existing STEP file stays; after a failed run the
  // earlier model is replaced, so that it is not taken for this run's.
  json placeholders = json::array();
  if (cliRan ? !cliProduced : !present) {
    std::string reason;
    if (!folder.replace(place.name, placeholderStepText(place.name), folder.modeOf(place.name, kNewFileMode), reason)) {
      json result = writeFailure();
      result["kicad_cli_ran"] = cliRan;
      return result;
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
