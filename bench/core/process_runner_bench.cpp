// The cost that running an external program (kicad-cli, FreeCAD) through
// runProcess adds: /bin/true run by runProcess against the same program
// started with posix_spawn and reaped with waitpid, nothing captured. The
// difference is the runner's overhead per run (pipes, process group, noticing
// the child's end).
//
//   process_runner_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "core/process_runner.h"

extern char** environ;

namespace {

constexpr const char* kTrue = "/bin/true";

void BM_RunProcessTrue(benchmark::State& state) {
  for (auto _ : state) {
    const tesvo::ProcessResult result = tesvo::runProcess(kTrue, {}, 5000, 1 << 20, "");
    if (!result.started || result.exitCode != 0) {
      state.SkipWithError("runProcess failed");
      return;
    }
  }
}
BENCHMARK(BM_RunProcessTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    char* const argv[] = {const_cast<char*>(kTrue), nullptr};
    if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
