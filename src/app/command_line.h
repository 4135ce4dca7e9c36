#pragma once

// The two passes over the command line, the usage text and the console lines
// of the process entry, as pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace tesvo {

// Pass 1: help, settings path, export path and deploy directory.
struct FirstPassResult {
  bool showUsage = false;
  std::string settingsPath;
  std::string exportPath;
  std::string deployDirectory;
};

// args holds the whole argument vector, program name first.
FirstPassResult runFirstPass(const std::vector<std::string>& args, const std::string& defaultSettingsPath);

// Pass 2: overrides of the settings record, the connect target and the mode flags.
struct SecondPassResult {
  bool ok = true;
  std::string unknownArgument;  // set when ok is false
  std::string connectTarget;
  bool headless = false;
  bool gui = false;
};

SecondPassResult runSecondPass(const std::vector<std::string>& args, EdaBridgeSettings& settings);

// Decimal integer prefix: leading white space and a sign allowed, conversion
// stops at the first non-digit, no digits gives 0. Values beyond the 32-bit
// range saturate.
std::int32_t parsePortValue(std::string_view text);

struct GatewayTarget {
  std::string host;
  std::int32_t port = 0;
};

// "host:port" split at the last ':'; a text without ':' is the host with defaultPort.
GatewayTarget splitConnectTarget(const std::string& target, std::int32_t defaultPort);

std::string usageText(const std::string& programName);

// Path of the automatically exported extension archive: the settings file's
// folder joined with "tesvo-easyeda-bridge.eext" (the current folder when the
// settings path has no folder part).
std::string autoExportPath(const std::string& settingsPath, char separator);

}  // namespace tesvo
