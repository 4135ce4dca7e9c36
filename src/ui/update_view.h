#pragma once

// What the update dialog and the tray window show for an update state: texts,
// styles, visibility and enabled flags worked out from the state alone, so
// that every phase is checked without widgets.

#include <QString>

#include <cstdint>
#include <string>

#include "selfupdate/update_state.h"

namespace tesvo {

// ---- numbers ----------------------------------------------------------------

// Bytes as mebibytes with two decimals; "--" for a negative (unknown) count.
QString megabytesText(std::int64_t bytes);
// received × 100 / total in integer arithmetic, limited to 0..100; 0 when the
// total is below 1.
int updatePercent(std::int64_t received, std::int64_t total);

// ---- the update dialog --------------------------------------------------------

// The text "Checking <site> for updates..." names: the built-in release site.
QString releaseSiteAddress();

struct UpdateDialogView {
  QString badgeText;
  QString badgeStyle;
  QString latestText;
  QString statusText;
  QString statusStyle;
  QString packageText;
  QString releaseNotes;
  // Bar and label: shown only while a package is on its way or installed;
  // elsewhere they keep their last values, hidden.
  bool progressVisible = false;
  int progressValue = 0;
  QString progressText;
  bool checkEnabled = true;
  bool installVisible = false;  // visible and enabled together
  QString installText;          // button text, "&" already doubled
  bool cancelVisible = false;
};

UpdateDialogView updateDialogView(const selfupdate::UpdateState& state, const std::string& installedVersion);

// ---- the tray window ----------------------------------------------------------

// The header button's style outside Checking, Downloading, UpdateAvailable,
// ReadyToInstall, Installing and Relaunching.
QString neutralUpdateButtonStyle();

enum class BannerShow { Hidden, UnlessDismissed, Always };

struct UpdateBannerView {
  BannerShow show = BannerShow::Hidden;
  // False: text, bar and buttons keep what they show.
  bool changesWidgets = false;
  QString text;
  bool progressVisible = false;
  int progressValue = -1;  // -1: the bar keeps its value
  QString actionText;      // "Update Now" or "Details..."; empty: the button is hidden
  bool dismissVisible = false;
};

struct UpdateWindowView {
  QString headerText;  // "&" already doubled
  QString headerStyle;
  QString trayText;  // plain; the menu doubles "&" itself
  UpdateBannerView banner;
  // The EDA/CAD tab's status line; unchanged when statusChanges is false.
  bool statusChanges = false;
  QString statusText;
  QString statusStyle;
};

// userCheck: the window's own record that the user asked for the check in
// progress (the controller's states always say false).
UpdateWindowView updateWindowView(const selfupdate::UpdateState& state, bool userCheck,
                                  const std::string& installedVersion);

// The balloon of a newly found release.
QString updateBalloonTitle();
QString updateBalloonText(const std::string& versionName);

}  // namespace tesvo
