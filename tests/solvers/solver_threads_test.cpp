// Concurrent use of the process-wide backend, accelerator states and the
// dispatcher from many connection threads.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_test_env.h"
#include "solvers/solver_dispatch.h"

namespace tesvo {
namespace {

// The first use happens on worker threads that end; see opencl_test_env.h.
const bool kCachesRedirected = [] {
  // Has to happen before the first use of the backend, which the static initialiser ensures
  // because the worker threads only start inside the tests.
  test_support::prepareOpenClRuntimeForTests(/*hideInstalledDrivers=*/true);
  return true;
}();

// Sizes the start barrier as well as the result vectors, which have one slot per thread.
constexpr int kThreads = 16;

// Nine solver names and one unknown name, so the dispatcher's failure path runs concurrently too.
const char* const kTools[] = {"eda_calc_schematic_layout",
                              "eda_calc_pcb_placement",
                              "eda_calc_pcb_autoroute",
                              "eda_calc_schematic_erc_audit",
                              "eda_calc_pcb_connectivity_audit",
                              "eda_calc_electrical_synth",
                              "cad_calc_robot_kinematics_statics",
                              "cad_calc_mechanism_synth",
                              "cad_calc_print_orientation_dfm",
                              "eda_calc_unknown"};

// Runs body(i) on kThreads threads released together.
template <typename Body>
void runTogether(Body body) {
  // Acts as a start barrier: each thread adds itself and then yields until all 16 have arrived, so
  // the bodies overlap instead of running one after another as the threads are created.
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it. The counter and body are captured by
    // reference, which is valid because the function joins the threads before it returns.
    threads.emplace_back([&, i] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      body(i);
    });
  }
  // Joining also makes the threads' writes visible, so callers can read the result slots without a
  // lock.
  for (std::thread& t : threads) t.join();
}

// Stands first because gtest runs the tests of a file in order of definition by default; after the
// others, the backend would already have been built.
TEST(SolverThreads, ConcurrentFirstUseBuildsOneBackend) {
  ASSERT_TRUE(kCachesRedirected);
  std::vector<const ComputeBackend*> backends(kThreads);
  std::vector<json> capabilities(kThreads);
  runTogether([&](int i) {
    const AcceleratorState state;
    // Equal addresses in all slots show that the threads were handed the same object.
    backends[i] = &computeBackend();
    capabilities[i] = acceleratorCapabilitiesJson(state.status);
    // The result is dropped: the call is only there to run alongside the first use on other
    // threads.
    static_cast<void>(computeBackendReady());
  });
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(backends[i], backends[0]);
    EXPECT_EQ(capabilities[i], capabilities[0]);
  }
}

TEST(SolverThreads, SharedStateServesConcurrentCalls) {
  const AcceleratorState shared;
  // One int per thread, so threads never write the same element. A vector<bool> would not do, as
  // it packs neighbouring flags together.
  std::vector<int> mismatches(kThreads, 0);
  runTogether([&](int i) {
    for (int round = 0; round < 20; ++round) {
      for (const char* tool : kTools) {
        bool ok = true;
        std::string message;
        // The input does not suit every tool, so a failure is acceptable; what counts is an object
        // with an "ok" member.
        json result = runAcceleratorTool(shared, tool, json{{"wires", json::array()}}, ok, message);
        if (!result.is_object() || !result.contains("ok")) ++mismatches[i];
        json success = {{"ok", true}};
        shared.annotateToolResult(success, tool);
        // The annotation must name the shared state's backend, whichever thread asks and for
        // whichever tool.
        if (success.at("compute_backend") != shared.status.backend) ++mismatches[i];
      }
      const AcceleratorState local;  // snapshot under the backend lock meanwhile
      if (local.status.backend != shared.status.backend) ++mismatches[i];
    }
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

// Both audits on real inputs from many threads give the single-threaded report.
TEST(SolverThreads, ConcurrentAuditsGiveTheSameReports) {
  const AcceleratorState shared;
  json board = {{"pads", json::array()}, {"tracks", json::array()}};
  json sheet = {{"components", json::array()}, {"wires", json::array()}};
  for (int i = 0; i < 200; ++i) {
    // Rows of 20 parts at 3 mm spacing; i / 20 is an integer division and gives the row.
    const double x = (i % 20) * 3.0, y = (i / 20) * 3.0;
    // Three consecutive pads share a net. Every fifth pad gets no track, so R0 stays apart from R1
    // and R2 on N0, and the audit has open connections to report.
    const std::string net = "N" + std::to_string(i / 3);
    board["pads"].push_back({{"ref", "R" + std::to_string(i)}, {"net", net}, {"x", x}, {"y", y}});
    if (i % 5 != 0) board["tracks"].push_back({{"net", net}, {"x1", x}, {"y1", y}, {"x2", x + 3}, {"y2", y}});
    // i % 150 uses R0 to R49 twice, which gives the sheet repeated references.
    sheet["components"].push_back(
        {{"reference", "R" + std::to_string(i % 150)},
         {"pins",
          {{{"number", "1"}, {"x", x * 10}, {"y", y * 10}}, {{"number", "2"}, {"x", x * 10 + 10}, {"y", y * 10}}}}});
    // Runs from this symbol's pin 2 to the next column, whose pin 1 is at (x + 3) * 10 = x * 10 +
    // 30.
    if (i % 3 == 0) sheet["wires"].push_back({{"line", {x * 10 + 10, y * 10, x * 10 + 30, y * 10}}});
  }
  bool ok = false;
  std::string message;
  const json pcbExpected = runAcceleratorTool(shared, "eda_calc_pcb_connectivity_audit", board, ok, message);
  const json ercExpected = runAcceleratorTool(shared, "eda_calc_schematic_erc_audit", sheet, ok, message);
  ASSERT_EQ(pcbExpected.at("ok"), true);
  // Makes sure the threads compare a report with findings and not an empty one.
  ASSERT_GT(pcbExpected.at("unrouted_nets_count").get<int>(), 0);
  std::vector<int> mismatches(kThreads, 0);
  runTogether([&](int i) {
    for (int round = 0; round < 3; ++round) {
      // Flag and text are local to each thread; only the state and the inputs are shared, and
      // those are only read.
      bool threadOk = false;
      std::string text;
      if (runAcceleratorTool(shared, "eda_calc_pcb_connectivity_audit", board, threadOk, text) != pcbExpected)
        ++mismatches[i];
      if (runAcceleratorTool(shared, "eda_calc_schematic_erc_audit", sheet, threadOk, text) != ercExpected)
        ++mismatches[i];
    }
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

// Layout and placement on real inputs from many threads give the
// single-threaded results (the host annealer keeps its generator per call).
TEST(SolverThreads, ConcurrentLayoutAndPlacementGiveTheSameResults) {
  const AcceleratorState shared;
  json sheet = {{"components", json::array()}, {"nets", json::array()}};
  json board = {{"components", json::array()}, {"nets", json::array()}};
  // Twelve parts form a chain: for i = 1 the net N1 runs from U1.OUT to U2.IN. Every third part is
  // an input, so the sheet has two columns and wires between them.
  for (int i = 0; i < 12; ++i) {
    const std::string ref = "U" + std::to_string(i + 1);
    sheet["components"].push_back({{"ref", ref}, {"category", i % 3 == 0 ? "input" : "mcu"}});
    board["components"].push_back({{"ref", ref}, {"width", 3}, {"height", 2}});
    if (i > 0) {
      const std::string prev = "U" + std::to_string(i);
      sheet["nets"].push_back({{"name", "N" + std::to_string(i)}, {"connections", {prev + ".OUT", ref + ".IN"}}});
      board["nets"].push_back({{"pins", {prev + ".1", ref + ".2"}}});
    }
  }
  bool ok = false;
  std::string message;
  const json layoutExpected = runAcceleratorTool(shared, "eda_calc_schematic_layout", sheet, ok, message);
  const json placementExpected = runAcceleratorTool(shared, "eda_calc_pcb_placement", board, ok, message);
  // Without these checks the threads could agree on identical error answers and the test would
  // still pass.
  ASSERT_EQ(layoutExpected.at("ok"), true);
  ASSERT_TRUE(placementExpected.contains("placements"));
  std::vector<int> mismatches(kThreads, 0);
  runTogether([&](int i) {
    bool threadOk = false;
    std::string text;
    if (runAcceleratorTool(shared, "eda_calc_schematic_layout", sheet, threadOk, text) != layoutExpected)
      ++mismatches[i];
    if (runAcceleratorTool(shared, "eda_calc_pcb_placement", board, threadOk, text) != placementExpected)
      ++mismatches[i];
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

}  // namespace
}  // namespace tesvo
