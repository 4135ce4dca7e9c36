#include "ui/tray_window.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/server_options.h"
#include "bridge/server/rpc_server.h"
#include "common/version.h"
#include "platform/autostart.h"
#include "platform/env.h"
#include "plugins/companion_plugins.h"
#include "status_client/activity_merge.h"
#include "status_client/status_http_client.h"
#include "status_client/tray_tooltip.h"
#include "ui/display_format.h"
#include "ui/plugin_dialog_text.h"
#include "ui/update_binding.h"
#include "ui/update_dialog.h"
#include "ui/update_view.h"

namespace tesvo {

namespace {

constexpr int kBridgeRefreshMs = 2000;
constexpr int kQuotaRefreshMs = 30000;
constexpr int kQuotaFetchTimeoutMs = 2500;
constexpr int kFirstUpdateCheckDelayMs = 1500;
constexpr int kUpdateBalloonMs = 5000;
constexpr int kMaxFunctionRows = 15;
constexpr int kMaxRecentRows = 12;

const char* const kMono = "font-family: 'Consolas', 'JetBrains Mono', monospace;";

const QString kGreenPill = QStringLiteral(
    "background-color: rgba(16, 185, 129, 0.14); color: #10b981; border: 1px solid rgba(16, 185, 129, 0.35); "
    "border-radius: 6px; padding: 2px 8px; font-size: 11px; font-weight: 700;");
const QString kGreyPill = QStringLiteral(
    "background-color: rgba(148, 163, 184, 0.12); color: #94a3b8; border: 1px solid #334155; border-radius: 6px; "
    "padding: 2px 8px; font-size: 11px; font-weight: 700;");
const QString kAmberPill = QStringLiteral(
    "background-color: rgba(245, 158, 11, 0.14); color: #fbbf24; border: 1px solid rgba(245, 158, 11, 0.35); "
    "border-radius: 6px; padding: 2px 8px; font-size: 11px; font-weight: 700;");
const QString kConnectedHeaderPill = QStringLiteral(
    "background-color: rgba(16, 185, 129, 0.14); color: #10b981; border: 1px solid rgba(16, 185, 129, 0.35); "
    "border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700;");
const QString kOfflineHeaderPill = QStringLiteral(
    "background-color: rgba(239, 68, 68, 0.14); color: #f87171; border: 1px solid rgba(239, 68, 68, 0.40); "
    "border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700;");
const QString kSkyHeaderPill = QStringLiteral(
    "background-color: rgba(56, 189, 248, 0.12); color: #38bdf8; border: 1px solid rgba(56, 189, 248, 0.35); "
    "border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700;");
const QString kCardTitle =
    QStringLiteral("color: #f8fafc; font-size: 14px; font-weight: 800; letter-spacing: 0.3px;");
const QString kCaption =
    QStringLiteral("color: #64748b; font-size: 10px; font-weight: 700; letter-spacing: 0.5px; border: none; padding: 0;");
const QString kEmptyListNote = QStringLiteral("color: #64748b; font-size: 11px; padding: 2px 0;");
const QString kPrimaryButton = QStringLiteral(
    "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0284c7, stop:1 #0369a1); color: white; "
    "font-size: 12px; font-weight: 700; border: 1px solid rgba(56, 189, 248, 0.45); border-radius: 8px; padding: 8px "
    "20px; } QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0369a1, stop:1 #0ea5e9); "
    "border: 1px solid #38bdf8; } QPushButton:pressed { background: #0284c7; } QPushButton:disabled { background: "
    "#111827; color: #64748b; border: 1px solid #1e293b; }");
const QString kSecondaryButton = QStringLiteral(
    "QPushButton { background-color: #0f172a; color: #e2e8f0; border: 1px solid #1e293b; border-radius: 8px; "
    "padding: 8px 18px; } QPushButton:hover { background-color: #1e293b; } QPushButton:pressed { background-color: "
    "#090d16; } QPushButton:disabled { color: #64748b; }");
const QString kFlatToggle = QStringLiteral(
    "QPushButton { background: transparent; border: none; color: #94a3b8; font-size: 12px; font-weight: 700; "
    "text-align: left; padding: 2px 0; } QPushButton:hover { color: #00f2fe; }");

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

// A label that shows its text as typed, never as markup.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style = QString()) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

QProgressBar* makeBar(QWidget* parent, int value, int height, const QString& style) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 100);
  bar->setValue(std::clamp(value, 0, 100));
  bar->setTextVisible(false);
  bar->setFixedHeight(height);
  bar->setStyleSheet(style);
  return bar;
}

QString thinBarStyle(const QString& colour) {
  return QStringLiteral(
             "QProgressBar { border: none; border-radius: 2px; background-color: rgba(255, 255, 255, 0.07); "
             "min-height: 5px; max-height: 5px; } QProgressBar::chunk { background-color: %1; border-radius: 2px; }")
      .arg(colour);
}

QString monoStyle(const QString& rest) { return QLatin1String(kMono) + QLatin1Char(' ') + rest; }

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 0.06); border: none;"));
  line->setFixedHeight(1);
  return line;
}

void setStyleIfChanged(QWidget* widget, const QString& style) {
  if (widget != nullptr && widget->styleSheet() != style) widget->setStyleSheet(style);
}

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label != nullptr && label->text() != text) label->setText(text);
}

QScrollArea* makeScrollArea(QWidget* parent, const QString& prefix, QWidget*& content) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(prefix + QStringLiteral("Scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setObjectName(prefix + QStringLiteral("Viewport"));
  scroll->viewport()->setAutoFillBackground(false);
  content = new QWidget(scroll);
  content->setObjectName(prefix + QStringLiteral("ScrollContent"));
  scroll->setWidget(content);
  return scroll;
}

std::int64_t steadyNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t unixNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void clearLayout(QLayout* layout) {
  if (layout == nullptr) return;
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete widget;
    if (QLayout* child = item->layout()) clearLayout(child);
    delete item;  // a nested layout is its own item
  }
}

QString plainTextToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

QString escapeMnemonic(const QString& text) {
  QString copy = text;
  copy.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return copy;
}

QPixmap paintAppIcon(int size, bool badge, const QColor& badgeColour) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.save();
  painter.scale(size / 256.0, size / 256.0);

  painter.setPen(QPen(QColor(QStringLiteral("#1E293B")), 6));
  painter.setBrush(QColor(QStringLiteral("#0B0F19")));
  painter.drawRoundedRect(QRectF(12, 12, 232, 232), 54, 54);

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

  const QPolygonF pulse({QPointF(64, 148), QPointF(108, 148), QPointF(121, 120), QPointF(135, 164), QPointF(145, 148),
                         QPointF(192, 148)});
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(QStringLiteral("#0B0F19")), 20, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(pulse);
  painter.setPen(QPen(QColor(QStringLiteral("#00F2FE")), 10.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(pulse);

  if (badge) {
    painter.setPen(QPen(QColor(QStringLiteral("#0B0F19")), 12));
    painter.setBrush(badgeColour);
    painter.drawEllipse(QRectF(170, 170, 68, 68));
  }
  painter.restore();
  painter.end();
  return pixmap;
}

QIcon loadAppIcon() {
  QIcon icon;
  const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/tesvo.ico");
  if (QFile::exists(file)) icon = QIcon(file);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(paintAppIcon(size, false, QColor()));
  return icon;
}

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
  dialogs_.message = [](QWidget* owner, MessageKind kind, const QString& title, const QString& text) {
    const QMessageBox::Icon icon = kind == MessageKind::Information ? QMessageBox::Information
                                   : kind == MessageKind::Warning   ? QMessageBox::Warning
                                                                    : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);  // paths and error texts are shown as they are
    box.exec();
  };
  dialogs_.pickFolder = [](QWidget* owner, const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(owner, title, startFolder, QFileDialog::ShowDirsOnly);
  };
  dialogs_.pickSaveFile = [](QWidget* owner, const QString& title, const QString& proposed, const QString& filter) {
    return QFileDialog::getSaveFileName(owner, title, proposed, filter);
  };
  dialogs_.balloon = [this](const QString& title, const QString& text) {
    if (trayIcon_ != nullptr) trayIcon_->showMessage(title, text, QSystemTrayIcon::Information, kUpdateBalloonMs);
  };
  setWindowTitle(QStringLiteral("tesvo"));
  setWindowIcon(loadAppIcon());
  setMinimumSize(680, 620);
  resize(740, 680);
  setStyleSheet(windowStyleSheet());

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

  refreshBridgeStatus();
  refreshQuotaStatus(false);
}

EdaTrayWindow::~EdaTrayWindow() {
  // A fetch still running stops within moments; its queued result goes with
  // this object.
  quotaFetchCancel_.store(true);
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

void EdaTrayWindow::setClocks(std::function<std::int64_t()> steadySeconds,
                              std::function<std::int64_t()> unixSeconds) {
  steadySeconds_ = std::move(steadySeconds);
  unixSeconds_ = std::move(unixSeconds);
}

QFrame* EdaTrayWindow::makeCard(const QString& name, const QString& title, int spacing, QVBoxLayout*& layout) {
  auto* card = new QFrame(this);
  card->setObjectName(name);
  card->setStyleSheet(QStringLiteral("#%1 { background-color: #0b1120; border: 1px solid #1e293b; border-radius: 12px; }")
                          .arg(name));
  layout = new QVBoxLayout(card);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(spacing);
  if (!title.isEmpty()) layout->addWidget(plainLabel(title, card, kCardTitle));
  return card;
}

void EdaTrayWindow::buildUi() {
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
  connect(checkUpdatesButton_, &QPushButton::clicked, this, [this] {
    const selfupdate::UpdatePhase phase = updateState_.phase;
    openSelfUpdateDialog(phase == selfupdate::UpdatePhase::Idle || phase == selfupdate::UpdatePhase::UpToDate ||
                         phase == selfupdate::UpdatePhase::Error);
  });
  header->addWidget(checkUpdatesButton_);
  main->addLayout(header);

  // Update banner, hidden until an update is announced.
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
  connect(updateBannerAction_, &QPushButton::clicked, this, [this] { openSelfUpdateDialog(false); });
  banner->addWidget(updateBannerAction_);
  updateBannerDismiss_ = new QPushButton(QStringLiteral("Dismiss"), updateBanner_);
  updateBannerDismiss_->setObjectName(QStringLiteral("btnUpdateBannerDismiss"));
  updateBannerDismiss_->setStyleSheet(QStringLiteral(
      "#btnUpdateBannerDismiss { background: transparent; color: #94a3b8; border: none; padding: 4px 8px; }"));
  connect(updateBannerDismiss_, &QPushButton::clicked, this, [this] {
    updateBannerDismissed_ = true;
    updateBanner_->hide();
  });
  banner->addWidget(updateBannerDismiss_);
  updateBanner_->hide();
  main->addWidget(updateBanner_);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("tabs"));
  tabs_->addTab(buildQuotaTab(), QStringLiteral("AI Quotas"));
  tabs_->addTab(buildEdaTab(), QStringLiteral("EDA/CAD"));
  main->addWidget(tabs_, 1);
}

QWidget* EdaTrayWindow::buildQuotaTab() {
  auto* page = new QWidget(this);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(10, 10, 10, 10);
  pageLayout->setSpacing(8);
  QWidget* content = nullptr;
  QScrollArea* scroll = makeScrollArea(page, QStringLiteral("quota"), content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(2, 2, 6, 2);
  column->setSpacing(12);

  // Google Antigravity.
  QVBoxLayout* ag = nullptr;
  QFrame* agCard = makeCard(QStringLiteral("agCard"), QString(), 12, ag);
  auto* agHeader = new QHBoxLayout();
  agHeader->setSpacing(8);
  agDot_ = plainLabel(QStringLiteral("●"), agCard, QStringLiteral("color: #64748b; font-size: 13px;"));
  agDot_->setObjectName(QStringLiteral("agDot"));
  agHeader->addWidget(agDot_);
  agHeader->addWidget(plainLabel(QStringLiteral("Google Antigravity"), agCard,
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
  auto makeCreditCard = [&](const QString& caption, QLabel*& pill, const QString& pillText, QLabel*& value,
                            const QString& valueColour, const char* pillName, const char* valueName) {
    auto* sub = new QFrame(agCard);
    sub->setObjectName(QStringLiteral("agCreditCard"));
    sub->setStyleSheet(QStringLiteral(
        "#agCreditCard { background-color: rgba(255, 255, 255, 0.03); border: 1px solid #1e293b; border-radius: 10px; }"));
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
  connect(agModelToggle_, &QPushButton::clicked, this, [this] { toggleModelList(); });
  ag->addWidget(agModelToggle_);
  agModelList_ = new QWidget(agCard);
  agModelList_->setObjectName(QStringLiteral("agModelList"));
  agModelListLayout_ = new QVBoxLayout(agModelList_);
  agModelListLayout_->setContentsMargins(0, 4, 0, 0);
  agModelListLayout_->setSpacing(6);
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
  auto makeTile = [&](const QString& caption, const QString& initial, const QString& colour, const char* name) {
    auto* tile = new QFrame(curCard);
    tile->setStyleSheet(QStringLiteral(
        "QFrame { background-color: #0f172a; border: 1px solid #1e293b; border-radius: 8px; padding: 6px 10px; }"));
    auto* v = new QVBoxLayout(tile);
    v->setContentsMargins(6, 4, 6, 4);
    v->setSpacing(2);
    v->addWidget(plainLabel(caption, tile, kCaption));
    auto* value = plainLabel(initial, tile,
                             QStringLiteral("color: %1; font-size: 14px; font-weight: 700; border: none; padding: 0;")
                                 .arg(colour));
    value->setObjectName(QLatin1String(name));
    v->addWidget(value);
    tiles->addWidget(tile, 1);
    return value;
  };
  cursorTotalSpendValue_ =
      makeTile(QStringLiteral("TOTAL SPEND"), QStringLiteral("$0.00"), QStringLiteral("#f8fafc"), "cursorTotalSpendValue");
  makeTile(QStringLiteral("ON-DEMAND SPEND"), QStringLiteral("$0.00"), QStringLiteral("#38bdf8"), "cursorOnDemandValue");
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
  cursorRequestsBar_ = makeBar(curCard, 0, 6, usageBarStyle(0));
  cursorRequestsBar_->setObjectName(QStringLiteral("cursorRequestsBar"));
  barRow->addWidget(cursorRequestsBar_, 1);
  auto* pct = plainLabel(QStringLiteral("0%"), curCard, QStringLiteral("color: #00f2fe; font-size: 12px; font-weight: 700;"));
  pct->setObjectName(QStringLiteral("cursorPctReadout"));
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
  claudeAccounts_ = new QWidget(claudeCard);
  claudeAccounts_->setObjectName(QStringLiteral("claudeAccounts"));
  claudeAccountsLayout_ = new QVBoxLayout(claudeAccounts_);
  claudeAccountsLayout_->setContentsMargins(0, 4, 0, 0);
  claudeAccountsLayout_->setSpacing(8);
  cl->addWidget(claudeAccounts_);
  claudeCard->setParent(content);
  column->addWidget(claudeCard);
  column->addStretch(1);
  pageLayout->addWidget(scroll, 1);

  auto* footer = new QHBoxLayout();
  footer->setSpacing(10);
  lastUpdatedLabel_ = plainLabel(QStringLiteral("Last updated: never"), page,
                                 QStringLiteral("color: #94a3b8; font-size: 12px;"));
  lastUpdatedLabel_->setObjectName(QStringLiteral("lastUpdatedLabel"));
  footer->addWidget(lastUpdatedLabel_);
  footer->addStretch(1);
  refreshQuotasButton_ = new QPushButton(QStringLiteral("Refresh Quotas Now"), page);
  refreshQuotasButton_->setObjectName(QStringLiteral("refreshQuotasButton"));
  refreshQuotasButton_->setStyleSheet(kSecondaryButton);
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
  QFrame* statusCard = makeCard(QStringLiteral("statusCard"), QStringLiteral("✦  Live Bridge & Companion Plugin Status"), 10, st);
  auto* grid = new QGridLayout();
  grid->setSpacing(8);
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
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  st->addLayout(grid);
  statusCard->setParent(content);
  column->addWidget(statusCard);

  // Telemetry card.
  QVBoxLayout* te = nullptr;
  QFrame* telemetryCard = makeCard(QStringLiteral("telemetryCard"), QString(), 12, te);
  auto* teHeader = new QHBoxLayout();
  teHeader->addWidget(plainLabel(QStringLiteral("✦  Bridge Function Invocation Telemetry"), telemetryCard, kCardTitle));
  teHeader->addStretch(1);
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
  kpis->addWidget(makeKpiTile(telemetryCard, QStringLiteral("TOTAL INVOCATIONS"), totalCallsValue_, totalCallsDetail_), 1);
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
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("EasyEDA Pro"), QStringLiteral("#38bdf8"), easyEdaUsage_), 0, 0);
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("KiCad"), QStringLiteral("#c084fc"), kicadUsage_), 0, 1);
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("FreeCAD"), QStringLiteral("#34d399"), freecadUsage_), 1, 0);
  usage->addWidget(makeUsagePanel(telemetryCard, QStringLiteral("GPU / CPU Accelerators"), QStringLiteral("#fbbf24"),
                                  acceleratorUsage_),
                   1, 1);
  usage->setColumnStretch(0, 1);
  usage->setColumnStretch(1, 1);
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
  telemetryCard->setParent(content);
  column->addWidget(telemetryCard);

  // Toggles card.
  QVBoxLayout* tg = nullptr;
  QFrame* togglesCard = makeCard(QStringLiteral("togglesCard"), QStringLiteral("✦  Persisted Bridge & System Tray Options"), 10, tg);
  auto* checks = new QGridLayout();
  auto check = [&](const QString& text, const char* name, int row, int col, int span = 1) {
    auto* box = new QCheckBox(escapeMnemonic(text), togglesCard);
    box->setObjectName(QLatin1String(name));
    checks->addWidget(box, row, col, 1, span);
    return box;
  };
  enableEasyEdaCheck_ = check(QStringLiteral("Enable EasyEDA Pro Bridge"), "enableEasyEdaCheck", 0, 0);
  enableKiCadCheck_ = check(QStringLiteral("Enable KiCad Bridge"), "enableKiCadCheck", 0, 1);
  enableFreeCadCheck_ = check(QStringLiteral("Enable FreeCAD Bridge"), "enableFreeCadCheck", 1, 0);
  for (QCheckBox* box : {enableEasyEdaCheck_, enableKiCadCheck_, enableFreeCadCheck_}) {
    connect(box, &QCheckBox::toggled, this, [this] { autosaveSettings(); });
  }
  autoDeployCheck_ = check(QStringLiteral("Auto-deploy companion plugins on startup"), "autoDeployCheck", 1, 1);
  startMinimizedCheck_ = check(QStringLiteral("Start minimized to Windows System Tray"), "startMinimizedCheck", 2, 0);
  launchAtLoginCheck_ = check(QStringLiteral("Launch automatically at Windows login"), "launchAtLoginCheck", 2, 1);
  autoCheckUpdatesCheck_ = check(QStringLiteral("Auto-check for app updates (every 6h)"), "chkAutoCheckUpdates", 3, 0, 2);
  connect(autoCheckUpdatesCheck_, &QCheckBox::toggled, this, [this] { autosaveSettings(); });
  tg->addLayout(checks);
  togglesCard->setParent(content);
  column->addWidget(togglesCard);

  // Connection card.
  QVBoxLayout* cn = nullptr;
  QFrame* connCard = makeCard(QStringLiteral("connCard"), QStringLiteral("✦  tesvo Server & Bridge Connection Settings"), 10, cn);
  auto* form = new QGridLayout();
  form->addWidget(plainLabel(QStringLiteral("tesvo Host:"), connCard), 0, 0);
  hostEdit_ = new QLineEdit(connCard);
  hostEdit_->setObjectName(QStringLiteral("hostEdit"));
  form->addWidget(hostEdit_, 0, 1);
  form->addWidget(plainLabel(QStringLiteral("Web Port:"), connCard), 0, 2);
  webPortSpin_ = new QSpinBox(connCard);
  webPortSpin_->setObjectName(QStringLiteral("webPortSpin"));
  webPortSpin_->setRange(1, 65535);
  form->addWidget(webPortSpin_, 0, 3);
  form->addWidget(plainLabel(QStringLiteral("Gateway Port:"), connCard), 1, 0);
  gatewayPortSpin_ = new QSpinBox(connCard);
  gatewayPortSpin_->setObjectName(QStringLiteral("gatewayPortSpin"));
  gatewayPortSpin_->setRange(1, 65535);
  form->addWidget(gatewayPortSpin_, 1, 1);
  form->addWidget(plainLabel(QStringLiteral("Auth Secret:"), connCard), 1, 2);
  authSecretEdit_ = new QLineEdit(connCard);
  authSecretEdit_->setObjectName(QStringLiteral("authSecretEdit"));
  authSecretEdit_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  form->addWidget(authSecretEdit_, 1, 3);
  form->setColumnStretch(1, 1);
  form->setColumnStretch(3, 1);
  cn->addLayout(form);
  connCard->setParent(content);
  column->addWidget(connCard);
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
  QPushButton* deploy = button(QStringLiteral("Deploy KiCad & FreeCAD Plugins Now"), "btnDeployPlugins", kSecondaryButton);
  connect(deploy, &QPushButton::clicked, this, [this] { deployCompanionPlugins(); });
  QPushButton* exportEext = button(QStringLiteral("Export EasyEDA .eext Extension..."), "btnExportEext", kSecondaryButton);
  connect(exportEext, &QPushButton::clicked, this, [this] { exportEasyEdaExtension(); });
  settingsCheckUpdatesButton_ = button(QStringLiteral("Check for Updates..."), "btnSettingsCheckUpdates", kSecondaryButton);
  connect(settingsCheckUpdatesButton_, &QPushButton::clicked, this, [this] { openSelfUpdateDialog(true); });
  pageLayout->addLayout(buttons);
  return page;
}

QFrame* EdaTrayWindow::makeKpiTile(QWidget* parent, const QString& caption, QLabel*& value, QLabel*& detail) {
  auto* tile = new QFrame(parent);
  tile->setStyleSheet(QStringLiteral(
      "QFrame { background-color: #0f172a; border: 1px solid #1e293b; border-radius: 8px; padding: 6px 10px; }"));
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(8, 6, 8, 6);
  v->setSpacing(3);
  v->addWidget(plainLabel(caption, tile, kCaption));
  value = plainLabel(QStringLiteral("--"), tile,
                     monoStyle(QStringLiteral("color: #f8fafc; font-size: 15px; font-weight: 800; border: none; padding: 0;")));
  v->addWidget(value);
  detail = plainLabel(QStringLiteral("--"), tile,
                      QStringLiteral("color: #64748b; font-size: 10px; font-weight: 600; border: none; padding: 0;"));
  detail->setWordWrap(true);
  v->addWidget(detail);
  return tile;
}

QFrame* EdaTrayWindow::makeUsagePanel(QWidget* parent, const QString& title, const QString& accent, UsagePanel& panel) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("edaDomainCard"));
  frame->setStyleSheet(QStringLiteral(
      "#edaDomainCard { background-color: rgba(255, 255, 255, 0.025); border: 1px solid #1e293b; border-radius: 8px; }"));
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(10, 8, 10, 8);
  v->setSpacing(5);
  auto* head = new QHBoxLayout();
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(6);
  head->addWidget(plainLabel(title, frame, QStringLiteral("color: %1; font-size: 12px; font-weight: 700;").arg(accent)));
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
  label->setFixedWidth(compact ? 36 : 58);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// ---- tray -------------------------------------------------------------------

void EdaTrayWindow::createTrayIcon() {
  trayIcon_ = new QSystemTrayIcon(this);
  trayBadge_ = trayBadgeColour(true, false);
  trayIcon_->setIcon(makeStatusIcon(true, false));
  trayIcon_->setToolTip(QStringLiteral("tesvo"));

  trayMenu_ = new QMenu(this);
  trayMenu_->setStyleSheet(QStringLiteral(
      "QMenu { background-color: #0f172a; color: #e2e8f0; border: 1px solid #334155; padding: 4px; } QMenu::item { "
      "padding: 5px 22px; } QMenu::item:selected { background-color: #1e293b; color: #00f2fe; } QMenu::separator { "
      "height: 1px; background: #334155; margin: 4px 0; }"));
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
  auto bridge = [this](const QString& text, QCheckBox* box) {
    QAction* action = trayMenu_->addAction(text);
    action->setCheckable(true);
    connect(action, &QAction::toggled, this, [this, box](bool checked) {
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
  connect(trayCheckUpdatesAction_, &QAction::triggered, this, [this] {
    showNormal();
    raise();
    activateWindow();
    openSelfUpdateDialog(true);
  });
  trayMenu_->addSeparator();
  connect(trayMenu_->addAction(QStringLiteral("Quit tesvo")), &QAction::triggered, this, [this] { quitFromTray(); });

  trayIcon_->setContextMenu(trayMenu_);
  connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showAiQuotasTab();
  });
  trayIcon_->setVisible(true);
}

bool EdaTrayWindow::hasTrayIcon() const {
  return trayIcon_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable() && trayIcon_->isVisible();
}

void EdaTrayWindow::setTrayActionText(QAction* action, const QString& text) {
  if (action == nullptr) return;
  const QString escaped = escapeMnemonic(text);
  if (action->text() != escaped) action->setText(escaped);
}

// ---- settings into the widgets and the server ---------------------------------

void EdaTrayWindow::loadSettingsIntoWidgets() {
  syncingWidgets_ = true;
  enableEasyEdaCheck_->setChecked(settings_.enable_easyeda);
  enableKiCadCheck_->setChecked(settings_.enable_kicad);
  enableFreeCadCheck_->setChecked(settings_.enable_freecad);
  autoDeployCheck_->setChecked(settings_.auto_deploy_plugins);
  startMinimizedCheck_->setChecked(settings_.start_minimized_to_tray);
  launchAtLoginCheck_->setChecked(settings_.launch_at_login);
  autoCheckUpdatesCheck_->setChecked(settings_.auto_check_updates);
  hostEdit_->setText(QString::fromStdString(settings_.tesvo_host));
  webPortSpin_->setValue(settings_.tesvo_web_port);
  gatewayPortSpin_->setValue(settings_.gateway_port);
  authSecretEdit_->setText(QString::fromStdString(settings_.auth_secret));
  syncingWidgets_ = false;
}

void EdaTrayWindow::applyRuntimeSettings() {
  if (server_ != nullptr) {
    server_->setBridgeEnabled("easyeda", settings_.enable_easyeda);
    server_->setBridgeEnabled("kicad", settings_.enable_kicad);
    server_->setBridgeEnabled("freecad", settings_.enable_freecad);
    server_->setExportsDisallowed(settings_.disallow_exports);
    server_->setAllowedRoot(settings_.allowed_root);
    // A changed secret guards the main port and gateway calls once applied.
    if (server_->authSecret() != settings_.auth_secret) server_->setAuthSecret(settings_.auth_secret);
  }
  configureUpdateCheckTimer();
  syncingWidgets_ = true;
  if (trayEasyEdaAction_ != nullptr) trayEasyEdaAction_->setChecked(settings_.enable_easyeda);
  if (trayKiCadAction_ != nullptr) trayKiCadAction_->setChecked(settings_.enable_kicad);
  if (trayFreeCadAction_ != nullptr) trayFreeCadAction_->setChecked(settings_.enable_freecad);
  syncingWidgets_ = false;
}

void EdaTrayWindow::collectSettingsFromWidgets() {
  settings_.enable_easyeda = enableEasyEdaCheck_->isChecked();
  settings_.enable_kicad = enableKiCadCheck_->isChecked();
  settings_.enable_freecad = enableFreeCadCheck_->isChecked();
  settings_.auto_deploy_plugins = autoDeployCheck_->isChecked();
  settings_.start_minimized_to_tray = startMinimizedCheck_->isChecked();
  settings_.launch_at_login = launchAtLoginCheck_->isChecked();
  settings_.auto_check_updates = autoCheckUpdatesCheck_->isChecked();
  const QString host = hostEdit_->text().trimmed();
  settings_.tesvo_host = host.isEmpty() ? std::string("127.0.0.1") : host.toStdString();
  settings_.tesvo_web_port = webPortSpin_->value();
  settings_.gateway_port = gatewayPortSpin_->value();
  settings_.auth_secret = authSecretEdit_->text().toStdString();
  // connection_mode, listen_host, the two ports, the export lock and the
  // sandbox root have no widget: they keep what the file or command line set.
}

void EdaTrayWindow::autosaveSettings() {
  if (syncingWidgets_) return;
  collectSettingsFromWidgets();
  applyRuntimeSettings();
  std::string error;
  saveSettingsFile(configPath_, settings_, error);  // failures of the autosave are not shown
  refreshBridgeStatus();
}

int EdaTrayWindow::setLaunchAtLogin(bool enabled) { return platform::setLaunchAtLogin(enabled); }

void EdaTrayWindow::applyAndSaveSettings() {
  collectSettingsFromWidgets();
  applyRuntimeSettings();
  setLaunchAtLogin(settings_.launch_at_login);
  if (server_ != nullptr) {
    const bool wanted = settings_.connection_mode == "gateway" || settings_.connection_mode == "bidirectional";
    if (wanted && !server_->gatewayConnected.load()) {
      server_->connectGateway(settings_.tesvo_host, settings_.gateway_port);
    } else if (!wanted && server_->gatewayConnected.load()) {
      server_->disconnectGateway();
    }
  }
  std::string error;
  if (saveSettingsFile(configPath_, settings_, error)) {
    configStatusLabel_->setText(QStringLiteral("Saved settings to %1").arg(QString::fromStdString(configPath_)));
    configStatusLabel_->setStyleSheet(QStringLiteral("color: #10b981; font-size: 11px;"));
  } else {
    configStatusLabel_->setText(QStringLiteral("Error saving settings: %1").arg(QString::fromStdString(error)));
    configStatusLabel_->setStyleSheet(QStringLiteral("color: #ff4d4f; font-size: 11px;"));
  }
  refreshBridgeStatus();
  refreshQuotaStatus(false);
}

// ---- plugin deployment and extension export ---------------------------------

void EdaTrayWindow::deployCompanionPlugins() {
  const std::string appData = userDataDir_ ? userDataDir_() : std::string();
  if (appData.empty()) {
    dialogs_.message(this, MessageKind::Warning, QStringLiteral("tesvo — Deploy Plugins"),
                     QStringLiteral("Could not determine %APPDATA% directory."));
    return;
  }
  const std::string token = server_ != nullptr ? server_->relayToken() : std::string();
  using DeployFn = bool (*)(const std::string&, std::string&, std::string&, const std::string&, const std::string&,
                            bool*);
  // One plugin: deploy, and when its folder cannot be found let the user pick
  // one, remember it (saved at once) and try that folder.
  auto deployOne = [&](DeployFn deployFn, std::string& customDir, const QString& pickerTitle) {
    std::string folder;
    std::string error;
    bool already = false;
    bool ok = deployFn(appData, folder, error, customDir, token, &already);
    if (!ok) {
      const QString picked = dialogs_.pickFolder(this, pickerTitle, QString::fromStdString(appData));
      if (!picked.isEmpty()) {
        customDir = picked.toStdString();
        std::string saveError;
        saveSettingsFile(configPath_, settings_, saveError);  // the folder stays in memory when this fails
        ok = deployFn(appData, folder, error, customDir, token, &already);
      }
    }
    return std::make_pair(ok, pluginResultLine(ok, already, folder, error));
  };
  const auto kicad =
      deployOne(&deployKiCadPlugin, settings_.kicad_plugin_dir,
                QStringLiteral("KiCad Plugin Directory Not Found — Select KiCad 'scripting/plugins' Folder"));
  const auto freecad = deployOne(&deployFreeCadPlugin, settings_.freecad_mod_dir,
                                 QStringLiteral("FreeCAD Mod Directory Not Found — Select FreeCAD 'Mod' Folder"));
  const std::string archive = defaultEextPath(configPath_);
  std::string exportError;
  const bool exported = exportEextPackage(archive, token, exportError);

  if (configStatusLabel_ != nullptr) configStatusLabel_->setText(pluginStatusLine(kicad.second, freecad.second));
  if (kicad.first && freecad.first && exported) {
    dialogs_.message(this, MessageKind::Information, QStringLiteral("tesvo — Companion Plugins Status"),
                     pluginStatusBoxText(kicad.second, freecad.second, QString::fromStdString(archive)));
  } else {
    dialogs_.message(this, MessageKind::Warning, QStringLiteral("tesvo — Plugin Deployment Warning"),
                     pluginWarningBoxText(kicad.second, freecad.second,
                                          exported ? QStringLiteral("OK") : QString::fromStdString(exportError)));
  }
}

void EdaTrayWindow::exportEasyEdaExtension() {
  const QString path = dialogs_.pickSaveFile(this, QStringLiteral("Export EasyEDA Pro Extension (.eext)"),
                                             QString::fromStdString(defaultEextPath(configPath_)),
                                             QStringLiteral("EasyEDA Pro Extension (*.eext);;All Files (*)"));
  if (path.isEmpty()) return;
  const std::string token = server_ != nullptr ? server_->relayToken() : std::string();
  std::string error;
  if (exportEextPackage(path.toStdString(), token, error)) {
    dialogs_.message(this, MessageKind::Information, QStringLiteral("tesvo — EasyEDA Extension Exported"),
                     eextExportedText(path));
  } else {
    dialogs_.message(this, MessageKind::Critical, QStringLiteral("tesvo — Export Failed"),
                     eextExportFailedText(QString::fromStdString(error)));
  }
}

// ---- self-update -------------------------------------------------------------

void EdaTrayWindow::initSelfUpdate() {
  selfupdate::InstallerOptions options;  // the running executable, relaunched after the installation
  options.relaunchAfterInstall = true;
  options.useInstallerTrampoline = true;
  options.skipLaunch = false;
  // No staging folder and no transport: the controller's defaults apply.
  setSelfUpdateController(std::make_unique<selfupdate::SelfUpdateController>(makeUpdaterConfig(settings_), options,
                                                                             std::string(), nullptr));
  if (updateCheckTimer_ == nullptr) {
    updateCheckTimer_ = new QTimer(this);
    connect(updateCheckTimer_, &QTimer::timeout, this, [this] { runPeriodicUpdateCheck(); });
  }
  configureUpdateCheckTimer();
  QTimer::singleShot(kFirstUpdateCheckDelayMs, this, [this] { runFirstUpdateCheck(); });
}

void EdaTrayWindow::configureUpdateCheckTimer() {
  if (updateCheckTimer_ == nullptr) return;
  const std::int32_t minutes = std::clamp<std::int32_t>(settings_.update_check_interval_minutes, 15, 10080);
  updateCheckTimer_->setInterval(minutes * 60000);
  if (!settings_.auto_check_updates) {
    updateCheckTimer_->stop();
  } else if (!updateCheckTimer_->isActive()) {
    updateCheckTimer_->start();
  }
}

void EdaTrayWindow::setSelfUpdateController(std::unique_ptr<selfupdate::SelfUpdateController> controller) {
  // Reports of the previous controller that are already queued carry the old
  // number and are dropped when they arrive.
  ++updateControllerGeneration_;
  if (updateController_ != nullptr) updateController_->cancel();
  std::unique_ptr<selfupdate::SelfUpdateController> previous = std::move(updateController_);
  updateController_ = std::move(controller);
  if (updateDialog_ != nullptr) updateDialog_->setController(updateController_.get());
  previous.reset();  // joins its task
  if (updateController_ == nullptr) return;
  const std::uint64_t generation = updateControllerGeneration_;
  selfupdate::bindQtController(
      *updateController_, this,
      [this, generation](const selfupdate::UpdateState& state) {
        if (generation == updateControllerGeneration_) onUpdateStateChanged(state);
      },
      [this, generation] {
        if (generation != updateControllerGeneration_) return;
        quitting_ = true;
        if (trayIcon_ != nullptr) trayIcon_->hide();
        QCoreApplication::quit();
      });
  onUpdateStateChanged(updateController_->state());
}

void EdaTrayWindow::onUpdateStateChanged(const selfupdate::UpdateState& state) {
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
    lastNotifiedVersionCode_ = state.manifest.versionCode;
    updateBannerDismissed_ = false;
    if (trayIcon_ != nullptr && trayIcon_->isVisible() && dialogs_.balloon) {
      dialogs_.balloon(updateBalloonTitle(), updateBalloonText(state.manifest.versionName));
    }
  }

  if (updateBanner_ != nullptr) {
    const UpdateBannerView& banner = view.banner;
    if (banner.changesWidgets) {
      setTextIfChanged(updateBannerText_, banner.text);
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
    const bool shown = banner.show == BannerShow::Always ||
                       (banner.show == BannerShow::UnlessDismissed && !updateBannerDismissed_);
    updateBanner_->setVisible(shown);
  }

  if (view.statusChanges && configStatusLabel_ != nullptr) {
    setTextIfChanged(configStatusLabel_, view.statusText);
    setStyleIfChanged(configStatusLabel_, view.statusStyle);
  }
}

void EdaTrayWindow::openSelfUpdateDialog(bool startCheck) {
  if (updateDialog_ == nullptr && updateController_ != nullptr) {
    updateDialog_ = new TesvoSelfUpdateDialog(updateController_.get(), settings_, &updateState_,
                                              [this] { startUserUpdateCheck(); }, this);
  }
  if (updateDialog_ != nullptr) {
    updateDialog_->applyState(updateState_);
    updateDialog_->show();
    updateDialog_->raise();
    updateDialog_->activateWindow();
  }
  const selfupdate::UpdatePhase phase = updateState_.phase;
  if (startCheck && (phase == selfupdate::UpdatePhase::Idle || phase == selfupdate::UpdatePhase::UpToDate ||
                     phase == selfupdate::UpdatePhase::Error)) {
    updateUserInitiated_ = true;
    updateBannerDismissed_ = false;
    if (updateController_ != nullptr) updateController_->checkForUpdates(false);
  }
}

void EdaTrayWindow::startUserUpdateCheck() {
  updateUserInitiated_ = true;
  updateBannerDismissed_ = false;
  if (updateController_ != nullptr) updateController_->checkForUpdates(false);
}

void EdaTrayWindow::runFirstUpdateCheck() {
  if (!settings_.auto_check_updates || updateState_.phase != selfupdate::UpdatePhase::Idle) return;
  updateUserInitiated_ = false;
  if (updateController_ != nullptr) updateController_->checkForUpdates(false);
}

void EdaTrayWindow::runPeriodicUpdateCheck() {
  using selfupdate::UpdatePhase;
  const UpdatePhase phase = updateState_.phase;
  if (!settings_.auto_check_updates || phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading ||
      phase == UpdatePhase::ReadyToInstall || phase == UpdatePhase::Installing || phase == UpdatePhase::Relaunching) {
    return;
  }
  updateUserInitiated_ = false;
  if (updateController_ != nullptr) updateController_->checkForUpdates(false);
}

// ---- showing, closing, quitting ---------------------------------------------

void EdaTrayWindow::showTab(int index) {
  tabs_->setCurrentIndex(index);
  showNormal();
  raise();
  activateWindow();
}

void EdaTrayWindow::showAiQuotasTab() {
  showTab(0);
  refreshQuotaStatus(false);
}

void EdaTrayWindow::showEdaCadTab() {
  showTab(1);
  refreshBridgeStatus();
}

void EdaTrayWindow::quitFromTray() {
  quitting_ = true;
  if (trayIcon_ != nullptr) trayIcon_->hide();
  QCoreApplication::quit();
}

bool EdaTrayWindow::closeToTrayOrQuit() {
  if (quitting_) return false;
  if (hasTrayIcon()) {
    hide();
    return true;
  }
  // No notification area: the window was the only way in, so closing it
  // ends the program as "Quit tesvo" does.
  quitFromTray();
  return false;
}

void EdaTrayWindow::closeEvent(QCloseEvent* event) {
  if (closeToTrayOrQuit()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void EdaTrayWindow::reject() {
  closeToTrayOrQuit();
  QDialog::reject();  // hides the dialog in both cases
}

void EdaTrayWindow::openWebDashboard() {
  QDesktopServices::openUrl(QUrl(QStringLiteral("http://%1:%2")
                                     .arg(QString::fromStdString(settings_.tesvo_host),
                                          QString::number(settings_.tesvo_web_port))));
}

// ---- bridge status ----------------------------------------------------------

BridgeStatsSnapshot EdaTrayWindow::mergedSnapshot() const {
  BridgeStatsSnapshot local;
  if (server_ != nullptr) local = server_->snapshotStats();
  return mergeBridgeActivity(local, quotaStatus_, telemetrySince_);
}

void EdaTrayWindow::refreshBridgeStatus() {
  const bool running = server_ != nullptr && server_->running.load();
  const bool gateway = server_ != nullptr && server_->gatewayConnected.load();
  const bool liveEasyEda = server_ != nullptr && server_->isPluginConnected("easyeda");
  const bool liveKiCad = server_ != nullptr && server_->isPluginConnected("kicad");
  const bool liveFreeCad = server_ != nullptr && server_->isPluginConnected("freecad");

  auto apply = [](QLabel* label, const StatusLine& line) {
    if (label == nullptr) return;
    setTextIfChanged(label, line.text);
    setStyleIfChanged(label, lineStyleSheet(line.style));
    const QString tip = plainTextToolTip(line.toolTip);
    if (label->toolTip() != tip) label->setToolTip(tip);
  };
  apply(rpcStatusLabel_, rpcStatusLine(running, running ? server_->boundRpcPort.load() : 0,
                                       running ? server_->boundPluginPort.load() : 0));
  apply(gatewayStatusLabel_, gatewayStatusLine(gateway, settings_.tesvo_host, settings_.gateway_port));
  apply(easyEdaStatusLabel_, bridgeStatusLine(QStringLiteral("EasyEDA Pro"), settings_.enable_easyeda, liveEasyEda));
  apply(kicadStatusLabel_, bridgeStatusLine(QStringLiteral("KiCad"), settings_.enable_kicad, liveKiCad));
  apply(freecadStatusLabel_, bridgeStatusLine(QStringLiteral("FreeCAD"), settings_.enable_freecad, liveFreeCad));
  if (acceleratorStatusLabel_ != nullptr && server_ != nullptr) {
    apply(acceleratorStatusLabel_, acceleratorStatusLine(server_->accelerator().status));
  }

  if (trayIcon_ != nullptr) {
    const bool anyLive = liveEasyEda || liveKiCad || liveFreeCad;
    const bool quotaGood = running && quotaStatus_.ok;
    const QString badge = trayBadgeColour(quotaGood, anyLive);
    if (badge != trayBadge_) {
      trayBadge_ = badge;
      trayIcon_->setIcon(makeStatusIcon(quotaGood, anyLive));
    }
    const QString tip = plainTextToolTip(QString::fromStdString(buildTrayTooltip(quotaStatus_)));
    if (trayIcon_->toolTip() != tip) trayIcon_->setToolTip(tip);
  }

  const BridgeStatsSnapshot merged = mergedSnapshot();
  renderBridgeTelemetry(merged, false);

  setTrayActionText(trayBridgesAction_,
                    trayBridgesLine(trayBridgeWord(settings_.enable_easyeda, liveEasyEda),
                                    trayBridgeWord(settings_.enable_kicad, liveKiCad),
                                    trayBridgeWord(settings_.enable_freecad, liveFreeCad), merged.totalCalls));
  tickResetCountdowns();
}

// ---- quota cards ------------------------------------------------------------

void EdaTrayWindow::refreshQuotaStatus(bool forceRefresh) {
  if (!quotaFetch_.running) {
    startQuotaFetch(forceRefresh);
    return;
  }
  const bool sameServer = quotaFetch_.host == settings_.tesvo_host && quotaFetch_.port == settings_.tesvo_web_port;
  if (sameServer && !forceRefresh) return;  // the running fetch answers this one
  quotaFetch_.pending = true;
  quotaFetch_.pendingRefresh = quotaFetch_.pendingRefresh || forceRefresh;
}

void EdaTrayWindow::startQuotaFetch(bool forceRefresh) {
  if (quotaFetch_.worker.joinable()) quotaFetch_.worker.join();  // ended already; its result was delivered
  quotaFetch_.running = true;
  quotaFetch_.pending = false;
  quotaFetch_.pendingRefresh = false;
  quotaFetch_.host = settings_.tesvo_host;
  quotaFetch_.port = settings_.tesvo_web_port;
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

void EdaTrayWindow::finishQuotaFetch(const QuotaStatus& status, const std::string& host, int port) {
  if (quotaFetch_.worker.joinable()) quotaFetch_.worker.join();
  quotaFetch_.running = false;
  // A result from a server the settings no longer name is stale.
  if (host == settings_.tesvo_host && port == settings_.tesvo_web_port) {
    quotaFetchedAt_ = steadySeconds_();
    quotaStatus_ = status;
    ++quotaResultsApplied_;
    renderQuotaStatus(status);
    refreshBridgeStatus();
  }
  if (quotaFetch_.pending || host != settings_.tesvo_host || port != settings_.tesvo_web_port)
    startQuotaFetch(quotaFetch_.pendingRefresh);
}

void EdaTrayWindow::renderQuotaStatus(const QuotaStatus& status) {
  const QString host = QString::fromStdString(settings_.tesvo_host);
  const QString port = QString::number(settings_.tesvo_web_port);

  // 1. Connection pill.
  if (status.ok) {
    connectionPill_->setText(QStringLiteral("● %1:%2").arg(host, port));
    connectionPill_->setToolTip(plainTextToolTip(QStringLiteral("Connected to tesvo server at http://%1:%2").arg(host, port)));
    connectionPill_->setStyleSheet(kConnectedHeaderPill);
  } else {
    connectionPill_->setText(QStringLiteral("● Offline: %1:%2").arg(host, port));
    connectionPill_->setToolTip(plainTextToolTip(QStringLiteral("tesvo server unreachable at http://%1:%2 — %3")
                                                     .arg(host, port, QString::fromStdString(status.error))));
    connectionPill_->setStyleSheet(kOfflineHeaderPill);
  }

  // 2. The dynamic rows go; their countdown entries first.
  resetCountdowns_.clear();
  clearLayout(agModelGroupsLayout_);
  clearLayout(agModelListLayout_);

  // 3./4. Antigravity.
  const AntigravityQuota& ag = status.antigravity;
  if (ag.is_running) {
    agDot_->setStyleSheet(QStringLiteral("color: #10b981; font-size: 13px;"));
    agStatusPill_->hide();
    agPlanPill_->setText(ag.plan_tier.empty() ? QStringLiteral("GOOGLE AI ULTRA")
                                              : QString::fromStdString(ag.plan_tier).toUpper());
    agPlanPill_->show();
    const CreditTexts credits = antigravityCreditTexts(ag);
    agCreditsValue_->setText(credits.creditsValue);
    agCreditsValue_->setStyleSheet(monoStyle(QStringLiteral("color: %1; font-size: 20px; font-weight: 800;")
                                                 .arg(credits.creditsHighlighted ? QStringLiteral("#00f2fe")
                                                                                 : QStringLiteral("#f8fafc"))));
    agCreditsPill_->setText(credits.creditsPill);
    agBalanceValue_->setText(credits.balanceValue);
    agBalancePill_->setText(credits.balancePill);
    if (ag.quota_groups.empty()) {
      agModelGroupsLayout_->addWidget(plainLabel(QStringLiteral("No quota groups reported"), agModelGroups_,
                                                 QStringLiteral("color: #64748b; font-size: 11px;")));
    } else {
      for (const QuotaGroup& group : ag.quota_groups) addQuotaGroupCard(group);
    }
    for (const ModelQuota& model : ag.models) addModelRow(model);
    agModelToggle_->setText(QStringLiteral("Individual Model Capacities (%1)  %2")
                                .arg(QString::number(ag.models.size()),
                                     agModelListExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
    agModelList_->setVisible(agModelListExpanded_ && !ag.models.empty());
    if (trayAntigravityAction_ != nullptr) {
      QuotaStatus only = status;
      only.ok = true;
      only.cursor.is_authenticated = false;
      only.claude.enabled = false;
      setTrayActionText(trayAntigravityAction_, QString::fromStdString(buildTrayTooltip(only)));
    }
  } else {
    agDot_->setStyleSheet(QStringLiteral("color: #ef4444; font-size: 13px;"));
    agStatusPill_->setText(ag.error_message.empty() ? QStringLiteral("○ OFFLINE")
                                                    : QStringLiteral("○ %1").arg(QString::fromStdString(ag.error_message)));
    agStatusPill_->setStyleSheet(kGreyPill);
    agStatusPill_->show();
    agPlanPill_->hide();
    agCreditsValue_->setText(QStringLiteral("--"));
    agBalanceValue_->setText(QStringLiteral("--"));
    agModelToggle_->setText(QStringLiteral("Individual Model Capacities (0)  ˅"));
    agModelList_->hide();
    setTrayActionText(trayAntigravityAction_, QStringLiteral("Antigravity: Offline"));
  }

  // 5. Cursor.
  const CursorUsage& cursor = status.cursor;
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
      planPill->show();
    }
    if (modePill != nullptr) {
      modePill->setText(cursor.usage_mode.empty() ? QStringLiteral("spend") : QString::fromStdString(cursor.usage_mode));
      modePill->show();
    }
    cursorTotalSpendValue_->setText(QStringLiteral("$%1").arg(money(cursor.total_spend_usd)));
    if (onDemand != nullptr) onDemand->setText(QStringLiteral("$%1").arg(money(cursor.on_demand_spend)));
    const CursorRequests requests = cursorRequests(cursor);
    cursorRequestsBar_->setValue(requests.barValue);
    if (counter != nullptr) counter->setText(requests.counter);
    if (percent != nullptr) {
      percent->setText(requests.percent);
      percent->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 700;").arg(requests.percentColour));
    }
    setStyleIfChanged(cursorRequestsBar_, usageBarStyle(requests.usage));
    cursorCycleResetValue_->setText(QString::fromStdString(formatIsoDate(cursor.cycle_reset_iso)));
    if (trayCursorAction_ != nullptr) {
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
  const ClaudeUsage& claude = status.claude;
  if (claude.enabled && !claude.accounts.empty()) {
    claudeStatusPill_->setText(QStringLiteral("● %1 ACTIVE %2")
                                   .arg(QString::number(claude.accounts.size()),
                                        claude.accounts.size() == 1 ? QStringLiteral("ACCOUNT") : QStringLiteral("ACCOUNTS")));
    claudeStatusPill_->setStyleSheet(kGreenPill);
    for (const ClaudeAccountUsage& account : claude.accounts) addClaudeAccountCard(account);
    if (trayClaudeAction_ != nullptr) {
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
  lastUpdatedLabel_->setText(
      QStringLiteral("Last updated: %1").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
  tickResetCountdowns();
}

void EdaTrayWindow::addQuotaGroupCard(const QuotaGroup& group) {
  auto* card = new QFrame(agModelGroups_);
  card->setObjectName(QStringLiteral("agQuotaGroupCard"));
  card->setStyleSheet(QStringLiteral(
      "#agQuotaGroupCard { background-color: rgba(255, 255, 255, 0.025); border: 1px solid #1e293b; border-radius: 12px; }"));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(12, 10, 12, 10);
  v->setSpacing(8);
  v->addWidget(plainLabel(QString::fromStdString(group.display_name), card,
                          QStringLiteral("color: #f8fafc; font-size: 14px; font-weight: 700;")));
  if (!group.description.empty()) {
    auto* description = plainLabel(QString::fromStdString(group.description), card,
                                   QStringLiteral("color: #94a3b8; font-size: 11px;"));
    description->setWordWrap(true);
    v->addWidget(description);
  }
  auto* grid = new QGridLayout();
  grid->setSpacing(10);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  int index = 0;
  for (const QuotaBucket& bucket : group.buckets) {
    const double p = bucket.remaining_percent;
    const int n = static_cast<int>(std::clamp<std::int64_t>(roundHalfAway(p), 0, 100));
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
    auto* tag = plainLabel(windowTag(bucket.window), b,
                           QStringLiteral("background-color: rgba(255, 255, 255, 0.06); color: #94a3b8; border-radius: "
                                          "4px; padding: 1px 6px; font-size: 9px; font-weight: 700; letter-spacing: 0.4px;"));
    tag->setObjectName(QStringLiteral("agBucketWindow"));
    row2->addWidget(tag);
    row2->addStretch(1);
    auto* reset = plainLabel(QString(), b, monoStyle(QStringLiteral("color: #00f2fe; font-size: 11px; font-weight: 600;")));
    reset->setObjectName(QStringLiteral("agBucketReset"));
    row2->addWidget(reset);
    bv->addLayout(row2);
    resetCountdowns_.push_back({reset, p, bucket.reset_time_remaining_seconds, bucket.description, true});
    grid->addWidget(b, index / 2, index % 2);
    ++index;
  }
  v->addLayout(grid);
  agModelGroupsLayout_->addWidget(card);
}

void EdaTrayWindow::addModelRow(const ModelQuota& model) {
  const double p = model.remaining_percent;
  const std::int64_t n = roundHalfAway(p);
  auto* row = new QWidget(agModelList_);
  row->setObjectName(QStringLiteral("agModelRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 2, 0, 2);
  h->setSpacing(8);
  const ModelNameParts parts = splitModelName(QString::fromStdString(model.name));
  const Badge badge = providerBadge(parts.name);
  auto* badgeLabel = plainLabel(badge.text, row, badge.style);
  badgeLabel->setObjectName(QStringLiteral("agModelProvider"));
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
  if (!parts.variant.isEmpty()) {
    auto* variant = plainLabel(parts.variant, nameColumn,
                               QStringLiteral("background-color: #0f172a; color: #94a3b8; border: 1px solid #1e293b; "
                                              "border-radius: 4px; padding: 1px 5px; font-size: 10px; font-weight: 600;"));
    variant->setObjectName(QStringLiteral("agModelVariant"));
    nv->addWidget(variant, 0, Qt::AlignLeft);
  }
  nameColumn->setMinimumWidth(180);
  h->addWidget(nameColumn);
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
  resetCountdowns_.push_back({reset, p, model.reset_time_remaining_seconds, std::string(), false});
  agModelListLayout_->addWidget(row);
}

QFrame* EdaTrayWindow::makeTokenWindowCard(QWidget* parent, const QString& caption, std::int64_t tokens, double costUsd) {
  auto* tile = new QFrame(parent);
  tile->setStyleSheet(QStringLiteral(
      "QFrame { background-color: #111827; border: 1px solid #1e293b; border-radius: 6px; padding: 6px 8px; }"));
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(4, 2, 4, 2);
  v->setSpacing(2);
  v->addWidget(plainLabel(caption, tile, QStringLiteral("color: #64748b; font-size: 10px; font-weight: 700; border: none; padding: 0;")));
  v->addWidget(plainLabel(QStringLiteral("%1 tok").arg(QString::number(static_cast<qlonglong>(tokens))), tile,
                          QStringLiteral("color: #e2e8f0; font-size: 12px; font-weight: 700; border: none; padding: 0;")));
  v->addWidget(plainLabel(QStringLiteral("$%1").arg(money(costUsd)), tile,
                          QStringLiteral("color: #38bdf8; font-size: 11px; font-weight: 600; border: none; padding: 0;")));
  return tile;
}

void EdaTrayWindow::addClaudeAccountCard(const ClaudeAccountUsage& account) {
  auto* card = new QFrame(claudeAccounts_);
  card->setObjectName(QStringLiteral("claudeAccountCard"));
  card->setStyleSheet(QStringLiteral(
      "QFrame { background-color: #0b1120; border: 1px solid #1e293b; border-radius: 8px; padding: 10px; }"));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(6, 6, 6, 6);
  v->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* name = plainLabel(QString::fromStdString(account.name), card,
                          QStringLiteral("color: #f8fafc; font-size: 13px; font-weight: 700; border: none; padding: 0;"));
  name->setObjectName(QStringLiteral("claudeAccountName"));
  head->addWidget(name);
  auto* tier = plainLabel(account.tier.empty() ? QStringLiteral("Claude") : QString::fromStdString(account.tier), card,
                          QStringLiteral("background-color: rgba(168, 85, 247, 0.16); color: #c084fc; border: 1px solid "
                                         "rgba(168, 85, 247, 0.35); border-radius: 6px; padding: 2px 8px; font-size: "
                                         "11px; font-weight: 700;"));
  tier->setObjectName(QStringLiteral("claudeAccountTier"));
  head->addWidget(tier);
  head->addStretch(1);
  v->addLayout(head);
  auto* windows = new QHBoxLayout();
  windows->setSpacing(8);
  windows->addWidget(makeTokenWindowCard(card, QStringLiteral("5H WINDOW"), account.last_5h.total_tokens,
                                         account.last_5h.est_cost_usd), 1);
  windows->addWidget(makeTokenWindowCard(card, QStringLiteral("7D WINDOW"), account.last_7d.total_tokens,
                                         account.last_7d.est_cost_usd), 1);
  windows->addWidget(makeTokenWindowCard(card, QStringLiteral("30D WINDOW"), account.window.total_tokens,
                                         account.window.est_cost_usd), 1);
  v->addLayout(windows);
  const ClaudeBudget budget = claudeBudget(account);
  if (budget.shown) {
    auto* row = new QHBoxLayout();
    row->addWidget(plainLabel(QStringLiteral("Cycle Budget"), card,
                              QStringLiteral("color: #94a3b8; font-size: 11px; font-weight: 600; border: none; padding: 0;")));
    row->addStretch(1);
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

void EdaTrayWindow::toggleModelList() {
  agModelListExpanded_ = !agModelListExpanded_;
  const std::size_t models = quotaStatus_.antigravity.models.size();
  agModelList_->setVisible(agModelListExpanded_ && models > 0);
  agModelToggle_->setText(QStringLiteral("Individual Model Capacities (%1)  %2")
                              .arg(QString::number(models), agModelListExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
}

void EdaTrayWindow::tickResetCountdowns() {
  const std::int64_t now = steadySeconds_();
  const std::int64_t elapsed = (quotaFetchedAt_ > 0 && quotaFetchedAt_ < now) ? now - quotaFetchedAt_ : 0;
  for (const ResetCountdown& entry : resetCountdowns_) {
    if (entry.label == nullptr) continue;
    const std::int64_t seconds =
        entry.resetSeconds > 0 ? std::max<std::int64_t>(0, entry.resetSeconds - elapsed) : entry.resetSeconds;
    const std::string text = entry.useDescription
                                 ? formatBucketResetLabel(entry.remainingPercent, seconds, entry.description)
                                 : formatResetLabel(entry.remainingPercent, seconds);
    setTextIfChanged(entry.label, QString::fromStdString(text));
  }
}

// ---- telemetry --------------------------------------------------------------

void EdaTrayWindow::updateUsagePanel(const BridgeStatsSnapshot& snapshot, const std::string& component,
                                     UsagePanel& panel) {
  if (panel.countLabel == nullptr || panel.bar == nullptr || panel.detailLabel == nullptr) return;
  const UsagePanelTexts texts = usagePanelTexts(snapshot, component);
  setTextIfChanged(panel.countLabel, texts.count);
  if (panel.bar->value() != texts.barValue) panel.bar->setValue(texts.barValue);
  setTextIfChanged(panel.detailLabel, texts.detail);
  const QString tip = plainTextToolTip(texts.detailToolTip);
  if (panel.detailLabel->toolTip() != tip) panel.detailLabel->setToolTip(tip);
}

void EdaTrayWindow::renderBridgeTelemetry(const BridgeStatsSnapshot& snapshot, bool force) {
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
  if (tiles.active) {
    setStyleIfChanged(telemetryStatePill_, snapshot.failedCalls > 0 ? kAmberPill : kGreenPill);
    const QString big = QStringLiteral("font-size: 16px; font-weight: 800; border: none; padding: 0;");
    setStyleIfChanged(totalCallsValue_, monoStyle(QStringLiteral("color: #00f2fe; ") + big));
    setStyleIfChanged(successRateValue_, monoStyle(QStringLiteral("color: %1; ").arg(tiles.successColour) + big));
    setStyleIfChanged(latencyValue_, monoStyle(QStringLiteral("color: #f8fafc; ") + big));
    setStyleIfChanged(topFunctionValue_,
                      monoStyle(QStringLiteral("color: #38bdf8; font-size: 12px; font-weight: 800; border: none; padding: 0;")));
  } else {
    setStyleIfChanged(telemetryStatePill_, kGreyPill);
    const QString idle =
        monoStyle(QStringLiteral("color: #94a3b8; font-size: 15px; font-weight: 800; border: none; padding: 0;"));
    setStyleIfChanged(totalCallsValue_, idle);
    setStyleIfChanged(successRateValue_, idle);
    setStyleIfChanged(latencyValue_, idle);
    setStyleIfChanged(topFunctionValue_,
                      monoStyle(QStringLiteral("color: #94a3b8; font-size: 13px; font-weight: 700; border: none; padding: 0;")));
  }
  updateUsagePanel(snapshot, "easyeda", easyEdaUsage_);
  updateUsagePanel(snapshot, "kicad", kicadUsage_);
  updateUsagePanel(snapshot, "freecad", freecadUsage_);
  updateUsagePanel(snapshot, "accelerators", acceleratorUsage_);

  const TelemetrySignature signature = telemetrySignatureOf(snapshot);
  if (!force && signature == telemetrySignature_) {
    refreshRelativeTimes();
    return;
  }
  telemetrySignature_ = signature;

  relativeTimeLabels_.clear();
  clearLayout(breakdownListLayout_);
  clearLayout(recentCallsListLayout_);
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
    const std::uint64_t peak = snapshot.functionStats.front().total_calls == 0 ? 1 : snapshot.functionStats.front().total_calls;
    const std::size_t rows = std::min<std::size_t>(snapshot.functionStats.size(), kMaxFunctionRows);
    for (std::size_t i = 0; i < rows; ++i) addFunctionRow(snapshot.functionStats[i], peak, now);
  }
  if (snapshot.recentCalls.empty()) {
    recentCallsListLayout_->addWidget(
        plainLabel(QStringLiteral("No recent invocations recorded."), recentCallsList_, kEmptyListNote));
  } else {
    const std::size_t rows = std::min<std::size_t>(snapshot.recentCalls.size(), kMaxRecentRows);
    for (std::size_t i = 0; i < rows; ++i) addRecentRow(snapshot.recentCalls[i], now);
  }
}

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
  auto* name = plainLabel(texts.name, row,
                          monoStyle(QStringLiteral("color: #f8fafc; font-size: 11px; font-weight: 700;")));
  name->setObjectName(QStringLiteral("edaFunctionName"));
  name->setMinimumWidth(185);
  name->setToolTip(plainTextToolTip(texts.toolTip));
  h->addWidget(name, 2);
  auto* bar = makeBar(row, texts.barValue, 5, thinBarStyle(texts.barColour));
  bar->setObjectName(QStringLiteral("edaFunctionBar"));
  h->addWidget(bar, 1);
  auto* count = plainLabel(texts.count, row,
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
  relativeTimeLabels_.push_back({time, stat.last_call_epoch});
  breakdownListLayout_->addWidget(row);
}

void EdaTrayWindow::addRecentRow(const RecentCall& call, std::int64_t now) {
  const RecentRowTexts texts = recentRowTexts(call);
  auto* row = new QWidget(recentCallsList_);
  row->setObjectName(QStringLiteral("edaRecentRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(2, 2, 2, 2);
  h->setSpacing(6);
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
  auto* duration = plainLabel(texts.duration, row,
                              monoStyle(QStringLiteral("color: #38bdf8; font-size: 11px; font-weight: 600;")));
  duration->setMinimumWidth(52);
  duration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(duration);
  auto* time = plainLabel(QString::fromStdString(formatRelativeTime(call.timestamp_epoch, now)), row,
                          QStringLiteral("color: #64748b; font-size: 10px; font-weight: 600;"));
  time->setObjectName(QStringLiteral("edaRecentTime"));
  time->setMinimumWidth(62);
  time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(time);
  relativeTimeLabels_.push_back({time, call.timestamp_epoch});
  recentCallsListLayout_->addWidget(row);
}

void EdaTrayWindow::refreshRelativeTimes() {
  const std::int64_t now = unixSeconds_();
  for (const RelativeTimeLabel& entry : relativeTimeLabels_) {
    if (entry.label != nullptr) setTextIfChanged(entry.label, QString::fromStdString(formatRelativeTime(entry.epoch, now)));
  }
}

void EdaTrayWindow::toggleRecentCalls() {
  recentCallsExpanded_ = !recentCallsExpanded_;
  recentCallsList_->setVisible(recentCallsExpanded_);
  const BridgeStatsSnapshot merged = mergedSnapshot();
  recentCallsToggle_->setText(QStringLiteral("Recent Bridge Invocations (%1)  %2")
                                  .arg(QString::number(merged.recentCalls.size()),
                                       recentCallsExpanded_ ? QStringLiteral("˄") : QStringLiteral("˅")));
}

void EdaTrayWindow::resetTelemetry() {
  if (server_ == nullptr) return;
  server_->resetActivityMetrics();
  telemetrySince_ = unixSeconds_();
  renderBridgeTelemetry(server_->snapshotStats(), true);
}

}  // namespace tesvo
