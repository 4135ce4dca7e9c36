/*
 * Turns the argument list into settings and actions, and builds the text the program shows about
 * them. runFirstPass finds the settings path and the actions that end the program early;
 * runSecondPass then writes the remaining options over settings the caller has already filled, so
 * the order decides which value wins. Port checks go through parsePortValue, which
 * relayPortFromArguments and splitConnectTarget share. Nothing here prints, exits or reads the
 * environment: results and error lines are returned, and outside facts come in as parameters or
 * callbacks.
 */
#include "app/command_line.h"

#include <limits>
#include <utility>

#include "common/version.h"
#include "core/server_options.h"

namespace tesvo {

FirstPassResult runFirstPass(const std::vector<std::string>& args, const std::string& defaultSettingsPath) {
  FirstPassResult r;
  r.settingsPath = defaultSettingsPath;
  const std::size_t n = args.size();
  // Index 0 is the program name. Arguments this pass doesn't know are stepped over without an
  // error, because runSecondPass reports them.
  for (std::size_t i = 1; i < n;) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      r.showUsage = true;
      return r;
    }
    if (a == "--version") {
      r.showVersion = true;
      return r;
    }
    // One pointer serves the three path options, so storing the value and skipping it are written
    // once. A repeated option overwrites the earlier value.
    std::string* target = nullptr;
    if (a == "--config") target = &r.settingsPath;
    if (a == "--export-eext") target = &r.exportPath;
    if (a == "--deploy-plugins") target = &r.deployDirectory;
    // An option in last place has no value to take; it is passed over here and runSecondPass
    // answers with "needs a value".
    if (target != nullptr && i + 1 < n) {
      *target = args[i + 1];
      i += 2;
    } else {
      i += 1;
    }
  }
  return r;
}

namespace {

// Every option that takes a value; given last, it "needs a value". The
// export and deploy options reach pass 2 only with an empty value.
bool takesValue(const std::string& option) {
  // Names must match exactly, so "--port=3892" isn't taken as --port and ends up as an unknown
  // argument.
  for (const char* name : {"--config", "--listen-host", "--port", "--plugin-port", "--connect", "--secret",
                           "--allowed-root", "--kicad-bin", "--freecad-bin", "--export-eext", "--deploy-plugins"}) {
    if (option == name) return true;
  }
  return false;
}

SecondPassResult usageError(std::string line) {
  SecondPassResult r;
  r.ok = false;
  r.errorLine = std::move(line);
  return r;
}

std::string badPortLine(const std::string& option, const std::string& value) {
  return option + " needs a whole number from 0 to 65535, not \"" + value + "\"";
}

}  // namespace

// Starts from the port in the settings and lets --plugin-port replace it, ignoring all other
// arguments. With the option given twice the last value wins, but a bad value ends the scan even
// if a good one follows.
RelayPortChoice relayPortFromArguments(const std::vector<std::string>& args, std::int32_t settingsPort) {
  RelayPortChoice r;
  r.port = settingsPort;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--plugin-port") continue;
    if (i + 1 == args.size()) {
      r.ok = false;
      r.errorLine = "--plugin-port needs a value";
      return r;
    }
    // Moving i onto the value keeps the loop from reading it as an option on the next round.
    const std::string& value = args[++i];
    const std::optional<std::int32_t> port = parsePortValue(value);
    if (!port) {
      r.ok = false;
      r.errorLine = badPortLine("--plugin-port", value);
      return r;
    }
    r.port = *port;
  }
  return r;
}

// Options are applied to settings as they are read, so after an error the ones before it have
// already been written. A caller that gets a failed result must not treat settings as unchanged.
SecondPassResult runSecondPass(const std::vector<std::string>& args, EdaBridgeSettings& settings) {
  SecondPassResult r;
  const std::size_t n = args.size();
  for (std::size_t k = 1; k < n;) {
    const std::string& a = args[k];
    const bool hasValue = k + 1 < n;
    // The test for a missing value comes first, so args[k + 1] below is always within range. An
    // empty export path, as in --export-eext "", is reported here as well.
    if (a == "--export-eext" || a == "--deploy-plugins" || (takesValue(a) && !hasValue)) {
      return usageError(a + " needs a value");
    }
    if (takesValue(a)) {
      const std::string& v = args[k + 1];
      if (a == "--listen-host") {
        settings.listen_host = v;
      } else if (a == "--port" || a == "--plugin-port") {
        const std::optional<std::int32_t> port = parsePortValue(v);
        if (!port) return usageError(badPortLine(a, v));
        (a == "--port" ? settings.rpc_port : settings.plugin_port) = *port;
      } else if (a == "--connect") {
        // The split is only a check at this point: its result is dropped, the target is kept as
        // typed, and settings.gateway_port serves as the default without being changed.
        if (!splitConnectTarget(v, settings.gateway_port)) {
          return usageError("--connect needs host or host:port with a port from 0 to 65535, not \"" + v + "\"");
        }
        r.connectTarget = v;
      } else if (a == "--secret") {
        settings.auth_secret = v;
      } else if (a == "--allowed-root") {
        settings.allowed_root = v;
      } else if (a == "--kicad-bin") {
        settings.kicad_binary_path = v;
      } else if (a == "--freecad-bin") {
        settings.freecad_binary_path = v;
      }  // --config: read by pass 1
      k += 2;
      continue;
    }
    if (a == "--headless") {
      r.headless = true;
      k += 1;
      continue;
    }
    if (a == "--gui") {
      r.gui = true;
      k += 1;
      continue;
    }
    SecondPassResult unknown = usageError("Unknown argument: " + a);
    // The bare argument is kept beside the message, so the caller needn't cut it out of the text.
    unknown.unknownArgument = a;
    return unknown;
  }
  return r;
}

std::optional<std::int32_t> parsePortValue(std::string_view text) {
  // Five digits at most keep the sum at or below 99999, so it can't overflow before the range
  // test. "65535" passes, "65536" fails that test, "00080" gives 80, and "-1" or " 80" fails on
  // its first character.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

std::optional<GatewayTarget> splitConnectTarget(const std::string& target, std::int32_t defaultPort) {
  GatewayTarget t;
  // "host:3885" gives host and 3885, while "host" alone takes defaultPort. "host:" fails, because
  // an empty port text is refused rather than replaced by the default.
  auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    t.host = target;
    t.port = defaultPort;
    return t;
  }
  t.host = target.substr(0, colon);
  const std::optional<std::int32_t> port = parsePortValue(std::string_view(target).substr(colon + 1));
  if (!port) return std::nullopt;
  t.port = *port;
  return t;
}

// The platform is a parameter, so either text can be produced on any system; the overload below
// picks the one for the current build.
std::string usageText(const std::string& programName, bool windows) {
  const std::string settingsFile = windows ? "%APPDATA%\\tesvo\\settings.json" : "~/.config/tesvo/settings.json";
  const std::string dataFolder = windows ? "%APPDATA%" : "~/.local/share";
  const std::string kicadCli = windows ? "kicad-cli.exe" : "kicad-cli";
  const std::string freecadCmd = windows ? "FreeCADCmd.exe" : "freecadcmd";
  const std::string stop = windows ? "Ctrl+C" : "Ctrl+C or SIGTERM";
  return "Usage: " + programName +
         " [options]\n"
         "Options:\n"
         "  --config <path>         Settings file (default: " +
         settingsFile +
         ")\n"
         "  --listen-host <ip>      RPC listen address (default: 0.0.0.0; 127.0.0.1 while no secret is set)\n"
         "  --port <port>           RPC listen port, 0 to 65535 (default: 3892)\n"
         "  --plugin-port <port>    Companion plugin relay port on 127.0.0.1 (default: 3893)\n"
         "  --connect <host:port>   Connect out to a tesvo server's gateway (e.g. host:3885)\n"
         "  --secret <token>        Secret every RPC caller sends as \"auth_token\" (or TESVO_EDA_AUTH_SECRET)\n"
         "  --allowed-root <path>   Folder that tool paths must stay inside (default: none)\n"
         "  --kicad-bin <path>      " +
         kicadCli +
         " for ERC, DRC and exports (default: built-in checks)\n"
         "  --freecad-bin <path>    " +
         freecadCmd +
         " to report in the bridge status\n"
         "  --export-eext <path>    Write the EasyEDA Pro extension (.eext) to <path> and exit\n"
         "  --deploy-plugins <dir>  Deploy the KiCad and FreeCAD plugins under <dir> (e.g. " +
         dataFolder +
         ") and exit\n"
         "  --headless              Run without the tray window until " +
         stop +
         "\n"
         "  --gui                   Open the tray window at start\n"
         "  --version               Print the version and exit\n"
         "  --help                  Show this help message\n";
}

std::string usageText(const std::string& programName) {
#ifdef _WIN32
  return usageText(programName, true);
#else
  return usageText(programName, false);
#endif
}

std::string versionText() { return std::string("tesvo ") + kAppVersion; }

std::vector<std::string> startupLines(const StartupFacts& facts) {
  std::vector<std::string> lines;
  // The loopback case is tested first and has its own line, so it wins over both secret cases
  // below.
  if (facts.loopbackForLackOfSecret) {
    lines.push_back(kNoSecretLoopbackLine);
  } else if (facts.secretSet) {
    lines.push_back("[tesvo] Secret set: every RPC call must carry it as \"auth_token\"");
  } else {
    lines.push_back("[tesvo] No secret set: only programs on this computer can connect");
  }
  lines.push_back(facts.allowedRoot.empty()
                      ? std::string("[tesvo] Files: no allowed root: every path the user can write")
                      : "[tesvo] Files: allowed root " + facts.allowedRoot);
  const std::string fallback = "ERC/DRC use built-in checks, exports write placeholders";
  // Cases run from most to least specific: a configured path that exists, one that doesn't, a copy
  // found but not configured, and none. A found copy is only suggested through --kicad-bin; the
  // line still says the built-in checks are in use.
  if (facts.kicadConfiguredExists) {
    lines.push_back("[tesvo] kicad-cli: " + facts.kicadConfigured);
  } else if (!facts.kicadConfigured.empty()) {
    lines.push_back("[tesvo] kicad-cli: " + facts.kicadConfigured + " does not exist: " + fallback);
  } else if (!facts.kicadFound.empty()) {
    lines.push_back("[tesvo] kicad-cli: not configured: " + fallback + "; --kicad-bin " + facts.kicadFound +
                    " turns the real ones on");
  } else {
    lines.push_back("[tesvo] kicad-cli: not configured: " + fallback);
  }
  lines.push_back(facts.freecadFound.empty()
                      ? std::string("[tesvo] freecadcmd: not found: FreeCAD tools use the FreeCAD module or "
                                    "computed answers")
                      : "[tesvo] freecadcmd: " + facts.freecadFound);
  if (facts.headless) {
    lines.push_back(facts.windows ? "[tesvo] Ctrl+C stops the bridge" : "[tesvo] Ctrl+C or SIGTERM stops the bridge");
  } else {
    lines.push_back(facts.windows ? "[tesvo] Quit in the tray menu stops the bridge"
                                  : "[tesvo] Quit in the tray menu or SIGTERM stops the bridge");
  }
  return lines;
}

// Gives the number only for displays on this computer: ":0" and "unix:0" give 0, and ":1.0" gives
// 1 because the screen part after the dot is cut. "localhost:10.0" names a host and gives nothing.
std::optional<int> localDisplayNumber(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  // Six digits at most keep the value at or below 999999, well inside an int.
  if (number.empty() || number.size() > 6) return std::nullopt;
  int value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Returns the line to show when no tray window can open, or nothing when there is no known
// problem. An unset variable and an empty one count the same.
std::optional<std::string> trayDisplayProblem(const EnvLookup& env, bool windows,
                                              const std::function<bool(int displayNumber)>& xServerUp) {
  if (windows) return std::nullopt;
  const auto value = [&env](const char* name) { return env(name).value_or(std::string()); };
  // A chosen Qt platform or a Wayland session doesn't depend on DISPLAY, so the X checks are
  // skipped.
  if (!value("QT_QPA_PLATFORM").empty() || !value("WAYLAND_DISPLAY").empty()) return std::nullopt;
  const std::string display = value("DISPLAY");
  if (display.empty()) return std::string(kNoDisplayLine);
  const std::optional<int> number = localDisplayNumber(display);
  // The probe runs only for a local display number. A remote or unreadable DISPLAY isn't reported
  // here, since its server can't be tested this way.
  if (!number || xServerUp(*number)) return std::nullopt;
  return "[tesvo] No display for the tray window (no X server answers on DISPLAY " + display + "): run with --headless";
}

std::string autoExportPath(const std::string& settingsPath, char separator) {
  const std::string name = "tesvo-easyeda-bridge.eext";
  // With '/' a backslash is an ordinary file name character; with any other separator both kinds
  // end a folder. "/a/settings.json" gives "/a/tesvo-easyeda-bridge.eext", and a path without a
  // folder gives the bare name.
  auto slash = settingsPath.find_last_of(separator == '/' ? std::string("/") : std::string("\\/"));
  if (slash == std::string::npos) return name;
  return settingsPath.substr(0, slash + 1) + name;
}

}  // namespace tesvo
