// Relayed tool calls: the request to the family's newest session and the
// wait for its reply.

#include <algorithm>
#include <chrono>
#include <utility>

#include "bridge/server/plugin_relay.h"
#include "common/call_control.h"

namespace tesvo {

std::string pluginNotConnectedText(const std::string& app, int port) {
  std::string p = std::to_string(port);
  if (app == "easyeda") return "EasyEDA Pro desktop extension is not connected on port " + p;
  if (app == "kicad") return "KiCad pcbnew plugin is not connected on port " + p;
  return "FreeCAD GUI plugin is not connected on port " + p;
}

bool PluginRelay::callPluginTool(const std::string& app, const std::string& toolName, const json& arguments,
                                 json& result, std::string& error, std::int32_t timeoutMs) {
  // 1. The connected session of the family accepted most recently.
  std::shared_ptr<PluginSession> session;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (const auto& [id, candidate] : sessions_) {
      if (candidate->connected.load() && candidate->app == app) session = candidate;
    }
  }
  if (!session) {
    error = pluginNotConnectedText(app, port_.load());
    return false;
  }

  // 2. Enter the call before sending so that a fast reply finds it.
  auto call = std::make_shared<PluginPendingCall>();
  call->id = "plug-" + std::to_string(nextCallNumber_.fetch_add(1));
  call->sessionId = session->id;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingCalls_[call->id] = call;
  }
  json request{{"jsonrpc", "2.0"},
               {"id", call->id},
               {"method", "tools/call"},
               {"params", json{{"name", toolName}, {"arguments", arguments.is_object() ? arguments : json::object()}}}};
  // The time-out covers the send too: a plugin that stops reading cannot
  // hold the call (or the session's send lock) past it.
  const std::int32_t effective = timeoutMs >= 1 ? timeoutMs : options_.plugin_call_timeout_ms;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(effective);
  const RelaySend sent = sendToPluginSessionWithin(session, request, effective);
  if (sent != RelaySend::Sent) {
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      pendingCalls_.erase(call->id);
    }
    if (sent == RelaySend::TimedOut) {
      // Nothing of it went out (another call's message held the session):
      // this call fails alone and the session goes on.
      error = "Timed out waiting to send to the " + app + " plugin";
    } else if (sent == RelaySend::CutShort) {
      // A message cut short leaves the stream unusable: end the session.
      session->connected.store(false);
      session->shutdownSocket();
      error = "Timed out sending the request to " + app + " plugin session; the session was closed";
    } else {
      error = "Failed to send request to " + app + " plugin session";
    }
    return false;
  }

  // The session may have ended between the choice and the send; its thread
  // failed the calls it knew of, so look once more.
  if (!session->connected.load()) {
    failPendingCallsOfSession(session->id, pluginNotConnectedText(app, port_.load()));
  }

  // 3. Wait for the reply, the server's stop, the session's end or the deadline.
  bool done = false;
  bool cancelled = false;
  json reply;
  std::string replyError;
  {
    // Waits in slices, so that a call whose client left stops waiting.
    std::unique_lock<std::mutex> lock(call->mutex);
    while (!(done = call->done) && std::chrono::steady_clock::now() < deadline && !(cancelled = callCancelled())) {
      call->cond.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    if (done) {
      // Taken, not copied: a relayed reply may be megabytes.
      reply = std::move(call->result);
      replyError = std::move(call->error);
    }
  }
  // Separate from the call's own lock: the table's lock is never taken while
  // a call's lock is held.
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingCalls_.erase(call->id);
  }

  if (cancelled) throw CallCancelled();
  if (!done) {
    error = "Timed out waiting for " + app + " plugin response";
    return false;
  }
  if (!replyError.empty()) {
    error = replyError;
    return false;
  }
  if (reply.is_object()) {
    if (const json* doc = findMember(reply, "active_document"); doc != nullptr && doc->is_string()) {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      session->activeDocument = doc->get<std::string>();
      hooks_.statusChanged();
    }
  }
  result = std::move(reply);
  return true;
}

}  // namespace tesvo
