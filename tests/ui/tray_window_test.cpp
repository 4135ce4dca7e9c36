#include "ui/tray_window.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/server_options.h"
#include "bridge/server/rpc_server.h"

namespace tesvo {
namespace {

TEST(TrayWindow, StartsHiddenPushesSettingsAndQuitsOnCloseWithoutTray) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "ui_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  EdaRpcServer server(options);

  EdaBridgeSettings settings;
  settings.enable_kicad = false;
  settings.disallow_exports = true;
  settings.allowed_root = "/work/projects";
  settings.auth_secret = "tok";
  EdaTrayWindow window(&server, settings, "/tmp/x/settings.json");

  EXPECT_EQ(window.windowTitle().toStdString(), "tesvo");
  EXPECT_EQ(window.minimumSize(), QSize(680, 620));
  EXPECT_EQ(window.size(), QSize(740, 680));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.settings(), settings);
  EXPECT_EQ(window.settingsPath(), "/tmp/x/settings.json");
  EXPECT_FALSE(server.isBridgeEnabled("kicad"));
  EXPECT_TRUE(server.isBridgeEnabled("easyeda"));
  EXPECT_TRUE(server.exportsDisallowed());
  EXPECT_EQ(server.allowedRoot(), "/work/projects");

  // The offscreen platform has no notification area: the window must be
  // reachable, and closing it ends the event loop.
  EXPECT_FALSE(window.hasTrayIcon());
  window.showAiQuotasTab();
  EXPECT_TRUE(window.isVisible());
  QTimer::singleShot(50, &window, [&window] { window.close(); });
  QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(99); });  // guard against a hang
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
}  // namespace tesvo
