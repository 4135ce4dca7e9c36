// The backup a POSIX update leaves beside the program (the Windows installer
// keeps its own .old file and has its own tests).

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "selfupdate/stale_backup.h"
#include "support/temp_dir.h"

namespace {

using tesvo::testing::TempDir;

TEST(RemoveStaleBackup, DeletesOnlyTheBackup) {
  TempDir dir;
  const std::string exe = dir.write("tesvo", "binary");
  EXPECT_TRUE(selfupdate::removeStaleBackup(exe));  // nothing to delete

  const std::string backup = dir.write("tesvo.old", "old binary");
  ::chmod(backup.c_str(), 0444);
  EXPECT_TRUE(selfupdate::removeStaleBackup(exe));
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_TRUE(std::filesystem::exists(exe));

  // A backup that cannot be deleted: a folder with content.
  dir.write("tesvo.old/inner", "x");
  EXPECT_FALSE(selfupdate::removeStaleBackup(exe));

  // The running executable has no backup next to it.
  EXPECT_TRUE(selfupdate::removeStaleBackup(""));
}

}  // namespace
