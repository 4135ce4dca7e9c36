#include "core/process_runner.h"

#include <chrono>
#include <cstdint>

#include "common/call_control.h"
#include "platform/process.h"

namespace tesvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitSliceMs = 20;
constexpr int kLongWaitMs = 1000;
constexpr int kKillWaitMs = 1000;
// Longest wait between two looks at the call's cancel flag.
constexpr int kCancelCheckMs = 50;
constexpr std::size_t kReadChunk = 4096;

std::int32_t elapsedSince(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(ms);
}

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args, std::int32_t timeoutMs,
                         std::size_t maxOutputBytes, const std::string& workingDirectory) {
  ProcessResult result;
  if (executable.empty()) {
    result.error = "Empty executable path";
    return result;
  }
  const auto start = Clock::now();

  platform::ChildProcess child;
  switch (child.spawn(executable, args, workingDirectory)) {
    case platform::SpawnStatus::Ok:
      break;
    case platform::SpawnStatus::StdoutPipeFailed:
      result.error = "Failed to create stdout pipe";
      return result;
    case platform::SpawnStatus::StderrPipeFailed:
      result.error = "Failed to create stderr pipe";
      return result;
    case platform::SpawnStatus::SpawnFailed:
      result.error = "CreateProcessW failed for: " + executable;
      return result;
  }
  result.started = true;

  auto sink = [&](platform::OutputStream stream, const char* data, std::size_t size) {
    std::string& text = stream == platform::OutputStream::Stdout ? result.stdoutText : result.stderrText;
    std::size_t room = text.size() < maxOutputBytes ? maxOutputBytes - text.size() : 0;
    if (size > room) {
      result.truncated = true;
      size = room;
    }
    text.append(data, size);
  };

  // With a wake-up at the child's end, one wait lasts until output, the end or
  // the time-out; otherwise it lasts one slice.
  // Inside a call that can be cancelled, waits are short enough to notice it.
  const int longWaitMs = currentCall() != nullptr ? kCancelCheckMs : kLongWaitMs;
  auto waitMs = [&]() {
    if (!child.exitWakesWait()) return kWaitSliceMs;
    if (timeoutMs <= 0) return longWaitMs;
    const std::int32_t left = timeoutMs - elapsedSince(start);
    return left < 1 ? 0 : (left > longWaitMs ? longWaitMs : left);
  };
  bool killed = false;
  bool cancelled = false;
  while (true) {
    child.pumpOutput(waitMs(), kReadChunk, sink);
    if (child.hasExited()) {
      child.pumpOutput(0, kReadChunk, sink);
      break;
    }
    cancelled = callCancelled();
    if (cancelled || (timeoutMs > 0 && elapsedSince(start) >= timeoutMs)) {
      result.timedOut = !cancelled;
      killed = true;
      child.killGroup();
      const auto killedAt = Clock::now();
      while (!child.hasExited() && elapsedSince(killedAt) < kKillWaitMs)
        child.pumpOutput(kWaitSliceMs, kReadChunk, sink);
      break;
    }
  }

  if (killed && !child.hasExited()) {
    // A child that does not end even when killed (stuck in the kernel, or
    // out of its process group) is reaped in the background, whenever it
    // ends; the caller gets its answer now.
    child.abandon();
    result.exitCode = -1;
    result.elapsedMs = elapsedSince(start);
    result.error = (cancelled ? std::string("Process cancelled")
                              : "Process timed out after " + std::to_string(timeoutMs) + " ms") +
                   "; it did not end within " + std::to_string(kKillWaitMs) + " ms of being killed";
    return result;
  }
  // Also kills whatever the child left running in its process group.
  result.exitCode = child.reap();
  result.elapsedMs = elapsedSince(start);
  if (result.timedOut) result.error = "Process timed out after " + std::to_string(timeoutMs) + " ms";
  if (cancelled) result.error = "Process cancelled";
  return result;
}

std::u16string utf8ToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {  // a stray continuation byte or an impossible lead byte
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete sequence is one U+FFFD.
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      unsigned char b = j < n ? s[j] : 0;
      unsigned char bl = k == 1 ? lo : 0x80, bh = k == 1 ? hi : 0xBF;
      if (j >= n || b < bl || b > bh) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      i = j;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i = j;
  }
  return out;
}

std::u16string quoteWindowsArgument(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t ch : arg) {
    if (ch == u'\\') {
      ++backslashes;
    } else if (ch == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
      out.push_back(u'"');
      backslashes = 0;
    } else {
      out.append(backslashes, u'\\');
      out.push_back(ch);
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace tesvo
