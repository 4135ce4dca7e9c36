/*
 * Runs the update HTTP transport against local servers, one speaking HTTPS with generated
 * certificates and one plain HTTP. The fixture starts both once for the whole suite, and each test
 * asks them for paths that produce a body, a redirect, an error status or a stall. Requests go
 * either through get, which returns status, body and error together, or through getStream, which
 * passes chunks to a callback. The tests fix the size limits, the redirect limit, the refusal of
 * unverified connections, and how cancelling and time-outs end a transfer.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "selfupdate/http_transport.h"
#include "selfupdate/https_test_server.h"

namespace {

using selfupdate::HttpResponse;
using selfupdate::testing::TestCertificates;
using selfupdate::testing::TestServer;
using Clock = std::chrono::steady_clock;

// Must produce the same bytes as the server's /bytes path. The value cycles every 251 bytes and
// restarts at each multiple of 65536, so bytes that go missing or arrive out of place normally
// break the comparison.
std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i % 65536) % 251);
  return s;
}

class HttpsTransport : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed ASSERT returns from this function at once, leaving
  // the later pointers null.
  static void SetUpTestSuite() {
    root_ = new tesvo::testing::TempDir();
    certs_ = new TestCertificates();
    ASSERT_TRUE(certs_->ok()) << "openssl could not make the test certificates";
    // The servers receive the folder's path and a pointer to the certificates, so both of those
    // are created first. Passing nullptr for the certificates gives the plain HTTP server.
    https_ = new TestServer(root_->path().string(), certs_);
    plain_ = new TestServer(root_->path().string(), nullptr);
    ASSERT_GT(https_->port(), 0);
    ASSERT_GT(plain_->port(), 0);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so the servers are gone before the certificates and folder they
    // were given. Deleting a null pointer does nothing, which covers a setup that stopped early.
    delete plain_;
    delete https_;
    delete certs_;
    delete root_;
  }

  // Builds a fresh transport on each call, one that accepts the test authority's certificates.
  // Tests that need a certificate to be rejected use the default transport instead.
  std::shared_ptr<selfupdate::HttpTransport> transport() const {
    return selfupdate::makeHttpTransportWithCaFile(certs_->caFile());
  }

  // What one streamed request delivered. Each callback adds one element to chunkSizes and one to
  // lengths, so an empty chunkSizes shows that the callback did not run.
  struct Streamed {
    bool ok = false;
    std::string error;
    std::string body;
    std::vector<std::size_t> chunkSizes;
    std::vector<std::int64_t> lengths;
  };
  Streamed stream(const std::string& url, int receiveTimeoutMs = 10000,
                  const std::atomic<bool>* cancel = nullptr) const {
    Streamed s;
    // The callback writes into a local by reference, which is fine because it is used only while
    // getStream is running. Returning true asks for the next chunk.
    s.ok = transport()->getStream(
        url,
        [&s](const void* data, std::size_t size, std::int64_t length) {
          s.body.append(static_cast<const char*>(data), size);
          s.chunkSizes.push_back(size);
          s.lengths.push_back(length);
          return true;
        },
        5000, receiveTimeoutMs, cancel, &s.error);
    return s;
  }

  static tesvo::testing::TempDir* root_;
  static TestCertificates* certs_;
  static TestServer* https_;
  static TestServer* plain_;
};

tesvo::testing::TempDir* HttpsTransport::root_ = nullptr;
TestCertificates* HttpsTransport::certs_ = nullptr;
TestServer* HttpsTransport::https_ = nullptr;
TestServer* HttpsTransport::plain_ = nullptr;

TEST_F(HttpsTransport, BodiesArriveWholeInBoundedChunks) {
  struct Case {
    std::string path;
    std::size_t size;
    std::int64_t announced;
  };
  // With nolen=1 the server announces no length, and the callback then sees -1 instead of a size.
  const Case cases[] = {
      {"/bytes?n=1000", 1000, 1000},
      {"/bytes?n=300000", 300000, 300000},
      {"/bytes?n=100000&nolen=1", 100000, -1},
      {"/bytes?n=0", 0, 0},
  };
  for (const auto& c : cases) {
    const Streamed s = stream(https_->url(c.path));
    EXPECT_TRUE(s.ok) << c.path << ": " << s.error;
    EXPECT_EQ(s.body, patternBytes(c.size)) << c.path;
    // These loops check nothing if no chunk arrives, so an empty body is covered by the two checks
    // above.
    for (std::size_t size : s.chunkSizes) EXPECT_LE(size, selfupdate::kHttpChunkBytes) << c.path;
    for (std::int64_t length : s.lengths) EXPECT_EQ(length, c.announced) << c.path;
  }
  const HttpResponse r = transport()->get(https_->url("/bytes?n=5000"), 5000, 5000, nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, patternBytes(5000));
  EXPECT_EQ(r.error, "");
}

TEST_F(HttpsTransport, WholeBodiesStopAtFourMebibytes) {
  const std::size_t limit = selfupdate::kMaxHttpBodyBytes;
  struct Case {
    std::string path;
    bool fits;
  };
  // The limit itself still fits and one byte more does not, each tried with and without an
  // announced length.
  const Case cases[] = {
      {"/bytes?n=" + std::to_string(limit), true},
      {"/bytes?n=" + std::to_string(limit) + "&nolen=1", true},
      // Refused by the announced length, and by the count when none is announced.
      {"/bytes?n=" + std::to_string(limit + 1), false},
      {"/bytes?n=" + std::to_string(limit + 1) + "&nolen=1", false},
  };
  for (const auto& c : cases) {
    const HttpResponse r = transport()->get(https_->url(c.path), 5000, 10000, nullptr);
    if (c.fits) {
      EXPECT_EQ(r.status, 200) << c.path << ": " << r.error;
      EXPECT_EQ(r.body.size(), limit) << c.path;
    } else {
      // An oversized body leaves status 0 although the server did answer, and the part already
      // read is discarded rather than returned cut short.
      EXPECT_EQ(r.status, 0) << c.path;
      EXPECT_EQ(r.error, "Response body exceeds the 4 MiB limit") << c.path;
      EXPECT_TRUE(r.body.empty()) << c.path;
    }
  }
}

TEST_F(HttpsTransport, SendsItsHeadersAndKeepsTheQuery) {
  const HttpResponse r = transport()->get(https_->url("/echo?a=1&b=two"), 5000, 5000, nullptr);
  ASSERT_EQ(r.status, 200) << r.error;
  // The newline in each pattern ties the match to the end of the line, so extra text after the
  // value would fail.
  EXPECT_NE(r.body.find("path=/echo?a=1&b=two\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("User-Agent: selfupdate/1.0\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Cache-Control: no-cache\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Pragma: no-cache\n"), std::string::npos) << r.body;
  // An empty path must still go out as "/".
  const HttpResponse bare = transport()->get(https_->url(""), 5000, 5000, nullptr);
  EXPECT_NE(bare.body.find("path=/\n"), std::string::npos) << bare.body;
}

TEST_F(HttpsTransport, ErrorStatusBodiesNeverReachTheCaller) {
  const HttpResponse r = transport()->get(https_->url("/status/404"), 5000, 5000, nullptr);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.error, "HTTP server returned error status 404");
  const Streamed s = stream(https_->url("/status/500"));
  EXPECT_FALSE(s.ok);
  // Shows that a streaming caller, which may be writing to a file, gets none of the error page.
  EXPECT_TRUE(s.chunkSizes.empty());
  EXPECT_EQ(s.error, "HTTP server returned error status 500");
}

TEST_F(HttpsTransport, FollowsFourRedirectsAndStopsAtTheFifth) {
  const HttpResponse four = transport()->get(https_->url("/redirect/4"), 5000, 5000, nullptr);
  EXPECT_EQ(four.status, 200) << four.error;
  EXPECT_EQ(four.body, "arrived");
  const HttpResponse five = transport()->get(https_->url("/redirect/5"), 5000, 5000, nullptr);
  // Past the limit the last redirect is handed back as an ordinary response with no error text.
  // Callers therefore have to look at the status and not only at the error.
  EXPECT_EQ(five.status, 302);
  EXPECT_EQ(five.error, "");
  EXPECT_EQ(five.body, "");
}

TEST_F(HttpsTransport, RefusesEverythingButVerifiedHttps) {
  auto t = transport();
  // Plain HTTP, directly or as a redirect target.
  const std::string plainUrl = plain_->url("/bytes?n=10", "http");
  const HttpResponse direct = t->get(plainUrl, 5000, 5000, nullptr);
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(direct.error, "Insecure update URL (https required): " + plainUrl);
  const HttpResponse downgraded =
      t->get(https_->url("/tohttp?port=" + std::to_string(plain_->port())), 5000, 5000, nullptr);
  // The exact status is left open; what matters is that the plain server's body does not come
  // through and that an error is reported.
  EXPECT_NE(downgraded.status, 200);
  EXPECT_EQ(downgraded.body, "");
  EXPECT_NE(downgraded.error, "");
  EXPECT_EQ(t->get("", 5000, 5000, nullptr).error, "Insecure update URL (https required): ");
  EXPECT_EQ(t->get("127.0.0.1/x", 5000, 5000, nullptr).error, "Insecure update URL (https required): 127.0.0.1/x");

  // A certificate the system does not trust, and a host name the certificate
  // does not name.
  const HttpResponse untrusted =
      selfupdate::makeDefaultHttpTransport()->get(https_->url("/bytes?n=10"), 5000, 5000, nullptr);
  // The default transport does not know the test authority, so the handshake fails and there is no
  // HTTP status to report.
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_NE(untrusted.error.find("HTTPS request failed"), std::string::npos) << untrusted.error;
  // Here the authority is accepted, which leaves the host name as the only reason to fail.
  const HttpResponse mismatch = t->get(https_->url("/bytes?n=10", "https", "localhost"), 5000, 5000, nullptr);
  EXPECT_EQ(mismatch.status, 0);
  EXPECT_NE(mismatch.error.find("HTTPS request failed"), std::string::npos) << mismatch.error;
}

TEST_F(HttpsTransport, CallbackRefusalAndCancellation) {
  std::atomic<bool> cancel{true};
  // The flag is already set before the request. That gives "Operation cancelled", while a transfer
  // stopped midway reports "Download cancelled".
  const HttpResponse before = transport()->get(https_->url("/bytes?n=10"), 5000, 5000, &cancel);
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.error, "Operation cancelled");

  int calls = 0;
  std::string error;
  // The comma expression counts the call and then returns false. A count of 1 afterwards shows
  // that no further chunk follows a refusal.
  EXPECT_FALSE(transport()->getStream(
      https_->url("/bytes?n=100000"), [&calls](const void*, std::size_t, std::int64_t) { return ++calls, false; }, 5000,
      5000, nullptr, &error));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error, "Stream chunk callback requested abort");
  // An empty callback reads and drops the body.
  EXPECT_TRUE(transport()->getStream(https_->url("/bytes?n=1000"), {}, 5000, 5000, nullptr, &error));
}

TEST_F(HttpsTransport, CancelStopsAStalledBodyWithinASecond) {
  for (const char* path : {"/trickle?secs=5", "/stall?secs=5"}) {
    std::atomic<bool> cancel{false};
    std::atomic<bool> bodyArrived{false};
    // A plain variable is enough: the canceller writes it and this thread reads it only after
    // join.
    Clock::time_point cancelledAt{};
    std::thread canceller([&] {
      // Once the body has begun, while the server holds back the rest.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!bodyArrived.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelledAt = Clock::now();
      // Set after the time is taken, so the measured span includes the transport's whole reaction.
      cancel = true;
    });
    std::string error;
    // The 30-second receive limit is far longer than the server's 5 seconds, so it cannot be what
    // ends the transfer.
    const bool ok = transport()->getStream(
        https_->url(path), [&bodyArrived](const void*, std::size_t, std::int64_t) { return bodyArrived = true, true; },
        5000, 30000, &cancel, &error);
    // Taken before join, so waiting for the thread does not count towards the second allowed.
    const auto ended = Clock::now();
    canceller.join();
    EXPECT_FALSE(ok) << path;
    EXPECT_EQ(error, "Download cancelled") << path;
    EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(1000)) << path;
  }
}

TEST_F(HttpsTransport, ReceiveTimeOutIsAnIdleLimit) {
  const auto start = Clock::now();
  const Streamed stalled = stream(https_->url("/stall?secs=3"), 1000);
  EXPECT_FALSE(stalled.ok);
  EXPECT_NE(stalled.error.find("HTTPS request failed"), std::string::npos) << stalled.error;
  // Below the server's 3-second stall, so the transfer must have been ended by the 1-second limit
  // and not by the server resuming.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900));
  // Five seconds of slow but steady bytes outlast a one-second limit.
  const Streamed trickle = stream(https_->url("/trickle?secs=5"), 1000);
  EXPECT_TRUE(trickle.ok) << trickle.error;
  EXPECT_EQ(trickle.body.size(), 200u);
}

}  // namespace
