#pragma once

// One update check: the running version against the release catalog.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/server_options.h"
#include "selfupdate/http_transport.h"
#include "selfupdate/manifest.h"
#include "selfupdate/update_state.h"

namespace selfupdate {

using UpdaterConfig = tesvo::UpdaterConfig;

struct ExecutableVersionInfo {
  std::string productName;
  std::string productVersion;
  std::int64_t versionCode = 0;
  std::string executablePath;
};

// The running executable's path and, on Windows, its version resource
// (product name, version text and code). Without a resource (and on POSIX
// systems, whose executables have none) the name and version stay empty and
// the code 0; the configuration supplies them.
ExecutableVersionInfo readExecutableVersionInfo();

class ManifestClient {
 public:
  // An empty transport is replaced by makeDefaultHttpTransport().
  ManifestClient(const UpdaterConfig& config, std::shared_ptr<HttpTransport> transport);

  // Fetches and parses this application's catalog entry; throws on failure.
  UpdateManifest fetchManifest(const std::atomic<bool>* cancel) const;
  // The executable's version information with the configured values laid over it.
  ExecutableVersionInfo resolveAppIdentity() const;
  // One complete check; failures become the Error phase.
  UpdateState checkForUpdate(bool userInitiated, const std::atomic<bool>* cancel) const;

 private:
  std::string applicationId_;
  std::string currentVersion_;
  std::int64_t currentVersionCode_ = 0;
  std::string manifestUrl_;
  int connectTimeoutMs_ = 0;
  int transferTimeoutMs_ = 0;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace selfupdate
