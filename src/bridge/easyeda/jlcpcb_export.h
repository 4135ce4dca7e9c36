#pragma once

// The JLCPCB manufacturing files of "easyeda_export_jlcpcb": the Gerber
// archive, BOM, pick-and-place list and Specctra DSN that the EasyEDA Pro
// extension returns in its result are written under the caller's
// "output_dir".

#include <optional>
#include <string>
#include <string_view>

#include "common/json_util.h"
#include "platform/safe_write.h"

namespace tesvo {

// Writes the files for a relayed export result and adds their paths to it.
// Nothing is written when "output_dir" is absent or empty, or when the
// result's "ok" is false. Each file replaces the old one atomically; a file
// whose content the extension did not send gets a placeholder and is listed
// in "placeholder_files". Failures are listed in "write_errors" and turn the
// result into "ok": false ("Failed to write export file: <path>"). Every
// location is checked with guard.
void writeJlcpcbExportFiles(const platform::WriteGuard& guard, const json& args, json& result);

// RFC 4648 base64 (standard alphabet; "=" padding optional but, when
// present, correct). nullopt for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace tesvo
