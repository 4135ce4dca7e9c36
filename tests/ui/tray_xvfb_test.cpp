// The tray icon on a real X server: run by tests/support/with_xvfb.sh, with trayer
// (TrayWithNotificationArea.*) and without it (TrayWithoutNotificationArea.*).

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <memory>

#include <gtest/gtest.h>

#include "bridge/server/relay_token.h"
#include "bridge/server/server_test_support.h"
#include "ui/tray_window.h"
#include "ui/ui_test_support.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::StatusFixtureServer;
using testing_support::testApp;

// Processes events until pred holds or timeoutMs passed.
bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  // The condition is tested before the clock, so one that already holds succeeds without an event
  // being processed. Time is looked at only between passes, so the wait can run somewhat past
  // timeoutMs.
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Members are destroyed in reverse order of declaration: the window goes before the update site,
// the status server and the relay server it was given, and the scratch folder with its settings
// file goes last. Keep window_ last.
class TrayXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    // testApp() falls back to the offscreen platform when none is chosen, and there the tray
    // checks would say nothing about an X server. The assertion stops such a run at once.
    ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb") << "run through tests/support/with_xvfb.sh";
    server_ = std::make_unique<EdaRpcServer>(loopbackOptions());
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    status_ = std::make_unique<StatusFixtureServer>("{}");
  }
  void TearDown() override {
    // The window was given a plain pointer to server_, so it has to be gone before the server is
    // stopped.
    window_.reset();
    server_->stop();
  }
  // A statusPort of 0 means the port of status_, which must then exist. The new window is built
  // before the assignment destroys the previous one, and references from earlier calls dangle
  // afterwards.
  EdaTrayWindow& open(int statusPort = 0) {
    EdaBridgeSettings settings;
    settings.tesvo_host = "127.0.0.1";
    settings.tesvo_web_port = statusPort != 0 ? statusPort : status_->port();
    window_ = std::make_unique<EdaTrayWindow>(server_.get(), settings, scratch_.file("config/settings.json"));
    // Update checks reach a table of answers, never the release site.
    window_->setSelfUpdateController(updates_.controller());
    return *window_;
  }

  testing::TempDir scratch_{"ui-xvfb"};
  std::unique_ptr<EdaRpcServer> server_;
  std::unique_ptr<StatusFixtureServer> status_;
  testing_support::FakeUpdateSite updates_;
  std::unique_ptr<EdaTrayWindow> window_;
};

using TrayWithNotificationArea = TrayXvfbTest;
using TrayWithoutNotificationArea = TrayXvfbTest;

TEST_F(TrayWithNotificationArea, IconMenuActivationAndHidingOnClose) {
  // The notification area may turn up only after the program has started, so its presence is
  // polled rather than read once.
  ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer did not start";
  EdaTrayWindow& w = open();
  ASSERT_TRUE(spinUntil([&] { return w.hasTrayIcon(); }));
  EXPECT_FALSE(w.isVisible());
  // The test without a notification area passes the same first two arguments and gets true, so the
  // third one, the presence of an icon, decides here.
  EXPECT_TRUE(showWindowAtStart(true, false, w.hasTrayIcon()) == false);

  QList<QAction*> actions = w.trayMenu()->actions();
  // Everything below addresses entries by position. Asserting the count first keeps a changed menu
  // from being read at a wrong or missing index.
  ASSERT_EQ(actions.size(), 20);
  EXPECT_EQ(actions[6]->text().toStdString(), "Show AI Quotas...");
  EXPECT_EQ(actions[19]->text().toStdString(), "Quit tesvo");
  for (int i : {0, 1, 2, 3, 4}) EXPECT_FALSE(actions[i]->isEnabled()) << i;
  for (int i : {15, 16, 17}) EXPECT_TRUE(actions[i]->isEnabled()) << i;
  EXPECT_EQ(actions[17]->text().toStdString(), "Check for Updates...");
  for (int i : {11, 12, 13}) EXPECT_TRUE(actions[i]->isCheckable()) << i;

  // "KiCad Bridge" ticks the window checkbox; the checkbox does not echo back.
  auto* kicadCheck = w.findChild<QCheckBox*>(QStringLiteral("enableKiCadCheck"));
  // trigger() flips a checkable action, so both ticks start out set. If the checkbox triggered the
  // action in return, the action would end up checked again.
  actions[12]->trigger();
  EXPECT_FALSE(actions[12]->isChecked());
  EXPECT_FALSE(kicadCheck->isChecked());

  auto* tabs = w.findChild<QTabWidget*>(QStringLiteral("tabs"));
  // Tab 1 is chosen so that a later index of 0 can only come from the activation. The Context
  // reason must leave both the tab and the hidden window alone.
  tabs->setCurrentIndex(1);
  emit w.trayIcon()->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(tabs->currentIndex(), 1);
  for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
    // Set again in each round, since the previous activation has moved the window to tab 0.
    tabs->setCurrentIndex(1);
    emit w.trayIcon()->activated(reason);
    ASSERT_TRUE(spinUntil([&] { return w.isVisible(); })) << reason;
    EXPECT_EQ(tabs->currentIndex(), 0);

    // Close and Escape hide the window; the program stays in the tray.
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.isQuitting());
    emit w.trayIcon()->activated(reason);
    ASSERT_TRUE(spinUntil([&] { return w.isVisible(); }));
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent() delivers before it returns and does not take ownership, so the key can live on
    // the stack and the result can be checked without spinning.
    QCoreApplication::sendEvent(&w, &key);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.isQuitting());
  }

  // "Quit tesvo" hides the icon and ends the event loop.
  QTimer::singleShot(20, &w, [&] { actions[19]->trigger(); });
  // Exit code 99 sets a timeout apart from a regular quit, which returns 0.
  QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(w.isQuitting());
  EXPECT_FALSE(w.trayIcon()->isVisible());
}

TEST_F(TrayWithoutNotificationArea, WindowShowsAtStartAndCloseOrEscapeQuits) {
  // Each round ends with the window quitting, so the next way of closing needs a fresh one.
  for (bool escape : {false, true}) {
    EdaTrayWindow& w = open();
    QCoreApplication::processEvents();
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(w.hasTrayIcon());
    // Whatever the settings say, the window shows at start.
    ASSERT_TRUE(showWindowAtStart(true, false, w.hasTrayIcon()));
    // open() only constructs the window; this call is what brings it on screen, as the wait below
    // confirms.
    w.showAiQuotasTab();
    ASSERT_TRUE(spinUntil([&] { return w.isVisible(); }));
    // With the window as context, the timer is dropped if the window dies first. The flag is
    // captured by value, the window by reference.
    QTimer::singleShot(20, &w, [&w, escape] {
      if (escape) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &key);
      } else {
        w.close();
      }
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0) << (escape ? "escape" : "close");
    EXPECT_TRUE(w.isQuitting());
  }
}

// Screenshots for review by eye (clipped text, missing glyphs): set
// TESVO_UI_SCREENSHOT_DIR and run through tests/support/with_xvfb.sh; ImageMagick's
// import takes the whole screen. Skipped otherwise.
TEST_F(TrayXvfbTest, ScreenshotsForReview) {
  const char* dir = std::getenv("TESVO_UI_SCREENSHOT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "TESVO_UI_SCREENSHOT_DIR not set";
  auto shoot = [dir](EdaTrayWindow& w, const char* name) {
    // A condition that never holds turns spinUntil() into a 700 ms pause that keeps handling
    // events. Its false result is expected and ignored.
    spinUntil([] { return false; }, 700);  // let the window paint
    // Rendering the widget forces pending layout to happen. The pixmap is thrown away, since the
    // picture itself is taken from the root window.
    w.grab();
    const std::string command = std::string("import -window root ") + dir + "/" + name + ".png";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  };
  // Offline: nothing answers on the status port.
  status_.reset();
  // The temporary server lends a port that was just free and is destroyed at the end of this
  // statement, which leaves the port without a listener. As status_ is null by now, open() must be
  // given a port other than 0.
  EdaTrayWindow& offline = open(testing_support::StatusFixtureServer("{}").port());
  offline.showAiQuotasTab();
  shoot(offline, "offline");
  window_.reset();

  server_->setRelayToken(generateRelayToken());
  status_ = std::make_unique<StatusFixtureServer>(testing_support::fixtureBody());
  EdaTrayWindow& w = open();
  w.move(0, 0);
  w.showAiQuotasTab();
  w.findChild<QPushButton*>(QStringLiteral("agModelToggle"))->click();
  shoot(w, "tab0_quotas");

  // The client stays in scope to the end of the test, so the plugin is still there when the
  // telemetry tab is shot.
  auto plugin = testing_support::registerFakePlugin(*server_, "kicad", "/home/user/boards/main.kicad_pcb");
  EXPECT_NE(plugin, nullptr);
  const char* tools[] = {"kicad_run_drc", "kicad_inspect_project", "kicad_edit_pcb", "easyeda_inspect_pcb",
                         "freecad_analyze_printability"};
  // Twelve calls cycle through five tools. The calls with i = 0, 4 and 8 are recorded as not ok,
  // with the short summary, and the last argument climbs from 10 to 87.
  for (int i = 0; i < 12; ++i) {
    const std::string tool = tools[i % 5];
    recordToolCall(
        *server_, tool, json{{"pcb_path", "/home/user/boards/main_board_with_a_long_name.kicad_pcb"}},
        json{{"ok", i % 4 != 0},
             {"summary", i % 4 ? "3 violations, 2 unconnected items found in the board" : "Executed " + tool}},
        10 + i * 7);
  }
  w.showEdaCadTab();
  shoot(w, "tab1_telemetry");
}

}  // namespace
}  // namespace tesvo
