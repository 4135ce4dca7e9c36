/*
 * Exercises the settings file from finding its path to loading and saving it, on real files in
 * temporary folders. The path rules run against a made-up environment, so both the Windows and the
 * Linux rules are checked on one machine. Loading must either replace the whole record or leave it
 * alone, and it corrects some values on the way in. Saving applies such corrections too, writes
 * text that reloads to the same bytes, and must keep the previous file when a step fails. Some
 * failures are provoked through process-wide limits and folder modes, which have to be put back
 * before the test goes on.
 */
#include "core/settings.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <iterator>

#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tesvo {
namespace {

using testing::readFile;
using testing::TempDir;

// The map is captured by value, so the lookup stays valid after the caller's table is gone. An
// absent name gives nullopt and a name set to "" gives an empty string, which lets the cases tell
// unset from empty.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsPath, WindowsAndLinuxRules) {
  const SettingsPathRules win{'\\', true};
  const SettingsPathRules posix{'/', false};
  struct Case {
    std::map<std::string, std::string> env;
    SettingsPathRules rules;
    std::string expected;
  };
  // An empty variable counts as unset, so the search moves on to the next one: APPDATA,
  // LOCALAPPDATA, USERPROFILE and then a fixed default folder on Windows; APPDATA, XDG_CONFIG_HOME
  // and HOME on Linux. A relative XDG_CONFIG_HOME is passed over as well, and APPDATA wins on
  // Linux too when it is set.
  const Case cases[] = {
      {{{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}, {"LOCALAPPDATA", "C:\\L"}},
       win,
       "C:\\Users\\u\\AppData\\Roaming\\tesvo\\settings.json"},
      {{{"APPDATA", ""}, {"LOCALAPPDATA", "C:\\L"}}, win, "C:\\L\\tesvo\\settings.json"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\u"}},
       win,
       "C:\\Users\\u\\AppData\\Roaming\\tesvo\\settings.json"},
      {{}, win, "C:\\Users\\Default\\AppData\\Roaming\\tesvo\\settings.json"},
      {{{"APPDATA", "/data"}, {"XDG_CONFIG_HOME", "/xdg"}}, posix, "/data/tesvo/settings.json"},
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, posix, "/xdg/tesvo/settings.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, posix, "/home/u/.config/tesvo/settings.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, posix, "/home/u/.config/tesvo/settings.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsPathFor(fakeEnv(c.env), c.rules), c.expected);
}

TEST(SettingsLoad, FailuresLeaveRecordUntouched) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // not written for "missing.json"
    std::string errorPrefix;
  };
  // Valid JSON is not enough, as the top level must be an object: the array and the string are
  // refused. deep.json is balanced, so it is its million nested brackets that must lead to an
  // error and not to an exhausted stack.
  const Case cases[] = {
      {"missing.json", "", "Configuration file does not exist or cannot be read: "},
      {"empty.json", "", "Malformed JSON in configuration file: "},
      {"array.json", "[1,2]", "Malformed JSON in configuration file: "},
      {"string.json", "\"text\"", "Malformed JSON in configuration file: "},
      {"broken.json", "{\"rpc_port\": ", "Malformed JSON in configuration file: "},
      {"trailing.json", "{} x", "Malformed JSON in configuration file: "},
      {"deep.json", "{\"rpc_port\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}",
       "Malformed JSON in configuration file: "},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    if (c.name != "missing.json") dir.write(c.name, c.content);
    // Values that differ from the defaults, so that a load which resets or half fills the record
    // before failing shows up in the comparison below.
    EdaBridgeSettings s;
    s.rpc_port = 1234;
    s.auth_secret = "keep";
    EdaBridgeSettings before = s;
    // Old text in the error string must be replaced by the new message, not added to.
    std::string error = "stale";
    EXPECT_FALSE(loadSettingsFile(path, s, error)) << c.name;
    EXPECT_EQ(error, c.errorPrefix + path);
    EXPECT_EQ(s, before) << c.name;
  }
  EdaBridgeSettings s;
  std::string error;
  EXPECT_FALSE(loadSettingsFile("", s, error));
  EXPECT_EQ(error, "Configuration file path is empty");
  EXPECT_FALSE(loadSettingsFile(dir.path().string(), s, error));
  EXPECT_EQ(error, "Configuration file does not exist or cannot be read: " + dir.path().string());
  // A FIFO or a device as --config is refused at once instead of blocking or
  // reading forever.
  const std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {fifo, std::string("/dev/zero")}) {
    EXPECT_FALSE(loadSettingsFile(special, s, error));
    EXPECT_EQ(error, "Configuration file does not exist or cannot be read: " + special);
  }
}

TEST(SettingsLoad, ValuesDefaultsAndCorrections) {
  TempDir dir;
  struct Case {
    std::string json;
    // Starting from a default record means that a case names just the fields it changes; an empty
    // function says that the input has no effect at all.
    std::function<void(EdaBridgeSettings&)> expect;  // edits a default record into the expected one
  };
  // The interval is held between 15 and 10080 minutes, the latter being 7 * 24 * 60, a week; 1e300
  // ends at the upper bound as well. A version in the file is ignored. The bare root "Z:\" or
  // "Z:/" falls back to the default, but the match is on the exact text: "z:\" and "Z:\work" are
  // kept.
  const Case cases[] = {
      {"{}", [](EdaBridgeSettings&) {}},
      {R"({"version":"9.9.9","unknown":1})", [](EdaBridgeSettings&) {}},
      {R"({"update_check_interval_minutes":5})", [](EdaBridgeSettings& e) { e.update_check_interval_minutes = 15; }},
      {R"({"update_check_interval_minutes":20000})",
       [](EdaBridgeSettings& e) { e.update_check_interval_minutes = 10080; }},
      {R"({"update_check_interval_minutes":360.9})", [](EdaBridgeSettings&) {}},
      {R"({"update_check_interval_minutes":1e300})",
       [](EdaBridgeSettings& e) { e.update_check_interval_minutes = 10080; }},
      {R"({"update_manifest_url":""})", [](EdaBridgeSettings&) {}},
      {R"({"allowed_root":"Z:\\"})", [](EdaBridgeSettings&) {}},
      {R"({"allowed_root":"Z:/"})", [](EdaBridgeSettings&) {}},
      {R"({"allowed_root":"z:\\"})", [](EdaBridgeSettings& e) { e.allowed_root = "z:\\"; }},
      {R"({"allowed_root":"Z:\\work"})", [](EdaBridgeSettings& e) { e.allowed_root = "Z:\\work"; }},
      {R"({"rpc_port":0,"plugin_port":70000,"gateway_port":-5})",
       [](EdaBridgeSettings& e) {
         // Ports are not held to a valid range; a number is cut down only when it does not fit an
         // int, as the next case shows.
         e.rpc_port = 0;
         e.plugin_port = 70000;
         e.gateway_port = -5;
       }},
      {R"({"rpc_port":99999999999})", [](EdaBridgeSettings& e) { e.rpc_port = 2147483647; }},
      // Wrong JSON types keep the default of that key; the others still load.
      {R"({"enable_kicad":"false","rpc_port":"80","listen_host":null,"auth_secret":5,"enable_easyeda":0,
          "connection_mode":"local","auth_secret":"s3cr\u00e9t"})",
       [](EdaBridgeSettings& e) {
         e.connection_mode = "local";
         e.auth_secret = "s3cr\xc3\xa9t";
       }},
      {R"({"enable_easyeda":false,"enable_kicad":false,"enable_freecad":false,"auto_deploy_plugins":false,
          "start_minimized_to_tray":false,"launch_at_login":true,"disallow_exports":true,"auto_check_updates":false,
          "update_manifest_url":"https://x/","listen_host":"127.0.0.1","tesvo_host":"h","tesvo_web_port":1,
          "kicad_binary_path":"/k","freecad_binary_path":"/f","kicad_plugin_dir":"/kp","freecad_mod_dir":"/fm"})",
       [](EdaBridgeSettings& e) {
         e.enable_easyeda = e.enable_kicad = e.enable_freecad = e.auto_deploy_plugins = false;
         e.start_minimized_to_tray = e.auto_check_updates = false;
         e.launch_at_login = e.disallow_exports = true;
         e.update_manifest_url = "https://x/";
         e.listen_host = "127.0.0.1";
         e.tesvo_host = "h";
         e.tesvo_web_port = 1;
         e.kicad_binary_path = "/k";
         e.freecad_binary_path = "/f";
         e.kicad_plugin_dir = "/kp";
         e.freecad_mod_dir = "/fm";
       }},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("s.json", c.json);
    EdaBridgeSettings loaded;
    // A successful load does not merge into the caller's record: keys absent from the file end at
    // their defaults, so neither of these two values may survive.
    loaded.auth_secret = "from caller";
    loaded.version = "old";
    std::string error = "stale";
    ASSERT_TRUE(loadSettingsFile(path, loaded, error)) << c.json;
    EXPECT_EQ(error, "");
    EdaBridgeSettings expected;
    c.expect(expected);
    EXPECT_EQ(loaded, expected) << c.json;
  }
}

TEST(SettingsSave, ExactTextSortedKeysAndRoundTrip) {
  TempDir dir;
  EdaBridgeSettings s;
  // These three values are not written as given: the version becomes the program's own, the
  // interval of 1 is raised to 15 and the empty address turns into the default one. The secret
  // checks that UTF-8 bytes stay raw while the quote is escaped.
  s.version = "0.0.1";
  s.update_check_interval_minutes = 1;
  s.update_manifest_url = "";
  s.auth_secret = "t\xc3\xb6ken\"";
  // Neither folder exists yet, so saving has to create both levels.
  const std::string path = dir.file("nested/deeper/settings.json");
  std::string error = "stale";
  ASSERT_TRUE(saveSettingsFile(path, s, error)) << error;
  EXPECT_EQ(error, "");
  const std::string expected =
      "{\n"
      "  \"allowed_root\": \"\",\n"
      "  \"auth_secret\": \"t\xc3\xb6ken\\\"\",\n"
      "  \"auto_check_updates\": true,\n"
      "  \"auto_deploy_plugins\": true,\n"
      "  \"connection_mode\": \"bidirectional\",\n"
      "  \"disallow_exports\": false,\n"
      "  \"enable_easyeda\": true,\n"
      "  \"enable_freecad\": true,\n"
      "  \"enable_kicad\": true,\n"
      "  \"freecad_binary_path\": \"\",\n"
      "  \"freecad_mod_dir\": \"\",\n"
      "  \"gateway_port\": 3885,\n"
      "  \"kicad_binary_path\": \"\",\n"
      "  \"kicad_plugin_dir\": \"\",\n"
      "  \"launch_at_login\": false,\n"
      "  \"listen_host\": \"0.0.0.0\",\n"
      "  \"plugin_port\": 3893,\n"
      "  \"rpc_port\": 3892,\n"
      "  \"start_minimized_to_tray\": true,\n"
      "  \"tesvo_host\": \"127.0.0.1\",\n"
      "  \"tesvo_web_port\": 3883,\n"
      "  \"update_check_interval_minutes\": 15,\n"
      "  \"update_manifest_url\": \"" +
      std::string(kDefaultUpdateManifestUrl) +
      "\",\n"
      "  \"version\": \"1.3.3\"\n"
      "}\n";
  const std::string first = readFile(path);
  EXPECT_EQ(first, expected);

  // Saving what was loaded gives the same bytes again.
  EdaBridgeSettings loaded;
  ASSERT_TRUE(loadSettingsFile(path, loaded, error)) << error;
  // The whole records cannot be compared, because saving corrected three fields of s; the secret
  // was written unchanged.
  EXPECT_EQ(loaded.auth_secret, s.auth_secret);
  ASSERT_TRUE(saveSettingsFile(path, loaded, error)) << error;
  EXPECT_EQ(readFile(path), first);
}

TEST(SettingsSave, OwnerOnlyModeAndNoLeftovers) {
  TempDir dir;
  const std::string path = dir.write("settings.json", "old");
  ::chmod(path.c_str(), 0644);
  std::string error;
  ASSERT_TRUE(saveSettingsFile(path, EdaBridgeSettings{}, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file had mode 0644 before, so 0600 shows that saving does not carry the old mode over. The
  // secret is stored in plain text, hence no access for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST(SettingsSave, FailuresKeepThePreviousFile) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(saveSettingsFile("", EdaBridgeSettings{}, error));
  EXPECT_EQ(error, "Configuration file path is empty");

  // A parent that is a file cannot become a folder.
  const std::string blocker = dir.write("blocker", "x");
  EXPECT_FALSE(saveSettingsFile(blocker + "/sub/settings.json", EdaBridgeSettings{}, error));
  // Only the start is compared, since the reason that follows the colon is not fixed by this test.
  EXPECT_EQ(error.rfind("Failed to create directory '" + blocker + "/sub': ", 0), 0u) << error;

  // The disk "fills up" while the new content is written: the old file stays
  // and no temporary file is left.
  {
    const std::string path = dir.write("full/settings.json", "previous content");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the size limit raises SIGXFSZ, which by default ends the process. Once ignored,
    // the write fails with an error instead, as it would on a full disk.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 64 bytes is far less than the settings text needs. Lowering just the soft limit allows it to
    // be raised again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and the handler are restored, because the
    // limit holds for the whole process and could also cut off test output that goes to a file.
    bool saved_ok = saveSettingsFile(path, EdaBridgeSettings{}, error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(error, "Failed to write content to file: " + path);
    EXPECT_EQ(readFile(path), "previous content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("full")), {}), 1);
  }

  // A read-only folder (not for root, who may write anyway).
  if (::geteuid() != 0) {
    // Mode 0555 forbids new entries in the folder but does not stop writing to the existing file,
    // so the failure comes from creating the temporary file beside it. The mode is reset
    // afterwards so that the folder can be emptied again.
    const std::string path = dir.write("ro/settings.json", "previous content");
    ::chmod(dir.file("ro").c_str(), 0555);
    EXPECT_FALSE(saveSettingsFile(path, EdaBridgeSettings{}, error));
    EXPECT_EQ(error, "Failed to open file for writing: " + path);
    EXPECT_EQ(readFile(path), "previous content");
    ::chmod(dir.file("ro").c_str(), 0755);
  }

  // The target is a non-empty folder: the rename fails and nothing is left over.
  dir.write("target.json/inner", "x");
  EXPECT_FALSE(saveSettingsFile(dir.file("target.json"), EdaBridgeSettings{}, error));
  EXPECT_EQ(error, "Failed to write content to file: " + dir.file("target.json"));
  EXPECT_EQ(readFile(dir.file("target.json/inner")), "x");
  // Earlier steps left their own entries in this folder, so counting them would say nothing; the
  // names are searched for the temporary file's mark instead.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tesvo
