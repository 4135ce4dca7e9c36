#include "selfupdate/stale_backup.h"

#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"

namespace selfupdate {

bool removeStaleBackup(const std::string& executablePath) {
  namespace fs = std::filesystem;
  std::string exe = executablePath.empty() ? tesvo::platform::currentExecutablePath() : executablePath;
  if (exe.empty()) return true;
  const fs::path backup = tesvo::platform::pathFromUtf8(exe + ".old");
  std::error_code ec;
  auto status = fs::symlink_status(backup, ec);
  if (ec || !fs::exists(status)) return !ec || ec == std::errc::no_such_file_or_directory;
  // On POSIX a file's own mode does not protect it from deletion (the folder's
  // does), so there is no read-only flag to clear first.
  return fs::remove(backup, ec) && !ec;
}

}  // namespace selfupdate
