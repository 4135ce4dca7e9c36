/*
 * Keeps the update widgets in step with one stored record, updateState_. initSelfUpdate creates
 * the controller and the timer, and setSelfUpdateController binds the controller's reports to
 * onUpdateStateChanged, which stores each state and redraws the dialog, button, tray action,
 * banner and status label from it. Checks begin from the first-run delay, the timer or the user,
 * and their results return by that same path. Each check sets updateUserInitiated_ first, because
 * the view is computed from that flag together with the state.
 */
#include "ui/tray_window.h"

// The window's side of the self-update: the banner, the header button and
// tray action texts, the update dialog, and the first and periodic checks.

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/server_options.h"
#include "ui/tray_widgets.h"
#include "ui/update_binding.h"
#include "ui/update_dialog.h"
#include "ui/update_view.h"

namespace tesvo {

using namespace tray_widgets;

namespace {

// A QTimer fires only after a full interval, at least 15 minutes here, so this separate delay is
// what gives an early check after start.
constexpr int kFirstUpdateCheckDelayMs = 1500;

}  // namespace

// ---- self-update -------------------------------------------------------------

QFrame* EdaTrayWindow::buildUpdateBanner() {
  updateBanner_ = new QFrame(this);
  updateBanner_->setObjectName(QStringLiteral("updateBannerFrame"));
  updateBanner_->setStyleSheet(QStringLiteral(
      "#updateBannerFrame { background-color: rgba(0, 242, 254, 0.08); border: 1px solid rgba(0, 242, 254, 0.35); "
      "border-radius: 9px; }"));
  auto* banner = new QHBoxLayout(updateBanner_);
  banner->setContentsMargins(12, 7, 12, 7);
  banner->setSpacing(10);
  updateBannerText_ = plainLabel(QStringLiteral("Update available"), updateBanner_,
                                 QStringLiteral("color: #f8fafc; font-size: 12px; font-weight: 700;"));
  updateBannerText_->setObjectName(QStringLiteral("lblUpdateBannerText"));
  banner->addWidget(updateBannerText_, 1);
  updateBannerProgress_ = makeBar(updateBanner_, 0, 7,
                                  QStringLiteral("QProgressBar { border: none; border-radius: 3px; background-color: "
                                                 "rgba(255, 255, 255, 0.08); } QProgressBar::chunk { background: "
                                                 "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0284c7, stop:1 "
                                                 "#00f2fe); border-radius: 3px; }"));
  updateBannerProgress_->setObjectName(QStringLiteral("prgUpdateBanner"));
  updateBannerProgress_->setFixedSize(130, 7);
  updateBannerProgress_->hide();
  banner->addWidget(updateBannerProgress_);
  updateBannerAction_ = new QPushButton(QStringLiteral("Update Now"), updateBanner_);
  updateBannerAction_->setObjectName(QStringLiteral("btnUpdateBannerAction"));
  updateBannerAction_->setStyleSheet(QStringLiteral(
      "#btnUpdateBannerAction { background-color: #0284c7; color: white; border: 1px solid #38bdf8; border-radius: "
      "7px; padding: 4px 12px; font-weight: 700; } #btnUpdateBannerAction:hover { background-color: #0ea5e9; }"));
  // Passing false opens the dialog on the state already known and starts no new check.
  connect(updateBannerAction_, &QPushButton::clicked, this, [this] { openSelfUpdateDialog(false); });
  banner->addWidget(updateBannerAction_);
  updateBannerDismiss_ = new QPushButton(QStringLiteral("Dismiss"), updateBanner_);
  updateBannerDismiss_->setObjectName(QStringLiteral("btnUpdateBannerDismiss"));
  updateBannerDismiss_->setStyleSheet(QStringLiteral(
      "#btnUpdateBannerDismiss { background: transparent; color: #94a3b8; border: none; padding: 4px 8px; }"));
  connect(updateBannerDismiss_, &QPushButton::clicked, this, [this] {
    // Visibility is worked out again on each state report, so hiding the frame alone would last
    // only until the next one; the flag makes the dismissal hold.
    updateBannerDismissed_ = true;
    updateBanner_->hide();
  });
  banner->addWidget(updateBannerDismiss_);
  // The banner starts hidden, and onUpdateStateChanged decides from then on when it is visible.
  updateBanner_->hide();
  return updateBanner_;
}

void EdaTrayWindow::initSelfUpdate() {
  selfupdate::InstallerOptions options;  // the running executable, relaunched after the installation
  options.relaunchAfterInstall = true;
  options.useInstallerTrampoline = true;
  options.skipLaunch = false;
  // No staging folder and no transport: the controller's defaults apply.
  setSelfUpdateController(std::make_unique<selfupdate::SelfUpdateController>(makeUpdaterConfig(settings_), options,
                                                                             std::string(), nullptr));
  // The timer is created and connected once, so a second call replaces the controller without
  // making each timeout run two checks.
  if (updateCheckTimer_ == nullptr) {
    updateCheckTimer_ = new QTimer(this);
    connect(updateCheckTimer_, &QTimer::timeout, this, [this] { runPeriodicUpdateCheck(); });
  }
  configureUpdateCheckTimer();
  // With this as the context object, Qt drops the call if the window is destroyed before the delay
  // ends.
  QTimer::singleShot(kFirstUpdateCheckDelayMs, this, [this] { runFirstUpdateCheck(); });
}

// Must be called again after the update settings change, since the timer holds its own copy of the
// interval. It does nothing before initSelfUpdate has created the timer.
void EdaTrayWindow::configureUpdateCheckTimer() {
  if (updateCheckTimer_ == nullptr) return;
  // The range runs from 15 minutes to seven days. A setting of 5 becomes 15, and the upper bound
  // gives 10080 * 60000 = 604800000 ms, which still fits in a 32-bit int.
  const std::int32_t minutes = std::clamp<std::int32_t>(settings_.update_check_interval_minutes, 15, 10080);
  updateCheckTimer_->setInterval(minutes * 60000);
  if (!settings_.auto_check_updates) {
    updateCheckTimer_->stop();
  } else if (!updateCheckTimer_->isActive()) {
    updateCheckTimer_->start();
  }
}

// Replaces the controller in a fixed order: outdate the old reports, cancel, hand the new pointer
// to the dialog, and only then destroy the old object. Passing null leaves the window without a
// controller and its widgets as they last were.
void EdaTrayWindow::setSelfUpdateController(std::unique_ptr<selfupdate::SelfUpdateController> controller) {
  // Reports of the previous controller that are already queued carry the old
  // number and are dropped when they arrive.
  ++updateControllerGeneration_;
  // Cancelling comes before the join below, so the task has been told to stop by the time this
  // thread waits for it.
  if (updateController_ != nullptr) updateController_->cancel();
  std::unique_ptr<selfupdate::SelfUpdateController> previous = std::move(updateController_);
  updateController_ = std::move(controller);
  // The dialog holds a raw pointer, so it must be switched before the previous controller is
  // destroyed or it would be left dangling.
  if (updateDialog_ != nullptr) updateDialog_->setController(updateController_.get());
  previous.reset();  // joins its task
  if (updateController_ == nullptr) return;
  // The number is copied into both callbacks and compared with the member when they run; a report
  // bound under 3 is ignored once the member is 4.
  const std::uint64_t generation = updateControllerGeneration_;
  selfupdate::bindQtController(
      *updateController_, this,
      [this, generation](const selfupdate::UpdateState& state) {
        if (generation == updateControllerGeneration_) onUpdateStateChanged(state);
      },
      [this, generation] {
        if (generation != updateControllerGeneration_) return;
        // Set before the icon is hidden and the quit is requested, so code that runs during
        // shutdown already sees it.
        quitting_ = true;
        if (trayIcon_ != nullptr) trayIcon_->hide();
        QCoreApplication::quit();
      });
  // Draws the new controller's current state at once instead of waiting for its first report.
  onUpdateStateChanged(updateController_->state());
}

void EdaTrayWindow::onUpdateStateChanged(const selfupdate::UpdateState& state) {
  // Stored before anything is drawn, because the dialog was given the address of this member and
  // the check methods read its phase.
  updateState_ = state;
  if (updateDialog_ != nullptr) updateDialog_->applyState(state);
  const UpdateWindowView view = updateWindowView(state, updateUserInitiated_, settings_.version);

  if (checkUpdatesButton_ != nullptr) {
    if (checkUpdatesButton_->text() != view.headerText) checkUpdatesButton_->setText(view.headerText);
    setStyleIfChanged(checkUpdatesButton_, view.headerStyle);
  }
  setTrayActionText(trayCheckUpdatesAction_, view.trayText);

  // A release is announced once per run; a newer one brings the banner back.
  if (state.phase == selfupdate::UpdatePhase::UpdateAvailable &&
      state.manifest.versionCode > lastNotifiedVersionCode_) {
    // Recorded whether or not a balloon can be shown, so one skipped for a hidden icon is not
    // tried again for the same version.
    lastNotifiedVersionCode_ = state.manifest.versionCode;
    updateBannerDismissed_ = false;
    if (trayIcon_ != nullptr && trayIcon_->isVisible() && dialogs_.balloon) {
      dialogs_.balloon(updateBalloonTitle(), updateBalloonText(state.manifest.versionName));
    }
  }

  if (updateBanner_ != nullptr) {
    const UpdateBannerView& banner = view.banner;
    // When this is false the banner keeps its texts and progress, but its visibility is still
    // decided below.
    if (banner.changesWidgets) {
      setTextIfChanged(updateBannerText_, banner.text);
      // A negative value means the bar keeps the progress it has.
      if (banner.progressValue >= 0 && updateBannerProgress_->value() != banner.progressValue) {
        updateBannerProgress_->setValue(banner.progressValue);
      }
      updateBannerProgress_->setVisible(banner.progressVisible);
      if (!banner.actionText.isEmpty() && updateBannerAction_->text() != banner.actionText) {
        updateBannerAction_->setText(banner.actionText);
      }
      updateBannerAction_->setVisible(!banner.actionText.isEmpty());
      updateBannerDismiss_->setVisible(banner.dismissVisible);
    }
    // Always overrides a dismissal; UnlessDismissed respects it; any other value hides the banner.
    const bool shown =
        banner.show == BannerShow::Always || (banner.show == BannerShow::UnlessDismissed && !updateBannerDismissed_);
    updateBanner_->setVisible(shown);
  }

  if (view.statusChanges && configStatusLabel_ != nullptr) {
    setTextIfChanged(configStatusLabel_, view.statusText);
    setStyleIfChanged(configStatusLabel_, view.statusStyle);
  }
}

// Creates the dialog on first use and reuses it afterwards, with the window as its parent. Without
// a controller no dialog is created.
void EdaTrayWindow::openSelfUpdateDialog(bool startCheck) {
  if (updateDialog_ == nullptr && updateController_ != nullptr) {
    updateDialog_ = new TesvoSelfUpdateDialog(
        updateController_.get(), settings_, &updateState_, [this] { startUserUpdateCheck(); }, this);
  }
  if (updateDialog_ != nullptr) {
    updateDialog_->applyState(updateState_);
    updateDialog_->show();
    updateDialog_->raise();
    updateDialog_->activateWindow();
  }
  const selfupdate::UpdatePhase phase = updateState_.phase;
  // A check starts only from these resting phases, so opening the dialog during a download or with
  // a release already found just shows that state.
  if (startCheck && (phase == selfupdate::UpdatePhase::Idle || phase == selfupdate::UpdatePhase::UpToDate ||
                     phase == selfupdate::UpdatePhase::Error)) {
    updateUserInitiated_ = true;
    updateBannerDismissed_ = false;
    if (updateController_ != nullptr) updateController_->checkForUpdates(false);
  }
}

// Also handed to the dialog as its callback. Unlike openSelfUpdateDialog it does not look at the
// phase before asking for a check.
void EdaTrayWindow::startUserUpdateCheck() {
  updateUserInitiated_ = true;
  updateBannerDismissed_ = false;
  if (updateController_ != nullptr) updateController_->checkForUpdates(false);
}

void EdaTrayWindow::runFirstUpdateCheck() {
  // If the user started a check during the delay, the phase is no longer Idle and returning here
  // keeps updateUserInitiated_ true for that check. The setting is read when the delay ends, not
  // when it began.
  if (!settings_.auto_check_updates || updateState_.phase != selfupdate::UpdatePhase::Idle) return;
  updateUserInitiated_ = false;
  if (updateController_ != nullptr) updateController_->checkForUpdates(false);
}

void EdaTrayWindow::runPeriodicUpdateCheck() {
  using selfupdate::UpdatePhase;
  const UpdatePhase phase = updateState_.phase;
  // UpdateAvailable and Error are not in this list: a later check can find a newer release than
  // the one on offer, and a failed check is retried at the next interval.
  if (!settings_.auto_check_updates || phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading ||
      phase == UpdatePhase::ReadyToInstall || phase == UpdatePhase::Installing || phase == UpdatePhase::Relaunching) {
    return;
  }
  updateUserInitiated_ = false;
  if (updateController_ != nullptr) updateController_->checkForUpdates(false);
}

}  // namespace tesvo
