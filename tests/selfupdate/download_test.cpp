/*
 * Tests three stages of the updater: naming the staged file and its folder, downloading and
 * checking a package, and deciding whether a catalog offers something newer. Most download and
 * check tests put replies into a FakeTransport and hand it to a PackageDownloader, which reports
 * failure by exception, or to a ManifestClient, which reports it in an UpdateState. Messages are
 * compared word for word, so rewording an error breaks tests here. One test downloads from a real
 * local HTTPS server, with the digest computed by sha256sum.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "common/sha256.h"
#include "selfupdate/fake_transport.h"
#include "selfupdate/https_test_server.h"
#include "selfupdate/package_download.h"
#include "selfupdate/update_check.h"

namespace {

namespace fs = std::filesystem;
using selfupdate::UpdateManifest;
using selfupdate::UpdatePhase;
using selfupdate::testing::FakeTransport;
using tesvo::testing::TempDir;

constexpr const char* kPackageUrl = "https://updates.example/dl/tesvo-setup.exe?x=1#frag";

// Digest and size are both taken from body, so the manifest matches a served body until a test
// changes one of the fields.
UpdateManifest manifestFor(const std::string& body, const std::string& url = kPackageUrl) {
  UpdateManifest m;
  m.applicationId = "com.example.app";
  m.versionName = "2.0.0";
  m.versionCode = 20000;
  m.packageUrl = url;
  m.sha256 = tesvo::sha256Hex(body);
  m.sizeBytes = static_cast<std::int64_t>(body.size());
  return m;
}

// Turns the outcome into text: the message of the runtime_error, or an empty string when the
// download succeeds. Exceptions of other types pass through.
std::string downloadError(const selfupdate::PackageDownloader& d, const UpdateManifest& m,
                          const std::atomic<bool>* cancel = nullptr) {
  try {
    d.downloadAndVerify(m, {}, cancel);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // had_ tells an unset variable from one set to an empty value, so the destructor can bring back
  // either state.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

TEST(PackageNames, FileNamesAndKeysAreSanitised) {
  struct Case {
    const char* url;
    const char* key;
    const char* name;
  };
  // Dots are taken in pairs, each pair becoming one underscore: "a..b" gives a_b and "...." gives
  // __. The colon, the bar and bytes outside ASCII are replaced one by one, so a two-byte letter
  // gives two underscores. A backslash separates folders like a slash. When no usable name is
  // left, the key with .exe serves, or package.exe without a key.
  const Case cases[] = {
      {"https://h/dl/tesvo-setup.exe?x=1#f", "k", "tesvo-setup.exe"},
      {"https://h/dl/", "app", "app.exe"},
      {"https://h/dl/", "", "package.exe"},
      {"https://h/a..b", "k", "a_b"},
      {"https://h/....", "k", "__"},
      {"https://h/a:b|c", "k", "a_b_c"},
      {"https://h/dl\\evil.exe", "k", "evil.exe"},
      {"https://h/\xC3\xA9.exe", "k", "__.exe"},
      {"https://h/.", "k", "k.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(selfupdate::packageFileName(c.url, c.key), c.name) << c.url;

  struct KeyCase {
    const char* key;
    const char* folder;
  };
  // "../../pwn" becomes ____pwn because two dot pairs and two slashes turn into one underscore
  // each, which leaves a single folder name below the staging root.
  const KeyCase keys[] = {{"../../pwn", "____pwn"}, {"", "default"},      {".", "default"},
                          {"a/b", "a_b"},           {"viewer", "viewer"}, {"..", "_"}};
  for (const auto& k : keys) EXPECT_EQ(selfupdate::stagingKeyFolder(k.key), k.folder) << k.key;
}

TEST(PackageNames, StagingFolderFollowsTheEnvironment) {
  // A configured folder is used as it stands, without a subfolder for the key.
  EXPECT_EQ(selfupdate::stagingDirectory("/configured", "x"), "/configured");
  {
    ScopedEnv temp("TEMP", "/t1");
    ScopedEnv tmp("TMP", "/t2");
    EXPECT_EQ(selfupdate::stagingDirectory("", "../../pwn"), "/t1/selfupdate/____pwn");
  }
  {
    ScopedEnv temp("TEMP", nullptr);
    ScopedEnv tmp("TMP", "/t2");
    EXPECT_EQ(selfupdate::stagingDirectory("", ""), "/t2/selfupdate/default");
  }
  {
    ScopedEnv temp("TEMP", nullptr);
    ScopedEnv tmp("TMP", nullptr);
    // With TEMP and TMP both unset the cache folder serves, and its path has a tesvo level that
    // the temporary folders lack.
    ScopedEnv cache("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(selfupdate::stagingDirectory("", "app"), "/c/tesvo/selfupdate/app");
    // This object saves "/c" and restores it first; then the cache object restores the value from
    // before the test.
    ScopedEnv noCache("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(selfupdate::stagingDirectory("", "app"), "/home/someone/.cache/tesvo/selfupdate/app");
  }
}

// The staging folder is only named here, not created, so a test either lets the downloader create
// it or prepares it with the mode it wants to try.
class Download : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  TempDir dir_;
  std::string staging() const { return dir_.file("staging"); }
  selfupdate::PackageDownloader downloader() const { return {staging(), transport_, 10000, 30000}; }
  void serve(const std::string& body, std::int64_t announced = -1) {
    FakeTransport::Reply r;
    r.body = body;
    r.contentLength = announced;
    transport_->set(kPackageUrl, r);
  }
  bool stagingHolds(const std::string& name) const { return fs::exists(fs::path(staging()) / name); }
};

TEST_F(Download, VerifiedPackageIsStagedPrivately) {
  const std::string body(20000, 'p');
  serve(body, 20000);
  UpdateManifest m = manifestFor(body);
  for (char& ch : m.sha256)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));  // case does not matter
  std::vector<std::pair<long long, long long>> progress;
  const std::string path = downloader().downloadAndVerify(
      m, [&](long long r, long long t) { progress.emplace_back(r, t); }, nullptr);
  EXPECT_EQ(path, (fs::path(staging()) / "tesvo-setup.exe").string());
  EXPECT_EQ(tesvo::testing::readFile(path), body);
  EXPECT_FALSE(stagingHolds("tesvo-setup.exe.part"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(20000LL, 20000LL));

  // Without a size from the server or the catalog the total is -1.
  serve(body, -1);
  // The manifest still holds 20000 from the first run, and the total is -1 only when neither
  // source gives a size.
  m.sizeBytes = -1;
  progress.clear();
  downloader().downloadAndVerify(
      m, [&](long long r, long long t) { progress.emplace_back(r, t); }, nullptr);
  EXPECT_EQ(progress.back(), std::make_pair(20000LL, -1LL));
}

TEST_F(Download, WrongSizeOrDigestIsRefusedAndLeavesNothing) {
  const std::string body(10000, 'q');
  serve(body);
  // An earlier verified package of the same name stays until a new one is proven.
  fs::create_directories(staging());
  ::chmod(staging().c_str(), 0700);
  dir_.write("staging/tesvo-setup.exe", "earlier");

  UpdateManifest wrongSize = manifestFor(body);
  // Here the size alone is wrong, and below the digest alone, so each refusal has one cause. The
  // chunks bring the count to 4096, 8192 and 10000, so 9999 is first exceeded when the whole body
  // is in.
  wrongSize.sizeBytes = 9999;
  EXPECT_EQ(downloadError(downloader(), wrongSize), "Package size mismatch: expected 9999 bytes, received 10000 bytes");
  UpdateManifest wrongDigest = manifestFor(body);
  wrongDigest.sha256 = tesvo::sha256Hex("something else");
  EXPECT_EQ(downloadError(downloader(), wrongDigest),
            "SHA-256 digest mismatch: expected " + wrongDigest.sha256 + ", computed " + tesvo::sha256Hex(body));
  EXPECT_FALSE(stagingHolds("tesvo-setup.exe.part"));
  EXPECT_EQ(tesvo::testing::readFile(dir_.file("staging/tesvo-setup.exe")), "earlier");
}

TEST_F(Download, FailuresAndTheirTexts) {
  const std::string body(100, 'x');
  std::atomic<bool> cancel{true};
  // No reply has been set yet: the first two texts come from the downloader itself, and the third
  // call gets the fake's 404 for an unknown URL. Setting a reply earlier would break that third
  // case.
  EXPECT_EQ(downloadError(downloader(), manifestFor(body), &cancel), "Download cancelled before start");
  EXPECT_EQ(downloadError(downloader(), manifestFor(body, "http://updates.example/a.exe")),
            "Insecure update URL (https required): http://updates.example/a.exe");
  EXPECT_EQ(downloadError(downloader(), manifestFor(body)), "Download failed: HTTP server returned error status 404");
  FakeTransport::Reply silent;
  // Status 0 without an error text lies outside 200 to 299, so the fake words the failure with the
  // status in it.
  silent.error = "";
  silent.status = 0;
  transport_->set(kPackageUrl, silent);
  EXPECT_EQ(downloadError(downloader(), manifestFor(body)), "Download failed: HTTP server returned error status 0");
  EXPECT_FALSE(stagingHolds("tesvo-setup.exe.part"));
}

TEST_F(Download, CancelDuringTheTransferRemovesThePartFile) {
  // 40000 bytes make ten chunks (nine of 4096 and one of 3136). The fake reads the flag before
  // each chunk, so a cancel set at the second progress call can still stop the transfer.
  const std::string body(40000, 'c');
  std::atomic<bool> cancel{false};
  FakeTransport::Reply r;
  r.body = body;
  transport_->set(kPackageUrl, r);
  int chunks = 0;
  std::string error;
  try {
    downloader().downloadAndVerify(
        manifestFor(body),
        [&](long long, long long) {
          if (++chunks == 2) cancel = true;
        },
        &cancel);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Download cancelled");
  EXPECT_FALSE(stagingHolds("tesvo-setup.exe.part"));
  EXPECT_FALSE(stagingHolds("tesvo-setup.exe"));
}

TEST_F(Download, StagingMustBePrivate) {
  const std::string body = "b";
  serve(body);
  // A folder others may write into.
  fs::create_directories(staging());
  ::chmod(staging().c_str(), 0777);
  EXPECT_EQ(downloadError(downloader(), manifestFor(body)), "Staging folder is not private: " + staging());
  // A link in its place.
  fs::remove(staging());
  // fs::remove throws on a folder that is not empty, so reaching this point also shows that the
  // refused download left no file behind.
  fs::create_directories(dir_.file("elsewhere"));
  fs::create_directory_symlink(dir_.file("elsewhere"), staging());
  EXPECT_EQ(downloadError(downloader(), manifestFor(body)), "Staging folder is not private: " + staging());
  EXPECT_TRUE(fs::is_empty(dir_.file("elsewhere")));

  // A link planted at the part file's name is replaced, never written through.
  fs::remove(staging());
  fs::create_directories(staging());
  ::chmod(staging().c_str(), 0700);
  const std::string victim = dir_.write("victim", "keep me");
  fs::create_symlink(victim, dir_.file("staging/tesvo-setup.exe.part"));
  // An empty text means success: the planted link does not stop the download, and its target keeps
  // its content.
  EXPECT_EQ(downloadError(downloader(), manifestFor(body)), "");
  EXPECT_EQ(tesvo::testing::readFile(victim), "keep me");
}

TEST_F(Download, DefaultStagingFoldersAreCreatedPrivate) {
  ScopedEnv temp("TEMP", dir_.file("tmp").c_str());
  const std::string body = "payload";
  serve(body);
  UpdateManifest m = manifestFor(body);
  // Without a configured folder the downloader builds one from TEMP and this slug, which must end
  // up as a single folder name.
  m.slug = "../../pwn";
  selfupdate::PackageDownloader d("", transport_, 10000, 30000);
  const std::string path = d.downloadAndVerify(m, {}, nullptr);
  EXPECT_EQ(path, dir_.file("tmp/selfupdate/____pwn/tesvo-setup.exe"));
  for (const char* folder : {"tmp/selfupdate", "tmp/selfupdate/____pwn"}) {
    struct stat info {};
    // lstat looks at the entry itself, so a link to a private folder would not pass for one.
    ASSERT_EQ(::lstat(dir_.file(folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

// The whole road over real HTTPS: served file, digest checked by the oracle.
TEST(DownloadOverHttps, StagesTheServedFile) {
  TempDir root;
  selfupdate::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  std::string body(1 << 20, '\0');
  // 7919 is odd, so 256 bytes in a row hold all 256 byte values; the sequence starts 0, 239, 222.
  // The body thus contains zero bytes and line ends.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) & 0xFF);
  const std::string file = root.write("pkg/app.bin", body);
  selfupdate::testing::TestServer server(root.path().string(), &certs);
  ASSERT_GT(server.port(), 0);
  // sha256sum is the oracle for the catalog's digest.
  const std::string sumFile = root.file("sum.txt");
  ASSERT_TRUE(selfupdate::testing::runQuiet("sha256sum '" + file + "' > '" + sumFile + "'"));
  UpdateManifest m = manifestFor("", server.url("/file/pkg/app.bin"));
  // sha256sum prints 64 hex digits and then the file name, which is cut off here.
  m.sha256 = tesvo::testing::readFile(sumFile).substr(0, 64);
  m.sizeBytes = static_cast<std::int64_t>(body.size());

  TempDir staging;
  selfupdate::PackageDownloader d(staging.file("s"), selfupdate::makeHttpTransportWithCaFile(certs.caFile()), 10000,
                                  30000);
  const std::string path = d.downloadAndVerify(m, {}, nullptr);
  EXPECT_EQ(tesvo::testing::readFile(path), body);
  // The digest still fits, so the size alone causes the refusal: 1048577 expected, 1048576
  // received.
  m.sizeBytes += 1;
  EXPECT_EQ(downloadError(d, m), "Package size mismatch: expected " + std::to_string(body.size() + 1) +
                                     " bytes, received " + std::to_string(body.size()) + " bytes");
}

// ---- the update check ----

constexpr const char* kCatalogUrl = "https://updates.example/software/version.json";

// The package URL is relative, to be resolved against the catalog's address. The digest merely has
// the right length and alphabet, as the tests using it fetch no package.
std::string catalog(const std::string& version, std::int64_t code) {
  return "{\"applicationId\":\"com.example.app\",\"versionName\":\"" + version +
         "\",\"versionCode\":" + std::to_string(code) + ",\"packageUrl\":\"pkg/a.exe\",\"sha256\":\"" +
         std::string(64, 'a') + "\"}";
}

// With code 0 the client works the code out from the version name. manifestUrl names a folder, to
// which the client adds version.json.
selfupdate::UpdaterConfig config(const std::string& version = "", std::int64_t code = 0) {
  selfupdate::UpdaterConfig c;
  c.applicationId = "com.example.app";
  c.currentVersion = version;
  c.currentVersionCode = code;
  c.manifestUrl = "https://updates.example/software/";
  return c;
}

TEST(UpdateCheck, StatusesAndTexts) {
  auto transport = std::make_shared<FakeTransport>();
  selfupdate::ManifestClient client(config("1.3.3"), transport);
  struct Case {
    int status;
    std::string error;
    std::string expected;       // "" when the fetch succeeds
    std::size_t bodyBytes = 0;  // white space appended up to this size, when larger
  };
  const std::string prefix = std::string("Failed to fetch update manifest from ") + kCatalogUrl;
  const std::size_t limit = selfupdate::kMaxHttpBodyBytes;
  // 204 yields the catalog like 200, since the fake hands over the body for the whole 2xx range.
  // Status 0 means that no HTTP answer came, so its message has no HTTP number. A body of exactly
  // the limit passes, and one byte more is refused.
  const Case cases[] = {
      {200, "", ""},
      {204, "", ""},
      {300, "", prefix + ": HTTP 300 (HTTP server returned error status 300)"},
      {404, "", prefix + ": HTTP 404 (HTTP server returned error status 404)"},
      {0, "connection refused", prefix + " (connection refused)"},
      // A transport that holds any body still gets no catalog above 4 MiB.
      {200, "", "", limit},
      {200, "", prefix + " (Response body exceeds the 4 MiB limit)", limit + 1},
  };
  for (const auto& c : cases) {
    FakeTransport::Reply r;
    r.status = c.status;
    r.error = c.error;
    r.body = catalog("1.4.0", 10400);
    // Spaces after the closing brace are valid JSON, so the padded catalog still parses and the
    // size alone decides.
    if (c.bodyBytes > r.body.size()) r.body.append(c.bodyBytes - r.body.size(), ' ');
    r.chunkBytes = 1 << 20;
    transport->set(kCatalogUrl, r);
    const selfupdate::UpdateState s = client.checkForUpdate(true, nullptr);
    EXPECT_TRUE(s.userInitiated);
    EXPECT_EQ(s.bytesTotal, -1);
    EXPECT_EQ(s.currentVersionName, "1.3.3");
    // 1.3.3 resolves to 1 * 10000 + 3 * 100 + 3 = 10303, and the field is filled in even when the
    // fetch fails.
    EXPECT_EQ(s.currentVersionCode, 10303);
    if (c.expected.empty()) {
      EXPECT_EQ(s.phase, UpdatePhase::UpdateAvailable) << c.status;
      EXPECT_EQ(s.manifest.packageUrl, "https://updates.example/software/pkg/a.exe");
    } else {
      EXPECT_EQ(s.phase, UpdatePhase::Error) << c.status;
      EXPECT_EQ(s.message, c.expected);
      EXPECT_TRUE(s.manifest.applicationId.empty());
    }
  }
}

TEST(UpdateCheck, VersionsDecide) {
  auto transport = std::make_shared<FakeTransport>();
  FakeTransport::Reply r;
  r.body = catalog("1.3.3", 10303);
  transport->set(kCatalogUrl, r);
  struct Case {
    std::string version;
    std::int64_t code;
    UpdatePhase phase;
    std::int64_t resolvedCode;
  };
  // The catalog offers 10303. An installed 2.0.0 gives 20000, so the older release is not offered.
  // In the fourth row the explicit 10302 beats the 10303 that the name would give, which makes the
  // same version name an update.
  const Case cases[] = {
      {"", 0, UpdatePhase::UpdateAvailable, 0},  // nothing known: every release is newer
      {"1.3.3", 0, UpdatePhase::UpToDate, 10303},
      {"2.0.0", 0, UpdatePhase::UpToDate, 20000},
      {"1.3.3", 10302, UpdatePhase::UpdateAvailable, 10302},
      {"1.3.2", 0, UpdatePhase::UpdateAvailable, 10302},
  };
  for (const auto& c : cases) {
    selfupdate::ManifestClient client(config(c.version, c.code), transport);
    const selfupdate::UpdateState s = client.checkForUpdate(false, nullptr);
    EXPECT_EQ(s.phase, c.phase) << c.version << "/" << c.code << ": " << s.message;
    EXPECT_EQ(s.currentVersionCode, c.resolvedCode) << c.version;
  }
  // The executable itself carries no version; its path is known.
  const selfupdate::ExecutableVersionInfo info = selfupdate::readExecutableVersionInfo();
  EXPECT_TRUE(info.productVersion.empty());
  EXPECT_EQ(info.versionCode, 0);
  EXPECT_FALSE(info.executablePath.empty());
}

TEST(UpdateCheck, CancelAndInsecureCatalogs) {
  auto transport = std::make_shared<FakeTransport>();
  FakeTransport::Reply r;
  r.body = catalog("1.4.0", 10400);
  transport->set(kCatalogUrl, r);
  // Cancelled while the answer (a 200) was on its way.
  std::atomic<bool> cancel{false};
  // Sets the flag after the base class has produced its 200, so the request succeeds and the
  // client has to look at the flag again before using the answer. A local class cannot use the
  // function's local variables, so the flag comes in by reference.
  class CancelAfterReply : public FakeTransport {
   public:
    explicit CancelAfterReply(std::atomic<bool>& flag) : flag_(flag) {}
    selfupdate::HttpResponse get(const std::string& url, int a, int b, const std::atomic<bool>* c) override {
      selfupdate::HttpResponse response = FakeTransport::get(url, a, b, c);
      flag_ = true;
      return response;
    }

   private:
    std::atomic<bool>& flag_;
  };
  auto cancelling = std::make_shared<CancelAfterReply>(cancel);
  cancelling->set(kCatalogUrl, r);
  selfupdate::ManifestClient cancelled(config("1.3.3"), cancelling);
  const selfupdate::UpdateState s = cancelled.checkForUpdate(false, &cancel);
  EXPECT_EQ(s.phase, UpdatePhase::Error);
  EXPECT_EQ(s.message, "Manifest fetch cancelled");

  selfupdate::UpdaterConfig plain = config("1.3.3");
  plain.manifestUrl = "http://updates.example/software/";
  selfupdate::ManifestClient insecure(plain, transport);
  EXPECT_EQ(insecure.checkForUpdate(false, nullptr).message,
            "Insecure update URL (https required): http://updates.example/software/version.json");
  // The insecure URL is refused before the transport is asked; the cancelled client above used a
  // transport of its own, so the count stays 0.
  EXPECT_EQ(transport->requests().size(), 0u);
}

}  // namespace
