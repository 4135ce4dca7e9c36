/*
 * Chooses the file a document model is read from or written to, and refuses to overwrite content
 * it does not recognise. Reading tries candidate paths through readObject(), then asks
 * somethingAt() whether a failure means a bad file or an absent one. Writing needs two calls on
 * one ModelFileTarget: open() settles folder_, name_ and path_, and write() relies on them, with
 * holderOf() judging the existing file in both. PlaceholderFolder opens its folder once on
 * construction and keeps the failure text for later write() calls.
 */
#include "bridge/freecad/freecad_files.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/json_util.h"
#include "platform/fs.h"

namespace tesvo {

namespace {
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
constexpr char kSeparator = '\\';
#else
constexpr std::string_view kSeparators = "/";
constexpr char kSeparator = '/';
#endif
}  // namespace

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end at the NUL and
  // search for the two separators alone. Both separators are refused on every platform.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string joinFreeCadPath(const std::string& folder, const std::string& name) {
  // An empty folder must not gain a separator, or "a.png" would turn into "/a.png" at the root.
  if (folder.empty()) return name;
  if (kSeparators.find(folder.back()) != std::string_view::npos) return folder + name;
  return folder + kSeparator + name;
}

bool isFreeCadModel(const json& value) {
  if (!value.is_object()) return false;
  // Comparing with json(true) means a "computed" of another type, such as the text "true", does
  // not count and falls through to the older test below.
  if (const json* computed = findMember(value, "computed"); computed != nullptr && *computed == json(true)) return true;
  const json* path = findMember(value, "document_path");
  const json* bodies = findMember(value, "bodies");
  return path != nullptr && path->is_string() && bodies != nullptr && bodies->is_array();
}

bool hasFreeCadDocumentExtension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view tail = path.substr(dot);
  // The last dot may belong to a folder: "v1.2/part" gives the tail ".2/part", which is no
  // extension.
  if (tail.find_first_of(kSeparators) != std::string_view::npos) return false;
  std::string lower(tail);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == ".fcstd" || lower == ".fcbak";
}

namespace {

// Gives nothing for every kind of failure alike: no regular file, too large, not JSON, or JSON
// that is not an object. Callers that must tell these apart need a further check.
std::optional<json> readObject(const std::string& path) {
  std::string text;
  if (platform::readRegularFile(path, kMaxFreeCadModelBytes, text) != platform::ReadFileStatus::Ok) return std::nullopt;
  std::optional<json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

bool somethingAt(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as something there. A
  // lookup that reports an error counts as nothing.
  const auto status = std::filesystem::symlink_status(platform::pathFromUtf8(path), ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

ModelRead readFreeCadModel(const std::string& path, json& model, std::string& modelPath) {
  if (path.empty()) return ModelRead::Missing;
  const bool documentName = hasFreeCadDocumentExtension(path);
  std::optional<json> own;
  if (!documentName) {
    // Kept even when it is not a recognised model, because it is the last resort once the ".json"
    // file has been tried.
    own = readObject(path);
    if (own && isFreeCadModel(*own)) {
      model = std::move(*own);
      modelPath = path;
      return ModelRead::Found;
    }
  }
  const std::string beside = path + ".json";
  if (std::optional<json> next = readObject(beside)) {
    model = std::move(*next);
    modelPath = beside;
    return ModelRead::Found;
  }
  if (own) {
    model = std::move(*own);
    modelPath = path;
    return ModelRead::Found;
  }
  // An existing "part.FCStd" with no readable "part.FCStd.json" therefore gives Unreadable, not
  // Missing. model and modelPath are left untouched in both cases.
  return somethingAt(path) || somethingAt(beside) ? ModelRead::Unreadable : ModelRead::Missing;
}

ModelFileTarget::Holder ModelFileTarget::holderOf(const std::string& name) const {
  switch (folder_.entry(name)) {
    case platform::CheckedFolder::Entry::Missing:
      return Holder::Nothing;
    case platform::CheckedFolder::Entry::File: {
      std::string existing;
      // A file that is too large or cannot be read is unproven, so it counts as foreign and is
      // kept.
      if (folder_.read(name, kMaxFreeCadModelBytes, existing) != platform::ReadFileStatus::Ok) return Holder::Other;
      const std::optional<json> parsed = parseJson(existing);
      return parsed && isFreeCadModel(*parsed) ? Holder::Model : Holder::Other;
    }
    default:
      return Holder::Other;
  }
}

bool ModelFileTarget::open(const platform::WriteGuard& guard, const std::string& path, bool createFolders,
                           std::string& error) {
  const std::size_t slash = path.find_last_of(kSeparators);
  // "out/part.json" splits into "out" and "part.json". Without a separator the parent stays empty,
  // and a path ending in one leaves an empty name, which is refused below.
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  // A root keeps its separator ("/", and on Windows "C:\\").
  if (slash == 0 || (kSeparator == '\\' && parent.size() == 2 && parent[1] == ':')) parent = path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!isPlainFileName(name)) {
    error = "'" + path + "' names no file";
    return false;
  }
  if (!folder_.open(parent, createFolders, guard, error)) return false;
  // A FreeCAD document's name, or a name taken by anything but one of our
  // models, gets the model beside it under the name with ".json" added.
  name_ = name;
  path_ = path;
  // The extension test comes first, so a document name moves to ".json" whatever is there.
  // "part.FCStd" becomes "part.FCStd.json"; if that is foreign too, open() fails, as there is no
  // third name.
  if (hasFreeCadDocumentExtension(name) || holderOf(name) == Holder::Other) {
    name_ = name + ".json";
    path_ = path + ".json";
    if (holderOf(name_) == Holder::Other) {
      error = "'" + path_ + "' holds a file that is not a model this bridge wrote; it is kept";
      return false;
    }
  }
  return true;
}

bool ModelFileTarget::write(const std::string& text, std::string& error) const {
  if (!folder_.valid()) {
    error = "the folder of '" + path_ + "' is not open";
    return false;
  }
  // Checked again right before the write: only nothing or one of our models
  // is replaced.
  if (holderOf(name_) == Holder::Other) {
    error = "'" + path_ + "' holds a file that is not a model this bridge wrote; it is kept";
    return false;
  }
  std::string reason;
  if (!folder_.replace(name_, text, folder_.modeOf(name_, platform::kDefaultFileMode), reason)) {
    error = "Failed to write '" + path_ + "': " + reason;
    return false;
  }
  return true;
}

PlaceholderFolder::PlaceholderFolder(const platform::WriteGuard& guard, const std::string& folder)
    : folderPath_(folder) {
  // A constructor cannot return the failure, so the result is dropped here; write() notices it
  // through valid() and reports openError_.
  folder_.open(folder, true, guard, openError_);
}

bool PlaceholderFolder::write(const std::string& name, std::string_view content, std::string& reason) {
  if (!folder_.valid()) {
    reason = openError_.empty() ? "Cannot open directory '" + folderPath_ + "'" : openError_;
    return false;
  }
  switch (folder_.entry(name)) {
    case platform::CheckedFolder::Entry::Missing:
      break;
    case platform::CheckedFolder::Entry::File:
      // The same placeholder from an earlier call: nothing to change.
      if (folder_.head(name, content.size() + 1) == content) return true;
      [[fallthrough]];
    default:
      // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) on
      // the chained operator+ form.
      reason.assign(1, '\'');
      reason.append(joinFreeCadPath(folderPath_, name)).append("' holds something else; it is kept");
      return false;
  }
  std::string error;
  if (!folder_.replace(name, content, platform::kDefaultFileMode, error)) {
    reason = "Failed to write '" + joinFreeCadPath(folderPath_, name) + "': " + error;
    return false;
  }
  return true;
}

}  // namespace tesvo
