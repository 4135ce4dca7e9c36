#include "ui/tray_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "bridge/server/rpc_server.h"

namespace tesvo {

namespace {

constexpr int kBridgeRefreshMs = 2000;

QIcon appIcon(bool running) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(running ? QColor(0x2e, 0x7d, 0x32) : QColor(0x9e, 0x9e, 0x9e));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(2, 2, 28, 28);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(18);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("t"));
  return QIcon(pixmap);
}

}  // namespace

EdaTrayWindow::EdaTrayWindow(EdaRpcServer* server, const EdaBridgeSettings& settings,
                             const std::string& settingsPath, QWidget* parent)
    : QDialog(parent), server_(server), settings_(settings), settingsPath_(settingsPath) {
  setWindowTitle(QStringLiteral("tesvo"));
  setWindowIcon(appIcon(true));
  setMinimumSize(680, 620);
  resize(740, 680);

  tabs_ = new QTabWidget(this);
  auto* quotaPage = new QWidget(tabs_);
  auto* quotaLayout = new QVBoxLayout(quotaPage);
  bridgeStatus_ = new QLabel(quotaPage);
  bridgeStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  quotaLayout->addWidget(bridgeStatus_);
  quotaLayout->addStretch(1);
  tabs_->addTab(quotaPage, QStringLiteral("AI Quotas"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayMenu_ = new QMenu(this);
    QAction* quit = trayMenu_->addAction(QStringLiteral("Quit"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    trayIcon_ = new QSystemTrayIcon(appIcon(true), this);
    trayIcon_->setContextMenu(trayMenu_);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showAiQuotasTab();
    });
    trayIcon_->show();
  }

  if (server_ != nullptr) {
    server_->setBridgeEnabled("easyeda", settings_.enable_easyeda);
    server_->setBridgeEnabled("kicad", settings_.enable_kicad);
    server_->setBridgeEnabled("freecad", settings_.enable_freecad);
    server_->setExportsDisallowed(settings_.disallow_exports);
    server_->setAllowedRoot(settings_.allowed_root);
  }

  bridgeTimer_ = new QTimer(this);
  bridgeTimer_->setInterval(kBridgeRefreshMs);
  connect(bridgeTimer_, &QTimer::timeout, this, [this] { refreshBridgeStatus(); });
  bridgeTimer_->start();
  refreshBridgeStatus();
}

EdaTrayWindow::~EdaTrayWindow() {
  if (bridgeTimer_ != nullptr) bridgeTimer_->stop();
  if (trayIcon_ != nullptr) trayIcon_->hide();
}

void EdaTrayWindow::showAiQuotasTab() {
  tabs_->setCurrentIndex(0);
  showNormal();
  raise();
  activateWindow();
}

void EdaTrayWindow::closeEvent(QCloseEvent* event) {
  if (trayIcon_ == nullptr) {
    // No notification area: closing the window is the way to end the program.
    event->accept();
    QCoreApplication::quit();
    return;
  }
  event->ignore();
  hide();
}

void EdaTrayWindow::refreshBridgeStatus() {
  QString text;
  const bool running = server_ != nullptr && server_->isRunning();
  if (running) {
    text = QStringLiteral("Bridge listening on %1:%2 (plugin relay on 127.0.0.1:%3)")
               .arg(QString::fromStdString(server_->options.listen_host))
               .arg(server_->rpcPort())
               .arg(server_->pluginPort());
    if (server_->gatewayConnected.load()) text += QStringLiteral("\nConnected to the tesvo gateway");
  } else {
    text = QStringLiteral("Bridge stopped");
  }
  bridgeStatus_->setText(text);
  if (trayIcon_ != nullptr) {
    trayIcon_->setToolTip(running ? QStringLiteral("tesvo: bridge on port %1").arg(server_->rpcPort())
                                  : QStringLiteral("tesvo: bridge stopped"));
  }
}

}  // namespace tesvo
