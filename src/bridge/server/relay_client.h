#pragma once

// What a tool family sees of the plugin relay: whether a companion plugin of
// a family is connected, the records of its sessions, and calls relayed to it.
// The relay (plugin_relay.h) implements it; tests may give a fake.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

// A connected plugin session as a family reads it.
struct PluginSessionRecord {
  std::int32_t id = 0;
  std::string app;
  std::string version;         // as the plugin registered it; may be empty
  std::string activeDocument;  // the plugin's last reported document; may be empty
};

// "… is not connected on port N", the answer to a call for a family with no
// connected session.
std::string pluginNotConnectedText(const std::string& app, int port);

class RelayClient {
 public:
  virtual ~RelayClient() = default;

  // True when the family "easyeda", "kicad" or "freecad" is enabled and has
  // a connected session.
  virtual bool isPluginConnected(const std::string& app) const = 0;
  // The connected sessions of the family, oldest first.
  virtual std::vector<PluginSessionRecord> connectedSessions(const std::string& app) const = 0;
  // The relay port (0 before it listens).
  virtual int pluginPort() const = 0;
  // Relays a tool call to the newest connected session of family `app` and
  // waits for its reply (timeoutMs < 1: the options' plugin_call_timeout_ms).
  // False with the reason when there is no session, the send fails, the
  // plugin answers an error or the time runs out. Throws CallCancelled when
  // the caller's call is cancelled while it waits.
  virtual bool callPluginTool(const std::string& app, const std::string& toolName, const json& arguments, json& result,
                              std::string& error, std::int32_t timeoutMs) = 0;
};

}  // namespace tesvo
