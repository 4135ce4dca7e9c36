#pragma once

// File-system helpers that need care beyond std::filesystem.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tesvo::platform {

// Paths are UTF-8 text in this program; std::filesystem takes a narrow string
// in the ANSI code page on Windows, so paths go through char8_t both ways
// (on Linux both are the same bytes).
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Replaces the file at `path` with `content` so that readers see either the
// old or the new content, never a partial file: missing parent folders are
// created, the content goes to a temporary file in the same folder, is flushed
// to disk and renamed over the target. `mode` is the new file's permission bits
// (applied exactly, not through the umask); kDefaultFileMode means 0666 less
// the umask, like an ordinary create.
// Errors (false):
//   "Failed to create directory '<parent>': <system message>"
//   "Failed to open file for writing: <path>"
//   "Failed to write content to file: <path>"
inline constexpr mode_t kDefaultFileMode = static_cast<mode_t>(-1);
bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error);

enum class ReadFileStatus { Ok, CannotOpen, TooLarge };

// Reads a whole regular file of at most maxBytes. Anything else (missing,
// unreadable, a folder, a FIFO, a device) is CannotOpen without blocking: a
// FIFO named like the file never waits for a writer, and /dev/zero cannot
// exhaust memory. A file that grows past the cap while read is TooLarge.
// text has room for spare more bytes (text that is to grow in place).
ReadFileStatus readRegularFile(const std::string& path, std::uintmax_t maxBytes, std::string& text,
                               std::size_t spare = 0);

// Reserves room for at least `bytes` in text. A large buffer (8 MiB and
// more) is asked for in huge pages where the system offers them, which
// makes its first filling several times cheaper; only a hint.
void reserveLargeText(std::string& text, std::size_t bytes);

}  // namespace tesvo::platform
