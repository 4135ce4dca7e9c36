/*
 * Implements HttpTransport with libcurl: perform() sets up one easy handle per request, blocks
 * until the transfer ends and turns the outcome into a result and an error text. Meanwhile onWrite
 * hands 2xx body bytes to the caller's callback, and onProgress watches the cancel flag and the
 * idle clock. Both note in the shared Transfer why they stopped, because libcurl's result code
 * does not tell these reasons apart; perform() therefore looks at the flags before the code. get()
 * gathers the body through collectResponse(), while getStream() passes the chunks straight on.
 */
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <mutex>
#include <string_view>
#include <utility>

#include "selfupdate/http_transport.h"

namespace selfupdate {

namespace {

constexpr const char* kUserAgent = "selfupdate/1.0";

// Global set-up has to precede the first handle, and call_once lets transports be constructed on
// several threads at once.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer's callbacks share.
struct Transfer {
  // The three pointers are borrowed; they stay valid because perform() returns only after the
  // transfer has ended.
  CURL* handle = nullptr;
  const ChunkCallback* onChunk = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool bodyStarted = false;  // a 2xx body byte arrived
  bool callbackRefused = false;
  bool cancelled = false;
  bool errorStatus = false;  // a final non-2xx, non-redirect response
  bool idleTimedOut = false;
  // Receive limit: the longest time without a byte, as an idle limit.
  std::chrono::milliseconds idleLimit{0};
  // The clock starts with the object, so the time before the first byte, connecting included,
  // counts against idleLimit.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastReceived = 0;
};

// 304 is left out because it names no new location; perform() reports it as an error status.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl passes an element size of 1, so the third parameter is already the byte count. Returning
// that count accepts the data; CURL_WRITEFUNC_ERROR ends the transfer.
std::size_t onWrite(char* data, std::size_t, std::size_t size, void* userData) {
  auto* t = static_cast<Transfer*>(userData);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // The body of any other response never reaches the caller. Bodies of
    // redirects being followed are swallowed; for the rest the transfer ends.
    if (isRedirect(status)) return size;
    t->errorStatus = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->bodyStarted = true;
  // Without a callback the body is read and dropped, and the transfer can still succeed.
  if (t->onChunk == nullptr || !*t->onChunk) return size;
  curl_off_t length = -1;
  // An unknown length, as with a chunked response, reaches the callback as -1.
  if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) length = -1;
  // A delivery of 40000 bytes goes out as pieces of 16384, 16384 and 7232, so the promised maximum
  // holds however much arrives at once.
  for (std::size_t offset = 0; offset < size; offset += kHttpChunkBytes) {
    const std::size_t piece = std::min(kHttpChunkBytes, size - offset);
    if (!(*t->onChunk)(data + offset, piece, static_cast<std::int64_t>(length))) {
      t->callbackRefused = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size;
}

// Called at least once a second, also while nothing arrives: the cancel poll.
int onProgress(void* userData, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userData);
  // A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, for a cancel and an idle
  // time-out alike; the flag set beforehand tells them apart.
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  // libcurl's low-speed check averages over a window of several seconds, so
  // a short stall after a burst would pass it; this check is exact.
  const auto now = std::chrono::steady_clock::now();
  // A change of the counter in either direction counts as activity and restarts the clock.
  if (received != t->lastReceived) {
    t->lastReceived = received;
    t->lastActivity = now;
  } else if (now - t->lastActivity > t->idleLimit) {
    t->idleTimedOut = true;
    return 1;
  }
  return 0;
}

class CurlHttpTransport final : public HttpTransport {
 public:
  explicit CurlHttpTransport(std::string caFile) : caFile_(std::move(caFile)) { initCurlOnce(); }

  HttpResponse get(const std::string& url, int connectTimeoutMs, int receiveTimeoutMs,
                   const std::atomic<bool>* cancel) override {
    return collectResponse([&](const ChunkCallback& onChunk, std::string* error, HttpResponse* response) {
      perform(url, onChunk, connectTimeoutMs, receiveTimeoutMs, cancel, error, response);
    });
  }

  bool getStream(const std::string& url, ChunkCallback onChunk, int connectTimeoutMs, int receiveTimeoutMs,
                 const std::atomic<bool>* cancel, std::string* error) override {
    // onChunk is held by value and lives until this call returns, which covers the pointer to it
    // kept in Transfer.
    return perform(url, onChunk, connectTimeoutMs, receiveTimeoutMs, cancel, error, nullptr);
  }

 private:
  bool perform(const std::string& url, const ChunkCallback& onChunk, int connectTimeoutMs, int receiveTimeoutMs,
               const std::atomic<bool>* cancel, std::string* error, HttpResponse* response) const {
    // Returns false so that a failing path can set the text and leave in one statement; a null
    // error pointer is allowed.
    auto failWith = [&](const std::string& text) {
      if (error != nullptr) *error = text;
      return false;
    };
    // Cleared first, so a failure before the transfer leaves 0 and not an older status.
    if (response != nullptr) response->status = 0;
    if (cancel != nullptr && cancel->load()) return failWith("Operation cancelled");
    if (!isHttpsUrl(url)) return failWith(insecureUrlMessage(url));

    std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
    if (!handle) return failWith("Failed to start an HTTPS request");
    CURL* h = handle.get();
    Transfer transfer;
    transfer.handle = h;
    transfer.onChunk = &onChunk;
    transfer.cancel = cancel;
    // This limit is exact to the millisecond. libcurl's own low-speed option takes whole seconds
    // and is rounded up below: 1500 ms gives (1500 + 999) / 1000 = 2 seconds.
    transfer.idleLimit = std::chrono::milliseconds(std::max(1, receiveTimeoutMs));
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    {
      curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
      if (list != nullptr) {
        headers.reset(list);
        // On success the head of the list stays the same, so headers already owns both entries; on
        // failure it still frees the first.
        if (curl_slist_append(list, "Pragma: no-cache") == nullptr) return failWith("Failed to start an HTTPS request");
      }
    }
    // Every value is checked once, together: none of these fails for a
    // library built with TLS and this protocol.
    const long idleSeconds = std::max(1L, (static_cast<long>(receiveTimeoutMs) + 999) / 1000);
    CURLcode setup = CURLE_OK;
    // Keeps the first failing code, so a later success cannot hide it.
    auto set = [&setup](CURLcode code) {
      if (setup == CURLE_OK) setup = code;
    };
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxHttpRedirects)));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // Left unset when empty, so libcurl keeps its default certificate authorities.
    if (!caFile_.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str()));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1, connectTimeoutMs))));
    // An idle limit, not a total one: a long download that keeps moving
    // never times out, a stalled one does.
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds));
    set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpChunkBytes)));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer));
    if (setup != CURLE_OK)
      return failWith(std::string("Failed to set up the HTTPS request: ") + curl_easy_strerror(setup));

    // The callbacks run on this thread during the call, so Transfer needs no lock.
    const CURLcode result = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (response != nullptr) response->status = static_cast<int>(status);
    // For failures after body bytes were handed over: the status returns to 0, so an incomplete
    // body cannot pass for a 2xx response. failWith() alone keeps the status, so a 404 stays a
    // 404.
    auto failBody = [&](const std::string& text) {
      if (response != nullptr) response->status = 0;
      return failWith(text);
    };

    if (transfer.cancelled || (result == CURLE_ABORTED_BY_CALLBACK && cancel != nullptr && cancel->load())) {
      if (transfer.bodyStarted) return failBody("Download cancelled");
      if (response != nullptr) response->status = 0;
      return failWith("Operation cancelled");
    }
    // When the refusal came from the size limit in collectResponse(), that function replaces this
    // text with its own.
    if (transfer.callbackRefused) return failBody("Stream chunk callback requested abort");
    if (transfer.idleTimedOut) {
      const std::string text = "HTTPS request failed: no data received for " + std::to_string(receiveTimeoutMs) + " ms";
      return transfer.bodyStarted ? failBody(text) : failWith(text);
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) return false;  // the redirect status stays, no text
    // The second half catches responses that onWrite did not refuse: a 404 with an empty body, or
    // a 302 without a Location header.
    if (transfer.errorStatus || (result == CURLE_OK && (status < 200 || status > 299)))
      return failWith("HTTP server returned error status " + std::to_string(status));
    if (result != CURLE_OK) {
      std::string text = std::string("HTTPS request failed: ") + curl_easy_strerror(result);
      if (errorBuffer[0] != '\0') text += std::string(" (") + errorBuffer + ")";
      return transfer.bodyStarted ? failBody(text) : failWith(text);
    }
    return true;
  }

  std::string caFile_;
};

}  // namespace

std::shared_ptr<HttpTransport> makeDefaultHttpTransport() { return std::make_shared<CurlHttpTransport>(std::string()); }

// An empty caFile gives the same transport as the default one.
std::shared_ptr<HttpTransport> makeHttpTransportWithCaFile(const std::string& caFile) {
  return std::make_shared<CurlHttpTransport>(caFile);
}

}  // namespace selfupdate
