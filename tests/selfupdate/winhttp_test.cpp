// The update check's Windows side under wine: the program's own version
// resource (this test program carries one, as tesvo.exe does), the WinHTTP
// transport against real WinHTTP where no trusted TLS server is needed, and
// its request procedure against a stand-in of the WinHTTP calls for
// redirects, statuses and bodies.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"
#include "platform/net.h"
#include "platform/win32_text.h"
#include "selfupdate/update_check.h"
#include "selfupdate/version_code.h"
#include "selfupdate/winhttp_transport.h"

namespace selfupdate {
namespace {

using tesvo::platform::narrow;

// ---- the version resource ----

TEST(WinVersionResource, RunningProgramsVersionComesFromItsResource) {
  const ExecutableVersionInfo info = readExecutableVersionInfo();
  EXPECT_EQ(info.productName, "tesvo");
  EXPECT_EQ(info.productVersion, tesvo::kAppVersion);
  EXPECT_EQ(info.versionCode, versionNameToCode(tesvo::kAppVersion));
  // ASSERT rather than EXPECT: with a path shorter than four characters, size() - 4 below would
  // wrap around and substr would throw instead of reporting a plain failure.
  ASSERT_GT(info.executablePath.size(), 4u);
  EXPECT_EQ(info.executablePath.substr(info.executablePath.size() - 4), ".exe");
  // The path is UTF-8 text, so it is widened for the wide file call; the check proves that it
  // names a file that exists, not just some text ending in ".exe".
  EXPECT_NE(GetFileAttributesW(tesvo::platform::widen(info.executablePath).c_str()), INVALID_FILE_ATTRIBUTES);

  // The update check's identity: the resource unless configured; a
  // configured text alone keeps the resource's code.
  UpdaterConfig config;
  config.manifestUrl = "https://127.0.0.1:9/";
  // No transport is given, as only resolveAppIdentity is called on these clients and no manifest
  // is fetched.
  ManifestClient plain(config, nullptr);
  ExecutableVersionInfo identity = plain.resolveAppIdentity();
  EXPECT_EQ(identity.productVersion, tesvo::kAppVersion);
  EXPECT_EQ(identity.versionCode, info.versionCode);
  // currentVersionCode stays unset, so the last check expects the code from the resource and not
  // one worked out from "2.0.0". A new client is built below so that it gets the changed config.
  config.currentVersion = "2.0.0";
  config.applicationId = "com.example.app";
  identity = ManifestClient(config, nullptr).resolveAppIdentity();
  EXPECT_EQ(identity.productVersion, "2.0.0");
  EXPECT_EQ(identity.productName, "com.example.app");
  EXPECT_EQ(identity.versionCode, info.versionCode);
}

// ---- real WinHTTP: everything that fails before or at the TLS handshake ----

// A port on loopback that was just free: nobody listens there.
int freshClosedPort() {
  // Port 0 lets the system pick a free port. Its number has to be read while the probe socket is
  // still open, hence the read in the return statement.
  std::string error;
  tesvo::platform::Socket probe = tesvo::platform::listenTcp("127.0.0.1", 0, 1, error);
  EXPECT_TRUE(probe.valid()) << error;
  return tesvo::platform::localPort(probe);
}

// With 0 as its start, rfind can match only at the very beginning, so the rest of a long text is
// not searched. An empty prefix matches every text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(WinHttpTransport, FailuresBeforeAnyAnswer) {
  // The scheme is https, so this URL gets past the insecure-URL refusal and fails only when the
  // connection is tried.
  const std::string closed = "https://127.0.0.1:" + std::to_string(freshClosedPort()) + "/version.json";
  // Already set before the call. The case using it shares its URL with the last case, so the
  // different error can come only from the flag.
  std::atomic<bool> set{true};
  struct Case {
    std::string url;
    const std::atomic<bool>* cancel;
    std::string error;  // exact, or the prefix when it ends in ": "
  };
  // The upper-case HTTP case shows that the scheme is matched without regard to case, and that the
  // refusal quotes the URL as it was given, not in a normalised form.
  const Case cases[] = {
      {"http://127.0.0.1:9/version.json", nullptr, insecureUrlMessage("http://127.0.0.1:9/version.json")},
      {"HTTP://example.com/", nullptr, insecureUrlMessage("HTTP://example.com/")},
      {"", nullptr, "WinHttpCrackUrl failed for URL"},
      {"example.com/version.json", nullptr, "WinHttpCrackUrl failed for URL"},
      {"ftp://example.com/version.json", nullptr, "WinHttpCrackUrl failed for URL"},
      {closed, &set, "Operation cancelled"},
      {closed, nullptr, "WinHttpSendRequest failed: "},
  };
  auto transport = makeDefaultHttpTransport();
  for (const Case& c : cases) {
    const HttpResponse response = transport->get(c.url, 5000, 5000, c.cancel);
    EXPECT_EQ(response.status, 0) << c.url;
    EXPECT_TRUE(response.body.empty()) << c.url;
    // An expected text ending in ": " is followed by an error number that the test does not fix,
    // so only the prefix is compared. The answer must also be longer than the prefix:
    // "WinHttpSendRequest failed: 12029" passes, the same text without a number does not. The size
    // check keeps substr valid for short texts.
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ")
      EXPECT_TRUE(startsWith(response.error, c.error) && response.error.size() > c.error.size())
          << c.url << ": " << response.error;
    else EXPECT_EQ(response.error, c.error) << c.url;
    std::string error;
    // The same URL goes through the streaming call, which must fail with the very same text. An
    // empty callback will do, since no case gets as far as a body.
    EXPECT_FALSE(transport->getStream(c.url, {}, 5000, 5000, c.cancel, &error)) << c.url;
    EXPECT_EQ(error, response.error) << c.url;
  }
}

// A server that answers an https URL in plain HTTP: the request is made over
// TLS, so the handshake fails and the plain answer is never taken.
TEST(WinHttpTransport, PlainHttpServerBehindHttpsUrlIsNotTrusted) {
  std::string error;
  tesvo::platform::Socket listener = tesvo::platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(listener.valid()) << error;
  const int port = tesvo::platform::localPort(listener);
  // The server needs a thread of its own because get() below blocks until its request has failed.
  // The thread serves one connection and ends; it uses listener by reference, so it must be joined
  // before listener goes out of scope.
  std::thread server([&listener] {
    tesvo::platform::Socket client;
    tesvo::platform::PeerAddress peer;
    if (tesvo::platform::acceptClient(listener, 20000, client, peer) != tesvo::platform::IoStatus::Ok) return;
    char hello[512];
    std::size_t n = 0;
    // Takes in the client's opening TLS bytes before answering. Neither their content nor the
    // result matters; the plain answer follows either way.
    tesvo::platform::recvSome(client, hello, sizeof hello, 5000, n);
    tesvo::platform::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 5000);
  });
  const HttpResponse response = makeDefaultHttpTransport()->get(
      "https://127.0.0.1:" + std::to_string(port) + "/version.json", 5000, 5000, nullptr);
  // Joined before the checks, so that no early exit from the test could destroy a thread that is
  // still joinable, which would end the whole program.
  server.join();
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(response.body.empty());
  // The failed handshake may surface in the send or in the wait for the answer, so either text is
  // accepted.
  EXPECT_TRUE(startsWith(response.error, "WinHttpSendRequest failed: ") ||
              startsWith(response.error, "WinHttpReceiveResponse failed: "))
      << response.error;
}

// ---- the request procedure against a stand-in of WinHTTP ----

struct FakeReply {
  DWORD status = 200;
  // Not owned: the text must outlive the reply. The tests pass string literals.
  const wchar_t* location = nullptr;  // the Location header, when any
  std::string body;
  std::int64_t contentLength = -1;  // -1: no Content-Length header
  DWORD sendError = 0;              // the send fails with this code
};

// Builds a reply without a Location header. A contentLength that differs from the body's real size
// is allowed, and the size limit test makes use of that.
FakeReply answer(DWORD status, std::string body, std::int64_t contentLength = -1, DWORD sendError = 0) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentLength = contentLength;
  reply.sendError = sendError;
  return reply;
}

FakeReply redirect(DWORD status, const wchar_t* location) {
  FakeReply reply;
  reply.status = status;
  reply.location = location;
  return reply;
}

// What the transport asked for in one request. The connect call creates the entry, and the open,
// option and header calls after it fill in the rest of the latest one.
struct FakeRequest {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;
  DWORD flags = 0;
  // 99 is no real policy. WINHTTP_OPTION_REDIRECT_POLICY_NEVER is 0, so with a default of 0 a
  // transport that forgot to set the option would still pass the check.
  DWORD redirectPolicy = 99;
  std::wstring headers;
};

// One stand-in at a time (the calls are plain functions).
struct FakeWinHttp {
  std::vector<FakeReply> replies;  // one per request, in order; the last repeats
  std::vector<FakeRequest> requests;
  std::wstring agent;
  int timeouts[4] = {0, 0, 0, 0};
  // Raised by handle() and lowered by closeHandle, so it must be back at 0 once a call has
  // returned.
  int openHandles = 0;
  std::size_t bodyOffset = 0;
  int reads = 0;
  DWORD largestRead = 0;

  // The reply for the latest request. With two replies, request 1 gets replies[0], request 2 gets
  // replies[1], and request 3 gets replies[1] again. There must be at least one request and one
  // reply, or the subtraction wraps to a huge index. Clearing requests starts the replies over
  // from the first.
  const FakeReply& reply() const { return replies[std::min(requests.size(), replies.size()) - 1]; }
};
// The lambdas in fakeCalls capture nothing, so they reach the current test's state through this
// pointer. It is set only between SetUp and TearDown.
FakeWinHttp* fake = nullptr;

// Makes a handle out of a small number. It is never dereferenced; it only has to be non-null, as
// WinHTTP reports failure with a null handle.
HINTERNET handle(std::uintptr_t kind) {
  ++fake->openHandles;
  return reinterpret_cast<HINTERNET>(kind);
}

WinHttpCalls fakeCalls() {
  WinHttpCalls calls;  // WinHttpCrackUrl stays the real one
  calls.open = [](LPCWSTR agent, DWORD, LPCWSTR, LPCWSTR, DWORD) -> HINTERNET {
    fake->agent = agent;
    return handle(1);
  };
  calls.setTimeouts = [](HINTERNET, int resolve, int connect, int send, int receive) -> BOOL {
    fake->timeouts[0] = resolve;
    fake->timeouts[1] = connect;
    fake->timeouts[2] = send;
    fake->timeouts[3] = receive;
    return TRUE;
  };
  calls.connect = [](HINTERNET, LPCWSTR host, INTERNET_PORT port, DWORD) -> HINTERNET {
    // The new entry also moves reply() on to the next reply, so the transport has to connect once
    // for every request, redirected ones included.
    fake->requests.push_back({host, port, {}, 0, 99, {}});
    return handle(2);
  };
  calls.openRequest = [](HINTERNET, LPCWSTR verb, LPCWSTR object, LPCWSTR, LPCWSTR, LPCWSTR*,
                         DWORD flags) -> HINTERNET {
    EXPECT_STREQ(verb, L"GET");
    fake->requests.back().object = object;
    fake->requests.back().flags = flags;
    // Each request reads its body from the start; without this a repeated reply would seem to be
    // at its end already.
    fake->bodyOffset = 0;
    return handle(3);
  };
  calls.setOption = [](HINTERNET, DWORD option, LPVOID value, DWORD) -> BOOL {
    // Other options are accepted and not recorded.
    if (option == WINHTTP_OPTION_REDIRECT_POLICY) fake->requests.back().redirectPolicy = *static_cast<DWORD*>(value);
    return TRUE;
  };
  calls.addRequestHeaders = [](HINTERNET, LPCWSTR headers, DWORD, DWORD) -> BOOL {
    // Appended, not assigned, so the check sees all the headers whether they come in one call or
    // in several.
    fake->requests.back().headers += headers;
    return TRUE;
  };
  calls.sendRequest = [](HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) -> BOOL {
    if (fake->reply().sendError == 0) return TRUE;
    // Set just before the return, so that the transport's GetLastError finds this code and can put
    // it into its message.
    SetLastError(fake->reply().sendError);
    return FALSE;
  };
  calls.receiveResponse = [](HINTERNET, LPVOID) -> BOOL { return TRUE; };
  calls.queryHeaders = [](HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD size, LPDWORD) -> BOOL {
    const FakeReply& r = fake->reply();
    if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
      *static_cast<DWORD*>(buffer) = r.status;
      return TRUE;
    }
    // With the default of -1 this falls through to the header-not-found failure at the end, just
    // as for an answer without Content-Length.
    if (level == (WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER) && r.contentLength >= 0) {
      *static_cast<DWORD*>(buffer) = static_cast<DWORD>(r.contentLength);
      return TRUE;
    }
    if (level == WINHTTP_QUERY_LOCATION && r.location != nullptr) {
      // Sizes are in bytes, as in WinHTTP. "/elsewhere" has 10 characters, so with the terminator
      // it needs 11 * 2 = 22 bytes, and after success the size reported is 20, without the
      // terminator.
      const DWORD need = static_cast<DWORD>((wcslen(r.location) + 1) * sizeof(wchar_t));
      // Supports the usual two steps: a first call without a buffer learns the size, and a second
      // one fetches the text. A buffer that is too small gets the same answer as none.
      if (buffer == nullptr || *size < need) {
        *size = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      wcscpy(static_cast<wchar_t*>(buffer), r.location);
      *size = need - sizeof(wchar_t);
      return TRUE;
    }
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  };
  calls.queryDataAvailable = [](HINTERNET, LPDWORD available) -> BOOL {
    // More than one chunk's worth at a time, as a fast network gives.
    *available = static_cast<DWORD>(std::min<std::size_t>(fake->reply().body.size() - fake->bodyOffset, 40000));
    return TRUE;
  };
  calls.readData = [](HINTERNET, LPVOID buffer, DWORD wanted, LPDWORD read) -> BOOL {
    const std::string& body = fake->reply().body;
    // Gives no more than was asked for and no more than is left. Once the body is used up this is
    // 0, which is how WinHTTP marks the end.
    const std::size_t n = std::min<std::size_t>(wanted, body.size() - fake->bodyOffset);
    std::copy_n(body.data() + fake->bodyOffset, n, static_cast<char*>(buffer));
    fake->bodyOffset += n;
    *read = static_cast<DWORD>(n);
    ++fake->reads;
    // Records the size asked for, not the size delivered, so a request that is too large shows
    // even when few bytes are left.
    fake->largestRead = std::max(fake->largestRead, wanted);
    return TRUE;
  };
  calls.closeHandle = [](HINTERNET) -> BOOL {
    --fake->openHandles;
    return TRUE;
  };
  return calls;
}

class WinHttpProcedure : public ::testing::Test {
 protected:
  void SetUp() override { fake = &state_; }
  void TearDown() override {
    EXPECT_EQ(state_.openHandles, 0) << "every handle is closed on every exit";
    fake = nullptr;
  }
  FakeWinHttp state_;
  // Built before SetUp points fake at state_. That works because fakeCalls only stores the
  // functions; fake is read when one of them runs.
  std::shared_ptr<HttpTransport> transport_ = makeWinHttpTransport(fakeCalls());
};

TEST_F(WinHttpProcedure, RequestIsMadeAsSpecifiedOverTls) {
  struct Case {
    const char* url;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* object;
  };
  const Case cases[] = {
      {"https://updates.example:8443/a/version.json?channel=stable", L"updates.example", 8443,
       L"/a/version.json?channel=stable"},
      {"https://updates.example", L"updates.example", 443, L"/"},
  };
  // This single reply serves both URLs, as the last reply repeats.
  state_.replies = {{200, nullptr, "{}", 2}};
  for (const Case& c : cases) {
    // Leaves only this case's request in the list, so requests[0] below is the right one.
    state_.requests.clear();
    const HttpResponse response = transport_->get(c.url, 1234, 5678, nullptr);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.body, "{}") << c.url;
    EXPECT_EQ(response.error, "") << c.url;
    ASSERT_EQ(state_.requests.size(), 1u);
    const FakeRequest& r = state_.requests[0];
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.object, c.object);
    // Compared as a whole, so a missing secure flag fails and so does any extra flag.
    EXPECT_EQ(r.flags, static_cast<DWORD>(WINHTTP_FLAG_REFRESH | WINHTTP_FLAG_SECURE));
    // WinHTTP itself would follow a redirect to http.
    EXPECT_EQ(r.redirectPolicy, static_cast<DWORD>(WINHTTP_OPTION_REDIRECT_POLICY_NEVER));
    EXPECT_EQ(r.headers, L"Cache-Control: no-cache\r\nPragma: no-cache\r\n");
  }
  EXPECT_EQ(state_.agent, L"selfupdate/1.0");
  // The first timeout given to get(), 1234, covers resolving and connecting; the second, 5678,
  // covers sending and receiving.
  EXPECT_EQ(std::vector<int>(state_.timeouts, state_.timeouts + 4), (std::vector<int>{1234, 1234, 5678, 5678}));
}

// Four redirects may be followed, so at most five requests are made. The case "five" has one
// redirect that repeats for ever: the fifth request gets it once more, and the call fails with
// status 307 and an empty error text. "four then answer" also takes five requests, but the last
// one brings the body.
TEST_F(WinHttpProcedure, RedirectsOnlyToHttpsAndAtMostFour) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    bool ok;
    int status;
    std::string error;
    std::size_t requests;
  };
  // clang-format off
  const Case cases[] = {
      {"to http", {redirect(302, L"http://updates.example/version.json")}, false, 302,
       insecureUrlMessage("http://updates.example/version.json"), 1},
      {"to https", {redirect(301, L"https://mirror.example/b?x=1"), answer(200, "ok")}, true, 200, "", 2},
      {"https then http", {redirect(307, L"https://mirror.example/b"), redirect(308, L"http://mirror.example/c")}, false, 308,
       insecureUrlMessage("http://mirror.example/c"), 2},
      {"relative", {redirect(303, L"/elsewhere")}, false, 303, "WinHttpCrackUrl failed for URL", 1},
      {"no location", {redirect(302, nullptr)}, false, 302, "HTTP server returned error status 302", 1},
      {"five", {redirect(307, L"https://mirror.example/loop")}, false, 307, "", 5},
      {"four then answer",
       {redirect(302, L"https://m.example/1"), redirect(302, L"https://m.example/2"), redirect(302, L"https://m.example/3"),
        redirect(302, L"https://m.example/4"), answer(200, "done")},
       true, 200, "", 5},
  };
  // clang-format on
  for (const Case& c : cases) {
    state_.replies = c.replies;
    state_.requests.clear();
    std::string error;
    std::string body;
    const bool ok = transport_->getStream(
        "https://updates.example/version.json",
        [&body](const void* data, std::size_t size, std::int64_t) {
          body.append(static_cast<const char*>(data), size);
          return true;
        },
        1000, 1000, nullptr, &error);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(state_.requests.size(), c.requests) << c.name;
    // Also rewinds the replies, so get() goes through the same chain from its first redirect.
    // Without this it would start at the last reply.
    state_.requests.clear();
    const HttpResponse response = transport_->get("https://updates.example/version.json", 1000, 1000, nullptr);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.error, c.error) << c.name;
    // On success both calls must deliver the same bytes; on failure get() must leave the body
    // empty.
    EXPECT_EQ(response.body, c.ok ? body : "") << c.name;
  }
  // The followed redirect asks the new host for the new path and query.
  state_.replies = {redirect(301, L"https://mirror.example/b?x=1"), answer(200, "ok")};
  state_.requests.clear();
  transport_->get("https://updates.example/version.json", 1000, 1000, nullptr);
  ASSERT_EQ(state_.requests.size(), 2u);
  EXPECT_EQ(state_.requests[1].host, L"mirror.example");
  EXPECT_EQ(state_.requests[1].object, L"/b?x=1");
}

TEST_F(WinHttpProcedure, BodyStreamsInBoundedChunksWithTheAnnouncedLength) {
  std::string big(40000, '\0');
  // Repeating letters make a lost, doubled or swapped chunk show in the comparison, which a body
  // of equal bytes would hide unless its length changed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // One run with a Content-Length and one without; in the second the callback must be told -1 with
  // every chunk.
  for (const std::int64_t length : {std::int64_t{40000}, std::int64_t{-1}}) {
    state_.replies = {answer(200, big, length)};
    state_.requests.clear();
    std::string body;
    std::vector<std::int64_t> lengths;
    std::string error;
    ASSERT_TRUE(transport_->getStream(
        "https://updates.example/p.zip",
        [&](const void* data, std::size_t size, std::int64_t announced) {
          EXPECT_LE(size, kHttpChunkBytes);
          body.append(static_cast<const char*>(data), size);
          lengths.push_back(announced);
          return true;
        },
        1000, 1000, nullptr, &error))
        << error;
    EXPECT_EQ(body, big);
    EXPECT_GE(lengths.size(), 3u);
    for (const std::int64_t l : lengths) EXPECT_EQ(l, length);
    EXPECT_EQ(state_.largestRead, kHttpChunkBytes);
  }
}

TEST_F(WinHttpProcedure, FailuresAndCancelsTellTheirTextAndStatus) {
  const std::string body(40000, 'x');
  std::atomic<bool> cancel{false};
  struct Case {
    const char* name;
    FakeReply reply;
    int stopAfterChunks;  // the callback: -1 never stops, 0 refuses the first, n sets the cancel flag at n
    std::string error;
    int status;
    int chunks;
  };
  // A chunk that the callback refuses still counts as delivered, hence 1. In the cancel case the
  // flag is set during the first chunk and no second one may follow, although more of the 40000
  // bytes is waiting.
  const Case cases[] = {
      {"404", answer(404, "not found page", 14), -1, "HTTP server returned error status 404", 404, 0},
      {"send fails", answer(200, body, -1, 12029), -1, "WinHttpSendRequest failed: 12029", 0, 0},
      {"callback refuses", answer(200, body), 0, "Stream chunk callback requested abort", 0, 1},
      {"cancel mid-body", answer(200, body), 1, "Download cancelled", 0, 1},
  };
  for (const Case& c : cases) {
    state_.replies = {c.reply};
    state_.requests.clear();
    state_.reads = 0;
    cancel = false;
    int chunks = 0;
    std::string error;
    const bool ok = transport_->getStream(
        "https://updates.example/p.zip",
        [&](const void*, std::size_t, std::int64_t) {
          ++chunks;
          // chunks is at least 1 here, so neither 0 nor -1 can equal it in the next line; only a
          // positive stopAfterChunks sets the flag.
          if (c.stopAfterChunks == 0) return false;
          if (chunks == c.stopAfterChunks) cancel = true;
          return true;
        },
        1000, 1000, &cancel, &error);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(chunks, c.chunks) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(state_.reads, 0) << "the body of an error answer is not read";
    }

    cancel = false;
    // The status of these cases is therefore not compared; getStream reports only success and an
    // error text.
    if (c.stopAfterChunks >= 0) continue;  // get() has its own callback
    const HttpResponse response = transport_->get("https://updates.example/p.zip", 1000, 1000, &cancel);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.error, c.error) << c.name;
    EXPECT_EQ(response.body, "") << c.name;
  }

  // get() holds at most 4 MiB: an announced larger body is refused at once.
  state_.replies = {answer(200, body, static_cast<std::int64_t>(kMaxHttpBodyBytes) + 1)};
  // The real body has just 40000 bytes, so the refusal can rest only on the announced length, one
  // byte over the limit. The requests of the last case need no clearing, as a single reply serves
  // any number of them.
  const HttpResponse response = transport_->get("https://updates.example/p.zip", 1000, 1000, nullptr);
  // The server answered 200, but a refused body leaves the status at 0, so a caller cannot take
  // the response for a success.
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, bodyTooLargeMessage());
  EXPECT_EQ(response.body, "");
}

}  // namespace
}  // namespace selfupdate
