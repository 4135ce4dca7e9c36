/*
 * Makes the staging folder and writes the download's part file with plain POSIX calls. A PartFile
 * is created, written, closed and then renamed, in that order; wherever the sequence stops, the
 * destructor unlinks a file that was not renamed. Folder and rename failures throw, while opening,
 * writing and closing report through bool results that the caller has to check.
 */
#include "selfupdate/staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/env.h"
#include "platform/fs.h"

namespace selfupdate::detail {

namespace {
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }
}  // namespace

void makePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    fail("Failed to create staging directory '" + folder + "': " + std::strerror(errno));
  // A folder that already existed gets here too. lstat does not follow a link, so a link to a
  // folder fails S_ISDIR. Mode 0755 passes, 0775 does not.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    fail("Staging folder is not private: " + folder);
}

std::string fallbackTemporaryFolder() {
  using tesvo::platform::pathFromUtf8;
  using tesvo::platform::utf8FromPath;
  auto cache = tesvo::platform::getEnv("XDG_CACHE_HOME");
  std::string folder = cache ? *cache : std::string();
  if (folder.empty()) {
    const std::string home = tesvo::platform::homeDirectory();
    folder = utf8FromPath(pathFromUtf8(home.empty() ? "/tmp" : home) / ".cache");
  }
  return utf8FromPath(pathFromUtf8(folder) / "tesvo");
}

PartFile::PartFile(const std::string& path) : path_(path) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of reusing
  // that file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

bool PartFile::isOpen() const { return fd_ >= 0; }

bool PartFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool PartFile::close() {
  const int fd = fd_;
  // Cleared first, so the destructor does not close the descriptor a second time.
  fd_ = -1;
  return ::close(fd) == 0;
}

void PartFile::renameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0)
    fail(std::string("Failed to rename temporary part file to target executable: ") + std::strerror(errno));
  kept_ = true;
}

}  // namespace selfupdate::detail
