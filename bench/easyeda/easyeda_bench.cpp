// The EasyEDA handler's own cost beside the relay: "easyeda_inspect_pcb" with
// a board result of about 4 MiB from an extension on the loopback relay (the
// result carries its own connectivity audit, so no audit runs), split into
// the bare relay round trip, the whole handler call and the handler's own
// work after the relay (argument copy, trimming, completion); offline API
// catalog queries; and the fragment search over a large window tree.

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bridge/easyeda/easyeda_api_catalog.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/easyeda/uia/easyeda_window.h"
#include "bridge/easyeda/uia/fake_ui_backend.h"
#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "common/json_util.h"

namespace tesvo {
namespace {

const std::string kToken(64, 'b');

// About 4 MiB of board: tracks, pads, vias and components as the extension
// reports them.
json makeBoard() {
  json board = {{"ok", true}, {"active_document", "/bench/board.epro"}, {"connectivity_audit", {{"islands", 0}}}};
  json tracks = json::array(), pads = json::array(), vias = json::array(), components = json::array();
  std::size_t bytes = 0;
  for (int i = 0; bytes < 4000000; ++i) {
    const std::string net = "NET" + std::to_string(i % 500);
    json track = {{"id", "t" + std::to_string(i)},
                  {"net", net},
                  {"layer", "TopLayer"},
                  {"x1", i * 0.5},
                  {"y1", i * 0.25},
                  {"x2", i * 0.5 + 10},
                  {"y2", i * 0.25 + 5},
                  {"width", 10}};
    json pad = {{"id", "p" + std::to_string(i)}, {"net", net}, {"x", i * 0.3}, {"y", i * 0.7}, {"number", "1"}};
    bytes += track.dump().size() + pad.dump().size();
    tracks.push_back(std::move(track));
    pads.push_back(std::move(pad));
    if (i % 10 == 0) {
      json via = {{"net", net}, {"x", i * 0.1}, {"y", i * 0.2}, {"diameter", 24}, {"hole", 12}};
      json part = {{"reference", "R" + std::to_string(i)}, {"x", i}, {"y", i}, {"footprint", "R0603"}};
      bytes += via.dump().size() + part.dump().size();
      vias.push_back(std::move(via));
      components.push_back(std::move(part));
    }
  }
  board["tracks"] = std::move(tracks);
  board["pads"] = std::move(pads);
  board["vias"] = std::move(vias);
  board["components"] = std::move(components);
  return board;
}

// Answers every relayed call with the board, serialised once.
class BoardExtension {
 public:
  BoardExtension(int port, const json& board)
      : client_(port, testing_support::PluginClient::Kind::Line), resultText_(dumpCompact(board)) {
    client_.send({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "plugin/register"},
                  {"params", {{"app", "easyeda"}, {"token", kToken}, {"version", "bench"}}}});
    client_.receive();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::optional<json> request = client_.receive(50);
        if (!request) continue;
        client_.sendRaw("{\"jsonrpc\":\"2.0\",\"id\":" + dumpCompact((*request)["id"]) + ",\"result\":" + resultText_ +
                        "}\n");
      }
    });
  }
  ~BoardExtension() {
    stop_.store(true);
    thread_.join();
    client_.close();
  }

 private:
  testing_support::PluginClient client_;
  std::string resultText_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RelayFixture {
  RelayFixture() {
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
    options.kicad_binary_path = "/nonexistent/kicad-cli";
    options.freecad_binary_path = "/nonexistent/FreeCADCmd";
    server = std::make_unique<EdaRpcServer>(options);
    server->setRelayToken(kToken);
    server->start();
    extension = std::make_unique<BoardExtension>(server->pluginPort(), board);
  }
  ~RelayFixture() {
    extension.reset();
    server->stop();
  }
  json board = makeBoard();
  std::unique_ptr<EdaRpcServer> server;
  std::unique_ptr<BoardExtension> extension;
};

RelayFixture& fixture() {
  static RelayFixture f;
  return f;
}

// CPU time of the whole process (every thread: the extension's send, the
// relay session's read and parse, the caller), in ms.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void reportProcessCpu(benchmark::State& state, double startMs) {
  state.counters["process_cpu_ms"] =
      benchmark::Counter((processCpuMs() - startMs) / static_cast<double>(state.iterations()));
}

const json kInspectArgs = {{"include_raw_primitives", false}, {"summary_only", false}, {"timeout_ms", 60000}};

void BM_RelayRoundTrip4MiB(benchmark::State& state) {
  RelayFixture& f = fixture();
  const double cpuStart = processCpuMs();
  for (auto _ : state) {
    json result;
    std::string error;
    if (!f.server->callPluginTool("easyeda", "easyeda_inspect_pcb", kInspectArgs, result, error, 60000)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  reportProcessCpu(state, cpuStart);
}
BENCHMARK(BM_RelayRoundTrip4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_HandlerInspectPcb4MiB(benchmark::State& state) {
  RelayFixture& f = fixture();
  const double cpuStart = processCpuMs();
  for (auto _ : state) {
    json result = handleEasyEdaTool(*f.server, "easyeda_inspect_pcb", kInspectArgs);
    if (result.contains("tracks") || result["ok"] != true) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  reportProcessCpu(state, cpuStart);
}
BENCHMARK(BM_HandlerInspectPcb4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The handler's own work on a relayed 4 MiB board: the argument copy, then
// trimming (freeing the dropped arrays) and completion. The board copy that
// stands for the relayed result is made outside the timing.
void BM_HandlerOwnWork4MiB(benchmark::State& state) {
  RelayFixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    json result = f.board;
    result.erase("ok");
    state.ResumeTiming();
    json args = kInspectArgs.is_object() ? kInspectArgs : json::object();
    easyeda_detail::finishRelayedResult(*f.server, "easyeda_inspect_pcb", args, 60000,
                                        platform::nativeUiAutomationBackend(), result);
    state.PauseTiming();
    result = json();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandlerOwnWork4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CatalogQuery(benchmark::State& state) {
  static const json queries[] = {{{"search_api", "via"}},
                                 {{"describe_api", "eda.pcb_Net.getNetlist"}},
                                 {{"describe_api", "eda.sch_PrimitiveComponent.create"}},
                                 {{"describe_api", "eda."}}};
  const json& query = queries[state.range(0)];
  state.SetLabel(query.dump());
  for (auto _ : state) {
    json answer = introspectEasyEdaApi(query);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CatalogQuery)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The fragment search walks a whole window tree: 20,000 elements of mixed
// types in nested menus, none of them matching, collecting candidates.
void BM_FragmentSearch20k(benchmark::State& state) {
  testing_support::FakeUiBackend ui;
  const int types[] = {50000, 50011, 50020, 50025, 50033};
  int made = 0;
  while (made < 20000) {
    auto menu = ui.windowRoot->add("Menu " + std::to_string(made), 50011, 4242);
    ++made;
    for (int i = 0; i < 99 && made < 20000; ++i, ++made) {
      menu->add("Entry " + std::to_string(made), types[made % 5], 4242);
    }
  }
  const easyeda_uia::NameList fragments = {"auto routing", "auto route", "autoroute", "auto router", "自动布线"};
  for (auto _ : state) {
    std::vector<std::string> candidates;
    auto found = easyeda_uia::findElementByNameFragments(ui, ui.windowRoot, fragments, 0, &candidates, 4242);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(candidates);
  }
}
BENCHMARK(BM_FragmentSearch20k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
