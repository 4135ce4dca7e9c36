/*
 * Builds the quota tab once, fetches the status on a worker thread and redraws the cards from each
 * accepted result. refreshQuotaStatus either starts a fetch or notes that another is wanted;
 * startQuotaFetch runs it, and finishQuotaFetch, queued back to the window's thread, stores the
 * result and calls renderQuotaStatus. Rendering rebuilds the model, group and account rows and
 * records their reset labels in resetCountdowns_, which tickResetCountdowns then keeps up to date.
 * quotaFetch_ is touched only on the window's thread, since the worker gets copies of what it
 * needs.
 */
#include "ui/tray_window.h"

// The quota cards of the "AI Quotas" tab: building them, the fetch on a
// worker thread, and showing its result.

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <string>
#include <thread>

#include "status_client/status_http_client.h"
#include "status_client/tray_tooltip.h"
#include "ui/display_format.h"
#include "ui/tray_widgets.h"

namespace tesvo {

using namespace tray_widgets;

namespace {

// In milliseconds. The wait takes place on the worker thread, so a slow server does not freeze the
// window.
constexpr int kQuotaFetchTimeoutMs = 2500;

}  // namespace

// ---- quota cards ------------------------------------------------------------

QWidget* EdaTrayWindow::buildQuotaTab() {
  // Lays out the fixed parts with placeholder texts such as "○ PROBING" and "--", which stand
  // until renderQuotaStatus first runs. Widgets that change later are reached in two ways: through
  // member pointers set here, or through object names that renderQuotaStatus looks up.
  auto* page = new QWidget(this);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(10, 10, 10, 10);
  pageLayout->setSpacing(8);
  QWidget* content = nullptr;
  // makeScrollArea sets content, the widget inside the scroll area. The three cards go there,
  // while the footer is added to the page itself and so stays in view when the cards scroll.
  QScrollArea* scroll = makeScrollArea(page, QStringLiteral("quota"), content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(2, 2, 6, 2);
  column->setSpacing(12);

  // Google Antigravity.
  QVBoxLayout* ag = nullptr;
  // makeCard also sets ag, the layout that receives the card's rows.
  QFrame* agCard = makeCard(QStringLiteral("agCard"), QString(), 12, ag);
  auto* agHeader = new QHBoxLayout();
  agHeader->setSpacing(8);
  agDot_ = plainLabel(QStringLiteral("●"), agCard, QStringLiteral("color: #64748b; font-size: 13px;"));
  agDot_->setObjectName(QStringLiteral("agDot"));
  agHeader->addWidget(agDot_);
  agHeader->addWidget(
      plainLabel(QStringLiteral("Google Antigravity"), agCard,
                 QStringLiteral("color: #f8fafc; font-size: 15px; font-weight: 800; letter-spacing: 0.3px;")));
  agHeader->addStretch(1);
  agStatusPill_ = plainLabel(QStringLiteral("○ PROBING"), agCard, kGreyPill);
  agStatusPill_->setObjectName(QStringLiteral("agStatusPill"));
  agHeader->addWidget(agStatusPill_);
  agPlanPill_ = plainLabel(QStringLiteral("GOOGLE AI ULTRA"), agCard,
                           QStringLiteral("background-color: rgba(0, 242, 254, 0.10); color: #00f2fe; border: 1px "
                                          "solid rgba(0, 242, 254, 0.35); border-radius: 6px; padding: 2px 8px; "
                                          "font-size: 11px; font-weight: 700;"));
  agPlanPill_->setObjectName(QStringLiteral("agPlanPill"));
  agHeader->addWidget(agPlanPill_);
  ag->addLayout(agHeader);

  auto* credits = new QHBoxLayout();
  credits->setSpacing(10);
  // pill and value are references to member pointers, so one call both builds a small card and
  // sets the members that renderQuotaStatus writes to later. The lambda also adds the card to the
  // credits row, with equal stretch so that both cards share the width.
  auto makeCreditCard = [&](const QString& caption, QLabel*& pill, const QString& pillText, QLabel*& value,
                            const QString& valueColour, const char* pillName, const char* valueName) {
    auto* sub = new QFrame(agCard);
    sub->setObjectName(QStringLiteral("agCreditCard"));
    // The "#agCreditCard" selector limits the border and background to this frame. QLabel derives
    // from QFrame, so a plain QFrame rule would draw a box around each label inside as well.
    sub->setStyleSheet(
        QStringLiteral("#agCreditCard { background-color: rgba(255, 255, 255, 0.03); border: 1px solid #1e293b; "
                       "border-radius: 10px; }"));
    auto* v = new QVBoxLayout(sub);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(6);
    auto* top = new QHBoxLayout();
    top->addWidget(plainLabel(caption, sub, kCaption));
    top->addStretch(1);
    pill = plainLabel(pillText, sub,
                      QStringLiteral("background-color: rgba(148, 163, 184, 0.12); color: #94a3b8; border-radius: "
                                     "5px; padding: 1px 6px; font-size: 10px; font-weight: 700;"));
    pill->setObjectName(QLatin1String(pillName));
    top->addWidget(pill);
    v->addLayout(top);
    value = plainLabel(QStringLiteral("--"), sub,
                       monoStyle(QStringLiteral("color: %1; font-size: 20px; font-weight: 800;").arg(valueColour)));
    value->setObjectName(QLatin1String(valueName));
    v->addWidget(value);
    credits->addWidget(sub, 1);
  };
  makeCreditCard(QStringLiteral("GOOGLE ONE AI CREDITS"), agCreditsPill_, QStringLiteral("Min 50 / req"),
                 agCreditsValue_, QStringLiteral("#00f2fe"), "agCreditsPill", "agCreditsValue");
  makeCreditCard(QStringLiteral("PROMPT & FLOW BALANCE"), agBalancePill_, QStringLiteral("Monthly"), agBalanceValue_,
                 QStringLiteral("#f8fafc"), "agBalancePill", "agBalanceValue");
  ag->addLayout(credits);

  ag->addWidget(plainLabel(QStringLiteral("MODEL QUOTA LIMITS"), agCard, kCaption));
  // This container stays for the life of the card; only the contents of its layout are cleared and
  // refilled with each result.
  agModelGroups_ = new QWidget(agCard);
  agModelGroups_->setObjectName(QStringLiteral("agModelGroups"));
  agModelGroupsLayout_ = new QVBoxLayout(agModelGroups_);
  agModelGroupsLayout_->setContentsMargins(0, 0, 0, 0);
  agModelGroupsLayout_->setSpacing(10);
  ag->addWidget(agModelGroups_);
  ag->addWidget(separator(agCard));
  agModelToggle_ = new QPushButton(QStringLiteral("Individual Model Capacities (0)  ˅"), agCard);
  agModelToggle_->setObjectName(QStringLiteral("agModelToggle"));
  agModelToggle_->setFlat(true);
  agModelToggle_->setStyleSheet(kFlatToggle);
  // Passing this as the context object ends the connection when the window is destroyed, so the
  // lambda cannot run on a window that is gone.
  connect(agModelToggle_, &QPushButton::clicked, this, [this] { toggleModelList(); });
  ag->addWidget(agModelToggle_);
  agModelList_ = new QWidget(agCard);
  agModelList_->setObjectName(QStringLiteral("agModelList"));
  agModelListLayout_ = new QVBoxLayout(agModelList_);
  agModelListLayout_->setContentsMargins(0, 4, 0, 0);
  agModelListLayout_->setSpacing(6);
  // Starts hidden because no models are known yet. From here on toggleModelList and
  // renderQuotaStatus decide whether the list shows.
  agModelList_->hide();
  ag->addWidget(agModelList_);
  agCard->setParent(content);
  column->addWidget(agCard);

  // Cursor.
  QVBoxLayout* cur = nullptr;
  QFrame* curCard = makeCard(QStringLiteral("curCard"), QString(), 12, cur);
  auto* curHeader = new QHBoxLayout();
  curHeader->setSpacing(8);
  curHeader->addWidget(plainLabel(QStringLiteral("✦  Cursor"), curCard, kCardTitle));
  curHeader->addStretch(1);
  cursorStatusPill_ = plainLabel(QStringLiteral("○ PROBING"), curCard, kGreyPill);
  cursorStatusPill_->setObjectName(QStringLiteral("cursorStatusPill"));
  curHeader->addWidget(cursorStatusPill_);
  auto* planPill = plainLabel(QStringLiteral("Pro"), curCard,
                              QStringLiteral("background-color: rgba(56, 189, 248, 0.12); color: #38bdf8; border: 1px "
                                             "solid rgba(56, 189, 248, 0.35); border-radius: 6px; padding: 2px 8px; "
                                             "font-size: 11px; font-weight: 700;"));
  planPill->setObjectName(QStringLiteral("cursorPlanPill"));
  curHeader->addWidget(planPill);
  auto* modePill = plainLabel(QStringLiteral("spend"), curCard,
                              QStringLiteral("background-color: rgba(168, 85, 247, 0.14); color: #c084fc; border: 1px "
                                             "solid rgba(168, 85, 247, 0.35); border-radius: 6px; padding: 2px 8px; "
                                             "font-size: 11px; font-weight: 700;"));
  modePill->setObjectName(QStringLiteral("cursorModePill"));
  curHeader->addWidget(modePill);
  cur->addLayout(curHeader);
  auto* tiles = new QHBoxLayout();
  tiles->setSpacing(10);
  // Builds a captioned tile, adds it to the row and returns the label holding the value, so the
  // caller can keep a pointer to it. The object name matters for values that are not kept.
  auto makeTile = [&](const QString& caption, const QString& initial, const QString& colour, const char* name) {
    auto* tile = new QFrame(curCard);
    // The QFrame rule also reaches the labels in the tile, because QLabel is a QFrame. That is why
    // the value label sets "border: none; padding: 0" in its own style.
    tile->setStyleSheet(QStringLiteral(
        "QFrame { background-color: #0f172a; border: 1px solid #1e293b; border-radius: 8px; padding: 6px 10px; }"));
    auto* v = new QVBoxLayout(tile);
    v->setContentsMargins(6, 4, 6, 4);
    v->setSpacing(2);
    v->addWidget(plainLabel(caption, tile, kCaption));
    auto* value = plainLabel(
        initial, tile,
        QStringLiteral("color: %1; font-size: 14px; font-weight: 700; border: none; padding: 0;").arg(colour));
    value->setObjectName(QLatin1String(name));
    v->addWidget(value);
    tiles->addWidget(tile, 1);
    return value;
  };
  cursorTotalSpendValue_ = makeTile(QStringLiteral("TOTAL SPEND"), QStringLiteral("$0.00"), QStringLiteral("#f8fafc"),
                                    "cursorTotalSpendValue");
  // The returned label is not stored; renderQuotaStatus finds it again under the name
  // "cursorOnDemandValue". The two names must stay equal, since a lookup that finds nothing is
  // skipped without a message.
  makeTile(QStringLiteral("ON-DEMAND SPEND"), QStringLiteral("$0.00"), QStringLiteral("#38bdf8"),
           "cursorOnDemandValue");
  cursorCycleResetValue_ =
      makeTile(QStringLiteral("CYCLE RESET"), QStringLiteral("--"), QStringLiteral("#e2e8f0"), "cursorCycleResetValue");
  cur->addLayout(tiles);
  auto* reqRow = new QHBoxLayout();
  reqRow->addWidget(plainLabel(QStringLiteral("Fast Requests Quota"), curCard,
                               QStringLiteral("color: #94a3b8; font-size: 12px; font-weight: 600;")));
  reqRow->addStretch(1);
  auto* counter = plainLabel(QStringLiteral("0 / 0"), curCard,
                             monoStyle(QStringLiteral("color: #e2e8f0; font-size: 12px; font-weight: 700;")));
  counter->setObjectName(QStringLiteral("cursorReqCounterLabel"));
  reqRow->addWidget(counter);
  cur->addLayout(reqRow);
  auto* barRow = new QHBoxLayout();
  barRow->setSpacing(10);
  // Starts empty with the style for zero usage, so the bar already has its final height and
  // colours before the first result.
  cursorRequestsBar_ = makeBar(curCard, 0, 6, usageBarStyle(0));
  cursorRequestsBar_->setObjectName(QStringLiteral("cursorRequestsBar"));
  barRow->addWidget(cursorRequestsBar_, 1);
  auto* pct =
      plainLabel(QStringLiteral("0%"), curCard, QStringLiteral("color: #00f2fe; font-size: 12px; font-weight: 700;"));
  pct->setObjectName(QStringLiteral("cursorPctReadout"));
  // The reserved width keeps the bar beside it from changing length as the text goes from "0%" to
  // "100%".
  pct->setMinimumWidth(42);
  pct->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  barRow->addWidget(pct);
  cur->addLayout(barRow);
  curCard->setParent(content);
  column->addWidget(curCard);

  // Claude Code.
  QVBoxLayout* cl = nullptr;
  QFrame* claudeCard = makeCard(QStringLiteral("claudeCard"), QString(), 12, cl);
  auto* clHeader = new QHBoxLayout();
  clHeader->addWidget(plainLabel(QStringLiteral("✦  Claude Code"), claudeCard, kCardTitle));
  clHeader->addStretch(1);
  claudeStatusPill_ = plainLabel(QStringLiteral("○ PROBING"), claudeCard, kGreyPill);
  claudeStatusPill_->setObjectName(QStringLiteral("claudeStatusPill"));
  clHeader->addWidget(claudeStatusPill_);
  cl->addLayout(clHeader);
  // Holds one card per account. The whole set is replaced with each result.
  claudeAccounts_ = new QWidget(claudeCard);
  claudeAccounts_->setObjectName(QStringLiteral("claudeAccounts"));
  claudeAccountsLayout_ = new QVBoxLayout(claudeAccounts_);
  claudeAccountsLayout_->setContentsMargins(0, 4, 0, 0);
  claudeAccountsLayout_->setSpacing(8);
  cl->addWidget(claudeAccounts_);
  claudeCard->setParent(content);
  column->addWidget(claudeCard);
  // The stretch takes up spare height at the bottom, so the cards stay together at the top instead
  // of spreading out.
  column->addStretch(1);
  pageLayout->addWidget(scroll, 1);

  auto* footer = new QHBoxLayout();
  footer->setSpacing(10);
  lastUpdatedLabel_ =
      plainLabel(QStringLiteral("Last updated: never"), page, QStringLiteral("color: #94a3b8; font-size: 12px;"));
  lastUpdatedLabel_->setObjectName(QStringLiteral("lastUpdatedLabel"));
  footer->addWidget(lastUpdatedLabel_);
  footer->addStretch(1);
  refreshQuotasButton_ = new QPushButton(QStringLiteral("Refresh Quotas Now"), page);
  refreshQuotasButton_->setObjectName(QStringLiteral("refreshQuotasButton"));
  refreshQuotasButton_->setStyleSheet(kSecondaryButton);
  // A click passes true, so it asks for a forced refresh even while another fetch is running.
  connect(refreshQuotasButton_, &QPushButton::clicked, this, [this] { refreshQuotaStatus(true); });
  footer->addWidget(refreshQuotasButton_);
  dashboardButton_ = new QPushButton(QStringLiteral("Open Web Dashboard"), page);
  dashboardButton_->setObjectName(QStringLiteral("dashboardButton"));
  dashboardButton_->setStyleSheet(kPrimaryButton);
  connect(dashboardButton_, &QPushButton::clicked, this, [this] { openWebDashboard(); });
  footer->addWidget(dashboardButton_);
  pageLayout->addLayout(footer);
  return page;
}

// Allows one fetch at a time. When idle it starts one at once; otherwise it either drops the
// request or leaves a note in quotaFetch_ that finishQuotaFetch acts on. However many requests
// arrive during a fetch, they lead to a single follow-up.
void EdaTrayWindow::refreshQuotaStatus(bool forceRefresh) {
  if (!quotaFetch_.running) {
    startQuotaFetch(forceRefresh);
    return;
  }
  // Compares with the server the running fetch was started for, which differs from the settings if
  // they were edited in the meantime.
  const bool sameServer = quotaFetch_.host == settings_.tesvo_host && quotaFetch_.port == settings_.tesvo_web_port;
  if (sameServer && !forceRefresh) return;  // the running fetch answers this one
  quotaFetch_.pending = true;
  // Once a forced request is waiting it stays forced: a forced request followed by a plain one
  // still ends in a forced fetch.
  quotaFetch_.pendingRefresh = quotaFetch_.pendingRefresh || forceRefresh;
}

// Must be called only when no fetch is under way, because the join would otherwise block the
// window until the worker ends. The join itself is required: assigning to a std::thread that is
// still joinable terminates the program.
void EdaTrayWindow::startQuotaFetch(bool forceRefresh) {
  if (quotaFetch_.worker.joinable()) quotaFetch_.worker.join();  // ended already; its result was delivered
  quotaFetch_.running = true;
  // The notes are cleared as the new fetch begins, so requests arriving from now on count towards
  // the next one. forceRefresh is passed by value, so clearing pendingRefresh does not alter it
  // when finishQuotaFetch passes that very field.
  quotaFetch_.pending = false;
  quotaFetch_.pendingRefresh = false;
  // Remembers which server this fetch asks, for the comparison in refreshQuotaStatus.
  quotaFetch_.host = settings_.tesvo_host;
  quotaFetch_.port = settings_.tesvo_web_port;
  // Host, port and the flag are copied into the lambda, so the worker never reads settings_ or
  // quotaFetch_ while the window's thread may be changing them.
  quotaFetch_.worker = std::thread([this, host = quotaFetch_.host, port = quotaFetch_.port, forceRefresh] {
    QuotaStatus status;
    fetchServerStatus(host, port, forceRefresh, status, kQuotaFetchTimeoutMs, kStatusFetchDeadlineMs,
                      &quotaFetchCancel_);
    // The destructor joins this thread before the window goes, so the window
    // is still there to receive the call; Qt drops it if the window is
    // destroyed before the event loop delivers it.
    QMetaObject::invokeMethod(
        this, [this, status, host, port] { finishQuotaFetch(status, host, port); }, Qt::QueuedConnection);
  });
}

// Runs on the window's thread through the queued call. host and port name the server that was
// asked, which may no longer be the one in the settings.
void EdaTrayWindow::finishQuotaFetch(const QuotaStatus& status, const std::string& host, int port) {
  // Posting this call is the last thing the worker does, so the join returns almost at once.
  if (quotaFetch_.worker.joinable()) quotaFetch_.worker.join();
  quotaFetch_.running = false;
  // A result from a server the settings no longer name is stale.
  if (host == settings_.tesvo_host && port == settings_.tesvo_web_port) {
    // Must be set before renderQuotaStatus, which ends with tickResetCountdowns and measures
    // elapsed time from this value. With the previous time still in place, new countdowns would
    // start too low.
    quotaFetchedAt_ = steadySeconds_();
    // toggleModelList reads the model count from this copy between fetches.
    quotaStatus_ = status;
    ++quotaResultsApplied_;
    renderQuotaStatus(status);
    refreshBridgeStatus();
  }
  // A changed server starts a new fetch even if nobody asked for one. If the port is edited from
  // 8000 to 9000 during a fetch, the result from 8000 is dropped here and 9000 is asked next. That
  // fetch takes its address from the current settings, so the chain ends once they stop changing.
  if (quotaFetch_.pending || host != settings_.tesvo_host || port != settings_.tesvo_web_port)
    startQuotaFetch(quotaFetch_.pendingRefresh);
}

// Redraws everything on the tab from status, along with the connection pill and the tray menu
// entries. Each service has a branch for usable data and one for its absence, and each branch must
// set again what the other one hides or changes, because the widgets are reused from one result to
// the next.
void EdaTrayWindow::renderQuotaStatus(const QuotaStatus& status) {
  const QString host = QString::fromStdString(settings_.tesvo_host);
  const QString port = QString::number(settings_.tesvo_web_port);

  // 1. Connection pill.
  if (status.ok) {
    // Both values go into one arg() call, so a "%" sequence inside the host text is not taken for
    // a placeholder.
    connectionPill_->setText(QStringLiteral("● %1:%2").arg(host, port));
    connectionPill_->setToolTip(
        plainTextToolTip(QStringLiteral("Connected to tesvo server at http://%1:%2").arg(host, port)));
    connectionPill_->setStyleSheet(kConnectedHeaderPill);
  } else {
    connectionPill_->setText(QStringLiteral("● Offline: %1:%2").arg(host, port));
    connectionPill_->setToolTip(plainTextToolTip(QStringLiteral("tesvo server unreachable at http://%1:%2 — %3")
                                                     .arg(host, port, QString::fromStdString(status.error))));
    connectionPill_->setStyleSheet(kOfflineHeaderPill);
  }

  // 2. The dynamic rows go; their countdown entries first.
  resetCountdowns_.clear();
  // The countdown list was emptied first because its entries point to labels inside these rows.
  // Clearing the rows first would leave entries that refer to labels already on their way out.
  clearLayout(agModelGroupsLayout_);
  clearLayout(agModelListLayout_);

  // 3./4. Antigravity.
  const AntigravityQuota& ag = status.antigravity;
  if (ag.is_running) {
    agDot_->setStyleSheet(QStringLiteral("color: #10b981; font-size: 13px;"));
    agStatusPill_->hide();
    // An empty tier shows the same default text that buildQuotaTab starts with. The upper-casing
    // applies to reported tiers only.
    agPlanPill_->setText(ag.plan_tier.empty() ? QStringLiteral("GOOGLE AI ULTRA")
                                              : QString::fromStdString(ag.plan_tier).toUpper());
    agPlanPill_->show();
    const CreditTexts credits = antigravityCreditTexts(ag);
    agCreditsValue_->setText(credits.creditsValue);
    agCreditsValue_->setStyleSheet(
        monoStyle(QStringLiteral("color: %1; font-size: 20px; font-weight: 800;")
                      .arg(credits.creditsHighlighted ? QStringLiteral("#00f2fe") : QStringLiteral("#f8fafc"))));
    agCreditsPill_->setText(credits.creditsPill);
    agBalanceValue_->setText(credits.balanceValue);
    agBalancePill_->setText(credits.balancePill);
    // With no groups a line of text takes their place, so the section under the "MODEL QUOTA
    // LIMITS" caption is not blank.
    if (ag.quota_groups.empty()) {
      agModelGroupsLayout_->addWidget(plainLabel(QStringLiteral("No quota groups reported"), agModelGroups_,
                                                 QStringLiteral("color: #64748b; font-size: 11px;")));
    } else {
      for (const QuotaGroup& group : ag.quota_groups) addQuotaGroupCard(group);
    }
    for (const ModelQuota& model : ag.models) addModelRow(model);
    agModelToggle_->setText(
        QStringLiteral("Individual Model Capacities (%1)  %2")
            .arg(QString::number(ag.models.size()), agModelListExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
    // The list shows only if the user opened it and there is something in it. The user's choice
    // survives in agModelListExpanded_, so a refresh does not fold the list up.
    agModelList_->setVisible(agModelListExpanded_ && !ag.models.empty());
    if (trayAntigravityAction_ != nullptr) {
      // Reuses the tool-tip builder for a single menu entry. The copy has the other two services
      // switched off and ok set to true, so buildTrayTooltip looks at Antigravity alone; with ok
      // false it would return the offline text instead.
      QuotaStatus only = status;
      only.ok = true;
      only.cursor.is_authenticated = false;
      only.claude.enabled = false;
      setTrayActionText(trayAntigravityAction_, QString::fromStdString(buildTrayTooltip(only)));
    }
  } else {
    agDot_->setStyleSheet(QStringLiteral("color: #ef4444; font-size: 13px;"));
    agStatusPill_->setText(ag.error_message.empty()
                               ? QStringLiteral("○ OFFLINE")
                               : QStringLiteral("○ %1").arg(QString::fromStdString(ag.error_message)));
    agStatusPill_->setStyleSheet(kGreyPill);
    // The running branch hides this pill, so it has to be shown again here.
    agStatusPill_->show();
    agPlanPill_->hide();
    agCreditsValue_->setText(QStringLiteral("--"));
    agBalanceValue_->setText(QStringLiteral("--"));
    // The rows were cleared above, so the count goes back to 0 and the list is hidden whether or
    // not it was open.
    agModelToggle_->setText(QStringLiteral("Individual Model Capacities (0)  ˅"));
    agModelList_->hide();
    setTrayActionText(trayAntigravityAction_, QStringLiteral("Antigravity: Offline"));
  }

  // 5. Cursor.
  const CursorUsage& cursor = status.cursor;
  // These labels have no member pointers and are found by the object names given in buildQuotaTab.
  // Each may come back null, so every use below checks first.
  auto* planPill = findChild<QLabel*>(QStringLiteral("cursorPlanPill"));
  auto* modePill = findChild<QLabel*>(QStringLiteral("cursorModePill"));
  auto* onDemand = findChild<QLabel*>(QStringLiteral("cursorOnDemandValue"));
  auto* counter = findChild<QLabel*>(QStringLiteral("cursorReqCounterLabel"));
  auto* percent = findChild<QLabel*>(QStringLiteral("cursorPctReadout"));
  if (cursor.is_authenticated) {
    cursorStatusPill_->setText(QStringLiteral("● AUTHENTICATED"));
    cursorStatusPill_->setStyleSheet(kGreenPill);
    if (planPill != nullptr) {
      planPill->setText(cursor.plan_tier.empty() ? QStringLiteral("Pro") : QString::fromStdString(cursor.plan_tier));
      // Needed after an earlier result without a sign-in, which hid the plan and mode pills.
      planPill->show();
    }
    if (modePill != nullptr) {
      modePill->setText(cursor.usage_mode.empty() ? QStringLiteral("spend")
                                                  : QString::fromStdString(cursor.usage_mode));
      modePill->show();
    }
    cursorTotalSpendValue_->setText(QStringLiteral("$%1").arg(money(cursor.total_spend_usd)));
    if (onDemand != nullptr) onDemand->setText(QStringLiteral("$%1").arg(money(cursor.on_demand_spend)));
    // Counter text, percentage text, colour and bar length all come from this one value, so they
    // cannot contradict each other.
    const CursorRequests requests = cursorRequests(cursor);
    cursorRequestsBar_->setValue(requests.barValue);
    if (counter != nullptr) counter->setText(requests.counter);
    if (percent != nullptr) {
      percent->setText(requests.percent);
      percent->setStyleSheet(
          QStringLiteral("color: %1; font-size: 12px; font-weight: 700;").arg(requests.percentColour));
    }
    // The style sheet depends on the usage band only, so it often equals the one already set;
    // comparing first avoids having Qt apply it again.
    setStyleIfChanged(cursorRequestsBar_, usageBarStyle(requests.usage));
    cursorCycleResetValue_->setText(QString::fromStdString(formatIsoDate(cursor.cycle_reset_iso)));
    if (trayCursorAction_ != nullptr) {
      // Same approach as for the Antigravity entry: only Cursor stays switched on, so the text is
      // its single line, for example "Cursor: $12.50 (30%)".
      QuotaStatus only = status;
      only.ok = true;
      only.antigravity.is_running = false;
      only.claude.enabled = false;
      setTrayActionText(trayCursorAction_, QString::fromStdString(buildTrayTooltip(only)));
    }
  } else {
    cursorStatusPill_->setText(cursor.error_message.empty()
                                   ? QStringLiteral("○ NOT SIGNED IN")
                                   : QStringLiteral("○ %1").arg(QString::fromStdString(cursor.error_message)));
    cursorStatusPill_->setStyleSheet(kGreyPill);
    if (planPill != nullptr) planPill->hide();
    if (modePill != nullptr) modePill->hide();
    cursorTotalSpendValue_->setText(QStringLiteral("--"));
    if (onDemand != nullptr) onDemand->setText(QStringLiteral("--"));
    cursorRequestsBar_->setValue(0);
    if (counter != nullptr) counter->setText(QStringLiteral("N/A"));
    if (percent != nullptr) percent->setText(QStringLiteral("--"));
    cursorCycleResetValue_->setText(QStringLiteral("--"));
    setTrayActionText(trayCursorAction_, QStringLiteral("Cursor: Offline"));
  }

  // 6. Claude Code.
  clearLayout(claudeAccountsLayout_);
  // The account cards of the previous result have just been cleared, so both branches below start
  // from an empty list.
  const ClaudeUsage& claude = status.claude;
  // The same condition that buildTrayTooltip uses, so the card and the tool-tip agree on whether
  // Claude Code counts as active.
  if (claude.enabled && !claude.accounts.empty()) {
    claudeStatusPill_->setText(QStringLiteral("● %1 ACTIVE %2")
                                   .arg(QString::number(claude.accounts.size()), claude.accounts.size() == 1
                                                                                     ? QStringLiteral("ACCOUNT")
                                                                                     : QStringLiteral("ACCOUNTS")));
    claudeStatusPill_->setStyleSheet(kGreenPill);
    for (const ClaudeAccountUsage& account : claude.accounts) addClaudeAccountCard(account);
    if (trayClaudeAction_ != nullptr) {
      // Leaves only Claude Code switched on. The tool-tip builder uses the first account alone, so
      // this entry describes that one even when several cards are shown.
      QuotaStatus only = status;
      only.ok = true;
      only.antigravity.is_running = false;
      only.cursor.is_authenticated = false;
      setTrayActionText(trayClaudeAction_, QString::fromStdString(buildTrayTooltip(only)));
    }
  } else {
    claudeStatusPill_->setText(QStringLiteral("○ NO CLAUDE CODE ACCOUNTS"));
    claudeStatusPill_->setStyleSheet(kGreyPill);
    setTrayActionText(trayClaudeAction_, QStringLiteral("Claude Code: N/A"));
  }

  // 7./8.
  lastUpdatedLabel_->setText(QStringLiteral("Last updated: %1")
                                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
  // The rows above were created with empty reset labels; this call gives them their first text. It
  // has to come after every row has been added to resetCountdowns_.
  tickResetCountdowns();
}

// Adds one card for a group: title, optional description and a two-column grid of its buckets.
// Each bucket's reset label stays empty here and is registered in resetCountdowns_, so that text
// is written in one place only.
void EdaTrayWindow::addQuotaGroupCard(const QuotaGroup& group) {
  auto* card = new QFrame(agModelGroups_);
  card->setObjectName(QStringLiteral("agQuotaGroupCard"));
  // The id selector keeps this border off the labels and bucket frames nested in the card.
  card->setStyleSheet(
      QStringLiteral("#agQuotaGroupCard { background-color: rgba(255, 255, 255, 0.025); border: 1px solid #1e293b; "
                     "border-radius: 12px; }"));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(12, 10, 12, 10);
  v->setSpacing(8);
  v->addWidget(plainLabel(QString::fromStdString(group.display_name), card,
                          QStringLiteral("color: #f8fafc; font-size: 14px; font-weight: 700;")));
  if (!group.description.empty()) {
    auto* description =
        plainLabel(QString::fromStdString(group.description), card, QStringLiteral("color: #94a3b8; font-size: 11px;"));
    // Wrapping lets a long description grow downwards instead of forcing the card wider than the
    // tab.
    description->setWordWrap(true);
    v->addWidget(description);
  }
  auto* grid = new QGridLayout();
  grid->setSpacing(10);
  // Equal stretch gives both columns the same width, even if the texts in them differ in length.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  int index = 0;
  for (const QuotaBucket& bucket : group.buckets) {
    const double p = bucket.remaining_percent;
    // The bar takes whole numbers from 0 to 100, so the rounded value is clamped for it. The label
    // below shows the value unclamped: 104.6 gives a full bar beside "105%".
    const int n = static_cast<int>(std::clamp<std::int64_t>(roundHalfAway(p), 0, 100));
    // One colour serves both the percentage text and the filled part of the bar.
    const QString colour = bucketColour(p);
    auto* b = new QFrame(card);
    b->setObjectName(QStringLiteral("agBucketCard"));
    b->setStyleSheet(QStringLiteral(
        "#agBucketCard { background-color: rgba(0, 0, 0, 0.22); border: 1px solid rgba(255, 255, 255, 0.06); "
        "border-radius: 8px; }"));
    auto* bv = new QVBoxLayout(b);
    bv->setContentsMargins(10, 8, 10, 8);
    bv->setSpacing(6);
    auto* row1 = new QHBoxLayout();
    row1->setContentsMargins(0, 0, 0, 0);
    row1->setSpacing(4);
    row1->addWidget(plainLabel(QString::fromStdString(bucket.display_name), b,
                               QStringLiteral("color: #94a3b8; font-size: 11px; font-weight: 600;")));
    row1->addStretch(1);
    auto* pct = plainLabel(QStringLiteral("%1%").arg(QString::number(roundHalfAway(p))), b,
                           monoStyle(QStringLiteral("color: %1; font-size: 13px; font-weight: 800;").arg(colour)));
    pct->setObjectName(QStringLiteral("agBucketPercent"));
    row1->addWidget(pct);
    bv->addLayout(row1);
    auto* bar = makeBar(b, n, 7,
                        QStringLiteral("QProgressBar { border: none; border-radius: 3px; background-color: rgba(255, "
                                       "255, 255, 0.08); min-height: 7px; max-height: 7px; } QProgressBar::chunk { "
                                       "background-color: %1; border-radius: 3px; }")
                            .arg(colour));
    bv->addWidget(bar);
    auto* row2 = new QHBoxLayout();
    row2->setContentsMargins(0, 0, 0, 0);
    row2->setSpacing(4);
    auto* tag =
        plainLabel(windowTag(bucket.window), b,
                   QStringLiteral("background-color: rgba(255, 255, 255, 0.06); color: #94a3b8; border-radius: "
                                  "4px; padding: 1px 6px; font-size: 9px; font-weight: 700; letter-spacing: 0.4px;"));
    tag->setObjectName(QStringLiteral("agBucketWindow"));
    row2->addWidget(tag);
    row2->addStretch(1);
    auto* reset =
        plainLabel(QString(), b, monoStyle(QStringLiteral("color: #00f2fe; font-size: 11px; font-weight: 600;")));
    reset->setObjectName(QStringLiteral("agBucketReset"));
    row2->addWidget(reset);
    bv->addLayout(row2);
    // Stores the seconds as they were when fetched; tickResetCountdowns subtracts the time since
    // then. The final true selects formatBucketResetLabel, which can fall back on the description
    // stored here.
    resetCountdowns_.push_back({reset, p, bucket.reset_time_remaining_seconds, bucket.description, true});
    // Fills the grid row by row: index 0 goes to row 0, column 0, index 1 to row 0, column 1, and
    // index 2 to row 1, column 0.
    grid->addWidget(b, index / 2, index % 2);
    ++index;
  }
  v->addLayout(grid);
  agModelGroupsLayout_->addWidget(card);
}

// Adds one line to the foldable list: provider badge, name with an optional variant, bar,
// percentage and reset label. As with the buckets, the reset text is left to tickResetCountdowns.
void EdaTrayWindow::addModelRow(const ModelQuota& model) {
  const double p = model.remaining_percent;
  const std::int64_t n = roundHalfAway(p);
  auto* row = new QWidget(agModelList_);
  row->setObjectName(QStringLiteral("agModelRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 2, 0, 2);
  h->setSpacing(8);
  const ModelNameParts parts = splitModelName(QString::fromStdString(model.name));
  // The badge is chosen from the name after the variant has been split off.
  const Badge badge = providerBadge(parts.name);
  auto* badgeLabel = plainLabel(badge.text, row, badge.style);
  badgeLabel->setObjectName(QStringLiteral("agModelProvider"));
  // The fixed badge width, like the minimum widths further down, makes the columns line up from
  // row to row, since each row has a layout of its own.
  badgeLabel->setFixedWidth(54);
  badgeLabel->setAlignment(Qt::AlignCenter);
  h->addWidget(badgeLabel);
  auto* nameColumn = new QWidget(row);
  auto* nv = new QVBoxLayout(nameColumn);
  nv->setContentsMargins(0, 0, 0, 0);
  nv->setSpacing(6);
  auto* name = plainLabel(parts.name, nameColumn, QStringLiteral("color: #f8fafc; font-weight: 600; font-size: 12px;"));
  name->setObjectName(QStringLiteral("agModelName"));
  nv->addWidget(name);
  // Names without a variant get no second label, so no empty pill appears under them.
  if (!parts.variant.isEmpty()) {
    auto* variant =
        plainLabel(parts.variant, nameColumn,
                   QStringLiteral("background-color: #0f172a; color: #94a3b8; border: 1px solid #1e293b; "
                                  "border-radius: 4px; padding: 1px 5px; font-size: 10px; font-weight: 600;"));
    variant->setObjectName(QStringLiteral("agModelVariant"));
    nv->addWidget(variant, 0, Qt::AlignLeft);
  }
  nameColumn->setMinimumWidth(180);
  h->addWidget(nameColumn);
  // Only the bar is clamped to 0 to 100; the percentage label shows n as rounded.
  auto* bar = makeBar(row, static_cast<int>(std::clamp<std::int64_t>(n, 0, 100)), 6,
                      QStringLiteral("QProgressBar { border: 1px solid #1e293b; border-radius: 4px; background-color: "
                                     "#090d16; min-height: 6px; max-height: 6px; } QProgressBar::chunk { background: "
                                     "%1; border-radius: 3px; }")
                          .arg(modelBarGradient(p)));
  h->addWidget(bar, 1);
  auto* pct = plainLabel(QStringLiteral("%1%").arg(QString::number(n)), row,
                         QStringLiteral("color: %1; font-weight: 700; font-size: 12px;").arg(modelTextColour(p)));
  pct->setObjectName(QStringLiteral("agModelPercent"));
  pct->setMinimumWidth(44);
  pct->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(pct);
  auto* reset = plainLabel(QString(), row,
                           QStringLiteral("background-color: #0f172a; border: 1px solid #1e293b; border-radius: 6px; "
                                          "padding: 2px 6px; color: #94a3b8; font-size: 11px;"));
  reset->setObjectName(QStringLiteral("agModelReset"));
  reset->setMinimumWidth(80);
  reset->setAlignment(Qt::AlignCenter);
  h->addWidget(reset);
  // Models carry no description, so an empty one is stored, and false selects the simpler
  // formatResetLabel.
  resetCountdowns_.push_back({reset, p, model.reset_time_remaining_seconds, std::string(), false});
  agModelListLayout_->addWidget(row);
}

// Builds one tile with caption, token count and cost, and returns it without placing it. parent
// owns the tile, and the caller adds it to a layout.
QFrame* EdaTrayWindow::makeTokenWindowCard(QWidget* parent, const QString& caption, std::int64_t tokens,
                                           double costUsd) {
  auto* tile = new QFrame(parent);
  // A QFrame rule applies to the labels inside the tile too, so each of them switches border and
  // padding off in its own style. A label added here needs the same.
  tile->setStyleSheet(QStringLiteral(
      "QFrame { background-color: #111827; border: 1px solid #1e293b; border-radius: 6px; padding: 6px 8px; }"));
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(4, 2, 4, 2);
  v->setSpacing(2);
  v->addWidget(plainLabel(
      caption, tile, QStringLiteral("color: #64748b; font-size: 10px; font-weight: 700; border: none; padding: 0;")));
  // The cast picks one fixed overload of QString::number, whatever built-in type std::int64_t
  // stands for on the platform.
  v->addWidget(
      plainLabel(QStringLiteral("%1 tok").arg(QString::number(static_cast<qlonglong>(tokens))), tile,
                 QStringLiteral("color: #e2e8f0; font-size: 12px; font-weight: 700; border: none; padding: 0;")));
  v->addWidget(
      plainLabel(QStringLiteral("$%1").arg(money(costUsd)), tile,
                 QStringLiteral("color: #38bdf8; font-size: 11px; font-weight: 600; border: none; padding: 0;")));
  return tile;
}

// Adds the card of one account: name and tier, three usage tiles side by side and, when a budget
// applies, a line of text with a bar. renderQuotaStatus calls it once per account, in the order
// reported.
void EdaTrayWindow::addClaudeAccountCard(const ClaudeAccountUsage& account) {
  auto* card = new QFrame(claudeAccounts_);
  card->setObjectName(QStringLiteral("claudeAccountCard"));
  // This rule has no id selector, so it also reaches the labels and tiles inside the card. They
  // override it with style sheets of their own, which win because they are set closer to the
  // widget.
  card->setStyleSheet(QStringLiteral(
      "QFrame { background-color: #0b1120; border: 1px solid #1e293b; border-radius: 8px; padding: 10px; }"));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(6, 6, 6, 6);
  v->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* name =
      plainLabel(QString::fromStdString(account.name), card,
                 QStringLiteral("color: #f8fafc; font-size: 13px; font-weight: 700; border: none; padding: 0;"));
  name->setObjectName(QStringLiteral("claudeAccountName"));
  head->addWidget(name);
  // An account without a tier gets the general label "Claude", so the pill is never empty.
  auto* tier =
      plainLabel(account.tier.empty() ? QStringLiteral("Claude") : QString::fromStdString(account.tier), card,
                 QStringLiteral("background-color: rgba(168, 85, 247, 0.16); color: #c084fc; border: 1px solid "
                                "rgba(168, 85, 247, 0.35); border-radius: 6px; padding: 2px 8px; font-size: "
                                "11px; font-weight: 700;"));
  tier->setObjectName(QStringLiteral("claudeAccountTier"));
  head->addWidget(tier);
  head->addStretch(1);
  v->addLayout(head);
  auto* windows = new QHBoxLayout();
  windows->setSpacing(8);
  // The three tiles are added with equal stretch, so they share the width of the card evenly.
  windows->addWidget(makeTokenWindowCard(card, QStringLiteral("5H WINDOW"), account.last_5h.total_tokens,
                                         account.last_5h.est_cost_usd),
                     1);
  windows->addWidget(makeTokenWindowCard(card, QStringLiteral("7D WINDOW"), account.last_7d.total_tokens,
                                         account.last_7d.est_cost_usd),
                     1);
  windows->addWidget(
      makeTokenWindowCard(card, QStringLiteral("30D WINDOW"), account.window.total_tokens, account.window.est_cost_usd),
      1);
  v->addLayout(windows);
  // claudeBudget decides whether there is a budget to show and prepares its text and bar value.
  // When shown is false the card ends after the tiles.
  const ClaudeBudget budget = claudeBudget(account);
  if (budget.shown) {
    auto* row = new QHBoxLayout();
    row->addWidget(
        plainLabel(QStringLiteral("Cycle Budget"), card,
                   QStringLiteral("color: #94a3b8; font-size: 11px; font-weight: 600; border: none; padding: 0;")));
    row->addStretch(1);
    // Text and bar take their colour from the same budget.budget figure, and both style functions
    // change at 60 and 85, so they turn amber and red together.
    auto* text = plainLabel(budget.text, card,
                            QStringLiteral("color: %1; font-size: 11px; font-weight: 700; border: none; padding: 0;")
                                .arg(usageTextColor(budget.budget)));
    text->setObjectName(QStringLiteral("claudeBudgetText"));
    row->addWidget(text);
    v->addLayout(row);
    auto* bar = makeBar(card, budget.value, 6, usageBarStyle(budget.budget));
    bar->setObjectName(QStringLiteral("claudeBudgetBar"));
    v->addWidget(bar);
  }
  claudeAccountsLayout_->addWidget(card);
}

// Flips the stored choice and updates the list and the button to match. The rows already exist
// from the last render, so nothing is built or fetched here.
void EdaTrayWindow::toggleModelList() {
  agModelListExpanded_ = !agModelListExpanded_;
  const std::size_t models = quotaStatus_.antigravity.models.size();
  // With no models the list stays hidden even when expanded, but the arrow still turns, and the
  // choice takes effect once a result brings models.
  agModelList_->setVisible(agModelListExpanded_ && models > 0);
  agModelToggle_->setText(
      QStringLiteral("Individual Model Capacities (%1)  %2")
          .arg(QString::number(models), agModelListExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
}

// Rewrites every reset label from the seconds last fetched minus the time since then. Nothing is
// counted down in place, so late, missed or repeated calls cause no drift.
void EdaTrayWindow::tickResetCountdowns() {
  const std::int64_t now = steadySeconds_();
  // Stays 0 until a result has been stored, and also if the clock does not read later than the
  // fetch, so a countdown never grows beyond its fetched value.
  const std::int64_t elapsed = (quotaFetchedAt_ > 0 && quotaFetchedAt_ < now) ? now - quotaFetchedAt_ : 0;
  for (const ResetCountdown& entry : resetCountdowns_) {
    if (entry.label == nullptr) continue;
    // A fetch at 100 with 90 seconds to go, seen at 130, leaves 60 and reads "Resets in 1m 00s". A
    // countdown stops at 0. Values that were zero or negative from the start pass through
    // unchanged, because formatBucketResetLabel treats the two differently.
    const std::int64_t seconds =
        entry.resetSeconds > 0 ? std::max<std::int64_t>(0, entry.resetSeconds - elapsed) : entry.resetSeconds;
    const std::string text = entry.useDescription
                                 ? formatBucketResetLabel(entry.remainingPercent, seconds, entry.description)
                                 : formatResetLabel(entry.remainingPercent, seconds);
    // Many texts stay the same from one tick to the next, for example "Active" or a countdown in
    // days, so the label is touched only when its text differs.
    setTextIfChanged(entry.label, QString::fromStdString(text));
  }
}

}  // namespace tesvo
