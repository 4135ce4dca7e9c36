/*
 * Installs a staged package, either by swapping the executable file or by starting a setup
 * program. installStagedFile() compares the digest and hands over to binaryCopy() or
 * withInstaller(). Both check their input, fill an InstallResult and, where work has to wait until
 * this process is gone, start a detached shell that polls for its pid. quitRequested then tells
 * the caller to exit; until it does, that shell only waits. The install functions copy the test
 * seams once per run and turn exceptions into failed results.
 */
#include "selfupdate/installer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/detached_process.h"
#include "platform/env.h"
#include "selfupdate/install_steps.h"

namespace selfupdate {

namespace {

// The positions must match the argv built in binaryCopy(): five fixed arguments, then the relaunch
// arguments that remain after shift 5. The copy waits because a running executable cannot be
// opened for writing. The script can delete its own file at the start, since the shell goes on
// reading through its open descriptor. The redirection creates the note before cp runs, so a
// successful copy has to remove it.
constexpr const char* kCopyScript =
    "#!/bin/sh\n"
    "# tesvo update: waits for the old process to end, copies the new executable\n"
    "# over the old one and, when asked, starts it again.\n"
    "# When the copy fails, cp's message is left in the note for the next start,\n"
    "# and the old executable, still in place, is started again when asked.\n"
    "# Arguments: pid staged target relaunch(1/0) note [relaunch arguments...]\n"
    "rm -f -- \"$0\"\n"
    "pid=$1\n"
    "staged=$2\n"
    "target=$3\n"
    "relaunch=$4\n"
    "note=$5\n"
    "shift 5\n"
    "while kill -0 \"$pid\"; do sleep 1; done\n"
    "if cp -f -- \"$staged\" \"$target\" 2>\"$note\"; then\n"
    "  rm -f -- \"$note\"\n"
    "fi\n"
    "if [ \"$relaunch\" = 1 ] && [ -x \"$target\" ]; then exec \"$target\" \"$@\"; fi\n";

// The subshell rotates the list to keep only the setup arguments. With count 2 and the list /S /D
// -x, two rounds append /S and /D while dropping them in front, and the third drops -x, which
// leaves /S /D for the installer. The outer shell's list is untouched by this, so its own shift by
// 2 leaves -x for the relaunch.
constexpr const char* kInstallerScript =
    "#!/bin/sh\n"
    "# tesvo update: waits for the old process to end, runs the setup program and,\n"
    "# when it succeeds, starts the application again.\n"
    "# Arguments: pid installer relaunch-target count [count setup arguments] [relaunch arguments...]\n"
    "rm -f -- \"$0\"\n"
    "pid=$1\n"
    "installer=$2\n"
    "target=$3\n"
    "count=$4\n"
    "shift 4\n"
    "while kill -0 \"$pid\"; do sleep 1; done\n"
    "(\n"
    "  total=$#\n"
    "  i=0\n"
    "  while [ \"$i\" -lt \"$total\" ]; do\n"
    "    if [ \"$i\" -lt \"$count\" ]; then set -- \"$@\" \"$1\"; fi\n"
    "    shift\n"
    "    i=$((i + 1))\n"
    "  done\n"
    "  exec \"$installer\" \"$@\"\n"
    ")\n"
    "status=$?\n"
    "shift \"$count\"\n"
    "if [ \"$status\" -eq 0 ] && [ -n \"$target\" ]; then exec \"$target\" \"$@\"; fi\n";

// Run through sh -c, where the word after the script becomes $0. Given sh, 4711, /opt/app and -x,
// $1 is the pid 4711; after the shift, exec replaces the shell with /opt/app -x.
constexpr const char* kRelaunchWaiter = "while kill -0 \"$1\"; do sleep 1; done; shift; exec \"$@\"";

constexpr const char* kRestartFailed = "Installed, but tesvo could not be restarted; start it again";

// Guards seamsStore(), whose reference must not be used without this lock. Both objects are built
// on first use, which C++ makes thread-safe.
std::mutex& seamsMutex() {
  static std::mutex m;
  return m;
}
InstallSeams& seamsStore() {
  static InstallSeams s;
  return s;
}

// What one installation works with, read once at its start.
struct Context {
  InstallSeams seams;
  // False unless a failOperation hook is set, so normally the real system call decides.
  bool fails(std::string_view operation) const { return seams.failOperation && seams.failOperation(operation); }
  // A positive seam value stands in for this process's own pid as the one the shells wait for.
  std::string waitPid() const { return std::to_string(seams.waitPid > 0 ? seams.waitPid : ::getpid()); }
};

Context currentContext() {
  std::lock_guard<std::mutex> lock(seamsMutex());
  return Context{seamsStore()};
}

// stat() follows symbolic links, so a link to a regular file passes; a path that cannot be
// examined counts as no file.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string parentFolder(const std::string& path) {
  // "/opt/app" gives "/opt", "/app" gives "/", and a bare "app" gives ".", so a file name can be
  // appended after a slash in each case.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The first non-empty path wins, and the running program comes last. binaryCopy() reports an empty
// result as an error.
std::string resolvedExecutable(const InstallerOptions& options) {
  if (!options.targetPath.empty()) return options.targetPath;
  if (!options.executablePath.empty()) return options.executablePath;
  return tesvo::platform::currentExecutablePath();
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write() may take only part of the data, so the rest goes out in the next round, and an
    // interrupted call is repeated. Zero bytes count as a failure, or the loop might never end.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `from` to the new file `to` (replacing a leftover), with `mode`,
// flushed to disk. On failure `to` is removed.
bool copyFile(const Context& context, const std::string& from, const std::string& to, mode_t mode) {
  ::unlink(to.c_str());
  if (context.fails("copy")) return false;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL makes this succeed only for a file created by this very call, not for one that appeared
  // after the unlink. Mode 0600 keeps the copy private and not executable until it is complete.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // The final mode is set through the descriptor, where the umask does not apply, and only after a
  // full copy. fsync comes before the caller's rename, so the target name does not come to stand
  // for data that is not yet on disk.
  ok = ok && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  // close() stands on the left so that it runs even after an earlier failure. Its own error counts
  // too, since a write error may show up only there.
  ok = (::close(out) == 0) && ok;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Writes a script file; on any failure the file is removed.
bool writeScript(const Context& context, const std::string& path, const char* text) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  // With the write-script seam active the file already exists, so the removal below is exercised
  // as well.
  bool ok = !context.fails("write-script") && writeAll(fd, text, std::strlen(text));
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool launch(const Context& context, const std::vector<std::string>& argv) {
  if (context.fails("launch")) return false;
  return tesvo::platform::spawnDetached(argv) > 0;
}

// argv must not be empty. The text only describes the command in the result: launch() passes the
// list itself, so quoting has no influence on what runs.
std::string commandOf(const std::vector<std::string>& argv) {
  return buildCommandLine(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

std::string notAProgram(const std::string& path) { return "Package is not a program for this platform: " + path; }

// Starts a written trampoline script and asks this process to quit. When it
// cannot start, the script is removed and the process keeps running.
void launchTrampoline(const Context& context, const InstallerOptions& options, const std::vector<std::string>& argv,
                      const std::string& script, const char* failure, InstallResult& result) {
  result.scriptPath = script;
  result.command = commandOf(argv);
  // Taken back below when the launch fails, because no script would then be waiting to finish the
  // work after a quit. With skipLaunch the script stays on disk and the result counts as a
  // success.
  result.quitRequested = true;
  if (options.skipLaunch || launch(context, argv)) {
    result.success = true;
  } else {
    ::unlink(script.c_str());
    result.quitRequested = false;
    result.message = failure;
  }
}

InstallResult binaryCopy(const Context& context, const InstallerOptions& options, const std::string& stagedPath,
                         const std::string& targetOverride) {
  InstallResult result;
  if (!isRegularFile(stagedPath)) {
    result.message = "Staged binary path does not exist or is not a regular file: " + stagedPath;
    return result;
  }
  // An explicit override wins over the options; installStagedFile() passes an empty one.
  const std::string target = targetOverride.empty() ? resolvedExecutable(options) : targetOverride;
  if (target.empty()) {
    result.message = "Cannot determine target executable path for binary copy";
    return result;
  }
  // A script is not accepted as a replacement for the executable, whereas withInstaller() does
  // accept one.
  if (!isProgramForThisPlatform(stagedPath, false)) {
    result.message = notAProgram(stagedPath);
    return result;
  }
  // Both names lie beside the target and so on its file system, which link() and rename() require.
  const std::string backup = target + ".old";
  const std::string fresh = target + ".new";

  struct stat targetInfo {};
  const bool targetExists = ::stat(target.c_str(), &targetInfo) == 0;
  // Keeps the old file's permission bits and drops its file type: 0100750 becomes 0750. Without an
  // old file the mode is 0755.
  const mode_t mode = targetExists ? (targetInfo.st_mode & 07777) : 0755;

  // The bytes are copied to the .new file while the target is still untouched, so a failure here
  // needs no restoring.
  if (!copyFile(context, stagedPath, fresh, mode == 0 ? 0755 : mode)) {
    result.message = "Failed to copy staged binary to target executable";
    return result;
  }

  bool movedAside = false;
  bool linked = false;
  if (targetExists) {
    // The old executable keeps a second name, so the target path never goes
    // missing: the new file is then renamed over it in one step.
    ::unlink(backup.c_str());
    // If no hard link can be made, as on file systems that lack them, the target itself is renamed
    // away. Its path is then missing until the rename of the .new file further down.
    if (!context.fails("link") && ::link(target.c_str(), backup.c_str()) == 0) {
      linked = true;
    } else if (!context.fails("rename-aside") && ::rename(target.c_str(), backup.c_str()) == 0) {
      movedAside = true;
    } else {
      ::unlink(fresh.c_str());
      // Nothing could be moved: a script does the copy once this process is gone.
      const std::string script = parentFolder(stagedPath) + "/" + kCopyTrampolineName;
      const std::string note = parentFolder(stagedPath) + "/" + kInstallFailureNoteName;
      // The script copies from the staged file, as the .new file is already removed; the staged
      // file must stay in place until the script has run.
      if (!writeScript(context, script, kCopyScript)) {
        result.message = "Failed to rename running executable to .old and failed to generate trampoline";
        return result;
      }
      ::unlink(note.c_str());  // an earlier run's note is not this one's
      // The order is fixed by kCopyScript: the script path becomes $0, and the pid, staged file,
      // target, relaunch flag and note become $1 to $5.
      std::vector<std::string> argv = {
          "/bin/sh", script, context.waitPid(), stagedPath, target, options.relaunchAfterInstall ? "1" : "0", note};
      argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
      // Success here means only that the script was started. The copy is still to come, and its
      // failure shows in the note alone.
      launchTrampoline(context, options, argv, script, "Failed to launch binary copy trampoline script", result);
      return result;
    }
  }

  // rename() replaces the target in one step. The running process keeps using its old file, which
  // stays reachable under the .old name when there was one to keep.
  if (context.fails("rename-new") || ::rename(fresh.c_str(), target.c_str()) != 0) {
    ::unlink(fresh.c_str());
    result.message = "Failed to copy staged binary to target executable";
    if (linked) {
      // The target never left its place; only its second name goes.
      ::unlink(backup.c_str());
      result.message += "; restored backup";
    } else if (movedAside) {
      result.backupPath = backup;
      // In this branch the target path is missing, so the backup has to return to that name.
      if (context.fails("restore") || ::rename(backup.c_str(), target.c_str()) != 0)
        result.message += "; failed to restore backup from " + backup;
      else result.message += "; restored backup";
    }
    return result;
  }

  result.success = true;
  if (linked || movedAside) result.backupPath = backup;
  // Without a relaunch no shell is started; this process runs on from the old file, and the new
  // one is used at the next start.
  if (!options.relaunchAfterInstall) return result;

  // The new instance starts once this process has ended, so it can bind the
  // ports this one still holds.
  std::vector<std::string> argv = {"/bin/sh", "-c", kRelaunchWaiter, "sh", context.waitPid(), target};
  // These become positional parameters of the waiter, so they reach the program unchanged, spaces
  // included.
  argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
  result.command = commandOf(argv);
  result.quitRequested = true;
  if (!options.skipLaunch && !launch(context, argv)) {
    // The new executable stays in place and backupPath stays set; only the restart failed, so this
    // process is not asked to quit.
    result.success = false;
    result.quitRequested = false;
    result.message = kRestartFailed;
  }
  return result;
}

InstallResult withInstaller(const Context& context, const InstallerOptions& options, const UpdateManifest& manifest,
                            const std::string& stagedPath) {
  InstallResult result;
  if (!isRegularFile(stagedPath)) {
    result.message = "Staged installer path does not exist or is not a regular file: " + stagedPath;
    return result;
  }
  if (!isProgramForThisPlatform(stagedPath, true)) {
    result.message = notAProgram(stagedPath);
    return result;
  }
  // The staged file is this user's alone and may now run.
  ::chmod(stagedPath.c_str(), 0700);
  // Arguments in the options replace those of the manifest as a whole; the two are not merged.
  const std::vector<std::string> args =
      splitInstallerArgs(options.installerArgs.empty() ? manifest.installerArgs : options.installerArgs);

  if (options.useInstallerTrampoline) {
    // An empty target stands for "no relaunch"; the script tests for it before its last exec.
    const std::string relaunchTarget = options.relaunchAfterInstall ? resolvedExecutable(options) : std::string();
    const std::string script = parentFolder(stagedPath) + "/" + kInstallerTrampolineName;
    if (!writeScript(context, script, kInstallerScript)) {
      result.message = "Failed to generate installer trampoline script";
      return result;
    }
    // The count separates the two lists that follow it: setup arguments /S /D and relaunch
    // argument -x give 2, then /S /D -x.
    std::vector<std::string> argv = {"/bin/sh",  script,         context.waitPid(),
                                     stagedPath, relaunchTarget, std::to_string(args.size())};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!relaunchTarget.empty()) argv.insert(argv.end(), options.relaunchArgs.begin(), options.relaunchArgs.end());
    launchTrampoline(context, options, argv, script, "Failed to launch installer trampoline script", result);
    return result;
  }

  // Without the trampoline the setup program starts while this process may still be running, and
  // relaunchAfterInstall has no effect.
  std::vector<std::string> argv = {stagedPath};
  argv.insert(argv.end(), args.begin(), args.end());
  result.command = commandOf(argv);
  result.quitRequested = true;
  if (options.skipLaunch || launch(context, argv)) {
    result.success = true;
  } else {
    result.quitRequested = false;
    result.message = "Failed to launch setup installer directly";
  }
  return result;
}

}  // namespace

InstallResult installStagedFile(const InstallerOptions& options, const UpdateManifest& manifest,
                                const std::string& stagedPath) {
  return detail::guardedInstall([&] {
    const Context context = currentContext();
    // A missing file is not called a digest mismatch: it goes on to the chosen step, which reports
    // the path as missing.
    if (isRegularFile(stagedPath)) {
      // The file may have changed since it was verified; it runs only as proven.
      if (!detail::stagedFileMatches(manifest, stagedPath)) {
        InstallResult result;
        result.message = "Staged package no longer matches its SHA-256 digest: " + stagedPath;
        return result;
      }
    }
    // A type other than BinaryCopy is handled as a setup program.
    if (manifest.installType == InstallType::BinaryCopy) return binaryCopy(context, options, stagedPath, "");
    return withInstaller(context, options, manifest, stagedPath);
  });
}

// The digest comparison belongs to installStagedFile(); this entry begins at the swap and lets the
// caller name another target.
InstallResult installBinaryCopy(const InstallerOptions& options, const std::string& stagedPath,
                                const std::string& targetOverride) {
  return detail::guardedInstall([&] { return binaryCopy(currentContext(), options, stagedPath, targetOverride); });
}

InstallResult installWithInstaller(const InstallerOptions& options, const UpdateManifest& manifest,
                                   const std::string& stagedPath) {
  return detail::guardedInstall([&] { return withInstaller(currentContext(), options, manifest, stagedPath); });
}

std::string quoteCommandArgument(const std::string& argument) {
  if (argument.empty()) return "\"\"";
  if (argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  for (char ch : argument) {
    // An inner quote gets a backslash: say "hi" becomes "say \"hi\"". Text without blanks or
    // quotes was returned unchanged above.
    if (ch == '"') quoted += '\\';
    quoted += ch;
  }
  return quoted + "\"";
}

std::string buildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quoteCommandArgument(program);
  for (const auto& a : args) line += " " + quoteCommandArgument(a);
  return line;
}

std::vector<std::string> splitInstallerArgs(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  for (char ch : text) {
    // Only white space separates; quotes have no meaning here, so an argument cannot contain a
    // space. A run of blanks adds no empty argument: "/S  /D" gives two.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r') {
      if (!current.empty()) args.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before it is used again.
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

const char* copyTrampolineScript() { return kCopyScript; }
const char* installerTrampolineScript() { return kInstallerScript; }
const char* relaunchWaiterScript() { return kRelaunchWaiter; }

bool isProgramForThisPlatform(const std::string& path, bool allowScript) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // EI_NIDENT is 16, so this holds 20 bytes: the identification plus e_type and e_machine, which
  // have the same offsets in 32-bit and 64-bit files.
  unsigned char header[EI_NIDENT + 4] = {0};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof header)) {
    const ssize_t n = ::read(fd, header + got, sizeof header - static_cast<std::size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  // Tested before the length check, because a valid script may be shorter than these 20 bytes.
  if (allowScript && got >= 2 && header[0] == '#' && header[1] == '!') return true;
  if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
#if defined(__LP64__)
  // Class and byte order follow this build and not the kernel: a 32-bit build refuses a 64-bit
  // package even where the system could run it.
  const unsigned char elfClass = ELFCLASS64;
#else
  const unsigned char elfClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const unsigned char elfData = ELFDATA2LSB;
#else
  const unsigned char elfData = ELFDATA2MSB;
#endif
  if (header[EI_CLASS] != elfClass || header[EI_DATA] != elfData) return false;
  // e_type (2 bytes) then e_machine (2 bytes), in the file's byte order.
  const unsigned type = elfData == ELFDATA2LSB ? header[EI_NIDENT] | (header[EI_NIDENT + 1] << 8)
                                               : (header[EI_NIDENT] << 8) | header[EI_NIDENT + 1];
  // In a little-endian file the bytes 3E 00 give 0x3E | (0x00 << 8) = 62, which is EM_X86_64.
  const unsigned machine = elfData == ELFDATA2LSB ? header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8)
                                                  : (header[EI_NIDENT + 2] << 8) | header[EI_NIDENT + 3];
  // ET_DYN has to be accepted because position-independent executables carry that type.
  if (type != ET_EXEC && type != ET_DYN) return false;
#if defined(__x86_64__)
  return machine == EM_X86_64;
#elif defined(__aarch64__)
  return machine == EM_AARCH64;
#elif defined(__i386__)
  return machine == EM_386;
#else
  (void)machine;
  // For other processors the machine number is not compared; class, byte order and type still had
  // to match.
  return true;
#endif
}

void setInstallSeamsForTesting(InstallSeams seams) {
  // Replaces the whole set; an installation under way keeps the copy it took in currentContext().
  std::lock_guard<std::mutex> lock(seamsMutex());
  seamsStore() = std::move(seams);
}

}  // namespace selfupdate
