// The update dialog and the update texts of the tray window, phase by phase.

#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ui/update_dialog.h"
#include "ui/update_view.h"
#include "ui/ui_test_support.h"

namespace tesvo {
namespace {

using selfupdate::InstallType;
using selfupdate::UpdateManifest;
using selfupdate::UpdatePhase;
using selfupdate::UpdateState;

// 1024 * 1024 bytes, the unit that the expected texts call MB.
constexpr std::int64_t kMiB = 1048576;

// Converts to UTF-8, so that comparisons work against plain literals and a failed check prints
// readable text.
std::string s(const QString& text) { return text.toStdString(); }

// A complete release. The notes carry markup and an ampersand to show that they are displayed
// literally, and the digest has the full 64 digits, so that its shortened form can be checked.
UpdateManifest release() {
  UpdateManifest m;
  m.versionName = "1.4.0";
  m.versionCode = 10400;
  m.packageUrl = "https://updates.example/software/pkg/tesvo-setup.exe";
  m.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  m.sizeBytes = 10 * kMiB;
  m.installerArgs = "--silent";
  m.releaseNotes = "Fixes <b>bold</b> & more";
  return m;
}

// By default nothing has been received and the total is unknown (-1). Without a release the
// manifest keeps its default values, which is what brings up the placeholder texts.
UpdateState stateOf(UpdatePhase phase, bool withRelease, std::int64_t received = 0, std::int64_t total = -1) {
  UpdateState st;
  st.phase = phase;
  if (withRelease) st.manifest = release();
  // The running version of the state is never shown: the installed version
  // comes from the settings.
  st.currentVersionName = "9.9.9";
  st.bytesReceived = received;
  st.bytesTotal = total;
  return st;
}

// The dialogs here are never shown. Visibility is therefore asked relative to the dialog, and the
// event loop does not need to run.
class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::testApp(); }
  template <typename T = QLabel>
  T* find(TesvoSelfUpdateDialog& d, const char* name) {
    // The search covers all levels of children and needs both the name and the type to match;
    // otherwise it gives null, which the callers use unchecked.
    return d.findChild<T*>(QLatin1String(name));
  }
  static QLabel* progressLabel(TesvoSelfUpdateDialog& d) {
    // The progress text is the one label without a name that follows the bar.
    for (QLabel* label : d.findChildren<QLabel*>()) {
      if (label->objectName().isEmpty() && label->styleSheet().startsWith(QStringLiteral("color: #38bdf8")))
        return label;
    }
    return nullptr;
  }
};

// One dialog goes through all the phases in turn, so each row also checks that what the row before
// had shown, enabled or coloured has been undone.
TEST_F(UpdateDialogTest, ApplyStateOverEveryPhase) {
  EdaBridgeSettings settings;  // version 1.3.3
  const UpdateState idle;
  TesvoSelfUpdateDialog dialog(nullptr, settings, &idle, {}, nullptr);
  const std::string site = "https://releases.ulbrik.com/software/windows/";
  const std::string notesDefault = "Release notes will appear here when a software update is discovered.";
  // Shown while no release is known: the manifest has neither a package URL nor a size.
  const std::string pkgDefault = "Package: tesvo-setup.exe  \u00b7  Mode: installer (--silent)";
  // 10 * 1048576 bytes give 10.00 MB, and the digest is cut to its first 16 digits followed by
  // dots.
  const std::string pkgRelease =
      "Size: 10.00 MB  \u00b7  SHA-256: 0123456789abcdef...  \u00b7  Mode: installer --silent";
  struct Case {
    UpdateState state;
    const char* badge;
    const char* badgeColour;
    std::string latest;
    std::string status;
    const char* statusColour;
    std::string package;
    std::string notes;
    bool progress;
    // This value and the text after it are compared only in rows where progress is true; elsewhere
    // 0 and "" are fillers.
    int bar;
    const char* progressText;
    // The three flags are not tested alike: check means enabled, install means both visible and
    // enabled, and cancel means visible.
    bool check, install, cancel;
  } cases[] = {
      {stateOf(UpdatePhase::Idle, false), "IDLE", "#94a3b8", "Latest: --",
       "Click 'Check for Updates' to check for new releases.", "#94a3b8", pkgDefault, notesDefault, false, 0, "", true,
       false, false},
      {stateOf(UpdatePhase::Checking, false), "CHECKING", "#38bdf8", "Latest: --",
       "Checking " + site + " for updates...", "#38bdf8", pkgDefault, notesDefault, false, 0, "", false, false, true},
      {stateOf(UpdatePhase::UpToDate, false), "UP TO DATE", "#10b981", "Latest: v1.3.3", "tesvo v1.3.3 is up to date.",
       "#10b981", pkgDefault, "You are running the latest version of tesvo (v1.3.3).", false, 0, "", true, false,
       false},
      {stateOf(UpdatePhase::UpdateAvailable, true), "UPDATE AVAILABLE", "#00f2fe", "Latest: v1.4.0 (build 10400)",
       "A newer release (v1.4.0) is ready to download and install.", "#00f2fe", pkgRelease, "Fixes <b>bold</b> & more",
       false, 0, "", true, true, false},
      {stateOf(UpdatePhase::Downloading, true, 5 * kMiB, 10 * kMiB), "DOWNLOADING", "#38bdf8",
       "Latest: v1.4.0 (build 10400)", "Downloading tesvo v1.4.0 installer package...", "#38bdf8", pkgRelease,
       "Fixes <b>bold</b> & more", true, 50, "5.00 MB / 10.00 MB (50%)", false, false, true},
      {stateOf(UpdatePhase::ReadyToInstall, true, -1, -1), "READY TO INSTALL", "#10b981",
       "Latest: v1.4.0 (build 10400)", "Verified SHA-256 for tesvo v1.4.0. Ready to install.", "#10b981", pkgRelease,
       "Fixes <b>bold</b> & more", true, 100, "-- MB downloaded (100%)", true, true, false},
      {stateOf(UpdatePhase::Installing, true, 10 * kMiB, 10 * kMiB), "INSTALLING", "#fbbf24",
       "Latest: v1.4.0 (build 10400)", "Launching silent installer and restarting tesvo...", "#fbbf24", pkgRelease,
       "Fixes <b>bold</b> & more", true, 100, "10.00 MB / 10.00 MB (100%)", false, false, false},
      {stateOf(UpdatePhase::Relaunching, true, 10 * kMiB, 0), "RELAUNCHING", "#fbbf24", "Latest: v1.4.0 (build 10400)",
       "Launching silent installer and restarting tesvo...", "#fbbf24", pkgRelease, "Fixes <b>bold</b> & more", true,
       100, "10.00 MB downloaded (100%)", false, false, false},
      {stateOf(UpdatePhase::Error, true), "ERROR", "#f87171", "Latest: v1.4.0 (build 10400)",
       "Update check or download failed.", "#f87171", pkgRelease, "Fixes <b>bold</b> & more", false, 0, "", true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badge);
    dialog.applyState(c.state);
    QLabel* badge = find(dialog, "lblUpdatePhaseBadge");
    EXPECT_EQ(s(badge->text()), c.badge);
    // The badge style holds more than the colour, so only that piece is searched for. The status
    // line further down is compared as a whole.
    EXPECT_TRUE(badge->styleSheet().contains(QStringLiteral("color: %1;").arg(QLatin1String(c.badgeColour))));
    EXPECT_EQ(s(find(dialog, "lblUpdateLatestVer")->text()), c.latest);
    QLabel* status = find(dialog, "lblUpdateStatusMsg");
    EXPECT_EQ(s(status->text()), c.status);
    EXPECT_EQ(s(status->styleSheet()),
              std::string("color: ") + c.statusColour + "; font-size: 12px; font-weight: 600;");
    EXPECT_EQ(s(find(dialog, "lblUpdatePkgDetails")->text()), c.package);
    // The plain text must equal the notes character for character, so tags such as <b> have to
    // appear as typed instead of turning text bold.
    EXPECT_EQ(s(find<QPlainTextEdit>(dialog, "txtUpdateReleaseNotes")->toPlainText()), c.notes);
    auto* bar = find<QProgressBar>(dialog, "prgUpdateDialogDownload");
    // isVisible() would be false for everything in a dialog that is not shown. isVisibleTo()
    // answers whether the widget would appear if the dialog did.
    EXPECT_EQ(bar->isVisibleTo(&dialog), c.progress);
    EXPECT_EQ(progressLabel(dialog)->isVisibleTo(&dialog), c.progress);
    if (c.progress) {
      EXPECT_EQ(bar->value(), c.bar);
      EXPECT_EQ(s(progressLabel(dialog)->text()), c.progressText);
    }
    EXPECT_EQ(find<QPushButton>(dialog, "btnDialogCheckUpdates")->isEnabled(), c.check);
    auto* install = find<QPushButton>(dialog, "btnDialogInstallUpdate");
    EXPECT_EQ(install->isVisibleTo(&dialog), c.install);
    EXPECT_EQ(install->isEnabled(), c.install);
    EXPECT_EQ(find<QPushButton>(dialog, "btnDialogCancelUpdate")->isVisibleTo(&dialog), c.cancel);
    // Closing stays possible in every phase, even where the other three buttons are off.
    EXPECT_TRUE(find<QPushButton>(dialog, "btnDialogCloseUpdate")->isVisibleTo(&dialog));
  }
  // Outside these phases the bar keeps its last values, hidden; an unknown
  // phase renders as Idle.
  dialog.applyState(stateOf(UpdatePhase::Downloading, true, 3 * kMiB, 10 * kMiB));
  // A number without a named phase, to reach the fallback of the code that chooses texts by phase.
  UpdateState odd = stateOf(static_cast<UpdatePhase>(42), false);
  dialog.applyState(odd);
  EXPECT_EQ(s(find(dialog, "lblUpdatePhaseBadge")->text()), "IDLE");
  EXPECT_EQ(find<QProgressBar>(dialog, "prgUpdateDialogDownload")->value(), 30);
  EXPECT_FALSE(find<QProgressBar>(dialog, "prgUpdateDialogDownload")->isVisibleTo(&dialog));
  EXPECT_EQ(s(progressLabel(dialog)->text()), "3.00 MB / 10.00 MB (30%)");
}

TEST_F(UpdateDialogTest, FixedLayoutTextsAndNames) {
  EdaBridgeSettings settings;
  // Here the dialog gets no state at all, where the previous test passes an idle one; it has to
  // build its widgets from the settings alone.
  TesvoSelfUpdateDialog dialog(nullptr, settings, nullptr, {}, nullptr);
  EXPECT_EQ(s(dialog.objectName()), "tesvoSelfUpdateDialog");
  EXPECT_EQ(s(dialog.windowTitle()), "tesvo — Software Update");
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.minimumSize(), QSize(520, 420));
  EXPECT_EQ(dialog.size(), QSize(540, 450));
  bool installed = false;
  // The label with the installed version is looked for by its text among all labels, so its place
  // in the layout may change freely.
  for (QLabel* label : dialog.findChildren<QLabel*>())
    installed |= label->text() == QStringLiteral("Installed: v1.3.3");
  EXPECT_TRUE(installed);
  // Qt reads a single ampersand in a button text as the mark of a shortcut. text() returns the raw
  // string, so the doubled form is expected, which is drawn as one "&".
  EXPECT_EQ(s(find<QPushButton>(dialog, "btnDialogInstallUpdate")->text()), "Download && Install Update");
  EXPECT_EQ(s(find<QPushButton>(dialog, "btnDialogCancelUpdate")->text()), "Cancel Download");
  EXPECT_EQ(s(find<QPushButton>(dialog, "btnDialogCloseUpdate")->text()), "Close");
  EXPECT_TRUE(find<QPlainTextEdit>(dialog, "txtUpdateReleaseNotes")->isReadOnly());
}

// Sizes or counts below 0 are unknown: "--", never "-0.00".
TEST(UpdateView, UnknownSizesShowAsDashes) {
  // Zero is a known size and keeps its digits. One byte is far below a hundredth of a MB and
  // rounds to "0.00", while 5 * 1048576 / 2 = 2621440 bytes give "2.50".
  struct Case {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {{-1, "--"}, {-5, "--"}, {0, "0.00"}, {1, "0.00"}, {kMiB, "1.00"}, {5 * kMiB / 2, "2.50"}};
  for (const Case& c : sizes) EXPECT_EQ(s(megabytesText(c.bytes)), c.text) << c.bytes;

  UpdateManifest m = release();
  // An unknown size replaces the number only; the unit and the rest of the line stay, because the
  // package URL is known.
  m.sizeBytes = -1;
  UpdateState st = stateOf(UpdatePhase::UpdateAvailable, false);
  st.manifest = m;
  EXPECT_EQ(s(updateDialogView(st, "1.3.3").packageText),
            "Size: -- MB  \u00b7  SHA-256: 0123456789abcdef...  \u00b7  Mode: installer --silent");
  // The pairs cover each side being unknown. A total of -1 or 0 selects the wording without a
  // total and counts as 0%. An unknown received amount against a known total also gives 0%.
  struct Progress {
    std::int64_t received, total;
    const char* text;
    int value;
  } downloads[] = {
      {kMiB, -1, "1.00 MB downloaded (0%)", 0},
      {-1, -1, "-- MB downloaded (0%)", 0},
      {kMiB, 0, "1.00 MB downloaded (0%)", 0},
      {-1, 10 * kMiB, "-- MB / 10.00 MB (0%)", 0},
      {11 * kMiB, 10 * kMiB, "11.00 MB / 10.00 MB (100%)", 100},
  };
  // In the last pair 11 of 10 MB have arrived: the text reports the real amount, while the
  // percentage and the bar stop at 100.
  for (const Progress& p : downloads) {
    const UpdateDialogView view =
        updateDialogView(stateOf(UpdatePhase::Downloading, true, p.received, p.total), "1.3.3");
    EXPECT_EQ(s(view.progressText), p.text);
    EXPECT_EQ(view.progressValue, p.value);
  }
}

TEST(UpdateView, PackageLineVariants) {
  // The placeholder needs both an empty URL and an unknown size, as in the first row; a known size
  // alone brings the full line. Empty installer arguments leave the space after the mode in place.
  // The dots depend on length: 16 digits get them although nothing is cut off, 15 digits are shown
  // as they are.
  struct Case {
    std::string url;
    std::int64_t size;
    std::string sha;
    InstallType type;
    std::string args;
    std::string text;
  } cases[] = {
      {"", -1, "abc", InstallType::Installer, "", "Package: tesvo-setup.exe  \u00b7  Mode: installer (--silent)"},
      {"", 2 * kMiB, "abc", InstallType::BinaryCopy, "", "Size: 2.00 MB  \u00b7  SHA-256: abc  \u00b7  Mode: binary "},
      {"https://x/p", 0, "", InstallType::Installer, "/S",
       "Size: 0.00 MB  \u00b7  SHA-256: --  \u00b7  Mode: installer /S"},
      {"https://x/p", -1, "0123456789abcdef", InstallType::Installer, "",
       "Size: -- MB  \u00b7  SHA-256: 0123456789abcdef...  \u00b7  Mode: installer "},
      {"https://x/p", -1, "0123456789abcde", InstallType::Installer, "",
       "Size: -- MB  \u00b7  SHA-256: 0123456789abcde  \u00b7  Mode: installer "},
  };
  // The phase stays at its default here, so the differences between the lines come from the
  // manifest alone.
  for (const Case& c : cases) {
    UpdateState st;
    st.manifest.packageUrl = c.url;
    st.manifest.sizeBytes = c.size;
    st.manifest.sha256 = c.sha;
    st.manifest.installType = c.type;
    st.manifest.installerArgs = c.args;
    EXPECT_EQ(s(updateDialogView(st, "1.3.3").packageText), c.text);
  }
}

TEST(UpdateView, PercentStaysWithinItsRange) {
  // With the largest 64-bit value, received * 100 would overflow. Floating point would fail too:
  // as doubles, big - 1 and big are the same number, so the quotient would be 1 and the result 100
  // instead of 99.
  constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // Results are cut off, not rounded: 999 of 1000 is 99.9% and gives 99, so 100 appears only once
  // everything has arrived. Negative amounts and totals of 0 or less give 0, and more than the
  // total gives 100.
  struct Case {
    std::int64_t received, total;
    int percent;
  } cases[] = {{5, 10, 50},   {0, 10, 0},      {-3, 10, 0},        {10, 0, 0},     {10, -1, 0},
               {20, 10, 100}, {999, 1000, 99}, {big - 1, big, 99}, {big, big, 100}};
  for (const Case& c : cases) EXPECT_EQ(updatePercent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

// "&" in a release name shows as itself on the buttons, never as a shortcut.
TEST(UpdateView, AmpersandsOnButtonsAreDoubled) {
  UpdateState st = stateOf(UpdatePhase::UpdateAvailable, true);
  st.manifest.versionName = "1.4.0 R&D";
  const UpdateDialogView dialog = updateDialogView(st, "1.3.3");
  EXPECT_EQ(s(dialog.installText), "Download && Install v1.4.0 R&&D");
  // mnemonic() finds the key behind a lone ampersand. An empty result shows that the one in the
  // fixed wording and the one from the version are both doubled.
  EXPECT_TRUE(QKeySequence::mnemonic(dialog.installText).isEmpty());
  // Without a version name the button falls back to a general wording instead of ending in a bare
  // "v".
  st.manifest.versionName.clear();
  EXPECT_EQ(s(updateDialogView(st, "1.3.3").installText), "Download && Install Update");

  st.manifest.versionName = "1.4.0 R&D";
  // The header is a button and needs the doubling as well; the tray text made from the same state
  // must not have it.
  const UpdateWindowView window = updateWindowView(st, false, "1.3.3");
  EXPECT_EQ(s(window.headerText), "⬆ Update v1.4.0 R&&D");
  EXPECT_TRUE(QKeySequence::mnemonic(window.headerText).isEmpty());
  EXPECT_EQ(s(window.trayText), "⬆ Update Available (v1.4.0 R&D)...");  // the menu doubles it itself
}

// The header button, the tray entry, the banner and the status line of the
// tray window, for each phase after an automatic check and after a user check.
TEST(UpdateView, WindowTextsOverEveryPhase) {
  // Each row gives a state, who started the check, and the expected result. After an automatic
  // check, Checking, UpToDate and Error leave banner and status line alone, whereas a release
  // found is announced in the banner either way. The status line changes only in rows with a user
  // check.
  struct Case {
    UpdateState state;
    bool user;
    const char* header;
    const char* headerColour;  // a piece of the style; "" for the neutral style
    bool announced;            // tray entry names the release
    // Hidden keeps the banner away, UnlessDismissed respects that the user has closed it, and
    // Always shows it regardless. The last is expected from Downloading to Relaunching, where the
    // banner also has no dismiss button.
    BannerShow show;
    // False means that the banner's widgets keep their contents; the five banner fields below are
    // then fillers and are not compared.
    bool changes;
    const char* banner;
    const char* action;
    bool dismiss;
    bool bar;
    // -1 is expected where a phase has no progress to report. Installing and Relaunching carry 100
    // although their bar is hidden.
    int barValue;
    const char* status;  // "" when the status line stays as it is
    const char* statusColour;
  } cases[] = {
      {stateOf(UpdatePhase::Idle, false), true, "Check for Updates", "", false, BannerShow::Hidden, false, "", "",
       false, false, -1, "", ""},
      {stateOf(UpdatePhase::Checking, false), false, "Checking...", "#38bdf8", false, BannerShow::Hidden, false, "", "",
       false, false, -1, "", ""},
      {stateOf(UpdatePhase::Checking, false), true, "Checking...", "#38bdf8", false, BannerShow::UnlessDismissed, true,
       "Checking for tesvo updates...", "", true, false, -1, "Checking for app updates...", "#38bdf8"},
      {stateOf(UpdatePhase::UpToDate, false), false, "Check for Updates", "", false, BannerShow::Hidden, false, "", "",
       false, false, -1, "", ""},
      {stateOf(UpdatePhase::UpToDate, false), true, "Check for Updates", "", false, BannerShow::UnlessDismissed, true,
       "✓  tesvo v1.3.3 is up to date.", "Details...", true, false, -1, "tesvo v1.3.3 is up to date", "#10b981"},
      {stateOf(UpdatePhase::UpdateAvailable, true), false, "⬆ Update v1.4.0", "#00f2fe", true,
       BannerShow::UnlessDismissed, true, "⬆  tesvo v1.4.0 is available (installed: v1.3.3)", "Update Now", true, false,
       -1, "", ""},
      {stateOf(UpdatePhase::UpdateAvailable, true), true, "⬆ Update v1.4.0", "#00f2fe", true,
       BannerShow::UnlessDismissed, true, "⬆  tesvo v1.4.0 is available (installed: v1.3.3)", "Update Now", true, false,
       -1, "Update v1.4.0 available", "#00f2fe"},
      {stateOf(UpdatePhase::Downloading, true, 5 * kMiB, 10 * kMiB), false, "Downloading 50%", "#38bdf8", false,
       BannerShow::Always, true, "Downloading tesvo v1.4.0 update (50%)...", "Details...", false, true, 50, "", ""},
      {stateOf(UpdatePhase::Downloading, true, 5 * kMiB, -1), true, "Downloading 0%", "#38bdf8", false,
       BannerShow::Always, true, "Downloading tesvo v1.4.0 update (0%)...", "Details...", false, true, 0, "", ""},
      {stateOf(UpdatePhase::ReadyToInstall, true), false, "⬆ Update v1.4.0", "#00f2fe", true, BannerShow::Always, true,
       "Ready to install tesvo v1.4.0", "Details...", false, true, 100, "", ""},
      {stateOf(UpdatePhase::Installing, true), false, "Installing...", "#fbbf24", false, BannerShow::Always, true,
       "Ready to install tesvo v1.4.0", "Details...", false, false, 100, "", ""},
      {stateOf(UpdatePhase::Relaunching, true), true, "Installing...", "#fbbf24", false, BannerShow::Always, true,
       "Ready to install tesvo v1.4.0", "Details...", false, false, 100, "", ""},
      {stateOf(UpdatePhase::Error, false), false, "Check for Updates", "", false, BannerShow::Hidden, false, "", "",
       false, false, -1, "", ""},
      {stateOf(UpdatePhase::Error, false), true, "Check for Updates", "", false, BannerShow::UnlessDismissed, true,
       "⚠  Update check failed: ", "Details...", true, false, -1, "Update check failed: ", "#f87171"},
  };
  for (const Case& c : cases) {
    // Names the phase and the kind of check in a failure message, since several phases occur twice
    // in the table.
    SCOPED_TRACE(std::string(selfupdate::updatePhaseBadge(c.state.phase)) + (c.user ? " (user)" : " (auto)"));
    const UpdateWindowView v = updateWindowView(c.state, c.user, "1.3.3");
    EXPECT_EQ(s(v.headerText), c.header);
    // Looks at the first character, so an empty literal selects the comparison with the complete
    // neutral style. For other rows a matching colour is enough.
    if (*c.headerColour == '\0') {
      EXPECT_EQ(v.headerStyle, neutralUpdateButtonStyle());
    } else {
      EXPECT_TRUE(v.headerStyle.contains(QStringLiteral("color: %1;").arg(QLatin1String(c.headerColour))));
    }
    // The release is named while it waits for the user, in UpdateAvailable and ReadyToInstall.
    // During a download or installation the entry returns to its general text.
    EXPECT_EQ(s(v.trayText), c.announced ? "⬆ Update Available (v1.4.0)..." : "Check for Updates...");
    EXPECT_EQ(v.banner.show, c.show);
    EXPECT_EQ(v.banner.changesWidgets, c.changes);
    if (c.changes) {
      EXPECT_EQ(s(v.banner.text), c.banner);
      EXPECT_EQ(s(v.banner.actionText), c.action);
      EXPECT_EQ(v.banner.dismissVisible, c.dismiss);
      EXPECT_EQ(v.banner.progressVisible, c.bar);
      EXPECT_EQ(v.banner.progressValue, c.barValue);
    }
    // The flag has to match in both directions: a row without a status text also checks that the
    // line is left untouched.
    EXPECT_EQ(v.statusChanges, *c.status != '\0');
    if (v.statusChanges) {
      EXPECT_EQ(s(v.statusText), c.status);
      EXPECT_EQ(s(v.statusStyle), std::string("color: ") + c.statusColour + "; font-size: 11px;");
    }
  }
  // Messages and names are filled in once: a "%1" in them stays as it is.
  UpdateState error = stateOf(UpdatePhase::Error, false);
  // QString::arg() calls in a chain would also replace markers brought in by an earlier value. The
  // message has markers of its own to show that it is not scanned again.
  error.message = "HTTP 500 %1 %2";
  EXPECT_EQ(s(updateWindowView(error, true, "1.3.3").banner.text), "⚠  Update check failed: HTTP 500 %1 %2");
  UpdateState odd = stateOf(UpdatePhase::UpdateAvailable, true);
  // With chained calls, a version named "%2" would be overwritten by the next value, and the
  // banner would read "v1.3.3 is available (installed: v1.3.3)". Filling in both values in one
  // step keeps the name.
  odd.manifest.versionName = "%2";
  EXPECT_EQ(s(updateWindowView(odd, false, "1.3.3").banner.text), "⬆  tesvo v%2 is available (installed: v1.3.3)");
  EXPECT_EQ(s(updateBalloonTitle()), "tesvo Update Available");
  EXPECT_EQ(s(updateBalloonText("1.4.0")), "tesvo v1.4.0 is available to download and install.");
}

}  // namespace
}  // namespace tesvo
