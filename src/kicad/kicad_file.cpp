#include "kicad/kicad_file.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/call_control.h"
#include "common/json_util.h"
#include "common/sha256.h"
#include "kicad/kicad_sch.h"
#include "platform/fs.h"

namespace tesvo {

namespace fs = std::filesystem;

namespace {

// The slots for large files, shared by every thread of the process.
class LargeReadSlots {
 public:
  void acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    freed_.wait(lock, [this] { return inUse_ < kKicadLargeReadSlots; });
    --waiting_;
    ++inUse_;
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --inUse_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int inUse_ = 0;
  int waiting_ = 0;
};

LargeReadSlots& largeReadSlots() {
  static LargeReadSlots* slots = new LargeReadSlots();  // never destroyed: usable until exit
  return *slots;
}

// This thread's scopes and whether it holds a slot.
thread_local int scopeDepth = 0;
thread_local bool holdsSlot = false;

// A slot for one read outside any scope.
struct ReadSlot {
  bool held = false;
  ~ReadSlot() {
    if (held) largeReadSlots().release();
  }
};

std::atomic<std::uintmax_t> largeFileBytes{kKicadLargeFileBytes};

}  // namespace

std::uintmax_t kicadLargeFileBytes() { return largeFileBytes.load(); }
void setKicadLargeFileBytes(std::uintmax_t bytes) { largeFileBytes.store(bytes); }
int kicadLargeReadsWaiting() { return largeReadSlots().waiting(); }

KicadPerReadSlots::KicadPerReadSlots() : savedDepth_(scopeDepth) {
  scopeDepth = 0;
  if (holdsSlot) {
    holdsSlot = false;
    largeReadSlots().release();
  }
}

KicadPerReadSlots::~KicadPerReadSlots() { scopeDepth = savedDepth_; }

KicadLargeReadScope::KicadLargeReadScope() { ++scopeDepth; }

KicadLargeReadScope::~KicadLargeReadScope() {
  if (--scopeDepth == 0 && holdsSlot) {
    holdsSlot = false;
    largeReadSlots().release();
  }
}

namespace {
thread_local const platform::WriteGuard* currentReadGuard = nullptr;
}  // namespace

ScopedKicadReadGuard::ScopedKicadReadGuard(platform::WriteGuard guard)
    : guard_(std::move(guard)), previous_(currentReadGuard) {
  currentReadGuard = &guard_;
}

ScopedKicadReadGuard::~ScopedKicadReadGuard() { currentReadGuard = previous_; }

bool kicadReadAllowed(const fs::path& path, std::string& error) {
  error.clear();
  if (currentReadGuard == nullptr) return true;
  return currentReadGuard->allowsResolved(platform::resolvePathLeniently(platform::utf8FromPath(path)), error);
}

bool kicadReadAllowed(const std::string& path, std::string& error) {
  return kicadReadAllowed(platform::pathFromUtf8(path), error);
}

bool readKicadTextFile(const std::string& path, std::string& text, std::string& error, std::uintmax_t maxBytes,
                       std::size_t spare) {
  return readKicadTextFile(platform::pathFromUtf8(path), text, error, maxBytes, spare);
}

bool writeKicadTextFile(const std::string& path, std::string_view text, std::string& error,
                        const platform::WriteGuard& guard, KicadWriteOptions* options) {
  return writeKicadTextFile(platform::pathFromUtf8(path), text, error, guard, options);
}

bool readKicadTextFile(const fs::path& path, std::string& text, std::string& error, std::uintmax_t maxBytes,
                       std::size_t spare) {
  if (!kicadReadAllowed(path, error)) return false;
  ReadSlot readSlot;
  std::error_code sizeError;
  const std::uintmax_t size =
      holdsSlot || !fs::is_regular_file(fs::status(path, sizeError)) ? 0 : fs::file_size(path, sizeError);
  if (!holdsSlot && !sizeError && size > kicadLargeFileBytes() && size <= maxBytes) {
    // A call's turn for large calls comes first (working on the file takes
    // several times its size), so that a call holding a slot here never
    // waits for a turn that a call waiting for the slot holds.
    if (scopeDepth > 0 &&
        !takeHeavyTurnIfLarge("KiCad file " + platform::utf8FromPath(path.filename()), size * 8, error))
      return false;
    largeReadSlots().acquire();
    if (scopeDepth > 0) {
      holdsSlot = true;
    } else {
      readSlot.held = true;
    }
  }
  // The check above judged the name; the read judges the file it opened, so
  // that a link swapped in between cannot lead it elsewhere.
  std::string refusal;
  const platform::ReadFileStatus status =
      currentReadGuard == nullptr ? platform::readRegularFile(platform::utf8FromPath(path), maxBytes, text, spare)
                                  : platform::readAllowedRegularFile(platform::utf8FromPath(path), *currentReadGuard,
                                                                     maxBytes, text, refusal, spare);
  if (!refusal.empty()) {
    error = std::move(refusal);
    return false;
  }
  switch (status) {
    case platform::ReadFileStatus::Ok:
      return true;
    case platform::ReadFileStatus::TooLarge:
      error = "KiCad file is too large: " + platform::utf8FromPath(path);
      return false;
    case platform::ReadFileStatus::CannotOpen:
      break;
  }
  error = "KiCad file cannot be opened: " + platform::utf8FromPath(path);
  return false;
}

bool hasOwnKicadGenerator(std::string_view text) {
  std::string_view head = text.substr(0, kKicadGeneratorHeadBytes);
  auto pos = head.find("(generator");
  if (pos == std::string_view::npos) return false;
  pos += 10;
  while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\n' || head[pos] == '\r')) ++pos;
  std::string_view rest = head.substr(pos);
  if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  for (std::string_view own : {std::string_view(kKicadGenerator), std::string_view(kEasyEdaConverterGenerator)}) {
    if (rest.substr(0, own.size()) != own) continue;
    std::string_view after = rest.substr(own.size());
    if (!after.empty() && (after.front() == '"' || after.front() == ')' || after.front() == ' ')) return true;
  }
  return false;
}

namespace {

// The first name of "<name>.bak", "<name>.bak.1", ... with nothing at it;
// empty when none of them is free.
std::string freeBackupName(const platform::CheckedFolder& folder, const std::string& name) {
  constexpr int kMaxBackups = 1000;
  for (int k = 0; k < kMaxBackups; ++k) {
    std::string candidate = name + ".bak" + (k == 0 ? std::string() : "." + std::to_string(k));
    if (folder.entry(candidate) == platform::CheckedFolder::Entry::Missing) return candidate;
  }
  return {};
}

// The record kept beside the files whose backups the writes made: for each
// file, the size and SHA-256 of what the last write left in it, and its
// backups (name, size and SHA-256 of their content), oldest first. A file that
// still holds what the last write left is the bridge's own work and needs no
// new backup; a backup is removed, when more than kKicadKeptBackups of a file
// are listed, only while it is still exactly what the record lists, so a
// user's own ".bak" (or one the user has since changed) is never touched.
constexpr const char* kBackupRecordName = ".tesvo-kicad-backups.json";
constexpr std::uintmax_t kBackupRecordMaxBytes = 1024 * 1024;
constexpr std::string_view kBackupRecordWriter = "tesvo KiCad file writes";
constexpr std::size_t kKicadKeptBackups = 3;

struct KeptContent {
  std::uintmax_t size = 0;
  std::string sha256;
  bool operator==(const KeptContent&) const = default;
};
KeptContent keptContentOf(std::string_view text) { return {text.size(), sha256Hex(text)}; }

struct KeptBackup {
  std::string name;
  KeptContent content;
};
struct BackupRecordEntry {
  std::optional<KeptContent> lastWritten;
  std::vector<KeptBackup> backups;  // oldest first
};
using BackupRecord = std::map<std::string, BackupRecordEntry>;

std::optional<KeptContent> keptContentFrom(const json& value) {
  const std::optional<std::int64_t> size = getInt64(value, "size");
  std::optional<std::string> sha = getString(value, "sha256");
  if (!size || *size < 0 || !sha || sha->size() != 64) return std::nullopt;
  return KeptContent{static_cast<std::uintmax_t>(*size), std::move(*sha)};
}

// Reads the folder's record (empty when there is none). False when something
// other than a record of ours is at its name: then none is kept.
bool readBackupRecord(const platform::CheckedFolder& folder, BackupRecord& record) {
  record.clear();
  std::string text;
  const platform::OwnRecord found = platform::readOwnRecord(folder, kBackupRecordName, kBackupRecordMaxBytes, text);
  if (found == platform::OwnRecord::Missing) return true;
  const std::optional<json> parsed =
      found == platform::OwnRecord::Read ? parseRecordWrittenBy(text, kBackupRecordWriter) : std::nullopt;
  if (!parsed) return false;
  const json* files = findMember(*parsed, "files");
  if (files == nullptr || !files->is_object()) return true;
  for (const auto& [name, entry] : files->items()) {
    BackupRecordEntry kept;
    if (const json* last = findMember(entry, "last_written")) kept.lastWritten = keptContentFrom(*last);
    if (const json* backups = findMember(entry, "backups"); backups != nullptr && backups->is_array()) {
      for (const json& backup : *backups) {
        std::optional<std::string> backupName = getString(backup, "name");
        std::optional<KeptContent> content = keptContentFrom(backup);
        if (backupName && !backupName->empty() && content) kept.backups.push_back({std::move(*backupName), *content});
      }
    }
    record[name] = std::move(kept);
  }
  return true;
}

void writeBackupRecord(const platform::CheckedFolder& folder, const BackupRecord& record) {
  json files = json::object();
  for (const auto& [name, entry] : record) {
    json item = json::object();
    if (entry.lastWritten)
      item["last_written"] = {{"size", entry.lastWritten->size}, {"sha256", entry.lastWritten->sha256}};
    json backups = json::array();
    for (const KeptBackup& b : entry.backups)
      backups.push_back({{"name", b.name}, {"size", b.content.size}, {"sha256", b.content.sha256}});
    item["backups"] = std::move(backups);
    files[name] = std::move(item);
  }
  const std::string text =
      dumpIndented(json{{"written_by", kBackupRecordWriter}, {"files", std::move(files)}}, 2) + "\n";
  std::string reason;
  // A record that cannot be written only costs a backup at the next write.
  folder.replace(kBackupRecordName, text, folder.modeOf(kBackupRecordName, platform::kDefaultFileMode), reason);
}

// What the regular file at name holds, when it can be read whole.
std::optional<KeptContent> keptContentAt(const platform::CheckedFolder& folder, const std::string& name) {
  std::string text;
  if (folder.read(name, kKicadMaxFileBytes, text) != platform::ReadFileStatus::Ok) return std::nullopt;
  return keptContentOf(text);
}

// Writes of one folder's record take turns (one lock per stripe of folders).
std::mutex& backupRecordLock(const std::string& folder) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(folder) % locks.size()];
}

bool startsWithForm(std::string_view text, std::string_view head) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  text.remove_prefix(at);
  if (text.empty() || text.front() != '(') return false;
  text.remove_prefix(1);
  if (text.substr(0, head.size()) != head) return false;
  text.remove_prefix(head.size());
  return text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r' ||
         text.front() == ')';
}

}  // namespace

bool writeKicadTextFile(const fs::path& path, std::string_view text, std::string& error,
                        const platform::WriteGuard& guard, KicadWriteOptions* options) {
  error.clear();
  if (options != nullptr) options->backupPath.clear();
  const std::string failed = "Failed to write KiCad file: " + platform::utf8FromPath(path);
  // Write through a symbolic link to the file it names: the target is what is
  // checked and written.
  std::string target = platform::utf8FromPath(path);
  std::error_code linkError;
  if (fs::is_symlink(fs::symlink_status(platform::pathFromUtf8(target), linkError)) && !linkError) {
    target = platform::resolvePathLeniently(target);
  }
  const fs::path targetPath = platform::pathFromUtf8(target);
  const std::string name = platform::utf8FromPath(targetPath.filename());
  if (name.empty() || name == "." || name == "..") {
    error = failed + ": not a file name";
    return false;
  }
  platform::CheckedFolder folder;
  std::string reason;
  if (!folder.open(platform::utf8FromPath(targetPath.parent_path()), true, guard, reason)) {
    error = failed + ": " + reason;
    return false;
  }
  mode_t mode = platform::kDefaultFileMode;
  // The old file kept under a free backup name: usually the old file itself
  // under that name, which the replacement below then leaves to the backup
  // alone.
  bool backupLinked = false;
  std::string backupName;
  // The folder's record of the backups, for a file another program wrote.
  std::unique_lock<std::mutex> recordLock;
  BackupRecord record;
  bool recordKept = false;
  switch (folder.entry(name)) {
    case platform::CheckedFolder::Entry::Missing:
      break;
    case platform::CheckedFolder::Entry::File: {
      mode = folder.modeOf(name, mode);
      // The generator is named in the header; the head is enough.
      const std::string head = folder.head(name, kKicadGeneratorHeadBytes);
      if (options != nullptr && !options->head.empty() && !startsWithForm(head, options->head)) {
        error =
            "Refusing to overwrite '" + platform::utf8FromPath(path) + "': not a KiCad " + std::string(options->kind);
        return false;
      }
      if (hasOwnKicadGenerator(head)) break;
      recordLock = std::unique_lock<std::mutex>(backupRecordLock(folder.realPath()));
      recordKept = readBackupRecord(folder, record);
      const std::optional<KeptContent> old = keptContentAt(folder, name);
      // Still what the last write left: the bridge's own work, kept already.
      if (recordKept && old && record[name].lastWritten == old) break;
      backupName = freeBackupName(folder, name);
      if (backupName.empty()) {
        error = failed + ": cannot keep a backup copy: no free backup name";
        return false;
      }
      if (!folder.keepBackup(name, backupName, false, backupLinked, reason)) {
        error = failed + ": cannot keep a backup copy: " + reason;
        return false;
      }
      if (recordKept && old) record[name].backups.push_back({backupName, *old});
      break;
    }
    case platform::CheckedFolder::Entry::Link:
      error = failed + ": a link appeared at the name";  // put there since the path was resolved
      return false;
    default:
      error = failed + ": not a regular file";
      return false;
  }
  if (!folder.replace(name, text, mode, reason)) {
    error = failed + ": " + reason;
    // The file stays as it was, so the backup made for this call goes: a
    // failed call leaves no new file behind.
    if (!backupName.empty()) folder.remove(backupName);
    return false;
  }
  if (recordKept) {
    BackupRecordEntry& entry = record[name];
    entry.lastWritten = keptContentOf(text);
    // The oldest backups beyond the kept number go, each only while it is
    // still what the record lists.
    while (entry.backups.size() > kKicadKeptBackups) {
      const KeptBackup& oldest = entry.backups.front();
      if (folder.entry(oldest.name) == platform::CheckedFolder::Entry::File &&
          keptContentAt(folder, oldest.name) == oldest.content)
        folder.remove(oldest.name);
      entry.backups.erase(entry.backups.begin());
    }
    writeBackupRecord(folder, record);
  }
  if (options != nullptr && !backupName.empty())
    options->backupPath = platform::utf8FromPath(targetPath.parent_path() / platform::pathFromUtf8(backupName));
  return true;
}

}  // namespace tesvo
