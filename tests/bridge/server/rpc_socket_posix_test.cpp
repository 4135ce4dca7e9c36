// The main port's cases that need POSIX calls: the descriptor limit, a
// connection through a non-loopback address of this machine, and the end of
// the connection threads (seen through a thread_local object's destructor,
// which the Windows build does not allow).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_socket_fixture.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::parseLine;
using testing_support::pingAnswered;
using testing_support::RpcSocket;
using testing_support::RpcTestClient;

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
  EXPECT_EQ(
      parseLine(reply),
      json::parse(
          R"({"error":{"code":-32001,"message":"Unauthorized: invalid or missing bearer auth_token"},"id":null,"jsonrpc":"2.0"})"));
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

TEST_F(RpcSocket, TheDescriptorReserveIsKept) {
  startServer();
  // The tool probes' pipes would move the baseline: let them finish first.
  server_->probes().kicadTool();
  server_->probes().freecadTool();
  // Lower the descriptor limit to a little above what the process uses now.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree + kDescriptorReserve + 24);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // Each served client takes two descriptors here (its own and the server's).
  std::vector<std::unique_ptr<RpcTestClient>> clients;
  bool refused = false;
  for (int i = 0; i < 30 && !refused; ++i) {
    auto client = std::make_unique<RpcTestClient>();
    ASSERT_TRUE(client->connect(server_->rpcPort()));
    if (pingAnswered(*client)) {
      clients.push_back(std::move(client));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // About 12 clients fit; without the reserve about 44 would.
  EXPECT_GE(clients.size(), 8u);
  EXPECT_LE(clients.size(), 20u);
  // The process still has descriptors to spare, and a freed slot is used again.
  const int spare = ::dup(0);
  EXPECT_GE(spare, 0);
  if (spare >= 0) ::close(spare);
  clients.erase(clients.begin(), clients.begin() + 4);
  RpcTestClient next;
  EXPECT_TRUE(waitUntilServed(next));
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// What a connection thread runs at its very end, after its last touch of the
// server: a thread_local object's destructor, which gives stop() a moment to
// return first. Static, as a thread that outlived its server would run it
// after the test.
struct ThreadEnds {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopReturned = false;  // mutex
  int ended = 0;              // mutex
};
ThreadEnds& threadEnds() {
  static ThreadEnds* const ends = new ThreadEnds;
  return *ends;
}
struct CountedAtThreadEnd {
  bool armed = false;
  ~CountedAtThreadEnd() {
    if (!armed) return;
    ThreadEnds& ends = threadEnds();
    std::unique_lock<std::mutex> lock(ends.mutex);
    // Only a thread still running after stop() returned is woken by this;
    // a joined one waits the pause out (stop() is waiting for it).
    ends.changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return ends.stopReturned; });
    ++ends.ended;
  }
};
thread_local CountedAtThreadEnd countedAtThreadEnd;

// When stop() returns, every connection thread has ended, up to its very last
// step: the server can go at once without a thread still running on it.
TEST_F(RpcSocket, StopReturnsOnlyOnceEveryConnectionThreadHasEnded) {
  ThreadEnds& ends = threadEnds();
  {
    std::lock_guard<std::mutex> lock(ends.mutex);
    ends.stopReturned = false;
    ends.ended = 0;
  }
  startServer(loopbackOptions(), "kicad", [](const ToolContext&, const std::string&, const json&) {
    countedAtThreadEnd.armed = true;  // the calling connection thread's object
    return json{{"ok", true}};
  });
  constexpr int kClients = 4;
  std::vector<RpcTestClient> clients(kClients);
  for (int c = 0; c < kClients; ++c) {
    ASSERT_TRUE(clients[c].connect(server_->rpcPort()));
    ASSERT_TRUE(clients[c].send("{\"id\":1,\"method\":\"kicad_probe\"}\n"));
    std::string reply;
    ASSERT_TRUE(clients[c].readLine(reply));
    ASSERT_EQ(parseLine(reply)["result"]["ok"], true) << reply;
  }
  server_->stop();
  int endedAtStop = 0;
  {
    std::lock_guard<std::mutex> lock(ends.mutex);
    ends.stopReturned = true;
    endedAtStop = ends.ended;
  }
  ends.changed.notify_all();
  EXPECT_EQ(endedAtStop, kClients);
}

}  // namespace
}  // namespace tesvo
