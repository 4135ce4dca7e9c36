#include "app/command_line.h"

#include <limits>

namespace tesvo {

FirstPassResult runFirstPass(const std::vector<std::string>& args, const std::string& defaultSettingsPath) {
  FirstPassResult r;
  r.settingsPath = defaultSettingsPath;
  const std::size_t n = args.size();
  for (std::size_t i = 1; i < n;) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      r.showUsage = true;
      return r;
    }
    std::string* target = nullptr;
    if (a == "--config") target = &r.settingsPath;
    if (a == "--export-eext") target = &r.exportPath;
    if (a == "--deploy-plugins") target = &r.deployDirectory;
    if (target != nullptr && i + 1 < n) {
      *target = args[i + 1];
      i += 2;
    } else {
      i += 1;
    }
  }
  return r;
}

SecondPassResult runSecondPass(const std::vector<std::string>& args, EdaBridgeSettings& settings) {
  SecondPassResult r;
  const std::size_t n = args.size();
  for (std::size_t k = 1; k < n;) {
    const std::string& a = args[k];
    const bool hasValue = k + 1 < n;
    if (a == "--config" && hasValue) {
      k += 2;
      continue;
    }
    if (hasValue) {
      const std::string& v = args[k + 1];
      bool matched = true;
      if (a == "--listen-host")
        settings.listen_host = v;
      else if (a == "--port")
        settings.rpc_port = parsePortValue(v);
      else if (a == "--plugin-port")
        settings.plugin_port = parsePortValue(v);
      else if (a == "--connect")
        r.connectTarget = v;
      else if (a == "--secret")
        settings.auth_secret = v;
      else if (a == "--allowed-root")
        settings.allowed_root = v;
      else if (a == "--kicad-bin")
        settings.kicad_binary_path = v;
      else if (a == "--freecad-bin")
        settings.freecad_binary_path = v;
      else
        matched = false;
      if (matched) {
        k += 2;
        continue;
      }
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
    r.ok = false;
    r.unknownArgument = a;
    return r;
  }
  return r;
}

std::int32_t parsePortValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kMax + 1) value = kMax + 1;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(value > kMax ? kMax : value);
}

GatewayTarget splitConnectTarget(const std::string& target, std::int32_t defaultPort) {
  GatewayTarget t;
  auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    t.host = target;
    t.port = defaultPort;
  } else {
    t.host = target.substr(0, colon);
    t.port = parsePortValue(std::string_view(target).substr(colon + 1));
  }
  return t;
}

std::string usageText(const std::string& programName) {
  return "Usage: " + programName +
         " [options]\n"
         "Options:\n"
         "  --config <path>         Path to persisted JSON config file\n"
         "  --listen-host <ip>      RPC listen address (default: 0.0.0.0)\n"
         "  --port <port>           RPC listen port (default: 3892)\n"
         "  --plugin-port <port>    Loopback GUI plugin relay port on 127.0.0.1 (default: 3893)\n"
         "  --connect <host:port>   Reverse-connect to tesvo TcpGateway (e.g. host:3885)\n"
         "  --secret <token>        Shared bearer authentication token (or TESVO_EDA_AUTH_SECRET)\n"
         "  --allowed-root <path>   Workspace sandbox root directory\n"
         "  --kicad-bin <path>      Custom path to kicad-cli(.exe)\n"
         "  --freecad-bin <path>    Custom path to FreeCADCmd(.exe)\n"
         "  --export-eext <path>    Write embedded EasyEDA Pro .eext extension archive and exit\n"
         "  --deploy-plugins <dir>  Deploy KiCad & FreeCAD plugins under <dir> (%APPDATA%) and exit\n"
         "  --headless              Run in headless daemon mode without System Tray GUI\n"
         "  --gui                   Open the tesvo System Tray window immediately on startup\n"
         "  --help                  Show this help message\n";
}

std::string autoExportPath(const std::string& settingsPath, char separator) {
  const std::string name = "tesvo-easyeda-bridge.eext";
  auto slash = settingsPath.find_last_of(separator == '/' ? std::string("/") : std::string("\\/"));
  if (slash == std::string::npos) return name;
  return settingsPath.substr(0, slash + 1) + name;
}

}  // namespace tesvo
