#include "core/server_options.h"

#include "common/version_code.h"

namespace tesvo {

EdaServerOptions makeServerOptions(const EdaBridgeSettings& settings) {
  EdaServerOptions options;
  options.listen_host = settings.listen_host;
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
  config.currentVersionCode = versionNameToCodeValue(config.currentVersion);
  config.manifestUrl = settings.update_manifest_url.empty() ? std::string(kDefaultUpdateManifestUrl)
                                                            : settings.update_manifest_url;
  config.connectTimeoutMs = 15000;
  config.transferTimeoutMs = 15000;
  return config;
}

}  // namespace tesvo
