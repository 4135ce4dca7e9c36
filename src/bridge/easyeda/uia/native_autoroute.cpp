/*
 * Runs EasyEDA Pro's autorouter for one tool call and reports how many tracks were added.
 * runNativeAutoroute relays the request to the extension first. If that neither started the router
 * nor refused, it reads the track count, starts the router with triggerAutoRoute and polls the
 * count until it has changed and settled. The count has to be read before the trigger, since the
 * later comparisons rest on it. The extension's answer and the window diagnostics stay in the
 * result as "dom_attempt" and "win32".
 */
#include "bridge/easyeda/uia/native_autoroute.h"

#include <cmath>
#include <limits>

#include "bridge/easyeda/uia/menu_flows.h"
#include "bridge/server/tool_context.h"

namespace tesvo::easyeda_uia {

namespace {

constexpr int kPollIntervalMs = 1500;
// Three polls at 1500 ms make at least 4.5 s without a change.
constexpr int kSettledPolls = 3;

}  // namespace

int clampedArgument(const json& args, const char* key, int fallback, int low, int high) {
  const json* value = findMember(args, key);
  if (value == nullptr || !value->is_number()) return fallback;
  double number = 0;
  if (value->is_number_unsigned()) {
    number = static_cast<double>(value->get<std::uint64_t>());
  } else if (value->is_number_integer()) {
    number = static_cast<double>(value->get<std::int64_t>());
  } else {
    number = value->get<double>();
    // NaN would pass both bound checks below and reach the cast.
    if (!std::isfinite(number)) return fallback;
  }
  number = std::trunc(number);
  // Compared as double before the cast, because converting an out-of-range double to int is
  // undefined. With bounds 5000 and 600000, 7000.9 gives 7000 and 1e12 gives 600000.
  if (number < low) return low;
  if (number > high) return high;
  return static_cast<int>(number);
}

bool readPcbTrackCount(const ToolContext& server, int& count, std::string& error) {
  json answer;
  if (!server.callPluginTool("easyeda", "easyeda_inspect_pcb", json{{"summary_only", true}}, answer, error, 30000)) {
    return false;
  }
  const json* tracks = findMember(answer, "tracks_count");
  if (tracks != nullptr && tracks->is_number()) {
    double value = 0;
    if (tracks->is_number_unsigned()) {
      value = static_cast<double>(tracks->get<std::uint64_t>());
    } else if (tracks->is_number_integer()) {
      value = static_cast<double>(tracks->get<std::int64_t>());
    } else {
      value = tracks->get<double>();
    }
    // A non-finite count becomes infinity, fails the range test and ends in the error below.
    value = std::isfinite(value) ? std::trunc(value) : std::numeric_limits<double>::infinity();
    if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
      count = static_cast<int>(value);
      return true;
    }
  }
  error = "easyeda_inspect_pcb returned no tracks_count";
  return false;
}

json runNativeAutoroute(const ToolContext& server, const json& arguments, platform::UiAutomationBackend& ui) {
  const json args = arguments.is_object() ? arguments : json::object();
  const int timeoutMs = clampedArgument(args, "timeout_ms", 120000, 5000, 600000);
  const int dialogTimeoutMs = clampedArgument(args, "dialog_timeout_ms", 5000, 1000, 30000);
  const bool allowUiAutomation = boolOr(args, "allow_win32_ui_automation", true);

  json forwarded = args;
  forwarded["timeout_ms"] = timeoutMs;
  json answer;
  std::string error;
  // The relay waits 20 s longer than the extension was told to, leaving room for its own time-out
  // answer to arrive.
  if (!server.callPluginTool("easyeda", "easyeda_native_autoroute", forwarded, answer, error, timeoutMs + 20000)) {
    return json{{"ok", false}, {"triggered", false}, {"error", error}};
  }
  if (getBool(answer, "triggered") == true) {
    answer["ok"] = true;
    return answer;
  }

  json result = {{"ok", false}, {"triggered", false}, {"dom_attempt", answer}};
  // Only an explicit false is a refusal; an answer without "ok" goes on to the window route.
  if (getBool(answer, "ok") == false) {
    result["error"] = stringOr(answer, "error", "EasyEDA plugin rejected the native autoroute request");
    if (const json* document = findMember(answer, "active_document")) result["active_document"] = *document;
    return result;
  }
  if (!allowUiAutomation) {
    result["error"] = "DOM trigger failed and allow_win32_ui_automation=false";
    return result;
  }
  int before = 0;
  if (!readPcbTrackCount(server, before, error)) {
    result["error"] = "Could not read the PCB track count before triggering: " + error;
    return result;
  }
  json diagnostics = json::object();
  const bool triggered = triggerAutoRoute(ui, dialogTimeoutMs, diagnostics);
  result["win32"] = diagnostics;
  if (!triggered) {
    result["error"] = "Win32 UI Automation trigger failed: " + stringOr(diagnostics, "error", "unknown error");
    return result;
  }

  // Watch the track count until it has moved and then held for three polls.
  const std::int64_t deadline = ui.nowMs() + timeoutMs;
  int last = before;
  int unchanged = 0;
  bool moved = false;
  while (ui.nowMs() < deadline) {
    ui.sleepMs(kPollIntervalMs);
    int count = 0;
    std::string pollError;
    // A failed poll neither resets nor advances the unchanged count; the deadline still limits the
    // loop.
    if (!readPcbTrackCount(server, count, pollError)) continue;
    // With 120 tracks before and polls of 120, 150, 180, 180, 180, 180, the second poll sets moved
    // and the sixth ends the loop with 60 added.
    if (count != last) {
      unchanged = 0;
      if (count != before) moved = true;
      last = count;
      continue;
    }
    ++unchanged;
    if (unchanged >= kSettledPolls && moved) break;
  }
  // Reaching the deadline also counts as ok; "settled" tells the two endings apart.
  result["ok"] = true;
  result["triggered"] = true;
  result["method"] = "win32_uia";
  result["before_tracks"] = before;
  result["after_tracks"] = last;
  // Widened before subtracting, since the difference of two int values can overflow int.
  result["added_tracks"] = static_cast<std::int64_t>(last) - before;
  result["settled"] = unchanged >= kSettledPolls && moved;
  return result;
}

}  // namespace tesvo::easyeda_uia
