#pragma once

#include <cstdint>

namespace tesvo {

// The application's own version, shown in the settings file, the status
// report, discovery's fallback texts and the status client's User-Agent.
inline constexpr const char* kAppVersion = "1.3.3";
inline constexpr std::int64_t kAppVersionCode = 10303;

// Name of the per-user folder that holds settings.json and the deployed plugins.
inline constexpr const char* kAppFolderName = "tesvo";

}  // namespace tesvo
