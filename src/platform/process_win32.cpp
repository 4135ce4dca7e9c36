#include "platform/process.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/win32_text.h"

namespace tesvo::platform {

namespace {

constexpr UINT kKilledExitCode = 137;

void closeHandle(void*& handle) {
  if (handle != nullptr) {
    ::CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
  }
}

// An inheritable pipe whose read end (ours) is then made not inheritable.
bool makePipe(HANDLE& readEnd, HANDLE& writeEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
  if (!::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
    ::CloseHandle(readEnd);
    ::CloseHandle(writeEnd);
    return false;
  }
  return true;
}

// Inheritable pipe ends exist from their creation until the child has them
// and ours are closed; a second child started meanwhile would inherit them
// too and hold the first one's pipes open. One start at a time.
std::mutex& startMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (process_ != nullptr && !reaped_) reap();
  closeHandles();
}

void ChildProcess::closePipes() {
  closeHandle(stdoutRead_);
  closeHandle(stderrRead_);
}

void ChildProcess::closeHandles() {
  closePipes();
  closeHandle(process_);
  // Closing the job ends every process still in it.
  closeHandle(job_);
}

SpawnStatus ChildProcess::spawn(const std::string& executable, const std::vector<std::string>& args,
                                const std::string& workingDirectory) {
  std::lock_guard<std::mutex> startLock(startMutex());
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!makePipe(outRead, outWrite)) return SpawnStatus::StdoutPipeFailed;
  if (!makePipe(errRead, errWrite)) {
    ::CloseHandle(outRead);
    ::CloseHandle(outWrite);
    return SpawnStatus::StderrPipeFailed;
  }

  std::wstring commandLine = buildCommandLine(executable, args);
  const std::wstring application = widen(executable);
  const std::wstring directory = widen(workingDirectory);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;

  // A job that ends every process in it when its last handle closes. Without
  // one the run goes on, and a kill ends the child alone.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  {
    const auto environmentLock = lockEnvironment();
    created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  }
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!created) {
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    if (job != nullptr) ::CloseHandle(job);
    return SpawnStatus::SpawnFailed;
  }
  if (job != nullptr) ::AssignProcessToJobObject(job, info.hProcess);  // a failure leaves the child alone
  ::CloseHandle(info.hThread);

  closeHandles();
  process_ = info.hProcess;
  job_ = job;
  pid_ = static_cast<pid_t>(info.dwProcessId);
  reaped_ = false;
  exitCode_ = -1;
  stdoutRead_ = outRead;
  stderrRead_ = errRead;
  return SpawnStatus::Ok;
}

void ChildProcess::pumpOutput(int waitMs, std::size_t chunkSize,
                              const std::function<void(OutputStream, const char*, std::size_t)>& sink) {
  // Peek first, then read what is there: the parent never blocks on a read.
  // Bounded per call, so a child that writes without pause cannot keep the
  // caller from noticing its time-out.
  constexpr std::size_t kMaxBytesPerCall = 1u << 20;
  std::string buf(chunkSize == 0 ? 4096 : chunkSize, '\0');
  auto drain = [&](void*& handle, OutputStream stream) {
    std::size_t total = 0;
    bool got = false;
    while (handle != nullptr && total < kMaxBytesPerCall) {
      DWORD available = 0;
      if (!::PeekNamedPipe(static_cast<HANDLE>(handle), nullptr, 0, nullptr, &available, nullptr)) {
        closeHandle(handle);  // broken pipe: the writers are gone
        break;
      }
      if (available == 0) break;
      DWORD n = 0;
      const DWORD want = available < buf.size() ? available : static_cast<DWORD>(buf.size());
      if (!::ReadFile(static_cast<HANDLE>(handle), buf.data(), want, &n, nullptr) || n == 0) {
        closeHandle(handle);
        break;
      }
      total += n;
      got = true;
      sink(stream, buf.data(), n);
    }
    return got;
  };
  const bool gotOut = drain(stdoutRead_, OutputStream::Stdout);
  const bool gotErr = drain(stderrRead_, OutputStream::Stderr);
  if (gotOut || gotErr || waitMs <= 0 || outputClosed()) return;
  if (process_ != nullptr && !reaped_) {
    ::WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(waitMs));
  } else {
    ::Sleep(static_cast<DWORD>(waitMs));
  }
}

bool ChildProcess::hasExited() {
  if (process_ == nullptr || reaped_) return true;
  return ::WaitForSingleObject(static_cast<HANDLE>(process_), 0) != WAIT_TIMEOUT;
}

void ChildProcess::killGroup() {
  if (process_ == nullptr || reaped_) return;
  if (job_ != nullptr) {
    ::TerminateJobObject(static_cast<HANDLE>(job_), kKilledExitCode);
  } else {
    ::TerminateProcess(static_cast<HANDLE>(process_), kKilledExitCode);
  }
}

void ChildProcess::abandon() {
  if (process_ == nullptr || reaped_) return;
  killGroup();
  reaped_ = true;
  exitCode_ = -1;
  // Nothing to collect on Windows: closing the handles lets the system free
  // the process whenever it ends.
  closeHandles();
}

int ChildProcess::reap() {
  if (process_ == nullptr) return exitCode_;
  if (reaped_) return exitCode_;
  HANDLE process = static_cast<HANDLE>(process_);
  // The rest of the job (the child's own children) is ended; a child still
  // running is killed, as its process group would be.
  killGroup();
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  exitCode_ = ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
  reaped_ = true;
  closeHandle(process_);
  closeHandle(job_);
  return exitCode_;
}

}  // namespace tesvo::platform
