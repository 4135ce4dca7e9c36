#pragma once

// The settings record and its file: defaults, default location, reader and
// writer. The file is one JSON object with 24 members, written with keys
// sorted and two-space indentation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/version.h"

namespace tesvo {

// Base address of the release catalog used when the setting is empty.
inline constexpr const char* kDefaultUpdateManifestUrl = "https://releases.ulbrik.com/software/windows/";

inline constexpr int kMinUpdateCheckIntervalMinutes = 15;
inline constexpr int kMaxUpdateCheckIntervalMinutes = 10080;

struct EdaBridgeSettings {
  std::string version = kAppVersion;
  bool enable_easyeda = true;
  bool enable_kicad = true;
  bool enable_freecad = true;
  bool auto_deploy_plugins = true;
  bool start_minimized_to_tray = true;
  bool launch_at_login = false;
  bool disallow_exports = false;
  bool auto_check_updates = true;
  std::int32_t update_check_interval_minutes = 360;
  std::string update_manifest_url = kDefaultUpdateManifestUrl;
  std::string connection_mode = "bidirectional";
  std::string listen_host = "0.0.0.0";
  std::int32_t rpc_port = 3892;
  std::int32_t plugin_port = 3893;
  std::string tesvo_host = "127.0.0.1";
  std::int32_t tesvo_web_port = 3883;
  std::int32_t gateway_port = 3885;
  std::string auth_secret;
  std::string allowed_root;
  std::string kicad_binary_path;
  std::string freecad_binary_path;
  std::string kicad_plugin_dir;
  std::string freecad_mod_dir;

  bool operator==(const EdaBridgeSettings&) const = default;
};

// Environment lookup: the value of a variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// How the default settings path is formed on one platform.
struct SettingsPathRules {
  char separator = '/';
  // true: the last resort is the fixed Windows profile path; false: the
  // XDG configuration folder ($XDG_CONFIG_HOME, else $HOME/.config).
  bool windowsFallback = false;
};

// The settings path for the given environment: APPDATA, LOCALAPPDATA or
// USERPROFILE when set and not empty, else the platform's fallback.
std::string settingsPathFor(const EnvLookup& env, const SettingsPathRules& rules);

// The default settings file path of this process, as UTF-8.
std::string defaultSettingsPath();

// Reads the file; on success replaces the whole record. On failure the record
// is untouched and error is set.
bool loadSettingsFile(const std::string& path, EdaBridgeSettings& settings, std::string& error);

// Writes the record atomically (temporary file, then rename) with mode 0600,
// since the file holds the auth secret.
bool saveSettingsFile(const std::string& path, const EdaBridgeSettings& settings, std::string& error);

}  // namespace tesvo
