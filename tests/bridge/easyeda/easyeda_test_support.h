#pragma once

// A bridge server on loopback with the EasyEDA handler registered and a
// relay token set, for tests that drive the handler against
// FakeEasyEdaExtension over the real relay.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/easyeda/easyeda_tools.h"
#include "bridge/easyeda/fake_easyeda_extension.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/server_test_support.h"

namespace tesvo::testing_support {

inline const std::string kEasyEdaTestToken(64, 'e');

class EasyEdaRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(easyEdaOptions()); }

  // No kicad-cli or FreeCAD to probe: the EasyEDA tools never use them.
  static EdaServerOptions easyEdaOptions() {
    EdaServerOptions options = loopbackOptions();
    options.kicad_binary_path = "/nonexistent/kicad-cli";
    options.freecad_binary_path = "/nonexistent/FreeCADCmd";
    return options;
  }
  void TearDown() override {
    extension_.reset();
    if (server_) server_->stop();
  }

  void startServer(const EdaServerOptions& options) {
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setRelayToken(kEasyEdaTestToken);
    std::string error;
    for (ToolSpec& spec : easyedaToolSpecs()) EXPECT_TRUE(server_->registerTool(std::move(spec), error)) << error;
    server_->setToolHandler("easyeda", handleEasyEdaTool);
    ASSERT_TRUE(server_->start(error)) << error;
  }

  // Connects the fake extension (the newest one answers every call).
  FakeEasyEdaExtension& connectExtension(const std::string& version = "2.4.1",
                                         const std::string& document = "/projects/amp/amp.epro") {
    extension_ = std::make_unique<FakeEasyEdaExtension>(server_->pluginPort(), kEasyEdaTestToken, version, document);
    EXPECT_TRUE(extension_->registered());
    return *extension_;
  }

  json call(const std::string& tool, const json& args = json::object()) {
    return handleEasyEdaTool(*server_, tool, args);
  }

  std::unique_ptr<EdaRpcServer> server_;
  std::unique_ptr<FakeEasyEdaExtension> extension_;
};

}  // namespace tesvo::testing_support
