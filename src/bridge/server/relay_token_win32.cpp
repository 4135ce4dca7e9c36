#include "bridge/server/relay_token.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "bridge/server/relay_token_os.h"
#include "platform/win32_text.h"

namespace tesvo {

namespace {

using platform::narrow;
using platform::widen;
using platform::win32Message;

std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The security descriptor of a file that only the current user may open:
// one access-allowed entry for the user's SID, nothing inherited from the
// folder (instead of mode 0600).
class OwnerOnly {
 public:
  bool make() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    return ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
           ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
           ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
           ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return &attributes_;
  }
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Reads at most a small amount, never through a link; an existing file gets
// the owner-only access list back should it have another. False when the
// file cannot be opened (openError tells why). Other readers and a process
// replacing the file are not locked out (several first starts read at once).
bool readTokenFile(const std::wstring& path, std::string& content, DWORD& openError) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | WRITE_DAC | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    openError = ::GetLastError();
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(file);
    openError = ERROR_CANT_ACCESS_FILE;
    return false;
  }
  OwnerOnly ownerOnly;
  if (ownerOnly.make())
    ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, ownerOnly.acl(), nullptr);
  content.clear();
  char buf[256];
  while (content.size() < 1024) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr) || n == 0) break;
    content.append(buf, n);
  }
  ::CloseHandle(file);
  relay_token_detail::trimLineEnd(content);
  return true;
}

}  // namespace

std::string relayTokenPath(const std::string& directory) {
  const std::u8string text = (utf8Path(directory) / kRelayTokenFileName).u8string();
  return std::string(text.begin(), text.end());
}

namespace relay_token_detail {

bool systemRandomBytes(unsigned char* out, std::size_t size) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace relay_token_detail

bool loadOrCreateRelayToken(const std::string& directory, std::string& token, std::string& error) {
  error.clear();
  const std::string path = relayTokenPath(directory);
  const std::wstring widePath = widen(path);
  std::string content;
  DWORD openError = 0;
  const bool existed = readTokenFile(widePath, content, openError);
  if (existed && isValidRelayToken(content)) {
    token = content;
    return true;
  }
  if (!existed && openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
    error = "Failed to read relay token file '" + path + "': " + win32Message(openError);
    return false;
  }

  std::error_code ec;
  std::filesystem::create_directories(utf8Path(directory), ec);
  if (ec) {
    error = "Failed to create directory '" + directory + "': " + ec.message();
    return false;
  }
  const std::string fresh = generateRelayToken();
  if (fresh.empty()) {
    error = "Failed to generate relay token: BCryptGenRandom failed";
    return false;
  }

  // A private temporary file, created with the owner-only access list and
  // written completely, then given the final name.
  std::random_device rd;
  const std::string tmp = path + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(rd());
  const std::wstring wideTmp = widen(tmp);
  OwnerOnly ownerOnly;
  if (!ownerOnly.make()) {
    error = "Failed to open file for writing: " + tmp;
    return false;
  }
  HANDLE file = ::CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, ownerOnly.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "Failed to open file for writing: " + tmp;
    return false;
  }
  const std::string line = fresh + "\n";
  DWORD written = 0;
  bool ok = ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
            written == line.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  if (!ok) {
    ::DeleteFileW(wideTmp.c_str());
    error = "Failed to write content to file: " + tmp;
    return false;
  }

  if (existed) {
    // The file holds no valid token: replace it.
    if (!::MoveFileExW(wideTmp.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = "Failed to replace relay token file '" + path + "': " + win32Message(::GetLastError());
      ::DeleteFileW(wideTmp.c_str());
      return false;
    }
    token = fresh;
    return true;
  }
  // First creation: a move without replacing fails when another process
  // created the file in the meantime, and then its token is the one to use.
  if (::MoveFileExW(wideTmp.c_str(), widePath.c_str(), MOVEFILE_WRITE_THROUGH)) {
    token = fresh;
    return true;
  }
  const DWORD moveError = ::GetLastError();
  ::DeleteFileW(wideTmp.c_str());
  if ((moveError == ERROR_ALREADY_EXISTS || moveError == ERROR_FILE_EXISTS) &&
      readTokenFile(widePath, content, openError) && isValidRelayToken(content)) {
    token = content;
    return true;
  }
  error = "Failed to create relay token file '" + path + "': " + win32Message(moveError);
  return false;
}

}  // namespace tesvo
