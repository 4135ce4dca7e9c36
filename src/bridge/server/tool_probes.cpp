#include "bridge/server/tool_probes.h"

#include <utility>

namespace tesvo {

ToolProbes::ToolProbes(const EdaServerOptions& options, AcceleratorProbed probed) {
  acceleratorProbeTask_ = [this, probed = std::move(probed)] {
    acceleratorState_.emplace(AcceleratorOptions{});
    if (probed) probed(*acceleratorState_);
  };
  // Either policy: when no thread can be started a probe runs at first use.
  const auto policy = std::launch::async | std::launch::deferred;
  kicadLocated_ = locateKiCadCli(options.kicad_binary_path, options.kicad_symbol_dir, options.kicad_footprint_dir);
  freecadLocated_ = locateFreeCadCmd(options.freecad_binary_path);
  kicadProbe_ = std::async(policy, [control = &probeControl_, kicad = options.kicad_binary_path,
                                    symbols = options.kicad_symbol_dir, footprints = options.kicad_footprint_dir] {
                  const CallScope scope(control);
                  return detectKiCadCli(kicad, symbols, footprints);
                }).share();
  freecadProbe_ = std::async(policy, [control = &probeControl_, freecad = options.freecad_binary_path] {
                    const CallScope scope(control);
                    return detectFreeCadCmd(freecad);
                  }).share();
  easyedaTool_ = describeEasyEdaBridge(options.easyeda_path);
}

ToolProbes::~ToolProbes() {
  // Probes still running end now; their futures are waited for as members go.
  probeControl_.cancel();
  // The probe's task writes into this object: let it finish (the empty call
  // only makes a probe started on another thread visible here).
  std::call_once(acceleratorProbeStarted_, [] {});
  if (acceleratorProbe_.valid()) acceleratorProbe_.wait();
}

void ToolProbes::startAcceleratorProbe() const {
  std::call_once(acceleratorProbeStarted_, [this] {
    acceleratorProbe_ = std::async(std::launch::async | std::launch::deferred, acceleratorProbeTask_).share();
  });
}

void ToolProbes::installAcceleratorStatus(const AcceleratorStatus& status) {
  accelerator();
  acceleratorState_->installStatus(status);
}

}  // namespace tesvo
