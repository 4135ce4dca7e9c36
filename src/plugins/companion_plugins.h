#pragma once

// Companion plugins: the EasyEDA Pro extension archive (.eext) and the KiCad
// and FreeCAD plugin folders, written from the texts the program carries
// (plugin_texts.h). Every text that leaves the program is stamped first: the
// version marker becomes this program's version, the relay-token marker the
// install's relay token and the relay-port marker the port the bridge's relay
// listens on, so that the plugins report the version that deployed them and
// find and register on the relay port.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tesvo {

inline constexpr std::string_view kVersionPlaceholder = "__TESVO_VERSION__";
inline constexpr std::string_view kRelayTokenPlaceholder = "__TESVO_RELAY_TOKEN__";
inline constexpr std::string_view kRelayPortPlaceholder = "__TESVO_RELAY_PORT__";
inline constexpr const char* kRelayTokenInvalidMessage = "Relay token is missing or invalid";
// Followed by the port given.
inline constexpr const char* kRelayPortInvalidMessage = "Relay port is not a fixed port from 1 to 65535: ";
inline constexpr const char* kDefaultEextFileName = "tesvo-easyeda-bridge.eext";
inline constexpr const char* kLegacyKiCadFolderName = "kicad-tesvo-bridge";
inline constexpr const char* kLegacyFreeCadFolderName = "freecad-tesvo-bridge";

// "tesvo": the settings folder's name, also used for the deployed plugin folders.
std::filesystem::path appFolderName();

// The text with every "__TESVO_VERSION__" replaced by the program's version,
// searching on after each inserted version (never inside it).
std::string applyVersionPlaceholder(std::string text);

// One forward pass replacing the three markers: "__TESVO_VERSION__" by the
// program's version, "__TESVO_RELAY_TOKEN__" by `relayToken` and
// "__TESVO_RELAY_PORT__" by `relayPort` in decimal. Inserted texts are never
// searched again.
std::string stampPluginText(std::string_view text, std::string_view relayToken, int relayPort);

// True for exactly 64 hex digits, the form of an install's relay token.
bool isStampableRelayToken(std::string_view relayToken);

// True for a port a plugin can connect to: 1 to 65535 (0, "any free port",
// names no port until the relay listens).
bool isStampableRelayPort(int relayPort);

// Appends the value low byte first.
void appendU32LE(std::vector<std::uint8_t>& bytes, std::uint32_t value);

// CRC-32 of ZIP (reflected polynomial 0xEDB88320); 0 for no bytes.
std::uint32_t crc32(std::string_view data);

// The .eext archive: the stamped "extension.json", "index.js" and
// "dist/index.js" (the script's bytes again), stored, dated 2022-01-01, no
// time of creation, so equal inputs give equal bytes. An invalid token or
// port is stamped as given; callers check them first.
std::vector<std::uint8_t> buildEextArchive(std::string_view relayToken, int relayPort);

// True when `file` is an existing regular file (links followed) holding
// exactly `content`; false in every other case. Never throws.
bool fileContentEquals(const std::filesystem::path& file, const std::string& content);

// Creates missing parent folders, then replaces the file's whole content
// atomically (temporary file in the same folder, then rename). Errors:
//   "Failed to create directory '<parent>': <system text>"
//   "Failed to open file for writing: <file>"
//   "Failed to write content to file: <file>"
bool writeTextFile(const std::filesystem::path& file, const std::string& content, std::string& error);

// Writes the archive to `outPath` (created with mode 0600: it carries the
// relay token). A file that already holds exactly these bytes is left alone,
// time stamp included. Clears `error`; on failure false with one of
//   "Output .eext file path is empty"
//   "Relay token is missing or invalid"
//   "Relay port is not a fixed port from 1 to 65535: <relayPort>"
//   "Failed to create parent directory: <system text>"
//   "Failed to open .eext file for writing: <outPath>"
//   "Failed to write .eext archive bytes: <outPath>"
// and nothing written.
bool exportEextPackage(const std::string& outPath, const std::string& relayToken, int relayPort, std::string& error);

// Writes the KiCad action plugin ("__init__.py", then the stamped
// "KiCadTesvoBridge.py", mode 0600) into the folder "tesvo" of every KiCad
// version's scripting/plugins folder found under `appDataDir` (or into the
// folder the user chose, `customDir`), keeping an older "kicad-tesvo-bridge"
// folder beside it in step. Only files whose content differs are written.
// Clears `deployedDir` and `error` and sets *alreadyDeployed to false first.
// True on success with `deployedDir` the last target folder handled and
// *alreadyDeployed telling whether nothing needed writing; false with
// `error` otherwise ("Relay token is missing or invalid" for a bad token,
// "Relay port is not a fixed port from 1 to 65535: <relayPort>" for a bad
// port, nothing written then).
bool deployKiCadPlugin(const std::string& appDataDir, std::string& deployedDir, std::string& error,
                       const std::string& customDir, const std::string& relayToken, int relayPort,
                       bool* alreadyDeployed = nullptr);

// The same for the FreeCAD module ("InitGui.py", then the stamped
// "TesvoFreeCadBridge.py") in FreeCAD's Mod folders ("freecad-tesvo-bridge"
// is the older folder).
bool deployFreeCadPlugin(const std::string& appDataDir, std::string& deployedDir, std::string& error,
                         const std::string& customDir, const std::string& relayToken, int relayPort,
                         bool* alreadyDeployed = nullptr);

}  // namespace tesvo
