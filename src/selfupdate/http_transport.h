#pragma once

// The network interface of the self-update library: HTTPS GET requests,
// whole or streamed in chunks, with time-outs and a caller-owned cancel flag.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace selfupdate {

struct HttpResponse {
  int status = 0;                              // last status read; 0 when none arrived or the body failed
  std::string body;                            // 2xx responses only
  std::map<std::string, std::string> headers;  // not filled by the library's transport
  std::string error;                           // empty unless the request failed
};

// (data, size, contentLength or -1) -> false aborts the transfer.
using ChunkCallback = std::function<bool(const void* data, std::size_t size, std::int64_t contentLength)>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The whole body of a 2xx response; failures in `status` and `error`. A
  // body longer than kMaxHttpBodyBytes fails with bodyTooLargeMessage().
  virtual HttpResponse get(const std::string& url, int connectTimeoutMs, int receiveTimeoutMs,
                           const std::atomic<bool>* cancel) = 0;
  // Streams a 2xx body to onChunk in pieces of at most 16 KiB; false and
  // *error (when given) on failure.
  virtual bool getStream(const std::string& url, ChunkCallback onChunk, int connectTimeoutMs, int receiveTimeoutMs,
                         const std::atomic<bool>* cancel, std::string* error) = 0;
};

// Largest piece of a body handed to a chunk callback.
inline constexpr std::size_t kHttpChunkBytes = 16384;
// Largest body that get() holds in memory (4 MiB); larger ones are refused
// as soon as their announced length or the bytes received exceed it.
inline constexpr std::size_t kMaxHttpBodyBytes = 4u * 1024u * 1024u;
// "Response body exceeds the 4 MiB limit"
std::string bodyTooLargeMessage();

// get() on top of a streamed request: perform(onChunk, error, response)
// sends the request, sets response->status and *error, and hands the body to
// onChunk. The body is collected up to kMaxHttpBodyBytes and kept for a 2xx
// response only.
using StreamedRequest = std::function<void(const ChunkCallback& onChunk, std::string* error, HttpResponse* response)>;
HttpResponse collectResponse(const StreamedRequest& perform);

// Redirect responses followed per request; the next one ends it.
inline constexpr int kMaxHttpRedirects = 4;

// The library's HTTPS transport: libcurl, or WinHTTP on Windows. Peer and
// host are always verified against the system's certificate store.
std::shared_ptr<HttpTransport> makeDefaultHttpTransport();

#ifndef _WIN32
// The libcurl transport trusting only the certificate authorities in caFile
// (PEM); for tests against a local server with a throwaway authority.
std::shared_ptr<HttpTransport> makeHttpTransportWithCaFile(const std::string& caFile);
#endif

// "Insecure update URL (https required): <url>" unless url is https.
bool isHttpsUrl(const std::string& url);
std::string insecureUrlMessage(const std::string& url);

}  // namespace selfupdate
