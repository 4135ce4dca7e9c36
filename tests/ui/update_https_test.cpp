// The tray window and its update dialog driving a controller with the real
// HTTPS transport, against a loopback server with a throwaway certificate
// authority.

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "selfupdate/https_test_server.h"
#include "ui/tray_window.h"
#include "ui/update_dialog.h"
#include "ui/ui_test_support.h"

namespace tesvo {
namespace {

using selfupdate::UpdatePhase;
using testing_support::pumpUntil;

// The digest is 64 equal hex digits: well formed, but never compared, because the download is
// cancelled before its end. The 2400 bytes are what the slow package would send in full: 20 bytes
// twice a second for 60 seconds. The arguments go in unescaped.
std::string catalog(const std::string& version, std::int64_t code, const std::string& packageUrl) {
  return "{\"applicationId\":\"com.ulbrik.tesvo\",\"versionName\":\"" + version +
         "\",\"versionCode\":" + std::to_string(code) + ",\"packageUrl\":\"" + packageUrl + "\",\"sha256\":\"" +
         std::string(64, 'a') + "\",\"sizeBytes\":2400}";
}

TEST(UpdateOverHttps, CheckFindsTheReleaseAndACancelledDownloadLeavesTheNextCheckWorking) {
  testing_support::testApp();
  tesvo::testing::TempDir root;
  tesvo::testing::TempDir scratch;
  selfupdate::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  selfupdate::testing::TestServer server(root.path().string(), &certs);
  ASSERT_GT(server.port(), 0);
  // 20 bytes every half second: the download is still running when cancelled.
  const std::string slowPackage = server.url("/trickle?secs=60");
  // The catalog has to be in place before the first check. The server offers root below /file/, so
  // this path matches the manifestUrl /file/software/ plus version.json.
  root.write("software/version.json", catalog("1.4.0", 10400, slowPackage));

  UpdaterConfig config;
  config.applicationId = "com.ulbrik.tesvo";
  config.currentVersion = "1.3.3";
  config.currentVersionCode = 10303;
  config.manifestUrl = server.url("/file/software/");
  selfupdate::InstallerOptions options;
  options.executablePath = scratch.file("tesvo");
  options.skipLaunch = true;
  // The transport is given the throwaway authority's file; the system's own certificates do not
  // know it, so the connection would be refused.
  auto controller = std::make_unique<selfupdate::SelfUpdateController>(
      config, options, scratch.file("staging"), selfupdate::makeHttpTransportWithCaFile(certs.caFile()));

  testing_support::StatusFixtureServer status("{}");
  EdaBridgeSettings settings;
  // With automatic checks off, the checks in this test are the ones it starts itself, and none can
  // change the phase in between.
  settings.auto_check_updates = false;
  settings.tesvo_host = "127.0.0.1";
  settings.tesvo_web_port = status.port();
  EdaTrayWindow window(nullptr, settings, scratch.file("settings.json"));
  window.setSelfUpdateController(std::move(controller));
  // Builds a condition for pumpUntil(). Phase and version are captured by value because the
  // returned function outlives this call; an empty version accepts any release.
  auto phaseIs = [&window](UpdatePhase phase, const std::string& version = "") {
    return [&window, phase, version] {
      const auto& st = window.updateState();
      return st.phase == phase && (version.empty() || st.manifest.versionName == version);
    };
  };

  // Passing true also starts a check, as nothing else triggers the one waited for next.
  window.openSelfUpdateDialog(true);
  ASSERT_TRUE(pumpUntil(phaseIs(UpdatePhase::UpdateAvailable, "1.4.0"), 30000)) << window.updateState().message;
  // A package URL that is already absolute must be taken as it is, not joined to the catalog's
  // folder.
  EXPECT_EQ(window.updateState().manifest.packageUrl, slowPackage);
  TesvoSelfUpdateDialog* dialog = window.updateDialog();
  ASSERT_NE(dialog, nullptr);
  auto* install = dialog->findChild<QPushButton*>(QStringLiteral("btnDialogInstallUpdate"));
  auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("btnDialogCancelUpdate"));
  auto* check = dialog->findChild<QPushButton*>(QStringLiteral("btnDialogCheckUpdates"));

  install->click();
  // Waiting for 20 bytes means the first piece has arrived, so the cancel meets a transfer under
  // way rather than one still connecting.
  ASSERT_TRUE(pumpUntil(
      [&] {
        return window.updateState().phase == UpdatePhase::Downloading && window.updateState().bytesReceived >= 20;
      },
      30000));
  cancel->click();
  // A cancel leads back to the offer, not to an error, so the same release can be installed
  // without another check.
  ASSERT_TRUE(pumpUntil(phaseIs(UpdatePhase::UpdateAvailable), 30000));
  EXPECT_TRUE(install->isVisible());
  EXPECT_TRUE(install->isEnabled());
  EXPECT_TRUE(check->isEnabled());

  // The next check asks the server again and finds what it serves now.
  root.write("software/version.json", catalog("1.5.0", 10500, slowPackage));
  check->click();
  // The phase is UpdateAvailable already before the click, so waiting for it alone would pass at
  // once with 1.4.0. Only the new version proves that the catalog was fetched again.
  ASSERT_TRUE(pumpUntil(phaseIs(UpdatePhase::UpdateAvailable, "1.5.0"), 30000)) << window.updateState().message;
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("lblUpdateLatestVer"))->text().toStdString(),
            "Latest: v1.5.0 (build 10500)");
}

}  // namespace
}  // namespace tesvo
