#pragma once

// The programs the bridge drives and the compute device, probed in the
// background so that the ports open without waiting for them.
//
// kicad-cli and freecadcmd are probed in parallel from construction on, each
// as a call of this object's control, so that destroying it kills a probe
// that still runs instead of waiting for it. Probing the compute backend
// (loading the OpenCL drivers) takes a few hundred milliseconds, and while a
// library loads no thread of the process can be started: the owner starts
// that probe once its own threads run (startAcceleratorProbe); accelerator()
// starts it when no one has yet, and waits for it. From then on the state is
// constant and read without a lock (installAcceleratorStatus excepted).
//
// Threads: any; every accessor is safe from any thread.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "common/call_control.h"
#include "core/discovery.h"
#include "core/server_options.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

class ToolProbes {
 public:
  // Called once, on the probe's thread, when the compute backend's state is
  // known (before accelerator() returns it to anyone).
  using AcceleratorProbed = std::function<void(const AcceleratorState& state)>;

  // Locates the tools the options name (without running them) and starts
  // their probes.
  ToolProbes(const EdaServerOptions& options, AcceleratorProbed probed);
  // Kills the tool probes that still run and waits for every probe.
  ~ToolProbes();
  ToolProbes(const ToolProbes&) = delete;
  ToolProbes& operator=(const ToolProbes&) = delete;

  // Starts the compute backend's probe on a thread of its own, once.
  void startAcceleratorProbe() const;
  // The compute backend's state; starts its probe if needed and waits for it.
  const AcceleratorState& accelerator() const {
    startAcceleratorProbe();
    acceleratorProbe_.wait();
    return *acceleratorState_;
  }
  // Waits for the probe, then installs a new status in the state.
  void installAcceleratorStatus(const AcceleratorStatus& status);

  // The discovered tools; these wait for their probe (at most its time-out).
  const ToolInfo& kicadTool() const { return kicadProbe_.get(); }
  const ToolInfo& freecadTool() const { return freecadProbe_.get(); }
  // Without waiting: the probe's finding once it has ended, until then what
  // discovery finds without running the program (the status report, so that
  // no answer waits for a probe).
  const ToolInfo& kicadToolNow() const { return ended(kicadProbe_) ? kicadProbe_.get() : kicadLocated_; }
  const ToolInfo& freecadToolNow() const { return ended(freecadProbe_) ? freecadProbe_.get() : freecadLocated_; }
  bool kicadProbeEnded() const { return ended(kicadProbe_); }
  bool freecadProbeEnded() const { return ended(freecadProbe_); }
  bool toolProbesEnded() const { return kicadProbeEnded() && freecadProbeEnded(); }
  // What discovery found without running the programs.
  const ToolInfo& kicadLocated() const { return kicadLocated_; }
  const ToolInfo& freecadLocated() const { return freecadLocated_; }
  // The EasyEDA Pro bridge as the options describe it (nothing to probe).
  const ToolInfo& easyedaTool() const { return easyedaTool_; }

 private:
  static bool ended(const std::shared_future<ToolInfo>& probe) {
    return probe.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;  // a deferred one runs at get()
  }

  ToolInfo kicadLocated_;
  ToolInfo freecadLocated_;
  ToolInfo easyedaTool_;
  // Cancelled on destruction: ends the version probes of the tools that
  // still run (their process groups are killed).
  CallControl probeControl_;
  std::shared_future<ToolInfo> kicadProbe_;
  std::shared_future<ToolInfo> freecadProbe_;
  // Written once by the probe's task before acceleratorProbe_ is ready.
  std::optional<AcceleratorState> acceleratorState_;
  std::function<void()> acceleratorProbeTask_;
  mutable std::once_flag acceleratorProbeStarted_;
  mutable std::shared_future<void> acceleratorProbe_;  // set under acceleratorProbeStarted_
};

}  // namespace tesvo
