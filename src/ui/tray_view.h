#pragma once

// What the tray window shows, worked out from plain records: the bridge status
// lines, the tray badge, the quota card texts and colours and the telemetry
// texts. Pure functions, so the rules are tested without widgets.

#include <QString>

#include <cstdint>
#include <string>

#include "bridge/stats/call_stats.h"
#include "solvers/kernels/accelerator.h"
#include "status_client/quota_status.h"

namespace tesvo {

// ---- bridge status ----------------------------------------------------------

enum class LineStyle { Green, Blue, Amber, Grey, Red };

// The complete style sheet of a status line.
QString lineStyleSheet(LineStyle style);

struct StatusLine {
  QString text;
  LineStyle style = LineStyle::Grey;
  QString toolTip;
};

// "○  %1: DISABLED", "●  %1: LIVE GUI CONNECTED" or "◐  %1: READY (Standby / CLI)".
QString formatBridgeStatusLine(const QString& bridgeName, bool enabled, bool live);
StatusLine bridgeStatusLine(const QString& bridgeName, bool enabled, bool live);
StatusLine rpcStatusLine(bool running, int rpcPort, int pluginPort);
StatusLine gatewayStatusLine(bool connected, const std::string& host, int port);
StatusLine acceleratorStatusLine(const AcceleratorStatus& status);

// "Live", "Ready" or "Off", the words of the tray menu's bridges line.
QString trayBridgeWord(bool enabled, bool live);
QString trayBridgesLine(const QString& easyEda, const QString& kicad, const QString& freecad, std::uint64_t totalCalls);

// Whether the process entry shows the window at start: unless the settings
// ask to start in the tray and the command line did not ask for the window,
// and always when there is no notification area to start in.
bool showWindowAtStart(bool startMinimizedToTray, bool windowRequested, bool trayAvailable);

// What closing the window (its close button, Escape) does. While its icon
// shows in a notification area the window hides there; with no icon to come
// back through, closing it ends the program as "Quit tesvo" does; once the
// program is quitting, the window closes for real.
enum class CloseAction { HideToTray, Quit, Close };
CloseAction closeAction(bool quitting, bool trayIconShown);

// Badge colour of the tray icon: amber unless the quotas are good, then green
// with a live plugin, else cyan.
QString trayBadgeColour(bool quotaGood, bool anyBridgeLive);

// ---- text helpers -----------------------------------------------------------

// text unchanged when it has at most limit characters (UTF-16 units, never
// bytes), else its first keep characters and "…". A surrogate pair is never
// split.
QString cutWithEllipsis(const QString& text, int keep, int limit);

// The part after the last "/" or "\"; the whole text when that part is empty.
QString fileNamePart(const QString& path);

// ---- quota cards ------------------------------------------------------------

struct ModelNameParts {
  QString name;
  QString variant;
};

// "Gemini 3 Pro (High)" → {"Gemini 3 Pro", "High"}; "(x)" stays whole.
ModelNameParts splitModelName(const QString& modelName);

struct Badge {
  QString text;
  QString style;
};

// "Claude", "Gemini", "GPT" or "AI" by the model name (case ignored).
Badge providerBadge(const QString& modelName);

// Colours by remaining percent: buckets turn red at 20 and amber at 50
// inclusive, models below those values.
QString bucketColour(double remainingPercent);
QString modelBarGradient(double remainingPercent);
QString modelTextColour(double remainingPercent);

// "WEEKLY", "5-HOUR", "LIMIT" or the window upper-cased.
QString windowTag(const std::string& window);

struct CreditTexts {
  QString creditsValue;
  bool creditsHighlighted = false;  // cyan value when credits are reported
  QString creditsPill;
  QString balanceValue;
  QString balancePill;
};
CreditTexts antigravityCreditTexts(const AntigravityQuota& quota);

struct CursorRequests {
  int barValue = 0;
  double usage = 0.0;  // for the bar style and colour
  QString counter;
  QString percent;
  QString percentColour;
};
CursorRequests cursorRequests(const CursorUsage& usage);

struct ClaudeBudget {
  bool shown = false;
  double budget = 0.0;  // 0..100
  int value = 0;
  QString text;
};
ClaudeBudget claudeBudget(const ClaudeAccountUsage& account);

// Money with two decimals and a full stop.
QString money(double value);

// ---- telemetry --------------------------------------------------------------

// Badge of a component ("easyeda", "kicad", "freecad", "accelerators", other).
Badge componentBadge(const std::string& component, bool compact);

struct TelemetryTiles {
  bool active = false;
  QString statePill;
  QString totalValue, totalDetail;
  QString successValue, successDetail, successColour;
  QString latencyValue, latencyDetail;
  QString topValue, topToolTip, topDetail;
};
TelemetryTiles telemetryTiles(const BridgeStatsSnapshot& snapshot, std::int64_t now);

struct UsagePanelTexts {
  QString count;
  int barValue = 0;
  QString detail;
  QString detailToolTip;
};
UsagePanelTexts usagePanelTexts(const BridgeStatsSnapshot& snapshot, const std::string& component);

struct FunctionRowTexts {
  QString name;
  QString toolTip;
  int barValue = 4;
  QString barColour;
  QString count;
  QString countColour;
  QString average;
};
FunctionRowTexts functionRowTexts(const FunctionStat& stat, std::uint64_t peak);

struct RecentRowTexts {
  bool success = false;
  QString text;
  QString toolTip;
  QString duration;
};
RecentRowTexts recentRowTexts(const RecentCall& call);

// The six counters that decide whether the telemetry lists are rebuilt.
struct TelemetrySignature {
  std::int64_t totalCalls = -1;
  std::int64_t successCalls = 0;
  std::int64_t failedCalls = 0;
  std::int64_t lastCallEpoch = -1;
  std::int64_t functionCount = 0;
  std::int64_t recentCount = 0;
  bool operator==(const TelemetrySignature&) const = default;
};
TelemetrySignature telemetrySignatureOf(const BridgeStatsSnapshot& snapshot);

}  // namespace tesvo
