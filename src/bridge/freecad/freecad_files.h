#pragma once

// The files the computed FreeCAD tools write: JSON document models and
// placeholder images and print files. None of them replaces a file it did not
// write itself: a model is written only over nothing or over one of our
// models, never under a FreeCAD document's name, a placeholder only over
// nothing or over the same placeholder bytes.
// Writes are atomic (a temporary file renamed into place) and go through the
// server's write guard, never through a link at the file's own name.

#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"
#include "platform/safe_write.h"

namespace tesvo {

// The largest model file that inspection reads and that a model write
// checks before replacing it.
inline constexpr std::uintmax_t kMaxFreeCadModelBytes = 4 * 1024 * 1024;

// True when name can be used as one file name: not empty, no "/", "\" or
// NUL, not "." or "..".
bool isPlainFileName(std::string_view name);

// Whether a JSON value is one of the document models this bridge writes: an
// object marked "computed": true, or (as models were written before the
// mark) one with a "document_path" text and a "bodies" array.
bool isFreeCadModel(const json& value);

// Whether path ends in a FreeCAD document extension (.FCStd, .FCBak, any
// case): a model is never written under such a name.
bool hasFreeCadDocumentExtension(std::string_view path);

// The model file of one document path. The model goes to the path itself
// when nothing is there or one of our models is, and to the path with
// ".json" added when the path names a FreeCAD document or holds anything
// else; that second name must itself be free or hold one of our models.
// open() checks and opens the folder (created when createFolders is set) and
// chooses the file; write() then replaces it with the model text. Both are
// false with the reason when nothing was or can be written. The two steps
// are apart so that a caller can hold a lock over the write alone.
class ModelFileTarget {
 public:
  bool open(const platform::WriteGuard& guard, const std::string& path, bool createFolders, std::string& error);
  bool write(const std::string& text, std::string& error) const;
  // The file the model goes to (the document path, or it with ".json").
  const std::string& path() const { return path_; }

 private:
  enum class Holder { Nothing, Model, Other };
  Holder holderOf(const std::string& name) const;

  platform::CheckedFolder folder_;
  std::string name_;
  std::string path_;
};

// Where the model of a document path is read from, in this order: the path
// when it holds one of our models; the path with ".json" added when that
// holds a JSON object; the path itself when it holds a JSON object (a model
// written by hand). A FreeCAD document extension skips the path itself.
enum class ModelRead { Found, Missing, Unreadable };
ModelRead readFreeCadModel(const std::string& path, json& model, std::string& modelPath);

// The placeholder files of one output folder, created with its missing
// parents. A file that cannot be written is reported with its reason.
class PlaceholderFolder {
 public:
  PlaceholderFolder(const platform::WriteGuard& guard, const std::string& folder);

  // Writes content at name unless something else is there already (a file,
  // folder or link kept as it is). True when the file at name now holds
  // content; otherwise false with the reason.
  bool write(const std::string& name, std::string_view content, std::string& reason);

 private:
  std::string folderPath_;
  platform::CheckedFolder folder_;
  std::string openError_;
};

// Joins a folder and a file name with the system's separator ("/"; on Windows
// a backslash, a "/" ending the folder kept), no separator doubled.
std::string joinFreeCadPath(const std::string& folder, const std::string& name);

}  // namespace tesvo
