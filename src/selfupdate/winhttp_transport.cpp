/*
 * Performs HTTPS GET requests through a table of WinHTTP functions, either collecting the body or
 * handing it to a callback in chunks. Both public calls run performRequest, which opens its own
 * session, then repeats connect, send and receive for each redirect until a final status arrives,
 * and lets readBody pump the data. Concurrent calls share nothing but the function table. Failures
 * come back as false with an error text, and in get() also through the response's status.
 */
#include "selfupdate/winhttp_transport.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32_text.h"

namespace selfupdate {

namespace {

using tesvo::platform::narrow;
using tesvo::platform::widen;

constexpr const wchar_t* kUserAgent = L"selfupdate/1.0";
constexpr const wchar_t* kNoCacheHeaders = L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";
// A redirect's Location longer than this is not followed.
constexpr DWORD kMaxLocationBytes = 16 * 1024;

// Other 3xx codes, such as 304, are not followed and end as an error status.
bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Closes its WinHTTP handle when it goes out of scope.
class Handle {
 public:
  Handle(const WinHttpCalls& api, HINTERNET handle) : api_(&api), handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  // May be called early and more than once: the null handle makes the destructor's later call do
  // nothing.
  void reset() {
    if (handle_ != nullptr) api_->closeHandle(handle_);
    handle_ = nullptr;
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  // Borrowed, not copied: the table must outlive the handle, as the transport's api_ does.
  const WinHttpCalls* api_;
  HINTERNET handle_;
};

std::string code(DWORD value) { return std::to_string(static_cast<unsigned long>(value)); }

// The Location header of a redirect response, or nothing.
bool readLocation(const WinHttpCalls& api, HINTERNET request, std::wstring& location) {
  DWORD bytes = 0;
  // This first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
  // leaving the needed size in `bytes`. Any other outcome means there is no usable header.
  if (api.queryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                       WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0 || bytes > kMaxLocationBytes)
    return false;
  // WinHTTP counts bytes, the vector counts characters: 40 bytes make 20 two-byte characters, plus
  // one for a terminating zero.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (!api.queryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                        WINHTTP_NO_HEADER_INDEX))
    return false;
  // After success `size` is the text's length in bytes without the zero; the minimum keeps the
  // copy inside the buffer.
  location.assign(buffer.data(), std::min<std::size_t>(size / sizeof(wchar_t), buffer.size() - 1));
  return true;
}

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(const WinHttpCalls& calls) : api_(calls) {}

  HttpResponse get(const std::string& url, int connectTimeoutMs, int receiveTimeoutMs,
                   const std::atomic<bool>* cancel) override {
    // The bool result is dropped here, because the response's status and the error text already
    // carry the outcome.
    return collectResponse([&](const ChunkCallback& onChunk, std::string* error, HttpResponse* response) {
      performRequest(url, onChunk, connectTimeoutMs, receiveTimeoutMs, cancel, error, response);
    });
  }

  bool getStream(const std::string& url, ChunkCallback onChunk, int connectTimeoutMs, int receiveTimeoutMs,
                 const std::atomic<bool>* cancel, std::string* error) override {
    return performRequest(url, onChunk, connectTimeoutMs, receiveTimeoutMs, cancel, error, nullptr);
  }

 private:
  bool performRequest(const std::string& url, const ChunkCallback& onChunk, int connectTimeoutMs, int receiveTimeoutMs,
                      const std::atomic<bool>* cancel, std::string* error, HttpResponse* response) const {
    auto failWith = [error](const std::string& text) {
      if (error != nullptr) *error = text;
      return false;
    };
    if (response != nullptr) response->status = 0;
    // The text up to its first zero byte.
    std::wstring current = widen(std::string_view(url.c_str()));

    Handle session(api_, api_.open(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failWith("WinHttpOpen failed with error " + code(GetLastError()));
    // The order is resolve, connect, send, receive: the connect limit also covers name resolution,
    // and the receive limit also covers sending.
    api_.setTimeouts(session.get(), connectTimeoutMs, connectTimeoutMs, receiveTimeoutMs, receiveTimeoutMs);

    // Counts requests, not redirects: with a limit of 2 there are up to three requests, and a
    // redirect from the third ends the loop.
    int budget = kMaxHttpRedirects + 1;
    for (;;) {
      if (cancel != nullptr && cancel->load()) return failWith("Operation cancelled");
      URL_COMPONENTS parts{};
      parts.dwStructSize = sizeof(parts);
      // A non-zero length with a null pointer asks for a pointer into `current` instead of a copy.
      // The pieces are not zero-terminated and die when `current` changes, so they are copied
      // below by length.
      parts.dwHostNameLength = static_cast<DWORD>(-1);
      parts.dwUrlPathLength = static_cast<DWORD>(-1);
      parts.dwExtraInfoLength = static_cast<DWORD>(-1);
      if (current.empty() || !api_.crackUrl(current.c_str(), static_cast<DWORD>(current.size()), 0, &parts))
        return failWith("WinHttpCrackUrl failed for URL");
      // Updates come over HTTPS only: a plain http URL, first or redirected
      // to, is never requested.
      if (parts.nScheme != INTERNET_SCHEME_HTTPS) return failWith(insecureUrlMessage(narrow(current)));
      const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
      std::wstring object(parts.lpszUrlPath != nullptr ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
      // The extra part holds the query, so a path "/a/b" with "?x=1" is requested as "/a/b?x=1".
      if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
      if (object.empty()) object = L"/";

      Handle connection(api_, api_.connect(session.get(), host.c_str(), parts.nPort, 0));
      if (!connection) return failWith("WinHttpConnect failed: " + code(GetLastError()));
      // Declared after the connection, and that after the session, so that on every return the
      // handles close from the innermost outwards.
      Handle request(api_, api_.openRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH | WINHTTP_FLAG_SECURE));
      if (!request) return failWith("WinHttpOpenRequest failed: " + code(GetLastError()));
      // Redirects are followed here, not by WinHTTP, so that each target is
      // checked to be https before it is requested.
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      // Has to be set before the request is sent, or WinHTTP would follow redirects by its own
      // policy.
      api_.setOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
      api_.addRequestHeaders(request.get(), kNoCacheHeaders, static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
      if (!api_.sendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return failWith("WinHttpSendRequest failed: " + code(GetLastError()));
      if (!api_.receiveResponse(request.get(), nullptr))
        return failWith("WinHttpReceiveResponse failed: " + code(GetLastError()));

      DWORD status = 0;
      DWORD size = sizeof(status);
      if (!api_.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        status = 0;
      if (response != nullptr) response->status = static_cast<int>(status);

      std::wstring location;
      // A redirect whose Location is missing or too long falls through and is reported with its
      // own status, such as 302.
      if (isRedirect(status) && readLocation(api_, request.get(), location)) {
        current = std::move(location);
        request.reset();
        connection.reset();
        if (--budget > 0) continue;
        return false;  // the redirect status stays, no text
      }
      if (status < 200 || status > 299) return failWith("HTTP server returned error status " + code(status));
      return readBody(request.get(), onChunk, cancel, failWith, response);
    }
  }

  template <typename Fail>
  bool readBody(HINTERNET request, const ChunkCallback& onChunk, const std::atomic<bool>* cancel, Fail& failWith,
                HttpResponse* response) const {
    // The status was already set to a success such as 200. Setting it back to 0 keeps a body that
    // broke off halfway from passing as a complete one, for instance in
    // ManifestClient::fetchManifest.
    auto failBody = [&](const std::string& text) {
      if (response != nullptr) response->status = 0;
      return failWith(text);
    };
    DWORD length = 0;
    DWORD size = sizeof(length);
    // Without a Content-Length header, as with chunked transfers, the callback is given -1 for an
    // unknown size.
    const std::int64_t contentLength =
        api_.queryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX)
            ? static_cast<std::int64_t>(length)
            : -1;
    std::vector<char> buffer(kHttpChunkBytes);
    for (;;) {
      // The flag is tested between reads, so a call that is already waiting first has to return,
      // with data or by its timeout.
      if (cancel != nullptr && cancel->load()) return failBody("Download cancelled");
      DWORD available = 0;
      if (!api_.queryDataAvailable(request, &available))
        return failBody("WinHttpQueryDataAvailable failed: " + code(GetLastError()));
      if (available == 0) return true;
      // Never more than the buffer holds; what is left over is reported again by the next query.
      const DWORD wanted = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
      DWORD read = 0;
      if (!api_.readData(request, buffer.data(), wanted, &read))
        return failBody("WinHttpReadData failed: " + code(GetLastError()));
      if (read == 0) return true;
      // An empty callback is allowed and discards the data. The buffer is reused for the next
      // chunk, so a callback must copy what it wants to keep.
      if (onChunk && !onChunk(buffer.data(), read, contentLength))
        return failBody("Stream chunk callback requested abort");
    }
  }

  // The transport's own copy, so the table passed in need not outlive it.
  WinHttpCalls api_;
};

}  // namespace

std::shared_ptr<HttpTransport> makeWinHttpTransport(const WinHttpCalls& calls) {
  return std::make_shared<WinHttpTransport>(calls);
}

std::shared_ptr<HttpTransport> makeDefaultHttpTransport() { return makeWinHttpTransport(); }

}  // namespace selfupdate
