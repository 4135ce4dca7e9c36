#pragma once

// Steps the POSIX and Windows installers share.

#include <exception>
#include <string>

#include "common/sha256.h"
#include "selfupdate/installer.h"

namespace selfupdate::detail {

// Runs an installation; an exception becomes a failed result with its text.
template <typename Fn>
InstallResult guardedInstall(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    InstallResult failed;
    failed.message = std::string("Installation failed: ") + e.what();
    return failed;
  } catch (...) {
    InstallResult failed;
    failed.message = "Installation failed: unknown error";
    return failed;
  }
}

// True when the staged file (UTF-8 path) still has the digest the catalog
// announced, compared without regard to the hex digits' case. A file that
// cannot be read whole does not match.
inline bool stagedFileMatches(const UpdateManifest& manifest, const std::string& stagedPath) {
  std::string digest;
  try {
    digest = tesvo::sha256File(stagedPath);
  } catch (const std::exception&) {
    return false;
  }
  std::string expected = manifest.sha256;
  for (char& ch : expected)
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  return !digest.empty() && digest == expected;
}

}  // namespace selfupdate::detail
