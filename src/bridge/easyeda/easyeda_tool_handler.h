#pragma once

// The handler of every "easyeda_" tool. Live status and offline API
// introspection are answered here; "easyeda_convert" goes to the converter;
// every other call is relayed to the newest connected EasyEDA Pro extension
// and its object result completed, audited, trimmed and, for exports,
// written to disk. All EasyEDA calls except conversion run one at a time.

#include <cstdint>
#include <string>

#include "common/json_util.h"
#include "platform/ui_automation.h"

namespace tesvo {

class ToolContext;

// The tool handler registered for the "easyeda" family. Always returns a
// JSON value; failures are {"ok": false, "error": text}.
json handleEasyEdaTool(const ToolContext& server, const std::string& toolName, const json& arguments);
// The same, driving the EasyEDA Pro window through `ui` instead of this
// platform's backend.
json handleEasyEdaToolWith(const ToolContext& server, const std::string& toolName, const json& arguments,
                           platform::UiAutomationBackend& ui);

// Longest relay wait a caller can ask for: the longest native autoroute wait.
inline constexpr std::int32_t kMaxEasyEdaRelayTimeoutMs = 620000;

// How long a relayed EasyEDA call waits for the extension, in ms, given the
// argument object and the server's plugin-call time-out: no numeric
// "timeout_ms" (absent or another type) gives max(option, 25000); a number is
// truncated toward zero, below 1 gives the option, above
// kMaxEasyEdaRelayTimeoutMs gives that bound.
std::int32_t easyEdaRelayTimeoutMs(const json& args, std::int32_t pluginCallTimeoutMs);

// {"ok": true, "plugin_connected", "plugin_port", "version", "active_document"}:
// the newest connected extension's document and the newest non-empty version
// (the bridge's own version when none reported one).
json easyEdaLiveStatus(const ToolContext& server);

namespace easyeda_detail {
// What follows a successful relay whose result is an object: the tool's own
// post-processing (audits, trimming, window triggers, export files), then
// "ok" completion. Called under the EasyEDA lock; exposed for benchmarks.
void finishRelayedResult(const ToolContext& server, const std::string& toolName, const json& args,
                         std::int32_t timeoutMs, platform::UiAutomationBackend& ui, json& result);
}  // namespace easyeda_detail

}  // namespace tesvo
