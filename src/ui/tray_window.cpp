/*
 * Runs the main dialog and its notification area icon: it builds header, tabs and tray menu, then
 * keeps them current from two timers. The bridge timer reads the RPC server's state and passes it
 * through the pure functions of tray_view.h to the labels, the badge and the menu; the quota timer
 * starts the slower quota refresh. The tabs must be built before the tray menu, whose bridge
 * entries drive the tabs' check boxes. The close button and Escape both go through
 * closeToTrayOrQuit(), where quitting_ decides whether a close is final.
 */
#include "ui/tray_window.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <utility>

#include "bridge/server/rpc_server.h"
#include "common/version.h"
#include "platform/env.h"
#include "status_client/tray_tooltip.h"
#include "ui/tray_widgets.h"
#include "ui/update_dialog.h"
#include "ui/update_view.h"

namespace tesvo {

using namespace tray_widgets;

namespace {

// The bridge interval is short because a tick mostly compares values and writes just what changed.
// Quotas are refreshed one fifteenth as often, through a worker thread that the destructor has to
// join.
constexpr int kBridgeRefreshMs = 2000;
constexpr int kQuotaRefreshMs = 30000;
constexpr int kUpdateBalloonMs = 5000;

// Applies to the dialog and its children; a style set on a single widget wins over it. The ids
// starting with "#quota" and "#settings" are the names that makeScrollArea() derives from its
// prefix, so renaming a prefix there loses the dark background here.
QString windowStyleSheet() {
  return QStringLiteral(
      "QDialog { background-color: #0a0e17; color: #e2e8f0; font-family: 'Segoe UI', -apple-system, sans-serif; }"
      "QScrollArea, QScrollArea > QWidget, #quotaScroll, #quotaViewport, #quotaScrollContent, #settingsScroll, "
      "#settingsViewport, #settingsScrollContent { background-color: #0a0e17; border: none; }"
      "QScrollBar:vertical { background: #0a0e17; width: 6px; margin: 0; border-radius: 3px; }"
      "QScrollBar:horizontal { background: #0a0e17; height: 6px; margin: 0; border-radius: 3px; }"
      "QScrollBar::handle { background: #1e293b; border-radius: 3px; min-height: 28px; min-width: 28px; }"
      "QScrollBar::handle:hover { background: #334155; }"
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
      "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
      "QTabWidget::pane { border: none; top: 6px; }"
      "QTabBar { background: #090d16; border: 1px solid #1e293b; border-radius: 20px; padding: 3px; }"
      "QTabBar::tab { background: transparent; color: #94a3b8; font-size: 12px; border-radius: 16px; padding: 7px "
      "20px; }"
      "QTabBar::tab:hover { background: rgba(255, 255, 255, 0.04); color: #e2e8f0; }"
      "QTabBar::tab:selected { background: #1e293b; color: #f8fafc; font-weight: bold; border: 1px solid #334155; }"
      "QLabel { color: #e2e8f0; background: transparent; }"
      "QCheckBox { color: #e2e8f0; font-size: 12px; spacing: 8px; }"
      "QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid #334155; background: "
      "#090d16; }"
      "QCheckBox::indicator:hover { border: 1px solid #38bdf8; }"
      "QCheckBox::indicator:checked { background: #0284c7; border: 1px solid #00f2fe; }"
      "QLineEdit, QSpinBox, QComboBox { background-color: #090d16; color: #f8fafc; border: 1px solid #1e293b; "
      "border-radius: 6px; padding: 5px 10px; selection-background-color: #0284c7; }"
      "QLineEdit:focus, QSpinBox:focus, QComboBox:focus { border: 1px solid #38bdf8; background-color: #0f172a; }"
      "QComboBox::drop-down { border: none; background: #090d16; }"
      "QComboBox QAbstractItemView { background-color: #090d16; color: #f8fafc; border: 1px solid #1e293b; "
      "selection-background-color: #0284c7; }"
      "QPushButton { background-color: #111827; color: #e2e8f0; border: 1px solid #1e293b; border-radius: 7px; "
      "padding: 7px 16px; font-weight: 600; font-size: 12px; }"
      "QPushButton:hover { background-color: #1e293b; border: 1px solid #38bdf8; }"
      "QPushButton:pressed { background-color: #0f172a; }");
}

// Counts from an arbitrary start and does not jump when the system time is changed, so it suits
// measuring intervals but cannot be shown as a date.
std::int64_t steadyNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds since 1970, comparable with recorded timestamps; this value can jump when the
// system time is set.
std::int64_t unixNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Empties the layout but leaves the layout object itself usable. Widgets are deleted at once
// rather than through deleteLater(), so this must not be called from a signal handler of a widget
// inside the layout.
void clearLayout(QLayout* layout) {
  if (layout == nullptr) return;
  // takeAt(0) moves the remaining items down and returns null once the layout is empty, which ends
  // the loop. A taken item no longer belongs to the layout, so it has to be deleted here.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete widget;
    if (QLayout* child = item->layout()) clearLayout(child);
    delete item;  // a nested layout is its own item
  }
}

// Qt guesses whether a tooltip is rich text. Escaping and wrapping it makes the outcome certain:
// "a<b" is shown as typed, and white-space:pre keeps the line breaks. Empty text stays empty,
// because an empty paragraph would still count as a tooltip.
QString plainTextToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

// Buttons and menus take a single "&" as the mark of a shortcut letter and hide it; doubled, it
// shows as one. "Apply & Save" becomes "Apply && Save".
QString escapeMnemonic(const QString& text) {
  QString copy = text;
  copy.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return copy;
}

// Draws the icon in a fixed 256 by 256 coordinate space and scales it, so all sizes share one set
// of coordinates. At size 32 the factor is 0.125 and the 68-unit badge comes out 8.5 pixels wide.
// badgeColour is ignored when badge is false.
QPixmap paintAppIcon(int size, bool badge, const QColor& badgeColour) {
  QPixmap pixmap(size, size);
  // A new pixmap holds undefined pixels, so it is cleared before the rounded tile leaves its
  // corners uncovered.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.save();
  painter.scale(size / 256.0, size / 256.0);

  painter.setPen(QPen(QColor(QStringLiteral("#1E293B")), 6));
  painter.setBrush(QColor(QStringLiteral("#0B0F19")));
  painter.drawRoundedRect(QRectF(12, 12, 232, 232), 54, 54);

  // The outline and the triangle are separate paths; subtracting the second punches a real hole,
  // through which the dark tile shows.
  QPainterPath letter;
  letter.addPolygon(QPolygonF({QPointF(110, 48), QPointF(146, 48), QPointF(202, 204), QPointF(162, 204),
                               QPointF(149, 166), QPointF(107, 166), QPointF(94, 204), QPointF(54, 204)}));
  letter.closeSubpath();
  QPainterPath hole;
  hole.addPolygon(QPolygonF({QPointF(128, 84), QPointF(111, 134), QPointF(145, 134)}));
  hole.closeSubpath();
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(QStringLiteral("#F8FAFC")));
  painter.drawPath(letter.subtracted(hole));

  // The same line is drawn twice, first 20 units wide in the tile colour and then 10.5 in cyan.
  // That leaves a dark rim of 4.75 units on each side, which separates the pulse from the light
  // letter.
  const QPolygonF pulse({QPointF(64, 148), QPointF(108, 148), QPointF(121, 120), QPointF(135, 164), QPointF(145, 148),
                         QPointF(192, 148)});
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(QStringLiteral("#0B0F19")), 20, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(pulse);
  painter.setPen(QPen(QColor(QStringLiteral("#00F2FE")), 10.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(pulse);

  // Painted last so that it covers the lower right corner. The 12-unit pen is centred on the
  // circle's edge, so the badge reaches 238 + 6 = 244, level with the tile rectangle's edge.
  if (badge) {
    painter.setPen(QPen(QColor(QStringLiteral("#0B0F19")), 12));
    painter.setBrush(badgeColour);
    painter.drawEllipse(QRectF(170, 170, 68, 68));
  }
  painter.restore();
  // Painting has to end before the pixmap is handed out, since a pixmap should not be copied while
  // a painter is active on it.
  painter.end();
  return pixmap;
}

// The .ico file next to the program is optional. The painted sizes are added in either case, so a
// missing file still leaves a complete icon.
QIcon loadAppIcon() {
  QIcon icon;
  const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/tesvo.ico");
  if (QFile::exists(file)) icon = QIcon(file);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(paintAppIcon(size, false, QColor()));
  return icon;
}

// Carries two sizes so that Qt can pick the sharper one on high-density screens.
QIcon makeStatusIcon(bool quotaOk, bool anyBridgeLive) {
  const QColor colour(trayBadgeColour(quotaOk, anyBridgeLive));
  QIcon icon;
  icon.addPixmap(paintAppIcon(32, true, colour));
  icon.addPixmap(paintAppIcon(64, true, colour));
  return icon;
}

// ---- construction ----------------------------------------------------------

EdaTrayWindow::EdaTrayWindow(EdaRpcServer* server, const EdaBridgeSettings& settings, const std::string& configPath,
                             QWidget* parent)
    : QDialog(parent),
      server_(server),
      settings_(settings),
      configPath_(configPath),
      steadySeconds_(steadyNowSeconds),
      unixSeconds_(unixNowSeconds),
      userDataDir_(platform::userDataDir) {
  // Default dialogs, kept as callables in dialogs_. The message box runs its own event loop, so
  // the caller continues after the user has closed it, while timers go on firing in the meantime.
  dialogs_.message = [](QWidget* owner, MessageKind kind, const QString& title, const QString& text) {
    // A kind other than Information or Warning falls through to the critical icon.
    const QMessageBox::Icon icon = kind == MessageKind::Information ? QMessageBox::Information
                                   : kind == MessageKind::Warning   ? QMessageBox::Warning
                                                                    : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);  // paths and error texts are shown as they are
    box.exec();
  };
  // A cancelled folder or file dialog returns an empty string, which callers must treat as "do
  // nothing".
  dialogs_.pickFolder = [](QWidget* owner, const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(owner, title, startFolder, QFileDialog::ShowDirsOnly);
  };
  dialogs_.pickSaveFile = [](QWidget* owner, const QString& title, const QString& proposed, const QString& filter) {
    return QFileDialog::getSaveFileName(owner, title, proposed, filter);
  };
  // The icon does not exist yet when this is assigned; the pointer is therefore tested at each
  // call, and without an icon the balloon is dropped.
  dialogs_.balloon = [this](const QString& title, const QString& text) {
    if (trayIcon_ != nullptr) trayIcon_->showMessage(title, text, QSystemTrayIcon::Information, kUpdateBalloonMs);
  };
  setWindowTitle(QStringLiteral("tesvo"));
  setWindowIcon(loadAppIcon());
  setMinimumSize(680, 620);
  resize(740, 680);
  setStyleSheet(windowStyleSheet());

  // The order counts: createTrayIcon() copies the check box pointers into its menu handlers, so
  // the tabs must have set them first. Settings are loaded once both the widgets and the tray
  // entries exist.
  buildUi();
  createTrayIcon();
  loadSettingsIntoWidgets();
  applyRuntimeSettings();
  initSelfUpdate();

  bridgeRefreshTimer_ = new QTimer(this);
  connect(bridgeRefreshTimer_, &QTimer::timeout, this, [this] { refreshBridgeStatus(); });
  bridgeRefreshTimer_->start(kBridgeRefreshMs);
  quotaRefreshTimer_ = new QTimer(this);
  connect(quotaRefreshTimer_, &QTimer::timeout, this, [this] { refreshQuotaStatus(false); });
  quotaRefreshTimer_->start(kQuotaRefreshMs);

  // A timer fires for the first time after a full interval, so without these calls the placeholder
  // texts would stand for 2 seconds and the quotas would wait 30.
  refreshBridgeStatus();
  refreshQuotaStatus(false);
}

EdaTrayWindow::~EdaTrayWindow() {
  // A fetch still running stops within moments; its queued result goes with
  // this object.
  quotaFetchCancel_.store(true);
  // The cancel flag is set before the join, otherwise closing could wait for a whole fetch. The
  // joinable() test covers the case that no fetch was started, where join() would throw.
  if (quotaFetch_.worker.joinable()) quotaFetch_.worker.join();
  if (bridgeRefreshTimer_ != nullptr) bridgeRefreshTimer_->stop();
  if (quotaRefreshTimer_ != nullptr) quotaRefreshTimer_->stop();
  if (updateCheckTimer_ != nullptr) updateCheckTimer_->stop();
  // The controller's destructor stops and joins its task without reporting
  // anything more; the dialog outlives it by a moment and must not reach it.
  if (updateDialog_ != nullptr) updateDialog_->setController(nullptr);
  updateController_.reset();
  if (trayIcon_ != nullptr) trayIcon_->hide();
}

// By the time this can be called the constructor has already done its first refreshes, so the new
// clocks count from the next reading on. Both functions must be callable, as calling an empty
// std::function throws.
void EdaTrayWindow::setClocks(std::function<std::int64_t()> steadySeconds, std::function<std::int64_t()> unixSeconds) {
  steadySeconds_ = std::move(steadySeconds);
  unixSeconds_ = std::move(unixSeconds);
}

// Creates a titled card and returns its empty column through layout, for the caller to fill. The
// card starts as a child of the window, and the caller moves it into its tab.
QFrame* EdaTrayWindow::makeCard(const QString& name, const QString& title, int spacing, QVBoxLayout*& layout) {
  auto* card = new QFrame(this);
  card->setObjectName(name);
  // The id selector keeps border and background on the frame itself; a bare declaration would be
  // inherited by the labels and frames inside. The name must therefore be valid as a style sheet
  // id.
  card->setStyleSheet(
      QStringLiteral("#%1 { background-color: #0b1120; border: 1px solid #1e293b; border-radius: 12px; }").arg(name));
  layout = new QVBoxLayout(card);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(spacing);
  if (!title.isEmpty()) layout->addWidget(plainLabel(title, card, kCardTitle));
  return card;
}

void EdaTrayWindow::buildUi() {
  // Replaces whatever version the passed settings carried with that of the running program.
  settings_.version = kAppVersion;

  auto* main = new QVBoxLayout(this);
  main->setContentsMargins(14, 12, 14, 12);
  main->setSpacing(10);

  // Header.
  auto* header = new QHBoxLayout();
  header->setContentsMargins(2, 0, 2, 2);
  header->setSpacing(10);
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("headerLogo"));
  logo->setPixmap(paintAppIcon(28, false, QColor()));
  logo->setFixedSize(28, 28);
  header->addWidget(logo);
  auto* title = plainLabel(QStringLiteral("tesvo"), this,
                           QStringLiteral("font-size: 19px; font-weight: 800; color: #f8fafc; letter-spacing: 0.5px;"));
  title->setObjectName(QStringLiteral("headerTitle"));
  header->addWidget(title);
  auto* subtitle = plainLabel(QStringLiteral("AI Quota Monitor & EDA / CAD Desktop Bridge"), this,
                              QStringLiteral("color: #64748b; font-size: 12px; padding-top: 3px;"));
  subtitle->setObjectName(QStringLiteral("headerSubtitle"));
  subtitle->setWordWrap(true);  // two lines rather than a cut at the minimum width
  header->addWidget(subtitle);
  header->addStretch(1);
  connectionPill_ = plainLabel(QStringLiteral("● Connecting..."), this, kSkyHeaderPill);
  connectionPill_->setObjectName(QStringLiteral("connectionPill"));
  header->addWidget(connectionPill_);
  auto* versionPill = plainLabel(QStringLiteral("v%1").arg(QLatin1String(kAppVersion)), this, kSkyHeaderPill);
  versionPill->setObjectName(QStringLiteral("versionPill"));
  header->addWidget(versionPill);
  checkUpdatesButton_ = new QPushButton(QStringLiteral("Check for Updates"), this);
  checkUpdatesButton_->setObjectName(QStringLiteral("btnCheckUpdates"));
  checkUpdatesButton_->setStyleSheet(neutralUpdateButtonStyle());
  // The phase is read at the click, not when the button is built. The flag is true for Idle,
  // UpToDate and Error and false for the phases in between, whereas the button on the EDA/CAD tab
  // and the tray entry pass true in whatever phase.
  connect(checkUpdatesButton_, &QPushButton::clicked, this, [this] {
    const selfupdate::UpdatePhase phase = updateState_.phase;
    openSelfUpdateDialog(phase == selfupdate::UpdatePhase::Idle || phase == selfupdate::UpdatePhase::UpToDate ||
                         phase == selfupdate::UpdatePhase::Error);
  });
  header->addWidget(checkUpdatesButton_);
  main->addLayout(header);

  // Update banner, hidden until an update is announced.
  main->addWidget(buildUpdateBanner());

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("tabs"));
  // The order fixes the tab indexes: showAiQuotasTab() relies on 0 and showEdaCadTab() on 1, so a
  // tab inserted before them means changing both.
  tabs_->addTab(buildQuotaTab(), QStringLiteral("AI Quotas"));
  tabs_->addTab(buildEdaTab(), QStringLiteral("EDA/CAD"));
  main->addWidget(tabs_, 1);
}

// The cards go into the scroll area, while the config path and the buttons sit below it and so
// stay visible however far the cards are scrolled.
QWidget* EdaTrayWindow::buildEdaTab() {
  auto* page = new QWidget(this);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(10, 10, 10, 10);
  pageLayout->setSpacing(8);
  QWidget* content = nullptr;
  QScrollArea* scroll = makeScrollArea(page, QStringLiteral("settings"), content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(2, 2, 6, 2);
  column->setSpacing(12);

  // Status card.
  QVBoxLayout* st = nullptr;
  QFrame* statusCard =
      makeCard(QStringLiteral("statusCard"), QStringLiteral("✦  Live Bridge & Companion Plugin Status"), 10, st);
  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  // Creates one grey cell with a placeholder text. The returned pointer is kept in a member,
  // through which refreshBridgeStatus() later replaces text, colour and tooltip.
  auto statusLabel = [&](const QString& text, const char* name, int row, int col) {
    auto* label = plainLabel(text, statusCard, lineStyleSheet(LineStyle::Grey));
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);  // long device names and addresses wrap instead of widening the tab
    grid->addWidget(label, row, col);
    return label;
  };
  rpcStatusLabel_ = statusLabel(QStringLiteral("RPC Listener: ..."), "rpcStatusLabel", 0, 0);
  gatewayStatusLabel_ = statusLabel(QStringLiteral("tesvo Gateway: ..."), "gatewayStatusLabel", 0, 1);
  easyEdaStatusLabel_ = statusLabel(QStringLiteral("EasyEDA Pro: ..."), "easyEdaStatusLabel", 1, 0);
  kicadStatusLabel_ = statusLabel(QStringLiteral("KiCad: ..."), "kicadStatusLabel", 1, 1);
  freecadStatusLabel_ = statusLabel(QStringLiteral("FreeCAD: ..."), "freecadStatusLabel", 2, 0);
  acceleratorStatusLabel_ = statusLabel(QStringLiteral("Accelerators: ..."), "acceleratorStatusLabel", 2, 1);
  // Equal stretch keeps both columns the same share of the width when one status text is much
  // longer than the other.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  st->addLayout(grid);
  // makeCard() made the window the parent; moving the card under content lets it scroll with the
  // tab and be deleted with it.
  statusCard->setParent(content);
  column->addWidget(statusCard);

  // Telemetry card.
  QFrame* telemetryCard = buildTelemetryCard();
  telemetryCard->setParent(content);
  column->addWidget(telemetryCard);

  // Toggles card.
  QFrame* togglesCard = buildTogglesCard();
  togglesCard->setParent(content);
  column->addWidget(togglesCard);

  // Connection card.
  QFrame* connCard = buildConnectionCard();
  connCard->setParent(content);
  column->addWidget(connCard);
  // Takes up the spare height so that the cards stay together at the top of a tall window.
  column->addStretch(1);
  pageLayout->addWidget(scroll, 1);

  configStatusLabel_ = plainLabel(QStringLiteral("Config file: %1").arg(QString::fromStdString(configPath_)), page,
                                  QStringLiteral("color: #94a3b8; font-size: 11px;"));
  configStatusLabel_->setObjectName(QStringLiteral("configStatusLabel"));
  configStatusLabel_->setWordWrap(true);
  pageLayout->addWidget(configStatusLabel_);

  // Two rows of two: the four texts do not fit side by side at the
  // window's width.
  auto* buttons = new QGridLayout();
  buttons->setSpacing(10);
  int buttonIndex = 0;
  // Fills the grid row by row from the running index: index 2 gives row 2 / 2 = 1 and column 2 % 2
  // = 0. A fifth button would open a third row. The index is captured by reference, so the order
  // of the calls below is the order on screen.
  auto button = [&](const QString& text, const char* name, const QString& style) {
    auto* b = new QPushButton(escapeMnemonic(text), page);
    b->setObjectName(QLatin1String(name));
    b->setStyleSheet(style);
    buttons->addWidget(b, buttonIndex / 2, buttonIndex % 2);
    ++buttonIndex;
    return b;
  };
  QPushButton* apply = button(QStringLiteral("Apply & Save Settings"), "btnApplySettings", kPrimaryButton);
  connect(apply, &QPushButton::clicked, this, [this] { applyAndSaveSettings(); });
  QPushButton* deploy =
      button(QStringLiteral("Deploy KiCad & FreeCAD Plugins Now"), "btnDeployPlugins", kSecondaryButton);
  connect(deploy, &QPushButton::clicked, this, [this] { deployCompanionPlugins(); });
  QPushButton* exportEext =
      button(QStringLiteral("Export EasyEDA .eext Extension..."), "btnExportEext", kSecondaryButton);
  connect(exportEext, &QPushButton::clicked, this, [this] { exportEasyEdaExtension(); });
  settingsCheckUpdatesButton_ =
      button(QStringLiteral("Check for Updates..."), "btnSettingsCheckUpdates", kSecondaryButton);
  connect(settingsCheckUpdatesButton_, &QPushButton::clicked, this, [this] { openSelfUpdateDialog(true); });
  pageLayout->addLayout(buttons);
  return page;
}

// ---- tray -------------------------------------------------------------------

void EdaTrayWindow::createTrayIcon() {
  trayIcon_ = new QSystemTrayIcon(this);
  // trayBadge_ must name the colour the icon was really painted with, because
  // refreshBridgeStatus() repaints just when the new colour differs from it. Both lines therefore
  // use the same pair of arguments.
  trayBadge_ = trayBadgeColour(true, false);
  trayIcon_->setIcon(makeStatusIcon(true, false));
  trayIcon_->setToolTip(QStringLiteral("tesvo"));

  trayMenu_ = new QMenu(this);
  trayMenu_->setStyleSheet(QStringLiteral(
      "QMenu { background-color: #0f172a; color: #e2e8f0; border: 1px solid #334155; padding: 4px; } QMenu::item { "
      "padding: 5px 22px; } QMenu::item:selected { background-color: #1e293b; color: #00f2fe; } QMenu::separator { "
      "height: 1px; background: #334155; margin: 4px 0; }"));
  // Adds a disabled entry that serves as a line of text. The pointers kept below let later
  // refreshes change the wording in place without rebuilding the menu.
  auto info = [this](const QString& text) {
    QAction* action = trayMenu_->addAction(escapeMnemonic(text));
    action->setEnabled(false);
    return action;
  };
  info(QStringLiteral("tesvo — AI Quotas & EDA Bridges"));
  trayAntigravityAction_ = info(QStringLiteral("Antigravity: probing..."));
  trayCursorAction_ = info(QStringLiteral("Cursor: probing..."));
  trayClaudeAction_ = info(QStringLiteral("Claude Code: probing..."));
  trayBridgesAction_ = info(QStringLiteral("Bridges: EasyEDA / KiCad / FreeCAD"));
  trayMenu_->addSeparator();
  connect(trayMenu_->addAction(QStringLiteral("Show AI Quotas...")), &QAction::triggered, this,
          [this] { showAiQuotasTab(); });
  connect(trayMenu_->addAction(QStringLiteral("Show EDA/CAD...")), &QAction::triggered, this,
          [this] { showEdaCadTab(); });
  connect(trayMenu_->addAction(QStringLiteral("Refresh AI Quotas Now")), &QAction::triggered, this,
          [this] { refreshQuotaStatus(true); });
  connect(trayMenu_->addAction(QStringLiteral("Open Web Dashboard in Browser")), &QAction::triggered, this,
          [this] { openWebDashboard(); });
  trayMenu_->addSeparator();
  // Adds a checkable entry that mirrors a check box. The entry does not touch the settings itself
  // but passes its state to the box, so a switch takes the same path from either place.
  auto bridge = [this](const QString& text, QCheckBox* box) {
    QAction* action = trayMenu_->addAction(text);
    action->setCheckable(true);
    connect(action, &QAction::toggled, this, [this, box](bool checked) {
      // While syncingWidgets_ is set, the program itself is changing the entries, and the change
      // must not be reported back to the check box as if the user had clicked.
      if (!syncingWidgets_) box->setChecked(checked);
    });
    return action;
  };
  trayEasyEdaAction_ = bridge(QStringLiteral("EasyEDA Pro Bridge"), enableEasyEdaCheck_);
  trayKiCadAction_ = bridge(QStringLiteral("KiCad Bridge"), enableKiCadCheck_);
  trayFreeCadAction_ = bridge(QStringLiteral("FreeCAD Bridge"), enableFreeCadCheck_);
  trayMenu_->addSeparator();
  trayDeployAction_ = trayMenu_->addAction(QStringLiteral("Deploy Desktop Plugins Now"));
  connect(trayDeployAction_, &QAction::triggered, this, [this] { deployCompanionPlugins(); });
  trayExportAction_ = trayMenu_->addAction(QStringLiteral("Export EasyEDA .eext Extension..."));
  connect(trayExportAction_, &QAction::triggered, this, [this] { exportEasyEdaExtension(); });
  trayCheckUpdatesAction_ = trayMenu_->addAction(QStringLiteral("Check for Updates..."));
  // The window may be hidden in the tray, so it is brought to the front before the update dialog
  // opens.
  connect(trayCheckUpdatesAction_, &QAction::triggered, this, [this] {
    showNormal();
    raise();
    activateWindow();
    openSelfUpdateDialog(true);
  });
  trayMenu_->addSeparator();
  connect(trayMenu_->addAction(QStringLiteral("Quit tesvo")), &QAction::triggered, this, [this] { quitFromTray(); });

  trayIcon_->setContextMenu(trayMenu_);
  // Reacts to a click or double click on the icon. Other reasons, such as the request for the
  // context menu, are left to Qt, which opens the menu set above.
  connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showAiQuotasTab();
  });
  trayIcon_->setVisible(true);
}

bool EdaTrayWindow::hasTrayIcon() const {
  // isVisible() merely tells that the icon was asked to show and stays true on a desktop without a
  // notification area, so availability is checked as well. It is asked anew each time, because the
  // area can appear or vanish while the program runs.
  return trayIcon_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable() && trayIcon_->isVisible();
}

// The comparison uses the escaped form because that is what the action stores; comparing the raw
// text would make any text with "&" look changed at each refresh.
void EdaTrayWindow::setTrayActionText(QAction* action, const QString& text) {
  if (action == nullptr) return;
  const QString escaped = escapeMnemonic(text);
  if (action->text() != escaped) action->setText(escaped);
}

// ---- showing, closing, quitting ---------------------------------------------

void EdaTrayWindow::showTab(int index) {
  // The tab is chosen before the window appears, so the former one does not flash up. showNormal()
  // also restores a minimized window, raise() puts it above the others and activateWindow() asks
  // for the keyboard focus.
  tabs_->setCurrentIndex(index);
  showNormal();
  raise();
  activateWindow();
}

void EdaTrayWindow::showAiQuotasTab() {
  showTab(0);
  // Asks for a refresh at once, since the last timer tick may be up to 30 seconds old.
  refreshQuotaStatus(false);
}

void EdaTrayWindow::showEdaCadTab() {
  showTab(1);
  refreshBridgeStatus();
}

void EdaTrayWindow::quitFromTray() {
  // Set before anything else, so that a close event arriving during shutdown is answered with
  // CloseAction::Close and neither hides the window nor starts a second quit.
  quitting_ = true;
  if (trayIcon_ != nullptr) trayIcon_->hide();
  QCoreApplication::quit();
}

// Carries out the decision of closeAction() and returns true when the window was hidden and the
// close must be cancelled. False means that the close may go ahead, either because the program is
// ending or because this call has just ended it.
bool EdaTrayWindow::closeToTrayOrQuit() {
  switch (closeAction(quitting_, hasTrayIcon())) {
    case CloseAction::HideToTray:
      hide();
      return true;
    case CloseAction::Quit:
      // No notification area: the window was the only way in.
      quitFromTray();
      return false;
    case CloseAction::Close:
      return false;
  }
  return false;
}

void EdaTrayWindow::closeEvent(QCloseEvent* event) {
  if (closeToTrayOrQuit()) {
    // An ignored event stops Qt from closing the window; it has already been hidden at this point.
    event->ignore();
    return;
  }
  // For a visible dialog the base class calls reject(), which enters closeToTrayOrQuit() a second
  // time. quitting_ is set by then, so that pass just lets the close proceed.
  QDialog::closeEvent(event);
}

// Escape arrives here without a close event, so the tray-or-quit decision has to be made here too.
// The result is not needed, as there is no event to ignore.
void EdaTrayWindow::reject() {
  closeToTrayOrQuit();
  QDialog::reject();  // hides the dialog in both cases
}

void EdaTrayWindow::openWebDashboard() {
  QDesktopServices::openUrl(
      QUrl(QStringLiteral("http://%1:%2")
               .arg(QString::fromStdString(settings_.tesvo_host), QString::number(settings_.tesvo_web_port))));
}

// ---- bridge status ----------------------------------------------------------

void EdaTrayWindow::refreshBridgeStatus() {
  // Takes all server flags once at the start, so that labels, badge and menu line agree within one
  // pass. Without a server each flag is false and the lines show the stopped state.
  const bool running = server_ != nullptr && server_->isRunning();
  const bool gateway = server_ != nullptr && server_->gatewayConnected();
  const bool liveEasyEda = server_ != nullptr && server_->isPluginConnected("easyeda");
  const bool liveKiCad = server_ != nullptr && server_->isPluginConnected("kicad");
  const bool liveFreeCad = server_ != nullptr && server_->isPluginConnected("freecad");

  // Writes a line to its label where something differs. The tooltip is compared in its wrapped
  // form, which is the form the label holds.
  auto apply = [](QLabel* label, const StatusLine& line) {
    if (label == nullptr) return;
    setTextIfChanged(label, line.text);
    setStyleIfChanged(label, lineStyleSheet(line.style));
    const QString tip = plainTextToolTip(line.toolTip);
    if (label->toolTip() != tip) label->setToolTip(tip);
  };
  // The ports are asked for just while the listener runs; otherwise 0 is passed in their place.
  apply(rpcStatusLabel_, rpcStatusLine(running, running ? server_->rpcPort() : 0, running ? server_->pluginPort() : 0));
  apply(gatewayStatusLabel_, gatewayStatusLine(gateway, settings_.tesvo_host, settings_.gateway_port));
  apply(easyEdaStatusLabel_, bridgeStatusLine(QStringLiteral("EasyEDA Pro"), settings_.enable_easyeda, liveEasyEda));
  apply(kicadStatusLabel_, bridgeStatusLine(QStringLiteral("KiCad"), settings_.enable_kicad, liveKiCad));
  apply(freecadStatusLabel_, bridgeStatusLine(QStringLiteral("FreeCAD"), settings_.enable_freecad, liveFreeCad));
  // Without a server there is no probe to read, and the label keeps its placeholder.
  if (acceleratorStatusLabel_ != nullptr && server_ != nullptr) {
    apply(acceleratorStatusLabel_, acceleratorStatusLine(server_->probes().accelerator().status));
  }

  if (trayIcon_ != nullptr) {
    const bool anyLive = liveEasyEda || liveKiCad || liveFreeCad;
    // Good quotas alone are not enough: with the RPC server stopped this is false, and the badge
    // turns amber even if the last quota status was ok.
    const bool quotaGood = running && quotaStatus_.ok;
    const QString badge = trayBadgeColour(quotaGood, anyLive);
    // Painting two pixmaps and replacing the icon every 2 seconds would be wasted work, so it
    // happens on a change of colour.
    if (badge != trayBadge_) {
      trayBadge_ = badge;
      trayIcon_->setIcon(makeStatusIcon(quotaGood, anyLive));
    }
    const QString tip = plainTextToolTip(QString::fromStdString(buildTrayTooltip(quotaStatus_)));
    if (trayIcon_->toolTip() != tip) trayIcon_->setToolTip(tip);
  }

  // One merged snapshot feeds both the telemetry card and the call total in the tray menu, so the
  // two cannot show different counts.
  const BridgeStatsSnapshot merged = mergedSnapshot();
  renderBridgeTelemetry(merged, false);

  setTrayActionText(trayBridgesAction_,
                    trayBridgesLine(trayBridgeWord(settings_.enable_easyeda, liveEasyEda),
                                    trayBridgeWord(settings_.enable_kicad, liveKiCad),
                                    trayBridgeWord(settings_.enable_freecad, liveFreeCad), merged.totalCalls));
  // Runs on the bridge timer so that the countdowns move every 2 seconds instead of waiting for
  // the 30-second quota refresh.
  tickResetCountdowns();
}

}  // namespace tesvo
