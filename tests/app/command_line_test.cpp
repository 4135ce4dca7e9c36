/*
 * Checks how command-line arguments turn into modes, settings and error lines, by calling the
 * parsing and text functions directly with made-up input. The first pass takes the arguments and a
 * default settings path, and looks for help, version, the settings path and the export or deploy
 * requests. The second pass writes options into a settings object passed to it and returns the
 * rest, or an error line. Most tests loop over a table of rows, so new behaviour is usually
 * covered by adding a row. Platform, environment and display state are passed in as values, which
 * lets one machine check the Windows and non-Windows results.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

// Puts the program name at index 0, as in main's argument array, so the arguments under test start
// at index 1.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{"tesvo"};
  v.insert(v.end(), rest);
  return v;
}

// The rows show which options take the next argument as their value here. "--config -h" makes "-h"
// the settings path, so no usage is shown, while "--secret --help" does show usage: this pass does
// not treat "--help" as the secret.
TEST(CommandLine, FirstPassTable) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
    std::string settings;
    std::string exportPath;
    std::string deploy;
  };
  // A repeated --config keeps the last value, "b.json". An option with nothing after it, or an
  // export path of "", leaves the default in place without an error at this stage; the second pass
  // reports it. Matching is case-sensitive, and unknown words are ignored.
  const Case cases[] = {
      {argv({}), false, "default", "", ""},
      {argv({"--headless", "-h"}), true, "default", "", ""},
      {argv({"--port", "1", "--help", "--bogus"}), true, "default", "", ""},
      {argv({"--secret", "--help"}), true, "default", "", ""},
      {argv({"--config", "-h"}), false, "-h", "", ""},
      {argv({"--config", "a.json", "--config", "b.json"}), false, "b.json", "", ""},
      {argv({"--config"}), false, "default", "", ""},
      {argv({"--export-eext", "a.eext", "--deploy-plugins", "d"}), false, "default", "a.eext", "d"},
      {argv({"--export-eext"}), false, "default", "", ""},
      {argv({"--export-eext", ""}), false, "default", "", ""},
      {argv({"--deploy-plugins", "--config", "x"}), false, "default", "", "--config"},
      {argv({"-H", "--HELP", "help"}), false, "default", "", ""},
      {argv({"--version", "--bogus"}), false, "default", "", ""},
  };
  for (const auto& c : cases) {
    FirstPassResult r = runFirstPass(c.args, "default");
    // The arguments joined into one string tell which row failed, since all rows share the same
    // expectations.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.showUsage, c.usage) << joined;
    // The other columns of a usage row are only fillers, so they are not compared.
    if (c.usage) continue;
    // The table has no version column: the expected value is true just when "--version" is the
    // first argument after the program name. A row with it further back would need a column of its
    // own. The size test keeps the row without arguments from reading past its end.
    EXPECT_EQ(r.showVersion, c.args.size() > 1 && c.args[1] == "--version") << joined;
    if (r.showVersion) continue;
    EXPECT_EQ(r.settingsPath, c.settings) << joined;
    EXPECT_EQ(r.exportPath, c.exportPath) << joined;
    EXPECT_EQ(r.deployDirectory, c.deploy) << joined;
  }
}

// Whichever of help and version comes first wins and the other flag stays false. After --config,
// "--version" is a path and sets neither.
TEST(CommandLine, VersionBeforeOrAfterHelp) {
  EXPECT_TRUE(runFirstPass(argv({"--port", "1", "--version", "-h"}), "d").showVersion);
  EXPECT_FALSE(runFirstPass(argv({"--port", "1", "--version", "-h"}), "d").showUsage);
  EXPECT_TRUE(runFirstPass(argv({"-h", "--version"}), "d").showUsage);
  EXPECT_FALSE(runFirstPass(argv({"--config", "--version"}), "d").showVersion);
  // This literal has to change together with the program's version.
  EXPECT_EQ(versionText(), "tesvo 1.3.3");
}

TEST(CommandLine, SecondPassOverridesAndUnknownArguments) {
  EdaBridgeSettings s;
  // --port appears twice, 8080 and then 9000, so the check for 9000 below proves that the last
  // value wins. Port 0 is a valid value, and --headless and --gui may be given together.
  SecondPassResult r = runSecondPass(
      argv({"--config",      "c.json",  "--listen-host", "127.0.0.1", "--port",         "8080", "--plugin-port", "0",
            "--connect",     "gw:4000", "--secret",      "x",         "--allowed-root", "/w",   "--kicad-bin",   "/k",
            "--freecad-bin", "/f",      "--headless",    "--gui",     "--port",         "9000"}),
      s);
  ASSERT_TRUE(r.ok) << r.unknownArgument;
  EXPECT_EQ(s.listen_host, "127.0.0.1");
  EXPECT_EQ(s.rpc_port, 9000);
  EXPECT_EQ(s.plugin_port, 0);
  EXPECT_EQ(r.connectTarget, "gw:4000");
  EXPECT_EQ(s.auth_secret, "x");
  EXPECT_EQ(s.allowed_root, "/w");
  EXPECT_EQ(s.kicad_binary_path, "/k");
  EXPECT_EQ(s.freecad_binary_path, "/f");
  EXPECT_TRUE(r.headless);
  EXPECT_TRUE(r.gui);

  // Usage errors: the line names the argument, or the option and its value.
  struct Case {
    std::vector<std::string> args;
    // Filled only when an argument is not recognised; for a missing or bad value it stays empty
    // and the error line alone tells what is wrong.
    std::string unknown;
    std::string line;
  };
  // An empty string counts as a missing value for the export and deploy options, but as a bad
  // number for --port, hence the two wordings. With "extra" and "--bogus" both unknown, the first
  // one is reported. "-h" is unknown here because the first pass handles it.
  const Case cases[] = {
      {argv({"--port"}), "", "--port needs a value"},
      {argv({"--headless", "--config"}), "", "--config needs a value"},
      {argv({"--secret"}), "", "--secret needs a value"},
      {argv({"--plugin-port"}), "", "--plugin-port needs a value"},
      {argv({"--export-eext"}), "", "--export-eext needs a value"},
      {argv({"--export-eext", ""}), "", "--export-eext needs a value"},
      {argv({"--deploy-plugins", ""}), "", "--deploy-plugins needs a value"},
      {argv({"--port", "abc"}), "", "--port needs a whole number from 0 to 65535, not \"abc\""},
      {argv({"--port", "3892x"}), "", "--port needs a whole number from 0 to 65535, not \"3892x\""},
      {argv({"--plugin-port", "65536"}), "", "--plugin-port needs a whole number from 0 to 65535, not \"65536\""},
      {argv({"--plugin-port", "-1"}), "", "--plugin-port needs a whole number from 0 to 65535, not \"-1\""},
      {argv({"--port", ""}), "", "--port needs a whole number from 0 to 65535, not \"\""},
      {argv({"--connect", "gw:x1"}), "",
       "--connect needs host or host:port with a port from 0 to 65535, not \"gw:x1\""},
      {argv({"--headless", "extra", "--bogus"}), "extra", "Unknown argument: extra"},
      {argv({"-h"}), "-h", "Unknown argument: -h"},
      {argv({"--Headless"}), "--Headless", "Unknown argument: --Headless"},
  };
  for (const auto& c : cases) {
    // A new settings object for each row, so that nothing written by one row can hide a change
    // made by the next.
    EdaBridgeSettings t;
    const EdaBridgeSettings before = t;
    SecondPassResult u = runSecondPass(c.args, t);
    EXPECT_FALSE(u.ok) << c.line;
    EXPECT_EQ(u.unknownArgument, c.unknown);
    EXPECT_EQ(u.errorLine, c.line);
    // A rejected value such as "3892x" must not leave a partly read number in the port.
    EXPECT_EQ(t.rpc_port, before.rpc_port) << c.line;
  }
}

TEST(CommandLine, PortValuesAndConnectTargets) {
  struct Case {
    const char* text;
    // -1 stands for a rejected text; it cannot be mistaken for a result, as valid ports run from 0
    // to 65535. Leading zeros are accepted ("03892" gives 3892), but signs, spaces, hexadecimal
    // and trailing characters are not.
    std::int32_t value;
  };
  // clang-format off
  const Case ports[] = {{"3892", 3892}, {"0", 0},     {"65535", 65535}, {"03892", 3892},
                        {"abc", -1},    {"8080x", -1}, {"  42", -1},     {"+5", -1},
                        {"-1", -1},     {"", -1},      {"65536", -1},    {"0x10", -1},
                        {"99999999999", -1}, {"42 ", -1}, {"4\u00b2", -1}};
  // clang-format on
  for (const auto& c : ports) EXPECT_EQ(parsePortValue(c.text).value_or(-1), c.value) << c.text;

  struct Target {
    const char* text;
    std::string host;
    std::int32_t port;
  };
  // The split is at the last colon: "a:b:77" gives host "a:b" and port 77. Without a colon the
  // default 3885 applies, but a colon with nothing after it is rejected instead of falling back to
  // the default. An empty host passes, as ":5" shows.
  const Target targets[] = {{"myhost", "myhost", 3885}, {"myhost:4000", "myhost", 4000},
                            {"a:b:77", "a:b", 77},      {":5", "", 5},
                            {"10.0.0.1:", "", -1},      {"h:3892x", "", -1}};
  for (const auto& t : targets) {
    const std::optional<GatewayTarget> g = splitConnectTarget(t.text, 3885);
    EXPECT_EQ(g.has_value(), t.port >= 0) << t.text;
    // A rejected target holds no value, so reading its host or port below would be undefined
    // behaviour.
    if (!g) continue;
    EXPECT_EQ(g->host, t.host) << t.text;
    EXPECT_EQ(g->port, t.port) << t.text;
  }
}

// Export and deploy modes end before pass 2: the relay port they stamp is
// read on its own, as strictly as pass 2 reads it.
TEST(CommandLine, RelayPortOfExportAndDeploy) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::int32_t port;
    std::string errorLine;
  };
  // clang-format off
  const Case cases[] = {
      {{"tesvo", "--export-eext", "a.eext"}, true, 3893, ""},
      {{"tesvo", "--plugin-port", "4100", "--export-eext", "a.eext"}, true, 4100, ""},
      {{"tesvo", "--plugin-port", "1", "--deploy-plugins", "d", "--plugin-port", "4200"}, true, 4200, ""},
      {{"tesvo", "--deploy-plugins", "d", "--plugin-port", "41x"},
       false, 0, "--plugin-port needs a whole number from 0 to 65535, not \"41x\""},
      {{"tesvo", "--export-eext", "a.eext", "--plugin-port"}, false, 0, "--plugin-port needs a value"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // 3893 is the fallback when --plugin-port is absent. Given twice, as 1 and then 4200, the last
    // one counts, wherever it stands relative to the export or deploy option.
    const RelayPortChoice r = relayPortFromArguments(c.args, 3893);
    EXPECT_EQ(r.ok, c.ok) << c.args.back();
    EXPECT_EQ(r.errorLine, c.errorLine);
    // The port of a failed row is a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(r.port, c.port) << c.args.back();
    }
  }
}

TEST(CommandLine, UsageTextAndExportPath) {
  for (bool windows : {false, true}) {
    const std::string usage = usageText("./tesvo", windows);
    // Cuts out the first two lines: the inner search finds the first line break at 24, the outer
    // one starts at 25 and finds the second at 33, and the final + 1 keeps that break, giving 34
    // characters.
    EXPECT_EQ(usage.substr(0, usage.find('\n', usage.find('\n') + 1) + 1), "Usage: ./tesvo [options]\nOptions:\n");
    int lines = 0;
    std::size_t pos = 0;
    while ((pos = usage.find('\n', pos)) != std::string::npos) {
      ++lines;
      ++pos;
    }
    // Two heading lines plus one line for each of the 15 options listed below, so a new option
    // changes both this count and the list.
    EXPECT_EQ(lines, 17);
    // Each option is named once, in the order of the table.
    std::size_t at = 0;
    for (const char* option : {"--config", "--listen-host", "--port", "--plugin-port", "--connect", "--secret",
                               "--allowed-root", "--kicad-bin", "--freecad-bin", "--export-eext", "--deploy-plugins",
                               "--headless", "--gui", "--version", "--help"}) {
      // The line break and indent in front match only the start of an option's line, not a mention
      // in another option's description; the space behind stops a longer name from matching.
      // Starting at the previous match enforces the order.
      const std::size_t found = usage.find(std::string("\n  ") + option + " ", at);
      EXPECT_NE(found, std::string::npos) << option;
      // After a miss the position stays put, because adding 1 to npos would wrap to 0 and restart
      // the search at the top.
      at = found == std::string::npos ? at : found + 1;
    }
    EXPECT_NE(usage.find("\n  --help                  Show this help message\n"), std::string::npos);
    EXPECT_NE(usage.find("\n  --version               Print the version and exit\n"), std::string::npos);
    // The token travels as a JSON member, not in an HTTP header.
    EXPECT_EQ(usage.find("earer"), std::string::npos);
    EXPECT_NE(usage.find("\"auth_token\""), std::string::npos);
    // This platform's names only.
    EXPECT_EQ(usage.find("%APPDATA%") != std::string::npos, windows);
    EXPECT_EQ(usage.find(".exe") != std::string::npos, windows);
    EXPECT_EQ(usage.find("~/") != std::string::npos, !windows);
    EXPECT_EQ(usage.find("(.exe)"), std::string::npos);
  }
#ifdef _WIN32
  // Without the second argument the text follows the platform the test was built for.
  EXPECT_EQ(usageText("t"), usageText("t", true));
#else
  EXPECT_EQ(usageText("t"), usageText("t", false));
#endif

  // The file name after the last separator is replaced by the archive's name; with no separator
  // the result is the bare name. The separator is an argument, so the Windows form is checked on
  // any system.
  EXPECT_EQ(autoExportPath("/home/u/.config/tesvo/settings.json", '/'),
            "/home/u/.config/tesvo/tesvo-easyeda-bridge.eext");
  EXPECT_EQ(autoExportPath("settings.json", '/'), "tesvo-easyeda-bridge.eext");
  EXPECT_EQ(autoExportPath("C:\\Users\\u\\tesvo\\settings.json", '\\'),
            "C:\\Users\\u\\tesvo\\tesvo-easyeda-bridge.eext");
}

// The lines after the listening line: one per fact, never the secret.
TEST(CommandLine, StartupLines) {
  StartupFacts open;  // the defaults without a secret
  open.loopbackForLackOfSecret = true;
  open.kicadFound = "/usr/bin/kicad-cli";
  // Comparing whole vectors fixes the order and number of lines as well as their wording. A
  // kicad-cli that was found but not configured is only suggested, not used.
  EXPECT_EQ(startupLines(open),
            (std::vector<std::string>{
                "[tesvo] No secret set: listening on 127.0.0.1 only; set a secret to listen on 0.0.0.0",
                "[tesvo] Files: no allowed root: every path the user can write",
                "[tesvo] kicad-cli: not configured: ERC/DRC use built-in checks, exports write placeholders; "
                "--kicad-bin /usr/bin/kicad-cli turns the real ones on",
                "[tesvo] freecadcmd: not found: FreeCAD tools use the FreeCAD module or computed answers",
                "[tesvo] Ctrl+C or SIGTERM stops the bridge"}));

  StartupFacts set;
  set.secretSet = true;
  set.allowedRoot = "/w";
  set.kicadConfigured = "/opt/kicad-cli";
  set.kicadConfiguredExists = true;
  set.kicadFound = "/opt/kicad-cli";
  set.freecadFound = "/usr/bin/freecadcmd";
  // Tray mode changes the last line: it offers the tray menu's Quit in place of Ctrl+C.
  set.headless = false;
  EXPECT_EQ(startupLines(set),
            (std::vector<std::string>{"[tesvo] Secret set: every RPC call must carry it as \"auth_token\"",
                                      "[tesvo] Files: allowed root /w", "[tesvo] kicad-cli: /opt/kicad-cli",
                                      "[tesvo] freecadcmd: /usr/bin/freecadcmd",
                                      "[tesvo] Quit in the tray menu or SIGTERM stops the bridge"}));

  StartupFacts local;  // loopback chosen by the user, kicad-cli given but missing, Windows
  // kicadConfiguredExists keeps its default here, which yields the "does not exist" line.
  local.kicadConfigured = "C:\\k\\kicad-cli.exe";
  local.windows = true;
  const std::vector<std::string> lines = startupLines(local);
  // Stops the test on a wrong count, since the indexes up to 4 below would otherwise read past the
  // end.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[tesvo] No secret set: only programs on this computer can connect");
  EXPECT_EQ(lines[2],
            "[tesvo] kicad-cli: C:\\k\\kicad-cli.exe does not exist: ERC/DRC use built-in checks, exports "
            "write placeholders");
  EXPECT_EQ(lines[3], "[tesvo] freecadcmd: not found: FreeCAD tools use the FreeCAD module or computed answers");
  EXPECT_EQ(lines[4], "[tesvo] Ctrl+C stops the bridge");
}

TEST(CommandLine, TrayNeedsADisplay) {
  const std::string dead = "[tesvo] No display for the tray window (no X server answers on DISPLAY ";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool windows;
    std::string problem;  // empty: none
  };
  // clang-format off
  const Case cases[] = {
      {{}, false, kNoDisplayLine},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false, kNoDisplayLine},
      {{{"DISPLAY", ":0"}}, false, ""},                // display 0 answers
      {{{"DISPLAY", ":0.1"}}, false, ""},
      {{{"DISPLAY", "unix:7"}}, false, dead + "unix:7): run with --headless"},
      {{{"DISPLAY", ":7"}}, false, dead + ":7): run with --headless"},
      {{{"DISPLAY", "otherhost:7"}}, false, ""},       // another machine's: taken as it is
      {{{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false, ""},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, false, ""},
      {{}, true, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Stands in for the process environment. An unlisted name gives no value while a listed one
    // may give "", and the first two rows expect the same line for both.
    const EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      for (const auto& [key, value] : c.env) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
    // The fake probe lets only display 0 answer, so ":7" is reported as dead without any X server
    // being contacted. With a Wayland display or the offscreen platform set, or on Windows, no
    // problem is expected.
    const auto problem = trayDisplayProblem(env, c.windows, [](int number) { return number == 0; });
    EXPECT_EQ(problem.value_or(""), c.problem) << c.env.size() << c.windows;
  }
  struct Number {
    const char* display;
    int number;  // -1: none
  };
  // Only an empty host or "unix" counts as local, so "host:0" and even "[::1]:0" give no number.
  // The screen part is dropped: ":12.3" gives 12.
  const Number numbers[] = {{":0", 0}, {":12.3", 12}, {"unix:4", 4}, {"host:0", -1},
                            {"", -1},  {":", -1},     {":x", -1},    {"[::1]:0", -1}};
  for (const Number& n : numbers) EXPECT_EQ(localDisplayNumber(n.display).value_or(-1), n.number) << n.display;
}

}  // namespace
}  // namespace tesvo
