#pragma once

// The bridge's side of the link to the tesvo server's gateway: the
// "gateway/register" request and the handling of one gateway request.
// EdaRpcServer::connectGateway opens the link, EdaRpcServer::gatewayLoop
// reads it.

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// The "gateway/register" request for this server.
json buildGatewayRegistration(const EdaRpcServer& server);

// One request object from the gateway. `answer` tells whether a reply is
// sent: "ping" and "tools/call" are answered, everything else is ignored.
json handleGatewayRequest(EdaRpcServer& server, const json& request, bool& answer);

}  // namespace tesvo
