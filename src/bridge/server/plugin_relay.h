#pragma once

// The server side of the companion-plugin relay: handling of one plugin
// message (registration, chunk pieces, replies to relayed calls) and sending
// one message to a plugin session. The accept loop and the session loop are
// EdaRpcServer::pluginAcceptLoop and EdaRpcServer::pluginSessionLoop.
//
// Registration ("plugin/register", "plugin/status") must carry the install's
// relay token as params "token"; without it the plugin gets the error
// -32001 "Unauthorized plugin registration" and the session is closed.
// Replies to relayed calls and chunk pieces are taken only from sessions
// whose registration was accepted.
//
// Before a plugin sends the token it makes the server prove that it knows it:
// a registration with no "token" but a string "nonce" of 1 to 128 characters
// is answered with {"status": "challenge", "server_proof": HMAC-SHA256 of the
// nonce under the token, in lower-case hex}, and the session stays open and
// unregistered. So a stranger listening on the relay port while the bridge is
// down learns neither the token nor anything a plugin would serve.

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

// The answer to a challenge: lower-case hex HMAC-SHA256(key: token, message: nonce).
std::string relayServerProof(std::string_view token, std::string_view nonce);

// Handles one complete message from a plugin, on that session's thread.
void handlePluginMessage(EdaRpcServer& server, const std::shared_ptr<PluginSession>& session, const json& message);

// "… is not connected on port N", the answer to a call for a family with no
// connected session.
std::string pluginNotConnectedText(const std::string& app, int port);

// Sends one message (a text frame on a WebSocket session, a line otherwise).
// True when every byte was handed to the socket.
bool sendToPluginSession(EdaRpcServer& server, const std::shared_ptr<PluginSession>& session, const json& message);

// The same within timeoutMs in all, the wait for the session's send lock
// included. False when it could not finish in time: part of the message may
// have gone out, so the caller ends the session.
bool sendToPluginSessionWithin(const std::shared_ptr<PluginSession>& session, const json& message, int timeoutMs);

}  // namespace tesvo
