// Chunked easyeda_inspect_pcb replies of about 1 MiB and 4 MiB from the
// EasyEDA Pro extension, run by node (tests/plugins/easyeda/relay_runner.js)
// against the real relay: time per relayed call, reply size, and the peak
// resident memory of node and of this process (the bridge side).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/server/relay_token.h"
#include "bridge/server/rpc_server.h"
#include "platform/process.h"

namespace tesvo {
namespace {

// The runner's board: tracks on net A give about 1 MiB, all tracks (A and B)
// just under the relay's 4 MiB cap.
constexpr int kTracksA = 11600;
constexpr int kTracksB = 33600;

long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Setup {
  Setup() {
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
    server = std::make_unique<EdaRpcServer>(options);
    const std::string token = generateRelayToken();
    server->setRelayToken(token);
    std::string error;
    if (!server->start(error)) return;
    const std::string dir = std::string(TESVO_SOURCE_DIR);
    node.spawn(
        "/usr/bin/node",
        {dir + "/tests/plugins/easyeda/relay_runner.js", std::to_string(server->pluginPort()),
         dir + "/src/plugins/easyeda/index.js", token, "host", std::to_string(kTracksA), std::to_string(kTracksB)},
        "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server->isPluginConnected("easyeda") && std::chrono::steady_clock::now() < deadline) {
      node.pumpOutput(10, 65536, [](platform::OutputStream, const char*, std::size_t) {});
    }
  }
  ~Setup() {
    node.reap();
    server->stop();
  }
  std::unique_ptr<EdaRpcServer> server;
  platform::ChildProcess node;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ChunkedInspection(benchmark::State& state) {
  Setup& s = setup();
  const json args = state.range(0) == 1 ? json{{"nets", "A"}} : json{{"include_raw_primitives", true}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    json result;
    std::string error;
    if (!s.server->callPluginTool("easyeda", "easyeda_inspect_pcb", args, result, error, 60000)) {
      state.SkipWithError(error.c_str());
      return;
    }
    bytes = result.dump().size();
    s.node.pumpOutput(0, 65536, [](platform::OutputStream, const char*, std::size_t) {});
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["node_peak_KiB"] = static_cast<double>(peakKiB(s.node.pid()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["bridge_peak_KiB"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_ChunkedInspection)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
