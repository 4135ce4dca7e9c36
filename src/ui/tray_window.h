#pragma once

// The tray window: a dialog that starts hidden, with a notification-area icon
// whose menu ends the program. Where the desktop has no notification area,
// the window is the only way to reach the program: it is then shown at start
// and closing it ends the event loop.

#include <QDialog>

#include <string>

#include "app/settings.h"

class QCloseEvent;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;

namespace tesvo {

class EdaRpcServer;

class EdaTrayWindow : public QDialog {
 public:
  // Keeps the server pointer, a copy of the settings and their path, and
  // pushes the settings' bridge switches, export lock and allowed root to the
  // server.
  EdaTrayWindow(EdaRpcServer* server, const EdaBridgeSettings& settings, const std::string& settingsPath,
                QWidget* parent = nullptr);
  ~EdaTrayWindow() override;
  EdaTrayWindow(const EdaTrayWindow&) = delete;
  EdaTrayWindow& operator=(const EdaTrayWindow&) = delete;

  // Selects the first tab and shows, raises and activates the window.
  void showAiQuotasTab();

  // False when the desktop offers no notification area.
  bool hasTrayIcon() const { return trayIcon_ != nullptr; }

  const EdaBridgeSettings& settings() const { return settings_; }
  const std::string& settingsPath() const { return settingsPath_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refreshBridgeStatus();

  EdaRpcServer* server_;
  EdaBridgeSettings settings_;
  std::string settingsPath_;
  QTabWidget* tabs_ = nullptr;
  QLabel* bridgeStatus_ = nullptr;
  QTimer* bridgeTimer_ = nullptr;
  QSystemTrayIcon* trayIcon_ = nullptr;
  QMenu* trayMenu_ = nullptr;
};

}  // namespace tesvo
