/*
 * Replaces files through a temporary sibling and a rename, and reads regular files into a string
 * under a size cap. A write runs in a fixed order: make the folder, create the sibling, set its
 * mode, write, flush, close, rename; the first failure skips what is left and removes the sibling.
 * A read checks the type and size of the open descriptor before it allocates, then fills one
 * buffer.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

namespace tesvo::platform {

namespace fs = std::filesystem;

namespace {

// The name stays in the target's folder because rename() works only within one file system. The
// process id keeps processes apart and the counter keeps threads apart; the random part helps
// against files left by an earlier process with the same id.
std::string temporaryName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() % 1000000u);
  return (target.parent_path() / name).string();
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write() may take only part of the data, so the loop moves on by what was taken. Empty content
// makes no call and succeeds.
bool writeAll(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// From this size on a buffer is worth huge pages.
constexpr std::size_t kLargeBufferBytes = std::size_t{8} << 20;

// Asks for huge pages for the whole 2 MiB pages inside [data, data + size).
// Only a hint: nothing changes where the system does not take it.
void adviseHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // The start is rounded up and the end down, so memory outside the buffer is not advised. With
  // data at 3 MiB and a size of 8 MiB, the range is 4 MiB to 10 MiB; a buffer that holds no whole
  // huge page gives end <= begin and no call.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
  error.clear();
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        error = "Failed to create directory '" + parent.string() + "': " + ec.message();
        return false;
      }
    }
  }
  // A path that ends in a slash has no file name to rename onto.
  if (target.filename().empty()) {
    error = "Failed to open file for writing: " + path;
    return false;
  }

  std::string tmp;
  int fd = -1;
  const mode_t createMode = mode == kDefaultFileMode ? 0666 : (mode & 07777);
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temporaryName(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    // A name already taken, or an interrupted open, gets another try under a new name; other
    // errors would only repeat, so they end the loop.
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) {
    error = "Failed to open file for writing: " + path;
    return false;
  }
  bool ok = true;
  // open() takes the umask off the mode it is given: 0666 under a umask of 022 creates 0644. An
  // explicit mode is therefore set again on the descriptor, before any content is in the file.
  if (mode != kDefaultFileMode && ::fchmod(fd, mode & 07777) != 0) ok = false;
  if (ok) ok = writeAll(fd, content);
  // The flush comes before the rename, so that a crash cannot leave the target's name on content
  // that never reached the disk.
  if (ok) ok = ::fsync(fd) == 0;
  // Closing is not tied to ok, so the descriptor is released after a failed write too. An error
  // reported only here still stops the rename.
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    error = "Failed to write content to file: " + path;
    return false;
  }
  return true;
}

void reserveLargeText(std::string& text, std::size_t bytes) {
  text.reserve(bytes);
  if (bytes >= kLargeBufferBytes) adviseHugePages(text.data(), text.capacity());
}

ReadFileStatus readRegularFile(const std::string& path, std::uintmax_t maxBytes, std::string& text, std::size_t spare) {
  text.clear();
  FdCloser f;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  // The type is taken from the open descriptor rather than the path, so the file checked is the
  // file read even if the path is replaced meanwhile.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadFileStatus::CannotOpen;
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return ReadFileStatus::TooLarge;
  // One buffer of the size fstat gives; only a file that grew since then
  // is read on, through a small block (no doubling of a large buffer).
  const auto size = static_cast<std::size_t>(st.st_size);
  // The zero fill below touches the buffer first.
  reserveLargeText(text, size + spare);
  text.resize(size);
  std::size_t got = 0;
  char block[65536];
  for (;;) {
    // Once the buffer is full, reads go to the block, which also finds the end of the file. A file
    // of 100 bytes is read in full, then a read of 0 ends the loop; if it grew by 20, those are
    // appended and got and the size both become 120.
    const bool full = got == text.size();
    char* into = full ? block : text.data() + got;
    const std::size_t room = full ? sizeof block : text.size() - got;
    ssize_t n = ::read(f.fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return ReadFileStatus::CannotOpen;
    }
    if (n == 0) break;
    if (full) {
      if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
        text.clear();
        return ReadFileStatus::TooLarge;
      }
      text.append(block, static_cast<std::size_t>(n));
    }
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat leaves got below the size; this cuts off the unused zeros.
  text.resize(got);
  return ReadFileStatus::Ok;
}

}  // namespace tesvo::platform
