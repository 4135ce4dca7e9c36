// Tray window refresh costs on the offscreen platform:
//   BM_RefreshBridgeStatus/0  the 2-second refresh with unchanged statistics
//   BM_RefreshBridgeStatus/1  the same with one new call each time (lists rebuilt)
//   BM_RebuildFootprint       10 000 rebuilds; QObject count and RSS before/after
//   BM_RenderQuotaStatus      10 groups x 5 buckets, 40 models, 5 accounts
//   BM_QuotaFetchStall        one quota refresh against a server that never answers
//   BM_UpdateDownloadHeartbeat a 256 MiB update download from a loopback HTTPS
//                             server, window and dialog shown: largest gap of a
//                             10 ms GUI timer while every progress state is drawn
//   BM_UpdateCancelStalled    Cancel during a download whose server went silent:
//                             time until the window shows the state after it
//   BM_ApplyStallBlackholedGateway "Apply & Save Settings" asking for a gateway
//                             whose address answers no connection attempt
// Bounds: median under 5 ms (unchanged) and 20 ms (rebuilt), quota render under
// 50 ms, flat QObject count and RSS; heartbeat gap under 100 ms; the state
// after Cancel within 1 s.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "bridge/server/rpc_server.h"
#include "common/sha256.h"
#include "selfupdate/controller.h"
#include "selfupdate/https_test_server.h"
#include "platform/net.h"
#include "ui/tray_window.h"

namespace tesvo {
namespace {

// The application object is built on the first call and never deleted, so it lives until the
// process ends. Each benchmark calls this before it makes a window, because Qt widgets need an
// existing QApplication. The platform variable is set before the constructor runs, since Qt reads
// it there.
QApplication& app() {
  static QApplication* instance = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and the argv pointers for its whole life, so these
    // are static rather than locals of the lambda.
    static int argc = 1;
    static char name[] = "ui_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// Port 0 leaves the choice of a free port to the kernel, so runs don't collide with a bridge
// already in use. Only BM_ApplyStallBlackholedGateway calls start(); the other benchmarks use the
// server as a holder of statistics.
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
    // With port 0 the kernel picks the port, and localPort() reads back which one it was. The
    // listener must stay open while a client is being measured, or connections would be refused at
    // once instead of hanging.
    listener = platform::listenTcp("127.0.0.1", 0, 16, error);
    port = platform::localPort(listener);
  }
};

// A closed port: fetches fail at once, so the window builds fast.
int deadPort() {
  std::string error;
  // Binding finds a port that was free a moment ago. The probe goes out of scope on return, after
  // the port number has been read from it.
  platform::Socket probe = platform::listenTcp("127.0.0.1", 0, 1, error);
  return platform::localPort(probe);
}

// Records two layers of calls. The first gives each of the functions one to three calls (i % 3 +
// 1), spread over four components, with every seventh one failed. With 200 functions that is 67 +
// 134 + 198 = 399 calls, and 50 recent ones bring the total to 449.
void fillStatistics(EdaRpcServer& server, int functions, int recent, std::int64_t epoch) {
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
    for (int k = 0; k <= i % 3; ++k) server.recordCall(call);
  }
  // These calls share one time, 5 seconds before epoch, which is later than the whole first layer
  // for up to 295 functions. Some names, such as kicad_tool_1, occur in both layers, so those
  // calls add to a function already seen.
  for (int i = 0; i < recent; ++i) {
    CallRecord call;
    call.component = "kicad";
    call.toolName = "kicad_tool_" + std::to_string(i);
    call.functionName = call.toolName;
    call.success = true;
    call.durationMs = 3;
    call.epoch = epoch - 5;
    server.recordCall(call);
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
  // The first refresh after filling has new data to draw. Doing it here keeps that cost out of the
  // timed loop, so argument 0 measures a refresh in which nothing changed.
  window.refreshBridgeStatus();
  std::int64_t extra = 0;
  for (auto _ : state) {
    // The new call is recorded with the clock paused, so only the refresh it causes is timed. Its
    // epoch grows by one second per iteration, which makes each call newer than the last.
    if (rebuild) {
      state.PauseTiming();
      CallRecord call;
      call.component = "kicad";
      call.toolName = "kicad_tool_0";
      call.functionName = call.toolName;
      call.success = true;
      call.epoch = now + ++extra;
      server.recordCall(call);
      state.ResumeTiming();
    }
    window.refreshBridgeStatus();
  }
}
// Five repetitions supply the median that the bounds are stated for; the single runs are left out
// of the report.
BENCHMARK(BM_RefreshBridgeStatus)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The second field of statm is the number of resident pages, counted here as 4 KiB each: 25000
// pages give 100000 KiB. The result is 0 when the file can't be opened or parsed.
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
  // One snapshot serves every render below, so growth in objects or memory can't come from growing
  // statistics.
  const BridgeStatsSnapshot snapshot = server.snapshotStats();
  for (int i = 0; i < 100; ++i) window.renderBridgeTelemetry(snapshot, true);  // warm caches
  // The baseline is taken after the warm-up renders. findChildren() searches the whole tree under
  // the window, so a widget left behind by a rebuild at any depth raises the count afterwards.
  const auto objectsBefore = window.findChildren<QObject*>().size();
  const long rssBefore = rssKiB();
  for (auto _ : state) {
    // The benchmark runs a single iteration, so the reported time covers all 10 000 renders, not
    // one.
    for (int i = 0; i < 10000; ++i) window.renderBridgeTelemetry(snapshot, true);
  }
  state.counters["qobjects_before"] = static_cast<double>(objectsBefore);
  state.counters["qobjects_after"] = static_cast<double>(window.findChildren<QObject*>().size());
  state.counters["rss_kib_before"] = static_cast<double>(rssBefore);
  state.counters["rss_kib_after"] = static_cast<double>(rssKiB());
}
BENCHMARK(BM_RebuildFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

// Values are spread so that bars and labels differ: buckets run from 0 to 49 percent (bucket 4 of
// group 9 is 10 * 4 + 9), models from 0 to 97.5, and accounts from 0 to 80 percent of their limit.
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
  // The status is built once beforehand and passed in directly, so the time is that of drawing,
  // with no fetch in it.
  for (auto _ : state) window.renderQuotaStatus(status);
}
BENCHMARK(BM_RenderQuotaStatus)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_QuotaFetchStall(benchmark::State& state) {
  app();
  EdaRpcServer server(loopback());
  // Declared before the window so that it is destroyed after it; the port stays open for as long
  // as the window may use it.
  SilentServer silent;
  EdaBridgeSettings settings;
  settings.tesvo_web_port = silent.port;
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-bench/settings.json");  // stalls once here as well
  for (auto _ : state) {
    window.refreshQuotaStatus(false);
    benchmark::DoNotOptimize(window.quotaStatus().ok);
  }
}
// The count is fixed because each iteration waits for a fetch to give up, which would make a count
// chosen by the library slow to settle.
BENCHMARK(BM_QuotaFetchStall)->Iterations(2)->Unit(benchmark::kMillisecond);

// ---- self-update on the GUI thread ------------------------------------------

// A loopback HTTPS release site with a throwaway certificate authority.
struct UpdateSite {
  tesvo::testing::TempDir root;
  tesvo::testing::TempDir scratch;
  selfupdate::testing::TestCertificates certs;
  // The initializer reads root and takes the address of certs, so both must stay declared above
  // the server. Members are destroyed in reverse order, so the server goes first.
  selfupdate::testing::TestServer server{root.path().string(), &certs};

  // Writes the manifest that controller() points at through the /file/ route, so it must run
  // before an UpdateWindow is made. Version code 10400 is above the 10303 configured there, which
  // makes this release an update. Size and digest are promises about the package, and the caller
  // must supply ones that suit its route.
  void publish(const std::string& packagePath, std::int64_t size, const std::string& sha256) {
    root.write("software/version.json",
               "{\"applicationId\":\"com.ulbrik.tesvo\",\"versionName\":\"1.4.0\",\"versionCode\":10400,"
               "\"packageUrl\":\"" +
                   server.url(packagePath) + "\",\"sha256\":\"" + sha256 + "\",\"sizeBytes\":" + std::to_string(size) +
                   "}");
  }
  // The transport gets the throwaway authority's certificate file, without which the loopback
  // server's certificate would have no trusted issuer. Executable and staging paths lie in scratch
  // and the launch is skipped, so the installed program isn't touched.
  std::unique_ptr<selfupdate::SelfUpdateController> controller() {
    UpdaterConfig config;
    config.applicationId = "com.ulbrik.tesvo";
    config.currentVersion = "1.3.3";
    config.currentVersionCode = 10303;
    config.manifestUrl = server.url("/file/software/");
    selfupdate::InstallerOptions options;
    options.executablePath = scratch.file("tesvo");
    options.skipLaunch = true;
    return std::make_unique<selfupdate::SelfUpdateController>(config, options, scratch.file("staging"),
                                                              selfupdate::makeHttpTransportWithCaFile(certs.caFile()));
  }
};

// The digest of what the test server's /bytes route sends.
std::string servedBytesDigest(std::size_t size) {
  std::string block(65536, '\0');
  // The pattern i % 251 restarts at each 64 KiB block: the last byte of a block is 65535 % 251 =
  // 24 and the next is 0 again. The digest matches only if the server restarts its pattern at the
  // same places.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  Sha256 digest;
  while (size > 0) {
    // The last piece is shorter when size isn't a multiple of the block; 256 MiB is exactly 4096
    // blocks. Hashing block by block avoids holding the whole package in memory.
    const std::size_t piece = std::min(size, block.size());
    digest.update(block.data(), piece);
    size -= piece;
  }
  return digest.hexDigest();
}

// Runs the event loop until done() holds or timeoutMs passed.
bool runUntil(const std::function<bool()>& done, int timeoutMs) {
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || clock.elapsed() > timeoutMs) loop.quit();
  });
  poll.start(5);
  // A condition that already holds returns without entering the loop. Otherwise the 5 ms timer
  // tests it while other events are handled, and the final test decides the result, so a timeout
  // normally gives false. done() runs many times and must have no side effects.
  if (!done()) loop.exec();
  return done();
}

// A window with both update views shown, checked against the site, the
// release found.
struct UpdateWindow {
  std::unique_ptr<EdaTrayWindow> window;
  // Not owned: the window takes ownership in the constructor, so this pointer is copied before the
  // move and is valid only while the window keeps the controller.
  selfupdate::SelfUpdateController* controller = nullptr;

  explicit UpdateWindow(UpdateSite& site) {
    EdaBridgeSettings settings;
    // Automatic checks are off, so the one check comes from the calls below. The benchmarks start
    // none themselves and only wait for UpdateAvailable.
    settings.auto_check_updates = false;
    settings.tesvo_host = "127.0.0.1";
    settings.tesvo_web_port = deadPort();
    window = std::make_unique<EdaTrayWindow>(nullptr, settings, site.scratch.file("settings.json"));
    auto owned = site.controller();
    controller = owned.get();
    window->setSelfUpdateController(std::move(owned));
    window->showAiQuotasTab();
    window->openSelfUpdateDialog(true);
  }
  selfupdate::UpdatePhase phase() const { return window->updateState().phase; }
};

// The download and a 10 ms timer share the GUI thread's event loop, so anything that blocks the
// thread delays the next tick. Ticks at 10, 20 and 150 ms give a largest gap of 130 ms. The worst
// gap over all iterations is reported.
void BM_UpdateDownloadHeartbeat(benchmark::State& state) {
  app();
  const std::size_t size = std::size_t{256} << 20;
  UpdateSite site;
  site.publish("/bytes?n=" + std::to_string(size), static_cast<std::int64_t>(size), servedBytesDigest(size));
  UpdateWindow w(site);
  if (!runUntil([&] { return w.phase() == selfupdate::UpdatePhase::UpdateAvailable; }, 30000)) {
    state.SkipWithError(("check failed: " + w.window->updateState().message).c_str());
    return;
  }
  double worstGap = 0;
  // Read after the update check, so the memory of the window and dialog isn't counted as growth of
  // the download.
  const long rssBefore = rssKiB();
  long rssPeak = rssBefore;
  for (auto _ : state) {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 maxGap = 0;
    QTimer heartbeat;
    // Qt's default coarse timers may shift their ticks to save wakeups, which would blur the gaps
    // measured here.
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      maxGap = std::max(maxGap, now - last);
      last = now;
      rssPeak = std::max(rssPeak, rssKiB());
    });
    clock.start();
    heartbeat.start(10);
    w.controller->downloadPackage(nullptr);
    const bool done = runUntil(
        [&] {
          return w.phase() == selfupdate::UpdatePhase::ReadyToInstall || w.phase() == selfupdate::UpdatePhase::Error;
        },
        300000);
    heartbeat.stop();
    if (!done || w.phase() != selfupdate::UpdatePhase::ReadyToInstall) {
      state.SkipWithError(("download failed: " + w.window->updateState().message).c_str());
      return;
    }
    worstGap = std::max(worstGap, static_cast<double>(maxGap));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["max_heartbeat_gap_ms"] = worstGap;
  // Resident growth sampled by the heartbeat: the package goes to disk, not memory.
  state.counters["rss_growth_MiB"] = static_cast<double>(rssPeak - rssBefore) / 1024.0;
}
// Wall time is used because the thread spends much of a download waiting, and the byte rate should
// follow elapsed time, not CPU time.
BENCHMARK(BM_UpdateDownloadHeartbeat)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The package never arrives whole within an iteration, so the manifest's digest of 64 letters is
// never compared with real data. Each iteration ends back in UpdateAvailable, from which the next
// one can start a download.
void BM_UpdateCancelStalled(benchmark::State& state) {
  app();
  UpdateSite site;
  // 100 bytes, then 30 s of silence before the last 100.
  site.publish("/stall?secs=30", 200, std::string(64, 'a'));
  UpdateWindow w(site);
  if (!runUntil([&] { return w.phase() == selfupdate::UpdatePhase::UpdateAvailable; }, 30000)) {
    state.SkipWithError(("check failed: " + w.window->updateState().message).c_str());
    return;
  }
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.controller->downloadPackage(nullptr);
    runUntil(
        [&] {
          const auto& st = w.window->updateState();
          return st.phase == selfupdate::UpdatePhase::Downloading && st.bytesReceived >= 100;
        },
        30000);
    // A condition that is never true turns runUntil() into a 300 ms pause in which the event loop
    // keeps running.
    runUntil([] { return false; }, 300);  // the server is silent by now
    state.ResumeTiming();
    QElapsedTimer clock;
    clock.start();
    w.controller->cancel();
    // The phase is polled every 5 ms, so the measured time can be late by about that much.
    if (!runUntil([&] { return w.phase() == selfupdate::UpdatePhase::UpdateAvailable; }, 30000)) {
      state.SkipWithError("no state after Cancel");
      return;
    }
    worst = std::max(worst, static_cast<double>(clock.elapsed()));
  }
  state.counters["worst_cancel_to_state_ms"] = worst;
}
BENCHMARK(BM_UpdateCancelStalled)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback port that answers no connection attempt: its listener never
// accepts, and once its backlog is full the kernel drops every further SYN.
struct BlackHole {
  platform::Socket listener;
  // Holds the client ends of the connections that fill the backlog, keeping them open as long as
  // the object lives.
  std::vector<platform::Socket> fillers;
  int port = 0;
  BlackHole() {
    std::string error;
    listener = platform::listenTcp("127.0.0.1", 0, 0, error);
    port = platform::localPort(listener);
    // Linux may still complete a connection with a backlog of 0, so connections are made until one
    // fails within its 200 ms limit. That failure shows the queue is full, and later attempts get
    // no answer either.
    for (int i = 0; i < 4; ++i) {
      platform::Socket s = platform::connectTcp("127.0.0.1", port, 200, error);
      if (!s.valid()) break;
      fillers.push_back(std::move(s));
    }
  }
};

// The web port is closed and fails at once, so a long wait in the apply step points to the gateway
// port. The window is declared after the server and the black hole, so it is destroyed before
// both.
void BM_ApplyStallBlackholedGateway(benchmark::State& state) {
  app();
  tesvo::testing::TempDir scratch;
  ::setenv("XDG_CONFIG_HOME", scratch.file("xdg").c_str(), 1);  // launch at login writes here
  EdaRpcServer server(loopback());
  std::string error;
  if (!server.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  BlackHole hole;
  EdaBridgeSettings settings;
  settings.auto_check_updates = false;
  settings.connection_mode = "gateway";
  settings.tesvo_host = "127.0.0.1";
  settings.tesvo_web_port = deadPort();
  settings.gateway_port = hole.port;
  EdaTrayWindow window(&server, settings, scratch.file("settings.json"));
  for (auto _ : state) {
    window.applyAndSaveSettings();
    benchmark::DoNotOptimize(server.gatewayConnected());
  }
  state.counters["gateway_connected"] = server.gatewayConnected() ? 1 : 0;
  server.stop();
}
BENCHMARK(BM_ApplyStallBlackholedGateway)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
