#pragma once

// The bridge's link to the tesvo server's gateway: an outgoing connection
// that registers the bridge ("gateway/register") and then serves the
// gateway's requests on a reader thread of its own.
//
// Threads: connect() and disconnect() from any thread but the reader's
// (they are serialised); connected() from any. The reader owns the socket's
// reads; disconnect() shuts the socket down, joins the reader and only then
// closes it, so the reader never outlives the link.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/server/call_limits.h"
#include "common/json_util.h"
#include "platform/net.h"

namespace tesvo {

class EdaRpcServer;

// The "gateway/register" request for this server.
json buildGatewayRegistration(const EdaRpcServer& server);

// One request object from the gateway. `answer` tells whether a reply is
// sent: "ping" and "tools/call" are answered, everything else is ignored.
json handleGatewayRequest(EdaRpcServer& server, const json& request, bool& answer);

class GatewayLink {
 public:
  // The registration sent first on every new link.
  using Registration = std::function<json()>;
  // Answers one request object; sets `answer` when a reply is to be sent.
  using RequestHandler = std::function<json(const json& request, bool& answer)>;

  // Each request runs as a call under a control of maxCallMemoryBytes that
  // `hangUps` cancels when the gateway hangs up or the server stops. A line
  // longer than maxLineBytes ends the reading.
  GatewayLink(std::size_t maxLineBytes, std::size_t maxCallMemoryBytes, HangUpWatch& hangUps, Registration registration,
              RequestHandler handler);
  ~GatewayLink();  // disconnect()
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  // Replaces any link by one to host (dotted IPv4) and port, registers and
  // starts the reader. False when the address is not one or the connection
  // fails (within a few seconds).
  bool connect(const std::string& host, std::int32_t port);
  // Ends the link if there is one.
  void disconnect();
  // True from a successful connect() until disconnect() or the next
  // connect(), also after the gateway closed its end.
  bool connected() const { return connected_.load(); }

 private:
  void readLoop();
  // Ends the link if there is one; the caller holds linkMutex_.
  void closeLocked();

  const std::size_t maxLineBytes_;
  const std::size_t maxCallMemoryBytes_;
  HangUpWatch& hangUps_;
  const Registration registration_;
  const RequestHandler handler_;

  std::mutex linkMutex_;  // serialises connect() and disconnect()
  platform::Socket socket_;
  std::atomic<bool> connected_{false};
  std::thread reader_;
  std::mutex sendMutex_;  // whole messages on socket_
};

}  // namespace tesvo
