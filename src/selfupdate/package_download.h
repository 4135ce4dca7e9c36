#pragma once

// Downloads a release package into a private staging folder and proves it
// (size and SHA-256 against the catalog) before anyone may install it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "selfupdate/http_transport.h"
#include "selfupdate/manifest.h"

namespace selfupdate {

// A file or folder name made safe: the characters " * / : < > ? \ | and every
// byte below 0x20 or above 0x7F become '_', each ".." becomes '_'.
std::string sanitizeFileNamePart(const std::string& text);
// The package's file name from its URL (query and fragment cut off); when
// nothing usable is left, "<appKey>.exe", or "package.exe" without a key.
std::string packageFileName(const std::string& packageUrl, const std::string& appKey);
// The folder a key names below the staging root: sanitised, "default" when
// empty or ".".
std::string stagingKeyFolder(const std::string& appKey);
// `configured` when not empty; else TEMP, TMP or $XDG_CACHE_HOME/tesvo
// (~/.cache/tesvo), then "selfupdate/<key folder>". Creates nothing.
std::string stagingDirectory(const std::string& configured, const std::string& appKey);

class PackageDownloader {
 public:
  // An empty transport is replaced by makeDefaultHttpTransport().
  PackageDownloader(const std::string& stagingDir, std::shared_ptr<HttpTransport> transport, int connectTimeoutMs,
                    int transferTimeoutMs);

  // Downloads, verifies and returns the staged package's path; throws
  // std::runtime_error on every failure, leaving no part file behind.
  std::string downloadAndVerify(const UpdateManifest& manifest, std::function<void(long long, long long)> progress,
                                const std::atomic<bool>* cancel) const;

 private:
  std::string stagingDir_;
  std::shared_ptr<HttpTransport> transport_;
  int connectTimeoutMs_;
  int transferTimeoutMs_;
};

}  // namespace selfupdate
