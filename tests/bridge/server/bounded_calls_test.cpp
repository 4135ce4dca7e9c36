// Calls kept in bounds, over loopback: a call ends when its client hangs up
// or the server stops, heavy calls take turns while cheap ones go on, idle
// connections are closed, relay connections that never register are closed
// and share the main port's budget, and a relayed request's time-out covers
// its send. The case that needs POSIX calls is in bounded_calls_posix_test.cpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <tuple>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/rpc_test_client.h"
#include "bridge/server/server_test_support.h"
#include "common/call_control.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::PluginClient;
using testing_support::RpcTestClient;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string toolCallLine(const std::string& tool, const json& arguments, int id = 1) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

// A "kicad_" tool that works until its call is cancelled (at most 60 s) and
// notes when it started and when it saw the cancellation.
struct SpinningTool {
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> finished{false};
  std::atomic<long long> cancelSeenAt{0};  // steady clock, ms

  ToolHandler handler() {
    return [this](const ToolContext&, const std::string&, const json&) -> json {
      started.store(true);
      const auto start = Clock::now();
      while (msSince(start) < 60000) {
        if (callCancelled()) {
          cancelSeenAt.store(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
          sawCancel.store(true);
          finished.store(true);
          throwIfCallCancelled();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finished.store(true);
      return json{{"ok", true}};
    };
  }
};

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The statistics row of the "kicad" component once it has counted `calls`.
ComponentStats kicadRowAfter(const EdaRpcServer& server, std::uint64_t calls) {
  ComponentStats row;
  waitUntil(
      [&] {
        row = server.snapshotStats().componentStats("kicad");
        return row.total_calls >= calls;
      },
      30000);
  return row;
}

// A client that closes its connection (an orderly close, which sends the same
// FIN as a client that is only done sending, or a reset) and the server's stop
// each cancel the running call, which then counts as a failed call with the
// text the client would have been answered.
TEST(BoundedCalls, ClientHangUpAndServerStopCancelTheCall) {
  enum class End { Close, Reset, Stop };
  for (const End end : {End::Close, End::Reset, End::Stop}) {
    const char* name = end == End::Close ? "close" : end == End::Reset ? "reset" : "stop";
    SpinningTool tool;
    auto server = std::make_unique<EdaRpcServer>(loopbackOptions());
    server->setToolHandler("kicad", tool.handler());
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    RpcTestClient client;
    ASSERT_TRUE(client.connect(server->rpcPort()));
    ASSERT_TRUE(client.send(toolCallLine("kicad_spin", json::object())));
    ASSERT_TRUE(waitUntil([&] { return tool.started.load(); }, 30000));
    const long long endedAt = nowMs();
    if (end == End::Stop) {
      const auto stopStart = Clock::now();
      server->stop();
      const long long stopMs = msSince(stopStart);
      std::printf("[ figure ] stop with a running call took %lld ms\n", stopMs);
      EXPECT_LT(stopMs, 5000);  // goal 1 s, room for a loaded machine
    } else if (end == End::Reset) {
      platform::abortConnection(client.socket());
    } else {
      client.socket().close();
    }
    ASSERT_TRUE(waitUntil([&] { return tool.finished.load(); }, 30000));
    EXPECT_TRUE(tool.sawCancel.load()) << name;
    const long long cancelMs = tool.cancelSeenAt.load() - endedAt;
    std::printf("[ figure ] %s: the call saw its cancellation after %lld ms\n", name, cancelMs);
    // The goal is 100 ms; the bound leaves room for a loaded machine.
    if (end != End::Stop) {
      EXPECT_LT(cancelMs, 1000) << name;
    }
    const ComponentStats row = kicadRowAfter(*server, 1);
    EXPECT_EQ(row.total_calls, 1u) << name;
    EXPECT_EQ(row.failed_calls, 1u) << name;
    EXPECT_EQ(row.last_validation_summary,
              end == End::Stop ? "Call cancelled: the bridge is stopping" : "Call cancelled: the client disconnected")
        << name;
    server->stop();
  }
}

// A client that shuts its sending side after its request ("I have sent
// everything", as nc -N and many scripts do) has not hung up: its call of
// two seconds runs to its end and the answer reaches it.
TEST(BoundedCalls, HalfClosedClientGetsItsAnswer) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  EdaRpcServer server(loopbackOptions());
  server.setToolHandler("kicad", [&](const ToolContext&, const std::string&, const json&) -> json {
    started.store(true);
    const auto start = Clock::now();
    while (msSince(start) < 2000) {
      if (callCancelled()) {
        sawCancel.store(true);
        throwIfCallCancelled();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return json{{"ok", true}, {"summary", "worked two seconds"}};
  });
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server.rpcPort()));
  ASSERT_TRUE(client.send(toolCallLine("kicad_work", json::object(), 9)));
  ASSERT_TRUE(waitUntil([&] { return started.load(); }, 30000));
  platform::shutdownWrite(client.socket());
  std::string line;
  ASSERT_TRUE(client.readLine(line, 60000));
  // At most white space (the watch's one space) before the reply.
  EXPECT_LE(line.find('{'), 1u) << line;
  const json reply = parseJson(line).value_or(json());
  EXPECT_EQ(reply.value("id", 0), 9) << line;
  EXPECT_EQ(reply.value("result", json::object()).value("ok", false), true) << line;
  EXPECT_FALSE(sawCancel.load());
  // Then the server ends the connection, as the client has nothing more to send.
  EXPECT_TRUE(client.closedWithoutReply(30000));
  const ComponentStats row = kicadRowAfter(server, 1);
  EXPECT_EQ(row.success_calls, 1u);
  server.stop();
}

// A call that runs out of memory counts as a failed call with the text its
// client is answered.
TEST(BoundedCalls, OutOfMemoryCallCountsAsFailed) {
  EdaRpcServer server(loopbackOptions());
  std::string error;
  ASSERT_TRUE(registerToolFamilies(server, error)) << error;
  server.setToolHandler("kicad",
                        [](const ToolContext&, const std::string&, const json&) -> json { throw std::bad_alloc(); });
  ASSERT_TRUE(server.start(error)) << error;
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server.rpcPort()));
  ASSERT_TRUE(client.send(toolCallLine("kicad_run_drc", json::object(), 3)));
  std::string line;
  ASSERT_TRUE(client.readLine(line, 30000));
  const json reply = parseJson(line).value_or(json());
  const std::string message = reply.value("error", json::object()).value("message", "");
  EXPECT_EQ(message.rfind("Out of memory: kicad_run_drc", 0), 0u) << line;
  const ComponentStats row = kicadRowAfter(server, 1);
  EXPECT_EQ(row.failed_calls, 1u);
  EXPECT_EQ(row.last_validation_summary, message);
  const BridgeStatsSnapshot snapshot = server.snapshotStats();
  ASSERT_FALSE(snapshot.recentCalls.empty());
  EXPECT_FALSE(snapshot.recentCalls.front().success);
  EXPECT_EQ(snapshot.recentCalls.front().tool_name, "kicad_run_drc");
  server.stop();
}

TEST(BoundedCalls, HeavyCallsWaitTheirTurnWhileCheapCallsGoOn) {
  EdaServerOptions options = loopbackOptions();
  options.max_heavy_calls = 2;
  EdaRpcServer server(options);
  std::string error;
  ASSERT_TRUE(registerToolFamilies(server, error)) << error;
  ASSERT_TRUE(server.start(error)) << error;
  // Both turns are taken, as by two long solver calls.
  ASSERT_EQ(server.heavyCalls().enter(1000), HeavyCallGate::Outcome::Entered);
  ASSERT_EQ(server.heavyCalls().enter(1000), HeavyCallGate::Outcome::Entered);

  RpcTestClient heavy;
  ASSERT_TRUE(heavy.connect(server.rpcPort()));
  const json placement{{"timeout_ms", 300}, {"components", json::array({{{"ref", "R1"}}})}};
  const auto sent = Clock::now();
  ASSERT_TRUE(heavy.send(toolCallLine("eda_calc_pcb_placement", placement)));
  // A ping on another connection is answered while the heavy call waits.
  RpcTestClient cheap;
  ASSERT_TRUE(cheap.connect(server.rpcPort()));
  ASSERT_TRUE(cheap.send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                         "\n"));
  std::string line;
  ASSERT_TRUE(cheap.readLine(line, 30000));
  EXPECT_NE(line.find("\"id\":7"), std::string::npos);

  ASSERT_TRUE(heavy.readLine(line, 30000));
  const json reply = parseJson(line).value_or(json());
  const json result = reply.value("result", json::object());
  EXPECT_EQ(result.value("ok", true), false) << line;
  EXPECT_EQ(result.value("error", "").rfind("Server busy: 2 heavy calls", 0), 0u) << line;
  EXPECT_GE(msSince(sent), 250);

  // With a turn free, the same call runs.
  server.heavyCalls().leave();
  ASSERT_TRUE(heavy.send(toolCallLine("eda_calc_pcb_placement", placement, 2)));
  ASSERT_TRUE(heavy.readLine(line, 60000));
  EXPECT_EQ(line.find("Server busy"), std::string::npos) << line;
  server.heavyCalls().leave();
  server.stop();
}

TEST(BoundedCalls, HeavyCallGateServesInArrivalOrder) {
  HeavyCallGate gate(1);
  ASSERT_EQ(gate.enter(1000), HeavyCallGate::Outcome::Entered);
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter arrives after the previous one is in line.
    waiters.emplace_back([&, i] {
      if (gate.enter(60000) != HeavyCallGate::Outcome::Entered) return;
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(i);
      }
      gate.leave();
    });
    EXPECT_TRUE(waitUntil([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // One that gives up leaves the line without holding the others back.
  EXPECT_EQ(gate.enter(50), HeavyCallGate::Outcome::TimedOut);
  gate.leave();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedCalls, IdleConnectionsAndUnregisteredRelayConnectionsAreClosed) {
  EdaServerOptions options = loopbackOptions();
  options.idle_timeout_ms = 300;
  options.relay_registration_timeout_ms = 300;
  EdaRpcServer server(options);
  server.setRelayToken(std::string(64, 'a'));
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;

  RpcTestClient idle;
  ASSERT_TRUE(idle.connect(server.rpcPort()));
  ASSERT_TRUE(idle.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                        "\n"));
  std::string line;
  ASSERT_TRUE(idle.readLine(line, 30000));
  EXPECT_TRUE(idle.closedWithoutReply(20000));

  PluginClient silent(server.pluginPort(), PluginClient::Kind::Line);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.closedByServer());
  server.stop();
}

TEST(BoundedCalls, RelayedRequestTimeOutCoversTheSend) {
  const std::string token(64, 'b');
  EdaRpcServer server(loopbackOptions());
  server.setRelayToken(token);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  PluginClient plugin(server.pluginPort(), PluginClient::Kind::Line);
  ASSERT_TRUE(plugin.ok());
  ASSERT_TRUE(plugin.send({{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "plugin/register"},
                           {"params", {{"app", "kicad"}, {"token", token}}}}));
  ASSERT_TRUE(plugin.receive().has_value());
  // The plugin reads nothing more; a request far larger than the socket
  // buffers cannot be sent.
  const json arguments{{"blob", std::string(32u << 20, 'x')}};
  auto call = std::async(std::launch::async, [&] {
    json result;
    std::string callError;
    const auto start = Clock::now();
    const bool ok = server.callPluginTool("kicad", "kicad_tool", arguments, result, callError, 500);
    return std::make_tuple(ok, callError, msSince(start));
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call outlived its time-out";
  const auto [ok, callError, tookMs] = call.get();
  EXPECT_FALSE(ok);
  EXPECT_NE(callError.find("Timed out sending"), std::string::npos) << callError;
  std::printf("[ figure ] relayed call with timeout_ms 500 to a plugin that does not read ended after %lld ms\n",
              tookMs);
  // The session was ended.
  EXPECT_TRUE(waitUntil([&] { return !server.isPluginConnected("kicad"); }));
  server.stop();
}

// A relayed call that cannot get its turn to send within its own short
// time-out sent nothing: it fails alone, and the session and the calls that
// are sending or waiting to send go on (here another call's large request is
// being sent to a FreeCAD plugin that reads slowly: larger than loopback's
// socket buffers here, as 3 MiB is on Windows).
TEST(BoundedCalls, CallThatNeverGotToSendFailsAlone) {
  const std::string token(64, 'c');
  EdaRpcServer server(loopbackOptions());
  server.setRelayToken(token);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  PluginClient plugin(server.pluginPort(), PluginClient::Kind::Line);
  ASSERT_TRUE(plugin.ok());
  ASSERT_TRUE(plugin.send({{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "plugin/register"},
                           {"params", {{"app", "freecad"}, {"token", token}}}}));
  ASSERT_TRUE(plugin.receive().has_value());
  std::shared_ptr<PluginSession> session;
  for (const PluginSessionState& state : server.relay().sessionStates()) {
    if (state.record.app == "freecad") session = server.relay().session(state.record.id);
  }
  ASSERT_TRUE(session);
  // Whether some call holds the session's send lock now.
  auto sendLockHeld = [&] {
    if (!session->sendMutex.try_lock()) return true;
    session->sendMutex.unlock();
    return false;
  };

  auto relay = [&](const std::string& tool, const json& arguments, std::int32_t timeoutMs) {
    return std::async(std::launch::async, [&server, tool, arguments, timeoutMs] {
      json result;
      std::string callError;
      const bool ok = server.callPluginTool("freecad", tool, arguments, result, callError, timeoutMs);
      return std::make_tuple(ok, result, callError);
    });
  };
  // The healthy calls' own time-out, and how long the plugin and the test wait
  // for them: only the short call may time out, and moving 32 MiB through a
  // plugin under a sanitizer or wine on a loaded machine can take minutes.
  constexpr std::int32_t kHealthyMs = 300000;
  // The large request fills the socket's buffers and holds the send lock.
  auto large = relay("freecad_large", json{{"blob", std::string(32u << 20, 'x')}}, kHealthyMs);
  ASSERT_TRUE(waitUntil(sendLockHeld));
  auto small = relay("freecad_small", json::object(), kHealthyMs);
  ASSERT_TRUE(waitUntil([&] { return server.relay().pendingCallCount() == 2; }));
  json result;
  std::string shortError;
  const auto start = Clock::now();
  EXPECT_FALSE(server.callPluginTool("freecad", "freecad_short", json::object(), result, shortError, 300));
  EXPECT_EQ(shortError, "Timed out waiting to send to the freecad plugin");
  std::printf("[ figure ] a relayed call with timeout_ms 300 that could not send ended after %lld ms\n",
              msSince(start));
  EXPECT_TRUE(server.isPluginConnected("freecad"));

  // The plugin reads on and answers both healthy calls.
  for (int answered = 0; answered < 2; ++answered) {
    const std::optional<json> request = plugin.receive(kHealthyMs);
    ASSERT_TRUE(request.has_value());
    const std::string name = request->value("params", json::object()).value("name", "");
    ASSERT_NE(name, "freecad_short");
    ASSERT_TRUE(plugin.send(
        {{"jsonrpc", "2.0"}, {"id", request->value("id", "")}, {"result", {{"ok", true}, {"tool", name}}}}));
  }
  ASSERT_EQ(large.wait_for(std::chrono::milliseconds(kHealthyMs)), std::future_status::ready);
  ASSERT_EQ(small.wait_for(std::chrono::milliseconds(kHealthyMs)), std::future_status::ready);
  for (auto* call : {&large, &small}) {
    const auto [ok, answer, callError] = call->get();
    EXPECT_TRUE(ok) << callError;
    EXPECT_EQ(answer.value("ok", false), true);
  }
  EXPECT_TRUE(server.isPluginConnected("freecad"));
  server.stop();
}

// A call that runs out of memory fails alone with an internal error; the
// connection, a batch's other entries and the process go on, and every call
// runs under the server's configured memory limit.
TEST(BoundedCalls, OutOfMemoryFailsTheCallAloneUnderTheConfiguredLimit) {
  EdaServerOptions options = loopbackOptions();
  options.max_call_memory_bytes = std::uint64_t{16} << 20;
  EdaRpcServer server(options);
  std::atomic<std::uint64_t> seenLimit{0};
  server.setToolHandler("kicad", [&](const ToolContext&, const std::string& tool, const json&) -> json {
    seenLimit.store(callMemoryLimit());
    if (tool == "kicad_hog") throw std::bad_alloc();
    return json{{"ok", true}};
  });
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server.rpcPort()));
  const json outOfMemory{{"code", -32603},
                         {"message",
                          "Out of memory: kicad_hog needed more memory than is available; "
                          "the call was abandoned"}};
  auto exchange = [&](const std::string& line) {
    std::string reply;
    EXPECT_TRUE(client.send(line));
    EXPECT_TRUE(client.readLine(reply, 30000));
    return parseJson(reply).value_or(json());
  };
  json reply = exchange(toolCallLine("kicad_hog", json::object(), 4));
  EXPECT_EQ(reply, (json{{"jsonrpc", "2.0"}, {"id", 4}, {"error", outOfMemory}}));

  reply = exchange(toolCallLine("kicad_fine", json::object(), 5));
  EXPECT_EQ(reply.value("result", json()), (json{{"ok", true}})) << reply.dump();
  EXPECT_EQ(seenLimit.load(), std::uint64_t{16} << 20);

  std::string batch =
      "[" + toolCallLine("kicad_hog", json::object(), 6) + "," + toolCallLine("kicad_fine", json::object(), 7) + "]\n";
  batch.erase(std::remove(batch.begin(), batch.end() - 1, '\n'), batch.end() - 1);
  reply = exchange(batch);
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].value("error", json()), outOfMemory);
  EXPECT_EQ(reply[1].value("result", json()), (json{{"ok", true}}));
  server.stop();
}

}  // namespace
}  // namespace tesvo
