/*
 * Finds the KiCad and FreeCAD command-line programs and describes them, like the EasyEDA bridge,
 * as ToolInfo values. A detector takes an explicit path or else lets searchCandidates try fixed
 * places, install folders and PATH; fillPathAndVersion then probes the program for its version, or
 * names the built-in engine when there is none. System access runs through the functions in
 * DiscoveryEnvironment, so the same logic works on the real system, on a substitute or, in the
 * locate functions, without starting a program.
 */
#include "core/discovery.h"

#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "common/version.h"
#include "platform/env.h"

namespace tesvo {

namespace {

constexpr int kProbeTimeoutMs = 5000;
constexpr std::size_t kProbeOutputCap = 4194304;

// These stand in ToolInfo::path where a program's path would, when no program was found or, for
// EasyEDA, no path was given.
const std::string kKiCadBuiltin = "builtin:KiCadSchematicEditor";
const std::string kFreeCadBuiltin = "builtin:FreeCadRoboticsEngine";
const std::string kEasyEdaBuiltin = "builtin:EasyEdaConverter";

std::string kiCadFallbackVersion() { return std::string("KiCad-8-SExp-Engine-") + kAppVersion; }
std::string freeCadFallbackVersion() { return std::string("FreeCAD-Robotics-") + kAppVersion; }

std::string joinPath(const std::string& base, const std::string& name, char sep) {
  if (base.empty()) return name;
  if (base.back() == sep) return base + name;
  return base + sep + name;
}

bool hasDriveLetter(const std::string& path) {
  return path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':';
}

// An empty variable counts as unset; otherwise an empty LOCALAPPDATA would give the relative root
// "Programs".
std::optional<std::string> nonEmptyEnv(const DiscoveryEnvironment& sys, const char* name) {
  auto value = sys.env(name);
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// Candidate search shared by both detectors: fixed candidates, then for every
// search root that is a folder, the entries it lists (filtered by
// acceptEntry), each contributing the executable names under its "bin".
std::string searchCandidates(const DiscoveryEnvironment& sys, const std::vector<std::string>& fixed,
                             const std::vector<std::string>& roots, bool (*acceptEntry)(const std::string&),
                             const std::vector<std::string>& binNames, const std::vector<std::string>& pathNames) {
  std::vector<std::string> candidates;
  // Off Windows a name like "C:\x" is an ordinary relative file name, so such entries are left out
  // rather than looked up in the working directory.
  for (const auto& c : fixed)
    if (sys.driveLetterPaths || !hasDriveLetter(c)) candidates.push_back(c);
  for (const auto& root : roots) {
    if (!sys.driveLetterPaths && hasDriveLetter(root)) continue;
    if (!sys.isDirectory(root)) continue;
    for (const auto& entry : sys.listDirectory(root)) {
      if (!acceptEntry(entry)) continue;
      const std::string folder = joinPath(root, entry, sys.pathSeparator);
      if (!sys.isDirectory(folder)) continue;
      for (const auto& bin : binNames)
        candidates.push_back(joinPath(joinPath(folder, "bin", sys.pathSeparator), bin, sys.pathSeparator));
    }
  }
  // The first hit wins, in the order the list was built, so fixed places go before listed folders
  // and PATH is asked last.
  for (const auto& c : candidates)
    if (sys.exists(c)) return c;
  return findOnPath(sys, pathNames);
}

bool anyEntry(const std::string&) { return true; }
// The FreeCAD roots are general program folders, so unrelated entries are dropped by name; the
// KiCad roots are KiCad's own folders and take any entry.
bool freeCadEntry(const std::string& name) { return startsWith(name, "FreeCAD"); }

// Runs "<candidate> --version"; the version line on success, nullopt (and
// the reason) otherwise. `shortFlag`, when given, is tried once more after a
// program that started and ended by itself refused "--version": Debian's
// freecadcmd 0.20 hands "--version" to its Python interpreter, which prints
// Python's version and crashes, while "-v" (FreeCAD's own short form of the
// same option) answers. The reason stays the one "--version" gave.
std::optional<std::string> probeVersion(const DiscoveryEnvironment& sys, const std::string& candidate,
                                        const char* emptyVersion, const char* shortFlag, std::string& reason) {
  if (!sys.exists(candidate)) return std::nullopt;
  ProcessResult r = sys.run(candidate, {"--version"}, kProbeTimeoutMs, kProbeOutputCap);
  // A timed-out program is not tried again, which bounds the wait.
  if (r.started && !r.timedOut && r.exitCode != 0 && shortFlag != nullptr) {
    ProcessResult retry = sys.run(candidate, {shortFlag}, kProbeTimeoutMs, kProbeOutputCap);
    // r is replaced only by a successful retry, so a failed one leaves the first result for the
    // reason.
    if (retry.started && retry.exitCode == 0) r = std::move(retry);
  }
  if (!r.started || r.exitCode != 0) {
    reason = probeFailureReason(r);
    return std::nullopt;
  }
  // stderr is read when stdout is wholly empty. When the chosen text has no line with content, the
  // run still counts as a success and emptyVersion is returned.
  std::string line = firstNonEmptyLine(r.stdoutText.empty() ? r.stderrText : r.stdoutText);
  return line.empty() ? std::string(emptyVersion) : line;
}

// Path and version of a tool: the built-in engine when no candidate was found,
// else the candidate with its probed version line or the fallback text.
void fillPathAndVersion(const DiscoveryEnvironment& sys, const std::string& candidate, const std::string& builtinPath,
                        const char* emptyVersion, const char* shortFlag, const std::string& fallbackVersion,
                        ToolInfo& info) {
  if (candidate.empty()) {
    info.path = builtinPath;
    info.version = fallbackVersion;
    return;
  }
  info.path = candidate;
  // path keeps the candidate even when the probe fails; a failed run shows in unusableReason next
  // to the fallback version.
  info.version = probeVersion(sys, candidate, emptyVersion, shortFlag, info.unusableReason).value_or(fallbackVersion);
}

}  // namespace

// The order of the tests matters: a program that never started or ran out of time is named as
// such, whatever exit code the result carries.
std::string probeFailureReason(const ProcessResult& result) {
  if (!result.started) return "could not be started";
  if (result.timedOut) return "timed out after " + std::to_string(kProbeTimeoutMs) + " ms";
  // The runner reports a child ended by a signal as 128 + the signal number.
  if (result.exitCode > 128 && result.exitCode < 128 + 65) {
    // Code 139 gives signal 11; 193 and above lie outside the signals 1 to 64 and read as plain
    // exit codes.
    return "crashed (signal " + std::to_string(result.exitCode - 128) + ")";
  }
  return "exited with code " + std::to_string(result.exitCode);
}

namespace {

// Paths are UTF-8 text here; std::filesystem reads a plain narrow string in
// the ANSI code page on Windows, so they go through char8_t both ways.
std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

// Binds the functions to the real file system, environment and process runner. The file checks use
// the error_code overloads, so a path that cannot be examined answers false instead of throwing.
DiscoveryEnvironment systemDiscoveryEnvironment() {
  namespace fs = std::filesystem;
  DiscoveryEnvironment sys;
  sys.env = [](const std::string& name) { return platform::getEnv(name); };
  sys.exists = [](const std::string& p) {
    std::error_code ec;
    return fs::exists(utf8Path(p), ec);
  };
  sys.isRegularFile = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(utf8Path(p), ec);
  };
  sys.isDirectory = [](const std::string& p) {
    std::error_code ec;
    return fs::is_directory(utf8Path(p), ec);
  };
  sys.listDirectory = [](const std::string& p) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened yields an empty list, and a failure midway keeps the names
    // read so far.
    for (fs::directory_iterator it(utf8Path(p), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(utf8Text(it->path().filename()));
    return names;
  };
  sys.run = [](const std::string& exe, const std::vector<std::string>& args, int timeoutMs, std::size_t cap) {
    return runProcess(exe, args, timeoutMs, cap, std::string());
  };
  sys.pathSeparator = platform::kPathSeparator;
  sys.listSeparator = platform::kPathListSeparator;
#ifdef _WIN32
  sys.driveLetterPaths = true;
#else
  sys.driveLetterPaths = false;
#endif
  return sys;
}

// Nothing is looked up or run: a given path is taken unchecked and the version is built from the
// application's own.
ToolInfo describeEasyEdaBridge(const std::string& easyedaPath) {
  ToolInfo info;
  info.name = "easyeda";
  info.available = true;
  info.path = easyedaPath.empty() ? kEasyEdaBuiltin : easyedaPath;
  info.version = std::string("EasyEDA-Pro-Bridge-") + kAppVersion;
  return info;
}

// Directories passed in win over the environment variables. available is set at once because the
// built-in engine stands in when no program is found.
ToolInfo detectKiCadCli(const DiscoveryEnvironment& sys, const std::string& explicitPath, const std::string& symbolDir,
                        const std::string& footprintDir) {
  ToolInfo info;
  info.name = "kicad";
  info.available = true;
  info.symbolDir = symbolDir;
  info.footprintDir = footprintDir;
  if (info.symbolDir.empty())
    if (auto v = sys.env("KICAD8_SYMBOL_DIR")) info.symbolDir = *v;
  if (info.footprintDir.empty())
    if (auto v = sys.env("KICAD8_FOOTPRINT_DIR")) info.footprintDir = *v;

  // A given path skips the search entirely, even if nothing exists there.
  std::string candidate = explicitPath;
  if (candidate.empty()) {
    std::vector<std::string> roots = {"C:\\Program Files\\KiCad"};
    if (auto local = nonEmptyEnv(sys, "LOCALAPPDATA"))
      roots.push_back(joinPath(joinPath(*local, "Programs", sys.pathSeparator), "KiCad", sys.pathSeparator));
    candidate = searchCandidates(
        sys,
        {"C:\\Program Files\\KiCad\\10.0\\bin\\kicad-cli.exe", "C:\\Program Files\\KiCad\\9.0\\bin\\kicad-cli.exe",
         "C:\\Program Files\\KiCad\\8.0\\bin\\kicad-cli.exe", "/usr/bin/kicad-cli", "/usr/local/bin/kicad-cli"},
        roots, anyEntry, {"kicad-cli.exe"}, {"kicad-cli", "kicad-cli.exe"});
  }
  // The nullptr means that no second flag is tried for KiCad; "8.0" is used when the probe
  // succeeds without printing a line.
  fillPathAndVersion(sys, candidate, kKiCadBuiltin, "8.0", nullptr, kiCadFallbackVersion(), info);
  return info;
}

ToolInfo detectFreeCadCmd(const DiscoveryEnvironment& sys, const std::string& explicitPath) {
  ToolInfo info;
  info.name = "freecad";
  info.available = true;

  std::string candidate = explicitPath;
  if (candidate.empty()) {
    std::vector<std::string> roots = {"C:\\Program Files"};
    if (auto local = nonEmptyEnv(sys, "LOCALAPPDATA")) roots.push_back(joinPath(*local, "Programs", sys.pathSeparator));
    candidate = searchCandidates(
        sys,
        {"C:\\Program Files\\FreeCAD 1.1\\bin\\FreeCADCmd.exe", "C:\\Program Files\\FreeCAD 1.1\\bin\\freecadcmd.exe",
         "C:\\Program Files\\FreeCAD 1.0\\bin\\FreeCADCmd.exe", "C:\\Program Files\\FreeCAD 0.21\\bin\\FreeCADCmd.exe",
         "/usr/bin/FreeCADCmd", "/usr/bin/freecadcmd", "/usr/local/bin/FreeCADCmd"},
        roots, freeCadEntry, {"FreeCADCmd.exe", "freecadcmd.exe"}, {"FreeCADCmd", "freecadcmd", "FreeCADCmd.exe"});
  }
  fillPathAndVersion(sys, candidate, kFreeCadBuiltin, "1.0", "-v", freeCadFallbackVersion(), info);
  return info;
}

// Folders are tried in PATH order and names in list order within each folder, so an earlier folder
// beats an earlier name. An unset PATH gives an empty result.
std::string findOnPath(const DiscoveryEnvironment& sys, const std::vector<std::string>& names) {
  auto path = sys.env("PATH");
  if (!path) return {};
  for (const auto& dir : splitString(*path, sys.listSeparator)) {
    // An empty entry would make joinPath return the bare name, which would then be looked up in
    // the working directory.
    if (dir.empty()) continue;
    for (const auto& name : names) {
      std::string full = joinPath(dir, name, sys.pathSeparator);
      // Asks for a regular file, so that a folder of the same name is passed over.
      if (sys.isRegularFile(full)) return full;
    }
  }
  return {};
}

ToolInfo detectKiCadCli(const std::string& explicitPath, const std::string& symbolDir,
                        const std::string& footprintDir) {
  return detectKiCadCli(systemDiscoveryEnvironment(), explicitPath, symbolDir, footprintDir);
}

ToolInfo detectFreeCadCmd(const std::string& explicitPath) {
  return detectFreeCadCmd(systemDiscoveryEnvironment(), explicitPath);
}

namespace {

DiscoveryEnvironment environmentWithoutPrograms() {
  DiscoveryEnvironment sys = systemDiscoveryEnvironment();
  // Takes the place of the process runner: the detectors still search the file system, but the
  // probe gets a default result and nothing is started.
  sys.run = [](const std::string&, const std::vector<std::string>&, int, std::size_t) { return ProcessResult{}; };
  return sys;
}

// The reason would describe the replaced runner and not the program, so it is removed.
ToolInfo withoutProbeReason(ToolInfo info) {
  info.unusableReason.clear();
  return info;
}

}  // namespace

ToolInfo locateKiCadCli(const std::string& explicitPath, const std::string& symbolDir,
                        const std::string& footprintDir) {
  return withoutProbeReason(detectKiCadCli(environmentWithoutPrograms(), explicitPath, symbolDir, footprintDir));
}

ToolInfo locateFreeCadCmd(const std::string& explicitPath) {
  return withoutProbeReason(detectFreeCadCmd(environmentWithoutPrograms(), explicitPath));
}

std::string findOnPath(const std::vector<std::string>& names) {
  return findOnPath(systemDiscoveryEnvironment(), names);
}

std::string firstNonEmptyLine(const std::string& text) {
  std::size_t start = 0;
  // start may equal the size, after a final line break; substr accepts that and yields an empty
  // line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    // Trailing spaces and line ends are gone by now, while leading spaces stay: "\r\n KiCad 8
    // \r\n" gives " KiCad 8".
    if (!line.empty()) return line;
    if (end == text.size()) break;
    start = end + 1;
  }
  return {};
}

}  // namespace tesvo
