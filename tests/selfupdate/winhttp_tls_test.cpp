// The WinHTTP transport against real loopback HTTPS servers under wine
// (started by winhttp_tls_wine_test.py, which gives this program a wine
// prefix of its own). The test certificate authority becomes trusted only
// there: a first run of this program with --trust-test-authority adds it to
// the current user's ROOT store of that prefix, after checking that it was
// not trusted before.
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selfupdate/http_transport.h"

namespace selfupdate {
namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The servers the driver started: one with a certificate of the test
// authority, one with a certificate of an authority nobody trusts, and one
// speaking plain HTTP.
std::string trusted(const std::string& path) { return "https://127.0.0.1:" + env("TESVO_TLS_PORT") + path; }
std::string untrusted(const std::string& path) { return "https://127.0.0.1:" + env("TESVO_TLS_UNTRUSTED_PORT") + path; }

std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i % 65536) % 251);
  return s;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// WinHTTP's refusal of a certificate: the request fails in the send or in
// the wait for the answer, with no status and no body.
void expectRefusedCertificate(const HttpResponse& response, const std::string& url) {
  EXPECT_EQ(response.status, 0) << url;
  EXPECT_TRUE(response.body.empty()) << url;
  EXPECT_TRUE(startsWith(response.error, "WinHttpSendRequest failed: ") ||
              startsWith(response.error, "WinHttpReceiveResponse failed: "))
      << url << ": " << response.error;
}

// Adds the DER certificate in `file` to the current user's ROOT store.
bool trustAuthority(const std::string& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    error = "cannot read " + file;
    return false;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) {
    error = "CertOpenStore failed: " + std::to_string(GetLastError());
    return false;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                      reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                      nullptr);
  if (!added) error = "CertAddEncodedCertificateToStore failed: " + std::to_string(GetLastError());
  CertCloseStore(store, 0);
  return added != FALSE;
}

struct Streamed {
  bool ok = false;
  std::string error;
  std::string body;
  std::vector<std::size_t> chunkSizes;
  std::vector<std::int64_t> lengths;
};

class WinHttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(env("TESVO_TLS_PRIVATE_PREFIX"), "1") << "run by winhttp_tls_wine_test.py, in a wine prefix of its own";
    ASSERT_FALSE(env("TESVO_TLS_PORT").empty());
  }

  Streamed stream(const std::string& url, const std::atomic<bool>* cancel = nullptr,
                  std::atomic<bool>* cancelOnFirstChunk = nullptr) const {
    Streamed s;
    s.ok = transport_->getStream(
        url,
        [&s, cancelOnFirstChunk](const void* data, std::size_t size, std::int64_t length) {
          s.body.append(static_cast<const char*>(data), size);
          s.chunkSizes.push_back(size);
          s.lengths.push_back(length);
          if (cancelOnFirstChunk != nullptr) *cancelOnFirstChunk = true;
          return true;
        },
        5000, 10000, cancel, &s.error);
    return s;
  }

  std::shared_ptr<HttpTransport> transport_ = makeDefaultHttpTransport();
};

TEST_F(WinHttpTls, BodiesArriveWholeAndStreamInBoundedChunks) {
  struct Case {
    std::string path;
    std::size_t size;
    std::int64_t announced;
  };
  const Case cases[] = {
      {"/bytes?n=0", 0, 0},
      {"/bytes?n=100", 100, 100},
      {"/bytes?n=300000", 300000, 300000},
      {"/bytes?n=70000&nolen=1", 70000, -1},
  };
  for (const Case& c : cases) {
    const HttpResponse whole = transport_->get(trusted(c.path), 5000, 10000, nullptr);
    EXPECT_EQ(whole.status, 200) << c.path;
    EXPECT_EQ(whole.error, "") << c.path;
    EXPECT_TRUE(whole.body == patternBytes(c.size)) << c.path << ": " << whole.body.size() << " bytes";

    const Streamed s = stream(trusted(c.path));
    EXPECT_TRUE(s.ok) << c.path << ": " << s.error;
    EXPECT_TRUE(s.body == patternBytes(c.size)) << c.path;
    for (const std::size_t n : s.chunkSizes) EXPECT_LE(n, kHttpChunkBytes) << c.path;
    for (const std::int64_t l : s.lengths) EXPECT_EQ(l, c.announced) << c.path;
    if (c.size > 2 * kHttpChunkBytes) {
      EXPECT_GT(s.chunkSizes.size(), 2u) << c.path;
    }
  }
  // The request carries the agent and the two no-cache headers, and keeps its query.
  const HttpResponse echo = transport_->get(trusted("/echo?a=1&b=%20x"), 5000, 5000, nullptr);
  ASSERT_EQ(echo.status, 200) << echo.error;
  EXPECT_NE(echo.body.find("path=/echo?a=1&b=%20x\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("User-Agent: selfupdate/1.0\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("Cache-Control: no-cache\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("Pragma: no-cache\n"), std::string::npos) << echo.body;
}

TEST_F(WinHttpTls, RedirectsStayOnHttpsAndStopAfterFour) {
  const HttpResponse four = transport_->get(trusted("/redirect/4?abs=1"), 5000, 5000, nullptr);
  EXPECT_EQ(four.status, 200) << four.error;
  EXPECT_EQ(four.body, "arrived");

  const HttpResponse five = transport_->get(trusted("/redirect/5?abs=1"), 5000, 5000, nullptr);
  EXPECT_EQ(five.status, 302);
  EXPECT_EQ(five.body, "");

  // A relative Location is not followed.
  const HttpResponse relative = transport_->get(trusted("/redirect/1"), 5000, 5000, nullptr);
  EXPECT_EQ(relative.status, 302);
  EXPECT_EQ(relative.error, "WinHttpCrackUrl failed for URL");

  const std::string plain = "http://127.0.0.1:" + env("TESVO_TLS_PLAIN_PORT") + "/bytes?n=10";
  const HttpResponse toHttp =
      transport_->get(trusted("/tohttp?port=" + env("TESVO_TLS_PLAIN_PORT")), 5000, 5000, nullptr);
  EXPECT_EQ(toHttp.status, 302);
  EXPECT_EQ(toHttp.error, insecureUrlMessage(plain));
  EXPECT_EQ(toHttp.body, "");
  const Streamed s = stream(trusted("/tohttp?port=" + env("TESVO_TLS_PLAIN_PORT")));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, insecureUrlMessage(plain));
  EXPECT_TRUE(s.body.empty());

  // Plain http given directly is refused before any connection.
  EXPECT_EQ(transport_->get(plain, 5000, 5000, nullptr).error, insecureUrlMessage(plain));
}

TEST_F(WinHttpTls, ErrorStatusesAndUntrustedServersGiveNoBody) {
  for (const int status : {404, 500}) {
    const HttpResponse response = transport_->get(trusted("/status/" + std::to_string(status)), 5000, 5000, nullptr);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.error, "HTTP server returned error status " + std::to_string(status));
    EXPECT_EQ(response.body, "");
    const Streamed s = stream(trusted("/status/" + std::to_string(status)));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, response.error);
    EXPECT_TRUE(s.chunkSizes.empty()) << "the error page never reaches the caller";
  }
  // A certificate of another authority is refused, whole or streamed.
  expectRefusedCertificate(transport_->get(untrusted("/bytes?n=10"), 5000, 5000, nullptr), "untrusted");
  const Streamed s = stream(untrusted("/bytes?n=10"));
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(s.chunkSizes.empty());
  EXPECT_FALSE(s.error.empty());
}

TEST_F(WinHttpTls, CancelStopsTheBodyBetweenReads) {
  // 20 bytes every half second for 20 s: the flag set at the first chunk
  // ends the transfer at the next read, long before the body is complete.
  std::atomic<bool> cancel{false};
  const auto start = Clock::now();
  const Streamed s = stream(trusted("/trickle?secs=20"), &cancel, &cancel);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "Download cancelled");
  EXPECT_EQ(s.chunkSizes.size(), 1u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A flag set before the call: nothing is sent.
  std::atomic<bool> set{true};
  const HttpResponse before = transport_->get(trusted("/bytes?n=10"), 5000, 5000, &set);
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.error, "Operation cancelled");
}

// The first run, before the tests: checks that the test authority is not
// trusted yet (so the trust the tests see is the one added here), then adds
// it. A separate process, as a process keeps the root store it read first.
int trustTestAuthority() {
  if (env("TESVO_TLS_PRIVATE_PREFIX") != "1") {
    std::fprintf(stderr, "only in the prefix of winhttp_tls_wine_test.py\n");
    return 2;
  }
  const HttpResponse before = makeDefaultHttpTransport()->get(trusted("/bytes?n=10"), 5000, 5000, nullptr);
  if (before.status != 0 || !startsWith(before.error, "WinHttpSendRequest failed: ")) {
    std::fprintf(stderr, "the test authority was trusted before it was added: %d %s\n", before.status,
                 before.error.c_str());
    return 1;
  }
  std::string error;
  if (!trustAuthority(env("TESVO_TLS_CA"), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace selfupdate

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--trust-test-authority") return selfupdate::trustTestAuthority();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
