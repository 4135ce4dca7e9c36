#pragma once

#include <string>

namespace selfupdate {

// Deletes the backup "<executable>.old" left by an earlier in-place update.
// An empty path means the running executable. True when there is no such file
// or it was deleted; false when the deletion failed.
bool removeStaleBackup(const std::string& executablePath);

}  // namespace selfupdate
