/*
 * Places schematic symbols in up to four columns by category, orders them to sit near their net
 * neighbours, and draws the nets as horizontal and vertical wires on a 1.27 mm grid. Input is
 * checked and snapped first; symbol bodies then become obstacles and pins become grid cells. Each
 * net is routed as a chain of A* searches, with a second, stricter search when the first result
 * would touch another net's pin, wire end or label. Routed corners are recorded for later nets, so
 * net order affects the drawing. One search budget covers the whole call, and running out of it
 * fails the call.
 */
#include "solvers/schematic_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/call_control.h"

namespace tesvo {

namespace {

constexpr const char* kToolName = "eda_calc_schematic_layout";
constexpr double kGridMm = 1.27;
constexpr double kMaxSizeMm = 254.0;
// Cell coordinates are packed into 64-bit keys (with a direction, 30 + 30 + 3
// bits); far beyond what any layout that fits in a request can reach.
constexpr std::int64_t kMaxCellCoordinate = std::int64_t{1} << 28;
// A bucket covers 32 × 32 cells, about 40.6 mm a side, so a blocked-cell test looks at the bodies
// near one place instead of the whole sheet.
constexpr std::int64_t kBucketCells = 32;

const char* const kSizeError = "eda_calc_schematic_layout: sizes and pin offsets must be at most 254 mm";
const char* const kTooLargeError = "eda_calc_schematic_layout: request too large to lay out in one call";

std::string countsError(const LayoutLimits& limits) {
  return "eda_calc_schematic_layout: at most " + std::to_string(limits.maxComponents) + " components and " +
         std::to_string(limits.maxPins) + " pins per call";
}

// The same text goes to the caller's message and to the "error" member, and ok is cleared here, so
// callers can return the result directly.
json failWith(std::string text, bool& ok, std::string& message) {
  ok = false;
  message = std::move(text);
  return json{{"ok", false}, {"error", message}};
}

struct Cell {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const Cell& other) const { return x == other.x && y == other.y; }
  bool operator!=(const Cell& other) const { return !(*this == other); }
};

// Packs x into the high and y into the low 32 bits. The cast of y to 32 bits stops a negative y
// from filling the x half with ones: (1, -1) becomes 0x00000001FFFFFFFF. Keys are unique as long
// as both coordinates fit in 32 bits.
std::uint64_t cellKey(std::int64_t x, std::int64_t y) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) | static_cast<std::uint32_t>(y);
}
std::uint64_t cellKey(const Cell& c) { return cellKey(c.x, c.y); }

// Rounds towards minus infinity, where plain division rounds towards zero. With a divisor of 32,
// cells -32 to -1 go to bucket -1 and cells 0 to 31 to bucket 0; plain division would put -1 and 1
// into the same bucket.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The offsets are in millimetres from the symbol's centre and are snapped to the grid before they
// are stored.
struct LayoutPin {
  std::string number;
  std::string name;
  double dx = 0;
  double dy = 0;
};

// The position x, y is the symbol's centre. The key is its place within its column and holds a
// neighbour average for a while during ordering.
struct LayoutSymbol {
  std::string ref;
  std::string category;
  double width = 0;
  double height = 0;
  int column = 2;
  double key = 0;
  double x = 0;
  double y = 0;
  std::vector<LayoutPin> pins;
};

// Returns the column from left to right, 0 to 3. The match is exact and case-sensitive, and
// unknown categories land in column 2 with the default "mcu".
int categoryColumn(const std::string& category) {
  if (category == "connector" || category == "input" || category == "sensor") return 0;
  if (category == "power" || category == "regulator" || category == "filter") return 1;
  if (category == "driver" || category == "actuator" || category == "output") return 3;
  return 2;
}

// "width_mm" over "width" (and alike); nullopt when neither is a number.
std::optional<double> numberAlias(const json& obj, const char* preferred, const char* other) {
  if (auto v = getNumber(obj, preferred)) return v;
  return getNumber(obj, other);
}

// A preferred member that is not a string falls through to the other name, then to the fallback.
std::string textAlias(const json& obj, const char* preferred, const char* other, const std::string& fallback) {
  if (auto v = getString(obj, preferred)) return *v;
  if (auto v = getString(obj, other)) return *v;
  return fallback;
}

// Rounds to the nearest grid multiple: 10 mm is 7.87 steps, so it becomes 8 steps or 10.16 mm.
double snapped(double mm) { return static_cast<double>(schematicGridIndex(mm)) * kGridMm; }

// Sizes are at least four cells (5.08 mm), which also covers zero and negative input.
double snappedSize(double mm) { return mm > 4 * kGridMm ? snapped(mm) : 4 * kGridMm; }

// The member list of a net: "connections" when it is an array, else "pins"
// when it is an array, else none.
const json* netMembers(const json& net) {
  const json* members = findMember(net, "connections");
  if (members != nullptr && members->is_array()) return members;
  members = findMember(net, "pins");
  if (members != nullptr && members->is_array()) return members;
  return nullptr;
}

// Symbol bodies as rectangles of cells, indexed by coarse buckets, and the
// last symbol with a pin on each pin cell. A cell is blocked when the last
// symbol whose body covers it comes after the last symbol with a pin on it
// (a symbol's own pins open its body; a later body closes them again).
class Obstacles {
 public:
  // Registers the body, bounds included, in each bucket it touches; x from 14 to 40 touches
  // buckets 0 and 1. Symbols must be added in ascending index order, because blocked() takes the
  // last matching entry of a bucket as the last body.
  void addBody(int symbol, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    rects_.push_back({x0, x1, y0, y1, symbol});
    const int rect = static_cast<int>(rects_.size()) - 1;
    for (std::int64_t bx = floorDiv(x0, kBucketCells); bx <= floorDiv(x1, kBucketCells); ++bx) {
      for (std::int64_t by = floorDiv(y0, kBucketCells); by <= floorDiv(y1, kBucketCells); ++by) {
        buckets_[cellKey(bx, by)].push_back(rect);
      }
    }
  }
  // A later pin on the same cell replaces the earlier one, so with ascending calls the highest
  // symbol index remains.
  void addPin(int symbol, const Cell& cell) { lastPin_[cellKey(cell)] = symbol; }

  bool blocked(const Cell& cell) const {
    // One bucket is enough, since a body covering this cell was registered in the cell's own
    // bucket.
    auto bucket = buckets_.find(cellKey(floorDiv(cell.x, kBucketCells), floorDiv(cell.y, kBucketCells)));
    if (bucket == buckets_.end()) return false;
    int lastBody = -1;
    // Scanning backwards lets the first hit be the body added last, so the loop can stop there.
    for (auto it = bucket->second.rbegin(); it != bucket->second.rend(); ++it) {
      const Rect& r = rects_[static_cast<std::size_t>(*it)];
      if (cell.x >= r.x0 && cell.x <= r.x1 && cell.y >= r.y0 && cell.y <= r.y1) {
        lastBody = r.symbol;
        break;
      }
    }
    if (lastBody < 0) return false;
    auto pin = lastPin_.find(cellKey(cell));
    const int lastPin = pin == lastPin_.end() ? -1 : pin->second;
    // Symbol 3's pin inside its own body compares 3 > 3 and stays open; a body of symbol 5 over it
    // gives 5 > 3 and blocks. With no pin the value is -1, so whichever body covers the cell
    // blocks it.
    return lastBody > lastPin;
  }

 private:
  struct Rect {
    std::int64_t x0, x1, y0, y1;
    int symbol;
  };
  std::vector<Rect> rects_;
  std::unordered_map<std::uint64_t, std::vector<int>> buckets_;
  std::unordered_map<std::uint64_t, int> lastPin_;
};

// Direction d indexes both tables: +x, -x, +y, -y. The searches store d and subtract the same
// entries to walk back, so the two tables must stay in step.
constexpr std::int64_t kMoveX[4] = {1, -1, 0, 0};
constexpr std::int64_t kMoveY[4] = {0, 0, 1, -1};

// Number of grid steps between two cells. A step costs at least 1 in the searches, so this never
// overestimates the remaining cost, as A* needs for its estimate.
std::int64_t manhattan(const Cell& a, const Cell& b) { return std::llabs(a.x - b.x) + std::llabs(a.y - b.y); }

// Shared by the searches of one call, so the limit bounds their combined work. Once exhausted is
// set it stays set, because pops only grows.
struct SearchBudget {
  std::int64_t pops = 0;
  std::int64_t limit = 0;
  bool exhausted = false;
  bool take() {
    // The mask makes the cancellation check run once per 4096 pops, which keeps its cost low but
    // still lets a long search be stopped.
    if ((++pops & 4095) == 0) throwIfCallCancelled();
    if (pops > limit) exhausted = true;
    return !exhausted;
  }
};

struct Window {
  std::int64_t x0, x1, y0, y1;
  bool contains(const Cell& c) const { return c.x >= x0 && c.x <= x1 && c.y >= y0 && c.y <= y1; }
};

// The bounding box of both ends plus 15 cells (19.05 mm) on each side. Detours that need more room
// than this count as no route.
Window searchWindow(const Cell& a, const Cell& b) {
  return {std::min(a.x, b.x) - 15, std::max(a.x, b.x) + 15, std::min(a.y, b.y) - 15, std::max(a.y, b.y) + 15};
}

// The path's corner points: A, every bend, B.
std::vector<Cell> cornerPoints(const std::vector<Cell>& path) {
  std::vector<Cell> corners;
  if (path.empty()) return corners;
  corners.push_back(path.front());
  for (std::size_t i = 1; i + 1 < path.size(); ++i) {
    const Cell& p = path[i - 1];
    const Cell& c = path[i];
    const Cell& n = path[i + 1];
    // A cell is a bend when the step into it differs from the step out of it. (0,0), (1,0), (2,0),
    // (2,1) keeps (0,0), (2,0) and (2,1).
    if ((c.x - p.x) != (n.x - c.x) || (c.y - p.y) != (n.y - c.y)) corners.push_back(c);
  }
  // The size test keeps a one-cell path from listing its cell twice.
  if (path.size() > 1) corners.push_back(path.back());
  return corners;
}

// Per-cell search records of one route: the best g and the move that reached
// the cell. Dense arrays over the search window (reused from route to route,
// told apart by a generation stamp), or a hash map for windows too large for
// arrays or for the call's memory limit.
class DenseCells {
 public:
  // 16,777,216 cells at 18 bytes each come to about 302 MB, so the memory limit may rule out
  // arrays well before this cap does.
  static constexpr std::int64_t kMaxCells = std::int64_t{1} << 24;
  static constexpr std::uint64_t kBytesPerCell =
      2 * sizeof(std::uint32_t) + sizeof(std::int64_t) + 2 * sizeof(std::int8_t);

  // Whether arrays over `cells` cells, with `extraBytes` more, stay within
  // the call's memory limit.
  static bool fitsMemory(std::int64_t cells, std::uint64_t extraBytes) {
    return static_cast<std::uint64_t>(cells) * kBytesPerCell + extraBytes <= callMemoryLimit();
  }

  // Prepares the arrays for a new route, or returns false with nothing changed so that the caller
  // can use the hash map. The obstacles are kept by pointer and must outlive the searches.
  bool reset(const Window& window, const Obstacles& obstacles) {
    const std::int64_t width = window.x1 - window.x0 + 1;
    const std::int64_t height = window.y1 - window.y0 + 1;
    if (width * height > kMaxCells || !fitsMemory(width * height, 0)) return false;
    window_ = window;
    width_ = width;
    obstacles_ = &obstacles;
    const auto cells = static_cast<std::size_t>(width * height);
    // The arrays grow and do not shrink. Growing zeroes the stamps and restarts the generation; g
    // and move values need no clearing, because they are read only behind a current stamp.
    if (stamp_.size() < cells) {
      stamp_.assign(cells, 0);
      blockedStamp_.assign(cells, 0);
      g_.resize(cells);
      move_.resize(cells);
      blocked_.resize(cells);
      generation_ = 0;
    }
    // A new generation invalidates the earlier records without touching the arrays. When the
    // counter wraps to 0, old stamps could match again, so they are cleared and counting restarts
    // at 1, leaving 0 to mean unused.
    if (++generation_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      std::fill(blockedStamp_.begin(), blockedStamp_.end(), 0);
      generation_ = 1;
    }
    return true;
  }
  // Leaves g untouched when the cell has no record in this route.
  bool find(const Cell& c, std::int64_t& g) const {
    const std::size_t i = index(c);
    if (stamp_[i] != generation_) return false;
    g = g_[i];
    return true;
  }
  void set(const Cell& c, std::int64_t g, int move) {
    const std::size_t i = index(c);
    stamp_[i] = generation_;
    g_[i] = g;
    move_[i] = static_cast<std::int8_t>(move);
  }
  int move(const Cell& c) const { return move_[index(c)]; }
  // Neighbouring cells ask about the same cell repeatedly, so the obstacle answer is computed on
  // first use and kept for the current generation.
  bool blocked(const Cell& c) {
    const std::size_t i = index(c);
    if (blockedStamp_[i] != generation_) {
      blockedStamp_[i] = generation_;
      blocked_[i] = obstacles_->blocked(c) ? 1 : 0;
    }
    return blocked_[i] != 0;
  }

 private:
  // Row by row within the window. There is no range check here: a cell outside the window would
  // hit another cell's record or run past the arrays, so the searches test window.contains()
  // first.
  std::size_t index(const Cell& c) const {
    return static_cast<std::size_t>((c.y - window_.y0) * width_ + (c.x - window_.x0));
  }
  Window window_{};
  std::int64_t width_ = 0;
  const Obstacles* obstacles_ = nullptr;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> stamp_, blockedStamp_;
  std::vector<std::int64_t> g_;
  std::vector<std::int8_t> move_, blocked_;
};

// Built anew for each route that needs it, so it starts empty and needs no generation stamps.
// Blocked cells are looked up each time instead of being cached.
class SparseCells {
 public:
  explicit SparseCells(const Obstacles& obstacles) : obstacles_(obstacles) {}
  bool find(const Cell& c, std::int64_t& g) const {
    auto it = nodes_.find(cellKey(c));
    if (it == nodes_.end()) return false;
    g = it->second.first;
    return true;
  }
  void set(const Cell& c, std::int64_t g, int move) { nodes_[cellKey(c)] = {g, move}; }
  int move(const Cell& c) const { return nodes_.at(cellKey(c)).second; }
  bool blocked(const Cell& c) const { return obstacles_.blocked(c); }

 private:
  const Obstacles& obstacles_;
  std::unordered_map<std::uint64_t, std::pair<std::int64_t, int>> nodes_;
};

// The search as the drawing rules define it: one best g per cell. Returns the
// cells from A to B, or an empty path when the window holds no route.
template <typename Cells>
std::vector<Cell> searchPlainWith(Cells& cells, LayoutSearchHeap& open, const Window& window, const Cell& a,
                                  const Cell& b, SearchBudget& budget) {
  // The heap is shared between routes and may still hold entries from a search that ended early at
  // its target.
  open.clear();
  cells.set(a, 0, -1);
  // Direction -1 marks the start, so the first move is not charged as a turn.
  open.push({manhattan(a, b), 0, a.x, a.y, -1});
  while (!open.empty()) {
    const LayoutSearchEntry e = open.pop();
    // An empty result also means an exhausted budget, so callers must check budget.exhausted
    // before reading it as "no route".
    if (!budget.take()) return {};
    const Cell cell{e.x, e.y};
    if (cell == b) {
      std::vector<Cell> path{b};
      Cell at = b;
      // Undoes the stored moves from b back to a. The start is recorded with g = 0 and later
      // arrivals cost at least 1, so its move of -1 is never replaced, and the loop ends before
      // using it as an index.
      while (at != a) {
        const int move = cells.move(at);
        at = Cell{at.x - kMoveX[move], at.y - kMoveY[move]};
        path.push_back(at);
      }
      std::reverse(path.begin(), path.end());
      return path;
    }
    std::int64_t best = 0;
    // Improved cells are pushed again instead of being updated in the heap; this drops the
    // outdated, dearer copies when they surface.
    if (cells.find(cell, best) && e.g > best) continue;
    for (int d = 0; d < 4; ++d) {
      const Cell n{cell.x + kMoveX[d], cell.y + kMoveY[d]};
      if (!window.contains(n)) continue;
      // The two ends are exempt, because a pin may lie under a symbol body and must still be
      // reachable.
      if (n != a && n != b && cells.blocked(n)) continue;
      // A step costs 1 and a change of direction 2 more: three cells right and two up cost 5 + 2 =
      // 7. A staircase over the same distance costs more, so routes prefer few bends.
      const std::int64_t g = e.g + 1 + (e.direction != -1 && d != e.direction ? 2 : 0);
      std::int64_t known = 0;
      // On equal cost the first arrival stays, so the order of directions and the heap's handling
      // of ties decide which of several equal routes is drawn.
      if (cells.find(n, known) && known <= g) continue;
      cells.set(n, g, d);
      open.push({g + manhattan(n, b), g, n.x, n.y, d});
    }
  }
  return {};
}

// Both storage kinds run the same search with the same heap order, so the choice between them
// affects memory and speed but not the path.
std::vector<Cell> searchPlain(const Obstacles& obstacles, DenseCells& dense, LayoutSearchHeap& open, const Cell& a,
                              const Cell& b, SearchBudget& budget) {
  const Window window = searchWindow(a, b);
  if (dense.reset(window, obstacles)) return searchPlainWith(dense, open, window, a, b, budget);
  SparseCells sparse(obstacles);
  return searchPlainWith(sparse, open, window, a, b, budget);
}

// Search records per (cell, arriving direction) for the search that avoids
// bends on other nets' cells: dense arrays over the window (five states per
// cell, reused between routes) or a hash map for huge windows. A state id
// is the cell's window index times 5 plus the direction + 1.
class DenseStates {
 public:
  static constexpr std::uint64_t kBytesPerState = sizeof(std::uint32_t) + sizeof(std::int64_t) + sizeof(std::uint64_t);

  // The limits are tested before this object changes, and cells.reset() comes last because it
  // alters the cell arrays. Those arrays serve only as the cache of blocked cells here, and the
  // reset ends the plain search's records, so that path must already be extracted. Five states per
  // cell cap the window at 3,355,443 cells.
  bool reset(const Window& window, DenseCells& cells, const Obstacles& obstacles) {
    const std::int64_t width = window.x1 - window.x0 + 1;
    const std::int64_t height = window.y1 - window.y0 + 1;
    if (width * height * 5 > DenseCells::kMaxCells ||
        !DenseCells::fitsMemory(width * height, static_cast<std::uint64_t>(width * height * 5) * kBytesPerState) ||
        !cells.reset(window, obstacles)) {
      return false;
    }
    window_ = window;
    width_ = width;
    cells_ = &cells;
    const auto states = static_cast<std::size_t>(width * height * 5);
    if (stamp_.size() < states) {
      stamp_.assign(states, 0);
      g_.resize(states);
      pred_.resize(states);
      generation_ = 0;
    }
    if (++generation_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
    return true;
  }
  // Window index 7 with direction 2 gives 7 × 5 + 3 = 38, and the start direction -1 gives 35. The
  // cell must lie inside the window.
  std::uint64_t id(const Cell& c, int direction) const {
    return static_cast<std::uint64_t>(((c.y - window_.y0) * width_ + (c.x - window_.x0)) * 5 + direction + 1);
  }
  // Reverses id(): dividing by 5 drops the direction (38 / 5 = 7), then the width splits the index
  // into column and row.
  Cell cell(std::uint64_t id) const {
    const auto index = static_cast<std::int64_t>(id / 5);
    return Cell{window_.x0 + index % width_, window_.y0 + index / width_};
  }
  bool find(std::uint64_t id, std::int64_t& g) const {
    if (stamp_[id] != generation_) return false;
    g = g_[id];
    return true;
  }
  // The predecessor is a full state id, not just a move, since the same cell can be reached by
  // several directions with different histories.
  void set(std::uint64_t id, std::int64_t g, std::uint64_t pred) {
    stamp_[id] = generation_;
    g_[id] = g;
    pred_[id] = pred;
  }
  std::uint64_t pred(std::uint64_t id) const { return pred_[id]; }
  bool blocked(const Cell& c) { return cells_->blocked(c); }

 private:
  Window window_{};
  std::int64_t width_ = 0;
  DenseCells* cells_ = nullptr;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> stamp_;
  std::vector<std::int64_t> g_;
  std::vector<std::uint64_t> pred_;
};

class SparseStates {
 public:
  explicit SparseStates(const Obstacles& obstacles) : obstacles_(obstacles) {}
  std::uint64_t id(const Cell& c, int direction) const {
    // The offset makes negative coordinates non-negative so that x and y each fit in 30 bits. This
    // needs coordinates from -2^29 to 2^29 - 1; the layout's limit of 2^28 keeps well inside.
    // Direction + 1 runs from 0 to 4 and fits in the low 3 bits.
    constexpr std::int64_t kOffset = std::int64_t{1} << 29;
    return (static_cast<std::uint64_t>(c.x + kOffset) << 33) | (static_cast<std::uint64_t>(c.y + kOffset) << 3) |
           static_cast<std::uint64_t>(direction + 1);
  }
  Cell cell(std::uint64_t id) const {
    // Must be the same offset as in id(), or the decoded path would be shifted.
    constexpr std::int64_t kOffset = std::int64_t{1} << 29;
    return Cell{static_cast<std::int64_t>(id >> 33) - kOffset,
                static_cast<std::int64_t>((id >> 3) & ((std::uint64_t{1} << 30) - 1)) - kOffset};
  }
  bool find(std::uint64_t id, std::int64_t& g) const {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return false;
    g = it->second.first;
    return true;
  }
  void set(std::uint64_t id, std::int64_t g, std::uint64_t pred) { nodes_[id] = {g, pred}; }
  std::uint64_t pred(std::uint64_t id) const { return nodes_.at(id).second; }
  bool blocked(const Cell& c) const { return obstacles_.blocked(c); }

 private:
  const Obstacles& obstacles_;
  std::unordered_map<std::uint64_t, std::pair<std::int64_t, std::uint64_t>> nodes_;
};

// The same search where a path may not bend on a cell of `isForeign` (it may
// pass straight through) and may not enter a cell of `isClosed` at all.
// States are (cell, arriving direction), so a cell reached straight and a
// cell reached turning are told apart.
template <typename States, typename Foreign, typename Closed>
std::vector<Cell> searchAvoidingWith(States& states, LayoutSearchHeap& open, const Window& window, const Cell& a,
                                     const Cell& b, const Foreign& isForeign, const Closed& isClosed,
                                     SearchBudget& budget) {
  open.clear();
  const std::uint64_t startId = states.id(a, -1);
  // The start is its own predecessor; it is the one state with direction -1, which gives the walk
  // back a unique place to stop.
  states.set(startId, 0, startId);
  open.push({manhattan(a, b), 0, a.x, a.y, -1});
  while (!open.empty()) {
    const LayoutSearchEntry e = open.pop();
    if (!budget.take()) return {};
    const Cell cell{e.x, e.y};
    const std::uint64_t id = states.id(cell, e.direction);
    if (cell == b) {
      std::vector<Cell> path;
      // The target has up to four states, one per arriving direction. The first one popped is
      // cheapest, so the walk starts from its id.
      std::uint64_t at = id;
      while (true) {
        path.push_back(states.cell(at));
        if (at == startId) break;
        at = states.pred(at);
      }
      std::reverse(path.begin(), path.end());
      return path;
    }
    std::int64_t best = 0;
    if (states.find(id, best) && e.g > best) continue;
    // On a foreign cell the path must continue in its arriving direction. The start has no such
    // direction and may leave any way, and the target is never expanded, so both ends may lie on
    // foreign cells.
    const bool straightOnly = e.direction != -1 && isForeign(cell);
    for (int d = 0; d < 4; ++d) {
      if (straightOnly && d != e.direction) continue;
      const Cell n{cell.x + kMoveX[d], cell.y + kMoveY[d]};
      if (!window.contains(n)) continue;
      // The ends are exempt from the closed test as well, since a net may share its pin with
      // another net's label.
      if (n != a && n != b && (states.blocked(n) || isClosed(n))) continue;
      const std::int64_t g = e.g + 1 + (e.direction != -1 && d != e.direction ? 2 : 0);
      const std::uint64_t nId = states.id(n, d);
      std::int64_t known = 0;
      // The comparison is per cell and direction, so a dearer straight arrival survives next to a
      // cheaper one that would be stuck on a foreign cell.
      if (states.find(nId, known) && known <= g) continue;
      states.set(nId, g, id);
      open.push({g + manhattan(n, b), g, n.x, n.y, d});
    }
  }
  return {};
}

template <typename Foreign, typename Closed>
std::vector<Cell> searchAvoidingForeignBends(const Obstacles& obstacles, DenseCells& cells, DenseStates& dense,
                                             LayoutSearchHeap& open, const Cell& a, const Cell& b,
                                             const Foreign& isForeign, const Closed& isClosed, SearchBudget& budget) {
  const Window window = searchWindow(a, b);
  // A failed reset means that the window is too large for the arrays, and the same search runs on
  // hash maps.
  if (dense.reset(window, cells, obstacles)) {
    return searchAvoidingWith(dense, open, window, a, b, isForeign, isClosed, budget);
  }
  SparseStates sparse(obstacles);
  return searchAvoidingWith(sparse, open, window, a, b, isForeign, isClosed, budget);
}

// Every cell of a path given by its corner points.
std::vector<Cell> pathCells(const std::vector<Cell>& corners) {
  std::vector<Cell> cells;
  for (std::size_t i = 0; i + 1 < corners.size(); ++i) {
    Cell at = corners[i];
    const Cell& to = corners[i + 1];
    // Sign of the difference, so a run from (2,3) to (5,3) steps by (1,0). Runs must be horizontal
    // or vertical, as cornerPoints() and lFallback() produce them; other slopes might step past
    // the end and never finish.
    const std::int64_t sx = (to.x > at.x) - (to.x < at.x);
    const std::int64_t sy = (to.y > at.y) - (to.y < at.y);
    while (at != to) {
      cells.push_back(at);
      at.x += sx;
      at.y += sy;
    }
  }
  // The loop leaves out the end of each run, so shared corners appear once and the last corner is
  // added here.
  if (!corners.empty()) cells.push_back(corners.back());
  return cells;
}

// Holds only pins that were found, at least two of them. The first cell is also where the net's
// label goes.
struct NetRoute {
  std::string name;
  std::vector<Cell> cells;  // pin cells in member order
};

// Routing of all nets with the bookkeeping that keeps nets apart once drawn.
class NetRouter {
 public:
  // Keeps references to the obstacles, nets and budget, so these must outlive the router. Net
  // numbers are positions in nets, whose order must not change. Pins and labels of all nets are
  // registered before routing, so even the first net avoids those of later nets; wire ends become
  // known only as routes are added.
  NetRouter(const Obstacles& obstacles, const std::vector<NetRoute>& nets, const std::vector<Cell>& allPinCells,
            SearchBudget& budget)
      : obstacles_(obstacles), nets_(nets), budget_(budget) {
    for (const Cell& c : allPinCells) pinCells_.insert(cellKey(c));
    for (std::size_t n = 0; n < nets.size(); ++n) {
      for (const Cell& c : nets[n].cells) addOwner(pinOwners_, cellKey(c), static_cast<int>(n));
      if (!nets[n].cells.empty()) addOwner(labelOwners_, cellKey(nets[n].cells.front()), static_cast<int>(n));
    }
  }

  // Appends the runs from a to b of net `net` to `wires`; false when the
  // search budget ran out.
  bool route(int net, const Cell& a, const Cell& b, json& wires) {
    // Two members on the same cell are already connected, so no wire is drawn.
    if (a == b) return true;
    const std::vector<Cell> plain = searchPlain(obstacles_, dense_, open_, a, b, budget_);
    // Must come before the empty test; otherwise a search cut short would be drawn as a fallback
    // wire.
    if (budget_.exhausted) return false;
    std::vector<Cell> corners;
    if (plain.empty()) {
      // With no route in the window, the wire is drawn regardless of obstacles and counted, so the
      // connection still appears.
      corners = lFallback(a, b);
      ++fallbacks_;
    } else {
      corners = cornerPoints(plain);
      // The stricter search keeps several states per cell and costs more, so it runs only when the
      // plain route bends on a foreign cell or passes another net's label.
      if (bendsOnForeign(net, corners) || crossesForeignLabel(net, plain)) {
        auto foreign = [&](const Cell& c) { return isForeign(net, cellKey(c)); };
        auto closed = [&](const Cell& c) { return ownedByOtherName(labelOwners_, cellKey(c), net); };
        const std::vector<Cell> avoiding =
            searchAvoidingForeignBends(obstacles_, dense_, denseStates_, open_, a, b, foreign, closed, budget_);
        if (budget_.exhausted) return false;
        // The plain route is not used when the stricter search fails; the direct connection
        // replaces it and counts as a fallback.
        corners = avoiding.empty() ? lFallback(a, b) : cornerPoints(avoiding);
        if (avoiding.empty()) ++fallbacks_;
      }
    }
    const std::string& name = nets_[static_cast<std::size_t>(net)].name;
    // One wire per straight run, so n corners give n - 1 wires. Cell 20 becomes 20 × 1.27 = 25.4
    // mm.
    for (std::size_t i = 0; i + 1 < corners.size(); ++i) {
      wires.push_back({{"net", name},
                       {"x1_mm", static_cast<double>(corners[i].x) * kGridMm},
                       {"y1_mm", static_cast<double>(corners[i].y) * kGridMm},
                       {"x2_mm", static_cast<double>(corners[i + 1].x) * kGridMm},
                       {"y2_mm", static_cast<double>(corners[i + 1].y) * kGridMm}});
    }
    for (const Cell& c : corners) {
      // A run end on another net's pin, run end or label joins the two nets, so such contacts are
      // recorded. The corners are then registered so that later routes treat them as foreign.
      noteMeetings(net, cellKey(c), {&pinOwners_, &endOwners_, &labelOwners_});
      addOwner(endOwners_, cellKey(c), net);
    }
    // A label sits on another net's first pin; any wire passing it joins.
    for (const Cell& c : pathCells(corners)) noteMeetings(net, cellKey(c), {&labelOwners_});
    return true;
  }

  std::int64_t fallbacks() const { return fallbacks_; }

  json mergedNets() const {
    json pairs = json::array();
    for (const auto& [first, second] : merged_) pairs.push_back(json::array({first, second}));
    return pairs;
  }

 private:
  using Owners = std::unordered_map<std::uint64_t, std::vector<int>>;

  // Keeps a net from appearing twice in a cell's list, for example when it lists the same pin
  // twice.
  static void addOwner(Owners& owners, std::uint64_t key, int net) {
    std::vector<int>& list = owners[key];
    if (std::find(list.begin(), list.end(), net) == list.end()) list.push_back(net);
  }

  // Compares net numbers, so two entries with the same name count as different nets here, unlike
  // in ownedByOtherName().
  static bool ownedByOther(const Owners& owners, std::uint64_t key, int net) {
    auto it = owners.find(key);
    if (it == owners.end()) return false;
    for (int owner : it->second) {
      if (owner != net) return true;
    }
    return false;
  }

  static bool ownedBy(const Owners& owners, std::uint64_t key, int net) {
    auto it = owners.find(key);
    return it != owners.end() && std::find(it->second.begin(), it->second.end(), net) != it->second.end();
  }

  // A cell where an end of this net would join another net in KiCad: a pin
  // that is not this net's own, or a run end of another net.
  bool isForeign(int net, std::uint64_t key) const {
    // On the net's own pin only another net's run ends matter, even if that pin belongs to other
    // nets too. Elsewhere any pin is foreign, including pins that no net uses.
    if (ownedBy(pinOwners_, key, net)) return ownedByOther(endOwners_, key, net);
    return pinCells_.count(key) != 0 || ownedByOther(endOwners_, key, net);
  }

  // Whether another net (of another name) owns the cell in `owners`.
  bool ownedByOtherName(const Owners& owners, std::uint64_t key, int net) const {
    auto it = owners.find(key);
    if (it == owners.end()) return false;
    for (int owner : it->second) {
      if (owner != net && nets_[static_cast<std::size_t>(owner)].name != nets_[static_cast<std::size_t>(net)].name) {
        return true;
      }
    }
    return false;
  }

  // KiCad joins a label to every wire that passes under it, ends or not.
  bool crossesForeignLabel(int net, const std::vector<Cell>& cells) const {
    // Takes the whole path, not just its corners, since a label in the middle of a straight run is
    // joined too.
    for (const Cell& c : cells) {
      if (ownedByOtherName(labelOwners_, cellKey(c), net)) return true;
    }
    return false;
  }

  bool bendsOnForeign(int net, const std::vector<Cell>& corners) const {
    // The first and last corners are the pins being connected, not bends, so they are left out.
    for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
      if (isForeign(net, cellKey(corners[i]))) return true;
    }
    return false;
  }

  static std::vector<Cell> lFallback(const Cell& a, const Cell& b) {
    // Goes horizontally first: (0,0) to (3,2) bends at (3,0). Ends that share a row or column need
    // a single run, and a corner there would create a run of zero length.
    if (a.x != b.x && a.y != b.y) return {a, Cell{b.x, a.y}, b};
    return {a, b};
  }

  void noteMeetings(int net, std::uint64_t key, std::initializer_list<const Owners*> lists) {
    for (const Owners* owners : lists) {
      auto it = owners->find(key);
      if (it == owners->end()) continue;
      for (int other : it->second) {
        if (other == net) continue;
        const std::string& a = nets_[static_cast<std::size_t>(net)].name;
        const std::string& b = nets_[static_cast<std::size_t>(other)].name;
        if (a == b) continue;  // one name is one net in KiCad anyway
        // Pairs have no order, so A with B and B with A are reported once.
        const bool known = std::any_of(merged_.begin(), merged_.end(), [&](const auto& p) {
          return (p.first == a && p.second == b) || (p.first == b && p.second == a);
        });
        if (!known) merged_.emplace_back(a, b);
      }
    }
  }

  const Obstacles& obstacles_;
  const std::vector<NetRoute>& nets_;
  SearchBudget& budget_;
  DenseCells dense_;
  DenseStates denseStates_;
  LayoutSearchHeap open_;  // the searches' open list, its storage kept between routes
  // Holds pins of all symbols, connected or not, while the owner tables below cover only the nets
  // being routed.
  std::unordered_set<std::uint64_t> pinCells_;
  Owners pinOwners_;
  Owners endOwners_;
  Owners labelOwners_;
  std::vector<std::pair<std::string, std::string>> merged_;
  std::int64_t fallbacks_ = 0;
};

std::string memberReference(const std::string& member) {
  // The reference ends at the first dot: "U1.PA0" gives "U1". A member without a dot is taken
  // whole.
  const std::size_t dot = member.find('.');
  return dot == std::string::npos ? member : member.substr(0, dot);
}

}  // namespace

std::int64_t schematicGridIndex(double mm) {
  // Halves round away from zero, so offsets of equal size left and right of a centre snap
  // symmetrically. A value that is not a number fails the next comparison and takes the lower
  // bound.
  const double steps = std::round(mm / kGridMm);
  // Callers bound their inputs; this only keeps the conversion defined.
  if (!(steps > -9.0e15)) return -9'000'000'000'000'000;
  if (steps > 9.0e15) return 9'000'000'000'000'000;
  return static_cast<std::int64_t>(steps);
}

void LayoutSearchHeap::push(const LayoutSearchEntry& entry) {
  entries_.push_back(entry);
  siftUp(entries_.size() - 1, entry);
}

// Moves larger parents down into the hole and writes the entry once at the end. The entry must not
// refer to a slot of entries_, which could be overwritten on the way; pop() passes a copy for this
// reason. Equal f values do not swap.
void LayoutSearchHeap::siftUp(std::size_t hole, const LayoutSearchEntry& entry) {
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!(entries_[parent].f > entry.f)) break;
    entries_[hole] = entries_[parent];
    hole = parent;
  }
  entries_[hole] = entry;
}

LayoutSearchEntry LayoutSearchHeap::pop() {
  // The heap must not be empty; the searches check empty() first.
  const LayoutSearchEntry top = entries_.front();
  const LayoutSearchEntry last = entries_.back();
  entries_.pop_back();
  const std::size_t n = entries_.size();
  if (n == 0) return top;
  std::size_t hole = 0;
  while (true) {
    const std::size_t left = 2 * hole + 1;
    if (left >= n) break;
    std::size_t child = left;
    // On equal f the right child moves up. Together with the strict comparison in siftUp() this
    // fixes the order of ties, and changing either can change which of several equal routes is
    // drawn.
    if (left + 1 < n && !(entries_[left + 1].f > entries_[left].f)) child = left + 1;
    entries_[hole] = entries_[child];
    hole = child;
  }
  // The hole has sunk to a leaf without comparing against the last entry, so that entry may now
  // belong higher up.
  siftUp(hole, last);
  return top;
}

json runSchematicLayout(const AcceleratorState& state, const json& args, bool& ok, std::string& message) {
  return runSchematicLayout(state, args, ok, message, LayoutLimits{});
}

json runSchematicLayout(const AcceleratorState& state, const json& args, bool& ok, std::string& message,
                        const LayoutLimits& limits, LayoutStats* stats) {
  const json* components = findMember(args, "components");
  if (components == nullptr || !components->is_array() || components->empty()) {
    return failWith("eda_calc_schematic_layout requires non-empty components[] array", ok, message);
  }
  // Counts the raw array, so elements skipped later as non-objects count towards the limit.
  if (static_cast<std::int64_t>(components->size()) > limits.maxComponents) {
    return failWith(countsError(limits), ok, message);
  }
  std::int64_t pinCount = 0;

  // 1. Symbols.
  std::vector<LayoutSymbol> symbols;
  std::unordered_map<std::string, int> symbolByRef;
  for (const json& comp : *components) {
    if (!comp.is_object()) continue;
    LayoutSymbol s;
    s.ref = textAlias(comp, "reference", "ref", "U" + std::to_string(symbols.size() + 1));
    s.category = stringOr(comp, "category", "mcu");
    const double width = numberAlias(comp, "width_mm", "width").value_or(10.16);
    const double height = numberAlias(comp, "height_mm", "height").value_or(10.16);
    // Only the upper limit is an error; sizes that are too small are raised by snappedSize().
    if (width > kMaxSizeMm || height > kMaxSizeMm) return failWith(kSizeError, ok, message);
    s.width = snappedSize(width);
    s.height = snappedSize(height);
    s.column = categoryColumn(s.category);
    if (const json* pins = findMember(comp, "pins"); pins != nullptr && pins->is_array()) {
      // Counted before the pins are parsed, so an oversized request stops early. The total runs
      // over all components.
      pinCount += static_cast<std::int64_t>(pins->size());
      if (pinCount > limits.maxPins) return failWith(countsError(limits), ok, message);
      for (const json& pin : *pins) {
        if (!pin.is_object()) continue;
        LayoutPin p;
        p.number = stringOr(pin, "number", "1");
        p.name = stringOr(pin, "name", p.number);
        const double dx = numberAlias(pin, "dx_mm", "dx").value_or(0.0);
        const double dy = numberAlias(pin, "dy_mm", "dy").value_or(0.0);
        if (std::fabs(dx) > kMaxSizeMm || std::fabs(dy) > kMaxSizeMm) {
          return failWith(kSizeError, ok, message);
        }
        p.dx = snapped(dx);
        p.dy = snapped(dy);
        s.pins.push_back(std::move(p));
      }
    }
    // A symbol without usable pins gets one on the left and one on the right edge: a width of
    // 10.16 mm puts them at -5.08 and +5.08 mm.
    if (s.pins.empty()) {
      const double half = snapped(s.width / 2);
      s.pins.push_back({"1", "IN", -half, 0.0});
      s.pins.push_back({"2", "OUT", half, 0.0});
    }
    // With duplicate references the last symbol receives the net links, but the earlier ones are
    // still placed and drawn.
    symbolByRef[s.ref] = static_cast<int>(symbols.size());
    symbols.push_back(std::move(s));
  }
  if (symbols.empty()) return failWith("No valid component objects in components[]", ok, message);

  // 2. Adjacency: one entry per shared pair, repeats counted.
  const json* nets = findMember(args, "nets");
  if (nets != nullptr && !nets->is_array()) nets = nullptr;
  std::vector<std::vector<int>> netSymbols;
  std::int64_t pairs = 0;
  if (nets != nullptr) {
    for (const json& net : *nets) {
      if (!net.is_object()) continue;
      const json* members = netMembers(net);
      if (members == nullptr) continue;
      std::vector<int> list;
      for (const json& member : *members) {
        if (!member.is_string()) continue;
        // Only the reference part matters for ordering, so a member with an unknown pin still
        // pulls its symbol towards the net.
        auto it = symbolByRef.find(memberReference(member.get<std::string>()));
        if (it != symbolByRef.end()) list.push_back(it->second);
      }
      const auto k = static_cast<std::int64_t>(list.size());
      // A net with k members gives k(k-1)/2 pairs, so 100 members give 4950. The limit is tested
      // before the pairs are stored, because large nets grow quadratically.
      pairs += k * (k - 1) / 2;
      if (pairs > limits.maxAdjacencyPairs) return failWith(kTooLargeError, ok, message);
      netSymbols.push_back(std::move(list));
    }
  }
  std::vector<std::vector<int>> adjacency(symbols.size());
  for (const std::vector<int>& list : netSymbols) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        // Pairs go in both directions, and two symbols that share several nets appear repeatedly,
        // which gives that neighbour more weight in the average.
        adjacency[static_cast<std::size_t>(list[i])].push_back(list[j]);
        adjacency[static_cast<std::size_t>(list[j])].push_back(list[i]);
      }
    }
  }
  netSymbols.clear();

  // 3. Columns.
  std::vector<int> columns[4];
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::vector<int>& column = columns[symbols[i].column];
    // The initial order within a column is the input order.
    symbols[i].key = static_cast<double>(column.size());
    column.push_back(static_cast<int>(i));
  }

  // 4. Barycentre ordering, two sweeps.
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (std::vector<int>& column : columns) {
      for (int index : column) {
        const std::vector<int>& adj = adjacency[static_cast<std::size_t>(index)];
        // A symbol without neighbours keeps its current position as its key.
        if (adj.empty()) continue;
        double sum = 0;
        for (int other : adj) sum += symbols[static_cast<std::size_t>(other)].key;
        // Neighbours at positions 0, 2 and 2 give 4 / 3 = 1.33. Keys change in place, so symbols
        // handled later already see the new values.
        symbols[static_cast<std::size_t>(index)].key = sum / static_cast<double>(adj.size());
      }
      // Stability keeps symbols with equal keys in their previous order, which makes the layout
      // repeatable.
      std::stable_sort(column.begin(), column.end(), [&](int a, int b) {
        return symbols[static_cast<std::size_t>(a)].key < symbols[static_cast<std::size_t>(b)].key;
      });
      for (std::size_t pos = 0; pos < column.size(); ++pos) {
        // Averages are turned back into whole positions, so the next columns average over real
        // places.
        symbols[static_cast<std::size_t>(column[pos])].key = static_cast<double>(pos);
      }
    }
  }
  adjacency.clear();

  // 5. Coordinates.
  int filled = 0;
  for (const std::vector<int>& column : columns) {
    if (column.empty()) continue;
    // Counts filled columns only, so an empty category leaves no gap: the columns stand at 25.4,
    // 63.5, 101.6 and 139.7 mm.
    const double x = snapped(25.4 + 38.1 * filled);
    ++filled;
    double y = 25.4;
    for (std::size_t pos = 0; pos < column.size(); ++pos) {
      LayoutSymbol& s = symbols[static_cast<std::size_t>(column[pos])];
      if (pos > 0) {
        const LayoutSymbol& previous = symbols[static_cast<std::size_t>(column[pos - 1])];
        // The distance between centres is the height of the symbol above plus 15.24 mm: 25.4 +
        // 10.16 + 15.24 = 50.8 mm.
        y = snapped(y + previous.height + 15.24);
      }
      s.x = x;
      s.y = y;
    }
  }

  // 6. Obstacles and pin cells.
  Obstacles obstacles;
  std::unordered_map<std::string, Cell> pinMap;
  std::vector<Cell> allPinCells;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const LayoutSymbol& s = symbols[i];
    const Cell centre{schematicGridIndex(s.x), schematicGridIndex(s.y)};
    // The blocked body is one cell smaller on each side than the drawn one. A width of 10.16 mm
    // has a half width of 4 cells and blocks 3, so default pins at 4 cells lie outside it.
    const std::int64_t rx = std::max<std::int64_t>(1, schematicGridIndex(s.width / 2) - 1);
    const std::int64_t ry = std::max<std::int64_t>(1, schematicGridIndex(s.height / 2) - 1);
    // The spare 512 cells cover pin offsets of up to 200 cells and the search window's 15-cell
    // border, so the packed keys stay in range.
    if (std::llabs(centre.x) + rx + 512 > kMaxCellCoordinate || std::llabs(centre.y) + ry + 512 > kMaxCellCoordinate) {
      return failWith(kTooLargeError, ok, message);
    }
    obstacles.addBody(static_cast<int>(i), centre.x - rx, centre.x + rx, centre.y - ry, centre.y + ry);
    for (const LayoutPin& pin : s.pins) {
      const Cell cell{schematicGridIndex(s.x + pin.dx), schematicGridIndex(s.y + pin.dy)};
      obstacles.addPin(static_cast<int>(i), cell);
      // A pin can be addressed by number or by name. When several pins of a symbol share a name,
      // the last one wins.
      pinMap[s.ref + "." + pin.number] = cell;
      pinMap[s.ref + "." + pin.name] = cell;
      allPinCells.push_back(cell);
    }
  }

  // 7. Routing: a chain through each net's known pins.
  std::vector<NetRoute> routes;
  if (nets != nullptr) {
    for (const json& net : *nets) {
      if (!net.is_object()) continue;
      const json* members = netMembers(net);
      if (members == nullptr) continue;
      NetRoute route;
      // Nets without a name all become "NET" and therefore count as one net wherever names are
      // compared.
      route.name = stringOr(net, "name", "NET");
      for (const json& member : *members) {
        if (!member.is_string()) continue;
        auto it = pinMap.find(member.get<std::string>());
        if (it != pinMap.end()) route.cells.push_back(it->second);
      }
      if (route.cells.size() >= 2) routes.push_back(std::move(route));
    }
  }
  SearchBudget budget;
  budget.limit = limits.maxSearchPops;
  // Created once routes is complete, since the constructor registers the pins and labels of the
  // nets present at that moment.
  NetRouter router(obstacles, routes, allPinCells, budget);
  json wires = json::array();
  json labels = json::array();
  for (std::size_t n = 0; n < routes.size(); ++n) {
    const NetRoute& route = routes[n];
    // Connects neighbours in member order, so k pins need k - 1 routes and the member order shapes
    // the drawing.
    for (std::size_t i = 0; i + 1 < route.cells.size(); ++i) {
      // Running out of budget fails the whole call, so no partly routed drawing is returned.
      if (!router.route(static_cast<int>(n), route.cells[i], route.cells[i + 1], wires)) {
        return failWith(kTooLargeError, ok, message);
      }
    }
    labels.push_back({{"name", route.name},
                      {"x_mm", static_cast<double>(route.cells.front().x) * kGridMm},
                      {"y_mm", static_cast<double>(route.cells.front().y) * kGridMm}});
  }

  if (stats != nullptr) {
    stats->searchPops = budget.pops;
    stats->fallbacks = router.fallbacks();
    stats->manhattanBoundMm = 0;
    for (const NetRoute& route : routes) {
      for (std::size_t i = 0; i + 1 < route.cells.size(); ++i) {
        // Sums the shortest possible grid length of each link, which the wires drawn for it cannot
        // undercut.
        stats->manhattanBoundMm += static_cast<double>(manhattan(route.cells[i], route.cells[i + 1])) * kGridMm;
      }
    }
  }

  // 8. Result.
  json symbolList = json::array();
  for (const LayoutSymbol& s : symbols) {
    json pins = json::array();
    for (const LayoutPin& pin : s.pins) {
      // Snapping the sum again removes rounding error and gives the same cell multiple as the wire
      // ends, so pins and wires match exactly.
      pins.push_back({{"number", pin.number},
                      {"name", pin.name},
                      {"x_mm", snapped(s.x + pin.dx)},
                      {"y_mm", snapped(s.y + pin.dy)}});
    }
    symbolList.push_back({{"reference", s.ref},
                          {"category", s.category},
                          {"layer_rank", s.column},
                          {"x_mm", s.x},
                          {"y_mm", s.y},
                          {"rotation_deg", 0},
                          {"pins", std::move(pins)}});
  }
  const std::string summary = "Placed " + std::to_string(symbols.size()) + " symbols \u2022 Routed " +
                              std::to_string(routes.size()) + " nets on 50-mil grid";
  json result = {{"ok", true},
                 {"grid_mm", kGridMm},
                 {"symbols", std::move(symbolList)},
                 {"wires", std::move(wires)},
                 {"labels", std::move(labels)},
                 {"routed_nets", routes.size()},
                 {"merged_nets", router.mergedNets()},
                 {"summary", summary}};
  state.annotateToolResult(result, kToolName);
  ok = true;
  message = summary;
  return result;
}

}  // namespace tesvo
