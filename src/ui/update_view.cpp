/*
 * Maps an update state to the texts, styles and flags that the dialog and the tray window show.
 * updateDialogView and updateWindowView keep nothing between calls: they switch on the phase, fill
 * a view struct from its defaults and share the helpers for percentages and text. The window view
 * also takes userCheck, which keeps background checks quiet. Version names go out unchanged except
 * in button texts, where ampersands are doubled.
 */
#include "ui/update_view.h"

#include <algorithm>
#include <limits>

#include "core/settings.h"

namespace tesvo {

using selfupdate::InstallType;
using selfupdate::UpdatePhase;
using selfupdate::UpdateState;

namespace {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// For button texts, where Qt takes a single ampersand as a shortcut mark: R&D becomes R&&D and is
// drawn as R&D. The plain text labels must not get this, or they would show both.
QString doubledAmpersands(QString text) {
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return text;
}

struct BadgeColours {
  const char* text;
  const char* background;
  const char* colour;
  const char* border;
};

// Without a default case, a compiler that checks switches can report a phase that is not handled
// here. Idle breaks out to the grey badge at the end.
BadgeColours badgeColours(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Checking:
      return {"CHECKING", "rgba(56, 189, 248, 0.14)", "#38bdf8", "rgba(56, 189, 248, 0.35)"};
    case UpdatePhase::UpToDate:
      return {"UP TO DATE", "rgba(16, 185, 129, 0.14)", "#10b981", "rgba(16, 185, 129, 0.35)"};
    case UpdatePhase::UpdateAvailable:
      return {"UPDATE AVAILABLE", "rgba(0, 242, 254, 0.14)", "#00f2fe", "rgba(0, 242, 254, 0.40)"};
    case UpdatePhase::Downloading:
      return {"DOWNLOADING", "rgba(56, 189, 248, 0.14)", "#38bdf8", "rgba(56, 189, 248, 0.35)"};
    case UpdatePhase::ReadyToInstall:
      return {"READY TO INSTALL", "rgba(16, 185, 129, 0.14)", "#10b981", "rgba(16, 185, 129, 0.35)"};
    case UpdatePhase::Installing:
      return {"INSTALLING", "rgba(245, 158, 11, 0.14)", "#fbbf24", "rgba(245, 158, 11, 0.35)"};
    case UpdatePhase::Relaunching:
      return {"RELAUNCHING", "rgba(245, 158, 11, 0.14)", "#fbbf24", "rgba(245, 158, 11, 0.35)"};
    case UpdatePhase::Error:
      return {"ERROR", "rgba(239, 68, 68, 0.14)", "#f87171", "rgba(239, 68, 68, 0.35)"};
    case UpdatePhase::Idle:
      break;
  }
  return {"IDLE", "rgba(148, 163, 184, 0.12)", "#94a3b8", "#334155"};
}

// Decides whether the dialog shows its progress bar. The phases after the download count too, so
// the bar stays in place until the restart.
bool packageOnItsWay(UpdatePhase phase) {
  return phase == UpdatePhase::Downloading || phase == UpdatePhase::ReadyToInstall ||
         phase == UpdatePhase::Installing || phase == UpdatePhase::Relaunching;
}

// A 64-character digest becomes its first 16 characters and three dots; a text of 15 or fewer is
// shown whole.
QString digestText(const std::string& sha256) {
  if (sha256.empty()) return QStringLiteral("--");
  if (sha256.size() >= 16) return fromUtf8(sha256.substr(0, 16)) + QStringLiteral("...");
  return fromUtf8(sha256);
}

}  // namespace

// Divides by 1024 × 1024, so 1572864 bytes give 1.50. QString::number ignores the locale, so the
// decimal separator is a point.
QString megabytesText(std::int64_t bytes) {
  if (bytes < 0) return QStringLiteral("--");
  return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 2);
}

// The two early returns leave 0 < received < total, so no division below meets a zero total.
// Results are truncated: 999 of 1000 gives 99, and 100 is returned only once received reaches
// total.
int updatePercent(std::int64_t received, std::int64_t total) {
  if (total < 1 || received <= 0) return 0;
  if (received >= total) return 100;
  // received < total here. Past this bound received × 100 would not fit; such
  // sizes are no real package, and the percent is then near enough.
  if (received > std::numeric_limits<std::int64_t>::max() / 100) {
    // total exceeds received, which is already huge, so total / 100 is not zero. It is rounded
    // down, though: for total = 100q + 1 and received = 100q the quotient is 100, and the minimum
    // of 99 keeps 100 for a complete download.
    return static_cast<int>(std::min<std::int64_t>(99, received / (total / 100)));
  }
  // The bound above guarantees that the product fits. 5242880 of 20971520 bytes gives 25.
  return static_cast<int>(received * 100 / total);
}

QString releaseSiteAddress() { return QString::fromLatin1(kDefaultUpdateManifestUrl); }

// Badge, status line and button visibility follow the phase, while version, package and notes look
// at the manifest first. An error state that still carries a manifest therefore goes on showing
// that release.
UpdateDialogView updateDialogView(const UpdateState& state, const std::string& installedVersion) {
  const selfupdate::UpdateManifest& m = state.manifest;
  const QString installed = fromUtf8(installedVersion);
  const QString name = fromUtf8(m.versionName);
  UpdateDialogView view;

  const BadgeColours badge = badgeColours(state.phase);
  view.badgeText = QString::fromLatin1(badge.text);
  view.badgeStyle = QStringLiteral(
                        "background-color: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 2px "
                        "8px; font-size: 11px; font-weight: 700;")
                        .arg(QLatin1String(badge.background), QLatin1String(badge.colour), QLatin1String(badge.border));

  if (!m.versionName.empty()) {
    // Both places are filled by one arg call. In a chain of calls, a version name containing %2
    // would have that text replaced by the build number.
    view.latestText = QStringLiteral("Latest: v%1 (build %2)").arg(name, QString::number(m.versionCode));
  } else if (state.phase == UpdatePhase::UpToDate) {
    view.latestText = QStringLiteral("Latest: v%1").arg(installed);
  } else {
    view.latestText = QStringLiteral("Latest: --");
  }

  const char* statusColour = "#94a3b8";
  switch (state.phase) {
    case UpdatePhase::Checking:
      view.statusText = QStringLiteral("Checking %1 for updates...").arg(releaseSiteAddress());
      statusColour = "#38bdf8";
      break;
    case UpdatePhase::UpToDate:
      view.statusText = QStringLiteral("tesvo v%1 is up to date.").arg(installed);
      statusColour = "#10b981";
      break;
    case UpdatePhase::UpdateAvailable:
      view.statusText = QStringLiteral("A newer release (v%1) is ready to download and install.").arg(name);
      statusColour = "#00f2fe";
      break;
    case UpdatePhase::Downloading:
      view.statusText = QStringLiteral("Downloading tesvo v%1 installer package...").arg(name);
      statusColour = "#38bdf8";
      break;
    case UpdatePhase::ReadyToInstall:
      view.statusText = QStringLiteral("Verified SHA-256 for tesvo v%1. Ready to install.").arg(name);
      statusColour = "#10b981";
      break;
    case UpdatePhase::Installing:
    case UpdatePhase::Relaunching:
      view.statusText = QStringLiteral("Launching silent installer and restarting tesvo...");
      statusColour = "#fbbf24";
      break;
    case UpdatePhase::Error:
      view.statusText =
          state.message.empty() ? QStringLiteral("Update check or download failed.") : fromUtf8(state.message);
      statusColour = "#f87171";
      break;
    case UpdatePhase::Idle:
    default:
      view.statusText = QStringLiteral("Click 'Check for Updates' to check for new releases.");
      break;
  }
  view.statusStyle = QStringLiteral("color: %1; font-size: 12px; font-weight: 600;").arg(QLatin1String(statusColour));

  // Either a package address or a size is enough to show the details. Missing parts are shown
  // separately: size 0 reads 0.00 MB, an empty digest two dashes. Without either, the text matches
  // the dialog's initial one.
  if (!m.packageUrl.empty() || m.sizeBytes > 0) {
    view.packageText =
        QStringLiteral("Size: %1 MB  \u00b7  SHA-256: %2  \u00b7  Mode: %3 %4")
            .arg(megabytesText(m.sizeBytes), digestText(m.sha256),
                 m.installType == InstallType::BinaryCopy ? QStringLiteral("binary") : QStringLiteral("installer"),
                 fromUtf8(m.installerArgs));
  } else {
    view.packageText = QStringLiteral("Package: tesvo-setup.exe  \u00b7  Mode: installer (--silent)");
  }

  if (!m.releaseNotes.empty()) {
    view.releaseNotes = fromUtf8(m.releaseNotes);
  } else if (state.phase == UpdatePhase::UpToDate) {
    view.releaseNotes = QStringLiteral("You are running the latest version of tesvo (v%1).").arg(installed);
  } else {
    view.releaseNotes = QStringLiteral("Release notes will appear here when a software update is discovered.");
  }

  view.progressVisible = packageOnItsWay(state.phase);
  if (view.progressVisible) {
    const bool sized = state.bytesTotal >= 1;
    // Without a total there is no ratio, so the bar stands at 0 while downloading and at 100 in
    // the later phases. With 5242880 bytes received and no total, a download reads 5.00 MB
    // downloaded (0%).
    view.progressValue = sized ? updatePercent(state.bytesReceived, state.bytesTotal)
                         : state.phase == UpdatePhase::Downloading ? 0
                                                                   : 100;
    const QString percent = QString::number(view.progressValue);
    view.progressText = sized
                            ? QStringLiteral("%1 MB / %2 MB (%3%)")
                                  .arg(megabytesText(state.bytesReceived), megabytesText(state.bytesTotal), percent)
                            : QStringLiteral("%1 MB downloaded (%2%)").arg(megabytesText(state.bytesReceived), percent);
  }

  // Error and ReadyToInstall leave the button enabled, so a failed check can be repeated.
  view.checkEnabled = state.phase != UpdatePhase::Checking && state.phase != UpdatePhase::Downloading &&
                      state.phase != UpdatePhase::Installing && state.phase != UpdatePhase::Relaunching;
  view.installVisible = state.phase == UpdatePhase::UpdateAvailable || state.phase == UpdatePhase::ReadyToInstall;
  view.installText = m.versionName.empty() ? QStringLiteral("Download && Install Update")
                                           : QStringLiteral("Download && Install v%1").arg(doubledAmpersands(name));
  view.cancelVisible = state.phase == UpdatePhase::Checking || state.phase == UpdatePhase::Downloading;
  return view;
}

// The rules name btnCheckUpdates, so they take effect only on a widget with that object name;
// renaming the button alone would silently lose the style.
QString neutralUpdateButtonStyle() {
  return QStringLiteral(
      "#btnCheckUpdates { background-color: rgba(148, 163, 184, 0.10); color: #e2e8f0; border: 1px solid #334155; "
      "border-radius: 10px; padding: 3px 12px; font-size: 11px; font-weight: 700; } #btnCheckUpdates:hover { border: "
      "1px solid #38bdf8; } #btnCheckUpdates:disabled { color: #64748b; }");
}

// Header button and tray entry follow the phase alone. Banner and status line also look at
// userCheck, so a background check that finds nothing or fails gives no message there, while a
// found release raises the banner either way.
UpdateWindowView updateWindowView(const UpdateState& state, bool userCheck, const std::string& installedVersion) {
  const QString name = fromUtf8(state.manifest.versionName);
  const QString installed = fromUtf8(installedVersion);
  const int percent = updatePercent(state.bytesReceived, state.bytesTotal);
  const QString sky = QStringLiteral(
      "QPushButton { background-color: rgba(56, 189, 248, 0.14); color: #38bdf8; border: 1px solid rgba(56, 189, 248, "
      "0.40); border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700; }");
  UpdateWindowView view;

  switch (state.phase) {
    case UpdatePhase::Checking:
      view.headerText = QStringLiteral("Checking...");
      view.headerStyle = sky;
      break;
    case UpdatePhase::UpdateAvailable:
    case UpdatePhase::ReadyToInstall:
      view.headerText = QStringLiteral("⬆ Update v%1").arg(doubledAmpersands(name));
      view.headerStyle = QStringLiteral(
          "QPushButton { background-color: rgba(0, 242, 254, 0.16); color: #00f2fe; border: 1px solid rgba(0, 242, "
          "254, 0.45); border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 800; } "
          "QPushButton:hover { background-color: rgba(0, 242, 254, 0.25); color: #ffffff; }");
      break;
    case UpdatePhase::Downloading:
      view.headerText = QStringLiteral("Downloading %1%").arg(percent);
      view.headerStyle = sky;
      break;
    case UpdatePhase::Installing:
    case UpdatePhase::Relaunching:
      view.headerText = QStringLiteral("Installing...");
      view.headerStyle = QStringLiteral(
          "QPushButton { background-color: rgba(245, 158, 11, 0.14); color: #fbbf24; border: 1px solid rgba(245, 158, "
          "11, 0.40); border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700; }");
      break;
    default:
      view.headerText = QStringLiteral("Check for Updates");
      view.headerStyle = neutralUpdateButtonStyle();
      break;
  }

  const bool announced = state.phase == UpdatePhase::UpdateAvailable || state.phase == UpdatePhase::ReadyToInstall;
  view.trayText =
      announced ? QStringLiteral("⬆ Update Available (v%1)...").arg(name) : QStringLiteral("Check for Updates...");

  UpdateBannerView& b = view.banner;
  // Leaves progressVisible at false and progressValue at -1, so a phase with a bar sets both after
  // the call. A phase that skips this call leaves the banner Hidden and its contents untouched.
  auto fill = [&b](BannerShow show, const QString& text, const QString& action, bool dismiss) {
    b.show = show;
    b.changesWidgets = true;
    b.text = text;
    b.actionText = action;
    b.dismissVisible = dismiss;
  };
  const QString details = QStringLiteral("Details...");
  switch (state.phase) {
    case UpdatePhase::Checking:
      if (userCheck)
        fill(BannerShow::UnlessDismissed, QStringLiteral("Checking for tesvo updates..."), QString(), true);
      break;
    case UpdatePhase::UpToDate:
      if (userCheck) {
        fill(BannerShow::UnlessDismissed, QStringLiteral("✓  tesvo v%1 is up to date.").arg(installed), details, true);
      }
      break;
    case UpdatePhase::UpdateAvailable:
      fill(BannerShow::UnlessDismissed,
           QStringLiteral("⬆  tesvo v%1 is available (installed: v%2)").arg(name, installed),
           QStringLiteral("Update Now"), true);
      break;
    case UpdatePhase::Downloading:
      // From the download on, the banner no longer gives way to a dismissal and has no dismiss
      // button.
      fill(BannerShow::Always,
           QStringLiteral("Downloading tesvo v%1 update (%2%)...").arg(name, QString::number(percent)), details, false);
      b.progressVisible = true;
      b.progressValue = percent;
      break;
    case UpdatePhase::ReadyToInstall:
      fill(BannerShow::Always, QStringLiteral("Ready to install tesvo v%1").arg(name), details, false);
      b.progressVisible = true;
      // Fixed at 100 instead of percent, so the bar is full even when the state carries no total.
      b.progressValue = 100;
      break;
    case UpdatePhase::Installing:
    case UpdatePhase::Relaunching:
      fill(BannerShow::Always, QStringLiteral("Ready to install tesvo v%1").arg(name), details, false);
      b.progressValue = 100;
      break;
    case UpdatePhase::Error:
      if (userCheck) {
        fill(BannerShow::UnlessDismissed, QStringLiteral("⚠  Update check failed: %1").arg(fromUtf8(state.message)),
             details, true);
      }
      break;
    default:
      break;
  }

  if (userCheck) {
    // Null doubles as the sign that the phase has no text here: Downloading leaves it null, so
    // statusChanges stays false and the status line keeps what it shows.
    const char* colour = nullptr;
    switch (state.phase) {
      case UpdatePhase::Checking:
        view.statusText = QStringLiteral("Checking for app updates...");
        colour = "#38bdf8";
        break;
      case UpdatePhase::UpToDate:
        view.statusText = QStringLiteral("tesvo v%1 is up to date").arg(installed);
        colour = "#10b981";
        break;
      case UpdatePhase::UpdateAvailable:
        view.statusText = QStringLiteral("Update v%1 available").arg(name);
        colour = "#00f2fe";
        break;
      case UpdatePhase::Error:
        view.statusText = QStringLiteral("Update check failed: %1").arg(fromUtf8(state.message));
        colour = "#f87171";
        break;
      default:
        break;
    }
    if (colour != nullptr) {
      view.statusChanges = true;
      view.statusStyle = QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(colour));
    }
  }
  return view;
}

QString updateBalloonTitle() { return QStringLiteral("tesvo Update Available"); }

// There is no fallback for an empty name, so pass the name of a release whose manifest carries
// one.
QString updateBalloonText(const std::string& versionName) {
  return QStringLiteral("tesvo v%1 is available to download and install.").arg(fromUtf8(versionName));
}

}  // namespace tesvo
