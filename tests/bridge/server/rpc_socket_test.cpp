// The main port over real loopback sockets: framing, the request cap,
// concurrent clients, start/stop cycles and the refusal of remote clients
// without a secret. Run under ThreadSanitizer too (label "threads"). The
// cases that need POSIX calls are in rpc_socket_posix_test.cpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/status_report.h"
#include "rpc_socket_fixture.h"
#include "rpc_test_client.h"
#include "server_test_support.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::parseLine;
using testing_support::pingAnswered;
using testing_support::RpcSocket;
using testing_support::RpcTestClient;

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
  ASSERT_TRUE(client.send(
      "\n\r\n{\"id\":2,\"method\":\"x_tool\"}\n{\"id\":3,\"method\":\"ping\"}\n[{\"id\":4,\"method\":\"ping\"},7]\n"));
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
  startServer(loopbackOptions(), "kicad", [](const ToolContext&, const std::string&, const json& args) {
    return json{{"ok", true}, {"n", args.value("n", -1)}};
  });
  constexpr int kClients = 24;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  std::vector<RpcTestClient> clients(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      RpcTestClient& client = clients[c];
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
  // Every connection thread served reports while the statistics changed
  // under it; none may keep answering with an old one.
  const std::string current =
      "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":" + dumpCompact(buildStatusReport(*server_)) + "}";
  for (int c = 0; c < kClients; ++c) {
    std::string line;
    ASSERT_TRUE(clients[c].send("{\"id\":0,\"method\":\"ping\"}\n"));
    ASSERT_TRUE(clients[c].readLine(line));
    EXPECT_EQ(line, current) << "client " << c;
  }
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
  startServer(loopbackOptions(), "kicad", [&](const ToolContext&, const std::string&, const json&) {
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
  // stop() has reached the open connections once it closes this one; the
  // call is let go only then.
  EXPECT_TRUE(client.closedWithoutReply());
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
  server_->relay().insertPendingCall(call);
  std::string outcome;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(call->mutex);
    call->cond.wait_for(lock, std::chrono::seconds(30), [&] { return call->done; });
    outcome = call->error;
  });
  server_->stop();
  waiter.join();
  EXPECT_EQ(outcome, "EdaRpcServer stopped");
  EXPECT_EQ(server_->relay().pendingCallCount(), 0u);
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
  EXPECT_FALSE(blocked.listening());
  EXPECT_FALSE(blocked.relay().listening());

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

TEST_F(RpcSocket, LongMethodNamesDoNotGrowTheStatusReport) {
  startServer();
  RpcTestClient client = connectClient();
  std::string reply;
  ASSERT_TRUE(client.send("{\"id\":0,\"method\":\"ping\"}\n"));
  ASSERT_TRUE(client.readLine(reply));
  const std::size_t before = reply.size();
  for (int i = 0; i < 12; ++i) {
    const std::string name = "kicad_" + std::string(1000000, static_cast<char>('a' + i));
    ASSERT_TRUE(client.send(R"({"id":1,"method":")" + name + "\"}\n"));
    ASSERT_TRUE(client.readLine(reply));
  }
  ASSERT_TRUE(client.send("{\"id\":2,\"method\":\"ping\"}\n"));
  ASSERT_TRUE(client.readLine(reply));
  json status = parseLine(reply)["result"];
  // One "unknown" entry and texts of bounded length, whatever the names were.
  ASSERT_EQ(status["function_stats"].size(), 1u);
  EXPECT_EQ(status["function_stats"][0]["function_name"], "unknown");
  EXPECT_EQ(status["function_stats"][0]["total_calls"], 12);
  EXPECT_LT(reply.size(), before + 50 * 1024 + 8 * 1024) << "status report grew to " << reply.size();
}

TEST_F(RpcSocket, BatchLimits) {
  startServer(loopbackOptions(), "kicad", [](const ToolContext&, const std::string&, const json& args) {
    return json{{"ok", true}, {"blob", std::string(static_cast<std::size_t>(args.value("size", 0)), 'b')}};
  });
  RpcTestClient client = connectClient();
  std::string reply;
  auto batchOf = [](int count, const std::string& entry) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + entry;
    return text + "]\n";
  };
  // 1,000 entries are served; 1,001 get one Invalid Request error.
  ASSERT_TRUE(client.send(batchOf(1000, R"({"id":1,"method":"kicad_x"})")));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply).size(), 1000u);
  ASSERT_TRUE(client.send(batchOf(1001, R"({"id":1,"method":"ping"})")));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parseLine(reply),
            json::parse(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"));
  // Past 64 MiB of reply the remaining entries are not run.
  const std::uint64_t callsBefore = server_->snapshotStats().totalCalls;
  ASSERT_TRUE(client.send(batchOf(100, R"({"id":7,"method":"kicad_x","params":{"size":1048576}})")));
  // 64 MiB of reply takes a minute and more under ThreadSanitizer on a small
  // machine: the deadline only keeps a server that never answers from
  // hanging the test.
  ASSERT_TRUE(client.readLine(reply, 600000));
  json replies = parseLine(reply);
  ASSERT_EQ(replies.size(), 100u);
  std::size_t served = 0;
  for (const json& entry : replies) {
    if (entry.contains("result")) {
      ++served;
      continue;
    }
    EXPECT_EQ(entry["error"]["code"], -32603);
    EXPECT_EQ(entry["id"], 7);
  }
  EXPECT_EQ(served, 64u);  // 64 replies of a little over 1 MiB pass 64 MiB
  EXPECT_LT(reply.size(), (64u << 20) + (2u << 20));
  EXPECT_EQ(server_->snapshotStats().totalCalls - callsBefore, 64u);
}

TEST_F(RpcSocket, SilentAndUnauthenticatedConnectionsAreClosed) {
  EdaServerOptions options = loopbackOptions();
  options.first_line_timeout_ms = 300;
  options.auth_secret = "s";
  startServer(options);
  std::string reply;
  // Nothing, or no complete line, within the time limit: closed.
  {
    RpcTestClient silent = connectClient();
    RpcTestClient partial = connectClient();
    ASSERT_TRUE(partial.send(R"({"method":"ping")"));
    EXPECT_TRUE(silent.closedWithoutReply());
    EXPECT_TRUE(partial.closedWithoutReply());
  }
  // A first line sent at once is answered. Only a test thread held up for
  // longer than the time limit between connecting and sending sees its
  // connection closed first; it tries again.
  auto firstLineAnswered = [&](RpcTestClient& client, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      client = connectClient();
      if (client.send(line) && client.readLine(reply)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  // A refused first line is answered, then the connection is closed.
  {
    RpcTestClient client;
    ASSERT_TRUE(firstLineAnswered(client, "{\"id\":1,\"method\":\"ping\",\"auth_token\":\"wrong\"}\n"));
    EXPECT_EQ(parseLine(reply)["error"]["code"], kRpcUnauthorized);
    EXPECT_TRUE(client.closedWithoutReply());
  }
  // An authenticated connection may stay idle and may send a wrong token later.
  {
    RpcTestClient client;
    ASSERT_TRUE(firstLineAnswered(client, "{\"id\":1,\"method\":\"ping\",\"auth_token\":\"s\"}\n"));
    EXPECT_EQ(parseLine(reply)["result"]["ok"], true);
    // Idle for twice the first-line limit (the limit's own time, not a wait for the server).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(client.send("{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"ping\",\"auth_token\":\"s\"}\n"));
    ASSERT_TRUE(client.readLine(reply));
    EXPECT_EQ(parseLine(reply)["error"]["code"], kRpcUnauthorized);
    ASSERT_TRUE(client.readLine(reply));
    EXPECT_EQ(parseLine(reply)["id"], 3);
  }
  EXPECT_EQ(EdaServerOptions{}.first_line_timeout_ms, 30000);
}

TEST_F(RpcSocket, ConnectionsBeyondTheCapAreRefusedAtAccept) {
  EdaServerOptions options = loopbackOptions();
  options.max_connections = 4;
  startServer(options);
  std::vector<std::unique_ptr<RpcTestClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RpcTestClient>());
    ASSERT_TRUE(clients.back()->connect(server_->rpcPort()));
    ASSERT_TRUE(pingAnswered(*clients.back()));
  }
  RpcTestClient extra = connectClient();
  EXPECT_TRUE(extra.closedWithoutReply());
  clients.pop_back();
  RpcTestClient next;
  ASSERT_TRUE(waitUntilServed(next));
}

TEST_F(RpcSocket, SixtyFourSimultaneousConnectsAreAllAnswered) {
  startServer();
  constexpr int kClients = 64;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      RpcTestClient client;
      if (client.connect(server_->rpcPort()) && pingAnswered(client, 60000)) ++answered;
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

}  // namespace
}  // namespace tesvo

namespace tesvo {
namespace {

// The secret can change while clients are served: each request is checked
// against the secret current when it arrives (also run under TSan).
TEST_F(RpcSocket, SecretReplacedWhileServing) {
  EdaServerOptions options = loopbackOptions();
  options.auth_secret = "old";
  startServer(options);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<bool> ready{false};
  std::thread pinger([&] {
    RpcTestClient client = connectClient();
    ASSERT_TRUE(client.send("{\"id\":0,\"method\":\"ping\",\"auth_token\":\"old\"}\n"));
    std::string reply;
    ASSERT_TRUE(client.readLine(reply));  // authenticated before the secret starts changing
    ready = true;
    for (int i = 1; !done.load() && i < 100000; ++i) {
      const char* token = i % 2 ? "old" : "new";
      ASSERT_TRUE(
          client.send("{\"id\":" + std::to_string(i) + ",\"method\":\"ping\",\"auth_token\":\"" + token + "\"}\n"));
      ASSERT_TRUE(client.readLine(reply));
      ++answered;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (int i = 0; answered.load() < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    server_->setAuthSecret(i % 2 ? "old" : "new");
    std::this_thread::yield();
  }
  server_->setAuthSecret("new");
  done = true;
  pinger.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(server_->authSecret(), "new");

  RpcTestClient fresh = connectClient();
  std::string reply;
  ASSERT_TRUE(fresh.send("{\"id\":1,\"method\":\"ping\",\"auth_token\":\"old\"}\n"));
  ASSERT_TRUE(fresh.readLine(reply));
  EXPECT_EQ(parseLine(reply)["error"]["code"], kRpcUnauthorized);
  RpcTestClient current = connectClient();
  ASSERT_TRUE(current.send("{\"id\":2,\"method\":\"ping\",\"auth_token\":\"new\"}\n"));
  ASSERT_TRUE(current.readLine(reply));
  EXPECT_FALSE(parseLine(reply).contains("error")) << reply;
}

}  // namespace
}  // namespace tesvo
