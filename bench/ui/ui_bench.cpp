// Tray window refresh costs on the offscreen platform:
//   BM_RefreshBridgeStatus/0  the 2-second refresh with unchanged statistics
//   BM_RefreshBridgeStatus/1  the same with one new call each time (lists rebuilt)
//   BM_RebuildFootprint       10 000 rebuilds; QObject count and RSS before/after
//   BM_RenderQuotaStatus      10 groups x 5 buckets, 40 models, 5 accounts
//   BM_QuotaFetchStall        one quota refresh against a server that never answers
// Bounds: median under 5 ms (unchanged) and 20 ms (rebuilt), quota render under
// 50 ms, flat QObject count and RSS.

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/server/rpc_server.h"
#include "platform/net.h"
#include "ui/tray_window.h"

namespace tesvo {
namespace {

QApplication& app() {
  static QApplication* instance = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

EdaServerOptions loopback() {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  return options;
}

// A port where a listener accepts connections (in the kernel) and never answers.
struct SilentServer {
  platform::Socket listener;
  int port = 0;
  SilentServer() {
    std::string error;
    listener = platform::listenTcp("127.0.0.1", 0, 16, error);
    port = platform::localPort(listener);
  }
};

// A closed port: fetches fail at once, so the window builds fast.
int deadPort() {
  std::string error;
  platform::Socket probe = platform::listenTcp("127.0.0.1", 0, 1, error);
  return platform::localPort(probe);
}

void fillStatistics(EdaRpcServer& server, int functions, int recent, std::int64_t epoch) {
  std::lock_guard<std::mutex> lock(server.statsMutex);
  const char* components[] = {"easyeda", "kicad", "freecad", "accelerators"};
  for (int i = 0; i < functions; ++i) {
    CallRecord call;
    call.component = components[i % 4];
    call.toolName = std::string(call.component) + "_tool_" + std::to_string(i);
    call.functionName = call.toolName;
    call.targetDocument = "/home/user/projects/board_" + std::to_string(i) + ".kicad_pcb";
    call.summary = "Executed " + call.toolName;
    call.success = i % 7 != 0;
    call.durationMs = 5 + i % 40;
    call.epoch = epoch - 300 + i;
    for (int k = 0; k <= i % 3; ++k) server.stats.record(call);
  }
  for (int i = 0; i < recent; ++i) {
    CallRecord call;
    call.component = "kicad";
    call.toolName = "kicad_tool_" + std::to_string(i);
    call.functionName = call.toolName;
    call.success = true;
    call.durationMs = 3;
    call.epoch = epoch - 5;
    server.stats.record(call);
  }
}

void BM_RefreshBridgeStatus(benchmark::State& state) {
  app();
  const bool rebuild = state.range(0) != 0;
  EdaRpcServer server(loopback());
  EdaBridgeSettings settings;
  settings.tesvo_web_port = deadPort();
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-bench/settings.json");
  const std::int64_t now = std::time(nullptr);
  fillStatistics(server, 200, 50, now);
  window.refreshBridgeStatus();
  std::int64_t extra = 0;
  for (auto _ : state) {
    if (rebuild) {
      state.PauseTiming();
      CallRecord call;
      call.component = "kicad";
      call.toolName = "kicad_tool_0";
      call.functionName = call.toolName;
      call.success = true;
      call.epoch = now + ++extra;
      {
        std::lock_guard<std::mutex> lock(server.statsMutex);
        server.stats.record(call);
      }
      state.ResumeTiming();
    }
    window.refreshBridgeStatus();
  }
}
BENCHMARK(BM_RefreshBridgeStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

long rssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

void BM_RebuildFootprint(benchmark::State& state) {
  app();
  EdaRpcServer server(loopback());
  EdaBridgeSettings settings;
  settings.tesvo_web_port = deadPort();
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-bench/settings.json");
  const std::int64_t now = std::time(nullptr);
  fillStatistics(server, 200, 50, now);
  const BridgeStatsSnapshot snapshot = server.snapshotStats();
  for (int i = 0; i < 100; ++i) window.renderBridgeTelemetry(snapshot, true);  // warm caches
  const auto objectsBefore = window.findChildren<QObject*>().size();
  const long rssBefore = rssKiB();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) window.renderBridgeTelemetry(snapshot, true);
  }
  state.counters["qobjects_before"] = static_cast<double>(objectsBefore);
  state.counters["qobjects_after"] = static_cast<double>(window.findChildren<QObject*>().size());
  state.counters["rss_kib_before"] = static_cast<double>(rssBefore);
  state.counters["rss_kib_after"] = static_cast<double>(rssKiB());
}
BENCHMARK(BM_RebuildFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

QuotaStatus bigQuotaStatus() {
  QuotaStatus status;
  status.ok = true;
  status.antigravity.is_running = true;
  for (int g = 0; g < 10; ++g) {
    QuotaGroup group;
    group.display_name = "Group " + std::to_string(g);
    group.description = "Shared capacity. Refresh in 3 days.";
    for (int b = 0; b < 5; ++b) {
      QuotaBucket bucket;
      bucket.display_name = "Bucket " + std::to_string(b);
      bucket.window = b % 2 ? "weekly" : "5h";
      bucket.remaining_percent = 10.0 * b + g;
      bucket.reset_time_remaining_seconds = 3600 * (b + 1);
      group.buckets.push_back(bucket);
    }
    status.antigravity.quota_groups.push_back(group);
  }
  for (int m = 0; m < 40; ++m) {
    ModelQuota model;
    model.name = (m % 2 ? "Gemini 3 Pro (High " : "Claude Sonnet (T") + std::to_string(m) + ")";
    model.remaining_percent = m * 2.5;
    model.reset_time_remaining_seconds = 60 * m;
    status.antigravity.models.push_back(model);
  }
  status.cursor.is_authenticated = true;
  status.cursor.fast_requests_limit = 500;
  status.cursor.fast_requests_used = 321;
  status.claude.enabled = true;
  for (int a = 0; a < 5; ++a) {
    ClaudeAccountUsage account;
    account.name = "account " + std::to_string(a);
    account.cycle_configured = true;
    account.spend_limit_usd = 100;
    account.est_pct_of_limit = 20.0 * a;
    status.claude.accounts.push_back(account);
  }
  return status;
}

void BM_RenderQuotaStatus(benchmark::State& state) {
  app();
  EdaRpcServer server(loopback());
  EdaBridgeSettings settings;
  settings.tesvo_web_port = deadPort();
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-bench/settings.json");
  const QuotaStatus status = bigQuotaStatus();
  for (auto _ : state) window.renderQuotaStatus(status);
}
BENCHMARK(BM_RenderQuotaStatus)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_QuotaFetchStall(benchmark::State& state) {
  app();
  EdaRpcServer server(loopback());
  SilentServer silent;
  EdaBridgeSettings settings;
  settings.tesvo_web_port = silent.port;
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-bench/settings.json");  // stalls once here as well
  for (auto _ : state) {
    window.refreshQuotaStatus(false);
    benchmark::DoNotOptimize(window.quotaStatus().ok);
  }
}
BENCHMARK(BM_QuotaFetchStall)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
