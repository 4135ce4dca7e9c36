#include "platform/env.h"
#include "selfupdate/update_check.h"

namespace selfupdate {

// Executables here carry no version resource.
ExecutableVersionInfo readExecutableVersionInfo() {
  ExecutableVersionInfo info;
  info.executablePath = tesvo::platform::currentExecutablePath();
  return info;
}

}  // namespace selfupdate
