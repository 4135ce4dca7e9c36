/*
 * Turns the settings record into the two plain option structs that the bridge server and the
 * updater start from. The listen address goes through chooseListenHost together with the secret,
 * so the two agree in the result. Fields not assigned here, such as kicad_symbol_dir and the
 * server time-outs, keep the defaults of their struct.
 */
#include "core/server_options.h"

#include "common/version_code.h"

namespace tesvo {

namespace {

// "127.a.b.c" with four decimal parts of 0..255: an address of this host only.
bool isLoopbackLiteral(const std::string& text) {
  int parts = 0;
  int value = -1;
  int first = -1;
  for (char c : text) {
    if (c == '.') {
      if (value < 0) return false;
      if (parts == 0) first = value;
      ++parts;
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      // Testing after each digit also keeps a long run of digits from overflowing value.
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && value >= 0 && first == 127;
}

}  // namespace

ListenHostChoice chooseListenHost(const std::string& listenHost, const std::string& authSecret) {
  // Host names are not resolved: without a secret, "localhost" is replaced too and the flag is
  // set.
  if (!authSecret.empty() || isLoopbackLiteral(listenHost)) return ListenHostChoice{listenHost, false};
  return ListenHostChoice{"127.0.0.1", true};
}

EdaServerOptions makeServerOptions(const EdaBridgeSettings& settings) {
  EdaServerOptions options;
  options.listen_host = chooseListenHost(settings.listen_host, settings.auth_secret).host;
  options.rpc_port = settings.rpc_port;
  options.plugin_port = settings.plugin_port;
  options.auth_secret = settings.auth_secret;
  options.allowed_root = settings.allowed_root;
  options.kicad_binary_path = settings.kicad_binary_path;
  options.freecad_binary_path = settings.freecad_binary_path;
  options.enable_easyeda = settings.enable_easyeda;
  options.enable_kicad = settings.enable_kicad;
  options.enable_freecad = settings.enable_freecad;
  options.disallow_exports = settings.disallow_exports;
  return options;
}

UpdaterConfig makeUpdaterConfig(const EdaBridgeSettings& settings) {
  UpdaterConfig config;
  config.applicationId = kUpdaterApplicationId;
#ifdef _WIN32
  // The running program's version resource supplies it unless set.
  config.currentVersion = settings.version;
#else
  config.currentVersion = settings.version.empty() ? std::string(kAppVersion) : settings.version;
#endif
  // Derived from the version chosen just above, so it has to follow that assignment.
  config.currentVersionCode = versionNameToCodeValue(config.currentVersion);
  config.manifestUrl =
      settings.update_manifest_url.empty() ? std::string(kDefaultUpdateManifestUrl) : settings.update_manifest_url;
  config.connectTimeoutMs = 15000;
  config.transferTimeoutMs = 15000;
  return config;
}

}  // namespace tesvo
