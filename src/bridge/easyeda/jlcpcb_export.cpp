#include "bridge/easyeda/jlcpcb_export.h"
#include "platform/fs.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <vector>

#include "common/sha256.h"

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

// The record the export keeps beside its files: for each output name, the
// size and SHA-256 of what it wrote there. A file at an output name is
// replaced only while it is exactly what the record lists, so the export
// replaces its own earlier files whatever the extension sent then, and never
// a user's file that has taken one of the names (or a file of ours the user
// has since edited).
constexpr const char* kRecordName = ".tesvo-jlcpcb-export.json";
constexpr std::uintmax_t kRecordMaxBytes = 64 * 1024;
constexpr std::string_view kRecordWriter = "tesvo easyeda_export_jlcpcb";
constexpr std::string_view kOwner = "easyeda_export_jlcpcb";

struct Written {
  std::uintmax_t size = 0;
  std::string sha256;
  bool operator==(const Written&) const = default;
};
// Output name -> the contents it may hold.
using Record = std::map<std::string, std::vector<Written>>;

Written writtenOf(std::string_view content) { return {content.size(), sha256Hex(content)}; }

// Reads the folder's record into record (empty when there is none). False
// when something other than a record of ours is at its name.
bool readRecord(const platform::CheckedFolder& folder, Record& record) {
  record.clear();
  std::string text;
  const platform::OwnRecord found = platform::readOwnRecord(folder, kRecordName, kRecordMaxBytes, text);
  if (found == platform::OwnRecord::Missing) return true;
  const std::optional<json> parsed =
      found == platform::OwnRecord::Read ? parseRecordWrittenBy(text, kRecordWriter) : std::nullopt;
  if (!parsed) return false;
  const json* files = findMember(*parsed, "files");
  if (files == nullptr || !files->is_object()) return false;
  for (const auto& [name, versions] : files->items()) {
    if (!versions.is_array()) continue;
    for (const json& version : versions) {
      const std::optional<std::int64_t> size = getInt64(version, "size");
      std::optional<std::string> sha256 = getString(version, "sha256");
      if (size && *size >= 0 && sha256) {
        record[name].push_back({static_cast<std::uintmax_t>(*size), std::move(*sha256)});
      }
    }
  }
  return true;
}

std::string recordText(const Record& record) {
  json files = json::object();
  for (const auto& [name, versions] : record) {
    if (versions.empty()) continue;
    json list = json::array();
    for (const Written& w : versions) list.push_back({{"size", w.size}, {"sha256", w.sha256}});
    files[name] = std::move(list);
  }
  return dumpIndented(json{{"written_by", kRecordWriter}, {"files", std::move(files)}}, 2) + "\n";
}

// What the regular file at name holds when that is one of versions.
std::optional<Written> recordedVersion(const platform::CheckedFolder& folder, const std::string& name,
                                       const std::vector<Written>& versions) {
  std::uintmax_t largest = 0;
  for (const Written& w : versions) largest = std::max(largest, w.size);
  std::string text;
  if (versions.empty() || folder.read(name, largest, text) != platform::ReadFileStatus::Ok) return std::nullopt;
  const Written now = writtenOf(text);
  if (std::find(versions.begin(), versions.end(), now) == versions.end()) return std::nullopt;
  return now;
}

bool writeRecord(const platform::CheckedFolder& folder, const Record& record, std::string& reason) {
  return folder.replace(kRecordName, recordText(record), folder.modeOf(kRecordName, kExportFileMode), reason);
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

  struct Pending {
    std::string path;
    std::string content;
    std::string reason;  // why it is not written
    bool placeholder = false;
    Written written;  // what the record lists for content
  };
  std::vector<Pending> pending(fileCount);
  for (std::size_t i = 0; i < fileCount; ++i) {
    const ExportFile& file = kFiles[i];
    Pending& p = pending[i];
    p.path = platform::utf8FromPath(platform::pathFromUtf8(outputDir) / platform::pathFromUtf8(file.fileName));
    const json* base64 = i == 0 ? findMember(result, "gerber_data_base64") : nullptr;
    if (base64 != nullptr && base64->is_string()) {
      std::optional<std::string> bytes = decodeBase64(base64->get_ref<const std::string&>());
      if (bytes) {
        p.content = std::move(*bytes);
      } else {
        p.reason = "gerber_data_base64 is not valid base64";
      }
    } else if (std::optional<std::string> text = getString(result, file.dataMember)) {
      p.content = std::move(*text);
    } else {
      p.content = *file.placeholder;
      p.placeholder = true;
    }
    if (p.reason.empty() && !folder.valid()) p.reason = folderError;
    if (p.reason.empty()) guard.allows(p.path, p.reason);
    if (p.reason.empty()) p.written = writtenOf(p.content);
  }

  // Nothing of the export is written over a file it did not make (see
  // Record); a refusal writes nothing at all.
  Record record;
  Record onDisk;  // the recorded version each output name holds now
  bool recorded = false;
  if (folder.valid()) {
    const std::string recordPath = platform::utf8FromPath(platform::pathFromUtf8(outputDir) / kRecordName);
    std::string foreign;
    if (!readRecord(folder, record)) foreign = recordPath;
    for (std::size_t i = 0; i < fileCount && foreign.empty(); ++i) {
      const std::string name = kFiles[i].fileName;
      const platform::CheckedFolder::Entry entry = folder.entry(name);
      if (entry == platform::CheckedFolder::Entry::Missing) continue;
      std::optional<Written> version;
      const auto listed = record.find(name);
      if (entry == platform::CheckedFolder::Entry::File && listed != record.end()) {
        version = recordedVersion(folder, name, listed->second);
      }
      if (!version) {
        foreign = pending[i].path;
      } else {
        onDisk[name] = {*version};
      }
    }
    if (!foreign.empty()) {
      result["ok"] = false;
      result["error"] = platform::refuseForeignFile(foreign, kOwner);
      result["output_dir"] = outputDir;
      return;
    }

    // Before any file is written the record lists both what each name holds
    // and what is about to replace it, so every file stays recognisable
    // however far the writes get.
    Record both = record;
    for (std::size_t i = 0; i < fileCount; ++i) {
      if (!pending[i].reason.empty()) continue;
      std::vector<Written>& versions = both[kFiles[i].fileName];
      versions = onDisk[kFiles[i].fileName];
      versions.push_back(pending[i].written);
    }
    std::string reason;
    recorded = guard.allows(recordPath, reason) && writeRecord(folder, both, reason);
    if (!recorded) {
      for (Pending& p : pending) {
        if (p.reason.empty()) p.reason = "cannot record the export in '" + recordPath + "': " + reason;
      }
    }
  }

  json placeholders = json::array();
  json writeErrors = json::array();
  std::string firstFailed;
  Record after = record;
  for (std::size_t i = 0; i < fileCount; ++i) {
    const ExportFile& file = kFiles[i];
    Pending& p = pending[i];
    result[file.pathMember] = p.path;
    if (p.reason.empty() &&
        folder.replace(file.fileName, p.content, folder.modeOf(file.fileName, kExportFileMode), p.reason)) {
      after[file.fileName] = {p.written};
      if (p.placeholder || extensionDefaults) placeholders.push_back(p.path);
      continue;
    }
    // A failed replacement leaves the old file as it was.
    after[file.fileName] = onDisk[file.fileName];
    writeErrors.push_back(p.path + ": " + p.reason);
    if (firstFailed.empty()) firstFailed = p.path;
  }
  if (recorded) {
    // Only narrows the record down to what the files now hold; when it
    // fails, the record written before still names every file correctly.
    std::string ignored;
    writeRecord(folder, after, ignored);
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
