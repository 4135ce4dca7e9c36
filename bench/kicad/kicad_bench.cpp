// Parse-and-read throughput and peak memory on the largest board KiCad ships
// with its demos, side by side with kicad-cli loading the same board (its
// position export). Run each benchmark in its own process for clean peak
// memory figures:
//   kicad_bench --benchmark_filter=ParseAndReadLargestBoard
//   kicad_bench --benchmark_filter=KicadCliExportPos
//   kicad_bench --benchmark_filter=ReadLargestBoardFile
//   kicad_bench --benchmark_filter=EditLargestBoard
//   kicad_bench --benchmark_filter=EditLargestBoardAddingTracks
//   kicad_bench --benchmark_filter=InspectLargestBoard
//   kicad_bench --benchmark_filter=EditLargestSheet
// The first iteration of each is a fresh process's (heap growth included);
// peak memory is that of the whole process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

fs::path largestDemoFile(const char* extension) {
  fs::path best;
  std::uintmax_t bestSize = 0;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/usr/share/kicad/demos", ec)) {
    if (!dir.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
      if (f.path().extension() != extension || !f.is_regular_file()) continue;
      if (f.file_size() > bestSize) {
        bestSize = f.file_size();
        best = f.path();
      }
    }
  }
  return best;
}

fs::path largestDemoBoard() { return largestDemoFile(".kicad_pcb"); }

// CPU time of the whole process so far, in milliseconds: the fair measure on
// a machine that others load too.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double peakRssMb(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A board's records, as the board tools read them.
struct BoardRecords {
  tesvo::NetNameTable netNames;
  tesvo::NetCodeTable netCodes;
  std::vector<tesvo::BoardEdgeLine> edges;
  double width = 0, height = 0;
  std::vector<tesvo::KiCadFootprint> footprints;
  std::vector<tesvo::KiCadTrack> tracks;
  std::vector<tesvo::KiCadVia> vias;
  std::vector<tesvo::KiCadZone> zones;
  std::vector<tesvo::KiCadMountingHole> holes;
};

BoardRecords readBoardRecords(const tesvo::SexpTree& root) {
  BoardRecords r;
  tesvo::readKicadPcb(root, r.netNames, r.netCodes, r.edges, r.width, r.height, r.footprints, r.tracks, r.vias, r.zones,
                      r.holes);
  return r;
}

void ParseAndReadLargestBoard(benchmark::State& state) {
  const fs::path board = largestDemoBoard();
  std::string text, error;
  if (board.empty() || !tesvo::readKicadTextFile(board, text, error)) {
    state.SkipWithError(("no demo board: " + error).c_str());
    return;
  }
  std::size_t footprints = 0;
  for (auto _ : state) {
    // The tree takes its text over, as the readers hand over the file's text.
    state.PauseTiming();
    std::string input = text;
    state.ResumeTiming();
    tesvo::SexpTree root;
    if (!tesvo::parseSexp(std::move(input), root, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const BoardRecords records = readBoardRecords(root);
    footprints = records.footprints.size();
    benchmark::DoNotOptimize(records.tracks.data());
  }
  const double fileMb = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["file_MB"] = fileMb;
  state.counters["footprints"] = static_cast<double>(footprints);
  // Peak of the whole process: the file text, the copy one tree took over,
  // the tree and its records.
  state.counters["peak_rss_MB"] = peakRssMb(RUSAGE_SELF);
  state.counters["peak_over_file"] = peakRssMb(RUSAGE_SELF) * 1048576.0 / static_cast<double>(text.size());
  state.SetLabel(board.filename().string());
}
BENCHMARK(ParseAndReadLargestBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The raw read of the file text, the base the parse is measured against.
void ReadLargestBoardFile(benchmark::State& state) {
  const fs::path board = largestDemoBoard();
  std::string text, error;
  for (auto _ : state) {
    if (board.empty() || !tesvo::readKicadTextFile(board, text, error)) {
      state.SkipWithError(("no demo board: " + error).c_str());
      return;
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_rss_MB"] = peakRssMb(RUSAGE_SELF);
}
BENCHMARK(ReadLargestBoardFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One board edit tool call that adds a track to a copy of the board: read,
// edit, write back everything else unchanged, answer the inspection.
void EditLargestBoard(benchmark::State& state) {
  const fs::path board = largestDemoBoard();
  const fs::path copy = fs::temp_directory_path() / ("tesvo-bench-" + std::to_string(::getpid()) + ".kicad_pcb");
  std::error_code ec;
  double firstCallPeak = 0;
  double firstCallCpu = 0;
  double firstReplyMs = 0;  // the call and its answer's JSON line
  std::size_t replyBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (firstCallPeak == 0 && fs::exists(copy, ec)) firstCallPeak = peakRssMb(RUSAGE_SELF);
    fs::copy_file(board, copy, fs::copy_options::overwrite_existing, ec);
    fs::remove(copy.string() + ".bak", ec);
    state.ResumeTiming();
    const double cpuBefore = processCpuMs();
    nlohmann::json r = tesvo::KiCadSchematicEditor::applyPcbEdits(
        {{"pcb_path", copy.string()}, {"tracks", {{{"x1", 0}, {"y1", 0}, {"x2", 5}, {"y2", 0}}}}});
    if (!r.value("ok", false)) {
      state.SkipWithError("edit failed");
      break;
    }
    if (firstCallCpu == 0) firstCallCpu = processCpuMs() - cpuBefore;
    // What the server sends back: the answer as one JSON line.
    replyBytes = r.dump().size();
    if (firstReplyMs == 0) firstReplyMs = processCpuMs() - cpuBefore;
  }
  fs::remove(copy, ec);
  fs::remove(copy.string() + ".bak", ec);
  if (firstCallPeak == 0) firstCallPeak = peakRssMb(RUSAGE_SELF);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(board, ec)) / 1e6;
  state.counters["peak_rss_MB"] = peakRssMb(RUSAGE_SELF);
  // The first call is a fresh process's, as a new user's first edit.
  state.counters["first_call_peak_rss_MB"] = firstCallPeak;
  state.counters["first_call_peak_over_file"] =
      firstCallPeak * 1048576.0 / static_cast<double>(fs::file_size(board, ec));
  state.counters["first_call_cpu_ms"] = firstCallCpu;
  state.counters["first_call_with_reply_cpu_ms"] = firstReplyMs;
  state.counters["reply_MB"] = static_cast<double>(replyBytes) / 1e6;
}
BENCHMARK(EditLargestBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One schematic edit tool call that adds a label to a copy of the largest
// demo sheet (KiCad's, edited in place): read, edit, write, answer the
// inspection; and the answer as the server sends it.
void EditLargestSheet(benchmark::State& state) {
  const fs::path sheet = largestDemoFile(".kicad_sch");
  const fs::path copy = fs::temp_directory_path() / ("tesvo-bench-" + std::to_string(::getpid()) + ".kicad_sch");
  std::error_code ec;
  double cpu = 0;
  double withReply = 0;  // the call and its answer's JSON line
  std::size_t replyBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(sheet, copy, fs::copy_options::overwrite_existing, ec);
    fs::remove(copy.string() + ".bak", ec);
    state.ResumeTiming();
    const double cpuBefore = processCpuMs();
    nlohmann::json r = tesvo::KiCadSchematicEditor::applySchematicEdits(
        {{"schematic_path", copy.string()}, {"labels", {{{"name", "BENCH"}, {"x", 25.4}, {"y", 25.4}}}}});
    if (!r.value("ok", false)) {
      state.SkipWithError("edit failed");
      break;
    }
    cpu = processCpuMs() - cpuBefore;
    replyBytes = r.dump().size();
    withReply = processCpuMs() - cpuBefore;
  }
  fs::remove(copy, ec);
  fs::remove(copy.string() + ".bak", ec);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(sheet, ec)) / 1e6;
  state.counters["last_call_cpu_ms"] = cpu;
  state.counters["last_call_with_reply_cpu_ms"] = withReply;
  state.counters["reply_MB"] = static_cast<double>(replyBytes) / 1e6;
}
BENCHMARK(EditLargestSheet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One board edit tool call that adds k tracks, each a copy of one of the
// board's own (on its net, so that the edit is accepted), as a router's
// answer is written back: the check that no new track touches another net's
// copper runs for each of them. The time should grow with k about linearly.
void EditLargestBoardAddingTracks(benchmark::State& state) {
  const fs::path board = largestDemoBoard();
  std::string text, error;
  tesvo::SexpTree root;
  if (board.empty() || !tesvo::readKicadTextFile(board, text, error) ||
      !tesvo::parseSexp(std::move(text), root, error)) {
    state.SkipWithError(("no demo board: " + error).c_str());
    return;
  }
  std::vector<tesvo::KiCadTrack> tracks = readBoardRecords(root).tracks;
  std::erase_if(tracks, [](const tesvo::KiCadTrack& t) { return t.arc || t.netName.empty(); });
  if (tracks.empty()) {
    state.SkipWithError("the board has no netted straight tracks");
    return;
  }
  const auto k = static_cast<std::size_t>(state.range(0));
  nlohmann::json added = nlohmann::json::array();
  for (std::size_t i = 0; i < k; ++i) {
    const tesvo::KiCadTrack& t = tracks[i % tracks.size()];
    added.push_back({{"x1", t.x1},
                     {"y1", t.y1},
                     {"x2", t.x2},
                     {"y2", t.y2},
                     {"width", t.width},
                     {"layer", t.layer},
                     {"net", t.netName}});
  }
  const fs::path copy = fs::temp_directory_path() / ("tesvo-bench-" + std::to_string(::getpid()) + ".kicad_pcb");
  std::error_code ec;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(board, copy, fs::copy_options::overwrite_existing, ec);
    fs::remove(copy.string() + ".bak", ec);
    state.ResumeTiming();
    nlohmann::json r = tesvo::KiCadSchematicEditor::applyPcbEdits({{"pcb_path", copy.string()}, {"tracks", added}});
    if (!r.value("ok", false)) {
      state.SkipWithError(("edit failed: " + r.dump().substr(0, 300)).c_str());
      break;
    }
  }
  fs::remove(copy, ec);
  fs::remove(copy.string() + ".bak", ec);
  state.counters["board_tracks"] = static_cast<double>(tracks.size());
}
BENCHMARK(EditLargestBoardAddingTracks)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond)->Iterations(2);

// kicad_inspect_project of the board file alone: read, parse, records, the
// answer.
void InspectLargestBoard(benchmark::State& state) {
  const fs::path board = largestDemoBoard();
  std::error_code ec;
  double cpu = 0;
  double withReply = 0;  // the call and its answer's JSON line
  std::size_t replyBytes = 0;
  for (auto _ : state) {
    const double cpuBefore = processCpuMs();
    nlohmann::json r = tesvo::inspectProject({{"file_path", board.string()}});
    if (!r.value("ok", false)) {
      state.SkipWithError("inspection failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    cpu = processCpuMs() - cpuBefore;
    replyBytes = r.dump().size();
    withReply = processCpuMs() - cpuBefore;
  }
  state.counters["first_call_cpu_ms"] = cpu;
  state.counters["first_call_with_reply_cpu_ms"] = withReply;
  state.counters["reply_MB"] = static_cast<double>(replyBytes) / 1e6;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(board, ec)) / 1e6;
  state.counters["peak_rss_MB"] = peakRssMb(RUSAGE_SELF);
  state.counters["peak_over_file"] = peakRssMb(RUSAGE_SELF) * 1048576.0 / static_cast<double>(fs::file_size(board, ec));
}
BENCHMARK(InspectLargestBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void KicadCliExportPos(benchmark::State& state) {
  const fs::path board = largestDemoBoard();
  const fs::path out = fs::temp_directory_path() / ("tesvo-bench-" + std::to_string(::getpid()) + ".pos");
  for (auto _ : state) {
    tesvo::platform::ChildProcess child;
    if (child.spawn("/usr/bin/kicad-cli", {"pcb", "export", "pos", "-o", out.string(), board.string()}, "") !=
        tesvo::platform::SpawnStatus::Ok) {
      state.SkipWithError("kicad-cli did not start");
      return;
    }
    while (!child.outputClosed()) child.pumpOutput(1000, 65536, [](auto, const char*, std::size_t) {});
    if (child.reap() != 0) {
      state.SkipWithError("kicad-cli failed");
      return;
    }
  }
  std::error_code ec;
  fs::remove(out, ec);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(board, ec)) / 1e6;
  state.counters["child_peak_rss_MB"] = peakRssMb(RUSAGE_CHILDREN);
  state.SetLabel(board.filename().string());
}
BENCHMARK(KicadCliExportPos)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
