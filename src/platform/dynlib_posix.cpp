#include "platform/dynlib.h"

#include <dlfcn.h>

namespace tesvo::platform {

LibraryHandle loadLibrary(const std::string& fileName, bool stayMapped) {
  if (fileName.empty()) return nullptr;
  // Symbols stay local to the library so two runtimes never mix.
  return ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | (stayMapped ? RTLD_NODELETE : 0));
}

void* findSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return ::dlsym(library, name);
}

void unloadLibrary(LibraryHandle library) {
  if (library != nullptr) ::dlclose(library);
}

}  // namespace tesvo::platform
