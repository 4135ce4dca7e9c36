#pragma once

// The two passes over the command line, the usage text and the console lines
// of the process entry, as pure functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace tesvo {

// Pass 1: help, version, settings path, export path and deploy directory.
struct FirstPassResult {
  bool showUsage = false;
  bool showVersion = false;  // --version came first
  std::string settingsPath;
  std::string exportPath;
  std::string deployDirectory;
};

// args holds the whole argument vector, program name first.
FirstPassResult runFirstPass(const std::vector<std::string>& args, const std::string& defaultSettingsPath);

// Pass 2: overrides of the settings record, the connect target and the mode flags.
// A usage error leaves ok false with the line that names it: "Unknown
// argument: X", "--port needs a value", or the option and its bad value.
struct SecondPassResult {
  bool ok = true;
  std::string unknownArgument;  // set for an unknown argument
  std::string errorLine;        // set when ok is false
  std::string connectTarget;
  bool headless = false;
  bool gui = false;
};

SecondPassResult runSecondPass(const std::vector<std::string>& args, EdaBridgeSettings& settings);

// A port written wholly in decimal digits with a value from 0 to 65535;
// nullopt for anything else (signs, spaces, other characters, empty text).
std::optional<std::int32_t> parsePortValue(std::string_view text);

// The relay port that the export and deploy modes stamp into the plugins: the
// last --plugin-port given, else settingsPort. A bad value is a usage error
// (ok false, errorLine as pass 2 words it).
struct RelayPortChoice {
  bool ok = true;
  std::int32_t port = 0;
  std::string errorLine;
};
RelayPortChoice relayPortFromArguments(const std::vector<std::string>& args, std::int32_t settingsPort);

struct GatewayTarget {
  std::string host;
  std::int32_t port = 0;
};

// "host:port" split at the last ':'; a text without ':' is the host with
// defaultPort. nullopt when the text after the ':' is not a port.
std::optional<GatewayTarget> splitConnectTarget(const std::string& target, std::int32_t defaultPort);

// The usage text for Windows or for the other systems (file names, folders).
std::string usageText(const std::string& programName, bool windows);
// For the system this program was built for.
std::string usageText(const std::string& programName);

// "tesvo " and the version.
std::string versionText();

// What the lines after "[tesvo] Listening on ..." report.
struct StartupFacts {
  bool loopbackForLackOfSecret = false;  // chooseListenHost set the configured address aside
  bool secretSet = false;
  std::string allowedRoot;
  std::string kicadConfigured;         // the kicad-cli the tools run (kicad_binary_path)
  bool kicadConfiguredExists = false;  // ... and it exists
  std::string kicadFound;              // what discovery found, empty when nothing
  std::string freecadFound;            // the FreeCAD command discovery found, empty when nothing
  bool headless = true;
  bool windows = false;
};

// The start-up lines that follow the listening line, one per fact, each
// beginning "[tesvo] ". The secret itself is never among them.
std::vector<std::string> startupLines(const StartupFacts& facts);

// The tray window's screen is missing: DISPLAY and WAYLAND_DISPLAY are unset.
inline constexpr const char* kNoDisplayLine =
    "[tesvo] No display for the tray window (DISPLAY and WAYLAND_DISPLAY are not set): run with --headless";

// Why the tray window has no screen to show on, as the line printed before
// the program ends (exit 1, before anything is written); nullopt when it has
// one. On Windows it always has. Elsewhere: QT_QPA_PLATFORM chooses Qt's
// platform (offscreen, for instance), or WAYLAND_DISPLAY names a compositor,
// or DISPLAY names an X server, which, when it is on this machine, must answer
// (xServerUp, given its display number).
std::optional<std::string> trayDisplayProblem(const EnvLookup& env, bool windows,
                                              const std::function<bool(int displayNumber)>& xServerUp);

// The display number of a DISPLAY value that names an X server on this
// machine (":0", ":1.0", "unix:2"); nullopt for another host or another form.
std::optional<int> localDisplayNumber(std::string_view display);

// Path of the automatically exported extension archive: the settings file's
// folder joined with "tesvo-easyeda-bridge.eext" (the current folder when the
// settings path has no folder part).
std::string autoExportPath(const std::string& settingsPath, char separator);

}  // namespace tesvo
