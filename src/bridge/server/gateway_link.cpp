// The outgoing link to the tesvo server's gateway.
//
// The gateway protocol is not part of this build yet: connecting tears down an
// earlier link, as every connect does, and then reports failure.

#include "bridge/server/rpc_server.h"

namespace tesvo {

bool EdaRpcServer::connectGateway(const std::string& host, std::int32_t port) {
  disconnectGateway();
  (void)host;
  (void)port;
  return false;
}

void EdaRpcServer::gatewayLoop() {}

}  // namespace tesvo
