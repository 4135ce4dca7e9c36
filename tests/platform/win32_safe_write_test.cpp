// Checked-folder writes on wine's Windows file system: the folder's final
// path, names that Windows reads in more than one way, links at the last
// name, backups and replacement.
#include <windows.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "platform/safe_write.h"
#include "platform/win32_text.h"
#include "support/wine_paths.h"

namespace tesvo::platform {
namespace {

using tesvo::testing::TempDir;
using tesvo::testing::windowsPathOf;

// The names in a folder exactly as the file system lists them.
std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileW((L"\\\\?\\" + widen(folder) + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.insert(narrow(name));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

struct Folder {
  TempDir dir;
  std::string path = windowsPathOf(dir.path().string());
  CheckedFolder folder;
  Folder() {
    std::string error;
    EXPECT_TRUE(folder.open(path, false, WriteGuard(), error)) << error;
  }
};

// Two files on one volume are two places (stat's inode is 0 for every file
// on Windows); one file under two spellings is one.
TEST(Win32SameLocation, FilesAreComparedByIdentity) {
  TempDir dir;
  const std::string folder = windowsPathOf(dir.path().string());
  for (const char* name : {"\\in.json", "\\out.kicad_pcb"}) {
    const HANDLE h = ::CreateFileW(widen(folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);
  }
  EXPECT_FALSE(sameLocation(folder + "\\in.json", folder + "\\out.kicad_pcb"));
  EXPECT_TRUE(sameLocation(folder + "\\in.json", folder + "/IN.JSON"));
  EXPECT_TRUE(sameLocation(folder + "\\in.json", folder + "\\sub\\..\\in.json"));
  EXPECT_FALSE(sameLocation(folder + "\\in.json", folder + "\\missing.json"));
  EXPECT_TRUE(sameLocation(folder + "\\missing.json", folder + "\\.\\missing.json"));
}

TEST(Win32CheckedFolder, OpensCreatesAndShowsTheGuardTheFinalPath) {
  TempDir dir;
  const std::string base = windowsPathOf(dir.path().string());
  std::vector<std::string> seen;
  WriteGuard guard([&](const std::string& path, bool resolved, std::string&) {
    EXPECT_TRUE(resolved);
    seen.push_back(path);
    return true;
  });
  CheckedFolder folder;
  std::string error;
  // Written with the other separator, a "." and a doubled separator.
  ASSERT_TRUE(folder.open(base + "/a/./b\\\\c", true, guard, error)) << error;
  EXPECT_TRUE(std::filesystem::is_directory(widen(base + "\\a\\b\\c")));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), folder.realPath());
  // The final path, as GetFinalPathNameByHandleW gives it, without "\\?\".
  EXPECT_EQ(folder.realPath().rfind("\\\\?\\", 0), std::string::npos) << folder.realPath();
  EXPECT_EQ(folder.realPath()[1], ':') << folder.realPath();
  EXPECT_EQ(folder.realPath().substr(folder.realPath().size() - 6), "\\a\\b\\c") << folder.realPath();

  // A guard that refuses: nothing is made, and the refusal is told apart.
  WriteGuard no([](const std::string& path, bool, std::string& why) {
    why = "Path '" + path + "' is outside allowed root";
    return false;
  });
  EXPECT_FALSE(folder.open(base + "\\x\\y", true, no, error));
  EXPECT_TRUE(folder.refused());
  EXPECT_FALSE(folder.valid());
  EXPECT_FALSE(std::filesystem::exists(widen(base + "\\x")));
  EXPECT_EQ(error.rfind("Path '", 0), 0u) << error;

  EXPECT_FALSE(folder.open(base + "\\missing", false, WriteGuard(), error));
  EXPECT_FALSE(folder.refused());
  EXPECT_EQ(error.rfind("Cannot open directory '" + base + "\\missing': ", 0), 0u) << error;
}

// A read shows the guard the final path of the file it opened, and reads
// only what the guard allows.
TEST(Win32AllowedRead, TheGuardSeesTheOpenedFilesFinalPath) {
  TempDir dir;
  const std::string base = windowsPathOf(dir.path().string());
  const HANDLE h = ::CreateFileW(widen(base + "\\a.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "inside", 6, &written, nullptr));
  ::CloseHandle(h);
  std::vector<std::string> seen;
  WriteGuard record([&](const std::string& path, bool resolved, std::string&) {
    EXPECT_TRUE(resolved);
    seen.push_back(path);
    return true;
  });
  std::string text, refusal;
  EXPECT_EQ(readAllowedRegularFile(base + "/sub/../A.TXT", record, 1024, text, refusal), ReadFileStatus::Ok);
  EXPECT_EQ(text, "inside");
  EXPECT_EQ(refusal, "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("\\\\?\\", 0), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].substr(seen[0].size() - 6), "\\a.txt") << seen[0];

  WriteGuard no([](const std::string& path, bool, std::string& why) {
    why = "outside: " + path;
    return false;
  });
  EXPECT_EQ(readAllowedRegularFile(base + "\\a.txt", no, 1024, text, refusal), ReadFileStatus::CannotOpen);
  EXPECT_EQ(text, "");
  EXPECT_EQ(refusal, "outside: " + seen[0]);
  EXPECT_EQ(readAllowedRegularFile(base + "\\missing.txt", record, 1024, text, refusal), ReadFileStatus::CannotOpen);
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(readAllowedRegularFile(base, record, 1024, text, refusal), ReadFileStatus::CannotOpen);  // a folder
  EXPECT_EQ(readAllowedRegularFile(base + "\\a.txt", record, 3, text, refusal), ReadFileStatus::TooLarge);
}

TEST(Win32CheckedFolder, ReplaceReadHeadRemove) {
  Folder f;
  std::string reason;
  ASSERT_TRUE(f.folder.replace("board.kicad_pcb", "old", kDefaultFileMode, reason)) << reason;
  ASSERT_TRUE(f.folder.replace("board.kicad_pcb", "new content", kDefaultFileMode, reason)) << reason;
  EXPECT_EQ(listing(f.path), (std::set<std::string>{"board.kicad_pcb"}));  // no temporary file left
  std::string text;
  EXPECT_EQ(f.folder.read("board.kicad_pcb", 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "new content");
  EXPECT_EQ(f.folder.read("board.kicad_pcb", 3, text), ReadFileStatus::TooLarge);
  EXPECT_EQ(f.folder.head("board.kicad_pcb", 3), "new");
  EXPECT_EQ(f.folder.entry("board.kicad_pcb"), CheckedFolder::Entry::File);
  EXPECT_EQ(f.folder.entry("missing"), CheckedFolder::Entry::Missing);
  EXPECT_EQ(f.folder.modeOf("board.kicad_pcb", 0), 0666);
  ASSERT_TRUE(f.folder.replace("ro.txt", "x", 0444, reason)) << reason;
  EXPECT_EQ(f.folder.modeOf("ro.txt", 0), 0444);
  ASSERT_TRUE(::CreateDirectoryW(widen(f.path + "\\sub").c_str(), nullptr));
  EXPECT_EQ(f.folder.entry("sub"), CheckedFolder::Entry::Folder);
  EXPECT_FALSE(f.folder.remove("sub"));  // never a folder
  EXPECT_TRUE(f.folder.remove("board.kicad_pcb"));
  EXPECT_TRUE(f.folder.remove("board.kicad_pcb"));  // nothing left is success
  EXPECT_EQ(f.folder.entry("board.kicad_pcb"), CheckedFolder::Entry::Missing);
}

// A folder whose path is longer than the old 260-character limit (here
// about 300): opened or made, its files written, read, backed up and
// replaced like any other's.
TEST(Win32CheckedFolder, FolderBeyondTheOldPathLimit) {
  TempDir dir;
  std::string path = windowsPathOf(dir.path().string());
  while (path.size() < 300) path += "\\" + std::string(40, 'd') + "\xc3\xa9";
  CheckedFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(path, true, WriteGuard(), error)) << error;
  EXPECT_EQ(folder.realPath(), path);
  std::string reason;
  ASSERT_TRUE(folder.replace("board.kicad_pcb", "old", kDefaultFileMode, reason)) << reason;
  ASSERT_TRUE(folder.replace("board.kicad_pcb", "new content", kDefaultFileMode, reason)) << reason;
  bool linked = false;
  ASSERT_TRUE(folder.keepBackup("board.kicad_pcb", "board.kicad_pcb.bak", true, linked, reason)) << reason;
  std::string text;
  EXPECT_EQ(folder.read("board.kicad_pcb", 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "new content");
  EXPECT_EQ(listing(path), (std::set<std::string>{"board.kicad_pcb", "board.kicad_pcb.bak"}));
  // Opened again, as an existing folder.
  CheckedFolder again;
  ASSERT_TRUE(again.open(path, false, WriteGuard(), error)) << error;
  EXPECT_EQ(again.realPath(), path);
}

// Names Windows would read as something else: a stream of another file, a
// device, a name with its trailing dots or spaces dropped, a path. Under the
// checked folder each is either refused or the literal name in this folder.
TEST(Win32CheckedFolder, NamesAreTakenLiterallyOrRefused) {
  Folder f;
  std::string reason;
  ASSERT_TRUE(f.folder.replace("board.kicad_pcb", "board", kDefaultFileMode, reason)) << reason;
  for (const char* name :
       {"board.kicad_pcb:stream", "board.kicad_pcb::$DATA", "..", ".", "sub\\x", "sub/x", "C:x", ""}) {
    EXPECT_FALSE(f.folder.replace(name, "x", kDefaultFileMode, reason)) << name;
    std::string text;
    EXPECT_EQ(f.folder.read(name, 100, text), ReadFileStatus::CannotOpen) << name;
  }
  std::string text;
  ASSERT_EQ(f.folder.read("board.kicad_pcb", 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "board");
  EXPECT_EQ(listing(f.path), (std::set<std::string>{"board.kicad_pcb"}));

  // Device names, with extensions too, are files of this folder here.
  for (const std::string name : {"CON", "nul.txt", "COM1.kicad_pcb", "aux"}) {
    ASSERT_TRUE(f.folder.replace(name, "file " + name, kDefaultFileMode, reason)) << name << ": " << reason;
    ASSERT_EQ(f.folder.read(name, 100, text), ReadFileStatus::Ok) << name;
    EXPECT_EQ(text, "file " + name);
    EXPECT_EQ(listing(f.path).count(name), 1u) << name;
    EXPECT_TRUE(f.folder.remove(name)) << name;
  }
}

// A link at the last name is replaced, never written or read through.
TEST(Win32CheckedFolder, LinkAtTheLastNameIsNotFollowed) {
  Folder f;
  TempDir outsideDir;
  const std::string outside = windowsPathOf(outsideDir.file("victim.txt"));
  std::string reason, error;
  ASSERT_TRUE(writeFileAtomically(outside, "outside", kDefaultFileMode, error)) << error;
  const std::wstring link = widen(f.path + "\\board.kicad_pcb");
  if (!::CreateSymbolicLinkW(link.c_str(), widen(outside).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    // wine without symbolic links: the call's failure is all there is to see.
    EXPECT_EQ(f.folder.entry("board.kicad_pcb"), CheckedFolder::Entry::Missing);
    GTEST_SKIP() << "CreateSymbolicLinkW failed: " << win32Message(::GetLastError());
  }
  // Where the file system reports the link as a reparse point (Windows),
  // the folder sees a link; wine 8 does not report it, and the name then
  // looks missing. Either way nothing is read or written through it.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    EXPECT_EQ(f.folder.entry("board.kicad_pcb"), CheckedFolder::Entry::Link);
  } else {
    EXPECT_NE(f.folder.entry("board.kicad_pcb"), CheckedFolder::Entry::File);
  }
  std::string text;
  EXPECT_EQ(f.folder.read("board.kicad_pcb", 100, text), ReadFileStatus::CannotOpen);
  EXPECT_EQ(f.folder.head("board.kicad_pcb", 10), "");
  ASSERT_TRUE(f.folder.replace("board.kicad_pcb", "inside", kDefaultFileMode, reason)) << reason;
  EXPECT_EQ(f.folder.entry("board.kicad_pcb"), CheckedFolder::Entry::File);
  ASSERT_EQ(readRegularFile(outside, 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "outside");
}

TEST(Win32CheckedFolder, BackupKeepsTheOldContent) {
  for (bool copy : {false, true}) {
    Folder f;
    std::string reason;
    ASSERT_TRUE(f.folder.replace("s.kicad_sch", "version 1", kDefaultFileMode, reason)) << reason;
    ASSERT_TRUE(f.folder.replace("s.kicad_sch.bak", "stale backup", kDefaultFileMode, reason)) << reason;
    bool linked = true;
    ASSERT_TRUE(f.folder.keepBackup("s.kicad_sch", "s.kicad_sch.bak", copy, linked, reason)) << reason;
    if (copy) {
      EXPECT_FALSE(linked);
    }
    ASSERT_TRUE(f.folder.replace("s.kicad_sch", "version 2", kDefaultFileMode, reason)) << reason;
    std::string text;
    ASSERT_EQ(f.folder.read("s.kicad_sch.bak", 100, text), ReadFileStatus::Ok);
    EXPECT_EQ(text, "version 1") << "copy " << copy;
    ASSERT_EQ(f.folder.read("s.kicad_sch", 100, text), ReadFileStatus::Ok);
    EXPECT_EQ(text, "version 2");
    EXPECT_EQ(listing(f.path), (std::set<std::string>{"s.kicad_sch", "s.kicad_sch.bak"}));
    EXPECT_FALSE(f.folder.keepBackup("missing", "missing.bak", copy, linked, reason));
  }
}

TEST(Win32CheckedFolder, MoveFromAnotherFolder) {
  Folder from, to;
  std::string reason;
  ASSERT_TRUE(from.folder.replace("out.gbr", "gerber", kDefaultFileMode, reason)) << reason;
  ASSERT_TRUE(to.folder.replace("top.gbr", "old", kDefaultFileMode, reason)) << reason;
  ASSERT_TRUE(to.folder.moveFrom(from.folder, "out.gbr", "top.gbr", reason)) << reason;
  std::string text;
  ASSERT_EQ(to.folder.read("top.gbr", 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "gerber");
  EXPECT_EQ(from.folder.entry("out.gbr"), CheckedFolder::Entry::Missing);
  EXPECT_FALSE(to.folder.moveFrom(from.folder, "out.gbr", "top.gbr", reason));
}

TEST(Win32CheckedFolder, ScratchFolderIsPrivateAndGoesAway) {
  std::string path;
  {
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.valid());
    path = scratch.path();
    std::string reason;
    ASSERT_TRUE(scratch.folder().replace("x.txt", "x", kDefaultFileMode, reason)) << reason;
  }
  EXPECT_FALSE(std::filesystem::exists(widen(path)));
}

// The final path of what exists, the rest as written.
TEST(Win32ResolvePath, FinalPathOfTheExistingPart) {
  TempDir dir;
  const std::string base = windowsPathOf(dir.path().string());
  ASSERT_TRUE(::CreateDirectoryW(widen(base + "\\Long Folder Name").c_str(), nullptr));
  CheckedFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(base, false, WriteGuard(), error)) << error;
  const std::string real = folder.realPath();
  EXPECT_EQ(resolvePathLeniently(base + "\\Long Folder Name\\missing\\..\\new.txt"),
            real + "\\Long Folder Name\\new.txt");
  EXPECT_EQ(resolvePathLeniently(base + "/Long Folder Name/./x"), real + "\\Long Folder Name\\x");
  // The 8.3 short name, where the file system has one, is the same folder.
  wchar_t shortName[MAX_PATH];
  const DWORD n = ::GetShortPathNameW(widen(base + "\\Long Folder Name").c_str(), shortName, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    EXPECT_EQ(resolvePathLeniently(narrow(shortName)), real + "\\Long Folder Name");
  }
}

}  // namespace
}  // namespace tesvo::platform
