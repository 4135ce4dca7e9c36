// The autorouter end to end on the KiCad demo boards (the ladder of six,
// then the eleven others), graded by KiCad's DRC.
// Each board is copied, stripped of its tracks, vias and zones (pcbnew),
// passed once through kicad_edit_pcb (the baseline) and checked with
// kicad-cli: N open connections (pcbnew's connectivity counts them). The
// request comes from the baseline (demo_route_request.h); the route's tracks
// and vias are written with kicad_edit_pcb and the board checked again: M
// open connections.
//
// Counters per board and setting (grid pitch x max_ripup_passes):
// completion 1 - M/N, nets fully connected, new copper errors (shorts,
// crossings, clearance, hole clearance), every error-level finding new
// against the unrouted board ("new_findings", and "new_<type>" per type),
// vias, new track length against the
// demo's own routing, rip-up passes and the peak heap of the call. The time
// is the route alone, and cpu_s the route's processor time. Run one board and
// setting with --benchmark_filter, e.g. 'Route/0/0/25/' for ecc83 at grid
// 0.25 mm and 25 passes; the full ladder takes a long time. With
// TESVO_ROUTE_BENCH_KEEP naming a folder, each run's request, report, routed
// board with its project file and DRC findings are copied there. A route that the board editor
// refuses, as its new copper touches another net's, is written with pcbnew
// instead, so that KiCad's DRC counts those contacts.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unistd.h>

#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "heap_peak.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/demo_route_request.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

const char* const kLadder[][2] = {{"ecc83", "ecc83-pp"},
                                  {"complex_hierarchy", "complex_hierarchy"},
                                  {"pic_programmer", "pic_programmer"},
                                  {"interf_u", "interf_u"},
                                  {"kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213"},
                                  {"video", "video"},
                                  // The other demo boards, beyond the ladder.
                                  {"custom_pads_test", "custom_pads_test"},
                                  {"flat_hierarchy", "flat_hierarchy"},
                                  {"microwave", "microwave"},
                                  {"multichannel", "multichannel_mixer"},
                                  {"royalblue54L_feather", "RoyalBlue54L-Feather"},
                                  {"sonde xilinx", "sonde xilinx"},
                                  {"stickhub", "StickHub"},
                                  {"test_pads_inside_pads", "test_pads_inside_pads"},
                                  {"test_xil_95108", "carte_test"},
                                  {"tiny_tapeout", "tinytapeout-demo"},
                                  {"vme-wren", "vme-wren"}};
const double kGrids[] = {0.25, 0.15, 0.1};
const char* const kOracle = TESVO_SOURCE_DIR "/tests/solvers/autoroute/route_drc_oracle.py";
const char* const kWriter = TESVO_SOURCE_DIR "/bench/autoroute/route_bench_write.py";

const fs::path& scratch();

void removeScratch() {
  std::error_code ec;
  fs::remove_all(scratch(), ec);
}

// A folder of this run (also KiCad's home), removed at exit.
const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("tesvo-route-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "home");
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"}) {
      ::setenv(var, (d / "home").c_str(), 1);
    }
    std::atexit(removeScratch);
    return d;
  }();
  return dir;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The oracle's JSON for a board (--grade), null on failure.
json grade(const fs::path& board) {
  const fs::path out = board.string() + ".grade.json";
  const std::string command = std::string("/usr/bin/python3 '") + kOracle + "' --grade '" + board.string() +
                              "' /usr/bin/kicad-cli > '" + out.string() + "' 2> /dev/null";
  if (std::system(command.c_str()) != 0) return nullptr;
  const auto parsed = parseJson(readText(out));
  return parsed ? *parsed : json();
}

// Processor time of the whole process, in seconds.
double processSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The route written into `board` by the board editor or, when the editor
// refuses it, by pcbnew.
bool writeRoute(const json& report, const fs::path& board) {
  const json edited = KiCadSchematicEditor::applyPcbEdits(test_support::boardEditsOf(report, board));
  if (boolOr(edited, "ok", false)) return true;
  const fs::path reportFile = board.string() + ".report.json";
  std::ofstream(reportFile, std::ios::binary) << report.dump();
  const std::string command = std::string("/usr/bin/python3 '") + kWriter + "' '" + board.string() + "' '" +
                              reportFile.string() + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

double trackLength(const json& tracks, const char* x1, const char* y1, const char* x2, const char* y2) {
  double total = 0;
  for (const json& t : tracks) {
    total += std::hypot(numberOr(t, x2, 0) - numberOr(t, x1, 0), numberOr(t, y2, 0) - numberOr(t, y1, 0));
  }
  return total;
}

struct BoardSetup {
  bool ready = false;
  fs::path baseline;
  json request;
  json baselineGrade;
  double humanLength = 0;
};

BoardSetup& setupOf(int index) {
  static std::map<int, BoardSetup> setups;
  BoardSetup& setup = setups[index];
  if (setup.ready || !setup.request.is_null()) return setup;
  const fs::path source =
      fs::path(test_support::kKicadDemoDir) / kLadder[index][0] / (std::string(kLadder[index][1]) + ".kicad_pcb");
  const json original = inspectProject(json{{"file_path", source.string()}});
  if (const json* tracks = findMember(original, "tracks"))
    setup.humanLength = trackLength(*tracks, "x1", "y1", "x2", "y2");
  setup.baseline = scratch() / (std::string(kLadder[index][1]) + ".kicad_pcb");
  std::error_code ec;
  fs::copy_file(source, setup.baseline, fs::copy_options::overwrite_existing, ec);
  fs::copy_file(fs::path(source).replace_extension(".kicad_pro"),
                fs::path(setup.baseline).replace_extension(".kicad_pro"), fs::copy_options::overwrite_existing, ec);
  const std::string strip =
      std::string("/usr/bin/python3 '") + kOracle + "' --strip '" + setup.baseline.string() + "' > /dev/null 2>&1";
  if (std::system(strip.c_str()) != 0) return setup;
  if (!boolOr(KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", setup.baseline.string()}}), "ok", false))
    return setup;
  setup.baselineGrade = grade(setup.baseline);
  // Texts and drawings on copper, whose boxes pcbnew knows.
  const fs::path itemsFile = setup.baseline.string() + ".copper.json";
  const std::string items = std::string("/usr/bin/python3 '") + kOracle + "' --copper-items '" +
                            setup.baseline.string() + "' > '" + itemsFile.string() + "' 2> /dev/null";
  if (std::system(items.c_str()) != 0) return setup;
  const auto copperItems = parseJson(readText(itemsFile));
  if (!copperItems) return setup;
  setup.request = test_support::demoRouteRequest(setup.baseline, false, *copperItems);
  setup.ready = setup.baselineGrade.is_object() && setup.request.is_object();
  return setup;
}

void Route(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  BoardSetup& setup = setupOf(index);
  if (!setup.ready) {
    state.SkipWithError("the demo board could not be prepared");
    return;
  }
  json request = setup.request;
  request["grid_step_mm"] = kGrids[state.range(1)];
  request["max_ripup_passes"] = state.range(2);
  AcceleratorState accelerator;
  AcceleratorStatus status = accelerator.status;
  status.gpu_available = false;
  accelerator.installStatus(status);
  json report;
  long long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    const long long start = bench_heap::markPeak();
    const double cpuStart = processSeconds();
    bool ok = false;
    std::string error;
    report = autoroutePcb(accelerator, request, ok, error);
    cpu = processSeconds() - cpuStart;
    peak = bench_heap::peakSinceMark() - start;
  }
  if (!report.contains("tracks")) {
    state.SkipWithError(stringOr(report, "error", "no report").c_str());
    return;
  }
  // Write the route into a copy of the baseline and check it.
  const fs::path routed = scratch() / (std::string(kLadder[index][1]) + "-" + std::to_string(state.range(1)) + "-" +
                                       std::to_string(state.range(2)) + ".kicad_pcb");
  std::error_code ec;
  fs::copy_file(setup.baseline, routed, fs::copy_options::overwrite_existing, ec);
  fs::copy_file(fs::path(setup.baseline).replace_extension(".kicad_pro"),
                fs::path(routed).replace_extension(".kicad_pro"), fs::copy_options::overwrite_existing, ec);
  const json after = writeRoute(report, routed) ? grade(routed) : json();
  if (!after.is_object()) {
    state.SkipWithError("the routed board could not be checked");
    return;
  }
  if (const char* keep = std::getenv("TESVO_ROUTE_BENCH_KEEP"); keep != nullptr && *keep != '\0') {
    const fs::path folder(keep);
    fs::create_directories(folder, ec);
    const std::string stem = routed.stem().string();
    std::ofstream(folder / (stem + ".request.json"), std::ios::binary) << request.dump();
    std::ofstream(folder / (stem + ".report.json"), std::ios::binary) << report.dump();
    std::ofstream(folder / (stem + ".grade.json"), std::ios::binary) << after.dump(1);
    std::ofstream(folder / (std::string(kLadder[index][1]) + ".baseline.grade.json"), std::ios::binary)
        << setup.baselineGrade.dump(1);
    fs::copy_file(routed, folder / routed.filename(), fs::copy_options::overwrite_existing, ec);
    // With its project file, whose rules the board's DRC needs.
    fs::copy_file(fs::path(routed).replace_extension(".kicad_pro"),
                  folder / fs::path(routed.filename()).replace_extension(".kicad_pro"),
                  fs::copy_options::overwrite_existing, ec);
  }
  // Open connections as pcbnew counts them (kicad-cli lists at most 499).
  const double before =
      numberOr(setup.baselineGrade, "unconnected_connections", numberOr(setup.baselineGrade, "unconnected_items", 0));
  const double remaining = numberOr(after, "unconnected_connections", numberOr(after, "unconnected_items", 0));
  // Every error-level finding new against the unrouted board, by type
  // (open connections aside: they are the completion).
  double newFindings = 0;
  if (const json* types = findMember(after, "errors_by_type"); types != nullptr && types->is_object()) {
    const json* old = findMember(setup.baselineGrade, "errors_by_type");
    for (const auto& [type, count] : types->items()) {
      if (type == "unconnected_items") continue;
      const double added = count.get<double>() - (old != nullptr ? numberOr(*old, type, 0) : 0);
      if (added <= 0) continue;
      state.counters["new_" + type] = added;
      newFindings += added;
    }
  }
  state.counters["new_findings"] = newFindings;
  std::set<std::string> requestNets, broken;
  for (const json& net : setup.request["nets"]) requestNets.insert(stringOr(net, "name", ""));
  for (const json& name : after["unconnected_nets"]) {
    if (requestNets.count(name.get<std::string>()) != 0) broken.insert(name.get<std::string>());
  }
  const double newLength = trackLength(report["tracks"], "x1_mm", "y1_mm", "x2_mm", "y2_mm");
  state.counters["N"] = before;
  state.counters["M"] = remaining;
  state.counters["completion_pct"] = before > 0 ? 100.0 * (1.0 - remaining / before) : 100.0;
  state.counters["nets_connected_pct"] =
      requestNets.empty() ? 100.0
                          : 100.0 * static_cast<double>(requestNets.size() - broken.size()) / requestNets.size();
  state.counters["new_errors"] = static_cast<double>(after["copper_violations"].size()) -
                                 static_cast<double>(setup.baselineGrade["copper_violations"].size());
  state.counters["vias"] = static_cast<double>(report["vias"].size());
  state.counters["length_ratio"] = setup.humanLength > 0 ? newLength / setup.humanLength : 0.0;
  state.counters["ripup_passes"] = numberOr(report, "ripup_passes_used", 0);
  state.counters["drc_violations"] = numberOr(report, "drc_violations", 0);
  state.counters["unrouted_nets"] = numberOr(report, "unrouted_nets", 0);
  state.counters["grid_mm"] = numberOr(report, "grid_mm", 0);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["cpu_s"] = cpu;
}

void RouteSettings(benchmark::internal::Benchmark* b) {
  for (int board = 0; board < static_cast<int>(std::size(kLadder)); ++board) {
    for (int grid = 0; grid < 3; ++grid) {
      for (int passes : {1, 5, 25, 50}) b->Args({board, grid, passes});
    }
  }
}

BENCHMARK(Route)->Apply(RouteSettings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
