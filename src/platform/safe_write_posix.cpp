/*
 * Works on files and folders through open descriptors, so that a check and the action after it
 * concern the same object. CheckedFolder::open walks a path one part at a time, asks the guard
 * about the place the last descriptor really has, and keeps that descriptor in fd_. The other
 * folder methods act relative to fd_, so an open must have succeeded first. New content goes
 * through replaceWith, which fills a temporary file and renames it over the name. Real locations
 * are read from /proc/self/fd, and one that cannot be read is treated as a refusal.
 */
#include "platform/safe_write.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <vector>

namespace tesvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinkHops = 40;

std::string systemMessage(int error) { return std::strerror(error); }

// Where an open descriptor really is; empty when that cannot be told (the
// folder was removed, or /proc is missing).
std::string realPathOf(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  // Descriptors that are not files in a folder read as text like "pipe:[123]", without a leading
  // slash, and the kernel appends " (deleted)" to the path of a removed one. Neither is a location
  // a guard could judge.
  if (path.front() != '/' || path.find(" (deleted)") != std::string::npos) return {};
  return path;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The leading slash is lost as well:
// callers look at the first character themselves to tell an absolute path.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// write may take only part of the data, so the rest is offered again until nothing is left. On
// false, errno is still that of the failed write, which replaceWith reports.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies everything from the start of source into target: in the kernel
// where it can, otherwise through a buffer.
bool copyFileContent(int source, int target) {
  off_t offset = 0;
  for (;;) {
    // The kernel advances offset for the source, while the target moves its own file position.
    // Both therefore stand at the right place if the loop below has to take over halfway.
    const ssize_t n = ::copy_file_range(source, &offset, target, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this pair of files cannot be copied in the kernel, and lead to the
    // buffer. Others, such as a full disk, are real failures.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) return false;
    break;
  }
  // copy_file_range is not available for these two files: continue (from
  // the same offset) through a buffer.
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(target, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
  }
}

// For "a.txt" in process 42 the first name is ".a.txt.tmp-42-0-" and a random number below
// 1000000. The counter separates threads of one process; a clash with a leftover file is still
// possible, so callers create the name exclusively and try again.
std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(rng() % 1000000u);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

bool WriteGuard::allows(const std::string& path, std::string& error) const {
  error.clear();
  return !rule_ || rule_(path, false, error);
}

bool WriteGuard::allowsResolved(const std::string& realPath, std::string& error) const {
  error.clear();
  return !rule_ || rule_(realPath, true, error);
}

// Parts wait in a queue and are moved one by one onto `resolved`; a link's target goes back to the
// front of the queue. With the current folder "/w" and "l" a link to "../t", "l/x" goes from "/w"
// by ".." to "/", then to "/t" and "/t/x".
std::string resolvePathLeniently(const std::string& path) {
  std::string resolved = "/";
  std::deque<std::string> rest;
  if (path.empty() || path.front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    for (std::string& part : components(cwd.string())) rest.push_back(std::move(part));
  }
  for (std::string& part : components(path)) rest.push_back(std::move(part));
  auto parentOf = [](const std::string& p) {
    const std::size_t slash = p.rfind('/');
    // Both "/" and "/a" have their last slash at 0 and give "/", so ".." at the root stays there.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
  };
  int hops = 0;
  bool existing = true;  // the resolved prefix exists on disk
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      resolved = parentOf(resolved);
      continue;
    }
    const std::string candidate = joinPath(resolved, part);
    struct stat st {};
    // The hop limit ends a cycle of links: after 40 hops a link's name is appended like an
    // ordinary one.
    if (existing && hops < kMaxLinkHops && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char buffer[PATH_MAX + 1];
      const ssize_t n = ::readlink(candidate.c_str(), buffer, PATH_MAX);
      if (n > 0) {
        ++hops;
        const std::string target(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> targetParts = components(target);
        rest.insert(rest.begin(), targetParts.begin(), targetParts.end());
        // A relative target needs no change here: `resolved` is still the folder holding the link,
        // since the candidate has not been taken over.
        if (target.front() == '/') resolved = "/";
        continue;
      }
    }
    if (existing && ::lstat(candidate.c_str(), &st) != 0) existing = false;
    resolved = candidate;
  }
  return resolved;
}

CheckedFolder::~CheckedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

CheckedFolder::CheckedFolder(CheckedFolder&& other) noexcept : fd_(other.fd_), realPath_(std::move(other.realPath_)) {
  // The moved-from object must give up the descriptor, or its destructor would close the one now
  // owned here.
  other.fd_ = -1;
}

CheckedFolder& CheckedFolder::operator=(CheckedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    realPath_ = std::move(other.realPath_);
    other.fd_ = -1;
  }
  return *this;
}

// Each part is opened relative to the descriptor of the one before, and that descriptor is closed
// once the next is open. fd_ and realPath_ are set only at the very end, so after any failure
// valid() is false, even if the object held a folder before.
bool CheckedFolder::open(const std::string& folder, bool create, const WriteGuard& guard, std::string& error) {
  error.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  refused_ = false;
  realPath_.clear();
  const std::string text = folder.empty() ? "." : folder;
  int fd = ::open(text.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "Cannot open directory '" + text + "': " + systemMessage(errno);
    return false;
  }
  // One check covers a run of new folders, as each is made inside the one just checked or made.
  // Entering an existing folder clears the flag, because a link may have led somewhere else.
  bool parentChecked = false;
  for (const std::string& part : components(text)) {
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // Something is made here: the folder it goes in must be allowed.
      if (!parentChecked) {
        const std::string real = realPathOf(fd);
        if (real.empty() || !guard.allowsResolved(real, error)) {
          if (error.empty()) error = "Cannot open directory '" + text + "': its location cannot be told";
          // A refusal by the guard is told apart from a location that could not be read: only the
          // first sets refused_.
          refused_ = !real.empty();
          ::close(fd);
          return false;
        }
        parentChecked = true;
      }
      // EEXIST is no failure: someone else may have made the folder in between. The open that
      // follows decides, and fails if the name is a link.
      if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "Failed to create directory '" + text + "': " + systemMessage(errno);
        ::close(fd);
        return false;
      }
      // What was just made, never a link put there meanwhile.
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else if (next >= 0) {
      parentChecked = false;
    }
    if (next < 0) {
      error =
          (create ? "Failed to create directory '" : "Cannot open directory '") + text + "': " + systemMessage(errno);
      ::close(fd);
      return false;
    }
    ::close(fd);
    fd = next;
  }
  // Links were followed on the way, so the text given proves nothing about the destination; the
  // descriptor's own location is judged.
  const std::string real = realPathOf(fd);
  if (real.empty() || !guard.allowsResolved(real, error)) {
    if (error.empty()) error = "Cannot open directory '" + text + "': its location cannot be told";
    refused_ = !real.empty();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  realPath_ = real;
  return true;
}

CheckedFolder::Entry CheckedFolder::entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means the name is free. Any other failure gives Other, so that callers do not
    // write over something they could not look at.
    return errno == ENOENT ? Entry::Missing : Entry::Other;
  }
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  if (S_ISREG(st.st_mode)) return Entry::File;
  if (S_ISDIR(st.st_mode)) return Entry::Folder;
  return Entry::Other;
}

ReadFileStatus readAllowedRegularFile(const std::string& path, const WriteGuard& guard, std::uintmax_t maxBytes,
                                      std::string& text, std::string& refusal, std::size_t spare) {
  text.clear();
  refusal.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ReadFileStatus::CannotOpen;
  struct stat st {};
  ReadFileStatus status = ReadFileStatus::CannotOpen;
  // The type is taken from the descriptor, not the path, so it belongs to the file that is judged
  // and read. Anything but a regular file leaves the status at CannotOpen with no refusal.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string real = realPathOf(fd);
    if (real.empty()) {
      refusal = "Cannot read '" + path + "': its location cannot be told";
    } else if (guard.allowsResolved(real, refusal)) {
      // The open file, read by the one reader of regular files (the
      // descriptor's /proc name reopens this very file).
      status = readRegularFile("/proc/self/fd/" + std::to_string(fd), maxBytes, text, spare);
    } else if (refusal.empty()) {
      refusal = "Cannot read '" + path + "': not an allowed location";
    }
  }
  ::close(fd);
  return status;
}

ReadFileStatus CheckedFolder::read(const std::string& name, std::uintmax_t maxBytes, std::string& text) const {
  text.clear();
  // O_NOFOLLOW makes the open itself fail on a link, which leaves no gap between a check and the
  // read.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return ReadFileStatus::CannotOpen;
  // The open file, read by the one reader of regular files (the descriptor's
  // /proc name reopens this very file, whatever happens to the name).
  const ReadFileStatus status = readRegularFile("/proc/self/fd/" + std::to_string(fd), maxBytes, text);
  ::close(fd);
  return status;
}

std::string CheckedFolder::head(const std::string& name, std::size_t bytes) const {
  std::string text;
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(bytes);
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(fd, text.data() + got, bytes - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error stops the reading; what was read so far is returned, cut to its
      // real length below.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

mode_t CheckedFolder::modeOf(const std::string& name, mode_t fallback) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return fallback;
  // Set-uid, set-gid and sticky bits are included here; replaceWith and moveFrom mask them off
  // before applying a mode.
  return st.st_mode & 07777;
}

bool CheckedFolder::replace(const std::string& name, std::string_view content, mode_t mode, std::string& reason) const {
  return replaceWith(
      name, mode, [content](int fd) { return writeAll(fd, content); }, reason);
}

bool CheckedFolder::replaceWith(const std::string& name, mode_t mode, const std::function<bool(int fd)>& write,
                                std::string& reason) const {
  reason.clear();
  std::string tmp;
  int fd = -1;
  // The default is what an ordinary create gives (0666 less the umask, which
  // only the kernel applies without a race); an explicit mode is applied
  // exactly, but never with set-uid, set-gid or sticky bits.
  const bool byDefault = mode == kDefaultFileMode;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temporaryName(name);
    // With an explicit mode the file starts as 0600, so others cannot open it before fchmod has
    // set the wanted bits.
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, byDefault ? 0666 : 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) {
    reason = systemMessage(errno);
    return false;
  }
  // The content is flushed before the rename, so that name does not come to stand for data that
  // has not reached the disk. The chain stops at the first failing step, which keeps that step's
  // errno for the message.
  bool ok = (byDefault || ::fchmod(fd, mode & 0777) == 0) && write(fd) && ::fsync(fd) == 0;
  int savedErrno = ok ? 0 : errno;
  // close can report a late write error, so it counts as a failure. An earlier error is kept, as
  // it is the cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  // Both names are in the same folder, so the rename is a single step: a reader finds either the
  // old file or the new one. A link at name is itself replaced.
  if (ok && ::renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlinkat(fd_, tmp.c_str(), 0);
    reason = systemMessage(savedErrno);
    return false;
  }
  return true;
}

bool CheckedFolder::keepBackup(const std::string& name, const std::string& backupName, bool copy, bool& linked,
                               std::string& reason) const {
  reason.clear();
  linked = false;
  const int source = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (source < 0) {
    reason = systemMessage(errno);
    return false;
  }
  // Closes the source on every way out, including after the copy at the end, which still reads
  // from it.
  struct SourceCloser {
    int fd;
    ~SourceCloser() { ::close(fd); }
  } closer{source};
  struct stat st {};
  if (::fstat(source, &st) != 0) {
    reason = systemMessage(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  // A file with other names may be changed in place through them, which
  // would change a linked backup too: such a file is copied.
  if (!copy && st.st_nlink == 1) {
    // The very file opened above is linked (its descriptor's /proc name),
    // whatever happened to the name since, under a fresh name first; the
    // rename then replaces the old backup at once.
    const std::string opened = "/proc/self/fd/" + std::to_string(source);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string tmp = temporaryName(backupName);
      if (::linkat(AT_FDCWD, opened.c_str(), fd_, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST || errno == EINTR) continue;
        break;  // no links here (file system, permissions): copy instead
      }
      if (::renameat(fd_, tmp.c_str(), fd_, backupName.c_str()) != 0) {
        const int savedErrno = errno;
        ::unlinkat(fd_, tmp.c_str(), 0);
        reason = systemMessage(savedErrno);
        return false;
      }
      linked = true;
      return true;
    }
  }
  // Reached when a copy was asked for, the file has other names or no link could be made. The copy
  // reads from offset 0 of the open source, whatever its file position.
  return replaceWith(
      backupName, st.st_mode & 07777, [source](int target) { return copyFileContent(source, target); }, reason);
}

bool CheckedFolder::remove(const std::string& name) const {
  // Without a flag unlinkat refuses folders. A name already gone is fine, and the entry check
  // confirms that nothing has taken its place.
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  return entry(name) == Entry::Missing;
}

bool CheckedFolder::moveFrom(const CheckedFolder& from, const std::string& fromName, const std::string& name,
                             std::string& reason) const {
  reason.clear();
  // A file replaced keeps its mode; a new one has the mode it was made with.
  const mode_t keptMode = modeOf(name, kDefaultFileMode);
  // The old mode had to be read before this point, since the rename discards the replaced file.
  // kDefaultFileMode doubles as the sign that no regular file was there.
  if (::renameat(from.fd(), fromName.c_str(), fd_, name.c_str()) == 0) {
    if (keptMode != kDefaultFileMode) ::fchmodat(fd_, name.c_str(), keptMode & 0777, 0);
    return true;
  }
  // Only a move between file systems is worth a copy; any other error would not be cured by one.
  if (errno != EXDEV) {
    reason = systemMessage(errno);
    return false;
  }
  std::string content;
  if (from.read(fromName, std::uintmax_t{1} << 40, content) != ReadFileStatus::Ok) {
    reason = "cannot read " + fromName;
    return false;
  }
  // The mode of a replaced file wins; otherwise the copy takes the source's, as a rename would
  // have kept it.
  return replace(name, content, keptMode != kDefaultFileMode ? keptMode : from.modeOf(fromName, kDefaultFileMode),
                 reason);
}

ScratchFolder::ScratchFolder() {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "tesvo-out-XXXXXX").string();
  if (ec) pattern = "/tmp/tesvo-out-XXXXXX";
  // mkdtemp fills in the X's within the string itself. path_ is set only after success, so the
  // destructor removes nothing that was not made here.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  std::string error;
  folder_.open(path_, false, WriteGuard(), error);
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // folder_ is a member and is closed only after this body, so the folder is removed while still
  // open, which POSIX permits. Errors land in ec and are not reported.
  fs::remove_all(path_, ec);
}

}  // namespace tesvo::platform
