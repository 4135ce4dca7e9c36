/*
 * Gives widget tests one application object, a way to wait on the event loop, and fake peers for
 * the status, plugin and update traffic. The status server answers from a thread of its own while
 * the test thread runs Qt events, so what both sides change is atomic or behind a mutex. The
 * update site hands its one scripted transport to the controllers it makes, so an answer published
 * later also reaches a controller that already exists. testApp() has to be called before a widget
 * is created, and objects made here must outlive the windows and controllers that use them.
 */
#pragma once

// Shared pieces of the tray window tests: one QApplication for the process
// (offscreen unless a display platform was chosen), a loopback status server
// that answers every request with a canned /api/status body, and a fake
// companion plugin that registers through the real relay.

#include <QApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "common/sha256.h"
#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "platform/net.h"
#include "selfupdate/controller.h"
#include "selfupdate/fake_transport.h"

namespace tesvo::testing_support {

// The application is created on the first call and never deleted, so it cannot be torn down at
// exit ahead of other static objects that still need it.
inline QApplication& testApp() {
  static QApplication* app = [] {
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before that. A value that is already present wins, which is how the X server tests get
    // xcb.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both need
    // static storage.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    // Otherwise closing the last window would end a running event loop by itself, and a test could
    // not tell that from a quit the program asked for.
    QApplication::setQuitOnLastWindowClosed(false);
    return created;
  }();
  return *app;
}

// Runs the event loop until done() holds; false once timeoutMs passed.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  // The condition is tested before the deadline, so one that holds already returns true even with
  // a timeout of 0.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents() returns at once when nothing is pending. The sleep keeps the loop from using
    // a full core and leaves time to worker threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Serves `body` as the answer to every request until destroyed.
class StatusFixtureServer {
 public:
  // Port 0 lets the system choose a free port, which is then read back for port(). The thread
  // starts last, when listener and port are set. Clients may connect as soon as the constructor
  // returns, because the listener already queues them.
  explicit StatusFixtureServer(std::string body) : body_(std::move(body)) {
    std::string error;
    listener_ = platform::listenTcp("127.0.0.1", 0, 8, error);
    port_ = platform::localPort(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is raised before the listener is shut down, so a thread woken from its wait finds it
  // set; it also releases a held answer. The join keeps the members alive until the thread has
  // finished with them.
  ~StatusFixtureServer() {
    stop_ = true;
    platform::shutdownBoth(listener_);
    thread_.join();
  }
  StatusFixtureServer(const StatusFixtureServer&) = delete;
  StatusFixtureServer& operator=(const StatusFixtureServer&) = delete;

  int port() const { return port_; }
  // The body is copied for each answer after any hold ends, so a request that is being held still
  // gets the text set meanwhile.
  void setBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
  }
  // Counts requests that have come past the hold, so a held one shows up in connections() but not
  // yet here.
  int requests() const { return requests_.load(); }
  // Connections accepted so far, answered or not.
  int connections() const { return connections_.load(); }
  // While held, requests are read but not answered.
  void hold(bool held) { hold_.store(held); }

 private:
  // Clients are served one after another. While one is held or slow to send its request, further
  // ones wait in the listener's queue and are not counted.
  void serve() {
    while (!stop_) {
      platform::Socket client;
      platform::PeerAddress peer;
      // The 200 ms limit brings the loop back to look at stop_ regularly. A plain timeout goes
      // round again; a closed or failing listener ends the thread.
      const platform::IoStatus accepted = platform::acceptClient(listener_, 200, client, peer);
      if (accepted == platform::IoStatus::Closed || accepted == platform::IoStatus::Error) return;
      if (accepted != platform::IoStatus::Ok) continue;
      ++connections_;
      std::string request;
      char buffer[4096];
      // The blank line ending the headers may be split over two reads, so the search runs over all
      // the text gathered so far. A request body is not waited for. If the client stalls for two
      // seconds or closes early, the loop ends and an answer is sent all the same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = 0;
        if (platform::recvSome(client, buffer, sizeof buffer, 2000, n) != platform::IoStatus::Ok || n == 0) break;
        request.append(buffer, n);
      }
      // Held answers wait here, polled, until released or the server goes.
      while (hold_.load() && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::string body;
      {
        // Only the copy is made under the lock, so a slow client cannot block setBody() during the
        // send.
        std::lock_guard<std::mutex> lock(mutex_);
        body = body_;
      }
      // Counted before sending, so a test that has seen the answer also finds it in requests().
      ++requests_;
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      platform::sendAll(client, response, 2000);
    }
  }

  // Guards body_ alone; the counters and flags below are atomic.
  std::mutex mutex_;
  std::string body_;
  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> hold_{false};
  std::thread thread_;
};

// A status body with every section in use.
inline std::string fixtureBody(const std::string& modelName = "Gemini 3 Pro (High)") {
  json body = {
      {"last_updated_epoch", 1800000000},
      {"antigravity",
       {{"is_running", true},
        {"plan_tier", "Google AI Pro"},
        {"available_credits", json::array({{{"credit_amount", 1200}, {"minimum_credit_amount_for_usage", 25}}})},
        {"available_prompt_credits", 300},
        {"available_flow_credits", 40},
        {"monthly_prompt_credits", 1500},
        {"monthly_flow_credits", 999},
        {"quota_groups", json::array({{{"display_name", "Gemini Models"},
                                       {"description", "Shared capacity"},
                                       {"buckets", json::array({{{"display_name", "Requests"},
                                                                 {"window", "5h"},
                                                                 {"remaining_fraction", 0.2},
                                                                 {"reset_time_remaining_seconds", 3600}},
                                                                {{"display_name", "Tokens"},
                                                                 {"window", "weekly"},
                                                                 {"remaining_fraction", 0.5},
                                                                 {"reset_time_remaining_seconds", 0}},
                                                                {{"display_name", "Burst"},
                                                                 {"window", ""},
                                                                 {"remaining_fraction", 1.0},
                                                                 {"reset_time_remaining_seconds", 0}}})}}})},
        {"models",
         json::array({{{"model_name", modelName}, {"remaining_fraction", 0.2}, {"reset_time_remaining_seconds", 61}},
                      {{"model_name", "Claude Sonnet 4.5"},
                       {"remaining_fraction", 0.5},
                       {"reset_time_remaining_seconds", 0}}})}}},
      {"cursor",
       {{"is_authenticated", true},
        {"plan_tier", "Pro+"},
        {"usage_mode", "requests"},
        {"fast_requests_used", 450},
        {"fast_requests_limit", 500},
        {"total_spend_usd", 12.5},
        {"on_demand_spend", 3.456},
        {"cycle_reset_iso", "2026-03-05T10:00:00Z"}}},
      {"claude",
       {{"enabled", true},
        {"accounts", json::array({{{"name", "work"},
                                   {"tier", "max"},
                                   {"last_5h", {{"total_tokens", 123456789}, {"est_cost_usd", 1.5}}},
                                   {"cycle_configured", true},
                                   {"cycle", {{"est_cost_usd", 120}}},
                                   {"spend_limit_usd", 100},
                                   {"est_pct_of_limit", 120}}})}}},
  };
  return body.dump();
}

// A companion plugin registered on the server's relay port as `app`.
inline std::unique_ptr<PluginClient> registerFakePlugin(EdaRpcServer& server, const std::string& app,
                                                        const std::string& document) {
  // Returns null when the connection fails or the server answers without a result. The token is
  // read from the server at the time of the call, so a test that sets one must do so before
  // registering.
  auto client = std::make_unique<PluginClient>(server.pluginPort(), PluginClient::Kind::Line);
  if (!client->ok()) return nullptr;
  client->send(json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "plugin/register"},
      {"params", {{"app", app}, {"version", "1.0"}, {"active_document", document}, {"token", server.relayToken()}}}});
  // Waiting for the reply means the server has dealt with the registration when this function
  // returns.
  auto reply = client->receive();
  if (!reply || !reply->contains("result")) return nullptr;
  return client;
}

// Update controllers that reach a table of answers instead of the release
// site, stage below a scratch folder and install without starting anything.
class FakeUpdateSite {
 public:
  // The transport finds answers by full URL, so this has to equal the manifestUrl set in
  // controller() followed by version.json. The next one is likewise the catalog's relative
  // packageUrl resolved against that folder.
  static constexpr const char* kCatalogUrl = "https://updates.example/software/version.json";
  static constexpr const char* kPackageUrl = "https://updates.example/software/pkg/tesvo-setup.sh";

  // Controllers share the transport, and its replies point at the hold flags of this object. The
  // site must therefore outlive every controller it returns.
  std::unique_ptr<selfupdate::SelfUpdateController> controller() const {
    UpdaterConfig config;
    config.applicationId = "com.ulbrik.tesvo";
    config.currentVersion = "1.3.3";
    // The code is the version in digits: 1 * 10000 + 3 * 100 + 3. Releases published by tests are
    // numbered the same way, such as 10400 for 1.4.0.
    config.currentVersionCode = 10303;
    config.manifestUrl = "https://updates.example/software/";
    selfupdate::InstallerOptions options;
    options.executablePath = dir_.file("tesvo");
    options.skipLaunch = true;
    return std::make_unique<selfupdate::SelfUpdateController>(config, options, dir_.file("staging"), transport_);
  }
  // The catalog names release `version` with `code`; its package is `package`
  // (digest and size in the catalog unless size is given).
  void publish(const std::string& version, std::int64_t code, const std::string& package, const std::string& notes = "",
               std::int64_t size = -2) {
    // -2 stands for "not given", which leaves -1 free to be listed as it is. A package of 5000
    // bytes lists 5000 by default; with size 10 the catalog says 10 while the transfer below still
    // announces 5000.
    const std::int64_t listed = size == -2 ? static_cast<std::int64_t>(package.size()) : size;
    selfupdate::testing::FakeTransport::Reply catalog;
    // The pieces go into the JSON text unescaped, so version and notes must not hold quotes,
    // backslashes or raw line breaks. An escape such as \n has to be passed already escaped.
    catalog.body = "{\"applicationId\":\"com.ulbrik.tesvo\",\"versionName\":\"" + version +
                   "\",\"versionCode\":" + std::to_string(code) +
                   ",\"packageUrl\":\"pkg/tesvo-setup.sh\",\"sha256\":\"" + tesvo::sha256Hex(package) +
                   "\",\"sizeBytes\":" + std::to_string(listed) + ",\"releaseNotes\":\"" + notes + "\"}";
    // The reply keeps the address of the flag, not its value, so a test can set or clear the hold
    // after publishing.
    catalog.holdUntil = &holdCatalog;
    transport_->set(kCatalogUrl, catalog);
    selfupdate::testing::FakeTransport::Reply body;
    body.body = package;
    body.chunkBytes = 1024;
    body.contentLength = static_cast<std::int64_t>(package.size());
    body.holdUntil = &holdPackage;
    transport_->set(kPackageUrl, body);
  }
  // A catalog that is no catalog: every check fails (after holdCatalog).
  void breakCatalog() {
    selfupdate::testing::FakeTransport::Reply r;
    r.body = "<html>maintenance</html>";
    r.holdUntil = &holdCatalog;
    transport_->set(kCatalogUrl, r);
  }
  std::size_t catalogRequests() const {
    std::size_t n = 0;
    // The transport records package requests too, so only those for the catalog are counted. The
    // comparison is by content, as one side is a std::string.
    for (const std::string& url : transport_->requests()) n += url == kCatalogUrl ? 1 : 0;
    return n;
  }

  // While set, the catalog or the package transfer waits (a cancel ends it).
  std::atomic<bool> holdCatalog{false};
  std::atomic<bool> holdPackage{false};

 private:
  tesvo::testing::TempDir dir_;
  std::shared_ptr<selfupdate::testing::FakeTransport> transport_ =
      std::make_shared<selfupdate::testing::FakeTransport>();
};

}  // namespace tesvo::testing_support
