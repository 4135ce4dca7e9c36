#pragma once

// Shared set-up of the bridge server tests: options for a server on loopback
// with system-chosen ports, and a plugin session placed in the table the way
// the relay would after a registration.

#include <memory>
#include <mutex>
#include <string>

#include "bridge/server/rpc_server.h"

namespace tesvo::testing_support {

inline EdaServerOptions loopbackOptions() {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  // Tools at paths that do not exist: their version probes run no program,
  // so a status report (which does not wait for the probes) is the same from
  // the server's first moment on.
  options.kicad_binary_path = "/nonexistent/tesvo-test/kicad-cli";
  options.freecad_binary_path = "/nonexistent/tesvo-test/freecadcmd";
  return options;
}

inline std::shared_ptr<PluginSession> addSession(EdaRpcServer& server, std::int32_t id, const std::string& app,
                                                 const std::string& document, const std::string& version = "1.0",
                                                 bool connected = true) {
  auto session = std::make_shared<PluginSession>();
  session->id = id;
  session->app = app;
  session->activeDocument = document;
  session->version = version;
  session->connected.store(connected);
  server.relay().insertSession(session);
  return session;
}

}  // namespace tesvo::testing_support
