/*
 * Checks how update manifests are read and how versions are compared. The helper entry builds a
 * valid application entry as JSON text, and parse hands it to parseUpdateManifest with a target
 * and a base URL, so each test changes only the member it cares about. The tests go from defaults
 * and field rules through error texts and the choice of one application from a catalog to URL
 * resolution. The last ones cover version codes, version name order, the decision whether an entry
 * is newer than the running program, and the initial update state.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "selfupdate/manifest.h"
#include "selfupdate/update_state.h"
#include "selfupdate/version_code.h"

namespace {

using selfupdate::InstallType;
using selfupdate::UpdateManifest;

// Exactly 64 lowercase hex digits, the form in which the parser hands a digest back. The tests
// derive bad digests from it by dropping or replacing one character.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Ends in a file name on purpose: relative references replace that last segment, so "pkg/app.exe"
// lands in /software/windows/.
const std::string kCatalogUrl = "https://host.example/software/windows/version.json";

// The parameters are ordered by how often tests set them, while parseUpdateManifest takes the base
// before the target. Both are strings, so swapping them would still compile.
UpdateManifest parse(const std::string& text, const std::string& target = "", const std::string& base = kCatalogUrl) {
  return selfupdate::parseUpdateManifest(text.data(), text.size(), base, target);
}

// Errors of the JSON reader arrive here too, since they are also invalid_argument. An empty result
// means the text parsed.
std::string parseError(const std::string& text, const std::string& target = "") {
  try {
    parse(text, target);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// A complete single-application entry with `extra` members spliced in.
std::string entry(const std::string& extra = "", const std::string& id = "app.one") {
  // The extra text must begin with a comma. It comes last, and the reader keeps the last of
  // duplicate members, so it can override a member written earlier: adding ,"versionCode":3.9
  // replaces 10400.
  return "{\"applicationId\":\"" + id +
         "\",\"versionName\":\"1.4.0\",\"versionCode\":10400,"
         "\"packageUrl\":\"pkg/app.exe\",\"sha256\":\"" +
         kDigest + "\"" + extra + "}";
}

TEST(UpdateManifest, DefaultsAndSingleEntry) {
  const UpdateManifest defaults;
  EXPECT_EQ(defaults.installType, InstallType::Installer);
  EXPECT_EQ(defaults.arch, "x86_64");
  EXPECT_EQ(defaults.minOs, "Windows 10 (64-bit)+");
  EXPECT_EQ(defaults.sizeBytes, -1);
  EXPECT_EQ(defaults.versionCode, 0);

  // The empty arch and the absent minOs both end up with their defaults. The pageUrl starts with a
  // slash, so it resolves against the host and not against the catalog's folder.
  const UpdateManifest m =
      parse(entry(",\"arch\":\"\",\"title\":\"T\",\"pageUrl\":\"/news\",\"releaseNotes\":\"n\","
                  "\"publishedAt\":\"2026\",\"slug\":\"one\",\"installerArgs\":\"--silent\","
                  "\"executableName\":\"app.exe\""));
  EXPECT_EQ(m.applicationId, "app.one");
  EXPECT_EQ(m.versionName, "1.4.0");
  EXPECT_EQ(m.versionCode, 10400);
  EXPECT_EQ(m.packageUrl, "https://host.example/software/windows/pkg/app.exe");
  EXPECT_EQ(m.pageUrl, "https://host.example/news");
  EXPECT_EQ(m.sha256, kDigest);
  EXPECT_EQ(m.sizeBytes, -1);
  EXPECT_EQ(m.arch, "x86_64");
  EXPECT_EQ(m.minOs, "Windows 10 (64-bit)+");
  EXPECT_EQ(m.installType, InstallType::Installer);
  EXPECT_EQ(m.installerArgs, "--silent");
  EXPECT_EQ(m.executableName, "app.exe");
  EXPECT_EQ(m.slug, "one");
  EXPECT_EQ(m.title, "T");
  EXPECT_EQ(m.publishedAt, "2026");
  EXPECT_EQ(m.releaseNotes, "n");

  // The entry's own baseUrl serves as base.
  EXPECT_EQ(parse(entry(",\"baseUrl\":\"https://cdn.example/releases/\"")).packageUrl,
            "https://cdn.example/releases/pkg/app.exe");
}

TEST(UpdateManifest, FieldRules) {
  struct Case {
    std::string extra;
    std::int64_t size;
    InstallType type;
    std::string digest;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // installMode is consulted before installType, and an empty installMode counts as absent. Both
  // are matched without regard to case. A sizeBytes that is not a number leaves -1, but a negative
  // number is kept as it is. The digest is trimmed and lowercased before it is stored.
  const Case cases[] = {
      {",\"sizeBytes\":1234", 1234, InstallType::Installer, kDigest},
      {",\"sizeBytes\":-5", -5, InstallType::Installer, kDigest},
      {",\"sizeBytes\":\"12\"", -1, InstallType::Installer, kDigest},
      {",\"installMode\":\"BinaryCopy\"", -1, InstallType::BinaryCopy, kDigest},
      {",\"installType\":\"binary\"", -1, InstallType::BinaryCopy, kDigest},
      {",\"installMode\":\"installer\",\"installType\":\"binary\"", -1, InstallType::Installer, kDigest},
      {",\"installMode\":\"\",\"installType\":\"BINARY\"", -1, InstallType::BinaryCopy, kDigest},
      {",\"sha256\":\"  " + upper + " \"", -1, InstallType::Installer, kDigest},
  };
  for (const auto& c : cases) {
    const UpdateManifest m = parse(entry(c.extra));
    EXPECT_EQ(m.sizeBytes, c.size) << c.extra;
    EXPECT_EQ(m.installType, c.type) << c.extra;
    EXPECT_EQ(m.sha256, c.digest) << c.extra;
  }
  // A fractional code counts by its integer part; a huge one saturates.
  EXPECT_EQ(parse(entry(",\"versionCode\":3.9")).versionCode, 3);
  EXPECT_EQ(parse(entry(",\"versionCode\":1e300")).versionCode, INT64_MAX);
  // An empty packageUrl falls back to downloadUrl, then apkUrl.
  EXPECT_EQ(parse(entry(",\"packageUrl\":\"\",\"downloadUrl\":\"https://d/x\"")).packageUrl, "https://d/x");
  EXPECT_EQ(parse(entry(",\"packageUrl\":\"\",\"apkUrl\":\"https://a/y\"")).packageUrl, "https://a/y");
}

TEST(UpdateManifest, ErrorTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string d = "\"sha256\":\"" + kDigest + "\"";
  // Several cases lack more than one required member, so the table also fixes the order of the
  // checks: applicationId, versionName, versionCode, package URL, then digest. A versionCode given
  // as a string counts as zero, and 0.5 is cut to zero, so both fail the same check. The digest's
  // length is tested before its characters: 63 digits give the length error, a "g" plus 63 digits
  // the hex error.
  const Case cases[] = {
      {"[1]", "Manifest JSON root must be an object"},
      {"{\"apps\":[]}", "'apps' in catalog must be an object"},
      {"{\"apps\":{}}", "Catalog contains 0 apps; targetIdOrSlug required for selection"},
      {"{\"apps\":{\"a\":{},\"b\":{}}}", "Catalog contains 2 apps; targetIdOrSlug required for selection"},
      {"{\"apps\":{\"a\":5}}", "Selected application node must be an object"},
      {"{\"versionName\":\"1\"}", "Manifest missing or empty applicationId"},
      {"{\"applicationId\":\"a\",\"versionName\":\"\"}", "Manifest missing or empty versionName"},
      {"{\"applicationId\":\"a\",\"versionName\":\"1\",\"versionCode\":\"10203\"}",
       "Manifest versionCode must be greater than zero"},
      {"{\"applicationId\":\"a\",\"versionName\":\"1\",\"versionCode\":0.5}",
       "Manifest versionCode must be greater than zero"},
      {"{\"applicationId\":\"a\",\"versionName\":\"1\",\"versionCode\":1}",
       "Manifest missing packageUrl, downloadUrl, or apkUrl"},
      {"{\"applicationId\":\"a\",\"versionName\":\"1\",\"versionCode\":1,\"packageUrl\":\"p\",\"sha256\":\"" +
           kDigest.substr(1) + "\"}",
       "Manifest sha256 checksum must be exactly 64 hex characters"},
      {"{\"applicationId\":\"a\",\"versionName\":\"1\",\"versionCode\":1,\"packageUrl\":\"p\",\"sha256\":\"g" +
           kDigest.substr(1) + "\"}",
       "Manifest sha256 checksum contains non-hexadecimal character"},
      {"", "Empty JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
  // The target appears in the message without its surrounding blanks.
  EXPECT_EQ(parseError("{\"apps\":{\"a\":" + entry() + "}}", "  nothere "),
            "Application 'nothere' not found in catalog");
  // A key match is final even when another member would match by slug.
  EXPECT_EQ(parseError("{\"apps\":{\"viewer\":5,\"b\":" + entry(",\"slug\":\"viewer\"") + "}}", "viewer"),
            "Selected application node must be an object");
}

TEST(UpdateManifest, CatalogSelection) {
  // The key "release" differs from the id of its entry, so that entry can only be found by a scan
  // over ids. The member "junk" is not an object and sorts before "release", so a scan in key
  // order has to step over it rather than fail.
  const std::string catalog =
      "{\"baseUrl\":\"https://cdn.example/releases/\",\"apps\":{"
      "\"app.one\":" +
      entry("", "app.one") +
      ","
      "\"app.two\":" +
      entry(",\"slug\":\"viewer\"", "app.two") +
      ","
      "\"release\":" +
      entry("", "app.three.debug") +
      ","
      "\"junk\":7}}";
  struct Case {
    const char* target;
    const char* id;
  };
  // clang-format off
  const Case cases[] = {
      {"app.one", "app.one"},
      {"app.one.debug", "app.one"},   // key lookup of the stripped target
      {"  app.two ", "app.two"},      // trimmed
      {"viewer", "app.two"},          // slug scan
      {"app.three", "app.three.debug"},  // id scan after stripping ".debug"
      {"app.three.debug", "app.three.debug"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(parse(catalog, c.target).applicationId, c.id) << c.target;
  // The entry has no baseUrl of its own, so the catalog's baseUrl applies, ahead of the URL the
  // catalog was read from.
  EXPECT_EQ(parse(catalog, "app.one").packageUrl, "https://cdn.example/releases/pkg/app.exe");
  // One app: selected without a target.
  EXPECT_EQ(parse("{\"apps\":{\"x\":" + entry() + "}}").applicationId, "app.one");
}

TEST(UpdateManifest, UrlRules) {
  // A blank setting means the default address. Otherwise version.json is appended without doubling
  // a slash, and an address that already ends in it stays as it is.
  EXPECT_EQ(selfupdate::makeManifestUrl("  "), selfupdate::defaultManifestUrl());
  EXPECT_EQ(selfupdate::defaultManifestUrl().rfind("https://", 0), 0u);
  EXPECT_NE(selfupdate::defaultManifestUrl().find("/software/windows/version.json"), std::string::npos);
  EXPECT_EQ(selfupdate::makeManifestUrl(" https://h/a/ "), "https://h/a/version.json");
  EXPECT_EQ(selfupdate::makeManifestUrl("https://h/a/version.json"), "https://h/a/version.json");

  struct Case {
    const char* base;
    const char* reference;
    const char* url;
  };
  const Case cases[] = {
      {kCatalogUrl.c_str(), "pkg/app.exe", "https://host.example/software/windows/pkg/app.exe"},
      {kCatalogUrl.c_str(), "/dl/app.exe", "https://host.example/dl/app.exe"},
      {kCatalogUrl.c_str(), " http://other/x ", "http://other/x"},
      {kCatalogUrl.c_str(), "HTTPS://x/y", "https://host.example/software/windows/HTTPS://x/y"},
      {"https://cdn/releases/", "a.exe", "https://cdn/releases/a.exe"},
      {"https://cdn/releases", "a.exe", "https://cdn/a.exe"},
      {"https://cdn", "/a.exe", "https://cdn/a.exe"},
      {"nohost", "/a.exe", "/a.exe"},
      {"nohost", "a.exe", "nohost/a.exe"},
      {kCatalogUrl.c_str(), "", "https://host.example/software/windows/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selfupdate::resolveUrl(c.base, c.reference), c.url) << c.base << " " << c.reference;

  EXPECT_EQ(selfupdate::stripDebugSuffix("x.debug"), "x");
  // The suffix is kept when removing it would leave nothing. The next case shows that blanks are
  // trimmed but that upper case does not match.
  EXPECT_EQ(selfupdate::stripDebugSuffix(".debug"), ".debug");
  EXPECT_EQ(selfupdate::stripDebugSuffix(" x.DEBUG "), "x.DEBUG");
}

TEST(Versions, NameToCodeAndCompare) {
  struct CodeCase {
    const char* name;
    std::int64_t code;
  };
  // The code is major * 10000 + minor * 100 + patch, from the first three pieces only. Pieces are
  // not capped at 99: "1.2.345" gives 10000 + 200 + 345 = 10545, the same as "1.5.45". A piece
  // without leading digits counts as zero, and text from a dash on is ignored, so "-1.2" has
  // nothing left and gives 0.
  const CodeCase codes[] = {{"1.3.3", 10303},
                            {" v1.3.3 ", 10303},
                            {"V2.0", 20000},
                            {"1.4.0-beta.2", 10400},
                            {"1.2.3.4", 10203},
                            {"1..3", 10003},
                            {"1.x.3", 10003},
                            {"abc", 0},
                            {"", 0},
                            {"-1.2", 0},
                            {"1.2.345", 10545}};
  for (const auto& c : codes) EXPECT_EQ(selfupdate::versionNameToCode(c.name), c.code) << c.name;

  struct CompareCase {
    const char* a;
    const char* b;
    int result;
  };
  // clang-format off
  const CompareCase compares[] = {
      {"1.10.0", "1.9.9", 1},         {"v1.2", "1.2.0", 0},
      {"1.2.0-beta", "1.2.0", -1},    {"1.2.0", "1.2.0-rc1", 1},
      {"1.2.0-beta.10", "1.2.0-beta.2", -1}, {"1.2.0-rc", "1.2.0-rc", 0},
      {"", "", 0},                    {"1.2.0-", "1.2.0", 0},
      {"3rc1", "3", 0},               {"1..2", "1.0.2", 0},
      // Thirty-digit pieces saturate instead of overflowing.
      {"123456789012345678901234567890.1", "123456789012345678901234567890.0", 1},
      {"999999999999999999999999999999", "9223372036854775807", 0},
  };
  // clang-format on
  for (const auto& c : compares) EXPECT_EQ(selfupdate::compareVersionNames(c.a, c.b), c.result) << c.a << " vs " << c.b;
  EXPECT_GT(selfupdate::versionNameToCode("123456789012345678901234567890.123456789012345678901234567890.1"), 0);
  // An empty piece in the middle becomes zero, while the one after the final dot is dropped. The
  // extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(selfupdate::splitVersionNumbers("1..3."), (std::vector<std::int64_t>{1, 0, 3}));
  EXPECT_TRUE(selfupdate::splitVersionNumbers("").empty());
}

TEST(Versions, IsNewerThan) {
  auto release = [](const char* name, std::int64_t code) {
    UpdateManifest m;
    m.versionName = name;
    m.versionCode = code;
    return m;
  };
  struct Case {
    UpdateManifest entry;
    const char* current;
    std::int64_t code;
    bool newer;
  };
  // Names decide first, so an older name is not newer even with code 99999. With equal names the
  // higher code wins, but only if the current code is known: 10304 beats 10303 yet not 0. If
  // either name is empty, the codes alone decide.
  const Case cases[] = {
      {release("1.4.0", 10400), "1.3.3", 10303, true},
      {release("1.3.3", 10304), "1.3.3", 10303, true},
      {release("1.3.3", 10304), "1.3.3", 0, false},
      {release("1.3.2", 99999), "1.3.3", 10303, false},
      {release("1.3.2", 10304), "", 10303, true},
      {release("1.3.2", 10303), "", 10303, false},
      {release("", 5), "9.9.9", 4, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.entry.isNewerThan(c.current, c.code), c.newer) << c.entry.versionName << " vs " << c.current;
}

TEST(UpdateState, DefaultsAndBadges) {
  const selfupdate::UpdateState s;
  EXPECT_EQ(s.phase, selfupdate::UpdatePhase::Idle);
  EXPECT_EQ(s.bytesReceived, 0);
  // The total starts at -1, not 0, so an unknown size differs from an empty download.
  EXPECT_EQ(s.bytesTotal, -1);
  EXPECT_TRUE(s.stagedPath.empty());
  EXPECT_TRUE(s.message.empty());
  EXPECT_FALSE(s.userInitiated);
  EXPECT_TRUE(s.manifest.applicationId.empty());
  EXPECT_STREQ(selfupdate::updatePhaseBadge(selfupdate::UpdatePhase::UpToDate), "UP TO DATE");
  EXPECT_STREQ(selfupdate::updatePhaseBadge(selfupdate::UpdatePhase::ReadyToInstall), "READY TO INSTALL");
  EXPECT_STREQ(selfupdate::updatePhaseBadge(selfupdate::UpdatePhase::Error), "ERROR");
}

}  // namespace
