// The carried plugin texts, stamping, CRC-32, the .eext archive and its
// export, and the two file routines shared with deployment. The archive read
// back by Python's zipfile, unzip -t and zipinfo -v is in
// companion_plugins_posix_test.cpp.

#include "plugins/companion_plugins.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "plugins/plugin_texts.h"

namespace tesvo {
namespace {

using testing::readFile;
using testing::TempDir;

// Works from the inside out: the carried texts are compared with their source files, stamping is
// tried on short strings, and the archive tests then use pluginText, stampPluginText and crc32 to
// work out what each entry must hold. buildEextArchive in turn supplies the bytes that an exported
// file is compared with. When several tests fail together, the earliest one is therefore the place
// to start. The tests share only constants, and those that write files do so in a TempDir of their
// own.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Not the default relay port: the plugins must carry the port they are given.
constexpr int kPort = 40123;

// Ties each carried text to the source file it must equal; the path also names the culprit in
// failure messages.
struct TextFile {
  PluginText id;
  const char* path;  // below src/plugins/
};
// clang-format off
const TextFile kTextFiles[] = {
    {PluginText::ExtensionJson, "easyeda/extension.json"},   {PluginText::IndexJs, "easyeda/index.js"},
    {PluginText::KiCadInit, "kicad/__init__.py"},            {PluginText::KiCadBridge, "kicad/KiCadTesvoBridge.py"},
    {PluginText::FreeCadInitGui, "freecad/InitGui.py"},      {PluginText::FreeCadBridge, "freecad/TesvoFreeCadBridge.py"},
};
// clang-format on

std::string sourceText(const char* path) { return readFile(std::string(TESVO_SOURCE_DIR) + "/src/plugins/" + path); }

// Reads a little-endian value: the bytes 50 4B give 0x4B50. There is no bounds check, so the
// caller must know that at + 1 is inside the vector.
std::uint16_t u16At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// The low half comes first, so 50 4B 03 04 reads as 0x04034B50. The high half is widened before
// the shift, which would otherwise happen in a signed int and could overflow.
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(u16At(b, at)) | (static_cast<std::uint32_t>(u16At(b, at + 2)) << 16);
}

TEST(PluginTexts, EqualTheirFilesByteForByteWithoutCarriageReturns) {
  for (const TextFile& f : kTextFiles) {
    const std::string file = sourceText(f.path);
    const std::string_view text = pluginText(f.id);
    // Two empty strings would compare equal and prove nothing, so the test stops here on an empty
    // source file.
    ASSERT_FALSE(file.empty()) << f.path;
    EXPECT_EQ(std::string(text), file) << f.path;
    EXPECT_EQ(text.find('\r'), std::string_view::npos) << f.path;
    EXPECT_EQ(text.back(), '\n') << f.path;
  }
  // The markers each text must carry for stamping.
  EXPECT_NE(pluginText(PluginText::ExtensionJson).find("\"version\": \"__TESVO_VERSION__\""), std::string_view::npos);
  EXPECT_NE(pluginText(PluginText::ExtensionJson).find("(127.0.0.1:__TESVO_RELAY_PORT__)"), std::string_view::npos);
  // These three must carry all the markers. The two small start-up files carry none, which the
  // stamping test shows by finding them unchanged.
  for (PluginText id : {PluginText::IndexJs, PluginText::KiCadBridge, PluginText::FreeCadBridge}) {
    EXPECT_NE(pluginText(id).find("__TESVO_VERSION__"), std::string_view::npos);
    EXPECT_NE(pluginText(id).find("__TESVO_RELAY_TOKEN__"), std::string_view::npos);
    EXPECT_NE(pluginText(id).find("__TESVO_RELAY_PORT__"), std::string_view::npos);
  }
  // No text names the default relay port itself: a bridge on another port
  // would never be found.
  for (const TextFile& f : kTextFiles) EXPECT_EQ(pluginText(f.id).find("3893"), std::string_view::npos) << f.path;
}

// Each row gives a text, the two values and the exact result. The rows cover markers that touch,
// markers with an underscore missing, and values that look like markers themselves.
TEST(Stamping, Table) {
  struct Case {
    std::string text;
    std::string token;
    int port;
    std::string stamped;
  };
  // Two touching markers have four underscores between them, two for each, so nothing is left over
  // and the result is 1.3.31.3.3. With three underscores on both sides, one on each side belongs
  // to no marker and stays: _1.3.3_. The token "T" is stamped as it is, because the form of a
  // token is judged by isStampableRelayToken and not by stampPluginText.
  const Case cases[] = {
      {"", kToken, kPort, ""},
      {"no markers\n", kToken, kPort, "no markers\n"},
      {"v=__TESVO_VERSION__;", kToken, kPort, "v=1.3.3;"},
      {"__TESVO_VERSION__ and __TESVO_VERSION__", kToken, kPort, "1.3.3 and 1.3.3"},
      {"__TESVO_VERSION____TESVO_VERSION__", kToken, kPort, "1.3.31.3.3"},
      {"t=\"__TESVO_RELAY_TOKEN__\"", kToken, kPort, "t=\"" + kToken + "\""},
      {"__TESVO_RELAY_TOKEN____TESVO_VERSION__", "T", kPort, "T1.3.3"},
      {"__TESVO_VERSION____TESVO_RELAY_TOKEN____TESVO_RELAY_TOKEN__", "T", kPort, "1.3.3TT"},
      {"__TESVO_VERSION_ __TESVO_RELAY_TOKEN _TESVO_VERSION__", kToken, kPort,
       "__TESVO_VERSION_ __TESVO_RELAY_TOKEN _TESVO_VERSION__"},
      {"ws://127.0.0.1:__TESVO_RELAY_PORT__/", kToken, kPort, "ws://127.0.0.1:40123/"},
      {"p=__TESVO_RELAY_PORT__,__TESVO_RELAY_PORT__", kToken, 1, "p=1,1"},
      {"__TESVO_RELAY_PORT____TESVO_RELAY_TOKEN____TESVO_VERSION__", "T", 65535, "65535T1.3.3"},
      {"__TESVO_RELAY_PORT_ _TESVO_RELAY_PORT__", kToken, kPort, "__TESVO_RELAY_PORT_ _TESVO_RELAY_PORT__"},
      // An inserted text is never searched again.
      {"a__TESVO_RELAY_TOKEN__b", "__TESVO_VERSION__", kPort, "a__TESVO_VERSION__b"},
      {"a__TESVO_RELAY_TOKEN__b", "__TESVO_RELAY_PORT__", kPort, "a__TESVO_RELAY_PORT__b"},
      {"___TESVO_VERSION___", kToken, kPort, "_1.3.3_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stampPluginText(c.text, c.token, c.port), c.stamped) << c.text;
    // Stamping is a pure function of its input: twice gives the same.
    EXPECT_EQ(stampPluginText(c.text, c.token, c.port), stampPluginText(c.text, c.token, c.port));
  }
  // This routine knows the version marker alone; a token marker passes through untouched, as the
  // next line shows.
  EXPECT_EQ(applyVersionPlaceholder("x__TESVO_VERSION____TESVO_VERSION__y"), "x1.3.31.3.3y");
  EXPECT_EQ(applyVersionPlaceholder("t=__TESVO_RELAY_TOKEN__"), "t=__TESVO_RELAY_TOKEN__");
  EXPECT_EQ(applyVersionPlaceholder(""), "");

  // The carried texts: no marker leaves the program; the small ones are unchanged.
  for (const TextFile& f : kTextFiles) {
    // All three markers begin with __TESVO_, so one search for that prefix finds whichever was
    // left behind.
    const std::string stamped = stampPluginText(pluginText(f.id), kToken, kPort);
    EXPECT_EQ(stamped.find("__TESVO_"), std::string::npos) << f.path;
  }
  EXPECT_EQ(stampPluginText(pluginText(PluginText::KiCadInit), kToken, kPort), pluginText(PluginText::KiCadInit));
  EXPECT_EQ(stampPluginText(pluginText(PluginText::FreeCadInitGui), kToken, kPort),
            pluginText(PluginText::FreeCadInitGui));
  // Where each plugin takes its endpoint from.
  EXPECT_NE(stampPluginText(pluginText(PluginText::IndexJs), kToken, kPort).find("\"ws://127.0.0.1:40123\""),
            std::string::npos);
  EXPECT_NE(stampPluginText(pluginText(PluginText::ExtensionJson), kToken, kPort).find("(127.0.0.1:40123)"),
            std::string::npos);
  // The port is stamped between quotes and made a number by int(), so the line is valid Python
  // syntax before stamping as well as after.
  for (PluginText id : {PluginText::KiCadBridge, PluginText::FreeCadBridge}) {
    EXPECT_NE(stampPluginText(pluginText(id), kToken, kPort).find("RELAY_PORT = int(\"40123\")"), std::string::npos);
  }
}

// A token is exactly 64 hexadecimal digits, and capitals count as digits too.
TEST(Stamping, RelayTokenForm) {
  EXPECT_TRUE(isStampableRelayToken(kToken));
  EXPECT_TRUE(isStampableRelayToken(std::string(64, 'F')));
  // Lengths 0, 63 and 65 come first, then three texts of the right length whose last character is
  // no hex digit. The one ending in a zero byte has size 64, so it must be refused for that byte,
  // not for its length.
  for (const std::string& bad : {std::string(), kToken.substr(1), kToken + "0", std::string(63, 'a') + "g",
                                 std::string(63, 'a') + " ", std::string(63, 'a') + '\0'}) {
    EXPECT_FALSE(isStampableRelayToken(bad)) << bad;
  }
}

// Both ends of 1 to 65535 are included, and the values just outside, 0 and 65536, are refused.
TEST(Stamping, RelayPortRange) {
  for (int port : {1, 3893, 40123, 65535}) EXPECT_TRUE(isStampableRelayPort(port)) << port;
  for (int port : {0, -1, 65536, -3893}) EXPECT_FALSE(isStampableRelayPort(port)) << port;
}

// 0xCBF43926 is the well-known check value of CRC-32 for "123456789". The single zero byte has a
// sum other than that of the empty text, so a routine that stopped at a zero byte would be caught.
TEST(Crc32, Vectors) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("a"), 0xE8B7BE43u);
  EXPECT_EQ(crc32(std::string(1, '\0')), 0xD202EF8Du);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  std::vector<std::uint8_t> bytes{0xAA};
  // The value is appended behind what the vector already holds, lowest byte first: 0x04034B50
  // becomes 50 4B 03 04 after the AA.
  appendU32LE(bytes, 0x04034B50u);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xAA, 0x50, 0x4B, 0x03, 0x04}));
}

// Walks the archive with one cursor: three local headers, each followed by its name and data, then
// three directory entries, then the end record. Every part is looked for exactly where the one
// before it ended, so a stray byte anywhere makes the next signature check fail.
TEST(EextArchive, LayoutIsExactAndRepeatable) {
  const std::vector<std::uint8_t> a = buildEextArchive(kToken, kPort);
  EXPECT_EQ(a, buildEextArchive(kToken, kPort));
  const std::string manifest = stampPluginText(pluginText(PluginText::ExtensionJson), kToken, kPort);
  const std::string script = stampPluginText(pluginText(PluginText::IndexJs), kToken, kPort);
  const std::pair<std::string, const std::string*> members[] = {
      {"extension.json", &manifest}, {"index.js", &script}, {"dist/index.js", &script}};

  std::size_t at = 0;
  std::vector<std::uint32_t> offsets;
  for (const auto& [name, data] : members) {
    // Kept for the second loop, where each directory entry must point back at its local header.
    offsets.push_back(static_cast<std::uint32_t>(at));
    // u16At and u32At do not check bounds, so the fixed 30 bytes of the header must be there
    // before they are read.
    ASSERT_LE(at + 30, a.size());
    EXPECT_EQ(u32At(a, at), 0x04034B50u);
    EXPECT_EQ(u16At(a, at + 4), 20);
    // No flag is set, so the sizes and the CRC must stand in this header and not in a descriptor
    // after the data.
    EXPECT_EQ(u16At(a, at + 6), 0);
    // Method 0 means stored, which is why the packed size at 18 and the full size at 22 are both
    // the size of the text.
    EXPECT_EQ(u16At(a, at + 8), 0);
    EXPECT_EQ(u16At(a, at + 10), 0);
    // A ZIP date packs the years since 1980, the month and the day: 42 * 512 + 1 * 32 + 1 =
    // 0x5421, which is 1 January 2022. With a fixed date the same input gives the same bytes on
    // any day.
    EXPECT_EQ(u16At(a, at + 12), 0x5421);
    EXPECT_EQ(u32At(a, at + 14), crc32(*data));
    EXPECT_EQ(u32At(a, at + 18), data->size());
    EXPECT_EQ(u32At(a, at + 22), data->size());
    EXPECT_EQ(u16At(a, at + 26), name.size());
    EXPECT_EQ(u16At(a, at + 28), 0);
    EXPECT_EQ(std::string(a.begin() + static_cast<long>(at) + 30, a.begin() + static_cast<long>(at + 30 + name.size())),
              name);
    at += 30 + name.size();
    EXPECT_EQ(std::string(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + data->size())), *data);
    at += data->size();
  }
  // The directory starts right behind the last entry's data; the end record must state this
  // position and the length counted from it.
  const std::size_t directory = at;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, data] = members[i];
    EXPECT_EQ(u32At(a, at), 0x02014B50u);
    EXPECT_EQ(u16At(a, at + 4), 20);
    EXPECT_EQ(u16At(a, at + 6), 20);
    EXPECT_EQ(u16At(a, at + 12), 0);
    EXPECT_EQ(u16At(a, at + 14), 0x5421);
    EXPECT_EQ(u32At(a, at + 16), crc32(*data));
    EXPECT_EQ(u32At(a, at + 20), data->size());
    EXPECT_EQ(u16At(a, at + 28), name.size());
    // These are the lengths of the extra field and the comment, the disk number and the internal
    // attributes. The two lengths must be zero for the next entry to start right after the name,
    // 46 + name.size() further on.
    for (std::size_t field : {30u, 32u, 34u, 36u}) EXPECT_EQ(u16At(a, at + field), 0) << field;
    EXPECT_EQ(u32At(a, at + 38), 0u);
    // The first offset is 0, since nothing stands in front of the first local header.
    EXPECT_EQ(u32At(a, at + 42), offsets[i]);
    at += 46 + name.size();
  }
  // An end record without a comment takes 22 bytes, so this shows that nothing follows it and also
  // makes the reads below stay in range.
  ASSERT_EQ(a.size(), at + 22);
  EXPECT_EQ(u32At(a, at), 0x06054B50u);
  // The count is stored twice, for this disk and for the whole archive; in an archive of one part
  // they agree.
  EXPECT_EQ(u16At(a, at + 8), 3);
  EXPECT_EQ(u16At(a, at + 10), 3);
  // The cursor now stands on the end record, so its distance from the start of the directory is
  // the directory's length.
  EXPECT_EQ(u32At(a, at + 12), at - directory);
  EXPECT_EQ(u32At(a, at + 16), directory);
  EXPECT_EQ(u16At(a, at + 20), 0);
}

#ifndef _WIN32
struct stat statOf(const std::string& path) {
  // Starts as zeros, so a path that cannot be examined gives mode 0 and fails the mode check
  // instead of comparing leftover memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}
#endif

// The steps build on each other: each export meets the file that the step before left at the same
// path, so their order matters.
TEST(EextExport, WritesOnceKeepsTheTimeStampAndReplacesOnlyItsOwnArchive) {
  TempDir dir;
  // Neither a nor b exists yet; the export has to create both.
  const std::string eext = dir.file("a/b/x.eext");
  // A successful call must clear the text, not just leave it alone.
  std::string error = "stale";
  ASSERT_TRUE(exportEextPackage(eext, kToken, kPort, error)) << error;
  EXPECT_EQ(error, "");
  const std::vector<std::uint8_t> bytes = buildEextArchive(kToken, kPort);
  EXPECT_EQ(readFile(eext), std::string(bytes.begin(), bytes.end()));
#ifndef _WIN32  // on Windows an owner-only access list
  // It carries the relay token: the user's alone.
  EXPECT_EQ(statOf(eext).st_mode & 0777, 0600u);
#endif

  // A re-export of the same bytes leaves the file alone.
  std::filesystem::last_write_time(eext, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const auto old = std::filesystem::last_write_time(eext);  // as the file system keeps it
#ifndef _WIN32
  // A new file moved over the old one would have another inode even if it were given the old time
  // stamp, so both are compared.
  const ino_t inode = statOf(eext).st_ino;
#endif
  ASSERT_TRUE(exportEextPackage(eext, kToken, kPort, error)) << error;
  // The time was set two days back, so any write in between would show even where the file system
  // keeps coarse time stamps.
  EXPECT_EQ(std::filesystem::last_write_time(eext), old);
#ifndef _WIN32
  EXPECT_EQ(statOf(eext).st_ino, inode);
#endif

  // Another token or another relay port: replaced.
  const std::string other(64, 'c');
  // The token changes here and the port only in the next export, so each is shown to cause a
  // replacement by itself.
  ASSERT_TRUE(exportEextPackage(eext, other, kPort, error)) << error;
  const std::vector<std::uint8_t> otherBytes = buildEextArchive(other, kPort);
  EXPECT_EQ(readFile(eext), std::string(otherBytes.begin(), otherBytes.end()));
  ASSERT_TRUE(exportEextPackage(eext, other, kPort + 1, error)) << error;
  const std::vector<std::uint8_t> otherPortBytes = buildEextArchive(other, kPort + 1);
  // Without this the next comparison would also pass if the port never reached the archive.
  EXPECT_NE(otherPortBytes, otherBytes);
  EXPECT_EQ(readFile(eext), std::string(otherPortBytes.begin(), otherPortBytes.end()));
  // A file that is not an export of ours is kept and the call refused.
  dir.write("a/b/x.eext", "old content");
  EXPECT_FALSE(exportEextPackage(eext, kToken, kPort, error));
  EXPECT_EQ(error, "Refusing to overwrite '" + eext + "': not a file of the tesvo extension export");
  EXPECT_EQ(readFile(eext), "old content");
}

// A bare file name has an empty parent path, which must not be taken for a folder that cannot be
// created.
TEST(EextExport, PathWithoutFolderIsWrittenInTheWorkingFolder) {
  TempDir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string error;
  const bool ok = exportEextPackage("plain.eext", kToken, kPort, error);
  // Put back before the first ASSERT, which leaves the function at once when it fails. The working
  // folder belongs to the whole process, so later tests would otherwise run in this one's folder.
  std::filesystem::current_path(saved);
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "plain.eext"));
  // Counts everything in the folder: a single entry means the export left no helper file beside
  // its result.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(EextExport, Failures) {
  TempDir dir;
  // A plain file used below as if it were a folder, so creating blocker/sub has to fail.
  const std::string blocker = dir.write("blocker", "x");
  std::filesystem::create_directories(dir.path() / "folder.eext");
  struct Case {
    std::string path;
    std::string token;
    int port;
    std::string error;  // a prefix when it ends in ": "
  };
  // The rows with a bad token or port aim at t/x.eext, whose folder does not exist. It must still
  // be missing at the end, so these values have to be checked before any folder is made.
  const Case cases[] = {
      {"", kToken, kPort, "Output .eext file path is empty"},
      {dir.file("t/x.eext"), "", kPort, "Relay token is missing or invalid"},
      {dir.file("t/x.eext"), kToken.substr(2), kPort, "Relay token is missing or invalid"},
      {dir.file("t/x.eext"), std::string(64, 'z'), kPort, "Relay token is missing or invalid"},
      {dir.file("t/x.eext"), kToken, 0, "Relay port is not a fixed port from 1 to 65535: 0"},
      {dir.file("t/x.eext"), kToken, 65536, "Relay port is not a fixed port from 1 to 65535: 65536"},
      {dir.file("t/x.eext"), kToken, -1, "Relay port is not a fixed port from 1 to 65535: -1"},
      {blocker + "/sub/x.eext", kToken, kPort, "Failed to create parent directory: "},
      {dir.file("folder.eext"), kToken, kPort,
       "Refusing to overwrite '" + dir.file("folder.eext") + "': not a file of the tesvo extension export"},
  };
  for (const Case& c : cases) {
    std::string error = "stale";
    EXPECT_FALSE(exportEextPackage(c.path, c.token, c.port, error)) << c.path;
    // The system words the rest of such a message, so only the start is compared, and something
    // must follow it. The size test comes first because size() - 2 would wrap around on a shorter
    // text.
    if (c.error.size() > 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size()) << "the system's text follows";
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "t"));
  // The folder that bears the archive's name is refused like a foreign file, and nothing is put
  // into it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "folder.eext"));
}

// A path that cannot be read as a file never equals a text, not even the empty one: missing and
// folder give false where the empty file gives true. Contents of another length differ in both
// directions, so a mere common start such as abc and abcd is not enough.
TEST(FileRoutines, FileContentEqualsTable) {
  TempDir dir;
  dir.write("empty", "");
  dir.write("abc", "abc");
  dir.write("abcd", "abcd");
  std::filesystem::create_directories(dir.path() / "folder");
#ifndef _WIN32  // links: MinGW's std::filesystem does not make them under wine
  // The comparison follows the link and looks at the file behind it.
  std::filesystem::create_symlink(dir.path() / "abc", dir.path() / "link");
#endif
  struct Case {
    const char* name;
    std::string content;
    bool equal;
  };
  // clang-format off
  const Case cases[] = {
      {"missing", "", false}, {"folder", "", false}, {"empty", "", true},    {"empty", "a", false},
      {"abc", "abc", true},   {"abcd", "abc", false}, {"abc", "abcd", false}, {"abc", "abd", false},
#ifndef _WIN32
      {"link", "abc", true},
#endif
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(fileContentEquals(dir.path() / c.name, c.content), c.equal) << c.name;
}

TEST(FileRoutines, WriteTextFileCreatesFoldersAndReplaces) {
  TempDir dir;
  // This is the last folder of the usual deployment targets, so a change here moves where the
  // plugins are installed.
  EXPECT_EQ(appFolderName(), std::filesystem::path("tesvo"));
  const auto file = dir.path() / "a" / "b" / "plugin.py";
  std::string error = "stale";
  // Line ends must reach the disk as given; a file opened in text mode on Windows would turn each
  // \n into \r\n.
  ASSERT_TRUE(writeTextFile(file, "line1\r\nline2\n", error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(readFile(file.string()), "line1\r\nline2\n");
  // 5 characters replace 13, so a tail of the old content would show if the file were not cut.
  ASSERT_TRUE(writeTextFile(file, "short", error));
  EXPECT_EQ(readFile(file.string()), "short");

  const std::string blocker = dir.write("blocker", "x");
  // The folder to create is the plain file itself, and the message must name it; the system's own
  // text after the colon is not compared.
  EXPECT_FALSE(writeTextFile(std::filesystem::path(blocker) / "f.txt", "x", error));
  EXPECT_EQ(error.rfind("Failed to create directory '" + blocker + "': ", 0), 0u) << error;
}

}  // namespace
}  // namespace tesvo
