#include "platform/dynlib.h"

#include <windows.h>

#include "platform/win32_text.h"

namespace tesvo::platform {

LibraryHandle loadLibrary(const std::string& fileName, bool stayMapped) {
  if (fileName.empty()) return nullptr;
  // A bare name ("OpenCL.dll") is searched in the system folders only, never
  // in the current folder, where a planted DLL could wait.
  const bool bareName = fileName.find_first_of("\\/:") == std::string::npos;
  HMODULE module = ::LoadLibraryExW(widen(fileName).c_str(), nullptr, bareName ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS : 0);
  if (module == nullptr) return nullptr;
  if (stayMapped) {
    // Pinned: FreeLibrary then drops our reference and the code stays.
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(module), &pinned);
  }
  return reinterpret_cast<LibraryHandle>(module);
}

void* findSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void unloadLibrary(LibraryHandle library) {
  if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace tesvo::platform
