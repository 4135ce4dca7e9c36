/*
 * Checks how the KiCad and FreeCAD command-line tools are found, probed for a version and replaced
 * by a built-in engine when nothing is found. The Windows tests run against an in-memory machine
 * whose callbacks stand in for the file system, the environment and process starts; a case fills
 * its maps, takes an environment from it and compares the resulting ToolInfo. The Linux tests also
 * run real shell scripts, and the installed tools where present. Path and version are settled
 * separately: a failing probe changes the version, while the path that was found stays.
 */
#include "core/discovery.h"

#include <map>
#include <set>

#include <chrono>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "common/text.h"

namespace tesvo {
namespace {

using testing::TempDir;

// A Windows machine in memory: files, folders in listing order, environment,
// and the outcome of each --version probe.
struct FakeWindows {
  // Paths match exactly, case included, and parents are not implied: a folder exists for the code
  // under test only if it is a key of folders.
  std::set<std::string> files;
  std::map<std::string, std::vector<std::string>> folders;  // folder -> entry names
  std::map<std::string, std::string> env;
  std::map<std::string, ProcessResult> probes;
  std::vector<std::string> probed;
  std::vector<std::string> probedArgs;  // the one argument of each probe

  // The callbacks hold this object's address and read its maps when called, so it must outlive the
  // returned environment; entries added later are seen too.
  DiscoveryEnvironment sys() {
    DiscoveryEnvironment s;
    s.env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.exists = [this](const std::string& p) { return files.count(p) > 0 || folders.count(p) > 0; };
    s.isRegularFile = [this](const std::string& p) { return files.count(p) > 0; };
    s.isDirectory = [this](const std::string& p) { return folders.count(p) > 0; };
    s.listDirectory = [this](const std::string& p) {
      auto it = folders.find(p);
      return it == folders.end() ? std::vector<std::string>{} : it->second;
    };
    // Checks that each probe passes one argument, a 5000 ms limit and a 4194304-byte output cap. A
    // program without an entry in probes succeeds and prints a line naming itself, which lets a
    // test see from the version which file was run.
    s.run = [this](const std::string& exe, const std::vector<std::string>& args, int timeoutMs, std::size_t cap) {
      EXPECT_EQ(args.size(), 1u);
      EXPECT_EQ(timeoutMs, 5000);
      EXPECT_EQ(cap, 4194304u);
      probed.push_back(exe);
      probedArgs.push_back(args.empty() ? std::string() : args.front());
      auto it = probes.find(exe);
      // The result depends on the program alone, so a second probe with another argument gets the
      // same answer.
      if (it != probes.end()) return it->second;
      ProcessResult ok;
      ok.started = true;
      ok.exitCode = 0;
      ok.stdoutText = "version of " + exe + "\r\n";
      return ok;
    };
    // With these set, detection builds Windows-style paths on whichever system runs the test.
    s.pathSeparator = '\\';
    s.listSeparator = ';';
    s.driveLetterPaths = true;
    return s;
  }
};

ProcessResult exited(int code, std::string out = "", std::string err = "") {
  ProcessResult r;
  r.started = true;
  r.exitCode = code;
  r.stdoutText = std::move(out);
  r.stderrText = std::move(err);
  return r;
}

const char* kPf = "C:\\Program Files\\KiCad";

TEST(DiscoveryWindows, KiCadSearchOrder) {
  struct Case {
    const char* what;
    std::function<void(FakeWindows&)> setup;
    std::string expectedPath;
  };
  const Case cases[] = {
      {"nothing anywhere", [](FakeWindows&) {}, "builtin:KiCadSchematicEditor"},
      {"10.0 wins over 9.0",
       [](FakeWindows& w) {
         w.files.insert("C:\\Program Files\\KiCad\\9.0\\bin\\kicad-cli.exe");
         w.files.insert("C:\\Program Files\\KiCad\\10.0\\bin\\kicad-cli.exe");
       },
       "C:\\Program Files\\KiCad\\10.0\\bin\\kicad-cli.exe"},
      {"7.0 found through the folder listing",
       [](FakeWindows& w) {
         // Version 7.0 is reached by listing the KiCad folder, where the plain file readme.txt has
         // to be passed over.
         w.folders[kPf] = {"readme.txt", "7.0"};
         w.files.insert("C:\\Program Files\\KiCad\\readme.txt");
         w.folders["C:\\Program Files\\KiCad\\7.0"] = {};
         w.files.insert("C:\\Program Files\\KiCad\\7.0\\bin\\kicad-cli.exe");
       },
       "C:\\Program Files\\KiCad\\7.0\\bin\\kicad-cli.exe"},
      {"fixed candidates before listed folders",
       [](FakeWindows& w) {
         w.folders[kPf] = {"7.0"};
         w.folders["C:\\Program Files\\KiCad\\7.0"] = {};
         w.files.insert("C:\\Program Files\\KiCad\\7.0\\bin\\kicad-cli.exe");
         w.files.insert("/usr/local/bin/kicad-cli");
       },
       "/usr/local/bin/kicad-cli"},
      {"per-user install under LOCALAPPDATA",
       [](FakeWindows& w) {
         w.env["LOCALAPPDATA"] = "C:\\Users\\u\\AppData\\Local";
         w.folders["C:\\Users\\u\\AppData\\Local\\Programs\\KiCad"] = {"9.0"};
         w.folders["C:\\Users\\u\\AppData\\Local\\Programs\\KiCad\\9.0"] = {};
         w.files.insert("C:\\Users\\u\\AppData\\Local\\Programs\\KiCad\\9.0\\bin\\kicad-cli.exe");
       },
       "C:\\Users\\u\\AppData\\Local\\Programs\\KiCad\\9.0\\bin\\kicad-cli.exe"},
      {"PATH: folders outer, names inner; empty pieces skipped",
       [](FakeWindows& w) {
         // The split gives C:\a, an empty piece, C:\b and another empty piece. Both names are
         // tried in C:\a before C:\b is looked at, so the .exe there beats the bare name in C:\b.
         w.env["PATH"] = "C:\\a;;C:\\b;";
         w.files.insert("C:\\b\\kicad-cli");
         w.files.insert("C:\\a\\kicad-cli.exe");
       },
       "C:\\a\\kicad-cli.exe"},
      {"PATH entry that is a folder is no match",
       [](FakeWindows& w) {
         w.env["PATH"] = "C:\\a;C:\\b";
         // On PATH a match has to be a regular file, so this folder is passed over; a fixed
         // candidate, as in the next case, only has to exist.
         w.folders["C:\\a\\kicad-cli"] = {};
         w.files.insert("C:\\b\\kicad-cli");
       },
       "C:\\b\\kicad-cli"},
      {"a candidate that is a folder is still taken",
       [](FakeWindows& w) { w.folders["C:\\Program Files\\KiCad\\8.0\\bin\\kicad-cli.exe"] = {}; },
       "C:\\Program Files\\KiCad\\8.0\\bin\\kicad-cli.exe"},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    c.setup(w);
    ToolInfo t = detectKiCadCli(w.sys(), "", "", "");
    EXPECT_EQ(t.name, "kicad") << c.what;
    // Holds even when nothing was found, since the built-in engine then takes the tool's place.
    EXPECT_TRUE(t.available) << c.what;
    EXPECT_EQ(t.path, c.expectedPath) << c.what;
  }
}

TEST(DiscoveryWindows, KiCadProbeOutcomes) {
  const std::string exe = "C:\\k\\kicad-cli.exe";
  struct Case {
    const char* what;
    std::optional<ProcessResult> probe;  // nullopt: the file does not exist
    std::string expectedVersion;
  };
  ProcessResult notStarted;
  ProcessResult timedOut = exited(137);
  timedOut.timedOut = true;
  // Exit code 0 takes the first non-blank line, from stdout before stderr, and falls back to 8.0
  // when both are blank. A nonzero exit, a timeout or a failed start gives the built-in engine's
  // version, even where 8.0.4 was printed.
  const Case cases[] = {
      {"blank lines before the version", exited(0, "\r\n  \r\n8.0.4\r\n"), "8.0.4"},
      {"version on stderr only", exited(0, "", "9.0.1\n"), "9.0.1"},
      {"stdout wins over stderr", exited(0, "9.0.2", "warning"), "9.0.2"},
      {"nothing printed", exited(0), "8.0"},
      {"only blank output", exited(0, " \r\n"), "8.0"},
      {"exit 1", exited(1, "8.0.4"), "KiCad-8-SExp-Engine-1.3.3"},
      {"does not start", notStarted, "KiCad-8-SExp-Engine-1.3.3"},
      {"times out", timedOut, "KiCad-8-SExp-Engine-1.3.3"},
      {"explicit path missing", std::nullopt, "KiCad-8-SExp-Engine-1.3.3"},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    // Without a probe result the file is not created either, so the explicit path is kept but
    // nothing is run.
    if (c.probe) {
      w.files.insert(exe);
      w.probes[exe] = *c.probe;
    }
    ToolInfo t = detectKiCadCli(w.sys(), exe, "", "");
    EXPECT_EQ(t.path, exe) << c.what;
    EXPECT_EQ(t.version, c.expectedVersion) << c.what;
    EXPECT_TRUE(t.available);
    // One probe per existing program: KiCad gets no second try after a failure, unlike FreeCAD
    // below.
    EXPECT_EQ(w.probedArgs, c.probe ? std::vector<std::string>{"--version"} : std::vector<std::string>{}) << c.what;
  }
}

TEST(DiscoveryWindows, KiCadLibraryFolders) {
  FakeWindows w;
  ToolInfo t = detectKiCadCli(w.sys(), "", "", "");
  EXPECT_EQ(t.symbolDir, "");
  EXPECT_EQ(t.version, "KiCad-8-SExp-Engine-1.3.3");
  w.env["KICAD8_SYMBOL_DIR"] = "C:\\sym";
  w.env["KICAD8_FOOTPRINT_DIR"] = "C:\\fp";
  t = detectKiCadCli(w.sys(), "", "", "");
  EXPECT_EQ(t.symbolDir, "C:\\sym");
  EXPECT_EQ(t.footprintDir, "C:\\fp");
  // A configured symbol folder wins over the variable, and the footprint folder still comes from
  // its own.
  t = detectKiCadCli(w.sys(), "", "D:\\mine", "");
  EXPECT_EQ(t.symbolDir, "D:\\mine");
  EXPECT_EQ(t.footprintDir, "C:\\fp");
}

TEST(DiscoveryWindows, FreeCadSearchAndFallbacks) {
  struct Case {
    const char* what;
    std::function<void(FakeWindows&)> setup;
    std::string expectedPath;
    std::string expectedVersion;
    // Cases that leave this out expect a single, sufficient --version probe.
    std::vector<std::string> expectedProbes = {"--version"};
  };
  // clang-format off
  const Case cases[] = {
      {"nothing", [](FakeWindows&) {}, "builtin:FreeCadRoboticsEngine", "FreeCAD-Robotics-1.3.3", {}},
      {"lower-case folder is not searched, FreeCAD-dev is",
       [](FakeWindows& w) {
         // The lower-case folder is listed first and holds a program, so it would win if the name
         // prefix were matched without regard to case.
         w.folders["C:\\Program Files"] = {"freecad 0.20", "FreeCAD-dev"};
         w.folders["C:\\Program Files\\freecad 0.20"] = {};
         w.folders["C:\\Program Files\\FreeCAD-dev"] = {};
         w.files.insert("C:\\Program Files\\freecad 0.20\\bin\\FreeCADCmd.exe");
         w.files.insert("C:\\Program Files\\FreeCAD-dev\\bin\\freecadcmd.exe");
       },
       "C:\\Program Files\\FreeCAD-dev\\bin\\freecadcmd.exe", "version of C:\\Program Files\\FreeCAD-dev\\bin\\freecadcmd.exe"},
      {"1.1 lower-case name before 1.0",
       [](FakeWindows& w) {
         w.files.insert("C:\\Program Files\\FreeCAD 1.0\\bin\\FreeCADCmd.exe");
         w.files.insert("C:\\Program Files\\FreeCAD 1.1\\bin\\freecadcmd.exe");
       },
       "C:\\Program Files\\FreeCAD 1.1\\bin\\freecadcmd.exe", "version of C:\\Program Files\\FreeCAD 1.1\\bin\\freecadcmd.exe"},
      {"Debian's freecadcmd",
       [](FakeWindows& w) { w.files.insert("/usr/bin/freecadcmd"); },
       "/usr/bin/freecadcmd", "version of /usr/bin/freecadcmd"},
      {"on PATH in lower case",
       [](FakeWindows& w) {
         w.env["PATH"] = "C:\\tools";
         w.files.insert("C:\\tools\\freecadcmd");
       },
       "C:\\tools\\freecadcmd", "version of C:\\tools\\freecadcmd"},
      {"empty probe output",
       [](FakeWindows& w) {
         w.files.insert("/usr/bin/FreeCADCmd");
         w.probes["/usr/bin/FreeCADCmd"] = exited(0);
       },
       "/usr/bin/FreeCADCmd", "1.0"},
      {"failing probe keeps the path",
       [](FakeWindows& w) {
         w.files.insert("/usr/bin/FreeCADCmd");
         // Exit code 2 answers both --version and the -v retry, so the built-in version is
         // reported with the found path.
         w.probes["/usr/bin/FreeCADCmd"] = exited(2);
       },
       "/usr/bin/FreeCADCmd", "FreeCAD-Robotics-1.3.3", {"--version", "-v"}},
      {"a probe out of time is not repeated",
       [](FakeWindows& w) {
         w.files.insert("/usr/bin/FreeCADCmd");
         // After a timeout the -v retry is skipped, which keeps the wait to one time limit instead
         // of two.
         ProcessResult late;
         late.started = true;
         late.timedOut = true;
         late.exitCode = -1;
         w.probes["/usr/bin/FreeCADCmd"] = late;
       },
       "/usr/bin/FreeCADCmd", "FreeCAD-Robotics-1.3.3", {"--version"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeWindows w;
    c.setup(w);
    ToolInfo t = detectFreeCadCmd(w.sys(), "");
    EXPECT_EQ(t.name, "freecad");
    EXPECT_TRUE(t.available);
    EXPECT_EQ(t.path, c.expectedPath) << c.what;
    EXPECT_EQ(t.version, c.expectedVersion) << c.what;
    EXPECT_EQ(t.symbolDir, "");
    EXPECT_EQ(w.probedArgs, c.expectedProbes) << c.what;
  }
}

#ifndef _WIN32
TEST(DiscoveryLinux, DriveLetterPathsSkippedAndColonPath) {
  // Even a file system that answers for drive-letter paths is not asked about them.
  FakeWindows w;
  w.files.insert("C:\\Program Files\\KiCad\\9.0\\bin\\kicad-cli.exe");
  w.folders["C:\\Program Files"] = {"FreeCAD 1.0"};
  w.env["PATH"] = "/opt/a::/opt/b";
  w.files.insert("/opt/b/kicad-cli");
  w.files.insert("/opt/b/freecadcmd");
  // Only the separators and the drive-letter flag change; the callbacks still read w, which would
  // answer for the C: paths above.
  DiscoveryEnvironment sys = w.sys();
  sys.pathSeparator = '/';
  sys.listSeparator = ':';
  sys.driveLetterPaths = false;
  EXPECT_EQ(detectKiCadCli(sys, "", "", "").path, "/opt/b/kicad-cli");
  EXPECT_EQ(detectFreeCadCmd(sys, "").path, "/opt/b/freecadcmd");
  EXPECT_EQ(findOnPath(sys, {"nothing"}), "");
  w.env.erase("PATH");
  EXPECT_EQ(findOnPath(sys, {"kicad-cli"}), "");
}

TEST(DiscoveryLinux, ProbesRealScripts) {
  TempDir dir;
  struct Case {
    const char* script;
    std::string expectedVersion;
    std::string expectedReason;
  };
  // The doubled backslashes reach the shell as \r and \n, which printf turns into control
  // characters. kill -SEGV $$ makes the script's shell die by signal 11, so that case is reported
  // as a crash and its printed 0.20 is not used.
  const Case cases[] = {
      {"printf '\\r\\n  \\r\\n8.0.4\\r\\n'", "8.0.4", ""},
      {"exit 0", "8.0", ""},
      {"echo 9.0.0; exit 1", "KiCad-8-SExp-Engine-1.3.3", "exited with code 1"},
      {"echo 7.0.1 >&2", "7.0.1", ""},
      // A program that crashes (as freecadcmd 0.20 may without a display).
      {"echo 0.20; kill -SEGV $$", "KiCad-8-SExp-Engine-1.3.3", "crashed (signal 11)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each script its own file name, across both loops. The last argument makes
    // the script executable; the file written below without it cannot be started.
    std::string exe = dir.write("kicad-cli-" + std::to_string(n++), std::string("#!/bin/sh\n") + c.script + "\n", true);
    const auto started = std::chrono::steady_clock::now();
    ToolInfo t = detectKiCadCli(exe, "", "");
    // Staying under 4 seconds shows the probe ended with the script and did not run into the
    // 5-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.script;
    EXPECT_EQ(t.path, exe);
    EXPECT_EQ(t.version, c.expectedVersion) << c.script;
    EXPECT_EQ(t.unusableReason, c.expectedReason) << c.script;
  }
  // Not executable: cannot start.
  std::string plain = dir.write("not-executable", "#!/bin/sh\necho 1.0\n");
  EXPECT_EQ(detectFreeCadCmd(plain).version, "FreeCAD-Robotics-1.3.3");
  EXPECT_EQ(detectFreeCadCmd(plain).unusableReason, "could not be started");
  // FreeCAD answers "--version" or, where a build mishandles the long form
  // (Debian's freecadcmd 0.20 hands it to Python and crashes), "-v".
  const Case freecad[] = {
      {"echo 'FreeCAD 0.20.2, Libs: 0.20.2R'", "FreeCAD 0.20.2, Libs: 0.20.2R", ""},
      {"[ \"$1\" = -v ] && { echo 'FreeCAD 0.20.2 Revision: '; exit 0; }; echo 'Python 3.11.2'; kill -SEGV $$",
       "FreeCAD 0.20.2 Revision:", ""},
      {"[ \"$1\" = -v ] && exit 3; kill -SEGV $$", "FreeCAD-Robotics-1.3.3", "crashed (signal 11)"},
  };
  // The second script fails on --version and its Python line is discarded; the -v retry supplies
  // the version, with the trailing space cut. The third fails both ways, and the reason kept is
  // the first probe's signal 11, not the retry's exit code 3.
  for (const auto& c : freecad) {
    std::string fc = dir.write("freecadcmd-" + std::to_string(n++), std::string("#!/bin/sh\n") + c.script + "\n", true);
    ToolInfo t = detectFreeCadCmd(fc);
    EXPECT_EQ(t.version, c.expectedVersion) << c.script;
    EXPECT_EQ(t.unusableReason, c.expectedReason) << c.script;
  }
}

TEST(DiscoveryLinux, RealFreeCadCmd) {
  if (!std::filesystem::exists("/usr/bin/freecadcmd")) GTEST_SKIP() << "freecadcmd is not installed";
  ToolInfo t = detectFreeCadCmd("");
  EXPECT_EQ(t.path, "/usr/bin/freecadcmd");
  EXPECT_TRUE(startsWith(t.version, "FreeCAD ")) << t.version;
  EXPECT_EQ(t.unusableReason, "");
}

TEST(DiscoveryLinux, RealKiCadCli) {
  if (!std::filesystem::exists("/usr/bin/kicad-cli")) GTEST_SKIP() << "kicad-cli is not installed";
  ToolInfo t = detectKiCadCli("", "", "");
  EXPECT_EQ(t.path, "/usr/bin/kicad-cli");
  // Here the major version is fixed: an installed KiCad of another major release fails the test.
  EXPECT_TRUE(startsWith(t.version, "9.")) << t.version;
}

#endif

TEST(DiscoveryText, EasyEdaAndFirstNonEmptyLine) {
  ToolInfo e = describeEasyEdaBridge("");
  EXPECT_EQ(e.name, "easyeda");
  EXPECT_TRUE(e.available);
  EXPECT_EQ(e.path, "builtin:EasyEdaConverter");
  EXPECT_EQ(e.version, "EasyEDA-Pro-Bridge-1.3.3");
  EXPECT_EQ(describeEasyEdaBridge("C:\\EasyEDA\\easyeda.exe").path, "C:\\EasyEDA\\easyeda.exe");

  // Trailing spaces and carriage returns are cut while leading spaces stay, so an x with two
  // spaces on either side keeps only the two in front. A line of only spaces counts as empty, but
  // a lone tab counts as content.
  struct Case {
    std::string in;
    std::string out;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},          {"\n\n", ""},           {"  \r\n", ""},           {"a\nb", "a"},
      {"\n  x  \r\r\n", "  x"}, {"\t\n", "\t"}, {"\r\n\r\n8.0.4\r\n", "8.0.4"}, {"last", "last"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(firstNonEmptyLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tesvo
