#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{"tesvo"};
  v.insert(v.end(), rest);
  return v;
}

TEST(CommandLine, FirstPassTable) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
    std::string settings;
    std::string exportPath;
    std::string deploy;
  };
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
  };
  for (const auto& c : cases) {
    FirstPassResult r = runFirstPass(c.args, "default");
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.showUsage, c.usage) << joined;
    if (c.usage) continue;
    EXPECT_EQ(r.settingsPath, c.settings) << joined;
    EXPECT_EQ(r.exportPath, c.exportPath) << joined;
    EXPECT_EQ(r.deployDirectory, c.deploy) << joined;
  }
}

TEST(CommandLine, SecondPassOverridesAndUnknownArguments) {
  EdaBridgeSettings s;
  SecondPassResult r = runSecondPass(
      argv({"--config", "c.json", "--listen-host", "127.0.0.1", "--port", "8080x", "--plugin-port", " -7",
            "--connect", "gw:4000", "--secret", "x", "--allowed-root", "/w", "--kicad-bin", "/k", "--freecad-bin",
            "/f", "--headless", "--gui", "--port", "9000"}),
      s);
  ASSERT_TRUE(r.ok) << r.unknownArgument;
  EXPECT_EQ(s.listen_host, "127.0.0.1");
  EXPECT_EQ(s.rpc_port, 9000);
  EXPECT_EQ(s.plugin_port, -7);
  EXPECT_EQ(r.connectTarget, "gw:4000");
  EXPECT_EQ(s.auth_secret, "x");
  EXPECT_EQ(s.allowed_root, "/w");
  EXPECT_EQ(s.kicad_binary_path, "/k");
  EXPECT_EQ(s.freecad_binary_path, "/f");
  EXPECT_TRUE(r.headless);
  EXPECT_TRUE(r.gui);

  struct Case {
    std::vector<std::string> args;
    std::string unknown;
  };
  const Case cases[] = {
      {argv({"--port"}), "--port"},
      {argv({"--headless", "--config"}), "--config"},
      {argv({"--secret"}), "--secret"},
      {argv({"--export-eext"}), "--export-eext"},
      {argv({"--export-eext", "a.eext"}), "--export-eext"},
      {argv({"--deploy-plugins", "d"}), "--deploy-plugins"},
      {argv({"--headless", "extra", "--bogus"}), "extra"},
      {argv({"-h"}), "-h"},
      {argv({"--Headless"}), "--Headless"},
  };
  for (const auto& c : cases) {
    EdaBridgeSettings t;
    SecondPassResult u = runSecondPass(c.args, t);
    EXPECT_FALSE(u.ok) << c.unknown;
    EXPECT_EQ(u.unknownArgument, c.unknown);
  }
}

TEST(CommandLine, PortValuesAndConnectTargets) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case ports[] = {{"3892", 3892}, {"abc", 0},          {"8080x", 8080},       {"  42", 42},
                        {"+5", 5},      {"-1", -1},          {"", 0},               {"- 5", 0},
                        {"0x10", 0},    {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const auto& c : ports) EXPECT_EQ(parsePortValue(c.text), c.value) << c.text;

  struct Target {
    const char* text;
    std::string host;
    std::int32_t port;
  };
  const Target targets[] = {{"myhost", "myhost", 3885},   {"myhost:4000", "myhost", 4000},
                            {"10.0.0.1:", "10.0.0.1", 0}, {"a:b:77", "a:b", 77},
                            {":5", "", 5}};
  for (const auto& t : targets) {
    GatewayTarget g = splitConnectTarget(t.text, 3885);
    EXPECT_EQ(g.host, t.host) << t.text;
    EXPECT_EQ(g.port, t.port) << t.text;
  }
}

TEST(CommandLine, UsageTextAndExportPath) {
  const std::string usage = usageText("./tesvo");
  EXPECT_EQ(usage.substr(0, usage.find('\n', usage.find('\n') + 1) + 1), "Usage: ./tesvo [options]\nOptions:\n");
  int lines = 0;
  std::size_t pos = 0;
  while ((pos = usage.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, 16);
  EXPECT_NE(usage.find("\n  --deploy-plugins <dir>  Deploy KiCad & FreeCAD plugins under <dir> (%APPDATA%) and exit\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\n  --help                  Show this help message\n"), std::string::npos);

  EXPECT_EQ(autoExportPath("/home/u/.config/tesvo/settings.json", '/'),
            "/home/u/.config/tesvo/tesvo-easyeda-bridge.eext");
  EXPECT_EQ(autoExportPath("settings.json", '/'), "tesvo-easyeda-bridge.eext");
  EXPECT_EQ(autoExportPath("C:\\Users\\u\\tesvo\\settings.json", '\\'), "C:\\Users\\u\\tesvo\\tesvo-easyeda-bridge.eext");
}

}  // namespace
}  // namespace tesvo
