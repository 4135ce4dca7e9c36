/*
 * Locates, reads and writes the JSON settings file. The path comes from the first usable
 * environment variable in a fixed order. Loading starts from a record of defaults, overlays the
 * keys that are present, normalizes a few values and replaces the caller's record as its last
 * step, so a failed load leaves that record untouched. Saving builds the complete text from the
 * record and hands it to an atomic write. Key names are spelled out once in the reader and once in
 * the writer; they must match, or a setting is lost between a save and the next load.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "common/json_util.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tesvo {

namespace {

// Read and write for the owner alone, because the file text contains auth_secret.
constexpr mode_t kSettingsFileMode = 0600;

// Adds a separator just where the text so far does not end in one: "/home/u/" and ".config" give
// "/home/u/.config". An empty first part adds no leading separator.
std::string joinParts(std::initializer_list<std::string_view> parts, char sep) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty() && out.back() != sep) out += sep;
    out += part;
  }
  return out;
}

// A variable set to empty text counts as unset, so the search goes on to the next one and callers
// may take front() of a result.
std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::int32_t clampInterval(std::int64_t minutes) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(minutes, kMinUpdateCheckIntervalMinutes, kMaxUpdateCheckIntervalMinutes));
}

// Without a value under the key the field stays as it was, which is how defaults survive a partial
// file. readInt and readString work the same way.
void readBool(const json& obj, const char* key, bool& field) {
  if (auto v = getBool(obj, key)) field = *v;
}

// Integers outside the 32-bit range are clamped to it.
void readInt(const json& obj, const char* key, std::int32_t& field) {
  // The fraction is cut towards zero and the clamp is done in double, before the cast, since
  // casting an out-of-range double is undefined. 90.7 becomes 90 and 1e12 becomes 2147483647.
  if (auto v = getNumber(obj, key))
    field = static_cast<std::int32_t>(std::clamp<double>(std::trunc(*v), std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

void readString(const json& obj, const char* key, std::string& field) {
  if (auto v = getString(obj, key)) field = *v;
}

}  // namespace

// The Windows variables are tried first whatever the rules say, so APPDATA decides the path on
// other systems too when it is set there.
std::string settingsPathFor(const EnvLookup& env, const SettingsPathRules& rules) {
  const char sep = rules.separator;
  if (auto appData = nonEmpty(env, "APPDATA")) return joinParts({*appData, kAppFolderName, "settings.json"}, sep);
  if (auto local = nonEmpty(env, "LOCALAPPDATA")) return joinParts({*local, kAppFolderName, "settings.json"}, sep);
  if (auto profile = nonEmpty(env, "USERPROFILE"))
    return joinParts({*profile, "AppData", "Roaming", kAppFolderName, "settings.json"}, sep);
  // With this fallback the search ends here; the XDG and HOME steps below are for the other
  // platforms.
  if (rules.windowsFallback) return "C:\\Users\\Default\\AppData\\Roaming\\tesvo\\settings.json";
  // XDG base directories: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (auto xdg = nonEmpty(env, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/')
    return joinParts({*xdg, kAppFolderName, "settings.json"}, sep);
  std::string home = nonEmpty(env, "HOME").value_or(platform::homeDirectory());
  // With no home known the path is relative, so it depends on the working directory.
  if (home.empty()) return joinParts({".config", kAppFolderName, "settings.json"}, sep);
  return joinParts({home, ".config", kAppFolderName, "settings.json"}, sep);
}

std::string defaultSettingsPath() {
#ifdef _WIN32
  constexpr bool windowsFallback = true;
#else
  constexpr bool windowsFallback = false;
#endif
  return settingsPathFor([](const std::string& name) { return platform::getEnv(name); },
                         SettingsPathRules{platform::kPathSeparator, windowsFallback});
}

bool loadSettingsFile(const std::string& path, EdaBridgeSettings& settings, std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "Configuration file path is empty";
    return false;
  }
  // Only a regular file of sane size: a FIFO or device given as --config must
  // not hang or flood start-up.
  constexpr std::uintmax_t kMaxSettingsBytes = 16u << 20;
  std::string text;
  if (platform::readRegularFile(path, kMaxSettingsBytes, text) != platform::ReadFileStatus::Ok) {
    error = "Configuration file does not exist or cannot be read: " + path;
    return false;
  }
  auto parsed = parseJson(text);
  // Valid JSON that is not an object, such as "[1]", is refused as well, since the settings are
  // looked up by key.
  if (!parsed || !parsed->is_object()) {
    error = "Malformed JSON in configuration file: " + path;
    return false;
  }
  const json& obj = *parsed;

  EdaBridgeSettings fresh;
  // The version key of the file is not read; the record carries the running program's version.
  fresh.version = kAppVersion;
  readBool(obj, "enable_easyeda", fresh.enable_easyeda);
  readBool(obj, "enable_kicad", fresh.enable_kicad);
  readBool(obj, "enable_freecad", fresh.enable_freecad);
  readBool(obj, "auto_deploy_plugins", fresh.auto_deploy_plugins);
  readBool(obj, "start_minimized_to_tray", fresh.start_minimized_to_tray);
  readBool(obj, "launch_at_login", fresh.launch_at_login);
  readBool(obj, "disallow_exports", fresh.disallow_exports);
  readBool(obj, "auto_check_updates", fresh.auto_check_updates);
  readInt(obj, "update_check_interval_minutes", fresh.update_check_interval_minutes);
  readString(obj, "update_manifest_url", fresh.update_manifest_url);
  readString(obj, "connection_mode", fresh.connection_mode);
  readString(obj, "listen_host", fresh.listen_host);
  readInt(obj, "rpc_port", fresh.rpc_port);
  readInt(obj, "plugin_port", fresh.plugin_port);
  readString(obj, "tesvo_host", fresh.tesvo_host);
  readInt(obj, "tesvo_web_port", fresh.tesvo_web_port);
  readInt(obj, "gateway_port", fresh.gateway_port);
  readString(obj, "auth_secret", fresh.auth_secret);
  readString(obj, "allowed_root", fresh.allowed_root);
  readString(obj, "kicad_binary_path", fresh.kicad_binary_path);
  readString(obj, "freecad_binary_path", fresh.freecad_binary_path);
  readString(obj, "kicad_plugin_dir", fresh.kicad_plugin_dir);
  readString(obj, "freecad_mod_dir", fresh.freecad_mod_dir);

  // readInt has merely fitted the number into 32 bits; this brings it into the allowed interval
  // range. Saving clamps again, for values changed in memory.
  fresh.update_check_interval_minutes = clampInterval(fresh.update_check_interval_minutes);
  if (fresh.update_manifest_url.empty()) fresh.update_manifest_url = kDefaultUpdateManifestUrl;
  // The bare root of drive Z: is turned into an empty setting, while a deeper path such as
  // "Z:/work" is kept.
  if (fresh.allowed_root == "Z:\\" || fresh.allowed_root == "Z:/") fresh.allowed_root.clear();

  settings = std::move(fresh);
  return true;
}

namespace {

// The whole file text: all keys, sorted, two-space indentation, final newline.
std::string settingsFileText(const EdaBridgeSettings& s) {
  json obj = json::object();
  // The object is built from nothing, so keys of an existing file that are not listed here
  // disappear on saving. The version written is the program's own, not s.version.
  obj["version"] = kAppVersion;
  obj["enable_easyeda"] = s.enable_easyeda;
  obj["enable_kicad"] = s.enable_kicad;
  obj["enable_freecad"] = s.enable_freecad;
  obj["auto_deploy_plugins"] = s.auto_deploy_plugins;
  obj["start_minimized_to_tray"] = s.start_minimized_to_tray;
  obj["launch_at_login"] = s.launch_at_login;
  obj["disallow_exports"] = s.disallow_exports;
  obj["auto_check_updates"] = s.auto_check_updates;
  obj["update_check_interval_minutes"] = clampInterval(s.update_check_interval_minutes);
  obj["update_manifest_url"] =
      s.update_manifest_url.empty() ? std::string(kDefaultUpdateManifestUrl) : s.update_manifest_url;
  obj["connection_mode"] = s.connection_mode;
  obj["listen_host"] = s.listen_host;
  obj["rpc_port"] = s.rpc_port;
  obj["plugin_port"] = s.plugin_port;
  obj["tesvo_host"] = s.tesvo_host;
  obj["tesvo_web_port"] = s.tesvo_web_port;
  obj["gateway_port"] = s.gateway_port;
  obj["auth_secret"] = s.auth_secret;
  obj["allowed_root"] = s.allowed_root;
  obj["kicad_binary_path"] = s.kicad_binary_path;
  obj["freecad_binary_path"] = s.freecad_binary_path;
  obj["kicad_plugin_dir"] = s.kicad_plugin_dir;
  obj["freecad_mod_dir"] = s.freecad_mod_dir;
  return dumpIndented(obj, 2) + "\n";
}

}  // namespace

bool saveSettingsFile(const std::string& path, const EdaBridgeSettings& settings, std::string& error) {
  // Cleared first, so that an old message does not outlast a successful save.
  error.clear();
  if (path.empty()) {
    error = "Configuration file path is empty";
    return false;
  }
  return platform::writeFileAtomically(path, settingsFileText(settings), kSettingsFileMode, error);
}

}  // namespace tesvo
