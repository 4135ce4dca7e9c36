// ERC, DRC and the fabrication pack through the KiCad tool handler against the
// same kicad-cli command lines run directly (posix_spawn and waitpid, output
// to /dev/null), on copies of three KiCad demo projects of rising size.
//
//   build/bench/kicad_checks/kicad_checks_bench --benchmark_min_time=1x
//
// The difference per pair is the bridge's overhead: the process runner, the
// report read-back, and for the DRC and the fab pack the board inspection,
// the connectivity audit and the BOM/CPL files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process_runner.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"

// Passed to posix_spawn as the child's environment, so the variables scratch() sets reach the
// directly run kicad-cli too. main() prepares the demo copies first, then the server, then
// registers a direct and a bridge benchmark for each check and demo; both sides of a pair work on
// the same copied files.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Used by runDirect() and in the server's options, so both sides of a pair run the same program.
const char* const kKiCadCli = "/usr/bin/kicad-cli";

// The folder is looked up under KiCad's demos and keeps its name in the scratch folder; the stem
// serves for both the schematic and the board, and the label ends the benchmark's name.
struct Demo {
  const char* label;
  const char* folder;
  const char* stem;
};

// Boards of about 160 kB, 700 kB and 2.8 MB.
const Demo kDemos[] = {
    {"small_ecc83", "ecc83", "ecc83-pp"},
    {"medium_pic_programmer", "pic_programmer", "pic_programmer"},
    {"large_coldfire", "kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213"},
};

// The scratch folder with the demo copies; HOME points into it.
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tesvo-kicad-checks-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "home");
    // These must be set before the first kicad-cli starts, so that the runs neither depend on the
    // user's KiCad settings nor change them.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"})
      ::setenv(var, (d / "home").c_str(), 1);
    for (const Demo& demo : kDemos) {
      // Whole projects are copied because reports and fabrication files are written beside the
      // sources. A missing demo throws here, before anything is measured.
      fs::copy(fs::path("/usr/share/kicad/demos") / demo.folder, d / demo.folder, fs::copy_options::recursive);
    }
    // The path is built again instead of using dir: atexit takes a plain function, so nothing can
    // be captured, and dir, whose construction ends after this call, is already destroyed when the
    // handler runs. The error code keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("tesvo-kicad-checks-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

tesvo::EdaRpcServer& server() {
  static std::unique_ptr<tesvo::EdaRpcServer> instance = [] {
    // The server is not started here; the benchmarks hand it straight to handleKiCadTool(), so no
    // client connection is part of the measured time.
    tesvo::EdaServerOptions options;
    options.kicad_binary_path = kKiCadCli;
    return std::make_unique<tesvo::EdaRpcServer>(options);
  }();
  return *instance;
}

std::string demoPath(const Demo& demo, const char* extension) {
  return (scratch() / demo.folder / (std::string(demo.stem) + extension)).string();
}

// kicad-cli run directly: spawn, wait, output discarded.
int runDirect(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = kKiCadCli;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  // argv holds pointers into these strings, so the loop must go by reference, and copy must stay
  // unchanged until posix_spawn returns.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kKiCadCli, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit code and gives -1, the same as a failed spawn, so
  // callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void checkOk(benchmark::State& state, const tesvo::json& result) {
  // The object test comes first because value() throws on other JSON types. The message is cut to
  // 300 characters, as a full reply can be long.
  if (!result.is_object() || !result.value("ok", false)) state.SkipWithError(result.dump().substr(0, 300).c_str());
}

void BM_Erc_Bridge(benchmark::State& state, const Demo* demo) {
  const std::string sch = demoPath(*demo, ".kicad_sch");
  for (auto _ : state) checkOk(state, tesvo::handleKiCadTool(server(), "kicad_run_erc", {{"schematic_path", sch}}));
}

void BM_Erc_Direct(benchmark::State& state, const Demo* demo) {
  const std::string sch = demoPath(*demo, ".kicad_sch");
  for (auto _ : state) {
    // Removes the last iteration's report, so each run creates its file anew; a file that is not
    // there is no error for remove().
    fs::remove(sch + ".erc.json");
    if (runDirect({"sch", "erc", "--format", "json", "-o", sch + ".erc.json", sch}) != 0) state.SkipWithError("erc");
  }
}

void BM_Drc_Bridge(benchmark::State& state, const Demo* demo) {
  const std::string pcb = demoPath(*demo, ".kicad_pcb");
  for (auto _ : state) checkOk(state, tesvo::handleKiCadTool(server(), "kicad_run_drc", {{"pcb_path", pcb}}));
}

void BM_Drc_Direct(benchmark::State& state, const Demo* demo) {
  const std::string pcb = demoPath(*demo, ".kicad_pcb");
  for (auto _ : state) {
    fs::remove(pcb + ".drc.json");
    if (runDirect({"pcb", "drc", "--format", "json", "--schematic-parity", "-o", pcb + ".drc.json", pcb}) != 0) {
      state.SkipWithError("drc");
    }
  }
}

void BM_FabPack_Bridge(benchmark::State& state, const Demo* demo) {
  const std::string pcb = demoPath(*demo, ".kicad_pcb");
  for (auto _ : state) checkOk(state, tesvo::handleKiCadTool(server(), "kicad_export_fab_pack", {{"pcb_path", pcb}}));
}

void BM_FabPack_Direct(benchmark::State& state, const Demo* demo) {
  const std::string pcb = demoPath(*demo, ".kicad_pcb");
  const std::string out = (fs::path(pcb).parent_path() / "fab").string();
  for (auto _ : state) {
    fs::create_directories(out);
    // Three kicad-cli processes run one after another, and the first failure skips the rest.
    if (runDirect({"pcb", "export", "gerbers", "-o", out, pcb}) != 0 ||
        runDirect({"pcb", "export", "drill", "-o", out, pcb}) != 0 ||
        runDirect({"pcb", "export", "pos", "-o", out + "/cpl.csv", pcb}) != 0) {
      state.SkipWithError("fab");
    }
  }
}

// The process runner's own cost per run, apart from kicad-cli: a program that
// exits at once, through the runner and spawned directly.
void BM_Runner_True(benchmark::State& state) {
  for (auto _ : state) {
    if (tesvo::runProcess("/bin/true", {}, 60000, 4194304, std::string()).exitCode != 0) state.SkipWithError("true");
  }
}

void BM_Direct_True(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    // A writable array, since argv takes char* and a string literal is const.
    char exe[] = "/bin/true";
    char* argv[] = {exe, nullptr};
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
  }
}

void registerAll() {
  // Real time, because the work happens in child processes, whose CPU time is not counted for this
  // one.
  benchmark::RegisterBenchmark("Process_Direct/true", BM_Direct_True)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Process_Runner/true", BM_Runner_True)->Unit(benchmark::kMillisecond)->UseRealTime();
  using Fn = void (*)(benchmark::State&, const Demo*);
  const std::pair<const char*, Fn> kinds[] = {
      {"Erc_Direct", BM_Erc_Direct}, {"Erc_Bridge", BM_Erc_Bridge},         {"Drc_Direct", BM_Drc_Direct},
      {"Drc_Bridge", BM_Drc_Bridge}, {"FabPack_Direct", BM_FabPack_Direct}, {"FabPack_Bridge", BM_FabPack_Bridge},
  };
  // By reference, since each benchmark keeps &demo until it runs, after this function has
  // returned; the pointer must lead to the static table, not to a loop copy.
  for (const Demo& demo : kDemos) {
    for (const auto& [name, fn] : kinds) {
      // Six kinds on three demos give 18 benchmarks, each run 3 times with 2 iterations. The fixed
      // count means that --benchmark_min_time affects just the two Process_ benchmarks.
      benchmark::RegisterBenchmark((std::string(name) + "/" + demo.label).c_str(), fn, &demo)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Called first so that the environment is set before the server exists, and so that copying the
  // demos is not charged to the first benchmark.
  scratch();
  server();
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
