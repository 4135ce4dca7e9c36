#pragma once

// A child process with its standard output and standard error on pipes.
//
// The child is started from an exact path (no search path), in a process group
// of its own, with the caller's environment and standard input. Every
// descriptor this class opens is close-on-exec; the child receives only the
// write ends of the two pipes, as its standard output and standard error.
// When the object is destroyed, every process still in the child's group is
// killed and the child is reaped, so no descendant outlives the run.
//
// On Windows the child is made by CreateProcessW from the exact path, with
// the command line quoted by the standard splitting rules, and its "group"
// is a job object that kills every process in it when closed; the pipes'
// read ends are never inheritable. A kill ends the job with exit code 137.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tesvo::platform {

enum class SpawnStatus { Ok, StdoutPipeFailed, StderrPipeFailed, SpawnFailed };

enum class OutputStream { Stdout, Stderr };

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `executable` with argv[0] = executable and then `args`. An empty
  // workingDirectory keeps the caller's. On failure nothing is left open.
  SpawnStatus spawn(const std::string& executable, const std::vector<std::string>& args,
                    const std::string& workingDirectory);

  // Waits up to waitMs (0: do not wait) until a pipe has data or closes, or
  // (when exitWakesWait()) the child ends, then
  // reads everything available on both pipes without blocking, in chunks of
  // at most chunkSize bytes, handing each chunk to sink. Pipes that reached
  // end-of-stream are closed and no longer waited on.
  void pumpOutput(int waitMs, std::size_t chunkSize,
                  const std::function<void(OutputStream, const char*, std::size_t)>& sink);

#ifdef _WIN32
  // Anonymous pipes cannot be waited on: a wait lasts at most one slice.
  bool exitWakesWait() const { return false; }
  bool outputClosed() const { return stdoutRead_ == nullptr && stderrRead_ == nullptr; }
#else
  // Whether the child's end also ends a wait in pumpOutput (Linux pidfd), so
  // a caller may wait long instead of polling hasExited() in short slices.
  bool exitWakesWait() const { return pidFd_ >= 0; }

  // True when both pipes reached end-of-stream.
  bool outputClosed() const { return stdoutFd_ < 0 && stderrFd_ < 0; }
#endif

  // True once the child itself has ended. The child is not reaped yet, so its
  // process id and group stay reserved until reap().
  bool hasExited();

  // Sends SIGKILL to every process of the child's group (the child included
  // while it has not been reaped).
  void killGroup();

  // Kills what is left of the group and collects the child's status, waiting
  // for it to end. Returns the exit code: the status passed to exit(), or 128
  // plus the signal number for a child ended by a signal. -1 when there is no
  // child or the status cannot be collected.
  int reap();

  // Gives up on a child that has not ended: a thread of its own waits for it
  // and reaps it whenever it ends, and this object no longer waits for it
  // (neither reap() nor the destructor). Returns at once.
  void abandon();

  pid_t pid() const { return pid_; }

 private:
  void closePipes();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
#ifdef _WIN32
  void closeHandles();
  void* process_ = nullptr;
  void* job_ = nullptr;
  void* stdoutRead_ = nullptr;
  void* stderrRead_ = nullptr;
#else
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int pidFd_ = -1;
#endif
};

}  // namespace tesvo::platform
