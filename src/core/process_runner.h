#pragma once

// Runs one external program to completion or until a time-out, capturing its
// standard output and standard error up to a byte cap each.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesvo {

struct ProcessResult {
  bool started = false;
  std::int32_t exitCode = -1;
  bool timedOut = false;
  bool truncated = false;
  std::int32_t elapsedMs = 0;
  std::string stdoutText;
  std::string stderrText;
  std::string error;
};

// Runs `executable` (an exact path; no search path applies) with `args`.
// timeoutMs <= 0: no time-out. maxOutputBytes applies to each stream. An empty
// workingDirectory keeps the caller's. Never throws for an expected failure.
// The child runs in its own process group; on a time-out the whole group is
// killed (exit code 137), and any process of the group still alive when the
// child has ended is killed too.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args, std::int32_t timeoutMs,
                         std::size_t maxOutputBytes, const std::string& workingDirectory);

// UTF-8 to UTF-16; invalid sequences become U+FFFD. Empty input gives empty text.
std::u16string utf8ToWide(const std::string& text);

// Quotes one argument so that the standard Windows command-line splitting
// gives back exactly the same text.
std::u16string quoteWindowsArgument(const std::u16string& arg);

}  // namespace tesvo
