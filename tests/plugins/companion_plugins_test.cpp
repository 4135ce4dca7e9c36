#include "plugins/companion_plugins.h"

#include <gtest/gtest.h>

#include "app/temp_dir.h"

namespace tesvo {
namespace {

using testing::readFile;
using testing::TempDir;

TEST(CompanionPlugins, WriteTextFileCreatesFoldersAndReplaces) {
  TempDir dir;
  EXPECT_EQ(appFolderName(), std::filesystem::path("tesvo"));
  const auto file = dir.path() / "a" / "b" / "plugin.py";
  std::string error = "stale";
  ASSERT_TRUE(writeTextFile(file, "line1\r\nline2\n", error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(readFile(file.string()), "line1\r\nline2\n");
  ASSERT_TRUE(writeTextFile(file, "short", error));
  EXPECT_EQ(readFile(file.string()), "short");

  const std::string blocker = dir.write("blocker", "x");
  EXPECT_FALSE(writeTextFile(std::filesystem::path(blocker) / "f.txt", "x", error));
  EXPECT_EQ(error.rfind("Failed to create directory '" + blocker + "': ", 0), 0u) << error;
}

TEST(CompanionPlugins, NotBundledAnswersWriteNothing) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(exportEextPackage("", error));
  EXPECT_EQ(error, "Output .eext file path is empty");
  const std::string eext = dir.file("out/x.eext");
  EXPECT_FALSE(exportEextPackage(eext, error));
  EXPECT_EQ(error, "The companion plugins are not bundled in this build");

  std::string folder = "stale";
  bool already = true;
  EXPECT_FALSE(deployKiCadPlugin(dir.path().string(), folder, error, "", false, &already));
  EXPECT_EQ(error, "The companion plugins are not bundled in this build");
  EXPECT_EQ(folder, "");
  EXPECT_FALSE(already);
  EXPECT_FALSE(deployFreeCadPlugin("", folder, error));
  EXPECT_EQ(error, "appDataDir is empty");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tesvo
