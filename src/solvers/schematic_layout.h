#pragma once

// Schematic layout ("eda_calc_schematic_layout"): symbols go into columns by
// functional category (inputs left, outputs right), are ordered inside each
// column by the barycentre of their neighbours, stacked downwards, and every
// net with two or more known pins is drawn as orthogonal wire runs on the
// 1.27 mm grid, found by an A* search around the symbol bodies, plus one
// label. Pure computation on the calling thread.
//
// Drawn into KiCad, wires join only where run ends meet (a pin, a wire end,
// a bend). A net is therefore routed so that none of its run ends falls on a
// pin of another net or on a run end of a net routed before it; when only the
// L-shaped fallback remains and it does meet another net there, both names are
// listed in "merged_nets".

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

// Work bounds of one call. Beyond either the call answers
// "eda_calc_schematic_layout: request too large to lay out in one call".
struct LayoutLimits {
  // Symbol pairs of all nets (a net naming k symbols has k(k-1)/2).
  std::int64_t maxAdjacencyPairs = 10'000'000;
  // Entries taken from the open lists of all wire searches.
  std::int64_t maxSearchPops = 50'000'000;
  // Components and pins read from one request.
  std::int64_t maxComponents = 2000;
  std::int64_t maxPins = 100'000;
};

// Figures of one call, for measurements.
struct LayoutStats {
  std::int64_t searchPops = 0;
  std::int64_t fallbacks = 0;   // pin pairs drawn as the L-shaped fallback
  double manhattanBoundMm = 0;  // sum of the pin pairs' Manhattan distances
};

// Solver calling convention (see solver_dispatch.h).
json runSchematicLayout(const AcceleratorState& state, const json& args, bool& ok, std::string& message);
json runSchematicLayout(const AcceleratorState& state, const json& args, bool& ok, std::string& message,
                        const LayoutLimits& limits, LayoutStats* stats = nullptr);

// Grid index of a length in mm: v / 1.27 to the nearest integer, halves away
// from zero.
std::int64_t schematicGridIndex(double mm);

// The wire search's open list: a binary heap in an array ordered by f alone,
// smallest first. A push sifts the new entry up past parents with a greater
// f; a pop moves the hole from the root down to the child with the smaller f
// (the right one when both are equal) until the bottom, then sifts the former
// last entry up from there. These rules decide which of several equal-cost
// paths the search finds.
struct LayoutSearchEntry {
  std::int64_t f = 0;
  std::int64_t g = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  int direction = -1;  // 0 +x, 1 -x, 2 +y, 3 -y; -1 at the start
};

class LayoutSearchHeap {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Empties the list and keeps its storage for the next search.
  void clear() { entries_.clear(); }
  void push(const LayoutSearchEntry& entry);
  LayoutSearchEntry pop();  // precondition: not empty

 private:
  void siftUp(std::size_t hole, const LayoutSearchEntry& entry);
  std::vector<LayoutSearchEntry> entries_;
};

}  // namespace tesvo
