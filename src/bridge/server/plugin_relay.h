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

#include <memory>
#include <string>

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;
struct PluginSession;

inline constexpr int kRelayUnauthorizedCode = -32001;
inline constexpr const char* kRelayUnauthorizedMessage = "Unauthorized plugin registration";

// Handles one complete message from a plugin, on that session's thread.
void handlePluginMessage(EdaRpcServer& server, const std::shared_ptr<PluginSession>& session, const json& message);

// "… is not connected on port N", the answer to a call for a family with no
// connected session.
std::string pluginNotConnectedText(const std::string& app, int port);

// Sends one message (a text frame on a WebSocket session, a line otherwise).
// True when every byte was handed to the socket.
bool sendToPluginSession(EdaRpcServer& server, const std::shared_ptr<PluginSession>& session, const json& message);

}  // namespace tesvo
