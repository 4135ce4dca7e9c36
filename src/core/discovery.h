#pragma once

// Discovery of the external EDA/CAD tools: kicad-cli, FreeCADCmd and the
// EasyEDA Pro bridge. Never fails: a tool that is not found is described by
// the built-in engine that stands in for it.

#include <functional>
#include <string>
#include <vector>

#include "core/process_runner.h"
#include "core/settings.h"

namespace tesvo {

struct ToolInfo {
  std::string name;
  bool available = false;
  std::string path;
  std::string version;
  std::string symbolDir;
  std::string footprintDir;
  // Why a found program was not usable ("--version" did not start, crashed,
  // timed out or failed); empty when it was, or when nothing was found.
  std::string unusableReason;
};

// The reason text for a failed "--version" probe: "could not be started",
// "crashed (signal N)", "timed out after N ms" or "exited with code N".
std::string probeFailureReason(const ProcessResult& result);

// What discovery reads of the outside world, so the Windows search order can be
// exercised on any system.
struct DiscoveryEnvironment {
  EnvLookup env;
  std::function<bool(const std::string&)> exists;  // any kind of file
  std::function<bool(const std::string&)> isRegularFile;
  std::function<bool(const std::string&)> isDirectory;
  std::function<std::vector<std::string>(const std::string&)> listDirectory;  // entry names, listing order
  std::function<ProcessResult(const std::string& exe, const std::vector<std::string>& args, int timeoutMs,
                              std::size_t maxOutputBytes)>
      run;
  char pathSeparator = '/';
  char listSeparator = ':';
  // false: candidates and search roots that begin with a drive letter are skipped.
  bool driveLetterPaths = false;
};

// The real system with this platform's separators.
DiscoveryEnvironment systemDiscoveryEnvironment();

ToolInfo describeEasyEdaBridge(const std::string& easyedaPath);
ToolInfo detectKiCadCli(const std::string& explicitPath, const std::string& symbolDir, const std::string& footprintDir);
ToolInfo detectFreeCadCmd(const std::string& explicitPath);
// What detection gives while its version probe has not answered: the same
// search, with the version the detection falls back to. Runs no program.
ToolInfo locateKiCadCli(const std::string& explicitPath, const std::string& symbolDir, const std::string& footprintDir);
ToolInfo locateFreeCadCmd(const std::string& explicitPath);
std::string findOnPath(const std::vector<std::string>& names);

ToolInfo detectKiCadCli(const DiscoveryEnvironment& sys, const std::string& explicitPath, const std::string& symbolDir,
                        const std::string& footprintDir);
ToolInfo detectFreeCadCmd(const DiscoveryEnvironment& sys, const std::string& explicitPath);
std::string findOnPath(const DiscoveryEnvironment& sys, const std::vector<std::string>& names);

// The first line that is not empty once trailing CR, LF and spaces are removed.
std::string firstNonEmptyLine(const std::string& text);

}  // namespace tesvo
