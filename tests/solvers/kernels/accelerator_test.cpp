/*
 * Checks the accelerator status rules: how a capability score is computed, which tools count as
 * GPU tools, how a status becomes JSON, and which compute keys a tool result gains. Two helpers
 * build GPU and CPU statuses by hand, so scores and flags can be compared with fixed numbers. Such
 * a status goes either straight into the free functions or, through installStatus, into an
 * AcceleratorState, whose annotateToolResult then edits a JSON result in place. A newly built
 * state describes the real machine instead, so the test of its CPU values skips when an OpenCL GPU
 * is ready.
 */
#include "solvers/kernels/accelerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "solvers/kernels/compute_backend.h"

namespace tesvo {
namespace {

// clang-format off
const std::vector<std::string> kGpuToolOrder = {
    "cad_calc_print_orientation_dfm", "eda_calc_pcb_placement", "eda_calc_pcb_autoroute",
    "eda_calc_pcb_connectivity_audit"};

// storedScore is kept as given and not derived from the other arguments. Passing 0 lets the
// computed score show through, and a distinct value reveals which of the two was used. Fields not
// set here, such as enabled and vendor, keep their defaults.
AcceleratorStatus gpuStatus(std::int32_t units, std::int32_t clock, std::uint64_t memBytes,
                            std::int64_t storedScore) {
  AcceleratorStatus s;
  s.gpu_available = true;
  s.backend = "opencl_gpu";
  s.device_name = "Test GPU";
  s.compute_units = units;
  s.clock_mhz = clock;
  s.global_mem_bytes = memBytes;
  // Four threads would score 400 under the CPU rule, well below the GPU base of 100000, so a
  // mix-up of the two rules shows in the result.
  s.cpu_threads = 4;
  s.capability_score = storedScore;
  s.gpu_accelerated_tools = kGpuToolOrder;
  return s;
}

// The thread count is stored without clamping, so zero and negative counts reach the scoring
// function, which has to handle them itself. The backend fields keep their defaults, which
// describe the CPU.
AcceleratorStatus cpuStatus(std::int32_t threads, std::int64_t storedScore) {
  AcceleratorStatus s;
  s.cpu_threads = threads;
  s.compute_units = threads;
  s.capability_score = storedScore;
  return s;
}

// The ULL factors keep products 64 bits wide: 8 * kGiB is 8589934592, which does not fit in 32
// bits.
constexpr std::uint64_t kGiB = 1024ULL * 1024ULL * 1024ULL;

// An enabled status gets the larger of its stored score and a computed one. On the CPU the
// computed score is 100 per thread, counting at least one thread, so 8 threads give 800. On a GPU
// it is 100000 + units * max(clock, 1000) + whole MiB of memory, counting at least one unit:
// 100000 + 20 * 1500 + 8192 = 138192.
TEST(EffectiveCapabilityScore, FollowsCpuAndGpuRules) {
  struct Case {
    const char* what;
    AcceleratorStatus status;
    std::int64_t expected;
  };
  // Both disabled statuses carry a stored score, 138192 and 800, that would win if the maximum
  // were taken. The expected 0 shows that the enabled flag overrides it.
  AcceleratorStatus disabledGpu = gpuStatus(20, 1500, 8 * kGiB, 138192);
  disabledGpu.enabled = false;
  AcceleratorStatus disabledCpu = cpuStatus(8, 800);
  disabledCpu.enabled = false;
  const Case cases[] = {
      {"one thread", cpuStatus(1, 100), 100},
      {"zero threads count as one", cpuStatus(0, 0), 100},
      {"negative threads count as one", cpuStatus(-3, 0), 100},
      {"eight threads", cpuStatus(8, 0), 800},
      {"stored CPU score larger", cpuStatus(8, 5000), 5000},
      {"GPU 20 CU 1500 MHz 8 GiB", gpuStatus(20, 1500, 8 * kGiB, 0), 138192},
      {"GPU clock below 1000 counts as 1000", gpuStatus(20, 800, 8 * kGiB, 0), 128192},
      {"GPU with zero compute units counts one", gpuStatus(0, 1500, 8 * kGiB, 0), 109692},
      {"GPU with negative compute units counts one", gpuStatus(-5, 1500, 0, 0), 101500},
      {"GPU partial MiB is dropped", gpuStatus(1, 1000, 1048575, 0), 101000},
      {"stored GPU score larger", gpuStatus(1, 1000, 0, 999999999), 999999999},
      {"disabled GPU", disabledGpu, 0},
      {"disabled CPU", disabledCpu, 0},
  };
  for (const Case& c : cases) {
    // A GPU tool, a tool that is not on the GPU list and an unknown name must all give the same
    // score: the tool argument has no influence on it.
    for (const char* tool : {"eda_calc_pcb_placement", "eda_calc_schematic_layout", "anything"}) {
      EXPECT_EQ(effectiveCapabilityScore(c.status, tool), c.expected) << c.what << " / " << tool;
    }
  }
}

TEST(IsGpuAcceleratedTool, ExactlyTheFourGpuTools) {
  for (const std::string& tool : kGpuToolOrder) EXPECT_TRUE(isGpuAcceleratedTool(tool)) << tool;
  // Matching is exact. A different case, a leading or trailing space, a mere prefix and the empty
  // string are all rejected, so callers must pass the name unaltered.
  for (const char* tool :
       {"eda_calc_schematic_layout", "eda_calc_schematic_erc_audit", "eda_calc_electrical_synth",
        "cad_calc_mechanism_synth", "cad_calc_robot_kinematics_statics", "EDA_CALC_PCB_PLACEMENT",
        "eda_calc_pcb_placement ", " eda_calc_pcb_placement", "eda_calc_pcb", "", "eda_bridge_status"}) {
    EXPECT_FALSE(isGpuAcceleratedTool(tool)) << '"' << tool << '"';
  }
}

TEST(AcceleratorCapabilitiesJson, HasFifteenMembersWithTheirJsonTypes) {
  using VT = json::value_t;
  // Signed and unsigned integers are distinct JSON value types here, so the table pins the
  // signedness of each number too. Together with the size check it also fixes the set of keys:
  // opencl_ready, which the status has as well, is not written.
  const std::vector<std::pair<const char*, VT>> expectedTypes = {
      {"enabled", VT::boolean},
      {"gpu_available", VT::boolean},
      {"backend", VT::string},
      {"device_name", VT::string},
      {"vendor", VT::string},
      {"driver_version", VT::string},
      {"compute_units", VT::number_integer},
      {"clock_mhz", VT::number_integer},
      {"global_mem_bytes", VT::number_unsigned},
      {"max_alloc_bytes", VT::number_unsigned},
      {"fp16_supported", VT::boolean},
      {"fp64_supported", VT::boolean},
      {"cpu_threads", VT::number_integer},
      {"capability_score", VT::number_integer},
      {"gpu_accelerated_tools", VT::array},
  };
  AcceleratorStatus gpu = gpuStatus(20, 1500, 8 * kGiB, 7);
  gpu.enabled = false;  // the stored score is written, not the effective one
  // Larger than the biggest signed 64-bit value. A detour through a signed type would turn it into
  // -16 and fail the number_unsigned check.
  gpu.max_alloc_bytes = 0xFFFFFFFFFFFFFFF0ULL;
  gpu.vendor = "Vendor";
  gpu.driver_version = "3.0";
  gpu.fp64_supported = true;
  // The default status and a filled one must give the same keys and types, so no member may be
  // dropped or become null because its value is empty.
  for (const AcceleratorStatus& status : {AcceleratorStatus{}, gpu}) {
    const json j = acceleratorCapabilitiesJson(status);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 15u);
    for (const auto& [key, type] : expectedTypes) {
      ASSERT_TRUE(j.contains(key)) << key;
      EXPECT_EQ(j.at(key).type(), type) << key;
    }
  }

  const json def = acceleratorCapabilitiesJson(AcceleratorStatus{});
  EXPECT_EQ(def.at("gpu_accelerated_tools"), json::array());
  EXPECT_EQ(def.at("driver_version"), "");
  EXPECT_EQ(def.at("backend"), "cpu_native");
  EXPECT_EQ(def.at("device_name"), "CPU Native Solver");
  EXPECT_EQ(def.at("vendor"), "Host CPU");
  EXPECT_EQ(def.at("capability_score"), 100);

  const json g = acceleratorCapabilitiesJson(gpu);
  EXPECT_EQ(g.at("enabled"), false);
  EXPECT_EQ(g.at("capability_score"), 7);
  EXPECT_EQ(g.at("compute_units"), 20);
  EXPECT_EQ(g.at("clock_mhz"), 1500);
  EXPECT_EQ(g.at("global_mem_bytes").get<std::uint64_t>(), 8 * kGiB);
  EXPECT_EQ(g.at("max_alloc_bytes").get<std::uint64_t>(), 0xFFFFFFFFFFFFFFF0ULL);
  EXPECT_EQ(g.at("fp64_supported"), true);
  // JSON arrays compare element by element, so the order of the tool list is part of the contract,
  // not just its contents.
  EXPECT_EQ(g.at("gpu_accelerated_tools"), json(kGpuToolOrder));
}

// The JSON writer does not clamp. The effective score counts -5 units as one, but here negative
// values come out exactly as stored.
TEST(AcceleratorCapabilitiesJson, NegativeSignedFieldsStaySigned) {
  AcceleratorStatus s;
  s.compute_units = -1;
  s.capability_score = -5;
  const json j = acceleratorCapabilitiesJson(s);
  EXPECT_EQ(j.at("compute_units").get<std::int64_t>(), -1);
  EXPECT_EQ(j.at("capability_score").get<std::int64_t>(), -5);
}

// Each test gets a fresh state. It starts with the machine's own status, so every test installs a
// fixed one before annotating.
class AnnotateToolResult : public ::testing::Test {
 protected:
  AcceleratorState state;
};
// clang-format on

TEST_F(AnnotateToolResult, LeavesNonSuccessResultsUnchanged) {
  state.installStatus(gpuStatus(20, 1500, 8 * kGiB, 138192));
  // A result is annotated when it is an object whose ok member is the boolean true. The string
  // "true" and the number 1 do not count. Null matters because writing a key into a null JSON
  // value would silently turn it into an object.
  const json untouched[] = {
      json::array({1, 2}),
      json("text"),
      json(nullptr),
      json::object(),
      json{{"summary", "no ok member"}},
      json{{"ok", false}, {"error", "bad"}},
      json{{"ok", false}, {"report", {{"overlaps", 2}}}},
      json{{"ok", "true"}},
      json{{"ok", 1}},
  };
  for (const json& original : untouched) {
    json result = original;
    state.annotateToolResult(result, "eda_calc_pcb_placement");
    EXPECT_EQ(result, original) << original.dump();
  }
}

TEST_F(AnnotateToolResult, AddsOnlyMissingComputeKeys) {
  state.installStatus(gpuStatus(20, 1500, 8 * kGiB, 0));
  // The backend is already present and must survive. The three members given here plus the four
  // missing compute keys make the seven counted below. The stored score is 0, so the 138192
  // written is the effective score.
  json result = {{"ok", true}, {"summary", "done"}, {"compute_backend", "custom"}};
  state.annotateToolResult(result, "eda_calc_pcb_placement");
  EXPECT_EQ(result.at("compute_backend"), "custom");
  EXPECT_EQ(result.at("compute_device"), "Test GPU");
  EXPECT_EQ(result.at("compute_units"), 20);
  EXPECT_EQ(result.at("capability_score"), 138192);
  EXPECT_EQ(result.at("gpu_accelerated"), true);
  EXPECT_EQ(result.at("summary"), "done");
  EXPECT_EQ(result.size(), 7u);

  // A second decoration under another name changes nothing.
  const json once = result;
  // This tool is not a GPU tool, so a recomputed gpu_accelerated would be false. It stays true
  // because existing keys are not overwritten: the first annotation wins.
  state.annotateToolResult(result, "eda_calc_schematic_layout");
  EXPECT_EQ(result, once);
}

TEST_F(AnnotateToolResult, GpuFlagNeedsGpuAndGpuTool) {
  struct Case {
    bool gpuAvailable;
    const char* tool;
    bool expected;
  };
  // clang-format off
  const Case cases[] = {
      {true, "eda_calc_pcb_placement", true},
      {true, "eda_calc_pcb_autoroute", true},
      {true, "eda_calc_pcb_connectivity_audit", true},
      {true, "cad_calc_print_orientation_dfm", true},
      {true, "eda_calc_schematic_layout", false},
      {true, "eda_calc_schematic_erc_audit", false},
      {false, "eda_calc_pcb_placement", false},
      {false, "eda_calc_schematic_layout", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    AcceleratorStatus status = gpuStatus(20, 1500, 8 * kGiB, 0);
    // The backend name stays "opencl_gpu" in the false rows too, so the flag must follow
    // gpu_available and not that string.
    status.gpu_available = c.gpuAvailable;
    status.enabled = false;  // not consulted for the flag
    state.installStatus(status);
    json result = {{"ok", true}};
    state.annotateToolResult(result, c.tool);
    EXPECT_EQ(result.at("gpu_accelerated"), c.expected) << c.tool << " gpu=" << c.gpuAvailable;
    EXPECT_EQ(result.at("capability_score"), 0) << "disabled status scores 0";
  }
}

TEST(AcceleratorState, SnapshotsTheCpuBackendWithDefaultOptions) {
  // The expected values below hold for the CPU path alone, so a machine with a usable OpenCL GPU
  // leaves the test here.
  if (computeBackendReady()) GTEST_SKIP() << "an OpenCL GPU is present on this machine";
  const std::int32_t threads = hardwareThreadCount();
  AcceleratorState state;
  // Construction fills in the status but leaves statusValid false. It is true after installStatus
  // has supplied one, as the end of this test checks.
  EXPECT_FALSE(state.statusValid);
  EXPECT_TRUE(state.options.enabled);
  EXPECT_EQ(state.options.placementIterations, 50000);
  EXPECT_EQ(state.options.maxRipupPasses, 25);
  EXPECT_DOUBLE_EQ(state.options.gridStepMm, 0.25);
  EXPECT_TRUE(state.options.reducedE24Series);
  EXPECT_DOUBLE_EQ(state.options.copperWeightOz, 1.0);
  EXPECT_EQ(state.options.defaultMaterial, "PETG");
  EXPECT_DOUBLE_EQ(state.options.pressureAngleDeg, 20.0);

  EXPECT_TRUE(state.status.enabled);
  EXPECT_FALSE(state.status.gpu_available);
  EXPECT_EQ(state.status.backend, "cpu_native");
  EXPECT_EQ(state.status.device_name, "CPU Native Solver");
  EXPECT_EQ(state.status.vendor, "Host CPU");
  EXPECT_EQ(state.status.compute_units, threads);
  EXPECT_EQ(state.status.cpu_threads, threads);
  EXPECT_EQ(state.status.capability_score, 100 * static_cast<std::int64_t>(threads));
  EXPECT_TRUE(state.status.gpu_accelerated_tools.empty());

  // A successful placement result on the CPU path.
  json result = {{"ok", true}, {"summary", "placed"}};
  state.annotateToolResult(result, "eda_calc_pcb_placement");
  EXPECT_EQ(result.at("compute_backend"), "cpu_native");
  EXPECT_EQ(result.at("compute_device"), "CPU Native Solver");
  EXPECT_EQ(result.at("compute_units"), threads);
  EXPECT_EQ(result.at("capability_score"), 100 * static_cast<std::int64_t>(threads));
  EXPECT_EQ(result.at("gpu_accelerated"), false);

  state.installStatus(gpuStatus(2, 1000, 0, 1));
  EXPECT_TRUE(state.statusValid);
  EXPECT_EQ(state.status.backend, "opencl_gpu");
}

// No skip is needed: disabled options force a score of 0 with or without a GPU. The zero is
// already stored at construction, not just produced by effectiveCapabilityScore.
TEST(AcceleratorState, DisabledOptionsScoreZero) {
  AcceleratorOptions options;
  options.enabled = false;
  const AcceleratorState state(options);
  EXPECT_FALSE(state.status.enabled);
  EXPECT_EQ(state.status.capability_score, 0);
  EXPECT_EQ(effectiveCapabilityScore(state.status, "eda_calc_pcb_placement"), 0);
  json result = {{"ok", true}};
  state.annotateToolResult(result, "eda_calc_pcb_placement");
  EXPECT_EQ(result.at("capability_score"), 0);
}

// The installed status has a GPU, yet the flag is false, so the name used for the annotation is
// not a GPU tool. The score is 100000 + 4 * 1000 + 0 MiB = 104000.
TEST(AnnotateElectricalSynthResult, DecoratesUnderItsOwnName) {
  AcceleratorState state;
  state.installStatus(gpuStatus(4, 1000, 0, 0));
  const json out = annotateElectricalSynthResult(state, json{{"ok", true}, {"summary", "x"}});
  EXPECT_EQ(out.at("gpu_accelerated"), false);
  EXPECT_EQ(out.at("compute_backend"), "opencl_gpu");
  EXPECT_EQ(out.at("capability_score"), 104000);
  // A failed result passes through with no compute keys added, as with annotateToolResult.
  const json failed = annotateElectricalSynthResult(state, json{{"ok", false}, {"error", "e"}});
  EXPECT_EQ(failed, (json{{"ok", false}, {"error", "e"}}));
}

}  // namespace
}  // namespace tesvo
