#pragma once

// Where an update stands: the controller keeps one state and hands out copies.

#include <cstdint>
#include <string>

#include "selfupdate/manifest.h"

namespace selfupdate {

enum class UpdatePhase : std::int32_t {
  Idle = 0,
  Checking = 1,
  UpToDate = 2,
  UpdateAvailable = 3,
  Downloading = 4,
  ReadyToInstall = 5,
  Installing = 6,
  Relaunching = 7,
  Error = 8,
};

// The badge the update dialog shows for a phase ("UP TO DATE", ...).
const char* updatePhaseBadge(UpdatePhase phase);

struct UpdateState {
  UpdatePhase phase = UpdatePhase::Idle;
  UpdateManifest manifest;  // the release found, downloaded or installed
  std::string currentVersionName;
  std::int64_t currentVersionCode = 0;
  std::int64_t bytesReceived = 0;
  std::int64_t bytesTotal = -1;  // -1: size unknown
  std::string stagedPath;        // verified package waiting to be installed
  std::string message;           // failure text in Error
  bool userInitiated = false;    // from the checkForUpdates call behind this state
};

}  // namespace selfupdate
