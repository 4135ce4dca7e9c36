// Throughput and latency of "eda/ping" on the bridge's main port over
// loopback, with 1, 8 and 64 concurrent clients, against a minimal
// thread-per-connection echo server that answers each line with the bridge's
// own ping reply (the transport's limit, same load generator, same run), the
// first answers of 64 clients connecting at once, the handler alone, and
// the process's resident memory over a million requests. The server runs in this process, so the
// resident figures include the client threads.
//
//   bridge_server_bench                      all of it
//   bridge_server_bench --benchmark_filter=Ping

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "platform/net.h"

namespace {

using tesvo::EdaRpcServer;
using tesvo::EdaServerOptions;
namespace platform = tesvo::platform;

EdaRpcServer& sharedServer() {
  static std::unique_ptr<EdaRpcServer> server = [] {
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
    auto s = std::make_unique<EdaRpcServer>(options);
    std::string error;
    if (!s->start(error)) {
      std::fprintf(stderr, "server start failed: %s\n", error.c_str());
      std::abort();
    }
    return s;
  }();
  return *server;
}

// The minimal server: one thread per connection, each complete line answered
// with `reply` (the bridge's ping reply, taken once).
class EchoServer {
 public:
  explicit EchoServer(std::string reply) : reply_(std::move(reply)) {
    std::string error;
    listener_ = platform::listenTcp("127.0.0.1", 0, platform::kMaxListenBacklog, error);
    port_ = platform::localPort(listener_);
    std::thread([this] {
      while (true) {
        platform::Socket client;
        platform::PeerAddress peer;
        if (platform::acceptClient(listener_, -1, client, peer) != platform::IoStatus::Ok) return;
        std::thread([this, c = std::move(client)]() mutable { serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  void serve(platform::Socket& client) {
    char chunk[16384];
    while (true) {
      std::size_t n = 0;
      if (platform::recvSome(client, chunk, sizeof chunk, -1, n) != platform::IoStatus::Ok) return;
      for (std::size_t i = 0; i < n; ++i) {
        if (chunk[i] == '\n' && platform::sendAll(client, reply_) != platform::IoStatus::Ok) return;
      }
    }
  }

  std::string reply_;
  platform::Socket listener_;
  int port_ = 0;
};

int echoPort() {
  static EchoServer* echo = [] {
    // The bridge's exact reply to the benchmark's request.
    std::string error;
    platform::Socket sock = platform::connectTcp("127.0.0.1", sharedServer().rpcPort(), 5000, error);
    platform::sendAll(sock, "{\"id\":1,\"method\":\"eda/ping\"}\n");
    std::string reply;
    char chunk[16384];
    while (reply.find('\n') == std::string::npos) {
      std::size_t n = 0;
      if (platform::recvSome(sock, chunk, sizeof chunk, 5000, n) != platform::IoStatus::Ok) break;
      reply.append(chunk, n);
    }
    return new EchoServer(reply);  // lives for the whole run
  }();
  return echo->port();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One client: sends `count` pings one after another, appending each round
// trip's latency in nanoseconds.
bool runClient(int port, int count, std::vector<std::int64_t>* latencies) {
  std::string error;
  platform::Socket sock = platform::connectTcp("127.0.0.1", port, 5000, error);
  if (!sock.valid()) return false;
  const std::string request = "{\"id\":1,\"method\":\"eda/ping\"}\n";
  std::string buffer;
  char chunk[16384];
  for (int i = 0; i < count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (platform::sendAll(sock, request) != platform::IoStatus::Ok) return false;
    while (buffer.find('\n') == std::string::npos) {
      std::size_t n = 0;
      if (platform::recvSome(sock, chunk, sizeof chunk, 10000, n) != platform::IoStatus::Ok) return false;
      buffer.append(chunk, n);
    }
    buffer.erase(0, buffer.find('\n') + 1);
    if (latencies != nullptr) {
      latencies->push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    }
  }
  return true;
}

void runPingLoad(benchmark::State& state, int port) {
  const int clients = static_cast<int>(state.range(0));
  const int perClient = std::max(200, 100000 / clients);
  for (auto _ : state) {
    std::vector<std::vector<std::int64_t>> latencies(clients);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      latencies[c].reserve(perClient);
      threads.emplace_back([&, c] {
        if (!runClient(port, perClient, &latencies[c])) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    if (failures.load() != 0) {
      state.SkipWithError("a client failed");
      return;
    }
    std::vector<std::int64_t> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double total = static_cast<double>(all.size());
    state.counters["requests_per_s"] = total / seconds;
    state.counters["median_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(all[static_cast<std::size_t>(total * 0.99)]) / 1000.0;
    state.counters["requests"] = total;
  }
}
void BM_EdaPing(benchmark::State& state) { runPingLoad(state, sharedServer().rpcPort()); }
void BM_EchoPing(benchmark::State& state) { runPingLoad(state, echoPort()); }

BENCHMARK(BM_EdaPing)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoPing)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 64 clients connect at the same moment and each sends one ping: the time
// from the start until each client has its first answer (median and the
// slowest), for the bridge and for the echo server.
void runFirstAnswers(benchmark::State& state, int port) {
  constexpr int kClients = 64;
  for (auto _ : state) {
    std::vector<double> seconds(kClients, -1);
    std::vector<std::thread> threads;
    std::latch ready(kClients);
    std::latch go(1);
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        ready.count_down();
        go.wait();  // all clients are blocked here, none spins while the others connect
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        platform::Socket sock = platform::connectTcp("127.0.0.1", port, 10000, error);
        if (!sock.valid() || platform::sendAll(sock, "{\"id\":1,\"method\":\"eda/ping\"}\n") != platform::IoStatus::Ok)
          return;
        std::string reply;
        char chunk[16384];
        while (reply.find('\n') == std::string::npos) {
          std::size_t n = 0;
          if (platform::recvSome(sock, chunk, sizeof chunk, 10000, n) != platform::IoStatus::Ok) return;
          reply.append(chunk, n);
        }
        seconds[c] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      });
    }
    ready.wait();
    go.count_down();
    for (auto& t : threads) t.join();
    std::sort(seconds.begin(), seconds.end());
    if (seconds.front() < 0) {
      state.SkipWithError("a client got no answer");
      return;
    }
    state.counters["median_ms"] = seconds[kClients / 2] * 1000;
    state.counters["slowest_ms"] = seconds.back() * 1000;
  }
}
void BM_EdaFirstAnswers64(benchmark::State& state) { runFirstAnswers(state, sharedServer().rpcPort()); }
void BM_EchoFirstAnswers64(benchmark::State& state) { runFirstAnswers(state, echoPort()); }
BENCHMARK(BM_EdaFirstAnswers64)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoFirstAnswers64)->Iterations(5)->Unit(benchmark::kMillisecond);

// The handler alone, without sockets: one ping line to its reply text.
void BM_PingLineReply(benchmark::State& state) {
  EdaRpcServer& server = sharedServer();
  const std::string line = "{\"id\":1,\"method\":\"eda/ping\"}";
  std::string reply;
  for (auto _ : state) {
    bool authorized = false;
    tesvo::writeRpcLineReply(server, line, reply, authorized);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_PingLineReply)->Threads(1)->Threads(8);

// A million pings from 8 clients; resident memory before, halfway and after.
void BM_ResidentAfterMillionRequests(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kTotal = 1000000;
  EdaRpcServer& server = sharedServer();
  for (auto _ : state) {
    const long before = residentKiB();
    long halfway = 0;
    for (int half = 0; half < 2; ++half) {
      std::vector<std::thread> threads;
      std::atomic<int> failures{0};
      for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&] {
          if (!runClient(server.rpcPort(), kTotal / 2 / kClients, nullptr)) ++failures;
        });
      }
      for (auto& t : threads) t.join();
      if (failures.load() != 0) {
        state.SkipWithError("a client failed");
        return;
      }
      if (half == 0) halfway = residentKiB();
    }
    const long after = residentKiB();
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_500k_KiB"] = static_cast<double>(halfway);
    state.counters["rss_1M_KiB"] = static_cast<double>(after);
  }
}
BENCHMARK(BM_ResidentAfterMillionRequests)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
