// The staging folder and part file on Windows: a folder made with a
// protected access list that grants this user alone, refused when it is a
// link (a junction or symbolic link could send the package elsewhere); the
// part file created new, shared with nobody while it is written.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/win32_text.h"
#include "selfupdate/staging_file.h"

namespace selfupdate::detail {

namespace {

using tesvo::platform::widen;
using tesvo::platform::win32Message;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// "D:P(A;OICI;FA;;;<this user's SID>)": full access for this user, nothing
// inherited from the folder above.
std::wstring privateDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  // Asks for the size alone: the call fails for want of a buffer but fills in `size`, which the
  // second call needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size > 0 ? size : 1]);
  std::wstring descriptor;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
      descriptor = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
      // The string belongs to the system's local heap; its text has been copied into `descriptor`
      // by now.
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return descriptor;
}

}  // namespace

void makePrivateFolder(const std::string& folder) {
  const std::wstring wide = widen(folder);
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring text = privateDescriptor();
  if (!text.empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    attributes.lpSecurityDescriptor = descriptor;
  const BOOL made = CreateDirectoryW(wide.c_str(), attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr);
  // Read before LocalFree, which may overwrite the thread's last error. The descriptor itself must
  // live until CreateDirectoryW has returned, because `attributes` points to it.
  const DWORD error = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  if (!made && error != ERROR_ALREADY_EXISTS)
    fail("Failed to create staging directory '" + folder + "': " + win32Message(error));
  // Checked for a new and for an existing folder alike. The attributes are those of the link
  // itself, not of its target, so a junction shows up as a reparse point.
  const DWORD kind = GetFileAttributesW(wide.c_str());
  if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    fail("Staging folder is not private: " + folder);
}

std::string fallbackTemporaryFolder() { return "C:\\Windows\\Temp"; }

PartFile::PartFile(const std::string& path) : path_(path) {
  const std::wstring wide = widen(path);
  DeleteFileW(wide.c_str());
  // If the old file could not be deleted, CREATE_NEW fails and isOpen() returns false.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; mapping it to null lets the
  // other methods test for one value.
  handle_ = file == INVALID_HANDLE_VALUE ? nullptr : file;
}

PartFile::~PartFile() {
  // Closed before the deletion, which Windows refuses while this unshared handle is open.
  if (handle_ != nullptr) CloseHandle(handle_);
  if (!kept_) DeleteFileW(widen(path_).c_str());
}

bool PartFile::isOpen() const { return handle_ != nullptr; }

bool PartFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large blocks are split: 2.5 GiB goes out as 1, 1 and 0.5
    // GiB.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    // A write of zero bytes counts as a failure; otherwise the loop would never end.
    if (!WriteFile(handle_, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

bool PartFile::close() {
  HANDLE file = handle_;
  // Forgotten before closing, so the destructor cannot close it again; a second close() returns
  // false.
  handle_ = nullptr;
  return file != nullptr && CloseHandle(file) != 0;
}

void PartFile::renameTo(const std::string& target) {
  // Needs close() first, since the unshared handle blocks the move. Copying is not allowed as a
  // fallback, so both names must be on one volume. On failure kept_ stays false and the destructor
  // deletes the part file.
  if (!MoveFileExW(widen(path_).c_str(), widen(target).c_str(), MOVEFILE_REPLACE_EXISTING))
    fail("Failed to rename temporary part file to target executable: " + win32Message(GetLastError()));
  kept_ = true;
}

}  // namespace selfupdate::detail
