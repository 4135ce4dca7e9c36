// The WinHTTP transport against real loopback HTTPS servers under wine
// (started by winhttp_tls_wine_test.py, which gives this program a wine
// prefix of its own). The test certificate authority becomes trusted only
// there: a first run of this program with --trust-test-authority adds it to
// the current user's ROOT store of that prefix, after checking that it was
// not trusted before.
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "selfupdate/controller.h"
#include "selfupdate/http_transport.h"
#include "selfupdate/installer.h"
#include "selfupdate/stale_backup.h"

namespace selfupdate {
namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The servers the driver started: one with a certificate of the test
// authority, one with a certificate of an authority nobody trusts, and one
// speaking plain HTTP.
std::string trusted(const std::string& path) { return "https://127.0.0.1:" + env("TESVO_TLS_PORT") + path; }
std::string untrusted(const std::string& path) { return "https://127.0.0.1:" + env("TESVO_TLS_UNTRUSTED_PORT") + path; }

std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i % 65536) % 251);
  return s;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// WinHTTP's refusal of a certificate: the request fails in the send or in
// the wait for the answer, with no status and no body.
void expectRefusedCertificate(const HttpResponse& response, const std::string& url) {
  EXPECT_EQ(response.status, 0) << url;
  EXPECT_TRUE(response.body.empty()) << url;
  EXPECT_TRUE(startsWith(response.error, "WinHttpSendRequest failed: ") ||
              startsWith(response.error, "WinHttpReceiveResponse failed: "))
      << url << ": " << response.error;
}

// Adds the DER certificate in `file` to the current user's ROOT store.
bool trustAuthority(const std::string& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    error = "cannot read " + file;
    return false;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) {
    error = "CertOpenStore failed: " + std::to_string(GetLastError());
    return false;
  }
  const BOOL added =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (!added) error = "CertAddEncodedCertificateToStore failed: " + std::to_string(GetLastError());
  CertCloseStore(store, 0);
  return added != FALSE;
}

struct Streamed {
  bool ok = false;
  std::string error;
  std::string body;
  std::vector<std::size_t> chunkSizes;
  std::vector<std::int64_t> lengths;
};

class WinHttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(env("TESVO_TLS_PRIVATE_PREFIX"), "1") << "run by winhttp_tls_wine_test.py, in a wine prefix of its own";
    ASSERT_FALSE(env("TESVO_TLS_PORT").empty());
  }

  Streamed stream(const std::string& url, const std::atomic<bool>* cancel = nullptr,
                  std::atomic<bool>* cancelOnFirstChunk = nullptr) const {
    Streamed s;
    s.ok = transport_->getStream(
        url,
        [&s, cancelOnFirstChunk](const void* data, std::size_t size, std::int64_t length) {
          s.body.append(static_cast<const char*>(data), size);
          s.chunkSizes.push_back(size);
          s.lengths.push_back(length);
          if (cancelOnFirstChunk != nullptr) *cancelOnFirstChunk = true;
          return true;
        },
        5000, 10000, cancel, &s.error);
    return s;
  }

  std::shared_ptr<HttpTransport> transport_ = makeDefaultHttpTransport();
};

TEST_F(WinHttpTls, BodiesArriveWholeAndStreamInBoundedChunks) {
  struct Case {
    std::string path;
    std::size_t size;
    std::int64_t announced;
  };
  const Case cases[] = {
      {"/bytes?n=0", 0, 0},
      {"/bytes?n=100", 100, 100},
      {"/bytes?n=300000", 300000, 300000},
      {"/bytes?n=70000&nolen=1", 70000, -1},
  };
  for (const Case& c : cases) {
    const HttpResponse whole = transport_->get(trusted(c.path), 5000, 10000, nullptr);
    EXPECT_EQ(whole.status, 200) << c.path;
    EXPECT_EQ(whole.error, "") << c.path;
    EXPECT_TRUE(whole.body == patternBytes(c.size)) << c.path << ": " << whole.body.size() << " bytes";

    const Streamed s = stream(trusted(c.path));
    EXPECT_TRUE(s.ok) << c.path << ": " << s.error;
    EXPECT_TRUE(s.body == patternBytes(c.size)) << c.path;
    for (const std::size_t n : s.chunkSizes) EXPECT_LE(n, kHttpChunkBytes) << c.path;
    for (const std::int64_t l : s.lengths) EXPECT_EQ(l, c.announced) << c.path;
    if (c.size > 2 * kHttpChunkBytes) {
      EXPECT_GT(s.chunkSizes.size(), 2u) << c.path;
    }
  }
  // The request carries the agent and the two no-cache headers, and keeps its query.
  const HttpResponse echo = transport_->get(trusted("/echo?a=1&b=%20x"), 5000, 5000, nullptr);
  ASSERT_EQ(echo.status, 200) << echo.error;
  EXPECT_NE(echo.body.find("path=/echo?a=1&b=%20x\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("User-Agent: selfupdate/1.0\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("Cache-Control: no-cache\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("Pragma: no-cache\n"), std::string::npos) << echo.body;
}

TEST_F(WinHttpTls, RedirectsStayOnHttpsAndStopAfterFour) {
  const HttpResponse four = transport_->get(trusted("/redirect/4?abs=1"), 5000, 5000, nullptr);
  EXPECT_EQ(four.status, 200) << four.error;
  EXPECT_EQ(four.body, "arrived");

  const HttpResponse five = transport_->get(trusted("/redirect/5?abs=1"), 5000, 5000, nullptr);
  EXPECT_EQ(five.status, 302);
  EXPECT_EQ(five.body, "");

  // A relative Location is not followed.
  const HttpResponse relative = transport_->get(trusted("/redirect/1"), 5000, 5000, nullptr);
  EXPECT_EQ(relative.status, 302);
  EXPECT_EQ(relative.error, "WinHttpCrackUrl failed for URL");

  const std::string plain = "http://127.0.0.1:" + env("TESVO_TLS_PLAIN_PORT") + "/bytes?n=10";
  const HttpResponse toHttp =
      transport_->get(trusted("/tohttp?port=" + env("TESVO_TLS_PLAIN_PORT")), 5000, 5000, nullptr);
  EXPECT_EQ(toHttp.status, 302);
  EXPECT_EQ(toHttp.error, insecureUrlMessage(plain));
  EXPECT_EQ(toHttp.body, "");
  const Streamed s = stream(trusted("/tohttp?port=" + env("TESVO_TLS_PLAIN_PORT")));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, insecureUrlMessage(plain));
  EXPECT_TRUE(s.body.empty());

  // Plain http given directly is refused before any connection.
  EXPECT_EQ(transport_->get(plain, 5000, 5000, nullptr).error, insecureUrlMessage(plain));
}

TEST_F(WinHttpTls, ErrorStatusesAndUntrustedServersGiveNoBody) {
  for (const int status : {404, 500}) {
    const HttpResponse response = transport_->get(trusted("/status/" + std::to_string(status)), 5000, 5000, nullptr);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.error, "HTTP server returned error status " + std::to_string(status));
    EXPECT_EQ(response.body, "");
    const Streamed s = stream(trusted("/status/" + std::to_string(status)));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, response.error);
    EXPECT_TRUE(s.chunkSizes.empty()) << "the error page never reaches the caller";
  }
  // A certificate of another authority is refused, whole or streamed.
  expectRefusedCertificate(transport_->get(untrusted("/bytes?n=10"), 5000, 5000, nullptr), "untrusted");
  const Streamed s = stream(untrusted("/bytes?n=10"));
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(s.chunkSizes.empty());
  EXPECT_FALSE(s.error.empty());
}

TEST_F(WinHttpTls, CancelStopsTheBodyBetweenReads) {
  // 20 bytes every half second for 20 s: the flag set at the first chunk
  // ends the transfer at the next read, long before the body is complete.
  std::atomic<bool> cancel{false};
  const auto start = Clock::now();
  const Streamed s = stream(trusted("/trickle?secs=20"), &cancel, &cancel);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "Download cancelled");
  EXPECT_EQ(s.chunkSizes.size(), 1u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A flag set before the call: nothing is sent.
  std::atomic<bool> set{true};
  const HttpResponse before = transport_->get(trusted("/bytes?n=10"), 5000, 5000, &set);
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.error, "Operation cancelled");
}

// The self-update as a whole over WinHTTP: the controller checks the
// catalog on the trusted loopback server, downloads the package into the
// private staging folder under %TEMP% (a folder of hostile name here),
// verifies size and SHA-256, and installs it by each install mode. Once
// this program has ended, the scripts run the setup program and start the
// updated program again (--record-start, below), which removes the
// read-only backup the in-place replacement left; the driver checks what
// they recorded.
std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(wide(path).c_str(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(wide(path).c_str(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool fileExists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

template <typename Condition>
bool waitUntil(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return condition();
}

std::string ownProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path;
  const int size = WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  path.resize(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(n), path.data(), size, nullptr, nullptr);
  return readFile(path);
}

TEST(SelfUpdateOverWinHttp, CheckDownloadVerifyAndInstallByEachMode) {
  const std::string files = env("TESVO_TLS_FILES");
  ASSERT_FALSE(files.empty());
  const std::string scratch = files + "\\..\\run 100% (x) ^! \xc3\xa9";
  const std::string temp = scratch + "\\temp %PATH% &";
  const std::string appDir = scratch + "\\app";
  ASSERT_TRUE(CreateDirectoryW(wide(scratch).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(temp).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(appDir).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(files + "\\pkg").c_str(), nullptr));
  ASSERT_TRUE(SetEnvironmentVariableW(L"TEMP", wide(temp).c_str()));

  // The program updated and the new build: this test program, the new one
  // with a mark at its end.
  const std::string oldBuild = ownProgram();
  ASSERT_GT(oldBuild.size(), 1000u);
  const std::string newBuild = oldBuild + "TESVO-NEW-BUILD";
  const std::string target = appDir + "\\tesvo.exe";
  writeFile(target, oldBuild);
  writeFile(files + "\\pkg\\tesvo-new.exe", newBuild);
  struct Mode {
    const char* installType;
    const char* packageName;
  };
  for (const Mode mode : {Mode{"BinaryCopy", "tesvo-new.exe"}, Mode{"Installer", "tesvo-new.exe"}}) {
    SCOPED_TRACE(mode.installType);
    writeFile(files + "\\version.json",
              std::string("{\"applicationId\":\"com.ulbrik.tesvo\",\"slug\":\"tesvo\",\"versionName\":\"2.0.0\","
                          "\"versionCode\":20000,\"packageUrl\":\"pkg/") +
                  mode.packageName + "\",\"sha256\":\"" + tesvo::sha256Hex(newBuild) +
                  "\",\"sizeBytes\":" + std::to_string(newBuild.size()) + ",\"installType\":\"" + mode.installType +
                  "\",\"installerArgs\":\"--record-start /DIR=\\\"C:\\\\Program Files\\\\tesvo\\\" 100% !x!\"}");
    UpdaterConfig config;
    config.applicationId = "com.ulbrik.tesvo";
    config.currentVersion = "1.3.3";
    config.currentVersionCode = 10303;
    config.manifestUrl = trusted("/file/");
    InstallerOptions options;
    options.executablePath = target;
    options.relaunchArgs = {"--record-start", "relaunched %PATH% & (x)"};
    SelfUpdateController controller(config, options, "", nullptr);
    controller.checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return controller.state().phase != UpdatePhase::Checking; }));
    ASSERT_EQ(controller.state().phase, UpdatePhase::UpdateAvailable) << controller.state().message;
    controller.downloadAndInstall(nullptr);
    ASSERT_TRUE(waitUntil([&] {
      const UpdatePhase p = controller.state().phase;
      return p == UpdatePhase::Relaunching || p == UpdatePhase::Error;
    }));
    const UpdateState state = controller.state();
    ASSERT_EQ(state.phase, UpdatePhase::Relaunching) << state.message;
    EXPECT_EQ(state.stagedPath, temp + "\\selfupdate\\tesvo\\tesvo-new.exe");
    EXPECT_TRUE(readFile(state.stagedPath) == newBuild);
    EXPECT_FALSE(fileExists(state.stagedPath + ".part"));
    const InstallResult installed = controller.lastInstallResult();
    EXPECT_TRUE(installed.success) << installed.message;
    if (std::string(mode.installType) == "BinaryCopy") {
      EXPECT_TRUE(readFile(target) == newBuild);
      EXPECT_EQ(installed.backupPath, target + ".old");
      EXPECT_TRUE(readFile(target + ".old") == oldBuild);
      // The next start removes the backup, read-only as it may be.
      ASSERT_TRUE(SetFileAttributesW(wide(target + ".old").c_str(), FILE_ATTRIBUTE_READONLY));
    } else {
      // The setup program runs once this program has ended.
      EXPECT_TRUE(installed.quitRequested);
      EXPECT_EQ(installed.scriptPath, temp + "\\selfupdate\\tesvo\\selfupdate_trampoline.cmd");
    }
  }
  // A package whose digest the catalog does not match is refused and not staged.
  writeFile(files + "\\pkg\\tesvo-bad.exe", newBuild);
  writeFile(files + "\\version.json",
            std::string("{\"applicationId\":\"com.ulbrik.tesvo\",\"slug\":\"tesvo\",\"versionName\":\"2.0.0\","
                        "\"versionCode\":20000,\"packageUrl\":\"pkg/tesvo-bad.exe\",\"sha256\":\"") +
                tesvo::sha256Hex(oldBuild) + "\",\"installType\":\"BinaryCopy\"}");
  UpdaterConfig config;
  config.applicationId = "com.ulbrik.tesvo";
  config.currentVersion = "1.3.3";
  config.manifestUrl = trusted("/file/");
  SelfUpdateController controller(config, InstallerOptions{}, "", nullptr);
  controller.checkForUpdates(true);
  ASSERT_TRUE(waitUntil([&] { return controller.state().phase == UpdatePhase::UpdateAvailable; }));
  controller.downloadPackage(nullptr);
  ASSERT_TRUE(waitUntil([&] { return controller.state().phase == UpdatePhase::Error; }));
  EXPECT_EQ(controller.state().message.rfind("SHA-256 digest mismatch: expected ", 0), 0u)
      << controller.state().message;
  EXPECT_FALSE(fileExists(temp + "\\selfupdate\\tesvo\\tesvo-bad.exe"));
  EXPECT_FALSE(fileExists(temp + "\\selfupdate\\tesvo\\tesvo-bad.exe.part"));
}

// The first run, before the tests: checks that the test authority is not
// trusted yet (so the trust the tests see is the one added here), then adds
// it. A separate process, as a process keeps the root store it read first.
int trustTestAuthority() {
  if (env("TESVO_TLS_PRIVATE_PREFIX") != "1") {
    std::fprintf(stderr, "only in the prefix of winhttp_tls_wine_test.py\n");
    return 2;
  }
  const HttpResponse before = makeDefaultHttpTransport()->get(trusted("/bytes?n=10"), 5000, 5000, nullptr);
  if (before.status != 0 || !startsWith(before.error, "WinHttpSendRequest failed: ")) {
    std::fprintf(stderr, "the test authority was trusted before it was added: %d %s\n", before.status,
                 before.error.c_str());
    return 1;
  }
  std::string error;
  if (!trustAuthority(env("TESVO_TLS_CA"), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace selfupdate

// A start of the updated program or of the setup program: removes the
// backup beside it as tesvo.exe does first thing, then appends one line to
// the file TESVO_TLS_RECORD names: its path, whether a backup is left, and
// its arguments as the C runtime split them, separated by tabs.
int recordStart(int argc, char** argv) {
  selfupdate::removeStaleBackup(std::string());
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  char path[4 * MAX_PATH] = {};
  WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(n), path, sizeof path - 1, nullptr, nullptr);
  const std::string exe = path;
  const bool backupLeft = GetFileAttributesW((std::wstring(self, n) + L".old").c_str()) != INVALID_FILE_ATTRIBUTES;
  std::string line = exe + "\t" + (backupLeft ? "backup" : "no-backup");
  for (int i = 2; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  std::ofstream out(selfupdate::env("TESVO_TLS_RECORD"), std::ios::binary | std::ios::app);
  out << line;
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--trust-test-authority") return selfupdate::trustTestAuthority();
  if (argc >= 2 && std::string(argv[1]) == "--record-start") return recordStart(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
