// Conversion of a generated 10 MB shape-string board beside nlohmann-json's
// parse of the same text, and the peak memory of a whole file conversion
// (read, parse, convert, text) in a fresh child process:
//   easyeda_converter_bench
// Counters: "input_mb"; for ConvertFileMemory "peak_mb" (growth of the
// resident set of a fresh process converting the file) and "peak_per_input"
// (that growth over the input size). Run with --benchmark_min_time=8 or more:
// the first pass over fresh memory is slow on some virtual machines.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "common/json_util.h"

namespace {

namespace fs = std::filesystem;
using tesvo::json;

// A board of components with pads, tracks and vias, about `bytes` of JSON.
const std::string& boardText() {
  static const std::string text = [] {
    constexpr std::size_t kBytes = 10u * 1024 * 1024;
    std::mt19937 rng(7);
    auto coord = [&] { return std::to_string(std::uniform_int_distribution<int>(0, 4000)(rng)); };
    auto net = [&] { return "N" + std::to_string(std::uniform_int_distribution<int>(1, 2000)(rng)); };
    std::string out = "{\"head\": {\"docType\": \"3\"}, \"shape\": [\"TRACK~1~10~~0 0 4000 0 4000 3000 0 3000 0 0\"";
    for (int i = 0; out.size() < kBytes; ++i) {
      out += ",\"";
      switch (i % 3) {
        case 0: {
          out += "LIB~" + coord() + "~" + coord() + "~package`SOIC-8`Reference`U" + std::to_string(i) + "~" +
                 std::to_string(i % 360);
          for (int p = 1; p <= 8; ++p)
            out += "#@$PAD~RECT~" + coord() + "~" + coord() + "~6~6~1~" + net() + "~" + std::to_string(p) + "~0~g" +
                   std::to_string(p);
          break;
        }
        case 1:
          out += "TRACK~1~" + std::to_string(1 + i % 2) + "~" + net() + "~" + coord() + " " + coord() + " " + coord() +
                 " " + coord() + " " + coord() + " " + coord() + "~gge" + std::to_string(i);
          break;
        default:
          out += "VIA~" + coord() + "~" + coord() + "~2.4~" + net() + "~0.6~gge" + std::to_string(i);
          break;
      }
      out += "\"";
    }
    out += "]}";
    return out;
  }();
  return text;
}

void ParseJson(benchmark::State& state) {
  const std::string& text = boardText();
  for (auto _ : state) {
    auto doc = tesvo::parseJson(text);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["input_mb"] = static_cast<double>(text.size()) / (1024 * 1024);
}
BENCHMARK(ParseJson)->Unit(benchmark::kMillisecond);

void ConvertParsedDocument(benchmark::State& state) {
  const json doc = *tesvo::parseJson(boardText());
  for (auto _ : state) {
    tesvo::EasyEdaConversion c = tesvo::convertEasyEdaJson(doc, "auto", "");
    benchmark::DoNotOptimize(c.sexp.data());
  }
  state.counters["input_mb"] = static_cast<double>(boardText().size()) / (1024 * 1024);
}
BENCHMARK(ConvertParsedDocument)->Unit(benchmark::kMillisecond);

// The two halves of the conversion on their own.
void ReadDocument(benchmark::State& state) {
  const json doc = *tesvo::parseJson(boardText());
  for (auto _ : state) {
    tesvo::EasyEdaConversion c;
    tesvo::readEasyEdaDocument(doc, "auto", c);
    benchmark::DoNotOptimize(c.components.data());
  }
}
BENCHMARK(ReadDocument)->Unit(benchmark::kMillisecond);

void WriteBoard(benchmark::State& state) {
  tesvo::EasyEdaConversion model;
  tesvo::readEasyEdaDocument(*tesvo::parseJson(boardText()), "auto", model);
  for (auto _ : state) {
    model.sexp.clear();
    model.sexp.shrink_to_fit();
    tesvo::writeEasyEdaConversion(model);
    benchmark::DoNotOptimize(model.sexp.data());
  }
  state.counters["output_mb"] = static_cast<double>(model.sexp.size()) / (1024 * 1024);
}
BENCHMARK(WriteBoard)->Unit(benchmark::kMillisecond);

void ConvertFile(benchmark::State& state) {
  const fs::path input = fs::temp_directory_path() / ("tesvo-easyeda-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(input, std::ios::binary) << boardText();
  for (auto _ : state) {
    tesvo::EasyEdaConversion c = tesvo::convertEasyEdaFile(input.string(), "", "auto");
    if (!c.ok) state.SkipWithError(c.error.c_str());
    benchmark::DoNotOptimize(c.sexp.data());
  }
  fs::remove(input);
}
BENCHMARK(ConvertFile)->Unit(benchmark::kMillisecond);

long residentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The whole file conversion in a fresh process (this program started again
// with --convert-file): its peak resident set less the one it started with.
void ConvertFileMemory(benchmark::State& state) {
  const fs::path input = fs::temp_directory_path() / ("tesvo-easyeda-bench-m" + std::to_string(::getpid()) + ".json");
  std::ofstream(input, std::ios::binary) << boardText();
  const double inputMb = static_cast<double>(boardText().size()) / (1024 * 1024);
  double peakMb = 0;
  for (auto _ : state) {
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --convert-file=" + input.string();
    long growthKb = -1;
    if (FILE* child = ::popen(command.c_str(), "r")) {
      if (std::fscanf(child, "%ld", &growthKb) != 1) growthKb = -1;
      ::pclose(child);
    }
    if (growthKb < 0) state.SkipWithError("conversion failed");
    peakMb = static_cast<double>(growthKb) / 1024;
  }
  fs::remove(input);
  state.counters["input_mb"] = inputMb;
  state.counters["peak_mb"] = peakMb;
  state.counters["peak_per_input"] = peakMb / inputMb;
}
BENCHMARK(ConvertFileMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int convertFileChild(const char* path) {
  const long before = residentKb();
  tesvo::EasyEdaConversion c = tesvo::convertEasyEdaFile(path, "", "auto");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", c.ok ? usage.ru_maxrss - before : -1L);
  return c.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kChild = "--convert-file=";
  if (argc == 2 && std::string_view(argv[1]).substr(0, kChild.size()) == kChild)
    return convertFileChild(argv[1] + kChild.size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
