#pragma once

#include <optional>
#include <string>

namespace selfupdate {

// Deletes the backup "<executable>.old" left by an earlier in-place update.
// An empty path means the running executable. True when there is no such file
// or it was deleted; false when the deletion failed.
bool removeStaleBackup(const std::string& executablePath);

// The note a copy script leaves (kInstallFailureNoteName) when it could not
// put the new executable in place after the application quit, looked for in
// the staging folder (stagingDir, or each folder below the default staging
// root when it is empty): read, removed, and turned into the message the
// update state shows at this start. Nothing when there is none.
std::optional<std::string> takeInstallFailureNote(const std::string& stagingDir);

}  // namespace selfupdate
