#pragma once

// The engine of the self-update library: one background task at a time
// (check, download, installation, or download then installation) and the one
// UpdateState that says where the update stands. Every change is handed to a
// state callback through a dispatcher that picks the thread it runs on.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "selfupdate/http_transport.h"
#include "selfupdate/installer.h"
#include "selfupdate/package_download.h"
#include "selfupdate/update_check.h"
#include "selfupdate/update_state.h"

namespace selfupdate {

class SelfUpdateController {
 public:
  using StateCallback = std::function<void(const UpdateState&)>;
  using Dispatcher = std::function<void(std::function<void()>)>;
  using QuitCallback = std::function<void()>;

  // Package downloads use these time-outs, whatever the catalog's are.
  static constexpr int kPackageConnectTimeoutMs = 10000;
  static constexpr int kPackageTransferTimeoutMs = 30000;

  // An empty transport is replaced by makeDefaultHttpTransport(); an empty
  // staging folder lets the downloader choose its default.
  SelfUpdateController(const UpdaterConfig& config, const InstallerOptions& installerOptions,
                       const std::string& stagingDir, std::shared_ptr<HttpTransport> transport);
  // Stops and joins the running task; delivers nothing.
  ~SelfUpdateController();
  SelfUpdateController(const SelfUpdateController&) = delete;
  SelfUpdateController& operator=(const SelfUpdateController&) = delete;

  void setStateCallback(StateCallback callback);
  void setDispatcher(Dispatcher dispatcher);
  void setQuitCallback(QuitCallback callback);

  UpdateState state() const;
  InstallResult lastInstallResult() const;

  // Each start operation stops the running task first, then delivers its own
  // first state from the calling thread and starts its task.
  void checkForUpdates(bool userInitiated);
  // A null manifest means the manifest of the current state.
  void downloadPackage(const UpdateManifest* manifest);
  void installStagedPackage();
  void downloadAndInstall(const UpdateManifest* manifest);
  // Stops the task and delivers a fresh Idle state.
  void resetToIdle();
  // Asks a running check or download to stop and returns at once. The task
  // then delivers one last state so the interface can go on: Idle after a
  // check, UpdateAvailable (counters 0/-1) after a download. An installation
  // that has started is not stopped.
  void cancel();

 private:
  enum class TaskKind { Download, DownloadAndInstall };

  void dispatchState(const UpdateState& state);
  void dispatchQuit();
  void reportProgress(const UpdateManifest& manifest, long long received, long long total);
  void joinWorker();
  void stopWorker();
  UpdateState idleState() const;
  void startDownload(const UpdateManifest* manifest, TaskKind kind);
  void runDownload(const UpdateManifest& manifest, bool thenInstall);
  void runInstall(const UpdateManifest& manifest, const std::string& stagedPath);
  // After a task ended by cancel(): the one state that lets the interface go on.
  void deliverCancelled(const UpdateState& state);

  mutable std::mutex mutex_;
  std::thread worker_;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> userCancelled_{false};
  UpdaterConfig config_;
  InstallerOptions installerOptions_;
  std::string stagingDir_;
  std::shared_ptr<HttpTransport> transport_;
  ManifestClient manifestClient_;
  PackageDownloader downloader_;
  InstallerOptions installer_;
  UpdateState state_;
  InstallResult lastInstall_;
  StateCallback stateCallback_;
  Dispatcher dispatcher_;
  QuitCallback quitCallback_;
};

}  // namespace selfupdate
