#pragma once

// Minimal HTTP/1.1 client of the tesvo server's status service: plain TCP over
// IPv4, one request per call on a fresh connection, read until the server
// closes, chunked transfer coding removed, body parsed into a QuotaStatus.

#include <string>

#include "status_client/quota_status.h"

namespace tesvo {

inline constexpr const char* kDefaultTesvoHost = "127.0.0.1";
inline constexpr int kDefaultTesvoWebPort = 3883;
inline constexpr int kStatusFetchTimeoutMs = 2500;

// Fetches GET /api/status (refresh false) or POST /api/refresh (refresh true)
// from host:port. status is reset first; on success it holds the parsed body
// with ok true; on any failure ok is false and error says why. timeoutMs (at
// least 100) bounds the connect and each send and receive. Blocks the caller.
// Returns status.ok.
bool fetchServerStatus(const std::string& host, int port, bool refresh, QuotaStatus& status, int timeoutMs);

// The exact request text sent for the given host, port and method.
std::string buildStatusRequest(const std::string& host, int port, bool refresh);

// Removes chunked transfer coding. Returns the decoded text, which is empty
// when nothing could be decoded (the caller then keeps the body as received).
std::string decodeChunkedBody(const std::string& body);

}  // namespace tesvo
