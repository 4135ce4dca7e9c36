// The loopback relay port of the companion plugins.
//
// The relay protocol (sessions, registration, chunked messages, relayed tool
// calls) is not part of this build yet: the accept loop takes each connection
// and closes it at once, so a plugin sees a closed connection rather than a
// silent one, and relayed calls report that no plugin is connected.

#include <chrono>
#include <thread>

#include "bridge/server/rpc_server.h"

namespace tesvo {

void EdaRpcServer::pluginAcceptLoop() {
  while (running.load()) {
    platform::Socket client;
    platform::PeerAddress peer;
    const platform::IoStatus status = platform::acceptClient(pluginListenSocket, -1, client, peer);
    if (status != platform::IoStatus::Ok) {
      if (!running.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // client closes here
  }
}

void EdaRpcServer::pluginSessionLoop(std::shared_ptr<PluginSession> session) {
  if (!session) return;
  session->connected.store(false);
  session->closeSocket();
}

bool EdaRpcServer::callPluginTool(const std::string& app, const std::string& toolName, const json& arguments,
                                  json& result, std::string& error, std::int32_t timeoutMs) {
  (void)toolName;
  (void)arguments;
  (void)result;
  (void)timeoutMs;
  const std::string port = std::to_string(boundPluginPort.load());
  if (app == "easyeda") {
    error = "EasyEDA Pro desktop extension is not connected on port " + port;
  } else if (app == "kicad") {
    error = "KiCad pcbnew plugin is not connected on port " + port;
  } else {
    error = "FreeCAD GUI plugin is not connected on port " + port;
  }
  return false;
}

}  // namespace tesvo
