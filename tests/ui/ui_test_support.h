#pragma once

// Shared pieces of the tray window tests: one QApplication for the process
// (offscreen unless a display platform was chosen), a loopback status server
// that answers every request with a canned /api/status body, and a fake
// companion plugin that registers through the real relay.

#include <QApplication>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "platform/net.h"

namespace tesvo::testing_support {

inline QApplication& testApp() {
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return created;
  }();
  return *app;
}

// Serves `body` as the answer to every request until destroyed.
class StatusFixtureServer {
 public:
  explicit StatusFixtureServer(std::string body) : body_(std::move(body)) {
    std::string error;
    listener_ = platform::listenTcp("127.0.0.1", 0, 8, error);
    port_ = platform::localPort(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StatusFixtureServer() {
    stop_ = true;
    platform::shutdownBoth(listener_);
    thread_.join();
  }
  StatusFixtureServer(const StatusFixtureServer&) = delete;
  StatusFixtureServer& operator=(const StatusFixtureServer&) = delete;

  int port() const { return port_; }
  void setBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      platform::Socket client;
      platform::PeerAddress peer;
      const platform::IoStatus accepted = platform::acceptClient(listener_, 200, client, peer);
      if (accepted == platform::IoStatus::Closed || accepted == platform::IoStatus::Error) return;
      if (accepted != platform::IoStatus::Ok) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = 0;
        if (platform::recvSome(client, buffer, sizeof buffer, 2000, n) != platform::IoStatus::Ok || n == 0) break;
        request.append(buffer, n);
      }
      std::string body;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        body = body_;
      }
      ++requests_;
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      platform::sendAll(client, response, 2000);
    }
  }

  std::mutex mutex_;
  std::string body_;
  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A companion plugin registered on the server's relay port as `app`.
inline std::unique_ptr<PluginClient> registerFakePlugin(EdaRpcServer& server, const std::string& app,
                                                        const std::string& document) {
  auto client = std::make_unique<PluginClient>(server.pluginPort(), PluginClient::Kind::Line);
  if (!client->ok()) return nullptr;
  client->send(json{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "plugin/register"},
                    {"params", {{"app", app}, {"version", "1.0"}, {"active_document", document},
                                {"token", server.relayToken()}}}});
  auto reply = client->receive();
  if (!reply || !reply->contains("result")) return nullptr;
  return client;
}

}  // namespace tesvo::testing_support
