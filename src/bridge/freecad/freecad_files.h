#pragma once

// The files the computed FreeCAD tools write: JSON document models and
// placeholder images and print files. None of them replaces a file it did not
// write itself: a model is written only over nothing or over a JSON object
// text, a placeholder only over nothing or over the same placeholder bytes.
// Writes are atomic (a temporary file renamed into place) and go through the
// server's write guard, never through a link at the file's own name.

#include <string>
#include <string_view>
#include <vector>

#include "platform/safe_write.h"

namespace tesvo {

// The largest model file that inspection reads and that a model write
// checks before replacing it.
inline constexpr std::uintmax_t kMaxFreeCadModelBytes = 4 * 1024 * 1024;

// True when name can be used as one file name: not empty, no "/", "\" or
// NUL, not "." or "..".
bool isPlainFileName(std::string_view name);

// The model file at one document path. open() checks and opens the folder
// (created when createFolders is set); write() then replaces the file with
// the model text when nothing is there or the regular file there parses as a
// JSON object. write() is false when nothing was written: another kind of
// file kept, folder missing or refused, write failure. The two steps are
// apart so that a caller can hold a lock over the write alone.
class ModelFileTarget {
 public:
  bool open(const platform::WriteGuard& guard, const std::string& path, bool createFolders);
  bool write(const std::string& text) const;

 private:
  platform::CheckedFolder folder_;
  std::string name_;
};

// The placeholder files of one output folder, created with its missing
// parents. Failures are not reported: a file that could not be written is
// simply absent, as it would be on a full disk.
class PlaceholderFolder {
 public:
  PlaceholderFolder(const platform::WriteGuard& guard, const std::string& folder);

  // Writes content at name unless something else is there already; such a
  // file, folder or link is kept and its path (folder + "/" + name) listed
  // in kept().
  void write(const std::string& name, std::string_view content);

  const std::vector<std::string>& kept() const { return kept_; }

 private:
  std::string folderPath_;
  platform::CheckedFolder folder_;
  std::vector<std::string> kept_;
};

// Joins a folder and a file name with the system's separator ("/"; on Windows
// a backslash, a "/" ending the folder kept), no separator doubled.
std::string joinFreeCadPath(const std::string& folder, const std::string& name);

}  // namespace tesvo
