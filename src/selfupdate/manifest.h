#pragma once

// The release catalog ("version.json"), the entry of one application in it,
// version comparison and the catalog's URL rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace selfupdate {

// Installer: the package is a setup program that is run. BinaryCopy: the
// package is the new executable that replaces the running one.
enum class InstallType : std::int32_t { Installer = 0, BinaryCopy = 1 };

inline constexpr const char* kDefaultArch = "x86_64";
inline constexpr const char* kDefaultMinOs = "Windows 10 (64-bit)+";

struct UpdateManifest {
  std::string applicationId;
  std::int64_t versionCode = 0;
  std::string versionName;
  InstallType installType = InstallType::Installer;
  std::string installerArgs;
  std::string executableName;
  std::string arch = kDefaultArch;
  std::string minOs = kDefaultMinOs;
  std::string packageUrl;
  std::string sha256;           // 64 lower-case hex digits
  std::int64_t sizeBytes = -1;  // -1: not given
  std::string slug;
  std::string title;
  std::string pageUrl;
  std::string publishedAt;
  std::string releaseNotes;

  // Whether this release is newer than the running version.
  bool isNewerThan(const std::string& currentVersionName, std::int64_t currentVersionCode) const;
};

// The built-in catalog, used when no base is configured.
std::string defaultManifestUrl();

// The catalog URL for a configured base: blank -> the built-in catalog; a base
// ending in '/' gets "version.json"; any other base is the catalog itself.
std::string makeManifestUrl(const std::string& base);
// Trimmed text without a final ".debug" (".debug" alone stays).
std::string stripDebugSuffix(const std::string& text);
// Absolute URL of a package or page reference found in a catalog at baseUrl.
std::string resolveUrl(const std::string& baseUrl, const std::string& reference);

// Parses the catalog and selects this application's entry. Throws
// std::invalid_argument on every failure (the reader's own errors included).
UpdateManifest parseUpdateManifest(const char* data, std::size_t size, const std::string& defaultBaseUrl,
                                   const std::string& targetIdOrSlug);

// Numeric pieces of a dotted version core: each piece's leading digit run, 0
// when it has none; runs too long for 64 bits saturate.
std::vector<std::int64_t> splitVersionNumbers(const std::string& core);
// 1 when a is newer than b, -1 when older, 0 when equal.
int compareVersionNames(const std::string& a, const std::string& b);

}  // namespace selfupdate
