// The design audits on synthetic inputs: grid-indexed pair searches against
// the all-pairs reference. Reports are identical (tests check that); these
// figures show the cost as boards and sheets grow.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "solvers/audits/erc_audit.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

// A grid of two-pin parts joined in rows by wires; pins = 2 x parts.
json ercSheet(int pins) {
  json comps = json::array(), wires = json::array();
  const int parts = pins / 2;
  const int side = static_cast<int>(std::ceil(std::sqrt(parts)));
  for (int i = 0; i < parts; ++i) {
    const double x = (i % side) * 30.0, y = (i / side) * 30.0;
    comps.push_back({{"id", "c" + std::to_string(i)},
                     {"reference", "R" + std::to_string(i)},
                     {"footprint", "f"},
                     {"unique_id", "u" + std::to_string(i)},
                     {"x", x + 5},
                     {"y", y},
                     {"pins", {{{"number", "1"}, {"x", x}, {"y", y}}, {{"number", "2"}, {"x", x + 10}, {"y", y}}}}});
    wires.push_back({{"line", {x + 10, y, x + 30, y}}});
  }
  return {{"components", comps}, {"wires", wires}};
}

// Rows of pads joined by tracks; every eighth track is left out.
json pcbBoard(int tracks) {
  json pads = json::array(), trk = json::array();
  const int side = static_cast<int>(std::ceil(std::sqrt(tracks)));
  for (int i = 0; i < tracks; ++i) {
    const double x = (i % side) * 2.0, y = (i / side) * 2.0;
    const std::string net = "N" + std::to_string(i / 4);
    pads.push_back({{"ref", "R" + std::to_string(i)}, {"number", "1"}, {"net", net}, {"x", x}, {"y", y}});
    if (i % 8 != 7) trk.push_back({{"net", net}, {"x1", x}, {"y1", y}, {"x2", x + 2}, {"y2", y}, {"width", 0.2}});
  }
  return {{"units", "mm"}, {"pads", pads}, {"tracks", trk}};
}

// Unlucky inputs for a spatial index: n pads of one net at one spot (every
// box covers the whole board) and n identical diagonal wires. Every pair
// touches, so the pair comparison is the least any search can do; the index
// must grow no faster than it (time n^2, memory n).
json padsAtOneSpot(int n) {
  json pads = json::array();
  for (int i = 0; i < n; ++i) {
    pads.push_back({{"ref", "R" + std::to_string(i)},
                    {"number", "1"},
                    {"net", "N"},
                    {"x", 10},
                    {"y", 10},
                    {"size_x", 1.0},
                    {"size_y", 1.0}});
  }
  return {{"units", "mm"}, {"pads", pads}};
}

json diagonalWires(int n) {
  json wires = json::array();
  for (int i = 0; i < n; ++i) wires.push_back({{"line", {0, 0, 100, 100}}});
  return {{"components", json::array()}, {"wires", wires}};
}

void PadsAtOneSpot(benchmark::State& state) {
  const json board = padsAtOneSpot(static_cast<int>(state.range(0)));
  std::string summary;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary));
  }
  state.SetComplexityN(state.range(0));
}

void DiagonalWires(benchmark::State& state) {
  const json sheet = diagonalWires(static_cast<int>(state.range(0)));
  std::string summary;
  for (auto _ : state) {
    benchmark::DoNotOptimize(erc_detail::auditSchematicErcWith(sheet, AuditPairSearch::Indexed, summary));
  }
  state.SetComplexityN(state.range(0));
}

// Parts that all overlap: past the reply list's cap a pair costs its count,
// not a reply entry (3,000 parts, 4.5 million pairs, took 17.6 s of processor
// time when every pair built one, 0.56 s since).
void OverlappingParts(benchmark::State& state) {
  json comps = json::array();
  for (int i = 0; i < state.range(0); ++i) {
    comps.push_back({{"id", "p" + std::to_string(i)},
                     {"bbox", {{"min_x", 0}, {"min_y", 0}, {"max_x", 10}, {"max_y", 10}}},
                     {"pins", {{{"x", 5}, {"y", 5}}}}});
  }
  const json sheet = {{"components", comps}};
  std::string summary;
  for (auto _ : state) {
    benchmark::DoNotOptimize(erc_detail::auditSchematicErcWith(sheet, AuditPairSearch::Indexed, summary));
  }
}
BENCHMARK(PadsAtOneSpot)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(OverlappingParts)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(DiagonalWires)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// n identical tracks of one net on one layer, through the tool's own entry
// (its work budget in place, no device): every track end touches all the
// others, and the dangling-end check needs only one of them. Counter "ok" is 1
// when the call completed, 0 when its work budget ended it. 20,000 tracks
// took 30 s and 40,000 took 133 s while every end listed all the others.
void CoincidentTracks(benchmark::State& state) {
  static const AcceleratorState host = [] {
    AcceleratorState s;
    AcceleratorStatus status = s.status;
    status.gpu_available = false;
    s.installStatus(status);
    return s;
  }();
  json trk = json::array();
  for (int i = 0; i < state.range(0); ++i) {
    trk.push_back({{"net", "N"}, {"layer", "TopLayer"}, {"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}, {"width", 0.2}});
  }
  const json board = {{"units", "mm"}, {"tracks", trk}};
  bool ok = false;
  std::string message;
  for (auto _ : state) benchmark::DoNotOptimize(auditPcbConnectivity(host, board, ok, message));
  state.counters["ok"] = ok ? 1 : 0;
  state.SetLabel(message.substr(0, 60));
}
BENCHMARK(CoincidentTracks)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

void ErcAudit(benchmark::State& state, AuditPairSearch search) {
  const json sheet = ercSheet(static_cast<int>(state.range(0)));
  std::string summary;
  for (auto _ : state) benchmark::DoNotOptimize(erc_detail::auditSchematicErcWith(sheet, search, summary));
}

void PcbAudit(benchmark::State& state, AuditPairSearch search) {
  const json board = pcbBoard(static_cast<int>(state.range(0)));
  std::string summary;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcb_audit_detail::auditPcbConnectivityWith(board, search, summary));
  }
}

BENCHMARK_CAPTURE(ErcAudit, indexed, AuditPairSearch::Indexed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ErcAudit, reference, AuditPairSearch::Reference)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PcbAudit, indexed, AuditPairSearch::Indexed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PcbAudit, reference, AuditPairSearch::Reference)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo
BENCHMARK_MAIN();
