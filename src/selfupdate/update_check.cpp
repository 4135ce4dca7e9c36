/*
 * Compares the running program's version with the release catalog and reports the outcome as an
 * UpdateState. checkForUpdate first settles the program's identity, then fetches and parses the
 * manifest, and lets the manifest decide whether it is newer. The two helpers may throw;
 * checkForUpdate turns that into the Error phase, so its callers look at the phase instead of
 * catching. The methods are const and keep nothing between checks.
 */
#include "selfupdate/update_check.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "selfupdate/version_code.h"

namespace selfupdate {

ManifestClient::ManifestClient(const UpdaterConfig& config, std::shared_ptr<HttpTransport> transport)
    : applicationId_(config.applicationId),
      currentVersion_(config.currentVersion),
      currentVersionCode_(config.currentVersionCode),
      manifestUrl_(config.manifestUrl),
      connectTimeoutMs_(config.connectTimeoutMs),
      transferTimeoutMs_(config.transferTimeoutMs),
      transport_(transport ? std::move(transport) : makeDefaultHttpTransport()) {}

UpdateManifest ManifestClient::fetchManifest(const std::atomic<bool>* cancel) const {
  const std::string url = makeManifestUrl(manifestUrl_);
  if (!isHttpsUrl(url)) throw std::runtime_error(insecureUrlMessage(url));
  const HttpResponse response = transport_->get(url, connectTimeoutMs_, transferTimeoutMs_, cancel);
  // Tested before the response is looked at, so a cancelled transfer is reported as cancelled
  // rather than as a network error, and a body that still arrived is dropped.
  if (cancel != nullptr && cancel->load()) throw std::runtime_error("Manifest fetch cancelled");
  // Other transports may not bound the body; the catalog is never this big.
  if (response.status >= 200 && response.status <= 299 && response.body.size() > kMaxHttpBodyBytes)
    throw std::runtime_error("Failed to fetch update manifest from " + url + " (" + bodyTooLargeMessage() + ")");
  if (response.status >= 200 && response.status <= 299)
    return parseUpdateManifest(response.body.data(), response.body.size(), url, applicationId_);
  std::string message = "Failed to fetch update manifest from " + url;
  // Status 0 means there is no HTTP status to show, and the transport's error text has to explain
  // the failure; a 404 adds ": HTTP 404".
  if (response.status > 0) message += ": HTTP " + std::to_string(response.status);
  if (!response.error.empty()) message += " (" + response.error + ")";
  throw std::runtime_error(message);
}

ExecutableVersionInfo ManifestClient::resolveAppIdentity() const {
  ExecutableVersionInfo info = readExecutableVersionInfo();
  if (!applicationId_.empty()) info.productName = applicationId_;
  if (!currentVersion_.empty()) info.productVersion = currentVersion_;
  // A positive configured code wins, then the executable's own. Failing both, the code is derived
  // from the version name chosen above, so "1.3.3" gives 10303.
  if (currentVersionCode_ > 0) {
    info.versionCode = currentVersionCode_;
  } else if (info.versionCode <= 0 && !info.productVersion.empty()) {
    info.versionCode = versionNameToCode(info.productVersion);
  }
  return info;
}

UpdateState ManifestClient::checkForUpdate(bool userInitiated, const std::atomic<bool>* cancel) const {
  UpdateState state;
  state.phase = UpdatePhase::Checking;
  state.userInitiated = userInitiated;
  try {
    const ExecutableVersionInfo identity = resolveAppIdentity();
    // Filled in before the fetch, so that an Error state still tells which version is running.
    state.currentVersionName = identity.productVersion;
    state.currentVersionCode = identity.versionCode;
    UpdateManifest manifest = fetchManifest(cancel);
    state.phase = manifest.isNewerThan(state.currentVersionName, state.currentVersionCode)
                      ? UpdatePhase::UpdateAvailable
                      : UpdatePhase::UpToDate;
    // Moved last, because the comparison above still needs the manifest.
    state.manifest = std::move(manifest);
  } catch (const std::exception& e) {
    state.phase = UpdatePhase::Error;
    state.message = e.what();
    state.manifest = UpdateManifest{};
  } catch (...) {
    state.phase = UpdatePhase::Error;
    state.message = "Update check failed";
    state.manifest = UpdateManifest{};
  }
  return state;
}

}  // namespace selfupdate
