// The EasyEDA Pro extension against the real relay: node runs the stamped
// index.js with a fake board, on the plain WebSocket path and on the host
// socket path, and the bridge relays board inspections to it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "bridge/server/relay_test_client.h"
#include "bridge/server/relay_token.h"
#include "bridge/server/rpc_server.h"
#include "platform/process.h"
#include "plugins/companion_plugins.h"

namespace tesvo {
namespace {

using testing_support::waitUntil;

const char* kNode = "/usr/bin/node";
const std::string kRunner = std::string(TESVO_SOURCE_DIR) + "/tests/plugins/easyeda/relay_runner.js";
const std::string kScript = std::string(TESVO_SOURCE_DIR) + "/src/plugins/easyeda/index.js";

// The runner's board: tracks "A0".."A<n-1>" on net A and "B0".. on net B.
constexpr int kTracksA = 11200;  // just over 1 MB of reply for net A
constexpr int kTracksB = 40000;  // with A, a reply well over 4 MiB

class EasyEdaRelayTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kNode)) << "node is required";
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
    server_ = std::make_unique<EdaRpcServer>(options);
    token_ = generateRelayToken();
    server_->setRelayToken(token_);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
  }
  void TearDown() override {
    node_.reap();
    if (server_) server_->stop();
  }

  void startNode(const std::string& token, int tracksA = kTracksA, int tracksB = kTracksB,
                 const std::string& script = kScript) {
    ASSERT_EQ(node_.spawn(kNode,
                          {kRunner, std::to_string(server_->pluginPort()), script, token, GetParam(),
                           std::to_string(tracksA), std::to_string(tracksB)},
                          ""),
              platform::SpawnStatus::Ok);
  }
  bool waitRegistered(int timeoutMs) {
    return waitUntil(
        [&] {
          pump();
          return server_->isPluginConnected("easyeda");
        },
        timeoutMs);
  }
  void pump() {
    node_.pumpOutput(0, 65536, [&](platform::OutputStream, const char* data, std::size_t n) { log_.append(data, n); });
  }

  std::unique_ptr<EdaRpcServer> server_;
  std::string token_;
  platform::ChildProcess node_;
  std::string log_;
};

TEST_P(EasyEdaRelayTest, ChunkedInspectionArrivesWholeAndAnOversizedReplyIsRefusedAtOnce) {
  startNode(token_);
  ASSERT_TRUE(waitRegistered(60000)) << log_;

  json result;
  std::string error;
  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_inspect_pcb", {{"nets", "A"}}, result, error, 60000))
      << error << "\n"
      << log_;
  ASSERT_EQ(result.value("tracks_count", -1), kTracksA);
  ASSERT_EQ(result.at("tracks").size(), static_cast<std::size_t>(kTracksA));
  EXPECT_GT(result.dump().size(), 1000000u);
  for (int i = 0; i < kTracksA; ++i) {
    const json& t = result["tracks"][static_cast<std::size_t>(i)];
    ASSERT_EQ(t.at("id"), "A" + std::to_string(i));
    ASSERT_EQ(t.at("x1"), i);
    ASSERT_EQ(t.at("y2"), 100);
  }
  EXPECT_EQ(result.at("vias").size(), 1u);

  // The same link still answers small calls, and a summary.
  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_inspect_pcb", {{"summary_only", true}}, result, error, 30000))
      << error;
  EXPECT_EQ(result.value("tracks_count", -1), kTracksA + kTracksB);
  EXPECT_EQ(result.value("units", ""), "mil");

  // Every track is well over 4 MiB: the extension answers the size error
  // instead of a reply the relay would drop.
  EXPECT_FALSE(server_->callPluginTool("easyeda", "easyeda_inspect_pcb", {{"include_raw_primitives", true}}, result,
                                       error, 60000));
  EXPECT_EQ(error.rfind("Reply too large (", 0), 0u) << error;
  EXPECT_NE(error.find(" bytes); use filters or summary_only"), std::string::npos) << error;

  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_search_library", json::object(), result, error, 30000))
      << error;
  EXPECT_EQ(result, json({{"ok", true}, {"query", ""}, {"count", 0}, {"devices", json::array()}}));
}

TEST_P(EasyEdaRelayTest, EditsAndTheDesignRuleCheckComeBackWhole) {
  startNode(token_, 40, 0);
  ASSERT_TRUE(waitRegistered(60000)) << log_;

  json result;
  std::string error;
  const json edit = {{"units", "mm"},
                     {"board_outline", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 40}}},
                     {"vias", json::array({{{"net", "GND"}, {"x", 10}, {"y", 5}}})}};
  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_edit_pcb", edit, result, error, 30000)) << error << "\n"
                                                                                                  << log_;
  EXPECT_EQ(result.value("ok", false), true);
  EXPECT_EQ(result.value("added_vias", -1), 1);
  EXPECT_EQ(result.at("created_via_ids"), json::array({"v2"}));
  EXPECT_EQ(result.at("committed_ids"), json::array({"v2"}));
  EXPECT_EQ(result.value("rebuild_pours_requested", true), false);
  EXPECT_EQ(result.value("added_zones", -1), 0);
  // The four outline lines are on the board now.
  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_inspect_pcb", {{"summary_only", true}}, result, error, 30000))
      << error;
  ASSERT_EQ(result.at("board_outline").size(), 4u);
  EXPECT_EQ(result["board_outline"][1].value("x1", 0.0), 1968.504);
  EXPECT_EQ(result["board_outline"][1].value("y2", 0.0), 1574.803);
  EXPECT_EQ(result.value("vias_count", -1), 2);

  ASSERT_TRUE(
      server_->callPluginTool("easyeda", "easyeda_run_drc", {{"include_verbose_error", true}}, result, error, 30000))
      << error;
  EXPECT_EQ(result.value("passed", true), false);
  EXPECT_EQ(result.value("violation_count", -1), 250);
  EXPECT_EQ(result.value("raw_categories", -1), 1);
  ASSERT_EQ(result.at("violations").size(), 250u);
  EXPECT_EQ(result["violations"][249].value("msg", ""), "violation 249 间距");
  EXPECT_EQ(result["violations"][249].value("y", 0), -249);
  EXPECT_EQ(result["violation_summary"]["by_error_type"].value("Clearance", 0), 125);
  EXPECT_EQ(result.at("tracks").size(), 40u);
}

TEST_P(EasyEdaRelayTest, ScriptStampedWithAnotherTokenNeverRegisters) {
  startNode(std::string(64, 'e'));
  // The runner proves nothing and is refused the proof, so it rotates its
  // socket and tries again; it must never become the easyeda session.
  EXPECT_FALSE(waitRegistered(3000)) << log_;
}

// The data of a stored entry of a ZIP archive, found through its local header.
std::string storedEntry(const std::string& zip, const std::string& name) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at])) |
           static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t at = 0;
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50u) {
    const std::size_t size = u32(at + 18);
    const std::size_t nameLength = u16(at + 26);
    const std::size_t extraLength = u16(at + 28);
    const std::size_t data = at + 30 + nameLength + extraLength;
    if (data + size > zip.size()) break;
    if (u16(at + 8) == 0 && zip.compare(at + 30, nameLength, name) == 0) return zip.substr(data, size);
    at = data + size;
  }
  return {};
}

TEST_P(EasyEdaRelayTest, TheExtensionOfTheExportedArchiveRegistersAndAnswers) {
  testing::TempDir dir;
  const std::string eext = dir.file("tesvo-easyeda-bridge.eext");
  std::string error;
  // The relay listens on a port of the system's choosing, never the default
  // one: the extension finds it only through the port stamped in.
  ASSERT_NE(server_->pluginPort(), 3893);
  ASSERT_TRUE(exportEextPackage(eext, token_, server_->pluginPort(), error)) << error;
  std::ifstream in(eext, std::ios::binary);
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string script = storedEntry(zip, "dist/index.js");
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script, storedEntry(zip, "index.js"));
  EXPECT_EQ(script.find("__TESVO_"), std::string::npos);
  EXPECT_NE(script.find("\"ws://127.0.0.1:" + std::to_string(server_->pluginPort()) + "\""), std::string::npos);
  const std::string extracted = dir.file("index.js");
  std::ofstream(extracted, std::ios::binary) << script;

  startNode("-", 3, 0, extracted);
  ASSERT_TRUE(waitRegistered(60000)) << log_;
  json result;
  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_inspect_pcb", {{"summary_only", true}}, result, error, 30000))
      << error << "\n"
      << log_;
  EXPECT_EQ(result.value("tracks_count", -1), 3);
}

INSTANTIATE_TEST_SUITE_P(Paths, EasyEdaRelayTest, ::testing::Values("plain", "host"));

}  // namespace
}  // namespace tesvo
