// Relay connections leave room for the main port under a low descriptor limit
// (POSIX: the limit is set with setrlimit).

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/rpc_test_client.h"
#include "bridge/server/server_test_support.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::PluginClient;
using testing_support::RpcTestClient;

TEST(BoundedCalls, RelayConnectionsLeaveRoomForTheMainPort) {
  // A low descriptor limit for this test's duration.
  struct LoweredLimit {
    rlimit saved{};
    bool ok = false;
    LoweredLimit() {
      if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
      rlimit lowered = saved;
      lowered.rlim_cur = 256;
      ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredLimit() {
      if (ok) ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } limit;
  ASSERT_TRUE(limit.ok);
  {
    EdaRpcServer server(loopbackOptions());
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    // More relay connections than the server takes (each also holds a
    // descriptor of this process): the last ones are turned away.
    std::vector<std::unique_ptr<PluginClient>> relays;
    for (int i = 0; i < 120; ++i) {
      auto relay = std::make_unique<PluginClient>(server.pluginPort(), PluginClient::Kind::Line);
      ASSERT_TRUE(relay->ok()) << i;
      relays.push_back(std::move(relay));
    }
    // Accepts go in order: once the last one is closed, all were handled.
    ASSERT_TRUE(relays.back()->closedByServer());
    EXPECT_LT(server.relay().connectionCount(), relays.size());
    RpcTestClient client;
    ASSERT_TRUE(client.connect(server.rpcPort()));
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                            "\n"));
    std::string line;
    EXPECT_TRUE(client.readLine(line, 30000));
    EXPECT_NE(line.find("\"id\":3"), std::string::npos);
    server.stop();
  }
}

}  // namespace
}  // namespace tesvo
