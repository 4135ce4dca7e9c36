/*
 * Turns the bytes of a release catalog into one checked UpdateManifest and decides whether that
 * release beats the running version. parseUpdateManifest parses the JSON, lets selectEntry pick
 * the application's node, then copies and validates its members, sending package and page
 * references through resolveUrl. The required members throw when missing or malformed, while
 * optional ones fall back to defaults. isNewerThan works on the finished manifest and leans on
 * compareVersionNames, which splits names into numbers and a tag.
 */
#include "selfupdate/manifest.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "core/settings.h"
#include "selfupdate/json_reader.h"

namespace selfupdate {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument(text); }

// Changes A to Z only, whatever the locale; other bytes stay as they are.
std::string lowerAscii(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

// compare() clamps the range to the text's length, so a text shorter than the prefix is simply
// unequal and nothing throws.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The integer form of a Number member; `fallback` for any other type.
std::int64_t numberMember(const JsonValue& object, const std::string& key, std::int64_t fallback) {
  auto it = object.objectValue.find(key);
  if (it == object.objectValue.end() || it->second.type != JsonType::Number) return fallback;
  return it->second.intValue;
}

// Returns a pointer into root, so root must outlive its use. A catalog without "apps" is itself
// the single entry, and the target is then not consulted. The result may be a node that is not an
// object; the caller checks that.
const JsonValue* selectEntry(const JsonValue& root, const std::string& targetIdOrSlug) {
  auto apps = root.objectValue.find("apps");
  if (apps == root.objectValue.end()) return &root;
  if (apps->second.type != JsonType::Object) fail("'apps' in catalog must be an object");
  const auto& members = apps->second.objectValue;
  const std::string target = trim(targetIdOrSlug);
  const std::string targetStripped = stripDebugSuffix(target);
  if (target.empty()) {
    if (members.size() == 1) return &members.begin()->second;
    fail("Catalog contains " + std::to_string(members.size()) + " apps; targetIdOrSlug required for selection");
  }
  // Member keys are tried before the entries' own fields, the exact target ahead of the stripped
  // one. A target of "org.app.debug" therefore prefers a key of that name and only then settles
  // for "org.app".
  if (auto it = members.find(target); it != members.end()) return &it->second;
  if (auto it = members.find(targetStripped); it != members.end()) return &it->second;
  for (const auto& [key, entry] : members) {
    if (entry.type != JsonType::Object) continue;
    const std::string slug = stringMember(entry, "slug", "");
    const std::string id = stringMember(entry, "applicationId", "");
    // The first match in key order wins. Both ids are stripped, so a debug build finds the release
    // entry and the other way round.
    if (slug == target || id == target || stripDebugSuffix(id) == targetStripped) return &entry;
  }
  fail("Application '" + target + "' not found in catalog");
}

std::int64_t pieceValue(std::string_view piece) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') break;
    const int digit = ch - '0';
    // The test is arranged so that value * 10 + digit cannot overflow. Once value reaches kMax it
    // stays there, because kMax exceeds the bound for any further digit.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

std::string dropLeadingV(std::string text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  return text;
}

}  // namespace

std::string defaultManifestUrl() { return makeManifestUrl(tesvo::kDefaultUpdateManifestUrl); }

std::string makeManifestUrl(const std::string& base) {
  const std::string trimmed = trim(base);
  // No slash is inserted here, so the built-in base has to bring its own.
  if (trimmed.empty()) return std::string(tesvo::kDefaultUpdateManifestUrl) + "version.json";
  if (trimmed.back() == '/') return trimmed + "version.json";
  return trimmed;
}

std::string stripDebugSuffix(const std::string& text) {
  std::string trimmed = trim(text);
  constexpr std::string_view kSuffix = ".debug";
  // The extra 1 demands at least one character before the suffix, so stripping never yields an
  // empty text.
  if (trimmed.size() >= kSuffix.size() + 1 &&
      trimmed.compare(trimmed.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    trimmed.resize(trimmed.size() - kSuffix.size());
  return trimmed;
}

std::string resolveUrl(const std::string& baseUrl, const std::string& reference) {
  const std::string ref = trim(reference);
  if (startsWith(ref, "http://") || startsWith(ref, "https://")) return ref;
  const std::string m = makeManifestUrl(baseUrl);
  if (!ref.empty() && ref[0] == '/') {
    const auto scheme = m.find("://");
    if (scheme == std::string::npos) return ref;
    // Starts after "://" so that the slash found is the one ending the host name.
    const auto slash = m.find('/', scheme + 3);
    return (slash == std::string::npos ? m : m.substr(0, slash)) + ref;
  }
  const auto last = m.rfind('/');
  if (last == std::string::npos) return m + "/" + ref;
  return m.substr(0, last + 1) + ref;
}

UpdateManifest parseUpdateManifest(const char* data, std::size_t size, const std::string& defaultBaseUrl,
                                   const std::string& targetIdOrSlug) {
  // Null data is read as empty text, which the parser rejects with an exception.
  const JsonValue root = parseJsonDocument(std::string_view(data == nullptr ? "" : data, data == nullptr ? 0 : size));
  if (root.type != JsonType::Object) fail("Manifest JSON root must be an object");
  // A "baseUrl" in the catalog's root takes precedence over the caller's base for both package and
  // page references.
  std::string base = defaultBaseUrl;
  if (auto it = root.objectValue.find("baseUrl"); it != root.objectValue.end() && it->second.type == JsonType::String)
    base = it->second.stringValue;

  const JsonValue& entry = *selectEntry(root, targetIdOrSlug);
  if (entry.type != JsonType::Object) fail("Selected application node must be an object");

  UpdateManifest m;
  m.applicationId = stringMember(entry, "applicationId", "");
  if (m.applicationId.empty()) fail("Manifest missing or empty applicationId");
  m.versionName = stringMember(entry, "versionName", "");
  if (m.versionName.empty()) fail("Manifest missing or empty versionName");
  m.versionCode = numberMember(entry, "versionCode", 0);
  // Also catches a missing or non-numeric versionCode, which numberMember turned into 0, and a
  // fraction such as 0.5, which truncates to 0.
  if (m.versionCode <= 0) fail("Manifest versionCode must be greater than zero");

  // The first non-empty member of the three wins, in this order.
  std::string reference = stringMember(entry, "packageUrl", "");
  if (reference.empty()) reference = stringMember(entry, "downloadUrl", "");
  if (reference.empty()) reference = stringMember(entry, "apkUrl", "");
  if (reference.empty()) fail("Manifest missing packageUrl, downloadUrl, or apkUrl");
  m.packageUrl = resolveUrl(base, reference);

  const std::string digest = trim(stringMember(entry, "sha256", ""));
  if (digest.size() != 64) fail("Manifest sha256 checksum must be exactly 64 hex characters");
  for (char ch : digest) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) fail("Manifest sha256 checksum contains non-hexadecimal character");
  }
  // Stored in lower case whatever the catalog used, which keeps the rule stated on the field.
  m.sha256 = lowerAscii(digest);
  m.sizeBytes = numberMember(entry, "sizeBytes", -1);

  std::string mode = lowerAscii(stringMember(entry, "installMode", ""));
  if (mode.empty()) mode = lowerAscii(stringMember(entry, "installType", ""));
  // Unknown or missing modes count as Installer; only the two binary spellings, in any letter
  // case, select BinaryCopy.
  m.installType = (mode == "binary" || mode == "binarycopy") ? InstallType::BinaryCopy : InstallType::Installer;

  m.installerArgs = stringMember(entry, "installerArgs", "");
  m.executableName = stringMember(entry, "executableName", "");
  m.arch = stringMember(entry, "arch", "");
  if (m.arch.empty()) m.arch = kDefaultArch;
  m.minOs = stringMember(entry, "minOs", "");
  if (m.minOs.empty()) m.minOs = kDefaultMinOs;
  m.slug = stringMember(entry, "slug", "");
  m.title = stringMember(entry, "title", "");
  const std::string page = stringMember(entry, "pageUrl", "");
  if (!page.empty()) m.pageUrl = resolveUrl(base, page);
  m.publishedAt = stringMember(entry, "publishedAt", "");
  m.releaseNotes = stringMember(entry, "releaseNotes", "");
  return m;
}

// An empty piece counts as 0, but a final dot adds none: "1..3" gives {1, 0, 3}, "1.2." gives {1,
// 2}, and an empty text gives no values.
std::vector<std::int64_t> splitVersionNumbers(const std::string& core) {
  std::vector<std::int64_t> values;
  std::size_t start = 0;
  while (start < core.size()) {
    const auto dot = core.find('.', start);
    const auto end = dot == std::string::npos ? core.size() : dot;
    values.push_back(pieceValue(std::string_view(core).substr(start, end - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return values;
}

int compareVersionNames(const std::string& a, const std::string& b) {
  const std::string na = dropLeadingV(trim(a));
  const std::string nb = dropLeadingV(trim(b));
  // Cuts at the first dash, so "1.2-rc-1" yields "1.2" and the tag "rc-1". Without a dash the tag
  // stays empty.
  auto split = [](const std::string& name, std::string& tag) {
    const auto dash = name.find('-');
    if (dash == std::string::npos) return name;
    tag = name.substr(dash + 1);
    return name.substr(0, dash);
  };
  std::string tagA;
  std::string tagB;
  std::vector<std::int64_t> pa = splitVersionNumbers(split(na, tagA));
  std::vector<std::int64_t> pb = splitVersionNumbers(split(nb, tagB));
  const std::size_t length = std::max(pa.size(), pb.size());
  // Padding with zeros makes "1.2" and "1.2.0" equal.
  pa.resize(length, 0);
  pb.resize(length, 0);
  for (std::size_t i = 0; i < length; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
  }
  if (tagA.empty() && tagB.empty()) return 0;
  // With equal numbers, a tagged name is older than an untagged one: "v1.2.0-beta" against "1.2"
  // gives -1. Two tags compare byte by byte, so "beta" is older than "rc".
  if (tagB.empty()) return -1;
  if (tagA.empty()) return 1;
  const int c = tagA.compare(tagB);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

bool UpdateManifest::isNewerThan(const std::string& currentVersionName, std::int64_t currentVersionCode) const {
  // Without both names, only the codes can decide.
  if (currentVersionName.empty() || versionName.empty()) return versionCode > currentVersionCode;
  const int c = compareVersionNames(versionName, currentVersionName);
  if (c != 0) return c > 0;
  // Equal names fall back to the codes, but only if the running code is known to be positive.
  // Against a running "1.2", release "1.2.0" with code 5 is newer when the running code is 4, yet
  // not when it is 0.
  return currentVersionCode > 0 && versionCode > currentVersionCode;
}

}  // namespace selfupdate
