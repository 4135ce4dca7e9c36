// Deployment of the KiCad plugin and the FreeCAD module on scratch trees
// shaped like a Windows profile and like a Linux home: target choice, re-runs,
// legacy folders, custom folders, failures, modes, and Python compiling the
// deployed files.

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/process_runner.h"
#include "support/temp_dir.h"
#include "plugins/companion_plugins.h"
#include "plugins/plugin_texts.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Each test builds a small folder tree, calls deploy, which picks the KiCad or the FreeCAD
// routine, and then looks at what is on disk. deployedFolders finds where a plugin landed, and
// expectPluginIn compares its bytes and its mode. DeployTest replaces the variables that could
// lead to the real user's folders, and ScopedEnv puts them back afterwards. The expected contents
// come from pluginText and stampPluginText, so these tests judge the choice of folders, the
// rewriting and the refusals, not the texts.
const std::string kToken(64, 'e');
// Not the default relay port: the deployed plugins must carry the one given.
constexpr int kPort = 40123;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // An empty optional removes the variable, which is not the same as setting it to an empty text.
  void set(const char* name, const std::optional<std::string>& value) {
    // Only the first call for a name saves its value. The table test sets APPDATA again for every
    // row, and saving each time would in the end restore the value of a row instead of the one
    // from before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string at once, because the pointer from getenv may no longer be valid after
      // setenv or unsetenv.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, so later tests in the same process see
  // the environment as it was.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // The old value by name; nullopt stands for a variable that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

enum class App { KiCad, FreeCad };

// The two files of a plugin. The first is a start-up file without markers, the second the bridge
// that carries version, token and port.
struct Expected {
  const char* first;
  const char* second;
  std::string firstText;
  std::string secondText;
};

// Always stamped with kToken and kPort, so a test that deploys with other values has to work out
// the expected text itself.
Expected expectedFiles(App app) {
  if (app == App::KiCad) {
    return {"__init__.py", "KiCadTesvoBridge.py", std::string(pluginText(PluginText::KiCadInit)),
            stampPluginText(pluginText(PluginText::KiCadBridge), kToken, kPort)};
  }
  return {"InitGui.py", "TesvoFreeCadBridge.py", std::string(pluginText(PluginText::FreeCadInitGui)),
          stampPluginText(pluginText(PluginText::FreeCadBridge), kToken, kPort)};
}

// Gives both routines one signature, with the arguments that tests seldom change at the end. A
// test that does not ask whether the files were already there passes a null pointer for it.
bool deploy(App app, const std::string& appData, std::string& folder, std::string& error,
            const std::string& custom = {}, bool* already = nullptr, const std::string& token = kToken,
            int port = kPort) {
  return app == App::KiCad ? deployKiCadPlugin(appData, folder, error, custom, token, port, already)
                           : deployFreeCadPlugin(appData, folder, error, custom, token, port, already);
}

// Folders (relative to root) that hold a deployed first file.
std::set<std::string> deployedFolders(const fs::path& root, App app) {
  // A set, because the order in which the tree is walked is not fixed and must not matter in
  // comparisons.
  std::set<std::string> out;
  const Expected e = expectedFiles(app);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Goes by the file name alone: data/FreeCAD/Mod/tesvo/InitGui.py yields data/FreeCAD/Mod/tesvo
    // whatever the file contains. The contents are left to expectPluginIn.
    if (entry.path().filename() == e.first) out.insert(entry.path().parent_path().lexically_relative(root).string());
  }
  return out;
}

// Holds only for files deployed with kToken and kPort, since it takes its texts from
// expectedFiles.
void expectPluginIn(const fs::path& folder, App app) {
  const Expected e = expectedFiles(app);
  EXPECT_EQ(readFile((folder / e.first).string()), e.firstText) << folder;
  EXPECT_EQ(readFile((folder / e.second).string()), e.secondText) << folder;
  struct stat st {};
  // A failing ASSERT leaves this helper only; the calling test goes on, though it is marked as
  // failed.
  ASSERT_EQ(::stat((folder / e.second).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the stamped plugin carries the relay token";
}

// Every test gets a new object, and so an empty folder and a fresh set of saved variables.
class DeployTest : public ::testing::Test {
 protected:
  // Without this the search could find the KiCad or FreeCAD folders of whoever runs the tests, and
  // write into them.
  void SetUp() override {
    env.set("APPDATA", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    env.set("XDG_DATA_HOME", dir.file("xdg"));
  }
  fs::path root() const { return dir.path(); }
  void mkdirs(std::initializer_list<const char*> folders) {
    for (const char* f : folders) fs::create_directories(root() / f);
  }

  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the variables are back before the
  // folder object goes.
  ScopedEnv env;
};

// Each row creates its folders and empty files, deploys once, and names either the full set of
// folders that must hold the plugin or the exact error. Folders such as template or backups are no
// versions and get nothing, and a plain file called 9.0 does not count either. A legacy folder is
// served only where it already exists; it is never created.
TEST_F(DeployTest, TargetChoiceTable) {
  struct Case {
    const char* name;
    App app;
    std::vector<const char*> folders;  // created first
    std::vector<const char*> files;    // created first (empty)
    const char* appData;               // relative to the root; "" passes an empty text
    // A custom folder named tesvo, or like the legacy folder, is itself the target. One that
    // contains scripting/plugins or Mod gets tesvo below that, so kc/9.0 leads to
    // kc/9.0/scripting/plugins/tesvo. In any other folder tesvo is created directly: plain/ gives
    // plain/tesvo.
    const char* custom;                // relative to the root; "" for none
    // With the variables set, the documents folder can be found in two ways and must still count
    // once. The second row leaves them unset, and Users/u/Documents is then found from the appData
    // path Users/u/AppData/Roaming alone.
    bool appDataIsEnv;                 // APPDATA = appData, USERPROFILE = root/Users/u
    std::set<std::string> targets;     // folders that get the plugin
    std::string error;                 // when the call fails (the root's path replaces "@")
  };
  // clang-format off
  const Case cases[] = {
      {"windows profile: documents KiCad reached twice, versions 8.0, 9.0 and 10.0",
       App::KiCad,
       {"Users/u/AppData/Roaming", "Users/u/Documents/KiCad/8.0", "Users/u/Documents/KiCad/9.0",
        "Users/u/Documents/KiCad/10.0", "Users/u/Documents/KiCad/template", "Users/u/Documents/KiCad/backups"},
       {},
       "Users/u/AppData/Roaming",
       "",
       true,
       {"Users/u/Documents/KiCad/8.0/scripting/plugins/tesvo", "Users/u/Documents/KiCad/9.0/scripting/plugins/tesvo",
        "Users/u/Documents/KiCad/10.0/scripting/plugins/tesvo"},
       ""},
      {"a version under the documents folder and under appData/kicad: two targets",
       App::KiCad,
       {"Users/u/AppData/Roaming/kicad/9.0", "Users/u/Documents/KiCad/9.0"},
       {},
       "Users/u/AppData/Roaming",
       "",
       false,
       {"Users/u/Documents/KiCad/9.0/scripting/plugins/tesvo", "Users/u/AppData/Roaming/kicad/9.0/scripting/plugins/tesvo"},
       ""},
      {"linux home: ~/.local/share/kicad/9.0",
       App::KiCad,
       {"home/.local/share/kicad/9.0/scripting", "home/.local/share/kicad/9.0/colors"},
       {"home/.local/share/kicad/9.0/notes.txt"},
       "home/.local/share",
       "",
       false,
       {"home/.local/share/kicad/9.0/scripting/plugins/tesvo"},
       ""},
      {"a legacy folder beside the target gets the files too",
       App::KiCad,
       {"data/KiCad/9.0/scripting/plugins/kicad-tesvo-bridge"},
       {},
       "data",
       "",
       false,
       {"data/KiCad/9.0/scripting/plugins/tesvo", "data/KiCad/9.0/scripting/plugins/kicad-tesvo-bridge"},
       ""},
      {"no KiCad version folder", App::KiCad, {"data/kicad/template", "data/KiCad"}, {"data/kicad/9.0"}, "data", "",
       false, {}, "KiCad user configuration directory not found under @/data"},
      {"no appData", App::KiCad, {}, {}, "", "", false, {}, "appDataDir is empty"},
      {"custom folder named tesvo; its sibling is the legacy folder",
       App::KiCad,
       {"mine/tesvo", "mine/kicad-tesvo-bridge"},
       {},
       "",
       "mine/tesvo",
       false,
       {"mine/tesvo", "mine/kicad-tesvo-bridge"},
       ""},
      {"custom folder named like the legacy folder", App::KiCad, {"mine/kicad-tesvo-bridge"}, {}, "",
       "mine/kicad-tesvo-bridge", false, {"mine/kicad-tesvo-bridge"}, ""},
      {"custom KiCad folder with scripting/plugins", App::KiCad, {"kc/9.0/scripting/plugins"}, {}, "", "kc/9.0", false,
       {"kc/9.0/scripting/plugins/tesvo"}, ""},
      {"custom plain folder", App::KiCad, {"plain"}, {}, "data", "plain/", false, {"plain/tesvo"}, ""},
      {"custom folder missing", App::KiCad, {}, {}, "data", "nowhere", false, {},
       "Custom KiCad plugin directory does not exist: @/nowhere"},
      {"custom folder is a file", App::FreeCad, {}, {"afile"}, "data", "afile", false, {},
       "Custom FreeCAD Mod directory does not exist: @/afile"},
      {"FreeCAD: one version profile, no Mod, no user.cfg",
       App::FreeCad,
       {"data/FreeCAD/v1-1", "data/FreeCAD/Macro"},
       {"data/FreeCAD/vfile"},
       "data",
       "",
       false,
       {"data/FreeCAD/v1-1/Mod/tesvo"},
       ""},
      {"FreeCAD: a version profile and user.cfg", App::FreeCad, {"data/FreeCAD/V1-0"}, {"data/FreeCAD/user.cfg"},
       "data", "", false, {"data/FreeCAD/V1-0/Mod/tesvo", "data/FreeCAD/Mod/tesvo"}, ""},
      {"FreeCAD: an empty root", App::FreeCad, {"data/FreeCAD"}, {}, "data", "", false, {"data/FreeCAD/Mod/tesvo"}, ""},
      {"FreeCAD: legacy module folder", App::FreeCad, {"data/FreeCAD/Mod/freecad-tesvo-bridge"}, {}, "data", "", false,
       {"data/FreeCAD/Mod/tesvo", "data/FreeCAD/Mod/freecad-tesvo-bridge"}, ""},
      {"FreeCAD: no root", App::FreeCad, {"data/kicad/9.0"}, {}, "data", "", false, {},
       "FreeCAD user directory not found: @/data/FreeCAD"},
      {"FreeCAD: custom folder with Mod", App::FreeCad, {"fc/Mod"}, {}, "", "fc", false, {"fc/Mod/tesvo"}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so that no plugin deployed by an earlier row is found by
    // deployedFolders.
    TempDir tree;
    const fs::path base = tree.path();
    for (const char* f : c.folders) fs::create_directories(base / f);
    for (const char* f : c.files) tree.write(f, "");
    // An empty text has to stay empty: joined to base it would name the tree itself, and the row
    // without appData would test something else.
    const std::string appData = *c.appData ? (base / c.appData).string() : std::string();
    if (c.appDataIsEnv) {
      env.set("APPDATA", appData);
      env.set("USERPROFILE", (base / "Users/u").string());
    } else {
      // Removed explicitly, because the first row sets both and they would otherwise still hold in
      // the rows after it.
      env.set("APPDATA", std::nullopt);
      env.set("USERPROFILE", std::nullopt);
    }
    const std::string custom = *c.custom ? (base / c.custom).string() : std::string();
    // All three results start with wrong values, so the checks below show that deploy sets them
    // itself: a failure must empty folder and turn already to false.
    std::string folder = "stale", error = "stale";
    bool already = true;
    const bool ok = deploy(c.app, appData, folder, error, custom, &already);
    std::string expectedError = c.error;
    // Only the first @ is replaced, and no message has more than one: @/nowhere becomes the
    // nowhere folder of this row's tree.
    if (const auto at = expectedError.find('@'); at != std::string::npos) expectedError.replace(at, 1, base.string());
    if (!expectedError.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, expectedError);
      EXPECT_EQ(folder, "");
      EXPECT_FALSE(already);
    } else {
      ASSERT_TRUE(ok) << error;
      EXPECT_FALSE(already);
      const std::string rel = fs::path(folder).lexically_relative(base).string();
      // Of several targets only one is reported, and which one depends on the listing order of the
      // file system, so any member of the set will do.
      EXPECT_TRUE(c.targets.count(rel)) << folder;
    }
    // Compares the whole set, so a plugin in an unexpected folder fails as well as a missing one.
    // For a row with an error the set is empty: a refused call must leave no start-up file behind.
    EXPECT_EQ(deployedFolders(base, c.app), c.targets);
    for (const std::string& t : c.targets) expectPluginIn(base / t, c.app);
  }
}

// One tree goes through several deployments in a row, and each step relies on the state left by
// the one before, so steps cannot be moved or dropped on their own.
TEST_F(DeployTest, RerunWritesNothingAndOneStaleTargetIsRewritten) {
  mkdirs({"data/KiCad/8.0", "data/KiCad/9.0"});
  const std::string appData = dir.file("data");
  std::string folder, error;
  bool already = true;
  ASSERT_TRUE(deploy(App::KiCad, appData, folder, error, {}, &already)) << error;
  EXPECT_FALSE(already);
  // The last one in the file system's listing order is reported.
  std::vector<std::string> order;
  // The order is read after deploying, which is sound because the files went into folders further
  // down and the entries of data/KiCad itself did not change.
  for (const auto& e : fs::directory_iterator(root() / "data/KiCad")) order.push_back(e.path().string());
  EXPECT_EQ(folder, order.back() + "/scripting/plugins/tesvo");

  const fs::path old8 = root() / "data/KiCad/8.0/scripting/plugins/tesvo";
  const fs::path old9 = root() / "data/KiCad/9.0/scripting/plugins/tesvo";
  // A day in the past, so a file that is written again is easy to tell from one left alone.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const fs::path& f :
       {old8 / "__init__.py", old8 / "KiCadTesvoBridge.py", old9 / "__init__.py", old9 / "KiCadTesvoBridge.py"}) {
    fs::last_write_time(f, stamp);
  }
  std::string again;
  ASSERT_TRUE(deploy(App::KiCad, appData, again, error, {}, &already)) << error;
  // True only when no file of any target had to be written; one stale file is enough to turn it to
  // false further down.
  EXPECT_TRUE(already);
  EXPECT_EQ(again, folder);
  for (const fs::path& f : {old8 / "__init__.py", old8 / "KiCadTesvoBridge.py"})
    EXPECT_EQ(fs::last_write_time(f), stamp);

  // One file of one target out of date: only it is written.
  dir.write("data/KiCad/8.0/scripting/plugins/tesvo/KiCadTesvoBridge.py",
            "# KiCadTesvoBridge.py - an older tesvo plugin\n");
  // The stale text is taken for an older plugin and replaced, whereas the user's own hook in
  // FolderWhereAFileGoes is refused.
  ASSERT_TRUE(deploy(App::KiCad, appData, again, error, {}, &already)) << error;
  EXPECT_FALSE(already);
  EXPECT_EQ(again, folder);
  expectPluginIn(old8, App::KiCad);
  // The up-to-date file beside the stale one keeps its old time, and so does the bridge in the
  // other target: each file is decided on its own.
  EXPECT_EQ(fs::last_write_time(old8 / "__init__.py"), stamp);
  EXPECT_EQ(fs::last_write_time(old9 / "KiCadTesvoBridge.py"), stamp);

  // Without the token nothing is written and nothing is checked.
  dir.write("data/KiCad/8.0/scripting/plugins/tesvo/KiCadTesvoBridge.py",
            "# KiCadTesvoBridge.py - an older tesvo plugin\n");
  // An empty token, one of 63 digits, and one of the right length made of letters that are no hex
  // digits.
  for (const std::string& bad : {std::string(), std::string(63, 'e'), std::string(64, 'x')}) {
    EXPECT_FALSE(deploy(App::KiCad, appData, again, error, {}, &already, bad));
    EXPECT_EQ(error, "Relay token is missing or invalid");
    // No folder is given here, and still the error is about the token, so the token is judged
    // before the folder.
    EXPECT_FALSE(deploy(App::FreeCad, "", again, error, {}, &already, bad));
    EXPECT_EQ(error, "Relay token is missing or invalid");
  }
  // Nor without a port a plugin can connect to (0 is "any free port").
  for (int bad : {0, -1, 65536}) {
    // Both routines must refuse with the same words, the refused number included.
    for (App app : {App::KiCad, App::FreeCad}) {
      EXPECT_FALSE(deploy(app, appData, again, error, {}, &already, kToken, bad));
      EXPECT_EQ(error, "Relay port is not a fixed port from 1 to 65535: " + std::to_string(bad));
    }
  }
  // The stale text written before the refused calls is still there; had one of them deployed
  // anything, it would have been replaced.
  EXPECT_EQ(readFile((old8 / "KiCadTesvoBridge.py").string()), "# KiCadTesvoBridge.py - an older tesvo plugin\n");

  // The relay moved to another port: every target is written again.
  ASSERT_TRUE(deploy(App::KiCad, appData, again, error, {}, &already)) << error;
  // The call before brought everything up to date for kPort, so only the new port can be the
  // reason for writing now.
  ASSERT_TRUE(deploy(App::KiCad, appData, again, error, {}, &already, kToken, kPort + 1)) << error;
  EXPECT_FALSE(already);
  for (const fs::path& f : {old8 / "KiCadTesvoBridge.py", old9 / "KiCadTesvoBridge.py"}) {
    // Worked out here because expectPluginIn expects kPort. Only the bridge files are compared, as
    // the start-up files hold no port.
    EXPECT_EQ(readFile(f.string()), stampPluginText(pluginText(PluginText::KiCadBridge), kToken, kPort + 1)) << f;
  }
}

// In a main target, one name that is taken by something foreign stops the whole call, while in a
// legacy folder it costs only that one file.
TEST_F(DeployTest, FolderWhereAFileGoes) {
  // The second file's name is taken by a folder: nothing is written, the
  // call fails naming it.
  mkdirs({"data/FreeCAD/Mod/tesvo/TesvoFreeCadBridge.py"});
  std::string folder, error;
  EXPECT_FALSE(deploy(App::FreeCad, dir.file("data"), folder, error));
  EXPECT_EQ(error, "Refusing to overwrite '" + dir.file("data/FreeCAD/Mod/tesvo/TesvoFreeCadBridge.py") +
                       "': not a file of the tesvo plugin");
  // The name of the first file was free, yet it was not written: both names are checked before the
  // first write, so a refusal leaves no half plugin.
  EXPECT_FALSE(fs::exists(dir.file("data/FreeCAD/Mod/tesvo/InitGui.py")));

  // So is a user's own file at a name, even one that mentions tesvo.
  fs::remove(dir.file("data/FreeCAD/Mod/tesvo/TesvoFreeCadBridge.py"));
  // Now the first name is taken and the second is free again, the reverse of the case above.
  dir.write("data/FreeCAD/Mod/tesvo/InitGui.py", "# my own tesvo start-up hook\n");
  EXPECT_FALSE(deploy(App::FreeCad, dir.file("data"), folder, error));
  EXPECT_EQ(error, "Refusing to overwrite '" + dir.file("data/FreeCAD/Mod/tesvo/InitGui.py") +
                       "': not a file of the tesvo plugin");
  EXPECT_EQ(readFile(dir.file("data/FreeCAD/Mod/tesvo/InitGui.py")), "# my own tesvo start-up hook\n");
  // The free second name must stay unused as well.
  EXPECT_FALSE(fs::exists(dir.file("data/FreeCAD/Mod/tesvo/TesvoFreeCadBridge.py")));

  // In the legacy folder the same is ignored.
  mkdirs({"other/KiCad/9.0/scripting/plugins/kicad-tesvo-bridge/KiCadTesvoBridge.py"});
  bool already = true;
  // The blocked bridge in the legacy folder does not fail the call, and already is false because
  // the other files were written.
  ASSERT_TRUE(deploy(App::KiCad, dir.file("other"), folder, error, {}, &already)) << error;
  EXPECT_FALSE(already);
  expectPluginIn(root() / "other/KiCad/9.0/scripting/plugins/tesvo", App::KiCad);
  // The start-up file still arrives in the legacy folder, although its partner could not be placed
  // there.
  EXPECT_EQ(readFile(dir.file("other/KiCad/9.0/scripting/plugins/kicad-tesvo-bridge/__init__.py")),
            pluginText(PluginText::KiCadInit));
}

// The deployed, stamped Python files compile with the system's Python.
TEST_F(DeployTest, DeployedPythonCompiles) {
  // The folder is spelt kicad here and KiCad in other tests; both spellings are found.
  mkdirs({"data/kicad/9.0", "data/FreeCAD"});
  std::string folder, error;
  ASSERT_TRUE(deploy(App::KiCad, dir.file("data"), folder, error)) << error;
  ASSERT_TRUE(deploy(App::FreeCad, dir.file("data"), folder, error)) << error;
  // Written out because folder was overwritten by the second call and now names the FreeCAD
  // target.
  const fs::path kicad = root() / "data/kicad/9.0/scripting/plugins/tesvo";
  const fs::path freecad = root() / "data/FreeCAD/Mod/tesvo";
  for (const fs::path& file : {kicad / "__init__.py", kicad / "KiCadTesvoBridge.py", freecad / "InitGui.py",
                               freecad / "TesvoFreeCadBridge.py"}) {
    // py_compile checks the syntax without running the file, so the modules of KiCad and FreeCAD
    // need not be installed. A syntax error gives an exit code other than 0.
    ProcessResult r = runProcess("/usr/bin/python3", {"-m", "py_compile", file.string()}, 60000, 1 << 16, {});
    EXPECT_EQ(r.exitCode, 0) << file << r.stderrText;
  }
  // The stamped values are what Python reads (the port through int()).
  const std::string probe = dir.write("probe.py", R"(import ast, sys
for path in sys.argv[1:]:
    tree = ast.parse(open(path).read())
    values = {t.id: ast.literal_eval(n.value.args[0] if isinstance(n.value, ast.Call) else n.value)
              for n in tree.body if isinstance(n, ast.Assign)
              for t in n.targets if isinstance(t, ast.Name) and t.id in ("BRIDGE_VERSION", "RELAY_TOKEN", "RELAY_PORT")}
    print(values.get("BRIDGE_VERSION"), values.get("RELAY_TOKEN"), int(values.get("RELAY_PORT")))
)");
  // The probe parses the files instead of importing them, and looks at top-level assignments only.
  // For RELAY_PORT = int("40123") it takes the argument of the call and converts it itself.
  ProcessResult r =
      runProcess("/usr/bin/python3",
                 {probe, (kicad / "KiCadTesvoBridge.py").string(), (freecad / "TesvoFreeCadBridge.py").string()}, 60000,
                 1 << 16, {});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  // One line for each file in the order of the arguments. Both bridges must carry the same
  // version, token and port, so the two lines are equal.
  EXPECT_EQ(r.stdoutText, "1.3.3 " + kToken + " 40123\n1.3.3 " + kToken + " 40123\n");
}

}  // namespace
}  // namespace tesvo
