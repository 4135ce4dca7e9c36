#include "bridge/easyeda/jlcpcb_export.h"

#include <array>
#include <filesystem>
#include <vector>

namespace tesvo {

namespace {

constexpr mode_t kExportFileMode = platform::kDefaultFileMode;

// What the extension's defaults stand for when it cannot reach the host's
// manufacturing-data functions: sample contents, not real fabrication data.
const std::string kGerberPlaceholder = std::string("PK\x03\x04", 4) + "JLCPCB_GERBER_ARCHIVE";
const std::string kBomPlaceholder = "Comment,Designator,Footprint,LCSC Part #\n10k,R1,0603,C25804\n";
const std::string kCplPlaceholder = "Designator,Mid X,Mid Y,Layer,Rotation\nR1,10.0mm,12.0mm,Top,0\n";
const std::string kDsnPlaceholder = "(pcb \"easyeda_board.dsn\" (parser (string_quote \"\")))\n";

struct ExportFile {
  const char* fileName;
  const char* pathMember;
  const char* dataMember;
  const std::string* placeholder;
};

const std::array<ExportFile, 4> kFiles = {{
    {"jlcpcb_gerber.zip", "gerber_file", "gerber_data", &kGerberPlaceholder},
    {"jlcpcb_bom.csv", "bom_file", "bom_csv", &kBomPlaceholder},
    {"jlcpcb_cpl.csv", "cpl_file", "cpl_csv", &kCplPlaceholder},
    {"board.dsn", "dsn_file", "dsn_content", &kDsnPlaceholder},
}};

// Whether the file at the i-th output name is recognisably an earlier
// export's: a ZIP archive for the Gerbers, a CSV whose header names the
// designators for the BOM and placement list, a Specctra design for the DSN.
bool recognisedExport(std::size_t i, std::string_view head) {
  switch (i) {
    case 0:
      return head.rfind(std::string_view("PK\x03\x04", 4), 0) == 0;
    case 1:
    case 2:
      return head.substr(0, head.find('\n')).find("Designator") != std::string_view::npos;
    default:
      return head.substr(head.find_first_not_of(" \t\r\n") == std::string_view::npos
                             ? head.size()
                             : head.find_first_not_of(" \t\r\n"))
                 .rfind("(pcb", 0) == 0;
  }
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::size_t end = text.size();
  if (end % 4 == 0 && end >= 4) {
    // Up to two padding characters, only at the very end.
    if (text[end - 1] == '=') --end;
    if (text[end - 1] == '=') --end;
  }
  if (end % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero (canonical form).
  if (bitCount > 0 && (bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
  return out;
}

void writeJlcpcbExportFiles(const platform::WriteGuard& guard, const json& args, json& result) {
  if (!result.is_object()) return;
  const std::string outputDir = stringOr(args, "output_dir", "");
  if (outputDir.empty()) return;
  // A failed export must not replace good files of an earlier one.
  if (getBool(result, "ok") == false) return;

  const bool exportDsn = boolOr(args, "export_dsn", true);
  const bool extensionDefaults = getBool(result, "live_manufacture_api") == false;
  const std::size_t fileCount = exportDsn ? kFiles.size() : kFiles.size() - 1;

  std::string folderError;
  platform::CheckedFolder folder;
  if (!folder.open(outputDir, true, guard, folderError) && folderError.empty()) {
    folderError = "Cannot open directory '" + outputDir + "'";
  }

  // Nothing of the export is written over a file it did not make; a refusal
  // writes nothing at all.
  if (folder.valid()) {
    for (std::size_t i = 0; i < fileCount; ++i) {
      const std::string name = kFiles[i].fileName;
      if (!platform::mayReplaceOwnFile(folder, name, 4096,
                                       [i](std::string_view head) { return recognisedExport(i, head); })) {
        result["ok"] = false;
        result["error"] = platform::refuseForeignFile((std::filesystem::path(outputDir) / name).string(),
                                                      "easyeda_export_jlcpcb");
        result["output_dir"] = outputDir;
        return;
      }
    }
  }

  json placeholders = json::array();
  json writeErrors = json::array();
  std::string firstFailed;
  for (std::size_t i = 0; i < fileCount; ++i) {
    const ExportFile& file = kFiles[i];
    const std::string path = (std::filesystem::path(outputDir) / file.fileName).string();
    result[file.pathMember] = path;

    std::string content;
    std::string reason;
    bool placeholder = false;
    const json* base64 = i == 0 ? findMember(result, "gerber_data_base64") : nullptr;
    if (base64 != nullptr && base64->is_string()) {
      std::optional<std::string> bytes = decodeBase64(base64->get_ref<const std::string&>());
      if (bytes) {
        content = std::move(*bytes);
      } else {
        reason = "gerber_data_base64 is not valid base64";
      }
    } else if (std::optional<std::string> text = getString(result, file.dataMember)) {
      content = std::move(*text);
    } else {
      content = *file.placeholder;
      placeholder = true;
    }

    if (reason.empty() && !folder.valid()) reason = folderError;
    if (reason.empty()) {
      std::string error;
      if (!guard.allows(path, error)) {
        reason = error;
      } else if (!folder.replace(file.fileName, content, folder.modeOf(file.fileName, kExportFileMode), error)) {
        reason = error;
      }
    }
    if (!reason.empty()) {
      writeErrors.push_back(path + ": " + reason);
      if (firstFailed.empty()) firstFailed = path;
      continue;
    }
    if (placeholder || extensionDefaults) placeholders.push_back(path);
  }

  result["output_dir"] = outputDir;
  if (!placeholders.empty()) result["placeholder_files"] = std::move(placeholders);
  if (!writeErrors.empty()) {
    result["write_errors"] = std::move(writeErrors);
    result["ok"] = false;
    result["error"] = "Failed to write export file: " + firstFailed;
  }
}

}  // namespace tesvo
