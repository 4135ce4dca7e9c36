#include "selfupdate/stale_backup.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "selfupdate/installer.h"
#include "selfupdate/package_download.h"

namespace selfupdate {

bool removeStaleBackup(const std::string& executablePath) {
  namespace fs = std::filesystem;
  std::string exe = executablePath.empty() ? tesvo::platform::currentExecutablePath() : executablePath;
  if (exe.empty()) return true;
  const fs::path backup = tesvo::platform::pathFromUtf8(exe + ".old");
  std::error_code ec;
  auto status = fs::symlink_status(backup, ec);
  if (ec || !fs::exists(status)) return !ec || ec == std::errc::no_such_file_or_directory;
#ifdef _WIN32
  // A read-only file cannot be deleted until the flag is cleared.
  const DWORD attributes = GetFileAttributesW(backup.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(backup.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
#endif
  // On POSIX a file's own mode does not protect it from deletion (the folder's
  // does), so there is no read-only flag to clear first.
  return fs::remove(backup, ec) && !ec;
}

std::optional<std::string> takeInstallFailureNote(const std::string& stagingDir) {
  namespace fs = std::filesystem;
  using tesvo::platform::pathFromUtf8;
  std::vector<fs::path> folders;
  std::error_code ec;
  if (!stagingDir.empty()) {
    folders.push_back(pathFromUtf8(stagingDir));
  } else {
    // The default staging folders are "<root>/<application key>".
    const fs::path root = pathFromUtf8(stagingDirectory("", "")).parent_path();
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) folders.push_back(it->path());
    }
  }
  for (const fs::path& folder : folders) {
    const fs::path note = folder / kInstallFailureNoteName;
    if (!fs::is_regular_file(fs::symlink_status(note, ec))) continue;
    std::string reason;
    {
      std::ifstream in(note, std::ios::binary);
      char buffer[1024];
      in.read(buffer, sizeof buffer);
      reason.assign(buffer, static_cast<std::size_t>(in.gcount()));
    }
    fs::remove(note, ec);
    // The copy command's own message, on one line.
    for (char& ch : reason)
      if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    while (!reason.empty() && reason.front() == ' ') reason.erase(reason.begin());
    std::string message =
        "The last update was not installed: the new version could not be copied over the program after it quit";
    if (!reason.empty()) message += " (" + reason + ")";
    return message + "; the previous version is still in use";
  }
  return std::nullopt;
}

}  // namespace selfupdate
