#pragma once

// The server side of the companion-plugin relay: handling of one plugin
// message (registration, chunk pieces, replies to relayed calls) and sending
// one message to a plugin session. The accept loop and the session loop are
// EdaRpcServer::pluginAcceptLoop and EdaRpcServer::pluginSessionLoop.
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

#include <memory>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;
struct PluginSession;

inline constexpr int kRelayUnauthorizedCode = -32001;
inline constexpr const char* kRelayUnauthorizedMessage = "Unauthorized plugin registration";
inline constexpr std::size_t kRelayNonceMinLength = 1;
inline constexpr std::size_t kRelayNonceMaxLength = 128;

// The answer to a challenge: lower-case hex HMAC-SHA256 under the token of
// "bridge:" + server nonce + ":" + plugin nonce.
std::string relayServerProof(std::string_view token, std::string_view serverNonce, std::string_view pluginNonce);

// A plugin's registration proof: the same with "plugin:" in front.
std::string relayPluginProof(std::string_view token, std::string_view serverNonce, std::string_view pluginNonce);

// Handles one complete message from a plugin, on that session's thread.
void handlePluginMessage(EdaRpcServer& server, const std::shared_ptr<PluginSession>& session, const json& message);

// "… is not connected on port N", the answer to a call for a family with no
// connected session.
std::string pluginNotConnectedText(const std::string& app, int port);

// Sends one message (a text frame on a WebSocket session, a line otherwise).
// True when every byte was handed to the socket.
bool sendToPluginSession(EdaRpcServer& server, const std::shared_ptr<PluginSession>& session, const json& message);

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

}  // namespace tesvo
