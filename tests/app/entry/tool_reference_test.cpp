// The README's tool reference against the code: the table in README.md is the
// one the catalog gives, and each tool's argument names in the catalog are the
// ones its readers look up. The readers are asked by calling each tool in
// process with a marked argument object (common/member_read_log.h): every
// name looked up is added (as null) and the tool called again, until no new
// name appears. A reader added, renamed or removed changes that set.

#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/status_report.h"
#include "bridge/server/tool_catalog.h"
#include "bridge/server/tool_dispatch.h"
#include "common/member_read_log.h"
#include "support/fake_line_plugin.h"
#include "support/temp_dir.h"

namespace tesvo {
namespace {

// Every name looked up is given `value` (the seed's names keep theirs) and
// the tool called again, until no new name appears.
std::set<std::string> namesReadWith(EdaRpcServer& server, const std::string& tool, const json& value,
                                    const json& seed) {
  json arguments = seed;
  arguments[std::string(kMemberReadMarker)] = true;
  std::set<std::string> names;
  for (int round = 0; round < 16; ++round) {
    MemberReadLog log;
    // The dispatcher alone: the call statistics read arguments of their own.
    (void)dispatchToolCall(server, tool, arguments);
    bool grew = false;
    for (const std::string& name : log.names()) {
      if (names.insert(name).second) {
        if (!seed.contains(name)) arguments[name] = value;
        grew = true;
      }
    }
    if (!grew) break;
  }
  return names;
}

// The tools that read different arguments in each of their modes, and the
// modes: each is asked once per mode.
struct ModeSeed {
  const char* tool;
  const char* key;
  std::vector<const char*> modes;
};
const ModeSeed kModeSeeds[] = {
    {"eda_calc_electrical_synth",
     "mode",
     {"divider", "feedback", "rc_filter", "led_resistor", "ipc2152", "impedance", "power_budget"}},
    {"cad_calc_mechanism_synth", "type", {"spur_gear", "planetary", "four_bar", "servo_spline", "timing_pulley"}},
};

// A reader that stops at the first argument of the wrong shape reads the
// next ones only when that one has the shape it takes: the names read with
// values of each JSON shape together, in each mode of the tool.
std::set<std::string> namesReadBy(EdaRpcServer& server, const std::string& tool) {
  std::vector<json> seeds{json::object()};
  for (const ModeSeed& seed : kModeSeeds) {
    if (tool != seed.tool) continue;
    for (const char* mode : seed.modes) seeds.push_back(json{{seed.key, mode}});
  }
  std::set<std::string> names;
  for (const json& seed : seeds) {
    for (const json& value :
         {json(), json::array(), json::object(), json::array({json::object()}), json(""), json(1), json(true)}) {
      const std::set<std::string> read = namesReadWith(server, tool, value, seed);
      names.insert(read.begin(), read.end());
    }
  }
  return names;
}

TEST(ToolReference, CatalogArgumentsAreWhatTheReadersRead) {
  testing::TempDir dir;
  // Nothing outside the scratch folder may be written; no kicad-cli runs.
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  options.allowed_root = dir.path().string();
  options.plugin_call_timeout_ms = 1000;
  EdaRpcServer server(options);
  std::string registerError;
  ASSERT_TRUE(registerToolFamilies(server, registerError)) << registerError;
  server.setToolHandler("kicad", handleKiCadTool);
  server.setToolHandler("easyeda", handleEasyEdaTool);
  server.setToolHandler("freecad", freecadToolHandler());
  server.setRelayToken("token");
  ASSERT_TRUE(server.start());
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Each tool is asked twice: with no companion plugin, and with one of its
  // family connected that answers every call with "ok": true (the reads on a
  // plugin's answer then run too).
  std::map<std::string, std::set<std::string>> read;
  for (const ToolSpec& spec : server.tools().tools()) {
    const std::string& tool = spec.name;
    read[tool] = namesReadBy(server, tool);
  }
  {
    using testing_support::FakeLinePlugin;
    std::vector<std::unique_ptr<FakeLinePlugin>> plugins;
    for (const char* app : {"kicad", "easyeda", "freecad"}) {
      plugins.push_back(std::make_unique<FakeLinePlugin>(server, FakeLinePlugin::Registration{app, "token", "9.9.9"},
                                                         [](const std::string&, const json&) {
                                                           return FakeLinePlugin::Answer::with(json{{"ok", true}});
                                                         }));
      ASSERT_TRUE(plugins.back()->ok()) << app;
    }
    for (auto& [tool, names] : read) {
      const std::set<std::string> live = namesReadBy(server, tool);
      names.insert(live.begin(), live.end());
    }
  }
  std::string generated;
  for (const ToolSpec& spec : server.tools().tools()) {
    const std::string& tool = spec.name;
    const std::set<std::string>& names = read[tool];
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), toolArgumentNames(spec)) << tool;
    std::string line;
    for (const std::string& name : names) line += (line.empty() ? "" : " ") + name;
    generated += "    {\"" + tool + "\", \"" + line + "\"},\n";
  }
  std::filesystem::current_path(before);
  std::printf("argument names as the readers read them:\n%s", generated.c_str());
}

TEST(ToolReference, ReadmeHoldsTheCatalogTable) {
  std::ifstream file(TESVO_SOURCE_DIR "/README.md", std::ios::binary);
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(readme.empty()) << TESVO_SOURCE_DIR "/README.md";
  // The program's tool table, as a server holds it.
  ToolRegistry tools;
  std::string error;
  for (ToolSpec& spec : programToolSpecs()) ASSERT_TRUE(tools.add(std::move(spec), error)) << error;
  ASSERT_TRUE(tools.add(bridgeStatusToolSpec(), error)) << error;
  const std::string table = toolReferenceTable(tools);
  EXPECT_NE(readme.find("\n" + table + "\n"), std::string::npos) << "README.md's tool table should read:\n" << table;
  // Forty tools and the status probe, one row each.
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = table.find("\n| `", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, tools.tools().size());
}

}  // namespace
}  // namespace tesvo
