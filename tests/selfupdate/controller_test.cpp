/*
 * Checks which states the update controller delivers, in which order, and when it asks the program
 * to quit. A fake transport serves a release catalog and a package, and tests swap, slow down or
 * hold its replies to catch an operation midway. The controller's callbacks feed a recorder,
 * either directly or through a queue that the test drains in place of an event loop. A test starts
 * an operation, waits on the recorder or polls the controller's state, and then compares the
 * recorded sequence.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "common/sha256.h"
#include "selfupdate/controller.h"
#include "selfupdate/fake_transport.h"

namespace {

using selfupdate::SelfUpdateController;
using selfupdate::UpdateManifest;
using selfupdate::UpdatePhase;
using selfupdate::UpdateState;
using selfupdate::testing::FakeTransport;
using namespace std::chrono_literals;

// The configuration names only the folder, so a check succeeds only if the controller adds
// version.json to it.
constexpr const char* kCatalogUrl = "https://updates.example/software/version.json";
// The catalog gives the relative pkg/setup.sh; resolved against the catalog's own address it
// becomes this URL.
constexpr const char* kPackageUrl = "https://updates.example/software/pkg/setup.sh";
// The #! line is what lets the installer accept these 17 bytes as a program; compare
// FailedInstallNeverQuits, where plain text is refused.
const std::string kPackage = "#!/bin/sh\nexit 0\n";

// Version code 20000 is above the 10303 the fixture configures, so a check finds an update. The
// values are pasted in without JSON escaping, which suffices for a hex digest and a number.
std::string catalog(const std::string& sha, std::int64_t size) {
  return "{\"applicationId\":\"com.example.app\",\"versionName\":\"2.0.0\",\"versionCode\":20000,"
         "\"packageUrl\":\"pkg/setup.sh\",\"sha256\":\"" +
         sha + "\",\"sizeBytes\":" + std::to_string(size) + "}";
}

// Every delivered state and quit request, in order, with a way to wait for one.
class Recorder {
 public:
  void onState(const UpdateState& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(s);
    // States and quit requests share one list, for example "state:RELAUNCHING" followed by "quit",
    // so a test can check their relative order.
    events_.push_back(std::string("state:") + selfupdate::updatePhaseBadge(s.phase));
    changed_.notify_all();
  }
  void onQuit() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("quit");
    changed_.notify_all();
  }
  // Waits until `count` states arrived; false on time-out.
  bool waitForStates(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    // The condition is tested before waiting, so states that arrived earlier count. The count
    // covers the recorder's whole life, not just the latest operation.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return states_.size() >= count; });
  }
  bool waitForPhase(UpdatePhase phase, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      // This searches the whole history: a phase delivered by an earlier operation satisfies it at
      // once. To wait for a phase a second time, poll the controller's state instead.
      for (const auto& s : states_)
        if (s.phase == phase) return true;
      return false;
    });
  }
  std::vector<UpdateState> states() const {
    // The copy is made under the lock, so a test can walk through it while another thread goes on
    // delivering.
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The phases delivered, without the repeated progress reports.
  std::vector<UpdatePhase> phases() const {
    // A state is dropped only when both it and the last one kept are Downloading. Downloading,
    // Downloading, Idle, Downloading gives Downloading, Idle, Downloading, while a repeated Idle
    // would stay visible.
    std::vector<UpdatePhase> out;
    for (const auto& s : states())
      if (out.empty() || out.back() != s.phase || s.phase != UpdatePhase::Downloading) out.push_back(s.phase);
    return out;
  }

 private:
  // Guards both lists; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UpdateState> states_;
  std::vector<std::string> events_;
};

// Gives each test a temporary folder, a matching catalog and package, and a recorder. Tests change
// the replies or the release to provoke one particular failure.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.applicationId = "com.example.app";
    config_.currentVersion = "1.3.3";
    config_.currentVersionCode = 10303;
    config_.manifestUrl = "https://updates.example/software/";
    options_.skipLaunch = true;
    options_.executablePath = dir_.file("app");
    serveCatalog(kPackage);
    servePackage(kPackage);
  }
  // Digest and size come from the same text, so serving that text as the package passes both
  // checks. A test that wants to fail later, at installation, must replace catalog and package
  // together.
  void serveCatalog(const std::string& package) {
    FakeTransport::Reply r;
    r.body = catalog(tesvo::sha256Hex(package), static_cast<std::int64_t>(package.size()));
    transport_->set(kCatalogUrl, r);
  }
  void servePackage(const std::string& body, std::chrono::milliseconds chunkDelay = 0ms,
                    std::atomic<bool>* hold = nullptr) {
    FakeTransport::Reply r;
    r.body = body;
    // Small chunks split even the 17-byte package into 8, 8 and 1, so a transfer has several steps
    // to be interrupted between.
    r.chunkBytes = 8;
    r.chunkDelay = chunkDelay;
    // Only the pointer is stored, so the flag must outlive the transfer. Tests declare it before
    // the controller, which is therefore destroyed first.
    r.holdUntil = hold;
    r.contentLength = static_cast<std::int64_t>(body.size());
    transport_->set(kPackageUrl, r);
  }
  std::unique_ptr<SelfUpdateController> make(bool withDispatcher = false) {
    // Controllers made within one test share the staging folder and the transport, so a second one
    // finds what the first left on disk.
    auto c = std::make_unique<SelfUpdateController>(config_, options_, dir_.file("staging"), transport_);
    c->setStateCallback([this](const UpdateState& s) { recorder_.onState(s); });
    c->setQuitCallback([this] { recorder_.onQuit(); });
    if (withDispatcher) {
      c->setDispatcher([this](std::function<void()> task) {
        // Deliveries can come from the controller's own task while the test thread drains the
        // queue, hence the lock.
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(task));
      });
    }
    return c;
  }
  // Runs the dispatched tasks, as an event loop would.
  void runQueued() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty()) return;
        // The task is taken out under the lock but run after it is released. A task that
        // dispatched another one while the lock was held would deadlock, as the mutex is not
        // recursive.
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  // Polls `done` until it holds; false after a generous deadline.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is evaluated before the deadline on each round, so it may do work of its own,
    // such as draining the queue.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
  }
  // Counts over the whole test, so a second download of the same package is awaited with 2, not 1.
  std::size_t requestsFor(const std::string& url) const {
    const auto all = transport_->requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), url));
  }
  // The same release the catalog describes, with the URL already absolute, for tests that download
  // without checking first.
  UpdateManifest release() const {
    UpdateManifest m;
    m.applicationId = "com.example.app";
    m.versionName = "2.0.0";
    m.versionCode = 20000;
    m.packageUrl = kPackageUrl;
    m.sha256 = tesvo::sha256Hex(kPackage);
    m.sizeBytes = static_cast<std::int64_t>(kPackage.size());
    return m;
  }

  tesvo::testing::TempDir dir_;
  selfupdate::UpdaterConfig config_;
  selfupdate::InstallerOptions options_;
  // Shared with the controller, so a test can replace replies while the controller is alive.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  Recorder recorder_;
  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
};

TEST_F(Controller, ConstructionDeliversNothing) {
  auto c = make();
  const UpdateState s = c->state();
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_EQ(s.currentVersionName, "1.3.3");
  EXPECT_EQ(s.currentVersionCode, 10303);
  EXPECT_TRUE(recorder_.states().empty());
  // Before any installation the result reads as not successful.
  EXPECT_FALSE(c->lastInstallResult().success);
}

// A copy script that could not install the update after the last run quit
// left its reason in the staging folder: this start's state shows it, once.
TEST_F(Controller, ReasonOfAFailedCopyAfterQuitIsShownAtTheNextStart) {
  // The reason must be on disk before the controller is made, since it is expected in the very
  // first state. Its trailing newline does not appear in the message.
  std::filesystem::create_directories(dir_.file("staging"));
  std::ofstream(dir_.file("staging/selfupdate_install_failed.txt"))
      << "cp: cannot create regular file: Permission denied\n";
  auto c = make();
  const UpdateState s = c->state();
  EXPECT_EQ(s.phase, UpdatePhase::Error);
  EXPECT_EQ(s.message,
            "The last update was not installed: the new version could not be copied over the program after it quit "
            "(cp: cannot create regular file: Permission denied); the previous version is still in use");
  EXPECT_TRUE(recorder_.states().empty());
  // The first controller is destroyed before the second opens the same folder. Idle there shows
  // that the first one used up the stored reason.
  c.reset();
  EXPECT_EQ(make()->state().phase, UpdatePhase::Idle);
}

TEST_F(Controller, CheckThenResetToIdle) {
  auto c = make();
  c->checkForUpdates(true);
  // A check delivers two states, Checking and its result, and both carry the userInitiated
  // argument.
  ASSERT_TRUE(recorder_.waitForStates(2));
  auto states = recorder_.states();
  EXPECT_EQ(states[0].phase, UpdatePhase::Checking);
  EXPECT_TRUE(states[0].userInitiated);
  EXPECT_EQ(states[1].phase, UpdatePhase::UpdateAvailable);
  EXPECT_EQ(states[1].manifest.packageUrl, kPackageUrl);
  EXPECT_TRUE(states[1].userInitiated);
  EXPECT_EQ(c->state().phase, UpdatePhase::UpdateAvailable);

  // The Idle state is delivered before the call returns, so the list is read without waiting. The
  // found release and the userInitiated mark are dropped, while the current version stays.
  c->resetToIdle();
  states = recorder_.states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].phase, UpdatePhase::Idle);
  EXPECT_TRUE(states[2].manifest.packageUrl.empty());
  EXPECT_EQ(states[2].currentVersionName, "1.3.3");
  EXPECT_FALSE(states[2].userInitiated);
}

TEST_F(Controller, PreconditionsFailWithOneDeliveryAndNoTask) {
  auto c = make();
  c->installStagedPackage();
  UpdateManifest noUrl = release();
  noUrl.packageUrl.clear();
  c->downloadPackage(&noUrl);
  c->downloadAndInstall(nullptr);  // the current state's manifest has no URL either
  // No wait is needed: each refused call delivers its error before it returns. The empty request
  // list below shows that none of them reached the transport.
  const auto states = recorder_.states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].phase, UpdatePhase::Error);
  EXPECT_EQ(states[0].message, "No staged package ready to install");
  EXPECT_EQ(states[1].message, "No package URL to download");
  EXPECT_EQ(states[2].message, "No package URL to download");
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(Controller, DownloadAndInstallRunsToRelaunchThenQuit) {
  auto c = make(true);
  c->checkForUpdates(false);
  // Nothing runs before the event loop does, even the first state.
  EXPECT_TRUE(recorder_.states().empty());
  // Checking and the check's result, both waiting for the loop.
  ASSERT_TRUE(waitUntil([&] { return queued() >= 2; }));
  runQueued();
  ASSERT_EQ(c->state().phase, UpdatePhase::UpdateAvailable);
  c->downloadAndInstall(nullptr);  // the release of that check
  // The loop runs until the quit request arrives (or the task failed).
  auto ended = [&] {
    runQueued();
    const auto events = recorder_.events();
    return (!events.empty() && events.back() == "quit") || c->state().phase == UpdatePhase::Error;
  };
  ASSERT_TRUE(waitUntil(ended)) << c->state().message;
  const auto phases = recorder_.phases();
  const std::vector<UpdatePhase> expected = {UpdatePhase::Checking,    UpdatePhase::UpdateAvailable,
                                             UpdatePhase::Downloading, UpdatePhase::ReadyToInstall,
                                             UpdatePhase::Installing,  UpdatePhase::Relaunching};
  EXPECT_EQ(phases, expected) << c->state().message;
  const auto events = recorder_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "quit");
  // The quit request must come directly after Relaunching, so the program has seen the final state
  // before it is asked to end.
  EXPECT_EQ(events[events.size() - 2], "state:RELAUNCHING");
  const auto states = recorder_.states();
  const auto ready = std::find_if(states.begin(), states.end(),
                                  [](const UpdateState& s) { return s.phase == UpdatePhase::ReadyToInstall; });
  // Fatal on purpose, as the lines below dereference the iterator.
  ASSERT_NE(ready, states.end());
  EXPECT_EQ(ready->bytesReceived, static_cast<std::int64_t>(kPackage.size()));
  EXPECT_EQ(tesvo::testing::readFile(ready->stagedPath), kPackage);
  EXPECT_TRUE(c->lastInstallResult().success);
  EXPECT_TRUE(c->lastInstallResult().quitRequested);
}

TEST_F(Controller, FailedInstallNeverQuits) {
  // Digest and size match this text, so the download succeeds and only the installation step can
  // refuse it.
  const std::string notAProgram = "plain text, no program";
  serveCatalog(notAProgram);
  servePackage(notAProgram);
  auto c = make();
  c->checkForUpdates(false);
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::UpdateAvailable));
  c->downloadPackage(nullptr);
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::ReadyToInstall));
  c->installStagedPackage();
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::Error));
  const UpdateState s = c->state();
  EXPECT_EQ(s.message, "Package is not a program for this platform: " + s.stagedPath);
  for (const auto& e : recorder_.events()) EXPECT_NE(e, "quit");
  EXPECT_FALSE(c->lastInstallResult().success);
}

TEST_F(Controller, ANewDownloadForgetsTheEarlierStagedPackage) {
  auto c = make();
  UpdateManifest m = release();
  c->downloadPackage(&m);
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::ReadyToInstall));
  ASSERT_FALSE(c->state().stagedPath.empty());
  UpdateManifest broken = release();
  // The served package is unchanged, so the transfer completes and fails only at the digest
  // comparison.
  broken.sha256 = tesvo::sha256Hex("other");
  c->downloadPackage(&broken);
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::Error));
  EXPECT_EQ(c->state().message.rfind("SHA-256 digest mismatch", 0), 0u);
  // The failed release's error state offers no older package to install.
  EXPECT_EQ(c->state().stagedPath, "");
  c->installStagedPackage();
  EXPECT_EQ(c->state().message, "No staged package ready to install");
  // A completed check forgets a staged package too.
  const std::size_t reported = recorder_.states().size();
  c->downloadPackage(&m);
  ASSERT_TRUE(recorder_.waitForStates(reported + 1));
  ASSERT_TRUE(waitUntil([&] { return c->state().phase == UpdatePhase::ReadyToInstall; }));
  ASSERT_FALSE(c->state().stagedPath.empty());
  c->checkForUpdates(false);
  ASSERT_TRUE(waitUntil([&] { return c->state().phase == UpdatePhase::UpdateAvailable; }));
  EXPECT_EQ(c->state().stagedPath, "");
}

TEST_F(Controller, CancelDeliversOneStateToGoOnWith) {
  std::atomic<bool> hold{true};
  FakeTransport::Reply slowCatalog;
  // 17 is the size of kPackage. The held reply keeps the check from finishing before it is
  // cancelled.
  slowCatalog.body = catalog(tesvo::sha256Hex(kPackage), 17);
  slowCatalog.holdUntil = &hold;
  transport_->set(kCatalogUrl, slowCatalog);
  auto c = make();
  c->checkForUpdates(true);
  c->cancel();
  ASSERT_TRUE(recorder_.waitForStates(2));
  auto states = recorder_.states();
  // No release was known before this check, so cancelling goes back to Idle.
  EXPECT_EQ(states[1].phase, UpdatePhase::Idle);
  EXPECT_EQ(states[1].currentVersionName, "1.3.3");

  // A download, cancelled after its first progress report. Starting it ends
  // the cancelled check's task first, so a late word from that task would
  // come before its Downloading state.
  servePackage(kPackage, 0ms, &hold);
  UpdateManifest m = release();
  c->downloadPackage(&m);
  c->cancel();
  ASSERT_TRUE(recorder_.waitForStates(4));
  states = recorder_.states();
  EXPECT_EQ(states[2].phase, UpdatePhase::Downloading);
  // The release handed to the download is still known, so cancelling returns to UpdateAvailable
  // and it can be tried again. The progress is cleared to 0 received and a total of -1.
  EXPECT_EQ(states[3].phase, UpdatePhase::UpdateAvailable);
  EXPECT_EQ(states[3].manifest.packageUrl, kPackageUrl);
  EXPECT_EQ(states[3].bytesReceived, 0);
  EXPECT_EQ(states[3].bytesTotal, -1);

  // The next operation works normally.
  hold = false;
  // Replaces the held reply, so this check can run to its end and add exactly two states to the
  // four already recorded.
  serveCatalog(kPackage);
  c->checkForUpdates(false);
  ASSERT_TRUE(recorder_.waitForStates(6));
  states = recorder_.states();
  ASSERT_EQ(states.size(), 6u);  // nothing more from the cancelled download
  EXPECT_EQ(states[4].phase, UpdatePhase::Checking);
  EXPECT_EQ(states[5].phase, UpdatePhase::UpdateAvailable);
}

TEST_F(Controller, StartingAnotherOperationSilencesTheRunningOne) {
  std::atomic<bool> hold{true};
  servePackage(kPackage, 0ms, &hold);
  auto c = make();
  UpdateManifest m = release();
  c->downloadPackage(&m);
  // Without this wait the check could replace the download before it had reached the transport,
  // and nothing running would be interrupted.
  ASSERT_TRUE(waitUntil([&] { return requestsFor(kPackageUrl) == 1; }));  // the transfer is under way
  c->checkForUpdates(false);  // ends the download's task before its first state
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::UpdateAvailable));
  const auto phases = recorder_.phases();
  // Unlike cancel, starting another operation adds no state for the one it ends: Checking follows
  // Downloading directly.
  const std::vector<UpdatePhase> expected = {UpdatePhase::Downloading, UpdatePhase::Checking,
                                             UpdatePhase::UpdateAvailable};
  EXPECT_EQ(phases, expected);
  // resetToIdle and the destructor stop a task without a word either.
  c->downloadPackage(&m);
  ASSERT_TRUE(waitUntil([&] { return requestsFor(kPackageUrl) == 2; }));
  c->resetToIdle();
  c->downloadPackage(&m);
  // The transfer is still held here, so the destructor has to end a task that would not finish by
  // itself.
  c.reset();
  const auto last = recorder_.phases();
  // Idle is the only state resetToIdle adds, and the closing Downloading shows that the destructor
  // added none.
  const std::vector<UpdatePhase> tail = {UpdatePhase::Downloading, UpdatePhase::Idle, UpdatePhase::Downloading};
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(std::vector<UpdatePhase>(last.end() - 3, last.end()), tail);
}

TEST_F(Controller, CancelAfterTheDownloadDoesNotStopTheInstallation) {
  auto c = make();
  std::atomic<SelfUpdateController*> self{c.get()};
  // This replaces the callback set by make(), so it has to feed the recorder itself. It calls
  // cancel from inside the delivery of ReadyToInstall, between the download and the installation
  // of one downloadAndInstall.
  c->setStateCallback([this, &self](const UpdateState& s) {
    recorder_.onState(s);
    if (s.phase == UpdatePhase::ReadyToInstall) self.load()->cancel();
  });
  UpdateManifest m = release();
  c->downloadAndInstall(&m);
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::Relaunching));
}

TEST_F(Controller, StartAndCancelLoops) {
  std::atomic<bool> hold{false};
  // At 8 bytes and 1 ms a chunk, 4000 bytes take 500 chunks or about half a second, so the calls
  // below land in the middle of transfers.
  servePackage(std::string(4000, 'x'), 1ms, &hold);
  auto c = make();
  UpdateManifest m = release();
  // Drops the 17 bytes set by release(), which would contradict the 4000 served.
  m.sizeBytes = -1;
  // The remainders by 2, 3 and 5 repeat after 30 rounds, so each mix of cancelling the check,
  // cancelling the download and resetting occurs: round 0 does all three, round 1 none.
  for (int i = 0; i < 30; ++i) {
    c->checkForUpdates(i % 2 == 0);
    if (i % 3 == 0) c->cancel();
    c->downloadPackage(&m);
    if (i % 2 == 0) c->cancel();
    (void)c->state();
    if (i % 5 == 0) c->resetToIdle();
  }
  // After all the interruptions the controller must still accept a new check.
  c->checkForUpdates(false);
  ASSERT_TRUE(recorder_.waitForPhase(UpdatePhase::UpdateAvailable));
  c.reset();
  EXPECT_FALSE(recorder_.states().empty());
}

}  // namespace
