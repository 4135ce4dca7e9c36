/*
 * Maps each update phase to a fixed badge text; the strings are literals, so callers may keep the
 * pointer and must not free it.
 */
#include "selfupdate/update_state.h"

namespace selfupdate {

const char* updatePhaseBadge(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle:
      return "IDLE";
    case UpdatePhase::Checking:
      return "CHECKING";
    case UpdatePhase::UpToDate:
      return "UP TO DATE";
    case UpdatePhase::UpdateAvailable:
      return "UPDATE AVAILABLE";
    case UpdatePhase::Downloading:
      return "DOWNLOADING";
    case UpdatePhase::ReadyToInstall:
      return "READY TO INSTALL";
    case UpdatePhase::Installing:
      return "INSTALLING";
    case UpdatePhase::Relaunching:
      return "RELAUNCHING";
    case UpdatePhase::Error:
      return "ERROR";
  }
  // Reached by values outside the enum, such as a cast 9.
  return "ERROR";
}

}  // namespace selfupdate
