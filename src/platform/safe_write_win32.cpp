/*
 * Writes, reads and resolves files on Windows by judging the opened handle's final path rather
 * than the text a caller gave. CheckedFolder::open walks down to a folder, asks the WriteGuard
 * about its real location, and keeps a handle that blocks renaming or deletion; the other members
 * then build paths from the stored real path plus one plain name, so open must succeed first. New
 * content goes to a temporary file in the same folder, which is then renamed over the target.
 * ScratchFolder wraps such a folder under the user's temporary directory and removes it when
 * destroyed.
 */
#include "platform/safe_write.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/win32_text.h"

namespace tesvo::platform {

namespace fs = std::filesystem;

namespace {

// Sharing everything, deletion included, means our own open handle does not block a rename or
// delete of the same file. keepBackup relies on this: its source stays open while a hard link to
// that file is renamed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes its handle when it goes out of scope. CreateFileW reports failure as INVALID_HANDLE_VALUE
// while other calls use null, so both count as no handle. Copying is disabled because two owners
// would close the same handle twice; to hand ownership on, take h and set it to
// INVALID_HANDLE_VALUE, as CheckedFolder::open does.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// Call this straight after the failure: another system call in between, even one made by a
// destructor, can overwrite the thread's last error.
std::string lastMessage() { return win32Message(::GetLastError()); }

// "\\?\C:\x" -> "C:\x", "\\?\UNC\srv\share\x" -> "\\srv\share\x".
std::wstring withoutLongPrefix(std::wstring path) {
  // The UNC form is tested first because the shorter prefix matches it too. substr(7) keeps the
  // backslash after "UNC", so adding one more gives the two that start a share path.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The long-path form, under which no name is read as a device (CON, NUL),
// and trailing dots and spaces stay part of a name.
std::wstring withLongPrefix(const std::wstring& path) {
  // Expects an absolute path with backslashes, since Windows does not normalise what follows this
  // prefix. A path already prefixed is returned as it is; this test precedes the share test
  // because both begin with two backslashes.
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

// The path of an open handle told by its identity, where the system cannot
// name it (wine's GetFinalPathNameByHandleW fails for paths beyond 260
// characters): the handle's path on its volume, under the drive letter at
// which the same volume serial and file index are found.
std::wstring finalPathByIdentity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION self{};
  if (!::GetFileInformationByHandle(h, &self)) return {};
  // The name is stored inline after the structure's header, so the buffer has room for 32768
  // characters beyond it.
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, buf.data(), static_cast<DWORD>(buf.size()))) return {};
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
  // FileNameLength counts bytes, not characters: 24 bytes make 12 characters. The name carries no
  // terminator to rely on, hence the explicit length.
  const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  // Only a name rooted by a single backslash can follow a drive letter and colon below.
  if (name.empty() || name[0] != L'\\' || name.rfind(L"\\\\", 0) == 0) return {};
  const DWORD drives = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A:, bit 2 for C:, so a mask of 4 leaves only C: to try.
    if ((drives & (1u << i)) == 0) continue;
    const std::wstring candidate = std::wstring(1, static_cast<wchar_t>(L'A' + i)) + L":" + name;
    // Access 0 is enough to query identity and asks for no read permission. The same path may
    // exist on several drives, so volume serial and both halves of the file index must match
    // before a candidate is believed.
    Handle other(::CreateFileW(withLongPrefix(candidate).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION found{};
    if (other.ok() && ::GetFileInformationByHandle(other.h, &found) &&
        found.dwVolumeSerialNumber == self.dwVolumeSerialNumber && found.nFileIndexHigh == self.nFileIndexHigh &&
        found.nFileIndexLow == self.nFileIndexLow)
      return candidate;
  }
  return {};
}

// The final path of an open handle (links, junctions and 8.3 names
// resolved), without the long-path prefix; empty when it cannot be told.
std::wstring finalPathOf(HANDLE h) {
  std::vector<wchar_t> buf(512);
  for (;;) {
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed with it. A 600-character path against 512 slots returns 601, the buffer
    // grows to 602, and the next pass returns 600.
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return finalPathByIdentity(h);
    if (n < buf.size()) return withoutLongPrefix(std::wstring(buf.data(), n));
    buf.resize(n + 1);
  }
}

// A name inside the folder: one component, no stream (":"), not "." or "..".
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

// For "a.txt" in process 1234 the first name could be ".a.txt.tmp-1234-0-77". The process id
// separates processes and the atomic counter separates threads and calls; the generator is per
// thread because it has no locking. Callers still retry on a collision.
std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return "." + name + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1)) +
         "-" + std::to_string(rng() % 1000000u);
}

bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so a larger size would be cut by the cast. Pieces of at most
    // 1 GiB avoid that: 2.5 GiB goes out as 1, 1 and 0.5.
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
    // Advances by what was really written, so a short write carries on from the right byte.
    data.remove_prefix(n);
  }
  return true;
}

bool copyContent(HANDLE source, HANDLE target) {
  std::vector<char> buffer(std::size_t{1} << 20);
  LARGE_INTEGER zero{};
  // Reading starts at the beginning wherever the handle's file position stands.
  if (!::SetFilePointerEx(source, zero, nullptr, FILE_BEGIN)) return false;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return false;
    if (n == 0) return true;
    if (!writeAll(target, std::string_view(buffer.data(), n))) return false;
  }
}

}  // namespace

// With no rule set, every path is allowed. The rule's second argument tells it whether the path is
// as the caller gave it (false, here) or already resolved (true, in allowsResolved); the rule may
// fill error with its reason.
bool WriteGuard::allows(const std::string& path, std::string& error) const {
  error.clear();
  return !rule_ || rule_(path, false, error);
}

// Callers supply their own message when this returns false with error still empty.
bool WriteGuard::allowsResolved(const std::string& realPath, std::string& error) const {
  error.clear();
  return !rule_ || rule_(realPath, true, error);
}

std::string resolvePathLeniently(const std::string& path) {
  // Absolute first (drive-relative "C:x" and rooted "\x" forms take the
  // current folder of their drive), then the longest part that exists is
  // opened and replaced by its final path.
  std::wstring wide = widen(path.empty() ? "." : path);
  std::vector<wchar_t> buf(1024);
  DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  // A result at or above the buffer size is the room needed, so one larger retry follows; if that
  // fails too, the input comes back unchanged.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  }
  if (n == 0 || n >= buf.size()) return path;
  fs::path full(std::wstring(buf.data(), n));
  fs::path missing;
  // Climbs until something opens, collecting the names passed in missing. If C:\a is a link to
  // D:\b and holds no x, then C:\a\x\y fails, C:\a\x fails, C:\a opens as D:\b, and the result is
  // D:\b\x\y.
  for (fs::path existing = full;; existing = existing.parent_path()) {
    Handle h(::CreateFileW(withLongPrefix(existing.wstring()).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.ok()) {
      const std::wstring real = finalPathOf(h.h);
      if (!real.empty()) {
        fs::path out(real);
        if (!missing.empty()) out /= missing;
        return narrow(out.lexically_normal().wstring());
      }
    } else {
      // Saved now because the second open below overwrites the last error.
      const DWORD err = ::GetLastError();
      // A dangling link counts as where it points: its target is read.
      Handle link(::CreateFileW(withLongPrefix(existing.wstring()).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      // This open takes the link itself, so it can succeed where following the link failed. Access
      // denied is left out: it does not show that the target is missing.
      if (link.ok() && err != ERROR_ACCESS_DENIED) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(existing, ec);
        if (!ec && !target.empty()) {
          // A relative target counts from the folder that holds the link, not from the current
          // folder.
          fs::path out = target.is_absolute() ? target : existing.parent_path() / target;
          if (!missing.empty()) out /= missing;
          return resolvePathLeniently(narrow(out.lexically_normal().wstring()));
        }
      }
    }
    // A root is its own parent, which ends the climb. Nothing could be opened by then, so the
    // absolute path is returned with its dots folded but no links resolved.
    if (existing == existing.parent_path() || existing.parent_path().empty()) break;
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
  }
  return narrow(full.lexically_normal().wstring());
}

CheckedFolder::~CheckedFolder() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

// The source gives up its handle, so only one destructor closes it.
CheckedFolder::CheckedFolder(CheckedFolder&& other) noexcept
    : handle_(other.handle_), realPath_(std::move(other.realPath_)) {
  other.handle_ = nullptr;
}

// The handle held before is closed first, which is how ScratchFolder's destructor lets go by
// assigning an empty folder. The self test keeps a self-move from closing the handle it is about
// to keep.
CheckedFolder& CheckedFolder::operator=(CheckedFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    realPath_ = std::move(other.realPath_);
    other.handle_ = nullptr;
  }
  return *this;
}

namespace {

// Opens a folder for listing and naming, shared for reading and writing but
// not for deletion: it cannot be renamed or removed while we hold it.
HANDLE openFolder(const std::wstring& path) {
  // Links on the way and at the end are followed here; CheckedFolder::open therefore judges the
  // final path of the handle, not this text.
  return ::CreateFileW(withLongPrefix(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// Old state is dropped first, so a failed open leaves no handle and an empty real path. refused_
// becomes true only when the location was known and the guard said no, which separates a refusal
// from a system failure.
bool CheckedFolder::open(const std::string& folder, bool create, const WriteGuard& guard, std::string& error) {
  error.clear();
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  refused_ = false;
  realPath_.clear();
  const std::string text = folder.empty() ? "." : folder;
  std::wstring full;
  {
    std::vector<wchar_t> buf(32768);
    const DWORD n = ::GetFullPathNameW(widen(text).c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) {
      error = "Cannot open directory '" + text + "': " + lastMessage();
      return false;
    }
    full.assign(buf.data(), n);
  }
  // The folders that exist are opened and held from the top down; a missing
  // one is made inside the last one held, whose final path was checked.
  std::vector<fs::path> chain;
  // The chain runs from the full path up to the root: C:\a\b gives C:\a\b, C:\a, C:\. The loop
  // below counts i down from the end, so it begins at the root.
  for (fs::path p(full);; p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.parent_path() || p.parent_path().empty()) break;
  }
  Handle held;
  std::size_t i = chain.size();
  while (i > 0) {
    --i;
    Handle next(openFolder(chain[i].wstring()));
    if (next.ok()) {
      // The parent is released only once its child is open. Clearing next.h hands the handle over;
      // otherwise next's destructor would close it at the end of this pass.
      held.reset();
      held.h = next.h;
      next.h = INVALID_HANDLE_VALUE;
      continue;
    }
    const DWORD err = ::GetLastError();
    // Only a missing folder may be created, and only inside a parent already held. Another error,
    // such as access denied, or a root that cannot be opened, ends the call.
    if (!create || (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) || !held.ok()) {
      ::SetLastError(err);
      error = (create ? "Failed to create directory '" : "Cannot open directory '") + text + "': " + lastMessage();
      return false;
    }
    // The guard is asked before anything is created, so a refused location is left without a stray
    // folder.
    const std::wstring parentReal = finalPathOf(held.h);
    if (parentReal.empty() || !guard.allowsResolved(narrow(parentReal), error)) {
      if (error.empty()) error = "Cannot open directory '" + text + "': its location cannot be told";
      refused_ = !parentReal.empty();
      return false;
    }
    // Built on the parent's final path, the one the guard has just approved, rather than on the
    // caller's text, which may run through links.
    const std::wstring made = (fs::path(parentReal) / chain[i].filename()).wstring();
    // An existing folder is accepted because another process may have made it since the failed
    // open; the checks below then look at what stands there.
    if (!::CreateDirectoryW(withLongPrefix(made).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      error = "Failed to create directory '" + text + "': " + lastMessage();
      return false;
    }
    // What was just made, never a link put there meanwhile.
    Handle madeHandle(::CreateFileW(withLongPrefix(made).c_str(),
                                    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!madeHandle.ok() || !::GetFileInformationByHandleEx(madeHandle.h, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      error =
          "Failed to create directory '" + text + "': " + (madeHandle.ok() ? "a link took its place" : lastMessage());
      return false;
    }
    held.reset();
    held.h = madeHandle.h;
    madeHandle.h = INVALID_HANDLE_VALUE;
    chain[i] = made;
    for (std::size_t k = 0; k < i; ++k) chain[k] = fs::path(made) / fs::path(chain[k]).lexically_relative(chain[i]);
  }
  // Checked even when nothing had to be created, since an existing folder may lie behind a link
  // that leads elsewhere.
  const std::wstring real = held.ok() ? finalPathOf(held.h) : std::wstring();
  if (real.empty() || !guard.allowsResolved(narrow(real), error)) {
    if (error.empty()) error = "Cannot open directory '" + text + "': its location cannot be told";
    refused_ = !real.empty();
    return false;
  }
  handle_ = held.h;
  held.h = INVALID_HANDLE_VALUE;
  realPath_ = narrow(real);
  return true;
}

namespace {

std::wstring inFolder(const std::string& folder, const std::string& name) {
  std::wstring path = withLongPrefix(widen(folder));
  if (path.back() != L'\\') path.push_back(L'\\');
  return path + widen(name);
}

// Opens name itself, never through a link or junction at it.
HANDLE openEntry(const std::string& folder, const std::string& name, DWORD access) {
  // The last error is set by hand so that callers can report this refusal just like a failed open.
  if (!plainName(name)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(inFolder(folder, name).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Every kind of reparse point is turned away, not only symbolic links, and the type test rules out
// pipes and consoles. A failed query also counts as not plain.
bool isPlainFile(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         ::GetFileType(h) == FILE_TYPE_DISK;
}

}  // namespace

// The link test comes before the folder test because a junction carries both attributes and must
// be reported as Link. Only the two not-found errors mean Missing; access denied gives Other, so a
// file that cannot be inspected is not taken for absent.
CheckedFolder::Entry CheckedFolder::entry(const std::string& name) const {
  if (!plainName(name)) return Entry::Other;
  Handle h(openEntry(realPath_, name, FILE_READ_ATTRIBUTES));
  if (!h.ok()) {
    const DWORD err = ::GetLastError();
    return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? Entry::Missing : Entry::Other;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag)) return Entry::Other;
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Entry::Link;
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Entry::Folder;
  return ::GetFileType(h.h) == FILE_TYPE_DISK ? Entry::File : Entry::Other;
}

namespace {

// The whole content of an open file of at most maxBytes (a file that grows
// past the cap while read is TooLarge); room for spare more bytes.
ReadFileStatus readOpenFile(HANDLE h, std::uintmax_t maxBytes, std::string& text, std::size_t spare) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return ReadFileStatus::CannotOpen;
  // The early size test avoids reserving memory for a file already too big. The limit itself is
  // allowed: with maxBytes 10, a 10-byte file is read and an 11-byte one is TooLarge.
  if (static_cast<std::uintmax_t>(size.QuadPart) > maxBytes) return ReadFileStatus::TooLarge;
  text.reserve(static_cast<std::size_t>(size.QuadPart) + spare);
  char block[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, block, sizeof block, &n, nullptr)) {
      text.clear();
      return ReadFileStatus::CannotOpen;
    }
    if (n == 0) return ReadFileStatus::Ok;
    // The size may have changed since it was queried, so the cap is tested before each append.
    // text must be empty on entry, as both callers make it, because its length is the running
    // total.
    if (text.size() + n > maxBytes) {
      text.clear();
      return ReadFileStatus::TooLarge;
    }
    text.append(block, n);
  }
}

}  // namespace

// refusal is filled only when the file's location cannot be told or the guard rejects it; for a
// missing or irregular file it stays empty. No content is read before the guard has agreed.
ReadFileStatus readAllowedRegularFile(const std::string& path, const WriteGuard& guard, std::uintmax_t maxBytes,
                                      std::string& text, std::string& refusal, std::size_t spare) {
  text.clear();
  refusal.clear();
  const std::wstring wide = widen(path);
  if (wide.empty()) return ReadFileStatus::CannotOpen;
  // Links and junctions are followed by the open; what was opened is judged.
  // A pipe or device name is refused by its type.
  Handle h(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok() || !isPlainFile(h.h)) return ReadFileStatus::CannotOpen;
  const std::wstring real = finalPathOf(h.h);
  if (real.empty()) {
    refusal = "Cannot read '" + path + "': its location cannot be told";
    return ReadFileStatus::CannotOpen;
  }
  if (!guard.allowsResolved(narrow(real), refusal)) {
    if (refusal.empty()) refusal = "Cannot read '" + path + "': not an allowed location";
    return ReadFileStatus::CannotOpen;
  }
  return readOpenFile(h.h, maxBytes, text, spare);
}

ReadFileStatus CheckedFolder::read(const std::string& name, std::uintmax_t maxBytes, std::string& text) const {
  text.clear();
  Handle h(openEntry(realPath_, name, GENERIC_READ));
  if (!h.ok() || !isPlainFile(h.h)) return ReadFileStatus::CannotOpen;
  return readOpenFile(h.h, maxBytes, text, 0);
}

// Returns up to bytes from the start of the file, and an empty string when it cannot be opened or
// is not a plain file. Asking 16 bytes of a 5-byte file gives 5.
std::string CheckedFolder::head(const std::string& name, std::size_t bytes) const {
  std::string text;
  Handle h(openEntry(realPath_, name, GENERIC_READ));
  if (!h.ok() || !isPlainFile(h.h)) return text;
  text.resize(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    DWORD n = 0;
    const DWORD want = bytes - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes - got);
    // An error part way ends the loop like the end of the file does, and what was read so far is
    // kept.
    if (!::ReadFile(h.h, text.data() + got, want, &n, nullptr) || n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

// A missing name, a folder or a link gives fallback.
mode_t CheckedFolder::modeOf(const std::string& name, mode_t fallback) const {
  Handle h(openEntry(realPath_, name, FILE_READ_ATTRIBUTES));
  if (!h.ok() || !isPlainFile(h.h)) return fallback;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic)) return fallback;
  // Windows keeps one permission bit of its own: read-only.
  return static_cast<mode_t>((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
}

// Only a view of content is captured; the bytes stay the caller's, and the write is over before
// this returns.
bool CheckedFolder::replace(const std::string& name, std::string_view content, mode_t mode, std::string& reason) const {
  return replaceWith(
      name, mode, [content](void* file) { return writeAll(static_cast<HANDLE>(file), content); }, reason);
}

// The target keeps its old content until the final rename, so a failed write does not leave it
// half written. The write callback gets the open temporary file, must not close it, and should
// leave the last error set when it returns false, since that becomes the reason.
bool CheckedFolder::replaceWith(const std::string& name, mode_t mode, const std::function<bool(void* file)>& write,
                                std::string& reason) const {
  reason.clear();
  if (!plainName(name)) {
    reason = win32Message(ERROR_INVALID_NAME);
    return false;
  }
  std::wstring tmp;
  Handle file;
  for (int attempt = 0; attempt < 100 && !file.ok(); ++attempt) {
    tmp = inFolder(realPath_, temporaryName(name));
    // CREATE_NEW fails rather than reuse an existing file, and share mode 0 keeps others from
    // opening it while it is written. Mode 0444 has no bit in common with 0222, so it gives a
    // read-only file unless it equals the default mode; 0666 gives a normal one.
    file.h = ::CreateFileW(
        tmp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        (mode != kDefaultFileMode && (mode & 0222) == 0) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another try with a new name; other errors would repeat.
    if (!file.ok() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.ok()) {
    reason = lastMessage();
    return false;
  }
  // Flushing before the rename puts the data on disk before the name points to it.
  bool ok = write(file.h) && ::FlushFileBuffers(file.h);
  DWORD err = ok ? 0 : ::GetLastError();
  // Must be closed before the rename, because the file was opened without sharing and MoveFileExW
  // could not open it. The error was saved above since closing may change it.
  file.reset();
  // A link or junction at name is itself replaced: MoveFileExW renames over
  // the link, it does not follow it.
  const std::wstring target = inFolder(realPath_, name);
  if (ok && !::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileW(tmp.c_str());
    reason = win32Message(err);
    return false;
  }
  return true;
}

// Prefers a hard link, which costs no copying, and falls back to a copy through replaceWith.
// linked is true only when the backup shares the live file, so until name is replaced by a rename,
// writing into it in place would change the backup too.
bool CheckedFolder::keepBackup(const std::string& name, const std::string& backupName, bool copy, bool& linked,
                               std::string& reason) const {
  reason.clear();
  linked = false;
  Handle source(openEntry(realPath_, name, GENERIC_READ));
  if (!source.ok()) {
    reason = lastMessage();
    return false;
  }
  if (!isPlainFile(source.h)) {
    reason = "not a regular file";
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(source.h, &info)) {
    reason = lastMessage();
    return false;
  }
  // A file with a second name is copied, because a write through that other name would also change
  // a linked backup. This covers a backup still linked from an earlier call: the count is then 2.
  if (!copy && info.nNumberOfLinks == 1 && plainName(backupName)) {
    // The live file gets a second name under a fresh name, then that name
    // replaces the old backup. The file is not copied; the replacement of
    // name (a rename over it) leaves the old content to the backup alone.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::wstring tmp = inFolder(realPath_, temporaryName(backupName));
      if (!::CreateHardLinkW(tmp.c_str(), inFolder(realPath_, name).c_str(), nullptr)) {
        if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;
        break;  // no hard links here: copy instead
      }
      // The link must name the file opened above, not one swapped in since.
      Handle check(::CreateFileW(tmp.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      BY_HANDLE_FILE_INFORMATION linkedInfo{};
      // The index is unique only within a volume, so the serial number is compared as well. On a
      // mismatch the new link is deleted and the already opened source is copied instead.
      const bool same = check.ok() && ::GetFileInformationByHandle(check.h, &linkedInfo) &&
                        linkedInfo.nFileIndexHigh == info.nFileIndexHigh &&
                        linkedInfo.nFileIndexLow == info.nFileIndexLow &&
                        linkedInfo.dwVolumeSerialNumber == info.dwVolumeSerialNumber;
      check.reset();
      if (!same) {
        ::DeleteFileW(tmp.c_str());
        break;
      }
      if (!::MoveFileExW(tmp.c_str(), inFolder(realPath_, backupName).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        reason = win32Message(err);
        return false;
      }
      linked = true;
      return true;
    }
  }
  const mode_t mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // The raw handle is lent to the callback; source keeps ownership and outlives the call.
  HANDLE from = source.h;
  return replaceWith(
      backupName, mode, [from](void* target) { return copyContent(from, static_cast<HANDLE>(target)); }, reason);
}

// True means the name is gone afterwards, so a name that never existed also gives true.
bool CheckedFolder::remove(const std::string& name) const {
  if (!plainName(name)) return false;
  Handle h(openEntry(realPath_, name, DELETE | FILE_READ_ATTRIBUTES));
  if (h.ok()) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // A junction has the folder attribute too, but with the reparse attribute beside it the link
    // itself is deleted and its target left alone.
    if (!::GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag) ||
        ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
      return false;  // never a folder
    FILE_DISPOSITION_INFO dispose{TRUE};
    ::SetFileInformationByHandle(h.h, FileDispositionInfo, &dispose, sizeof dispose);
  }
  // The file goes away only when its handle closes, so this must precede the check. The answer
  // comes from entry rather than from the delete call: a handle held elsewhere can keep the name
  // present.
  h.reset();
  return entry(name) == Entry::Missing;
}

// Both names must be plain, so the move stays between the two folders' real paths. An existing
// file at name is replaced.
bool CheckedFolder::moveFrom(const CheckedFolder& from, const std::string& fromName, const std::string& name,
                             std::string& reason) const {
  reason.clear();
  if (!plainName(fromName) || !plainName(name)) {
    reason = win32Message(ERROR_INVALID_NAME);
    return false;
  }
  // MOVEFILE_COPY_ALLOWED copies across volumes.
  if (::MoveFileExW(inFolder(from.realPath_, fromName).c_str(), inFolder(realPath_, name).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return true;
  reason = lastMessage();
  return false;
}

ScratchFolder::ScratchFolder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  thread_local std::mt19937 rng{std::random_device{}()};
  // Only a name already taken leads to another attempt. After any other failure path_ stays empty,
  // and the destructor has nothing to remove.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / ("tesvo-out-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(rng() % 1000000000u));
    // Made new (never an existing folder), with the inherited access of the
    // user's own temporary folder.
    if (::CreateDirectoryW(withLongPrefix(candidate.wstring()).c_str(), nullptr)) {
      // Set before the folder is opened, so the destructor removes the directory even if that open
      // fails.
      path_ = narrow(candidate.wstring());
      std::string error;
      folder_.open(path_, false, WriteGuard(), error);
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  // The held handle does not share deletion, so remove_all could not delete the folder while it is
  // open.
  folder_ = CheckedFolder();  // let go of the folder before it is removed
  std::error_code ec;
  fs::remove_all(widen(path_), ec);
}

}  // namespace tesvo::platform
