// Building and writing the shipped EasyEDA Pro extension archive (.eext), as
// --export-eext and the automatic deployment do. Goal: under 50 ms for build
// and write together. The archive's size follows the carried index.js; the
// CRC-32 pass over 1 MiB (a script of half a megabyte stored twice) shows
// what a full-size script adds.
//
//   eext_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugins/companion_plugins.h"

namespace {

const std::string kToken(64, 'a');

std::filesystem::path scratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tesvo-eext-bench-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

void BM_BuildEextArchive(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = tesvo::buildEextArchive(kToken, 3893);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["archive_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildEextArchive)->Unit(benchmark::kMillisecond);

// A first export: build, then write a new file (flushed to disk, renamed in).
void BM_ExportEextNewFile(benchmark::State& state) {
  const std::filesystem::path dir = scratchFolder();
  const std::string path = (dir / "tesvo-easyeda-bridge.eext").string();
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    if (!tesvo::exportEextPackage(path, kToken, 3893, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExportEextNewFile)->Unit(benchmark::kMillisecond);

// Every later start: the file already holds the archive and is left alone.
void BM_ExportEextUnchanged(benchmark::State& state) {
  const std::filesystem::path dir = scratchFolder();
  const std::string path = (dir / "tesvo-easyeda-bridge.eext").string();
  std::string error;
  tesvo::exportEextPackage(path, kToken, 3893, error);
  for (auto _ : state) {
    if (!tesvo::exportEextPackage(path, kToken, 3893, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExportEextUnchanged)->Unit(benchmark::kMillisecond);

void BM_Crc32OneMebibyte(benchmark::State& state) {
  const std::string data(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(tesvo::crc32(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Crc32OneMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
