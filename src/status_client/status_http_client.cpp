#include "status_client/status_http_client.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "common/version.h"
#include "platform/net.h"

namespace tesvo {

namespace {

constexpr std::size_t kReceiveBufferBytes = 4096;
constexpr std::size_t kResponseCapBytes = 2097152;  // 2 MiB, tested after each append
constexpr int kMinimumWaitMs = 100;
// Longest single wait while a cancel flag is watched.
constexpr int kCancelPollMs = 50;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A chunk-size line read the way strtoul(text, nullptr, 16) reads it: leading
// white space, an optional sign and "0x" prefix, then hex digits up to the
// first other character (so extensions after ';' are ignored). Nothing when
// there is no digit or the value does not fit 32 unsigned bits.
bool parseChunkSize(std::string_view line, std::uint32_t& size) {
  std::size_t i = 0;
  while (i < line.size() && isCSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
      hexDigit(line[i + 2]) >= 0) {
    i += 2;
  }
  std::uint64_t value = 0;
  bool digits = false;
  bool overflow = false;
  for (; i < line.size(); ++i) {
    int d = hexDigit(line[i]);
    if (d < 0) break;
    digits = true;
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) overflow = true;
    if (overflow) value = 0x100000000ull;  // keep it from wrapping; already out of range
  }
  if (!digits || overflow) return false;
  if (negative && value != 0) return false;  // strtoul negates: far out of 32-bit range
  size = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

std::string buildStatusRequest(const std::string& host, int port, bool refresh) {
  std::string request = refresh ? "POST /api/refresh" : "GET /api/status";
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request += ":";
  request += std::to_string(port);
  request += "\r\nUser-Agent: tesvo-windows-tray/";
  request += kAppVersion;
  request += "\r\nAccept: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return request;
}

std::string decodeChunkedBody(const std::string& body) {
  std::string decoded;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string::npos) break;
    std::uint32_t size = 0;
    if (!parseChunkSize(std::string_view(body).substr(pos, lineEnd - pos), size)) break;
    if (size == 0) break;
    std::size_t dataStart = lineEnd + 2;
    if (dataStart + size > body.size()) {
      decoded.append(body, dataStart, std::string::npos);
      break;
    }
    decoded.append(body, dataStart, size);
    pos = dataStart + size + 2;  // the two bytes after the data are skipped unread
  }
  return decoded;
}

bool fetchServerStatus(const std::string& host, int port, bool refresh, QuotaStatus& status, int timeoutMs) {
  return fetchServerStatus(host, port, refresh, status, timeoutMs, 0, nullptr);
}

bool fetchServerStatus(const std::string& host, int port, bool refresh, QuotaStatus& status, int timeoutMs,
                       int deadlineMs, const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  status = QuotaStatus{};
  auto fail = [&status](std::string message) {
    status.ok = false;
    status.error = std::move(message);
    return false;
  };
  if (host.empty() || port < 1 || port > 65535) return fail("Invalid tesvo host or web port");

  const std::string target = host + ":" + std::to_string(port);
  const int waitMs = timeoutMs < kMinimumWaitMs ? kMinimumWaitMs : timeoutMs;
  // Without an overall limit each step has its own wait, as before.
  const bool limited = deadlineMs > 0;
  const Clock::time_point deadline = started + std::chrono::milliseconds(std::max(deadlineMs, kMinimumWaitMs));
  auto leftMs = [&]() -> int {
    if (!limited) return waitMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, waitMs));
  };
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const char* const kCancelled = "Status fetch cancelled";
  if (cancelled()) return fail(kCancelled);

  std::string connectError;
  platform::ConnectFailure failure = platform::ConnectFailure::None;
  platform::Socket sock = platform::connectTcp(host, port, std::max(leftMs(), 1), connectError, failure, cancel);
  if (cancelled()) return fail(kCancelled);
  if (!sock.valid()) {
    switch (failure) {
      case platform::ConnectFailure::Resolve:
        return fail("Failed to resolve host: " + host);
      case platform::ConnectFailure::Socket:
        return fail("Failed to create TCP socket");
      case platform::ConnectFailure::TimedOut:
        return fail("Timed out connecting to " + target);
      case platform::ConnectFailure::SocketError:
        return fail("Socket connect error to " + target);
      case platform::ConnectFailure::Refused:
      case platform::ConnectFailure::None:
        break;
    }
    return fail("Connection refused by " + target);
  }

  // The request is a few hundred bytes and fits any socket buffer: the send
  // does not wait in practice.
  if (leftMs() <= 0 || platform::sendAll(sock, buildStatusRequest(host, port, refresh), std::max(leftMs(), 1)) !=
                           platform::IoStatus::Ok) {
    return fail("Failed to send HTTP request to " + target);
  }

  std::string response;
  char buffer[kReceiveBufferBytes];
  while (true) {
    // One receive waits up to waitMs, in slices while a cancel flag is
    // watched, and never past the overall deadline.
    const Clock::time_point stepEnd = Clock::now() + std::chrono::milliseconds(waitMs);
    platform::IoStatus got = platform::IoStatus::TimedOut;
    std::size_t received = 0;
    while (true) {
      if (cancelled()) return fail(kCancelled);
      const auto stepLeft = std::chrono::duration_cast<std::chrono::milliseconds>(stepEnd - Clock::now()).count();
      int slice = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(stepLeft, 0), leftMs()));
      if (slice <= 0) break;
      if (cancel != nullptr) slice = std::min(slice, kCancelPollMs);
      got = platform::recvSome(sock, buffer, sizeof buffer, slice, received);
      if (got != platform::IoStatus::TimedOut) break;
    }
    // Orderly close, error and receive time-out all end the response alike.
    if (got != platform::IoStatus::Ok) break;
    response.append(buffer, received);
    if (response.size() >= kResponseCapBytes) break;
  }
  sock.close();

  std::size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) return fail("Invalid HTTP response from " + target);
  std::string head = response.substr(0, headEnd);
  std::string body = response.substr(headEnd + 4);

  if (head.find(" 200 ") == std::string::npos) return fail("HTTP error response from " + target);

  if (toLowerCopy(head).find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded = decodeChunkedBody(body);
    if (!decoded.empty()) body = std::move(decoded);
  }

  std::string message;
  if (!parseStatusJson(body, status, message)) return fail(std::move(message));
  return true;
}

}  // namespace tesvo
