#include "status_client/status_http_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "support/trickle_server.h"

namespace tesvo {
namespace {

using platform::IoStatus;
using platform::Socket;

// One-shot HTTP server on a free loopback port: accepts one connection,
// records the request (up to its blank line), then answers as told.
class FakeHttpServer {
 public:
  enum class Mode {
    ReplyAndClose,  // send the canned bytes, then close
    ReplyAndHold,   // send the canned bytes, keep the connection open until the client closes
    Silent,         // read the request, never answer, wait for the client to close
  };

  explicit FakeHttpServer(std::string response, Mode mode = Mode::ReplyAndClose)
      : response_(std::move(response)), mode_(mode) {
    std::string error;
    listener_ = platform::listenTcp("127.0.0.1", 0, 4, error);
    EXPECT_TRUE(listener_.valid()) << error;
    port_ = platform::localPort(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() { finish(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the server thread and returns what the client sent.
  const std::string& request() {
    finish();
    return request_;
  }

 private:
  void finish() {
    if (thread_.joinable()) {
      platform::shutdownBoth(listener_);  // wakes the accept when no client came
      thread_.join();
    }
  }

  void serve() {
    Socket client;
    platform::PeerAddress peer;
    if (platform::acceptClient(listener_, 10000, client, peer) != IoStatus::Ok) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = 0;
      if (platform::recvSome(client, buf, sizeof buf, 10000, n) != IoStatus::Ok) break;
      request_.append(buf, n);
    }
    if (mode_ != Mode::Silent) platform::sendAll(client, response_, 10000);  // may fail once the client gave up
    if (mode_ != Mode::ReplyAndClose) {
      // Hold the connection until the client closes it (or a generous limit passes).
      std::size_t n = 0;
      while (platform::recvSome(client, buf, sizeof buf, 10000, n) == IoStatus::Ok) {
      }
    }
  }

  std::string response_;
  Mode mode_;
  Socket listener_;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A port on which nothing listens (the listener is closed again at once).
int closedPort() {
  std::string error;
  Socket probe = platform::listenTcp("127.0.0.1", 0, 1, error);
  return platform::localPort(probe);
}

std::string okResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

TEST(StatusHttpClient, SendsExactRequestTextForStatusAndRefresh) {
  for (bool refresh : {false, true}) {
    FakeHttpServer server(okResponse("{}"));
    QuotaStatus status;
    EXPECT_TRUE(fetchServerStatus("127.0.0.1", server.port(), refresh, status, 5000)) << status.error;
    std::string expected = std::string(refresh ? "POST /api/refresh" : "GET /api/status") +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nUser-Agent: tesvo-windows-tray/1.3.3\r\nAccept: application/json\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(server.request(), expected);
    EXPECT_EQ(buildStatusRequest("127.0.0.1", server.port(), refresh), expected);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.error, "");
  }
}

TEST(StatusHttpClient, HostNameIsResolvedAndSentAsGiven) {
  FakeHttpServer server(okResponse("{\"last_updated_epoch\":7}"));
  QuotaStatus status;
  EXPECT_TRUE(fetchServerStatus("localhost", server.port(), false, status, 5000)) << status.error;
  EXPECT_EQ(status.last_updated_epoch, 7);
  EXPECT_NE(server.request().find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

// Canned responses and what the client makes of them. error "" means success.
struct ResponseCase {
  const char* name;
  std::string response;
  bool ok;
  std::string errorStart;  // "HTTP" -> HTTP error, "Invalid" -> invalid response, "Malformed" -> JSON
  bool cursorAuthenticated = false;
};

TEST(StatusHttpClient, StatusLinesChunkingAndBodiesTable) {
  const std::string cursorBody = "{\"cursor\":{\"is_authenticated\":true}}";  // 36 bytes = 0x24
  const std::string cursorChunked = "24\r\n" + cursorBody + "\r\n0\r\n\r\n";
  const std::string chunkedSplit =
      "a;name=value\r\n{\"cursor\":\r\n1a\r\n{\"is_authenticated\":true}}\r\n0\r\nX-Trailer: 1\r\n\r\n";
  // clang-format off
  const ResponseCase cases[] = {
      {"plain 200", okResponse(cursorBody), true, "", true},
      {"200 with trailing white space", okResponse(" \r\n" + cursorBody + "\r\n"), true, "", true},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", false, "HTTP"},
      {"500 with JSON body", "HTTP/1.1 500 Internal Server Error\r\n\r\n" + cursorBody, false, "HTTP"},
      {"200 without reason phrase", "HTTP/1.1 200\r\nContent-Type: application/json\r\n\r\n{}", false, "HTTP"},
      {"200 without reason but another line has it", "HTTP/1.1 200\r\nX-Info: 200 fine\r\n\r\n{}", true, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cursorChunked, true, "", true},
      {"chunked upper case", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + cursorChunked, true, "", true},
      {"chunked lower case", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + cursorChunked, true, "", true},
      {"chunked, two chunks, extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunkedSplit, true, "", true},
      {"chunked without space is not recognised",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n" + cursorChunked, false, "Malformed"},
      {"gzip, chunked is not recognised",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + cursorChunked, false, "Malformed"},
      {"bad size line leaves the body as received",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cursorBody + "\r\n", true, "", true},
      {"bad size line before chunk data fails to parse",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + cursorBody + "\r\n0\r\n\r\n", false,
       "Malformed"},
      {"truncated chunk keeps what arrived",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + cursorBody, true, "", true},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + cursorBody, false, "Invalid"},
      {"empty response", "", false, "Invalid"},
      {"JSON array body", okResponse("[1,2]"), false, "Malformed"},
      {"empty body", okResponse(""), false, "Malformed"},
  };
  // clang-format on
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(c.response);
    QuotaStatus status;
    status.error = "stale";
    status.cursor.total_spend_usd = 9;
    bool result = fetchServerStatus("127.0.0.1", server.port(), false, status, 5000);
    EXPECT_EQ(result, c.ok);
    EXPECT_EQ(status.ok, c.ok);
    if (c.errorStart.empty()) {
      EXPECT_EQ(status.error, "");
    } else if (c.errorStart == "HTTP") {
      EXPECT_EQ(status.error, "HTTP error response from " + server.target());
    } else if (c.errorStart == "Invalid") {
      EXPECT_EQ(status.error, "Invalid HTTP response from " + server.target());
    } else {
      EXPECT_EQ(status.error, "Malformed JSON response from tesvo /api/status");
    }
    EXPECT_EQ(status.cursor.is_authenticated, c.cursorAuthenticated);
    EXPECT_EQ(status.cursor.total_spend_usd, 0.0);  // reset before anything else
  }
}

TEST(StatusHttpClient, ChunkedDecodingTable) {
  struct Case {
    std::string body;
    std::string decoded;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3\r\nabc\r\n2\r\nde\r\n", "abcde"},
      {"3\r\nabcXY2\r\nde\r\n", "abcde"},        // the two bytes after the data are skipped unread
      {"  A; ext\r\n0123456789\r\n0\r\n", "0123456789"},
      {"0x3\r\nabc\r\n", "abc"},                 // strtoul accepts a 0x prefix in base 16
      {"3\r\nabc\r\n0\r\n\r\n5\r\nhello\r\n", "abc"},  // size 0 ends decoding; trailers unread
      {"zz\r\nabc\r\n", ""},
      {"\r\nabc\r\n", ""},
      {"3\r\nabc\r\nzz\r\nmore\r\n", "abc"},     // a later bad line keeps what was decoded
      {"100000000\r\nabc\r\n", ""},              // above 32 bits
      {"-1\r\nabc\r\n", ""},
      {"ffffffff\r\nabc", "abc"},                // claims more than arrived
      {"8\r\nabc", "abc"},
      {"3\r\nabc", "abc"},
      {"3", ""},                                 // no line end
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(decodeChunkedBody(c.body), c.decoded) << c.body;
  }
}

TEST(StatusHttpClient, InvalidHostOrPortOpensNoSocket) {
  struct Case {
    std::string host;
    int port;
  };
  for (const Case& c : {Case{"", 3883}, Case{"127.0.0.1", 0}, Case{"127.0.0.1", 65536}, Case{"127.0.0.1", -1}}) {
    QuotaStatus status;
    status.antigravity.is_running = true;
    EXPECT_FALSE(fetchServerStatus(c.host, c.port, false, status, 2500));
    QuotaStatus expected;
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, "Invalid tesvo host or web port");
    EXPECT_FALSE(status.antigravity.is_running);
    EXPECT_EQ(status.cursor.plan_tier, expected.cursor.plan_tier);
  }
}

TEST(StatusHttpClient, ConnectionRefused) {
  int port = closedPort();
  QuotaStatus status;
  EXPECT_FALSE(fetchServerStatus("127.0.0.1", port, false, status, 2500));
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.error, "Connection refused by 127.0.0.1:" + std::to_string(port));
}

TEST(StatusHttpClient, UnresolvableHost) {
  QuotaStatus status;
  EXPECT_FALSE(fetchServerStatus("no-such-host.invalid", 3883, false, status, 2500));
  EXPECT_EQ(status.error, "Failed to resolve host: no-such-host.invalid");
}

TEST(StatusHttpClient, SilentServerEndsAfterTheReceiveWait) {
  // Time-outs below 100 ms are raised to 100 ms.
  for (int timeoutMs : {0, -5, 300}) {
    SCOPED_TRACE(timeoutMs);
    FakeHttpServer server("", FakeHttpServer::Mode::Silent);
    QuotaStatus status;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetchServerStatus("127.0.0.1", server.port(), false, status, timeoutMs));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status.error, "Invalid HTTP response from " + server.target());
    EXPECT_GE(elapsed, std::chrono::milliseconds(timeoutMs < 100 ? 90 : 290));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(server.request().substr(0, 16), "GET /api/status ");
  }
}

TEST(StatusHttpClient, ResponseWithoutCloseIsTakenAfterTheReceiveWait) {
  FakeHttpServer server(okResponse("{\"cursor\":{\"is_authenticated\":true}}"), FakeHttpServer::Mode::ReplyAndHold);
  QuotaStatus status;
  EXPECT_TRUE(fetchServerStatus("127.0.0.1", server.port(), true, status, 200)) << status.error;
  EXPECT_TRUE(status.cursor.is_authenticated);

  FakeHttpServer headOnly("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", FakeHttpServer::Mode::ReplyAndHold);
  EXPECT_FALSE(fetchServerStatus("127.0.0.1", headOnly.port(), false, status, 200));
  EXPECT_EQ(status.error, "Invalid HTTP response from " + headOnly.target());
}

// A response of exactly `total` bytes whose body is one JSON object.
std::string responseOfSize(std::size_t total) {
  std::string head = okResponse("");
  std::string open = "{\"pad\":\"";
  std::string close = "\"}";
  return head + open + std::string(total - head.size() - open.size() - close.size(), 'x') + close;
}

TEST(StatusHttpClient, ResponseCapOfTwoMebibytes) {
  constexpr std::size_t cap = 2097152;
  {
    // The cap is tested after the read that reaches it: a response of exactly
    // 2 MiB is still whole.
    FakeHttpServer server(responseOfSize(cap));
    QuotaStatus status;
    EXPECT_TRUE(fetchServerStatus("127.0.0.1", server.port(), false, status, 5000)) << status.error;
  }
  {
    FakeHttpServer server(responseOfSize(cap + 5000));
    QuotaStatus status;
    EXPECT_FALSE(fetchServerStatus("127.0.0.1", server.port(), false, status, 5000));
    EXPECT_EQ(status.error, "Malformed JSON response from tesvo /api/status");
  }
}

}  // namespace
}  // namespace tesvo

namespace tesvo {
namespace {

TEST(StatusHttpClient, HandshakeWithoutAnswerTimesOut) {
  // A listener that never accepts drops further handshakes once its queue is
  // full, so the connect gets no answer.
  std::string error;
  Socket listener = platform::listenTcp("127.0.0.1", 0, 0, error);
  ASSERT_TRUE(listener.valid()) << error;
  int port = platform::localPort(listener);
  std::vector<Socket> queued;
  QuotaStatus status;
  for (int i = 0; i < 8; ++i) {
    Socket s = platform::connectTcp("127.0.0.1", port, 200, error);
    if (!s.valid()) break;
    queued.push_back(std::move(s));
  }
  EXPECT_FALSE(fetchServerStatus("127.0.0.1", port, false, status, 200));
  EXPECT_EQ(status.error, "Timed out connecting to 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace tesvo

namespace tesvo {
namespace {

// A server that sends one byte a second never lets a receive wait run out;
// the overall deadline ends the fetch, and what arrived by then is judged.
TEST(StatusHttpClient, TricklingServerEndsAtTheOverallDeadline) {
  testing::TrickleServer server;
  QuotaStatus status;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetchServerStatus("127.0.0.1", server.port(), false, status, 2500, 1500, nullptr));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.error, "Invalid HTTP response from 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  // The server never stops sending; only the deadline ends the fetch.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

// A cancel ends a fetch that hangs in the handshake or in a slow receive
// long before its own limits.
TEST(StatusHttpClient, CancelEndsAHangingFetch) {
  std::string error;
  Socket listener = platform::listenTcp("127.0.0.1", 0, 0, error);
  ASSERT_TRUE(listener.valid()) << error;
  const int silentPort = platform::localPort(listener);
  std::vector<Socket> queued;  // fill the accept queue: further handshakes get no answer
  for (int i = 0; i < 8; ++i) {
    Socket s = platform::connectTcp("127.0.0.1", silentPort, 200, error);
    if (!s.valid()) break;
    queued.push_back(std::move(s));
  }
  testing::TrickleServer trickle;
  for (int port : {silentPort, trickle.port()}) {
    SCOPED_TRACE(port);
    std::atomic<bool> cancel{false};
    QuotaStatus status;
    std::thread canceller([&] {
      // Once the fetch is under way: the trickling server saw it connect, or
      // the unanswered handshake has been waiting for a while.
      const auto begun = std::chrono::steady_clock::now();
      auto underWay = [&] {
        const auto waited = std::chrono::steady_clock::now() - begun;
        if (waited > std::chrono::seconds(30)) return true;
        return port == trickle.port() ? trickle.connections() > 0 : waited > std::chrono::milliseconds(300);
      };
      while (!underWay()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel.store(true);
    });
    const int waitLimitMs = 20000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetchServerStatus("127.0.0.1", port, false, status, waitLimitMs, 60000, &cancel));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(status.error, "Status fetch cancelled");
    // Before the fetch's own first limit, which a fetch that missed the
    // cancel would have waited for (a loaded machine may be slow to cancel).
    EXPECT_LT(elapsed, std::chrono::milliseconds(waitLimitMs));
  }
}

}  // namespace
}  // namespace tesvo
