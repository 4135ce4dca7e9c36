/*
 * Carries an edit of a KiCad file from reading the target to answering with JSON. runKicadEditTool
 * turns bad arguments and most exceptions into error answers around the edit callback. Within an
 * edit, loadEditStart locks and parses the file, or parses the "sexp" argument, and
 * writeAndInspectEdit or writeAndInspectSplicedEdit then writes the new text and reports on it.
 * The lock is handed to the caller, which must keep it until the write is done. State shared
 * between calls is a process-wide table of path locks and a per-thread write guard.
 */
#include "bridge/kicad/kicad_edit_io.h"

#include <cerrno>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <new>

#include "platform/fs.h"
#include "bridge/kicad/edit_args.h"
#include "kicad/kicad_file.h"
#include "bridge/kicad/project_inspection.h"
#include "common/text.h"

namespace tesvo {

namespace fs = std::filesystem;

namespace {

// One mutex per normalised path. The table's own mutex guards only the map and is held briefly,
// never while waiting for a path.
struct LockTable {
  std::mutex mutex;
  // Entries live while some lock holds them.
  std::map<std::string, std::weak_ptr<std::mutex>> entries;
};

LockTable& lockTable() {
  static LockTable* table = new LockTable();  // never destroyed: usable until exit
  return *table;
}

// Makes different spellings of one file share a key, so "a/../b.kicad_pcb" and "b.kicad_pcb"
// normally meet at the same lock. weakly_canonical also accepts a file that does not exist yet;
// when resolving fails, a less exact key is used instead of an error.
std::string normalisedKey(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(platform::pathFromUtf8(path), ec);
  if (ec) return path;
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) return platform::utf8FromPath(p.lexically_normal());
  return platform::utf8FromPath(canonical);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isBlank(std::string_view text) {
  for (char c : text)
    if (!isSpace(c)) return false;
  return true;
}

// True when nothing but white space follows the root form of a text that
// parsed into root. A rewrite keeps only that form, so a file with more after
// it is not one document and would lose that text. The parser's own span of
// the root is used, so KiCad's tolerated constructs end where KiCad ends them.
bool onlyRootForm(const SexpTree& root) {
  const std::string_view text = root.source();
  const std::uint32_t end = sexpEnd(root, text);
  // The size test comes first because substr throws when its start is past the end. For
  // "(kicad_pcb)" and a newline, end is 11 and only the newline is left, so the result is true; a
  // second form after it would make it false.
  return end <= text.size() && isBlank(text.substr(end));
}

}  // namespace

// Blocks until no other lock holds the same key. The mutex is not recursive, so a thread must not
// lock a path it already holds.
KicadPathLock::KicadPathLock(const std::string& path) : key_(normalisedKey(path)) {
  LockTable& table = lockTable();
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    std::weak_ptr<std::mutex>& slot = table.entries[key_];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
  }
  // Taken after the table guard is released, so waiting for one file does not hold up locks on
  // others.
  mutex_->lock();
}

KicadPathLock::~KicadPathLock() {
  mutex_->unlock();
  LockTable& table = lockTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  // Our reference is dropped under the table guard and before the expired() test; otherwise it
  // would keep the entry alive. A waiter already owns its own reference, so the entry then stays
  // for it.
  mutex_.reset();
  auto it = table.entries.find(key_);
  if (it != table.entries.end() && it->second.expired()) table.entries.erase(it);
}

// Compares the ending without regard to case. A path no longer than the extension is refused, so
// ".kicad_pcb" alone fails while "a.KICAD_PCB" passes.
bool hasKicadExtension(std::string_view path, std::string_view extension) {
  if (path.size() <= extension.size()) return false;
  std::string tail = toLowerCopy(std::string(path.substr(path.size() - extension.size())));
  return tail == toLowerCopy(std::string(extension));
}

// Sorts what is at the path into a state; root holds a tree only for Loaded. Foreign covers
// whatever must not be overwritten, including files that cannot be read or examined.
KicadTargetState loadKicadEditTarget(const std::string& path, std::string_view expectedHead, SexpTree& root) {
  root.clear();
  const std::filesystem::path target = platform::pathFromUtf8(path);
  std::error_code statError;
  const std::filesystem::file_status st = std::filesystem::status(target, statError);
  if (statError) {
    // A dangling symbolic link is still something at the path.
    std::error_code linkError;
    const std::filesystem::file_status own = std::filesystem::symlink_status(target, linkError);
    if (!linkError && std::filesystem::exists(own)) return KicadTargetState::Foreign;
    return statError == std::errc::no_such_file_or_directory || statError == std::errc::not_a_directory
               ? KicadTargetState::Missing
               : KicadTargetState::Foreign;
  }
  if (!std::filesystem::is_regular_file(st)) return KicadTargetState::NotAFile;
  std::string text;
  std::string error;
  // Room for an edit's new items, so that the edited text can be made in
  // place of the old one (pages never written take no memory).
  constexpr std::size_t kEditRoomBytes = std::size_t{1} << 20;
  if (!readKicadTextFile(path, text, error, kKicadMaxFileBytes, kEditRoomBytes)) return KicadTargetState::Foreign;
  if (isBlank(text)) return KicadTargetState::Empty;
  // The order matters: the head and the end of the root can be checked only once parsing has
  // filled root.
  if (!parseSexp(std::move(text), root, error) || sexpHead(root) != expectedHead || !onlyRootForm(root)) {
    root.clear();
    return KicadTargetState::Foreign;
  }
  return KicadTargetState::Loaded;
}

namespace {
thread_local const platform::WriteGuard* currentEditGuard = nullptr;
}  // namespace

// Makes this guard the one used by writes on the current thread. Scopes may nest, each restoring
// the one before, so they must end in reverse order on the thread that began them.
ScopedEditWriteGuard::ScopedEditWriteGuard(platform::WriteGuard guard)
    : guard_(std::move(guard)), previous_(currentEditGuard) {
  currentEditGuard = &guard_;
}

ScopedEditWriteGuard::~ScopedEditWriteGuard() { currentEditGuard = previous_; }

bool writeKicadEditTarget(const std::string& path, std::string_view text, std::string* backupPath,
                          std::string* reason) {
  std::string error;
  KicadWriteOptions options;
  const bool ok =
      writeKicadTextFile(platform::pathFromUtf8(path), text, error,
                         currentEditGuard != nullptr ? *currentEditGuard : platform::WriteGuard(), &options);
  // Set on failure as well, whereas reason is filled only when the write fails.
  if (backupPath != nullptr) *backupPath = std::move(options.backupPath);
  if (!ok && reason != nullptr) {
    // The writer's own "Failed to write KiCad file: <path>" is said by the tool.
    const std::string own = "Failed to write KiCad file: " + platform::utf8FromPath(platform::pathFromUtf8(path));
    // Leaves just the cause: "Failed to write KiCad file: a.kicad_pcb: disk full" becomes "disk
    // full". With no cause the result is empty, and editWriteFailure then adds no colon.
    if (error.rfind(own, 0) == 0) error.erase(0, own.size());
    if (error.rfind(": ", 0) == 0) error.erase(0, 2);
    *reason = std::move(error);
  }
  return ok;
}

std::string editWriteFailure(std::string_view kind, const std::string& path, const std::string& reason) {
  std::string text = "Failed to write " + std::string(kind) + " file: " + path;
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// A non-empty path takes precedence and "sexp" is then ignored. Returning true with loaded still
// false means there is no existing tree to start from; false means error is set.
bool loadEditStart(const nlohmann::json& args, const std::string& path, std::string_view head, std::string_view kind,
                   std::unique_ptr<KicadPathLock>& lock, SexpTree& root, bool& loaded, std::string& error) {
  loaded = false;
  if (!path.empty()) {
    const std::string extension = "." + std::string(head);
    if (!hasKicadExtension(path, extension)) {
      error = wrongExtensionMessage(path, extension);
      return false;
    }
    // Locked before reading, so that no other holder of this lock can change the file between this
    // read and the caller's write.
    lock = std::make_unique<KicadPathLock>(path);
    switch (loadKicadEditTarget(path, head, root)) {
      case KicadTargetState::Loaded:
        loaded = true;
        break;
      case KicadTargetState::Foreign:
        error = refuseOverwriteMessage(path, kind);
        return false;
      case KicadTargetState::Missing:
      case KicadTargetState::Empty:
      case KicadTargetState::NotAFile:
        break;
    }
  } else if (std::string seed = edit_args::text(args, {"sexp"}, ""); !seed.empty()) {
    const std::string notThis = "The 'sexp' text is not a KiCad " + std::string(kind) + ": ";
    std::string parseError;
    if (!parseSexp(std::move(seed), root, parseError)) {
      error = notThis + parseError;
      return false;
    }
    if (sexpHead(root) != head) {
      error = notThis + "root node '" + std::string(sexpHead(root)) + "'";
      return false;
    }
    loaded = true;
  }
  return true;
}

nlohmann::json writeAndInspectEdit(const std::string& path, std::string text, std::string_view kind,
                                   const char* pathKey, SexpTree* base, const std::vector<SexpKeptElement>& kept) {
  std::string backup;
  std::string reason;
  if (!path.empty() && !writeKicadEditTarget(path, text, &backup, &reason))
    return json{{"ok", false}, {"error", editWriteFailure(kind, path, reason)}};
  // Runs before text is moved into the result, since inspection reads it and may replace it with
  // the tree's source.
  json result = inspectEditedText(text, base, kept);
  if (!result.is_object()) result = json::object();
  result[pathKey] = path;
  if (!backup.empty()) result["backup_path"] = backup;
  result["sexp"] = std::move(text);
  return result;
}

// Parses only the text around the kept elements, reusing base for the rest, and edits the source
// in place. base is used up, even when the write fails.
nlohmann::json writeAndInspectSplicedEdit(const std::string& path, SexpTree& base, const SexpTextEdit& edit,
                                          std::string_view kind, const char* pathKey) {
  KicadTreeInspection inspection;
  bool inspected = false;
  {
    SexpTextEdit::Gaps gaps = edit.gapsAround(base);
    SexpTree tree;
    std::string error;
    if (!gaps.kept.empty() && parseSexpAround(std::move(gaps.text), base, gaps.kept, tree, error)) {
      inspection.read(tree);
      inspected = true;
    }
  }
  // The inner scope has ended by now, so the tree built around base is gone before base gives up
  // its nodes and source.
  base.dropNodes();
  std::string text = base.takeSource();
  edit.applyTo(text);
  std::string backup;
  std::string reason;
  if (!path.empty() && !writeKicadEditTarget(path, text, &backup, &reason))
    return json{{"ok", false}, {"error", editWriteFailure(kind, path, reason)}};
  // Without a successful partial parse, the whole edited text is inspected instead.
  json result = inspected ? inspection.answer() : inspectKicadText(text);
  if (!result.is_object()) result = json::object();
  result[pathKey] = path;
  if (!backup.empty()) result["backup_path"] = backup;
  result["sexp"] = std::move(text);
  return result;
}

// Reuses the kept elements of base when it can, and otherwise inspects the full text. base is
// passed on as an rvalue, so callers must not rely on its contents afterwards.
nlohmann::json inspectEditedText(std::string& text, SexpTree* base, const std::vector<SexpKeptElement>& kept) {
  SexpTree tree;
  std::string error;
  if (base == nullptr || kept.empty() || !parseSexpReusing(text, std::move(*base), kept, tree, error))
    return inspectKicadText(text);
  json result = inspectKicadTree(tree);
  text = tree.takeSource();
  return result;
}

nlohmann::json runKicadEditTool(std::string_view tool, const nlohmann::json& arguments,
                                nlohmann::json (*edit)(const nlohmann::json&)) {
  auto failure = [](std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; };
  try {
    if (!arguments.is_object()) return failure(std::string(tool) + " requires an argument object");
    // Non-finite, absurd or negative lengths never reach a file.
    if (std::string error; !edit_args::validateEditNumbers(arguments, error)) return failure(error);
    return edit(arguments);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return failure(std::string(tool) + " failed: " + e.what());
  } catch (...) {
    return failure(std::string(tool) + " failed");
  }
}

std::string refuseOverwriteMessage(const std::string& path, std::string_view kind) {
  return "Refusing to overwrite '" + path + "': not a KiCad " + std::string(kind);
}

std::string wrongExtensionMessage(const std::string& path, std::string_view extension) {
  return "Refusing to write '" + path + "': the file name must end in " + std::string(extension);
}

}  // namespace tesvo
