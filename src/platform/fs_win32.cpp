/*
 * Replaces files through a temporary sibling that is moved over the target, and reads disk files
 * into a string under a size cap. Paths are widened on entry and narrowed again for the folder
 * error message. A write must flush and close the sibling before the move, and a failure after its
 * creation deletes it. A read checks the handle's type, attributes and size first, then appends
 * block by block.
 */
#include "platform/fs.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/win32_text.h"

namespace tesvo::platform {

namespace fs = std::filesystem;

namespace {

struct HandleCloser {
  // CreateFileW reports failure with INVALID_HANDLE_VALUE and not null, so that value stands for
  // "nothing to close".
  HANDLE h = INVALID_HANDLE_VALUE;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The sibling shares the target's folder, so the later move is a rename on one volume; MoveFileExW
// is not given the flag that would let it copy across volumes.
std::wstring temporaryName(const std::wstring& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  const fs::path p(target);
  const std::wstring name = L"." + p.filename().wstring() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(rng() % 1000000u);
  return (p.parent_path() / name).wstring();
}

bool writeAll(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile counts in a 32-bit DWORD, so large content goes out in pieces of at most 1 GiB:
    // 2.5 GiB takes pieces of 1, 1 and 0.5 GiB when each is written in full.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!::WriteFile(h, data, chunk, &n, nullptr)) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
  (void)mode;  // Windows files take their folder's access rules
  error.clear();
  const std::wstring target = widen(path);
  const fs::path parent = fs::path(target).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        error = "Failed to create directory '" + narrow(parent.wstring()) + "': " + ec.message();
        return false;
      }
    }
  }
  if (target.empty() || fs::path(target).filename().empty()) {
    error = "Failed to open file for writing: " + path;
    return false;
  }
  std::wstring tmp;
  HandleCloser f;
  for (int attempt = 0; attempt < 100 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = temporaryName(target);
    // CREATE_NEW fails on an existing name instead of opening it, which is the one error that
    // leads to another try. The share mode of 0 keeps others from opening the file while it is
    // being filled.
    f.h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f.h == INVALID_HANDLE_VALUE) {
    error = "Failed to open file for writing: " + path;
    return false;
  }
  bool ok = writeAll(f.h, content.data(), content.size()) && ::FlushFileBuffers(f.h);
  // The handle has to be closed before the move, because it was opened without sharing and would
  // block the rename.
  if (!::CloseHandle(f.h)) ok = false;
  // Without this reset the destructor would close the same handle value a second time.
  f.h = INVALID_HANDLE_VALUE;
  if (ok) ok = ::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    ::DeleteFileW(tmp.c_str());
    error = "Failed to write content to file: " + path;
    return false;
  }
  return true;
}

// No page hint is given here; the reserve alone meets the contract.
void reserveLargeText(std::string& text, std::size_t bytes) { text.reserve(bytes); }

ReadFileStatus readRegularFile(const std::string& path, std::uintmax_t maxBytes, std::string& text, std::size_t spare) {
  text.clear();
  const std::wstring wide = widen(path);
  if (wide.empty()) return ReadFileStatus::CannotOpen;
  HandleCloser f;
  // Opened without waiting: a pipe or device name ("\\.\pipe\x", "NUL",
  // "CON") is refused by its type below.
  f.h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The disk check comes before any read, since reading from a pipe or a console could wait for
  // input.
  if (f.h == INVALID_HANDLE_VALUE || ::GetFileType(f.h) != FILE_TYPE_DISK) return ReadFileStatus::CannotOpen;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return ReadFileStatus::CannotOpen;
  // The size comes in two 32-bit halves: a high part of 1 and a low part of 5 make 4294967301
  // bytes.
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return ReadFileStatus::TooLarge;
  text.reserve(static_cast<std::size_t>(size) + spare);
  char block[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, block, sizeof block, &n, nullptr)) {
      text.clear();
      return ReadFileStatus::CannotOpen;
    }
    if (n == 0) break;
    // The size was checked when the file was opened, but others may still write to it, so the cap
    // is held against the bytes really read.
    if (text.size() + n > maxBytes) {
      text.clear();
      return ReadFileStatus::TooLarge;
    }
    text.append(block, n);
  }
  return ReadFileStatus::Ok;
}

}  // namespace tesvo::platform
