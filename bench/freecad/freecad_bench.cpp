// The FreeCAD handler's own cost on a live inspection (result checks with a
// specification and a volumetric comparison) over a bare relayed call with
// the same plugin, and the computed joint sweep at its sample cap.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_result_checks.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "common/json_util.h"
#include "platform/net.h"

namespace tesvo {
namespace {

// The bare and handler benchmarks each start a server in this process, connect a BenchPlugin to it
// over loopback and time calls answered by that plugin's thread; the other two open no connection.
// This token goes both to setRelayToken() and into the plugin's registration, so the two sides
// must keep using the same value.
const std::string kToken(64, 'f');

// What a FreeCAD module answers to an inspection: a model of a few bodies.
json inspectionAnswer() {
  json bodies = json::array();
  // The volumes run from 1000 to 1007 and add up to 8028, close to the 8000 in inspectionArgs(),
  // while the box (40 x 30 x 20) and the single hole match the specification there.
  for (int i = 0; i < 8; ++i) {
    bodies.push_back(json{{"name", "Body" + std::to_string(i)}, {"volume_mm3", 1000.0 + i}, {"watertight", true}});
  }
  return json{{"ok", true},
              {"document_path", "/work/part.FCStd"},
              {"bodies", bodies},
              {"bounding_box",
               {{"x_min", 0.0}, {"y_min", 0.0}, {"z_min", 0.0}, {"x_max", 40.0}, {"y_max", 30.0}, {"z_max", 20.0}}},
              {"holes", json::array({json{{"name", "Bore"}, {"diameter_mm", 5.2}}})},
              {"parameters", {{"wall_thickness_mm", 2.0}}}};
}

// A FreeCAD module on a line session that answers every call at once.
class BenchPlugin {
 public:
  explicit BenchPlugin(int port) {
    std::string error;
    sock_ = platform::connectTcp("127.0.0.1", port, 5000, error);
    // Sends each small line at once; otherwise the wait to fill packets could show up in the
    // measured round trip.
    platform::setNoDelay(sock_);
    send({{"id", "reg"}, {"method", "plugin/register"}, {"params", {{"app", "freecad"}, {"token", kToken}}}});
    // The registration's reply is read here, before the thread starts, so serve() sees only calls
    // and buf_ is never used by two threads at once.
    receive();
    thread_ = std::thread([this] { serve(); });
  }
  ~BenchPlugin() {
    // The shutdown must come before the join: it ends the receive() that serve() is waiting in,
    // and without it the join could block forever.
    platform::shutdownBoth(sock_);
    thread_.join();
  }

 private:
  void serve() {
    // Built once, so the plugin adds little more than serialization to each timed call.
    const json answer = inspectionAnswer();
    while (auto message = receive()) {
      send({{"jsonrpc", "2.0"}, {"id", (*message)["id"]}, {"result", answer}});
    }
  }
  void send(const json& message) { platform::sendAll(sock_, message.dump() + "\n"); }
  std::optional<json> receive() {
    while (true) {
      // TCP keeps no message borders: one read may bring half a line or several. Bytes after the
      // newline stay in buf_ for the next call, which looks there before it reads the socket.
      if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return parseJson(line);
      }
      char tmp[65536];
      std::size_t n = 0;
      if (platform::recvSome(sock_, tmp, sizeof tmp, -1, n) != platform::IoStatus::Ok || n == 0) return std::nullopt;
      buf_.append(tmp, n);
    }
  }

  platform::Socket sock_;
  std::string buf_;
  std::thread thread_;
};

const json& inspectionArgs() {
  // Built on first use and then shared, so making the arguments is not part of each iteration.
  static const json args{
      {"document_path", "/work/part.FCStd"},
      {"compare_previous", true},
      {"spec", {{"expected_bbox_mm", {40, 30, 20}}, {"expected_volume_mm3", 8000}, {"expected_holes_count", 1}}}};
  return args;
}

void runInspection(benchmark::State& state, bool throughHandler) {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  // Port 0 lets the system choose a free port; pluginPort() gives the real one, so it is asked for
  // after start().
  options.rpc_port = 0;
  options.plugin_port = 0;
  EdaRpcServer server(options);
  auto documents = std::make_shared<FreecadDocumentStore>();
  server.setToolHandler("freecad", freecadToolHandler(documents));
  server.setRelayToken(kToken);
  server.start();
  // Stored twice before the loop, so that the comparison requested by compare_previous has earlier
  // data from the first iteration on.
  documents->store("/work/part.FCStd", inspectionAnswer(), freecadStoreLimits(options));
  documents->store("/work/part.FCStd", inspectionAnswer(), freecadStoreLimits(options));
  {
    // The inner scope destroys the plugin, and so joins its thread, while the server and the
    // documents still exist.
    BenchPlugin plugin(server.pluginPort());
    while (!server.isPluginConnected("freecad")) std::this_thread::yield();
    for (auto _ : state) {
      json result;
      if (throughHandler) {
        result = handleFreeCadTool(server, *documents, "freecad_inspect_document", inspectionArgs());
        // This block comes from the result checks; an answer without it did not go through the
        // path to be measured, so the run is reported as an error.
        if (!result.contains("spec_validation")) state.SkipWithError("no live answer");
      } else {
        std::string error;
        if (!server.callPluginTool("freecad", "freecad_inspect_document", inspectionArgs(), result, error, 30000)) {
          state.SkipWithError(error.c_str());
        }
      }
      benchmark::DoNotOptimize(result);
    }
    server.stop();
  }
}

void BM_BareRelayedInspection(benchmark::State& state) { runInspection(state, false); }
void BM_HandlerLiveInspection(benchmark::State& state) { runInspection(state, true); }

// What the handler adds to the relayed call, without the round trip: the
// connected check, the baseline's copy and the result checks (and the
// removal of the two blocks again, so a little more than the handler does).
void BM_HandlerOwnWorkOnly(benchmark::State& state) {
  EdaRpcServer server(EdaServerOptions{});
  FreecadDocumentStore documents;
  documents.store("/work/part.FCStd", inspectionAnswer(), freecadStoreLimits(EdaServerOptions{}));
  documents.store("/work/part.FCStd", inspectionAnswer(), freecadStoreLimits(EdaServerOptions{}));
  json result = inspectionAnswer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(server.isPluginConnected("freecad"));
    const std::optional<json> previous = documents.previousBaseline("/work/part.FCStd");
    annotateFreeCadResult(result, inspectionArgs(), previous ? &*previous : nullptr);
    benchmark::DoNotOptimize(result);
    // The same result is annotated again in the next iteration, so both blocks are removed to
    // start each one from the plain answer.
    result.erase("spec_validation");
    result.erase("volumetric_diff");
  }
}

void BM_ComputedSweepAtCap(benchmark::State& state) {
  // 4999.5 / 0.5 makes 9999 steps, or 10000 angles with both ends counted. The check in the loop
  // reports an error if the sweep no longer lands exactly on kMaxSweepSamples.
  const json args{
      {"min_deg", 0.0}, {"max_deg", 4999.5}, {"step_deg", 0.5}, {"obstacle_box", {{"x_mm", 30}, {"y_mm", 30}}}};
  for (auto _ : state) {
    json result = computeAssembleJoint(args);
    if (result["swept_angles_count"] != kMaxSweepSamples) state.SkipWithError("not at the cap");
    benchmark::DoNotOptimize(result);
  }
}

// Real time is needed because much of a relayed call runs on other threads, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_BareRelayedInspection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerLiveInspection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerOwnWorkOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputedSweepAtCap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
