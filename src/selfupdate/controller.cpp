/*
 * Runs checks, downloads and installations on worker_ and publishes each step by replacing state_
 * under mutex_, then notifying the callback with the lock released. A start operation clears the
 * user's cancel mark, stops the earlier task, clears the stop flag, publishes its first state and
 * only then launches its thread. cancelRequested_ tells a task to end, while userCancelled_
 * decides whether that end is reported. A finished download leaves its path in state_.stagedPath,
 * where a later installation picks it up.
 */
#include "selfupdate/controller.h"

#include "selfupdate/stale_backup.h"

#include <exception>
#include <optional>
#include <utility>

namespace selfupdate {

// Members are built in the order the class declares them: config_, stagingDir_ and transport_ must
// stay ahead of the clients that take them, and config_ ahead of state_, because idleState() reads
// it.
SelfUpdateController::SelfUpdateController(const UpdaterConfig& config, const InstallerOptions& installerOptions,
                                           const std::string& stagingDir, std::shared_ptr<HttpTransport> transport)
    : config_(config),
      installerOptions_(installerOptions),
      stagingDir_(stagingDir),
      transport_(transport ? std::move(transport) : makeDefaultHttpTransport()),
      manifestClient_(config_, transport_),
      downloader_(stagingDir_, transport_, kPackageConnectTimeoutMs, kPackageTransferTimeoutMs),
      installer_(installerOptions_),
      state_(idleState()) {
  // An update whose copy failed after the last run quit says so now.
  if (std::optional<std::string> note = takeInstallFailureNote(stagingDir_)) {
    // No callback can be set yet, so this error is seen through state() and is not delivered.
    state_.phase = UpdatePhase::Error;
    state_.message = std::move(*note);
  }
}

SelfUpdateController::~SelfUpdateController() {
  // Cleared first, so the task being stopped finds no user cancel to report. The join must follow,
  // because destroying a joinable std::thread terminates the program.
  userCancelled_ = false;
  stopWorker();
}

// The dispatch methods copy the callback under the lock, so a replacement counts from the next
// dispatch; a copy taken earlier may still be called afterwards.
void SelfUpdateController::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateCallback_ = std::move(callback);
}

void SelfUpdateController::setDispatcher(Dispatcher dispatcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatcher_ = std::move(dispatcher);
}

void SelfUpdateController::setQuitCallback(QuitCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  quitCallback_ = std::move(callback);
}

UpdateState SelfUpdateController::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

InstallResult SelfUpdateController::lastInstallResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastInstall_;
}

UpdateState SelfUpdateController::idleState() const {
  UpdateState fresh;
  fresh.currentVersionName = config_.currentVersion;
  fresh.currentVersionCode = config_.currentVersionCode;
  return fresh;
}

void SelfUpdateController::joinWorker() {
  // Nothing was started, or it was already joined; join() on such a thread would throw.
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // Called back from the task's own thread (a callback without dispatcher):
    // it cannot wait for itself, and ends on its own.
    worker_.detach();
    return;
  }
  worker_.join();
}

void SelfUpdateController::stopWorker() {
  // The flag stays set after the join. A start operation has to clear it before launching its
  // thread, or the new task would end as cancelled at once.
  cancelRequested_.exchange(true);
  joinWorker();
}

void SelfUpdateController::cancel() {
  // The user mark comes before the stop request, so a task that sees cancelRequested_ also finds
  // userCancelled_ and reports its end. In the reverse order it could end between the two lines
  // and stay silent.
  userCancelled_.exchange(true);
  cancelRequested_.exchange(true);
}

void SelfUpdateController::dispatchState(const UpdateState& state) {
  StateCallback callback;
  Dispatcher dispatcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the callback runs, so state() called from the callback returns this state or a
    // newer one.
    state_ = state;
    callback = stateCallback_;
    dispatcher = dispatcher_;
  }
  // From here on the lock is released: a callback may call state() or a setter, and these take the
  // same non-recursive mutex.
  if (!callback) return;
  if (!dispatcher) {
    callback(state);
    return;
  }
  // The closure owns copies of the callback and the state, since the dispatcher may run it after
  // this method has returned.
  dispatcher([callback = std::move(callback), copy = state] { callback(copy); });
}

void SelfUpdateController::dispatchQuit() {
  QuitCallback callback;
  Dispatcher dispatcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = quitCallback_;
    dispatcher = dispatcher_;
  }
  if (!callback) return;
  if (!dispatcher) {
    callback();
    return;
  }
  dispatcher([callback = std::move(callback)] { callback(); });
}

void SelfUpdateController::reportProgress(const UpdateManifest& manifest, long long received, long long total) {
  if (cancelRequested_.load()) return;
  UpdateState next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting from the current state keeps the version fields and userInitiated; only the
    // download fields are replaced.
    next = state_;
  }
  next.phase = UpdatePhase::Downloading;
  next.manifest = manifest;
  next.bytesReceived = received;
  next.bytesTotal = total;
  dispatchState(next);
}

// The mark is read and cleared in one step, so one cancel() yields at most one closing state.
void SelfUpdateController::deliverCancelled(const UpdateState& state) {
  // Only a cancel() asked for by the user; a start operation, resetToIdle and
  // the destructor deliver their own states, or none.
  if (userCancelled_.exchange(false)) dispatchState(state);
}

void SelfUpdateController::checkForUpdates(bool userInitiated) {
  userCancelled_.exchange(false);
  stopWorker();
  cancelRequested_.exchange(false);
  UpdateState first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.phase = UpdatePhase::Checking;
    state_.message.clear();
    state_.userInitiated = userInitiated;
    first = state_;
  }
  dispatchState(first);
  // The earlier thread has been joined or detached by now; assigning to a joinable worker_ would
  // terminate the program.
  worker_ = std::thread([this, userInitiated] {
    UpdateState result;
    // An exception leaving the thread's function would terminate the program, so it becomes an
    // Error state.
    try {
      result = manifestClient_.checkForUpdate(userInitiated, &cancelRequested_);
    } catch (const std::exception& e) {
      result.phase = UpdatePhase::Error;
      result.message = e.what();
    } catch (...) {
      result.phase = UpdatePhase::Error;
      result.message = "Update check failed";
    }
    // A result that arrives after the stop request is discarded, even a successful one.
    if (!cancelRequested_.load()) {
      dispatchState(result);
      return;
    }
    deliverCancelled(idleState());
  });
}

void SelfUpdateController::downloadPackage(const UpdateManifest* manifest) {
  startDownload(manifest, TaskKind::Download);
}

void SelfUpdateController::downloadAndInstall(const UpdateManifest* manifest) {
  startDownload(manifest, TaskKind::DownloadAndInstall);
}

void SelfUpdateController::startDownload(const UpdateManifest* manifest, TaskKind kind) {
  // The manifest may live in this controller's state: copied before anything changes.
  const UpdateManifest given = manifest != nullptr ? *manifest : UpdateManifest{};
  userCancelled_.exchange(false);
  stopWorker();
  cancelRequested_.exchange(false);
  UpdateState first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.phase = UpdatePhase::Downloading;
    // With a null manifest the one already in state_ stays, and the size and URL below are read
    // from it.
    if (manifest != nullptr) state_.manifest = given;
    state_.bytesReceived = 0;
    state_.bytesTotal = state_.manifest.sizeBytes;
    state_.message.clear();
    // A package staged earlier is not offered once a new download begins: the
    // installation must never pick an older package after this one failed.
    state_.stagedPath.clear();
    first = state_;
  }
  if (first.manifest.packageUrl.empty()) {
    first.phase = UpdatePhase::Error;
    first.message = "No package URL to download";
    dispatchState(first);
    return;
  }
  dispatchState(first);
  worker_ = std::thread([this, task = first.manifest, thenInstall = kind == TaskKind::DownloadAndInstall] {
    runDownload(task, thenInstall);
  });
}

void SelfUpdateController::runDownload(const UpdateManifest& manifest, bool thenInstall) {
  std::string staged;
  bool ready = false;
  // After a stop request an exception is the expected way out of the download, so it is not shown
  // as an error.
  auto failWith = [this](const std::string& text) {
    if (cancelRequested_.load()) return;
    UpdateState next = state();
    next.phase = UpdatePhase::Error;
    next.message = text;
    dispatchState(next);
  };
  try {
    staged = downloader_.downloadAndVerify(
        manifest, [this, &manifest](long long received, long long total) { reportProgress(manifest, received, total); },
        &cancelRequested_);
    if (!cancelRequested_.load()) {
      UpdateState next = state();
      next.phase = UpdatePhase::ReadyToInstall;
      next.manifest = manifest;
      next.stagedPath = staged;
      // The last reported total wins when it is known: 5000 ends as 5000 of 5000, while -1 falls
      // back to the manifest's size.
      next.bytesReceived = next.bytesTotal >= 1 ? next.bytesTotal : manifest.sizeBytes;
      next.message.clear();
      dispatchState(next);
      ready = true;
    }
  } catch (const std::exception& e) {
    failWith(e.what());
  } catch (...) {
    failWith("Download failed");
  }
  if (!ready) {
    // The manifest goes back into the state, so the same download can be started again with a null
    // manifest.
    if (cancelRequested_.load()) {
      UpdateState next = state();
      next.phase = UpdatePhase::UpdateAvailable;
      next.manifest = manifest;
      next.bytesReceived = 0;
      next.bytesTotal = -1;
      next.message.clear();
      deliverCancelled(next);
    }
    return;
  }
  // Once the download is reported, the installation follows: no cancel test.
  if (!thenInstall) return;
  // The task goes on to runInstall() itself, because installStagedPackage() would try to stop and
  // join this very thread.
  UpdateState installing = state();
  installing.phase = UpdatePhase::Installing;
  installing.message.clear();
  dispatchState(installing);
  runInstall(manifest, staged);
}

void SelfUpdateController::installStagedPackage() {
  userCancelled_.exchange(false);
  stopWorker();
  cancelRequested_.exchange(false);
  UpdateState first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.phase = UpdatePhase::Installing;
    state_.message.clear();
    first = state_;
  }
  // The path comes from an earlier ReadyToInstall state. A failed installation keeps it, so the
  // same package can be tried again.
  if (first.stagedPath.empty()) {
    first.phase = UpdatePhase::Error;
    first.message = "No staged package ready to install";
    dispatchState(first);
    return;
  }
  dispatchState(first);
  worker_ = std::thread([this, manifest = first.manifest, staged = first.stagedPath] { runInstall(manifest, staged); });
}

void SelfUpdateController::runInstall(const UpdateManifest& manifest, const std::string& stagedPath) {
  InstallResult result;
  try {
    result = installStagedFile(installer_, manifest, stagedPath);
  } catch (const std::exception& e) {
    result = InstallResult{};
    result.message = std::string("Installation failed: ") + e.what();
  } catch (...) {
    result = InstallResult{};
    result.message = "Installation failed";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before a state is dispatched, so a callback that sees Relaunching or Error can read
    // the matching lastInstallResult().
    lastInstall_ = result;
  }
  UpdateState next = state();
  if (result.success) {
    next.phase = UpdatePhase::Relaunching;
    next.message.clear();
    dispatchState(next);
    // Sent after the Relaunching state, so the interface hears of the restart before it is asked
    // to quit.
    if (result.quitRequested) dispatchQuit();
    return;
  }
  next.phase = UpdatePhase::Error;
  next.message = result.message.empty() ? "Installation failed" : result.message;
  dispatchState(next);
}

void SelfUpdateController::resetToIdle() {
  userCancelled_.exchange(false);
  stopWorker();
  const UpdateState fresh = idleState();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = fresh;
  }
  dispatchState(fresh);
}

}  // namespace selfupdate
