#pragma once

// The loopback relay port of the companion plugins: its sessions (live,
// ended, and ended but not yet joined), the relayed calls waiting for their
// replies, and the bytes of chunked messages all sessions hold together.
// The server owns one; the tool families see it as a RelayClient.
//
// Threads: the owner (start, stop), the accept thread, one thread per
// session, and any caller of the RelayClient calls and of the accessors.
// A session's thread alone closes its socket; the accept thread (at each
// new client) and stop() join the threads of sessions that have ended, so
// none outlives the relay.
//
// Registration ("plugin/register", "plugin/status") must carry the install's
// relay token as params "token", or "token_proof" (below); without either the
// plugin gets the error -32001 "Unauthorized plugin registration" and the
// session is closed. Replies to relayed calls and chunk pieces are taken only
// from sessions whose registration was accepted.
//
// Before a plugin trusts the server it makes the server prove that it knows
// the token: a registration with no "token" but a string "nonce" of 1 to 128
// characters (the plugin's nonce) is answered with {"status": "challenge",
// "server_nonce": 64 random hex digits drawn once per session, "server_proof":
// relayServerProof(token, server nonce, plugin nonce)}, and the session stays
// open and unregistered. The plugin then registers with "token_proof":
// relayPluginProof(token, server nonce, plugin nonce of the session's last
// challenge), so the token itself never crosses the socket. Since every proof
// covers a nonce the server chose, nobody can have the bridge compute the
// token's HMAC of a text of its own choosing, and a proof obtained from the
// bridge, replayed to a plugin by a program listening on the relay port, only
// earns a plugin proof bound to a server nonce no bridge accepts again: such
// a program learns neither the token nor anything to register with.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/server/plugin_session.h"
#include "bridge/server/relay_client.h"
#include "common/json_util.h"
#include "core/server_options.h"
#include "platform/net.h"

namespace tesvo {

inline constexpr int kRelayUnauthorizedCode = -32001;
inline constexpr const char* kRelayUnauthorizedMessage = "Unauthorized plugin registration";
inline constexpr std::size_t kRelayNonceMinLength = 1;
inline constexpr std::size_t kRelayNonceMaxLength = 128;

// The answer to a challenge: lower-case hex HMAC-SHA256 under the token of
// "bridge:" + server nonce + ":" + plugin nonce.
std::string relayServerProof(std::string_view token, std::string_view serverNonce, std::string_view pluginNonce);

// A plugin's registration proof: the same with "plugin:" in front.
std::string relayPluginProof(std::string_view token, std::string_view serverNonce, std::string_view pluginNonce);

// How a send within a time-out ended.
enum class RelaySend {
  Sent,      // every byte was handed to the socket
  TimedOut,  // the time ran out before any byte went out (another call held
             // the session's send lock): the stream is as it was
  Failed,    // the session had ended, or its socket failed
  CutShort,  // the time ran out after part of the message went out: the
             // stream is unusable
};

// Sends one message within timeoutMs in all, the wait for the session's send
// lock included.
RelaySend sendToPluginSessionWithin(const std::shared_ptr<PluginSession>& session, const json& message, int timeoutMs);

// A session in the table, as the status report reads it.
struct PluginSessionState {
  PluginSessionRecord record;
  bool connected = false;
};

class PluginRelay final : public RelayClient {
 public:
  // What the relay asks of its owner.
  struct Hooks {
    std::function<bool(const std::string& app)> bridgeEnabled;  // the family's switch
    std::function<void()> statusChanged;                        // a session's record changed outside the statistics
    // Connections of the main port open now: the relay's share the main
    // port's cap (options.max_connections).
    std::function<std::size_t()> mainPortConnections;
  };

  PluginRelay(const EdaServerOptions& options, Hooks hooks);
  ~PluginRelay() override;  // stop()
  PluginRelay(const PluginRelay&) = delete;
  PluginRelay& operator=(const PluginRelay&) = delete;

  // Serves `listener` (listening on `port`) on an accept thread. Throws
  // std::system_error, with the listener closed, when no thread can be
  // started.
  void start(platform::Socket listener, int port);
  // The first step of the owner's stop: session threads end at their next
  // look, and every relayed call still waiting fails.
  void beginStop();
  // Wakes and joins the accept thread, closes the listener, ends every
  // session and joins its thread, and fails the calls still waiting. Safe to
  // call repeatedly and on a relay never started. Not from a relay thread.
  void stop();
  // Ends every relayed call still waiting with "EdaRpcServer stopped".
  void failPendingCalls();

  // The install's relay token, which companion plugins must present when they
  // register. Until one is set every registration is refused.
  void setToken(const std::string& token);
  std::string token() const;

  // RelayClient.
  bool isPluginConnected(const std::string& app) const override;
  std::vector<PluginSessionRecord> connectedSessions(const std::string& app) const override;
  int pluginPort() const override { return port_.load(); }
  bool callPluginTool(const std::string& app, const std::string& toolName, const json& arguments, json& result,
                      std::string& error, std::int32_t timeoutMs) override;

  // Ends the connected sessions of the family (its bridge was switched off).
  void endSessionsOf(const std::string& app);
  // Every session in the table, in id order.
  std::vector<PluginSessionState> sessionStates() const;
  // The active documents of the connected sessions (the path sandbox).
  std::vector<std::string> liveDocumentPaths() const;
  // Per family, the active document of its newest connected session that has one.
  std::map<std::string, std::string> liveDocuments() const;
  // The active document of the family's oldest connected session that has one.
  std::string liveDocumentOf(const std::string& app) const;
  // Relay connections open now.
  std::size_t connectionCount() const { return connections_.load(); }

  // For tests: whether the listener is open, and the tables as they are.
  bool listening() const { return listener_.valid(); }
  std::shared_ptr<PluginSession> session(std::int32_t id) const;
  std::size_t sessionCount() const;
  std::deque<EndedPluginSession> endedSessions() const;
  std::size_t unjoinedSessionCount() const;
  std::size_t pendingCallCount() const;
  std::size_t pendingChunkBytes() const { return chunkBytes_.load(); }
  // Reads or changes a session's record under the table's lock.
  void withSessionRecords(const std::function<void()>& work) const;
  // Puts a session in the table (no thread serves it) or takes it out.
  void insertSession(std::shared_ptr<PluginSession> session);
  void eraseSession(std::int32_t id);
  // Puts a call in the waiting table, as a relayed call does before it sends.
  void insertPendingCall(std::shared_ptr<PluginPendingCall> call);

 private:
  void acceptLoop();
  void sessionLoop(std::shared_ptr<PluginSession> session);
  void handleMessage(const std::shared_ptr<PluginSession>& session, const json& message);
  void handleRegistration(const std::shared_ptr<PluginSession>& session, const json& id, const json& params);
  void handleChunk(const std::shared_ptr<PluginSession>& session, const json& params);
  void completePendingCall(const json& message);
  bool isRegistered(const PluginSession& session) const;
  bool closeOldestUnregisteredSession();
  // Joins the threads of sessions that have ended (never the caller's own).
  void reapFinishedSessions();
  // Fails the call `callId` when it waits for a reply from `sessionId`.
  void failPendingCall(const std::string& callId, std::int32_t sessionId, const std::string& error);
  // Ends the calls still waiting for a reply from a session that has just
  // ended, so callers do not sit out their whole time-out.
  void failPendingCallsOfSession(std::int32_t sessionId, const std::string& error);

  const EdaServerOptions options_;
  const Hooks hooks_;

  std::atomic<bool> running_{false};
  platform::Socket listener_;  // written by start/stop only
  std::atomic<int> port_{0};
  std::thread acceptThread_;

  mutable std::mutex tokenMutex_;
  std::string token_;  // tokenMutex_

  // Guards the tables below and each session's app, version and active document.
  mutable std::mutex sessionsMutex_;
  // Live sessions. A session that ends leaves this table: its thread is
  // joined by the accept thread (or by stop()), and only a record of it
  // stays, in endedSessions_.
  std::map<std::int32_t, std::shared_ptr<PluginSession>> sessions_;
  std::deque<EndedPluginSession> endedSessions_;                  // at most kMaxEndedSessionRecords, newest last
  std::vector<std::shared_ptr<PluginSession>> finishedSessions_;  // ended, thread not yet joined
  std::atomic<std::int32_t> nextSessionId_{1};
  // Bytes of "plugin/chunk" pieces stored by all sessions together.
  std::atomic<std::size_t> chunkBytes_{0};
  std::atomic<std::size_t> connections_{0};

  // Taken before a call's own lock, never after.
  mutable std::mutex pendingMutex_;
  std::map<std::string, std::shared_ptr<PluginPendingCall>> pendingCalls_;  // pendingMutex_
  std::atomic<std::int64_t> nextCallNumber_{1};
};

}  // namespace tesvo
