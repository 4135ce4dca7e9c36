/*
 * Reads KiCad text files whole and replaces them on disk in one step. A write first settles the
 * real target and its mode, then reads any existing file there and, when its header lacks this
 * system's generator name, stores the old text as a backup. Backup and new text go through the
 * same helper. The backup must succeed before the target is replaced, so a failure up to then
 * leaves the old file in place.
 */
#include "bridge/kicad/kicad_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/kicad/kicad_sch.h"
#include "platform/fs.h"

namespace tesvo {

namespace {

namespace fs = std::filesystem;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take only part of the data: of 10 bytes it may accept 4, and the loop goes on with the
// remaining 6. A call interrupted by a signal is repeated.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes data to a fresh temporary file beside target and renames it over
// target. mode is the permission of the new file.
bool replaceAtomically(const fs::path& target, std::string_view data, mode_t mode, std::string& reason) {
  fs::path dir = target.parent_path();
  std::string tmpl = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  Fd tmp;
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // mkostemp creates the file with mode 0600, so the wanted mode is set here. fsync comes before
  // the rename so that the data is stored before the target's name points to it.
  bool ok = writeAll(tmp.fd, data) && ::fchmod(tmp.fd, mode) == 0 && ::fsync(tmp.fd) == 0;
  if (ok) {
    // Closed by hand so that a close error stops the rename; -1 then keeps the destructor from
    // closing the descriptor again.
    ok = ::close(tmp.fd) == 0;
    tmp.fd = -1;
  }
  if (ok) ok = ::rename(tmpl.c_str(), target.c_str()) == 0;
  if (!ok) {
    // Taken before unlink, which can change errno.
    reason = std::strerror(errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool readKicadTextFile(const fs::path& path, std::string& text, std::string& error, std::uintmax_t maxBytes) {
  error.clear();
  switch (platform::readRegularFile(path.string(), maxBytes, text)) {
    case platform::ReadFileStatus::Ok:
      return true;
    case platform::ReadFileStatus::TooLarge:
      error = "KiCad file is too large: " + path.string();
      return false;
    case platform::ReadFileStatus::CannotOpen:
      break;
  }
  error = "KiCad file cannot be opened: " + path.string();
  return false;
}

bool hasOwnKicadGenerator(std::string_view text) {
  std::string_view head = text.substr(0, 4096);
  auto pos = head.find("(generator");
  if (pos == std::string_view::npos) return false;
  pos += 10;
  while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\n' || head[pos] == '\r')) ++pos;
  std::string_view rest = head.substr(pos);
  std::string_view own = kKicadGenerator;
  if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  if (rest.substr(0, own.size()) != own) return false;
  rest.remove_prefix(own.size());
  // The name must end here, so a longer name that merely starts with the own one does not count.
  return !rest.empty() && (rest.front() == '"' || rest.front() == ')' || rest.front() == ' ');
}

bool writeKicadTextFile(const fs::path& path, std::string_view text, std::string& error) {
  error.clear();
  const std::string failed = "Failed to write KiCad file: " + path.string();
  std::error_code ec;
  fs::path target = path;
  // Write through a symbolic link to the file it names.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) {
      error = failed + ": " + ec.message();
      return false;
    }
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = failed + ": not a regular file";
      return false;
    }
    // Keeps the permission bits without the file type: 0100600 becomes 0600.
    mode = st.st_mode & 07777;
    std::string old;
    std::string readError;
    if (!readKicadTextFile(target, old, readError)) {
      error = failed + ": " + readError;
      return false;
    }
    if (!hasOwnKicadGenerator(old)) {
      std::string reason;
      fs::path backup = target;
      backup += ".bak";
      if (!replaceAtomically(backup, old, mode, reason)) {
        error = failed + ": cannot keep a backup copy: " + reason;
        return false;
      }
    }
  } else if (errno != ENOENT) {
    error = failed + ": " + std::strerror(errno);
    return false;
  }
  std::string reason;
  if (!replaceAtomically(target, text, mode, reason)) {
    error = failed + ": " + reason;
    return false;
  }
  return true;
}

}  // namespace tesvo
