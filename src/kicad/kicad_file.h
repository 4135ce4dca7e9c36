#pragma once

// Reading and writing KiCad files on disk. Only regular files are read, up to
// a size cap, so a FIFO or device cannot hang a reader or exhaust memory.
// Writes are atomic (temporary file in the same folder, then rename), and a
// file that another program wrote is first kept under a free backup name (the
// old file itself under that name where it has no other link, otherwise a
// copy).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/safe_write.h"

namespace tesvo {

// Largest KiCad file read (the biggest boards shipped with KiCad are ~70 MB).
inline constexpr std::uintmax_t kKicadMaxFileBytes = std::uintmax_t{512} * 1024 * 1024;

// Files above this size are "large": reading and working on one takes
// several times its size in memory, so at most kKicadLargeReadSlots of them are
// worked on at once; further calls wait their turn.
inline constexpr std::uintmax_t kKicadLargeFileBytes = std::uintmax_t{32} * 1024 * 1024;
inline constexpr int kKicadLargeReadSlots = 2;

// Holds, for the tool call running on this thread, its turn for large files:
// the first large file read inside the scope waits for a free slot and keeps
// it until the outermost scope of the thread ends (so the parse and the
// answer built from the text are covered too). A large read outside any
// scope holds a slot for the read alone. Scopes nest; a thread never holds
// more than one slot, so waiting cannot deadlock.
class KicadLargeReadScope {
 public:
  KicadLargeReadScope();
  ~KicadLargeReadScope();
  KicadLargeReadScope(const KicadLargeReadScope&) = delete;
  KicadLargeReadScope& operator=(const KicadLargeReadScope&) = delete;
};

// For a thread that waits on reads other threads make (a parallel walk of
// library files): inside this scope the thread holds no slot, one it held is
// given back, and each large read takes a slot for the read alone, so a wait
// never holds a slot that the awaited reads need.
class KicadPerReadSlots {
 public:
  KicadPerReadSlots();
  ~KicadPerReadSlots();
  KicadPerReadSlots(const KicadPerReadSlots&) = delete;
  KicadPerReadSlots& operator=(const KicadPerReadSlots&) = delete;

 private:
  int savedDepth_;
};

// Files above this size take a slot: kKicadLargeFileBytes unless set otherwise
// (tests lower it, so that small files stand for large ones).
std::uintmax_t kicadLargeFileBytes();
void setKicadLargeFileBytes(std::uintmax_t bytes);

// How many threads are waiting for a slot right now (a waiting thread is
// counted while it sleeps on the slots' lock, so a test can wait for that
// state instead of sleeping).
int kicadLargeReadsWaiting();

// The rule for every KiCad file a call reads on this thread, for as long as
// the object lives: the tool handler installs the server's sandbox around a
// call, so that a file named inside another file (a sheet, a library, the
// board beside a project) is judged where it really is, as an argument is.
// Without one, nothing is restricted.
class ScopedKicadReadGuard {
 public:
  explicit ScopedKicadReadGuard(platform::WriteGuard guard);
  ~ScopedKicadReadGuard();
  ScopedKicadReadGuard(const ScopedKicadReadGuard&) = delete;
  ScopedKicadReadGuard& operator=(const ScopedKicadReadGuard&) = delete;

 private:
  platform::WriteGuard guard_;
  const platform::WriteGuard* previous_;
};

// Whether this thread's read rule allows the file at path, judged where it
// really is (links followed, a relative path taken from the working folder).
// False with the rule's message.
bool kicadReadAllowed(const std::filesystem::path& path, std::string& error);
// The same for a path given as UTF-8 text (a tool's argument).
bool kicadReadAllowed(const std::string& path, std::string& error);

// Reads a whole regular file (a large one in its turn, see above), where this
// thread's read rule allows it (else false with the rule's message). Errors: "KiCad file cannot be opened: <path>"
// (missing, unreadable, directory, FIFO, device) and "KiCad file is too
// large: <path>".
// text has room for spare more bytes.
bool readKicadTextFile(const std::filesystem::path& path, std::string& text, std::string& error,
                       std::uintmax_t maxBytes = kKicadMaxFileBytes, std::size_t spare = 0);
// The same for a path given as UTF-8 text (a tool's argument).
bool readKicadTextFile(const std::string& path, std::string& text, std::string& error,
                       std::uintmax_t maxBytes = kKicadMaxFileBytes, std::size_t spare = 0);

// How much of a file's start hasOwnKicadGenerator looks at.
inline constexpr std::size_t kKicadGeneratorHeadBytes = 4096;

// True when the text's header (its first kKicadGeneratorHeadBytes) names this
// system as its generator.
bool hasOwnKicadGenerator(std::string_view text);

// What a write of a KiCad file may replace and what it did besides.
struct KicadWriteOptions {
  // When set, an existing file is replaced only when it is this kind of
  // KiCad document (its text starts with "(" + head, after white space);
  // anything else is refused: "Refusing to overwrite '<path>': not a KiCad
  // <kind>".
  std::string_view head;
  std::string_view kind;
  // Out: the path of the backup made of the old file, empty when none.
  std::string backupPath;
};

// Replaces (or creates) the file with text atomically. When an existing file
// was not written by this system, it is first kept under a backup name that
// is free ("<name>.bak", else "<name>.bak.1", "<name>.bak.2", ...): no file
// already there is ever replaced by a backup. A record beside it
// (".tesvo-kicad-backups.json") lists what the last write left in each file
// and the backups made of it: a file that still holds what the last write
// left gets no new backup, and of a file's backups the oldest beyond three
// are removed, each only while it is still what the record lists. A symbolic link at the path is
// written through to the file it names (the link stays). The folder of the
// file is opened once (missing folders created) and must be allowed by guard
// where it really is; the file, its backup and the temporary file are then
// made relative to that open folder, never through a link at their names.
// Error: "Failed to write KiCad file: <path>" and the reason.
bool writeKicadTextFile(const std::filesystem::path& path, std::string_view text, std::string& error,
                        const platform::WriteGuard& guard = platform::WriteGuard(),
                        KicadWriteOptions* options = nullptr);
// The same for a path given as UTF-8 text (a tool's argument).
bool writeKicadTextFile(const std::string& path, std::string_view text, std::string& error,
                        const platform::WriteGuard& guard = platform::WriteGuard(),
                        KicadWriteOptions* options = nullptr);

}  // namespace tesvo
