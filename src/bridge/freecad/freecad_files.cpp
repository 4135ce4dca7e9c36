#include "bridge/freecad/freecad_files.h"

#include "common/json_util.h"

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
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string joinFreeCadPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (kSeparators.find(folder.back()) != std::string_view::npos) return folder + name;
  return folder + kSeparator + name;
}

bool ModelFileTarget::open(const platform::WriteGuard& guard, const std::string& path, bool createFolders) {
  const std::size_t slash = path.find_last_of(kSeparators);
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  // A root keeps its separator ("/", and on Windows "C:\\").
  if (slash == 0 || (kSeparator == '\\' && parent.size() == 2 && parent[1] == ':')) parent = path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!isPlainFileName(name_)) return false;
  std::string error;
  return folder_.open(parent, createFolders, guard, error);
}

bool ModelFileTarget::write(const std::string& text) const {
  if (!folder_.valid()) return false;
  switch (folder_.entry(name_)) {
    case platform::CheckedFolder::Entry::Missing:
      break;
    case platform::CheckedFolder::Entry::File: {
      // Only a model written as a JSON object is replaced: a FreeCAD
      // document or any other file is kept.
      std::string existing;
      if (folder_.read(name_, kMaxFreeCadModelBytes, existing) != platform::ReadFileStatus::Ok) return false;
      const std::optional<json> parsed = parseJson(existing);
      if (!parsed || !parsed->is_object()) return false;
      break;
    }
    default:
      return false;
  }
  std::string reason;
  return folder_.replace(name_, text, folder_.modeOf(name_, platform::kDefaultFileMode), reason);
}

PlaceholderFolder::PlaceholderFolder(const platform::WriteGuard& guard, const std::string& folder)
    : folderPath_(folder) {
  std::string error;
  folder_.open(folder, true, guard, error);
}

void PlaceholderFolder::write(const std::string& name, std::string_view content) {
  if (!folder_.valid()) return;
  switch (folder_.entry(name)) {
    case platform::CheckedFolder::Entry::Missing:
      break;
    case platform::CheckedFolder::Entry::File:
      // The same placeholder from an earlier call: nothing to change.
      if (folder_.head(name, content.size() + 1) == content) return;
      [[fallthrough]];
    default:
      kept_.push_back(joinFreeCadPath(folderPath_, name));
      return;
  }
  std::string reason;
  folder_.replace(name, content, platform::kDefaultFileMode, reason);
}

}  // namespace tesvo
