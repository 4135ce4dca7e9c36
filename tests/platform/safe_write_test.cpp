// Writing relative to a checked folder: links at a name are replaced, never
// written through; folders are checked where they really are, and each
// folder made on the way is checked first.

#include "platform/safe_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tesvo::platform {
namespace {

namespace fs = std::filesystem;

class SafeWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(scratch_.path());
    fs::create_directories(base_ / "root" / "in");
    fs::create_directories(base_ / "out");
    fs::create_directory_symlink(base_ / "out", base_ / "root" / "esc");
  }
  static std::string text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Allows only what really lies under base/root.
  WriteGuard rootGuard() const {
    const std::string root = (base_ / "root").string();
    return WriteGuard([root](const std::string& path, bool resolved, std::string& error) {
      const std::string p = resolved ? path : resolvePathLeniently(path);
      if (p == root || p.rfind(root + "/", 0) == 0) return true;
      error = "outside: " + p;
      return false;
    });
  }
  testing::TempDir scratch_{"safe-write"};
  fs::path base_;
};

TEST_F(SafeWriteTest, ResolvesLinksDanglingOnesIncluded) {
  fs::create_symlink(base_ / "out" / "missing.txt", base_ / "root" / "dangling");
  fs::create_symlink("in", base_ / "root" / "rel");
  const std::string b = base_.string();
  struct Case {
    std::string path, resolved;
  };
  for (const Case& c : std::vector<Case>{
           {b + "/root/in/x", b + "/root/in/x"},
           {b + "/root/esc/x", b + "/out/x"},
           {b + "/root/dangling", b + "/out/missing.txt"},
           {b + "/root/rel/../in/./y", b + "/root/in/y"},
           {b + "/root/new/../in", b + "/root/in"},
       }) {
    EXPECT_EQ(resolvePathLeniently(c.path), c.resolved) << c.path;
  }
}

TEST_F(SafeWriteTest, FoldersAreCheckedWhereTheyReallyAre) {
  struct Case {
    std::string folder;
    bool ok;
    bool existsAfter;
  };
  const std::string b = base_.string();
  for (const Case& c : std::vector<Case>{
           {b + "/root/in", true, true},
           {b + "/root/new/deeper", true, true},  // made one by one
           {b + "/root/esc", false, true},
           {b + "/root/esc/new", false, false},  // nothing is made outside
           {b + "/out/new", false, false},
       }) {
    CheckedFolder folder;
    std::string error;
    EXPECT_EQ(folder.open(c.folder, true, rootGuard(), error), c.ok) << c.folder << " " << error;
    EXPECT_EQ(folder.refused(), !c.ok) << c.folder;
    EXPECT_EQ(fs::exists(c.folder), c.existsAfter) << c.folder;
  }
  EXPECT_FALSE(fs::exists(base_ / "out" / "new"));
  // A plain file where a folder belongs.
  std::ofstream(base_ / "root" / "plain") << "x";
  CheckedFolder folder;
  std::string error;
  EXPECT_FALSE(folder.open((base_ / "root" / "plain" / "sub").string(), true, rootGuard(), error));
  EXPECT_FALSE(folder.refused());
  EXPECT_EQ(error.rfind("Failed to create directory '", 0), 0u) << error;
}

// A read judges the file it opened, where it really is, and not the name it
// was given: a link (or a folder link on the way) out of the root is refused
// whatever it pointed to when the name was checked.
TEST_F(SafeWriteTest, ReadsJudgeTheFileThatWasOpened) {
  std::ofstream(base_ / "root" / "in" / "a.txt") << "inside";
  std::ofstream(base_ / "out" / "secret.txt") << "secret";
  fs::create_symlink(base_ / "root" / "in" / "a.txt", base_ / "root" / "in" / "to-inside");
  fs::create_symlink(base_ / "out" / "secret.txt", base_ / "root" / "in" / "to-outside");
  ASSERT_EQ(::mkfifo((base_ / "root" / "in" / "pipe").c_str(), 0600), 0);
  const std::string b = base_.string();
  struct Case {
    std::string path;
    ReadFileStatus status;
    std::string text;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {b + "/root/in/a.txt", ReadFileStatus::Ok, "inside", ""},
           {b + "/root/in/to-inside", ReadFileStatus::Ok, "inside", ""},
           {b + "/root/in/to-outside", ReadFileStatus::CannotOpen, "", "outside: " + b + "/out/secret.txt"},
           {b + "/root/esc/secret.txt", ReadFileStatus::CannotOpen, "", "outside: " + b + "/out/secret.txt"},
           {b + "/root/in/pipe", ReadFileStatus::CannotOpen, "", ""},
           {b + "/root/in/missing", ReadFileStatus::CannotOpen, "", ""},
       }) {
    std::string text = "stale", refusal = "stale";
    EXPECT_EQ(readAllowedRegularFile(c.path, rootGuard(), 1024, text, refusal), c.status) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
    EXPECT_EQ(refusal, c.refusal) << c.path;
  }
  std::string text, refusal;
  EXPECT_EQ(readAllowedRegularFile(b + "/root/in/a.txt", rootGuard(), 3, text, refusal), ReadFileStatus::TooLarge);
}

TEST_F(SafeWriteTest, NamesAreNeverFollowed) {
  std::ofstream(base_ / "out" / "victim.txt") << "keep";
  fs::create_symlink(base_ / "out" / "victim.txt", base_ / "root" / "in" / "link.txt");
  fs::create_symlink(base_ / "out" / "created.txt", base_ / "root" / "in" / "dangling.txt");
  CheckedFolder folder;
  std::string error, reason, content;
  ASSERT_TRUE(folder.open((base_ / "root" / "in").string(), false, rootGuard(), error)) << error;
  EXPECT_EQ(folder.entry("link.txt"), CheckedFolder::Entry::Link);
  EXPECT_EQ(folder.read("link.txt", 1024, content), ReadFileStatus::CannotOpen);
  EXPECT_TRUE(folder.replace("link.txt", "new", 0640, reason)) << reason;
  EXPECT_TRUE(folder.replace("dangling.txt", "new", 0640, reason)) << reason;
  EXPECT_EQ(text(base_ / "out" / "victim.txt"), "keep");
  EXPECT_FALSE(fs::exists(base_ / "out" / "created.txt"));
  EXPECT_EQ(folder.entry("link.txt"), CheckedFolder::Entry::File);
  EXPECT_EQ(folder.modeOf("link.txt", 0), 0640u);
  EXPECT_EQ(folder.read("link.txt", 1024, content), ReadFileStatus::Ok);
  EXPECT_EQ(content, "new");

  // Moving in from a scratch folder replaces the file, not a link's target.
  fs::create_symlink(base_ / "out" / "victim.txt", base_ / "root" / "in" / "moved.txt");
  ScratchFolder scratch;
  ASSERT_TRUE(scratch.valid());
  std::ofstream(scratch.path() + "/made.txt") << "made";
  EXPECT_TRUE(folder.moveFrom(scratch.folder(), "made.txt", "moved.txt", reason)) << reason;
  EXPECT_EQ(text(base_ / "root" / "in" / "moved.txt"), "made");
  EXPECT_FALSE(fs::is_symlink(base_ / "root" / "in" / "moved.txt"));
  EXPECT_EQ(text(base_ / "out" / "victim.txt"), "keep");
  EXPECT_TRUE(folder.remove("moved.txt"));
  EXPECT_TRUE(folder.remove("moved.txt"));  // nothing left is success
  // No temporary files are left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base_ / "root" / "in")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.txt", "link.txt"}));
}

// A record of ours is read only from a regular file of bounded size at its
// name; anything else there is foreign and must be left alone.
TEST_F(SafeWriteTest, OwnRecordsAreReadOnlyFromRegularFilesWithinTheirSize) {
  const fs::path in = base_ / "root" / "in";
  std::ofstream(base_ / "out" / "record.json") << "outside";
  std::ofstream(in / "small.json") << "{}";
  std::ofstream(in / "large.json") << std::string(65, 'x');
  fs::create_symlink(base_ / "out" / "record.json", in / "link.json");
  fs::create_directory(in / "folder.json");
  CheckedFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(in.string(), false, rootGuard(), error)) << error;
  struct Row {
    const char* name;
    OwnRecord expected;
    const char* text;
  };
  for (const Row& row : {Row{"missing.json", OwnRecord::Missing, ""}, Row{"small.json", OwnRecord::Read, "{}"},
                         Row{"large.json", OwnRecord::Foreign, ""}, Row{"link.json", OwnRecord::Foreign, ""},
                         Row{"folder.json", OwnRecord::Foreign, ""}}) {
    std::string text = "stale";
    EXPECT_EQ(readOwnRecord(folder, row.name, 64, text), row.expected) << row.name;
    EXPECT_EQ(text, row.text) << row.name;
  }
}

// A new file gets what an ordinary create gives (0666 less the umask), an
// explicit mode is applied as given, and no mode ever carries set-uid,
// set-gid or sticky bits: the default is not a mode of its own.
TEST_F(SafeWriteTest, ModesAreOrdinaryPermissionBits) {
  const mode_t mask = ::umask(027);
  CheckedFolder folder;
  std::string error, reason;
  ASSERT_TRUE(folder.open((base_ / "root" / "in").string(), false, rootGuard(), error)) << error;
  struct Row {
    const char* name;
    mode_t asked;
    mode_t expected;
  };
  for (const Row& row :
       {Row{"new.json", kDefaultFileMode, 0640}, Row{"exact.txt", 0604, 0604}, Row{"special.txt", 07755, 0755}}) {
    ASSERT_TRUE(folder.replace(row.name, "x", row.asked, reason)) << reason;
    struct stat st {};
    ASSERT_EQ(::stat((base_ / "root" / "in" / row.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.expected) << row.name;
  }
  // A replacement that keeps the old file's mode keeps exactly that.
  ASSERT_TRUE(folder.replace("exact.txt", "y", folder.modeOf("exact.txt", kDefaultFileMode), reason)) << reason;
  EXPECT_EQ(folder.modeOf("exact.txt", 0), 0604u);
  ::umask(mask);
}

// The backup kept before a file is replaced must hold the old content for
// good: whatever later happens to the file at its name (replaced, or changed
// in place through any of its names), the backup stays as it was.
TEST_F(SafeWriteTest, BackupsStayTheOldContentWhateverHappensToTheFile) {
  const fs::path in = base_ / "root" / "in";
  // Large enough for several rounds of an in-kernel copy's buffer.
  std::string old(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto changeInPlace = [](const fs::path& p) {
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "CHANGED";
  };
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Case {
    const char* what;
    bool otherName;  // the file has a second name in another folder
    bool copy;       // a copy is asked for
    bool oldBackup;  // a link to another file stands at the backup's name
    bool linkedAfter;
  };
  const Case cases[] = {
      {"only name: linked", false, false, false, true},
      {"only name, old backup is a link: replaced, not written through", false, false, true, true},
      {"second name elsewhere: copied", true, false, false, false},
      {"copy asked for", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(in)) fs::remove(entry.path());
    fs::remove(base_ / "out" / "other");
    std::ofstream(in / "f.txt", std::ios::binary) << old;
    ::chmod((in / "f.txt").c_str(), 0640);
    if (c.otherName) fs::create_hard_link(in / "f.txt", base_ / "out" / "other");
    std::ofstream(base_ / "out" / "victim.txt") << "keep";
    if (c.oldBackup) fs::create_symlink(base_ / "out" / "victim.txt", in / "f.txt.bak");

    CheckedFolder folder;
    std::string error, reason;
    ASSERT_TRUE(folder.open(in.string(), false, rootGuard(), error)) << error;
    bool linked = !c.linkedAfter;
    ASSERT_TRUE(folder.keepBackup("f.txt", "f.txt.bak", c.copy, linked, reason)) << reason;
    EXPECT_EQ(linked, c.linkedAfter);
    EXPECT_EQ(folder.entry("f.txt.bak"), CheckedFolder::Entry::File);
    EXPECT_EQ(folder.modeOf("f.txt.bak", 0), 0640u);
    EXPECT_EQ(text(base_ / "out" / "victim.txt"), "keep");
    EXPECT_EQ(text(in / "f.txt.bak"), old);
    if (!linked) {
      // A copy is on its own at once: a change in place does not reach it.
      EXPECT_NE(inode(in / "f.txt.bak"), inode(in / "f.txt"));
      changeInPlace(in / "f.txt");
      EXPECT_EQ(text(in / "f.txt.bak"), old);
    }
    ASSERT_TRUE(folder.replace("f.txt", "new", 0640, reason)) << reason;
    EXPECT_EQ(text(in / "f.txt"), "new");
    changeInPlace(in / "f.txt");
    if (c.otherName) changeInPlace(base_ / "out" / "other");
    EXPECT_EQ(text(in / "f.txt.bak"), old);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(in)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "f.txt.bak"}));  // no temporary file left
  }
}

TEST_F(SafeWriteTest, BackupsAreRefusedForLinksAndMissingFiles) {
  const fs::path in = base_ / "root" / "in";
  std::ofstream(base_ / "out" / "victim.txt") << "keep";
  fs::create_symlink(base_ / "out" / "victim.txt", in / "link.txt");
  CheckedFolder folder;
  std::string error, reason;
  ASSERT_TRUE(folder.open(in.string(), false, rootGuard(), error)) << error;
  bool linked = true;
  EXPECT_FALSE(folder.keepBackup("link.txt", "link.txt.bak", false, linked, reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(linked);
  EXPECT_FALSE(folder.keepBackup("missing.txt", "missing.txt.bak", false, linked, reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(folder.entry("link.txt.bak"), CheckedFolder::Entry::Missing);
  EXPECT_EQ(folder.entry("missing.txt.bak"), CheckedFolder::Entry::Missing);
}

}  // namespace
}  // namespace tesvo::platform
