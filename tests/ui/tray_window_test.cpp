/*
 * Runs the real tray window against an EDA server on the loopback address and a small status
 * server that answers with prepared bodies. The fixture starts the EDA server, open() builds a
 * window on it, and the tests then click, call methods or move the clocks and read the widgets
 * back by object name. Quota results come from a worker and reach the window as queued calls, so a
 * test must deliver them before it reads a card. Settings, plugins and archives go below one
 * scratch folder, which environment variables and the config path point at. The window uses the
 * server through a raw pointer and has to go first.
 */
#include "ui/tray_window.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QDesktopServices>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/relay_token.h"
#include "status_client/status_http_client.h"
#include "bridge/server/server_test_support.h"
#include "ui/ui_test_support.h"
#include "ui/url_capture.h"
#include "support/trickle_server.h"

namespace tesvo {
namespace {

using testing_support::fixtureBody;
using testing_support::loopbackOptions;
using testing_support::pumpUntil;
using testing_support::registerFakePlugin;
using testing_support::StatusFixtureServer;
using testing_support::testApp;
using testing_support::waitUntil;

// A missing label becomes a text that matches no expectation, so the comparison fails with a clear
// message where a null pointer would end the whole run.
std::string text(const QLabel* label) { return label == nullptr ? "<missing>" : label->text().toStdString(); }

// Holds what one test needs, built anew for each test by the framework. Members are destroyed in
// reverse order of declaration, so the window goes before the update site and the server it uses,
// and the scratch folder goes last.
class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows no widget before the application object exists, so this stands ahead of the rest.
    testApp();
    // The path is only named here. No file exists until a test saves, which is how savedSettings()
    // can tell whether anything was written.
    configPath_ = (dir_ / "settings.json").string();
    // Launch at login writes below here, never into the user's own folder.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    server_ = std::make_unique<EdaRpcServer>(loopbackOptions());
    // The deployment test later looks for this token inside the plugin files, so the server needs
    // it from the beginning.
    server_->setRelayToken(generateRelayToken());
    std::string error;
    // The program's tools, so that recorded calls are counted under their names.
    ASSERT_TRUE(registerToolFamilies(*server_, error)) << error;
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(server_->start(error)) << error;
  }
  // The window is destroyed before the server stops, because it holds a plain pointer to it.
  // APPDATA is set by the deployment tests alone; removing it here keeps the next test from
  // finding their folders, and does nothing if it was not set.
  void TearDown() override {
    ::unsetenv("APPDATA");
    window_.reset();
    server_->stop();
    // Destroying the server waits for its background tool probes, which may
    // still be writing a KiCad configuration below the scratch folder.
    server_.reset();
  }

  // The window, once its first quota fetch reached the cards (unless told not
  // to wait for it).
  EdaTrayWindow& open(int statusPort, EdaBridgeSettings settings = {}, bool waitForQuotas = true) {
    // Host and port passed in by a test are replaced, so the window always asks the status server
    // of that test.
    settings.tesvo_host = "127.0.0.1";
    settings.tesvo_web_port = statusPort;
    // The constructor already starts the first quota fetch, before the test clocks are set below;
    // a test that checks countdowns therefore fetches again. On a second call the new window is
    // built before the old one is deleted, and references to the old one end there.
    window_ = std::make_unique<EdaTrayWindow>(server_.get(), settings, configPath_);
    // Update checks reach a table of answers, never the release site.
    window_->setSelfUpdateController(updates_.controller());
    // The lambdas read the fixture's members at the time of the call, so a test moves the window's
    // time by changing steadyNow_ or unixNow_.
    window_->setClocks([this] { return steadyNow_; }, [this] { return unixNow_; });
    if (waitForQuotas) {
      // EXPECT rather than ASSERT, because the fatal form returns without a value and this method
      // has to return a window.
      EXPECT_TRUE(deliverUntil(*window_, [this] { return window_->quotaResultsApplied() >= 1; }));
    }
    return *window_;
  }
  // Delivers the window's queued calls (the quota results) until done()
  // holds, and nothing else: no timer runs meanwhile, so the window stays as
  // the test left it. False after a generous deadline.
  static bool deliverUntil(EdaTrayWindow& w, const std::function<bool()>& done) {
    // The deadline uses the real steady clock, not the test's own, which stands still while this
    // loop waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Restricting the call to this receiver and to MetaCall events delivers queued slot calls of
      // the window and leaves timers, paints and events of other objects in the queue.
      QCoreApplication::sendPostedEvents(&w, QEvent::MetaCall);
      // A second look avoids a needless sleep after the last delivery. The pause gives the
      // fetching thread time to finish instead of spinning.
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // One more quota fetch, started after any running one ended, and its result
  // on the cards.
  void fetchQuotas(EdaTrayWindow& w, bool forceRefresh = false) {
    // While a fetch is running a refresh does not start another one, so without this wait the
    // request below could be swallowed.
    ASSERT_TRUE(deliverUntil(w, [&w] { return !w.quotaFetchRunning(); }));
    // The count is taken before the request, so a higher one proves that a newer result arrived.
    // The ASSERT around these waits leaves this helper alone; the calling test goes on.
    const std::uint64_t before = w.quotaResultsApplied();
    w.refreshQuotaStatus(forceRefresh);
    ASSERT_TRUE(deliverUntil(w, [&w, before] { return w.quotaResultsApplied() > before; }));
  }
  template <typename T = QLabel>
  T* find(const char* name) {
    // Searches the whole widget tree by object name and type, and gives null if nothing matches.
    // It needs an open window.
    return window_->findChild<T*>(QLatin1String(name));
  }

  std::optional<EdaBridgeSettings> savedSettings() {
    EdaBridgeSettings loaded;
    std::string error;
    // A file that does not exist counts as a failed load, so an empty result is also the sign that
    // nothing has been saved yet.
    if (!loadSettingsFile(configPath_, loaded, error)) return std::nullopt;
    return loaded;
  }

  // Declared first, so it is removed last, after the server and the window.
  testing::TempDir scratch_{"ui"};
  // Initialised from the member above it, which is why the two must keep this order.
  std::filesystem::path dir_ = scratch_.path();
  std::string configPath_;
  std::unique_ptr<EdaRpcServer> server_;
  // Declared before the window, so the controller handed to it outlives it.
  testing_support::FakeUpdateSite updates_;
  std::unique_ptr<EdaTrayWindow> window_;
  // Two separate clocks: the steady one drives countdowns, and the Unix one drives texts such as
  // "5s ago".
  std::int64_t steadyNow_ = 1000;
  std::int64_t unixNow_ = 1'800'000'000;
};

// Opens the window on a server that answers with an empty object, so labels show their starting
// texts and the quota cards their empty state. The names checked here are what the other tests
// search for, and renaming one breaks them.
TEST_F(TrayWindowTest, FixedWidgetsCarryTheirNamesAndTexts) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"headerTitle", "tesvo"},
      {"headerSubtitle", "AI Quota Monitor & EDA / CAD Desktop Bridge"},
      {"versionPill", "v1.3.3"},
      {"lblUpdateBannerText", "Update available"},
      {"breakdownCaption", "INVOKED FUNCTIONS BREAKDOWN (0)"},
      {"telemetryStatePill", "○ IDLE (0 CALLS)"},
      {"totalCallsDetail", "0 functions used"},
      {"topFunctionValue", "None yet"},
      {"agStatusPill", "○ OFFLINE"},
      {"cursorStatusPill", "○ NOT SIGNED IN"},
      {"claudeStatusPill", "○ NO CLAUDE CODE ACCOUNTS"},
      {"cursorCycleResetValue", "--"},
      {"easyEdaUsageDetail", "No calls recorded"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(find(c.name)), c.text) << c.name;
  EXPECT_EQ(text(find("configStatusLabel")), "Config file: " + configPath_);

  struct Button {
    const char* name;
    const char* text;
    bool enabled;
  } buttons[] = {
      {"btnCheckUpdates", "Check for Updates", true},
      {"btnSettingsCheckUpdates", "Check for Updates...", true},
      {"btnApplySettings", "Apply && Save Settings", true},
      {"btnDeployPlugins", "Deploy KiCad && FreeCAD Plugins Now", true},
      {"btnExportEext", "Export EasyEDA .eext Extension...", true},
      {"refreshQuotasButton", "Refresh Quotas Now", true},
      {"dashboardButton", "Open Web Dashboard", true},
      {"telemetryResetButton", "Reset", true},
  };
  // The raw text holds "&&", so the comparison does too. The mnemonic check then proves that the
  // doubled sign did not become a keyboard shortcut.
  for (const Button& b : buttons) {
    auto* button = find<QPushButton>(b.name);
    ASSERT_NE(button, nullptr) << b.name;
    EXPECT_EQ(button->text().toStdString(), b.text);
    EXPECT_EQ(button->isEnabled(), b.enabled) << b.name;
    // "&&" shows one "&" and makes no shortcut.
    EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty()) << b.name;
  }

  auto* tabs = find<QTabWidget>("tabs");
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "AI Quotas");
  EXPECT_EQ(tabs->tabText(1).toStdString(), "EDA/CAD");
  EXPECT_EQ(w.findChildren<QFrame*>(QStringLiteral("agCreditCard")).size(), 2);
  // Asks whether the frame would show if the window did. isVisible() would be false for any widget
  // here, since the window itself was never shown.
  EXPECT_FALSE(find<QFrame>("updateBannerFrame")->isVisibleTo(&w));
  // The window owns its settings copy with the program's version.
  EXPECT_EQ(w.settings().version, "1.3.3");
  EXPECT_EQ(find<QCheckBox>("chkAutoCheckUpdates")->text().toStdString(), "Auto-check for app updates (every 6h)");
}

// Follows one prepared answer through the cards: labels first, then the folding model list, then
// the countdowns as the steady clock moves, and last the Cursor and Claude cards. The order
// matters, because the clock steps add up.
TEST_F(TrayWindowTest, QuotaCardsFromTheStatusServer) {
  StatusFixtureServer status(fixtureBody());
  EdaTrayWindow& w = open(status.port());
  fetchQuotas(w);  // fetched again at the test's steady clock
  ASSERT_TRUE(w.quotaStatus().ok) << w.quotaStatus().error;
  const std::string host = "127.0.0.1:" + std::to_string(status.port());
  EXPECT_EQ(text(find("connectionPill")), "● " + host);
  EXPECT_FALSE(find("agStatusPill")->isVisibleTo(&w));
  EXPECT_EQ(text(find("agPlanPill")), "GOOGLE AI PRO");
  EXPECT_EQ(text(find("agCreditsValue")), "1200");
  EXPECT_EQ(text(find("agCreditsPill")), "Min 25 / req");
  EXPECT_EQ(text(find("agBalanceValue")), "300 / 40");
  EXPECT_EQ(text(find("agBalancePill")), "Mo: 1k / 0k");

  // Buckets: 20 % is red, 50 % amber; five buckets would fill three rows.
  auto percents = w.findChildren<QLabel*>(QStringLiteral("agBucketPercent"));
  // ASSERT on the size, because the lines after it index into the list and would read past its
  // end.
  ASSERT_EQ(percents.size(), 3);
  EXPECT_EQ(percents[0]->text().toStdString(), "20%");
  EXPECT_NE(percents[0]->styleSheet().indexOf(QLatin1String("#ef4444")), -1);
  EXPECT_NE(percents[1]->styleSheet().indexOf(QLatin1String("#f59e0b")), -1);
  auto tags = w.findChildren<QLabel*>(QStringLiteral("agBucketWindow"));
  ASSERT_EQ(tags.size(), 3);
  EXPECT_EQ(tags[0]->text().toStdString(), "5-HOUR");
  EXPECT_EQ(tags[1]->text().toStdString(), "WEEKLY");
  EXPECT_EQ(tags[2]->text().toStdString(), "LIMIT");
  auto resets = w.findChildren<QLabel*>(QStringLiteral("agBucketReset"));
  ASSERT_EQ(resets.size(), 3);
  // The first bucket has 3600 seconds left at the moment of the fetch, the second has run out, and
  // the third shows "Active" instead of a countdown.
  EXPECT_EQ(resets[0]->text().toStdString(), "Resets in 1h 00m 00s");
  EXPECT_EQ(resets[1]->text().toStdString(), "Ready to reset");
  EXPECT_EQ(resets[2]->text().toStdString(), "Active");

  // Model rows: 20 % is amber for models, the variant is split off.
  auto names = w.findChildren<QLabel*>(QStringLiteral("agModelName"));
  ASSERT_EQ(names.size(), 2);
  EXPECT_EQ(names[0]->text().toStdString(), "Gemini 3 Pro");
  EXPECT_EQ(text(find("agModelVariant")), "High");
  auto providers = w.findChildren<QLabel*>(QStringLiteral("agModelProvider"));
  EXPECT_EQ(providers[0]->text().toStdString(), "Gemini");
  EXPECT_EQ(providers[1]->text().toStdString(), "Claude");
  auto modelPercents = w.findChildren<QLabel*>(QStringLiteral("agModelPercent"));
  EXPECT_NE(modelPercents[0]->styleSheet().indexOf(QLatin1String("#fbbf24")), -1);
  EXPECT_NE(modelPercents[1]->styleSheet().indexOf(QLatin1String("#00f2fe")), -1);
  auto* toggle = find<QPushButton>("agModelToggle");
  EXPECT_EQ(toggle->text().toStdString(), "Individual Model Capacities (2)  ˅");
  EXPECT_FALSE(find<QWidget>("agModelList")->isVisibleTo(&w));
  // Toggled twice would fold the list again. One call must change both the arrow in the button and
  // the visibility of the list.
  w.toggleModelList();
  EXPECT_EQ(toggle->text().toStdString(), "Individual Model Capacities (2)  ˄");
  EXPECT_TRUE(find<QWidget>("agModelList")->isVisibleTo(&w));

  // Countdowns move with the steady clock, in the bridge refresh.
  auto modelResets = w.findChildren<QLabel*>(QStringLiteral("agModelReset"));
  // 61 seconds are left here. Ten seconds later the text reads 51, and after another hundred the
  // time has passed, so it reads "Ready" and never a negative number.
  EXPECT_EQ(modelResets[0]->text().toStdString(), "Resets in 1m 01s");
  EXPECT_EQ(modelResets[1]->text().toStdString(), "Ready");
  steadyNow_ += 10;
  w.refreshBridgeStatus();
  // The label pointers were fetched before the clock moved, so these lines also show that a bridge
  // refresh rewrites the existing labels and does not build new cards.
  EXPECT_EQ(resets[0]->text().toStdString(), "Resets in 59m 50s");
  EXPECT_EQ(modelResets[0]->text().toStdString(), "Resets in 0m 51s");
  steadyNow_ += 100;
  w.refreshBridgeStatus();
  EXPECT_EQ(modelResets[0]->text().toStdString(), "Ready");

  // Cursor: 450 of 500 is 90 % in red.
  EXPECT_EQ(text(find("cursorStatusPill")), "● AUTHENTICATED");
  EXPECT_EQ(text(find("cursorPlanPill")), "Pro+");
  EXPECT_EQ(text(find("cursorModePill")), "requests");
  EXPECT_EQ(text(find("cursorTotalSpendValue")), "$12.50");
  EXPECT_EQ(text(find("cursorOnDemandValue")), "$3.46");
  EXPECT_EQ(text(find("cursorReqCounterLabel")), "450 / 500");
  EXPECT_EQ(text(find("cursorPctReadout")), "90%");
  EXPECT_NE(find("cursorPctReadout")->styleSheet().indexOf(QLatin1String("#f87171")), -1);
  EXPECT_EQ(find<QProgressBar>("cursorRequestsBar")->value(), 90);
  EXPECT_EQ(text(find("cursorCycleResetValue")), "Mar 5, 2026");

  // Claude: one account, budget above the limit shows 100 % in red.
  EXPECT_EQ(text(find("claudeStatusPill")), "● 1 ACTIVE ACCOUNT");
  EXPECT_EQ(text(find("claudeAccountName")), "work");
  // The cost stays at $120.00 while the percentage and the bar stop at 100, the same rule the
  // claudeBudget tests pin.
  EXPECT_EQ(text(find("claudeBudgetText")), "$120.00 / $100.00 (100%)");
  EXPECT_EQ(find<QProgressBar>("claudeBudgetBar")->value(), 100);
  // Finds the token count by its text among all labels, which also proves that the number is
  // written in full and not shortened.
  bool fullTokens = false;
  for (QLabel* label : w.findChildren<QLabel*>()) fullTokens |= label->text() == QLatin1String("123456789 tok");
  EXPECT_TRUE(fullTokens);
  // rfind with position 0 is a starts-with test. Comparing just the first digits of the year keeps
  // the result independent of the time zone.
  EXPECT_EQ(text(find("lastUpdatedLabel")).rfind("Last updated: 20", 0), 0u);
}

TEST_F(TrayWindowTest, OfflineServerShowsEveryCardOffline) {
  // A fixture server is started just to learn a port and is gone at the end of the block, so
  // nothing listens there when the window connects.
  std::uint16_t deadPort = 0;
  {
    StatusFixtureServer probe("{}");
    deadPort = static_cast<std::uint16_t>(probe.port());
  }
  // open() still waits for a result here: a failed fetch is applied to the cards like a good one
  // and counts in quotaResultsApplied().
  EdaTrayWindow& w = open(deadPort);
  EXPECT_FALSE(w.quotaStatus().ok);
  EXPECT_EQ(text(find("connectionPill")), "● Offline: 127.0.0.1:" + std::to_string(deadPort));
  EXPECT_NE(find("connectionPill")->toolTip().indexOf(QLatin1String("unreachable at http://127.0.0.1:")), -1);
  EXPECT_EQ(text(find("agStatusPill")), "○ OFFLINE");
  EXPECT_EQ(text(find("agCreditsValue")), "--");
  EXPECT_EQ(text(find("cursorReqCounterLabel")), "N/A");
  EXPECT_EQ(text(find("cursorPctReadout")), "--");
  EXPECT_EQ(text(find("claudeStatusPill")), "○ NO CLAUDE CODE ACCOUNTS");
  QMenu* menu = w.trayMenu();
  ASSERT_NE(menu, nullptr);
  // The menu is read by position. Entry 0 is the title, 1 to 3 are the quota lines and 4 the
  // bridges; the full order is listed in the tray action test.
  EXPECT_EQ(menu->actions()[1]->text().toStdString(), "Antigravity: Offline");
  EXPECT_EQ(menu->actions()[2]->text().toStdString(), "Cursor: Offline");
  EXPECT_EQ(menu->actions()[3]->text().toStdString(), "Claude Code: N/A");
}

// A model name from the status server may hold markup. Labels must show it as typed, tool tips
// must escape it, and menu lines must keep their "&".
TEST_F(TrayWindowTest, OutsideMarkupShowsAsTyped) {
  const std::string evil = "<b>x</b><img src=\"file:///etc/passwd\">";
  // The part in brackets at the end is split off as the variant, so the first model name is
  // expected to equal the markup alone.
  StatusFixtureServer status(fixtureBody(evil + " (A&B)"));
  EdaTrayWindow& w = open(status.port());
  auto names = w.findChildren<QLabel*>(QStringLiteral("agModelName"));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0]->text().toStdString(), evil);
  // Qt's default format guesses from the content and would render this text as rich text, which is
  // why the format is set and checked explicitly.
  EXPECT_EQ(names[0]->textFormat(), Qt::PlainText);
  for (QLabel* label : w.findChildren<QLabel*>()) {
    // The logo is the one label left out; any new label must be set to plain text or this loop
    // fails.
    if (label->objectName() != QLatin1String("headerLogo")) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
  }
  // A tool tip built from outside text is escaped inside a rich-text wrapper.
  const QString tip = plainTextToolTip(QString::fromStdString(evil) + QStringLiteral("\nline 2"));
  // The tip has to be recognised as rich text, because otherwise Qt would show the escaped
  // characters literally, &lt; and so on.
  EXPECT_TRUE(Qt::mightBeRichText(tip));
  EXPECT_EQ(tip.indexOf(QLatin1String("<img")), -1);
  EXPECT_NE(tip.indexOf(QLatin1String("&lt;img src=&quot;file:///etc/passwd&quot;&gt;")), -1);
  // A tray line built from outside text keeps its "&".
  EXPECT_EQ(escapeMnemonic(QStringLiteral("A&B")).toStdString(), "A&&B");
}

// Starts with no plugin, then connects one and refreshes by hand after each step. Lines, colours
// and tray words must all follow the server's state, not the settings alone.
TEST_F(TrayWindowTest, StatusLinesTrayWordsAndBadgeFollowAFakePlugin) {
  StatusFixtureServer status(fixtureBody());
  EdaBridgeSettings settings;
  settings.enable_freecad = false;
  settings.gateway_port = 4999;
  EdaTrayWindow& w = open(status.port(), settings);
  w.refreshBridgeStatus();
  EXPECT_EQ(text(find("rpcStatusLabel")), "●  RPC Listener: ONLINE (:" + std::to_string(server_->rpcPort()) +
                                              " / plugin :" + std::to_string(server_->pluginPort()) + ")");
  EXPECT_EQ(text(find("gatewayStatusLabel")), "◐  tesvo Gateway: STANDBY (127.0.0.1:4999)");
  EXPECT_EQ(text(find("easyEdaStatusLabel")), "◐  EasyEDA Pro: READY (Standby / CLI)");
  EXPECT_EQ(text(find("freecadStatusLabel")), "○  FreeCAD: DISABLED");
  EXPECT_EQ(find("freecadStatusLabel")->styleSheet(), lineStyleSheet(LineStyle::Grey));
  // The action is fetched once and read again after later refreshes, so a refresh has to change
  // its text and must not replace the menu entry.
  QAction* bridges = w.trayMenu()->actions()[4];
  EXPECT_EQ(bridges->text().toStdString(), "Bridges: EE=Ready | KC=Ready | FC=Off (0 calls)");

  auto plugin = registerFakePlugin(*server_, "easyeda", "C:\\designs\\board.epro");
  ASSERT_NE(plugin, nullptr);
  // The refresh reads this state from the server, so the test waits until the server itself counts
  // the plugin as connected.
  ASSERT_TRUE(waitUntil([&] { return server_->isPluginConnected("easyeda"); }));
  w.refreshBridgeStatus();
  EXPECT_EQ(text(find("easyEdaStatusLabel")), "●  EasyEDA Pro: LIVE GUI CONNECTED");
  EXPECT_EQ(find("easyEdaStatusLabel")->styleSheet(), lineStyleSheet(LineStyle::Green));
  EXPECT_EQ(bridges->text().toStdString(), "Bridges: EE=Live | KC=Ready | FC=Off (0 calls)");

  // A FreeCAD plugin is refused while that bridge is off and stays "Off".
  EXPECT_EQ(registerFakePlugin(*server_, "freecad", ""), nullptr);
  w.refreshBridgeStatus();
  EXPECT_EQ(bridges->text().toStdString(), "Bridges: EE=Live | KC=Ready | FC=Off (0 calls)");

  // Without an admitted OpenCL device: the CPU line with the server's thread
  // count and backend.
  const AcceleratorStatus& acc = server_->probes().accelerator().status;
  // Whether a device is found depends on the machine running the test, so the CPU line is checked
  // only where none was admitted.
  if (!acc.opencl_ready) {
    EXPECT_EQ(text(find("acceleratorStatusLabel")),
              "◐  CPU Accel: Native (" + std::to_string(acc.cpu_threads) + " threads)");
    EXPECT_EQ(find("acceleratorStatusLabel")->styleSheet(), lineStyleSheet(LineStyle::Blue));
    EXPECT_NE(find("acceleratorStatusLabel")->toolTip().indexOf(QString::fromStdString("Backend: " + acc.backend)), -1);
  }
}

TEST_F(TrayWindowTest, BadgeColourPixelForItsThreeStates) {
  struct Case {
    bool quotaOk, live;
    QRgb colour;
  } cases[] = {{false, true, qRgb(0xf5, 0x9e, 0x0b)},
               {true, true, qRgb(0x10, 0xb9, 0x81)},
               {true, false, qRgb(0x00, 0xf2, 0xfe)}};
  testApp();
  for (const Case& c : cases) {
    for (int size : {32, 64}) {
      const QImage image = makeStatusIcon(c.quotaOk, c.live).pixmap(size, size).toImage();
      ASSERT_EQ(image.width(), size);
      // The badge centre lies at 204 in a drawing 256 wide. Scaled and cut to whole pixels that is
      // 25 for size 32 and 51 for size 64.
      const int centre = static_cast<int>(204.0 * size / 256.0);
      // The mask drops the alpha byte on both sides, so only red, green and blue are compared.
      EXPECT_EQ(image.pixel(centre, centre) & 0xffffffu, c.colour & 0xffffffu) << size;
    }
  }
}

TEST_F(TrayWindowTest, PaintedIconIsTheSameDrawingAtEverySize) {
  testApp();
  for (int size : {16, 256}) {
    const QImage image = paintAppIcon(size, false, QColor()).toImage();
    // Takes a point in the 256 unit drawing and scales it to the image. At size 16 the point (175,
    // 148) becomes pixel (10, 9), so one set of coordinates serves both sizes.
    auto at = [&](double x, double y) {
      return image.pixelColor(static_cast<int>(x * size / 256.0), static_cast<int>(y * size / 256.0));
    };
    EXPECT_EQ(at(2, 2).alpha(), 0) << size;                          // outside the tile
    EXPECT_EQ(at(60, 60).name().toStdString(), "#0b0f19") << size;   // tile
    EXPECT_EQ(at(128, 64).name().toStdString(), "#f8fafc") << size;  // top of the A
    // The pulse line: exact at 256 px; at 16 px it is thinner than a pixel,
    // so only its cyan tint over the tile shows.
    const QColor pulse = at(175, 148);
    if (size == 256) {
      EXPECT_EQ(pulse.name().toStdString(), "#00f2fe");
    } else {
      // The bare tile #0b0f19 has green 15 and blue 25 against red 11, just 4 and 14 more. Asking
      // for over 40 therefore fails unless some of the pulse line's cyan reached the pixel.
      EXPECT_GT(pulse.green(), pulse.red() + 40) << pulse.name().toStdString();
      EXPECT_GT(pulse.blue(), pulse.red() + 40) << pulse.name().toStdString();
    }
  }
  // At 256 px the tile's corner is rounded with radius 54: the corner pixel
  // of the tile's square is transparent, the point 54 px in is filled.
  const QImage big = paintAppIcon(256, false, QColor()).toImage();
  EXPECT_EQ(big.pixelColor(16, 16).alpha(), 0);
  EXPECT_EQ(big.pixelColor(66, 66).name().toStdString(), "#0b0f19");
}

// Builds three layouts inside each other, with one label in each, and clears the outermost. The
// labels belong to the host widget, so they vanish here only if clearLayout() deletes them itself.
TEST_F(TrayWindowTest, ClearLayoutDeletesNestedWidgets) {
  testApp();
  QWidget host;
  auto* outer = new QVBoxLayout(&host);
  // A QPointer turns null when its object is deleted, which makes the deletion visible without
  // touching freed memory.
  QPointer<QLabel> top = new QLabel(QStringLiteral("top"), &host);
  outer->addWidget(top);
  auto* inner = new QHBoxLayout();
  QPointer<QLabel> nested = new QLabel(QStringLiteral("nested"), &host);
  inner->addWidget(nested);
  auto* deeper = new QVBoxLayout();
  QPointer<QLabel> deepest = new QLabel(QStringLiteral("deepest"), &host);
  deeper->addWidget(deepest);
  inner->addLayout(deeper);
  outer->addLayout(inner);
  clearLayout(outer);
  EXPECT_EQ(outer->count(), 0);
  // No event loop runs between the call and these checks, so the widgets must be deleted at once;
  // a deleteLater() would still be pending.
  EXPECT_TRUE(top.isNull());
  EXPECT_TRUE(nested.isNull());
  EXPECT_TRUE(deepest.isNull());
}

// Builds a snapshot with the given numbers of function rows and recent calls, aged relative to the
// passed time. The totals are summed from the function rows alone: 20 functions with 100 down to
// 81 calls give 1810. Recent calls do not add to them.
BridgeStatsSnapshot telemetryFixture(std::int64_t now, int functions, int recent) {
  BridgeStatsSnapshot snap;
  for (int i = 0; i < functions; ++i) {
    FunctionStat f;
    f.function_name = "kicad_tool_" + std::to_string(i);
    f.component = "kicad";
    // Counts fall by one per row, so the rows are already in descending order. More than 101
    // functions would make the value negative and the unsigned cast wrap.
    f.total_calls = static_cast<std::uint64_t>(100 - i);
    f.success_calls = f.total_calls;
    f.last_call_epoch = now - 30;
    snap.functionStats.push_back(f);
    snap.totalCalls += f.total_calls;
    snap.successCalls += f.total_calls;
  }
  for (int i = 0; i < recent; ++i) {
    RecentCall c;
    c.timestamp_epoch = now - 5;
    c.component = "kicad";
    c.tool_name = "kicad_tool_" + std::to_string(i);
    c.function_name = c.tool_name;
    c.success = i % 2 == 0;
    snap.recentCalls.push_back(c);
  }
  snap.lastCallEpoch = now - 5;
  snap.components["kicad"].total_calls = snap.totalCalls;
  return snap;
}

// Renders hand-made snapshots and counts the row widgets. The lists stop at 15 functions and 12
// recent calls, while the captions keep the full numbers, 20 and 50.
TEST_F(TrayWindowTest, TelemetryRowsAreCappedAndRebuiltOnlyOnChange) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  BridgeStatsSnapshot snap = telemetryFixture(unixNow_, 20, 50);
  w.renderBridgeTelemetry(snap, false);
  auto rows = w.findChildren<QFrame*>(QStringLiteral("edaFunctionRow"));
  EXPECT_EQ(rows.size(), 15);
  EXPECT_EQ(w.findChildren<QWidget*>(QStringLiteral("edaRecentRow")).size(), 12);
  EXPECT_EQ(text(find("breakdownCaption")), "INVOKED FUNCTIONS BREAKDOWN (20)");
  EXPECT_EQ(find<QPushButton>("recentCallsToggle")->text().toStdString(), "Recent Bridge Invocations (50)  ˄");
  auto times = w.findChildren<QLabel*>(QStringLiteral("edaRecentTime"));
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times[0]->text().toStdString(), "5s ago");

  // Same signature: the very same row widgets, with fresh "ago" texts.
  QPointer<QFrame> first = rows[0];
  // The recent call was 5 seconds old, so one more minute makes it 65 seconds, shown as "1m 5s
  // ago". Time alone must not change the signature.
  unixNow_ += 60;
  w.renderBridgeTelemetry(snap, false);
  EXPECT_FALSE(first.isNull());
  // Compares addresses, not texts: a rebuilt row could look the same and would still lose things
  // like hover or scroll state.
  EXPECT_EQ(w.findChildren<QFrame*>(QStringLiteral("edaFunctionRow")).first(), first.data());
  EXPECT_EQ(times[0]->text().toStdString(), "1m 5s ago");

  // A change rebuilds; a second render leaves no stale rows behind.
  snap.recentCalls.pop_back();
  w.renderBridgeTelemetry(snap, false);
  // Deferred deletions are normally carried out by the event loop, which does not run here.
  // Sending them by hand, for all receivers, lets the null check on the old row hold.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(w.findChildren<QFrame*>(QStringLiteral("edaFunctionRow")).size(), 15);
  EXPECT_EQ(w.findChildren<QWidget*>(QStringLiteral("edaRecentRow")).size(), 12);
  w.renderBridgeTelemetry(snap, true);
  // Counted without delivering deferred deletions again, so rows that were replaced must already
  // be out of the window's widget tree by now.
  EXPECT_EQ(w.findChildren<QFrame*>(QStringLiteral("edaFunctionRow")).size(), 15);
  EXPECT_EQ(find<QPushButton>("recentCallsToggle")->text().toStdString(), "Recent Bridge Invocations (49)  ˄");

  // Quota renders, twice in a row, leave one set of cards.
  fetchQuotas(w);
  status.setBody(fixtureBody());
  fetchQuotas(w);
  // A second fetch of the same body would double the cards if the old ones were not cleared before
  // the new ones are added.
  fetchQuotas(w);
  EXPECT_EQ(w.findChildren<QFrame*>(QStringLiteral("agQuotaGroupCard")).size(), 1);
  EXPECT_EQ(w.findChildren<QWidget*>(QStringLiteral("agModelRow")).size(), 2);
  EXPECT_EQ(w.findChildren<QFrame*>(QStringLiteral("claudeAccountCard")).size(), 1);
}

// Goes the whole way from a recorded tool call through the server's statistics to the tiles, the
// panel and the tray line, and back to the idle state by a reset.
TEST_F(TrayWindowTest, RealCallsShowInTelemetryAndResetClearsThem) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  recordToolCall(*server_, "kicad_run_drc", json{{"pcb_path", "/tmp/p/board.kicad_pcb"}},
                 json{{"ok", true}, {"summary", "Executed kicad_run_drc"}}, 12);
  // Moves the window's clock from its fixed value to the real time, so that the call recorded a
  // moment ago has an age near zero and reads "JUST NOW".
  unixNow_ =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  w.refreshBridgeStatus();
  EXPECT_EQ(text(find("telemetryStatePill")), "● 1 CALL · JUST NOW");
  EXPECT_EQ(text(find("totalCallsDetail")), "1 func · 1 bridge");
  EXPECT_EQ(text(find("kicadUsageCount")), "1 call (100%)");
  EXPECT_EQ(text(find("edaFunctionName")), "kicad_run_drc");
  // The tray line has no singular form and reads "(1 calls)", unlike the pill in the window.
  EXPECT_EQ(w.trayMenu()->actions()[4]->text().toStdString(), "Bridges: EE=Ready | KC=Ready | FC=Ready (1 calls)");

  w.resetTelemetry();
  EXPECT_EQ(text(find("telemetryStatePill")), "○ IDLE (0 CALLS)");
  // Null is the expected answer here: the function row must be gone right after the reset, without
  // an event loop run in between.
  EXPECT_EQ(find("edaFunctionName"), nullptr);
  EXPECT_EQ(text(find("kicadUsageCount")), "0 calls (0%)");

  w.toggleRecentCalls();
  EXPECT_FALSE(find<QWidget>("recentCallsList")->isVisibleTo(&w));
  EXPECT_EQ(find<QPushButton>("recentCallsToggle")->text().toStdString(), "Recent Bridge Invocations (0)  ˅");
}

// Pins the tray menu entry by entry and then walks the link between a tray action and its checkbox
// in both directions. Other tests reach entries by position, so a new entry also moves the numbers
// they use.
TEST_F(TrayWindowTest, TrayBridgeActionTicksTheCheckboxWithoutEcho) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  QList<QAction*> actions = w.trayMenu()->actions();
  std::vector<std::string> texts;
  for (QAction* a : actions) texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  // clang-format off
  const std::vector<std::string> expected = {
      "tesvo — AI Quotas && EDA Bridges", "Antigravity: Offline", "Cursor: Offline", "Claude Code: N/A",
      texts[4], "-", "Show AI Quotas...", "Show EDA/CAD...", "Refresh AI Quotas Now",
      "Open Web Dashboard in Browser", "-", "EasyEDA Pro Bridge", "KiCad Bridge", "FreeCAD Bridge", "-",
      "Deploy Desktop Plugins Now", "Export EasyEDA .eext Extension...", "Check for Updates...", "-", "Quit tesvo"};
  // The bridge line at position 4 is taken from the menu itself, so this comparison covers the
  // order and wording of the rest.
  EXPECT_EQ(texts, expected);
  // The title, the three quota lines and the bridge line are there to be read, so they cannot be
  // clicked.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(actions[i]->isEnabled()) << i;
  QAction* kicad = actions[12];
  EXPECT_TRUE(kicad->isCheckable());
  EXPECT_TRUE(kicad->isChecked());
  auto* check = find<QCheckBox>("enableKiCadCheck");
  // Changing the action stands for a click by the user: the signal ticks the checkbox, and that
  // one carries the change to the server.
  kicad->setChecked(false);
  EXPECT_FALSE(check->isChecked());
  EXPECT_FALSE(server_->isBridgeEnabled("kicad"));
  // Ticking the checkbox saves and re-syncs the action; the window's own write
  // into the action does not come back into the form.
  int toggles = 0;
  QObject::connect(check, &QCheckBox::toggled, [&toggles] { ++toggles; });
  check->setChecked(true);
  EXPECT_TRUE(kicad->isChecked());
  EXPECT_TRUE(server_->isBridgeEnabled("kicad"));
  // Exactly one toggle: had the window's update of the action come back into the form, the
  // checkbox would have been switched a second time.
  EXPECT_EQ(toggles, 1);
}

// Both ways out are tried on a window of their own: closing it and pressing Escape. With no tray
// icon to return from, each must end the program instead of hiding the window.
TEST_F(TrayWindowTest, WithoutNotificationAreaCloseAndEscapeQuit) {
  StatusFixtureServer status("{}");
  for (bool escape : {false, true}) {
    EdaTrayWindow& w = open(status.port());
    // A precondition of the test: on a platform that offers a tray the window would hide, and the
    // event loop below would run on.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(w.hasTrayIcon());
    w.showAiQuotasTab();
    EXPECT_TRUE(w.isVisible());
    // Scheduled in advance because exec() does not return until the program quits, so nothing
    // after it could press the key.
    QTimer::singleShot(20, &w, [&w, escape] {
      if (escape) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &key);
      } else {
        w.close();
      }
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });  // guard against a hang
    // A normal quit returns 0 and the guard timer returns 99, so a window that fails to quit shows
    // as a failed comparison and not as a hanging run.
    EXPECT_EQ(QApplication::exec(), 0) << (escape ? "escape" : "close");
    EXPECT_TRUE(w.isQuitting());
    EXPECT_FALSE(w.isVisible());
  }
}

// Building the window is enough to hand the settings to the server; no save or apply is needed.
// The bridge switch, the export ban and the allowed root must hold from the first moment.
TEST_F(TrayWindowTest, PushesSettingsToTheServer) {
  StatusFixtureServer status("{}");
  EdaBridgeSettings settings;
  settings.enable_kicad = false;
  settings.disallow_exports = true;
  settings.allowed_root = "/work/projects";
  EdaTrayWindow& w = open(status.port(), settings);
  // The constructor leaves the window hidden. Whether it appears at the start is decided
  // elsewhere, by the rule in showWindowAtStart().
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.windowTitle().toStdString(), "tesvo");
  EXPECT_EQ(w.minimumSize(), QSize(680, 620));
  EXPECT_EQ(w.size(), QSize(740, 680));
  EXPECT_FALSE(server_->isBridgeEnabled("kicad"));
  EXPECT_TRUE(server_->isBridgeEnabled("easyeda"));
  EXPECT_TRUE(server_->exportsDisallowed());
  EXPECT_EQ(server_->allowedRoot(), "/work/projects");
  EXPECT_FALSE(find<QCheckBox>("enableKiCadCheck")->isChecked());
  EXPECT_GE(status.requests(), 1);  // the first quota fetch ran in the constructor
}

TEST_F(TrayWindowTest, SettingsFormLoadCollectRoundTrip) {
  StatusFixtureServer status("{}");
  struct Case {
    const char* hostInFile;
    int webPort, gatewayPort;
    const char* secret;
    const char* savedHost;
    int savedWebPort, savedGatewayPort;
  } cases[] = {
      {"10.0.0.5", 3883, 3885, "s3cret", "10.0.0.5", 3883, 3885},
      {"  10.0.0.6 ", 70000, 0, "  keep me  ", "10.0.0.6", 65535, 1},
      {"   ", 1, 65535, "", "127.0.0.1", 1, 65535},
  };
  // clang-format on
  for (const Case& c : cases) {
    EdaBridgeSettings settings;
    // These keys have no widget in the form. Collecting must change the stored settings in place;
    // starting from defaults would silently reset them.
    settings.connection_mode = "local";
    settings.listen_host = "127.0.0.1";
    settings.rpc_port = 4000;
    settings.plugin_port = 4001;
    settings.disallow_exports = true;
    settings.allowed_root = "/work/sandbox";
    settings.update_check_interval_minutes = 99;
    EdaTrayWindow& w = open(status.port(), settings);
    // The form shows the file's values (ports clamped by the spin boxes).
    find<QLineEdit>("hostEdit")->setText(QString::fromUtf8(c.hostInFile));
    // The spin box limits the value when it is set, so the number collected afterwards is already
    // in range.
    find<QSpinBox>("webPortSpin")->setValue(c.webPort);
    find<QSpinBox>("gatewayPortSpin")->setValue(c.gatewayPort);
    find<QLineEdit>("authSecretEdit")->setText(QString::fromUtf8(c.secret));
    w.collectSettingsFromWidgets();
    const EdaBridgeSettings& s = w.settings();
    EXPECT_EQ(s.tesvo_host, c.savedHost);
    EXPECT_EQ(s.tesvo_web_port, c.savedWebPort);
    EXPECT_EQ(s.gateway_port, c.savedGatewayPort);
    EXPECT_EQ(s.auth_secret, c.secret);
    // Keys without a widget keep what was stored.
    EXPECT_EQ(s.connection_mode, "local");
    EXPECT_EQ(s.listen_host, "127.0.0.1");
    EXPECT_EQ(s.rpc_port, 4000);
    EXPECT_EQ(s.plugin_port, 4001);
    EXPECT_TRUE(s.disallow_exports);
    EXPECT_EQ(s.allowed_root, "/work/sandbox");
    EXPECT_EQ(s.update_check_interval_minutes, 99);
  }
  EdaBridgeSettings outOfRange;
  outOfRange.tesvo_web_port = 99999;
  // A negative port can come from an edited file. The form raises it to 1, the lowest value of the
  // spin box.
  outOfRange.gateway_port = -3;
  EdaTrayWindow& w = open(status.port(), outOfRange);
  EXPECT_EQ(find<QSpinBox>("gatewayPortSpin")->value(), 1);
  (void)w;
}

TEST_F(TrayWindowTest, AutosaveFromTheTrayReachesServerAndFileWithoutEcho) {
  StatusFixtureServer status("{}");
  EdaBridgeSettings settings;
  // In this mode saving opens no link to the gateway, so the test does not depend on anything
  // listening there.
  settings.connection_mode = "local";
  settings.allowed_root = "/work/sandbox";
  settings.disallow_exports = true;
  EdaTrayWindow& w = open(status.port(), settings);
  EXPECT_FALSE(savedSettings().has_value());  // construction saves nothing

  // Ticking an option without autosave saves nothing yet ...
  find<QCheckBox>("startMinimizedCheck")->setChecked(false);
  EXPECT_FALSE(savedSettings().has_value());
  // ... the tray's "KiCad Bridge" ticks the checkbox, which saves the whole form.
  QAction* kicad = w.trayMenu()->actions()[12];
  kicad->setChecked(false);
  EXPECT_FALSE(find<QCheckBox>("enableKiCadCheck")->isChecked());
  EXPECT_FALSE(server_->isBridgeEnabled("kicad"));
  const auto saved = savedSettings();
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->enable_kicad);
  // This option was changed before without being saved. The autosave writes the whole form, so the
  // earlier change is stored along with the bridge.
  EXPECT_FALSE(saved->start_minimized_to_tray);
  EXPECT_EQ(saved->allowed_root, "/work/sandbox");
  EXPECT_TRUE(saved->disallow_exports);
  EXPECT_EQ(server_->allowedRoot(), "/work/sandbox");
  EXPECT_TRUE(server_->exportsDisallowed());
  EXPECT_FALSE(kicad->isChecked());
  EXPECT_EQ(text(find("kicadStatusLabel")), "○  KiCad: DISABLED");
  EXPECT_EQ(text(find("configStatusLabel")), "Config file: " + configPath_);  // autosave shows nothing
}

// Saves once with success, checks the launch entry on disk, and then saves to a path that cannot
// be created. The status label must tell the outcome in text and in colour.
TEST_F(TrayWindowTest, ApplyAndSaveReportsTheOutcomeAndSetsLaunchAtLogin) {
  StatusFixtureServer status("{}");
  EdaBridgeSettings settings;
  settings.connection_mode = "local";
  EdaTrayWindow& w = open(status.port(), settings);
  find<QCheckBox>("launchAtLoginCheck")->setChecked(true);
  find<QPushButton>("btnApplySettings")->click();
  EXPECT_EQ(text(find("configStatusLabel")), "Saved settings to " + configPath_);
  EXPECT_NE(find("configStatusLabel")->styleSheet().indexOf(QLatin1String("#10b981")), -1);
  // XDG_CONFIG_HOME points below the scratch folder since SetUp, so the login entry is created
  // there.
  const auto autostart = dir_ / "xdg" / "autostart" / "tesvo.desktop";
  EXPECT_TRUE(std::filesystem::exists(autostart));
  ASSERT_TRUE(savedSettings().has_value());
  EXPECT_TRUE(savedSettings()->launch_at_login);
  find<QCheckBox>("launchAtLoginCheck")->setChecked(false);
  w.applyAndSaveSettings();
  // Unticking has to delete the entry, since a file left behind would keep starting the program at
  // login.
  EXPECT_FALSE(std::filesystem::exists(autostart));
  (void)w;

  // A save below a regular file fails in red with the writer's text.
  std::ofstream(dir_ / "blocker") << "a file, not a folder";
  window_.reset();
  const std::string blocked = (dir_ / "blocker" / "settings.json").string();
  EdaBridgeSettings plain;
  plain.connection_mode = "local";
  plain.tesvo_web_port = status.port();
  // Built directly and not through open(), because it needs another config path. The first window
  // is closed before, so the two never share the server.
  EdaTrayWindow failing(server_.get(), plain, blocked);
  failing.applyAndSaveSettings();
  auto* label = failing.findChild<QLabel*>(QStringLiteral("configStatusLabel"));
  // Only the beginning is fixed; the rest comes from the writer and can differ between systems.
  EXPECT_EQ(label->text().toStdString().rfind("Error saving settings: ", 0), 0u) << label->text().toStdString();
  EXPECT_NE(label->styleSheet().indexOf(QLatin1String("#ff4d4f")), -1);
}

TEST_F(TrayWindowTest, ApplyAndSaveBringsTheGatewayLinkUpAndDown) {
  StatusFixtureServer status("{}");
  std::string error;
  // Port 0 lets the system choose a free one, which is read back below. The test never accepts:
  // the system completes the connection in the listen queue, and that is enough for the link to
  // count as connected.
  platform::Socket gateway = platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(gateway.valid()) << error;
  EdaBridgeSettings settings;
  settings.connection_mode = "bidirectional";
  settings.gateway_port = platform::localPort(gateway);
  EdaTrayWindow& w = open(status.port(), settings);
  EXPECT_FALSE(server_->gatewayConnected());  // construction does not connect
  w.applyAndSaveSettings();
  EXPECT_TRUE(server_->gatewayConnected());
  EXPECT_EQ(text(find("gatewayStatusLabel")),
            "●  tesvo Gateway: CONNECTED (127.0.0.1:" + std::to_string(settings.gateway_port) + ")");
  w.applyAndSaveSettings();  // a link that is up is left alone
  EXPECT_TRUE(server_->gatewayConnected());

  window_.reset();
  settings.connection_mode = "local";
  EdaTrayWindow& local = open(status.port(), settings);
  local.applyAndSaveSettings();
  // Applying the local mode must leave the server without a gateway link, although the listening
  // socket is still there to connect to.
  EXPECT_FALSE(server_->gatewayConnected());
}

// ---- plugin deployment and extension export ----------------------------------

struct ShownMessage {
  MessageKind kind;
  std::string title;
  std::string text;
};

// Answers the window's dialogs: records every message box and picker, and
// returns the queued answers of the pickers (empty = cancelled).
struct DialogRecorder {
  std::vector<ShownMessage> messages;
  std::vector<std::string> folderTitles;
  // Used up from the front, one per picker. Once the list is empty, further pickers count as
  // cancelled.
  std::vector<std::string> folderAnswers;
  std::vector<std::string> saveProposals;
  // Kept after use, so it answers all later save dialogs until a test changes it.
  std::string saveAnswer;

  // The hooks keep a pointer to this recorder, so it must stay alive as long as the window may
  // open a dialog. Attach before triggering an action: otherwise the window's own dialogs would
  // answer instead of these.
  void attach(EdaTrayWindow& w) {
    w.dialogHooks().message = [this](QWidget*, MessageKind kind, const QString& title, const QString& text) {
      messages.push_back({kind, title.toStdString(), text.toStdString()});
    };
    w.dialogHooks().pickFolder = [this](QWidget*, const QString& title, const QString&) {
      folderTitles.push_back(title.toStdString());
      if (folderAnswers.empty()) return QString();
      const QString answer = QString::fromStdString(folderAnswers.front());
      folderAnswers.erase(folderAnswers.begin());
      return answer;
    };
    w.dialogHooks().pickSaveFile = [this](QWidget*, const QString&, const QString& proposed, const QString&) {
      saveProposals.push_back(proposed.toStdString());
      return QString::fromStdString(saveAnswer);
    };
  }
};

// Compares the full label as stored, with "&&" still doubled, and returns null when no entry
// matches; callers assert on that.
QAction* menuAction(EdaTrayWindow& w, const char* label) {
  for (QAction* a : w.trayMenu()->actions())
    if (a->text() == QLatin1String(label)) return a;
  return nullptr;
}

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes of an archive unchanged. A file that cannot be opened reads as
  // empty, so a later search fails instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deploys through the tray entry first and through the button second. Both lead to the same work,
// and the second run must leave the existing plugin files alone and say so.
TEST_F(TrayWindowTest, DeployTwiceReportsDeployedThenAlreadyDeployed) {
  StatusFixtureServer status("{}");
  const std::filesystem::path appData = dir_ / "appdata";
  // These two folders stand for installed programs: deployment looks below them, and finding both
  // means no picker has to open.
  std::filesystem::create_directories(appData / "kicad" / "9.0");
  std::filesystem::create_directories(appData / "FreeCAD");
  ::setenv("APPDATA", appData.c_str(), 1);
  EdaTrayWindow& w = open(status.port());
  DialogRecorder dialogs;
  dialogs.attach(w);

  QAction* trayDeploy = menuAction(w, "Deploy Desktop Plugins Now");
  ASSERT_NE(trayDeploy, nullptr);
  ASSERT_TRUE(trayDeploy->isEnabled());
  trayDeploy->trigger();
  const std::string kicadDir = (appData / "kicad" / "9.0" / "scripting" / "plugins" / "tesvo").string();
  const std::string freecadDir = (appData / "FreeCAD" / "Mod" / "tesvo").string();
  const std::string archive = (dir_ / "tesvo-easyeda-bridge.eext").string();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::Information);
  EXPECT_EQ(dialogs.messages[0].title, "tesvo — Companion Plugins Status");
  EXPECT_EQ(dialogs.messages[0].text, "Companion plugins status:\n\n• KiCad Plugin:\n  Deployed to " + kicadDir +
                                          "\n\n• FreeCAD Plugin:\n  Deployed to " + freecadDir +
                                          "\n\n• EasyEDA Pro Extension:\n  " + archive);
  EXPECT_TRUE(dialogs.folderTitles.empty());
  // The plugins carry this install's relay token and the port the relay listens on.
  const std::string token = server_->relayToken();
  const std::string port = "RELAY_PORT = int(\"" + std::to_string(server_->pluginPort()) + "\")";
  // A server that is not listening would report port 0, and the searches below would then look for
  // a meaningless number.
  ASSERT_GT(server_->pluginPort(), 0);
  for (const std::filesystem::path& plugin : {std::filesystem::path(kicadDir) / "KiCadTesvoBridge.py",
                                              std::filesystem::path(freecadDir) / "TesvoFreeCadBridge.py"}) {
    EXPECT_NE(readFile(plugin).find(token), std::string::npos) << plugin;
    EXPECT_NE(readFile(plugin).find(port), std::string::npos) << plugin;
  }
  // Searching the raw bytes works because the address lies uncompressed inside the archive.
  EXPECT_NE(readFile(archive).find("\"ws://127.0.0.1:" + std::to_string(server_->pluginPort()) + "\""),
            std::string::npos);

  find<QPushButton>("btnDeployPlugins")->click();
  ASSERT_EQ(dialogs.messages.size(), 2u);
  const std::string kicadLine = "Already deployed (not overwritten): " + kicadDir;
  const std::string freecadLine = "Already deployed (not overwritten): " + freecadDir;
  // The extension line does not change on the second run; just the two plugins report that they
  // were not overwritten.
  EXPECT_EQ(dialogs.messages[1].text, "Companion plugins status:\n\n• KiCad Plugin:\n  " + kicadLine +
                                          "\n\n• FreeCAD Plugin:\n  " + freecadLine +
                                          "\n\n• EasyEDA Pro Extension:\n  " + archive);
  EXPECT_EQ(text(find("configStatusLabel")), "KiCad: " + kicadLine + " | FreeCAD: " + freecadLine);
}

// Only FreeCAD has a folder here, so KiCad has to ask. Three runs share one window: a cancelled
// pick, a chosen folder, and one that uses what was stored.
TEST_F(TrayWindowTest, DeployAsksForAMissingFolderAndRemembersThePick) {
  StatusFixtureServer status("{}");
  const std::filesystem::path appData = dir_ / "appdata";
  std::filesystem::create_directories(appData / "FreeCAD");
  ::setenv("APPDATA", appData.c_str(), 1);
  EdaTrayWindow& w = open(status.port());
  DialogRecorder dialogs;
  dialogs.attach(w);

  // Cancelled picker: the first failure stands.
  w.deployCompanionPlugins();
  // The one title also proves that FreeCAD, whose folder was found, did not ask.
  ASSERT_EQ(dialogs.folderTitles,
            std::vector<std::string>{"KiCad Plugin Directory Not Found — Select KiCad 'scripting/plugins' Folder"});
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::Warning);
  EXPECT_EQ(dialogs.messages[0].title, "tesvo — Plugin Deployment Warning");
  // One failure turns the whole box into a warning, but the other parts are still carried out and
  // reported.
  EXPECT_EQ(dialogs.messages[0].text,
            "Plugin deployment reported issues:\nKiCad: Error: KiCad user configuration directory not found under " +
                appData.string() + "\nFreeCAD: Deployed to " + (appData / "FreeCAD" / "Mod" / "tesvo").string() +
                "\nEasyEDA: OK");
  EXPECT_TRUE(w.settings().kicad_plugin_dir.empty());

  // A picked folder named "tesvo" is used as it is, stored and saved.
  const std::filesystem::path picked = dir_ / "my plugins" / "tesvo";
  std::filesystem::create_directories(picked);
  dialogs.folderAnswers = {picked.string()};
  w.deployCompanionPlugins();
  // The recorder counts across runs, so 2 means that this run asked once more.
  EXPECT_EQ(dialogs.folderTitles.size(), 2u);
  EXPECT_EQ(w.settings().kicad_plugin_dir, picked.string());
  std::optional<EdaBridgeSettings> saved = savedSettings();
  ASSERT_TRUE(saved.has_value());
  // Read back from the file, because the choice must also survive a restart and not just live in
  // the open window.
  EXPECT_EQ(saved->kicad_plugin_dir, picked.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(picked / "KiCadTesvoBridge.py"));
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1].kind, MessageKind::Information);

  // The next run uses the stored folder without asking.
  w.deployCompanionPlugins();
  // Still 2: a stored folder is used without opening the picker.
  EXPECT_EQ(dialogs.folderTitles.size(), 2u);
  ASSERT_EQ(dialogs.messages.size(), 3u);
  EXPECT_NE(dialogs.messages[2].text.find("Already deployed (not overwritten): " + picked.string()), std::string::npos);
}

TEST_F(TrayWindowTest, ExportExtensionThroughTheSaveDialog) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  DialogRecorder dialogs;
  dialogs.attach(w);

  // Cancel: nothing written, nothing shown.
  QAction* trayExport = menuAction(w, "Export EasyEDA .eext Extension...");
  ASSERT_NE(trayExport, nullptr);
  trayExport->trigger();
  // The dialog proposes a file next to the settings file, and since the answer is empty nothing
  // may appear at that path.
  EXPECT_EQ(dialogs.saveProposals, std::vector<std::string>{(dir_ / "tesvo-easyeda-bridge.eext").string()});
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tesvo-easyeda-bridge.eext"));

  // The chosen path is used as it is (no extension added).
  const std::filesystem::path out = dir_ / "out" / "bridge";
  dialogs.saveAnswer = out.string();
  find<QPushButton>("btnExportEext")->click();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::Information);
  EXPECT_EQ(dialogs.messages[0].title, "tesvo — EasyEDA Extension Exported");
  EXPECT_EQ(dialogs.messages[0].text, "Saved EasyEDA Pro extension archive to:\n" + out.string() +
                                          "\n\nImport in EasyEDA Pro via: Advanced -> Extensions -> Extension "
                                          "Manager -> Import.");
  const std::string bytes = readFile(out);
  ASSERT_GE(bytes.size(), 4u);
  // A ZIP file begins with these four bytes, so this tells an archive from an error text or an
  // empty file. The length is given explicitly so that the bytes are taken exactly.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_NE(bytes.find("\"ws://127.0.0.1:" + std::to_string(server_->pluginPort()) + "\""), std::string::npos);

  // A parent folder that cannot be created: the critical box.
  std::ofstream(dir_ / "plain-file") << "x";
  // The parent is a regular file, so no folder can be made there, whatever rights the user running
  // the test has.
  dialogs.saveAnswer = (dir_ / "plain-file" / "bridge.eext").string();
  w.exportEasyEdaExtension();
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1].kind, MessageKind::Critical);
  EXPECT_EQ(dialogs.messages[1].title, "tesvo — Export Failed");
  EXPECT_EQ(dialogs.messages[1].text.rfind("Failed to write .eext archive: Failed to create parent directory: ", 0), 0u)
      << dialogs.messages[1].text;
}

// No data folder at all: the warning, and nothing is deployed or written.
TEST_F(TrayWindowTest, DeployWithoutADataFolderWarnsAndWritesNothing) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  DialogRecorder dialogs;
  dialogs.attach(w);
  // An empty string stands for a data folder that could not be found. Replacing the lookup avoids
  // depending on the environment of the machine.
  w.setUserDataDirLookup([] { return std::string(); });
  // Remembered to show at the end that a run stopped this early leaves the status label as it was.
  const std::string before = text(find("configStatusLabel"));
  find<QPushButton>("btnDeployPlugins")->click();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::Warning);
  EXPECT_EQ(dialogs.messages[0].title, "tesvo — Deploy Plugins");
  EXPECT_EQ(dialogs.messages[0].text, "Could not determine %APPDATA% directory.");
  EXPECT_TRUE(dialogs.folderTitles.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tesvo-easyeda-bridge.eext"));
  EXPECT_EQ(text(find("configStatusLabel")), before);
}

TEST_F(TrayWindowTest, WebDashboardOpensTheStatusServersAddress) {
  StatusFixtureServer status("{}");
  EdaTrayWindow& w = open(status.port());
  testing_support::UrlCapture capture;
  // Routes http addresses to the capture object's "open" slot, so clicking the button starts no
  // browser and the address can be checked.
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &capture, "open");
  find<QPushButton>("dashboardButton")->click();
  QAction* tray = menuAction(w, "Open Web Dashboard in Browser");
  ASSERT_NE(tray, nullptr);
  tray->trigger();
  // The handler points to a local object and is set for the whole application, so it has to be
  // removed before the test ends.
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  ASSERT_EQ(capture.urls.size(), 2u);
  for (const QUrl& url : capture.urls) {
    EXPECT_EQ(url.toString().toStdString(), "http://127.0.0.1:" + std::to_string(status.port()));
  }
}

// The quota fetch runs beside the GUI thread, one at a time: against a
// server that sends one byte a second, a 10 ms heartbeat keeps beating through
// refreshes, and the window goes at once.
TEST_F(TrayWindowTest, SlowStatusServerNeverStallsTheWindow) {
  testing::TrickleServer trickle;
  // Does not wait for quotas, since no complete answer will arrive from this server.
  EdaTrayWindow& w = open(trickle.port(), {}, false);
  ASSERT_TRUE(pumpUntil([&] { return trickle.connections() > 0; }, 30000));
  // Started once the connection is seen, so it runs slightly behind the fetch's own clock.
  QElapsedTimer fetchClock;
  fetchClock.start();
  // Shown and painted once before the measurement: the first layout of the
  // whole window is no part of a fetch.
  w.showAiQuotasTab();
  QElapsedTimer settle;
  settle.start();
  // Lets the event loop run for 300 ms, so that layout and painting are done before gaps are
  // measured. The result is not needed.
  pumpUntil([&settle] { return settle.elapsed() >= 300; });

  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 largest = 0;
  QTimer heartbeat;
  // Qt's default timers may be moved by some percent to save wakeups, which would blur the gaps
  // measured here.
  heartbeat.setTimerType(Qt::PreciseTimer);
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    largest = std::max(largest, now - last);
    last = now;
  });
  heartbeat.start(10);
  // Two seconds of the event loop while the fetch crawls, with the refreshes
  // a user and the timers would ask for.
  QTimer::singleShot(300, &w, [&w] { w.showEdaCadTab(); });
  QTimer::singleShot(600, &w, [&w] { w.showAiQuotasTab(); });
  QTimer::singleShot(900, &w, [&w] { w.refreshQuotaStatus(true); });
  QTimer::singleShot(1200, &w, [&w] { w.refreshQuotaStatus(false); });
  pumpUntil([&clock] { return clock.elapsed() >= 2000; });
  heartbeat.stop();
  // Adds the time since the last beat. A stall right at the end produces no further beat and would
  // otherwise go unseen.
  largest = std::max(largest, clock.elapsed() - last);
  EXPECT_TRUE(w.quotaFetchRunning());
  EXPECT_EQ(w.quotaResultsApplied(), 0u);
  // Two tab changes and two refresh requests later there is still a single connection, so requests
  // made during a fetch did not open another.
  EXPECT_EQ(trickle.connections(), 1);

  QElapsedTimer closing;
  closing.start();
  // Destroyed while the fetch is still running; the time this takes shows whether the destructor
  // waits for it.
  window_.reset();
  const qint64 closeMs = closing.elapsed();
  std::printf("[ figure ] largest heartbeat gap %lld ms; window closed in %lld ms\n", static_cast<long long>(largest),
              static_cast<long long>(closeMs));
  // The server never finishes, so a fetch on the GUI thread or a close that
  // waits for the fetch would hold until the fetch's own deadline, counted
  // from its start; gaps and the close are figures (goal: 100 ms).
  EXPECT_LT(largest, kStatusFetchDeadlineMs);
  EXPECT_LT(fetchClock.elapsed(), kStatusFetchDeadlineMs);
}

// A fetch from a server the settings no longer name is dropped when it ends,
// and the named server is asked next.
TEST_F(TrayWindowTest, ALateResultFromAnEarlierServerIsDropped) {
  StatusFixtureServer earlier(fixtureBody("Old Model (High)"));
  // Keeps the answer back, so the fetch is still open when the settings change.
  earlier.hold(true);
  StatusFixtureServer current(fixtureBody());
  EdaTrayWindow& w = open(earlier.port(), {}, false);
  ASSERT_TRUE(pumpUntil([&] { return earlier.connections() > 0; }, 30000));
  find<QSpinBox>("webPortSpin")->setValue(current.port());
  // Saving asks for quotas from the new server, but the running fetch goes first, so the new
  // address has to wait its turn.
  w.applyAndSaveSettings();
  EXPECT_TRUE(w.quotaFetchRunning());
  EXPECT_EQ(current.connections(), 0);  // one fetch at a time
  earlier.hold(false);
  // Waits for both conditions: the named server was asked, and that fetch has ended. Either one
  // alone could be true too early.
  ASSERT_TRUE(pumpUntil([&] { return current.requests() > 0 && !w.quotaFetchRunning(); }, 30000));
  // Two fetches ended but one result was applied, so the answer of the earlier server never
  // reached the cards. The model name checked below confirms which one did.
  EXPECT_EQ(w.quotaResultsApplied(), 1u);
  EXPECT_EQ(text(find("connectionPill")), "● 127.0.0.1:" + std::to_string(current.port()));
  auto names = w.findChildren<QLabel*>(QStringLiteral("agModelName"));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0]->text().toStdString(), "Gemini 3 Pro");
}

}  // namespace
}  // namespace tesvo
