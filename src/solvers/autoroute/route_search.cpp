#include "solvers/autoroute/route_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "common/call_control.h"
#include "solvers/autoroute/route_grid.h"

namespace tesvo {

namespace {

struct Move {
  std::int32_t dx, dy;
  float factor;
};

constexpr float kDiagonal = 1.41421354f;
constexpr Move kMoves[8] = {{1, 0, 1.0f},      {-1, 0, 1.0f},      {0, 1, 1.0f},       {0, -1, 1.0f},
                            {1, 1, kDiagonal}, {1, -1, kDiagonal}, {-1, 1, kDiagonal}, {-1, -1, kDiagonal}};
constexpr std::uint8_t kSeed = 255;

// The margin of a search window around its seeds and targets: this many
// millimetres, at least this many cells ...
constexpr double kWindowMarginMm = 3.0;
constexpr std::int32_t kWindowMarginCells = 12;
// ... and at least the box's longer side divided by this: narrower windows
// save work but leave conflicts (bench/autoroute/TUNING.md).
constexpr std::int32_t kWindowSpanDivisor = 2;

// A layer change costs as much as this much track, and at least this many
// straight steps (see viaCostFor).
constexpr double kViaCostMm = 1.25;
constexpr double kLeastViaCost = 2.0;

// The estimate looks at this many target boxes at most.
constexpr std::size_t kMaxTargetBoxes = 8;

// Four boxes' values, one per lane, and the lane-wise larger and smaller of
// two such (as std::max and std::min take them).
using BoxLanes = float __attribute__((vector_size(16)));
[[gnu::always_inline]] inline BoxLanes laneMax(BoxLanes a, BoxLanes b) { return a < b ? b : a; }
[[gnu::always_inline]] inline BoxLanes laneMin(BoxLanes a, BoxLanes b) { return b < a ? b : a; }
// The octile distance from (fx, fy) to each lane's box, each lane with the
// float operations of octileHeuristic.
[[gnu::always_inline]] inline BoxLanes laneOctile(BoxLanes xMin, BoxLanes xMax, BoxLanes yMin, BoxLanes yMax, float fx,
                                                  float fy) {
  const BoxLanes dx = laneMax(laneMax(xMin - fx, fx - xMax), BoxLanes{});
  const BoxLanes dy = laneMax(laneMax(yMin - fy, fy - yMax), BoxLanes{});
  return laneMax(dx, dy) + kOctileDiagonalExtra * laneMin(dx, dy);
}
// The least of the four lanes.
[[gnu::always_inline]] inline float leastLane(BoxLanes v) {
  return std::min(std::min(v[0], v[1]), std::min(v[2], v[3]));
}
// The bound of a lane that holds no box: every point lies infinitely far.
constexpr float kNowhere = std::numeric_limits<float>::infinity();
// Searches of one net made again because a path's own vias came too near
// each other.
constexpr std::int32_t kOwnViaRetries = 16;

// Three "not yet" values, for three different things: no target taken yet
// (a stage's result; a cell otherwise) ...
constexpr std::int64_t kNoTargetReached = -1;
// ... an island apart that no joined anchor or path cell has drawn nearer,
// farther than any octile distance on a grid ...
constexpr float kFarIsland = 3.0e38f;
// ... and the bound of the backward search before a way was met, above any
// cost a way can have: no cell is skipped until one is.
constexpr float kNoWayMet = 3.0e38f;

// The cost a seed starts at when its anchor is a grid point sampled inside
// an item's copper rather than the item's own point: a way from an own point
// wins over one of nearly equal cost from inside.
constexpr float kInteriorSampleStart = 0.75f;
// Room above the cheapest way met for the rounding of sums taken in another
// order: a cell is skipped only above cost * kWayRoomFactor + kWayRoom.
constexpr float kWayRoomFactor = 1.001f;
constexpr float kWayRoom = 0.01f;
// The walled-in check gives up (the targets may be reachable) past this
// many cells; it must stay well under a quarter of kEnclosedSlots.
constexpr std::size_t kEnclosedBudget = 256;
static_assert(kEnclosedBudget * 4 < kEnclosedSlots);

// Interleaved bits of a box centre's column and row: boxes near each other
// get near codes.
std::uint64_t zOrder(const TargetBox& box) {
  const auto cx = static_cast<std::uint32_t>(box.xMin / 2 + box.xMax / 2);
  const auto cy = static_cast<std::uint32_t>(box.yMin / 2 + box.yMax / 2);
  std::uint64_t code = 0;
  for (int bit = 0; bit < 32; ++bit) {
    code |= static_cast<std::uint64_t>((cx >> bit) & 1u) << (2 * bit);
    code |= static_cast<std::uint64_t>((cy >> bit) & 1u) << (2 * bit + 1);
  }
  return code;
}

// Fewer boxes covering the same targets: the boxes in z-order (the island
// order on equal codes), cut into `most` runs of nearly equal length, each
// run's boxes joined into one.
void mergeTargetBoxes(std::vector<TargetBox>& boxes, std::size_t most) {
  if (boxes.size() <= most) return;
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(boxes.size());
  for (std::size_t b = 0; b < boxes.size(); ++b) order.emplace_back(zOrder(boxes[b]), b);
  std::sort(order.begin(), order.end());
  std::vector<TargetBox> merged;
  for (std::size_t run = 0; run < most; ++run) {
    const std::size_t begin = order.size() * run / most, end = order.size() * (run + 1) / most;
    TargetBox joined = boxes[order[begin].second];
    for (std::size_t k = begin + 1; k < end; ++k) {
      const TargetBox& box = boxes[order[k].second];
      joined.xMin = std::min(joined.xMin, box.xMin);
      joined.xMax = std::max(joined.xMax, box.xMax);
      joined.yMin = std::min(joined.yMin, box.yMin);
      joined.yMax = std::max(joined.yMax, box.yMax);
      joined.layers |= box.layers;
    }
    merged.push_back(joined);
  }
  boxes = std::move(merged);
}

}  // namespace

CongestionMaps makeCongestionMaps(const RoutingGrid& grid) {
  const std::size_t cells = grid.cells.size(), sites = grid.viaCells.size();
  CongestionMaps maps;
  maps.layers = static_cast<std::uint32_t>(std::max(grid.layers, 1));
  maps.planeSize = std::max(static_cast<std::uint32_t>(grid.nx) * static_cast<std::uint32_t>(grid.ny), 1u);
  maps.byPlane = InvariantDivisor(maps.planeSize);
  assignPolled(maps.cells, cells, CongestionCell{});
  assignPolled(maps.owners, cells, 0);
  CancellationPoll poll;
  for (std::size_t c = 0; c < cells; ++c) {
    poll.step();
    const std::uint32_t k = maps.index(static_cast<std::uint32_t>(c));
    maps.cells[k].state = grid.cells[c] == 0 ? CongestionCell::kUnowned : 0;
    maps.owners[k] = grid.cells[c];
  }
  assignPolled(maps.sites, sites, CongestionSite{});
  for (std::size_t k = 0; k < sites; ++k) maps.sites[k].owner = grid.viaCells[k];
  return maps;
}

namespace {

constexpr std::size_t kLine = 64;

}  // namespace

OpenHeap::OpenHeap(OpenHeap&& other) noexcept
    : run_(std::move(other.run_)),
      runPos_(std::exchange(other.runPos_, 0)),
      block_(std::exchange(other.block_, nullptr)),
      slots_(std::exchange(other.slots_, nullptr)),
      heapSize_(std::exchange(other.heapSize_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pool_(std::move(other.pool_)),
      nextChunk_(std::move(other.nextChunk_)),
      freeChunks_(std::move(other.freeChunks_)),
      chunksUsed_(std::exchange(other.chunksUsed_, 0)),
      filled_(std::exchange(other.filled_, 0)),
      bound_(std::exchange(other.bound_, 0)),
      farBound_(std::exchange(other.farBound_, 0)),
      size_(std::exchange(other.size_, 0)),
      costs_(std::exchange(other.costs_, nullptr)),
      dropped_(std::exchange(other.dropped_, 0)) {
  for (std::size_t b = 0; b < std::size(buckets_); ++b) buckets_[b] = std::exchange(other.buckets_[b], Bucket{});
  for (std::size_t k = 0; k < std::size(nearFilled_); ++k) nearFilled_[k] = std::exchange(other.nearFilled_[k], 0);
}

OpenHeap& OpenHeap::operator=(OpenHeap&& other) noexcept {
  if (this != &other) {
    if (block_ != nullptr) ::operator delete(block_, std::align_val_t(kLine));
    run_ = std::move(other.run_);
    other.run_.clear();
    runPos_ = std::exchange(other.runPos_, 0);
    block_ = std::exchange(other.block_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    heapSize_ = std::exchange(other.heapSize_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    for (std::size_t b = 0; b < std::size(buckets_); ++b) buckets_[b] = std::exchange(other.buckets_[b], Bucket{});
    pool_ = std::move(other.pool_);
    nextChunk_ = std::move(other.nextChunk_);
    freeChunks_ = std::move(other.freeChunks_);
    chunksUsed_ = std::exchange(other.chunksUsed_, 0);
    filled_ = std::exchange(other.filled_, 0);
    for (std::size_t k = 0; k < std::size(nearFilled_); ++k) nearFilled_[k] = std::exchange(other.nearFilled_[k], 0);
    bound_ = std::exchange(other.bound_, 0);
    farBound_ = std::exchange(other.farBound_, 0);
    size_ = std::exchange(other.size_, 0);
    costs_ = std::exchange(other.costs_, nullptr);
    dropped_ = std::exchange(other.dropped_, 0);
  }
  return *this;
}

OpenHeap::~OpenHeap() {
  if (block_ != nullptr) ::operator delete(block_, std::align_val_t(kLine));
}

void OpenHeap::clear() {
  run_.clear();
  runPos_ = 0;
  for (Bucket& bucket : buckets_) bucket = Bucket{};
  freeChunks_.clear();
  chunksUsed_ = 0;
  filled_ = 0;
  for (std::uint64_t& word : nearFilled_) word = 0;
  heapSize_ = 0;
  bound_ = 0;
  farBound_ = 0;
  size_ = 0;
}

void OpenHeap::grow() {
  const std::size_t capacity = capacity_ == 0 ? 1024 : capacity_ * 2;
  // Three slots ahead of the array, and room for a last line of children.
  void* block = ::operator new((capacity + 8) * sizeof(Slot), std::align_val_t(kLine));
  Slot* slots = reinterpret_cast<Slot*>(static_cast<unsigned char*>(block) + 3 * sizeof(Slot));
  if (heapSize_ > 0) std::memcpy(static_cast<void*>(slots), slots_, heapSize_ * sizeof(Slot));
  if (block_ != nullptr) ::operator delete(block_, std::align_val_t(kLine));
  block_ = block;
  slots_ = slots;
  capacity_ = capacity;
}

void OpenHeap::siftUp(std::size_t position, Slot slot) {
  while (position > 0) {
    const std::size_t parent = (position - 1) / 4;
    if (!popsBefore(slot, slots_[parent])) break;
    slots_[position] = slots_[parent];
    position = parent;
  }
  slots_[position] = slot;
}

void OpenHeap::heapPush(const Slot& slot) {
  if (heapSize_ == capacity_) grow();
  ++heapSize_;
  siftUp(heapSize_ - 1, slot);
}

void OpenHeap::bucketPush(std::size_t list, const Slot& slot, std::uint32_t band) {
  Bucket& bucket = buckets_[list];
  bucket.least = std::min(bucket.least, band);
  if (bucket.head == kNoChunk || bucket.fill == kChunk) {
    std::uint32_t chunk = 0;
    if (!freeChunks_.empty()) {
      chunk = freeChunks_.back();
      freeChunks_.pop_back();
    } else {
      chunk = chunksUsed_++;
      if (nextChunk_.size() < chunksUsed_) {
        nextChunk_.push_back(kNoChunk);
        pool_.resize(static_cast<std::size_t>(chunksUsed_) * kChunk);
      }
    }
    nextChunk_[chunk] = bucket.head;
    bucket.head = chunk;
    bucket.fill = 0;
    filledWord(list) |= filledBit(list);
  }
  pool_[static_cast<std::size_t>(bucket.head) * kChunk + bucket.fill++] = slot;
}

bool OpenHeap::nextNearBand(std::uint32_t& band) const {
  // The near lists in band order from just above the bound, round the ring.
  const std::uint32_t start = (bound_ + 1) & (kNear - 1);
  for (std::uint32_t offset = 0; offset < kNear;) {
    const std::uint32_t k = (start + offset) & (kNear - 1);
    const std::uint64_t bits = nearFilled_[k / 64] >> (k % 64);
    if (bits != 0) {
      const auto found = offset + static_cast<std::uint32_t>(__builtin_ctzll(bits));
      if (found >= kNear) return false;
      band = bound_ + 1 + found;
      return true;
    }
    offset += 64 - k % 64;
  }
  return false;
}

void OpenHeap::spill(std::size_t list, std::uint32_t least, const SearchCost* costs) {
  const Bucket bucket = std::exchange(buckets_[list], Bucket{});
  filledWord(list) &= ~filledBit(list);
  for (std::uint32_t chunk = bucket.head, n = bucket.fill; chunk != kNoChunk; n = kChunk) {
    for (std::uint32_t k = 0; k < n; ++k) {
      // The cost record of an entry a few places ahead, which the test below
      // reads when that entry enters the heap.
      if (constexpr std::uint32_t kAhead = 16; costs != nullptr && k + kAhead < n) {
        const Slot& ahead = pool_[static_cast<std::size_t>(chunk) * kChunk + k + kAhead];
        if (bandOf(ahead.key) == least) __builtin_prefetch(&costs[ahead.cell]);
      }
      // By value: a push below may move the pool.
      const Slot slot = pool_[static_cast<std::size_t>(chunk) * kChunk + k];
      const std::uint32_t band = bandOf(slot.key);
      if (band != least) {
        bucketPush(listOf(band), slot, band);
        continue;
      }
      if (costs != nullptr) {
        const auto gBits = ~static_cast<std::uint32_t>(slot.key);
        float g = 0;
        std::memcpy(&g, &gBits, sizeof g);
        if (g > costs[slot.cell].g) {
          --size_;
          ++dropped_;
          continue;
        }
      }
      run_.push_back(slot);
    }
    const std::uint32_t next = nextChunk_[chunk];
    freeChunks_.push_back(chunk);
    chunk = next;
  }
}

void OpenHeap::refill(const SearchCost* costs) {
  // The band's entries go to the run, sorted: taking them in order is
  // cheaper than pushing each into the heap and popping it again (most runs
  // hold 8 to 64 entries; other sorts: bench/autoroute/TUNING.md).
  run_.clear();
  runPos_ = 0;
  fillRun(costs);
  std::sort(run_.begin(), run_.end(), [](const Slot& a, const Slot& b) { return popsBefore(a, b); });
}

void OpenHeap::fillRun(const SearchCost* costs) {
  // The least band waiting is the least near band or the radix buckets'
  // least, which the lowest of them holds.
  std::uint32_t nearBand = 0;
  const bool fromNear = nextNearBand(nearBand);
  if (filled_ != 0) {
    const auto b = static_cast<std::size_t>(__builtin_ctzll(filled_));
    const std::uint32_t least = buckets_[b].least;
    if (!fromNear || least <= nearBand) {
      // Every near band lies between the old bound and the new one plus
      // kNear, so the near lists stay in their places; the radix bucket's
      // other entries go to near lists or, differing from the new bound in
      // a lower bit than from the old one, to lower buckets.
      bound_ = least;
      farBound_ = least;
      spill(b, least, costs);
      if (fromNear && nearBand == least) spill(kFirstNear + (least & (kNear - 1)), least, costs);
      return;
    }
  }
  bound_ = nearBand;
  spill(kFirstNear + (nearBand & (kNear - 1)), nearBand, costs);
}

OpenHeap::Slot OpenHeap::heapPop() {
  const Slot top = slots_[0];
  const std::size_t n = heapSize_;
  std::size_t hole = 0;
  // All four children there: the one popped first, found as numbers, not
  // branches, as the choice goes either way at random.
  for (std::size_t child = 1; child < n; child = 4 * hole + 1) {
    std::size_t next = child;
    if (child + 3 < n) {
      const std::size_t a = child + static_cast<std::size_t>(popsBefore(slots_[child + 1], slots_[child]));
      const std::size_t b = child + 2 + static_cast<std::size_t>(popsBefore(slots_[child + 3], slots_[child + 2]));
      next = popsBefore(slots_[b], slots_[a]) ? b : a;
    } else {
      for (std::size_t k = child + 1; k < n; ++k) {
        if (popsBefore(slots_[k], slots_[next])) next = k;
      }
    }
    // The chosen child's children, read by the next level.
    if (4 * next + 1 < n) __builtin_prefetch(&slots_[4 * next + 1]);
    slots_[hole] = slots_[next];
    hole = next;
  }
  // When the hole ended on the last slot, that entry already moved up.
  if (hole != n - 1) siftUp(hole, slots_[n - 1]);
  heapSize_ = n - 1;
  --size_;
  return top;
}

RouteWorkExceeded::RouteWorkExceeded(std::uint64_t limit)
    : std::runtime_error("work limit reached (" + std::to_string(limit) +
                         " cells searched and stamped) before every net was tried") {}

void checkRouteWork(const PathSearchScratch& scratch, bool poll) {
  if (poll) throwIfCallCancelled();
  if (scratch.workLimit != 0 && scratch.work > scratch.workLimit) throw RouteWorkExceeded(scratch.workLimit);
}

PathSearchScratch makePathSearchScratch(const RoutingGrid& grid) {
  const std::size_t cells = grid.cells.size();
  PathSearchScratch scratch;
  assignPolled(scratch.cost, cells, SearchCost{});
  assignPolled(scratch.term, cells, TermMark{});
  assignPolled(scratch.targetBits, (cells + 63) / 64, 0);
  scratch.enclosedSlots.assign(kEnclosedSlots, EnclosedSlot{});
  scratch.viaCost = viaCostFor(grid.pitch);
  assignPolled(scratch.ownViaKept, grid.viaCells.size(), 0);
  return scratch;
}

std::int32_t windowMargin(double pitch) {
  const double cells = std::ceil(kWindowMarginMm / pitch);
  return static_cast<std::int32_t>(std::clamp(cells, double{kWindowMarginCells}, 1e6));
}

float viaCostFor(double pitch) {
  const double quotient = kViaCostMm / pitch;
  return quotient > kLeastViaCost ? static_cast<float>(quotient) : static_cast<float>(kLeastViaCost);
}

namespace {

// The two numberings of a grid cell, each its own type so that one is never
// taken for the other. A cell's grid index, (l * ny + j) * nx + i, is how the
// grid, its anchors and the paths name it, and the last part of its open list
// key; its column index, (j * nx + i) * layers + l, is where the maps' and the
// search's records of it lie (see CongestionMaps). A via site is a third
// number, its index in the plane, j * nx + i.
enum class GridIndex : std::uint32_t {};
enum class ColumnIndex : std::uint32_t {};
constexpr std::uint32_t raw(GridIndex cell) { return static_cast<std::uint32_t>(cell); }
constexpr std::uint32_t raw(ColumnIndex cell) { return static_cast<std::uint32_t>(cell); }
// The cell `offset` column indices away (a planar move's offset, or a side
// cell's), wrapping as the unsigned index does.
[[gnu::always_inline]] inline ColumnIndex shifted(ColumnIndex cell, std::int64_t offset) {
  return ColumnIndex{static_cast<std::uint32_t>(static_cast<std::int64_t>(raw(cell)) + offset)};
}

// A per-cell array in column order, read by column index.
template <typename T>
struct ColumnRecords {
  T* data = nullptr;
  [[gnu::always_inline]] T& operator[](ColumnIndex cell) const { return data[raw(cell)]; }
};

// Where a cell lies: its layer, its index in the plane (also its via site),
// its column and its row.
struct Place {
  std::uint32_t layer, inPlane;
  std::int32_t x, y;
};

// The grid's shape as the search numbers its cells. The search's arrays hold
// a cell's records at its index in the maps' column order,
// (j * nx + i) * layers + l; the paths it gives and the anchors it reads name
// cells by their grid index, (l * ny + j) * nx + i. A cell's layer, index in
// its plane, column and row are split without the division instruction.
class CellNumbering {
 public:
  CellNumbering(const RoutingGrid& grid, const CongestionMaps& maps)
      : nx(grid.nx),
        ny(grid.ny),
        layers(grid.layers),
        unx(static_cast<std::uint32_t>(grid.nx)),
        planeSize(unx * static_cast<std::uint32_t>(grid.ny)),
        layerCount(static_cast<std::uint32_t>(grid.layers)),
        cellCount(static_cast<std::size_t>(planeSize) * layerCount),
        byLayers_(layerCount),
        byRow_(unx),
        maps_(&maps) {}

  [[gnu::always_inline]] Place place(ColumnIndex at) const {
    const std::uint32_t cell = raw(at);
    Place place;
    place.inPlane = byLayers_.quotient(cell);
    place.layer = cell - place.inPlane * layerCount;
    const std::uint32_t row = byRow_.quotient(place.inPlane);
    place.x = static_cast<std::int32_t>(place.inPlane - row * unx);
    place.y = static_cast<std::int32_t>(row);
    return place;
  }
  // The via site (index in the plane) of a cell.
  std::uint32_t site(ColumnIndex cell) const { return byLayers_.quotient(raw(cell)); }
  // The cell at column x, row y of a layer.
  ColumnIndex at(std::int32_t x, std::int32_t y, std::uint32_t layer) const {
    return ColumnIndex{(static_cast<std::uint32_t>(y) * unx + static_cast<std::uint32_t>(x)) * layerCount + layer};
  }
  // The cell of a layer at a via site.
  ColumnIndex onLayer(std::uint32_t site, std::uint32_t layer) const { return ColumnIndex{site * layerCount + layer}; }
  // The grid index of a cell, also the last part of its open list key, so
  // that entries of equal f and g leave in grid order, as the arrays' order
  // does not matter to the paths found.
  [[gnu::always_inline]] GridIndex gridIndex(ColumnIndex at) const {
    const std::uint32_t cell = raw(at);
    const std::uint32_t inPlane = byLayers_.quotient(cell);
    return GridIndex{(cell - inPlane * layerCount) * planeSize + inPlane};
  }
  // The grid index of the cell at column x, row y of a layer.
  GridIndex gridIndexAt(std::int32_t x, std::int32_t y, std::uint32_t layer) const {
    return GridIndex{layer * planeSize + static_cast<std::uint32_t>(y) * unx + static_cast<std::uint32_t>(x)};
  }
  ColumnIndex fromGridIndex(GridIndex cell) const { return ColumnIndex{maps_->index(raw(cell))}; }
  // An anchor's cell.
  ColumnIndex ofAnchor(const RouteAnchor& anchor) const {
    return fromGridIndex(GridIndex{static_cast<std::uint32_t>(anchor.cell)});
  }

  std::int32_t nx, ny, layers;
  std::uint32_t unx, planeSize, layerCount;
  std::size_t cellCount;

 private:
  InvariantDivisor byLayers_, byRow_;
  const CongestionMaps* maps_;
};

// What the search asks of a cell or a via site, read from the maps and the
// stage's marks.
struct CellTests {
  ColumnRecords<const CongestionCell> congestion;
  ColumnRecords<const std::int32_t> owners;
  const CongestionSite* sites = nullptr;
  const std::uint8_t* ownKept = nullptr;
  const std::uint64_t* targetBits = nullptr;
  ColumnRecords<const TermMark> term;
  std::int32_t id = 0;
  std::int32_t stage = 0;  // the stage counter

  // Free cells are told by the congestion record the search reads anyway;
  // only the others' owner is looked up.
  bool enterable(ColumnIndex cell) const { return congestion[cell].unowned() || owners[cell] == id; }
  bool isTarget(ColumnIndex cell) const { return ((targetBits[raw(cell) / 64] >> (raw(cell) % 64)) & 1u) != 0; }
  // A layer change may be made at a site of no other net that no via keeps
  // free, nor at one too near the hole of a via this search has placed already.
  bool viaOpen(std::uint32_t site) const {
    const CongestionSite& s = sites[site];
    return (s.owner == 0 || s.owner == id) && s.block == 0 && ownKept[site] == 0;
  }
  // A seed or a target of this stage.
  bool marked(ColumnIndex cell) const { return term[cell].termMark == stage; }
  bool isSeed(ColumnIndex cell) const { return marked(cell) && term[cell].termCode < 0; }
  // A cell the search from the seeds may take: a seed or a cell it may step into.
  bool standable(ColumnIndex cell) const { return enterable(cell) || marked(cell); }
};

// The columns and rows a stage's search keeps to (inclusive).
struct Window {
  std::int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool holds(std::int32_t x, std::int32_t y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  // Inside, with every neighbour inside too.
  bool holdsAround(std::int32_t x, std::int32_t y) const { return x > x0 && x < x1 && y > y0 && y < y1; }
};

// What both searches of a stage read at every step. The search from the
// seeds works on a copy in its own frame (the backward search reads that
// copy): the lambdas and functions it runs at every step it weighs take what
// they read by value, as a store through the search's arrays could otherwise
// be taken to change it, and each use would load it again (4 to 5 % of the
// route's time on the larger demo boards).
struct StageSteps {
  CellNumbering numbering;
  CellTests tests;
  ColumnRecords<SearchCost> cost;
  std::uint32_t stageMark = 0;  // the marks of this stage's cost records lie from here up
  Window window;
  float w = 0, viaCost = 0;
  // Cell offsets of the planar moves, in column order.
  std::int64_t moveOffset[8] = {};

  // Prefetches for the expansion of `at`: the records the moves read in the
  // three rows of columns around it, which hold its own records and those of
  // the other layers at its point, and its via site. A row's cost records
  // span 64 bytes up to four layers (its two ends' lines), more above. Only
  // addresses inside the arrays are formed.
  void fetchAround(ColumnIndex cell) const {
    const std::uint32_t at = raw(cell);
    const std::uint32_t layerCount = numbering.layerCount;
    const std::uint32_t last = static_cast<std::uint32_t>(numbering.cellCount) - 1;
    const std::int64_t rowStep = static_cast<std::int64_t>(numbering.unx) * layerCount;
    for (const std::int64_t row : {-rowStep, std::int64_t{0}, rowStep}) {
      const auto from = static_cast<std::uint32_t>(std::clamp<std::int64_t>(at + row - layerCount, 0, last));
      const std::uint32_t to = std::min(from + 2 * layerCount, last);
      __builtin_prefetch(&cost.data[from]);
      if (layerCount > 4) __builtin_prefetch(&cost.data[std::min(from + layerCount, last)]);
      __builtin_prefetch(&cost.data[to]);
      __builtin_prefetch(&tests.congestion.data[from]);
      __builtin_prefetch(&tests.congestion.data[to]);
    }
    __builtin_prefetch(&tests.sites[numbering.site(cell)]);
  }
};

// The estimate of a stage: the least, over the target boxes, of the octile
// distance plus one layer change when the box holds no target on the cell's
// layer (a layer past the mask's 64 bits shares a bit: its estimate can only
// come out lower). It never exceeds the cost still to pay (every step costs
// its factor or more, every layer change viaCost or more) and drops by no
// more than a step's cost along it, so the search still finds a cheapest
// path. (See bench/autoroute/TUNING.md for the sharper and scaled estimates
// tried instead.) Inlined, as are the relaxation and the open list's push:
// they run for every step the search takes.
class StageEstimate {
 public:
  // With two boxes or more the estimate takes four boxes at once: the boxes
  // again as columns of four floats (grid coordinates are exact in a float; a
  // lane past the boxes lies infinitely far) and, per layer, each box's
  // layer-change term. Each lane does the float operations of one box alone,
  // in the same order, so the estimate is the same to the bit (on video,
  // where the long nets aim at four to eight boxes, the estimate took a sixth
  // of the route's instructions box by box).
  StageEstimate(const std::vector<TargetBox>& boxes, std::int32_t layers, float viaCost)
      : boxCount_(boxes.size()), groups_(boxCount_ > 1 ? (boxCount_ + 3) / 4 : 0), viaCost_(viaCost) {
    std::copy(boxes.begin(), boxes.end(), near_);
    const auto changeLayers = static_cast<std::uint32_t>(std::min(layers, 64));
    for (std::size_t g = 0; g < groups_; ++g) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const std::size_t b = 4 * g + lane;
        const bool real = b < boxCount_;
        columnXMin_[g][lane] = real ? static_cast<float>(near_[b].xMin) : kNowhere;
        columnXMax_[g][lane] = real ? static_cast<float>(near_[b].xMax) : -kNowhere;
        columnYMin_[g][lane] = real ? static_cast<float>(near_[b].yMin) : kNowhere;
        columnYMax_[g][lane] = real ? static_cast<float>(near_[b].yMax) : -kNowhere;
        for (std::uint32_t l = 0; l < changeLayers; ++l) {
          layerChange_[l][g][lane] = real && ((near_[b].layers >> l) & 1u) == 0 ? viaCost : 0.0f;
        }
      }
    }
  }

  [[gnu::always_inline]] float operator()(std::int32_t x, std::int32_t y, std::uint32_t layer) const {
    const std::uint32_t bit = layer & 63u;
    if (groups_ == 0) {
      const TargetBox& box = near_[0];
      const float change = ((box.layers >> bit) & 1u) != 0 ? 0.0f : viaCost_;
      return octileHeuristic(x, y, box.xMin, box.xMax, box.yMin, box.yMax) + change;
    }
    const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
    BoxLanes least{};
    for (std::size_t g = 0; g < groups_; ++g) {
      const BoxLanes h =
          laneOctile(columnXMin_[g], columnXMax_[g], columnYMin_[g], columnYMax_[g], fx, fy) + layerChange_[bit][g];
      least = g == 0 ? h : laneMin(least, h);
    }
    return leastLane(least);
  }

  std::size_t boxCount() const { return boxCount_; }
  const TargetBox& box(std::size_t k) const { return near_[k]; }

 private:
  // The boxes, copied where no store of the search can reach them.
  TargetBox near_[kMaxTargetBoxes];
  std::size_t boxCount_, groups_;
  float viaCost_;
  BoxLanes columnXMin_[2]{}, columnXMax_[2]{}, columnYMin_[2]{}, columnYMax_[2]{};
  BoxLanes layerChange_[64][2]{};
};

// A stage that has run long starts a second search, backward from the
// targets over the same steps (cheapest cost to the targets first), settling
// one cell for every few the search from the seeds expands. Where the two
// meet they give the cost of a way, and the backward one gives a lower bound
// on every cell's cost to the targets: exact where it settled the cell. Every
// way from any other cell to a target passes a cell the backward search has
// reached but not settled, whose cost to the targets is at least the backward
// search's last settled cost, and every step costs at least its factor: so
// the bound of such a cell is that cost plus its octile distance to the
// nearest of the boxes of the cells the backward search has reached, one box
// per target box (each reached cell lies in the box of the target box its way
// started from: with targets far apart, one box round them all would leave
// the cells between them no bound). From then on the search from the seeds
// expands no cell whose cost so far plus that bound exceeds the cheapest way
// met. Such a cell lies on no cheapest way and cannot give a cell of one its
// cost first (a cell that does lies on a cheapest way itself), so the search
// takes the same target by the same way as without it. The long stages are
// those whose estimate misjudges the last stretch to a target (the way must
// go round or through copper near it): the search from the seeds floods the
// cells around the target and far beyond, and a small backward search
// settles the first and bounds the others. Whatever its start and pace, each
// search finds the same way; only the work differs (the values tried are in
// bench/autoroute/TUNING.md).
class BackwardSearch {
 public:
  BackwardSearch(PathSearchScratch& scratch, const StageSteps& steps)
      : scratch_(scratch),
        steps_(steps),
        reachedGroups_((scratch.targetBoxes.size() + 3) / 4),
        costs_{scratch.backwardCosts.data()},
        groups_{scratch.backwardGroups.data()},
        open_(scratch.backwardOpen) {
    for (std::size_t g = 0; g < 2; ++g) {
      reachedX0_[g] = reachedY0_[g] = BoxLanes{} + kNowhere;
      reachedX1_[g] = reachedY1_[g] = BoxLanes{} - kNowhere;
    }
  }

  bool active() const { return active_; }
  bool done() const { return done_; }
  void prefetch(ColumnIndex cell) const { __builtin_prefetch(&costs_[cell]); }

  // Starts from every target anchor of the net.
  void start(const RouteNet& net);
  // Settles one more cell (or finds that none is left worth settling).
  void step();

  // Whether the search from the seeds may skip `cell`, taken at cost `g`
  // with estimate f: the least the way on from there can cost exceeds the
  // cheapest way met. Exact where the backward search settled the cell, else
  // the estimate or the bound from the cells it reached, whichever is more
  // (needed only once a way was met: nothing is skipped before).
  [[gnu::always_inline]] bool skips(ColumnIndex cell, float f, float g, std::int32_t x, std::int32_t y) {
    const BackwardCost& m = costs_[cell];
    float atLeast = 0;
    if (m.toMark == settledMark_) {
      atLeast = g + m.toTargets;
      meetAt(atLeast);
    } else if (pruneAbove_ < kNoWayMet) {
      const float beyond = distanceToReached(x, y);
      atLeast = std::max(f, g + (floor_ + beyond));
    }
    return atLeast > pruneAbove_;
  }

 private:
  // A way of this cost was met: no cell dearer lies on a cheapest way (with
  // room for the rounding of sums taken in another order).
  void meetAt(float wayCost) { pruneAbove_ = std::min(pruneAbove_, wayCost * kWayRoomFactor + kWayRoom); }
  // The boxes of the cells the backward search has reached, one per target
  // box: a reached cell lies in the box of the target box its way from the
  // targets started in (its group), and in the box of every group it had
  // before. They lie in lanes as the target boxes do (a lane without reached
  // cells lies infinitely far).
  void widenReached(ColumnIndex u, std::uint8_t group);
  // The octile distance from (x, y) to the nearest box of reached cells.
  [[gnu::always_inline]] float distanceToReached(std::int32_t x, std::int32_t y) const {
    const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
    BoxLanes least{};
    for (std::size_t g = 0; g < reachedGroups_; ++g) {
      const BoxLanes h = laneOctile(reachedX0_[g], reachedX1_[g], reachedY0_[g], reachedY1_[g], fx, fy);
      least = g == 0 ? h : laneMin(least, h);
    }
    return leastLane(least);
  }
  // Cell u, from which the search from the seeds could step to a cell the
  // backward search reached, at cost g to the targets.
  void reach(ColumnIndex u, float g, std::uint8_t group);
  // Takes the next cell to settle (false: none is left worth settling).
  bool takeNext(OpenEntry& e);
  void expand(ColumnIndex at, float g);

  PathSearchScratch& scratch_;
  const StageSteps& steps_;
  bool active_ = false, done_ = false;
  float pruneAbove_ = kNoWayMet, floor_ = 0;
  std::int32_t reachedMark_ = 0, settledMark_ = 0;
  std::size_t reachedGroups_;
  BoxLanes reachedX0_[2], reachedX1_[2], reachedY0_[2], reachedY1_[2];
  ColumnRecords<BackwardCost> costs_;
  ColumnRecords<std::uint8_t> groups_;
  OpenHeap& open_;
};

void BackwardSearch::widenReached(ColumnIndex u, std::uint8_t group) {
  const Place at = steps_.numbering.place(u);
  const auto x = static_cast<float>(at.x), y = static_cast<float>(at.y);
  const std::size_t g = group / 4u, lane = group % 4u;
  reachedX0_[g][lane] = std::min(reachedX0_[g][lane], x);
  reachedX1_[g][lane] = std::max(reachedX1_[g][lane], x);
  reachedY0_[g][lane] = std::min(reachedY0_[g][lane], y);
  reachedY1_[g][lane] = std::max(reachedY1_[g][lane], y);
}

void BackwardSearch::start(const RouteNet& net) {
  const std::size_t cellCount = steps_.numbering.cellCount;
  if (scratch_.backwardCosts.size() != cellCount) {
    assignPolled(scratch_.backwardCosts, cellCount, BackwardCost{});
    assignPolled(scratch_.backwardGroups, cellCount, 0);
    scratch_.backwardGeneration = 0;
    costs_.data = scratch_.backwardCosts.data();
    groups_.data = scratch_.backwardGroups.data();
  }
  // Two counter values per stage: reached, then settled.
  std::int32_t& mgen = scratch_.backwardGeneration;
  mgen = static_cast<std::int32_t>(static_cast<std::uint32_t>(mgen) + 2u);
  if (mgen <= 1) {
    std::fill(scratch_.backwardCosts.begin(), scratch_.backwardCosts.end(), BackwardCost{});
    mgen = 2;
  }
  reachedMark_ = mgen;
  settledMark_ = mgen + 1;
  open_.clear();
  open_.watchCosts(nullptr);
  active_ = true;
  for (const RouteAnchor& anchor : net.anchors) {
    const ColumnIndex cell = steps_.numbering.ofAnchor(anchor);
    BackwardCost& m = costs_[cell];
    if (!steps_.tests.isTarget(cell) || m.toMark == reachedMark_) continue;
    // The first target box that holds the anchor (each holds its island's
    // anchors).
    const Place at = steps_.numbering.place(cell);
    std::uint8_t group = 0;
    for (std::size_t k = 0; k < scratch_.targetBoxes.size(); ++k) {
      const TargetBox& box = scratch_.targetBoxes[k];
      if (at.x >= box.xMin && at.x <= box.xMax && at.y >= box.yMin && at.y <= box.yMax) {
        group = static_cast<std::uint8_t>(k);
        break;
      }
    }
    widenReached(cell, group);
    groups_[cell] = group;
    m.toMark = reachedMark_;
    m.toTargets = 0;
    open_.push({0.0f, 0.0f, raw(cell)}, static_cast<std::uint32_t>(anchor.cell));
  }
}

void BackwardSearch::reach(ColumnIndex u, float g, std::uint8_t group) {
  BackwardCost& m = costs_[u];
  if (m.toMark == settledMark_) return;
  if (const bool first = m.toMark != reachedMark_; first || g < m.toTargets) {
    if (first || groups_[u] != group) widenReached(u, group);
    groups_[u] = group;
    m.toMark = reachedMark_;
    m.toTargets = g;
    open_.push({g, g, raw(u)}, raw(steps_.numbering.gridIndex(u)));
  }
  if (steps_.cost[u].mark >= steps_.stageMark) meetAt(steps_.cost[u].g + g);
}

bool BackwardSearch::takeNext(OpenEntry& e) {
  for (;;) {
    if (!open_.next(e)) {
      // Every cell that leads to a target is settled.
      done_ = true;
      floor_ = std::numeric_limits<float>::infinity();
      return false;
    }
    countRouteWork(scratch_, 1);
    if (e.g >= pruneAbove_) {
      // Every cell cheaper to the targets than the cheapest way met is
      // settled: the bound can grow no sharper.
      done_ = true;
      floor_ = e.g;
      return false;
    }
    const BackwardCost& m = costs_[ColumnIndex{e.cell}];
    if (m.toMark == reachedMark_ && e.g <= m.toTargets) return true;
  }
}

void BackwardSearch::step() {
  OpenEntry e;
  if (!takeNext(e)) return;
  const ColumnIndex at{e.cell};
  if (std::uint32_t next = 0; open_.nextCell(next)) {
    steps_.fetchAround(ColumnIndex{next});
    const std::uint32_t layerCount = steps_.numbering.layerCount;
    const std::uint32_t last = static_cast<std::uint32_t>(steps_.numbering.cellCount) - 1;
    const std::int64_t rowStep = static_cast<std::int64_t>(steps_.numbering.unx) * layerCount;
    for (const std::int64_t row : {-rowStep, std::int64_t{0}, rowStep}) {
      const auto from = static_cast<std::uint32_t>(std::clamp<std::int64_t>(next + row - layerCount, 0, last));
      __builtin_prefetch(&costs_.data[from]);
      if (layerCount > 4) __builtin_prefetch(&costs_.data[std::min(from + layerCount, last)]);
      __builtin_prefetch(&costs_.data[std::min(from + 2 * layerCount, last)]);
    }
  }
  costs_[at].toMark = settledMark_;
  floor_ = e.g;
  expand(at, e.g);
}

void BackwardSearch::expand(ColumnIndex at, float g) {
  const StageSteps& s = steps_;
  const CellTests& tests = s.tests;
  const ColumnRecords<const CongestionCell> congestion = tests.congestion;
  const std::uint32_t layerCount = s.numbering.layerCount;
  // Seeds the search from the seeds may not step into lead no further.
  if (!tests.enterable(at) && !tests.isTarget(at)) return;
  const Place place = s.numbering.place(at);
  const std::uint32_t layer = place.layer, inPlane = place.inPlane;
  const std::int32_t x = place.x, y = place.y;
  const float historyHere = congestion[at].history();
  const std::uint8_t group = groups_[at];
// Unrolled, as the forward search's moves.
#pragma GCC unroll 8
  for (std::uint8_t m = 0; m < 8; ++m) {
    const Move& move = kMoves[m];
    const std::int32_t ux = x - move.dx, uy = y - move.dy;
    if (!s.window.holds(ux, uy)) continue;
    const ColumnIndex u = shifted(at, -s.moveOffset[m]);
    if (!tests.standable(u)) continue;
    const bool diagonal = m >= 4;
    std::uint32_t sideSum = 0;
    if (diagonal) {
      const ColumnIndex sideA = shifted(u, move.dx * static_cast<std::int64_t>(layerCount));
      const ColumnIndex sideB = shifted(at, -move.dx * static_cast<std::int64_t>(layerCount));
      if (!tests.enterable(sideA) || !tests.enterable(sideB)) continue;
      sideSum = static_cast<std::uint32_t>(congestion[sideA].usage) + congestion[sideB].usage;
    }
    reach(u, planarStepCost(historyHere, move.factor, congestion[at].usage, sideSum, diagonal, s.w) + g, group);
  }
  if (tests.viaOpen(inPlane)) {
    const std::uint32_t usage = static_cast<std::uint32_t>(congestion[at].usage) + tests.sites[inPlane].usage;
    const float step = viaStepCost(historyHere, usage, s.w, s.viaCost);
    for (std::int32_t other = 0; other < s.numbering.layers; ++other) {
      if (static_cast<std::uint32_t>(other) == layer) continue;
      const ColumnIndex u = s.numbering.onLayer(inPlane, static_cast<std::uint32_t>(other));
      if (tests.standable(u)) reach(u, step + g, group);
    }
  }
}

// One net's search: its terminal islands joined one at a time by stages
// grown from the main island and the paths so far.
class GridSearch {
 public:
  GridSearch(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
             float congestionWeight);
  GridSearch(const GridSearch&) = delete;
  GridSearch& operator=(const GridSearch&) = delete;
  // The via sites the net's vias kept are free again for the next net.
  ~GridSearch() {
    for (const std::uint32_t site : scratch_.ownViaKeptSites) scratch_.ownViaKept[site] = 0;
    scratch_.ownViaKeptSites.clear();
  }

  bool run();

 private:
  struct StageResult {
    bool noTarget = false;
    std::int64_t reached = kNoTargetReached;
    bool enclosed = false, wholeGrid = false;
  };

  bool islandConnected(std::int32_t island) const {
    return island >= 0 && static_cast<std::size_t>(island) < connected_.size() && connected_[island] != 0;
  }
  // Nets with many islands apart aim each stage at the nearest one.
  void setUpFocus();
  bool aimAtNearest();
  void listApart();
  void drawNearer(ColumnIndex cell);
  void drawIslandNearer(std::int32_t island);

  StageResult runStage(bool aim, std::int32_t attempt);
  void beginStage();
  bool listTargets(bool aim);
  [[gnu::always_inline]] inline void seed(ColumnIndex cell, float g0, std::int64_t anchorIndex,
                                          const StageEstimate& estimate);
  [[gnu::always_inline]] inline void seedStage(const StageEstimate& estimate);
  bool targetsEnclosed();
  Window stageWindow(std::int32_t attempt) const;
  [[gnu::always_inline]] inline std::int64_t searchForward(const StageEstimate& estimate);

  std::vector<ColumnIndex> walkBack(ColumnIndex reached) const;
  bool keptFromNearVias(const std::vector<ColumnIndex>& cells);
  void keepAroundVias(const std::vector<ColumnIndex>& cells);
  void recordConnection(ColumnIndex reached, std::int32_t seedCode, const std::vector<ColumnIndex>& cells);

  PathSearchScratch& scratch_;
  const RoutingGrid& grid_;
  RouteNet& net_;
  // The stage's steps, its numbering and tests (tests.stage follows the counter).
  StageSteps steps_;
  const std::int32_t margin_;
  std::vector<char> connected_;
  std::int32_t remaining_;
  std::vector<ColumnIndex> tree_;
  // The anchor each seed stands for (-1: a cell of the tree).
  std::vector<std::int64_t> sourceAnchors_;
  std::int32_t retriesLeft_ = kOwnViaRetries;
  // Aiming at one island (see setUpFocus).
  bool focus_ = false;
  std::vector<char> hasAnchor_;
  std::vector<float> islandDistance_;
  std::vector<std::pair<float, std::int32_t>> nearest_;
  std::vector<char> aimed_;
  std::vector<std::pair<std::int32_t, std::int32_t>> anchorAt_;
  // The anchors of the islands not joined yet, listed again whenever one is
  // joined: a supply net's paths are long and its joined anchors many.
  std::vector<std::size_t> apart_;
};

GridSearch::GridSearch(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
                       float congestionWeight)
    : scratch_(scratch),
      grid_(grid),
      net_(net),
      steps_{CellNumbering(grid, maps),
             CellTests{},
             ColumnRecords<SearchCost>{scratch.cost.data()},
             0,
             Window{},
             congestionWeight,
             scratch.viaCost,
             {}},
      margin_(windowMargin(grid.pitch)),
      connected_(static_cast<std::size_t>(std::max(net.islandCount, 0)), 0),
      remaining_(net.terminalIslands - 1) {
  if (net.mainIsland >= 0 && static_cast<std::size_t>(net.mainIsland) < connected_.size()) {
    connected_[net.mainIsland] = 1;
  }
  if (scratch.ownViaKept.size() != grid.viaCells.size()) scratch.ownViaKept.assign(grid.viaCells.size(), 0);
  CellTests& tests = steps_.tests;
  tests.congestion.data = maps.cells.data();
  tests.owners.data = maps.owners.data();
  tests.sites = maps.sites.data();
  tests.ownKept = scratch.ownViaKept.data();
  tests.targetBits = scratch.targetBits.data();
  tests.term.data = scratch.term.data();
  tests.id = net.id;
  const std::uint32_t layerCount = steps_.numbering.layerCount;
  for (int m = 0; m < 8; ++m) {
    steps_.moveOffset[m] = (static_cast<std::int64_t>(kMoves[m].dy) * grid.nx + kMoves[m].dx) * layerCount;
  }
  setUpFocus();
}

// With more islands apart than the estimate has boxes, their merged boxes
// would leave it flat over wide areas and a stage would widen from the whole
// tree. Such a stage aims at one island instead: the one nearest (octile
// distance in the plane, from any of its anchors) to any anchor of the
// joined islands or cell of the paths so far, the lower island on a tie. Its
// anchors alone are the stage's targets, so the estimate leads straight to
// them. When it cannot be reached the stage runs again towards every island
// apart. Only for nets whose anchors all name an island.
void GridSearch::setUpFocus() {
  focus_ = net_.islandCount > 0 && net_.terminalIslands > static_cast<std::int32_t>(kMaxTargetBoxes) + 1;
  hasAnchor_.assign(connected_.size(), 0);
  for (const RouteAnchor& anchor : net_.anchors) {
    if (anchor.island < 0 || anchor.island >= net_.islandCount) {
      focus_ = false;
      break;
    }
    hasAnchor_[anchor.island] = 1;
  }
  aimed_.assign(connected_.size(), 0);
  if (!focus_) return;
  islandDistance_.assign(connected_.size(), kFarIsland);
  for (const RouteAnchor& anchor : net_.anchors) {
    const Place at = steps_.numbering.place(steps_.numbering.ofAnchor(anchor));
    anchorAt_.emplace_back(at.x, at.y);
  }
  listApart();
  for (std::int32_t island = 0; island < net_.islandCount; ++island) {
    if (connected_[island] != 0) drawIslandNearer(island);
  }
}

void GridSearch::listApart() {
  apart_.clear();
  for (std::size_t k = 0; k < net_.anchors.size(); ++k) {
    if (connected_[net_.anchors[k].island] == 0) apart_.push_back(k);
  }
}

void GridSearch::drawNearer(ColumnIndex cell) {
  const Place at = steps_.numbering.place(cell);
  const std::int32_t px = at.x, py = at.y;
  for (const std::size_t k : apart_) {
    const std::int32_t island = net_.anchors[k].island;
    const float d =
        octileHeuristic(px, py, anchorAt_[k].first, anchorAt_[k].first, anchorAt_[k].second, anchorAt_[k].second);
    islandDistance_[island] = std::min(islandDistance_[island], d);
  }
}

void GridSearch::drawIslandNearer(std::int32_t island) {
  for (const RouteAnchor& anchor : net_.anchors) {
    if (anchor.island == island) drawNearer(steps_.numbering.ofAnchor(anchor));
  }
}

// Whether the next stage aims at one island (marked in aimed_).
bool GridSearch::aimAtNearest() {
  nearest_.clear();
  for (std::int32_t island = 0; island < net_.islandCount; ++island) {
    if (connected_[island] == 0 && hasAnchor_[island] != 0) nearest_.emplace_back(islandDistance_[island], island);
  }
  const bool aim =
      nearest_.size() > kMaxTargetBoxes && std::min_element(nearest_.begin(), nearest_.end())->first < kFarIsland;
  if (aim) {
    std::fill(aimed_.begin(), aimed_.end(), 0);
    aimed_[std::min_element(nearest_.begin(), nearest_.end())->second] = 1;
  }
  return aim;
}

bool GridSearch::run() {
  for (;;) {
    std::int64_t reached = kNoTargetReached;
    bool aim = focus_ && aimAtNearest();
    for (std::int32_t attempt = 0;; ++attempt) {
      const StageResult stage = runStage(aim, attempt);
      if (stage.noTarget) return false;
      if (stage.reached != kNoTargetReached) {
        reached = stage.reached;
        break;
      }
      if (stage.enclosed || stage.wholeGrid) {
        // The aimed island cannot be reached: once more towards every island.
        if (!aim) break;
        aim = false;
        attempt = -1;
      }
    }
    if (reached == kNoTargetReached) return !net_.paths.empty();
    const ColumnIndex target{static_cast<std::uint32_t>(reached)};
    const std::vector<ColumnIndex> cells = walkBack(target);
    const TermMark& start = scratch_.term[raw(cells.front())];
    const std::int32_t code = start.termCode;
    if (start.termMark != scratch_.generation || code >= 0 ||
        static_cast<std::size_t>(~code) >= scratch_.seededCells.size()) {
      net_.paths.clear();
      return false;
    }
    if (keptFromNearVias(cells)) continue;
    recordConnection(target, code, cells);
    if (scratch_.afterConnection && !scratch_.afterConnection(net_)) return false;
    if (remaining_ == 0) return true;
  }
}

GridSearch::StageResult GridSearch::runStage(bool aim, std::int32_t attempt) {
  StageResult result;
  beginStage();
  if (!listTargets(aim)) {
    result.noTarget = true;
    return result;
  }
  mergeTargetBoxes(scratch_.targetBoxes, kMaxTargetBoxes);
  const StageEstimate estimate(scratch_.targetBoxes, steps_.numbering.layers, steps_.viaCost);
  seedStage(estimate);
  steps_.window = stageWindow(attempt);
  const Window& window = steps_.window;
  result.wholeGrid =
      window.x0 == 0 && window.y0 == 0 && window.x1 == steps_.numbering.nx - 1 && window.y1 == steps_.numbering.ny - 1;
  result.enclosed = targetsEnclosed();
  if (result.enclosed) scratch_.open.clear();
  result.reached = searchForward(estimate);
  return result;
}

// A new stage: a new counter (past kLastStage every mark is cleared and it
// starts again at 1), no seeds, no targets, an empty open list.
void GridSearch::beginStage() {
  std::int32_t& gen = scratch_.generation;
  if (gen < 0 || gen >= kLastStage) {
    for (SearchCost& c : scratch_.cost) c.mark = 0;
    for (TermMark& t : scratch_.term) t.termMark = 0;
    std::fill(scratch_.enclosedSlots.begin(), scratch_.enclosedSlots.end(), EnclosedSlot{});
    gen = 0;
  }
  ++gen;
  steps_.tests.stage = gen;
  steps_.stageMark = static_cast<std::uint32_t>(gen) << 8;
  sourceAnchors_.clear();
  scratch_.seededCells.clear();
  scratch_.open.clear();
  for (const std::uint32_t cell : scratch_.targetCells) scratch_.targetBits[cell / 64] = 0;
  scratch_.targetCells.clear();
}

// The stage's targets, the anchors of the islands apart (only the aimed
// island's when aiming), and the boxes of their islands for the estimate.
// False when there is none.
bool GridSearch::listTargets(bool aim) {
  const std::int32_t gen = scratch_.generation;
  std::vector<TargetBox>& boxes = scratch_.targetBoxes;
  std::vector<std::int32_t>& boxOfIsland = scratch_.boxOfIsland;
  boxes.clear();
  boxOfIsland.assign(connected_.size(), -1);
  bool anyTarget = false;
  for (std::size_t k = 0; k < net_.anchors.size(); ++k) {
    const RouteAnchor& anchor = net_.anchors[k];
    if (islandConnected(anchor.island) || (aim && aimed_[anchor.island] == 0)) continue;
    const ColumnIndex cell = steps_.numbering.ofAnchor(anchor);
    const std::uint32_t index = raw(cell);
    scratch_.term[index].termMark = gen;
    scratch_.term[index].termCode = static_cast<std::int32_t>(k);
    scratch_.targetBits[index / 64] |= std::uint64_t{1} << (index % 64);
    scratch_.targetCells.push_back(index);
    anyTarget = true;
    const Place at = steps_.numbering.place(cell);
    const std::uint32_t layer = at.layer;
    const std::int32_t x = at.x, y = at.y;
    const bool known = anchor.island >= 0 && static_cast<std::size_t>(anchor.island) < boxOfIsland.size();
    std::int32_t b = known ? boxOfIsland[anchor.island] : -1;
    if (b < 0) {
      b = static_cast<std::int32_t>(boxes.size());
      boxes.push_back({x, x, y, y, 0});
      if (known) boxOfIsland[anchor.island] = b;
    }
    TargetBox& box = boxes[b];
    box.xMin = std::min(box.xMin, x);
    box.xMax = std::max(box.xMax, x);
    box.yMin = std::min(box.yMin, y);
    box.yMax = std::max(box.yMax, y);
    box.layers |= std::uint64_t{1} << (layer & 63u);
  }
  return anyTarget;
}

void GridSearch::seed(ColumnIndex cell, float g0, std::int64_t anchorIndex, const StageEstimate& estimate) {
  TermMark& mark = scratch_.term[raw(cell)];
  if (mark.termMark == scratch_.generation) return;
  mark.termMark = scratch_.generation;
  mark.termCode = ~static_cast<std::int32_t>(scratch_.seededCells.size());
  sourceAnchors_.push_back(anchorIndex);
  scratch_.seededCells.push_back(raw(cell));
  steps_.cost[cell].mark = steps_.stageMark | kSeed;
  steps_.cost[cell].g = g0;
  const Place at = steps_.numbering.place(cell);
  const float h = estimate(at.x, at.y, at.layer);
  scratch_.open.push({h + g0, g0, raw(cell)}, raw(steps_.numbering.gridIndex(cell)));
}

// The seeds: the anchors of the joined islands, then the cells of the paths so far.
void GridSearch::seedStage(const StageEstimate& estimate) {
  for (std::size_t k = 0; k < net_.anchors.size(); ++k) {
    const RouteAnchor& anchor = net_.anchors[k];
    if (!islandConnected(anchor.island)) continue;
    seed(steps_.numbering.ofAnchor(anchor), anchor.interiorSample ? kInteriorSampleStart : 0.0f,
         static_cast<std::int64_t>(k), estimate);
  }
  for (const ColumnIndex cell : tree_) seed(cell, 0.0f, -1, estimate);
}

// Targets walled in: the cells from which a target can be entered, then
// those from which one of these can be, and so on. When that set closes
// within a small budget without holding a seed, no seed reaches a target and
// the search would only empty the open list, so it is skipped; the stage
// ends as that search would.
bool GridSearch::targetsEnclosed() {
  const std::int32_t gen = scratch_.generation;
  const CellNumbering& numbering = steps_.numbering;
  const CellTests& tests = steps_.tests;
  auto& found = scratch_.enclosedCells;
  found.clear();
  // The cells found, in a small open-addressing set of this stage.
  EnclosedSlot* const slots = scratch_.enclosedSlots.data();
  auto markNew = [&](ColumnIndex at) {
    const std::uint32_t cell = raw(at);
    for (std::uint32_t h = (cell * 2654435761u) >> (32 - kEnclosedSlotBits);; h = (h + 1) & (kEnclosedSlots - 1)) {
      EnclosedSlot& slot = slots[h];
      if (slot.mark != gen) {
        slot = {gen, cell};
        return true;
      }
      if (slot.cell == cell) return false;
    }
  };
  for (const RouteAnchor& anchor : net_.anchors) {
    const ColumnIndex cell = numbering.ofAnchor(anchor);
    if (!tests.marked(cell) || tests.term[cell].termCode < 0 || !markNew(cell)) continue;
    found.push_back(raw(cell));
    if (found.size() > kEnclosedBudget) return false;
  }
  // u may step into v (v already known to be enterable or a target).
  for (std::size_t k = 0; k < found.size(); ++k) {
    const ColumnIndex v{found[k]};
    const Place at = numbering.place(v);
    const std::uint32_t layer = at.layer, inPlane = at.inPlane;
    const std::int32_t vx = at.x, vy = at.y;
    auto reach = [&](ColumnIndex u) {
      // A seed reaches v: the search may succeed.
      if (tests.isSeed(u)) return false;
      if (!(tests.enterable(u) || tests.isTarget(u)) || !markNew(u)) return true;
      found.push_back(raw(u));
      return true;
    };
    for (const Move& move : kMoves) {
      // u = v - move, which steps into v by that move.
      const std::int32_t ux = vx - move.dx, uy = vy - move.dy;
      if (ux < 0 || ux >= numbering.nx || uy < 0 || uy >= numbering.ny) continue;
      const ColumnIndex u = numbering.at(ux, uy, layer);
      if (move.dx != 0 && move.dy != 0) {
        // A diagonal needs both its side cells.
        if (!tests.enterable(numbering.at(vx, uy, layer)) || !tests.enterable(numbering.at(ux, vy, layer))) continue;
      }
      if (!reach(u)) return false;
    }
    if (tests.viaOpen(inPlane)) {
      for (std::int32_t other = 0; other < numbering.layers; ++other) {
        if (static_cast<std::uint32_t>(other) == layer) continue;
        if (!reach(numbering.onLayer(inPlane, static_cast<std::uint32_t>(other)))) return false;
      }
    }
    if (found.size() > kEnclosedBudget) return false;
  }
  return true;
}

// The window: the box of the seeds and targets, widened by a margin. The
// first attempt keeps to it; when that finds no way, the stage runs again on
// the whole grid, so only the effort depends on the window.
Window GridSearch::stageWindow(std::int32_t attempt) const {
  const std::int32_t nx = steps_.numbering.nx, ny = steps_.numbering.ny;
  Window window{0, nx - 1, 0, ny - 1};
  if (attempt != 0) return window;
  const std::vector<TargetBox>& boxes = scratch_.targetBoxes;
  std::int32_t bx0 = boxes[0].xMin, bx1 = boxes[0].xMax, by0 = boxes[0].yMin, by1 = boxes[0].yMax;
  for (const TargetBox& box : boxes) {
    bx0 = std::min(bx0, box.xMin);
    bx1 = std::max(bx1, box.xMax);
    by0 = std::min(by0, box.yMin);
    by1 = std::max(by1, box.yMax);
  }
  for (const std::uint32_t cell : scratch_.seededCells) {
    const Place at = steps_.numbering.place(ColumnIndex{cell});
    const std::int32_t x = at.x, y = at.y;
    bx0 = std::min(bx0, x);
    bx1 = std::max(bx1, x);
    by0 = std::min(by0, y);
    by1 = std::max(by1, y);
  }
  // Room for a detour grows with the distance to cover.
  const std::int32_t room = std::max(margin_, std::max(bx1 - bx0, by1 - by0) / kWindowSpanDivisor);
  window.x0 = std::max(0, bx0 - room);
  window.x1 = std::min(nx - 1, bx1 + room);
  window.y0 = std::max(0, by0 - room);
  window.y1 = std::min(ny - 1, by1 + room);
  return window;
}

// The search from the seeds: A* in the window until it takes a target (its
// cell) or its open list runs empty (kNoTargetReached).
std::int64_t GridSearch::searchForward(const StageEstimate& estimate) {
  // A local copy (see StageSteps).
  const StageSteps s = steps_;
  const CellNumbering numbering = s.numbering;
  const CellTests tests = s.tests;
  const ColumnRecords<SearchCost> cost = s.cost;
  const std::uint32_t stageMark = s.stageMark;
  const Window window = s.window;
  const float w = s.w, viaCost = s.viaCost;
  const ColumnRecords<const CongestionCell> congestion = tests.congestion;
  const CongestionSite* const sites = tests.sites;
  const std::uint32_t layerCount = numbering.layerCount;
  OpenHeap& open = scratch_.open;
  open.watchCosts(cost.data);
  std::uint64_t dropped = open.dropped();
  BackwardSearch backward(scratch_, s);
  std::int64_t reached = kNoTargetReached;
  OpenEntry entry;
  std::uint64_t stagePops = 0, untilBackward = 0;
  while (open.next(entry)) {
    // Each entry taken or dropped is a step of work.
    countRouteWork(scratch_, 1 + (open.dropped() - dropped));
    dropped = open.dropped();
    const ColumnIndex cell{entry.cell};
    // The records the next entry's expansion reads, fetched while this cell
    // is expanded.
    if (std::uint32_t next = 0; open.nextCell(next)) {
      s.fetchAround(ColumnIndex{next});
      if (backward.active()) backward.prefetch(ColumnIndex{next});
    }
    if (entry.g > cost[cell].g) continue;
    if (tests.isTarget(cell)) {
      reached = raw(cell);
      break;
    }
    const Place place = numbering.place(cell);
    const std::uint32_t layer = place.layer, inPlane = place.inPlane;
    const std::int32_t x = place.x, y = place.y;
    if (++stagePops == scratch_.backwardAfter) backward.start(net_);
    if (backward.active()) {
      if (untilBackward == 0 && !backward.done()) {
        backward.step();
        untilBackward = std::max<std::uint64_t>(scratch_.backwardEvery, 1);
      }
      --untilBackward;
      if (backward.skips(cell, entry.f, entry.g, x, y)) continue;
    }
    const float gHere = entry.g;
    auto relax = [&, cost, stageMark ](ColumnIndex n, std::int32_t nxAt, std::int32_t nyAt, std::uint32_t nLayer,
                                       float newG, std::uint8_t how) __attribute__((always_inline)) {
      SearchCost& c = cost[n];
      if (c.mark < stageMark || newG < c.g) {
        c.mark = stageMark | how;
        c.g = newG;
        open.push({estimate(nxAt, nyAt, nLayer) + newG, newG, raw(n)}, raw(numbering.gridIndexAt(nxAt, nyAt, nLayer)));
      }
    };
    // A step costs at least its factor, a layer change at least viaCost
    // (history and usage only raise them, and float rounding keeps the
    // order), so a cell already reached this stage at no more than gHere plus
    // that least cost takes no new cost from here: it is passed before the
    // step is priced.
    auto reachedCheaper = [ cost, stageMark, gHere ](ColumnIndex n, float leastStep) __attribute__((always_inline)) {
      return cost[n].mark >= stageMark && cost[n].g <= gHere + leastStep;
    };
    const bool inner = window.holdsAround(x, y);
    // Whether the straight neighbours (moves 0 to 3) may be entered, as the
    // diagonal moves' side cells: a diagonal inside the window has both its
    // sides inside it, and the straight moves come first.
    bool straightOpen[4] = {false, false, false, false};
// Unrolled, so that each move's offsets, factor and kind are constants
// (7 % fewer instructions for a whole route of interf_u).
#pragma GCC unroll 8
    for (std::uint8_t m = 0; m < 8; ++m) {
      const Move& move = kMoves[m];
      const std::int32_t ax = x + move.dx, ay = y + move.dy;
      if (!inner && !window.holds(ax, ay)) continue;
      const ColumnIndex n = shifted(cell, s.moveOffset[m]);
      const bool diagonal = m >= 4;
      // A move is taken when its cell may be entered (or is a target), was
      // not reached as cheaply already and, for a diagonal, both side cells
      // may be entered: the tests that read no record come first, and a
      // diagonal's cell, mostly reached already inside a flood, is tested
      // for its cost before its owner.
      if (!diagonal) {
        const bool entered = tests.enterable(n);
        straightOpen[m] = entered;
        if (!entered && !tests.isTarget(n)) continue;
        if (reachedCheaper(n, move.factor)) continue;
      } else {
        if (!straightOpen[move.dx > 0 ? 0 : 1] || !straightOpen[move.dy > 0 ? 2 : 3]) continue;
        if (reachedCheaper(n, move.factor)) continue;
        if (!tests.enterable(n) && !tests.isTarget(n)) continue;
      }
      std::uint32_t sideSum = 0;
      if (diagonal) {
        // sideA is the straight move (dx, 0), sideB the straight move (0, dy).
        const ColumnIndex sideA = shifted(cell, move.dx * static_cast<std::int64_t>(layerCount));
        const ColumnIndex sideB = shifted(cell, s.moveOffset[m] - move.dx * static_cast<std::int64_t>(layerCount));
        sideSum = static_cast<std::uint32_t>(congestion[sideA].usage) + congestion[sideB].usage;
      }
      const CongestionCell& into = congestion[n];
      const float newG = planarStepCost(into.history(), move.factor, into.usage, sideSum, diagonal, w) + gHere;
      relax(n, ax, ay, layer, newG, m);
    }
    const std::uint32_t site = inPlane;
    if (tests.viaOpen(site)) {
      for (std::int32_t other = 0; other < numbering.layers; ++other) {
        if (static_cast<std::uint32_t>(other) == layer) continue;
        const ColumnIndex n = numbering.onLayer(inPlane, static_cast<std::uint32_t>(other));
        if (reachedCheaper(n, viaCost)) continue;
        if (!tests.enterable(n) && !tests.isTarget(n)) continue;
        const std::uint32_t usage = static_cast<std::uint32_t>(congestion[n].usage) + sites[site].usage;
        const float newG = viaStepCost(congestion[n].history(), usage, w, viaCost) + gHere;
        relax(n, x, y, static_cast<std::uint32_t>(other), newG, static_cast<std::uint8_t>(8 + layer));
      }
    }
  }
  countRouteWork(scratch_, open.dropped() - dropped);
  return reached;
}

// The path from a target back to a seed, by the step each cell's cost
// record keeps, seed first.
std::vector<ColumnIndex> GridSearch::walkBack(ColumnIndex reached) const {
  const CellNumbering& numbering = steps_.numbering;
  std::vector<ColumnIndex> cells;
  ColumnIndex at = reached;
  for (;;) {
    cells.push_back(at);
    const auto how = static_cast<std::uint8_t>(steps_.cost[at].mark);
    if (how == kSeed || cells.size() > numbering.cellCount) break;
    const Place place = numbering.place(at);
    if (how < 8) {
      at = numbering.at(place.x - kMoves[how].dx, place.y - kMoves[how].dy, place.layer);
    } else {
      at = numbering.onLayer(place.inPlane, static_cast<std::uint32_t>(how - 8));
    }
  }
  std::reverse(cells.begin(), cells.end());
  return cells;
}

// Two vias of the path closer than the hole-to-hole distance: the later
// one's site is kept from the net's vias and the connection searched again
// (a few times at most; then the path stands as found). True when it is to
// be searched again.
bool GridSearch::keptFromNearVias(const std::vector<ColumnIndex>& cells) {
  if (scratch_.ownViaReach.empty() || retriesLeft_ <= 0) return false;
  const CellNumbering& numbering = steps_.numbering;
  std::vector<Place> viaSites;
  bool tooNear = false;
  for (std::size_t k = 1; k < cells.size() && !tooNear; ++k) {
    const Place a = numbering.place(cells[k - 1]), b = numbering.place(cells[k]);
    if (a.inPlane != b.inPlane) continue;
    for (const Place& other : viaSites) {
      const std::pair<std::int32_t, std::int32_t> d(b.x - other.x, b.y - other.y);
      if (std::find(scratch_.ownViaReach.begin(), scratch_.ownViaReach.end(), d) == scratch_.ownViaReach.end()) {
        continue;
      }
      tooNear = true;
      if (scratch_.ownViaKept[b.inPlane] == 0) {
        scratch_.ownViaKept[b.inPlane] = 1;
        scratch_.ownViaKeptSites.push_back(b.inPlane);
      }
      break;
    }
    viaSites.push_back(b);
  }
  if (!tooNear) return false;
  --retriesLeft_;
  return true;
}

// The path's vias keep the sites around their holes from the net's later vias.
void GridSearch::keepAroundVias(const std::vector<ColumnIndex>& cells) {
  const CellNumbering& numbering = steps_.numbering;
  for (std::size_t k = 1; k < cells.size(); ++k) {
    const Place a = numbering.place(cells[k - 1]), b = numbering.place(cells[k]);
    if (a.inPlane != b.inPlane) continue;
    for (const auto& [dx, dy] : scratch_.ownViaReach) {
      const std::int32_t x = b.x + dx, y = b.y + dy;
      if (x < 0 || x >= numbering.nx || y < 0 || y >= numbering.ny) continue;
      const std::uint32_t site = static_cast<std::uint32_t>(y) * numbering.unx + static_cast<std::uint32_t>(x);
      if (scratch_.ownViaKept[site] != 0) continue;
      scratch_.ownViaKept[site] = 1;
      scratch_.ownViaKeptSites.push_back(site);
    }
  }
}

// The connection found: a path from its seed's anchor (or a cell of the
// tree) to the target's anchor, its cells joining the tree.
void GridSearch::recordConnection(ColumnIndex reached, std::int32_t seedCode, const std::vector<ColumnIndex>& cells) {
  --remaining_;
  const RouteAnchor& target = net_.anchors[static_cast<std::size_t>(steps_.tests.term[reached].termCode)];
  RoutePath path;
  path.toX = target.x;
  path.toY = target.y;
  // From an anchor: its point and its pad escape's bend; from the tree: the
  // grid point of the cell.
  if (const std::int64_t source = sourceAnchors_[static_cast<std::size_t>(~seedCode)]; source >= 0) {
    const RouteAnchor& from = net_.anchors[static_cast<std::size_t>(source)];
    path.fromX = from.x;
    path.fromY = from.y;
    path.fromBend = from.bend;
    path.fromBendX = from.bendX;
    path.fromBendY = from.bendY;
  } else {
    const Place start = steps_.numbering.place(cells.front());
    path.fromX = gridPointX(grid_, start.x);
    path.fromY = gridPointY(grid_, start.y);
  }
  path.toBend = target.bend;
  path.toBendX = target.bendX;
  path.toBendY = target.bendY;
  if (target.island >= 0 && static_cast<std::size_t>(target.island) < connected_.size()) {
    connected_[target.island] = 1;
  }
  if (focus_ && remaining_ > 0) {
    islandDistance_[target.island] = kFarIsland;
    listApart();
    for (const ColumnIndex cell : cells) drawNearer(cell);
    drawIslandNearer(target.island);
  }
  tree_.insert(tree_.end(), cells.begin(), cells.end());
  if (!scratch_.ownViaReach.empty()) keepAroundVias(cells);
  path.cells.reserve(cells.size());
  for (const ColumnIndex cell : cells) path.cells.push_back(raw(steps_.numbering.gridIndex(cell)));
  net_.paths.push_back(std::move(path));
}

}  // namespace

bool findGridPath(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
                  float congestionWeight) {
  net.paths.clear();
  if (net.terminalIslands < 2) return true;
  GridSearch search(scratch, grid, maps, net, congestionWeight);
  return search.run();
}

}  // namespace tesvo
