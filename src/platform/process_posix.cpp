#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/env.h"

namespace tesvo::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only our read end is non-blocking; the child's write end stays blocking.
  int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  return true;
}

int exitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  closePipes();
  if (pid_ > 0 && !reaped_) reap();
  closeFd(pidFd_);
}

void ChildProcess::closePipes() {
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

SpawnStatus ChildProcess::spawn(const std::string& executable, const std::vector<std::string>& args,
                                const std::string& workingDirectory) {
  int out[2];
  int err[2];
  if (!makePipe(out)) return SpawnStatus::StdoutPipeFailed;
  if (!makePipe(err)) {
    ::close(out[0]);
    ::close(out[1]);
    return SpawnStatus::StderrPipeFailed;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies, so the child keeps exactly these.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  int rc = 0;
  {
    // The environment the process started with, not what it set for itself.
    const auto environmentLock = lockEnvironment();
    std::vector<std::string> environment = childEnvironment();
    std::vector<char*> envp = environmentArray(environment);
    rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return SpawnStatus::SpawnFailed;
  }
  pid_ = pid;
  reaped_ = false;
  exitCode_ = -1;
  closeFd(pidFd_);
#ifdef SYS_pidfd_open
  // Readable once the child has ended, so a wait for output also ends at the
  // child's exit (close-on-exec by default). Older kernels: -1, and callers
  // wait in short slices instead.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd_ < 0) pidFd_ = -1;
#endif
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  return SpawnStatus::Ok;
}

void ChildProcess::pumpOutput(int waitMs, std::size_t chunkSize,
                              const std::function<void(OutputStream, const char*, std::size_t)>& sink) {
  pollfd fds[3];
  int count = 0;
  if (stdoutFd_ >= 0) fds[count++] = pollfd{stdoutFd_, POLLIN, 0};
  if (stderrFd_ >= 0) fds[count++] = pollfd{stderrFd_, POLLIN, 0};
  const int pipes = count;
  if (pidFd_ >= 0 && !reaped_) fds[count++] = pollfd{pidFd_, POLLIN, 0};
  int rc = ::poll(count > 0 ? fds : nullptr, static_cast<nfds_t>(count), waitMs < 0 ? 0 : waitMs);
  if (rc <= 0 || pipes == 0) return;
  count = pipes;  // the child's exit only ends the wait; the pipes are read below

  // Bounded per call, so a child that writes without pause cannot keep the
  // caller from noticing its time-out.
  constexpr std::size_t kMaxBytesPerCall = 1u << 20;
  std::string buf(chunkSize == 0 ? 4096 : chunkSize, '\0');
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = fds[i].fd == stdoutFd_ ? stdoutFd_ : stderrFd_;
    OutputStream stream = &fd == &stdoutFd_ ? OutputStream::Stdout : OutputStream::Stderr;
    std::size_t total = 0;
    while (fd >= 0 && total < kMaxBytesPerCall) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        sink(stream, buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closeFd(fd);  // end of stream or a read error
    }
  }
}

bool ChildProcess::hasExited() {
  if (pid_ <= 0) return true;
  if (reaped_) return true;
  siginfo_t info{};
  while (true) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

void ChildProcess::killGroup() {
  // While the child is not reaped its pid, and so its group id, cannot be reused.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::abandon() {
  if (pid_ <= 0 || reaped_) return;
  killGroup();
  const pid_t pid = pid_;
  reaped_ = true;
  exitCode_ = -1;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until the process ends.
  }
}

int ChildProcess::reap() {
  if (pid_ <= 0) return -1;
  if (reaped_) return exitCode_;
  killGroup();
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  exitCode_ = rc == pid_ ? exitCodeFromStatus(status) : -1;
  return exitCode_;
}

}  // namespace tesvo::platform
