// The parts of the environment access that need nothing of the operating system.

#include "platform/env.h"

namespace tesvo::platform {

std::unique_lock<std::recursive_mutex> lockEnvironment() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

}  // namespace tesvo::platform
