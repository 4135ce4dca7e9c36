#pragma once

// The grid path search: one net's terminal islands joined by A* stages grown
// from the main island, on the owner planes of the grid, priced by the
// congestion maps of the routing passes. The estimate is the octile distance
// to the nearest box of target islands plus one layer change when that box
// holds no target on the cell's layer; a stage first searches a window
// around its seeds and targets and, when that finds no way, the whole grid.
// A stage that runs long also searches backward from the targets and from
// then on expands only cells that may lie on a cheapest way: it finds the
// same way for less work.
// Costs are single-precision floats evaluated in a fixed order, and the open
// list pops in a total order, so equal requests give equal paths on every
// machine.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/large_pages.h"
#include "solvers/autoroute/route_model.h"

namespace tesvo {

// What the search reads of a grid cell, in four bytes: how many routed
// nets' clearance covers it, whether it had no owner when the maps were made,
// and how often its history cost (1.0 at first) was raised by 1.5. The maps
// are made once the grid's owners are final (the routing passes do not change
// them), so a free cell is told without reading its owner. Four bytes rather
// than a float beside the count: the search reads a record for every step it
// weighs, and on the largest boards the records do not fit in the caches.
struct CongestionCell {
  std::uint16_t usage = 0;
  std::uint16_t state = 0;  // bit 15: unowned; bits 0-14: raises of the history cost
  static constexpr std::uint16_t kUnowned = 0x8000;
  // Raises past this leave the history cost where it is (it then makes a
  // step into the cell cost some 49,000 times its length).
  static constexpr std::uint16_t kMostRaises = 0x7fff;
  // What a raise adds to the history cost (other steps: bench/autoroute/TUNING.md).
  static constexpr float kHistoryStep = 1.5f;
  // 1.0 plus 1.5 per raise: exact in a float, the same value as adding 1.5
  // that many times.
  float history() const { return 1.0f + kHistoryStep * static_cast<float>(state & kMostRaises); }
  bool unowned() const { return (state & kUnowned) != 0; }
  void raiseHistory() {
    if ((state & kMostRaises) != kMostRaises) ++state;
  }
};

// What the search reads of a via site, in one record: how many routed nets'
// clearance covers it, how many of their vias keep other vias off it, and
// its owner when the maps were made.
struct CongestionSite {
  std::uint16_t usage = 0;
  std::uint16_t block = 0;
  std::int32_t owner = 0;
};

// An array the search reads at random: a record per grid cell or via site,
// or the open list's entries. On the largest boards these are far larger
// than what the address-translation caches reach, so they take large pages
// where the system gives them (a tenth off the route's time on video).
template <typename T>
using CellArray = std::vector<T, platform::LargePageAllocator<T>>;

// Division of 32-bit numbers by a divisor fixed for a whole search (the
// layer count, the grid's width, the plane's size) as a multiplication,
// exact for every numerator: with M = ceil(2^64 / d), the quotient is the
// upper 64 bits of M * n (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019). The search splits every cell it takes into layer,
// column and row, and the division instruction takes several times as long.
class InvariantDivisor {
 public:
  explicit InvariantDivisor(std::uint32_t divisor)
      : divisor_(divisor), multiplier_(divisor > 1 ? ~std::uint64_t{0} / divisor + 1 : 0) {}
  std::uint32_t quotient(std::uint32_t n) const {
    if (divisor_ <= 1) return n;  // M would be 2^64 for 1 (and 0 divides nothing)
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint32_t>((static_cast<Wide>(multiplier_) * n) >> 64);
  }
  std::uint32_t remainder(std::uint32_t n) const { return n - quotient(n) * divisor_; }

 private:
  std::uint32_t divisor_;
  std::uint64_t multiplier_;
};

// Congestion state of one call, sized to the grid. Its cell records, and
// those of the search (route_search.cpp), lie in column order: the record of
// grid cell (l * ny + j) * nx + i at (j * nx + i) * layers + l, the cells of
// one grid point on every layer side by side. A layer change reads and
// writes the records of every layer at one point, a step in the plane those
// of its neighbours on one layer; in column order the first take one cache
// line instead of one per layer (4 to 5 % off the route's time on the larger
// demo boards, whose searches weigh a layer change at two thirds or more of
// the cells they expand).
struct CongestionMaps {
  CellArray<CongestionCell> cells;  // per grid cell, in column order
  CellArray<CongestionSite> sites;  // per via site (j * nx + i)
  CellArray<std::int32_t> owners;   // the grid's owners, in column order
  std::uint32_t layers = 1, planeSize = 1;
  InvariantDivisor byPlane{1};
  // Where grid cell `cell` lies in column order.
  std::uint32_t index(std::uint32_t cell) const {
    const std::uint32_t layer = byPlane.quotient(cell);
    return (cell - layer * planeSize) * layers + layer;
  }
  CongestionCell& at(std::uint32_t cell) { return cells[index(cell)]; }
  const CongestionCell& at(std::uint32_t cell) const { return cells[index(cell)]; }
};

CongestionMaps makeCongestionMaps(const RoutingGrid& grid);

struct OpenEntry {
  float f = 0;
  float g = 0;
  std::uint32_t cell = 0;
};

// Search record of a cell: its cost g and the step that gave it (a move
// 0-7, 8 plus the layer a layer change came from, or a seed), valid while
// the mark's upper 24 bits are the stage counter; the step is its low byte.
// Eight bytes, so that the records a search reads and writes most, its own
// and its neighbours', take as few cache lines as they can. The counter
// only rises between resets (see kLastStage), so a record set in this stage
// is one whose mark is at least the stage's first.
struct alignas(8) SearchCost {
  std::uint32_t mark = 0;
  float g = 0;
};

// The last stage counter before the marks are all cleared and it starts
// again at 1: the counter fills a mark's upper 24 bits.
inline constexpr std::int32_t kLastStage = (1 << 24) - 1;

// Seed or target mark of a cell: termCode, valid while termMark equals the
// stage counter; 0 or more a target anchor's index, below 0 the complement of
// a seed's index in seededCells.
struct TermMark {
  std::int32_t termMark = 0;
  std::int32_t termCode = 0;
};

// The open list: a priority queue on the key (f, then the larger g, then the
// smaller order, by default the cell). Among entries of equal f the one that
// got furthest, that is nearest the targets, leaves first, so a search runs
// down one best path instead of widening a whole plateau of equal estimates;
// the order makes the key total, so the pops do not depend on how the
// entries are held and equal requests give equal paths everywhere. (The
// grid search gives the cell's grid index as the order, whatever order its
// arrays are in.) f and g are never negative: their bits then sort as the
// numbers do, and a slot holds (f, then g inverted) as one 64-bit key.
//
// A search's f rarely falls from one pop to the next (the estimate drops by
// no more than a step's cost), so the list is kept in parts, split by f's
// band, the upper 20 bits of its bits (values in one band lie less than
// 0.05 % apart). Entries whose band is at most the bound are taken in order:
// those that waited for the bound's band in a sorted run, those pushed since
// in a 4-ary min-heap on the whole key (the children of i at 4i + 1 to
// 4i + 4), each pop taking the smaller of the two firsts. The others wait
// unsorted, and a push there is an append: a band less than 256 above the
// bound in a list of its own, and one further up in a bucket by the highest
// bit in which it differs from the bound, as in a radix heap. When the run
// and the heap are both empty, the least band waiting (the nearest filled
// list's or the lowest bucket's least) becomes the new bound and its entries
// become the run; a bucket's other entries go into near lists or lower
// buckets. Nearly every step raises f by less than 256 bands, so nearly
// every entry moves once, from its list into the run. Every entry waiting
// has a larger f than every entry in the run or the heap, so each pop takes
// the smallest key of the whole list, whatever the order of the pushes. A
// search's list can also drop, as they enter the run, entries whose cell has
// since been reached at a lower cost (see next()).
//
// Heap entries take 16 bytes and the array starts 48 bytes past a 64-byte
// line, so the four children of an entry share one line, which the pop
// fetches ahead for the next level.
class OpenHeap {
 public:
  // Bytes an entry takes in the heap, the run or a list.
  static constexpr std::size_t kEntryBytes = 16;

  OpenHeap() = default;
  OpenHeap(const OpenHeap&) = delete;
  OpenHeap& operator=(const OpenHeap&) = delete;
  OpenHeap(OpenHeap&& other) noexcept;
  OpenHeap& operator=(OpenHeap&& other) noexcept;
  ~OpenHeap();

  void clear();
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The cell of the entry a pop would take now, when that is known without
  // moving entries (false: it is not).
  bool nextCell(std::uint32_t& cell) const {
    const bool inRun = runPos_ < run_.size();
    if (heapSize_ == 0 && !inRun) return false;
    cell = inRun && (heapSize_ == 0 || popsBefore(run_[runPos_], slots_[0])) ? run_[runPos_].cell : slots_[0].cell;
    return true;
  }
  // Inline: the search pushes several entries per cell it expands, nearly
  // all of them appended to a list's head chunk.
  [[gnu::always_inline]] void push(const OpenEntry& entry) { push(entry, entry.cell); }
  // With `order`, unique per cell, in place of the cell in the key.
  [[gnu::always_inline]] void push(const OpenEntry& entry, std::uint32_t order) {
    std::uint32_t f = 0, g = 0;
    std::memcpy(&f, &entry.f, sizeof f);
    std::memcpy(&g, &entry.g, sizeof g);
    const Slot slot{(static_cast<std::uint64_t>(f) << 32) | static_cast<std::uint32_t>(~g), order, entry.cell};
    ++size_;
    const std::uint32_t band = bandOf(slot.key);
    if (band <= bound_) {
      heapPush(slot);
      return;
    }
    const std::size_t list = listOf(band);
    Bucket& bucket = buckets_[list];
    if (bucket.head == kNoChunk || bucket.fill == kChunk) {
      bucketPush(list, slot, band);
      return;
    }
    bucket.least = std::min(bucket.least, band);
    pool_[static_cast<std::size_t>(bucket.head) * kChunk + bucket.fill++] = slot;
  }
  // The list must not be empty. Inline: out of line, the entry went back
  // through memory, two 4-byte stores read as one 8-byte load, which the
  // processor cannot forward (a stall of some 3 % of a long route).
  [[gnu::always_inline]] OpenEntry pop() {
    if (heapSize_ == 0 && runPos_ == run_.size()) refill(nullptr);
    Slot top{};
    if (runPos_ < run_.size() && (heapSize_ == 0 || popsBefore(run_[runPos_], slots_[0]))) {
      top = run_[runPos_++];
      --size_;
    } else {
      top = heapPop();
    }
    OpenEntry entry;
    entry.f = std::bit_cast<float>(static_cast<std::uint32_t>(top.key >> 32));
    entry.g = std::bit_cast<float>(~static_cast<std::uint32_t>(top.key));
    entry.cell = top.cell;
    return entry;
  }
  // With costs set: pops the next entry whose g is not above its cell's g in
  // `costs` (the others can only be skipped, as g never rises during a
  // search), or answers false when none is left. The entries dropped are
  // counted in dropped().
  void watchCosts(const SearchCost* costs) { costs_ = costs; }
  bool next(OpenEntry& entry) {
    while (heapSize_ == 0 && runPos_ == run_.size()) {
      if (size_ == 0) return false;
      refill(costs_);
    }
    entry = pop();
    return true;
  }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct alignas(16) Slot {
    std::uint64_t key;    // f's bits above, g's bits inverted below
    std::uint32_t order;  // the key's last part
    std::uint32_t cell;
  };
  static_assert(sizeof(Slot) == kEntryBytes);
  static bool popsBefore(const Slot& a, const Slot& b) {
    return a.key < b.key || (a.key == b.key && a.order < b.order);
  }
  // f's bits without the 12 low mantissa bits.
  static std::uint32_t bandOf(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 44); }
  // Bucket of an entry of this band, at least kNear above the bound.
  std::size_t bucketOf(std::uint32_t band) const {
    return static_cast<std::size_t>(32 - __builtin_clz(band ^ farBound_));
  }
  // The list an entry of this band, above the bound, waits in.
  std::size_t listOf(std::uint32_t band) const {
    return band - bound_ < kNear ? kFirstNear + (band & (kNear - 1)) : bucketOf(band);
  }
  // The word of filled_ or nearFilled_ that holds a list's bit, and the bit.
  std::uint64_t& filledWord(std::size_t list) {
    return list < kFirstNear ? filled_ : nearFilled_[(list - kFirstNear) / 64];
  }
  static std::uint64_t filledBit(std::size_t list) {
    return std::uint64_t{1} << (list < kFirstNear ? list : (list - kFirstNear) % 64);
  }
  void heapPush(const Slot& slot);
  Slot heapPop();
  void bucketPush(std::size_t list, const Slot& slot, std::uint32_t band);
  // The least band of the near lists above the bound (false: they are empty).
  bool nextNearBand(std::uint32_t& band) const;
  // Moves the entries of one list: those of band `least` to the run
  // (dropping the ones whose cell got cheaper), the others to their lists.
  void spill(std::size_t list, std::uint32_t least, const SearchCost* costs);
  // With the run and the heap empty: the least band waiting becomes the
  // bound and its entries the run.
  void refill(const SearchCost* costs);
  void fillRun(const SearchCost* costs);
  void grow();
  void siftUp(std::size_t position, Slot slot);
  // The entries of the bound's band that waited, sorted, from runPos_ on;
  // entries pushed since then at or below the bound are in the heap.
  CellArray<Slot> run_;
  std::size_t runPos_ = 0;
  void* block_ = nullptr;  // the heap's allocation, 64-byte aligned
  Slot* slots_ = nullptr;  // block_ + 48 bytes
  std::size_t heapSize_ = 0, capacity_ = 0;
  // Entries above the bound wait in lists of chunks of kChunk slots, all
  // full but the list's head; every list takes its chunks from one pool, so
  // the lists together hold no more than the entries waiting plus a chunk
  // each. Bands less than kNear above the bound have a list each (band
  // modulo kNear), so most entries move once, from their list into the heap.
  // Bands further up wait in radix buckets by the highest bit in which they
  // differ from `farBound_` (a bound of earlier, kept while only the near
  // lists are drawn from). More near lists move fewer entries between
  // buckets but spread the pushes over more heads, and take more time in all
  // (bench/autoroute/TUNING.md).
  static constexpr std::uint32_t kChunk = 64;
  static constexpr std::uint32_t kNoChunk = 0xffffffffu;
  static constexpr std::uint32_t kNear = 256;
  static constexpr std::size_t kFirstNear = 21;  // radix buckets 1-20 (0 stays empty)
  struct Bucket {
    std::uint32_t head = kNoChunk;
    std::uint32_t fill = 0;             // slots used in the head chunk
    std::uint32_t least = 0xffffffffu;  // the least band of its entries
  };
  Bucket buckets_[kFirstNear + kNear];
  CellArray<Slot> pool_;                  // chunk c: slots c * kChunk on
  std::vector<std::uint32_t> nextChunk_;  // per chunk, the next of its list
  std::vector<std::uint32_t> freeChunks_;
  std::uint32_t chunksUsed_ = 0;               // chunks below this are in a list or free
  std::uint64_t filled_ = 0;                   // bit b: radix bucket b holds entries
  std::uint64_t nearFilled_[kNear / 64] = {};  // bit k: near list k holds entries
  std::uint32_t bound_ = 0;                    // the band of the heap's entries
  std::uint32_t farBound_ = 0;                 // the radix buckets' bound, at most bound_
  std::size_t size_ = 0;                       // heap and buckets
  const SearchCost* costs_ = nullptr;
  std::uint64_t dropped_ = 0;
};

// The columns and rows of a group of target anchors, and the layers they lie
// on (bit l: layer l).
struct TargetBox {
  std::int32_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
  std::uint64_t layers = 0;
};

// A slot of the set of cells a stage's walled-in check has found: `cell`,
// when `mark` is the stage counter. The check stops at a few hundred cells,
// so the set never fills a quarter of its slots.
struct EnclosedSlot {
  std::int32_t mark = 0;
  std::uint32_t cell = 0;
};
inline constexpr std::uint32_t kEnclosedSlotBits = 11;
inline constexpr std::uint32_t kEnclosedSlots = 1u << kEnclosedSlotBits;

// A cell's record in the backward search (route_search.cpp): its cost to the
// targets, valid while `toMark` is the search's counter (reached) or one more
// (settled: the cost is exact).
struct BackwardCost {
  std::int32_t toMark = 0;
  float toTargets = 0;
};

// Per-call search arrays, reused by every search of the call; the per-cell
// ones in column order, as the congestion maps.
struct PathSearchScratch {
  std::int32_t generation = 0;
  CellArray<SearchCost> cost;
  CellArray<TermMark> term;
  // The stage's targets again, one bit per cell (the target test of every
  // cell taken and of every blocked cell stepped to), and the cells whose
  // bits are set.
  CellArray<std::uint64_t> targetBits;
  std::vector<std::uint32_t> targetCells;
  // Cells found, in this stage, to lead only to targets (see below): a list,
  // and a set whose slots belong to the stage that marked them.
  std::vector<std::uint32_t> enclosedCells;
  std::vector<EnclosedSlot> enclosedSlots;
  std::vector<std::uint32_t> seededCells;  // the stage's seeds, in the order seeded
  std::vector<TargetBox> targetBoxes;
  std::vector<std::int32_t> boxOfIsland;
  OpenHeap open;
  // The backward search: its records (sized to the grid on first use), its
  // open list and its counter (two values per stage that runs it).
  CellArray<BackwardCost> backwardCosts;
  // Per cell the backward search reached, the target box its way started in.
  CellArray<std::uint8_t> backwardGroups;
  OpenHeap backwardOpen;
  std::int32_t backwardGeneration = 0;
  // A stage starts the backward search once it has expanded `backwardAfter`
  // cells (0: never), and from then on settles one cell backward for every
  // `backwardEvery` cells it expands (at least 1). Either changes only the
  // work, never the way found (values tried: bench/autoroute/TUNING.md).
  std::uint64_t backwardAfter = 20000;
  std::uint64_t backwardEvery = 8;
  float viaCost = 2.0f;
  // The via sites around a via the net's search has placed where another of
  // its vias would come too near the hole (the board's hole-to-hole
  // distance): offsets from the via's site (itself left out), and per site
  // whether a via placed so far keeps it, with the sites kept (cleared when
  // the search ends).
  std::vector<std::pair<std::int32_t, std::int32_t>> ownViaReach;
  CellArray<std::uint8_t> ownViaKept;
  std::vector<std::uint32_t> ownViaKeptSites;
  // Cells expanded and clearance cells stamped by the call so far, and the
  // most it may do (0: no limit); past it the search throws RouteWorkExceeded.
  std::uint64_t work = 0;
  std::uint64_t workLimit = 0;
  // When set, called with the net each time its search has joined one more
  // island (the new path last in net.paths); false ends the search there,
  // as a failed one, with the paths joined so far left in net.paths.
  std::function<bool(const RouteNet&)> afterConnection;
};

// Raised when a routing call reaches its work budget.
class RouteWorkExceeded : public std::runtime_error {
 public:
  explicit RouteWorkExceeded(std::uint64_t limit);
};

// Polls the call's cancellation when `poll`, then throws RouteWorkExceeded
// when the scratch's work is past its limit.
void checkRouteWork(const PathSearchScratch& scratch, bool poll);

// Counts `steps` against the scratch's budget and, now and then, polls the
// call's cancellation. Inline: the search counts every cell it takes.
inline void countRouteWork(PathSearchScratch& scratch, std::uint64_t steps) {
  const std::uint64_t before = scratch.work;
  scratch.work += steps;
  const bool poll = (before >> 14) != (scratch.work >> 14);
  if (poll || (scratch.workLimit != 0 && scratch.work > scratch.workLimit)) checkRouteWork(scratch, poll);
}

PathSearchScratch makePathSearchScratch(const RoutingGrid& grid);

// Cells a search window reaches beyond its seeds and targets.
std::int32_t windowMargin(double pitch);

// Cost factor of a layer change: as dear as 1.25 mm of track (1.25 / pitch)
// when that is above 2.0, else 2.0 (two steps).
float viaCostFor(double pitch);

// What a diagonal step costs beyond a straight one in the octile distance:
// the square root of 2 less 1, as a float.
inline constexpr float kOctileDiagonalExtra = 0.41421357f;

// Octile distance in grid steps from (x, y) to the box of columns
// xMin..xMax and rows yMin..yMax.
[[gnu::always_inline]] inline float octileHeuristic(std::int32_t x, std::int32_t y, std::int32_t xMin,
                                                    std::int32_t xMax, std::int32_t yMin, std::int32_t yMax) {
  const std::int32_t dx = std::max({0, xMin - x, x - xMax});
  const std::int32_t dy = std::max({0, yMin - y, y - yMax});
  return static_cast<float>(std::max(dx, dy)) + kOctileDiagonalExtra * static_cast<float>(std::min(dx, dy));
}

// The share of a diagonal step's two side cells' usage in its price: the
// step passes between them, half as near as it passes its own cell.
inline constexpr float kSideUsageShare = 0.5f;

// Cost of a planar step into cell n (move 0-7) with the two side cells' usage
// (diagonals only), at congestion weight w.
inline float planarStepCost(float history, float moveFactor, std::uint16_t usage, std::uint32_t sideUsageSum,
                            bool diagonal, float w) {
  float c = static_cast<float>(usage) * w + 1.0f;
  if (diagonal) c = c + static_cast<float>(sideUsageSum) * kSideUsageShare * w;
  return (history * moveFactor) * c;
}

// Cost of a layer change into cell n, with `usage` the cell's and the via
// site's together, at congestion weight w and layer-change factor viaCost.
inline float viaStepCost(float history, std::uint32_t usage, float w, float viaCost) {
  return (static_cast<float>(usage) * w + 1.0f) * (history * viaCost);
}

// Joins the net's terminal islands; clears and fills net.paths. True when
// every island was joined, the net needed nothing, or the open list ran empty
// after at least one connection; false too when afterConnection ended it.
bool findGridPath(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
                  float congestionWeight);

}  // namespace tesvo
