#pragma once

// The tray window: the program's one main window in GUI mode. A dialog that
// starts hidden and is reached through a notification-area icon, with the
// quota cards of the tesvo server (tab "AI Quotas") and the bridge status,
// call telemetry and settings (tab "EDA/CAD"). Everything runs on the GUI
// thread, driven by timers: the bridge status every 2 s, the quotas every
// 30 s and the update check (every 15 minutes to 7 days).
//
// Where the desktop has no notification area, the window is the only way to
// reach the program: it is then shown at start, and closing it (or Escape)
// ends the event loop.
//
// One class, defined in one file per part: tray_window.cpp (construction,
// layout, tray icon, lifecycle), tray_quota_cards.cpp, tray_telemetry_panel.cpp,
// tray_settings_form.cpp, tray_plugin_dialogs.cpp and
// tray_update_integration.cpp; their shared styles and widget builders are in
// tray_widgets.h.

#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "bridge/stats/call_stats.h"
#include "selfupdate/controller.h"
#include "selfupdate/update_state.h"
#include "status_client/quota_status.h"
#include "ui/tray_view.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QFrame;
class QGridLayout;
class QIcon;
class QLabel;
class QLayout;
class QLineEdit;
class QMenu;
class QPixmap;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QColor;

namespace tesvo {

class EdaRpcServer;
class TesvoSelfUpdateDialog;

// Empties a layout: deletes every widget it holds and clears and deletes its
// nested layouts, depth first.
void clearLayout(QLayout* layout);

// The program's logo, size × size pixels, with an optional status badge.
QPixmap paintAppIcon(int size, bool badge, const QColor& badgeColour);
// The window icon: "tesvo.ico" beside the executable when present, plus the
// painted logo at the usual sizes.
QIcon loadAppIcon();
// The tray icon for the given state (badge colour from trayBadgeColour).
QIcon makeStatusIcon(bool quotaOk, bool anyBridgeLive);

// A tool tip that shows outside text exactly as typed: HTML-escaped, line
// breaks kept.
QString plainTextToolTip(const QString& text);

// "&" written so that menus, buttons and tabs show it rather than making a
// shortcut.
QString escapeMnemonic(const QString& text);

// Kind of a message box of the window (each has the single button OK).
enum class MessageKind { Information, Warning, Critical };

// The window's modal dialogs. Defaults are the Qt dialogs; tests answer them
// instead so that nothing waits for a user.
struct TrayDialogHooks {
  std::function<void(QWidget* parent, MessageKind kind, const QString& title, const QString& text)> message;
  // A folder picker; empty when cancelled.
  std::function<QString(QWidget* parent, const QString& title, const QString& startFolder)> pickFolder;
  // A save-file dialog; empty when cancelled.
  std::function<QString(QWidget* parent, const QString& title, const QString& proposedPath, const QString& filter)>
      pickSaveFile;
  // The tray balloon (information icon, 5 s), asked for only while the tray
  // icon is visible.
  std::function<void(const QString& title, const QString& text)> balloon;
};

class EdaTrayWindow : public QDialog {
 public:
  // Builds the window, the tray icon and its menu, pushes the settings to the
  // server, starts the timers, runs one bridge refresh and starts one quota
  // fetch.
  EdaTrayWindow(EdaRpcServer* server, const EdaBridgeSettings& settings, const std::string& configPath,
                QWidget* parent = nullptr);
  ~EdaTrayWindow() override;
  EdaTrayWindow(const EdaTrayWindow&) = delete;
  EdaTrayWindow& operator=(const EdaTrayWindow&) = delete;

  void showAiQuotasTab();
  void showEdaCadTab();
  void quitFromTray();

  // True only while a notification area exists and the icon shows in it.
  bool hasTrayIcon() const;

  const EdaBridgeSettings& settings() const { return settings_; }
  const std::string& settingsPath() const { return configPath_; }
  const QuotaStatus& quotaStatus() const { return quotaStatus_; }
  // Quota fetches whose result reached the cards so far.
  std::uint64_t quotaResultsApplied() const { return quotaResultsApplied_; }
  bool quotaFetchRunning() const { return quotaFetch_.running; }
  bool isQuitting() const { return quitting_; }
  QSystemTrayIcon* trayIcon() const { return trayIcon_; }
  QMenu* trayMenu() const { return trayMenu_; }

  // Clocks, replaceable for tests: the steady clock in whole seconds (reset
  // countdowns) and the Unix time in seconds (telemetry "ago" texts).
  void setClocks(std::function<std::int64_t()> steadySeconds, std::function<std::int64_t()> unixSeconds);
  // Where the plugins are deployed from (platform::userDataDir by default);
  // replaceable for tests, since the real lookup always finds a home folder.
  void setUserDataDirLookup(std::function<std::string()> lookup) { userDataDir_ = std::move(lookup); }

  // ---- operations, run by timers, buttons and the tray menu ----
  void refreshBridgeStatus();
  // Starts a fetch on a worker thread; its result reaches the cards through
  // the event loop. While one runs, a request for the same server is served
  // by it, and a forced refresh or a changed server is fetched next.
  void refreshQuotaStatus(bool forceRefresh);
  void renderQuotaStatus(const QuotaStatus& status);
  void tickResetCountdowns();
  void toggleModelList();
  void renderBridgeTelemetry(const BridgeStatsSnapshot& snapshot, bool force);
  void refreshRelativeTimes();
  void toggleRecentCalls();
  void resetTelemetry();
  void openWebDashboard();
  // Settings form: the widgets into the record, and the "Apply & Save
  // Settings" button (server, launch at login, gateway link, file, refresh).
  void collectSettingsFromWidgets();
  void applyAndSaveSettings();
  // Launch at login for the running executable; 0 or an errno value.
  int setLaunchAtLogin(bool enabled);
  // Deploys the KiCad and FreeCAD plugins into the user's application-data
  // folder (asking for a folder when one cannot be found), writes the EasyEDA
  // Pro extension archive beside the settings file and reports the outcome.
  void deployCompanionPlugins();
  // Saves the EasyEDA Pro extension archive to a file the user picks.
  void exportEasyEdaExtension();

  TrayDialogHooks& dialogHooks() { return dialogs_; }

  // ---- self-update ----
  // Replaces the update controller (the previous one is stopped and
  // destroyed, and nothing it still reports is shown) and binds the new one
  // to this window; its current state is shown at once.
  void setSelfUpdateController(std::unique_ptr<selfupdate::SelfUpdateController> controller);
  // Shows a state of the controller; GUI thread only.
  void onUpdateStateChanged(const selfupdate::UpdateState& state);
  // Shows the update dialog (created on first use), starting a check when
  // asked and nothing is under way.
  void openSelfUpdateDialog(bool startCheck);
  // The two automatic checks: the first one after start and the periodic one.
  void runFirstUpdateCheck();
  void runPeriodicUpdateCheck();
  const selfupdate::UpdateState& updateState() const { return updateState_; }
  TesvoSelfUpdateDialog* updateDialog() const { return updateDialog_; }
  QTimer* updateCheckTimer() const { return updateCheckTimer_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape: the same rule as closing, so it never leaves the program without
  // a window and without an icon.
  void reject() override;

 private:
  struct ResetCountdown {
    QLabel* label = nullptr;
    double remainingPercent = 0;
    std::int64_t resetSeconds = 0;
    std::string description;
    bool useDescription = false;
  };
  struct UsagePanel {
    QLabel* countLabel = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* detailLabel = nullptr;
  };
  struct RelativeTimeLabel {
    QLabel* label = nullptr;
    std::int64_t epoch = 0;
  };

  // tray_window.cpp: construction, layout, tray icon and menu, showing and
  // closing, the bridge status lines.
  void buildUi();
  QWidget* buildEdaTab();
  void createTrayIcon();
  void showTab(int index);
  // Hides (tray) or ends the program (no tray); false when the caller must
  // let the dialog close normally.
  bool closeToTrayOrQuit();
  QFrame* makeCard(const QString& name, const QString& title, int spacing, QVBoxLayout*& layout);
  void setTrayActionText(QAction* action, const QString& text);

  // tray_quota_cards.cpp: the "AI Quotas" tab.
  QWidget* buildQuotaTab();
  void startQuotaFetch(bool forceRefresh);
  void finishQuotaFetch(const QuotaStatus& status, const std::string& host, int port);
  void addQuotaGroupCard(const QuotaGroup& group);
  void addModelRow(const ModelQuota& model);
  void addClaudeAccountCard(const ClaudeAccountUsage& account);
  QFrame* makeTokenWindowCard(QWidget* parent, const QString& caption, std::int64_t tokens, double costUsd);

  // tray_telemetry_panel.cpp: the call telemetry card.
  QFrame* buildTelemetryCard();
  QFrame* makeKpiTile(QWidget* parent, const QString& caption, QLabel*& value, QLabel*& detail);
  QFrame* makeUsagePanel(QWidget* parent, const QString& title, const QString& accent, UsagePanel& panel);
  QLabel* makeComponentBadge(const std::string& component, QWidget* parent, bool compact);
  void updateUsagePanel(const BridgeStatsSnapshot& snapshot, const std::string& component, UsagePanel& panel);
  BridgeStatsSnapshot mergedSnapshot() const;
  void addFunctionRow(const FunctionStat& stat, std::uint64_t peak, std::int64_t now);
  void addRecentRow(const RecentCall& call, std::int64_t now);

  // tray_settings_form.cpp: the option toggles and connection fields.
  QFrame* buildTogglesCard();
  QFrame* buildConnectionCard();
  void loadSettingsIntoWidgets();
  void applyRuntimeSettings();
  void autosaveSettings();

  // tray_update_integration.cpp: the update banner and checks.
  QFrame* buildUpdateBanner();
  void initSelfUpdate();
  // Interval and running state of the periodic update check from the settings.
  void configureUpdateCheckTimer();
  // The user's check from the dialog: whatever the phase.
  void startUserUpdateCheck();

  EdaRpcServer* server_;
  EdaBridgeSettings settings_;
  std::string configPath_;
  QuotaStatus quotaStatus_;
  bool quitting_ = false;
  bool syncingWidgets_ = false;
  QTabWidget* tabs_ = nullptr;

  TrayDialogHooks dialogs_;
  std::function<std::int64_t()> steadySeconds_;
  std::function<std::int64_t()> unixSeconds_;
  std::function<std::string()> userDataDir_;

  // Quota cards.
  std::int64_t quotaFetchedAt_ = 0;
  // The quota fetch in progress: at most one, on its own thread.
  struct QuotaFetch {
    std::thread worker;
    bool running = false;
    std::string host;  // the server it asks
    int port = 0;
    bool pending = false;  // another fetch is due when this one ends
    bool pendingRefresh = false;
  } quotaFetch_;
  std::atomic<bool> quotaFetchCancel_{false};  // set once, when the window goes
  std::uint64_t quotaResultsApplied_ = 0;
  bool agModelListExpanded_ = false;
  std::vector<ResetCountdown> resetCountdowns_;
  QLabel* connectionPill_ = nullptr;
  QLabel* agDot_ = nullptr;
  QLabel* agStatusPill_ = nullptr;
  QLabel* agPlanPill_ = nullptr;
  QLabel* agCreditsValue_ = nullptr;
  QLabel* agCreditsPill_ = nullptr;
  QLabel* agBalanceValue_ = nullptr;
  QLabel* agBalancePill_ = nullptr;
  QWidget* agModelGroups_ = nullptr;
  QVBoxLayout* agModelGroupsLayout_ = nullptr;
  QPushButton* agModelToggle_ = nullptr;
  QWidget* agModelList_ = nullptr;
  QVBoxLayout* agModelListLayout_ = nullptr;
  QLabel* cursorStatusPill_ = nullptr;
  QLabel* cursorTotalSpendValue_ = nullptr;
  QProgressBar* cursorRequestsBar_ = nullptr;
  QLabel* cursorCycleResetValue_ = nullptr;
  QLabel* claudeStatusPill_ = nullptr;
  QWidget* claudeAccounts_ = nullptr;
  QVBoxLayout* claudeAccountsLayout_ = nullptr;
  QLabel* lastUpdatedLabel_ = nullptr;
  QPushButton* refreshQuotasButton_ = nullptr;
  QPushButton* dashboardButton_ = nullptr;

  // Telemetry panel.
  std::vector<RelativeTimeLabel> relativeTimeLabels_;
  std::int64_t telemetrySince_ = 0;
  TelemetrySignature telemetrySignature_;
  bool recentCallsExpanded_ = true;

  // Bridge status lines.
  QLabel* rpcStatusLabel_ = nullptr;
  QLabel* gatewayStatusLabel_ = nullptr;
  QLabel* easyEdaStatusLabel_ = nullptr;
  QLabel* kicadStatusLabel_ = nullptr;
  QLabel* freecadStatusLabel_ = nullptr;
  QLabel* acceleratorStatusLabel_ = nullptr;

  QLabel* telemetryStatePill_ = nullptr;
  QPushButton* telemetryResetButton_ = nullptr;
  QLabel* totalCallsValue_ = nullptr;
  QLabel* totalCallsDetail_ = nullptr;
  QLabel* successRateValue_ = nullptr;
  QLabel* successRateDetail_ = nullptr;
  QLabel* latencyValue_ = nullptr;
  QLabel* latencyDetail_ = nullptr;
  QLabel* topFunctionValue_ = nullptr;
  QLabel* topFunctionDetail_ = nullptr;
  UsagePanel easyEdaUsage_;
  UsagePanel kicadUsage_;
  UsagePanel freecadUsage_;
  UsagePanel acceleratorUsage_;
  QLabel* breakdownCaption_ = nullptr;
  QWidget* breakdownList_ = nullptr;
  QVBoxLayout* breakdownListLayout_ = nullptr;
  QPushButton* recentCallsToggle_ = nullptr;
  QWidget* recentCallsList_ = nullptr;
  QVBoxLayout* recentCallsListLayout_ = nullptr;

  // Settings form.
  QCheckBox* enableEasyEdaCheck_ = nullptr;
  QCheckBox* enableKiCadCheck_ = nullptr;
  QCheckBox* enableFreeCadCheck_ = nullptr;
  QCheckBox* autoDeployCheck_ = nullptr;
  QCheckBox* startMinimizedCheck_ = nullptr;
  QCheckBox* launchAtLoginCheck_ = nullptr;
  QCheckBox* autoCheckUpdatesCheck_ = nullptr;
  QPushButton* settingsCheckUpdatesButton_ = nullptr;
  QLineEdit* hostEdit_ = nullptr;
  QSpinBox* webPortSpin_ = nullptr;
  QSpinBox* gatewayPortSpin_ = nullptr;
  QLineEdit* authSecretEdit_ = nullptr;
  QLabel* configStatusLabel_ = nullptr;
  QPushButton* checkUpdatesButton_ = nullptr;

  // Update banner (filled by the self-update integration).
  QFrame* updateBanner_ = nullptr;
  QLabel* updateBannerText_ = nullptr;
  QProgressBar* updateBannerProgress_ = nullptr;
  QPushButton* updateBannerAction_ = nullptr;
  QPushButton* updateBannerDismiss_ = nullptr;
  bool updateBannerDismissed_ = false;

  // Self-update.
  TesvoSelfUpdateDialog* updateDialog_ = nullptr;
  std::unique_ptr<selfupdate::SelfUpdateController> updateController_;
  selfupdate::UpdateState updateState_;
  QTimer* updateCheckTimer_ = nullptr;
  bool updateUserInitiated_ = false;
  std::int64_t lastNotifiedVersionCode_ = 0;
  // Counts controllers bound so far: a report queued by a replaced
  // controller carries an older number and is dropped.
  std::uint64_t updateControllerGeneration_ = 0;

  // Tray.
  QSystemTrayIcon* trayIcon_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* trayAntigravityAction_ = nullptr;
  QAction* trayCursorAction_ = nullptr;
  QAction* trayClaudeAction_ = nullptr;
  QAction* trayBridgesAction_ = nullptr;
  QAction* trayEasyEdaAction_ = nullptr;
  QAction* trayKiCadAction_ = nullptr;
  QAction* trayFreeCadAction_ = nullptr;
  QAction* trayCheckUpdatesAction_ = nullptr;
  QAction* trayDeployAction_ = nullptr;
  QAction* trayExportAction_ = nullptr;
  QString trayBadge_;  // colour of the icon last set, so an unchanged state costs nothing

  QTimer* bridgeRefreshTimer_ = nullptr;
  QTimer* quotaRefreshTimer_ = nullptr;
};

}  // namespace tesvo
