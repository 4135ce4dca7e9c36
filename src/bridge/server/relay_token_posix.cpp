/*
 * Loads the relay token from its file, or makes a new one and publishes it under the final name.
 * loadOrCreateRelayToken() returns a valid stored token as it is and gives up on any open failure
 * other than a missing file. Otherwise it writes a fresh token to a temporary file, which takes
 * the final name through rename() if an invalid file was there, or link() if there was none. The
 * caller's token is set only on success.
 */
#include "bridge/server/relay_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "bridge/server/relay_token_os.h"

namespace tesvo {

namespace {

std::string sysError() { return std::strerror(errno); }

// Reads at most a small amount; returns false when the file cannot be opened.
bool readTokenFile(const std::string& path, std::string& content, int& openErrno) {
  // With O_NOFOLLOW a symbolic link at the path fails to open, which the caller reports as an
  // error rather than as a missing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    openErrno = errno;
    return false;
  }
  struct stat st {};
  // Tests the group and other bits: 0644 & 077 is 044, so the mode is narrowed to 0600, while 0600
  // gives 0 and is left alone.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  content.clear();
  char buf[256];
  // The size is tested before each read, so content ends at 1279 bytes at most (1023 + 256).
  while (content.size() < 1024) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  relay_token_detail::trimLineEnd(content);
  return true;
}

// write() may take only part of the text: if 40 of 65 bytes go out, the next round starts at
// offset 40 with 25 left.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string relayTokenPath(const std::string& directory) {
  return (std::filesystem::path(directory) / kRelayTokenFileName).string();
}

namespace relay_token_detail {

bool systemRandomBytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // May be interrupted or return fewer bytes than asked, hence the loop.
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace relay_token_detail

bool loadOrCreateRelayToken(const std::string& directory, std::string& token, std::string& error) {
  error.clear();
  const std::string path = relayTokenPath(directory);
  std::string content;
  int openErrno = 0;
  bool existed = readTokenFile(path, content, openErrno);
  if (existed && isValidRelayToken(content)) {
    token = content;
    return true;
  }
  // A file that opened but held no valid token has existed == true and goes on to be replaced.
  if (!existed && openErrno != ENOENT) {
    error = "Failed to read relay token file '" + path + "': " + std::strerror(openErrno);
    return false;
  }

  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    error = "Failed to create directory '" + directory + "': " + ec.message();
    return false;
  }
  std::string fresh = generateRelayToken();
  if (fresh.empty()) {
    error = "Failed to generate relay token: " + sysError();
    return false;
  }

  // Write a private temporary file completely, then give it the final name.
  std::random_device rd;
  // Kept in the same folder because rename() and link() do not work across file systems.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
  // O_EXCL refuses a name that already exists, so another process's temporary file is never
  // written to.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "Failed to open file for writing: " + tmp;
    return false;
  }
  ::fchmod(fd, 0600);
  // Flushed before it gets the final name, so that name should not lead to unwritten content after
  // a crash.
  bool ok = writeAll(fd, fresh + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    error = "Failed to write content to file: " + tmp;
    return false;
  }

  if (existed) {
    // The file holds no valid token: replace it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      error = "Failed to replace relay token file '" + path + "': " + sysError();
      ::unlink(tmp.c_str());
      return false;
    }
    token = fresh;
    return true;
  }
  // First creation: link() fails when another process created the file in
  // the meantime, and then its token is the one to use.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink() below may change errno. That call removes only the temporary
  // name; after a successful link() the file lives on under the final one.
  int linkErrno = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) {
    token = fresh;
    return true;
  }
  // The other process's file is read afresh and must pass the same check before its token is used.
  if (linkErrno == EEXIST && readTokenFile(path, content, openErrno) && isValidRelayToken(content)) {
    token = content;
    return true;
  }
  error = "Failed to create relay token file '" + path + "': " + std::strerror(linkErrno);
  return false;
}

}  // namespace tesvo
