#pragma once

// Reading and writing KiCad files on disk. Only regular files are read, up to
// a size cap, so a FIFO or device cannot hang a reader or exhaust memory.
// Writes are atomic (temporary file in the same folder, then rename), and a
// file that another program wrote is first copied to "<name>.bak", because a
// rewrite keeps only what the records hold.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/safe_write.h"

namespace tesvo {

// Largest KiCad file read (the biggest boards shipped with KiCad are ~70 MB).
inline constexpr std::uintmax_t kKicadMaxFileBytes = std::uintmax_t{512} * 1024 * 1024;

// Reads a whole regular file. Errors: "KiCad file cannot be opened: <path>"
// (missing, unreadable, directory, FIFO, device) and "KiCad file is too
// large: <path>".
bool readKicadTextFile(const std::filesystem::path& path, std::string& text, std::string& error,
                       std::uintmax_t maxBytes = kKicadMaxFileBytes);

// True when the text's header names this system as its generator.
bool hasOwnKicadGenerator(std::string_view text);

// Replaces (or creates) the file with text atomically. When an existing file
// was not written by this system, it is copied to "<name>.bak" first. A
// symbolic link at the path is written through to the file it names (the link
// stays). The folder of the file is opened once (missing folders created) and
// must be allowed by guard where it really is; the file, its backup and the
// temporary file are then made relative to that open folder, never through a
// link at their names.
// Error: "Failed to write KiCad file: <path>" and the reason.
bool writeKicadTextFile(const std::filesystem::path& path, std::string_view text, std::string& error,
                        const platform::WriteGuard& guard = platform::WriteGuard());

}  // namespace tesvo
