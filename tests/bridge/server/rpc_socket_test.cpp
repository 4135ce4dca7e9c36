// The main port over real loopback sockets: framing, the request cap,
// concurrent clients, start/stop cycles and the refusal of remote clients
// without a secret. Run under ThreadSanitizer too (label "threads").

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "rpc_test_client.h"
#include "server_test_support.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::RpcTestClient;

json parseLine(const std::string& text) {
  std::optional<json> parsed = parseJson(text);
  return parsed ? *parsed : json("unparsable: " + text);
}

class RpcSocket : public ::testing::Test {
 protected:
  // Handlers are registered before start, as the process entry does.
  void startServer(EdaServerOptions options = loopbackOptions(), const std::string& family = "",
                   ToolHandler handler = nullptr) {
    server_ = std::make_unique<EdaRpcServer>(options);
    if (handler) server_->setToolHandler(family, std::move(handler));
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_GT(server_->rpcPort(), 0);
    ASSERT_GT(server_->pluginPort(), 0);
  }

  RpcTestClient connectClient() {
    RpcTestClient client;
    EXPECT_TRUE(client.connect(server_->rpcPort()));
    return client;
  }

  std::unique_ptr<EdaRpcServer> server_;
};

TEST_F(RpcSocket, RepliesAcrossSplitReadsAndInOrder) {
  startServer();
  RpcTestClient client = connectClient();
  std::string reply;

  // One request delivered in three pieces with pauses between them.
  ASSERT_TRUE(client.send(R"({"id":1,"met)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(client.send(R"(hod":"ping"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(client.send("\r\n"));
  ASSERT_TRUE(client.readLine(reply));
  json first = parseLine(reply);
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["result"]["rpc_port"], server_->rpcPort());
  EXPECT_EQ(first["result"]["plugin_port"], server_->pluginPort());

  // Empty lines are skipped; two requests in one chunk get two replies in order;
  // a batch is answered on one line.
  ASSERT_TRUE(client.send("\n\r\n{\"id\":2,\"method\":\"x_tool\"}\n{\"id\":3,\"method\":\"ping\"}\n[{\"id\":4,\"method\":\"ping\"},7]\n"));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply)["id"], 2);
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply)["id"], 3);
  ASSERT_TRUE(client.readLine(reply));
  json batch = parseLine(reply);
  ASSERT_TRUE(batch.is_array());
  EXPECT_EQ(batch.size(), 2u);

  // A parse error leaves the connection open.
  ASSERT_TRUE(client.send("not json\n{\"id\":5,\"method\":\"ping\"}\n"));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply)["error"]["code"], -32700);
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply)["id"], 5);

  // Replies are compact JSON with UTF-8 kept as bytes.
  ASSERT_TRUE(client.send("{\"id\":\"\xc3\xa4\",\"method\":\"x\"}\n"));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(reply.rfind("{\"id\":\"\xc3\xa4\",\"jsonrpc\":\"2.0\",\"result\":{", 0), 0u) << reply;
}

// A ping request padded with spaces to exactly `size` bytes (no line feed).
std::string paddedPing(int id, std::size_t size) {
  std::string request = R"({"method":"ping","id":)" + std::to_string(id) + "}";
  request.insert(request.size() - 1, std::string(size - request.size(), ' '));
  return request;
}

TEST_F(RpcSocket, RequestCapAppliesToEachLineWithoutItsLineFeed) {
  startServer();  // the default cap: 4 MiB
  const std::size_t cap = EdaServerOptions{}.max_request_bytes;
  ASSERT_EQ(cap, 4194304u);
  std::string reply;
  // Exactly the cap, with "\n" and with "\r\n": answered.
  for (const char* end : {"\n", "\r\n"}) {
    RpcTestClient client = connectClient();
    ASSERT_TRUE(client.send(paddedPing(1, cap) + end));
    ASSERT_TRUE(client.readLine(reply)) << "line end " << (end[1] ? "CRLF" : "LF");
    EXPECT_EQ(parseLine(reply)["id"], 1);
  }
  // One byte under the cap followed by another request in the same write:
  // both answered, in order.
  {
    RpcTestClient client = connectClient();
    ASSERT_TRUE(client.send(paddedPing(1, cap - 1) + "\n" + paddedPing(2, 100) + "\n"));
    ASSERT_TRUE(client.readLine(reply));
    EXPECT_EQ(parseLine(reply)["id"], 1);
    ASSERT_TRUE(client.readLine(reply));
    EXPECT_EQ(parseLine(reply)["id"], 2);
  }
  // One byte over the cap: closed without a reply, with or without its line feed.
  for (const char* end : {"\n", ""}) {
    RpcTestClient client = connectClient();
    ASSERT_TRUE(client.send(paddedPing(1, cap + 1) + end));
    EXPECT_TRUE(client.closedWithoutReply());
  }
}

TEST_F(RpcSocket, RequestCapClosesTheConnectionWithoutReply) {
  EdaServerOptions options = loopbackOptions();
  options.max_request_bytes = 64;
  startServer(options);

  // A complete line within the cap is answered even when the bytes after it
  // already exceed the cap; the overlong rest then closes the connection.
  {
    RpcTestClient client = connectClient();
    ASSERT_TRUE(client.send(paddedPing(1, 64) + "\n" + std::string(65, 'x')));
    std::string reply;
    ASSERT_TRUE(client.readLine(reply));
    EXPECT_EQ(parseLine(reply)["id"], 1);
    EXPECT_TRUE(client.closedWithoutReply());
  }
  // Unterminated input sent in pieces.
  {
    RpcTestClient client = connectClient();
    for (int i = 0; i < 5; ++i) client.send(std::string(20, 'y'));
    EXPECT_TRUE(client.closedWithoutReply());
  }
}

TEST_F(RpcSocket, HttpRequestsFromBrowsersAreClosedUnanswered) {
  startServer();
  for (const char* requestLine : {"POST / HTTP/1.1\r\n", "GET /x HTTP/1.0\r\n", "OPTIONS * HTTP/1.1\r\n"}) {
    RpcTestClient client = connectClient();
    std::string request = std::string(requestLine) +
                          "Host: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n{\"id\":1,\"method\":\"ping\"}\n";
    ASSERT_TRUE(client.send(request));
    EXPECT_TRUE(client.closedWithoutReply()) << requestLine;
  }
  // Only the first line counts, and text that merely resembles it is served.
  EXPECT_FALSE(looksLikeHttpRequestLine(R"({"method":"GET / HTTP/1.1"})"));
  EXPECT_FALSE(looksLikeHttpRequestLine("get / HTTP/1.1"));
  EXPECT_FALSE(looksLikeHttpRequestLine("POST / HTTP/2"));
  EXPECT_TRUE(looksLikeHttpRequestLine("PUT /a HTTP/1.1"));
}

TEST_F(RpcSocket, ManyClientsAtOnce) {
  startServer(loopbackOptions(), "kicad", [](EdaRpcServer&, const std::string&, const json& args) {
    return json{{"ok", true}, {"n", args.value("n", -1)}};
  });
  constexpr int kClients = 24;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      RpcTestClient client;
      if (!client.connect(server_->rpcPort())) return;
      for (int i = 0; i < kRequests; ++i) {
        const int n = c * 1000 + i;
        const bool tool = (i % 2) == 0;
        json request = tool ? json{{"id", n}, {"method", "kicad_probe"}, {"params", {{"n", n}}}}
                            : json{{"id", n}, {"method", "eda/ping"}};
        if (!client.send(dumpCompact(request) + "\n")) return;
        std::string line;
        if (!client.readLine(line)) return;
        json reply = parseLine(line);
        if (reply["id"] != n) return;
        if (tool && reply["result"]["n"] != n) return;
        if (!tool && reply["result"]["ok"] != true) return;
        ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  BridgeStatsSnapshot snap = server_->snapshotStats();
  EXPECT_EQ(snap.totalCalls, static_cast<std::uint64_t>(kClients * kRequests / 2));
  EXPECT_EQ(snap.componentStats("kicad").success_calls, snap.totalCalls);
  server_->stop();
}

TEST_F(RpcSocket, StartStopCyclesWithConnectedClients) {
  server_ = std::make_unique<EdaRpcServer>(loopbackOptions());
  for (int cycle = 0; cycle < 12; ++cycle) {
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_TRUE(server_->start(error));  // already running: nothing more is opened
    std::vector<RpcTestClient> clients(4);
    for (auto& client : clients) {
      ASSERT_TRUE(client.connect(server_->rpcPort()));
      ASSERT_TRUE(client.send("{\"method\":\"ping\"}\n"));
      std::string reply;
      ASSERT_TRUE(client.readLine(reply));
    }
    // Half the clients are idle in a receive, half have sent a partial line.
    clients[0].send("{\"method\":");
    clients[1].send("{\"method\":");
    server_->stop();
    EXPECT_FALSE(server_->isRunning());
    for (auto& client : clients) EXPECT_TRUE(client.closedWithoutReply());
    server_->stop();  // repeated stop is harmless
  }
}

TEST_F(RpcSocket, StopWaitsForACallInProgress) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<bool> finished{false};
  startServer(loopbackOptions(), "kicad", [&](EdaRpcServer&, const std::string&, const json&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
    return json{{"ok", true}};
  });
  RpcTestClient client = connectClient();
  ASSERT_TRUE(client.send("{\"method\":\"kicad_slow\"}\n"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::thread stopper([&] { server_->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  // stop() returned only after the connection thread had finished the call.
  EXPECT_TRUE(finished.load());
  server_.reset();
}

TEST_F(RpcSocket, StopFailsWaitingRelayedCalls) {
  startServer();
  auto call = std::make_shared<PluginPendingCall>();
  call->id = "plug-1";
  {
    std::lock_guard<std::mutex> lock(server_->pendingMutex);
    server_->pendingCalls[call->id] = call;
  }
  std::string outcome;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(call->mutex);
    call->cond.wait_for(lock, std::chrono::seconds(30), [&] { return call->done; });
    outcome = call->error;
  });
  server_->stop();
  waiter.join();
  EXPECT_EQ(outcome, "EdaRpcServer stopped");
  std::lock_guard<std::mutex> lock(server_->pendingMutex);
  EXPECT_TRUE(server_->pendingCalls.empty());
}

TEST_F(RpcSocket, PeersThatLeaveBeforeTheirRepliesDoNotHurtTheServer) {
  startServer();
  // Sends to a closed peer fail quietly (no SIGPIPE); the server keeps serving.
  for (int i = 0; i < 20; ++i) {
    RpcTestClient client = connectClient();
    std::string burst;
    for (int k = 0; k < 50; ++k) burst += "{\"method\":\"ping\"}\n";
    ASSERT_TRUE(client.send(burst));
  }
  RpcTestClient client = connectClient();
  ASSERT_TRUE(client.send("{\"id\":9,\"method\":\"ping\"}\n"));
  std::string reply;
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply)["id"], 9);
}

TEST_F(RpcSocket, StartFailures) {
  // A host name is not a listen address.
  EdaServerOptions named = loopbackOptions();
  named.listen_host = "localhost";
  EdaRpcServer byName(named);
  std::string error;
  EXPECT_FALSE(byName.start(error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(byName.isRunning());

  // Nor is an address with leading zeros, which a resolver would read as
  // octal or pass through as some other address.
  EdaServerOptions padded = loopbackOptions();
  padded.listen_host = "127.000.000.001";
  EdaRpcServer byPadded(padded);
  EXPECT_FALSE(byPadded.start(error));
  EXPECT_FALSE(byPadded.isRunning());

  // The relay port is taken: start fails and the main listener is closed again.
  platform::Socket taken = platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(taken.valid()) << error;
  EdaServerOptions clash = loopbackOptions();
  clash.plugin_port = platform::localPort(taken);
  EdaRpcServer blocked(clash);
  EXPECT_FALSE(blocked.start(error));
  EXPECT_FALSE(blocked.isRunning());
  EXPECT_FALSE(blocked.rpcListenSocket.valid());
  EXPECT_FALSE(blocked.pluginListenSocket.valid());

  // A server that never started stops quietly.
  EdaRpcServer idle(loopbackOptions());
  idle.stop();
  idle.stop();
}

TEST_F(RpcSocket, RemoteClientsNeedASecret) {
  platform::PeerAddress loopback{"127.0.0.1", 5000, true};
  platform::PeerAddress remote{"192.0.2.7", 5000, false};
  EXPECT_TRUE(admitsMainPortPeer("", loopback));
  EXPECT_FALSE(admitsMainPortPeer("", remote));
  EXPECT_TRUE(admitsMainPortPeer("secret", remote));
  EXPECT_TRUE(admitsMainPortPeer("secret", loopback));
}

// The same rule through a real connection: a client reaching the server on a
// non-loopback address of this machine gets the -32001 reply and is closed.
std::string firstNonLoopbackIpv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (!platform::isLoopbackAddress(text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(RpcSocket, RemoteAddressRefusedWithoutSecret) {
  const std::string address = firstNonLoopbackIpv4();
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  EdaServerOptions options = loopbackOptions();
  options.listen_host = "0.0.0.0";
  startServer(options);

  RpcTestClient remote;
  ASSERT_TRUE(remote.connect(server_->rpcPort(), address));
  std::string reply;
  ASSERT_TRUE(remote.readLine(reply));
  EXPECT_EQ(parseLine(reply),
            json::parse(R"({"error":{"code":-32001,"message":"Unauthorized: invalid or missing bearer auth_token"},"id":null,"jsonrpc":"2.0"})"));
  EXPECT_TRUE(remote.closedWithoutReply());

  RpcTestClient local = connectClient();
  ASSERT_TRUE(local.send("{\"method\":\"ping\"}\n"));
  ASSERT_TRUE(local.readLine(reply));
  EXPECT_EQ(parseLine(reply)["result"]["ok"], true);
  server_->stop();

  // With a secret the remote client is served (and must present the token).
  options.auth_secret = "s";
  startServer(options);
  RpcTestClient withSecret;
  ASSERT_TRUE(withSecret.connect(server_->rpcPort(), address));
  ASSERT_TRUE(withSecret.send("{\"method\":\"ping\",\"auth_token\":\"s\"}\n"));
  ASSERT_TRUE(withSecret.readLine(reply));
  EXPECT_EQ(parseLine(reply)["result"]["ok"], true);
}

}  // namespace
}  // namespace tesvo
