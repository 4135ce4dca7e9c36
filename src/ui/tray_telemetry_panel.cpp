/*
 * Builds the telemetry card and keeps it in step with a snapshot of bridge calls, which
 * mergedSnapshot forms from the server's counters and the quota status. Each render updates the
 * tiles and usage panels in place, but rebuilds the function and recent call rows only when the
 * snapshot's signature changes or the caller forces it. Between rebuilds just the relative times
 * move, through relativeTimeLabels_, which must always match the rows on screen. The card has to
 * be built before the first render, since most label pointers are used unchecked.
 */
#include "ui/tray_window.h"

// The call telemetry panel of the "EDA/CAD" tab: KPI tiles, usage per bridge,
// the function breakdown and the recent calls.

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <string>

#include "bridge/server/rpc_server.h"
#include "status_client/activity_merge.h"
#include "ui/display_format.h"
#include "ui/tray_widgets.h"

namespace tesvo {

using namespace tray_widgets;

namespace {

// These caps limit the row widgets created per rebuild, not the numbers in the headings. With 40
// functions the caption says 40 while 15 rows are built.
constexpr int kMaxFunctionRows = 15;
constexpr int kMaxRecentRows = 12;

}  // namespace

// ---- telemetry --------------------------------------------------------------

QFrame* EdaTrayWindow::buildTelemetryCard() {
  // Set by makeCard through a reference parameter; the rest of the card is stacked into this
  // layout from top to bottom.
  QVBoxLayout* te = nullptr;
  QFrame* telemetryCard = makeCard(QStringLiteral("telemetryCard"), QString(), 12, te);
  auto* teHeader = new QHBoxLayout();
  teHeader->addWidget(plainLabel(QStringLiteral("✦  Bridge Function Invocation Telemetry"), telemetryCard, kCardTitle));
  teHeader->addStretch(1);
  // The texts given to labels here are placeholders until the first renderBridgeTelemetry call
  // replaces them.
  telemetryStatePill_ = plainLabel(QStringLiteral("○ IDLE (0 CALLS)"), telemetryCard, kGreyPill);
  telemetryStatePill_->setObjectName(QStringLiteral("telemetryStatePill"));
  teHeader->addWidget(telemetryStatePill_);
  telemetryResetButton_ = new QPushButton(QStringLiteral("Reset"), telemetryCard);
  telemetryResetButton_->setObjectName(QStringLiteral("telemetryResetButton"));
  telemetryResetButton_->setToolTip(QStringLiteral("Clear function invocation counters and recent call log"));
  connect(telemetryResetButton_, &QPushButton::clicked, this, [this] { resetTelemetry(); });
  teHeader->addWidget(telemetryResetButton_);
  te->addLayout(teHeader);
  auto* kpis = new QHBoxLayout();
  kpis->setSpacing(8);
  // makeKpiTile stores the new labels in the members passed to it, so the setObjectName calls
  // below must come after the four tiles are made.
  kpis->addWidget(makeKpiTile(telemetryCard, QStringLiteral("TOTAL INVOCATIONS"), totalCallsValue_, totalCallsDetail_),
                  1);
  kpis->addWidget(makeKpiTile(telemetryCard, QStringLiteral("SUCCESS RATE"), successRateValue_, successRateDetail_), 1);
  kpis->addWidget(makeKpiTile(telemetryCard, QStringLiteral("BRIDGE LATENCY"), latencyValue_, latencyDetail_), 1);
  kpis->addWidget(makeKpiTile(telemetryCard, QStringLiteral("TOP FUNCTION"), topFunctionValue_, topFunctionDetail_), 1);
  totalCallsValue_->setObjectName(QStringLiteral("totalCallsValue"));
  totalCallsDetail_->setObjectName(QStringLiteral("totalCallsDetail"));
  successRateValue_->setObjectName(QStringLiteral("successRateValue"));
  successRateDetail_->setObjectName(QStringLiteral("successRateDetail"));
  latencyValue_->setObjectName(QStringLiteral("latencyValue"));
  latencyDetail_->setObjectName(QStringLiteral("latencyDetail"));
  topFunctionValue_->setObjectName(QStringLiteral("topFunctionValue"));
  topFunctionDetail_->setObjectName(QStringLiteral("topFunctionDetail"));
  te->addLayout(kpis);
  te->addWidget(plainLabel(QStringLiteral("USAGE BY BRIDGE & ENGINE"), telemetryCard, kCaption));
  auto* usage = new QGridLayout();
  usage->setSpacing(8);
  usage->addWidget(
      makeUsagePanel(telemetryCard, QStringLiteral("EasyEDA Pro"), QStringLiteral("#38bdf8"), easyEdaUsage_), 0, 0);
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("KiCad"), QStringLiteral("#c084fc"), kicadUsage_), 0,
                   1);
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("FreeCAD"), QStringLiteral("#34d399"), freecadUsage_),
                   1, 0);
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("GPU / CPU Accelerators"), QStringLiteral("#fbbf24"),
                                  acceleratorUsage_),
                   1, 1);
  usage->setColumnStretch(0, 1);
  usage->setColumnStretch(1, 1);
  // Derives three object names from one prefix, so "kicadUsage" gives kicadUsageCount,
  // kicadUsageBar and kicadUsageDetail. It dereferences the panel's pointers and can therefore run
  // only after makeUsagePanel has filled them.
  auto nameUsage = [](UsagePanel& panel, const char* prefix) {
    panel.countLabel->setObjectName(QLatin1String(prefix) + QStringLiteral("Count"));
    panel.bar->setObjectName(QLatin1String(prefix) + QStringLiteral("Bar"));
    panel.detailLabel->setObjectName(QLatin1String(prefix) + QStringLiteral("Detail"));
  };
  nameUsage(easyEdaUsage_, "easyEdaUsage");
  nameUsage(kicadUsage_, "kicadUsage");
  nameUsage(freecadUsage_, "freecadUsage");
  nameUsage(acceleratorUsage_, "acceleratorUsage");
  te->addLayout(usage);
  te->addWidget(separator(telemetryCard));
  breakdownCaption_ = plainLabel(QStringLiteral("INVOKED FUNCTIONS BREAKDOWN (0)"), telemetryCard, kCaption);
  breakdownCaption_->setObjectName(QStringLiteral("breakdownCaption"));
  te->addWidget(breakdownCaption_);
  // The list widget stays for the life of the card; a render empties and refills only its layout.
  // The recent calls list further down works the same way, which lets it be hidden as a whole.
  breakdownList_ = new QWidget(telemetryCard);
  breakdownList_->setObjectName(QStringLiteral("breakdownList"));
  breakdownListLayout_ = new QVBoxLayout(breakdownList_);
  breakdownListLayout_->setContentsMargins(0, 0, 0, 0);
  breakdownListLayout_->setSpacing(6);
  te->addWidget(breakdownList_);
  te->addWidget(separator(telemetryCard));
  recentCallsToggle_ = new QPushButton(QStringLiteral("Recent Bridge Invocations (0)  ˄"), telemetryCard);
  recentCallsToggle_->setObjectName(QStringLiteral("recentCallsToggle"));
  recentCallsToggle_->setFlat(true);
  recentCallsToggle_->setStyleSheet(kFlatToggle);
  connect(recentCallsToggle_, &QPushButton::clicked, this, [this] { toggleRecentCalls(); });
  te->addWidget(recentCallsToggle_);
  recentCallsList_ = new QWidget(telemetryCard);
  recentCallsList_->setObjectName(QStringLiteral("recentCallsList"));
  recentCallsListLayout_ = new QVBoxLayout(recentCallsList_);
  recentCallsListLayout_->setContentsMargins(0, 2, 0, 0);
  recentCallsListLayout_->setSpacing(4);
  te->addWidget(recentCallsList_);
  return telemetryCard;
}

// Returns the tile for the caller to place and hands back its two changing labels through the
// reference parameters, so that later renders can write to them directly.
QFrame* EdaTrayWindow::makeKpiTile(QWidget* parent, const QString& caption, QLabel*& value, QLabel*& detail) {
  auto* tile = new QFrame(parent);
  // QLabel derives from QFrame, so this selector also matches the labels inside the tile. That is
  // why the value and detail styles set border none and padding 0; without them each would draw
  // its own box.
  tile->setStyleSheet(QStringLiteral(
      "QFrame { background-color: #0f172a; border: 1px solid #1e293b; border-radius: 8px; padding: 6px 10px; }"));
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(8, 6, 8, 6);
  v->setSpacing(3);
  v->addWidget(plainLabel(caption, tile, kCaption));
  value = plainLabel(
      QStringLiteral("--"), tile,
      monoStyle(QStringLiteral("color: #f8fafc; font-size: 15px; font-weight: 800; border: none; padding: 0;")));
  v->addWidget(value);
  detail = plainLabel(QStringLiteral("--"), tile,
                      QStringLiteral("color: #64748b; font-size: 10px; font-weight: 600; border: none; padding: 0;"));
  detail->setWordWrap(true);
  v->addWidget(detail);
  return tile;
}

// Fills the panel's three pointers for updateUsagePanel to use later. The accent colours both the
// title and the bar, which ties them together visually.
QFrame* EdaTrayWindow::makeUsagePanel(QWidget* parent, const QString& title, const QString& accent, UsagePanel& panel) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("edaDomainCard"));
  // Selecting by object name keeps the border and background on the frame itself. A plain QFrame
  // selector would also reach the labels inside it.
  frame->setStyleSheet(
      QStringLiteral("#edaDomainCard { background-color: rgba(255, 255, 255, 0.025); border: 1px solid #1e293b; "
                     "border-radius: 8px; }"));
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(10, 8, 10, 8);
  v->setSpacing(5);
  auto* head = new QHBoxLayout();
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(6);
  head->addWidget(
      plainLabel(title, frame, QStringLiteral("color: %1; font-size: 12px; font-weight: 700;").arg(accent)));
  head->addStretch(1);
  panel.countLabel = plainLabel(QStringLiteral("0 calls (0%)"), frame,
                                monoStyle(QStringLiteral("color: #e2e8f0; font-size: 11px; font-weight: 700;")));
  head->addWidget(panel.countLabel);
  v->addLayout(head);
  panel.bar = makeBar(frame, 0, 5, thinBarStyle(accent));
  v->addWidget(panel.bar);
  panel.detailLabel = plainLabel(QStringLiteral("No calls recorded"), frame,
                                 QStringLiteral("color: #64748b; font-size: 10px; font-weight: 600;"));
  panel.detailLabel->setWordWrap(true);
  v->addWidget(panel.detailLabel);
  return frame;
}

QLabel* EdaTrayWindow::makeComponentBadge(const std::string& component, QWidget* parent, bool compact) {
  const Badge badge = componentBadge(component, compact);
  auto* label = plainLabel(badge.text, parent, badge.style);
  // A fixed width for each variant keeps the columns to the right of the badge aligned whatever
  // its text: 36 pixels in the recent calls, 58 in the function breakdown.
  label->setFixedWidth(compact ? 36 : 58);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Without a server the local part is a default snapshot, and the merge still runs, so activity
// known through the quota status can be shown. The time of the last reset is passed along as the
// third input.
BridgeStatsSnapshot EdaTrayWindow::mergedSnapshot() const {
  BridgeStatsSnapshot local;
  if (server_ != nullptr) local = server_->snapshotStats();
  return mergeBridgeActivity(local, quotaStatus_, telemetrySince_);
}

void EdaTrayWindow::updateUsagePanel(const BridgeStatsSnapshot& snapshot, const std::string& component,
                                     UsagePanel& panel) {
  // A panel whose widgets have not been made yet is skipped. Past this point values are written
  // only when they differ, so a refresh with unchanged numbers leaves the widgets alone.
  if (panel.countLabel == nullptr || panel.bar == nullptr || panel.detailLabel == nullptr) return;
  const UsagePanelTexts texts = usagePanelTexts(snapshot, component);
  setTextIfChanged(panel.countLabel, texts.count);
  if (panel.bar->value() != texts.barValue) panel.bar->setValue(texts.barValue);
  setTextIfChanged(panel.detailLabel, texts.detail);
  const QString tip = plainTextToolTip(texts.detailToolTip);
  if (panel.detailLabel->toolTip() != tip) panel.detailLabel->setToolTip(tip);
}

// Runs in two stages: cheap in-place updates of tiles and usage panels on every call, then the
// costly row rebuild only if needed. Pass force to rebuild the rows even when the signature is
// unchanged.
void EdaTrayWindow::renderBridgeTelemetry(const BridgeStatsSnapshot& snapshot, bool force) {
  // One clock reading serves the tiles and all rows built in this pass, so equal call times give
  // equal relative times.
  const std::int64_t now = unixSeconds_();
  const TelemetryTiles tiles = telemetryTiles(snapshot, now);
  setTextIfChanged(telemetryStatePill_, tiles.statePill);
  setTextIfChanged(totalCallsValue_, tiles.totalValue);
  setTextIfChanged(totalCallsDetail_, tiles.totalDetail);
  setTextIfChanged(successRateValue_, tiles.successValue);
  setTextIfChanged(successRateDetail_, tiles.successDetail);
  setTextIfChanged(latencyValue_, tiles.latencyValue);
  setTextIfChanged(latencyDetail_, tiles.latencyDetail);
  setTextIfChanged(topFunctionValue_, tiles.topValue);
  setTextIfChanged(topFunctionDetail_, tiles.topDetail);
  const QString topTip = plainTextToolTip(tiles.topToolTip);
  if (topFunctionValue_->toolTip() != topTip) topFunctionValue_->setToolTip(topTip);
  // Both branches set the pill and all four value styles, because a style stays on a label until
  // replaced. If the idle branch left one out, it would keep its active colour after a reset.
  // While active, a single failed call is enough to turn the pill from green to amber.
  if (tiles.active) {
    setStyleIfChanged(telemetryStatePill_, snapshot.failedCalls > 0 ? kAmberPill : kGreenPill);
    const QString big = QStringLiteral("font-size: 16px; font-weight: 800; border: none; padding: 0;");
    setStyleIfChanged(totalCallsValue_, monoStyle(QStringLiteral("color: #00f2fe; ") + big));
    setStyleIfChanged(successRateValue_, monoStyle(QStringLiteral("color: %1; ").arg(tiles.successColour) + big));
    setStyleIfChanged(latencyValue_, monoStyle(QStringLiteral("color: #f8fafc; ") + big));
    setStyleIfChanged(
        topFunctionValue_,
        monoStyle(QStringLiteral("color: #38bdf8; font-size: 12px; font-weight: 800; border: none; padding: 0;")));
  } else {
    setStyleIfChanged(telemetryStatePill_, kGreyPill);
    const QString idle =
        monoStyle(QStringLiteral("color: #94a3b8; font-size: 15px; font-weight: 800; border: none; padding: 0;"));
    setStyleIfChanged(totalCallsValue_, idle);
    setStyleIfChanged(successRateValue_, idle);
    setStyleIfChanged(latencyValue_, idle);
    setStyleIfChanged(
        topFunctionValue_,
        monoStyle(QStringLiteral("color: #94a3b8; font-size: 13px; font-weight: 700; border: none; padding: 0;")));
  }
  updateUsagePanel(snapshot, "easyeda", easyEdaUsage_);
  updateUsagePanel(snapshot, "kicad", kicadUsage_);
  updateUsagePanel(snapshot, "freecad", freecadUsage_);
  updateUsagePanel(snapshot, "accelerators", acceleratorUsage_);

  // The signature stands for the row contents. A new value shown in the rows must also affect it,
  // or the rows stay stale until some other change forces a rebuild. The tiles and panels above do
  // not depend on it.
  const TelemetrySignature signature = telemetrySignatureOf(snapshot);
  if (!force && signature == telemetrySignature_) {
    refreshRelativeTimes();
    return;
  }
  telemetrySignature_ = signature;

  // The entries refer to time labels in the rows about to be removed, so they go first. The row
  // builders add fresh entries; without this step the list would grow with every rebuild.
  relativeTimeLabels_.clear();
  clearLayout(breakdownListLayout_);
  clearLayout(recentCallsListLayout_);
  // The headings use the full sizes of the snapshot's lists, before the row caps below are
  // applied.
  breakdownCaption_->setText(
      QStringLiteral("INVOKED FUNCTIONS BREAKDOWN (%1)").arg(QString::number(snapshot.functionStats.size())));
  recentCallsToggle_->setText(QStringLiteral("Recent Bridge Invocations (%1)  %2")
                                  .arg(QString::number(snapshot.recentCalls.size()),
                                       recentCallsExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
  recentCallsList_->setVisible(recentCallsExpanded_);

  if (snapshot.functionStats.empty()) {
    breakdownListLayout_->addWidget(
        plainLabel(QStringLiteral("No bridge functions invoked yet in this session — waiting for AI tool calls..."),
                   breakdownList_, kEmptyListNote));
  } else {
    // The first entry's count is the scale for all bars, which relies on functionStats being
    // ordered by calls, highest first. A front count of 40 gives a peak of 40; a front count of 0
    // gives 1, so the scale is never zero.
    const std::uint64_t peak =
        snapshot.functionStats.front().total_calls == 0 ? 1 : snapshot.functionStats.front().total_calls;
    // The cap keeps entries from the front, so 40 functions give rows 0 to 14 and 6 give all six.
    // The explicit size_t is needed because std::min cannot deduce one type from a size_t and an
    // int.
    const std::size_t rows = std::min<std::size_t>(snapshot.functionStats.size(), kMaxFunctionRows);
    for (std::size_t i = 0; i < rows; ++i) addFunctionRow(snapshot.functionStats[i], peak, now);
  }
  if (snapshot.recentCalls.empty()) {
    recentCallsListLayout_->addWidget(
        plainLabel(QStringLiteral("No recent invocations recorded."), recentCallsList_, kEmptyListNote));
  } else {
    // Rows are built even while the list is collapsed, so toggleRecentCalls only has to show or
    // hide their container.
    const std::size_t rows = std::min<std::size_t>(snapshot.recentCalls.size(), kMaxRecentRows);
    for (std::size_t i = 0; i < rows; ++i) addRecentRow(snapshot.recentCalls[i], now);
  }
}

// Appends one breakdown row. Name and bar share the spare width two to one, while the stretch of 0
// and the minimum widths keep count, average and time lined up from row to row.
void EdaTrayWindow::addFunctionRow(const FunctionStat& stat, std::uint64_t peak, std::int64_t now) {
  const FunctionRowTexts texts = functionRowTexts(stat, peak);
  auto* row = new QFrame(breakdownList_);
  row->setObjectName(QStringLiteral("edaFunctionRow"));
  row->setStyleSheet(QStringLiteral(
      "#edaFunctionRow { background-color: rgba(0, 0, 0, 0.22); border: 1px solid rgba(255, 255, 255, 0.05); "
      "border-radius: 7px; }"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(8, 5, 8, 5);
  h->setSpacing(8);
  h->addWidget(makeComponentBadge(stat.component, row, false), 0);
  auto* name =
      plainLabel(texts.name, row, monoStyle(QStringLiteral("color: #f8fafc; font-size: 11px; font-weight: 700;")));
  name->setObjectName(QStringLiteral("edaFunctionName"));
  name->setMinimumWidth(185);
  // The tooltip goes through plainTextToolTip because Qt otherwise renders tooltip text that looks
  // like HTML as rich text.
  name->setToolTip(plainTextToolTip(texts.toolTip));
  h->addWidget(name, 2);
  auto* bar = makeBar(row, texts.barValue, 5, thinBarStyle(texts.barColour));
  bar->setObjectName(QStringLiteral("edaFunctionBar"));
  h->addWidget(bar, 1);
  auto* count =
      plainLabel(texts.count, row,
                 monoStyle(QStringLiteral("color: %1; font-size: 11px; font-weight: 700;").arg(texts.countColour)));
  count->setObjectName(QStringLiteral("edaFunctionCount"));
  count->setMinimumWidth(68);
  count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(count, 0);
  auto* average = plainLabel(texts.average, row, monoStyle(QStringLiteral("color: #94a3b8; font-size: 11px;")));
  average->setMinimumWidth(66);
  average->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(average, 0);
  auto* time = plainLabel(QString::fromStdString(formatRelativeTime(stat.last_call_epoch, now)), row,
                          QStringLiteral("background-color: #0f172a; border: 1px solid #1e293b; border-radius: 5px; "
                                         "padding: 1px 5px; color: #94a3b8; font-size: 10px;"));
  time->setObjectName(QStringLiteral("edaFunctionTime"));
  time->setMinimumWidth(64);
  time->setAlignment(Qt::AlignCenter);
  h->addWidget(time, 0);
  // Stores the call's epoch rather than the formatted text, so refreshRelativeTimes can work out
  // the age again without the snapshot.
  relativeTimeLabels_.push_back({time, stat.last_call_epoch});
  breakdownListLayout_->addWidget(row);
}

// Appends one recent call, in the order the snapshot lists them. Only the text column stretches
// and wraps; the other columns have a fixed or minimum width, so long text makes the row taller
// instead of pushing them aside.
void EdaTrayWindow::addRecentRow(const RecentCall& call, std::int64_t now) {
  const RecentRowTexts texts = recentRowTexts(call);
  auto* row = new QWidget(recentCallsList_);
  row->setObjectName(QStringLiteral("edaRecentRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(2, 2, 2, 2);
  h->setSpacing(6);
  // Success picks both the word and the colours, green for OK and red for ERR, and the fixed width
  // below makes the two equally wide.
  auto* status = plainLabel(
      call.success ? QStringLiteral("OK") : QStringLiteral("ERR"), row,
      call.success ? QStringLiteral("background-color: rgba(16, 185, 129, 0.15); color: #10b981; border: 1px solid "
                                    "rgba(16, 185, 129, 0.35); border-radius: 4px; padding: 1px 4px; font-size: 9px; "
                                    "font-weight: 800;")
                   : QStringLiteral("background-color: rgba(239, 68, 68, 0.16); color: #f87171; border: 1px solid "
                                    "rgba(239, 68, 68, 0.40); border-radius: 4px; padding: 1px 4px; font-size: 9px; "
                                    "font-weight: 800;"));
  status->setFixedWidth(32);
  status->setAlignment(Qt::AlignCenter);
  h->addWidget(status);
  h->addWidget(makeComponentBadge(call.component, row, true));
  auto* text = plainLabel(texts.text, row, monoStyle(QStringLiteral("color: #e2e8f0; font-size: 11px;")));
  text->setObjectName(QStringLiteral("edaRecentText"));
  text->setWordWrap(true);
  text->setToolTip(plainTextToolTip(texts.toolTip));
  h->addWidget(text, 1);
  auto* duration =
      plainLabel(texts.duration, row, monoStyle(QStringLiteral("color: #38bdf8; font-size: 11px; font-weight: 600;")));
  duration->setMinimumWidth(52);
  duration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(duration);
  auto* time = plainLabel(QString::fromStdString(formatRelativeTime(call.timestamp_epoch, now)), row,
                          QStringLiteral("color: #64748b; font-size: 10px; font-weight: 600;"));
  time->setObjectName(QStringLiteral("edaRecentTime"));
  time->setMinimumWidth(62);
  time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(time);
  // Registers this label beside those of the breakdown rows, so one pass updates the times in both
  // lists.
  relativeTimeLabels_.push_back({time, call.timestamp_epoch});
  recentCallsListLayout_->addWidget(row);
}

// Keeps ages such as the time since a call moving while no new calls arrive. It touches only
// labels registered by the last rebuild and creates no widgets.
void EdaTrayWindow::refreshRelativeTimes() {
  const std::int64_t now = unixSeconds_();
  for (const RelativeTimeLabel& entry : relativeTimeLabels_) {
    if (entry.label != nullptr)
      setTextIfChanged(entry.label, QString::fromStdString(formatRelativeTime(entry.epoch, now)));
  }
}

// Sets the heading itself because the expanded flag is no part of the snapshot, so an ordinary
// render with an unchanged signature would leave the old arrow in place. Later rebuilds read the
// same flag and keep the chosen state.
void EdaTrayWindow::toggleRecentCalls() {
  recentCallsExpanded_ = !recentCallsExpanded_;
  recentCallsList_->setVisible(recentCallsExpanded_);
  const BridgeStatsSnapshot merged = mergedSnapshot();
  recentCallsToggle_->setText(QStringLiteral("Recent Bridge Invocations (%1)  %2")
                                  .arg(QString::number(merged.recentCalls.size()),
                                       recentCallsExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
}

// Does nothing without a server, so the reset time stays as it was. Otherwise the counters are
// cleared before the snapshot is taken, and telemetrySince_ is moved to now for later merges.
void EdaTrayWindow::resetTelemetry() {
  if (server_ == nullptr) return;
  server_->resetActivityMetrics();
  telemetrySince_ = unixSeconds_();
  // Draws from the server's own counters rather than the merged view, and forces the rebuild so
  // that the row lists are redrawn along with the tiles.
  renderBridgeTelemetry(server_->snapshotStats(), true);
}

}  // namespace tesvo
