// The tray window's update integration: checks started by the timers and the
// buttons, what each state shows in the header, the tray menu, the banner,
// the status line and the dialog, and the balloon, on a table-driven
// transport.

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ui/tray_window.h"
#include "ui/update_dialog.h"
#include "ui/ui_test_support.h"

namespace tesvo {
namespace {

using selfupdate::UpdatePhase;
using testing_support::FakeUpdateSite;
using testing_support::pumpUntil;
using testing_support::StatusFixtureServer;

const std::string kPackage = "#!/bin/sh\nexit 0\n";

std::string s(const QString& text) { return text.toStdString(); }

// Settings without the automatic checks, for tests of the buttons alone.
EdaBridgeSettings manualChecks() {
  EdaBridgeSettings settings;
  settings.auto_check_updates = false;
  return settings;
}

class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::testApp();
    ::setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
  }
  void TearDown() override { window_.reset(); }

  EdaTrayWindow& open(EdaBridgeSettings settings = {}) {
    settings.tesvo_host = "127.0.0.1";
    settings.tesvo_web_port = status_.port();
    window_ = std::make_unique<EdaTrayWindow>(nullptr, settings, dir_.file("settings.json"));
    window_->setSelfUpdateController(site_.controller());
    window_->dialogHooks().balloon = [this](const QString& title, const QString& text) {
      ++balloons_;
      lastBalloon_ = s(title) + " | " + s(text);
    };
    return *window_;
  }
  template <typename T = QLabel>
  T* find(const char* name) {
    return window_->findChild<T*>(QLatin1String(name));
  }
  template <typename T = QLabel>
  T* inDialog(const char* name) {
    return window_->updateDialog() == nullptr ? nullptr : window_->updateDialog()->findChild<T*>(QLatin1String(name));
  }
  bool waitForPhase(UpdatePhase phase, const std::string& version = "") {
    return pumpUntil([&] {
      const auto& st = window_->updateState();
      return st.phase == phase && (version.empty() || st.manifest.versionName == version);
    });
  }
  // Starts a check with the catalog held back, so that Checking is seen
  // before the answer, then lets the answer through and waits for `result`.
  bool checkHeldBack(const std::function<void()>& start, UpdatePhase result, const std::string& version = "") {
    site_.holdCatalog = true;
    start();
    const bool checking = waitForPhase(UpdatePhase::Checking);
    site_.holdCatalog = false;
    return checking && waitForPhase(result, version);
  }
  QAction* trayEntry() {
    for (QAction* action : window_->trayMenu()->actions()) {
      if (action->text().contains(QStringLiteral("Update"))) return action;
    }
    return nullptr;
  }
  bool bannerShown() { return find<QFrame>("updateBannerFrame")->isVisibleTo(window_.get()); }
  std::string statusLine() { return s(find("configStatusLabel")->text()); }

  tesvo::testing::TempDir dir_;
  StatusFixtureServer status_{"{}"};
  FakeUpdateSite site_;
  std::unique_ptr<EdaTrayWindow> window_;
  int balloons_ = 0;
  std::string lastBalloon_;
};

TEST_F(UpdateWindowTest, AutomaticChecksAnnounceEachReleaseOnce) {
  site_.publish("1.4.0", 10400, kPackage);
  EdaTrayWindow& w = open();
  const std::string configLine = statusLine();
  ASSERT_NE(w.updateCheckTimer(), nullptr);
  EXPECT_TRUE(w.updateCheckTimer()->isActive());
  EXPECT_EQ(w.updateCheckTimer()->interval(), 360 * 60000);

  // The first check runs by itself 1.5 s after start.
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable, "1.4.0"));
  EXPECT_EQ(s(find<QPushButton>("btnCheckUpdates")->text()), "⬆ Update v1.4.0");
  EXPECT_EQ(s(trayEntry()->text()), "⬆ Update Available (v1.4.0)...");
  EXPECT_TRUE(trayEntry()->isEnabled());
  EXPECT_EQ(balloons_, 1);
  EXPECT_EQ(lastBalloon_, "tesvo Update Available | tesvo v1.4.0 is available to download and install.");
  EXPECT_TRUE(bannerShown());
  EXPECT_EQ(s(find("lblUpdateBannerText")->text()), "⬆  tesvo v1.4.0 is available (installed: v1.3.3)");
  EXPECT_EQ(s(find<QPushButton>("btnUpdateBannerAction")->text()), "Update Now");
  EXPECT_EQ(statusLine(), configLine);  // an automatic check leaves the status line alone
  EXPECT_EQ(w.updateDialog(), nullptr);

  // Dismissed, the banner stays hidden when the next check finds the same release.
  find<QPushButton>("btnUpdateBannerDismiss")->click();
  EXPECT_FALSE(bannerShown());
  const std::size_t before = site_.catalogRequests();
  ASSERT_TRUE(checkHeldBack([&w] { w.runPeriodicUpdateCheck(); }, UpdatePhase::UpdateAvailable));
  EXPECT_EQ(site_.catalogRequests(), before + 1);
  EXPECT_EQ(balloons_, 1);
  EXPECT_FALSE(bannerShown());

  // A newer release is announced again and brings the banner back.
  site_.publish("1.5.0", 10500, kPackage);
  w.runPeriodicUpdateCheck();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable, "1.5.0"));
  EXPECT_EQ(balloons_, 2);
  EXPECT_TRUE(bannerShown());

  // Without a visible tray icon there is no balloon; the release still counts
  // as announced.
  w.trayIcon()->hide();
  site_.publish("1.6.0", 10600, kPackage);
  w.runPeriodicUpdateCheck();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable, "1.6.0"));
  EXPECT_EQ(balloons_, 2);
  w.trayIcon()->show();
  ASSERT_TRUE(checkHeldBack([&w] { w.runPeriodicUpdateCheck(); }, UpdatePhase::UpdateAvailable, "1.6.0"));
  EXPECT_EQ(balloons_, 2);
}

TEST_F(UpdateWindowTest, AutomaticCheckFailureStaysQuietAndAUserCheckShowsIt) {
  site_.breakCatalog();
  EdaTrayWindow& w = open();
  const std::string configLine = statusLine();
  w.runFirstUpdateCheck();
  ASSERT_TRUE(waitForPhase(UpdatePhase::Error));
  EXPECT_EQ(s(find<QPushButton>("btnCheckUpdates")->text()), "Check for Updates");
  EXPECT_FALSE(bannerShown());
  EXPECT_EQ(statusLine(), configLine);
  EXPECT_EQ(balloons_, 0);

  // The settings tab's button opens the dialog and checks; the failure now
  // shows in the banner, the status line and the dialog.
  site_.holdCatalog = true;
  find<QPushButton>("btnSettingsCheckUpdates")->click();
  ASSERT_NE(w.updateDialog(), nullptr);
  EXPECT_TRUE(w.updateDialog()->isVisible());
  ASSERT_TRUE(waitForPhase(UpdatePhase::Checking));
  EXPECT_EQ(statusLine(), "Checking for app updates...");
  EXPECT_EQ(s(find("lblUpdateBannerText")->text()), "Checking for tesvo updates...");
  site_.holdCatalog = false;
  ASSERT_TRUE(waitForPhase(UpdatePhase::Error));
  const std::string message = w.updateState().message;
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(bannerShown());
  EXPECT_EQ(s(find("lblUpdateBannerText")->text()), "⚠  Update check failed: " + message);
  EXPECT_EQ(s(find<QPushButton>("btnUpdateBannerAction")->text()), "Details...");
  EXPECT_EQ(statusLine(), "Update check failed: " + message);
  EXPECT_EQ(s(find("configStatusLabel")->styleSheet()), "color: #f87171; font-size: 11px;");
  EXPECT_EQ(s(inDialog("lblUpdateStatusMsg")->text()), message);
  EXPECT_TRUE(inDialog<QPushButton>("btnDialogCheckUpdates")->isEnabled());

  // Retried from the dialog, whatever the phase: a user check again.
  site_.publish("1.3.3", 10303, kPackage);
  inDialog<QPushButton>("btnDialogCheckUpdates")->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpToDate));
  EXPECT_EQ(s(find("lblUpdateBannerText")->text()), "✓  tesvo v1.3.3 is up to date.");
  EXPECT_EQ(s(find<QPushButton>("btnUpdateBannerAction")->text()), "Details...");
  EXPECT_EQ(statusLine(), "tesvo v1.3.3 is up to date");
  EXPECT_EQ(s(inDialog("lblUpdatePhaseBadge")->text()), "UP TO DATE");
  EXPECT_EQ(balloons_, 0);
}

TEST_F(UpdateWindowTest, AutoCheckOffStartsNoCheckAndTheIntervalIsClamped) {
  EdaBridgeSettings settings;
  settings.auto_check_updates = false;
  settings.update_check_interval_minutes = 5;
  site_.publish("1.4.0", 10400, kPackage);
  EdaTrayWindow& w = open(settings);
  EXPECT_FALSE(w.updateCheckTimer()->isActive());
  EXPECT_EQ(w.updateCheckTimer()->interval(), 15 * 60000);
  w.runFirstUpdateCheck();
  w.runPeriodicUpdateCheck();
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(site_.catalogRequests(), 0u);
  EXPECT_EQ(w.updateState().phase, UpdatePhase::Idle);

  // Ticking the box starts the periodic check at once; unticking stops it.
  auto* box = find<QCheckBox>("chkAutoCheckUpdates");
  box->setChecked(true);
  EXPECT_TRUE(w.updateCheckTimer()->isActive());
  box->setChecked(false);
  EXPECT_FALSE(w.updateCheckTimer()->isActive());

  // The buttons still check.
  find<QPushButton>("btnCheckUpdates")->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable));
  EXPECT_EQ(site_.catalogRequests(), 1u);
  EXPECT_EQ(statusLine(), "Update v1.4.0 available");

  window_.reset();
  settings.update_check_interval_minutes = 20000;
  settings.auto_check_updates = true;
  EXPECT_EQ(open(settings).updateCheckTimer()->interval(), 10080 * 60000);
}

// Cancel during a download offers the installation again; a cancelled check
// returns to Idle; either way the next start works.
TEST_F(UpdateWindowTest, CancelLeavesAWorkingUpdateInterface) {
  site_.publish("1.4.0", 10400, kPackage);
  site_.holdCatalog = true;
  EdaTrayWindow& w = open(manualChecks());
  w.openSelfUpdateDialog(true);
  ASSERT_TRUE(waitForPhase(UpdatePhase::Checking));
  auto* cancel = inDialog<QPushButton>("btnDialogCancelUpdate");
  auto* check = inDialog<QPushButton>("btnDialogCheckUpdates");
  auto* install = inDialog<QPushButton>("btnDialogInstallUpdate");
  EXPECT_TRUE(cancel->isVisible());
  EXPECT_FALSE(check->isEnabled());
  cancel->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::Idle));
  EXPECT_EQ(s(inDialog("lblUpdatePhaseBadge")->text()), "IDLE");
  EXPECT_TRUE(check->isEnabled());
  EXPECT_FALSE(cancel->isVisible());
  EXPECT_EQ(s(find<QPushButton>("btnCheckUpdates")->text()), "Check for Updates");
  EXPECT_FALSE(bannerShown());

  site_.holdCatalog = false;
  site_.holdPackage = true;
  check->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable));
  ASSERT_TRUE(install->isVisible());
  install->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::Downloading));
  EXPECT_TRUE(cancel->isVisible());
  EXPECT_FALSE(install->isVisible());
  // During a download the banner shows even after Dismiss.
  find<QPushButton>("btnUpdateBannerDismiss")->click();
  w.onUpdateStateChanged(w.updateState());
  EXPECT_TRUE(bannerShown());
  EXPECT_FALSE(find<QPushButton>("btnUpdateBannerDismiss")->isVisibleTo(&w));
  EXPECT_TRUE(find<QProgressBar>("prgUpdateBanner")->isVisibleTo(&w));
  cancel->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable));
  EXPECT_TRUE(install->isVisible());
  EXPECT_TRUE(install->isEnabled());
  EXPECT_EQ(s(install->text()), "Download && Install v1.4.0");
  EXPECT_FALSE(cancel->isVisible());
  EXPECT_EQ(s(find<QPushButton>("btnUpdateBannerAction")->text()), "Update Now");
  EXPECT_EQ(s(find<QPushButton>("btnCheckUpdates")->text()), "⬆ Update v1.4.0");
  EXPECT_EQ(balloons_, 1);  // the same release is not announced twice

  // The installation offered again runs to its end; the installer asks the
  // program to quit, and the window does.
  site_.holdPackage = false;
  install->click();
  ASSERT_TRUE(pumpUntil([&] { return w.isQuitting(); })) << w.updateState().message;
  EXPECT_EQ(w.updateState().phase, UpdatePhase::Relaunching);
  EXPECT_FALSE(w.trayIcon()->isVisible());
}

TEST_F(UpdateWindowTest, ButtonsStartACheckOnlyWhenNothingRuns) {
  site_.publish("1.4.0", 10400, kPackage, "Line one\\nLine <two>");
  site_.holdPackage = true;
  EdaTrayWindow& w = open(manualChecks());
  // The banner's action and a plain header click only show the dialog.
  find<QPushButton>("btnUpdateBannerAction")->click();
  ASSERT_NE(w.updateDialog(), nullptr);
  TesvoSelfUpdateDialog* dialog = w.updateDialog();
  EXPECT_TRUE(dialog->isVisible());
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(site_.catalogRequests(), 0u);
  inDialog<QPushButton>("btnDialogCloseUpdate")->click();
  EXPECT_FALSE(dialog->isVisible());

  // The tray entry shows the window and the same dialog, and checks.
  trayEntry()->trigger();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.updateDialog(), dialog);
  EXPECT_TRUE(dialog->isVisible());
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable));
  EXPECT_EQ(s(inDialog<QPlainTextEdit>("txtUpdateReleaseNotes")->toPlainText()), "Line one\nLine <two>");
  inDialog<QPushButton>("btnDialogInstallUpdate")->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::Downloading));
  const std::size_t requests = site_.catalogRequests();
  for (const char* name : {"btnCheckUpdates", "btnSettingsCheckUpdates"}) {
    find<QPushButton>(name)->click();
    EXPECT_TRUE(dialog->isVisible()) << name;
  }
  trayEntry()->trigger();
  w.runPeriodicUpdateCheck();
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(site_.catalogRequests(), requests);
  EXPECT_EQ(w.updateState().phase, UpdatePhase::Downloading);
  EXPECT_EQ(s(find<QPushButton>("btnCheckUpdates")->text()), "Downloading 0%");
}

// Reports a replaced controller still had queued are never shown.
TEST_F(UpdateWindowTest, ReplacedControllerIsStoppedAndItsReportsDropped) {
  site_.publish("1.4.0", 10400, kPackage);
  EdaTrayWindow& w = open(manualChecks());
  w.openSelfUpdateDialog(true);  // Checking is queued, not yet shown
  w.setSelfUpdateController(site_.controller());
  EXPECT_EQ(w.updateState().phase, UpdatePhase::Idle);
  pumpUntil([] { return false; }, 300);
  EXPECT_EQ(w.updateState().phase, UpdatePhase::Idle);
  EXPECT_EQ(s(w.updateDialog()->findChild<QLabel*>(QStringLiteral("lblUpdatePhaseBadge"))->text()), "IDLE");
  // The dialog acts on the new controller.
  inDialog<QPushButton>("btnDialogCheckUpdates")->click();
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable));

  // Without a controller the buttons open nothing and start nothing.
  window_.reset();
  EdaTrayWindow& bare = open(manualChecks());
  bare.setSelfUpdateController(nullptr);
  const std::size_t requests = site_.catalogRequests();
  bare.openSelfUpdateDialog(true);
  EXPECT_EQ(bare.updateDialog(), nullptr);
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(site_.catalogRequests(), requests);
}

// Catalog text is shown as typed: labels are plain text, the notes plain.
TEST_F(UpdateWindowTest, CatalogTextIsNeverMarkup) {
  site_.publish("1.4.0 <b>beta</b>", 10400, kPackage, "<i>notes</i>");
  EdaTrayWindow& w = open(manualChecks());
  w.openSelfUpdateDialog(true);
  ASSERT_TRUE(waitForPhase(UpdatePhase::UpdateAvailable)) << w.updateState().message;
  for (QLabel* label : {find("lblUpdateBannerText"), find("configStatusLabel"), inDialog("lblUpdateLatestVer"),
                        inDialog("lblUpdateStatusMsg"), inDialog("lblUpdatePkgDetails")}) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << s(label->objectName());
  }
  EXPECT_EQ(s(inDialog("lblUpdateLatestVer")->text()), "Latest: v1.4.0 <b>beta</b> (build 10400)");
  EXPECT_EQ(statusLine(), "Update v1.4.0 <b>beta</b> available");
  EXPECT_EQ(s(find("lblUpdateBannerText")->text()), "⬆  tesvo v1.4.0 <b>beta</b> is available (installed: v1.3.3)");
  EXPECT_EQ(s(inDialog<QPushButton>("btnDialogInstallUpdate")->text()), "Download && Install v1.4.0 <b>beta</b>");
  EXPECT_EQ(s(inDialog<QPlainTextEdit>("txtUpdateReleaseNotes")->toPlainText()), "<i>notes</i>");
}

}  // namespace
}  // namespace tesvo
