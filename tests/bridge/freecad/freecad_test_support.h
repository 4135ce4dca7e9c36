#pragma once

// Shared set-up of the FreeCAD bridge tests: a scratch folder, whole-file
// reads and writes, a bridge server on loopback with the FreeCAD handler, and
// a scripted FreeCAD module on the relay (a line client registered with the
// relay token, support/fake_line_plugin.h) that answers each relayed call
// as its responder says.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "common/json_util.h"
#include "platform/net.h"
#include "support/fake_line_plugin.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tesvo::testing_support {

namespace fs = std::filesystem;

inline const char* const kFreeCadTestToken = "freecad-relay-token-for-tests";

using testing::TempDir;

inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline EdaServerOptions freecadTestOptions() {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
#ifdef _WIN32
  // Under wine the fixed Unix candidates ("/usr/bin/FreeCADCmd") would name
  // the build machine's own Linux tools through drive Z:, which a Windows
  // machine does not have.
  options.kicad_binary_path = "/nonexistent/kicad-cli";
  options.freecad_binary_path = "/nonexistent/FreeCADCmd";
#endif
  return options;
}

// Polls pred until it holds or timeoutMs passed.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) { return waitUntil(pred, timeoutMs); }

// The FreeCAD module's registration on the relay.
inline FakeLinePlugin::Registration freecadModule(const std::string& version = "0.20",
                                                  const std::string& activeDocument = "") {
  FakeLinePlugin::Registration registration{"freecad", kFreeCadTestToken, version, json::object()};
  if (!activeDocument.empty()) registration.extra["active_document"] = activeDocument;
  return registration;
}

}  // namespace tesvo::testing_support
