// The parts of safe writing that need nothing of the operating system.

#include "platform/safe_write.h"

#include <filesystem>

#include "platform/fs.h"

namespace tesvo::platform {

namespace fs = std::filesystem;

// Identity decides only when both paths exist and the comparison reports no error. Otherwise the
// resolved texts are compared: with nothing at either, "/a/./x" and "/a/x" both resolve to "/a/x"
// and so match.
bool sameLocation(const std::string& a, const std::string& b) {
  // std::filesystem's identity: device and inode, on Windows volume and file
  // index (stat's inode is always 0 there).
  const fs::path pa = pathFromUtf8(a), pb = pathFromUtf8(b);
  std::error_code ec;
  if (fs::exists(pa, ec) && fs::exists(pb, ec)) {
    const bool same = fs::equivalent(pa, pb, ec);
    if (!ec) return same;
  }
  return resolvePathLeniently(a) == resolvePathLeniently(b);
}

OwnRecord readOwnRecord(const CheckedFolder& folder, const std::string& name, std::uintmax_t maxBytes,
                        std::string& text) {
  text.clear();
  switch (folder.entry(name)) {
    case CheckedFolder::Entry::Missing:
      return OwnRecord::Missing;
    case CheckedFolder::Entry::File:
      // A file that vanishes or becomes unreadable after entry() looked at it counts as Foreign,
      // not Missing, so a caller does not take the name for free.
      return folder.read(name, maxBytes, text) == ReadFileStatus::Ok ? OwnRecord::Read : OwnRecord::Foreign;
    default:
      return OwnRecord::Foreign;
  }
}

bool mayReplaceOwnFile(const CheckedFolder& folder, const std::string& name, std::size_t headBytes,
                       const std::function<bool(std::string_view head)>& recognised) {
  switch (folder.entry(name)) {
    case CheckedFolder::Entry::Missing:
      return true;
    case CheckedFolder::Entry::File:
      // The view passed on points into a temporary string, so recognised must not keep it after
      // returning. It has to cope with an empty head too, which an empty file gives.
      return recognised(folder.head(name, headBytes));
    default:
      return false;
  }
}

bool mayReplaceOwnFile(const std::string& path, std::size_t headBytes,
                       const std::function<bool(std::string_view head)>& recognised) {
  const fs::path p(path);
  CheckedFolder folder;
  std::string error;
  if (!folder.open(p.parent_path().string(), false, WriteGuard{}, error)) return true;
  // A bare name such as "out.txt" has an empty parent path, which open() takes as the current
  // folder.
  return mayReplaceOwnFile(folder, p.filename().string(), headBytes, recognised);
}

std::string refuseForeignFile(const std::string& path, std::string_view owner) {
  return "Refusing to overwrite '" + path + "': not a file of " + std::string(owner);
}

}  // namespace tesvo::platform
