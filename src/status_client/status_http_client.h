#pragma once

// Minimal HTTP/1.1 client of the tesvo server's status service: plain TCP over
// IPv4, one request per call on a fresh connection, read until the server
// closes, chunked transfer coding removed, body parsed into a QuotaStatus.

#include <atomic>
#include <string>

#include "status_client/quota_status.h"

namespace tesvo {

inline constexpr const char* kDefaultTesvoHost = "127.0.0.1";
inline constexpr int kDefaultTesvoWebPort = 3883;
inline constexpr int kStatusFetchTimeoutMs = 2500;
// No fetch of the tray window lasts longer than this in all, however slowly
// the server answers.
inline constexpr int kStatusFetchDeadlineMs = 10000;

// Fetches GET /api/status (refresh false) or POST /api/refresh (refresh true)
// from host:port. status is reset first; on success it holds the parsed body
// with ok true; on any failure ok is false and error says why. timeoutMs (at
// least 100) bounds the connect and each send and receive. Blocks the caller.
// Returns status.ok.
bool fetchServerStatus(const std::string& host, int port, bool refresh, QuotaStatus& status, int timeoutMs);

// The same with an overall limit: once deadlineMs (at least 100) have passed
// since the call began, the connect, send or receive in progress ends as if
// its own wait had run out, and whatever arrived is processed. A set cancel
// flag ends the call within about 50 ms with "Status fetch cancelled".
bool fetchServerStatus(const std::string& host, int port, bool refresh, QuotaStatus& status, int timeoutMs,
                       int deadlineMs, const std::atomic<bool>* cancel);

// The exact request text sent for the given host, port and method.
std::string buildStatusRequest(const std::string& host, int port, bool refresh);

// Removes chunked transfer coding. Returns the decoded text, which is empty
// when nothing could be decoded (the caller then keeps the body as received).
std::string decodeChunkedBody(const std::string& body);

}  // namespace tesvo
