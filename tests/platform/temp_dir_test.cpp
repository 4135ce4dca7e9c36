// The tests' temporary folder (tests/support/temp_dir.h), which every test
// that touches files stands on: a folder of its own per object, gone
// afterwards with everything in it, also under a parent whose name is not
// ASCII (on Windows a narrow path is read in the ANSI code page).

#include "support/temp_dir.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using testing::pathOfUtf8;
using testing::readFile;
using testing::TempDir;

TEST(TempDir, EachObjectHasANewFolderThatGoesWithItsContent) {
  fs::path first;
  fs::path second;
  {
    const TempDir a("temp-dir");
    const TempDir b("temp-dir");
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_empty(first));
    EXPECT_EQ(first.filename().string().rfind("tesvo-temp-dir-", 0), 0u) << first;
    // In the system's temporary folder (whose name may end in a separator).
    EXPECT_EQ(first.parent_path(), (fs::temp_directory_path() / "x").parent_path());

    // Entries a test took the rights away from go too: a read-only file
    // (which Windows does not delete) in a read-only folder (whose entries
    // POSIX does not delete).
    const std::string file = a.write("sub/inner/kept.txt", "x");
    EXPECT_EQ(readFile(file), "x");
    fs::permissions(pathOfUtf8(file), fs::perms::owner_read, fs::perm_options::replace);
    fs::permissions(a.path() / "sub" / "inner", fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
  }
  EXPECT_FALSE(fs::exists(first)) << first;
  EXPECT_FALSE(fs::exists(second)) << second;
}

TEST(TempDir, NamesThatAreNotAscii) {
  const TempDir outer("temp-dir");
  // "Ωμέγα 日本" and "été Ω.txt": outside every single-byte code page.
  const std::string parentName = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xE6\x97\xA5\xE6\x9C\xAC";
  const std::string fileName = "\xC3\xA9t\xC3\xA9 \xCE\xA9.txt";
  const fs::path parent = outer.path() / pathOfUtf8(parentName);
  ASSERT_TRUE(fs::create_directory(parent));
  fs::path made;
  {
    const TempDir inner("temp-dir", parent);
    made = inner.path();
    EXPECT_EQ(made.parent_path(), parent);
    EXPECT_EQ(inner.utf8().rfind(outer.file(parentName), 0), 0u) << inner.utf8();
    const std::string file = inner.write(fileName, "content");
    EXPECT_EQ(file, inner.file(fileName));
    EXPECT_EQ(readFile(file), "content");
    EXPECT_TRUE(fs::is_regular_file(made / pathOfUtf8(fileName)));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(parent));
}

}  // namespace
}  // namespace tesvo
