// The compute backend is probed in the background, started by the server's
// start() or by its first reader. Every reader waits for the probe and then
// sees the one probed state, whichever thread reads first. Each test runs in a process of
// its own, so the server's probe is the process's first (the slow one). Run
// under ThreadSanitizer too (label "threads").

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/gateway_link.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/status_report.h"
#include "server_test_support.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;

// What each reader saw, filled on its own thread.
struct Seen {
  json stateCapabilities;
  json reportCapabilities;
  json reportRow;
  std::string statsLabel;
  json registration;
  json annotated;
};

// Readers right after start() (the probe runs already), and readers of a
// server never started (the first of them starts the probe).
TEST(AcceleratorProbe, ReadersOnManyThreadsSeeTheProbedState) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "never started");
    EdaRpcServer server(loopbackOptions());
    std::string error;
    if (started) {
      ASSERT_TRUE(server.start(error)) << error;
    }
    Seen seen;
    {
      std::vector<std::thread> readers;
      readers.emplace_back(
          [&] { seen.stateCapabilities = acceleratorCapabilitiesJson(server.probes().accelerator().status); });
      readers.emplace_back([&] {
        const json report = buildStatusReport(server);
        seen.reportCapabilities = report["accelerator_capabilities"];
        seen.reportRow = report["tools"][3];
      });
      readers.emplace_back(
          [&] { seen.statsLabel = server.snapshotStats().componentStats("accelerators").active_document; });
      readers.emplace_back(
          [&] { seen.registration = buildGatewayRegistration(server)["params"]["capabilities"]["accelerators"]; });
      readers.emplace_back([&] {
        json result{{"ok", true}};
        server.probes().accelerator().annotateToolResult(result, "eda_calc_pcb_placement");
        seen.annotated = result;
      });
      for (std::thread& reader : readers) reader.join();
    }
    server.stop();

    // The process's backend, probed by now, described by a state of its own.
    const AcceleratorStatus expected = AcceleratorState(AcceleratorOptions{}).status;
    const json capabilities = acceleratorCapabilitiesJson(expected);
    EXPECT_EQ(seen.stateCapabilities, capabilities);
    EXPECT_EQ(seen.reportCapabilities, capabilities);
    EXPECT_EQ(seen.registration, capabilities);
    EXPECT_EQ(seen.reportRow["compute_device"], expected.device_name);
    EXPECT_EQ(seen.reportRow["active_document"], computeDeviceLabel(expected));
    EXPECT_EQ(seen.statsLabel, computeDeviceLabel(expected));
    EXPECT_EQ(seen.annotated["compute_backend"], expected.backend);
    EXPECT_EQ(seen.annotated["compute_device"], expected.device_name);
    EXPECT_EQ(seen.annotated["capability_score"], effectiveCapabilityScore(expected, "eda_calc_pcb_placement"));
  }
}

TEST(AcceleratorProbe, ServerEndedWhileItsProbeRunsLeavesTheNextServerTheSameState) {
  // Started (which starts the probe in the background) and destroyed at
  // once: the probe still writes into the server, which must wait for it.
  {
    auto first = std::make_unique<EdaRpcServer>(loopbackOptions());
    std::string error;
    ASSERT_TRUE(first->start(error)) << error;
  }
  EdaRpcServer server(loopbackOptions());
  const AcceleratorStatus expected = AcceleratorState(AcceleratorOptions{}).status;
  EXPECT_EQ(acceleratorCapabilitiesJson(server.probes().accelerator().status), acceleratorCapabilitiesJson(expected));
  EXPECT_EQ(server.snapshotStats().componentStats("accelerators").active_document, computeDeviceLabel(expected));
}

}  // namespace
}  // namespace tesvo
