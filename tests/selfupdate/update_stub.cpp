// A stand-in for the program being updated. It appends one record of how it
// was started to $TESVO_STUB_RECORD: which build it is (a "new" build carries
// a marker at the end of its file), its arguments (hex, so any byte shows),
// its pid, its open descriptors, whether it leads its own session and whether
// the process $TESVO_STUB_OLDPID still lived. It then sleeps
// $TESVO_STUB_SLEEP_MS and exits with $TESVO_STUB_EXIT.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

bool processLives(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  const char* sleepMs = std::getenv("TESVO_STUB_SLEEP_MS");
  const char* record = std::getenv("TESVO_STUB_RECORD");
  std::string text = "begin\n";
  std::string content;
  {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(self), std::istreambuf_iterator<char>());
  }
  const std::string marker = "TESVO-NEW-BUILD";
  const bool isNew =
      content.size() >= marker.size() && content.compare(content.size() - marker.size(), marker.size(), marker) == 0;
  text += std::string("build=") + (isNew ? "new" : "old") + "\n";
  for (int i = 1; i < argc; ++i) text += "arg=" + hex(argv[i]) + "\n";
  text += "pid=" + std::to_string(::getpid()) + "\n";
  text += std::string("session=") + (::getsid(0) == ::getpid() ? "own" : "inherited") + "\n";
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + entry->d_name;
    }
    ::closedir(dir);
  }
  text += "fds=" + fds + "\n";
  if (const char* old = std::getenv("TESVO_STUB_OLDPID"))
    text += std::string("oldpid=") + (processLives(static_cast<pid_t>(std::atoi(old))) ? "alive" : "gone") + "\n";
  if (sleepMs != nullptr) ::usleep(static_cast<useconds_t>(std::atoi(sleepMs)) * 1000);
  text += "end\n";
  if (record != nullptr) {
    const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::write(fd, text.data(), text.size()) < 0) return 99;
      ::close(fd);
    }
  }
  const char* code = std::getenv("TESVO_STUB_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
