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
// result's "ok" is false. The folder keeps a record of what the export wrote
// (".tesvo-jlcpcb-export.json": each file's size and SHA-256); a file at an
// output name that is not exactly what the record lists, or anything but a
// record of ours at the record's name, refuses the whole export ("Refusing
// to overwrite '<path>': not a file of easyeda_export_jlcpcb") and nothing is
// written. Each file replaces the old one atomically; a file
// whose content the extension did not send gets a placeholder and is listed
// in "placeholder_files". Failures are listed in "write_errors" and turn the
// result into "ok": false ("Failed to write export file: <path>"). Every
// location is checked with guard.
void writeJlcpcbExportFiles(const platform::WriteGuard& guard, const json& args, json& result);

// RFC 4648 base64 (standard alphabet; "=" padding optional but, when
// present, correct). nullopt for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace tesvo
