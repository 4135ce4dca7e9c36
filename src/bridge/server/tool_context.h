#pragma once

// What a tool family's handler may use of the bridge while it answers a
// call: the server's options, the plugin relay, the probed tools, the path
// sandbox as a write guard, and the bridge's status report (the answer of
// its own status tool). A family never sees the server itself.
//
// Valid while the server that made it lives; safe from any thread (the
// options' allowed root and secret are not read through it).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "bridge/server/relay_client.h"
#include "bridge/server/tool_probes.h"
#include "common/json_util.h"
#include "core/server_options.h"
#include "platform/safe_write.h"

namespace tesvo {

class ToolContext {
 public:
  // `sandbox` is the rule of every path a tool reads or writes (the server's
  // live plugin documents and allowed root, read at each check).
  ToolContext(const EdaServerOptions& serverOptions, RelayClient& relay, const ToolProbes& probes,
              platform::WriteGuard sandbox, std::function<json()> statusReport)
      : options(serverOptions),
        relay_(relay),
        probes_(probes),
        sandbox_(std::move(sandbox)),
        statusReport_(std::move(statusReport)) {}

  const EdaServerOptions& options;

  RelayClient& relay() const { return relay_; }
  const ToolProbes& probes() const { return probes_; }

  // The guard of the files a tool creates, replaces or removes itself.
  platform::WriteGuard writeGuard() const { return sandbox_; }
  // A path as a tool argument names it.
  bool validateSandboxPath(const std::string& path, std::string& error) const { return sandbox_.allows(path, error); }

  // The bridge's status report.
  json statusReport() const { return statusReport_(); }

  // The relay's calls, as the families make them.
  bool isPluginConnected(const std::string& app) const { return relay_.isPluginConnected(app); }
  int pluginPort() const { return relay_.pluginPort(); }
  bool callPluginTool(const std::string& app, const std::string& toolName, const json& arguments, json& result,
                      std::string& error, std::int32_t timeoutMs) const {
    return relay_.callPluginTool(app, toolName, arguments, result, error, timeoutMs);
  }

 private:
  RelayClient& relay_;
  const ToolProbes& probes_;
  platform::WriteGuard sandbox_;
  std::function<json()> statusReport_;
};

}  // namespace tesvo
