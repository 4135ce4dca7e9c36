// Project inspection on the largest KiCad demo project (vme-wren: 37 sheets,
// a ~70 MB board) beside kicad-cli reading the same project (schematic
// netlist export plus board position export), the schematic hierarchy alone
// beside kicad-cli's netlist export, one sheet file opened 48 times (1,500
// symbols each) beside kicad-cli's netlist of it, and the library search
// over the whole installed KiCad library.
//
// Wall time is the benchmark's own measure; peak memory comes from a fresh
// process per job, measured by /usr/bin/time, so every figure is the peak of
// that one job alone. Run by hand:
//   build/bench/kicad_inspection/kicad_inspection_bench --benchmark_min_time=1x
// Figures measured so far, before and after changes: RESULTS.md beside this file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/kicad/library_search.h"
#include "bridge/kicad/project_inspection.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kProject = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pro";
const fs::path kSchematic = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch";
const fs::path kBoard = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";

// A scratch folder for kicad-cli's output and configuration.
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tesvo-inspect-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "home");
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"})
      ::setenv(var, (d / "home").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("tesvo-inspect-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// Runs a program to its end with its output discarded; true when it exited
// with 0. Its peak resident memory in MB goes to peakMb. The peak is taken by
// /usr/bin/time, whose own child starts from a small process: a child
// spawned straight from this large process would be charged this process's
// memory as well.
bool runMeasured(const std::vector<std::string>& command, double& peakMb) {
  const fs::path report = scratch() / "peak.txt";
  std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  peakMb = -1;
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  if (FILE* f = std::fopen(report.c_str(), "r")) {
    long kb = -1;
    if (std::fscanf(f, "%ld", &kb) == 1) peakMb = static_cast<double>(kb) / 1024.0;
    std::fclose(f);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Peak memory in MB of this program run again for one job alone (see main).
double jobPeakMb(const std::string& job) {
  double peak = -1;
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  return runMeasured({self, "--job=" + job}, peak) ? peak : -1;
}

void BM_InspectVmeWren(benchmark::State& state) {
  if (!fs::exists(kProject)) {
    state.SkipWithError("vme-wren demo not installed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    json r = tesvo::inspectProject({{"project_path", kProject.string()}});
    if (r.value("ok", false) != true) state.SkipWithError("inspection failed");
    bytes = r.dump().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MB"] = jobPeakMb("inspect");
}

// The schematic side alone: vme-wren's 37 sheet files copied to a folder of
// their own, so no board is read; beside it kicad-cli's netlist export of
// the same hierarchy.
fs::path schematicsOnly() {
  const fs::path dir = scratch() / "sheets";
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(kSchematic.parent_path()))
      if (entry.path().extension() == ".kicad_sch") fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  return dir / kSchematic.filename();
}

void BM_InspectVmeWrenSchematics(benchmark::State& state) {
  if (!fs::exists(kSchematic)) {
    state.SkipWithError("vme-wren demo not installed");
    return;
  }
  const fs::path root = schematicsOnly();
  std::size_t nets = 0;
  std::size_t components = 0;
  for (auto _ : state) {
    json r = tesvo::inspectProject({{"schematic_path", root.string()}});
    if (r.value("ok", false) != true) state.SkipWithError("inspection failed");
    nets = r["nets"].size();
    components = r["components"].size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["nets"] = static_cast<double>(nets);
  state.counters["components"] = static_cast<double>(components);
  state.counters["peak_MB"] = jobPeakMb("inspect-sch");
}

void BM_KicadCliNetlist(benchmark::State& state) {
  const std::string cli = "/usr/bin/kicad-cli";
  if (!fs::exists(cli) || !fs::exists(kSchematic)) {
    state.SkipWithError("kicad-cli or vme-wren not installed");
    return;
  }
  const fs::path root = schematicsOnly();
  double peak = 0;
  for (auto _ : state) {
    if (!runMeasured({cli, "sch", "export", "netlist", "--format", "kicadsexpr", "-o",
                      (scratch() / "sheets.net").string(), root.string()},
                     peak))
      state.SkipWithError("kicad-cli failed");
  }
  state.counters["peak_MB"] = peak;
}

void BM_KicadCliNetlistAndPos(benchmark::State& state) {
  const std::string cli = "/usr/bin/kicad-cli";
  if (!fs::exists(cli) || !fs::exists(kBoard)) {
    state.SkipWithError("kicad-cli or vme-wren not installed");
    return;
  }
  const fs::path out = scratch();
  double netlistPeak = 0;
  double posPeak = 0;
  for (auto _ : state) {
    bool ok1 = runMeasured({cli, "sch", "export", "netlist", "-o", (out / "vme.net").string(), kSchematic.string()},
                           netlistPeak);
    bool ok2 = runMeasured({cli, "pcb", "export", "pos", "-o", (out / "vme.pos").string(), kBoard.string()}, posPeak);
    if (!ok1 || !ok2) state.SkipWithError("kicad-cli failed");
  }
  state.counters["netlist_peak_MB"] = netlistPeak;
  state.counters["pos_peak_MB"] = posPeak;
}

// A project of one sheet file opened by 48 sheet symbols of the root: the
// sheet holds 1,500 resistors in a chain (each pin on a label, the chain
// broken every 25 resistors: 4,500 items, 216,000 in all instances) and every resistor has its reference on each
// of the 48 instances, as KiCad keeps them. Written once per run.
constexpr int kRepeatedInstances = 48;
constexpr int kRepeatedSymbols = 1500;

fs::path repeatedSheetProject() {
  const fs::path dir = scratch() / "repeated";
  const fs::path root = dir / "repeated.kicad_sch";
  if (fs::exists(root)) return root;
  fs::create_directories(dir);
  int counter = 0;
  auto uuid = [&counter] {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++counter);
    return std::string(buf);
  };
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return std::string(buf);
  };
  const std::string head = "(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\")";
  const std::string library = R"(
  (lib_symbols
    (symbol "Device:R" (in_bom yes) (on_board yes)
      (property "Reference" "R" (at 0 0 0)) (property "Value" "R" (at 0 0 0))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
        (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2")))))
)";
  const std::string rootUuid = uuid();
  std::vector<std::string> sheetUuids;
  std::string rootText = head + " (uuid \"" + rootUuid + "\") (paper \"A4\")\n" + library;
  for (int s = 0; s < kRepeatedInstances; ++s) {
    sheetUuids.push_back(uuid());
    rootText += "  (sheet (at " + num(20 + (s % 8) * 30) + " " + num(20 + (s / 8) * 30) + ") (size 20 20) (uuid \"" +
                sheetUuids.back() + "\")\n    (property \"Sheetname\" \"part" + std::to_string(s) +
                "\" (at 0 0 0)) (property \"Sheetfile\" \"part.kicad_sch\" (at 0 0 0)))\n";
  }
  rootText += "  (sheet_instances (path \"/\" (page \"1\")))\n)\n";
  std::string sheetText = head + " (uuid \"" + uuid() + "\") (paper \"A0\")\n" + library;
  for (int i = 0; i < kRepeatedSymbols; ++i) {
    const double x = 10.16 + (i % 50) * 10.16;
    const double y = 10.16 + (i / 50) * 20.32;
    sheetText += "  (symbol (lib_id \"Device:R\") (at " + num(x) + " " + num(y) +
                 " 0) (unit 1) (in_bom yes) (on_board yes) (uuid \"" + uuid() +
                 "\")\n    (property \"Reference\" \"R?\" (at 0 0 0)) (property \"Value\" \"" +
                 std::to_string(1 + i % 97) + "k\" (at 0 0 0))\n    (pin \"1\" (uuid \"" + uuid() +
                 "\")) (pin \"2\" (uuid \"" + uuid() + "\"))\n    (instances (project \"repeated\"";
    for (int s = 0; s < kRepeatedInstances; ++s)
      sheetText += "\n      (path \"/" + rootUuid + "/" + sheetUuids[static_cast<std::size_t>(s)] +
                   "\" (reference \"R" + std::to_string((s + 1) * 10000 + i + 1) + "\") (unit 1))";
    sheetText += ")))\n";
    // Pin 1 on the label of this link of the chain, pin 2 on the next one's,
    // and the chain begins again every 25 resistors.
    const std::string here = "N" + std::to_string(i);
    const std::string next = (i + 1) % 25 == 0 ? "E" + std::to_string(i) : "N" + std::to_string(i + 1);
    sheetText += "  (label \"" + here + "\" (at " + num(x) + " " + num(y - 3.81) + " 0) (uuid \"" + uuid() + "\"))\n";
    sheetText += "  (label \"" + next + "\" (at " + num(x) + " " + num(y + 3.81) + " 0) (uuid \"" + uuid() + "\"))\n";
  }
  sheetText += ")\n";
  std::ofstream(dir / "part.kicad_sch") << sheetText;
  std::ofstream(root) << rootText;
  return root;
}

void BM_InspectRepeatedSheet(benchmark::State& state) {
  const fs::path root = repeatedSheetProject();
  std::size_t nets = 0;
  std::size_t components = 0;
  for (auto _ : state) {
    json r = tesvo::inspectProject({{"schematic_path", root.string()}});
    if (r.value("ok", false) != true) state.SkipWithError(("inspection failed: " + r.dump().substr(0, 200)).c_str());
    nets = r["nets"].size();
    components = r["components"].size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["nets"] = static_cast<double>(nets);
  state.counters["components"] = static_cast<double>(components);
  state.counters["peak_MB"] = jobPeakMb("inspect-repeated");
}

void BM_KicadCliNetlistRepeatedSheet(benchmark::State& state) {
  const std::string cli = "/usr/bin/kicad-cli";
  if (!fs::exists(cli)) {
    state.SkipWithError("kicad-cli not installed");
    return;
  }
  const fs::path root = repeatedSheetProject();
  double peak = 0;
  for (auto _ : state) {
    if (!runMeasured({cli, "sch", "export", "netlist", "--format", "kicadsexpr", "-o",
                      (scratch() / "repeated.net").string(), root.string()},
                     peak))
      state.SkipWithError("kicad-cli failed");
  }
  state.counters["peak_MB"] = peak;
}

json fullLibrarySearch(const char* query) {
  return tesvo::searchLibrary({{"query", query},
                               {"symbol_lib_dir", "/usr/share/kicad/symbols"},
                               {"footprint_lib_dir", "/usr/share/kicad/footprints"}});
}

void BM_SearchFullLibrary(benchmark::State& state, const char* query) {
  if (!fs::exists("/usr/share/kicad/symbols")) {
    state.SkipWithError("KiCad libraries not installed");
    return;
  }
  json warm = fullLibrarySearch(query);  // page cache and allocator warm
  std::size_t symbols = 0;
  std::size_t footprints = 0;
  for (auto _ : state) {
    json r = fullLibrarySearch(query);
    symbols = r.value("symbols_total", std::size_t{0});
    footprints = r.value("footprints_total", std::size_t{0});
    benchmark::DoNotOptimize(r);
  }
  state.counters["symbols"] = static_cast<double>(symbols);
  state.counters["footprints"] = static_cast<double>(footprints);
  state.counters["peak_MB"] = jobPeakMb(std::string("search:") + query);
}

}  // namespace

BENCHMARK(BM_InspectVmeWren)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InspectVmeWrenSchematics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KicadCliNetlist)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_InspectRepeatedSheet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KicadCliNetlistRepeatedSheet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_KicadCliNetlistAndPos)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SearchFullLibrary, lm358, "lm358")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_SearchFullLibrary, empty_query, "")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// "--job=inspect" and "--job=search:<query>" run one job and end: the
// peak-memory runs of the benchmarks above.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]).rfind("--job=", 0) == 0) {
    const std::string job = std::string(argv[1]).substr(6);
    json r = job == "inspect"            ? tesvo::inspectProject({{"project_path", kProject.string()}})
             : job == "inspect-sch"      ? tesvo::inspectProject({{"schematic_path", schematicsOnly().string()}})
             : job == "inspect-repeated" ? tesvo::inspectProject({{"schematic_path", repeatedSheetProject().string()}})
                                         : fullLibrarySearch(job.substr(job.find(':') + 1).c_str());
    return r.value("ok", false) == true ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
