/*
 * Checks how a controller's reports, dispatched partly from its worker thread, reach callbacks
 * through the Qt event loop. Each test binds a controller to a context object, starts a check or
 * an installation against scripted answers, and then decides when events may run. Two ways of
 * waiting keep this apart: pumpUntil() delivers queued reports, while stateReaches() watches the
 * controller and leaves them queued. The tests on destroyed contexts depend on that difference,
 * and on the order in which context and controller are released.
 */
#include "ui/update_binding.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "common/sha256.h"
#include "selfupdate/fake_transport.h"

namespace {

using selfupdate::SelfUpdateController;
using selfupdate::UpdatePhase;
using selfupdate::UpdateState;
using selfupdate::testing::FakeTransport;
using namespace std::chrono_literals;

constexpr const char* kCatalogUrl = "https://updates.example/software/version.json";
constexpr const char* kPackageUrl = "https://updates.example/software/setup.sh";
const std::string kPackage = "#!/bin/sh\nexit 0\n";

class Binding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "ui_update_binding_tests";
    static char* argv[] = {name, nullptr};
    // An application object that exists already is kept, since Qt allows only one per process. The
    // arguments are static because Qt refers to them for the life of the object.
    if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
  }
  void SetUp() override {
    FakeTransport::Reply catalog;
    // The packageUrl is relative and resolves against the catalog's folder to kPackageUrl. The
    // digest is computed from the package text, so changing kPackage needs no second edit.
    catalog.body =
        "{\"applicationId\":\"com.example.app\",\"versionName\":\"2.0.0\",\"versionCode\":20000,"
        "\"packageUrl\":\"setup.sh\",\"sha256\":\"" +
        tesvo::sha256Hex(kPackage) + "\"}";
    transport_->set(kCatalogUrl, catalog);
    FakeTransport::Reply package;
    package.body = kPackage;
    transport_->set(kPackageUrl, package);
    config_.applicationId = "com.example.app";
    config_.currentVersion = "1.0.0";
    config_.manifestUrl = "https://updates.example/software/";
    options_.skipLaunch = true;
    options_.executablePath = dir_.file("app");
  }
  std::unique_ptr<SelfUpdateController> make() {
    return std::make_unique<SelfUpdateController>(config_, options_, dir_.file("staging"), transport_);
  }
  // Runs the event loop until `done` holds or the time is up.
  static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    // A steady clock is used so that a change of the system time can neither cut the wait short
    // nor stretch it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits, without running the event loop, until the controller's own state
  // (set before each report is dispatched) reaches `phase`.
  static bool stateReaches(const SelfUpdateController& controller, UpdatePhase phase,
                           std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (controller.state().phase != phase) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Only sleeps: handling events here would deliver the queued reports while the context still
      // lives, and the tests on dropped reports would prove nothing.
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static QCoreApplication* app_;
  tesvo::testing::TempDir dir_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  selfupdate::UpdaterConfig config_;
  selfupdate::InstallerOptions options_;
};

QCoreApplication* Binding::app_ = nullptr;

TEST_F(Binding, ReportsRunQueuedOnTheContextThreadInOrder) {
  // Declared ahead of the controller, so it is destroyed after it and stays valid for every report
  // of this test.
  QObject context;
  std::vector<UpdatePhase> phases;
  std::vector<std::thread::id> threads;
  auto controller = make();
  selfupdate::bindQtController(
      *controller, &context,
      [&](const UpdateState& s) {
        phases.push_back(s.phase);
        threads.push_back(std::this_thread::get_id());
      },
      [] {});
  controller->checkForUpdates(true);
  // Even on the context's own thread, the first report waits for the event loop.
  EXPECT_TRUE(phases.empty());
  // Both vectors are written by callbacks running inside this wait, on this thread, so they need
  // no lock.
  ASSERT_TRUE(pumpUntil([&] { return phases.size() >= 2; }));
  EXPECT_EQ(phases, (std::vector<UpdatePhase>{UpdatePhase::Checking, UpdatePhase::UpdateAvailable}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(Binding, ReportsForADestroyedContextAreDroppedAndFreed) {
  // The callback captures this token, so its use count shows how many copies of the callback are
  // alive. It is 1 again once only this variable is left.
  auto token = std::make_shared<int>(0);
  int calls = 0;
  auto controller = make();
  {
    auto context = std::make_unique<QObject>();
    selfupdate::bindQtController(*controller, context.get(), [token, &calls](const UpdateState&) { ++calls; }, {});
    controller->checkForUpdates(false);
    // The check's result is queued as well, or about to be.
    ASSERT_TRUE(stateReaches(*controller, UpdatePhase::UpdateAvailable));
  }
  // Runs whatever was still queued for the dead context. A report that had survived would raise
  // calls here.
  QCoreApplication::processEvents();
  controller->checkForUpdates(false);  // dispatched after the context is gone
  ASSERT_TRUE(stateReaches(*controller, UpdatePhase::UpdateAvailable));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
  // Two requests show that both checks really ran, so the zero above means dropped reports and not
  // checks that never started.
  EXPECT_EQ(transport_->requests().size(), 2u);
  // The controller holds a copy of the callback, so it has to go before the count is taken. The
  // event pass after it frees anything still in the queue.
  controller.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(token.use_count(), 1);  // no copy of the callback is left anywhere
}

TEST_F(Binding, AContextDestroyedWhileTheWorkerDispatchesIsNeverPostedTo) {
  // The worker thread dispatches its reports while this thread destroys the
  // context: every round races the two, at a different point of the check.
  int calls = 0;
  // The outcome depends on thread timing, so one round would prove little; the repetition makes it
  // likely to hit the narrow moments.
  for (int round = 0; round < 200; ++round) {
    auto controller = make();
    auto context = std::make_unique<QObject>();
    selfupdate::bindQtController(*controller, context.get(), [&calls](const UpdateState&) { ++calls; }, {});
    controller->checkForUpdates(false);
    // Spins rather than sleeps, to destroy the context as soon as the last
    // report is about to be dispatched.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (controller->state().phase != UpdatePhase::UpdateAvailable) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round;
      std::this_thread::yield();
    }
    // The context has to go first. Resetting the controller first would wait for the worker and
    // leave nothing to race with.
    context.reset();
    controller.reset();  // joins the worker: no dispatch is left in flight
    // A report that had been posted despite the destruction would be delivered here and counted.
    // The counter is touched by this thread alone, so it is a plain int.
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Binding, NullContextDropsEverythingButKeepsTheState) {
  int calls = 0;
  auto controller = make();
  // Both callables raise the same counter, so neither may run without a context. The phase is
  // still reached, because the controller keeps its state itself.
  selfupdate::bindQtController(
      *controller, nullptr, [&calls](const UpdateState&) { ++calls; }, [&calls] { ++calls; });
  controller->checkForUpdates(false);
  ASSERT_TRUE(stateReaches(*controller, UpdatePhase::UpdateAvailable));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
}

TEST_F(Binding, AnInstallationThatAsksToQuitEndsTheEventLoop) {
  QObject context;
  std::vector<UpdatePhase> phases;
  auto controller = make();
  // No callable is given as the last argument, so the binding itself has to end the event loop.
  selfupdate::bindQtController(*controller, &context, [&phases](const UpdateState& s) { phases.push_back(s.phase); },
                               {});
  // Starts the installation from inside exec(), so that the request to quit finds a running loop
  // to end.
  QTimer::singleShot(0, &context, [&] {
    // There was no check before this, so the release is described by hand, with the full package
    // URL because no catalog is there to resolve against.
    selfupdate::UpdateManifest m;
    m.applicationId = "com.example.app";
    m.versionName = "2.0.0";
    m.versionCode = 20000;
    m.packageUrl = kPackageUrl;
    m.sha256 = tesvo::sha256Hex(kPackage);
    controller->downloadAndInstall(&m);
  });
  bool timedOut = false;
  // Exit code 1 and the flag tell a hang from a regular end with 0. The timer belongs to the
  // context and so cannot fire in a later test.
  QTimer::singleShot(10000, &context, [&timedOut] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(timedOut);
  ASSERT_FALSE(phases.empty());
  // With skipLaunch set no program is started, yet the installation still goes through to its last
  // phase.
  EXPECT_EQ(phases.back(), UpdatePhase::Relaunching);
}

}  // namespace
