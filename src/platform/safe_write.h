#pragma once

// Writing files where a rule allows it, without being led elsewhere by
// symbolic links. A folder is opened once and its real location checked;
// files are then created, replaced, read and removed relative to that open
// folder and never through a link at their own name. A link swapped in after
// the check therefore cannot redirect a write.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tesvo::platform {

// Decides whether a location may be written. The rule sees the location as
// text; `resolved` is true when it is absolute with every link resolved
// (where a write really lands) and false when it is as a tool names it.
class WriteGuard {
 public:
  using Rule = std::function<bool(const std::string& path, bool resolved, std::string& error)>;

  WriteGuard() = default;  // no restriction
  explicit WriteGuard(Rule rule) : rule_(std::move(rule)) {}

  // A path as a tool names or works it out. Clears error first.
  bool allows(const std::string& path, std::string& error) const;
  // A resolved location. Clears error first.
  bool allowsResolved(const std::string& realPath, std::string& error) const;

 private:
  Rule rule_;
};

// The absolute form of path with every symbolic link resolved, as far as the
// path exists; the part that does not exist is appended as written ("." and
// ".." folded). A dangling link counts as the location it points to, so a
// link to a missing file outside a folder resolves outside. Links are followed
// at most 40 times; beyond that the text is returned unresolved from there on.
std::string resolvePathLeniently(const std::string& path);

// True when the two paths (UTF-8) lead to the same place: the same file when
// both exist (links followed; compared by file identity, not by name), else
// the same resolvePathLeniently location.
bool sameLocation(const std::string& a, const std::string& b);

// Reads the whole regular file at path as readRegularFile does, but only
// where guard allows the file that was opened: the location of the open
// handle itself is judged, after the open, so a link at the path or a folder
// link on the way, swapped after an earlier check, cannot lead the read
// elsewhere. Refused (the guard's message, or "its location cannot be told")
// gives CannotOpen with `refusal` set; otherwise `refusal` is empty.
ReadFileStatus readAllowedRegularFile(const std::string& path, const WriteGuard& guard, std::uintmax_t maxBytes,
                                      std::string& text, std::string& refusal, std::size_t spare = 0);

// An open folder whose real location a guard allowed.
class CheckedFolder {
 public:
  CheckedFolder() = default;
  ~CheckedFolder();
  CheckedFolder(CheckedFolder&& other) noexcept;
  CheckedFolder& operator=(CheckedFolder&& other) noexcept;
  CheckedFolder(const CheckedFolder&) = delete;
  CheckedFolder& operator=(const CheckedFolder&) = delete;

  // Opens `folder` (empty: the current folder). With `create`, missing
  // folders are made one by one inside the last one opened, each checked
  // first. Links on the way are followed; the folder finally open must be
  // allowed by guard at its real location. Errors:
  //   the guard's message, or
  //   "Failed to create directory '<folder>': <system message>"
  //   "Cannot open directory '<folder>': <system message>"
  bool open(const std::string& folder, bool create, const WriteGuard& guard, std::string& error);

#ifdef _WIN32
  // The folder is held open without delete sharing, so it can be neither
  // renamed nor removed while open: its checked final path stays where every
  // call below works.
  bool valid() const { return handle_ != nullptr; }
#else
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
#endif
  // True when the last open failed because the guard refused a location.
  bool refused() const { return refused_; }
  const std::string& realPath() const { return realPath_; }

  enum class Entry { Missing, File, Link, Folder, Other };
  // What is at name itself (a link is not followed).
  Entry entry(const std::string& name) const;

  // Reads the regular file at name, not through a link (a link is CannotOpen).
  ReadFileStatus read(const std::string& name, std::uintmax_t maxBytes, std::string& text) const;

  // At most `bytes` bytes from the start of the regular file at name, not
  // through a link; empty when there is no such file.
  std::string head(const std::string& name, std::size_t bytes) const;

  // Permission bits of the regular file at name; fallback when there is none.
  mode_t modeOf(const std::string& name, mode_t fallback) const;

  // Replaces whatever file or link is at name with content, atomically: a
  // temporary file in this folder, flushed, then renamed over name. A link
  // at name is replaced, never written through. `mode` is applied exactly
  // (permission bits only: set-uid, set-gid and sticky are dropped);
  // kDefaultFileMode gives 0666 less the umask, as an ordinary create does.
  // False with reason (the system message) on failure; the temporary file is
  // removed.
  bool replace(const std::string& name, std::string_view content, mode_t mode, std::string& reason) const;

  // Keeps the regular file at name (not through a link) under backupName,
  // replacing whatever file or link is there, for a caller that is about to
  // replace name with replace(). When the file has no other link, the backup
  // is the file itself, linked under backupName: nothing is copied, and the
  // replacement of name leaves the old file to the backup alone. Otherwise,
  // or where a link cannot be made, the backup is an independent copy,
  // written as replace() writes (mode: the file's). `linked` tells which. A
  // caller whose replacement of name then fails must call it again with
  // `copy` set, so the backup does not stay a second name of the live file.
  // False with reason (the system message) on failure.
  bool keepBackup(const std::string& name, const std::string& backupName, bool copy, bool& linked,
                  std::string& reason) const;

  // Removes the file or link at name (never a folder). True when nothing is
  // left at name.
  bool remove(const std::string& name) const;

  // Moves the file `fromName` of folder `from` to name here, replacing what
  // is there (a link included, not written through): a rename, or a copy
  // when the two folders are on different file systems. A regular file
  // replaced keeps its permission bits.
  bool moveFrom(const CheckedFolder& from, const std::string& fromName, const std::string& name,
                std::string& reason) const;

 private:
  // replace() with the content written by `write` into the temporary file.
#ifdef _WIN32
  bool replaceWith(const std::string& name, mode_t mode, const std::function<bool(void* file)>& write,
                   std::string& reason) const;

  void* handle_ = nullptr;
#else
  bool replaceWith(const std::string& name, mode_t mode, const std::function<bool(int fd)>& write,
                   std::string& reason) const;

  int fd_ = -1;
#endif
  bool refused_ = false;
  std::string realPath_;
};

// A record file the program keeps in a folder of the user's (what it wrote
// there, so that it replaces only its own files). Missing: nothing at name;
// Read: text holds the regular file's content; Foreign: anything else is
// there (a link, a folder, a device, a file over maxBytes or unreadable),
// which is neither trusted nor replaced.
enum class OwnRecord { Missing, Read, Foreign };
OwnRecord readOwnRecord(const CheckedFolder& folder, const std::string& name, std::uintmax_t maxBytes,
                        std::string& text);

// Whether a tool may replace what is at name in folder: nothing there, or a
// regular file (never a link, a folder or a device) whose first `headBytes`
// bytes `recognised` accepts as one of the tool's own outputs. A tool writes
// over nothing else, so a user's own file at an output name is never lost.
bool mayReplaceOwnFile(const CheckedFolder& folder, const std::string& name, std::size_t headBytes,
                       const std::function<bool(std::string_view head)>& recognised);
// The same for a path: its folder is opened (no rule applies here; the write
// that follows is judged as usual). A folder that cannot be opened holds
// nothing to lose.
bool mayReplaceOwnFile(const std::string& path, std::size_t headBytes,
                       const std::function<bool(std::string_view head)>& recognised);

// The usual answer when mayReplaceOwnFile refuses: "Refusing to overwrite
// '<path>': not a file of <owner>".
std::string refuseForeignFile(const std::string& path, std::string_view owner);

// A fresh private folder (mode 0700) under the system's temporary folder for
// a child program's output, removed with its content when the object ends.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool valid() const { return folder_.valid(); }
  const std::string& path() const { return path_; }
  const CheckedFolder& folder() const { return folder_; }

 private:
  std::string path_;
  CheckedFolder folder_;
};

}  // namespace tesvo::platform
