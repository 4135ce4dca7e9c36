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
constexpr Move kMoves[8] = {{1, 0, 1.0f},       {-1, 0, 1.0f},      {0, 1, 1.0f},        {0, -1, 1.0f},
                            {1, 1, kDiagonal},  {1, -1, kDiagonal}, {-1, 1, kDiagonal},  {-1, -1, kDiagonal}};
constexpr std::uint8_t kSeed = 255;

// The margin of a search window around its seeds and targets: this many
// millimetres, at least this many cells ...
constexpr double kWindowMarginMm = 3.0;
constexpr std::int32_t kWindowMarginCells = 12;
// ... and at least the box's longer side divided by this. A few nets whose
// pins are boxed in by other nets' copper fill nearly their whole window on
// most of their searches (on kit-dev-coldfire some 150 searches take three
// quarters of all cells expanded), yet narrower windows (3, 4 or 8 here)
// leave conflicts on video or interf_u.
constexpr std::int32_t kWindowSpanDivisor = 2;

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
  return laneMax(dx, dy) + 0.41421357f * laneMin(dx, dy);
}
// The least of the four lanes.
[[gnu::always_inline]] inline float leastLane(BoxLanes v) { return std::min(std::min(v[0], v[1]), std::min(v[2], v[3])); }
// The bound of a lane that holds no box: every point lies infinitely far.
constexpr float kNowhere = std::numeric_limits<float>::infinity();
// Searches of one net made again because a path's own vias came too near
// each other.
constexpr std::int32_t kOwnViaRetries = 16;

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
  // cheaper than pushing each into the heap and popping it again. Most runs
  // hold 8 to 64 entries; an insertion sort comparing key and order as one
  // 128-bit number mispredicts a little less than std::sort but takes 5 %
  // more instructions over a route, and no less time.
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
  const double quotient = 1.25 / pitch;
  return quotient > 2.0 ? static_cast<float>(quotient) : 2.0f;
}

bool findGridPath(PathSearchScratch& scratch, const RoutingGrid& grid, const CongestionMaps& maps, RouteNet& net,
                  float congestionWeight) {
  net.paths.clear();
  if (net.terminalIslands < 2) return true;
  const std::int32_t nx = grid.nx, ny = grid.ny, layers = grid.layers;
  const auto unx = static_cast<std::uint32_t>(nx);
  const std::uint32_t planeSize = unx * static_cast<std::uint32_t>(ny);
  const std::size_t walkLimit = static_cast<std::size_t>(planeSize) * static_cast<std::uint32_t>(layers);
  // The search's arrays hold a cell's records at its index in the maps'
  // column order, (j * nx + i) * layers + l; the paths it gives and the
  // anchors it reads name cells by their grid index, (l * ny + j) * nx + i.
  // A cell's layer, index in its plane, column and row are split without the
  // division instruction.
  const auto layerCount = static_cast<std::uint32_t>(layers);
  const InvariantDivisor byLayers(layerCount), byRow(unx);
  struct Place {
    std::uint32_t layer, inPlane;
    std::int32_t x, y;
  };
  auto placeOf = [byLayers, byRow, layerCount, unx](std::uint32_t cell) __attribute__((always_inline)) {
    Place place;
    place.inPlane = byLayers.quotient(cell);
    place.layer = cell - place.inPlane * layerCount;
    const std::uint32_t row = byRow.quotient(place.inPlane);
    place.x = static_cast<std::int32_t>(place.inPlane - row * unx);
    place.y = static_cast<std::int32_t>(row);
    return place;
  };
  // The cell at column x, row y of a layer.
  auto columnCell = [unx, layerCount](std::int32_t x, std::int32_t y, std::uint32_t layer) {
    return (static_cast<std::uint32_t>(y) * unx + static_cast<std::uint32_t>(x)) * layerCount + layer;
  };
  // The grid index of a cell, also the last part of its open list key, so
  // that entries of equal f and g leave in grid order, as the arrays' order
  // does not matter to the paths found.
  auto gridOrder = [byLayers, layerCount, planeSize](std::uint32_t cell) __attribute__((always_inline)) {
    const std::uint32_t inPlane = byLayers.quotient(cell);
    return (cell - inPlane * layerCount) * planeSize + inPlane;
  };
  // An anchor's cell in column order.
  auto toSearch = [&maps](std::int64_t cell) { return maps.index(static_cast<std::uint32_t>(cell)); };
  const std::int32_t id = net.id;
  const float w = congestionWeight;
  const float viaCost = scratch.viaCost;
  std::vector<char> connected(static_cast<std::size_t>(std::max(net.islandCount, 0)), 0);
  auto islandConnected = [&](std::int32_t island) {
    return island >= 0 && static_cast<std::size_t>(island) < connected.size() && connected[island] != 0;
  };
  if (net.mainIsland >= 0 && static_cast<std::size_t>(net.mainIsland) < connected.size()) {
    connected[net.mainIsland] = 1;
  }
  std::int32_t remaining = net.terminalIslands - 1;
  std::vector<std::uint32_t> tree;
  auto& gen = scratch.generation;
  SearchCost* const cost = scratch.cost.data();
  TermMark* const term = scratch.term.data();
  std::uint64_t* const targetBits = scratch.targetBits.data();
  auto& open = scratch.open;
  auto& boxes = scratch.targetBoxes;
  auto& boxOfIsland = scratch.boxOfIsland;
  std::vector<std::uint32_t>& seeded = scratch.seededCells;
  // The anchor each seed stands for (-1: a cell of the tree).
  std::vector<std::int64_t> sourceAnchors;
  const std::int32_t margin = windowMargin(grid.pitch);
  const std::int32_t* const owners = maps.owners.data();
  const CongestionCell* const congestion = maps.cells.data();
  const CongestionSite* const sites = maps.sites.data();
  // The lambdas the search runs at every step it weighs take the arrays and
  // values they read by value: taken by reference, each use loaded the
  // variable's address from the closure and then the variable (4 to 5 % of
  // the route's time on the larger demo boards).
  // A layer change may be made at a site of no other net that no via keeps free.
  // Nor one too near the hole of a via this search has placed already.
  if (scratch.ownViaKept.size() != grid.viaCells.size()) scratch.ownViaKept.assign(grid.viaCells.size(), 0);
  const std::uint8_t* const ownKept = scratch.ownViaKept.data();
  auto viaOpen = [sites, id, ownKept](std::uint32_t site) {
    const CongestionSite& s = sites[site];
    return (s.owner == 0 || s.owner == id) && s.block == 0 && ownKept[site] == 0;
  };
  struct OwnViaRelease {
    PathSearchScratch& scratch;
    ~OwnViaRelease() {
      for (const std::uint32_t site : scratch.ownViaKeptSites) scratch.ownViaKept[site] = 0;
      scratch.ownViaKeptSites.clear();
    }
  } ownViaRelease{scratch};
  std::int32_t retriesLeft = kOwnViaRetries;
  // The path's vias keep the sites around their holes from the net's later vias.
  auto keepAroundVias = [&](const std::vector<std::uint32_t>& columnCells) {
    for (std::size_t k = 1; k < columnCells.size(); ++k) {
      const Place a = placeOf(columnCells[k - 1]), b = placeOf(columnCells[k]);
      if (a.inPlane != b.inPlane) continue;
      for (const auto& [dx, dy] : scratch.ownViaReach) {
        const std::int32_t x = b.x + dx, y = b.y + dy;
        if (x < 0 || x >= nx || y < 0 || y >= ny) continue;
        const std::uint32_t site = static_cast<std::uint32_t>(y) * unx + static_cast<std::uint32_t>(x);
        if (scratch.ownViaKept[site] != 0) continue;
        scratch.ownViaKept[site] = 1;
        scratch.ownViaKeptSites.push_back(site);
      }
    }
  };
  // Cell offsets of the planar moves, in column order.
  std::int64_t moveOffset[8];
  for (int m = 0; m < 8; ++m) moveOffset[m] = (static_cast<std::int64_t>(kMoves[m].dy) * nx + kMoves[m].dx) * layerCount;

  // With more islands apart than the estimate has boxes, their merged boxes
  // would leave it flat over wide areas and a stage would widen from the
  // whole tree. Such a stage aims at one island instead: the one nearest
  // (octile distance in the plane, from any of its anchors) to any anchor of
  // the joined islands or cell of the paths so far, the lower island on a
  // tie. Its anchors alone are the stage's targets, so the estimate leads
  // straight to them. When it cannot be reached the stage runs again towards
  // every island apart. Only for nets whose anchors all name an island.
  bool focus = net.islandCount > 0 && net.terminalIslands > static_cast<std::int32_t>(kMaxTargetBoxes) + 1;
  std::vector<char> hasAnchor(connected.size(), 0);
  for (const RouteAnchor& anchor : net.anchors) {
    if (anchor.island < 0 || anchor.island >= net.islandCount) {
      focus = false;
      break;
    }
    hasAnchor[anchor.island] = 1;
  }
  constexpr float kFar = 3.0e38f;
  std::vector<float> islandDistance;
  std::vector<std::pair<float, std::int32_t>> nearest;
  std::vector<char> aimed(connected.size(), 0);
  std::vector<std::pair<std::int32_t, std::int32_t>> anchorAt;
  // The anchors of the islands not joined yet, listed again whenever one is
  // joined: a supply net's paths are long and its joined anchors many.
  std::vector<std::size_t> apart;
  auto listApart = [&]() {
    apart.clear();
    for (std::size_t k = 0; k < net.anchors.size(); ++k) {
      if (connected[net.anchors[k].island] == 0) apart.push_back(k);
    }
  };
  auto drawNearer = [&](std::uint32_t cell) {
    const Place at = placeOf(cell);
    const std::int32_t px = at.x, py = at.y;
    for (const std::size_t k : apart) {
      const std::int32_t island = net.anchors[k].island;
      const float d = octileHeuristic(px, py, anchorAt[k].first, anchorAt[k].first, anchorAt[k].second,
                                      anchorAt[k].second);
      islandDistance[island] = std::min(islandDistance[island], d);
    }
  };
  auto drawIslandNearer = [&](std::int32_t island) {
    for (const RouteAnchor& anchor : net.anchors) {
      if (anchor.island == island) drawNearer(toSearch(anchor.cell));
    }
  };
  if (focus) {
    islandDistance.assign(connected.size(), kFar);
    for (const RouteAnchor& anchor : net.anchors) {
      const Place at = placeOf(toSearch(anchor.cell));
      anchorAt.emplace_back(at.x, at.y);
    }
    listApart();
    for (std::int32_t island = 0; island < net.islandCount; ++island) {
      if (connected[island] != 0) drawIslandNearer(island);
    }
  }

  // Free cells are told by the congestion record the search reads anyway;
  // only the others' owner is looked up.
  auto enterable = [congestion, owners, id](std::uint32_t cell) { return congestion[cell].unowned() || owners[cell] == id; };
  auto isTarget = [targetBits](std::uint32_t cell) { return ((targetBits[cell / 64] >> (cell % 64)) & 1u) != 0; };

  for (;;) {
    std::int64_t reached = -1;
    bool aim = false;
    if (focus) {
      nearest.clear();
      for (std::int32_t island = 0; island < net.islandCount; ++island) {
        if (connected[island] == 0 && hasAnchor[island] != 0) nearest.emplace_back(islandDistance[island], island);
      }
      aim = nearest.size() > kMaxTargetBoxes && std::min_element(nearest.begin(), nearest.end())->first < kFar;
      if (aim) {
        std::fill(aimed.begin(), aimed.end(), 0);
        aimed[std::min_element(nearest.begin(), nearest.end())->second] = 1;
      }
    }
    for (std::int32_t attempt = 0;; ++attempt) {
      // 1. New stage.
      // Past kLastStage every mark is cleared and it starts again at 1.
      if (gen < 0 || gen >= kLastStage) {
        for (SearchCost& c : scratch.cost) c.mark = 0;
        for (TermMark& t : scratch.term) t.termMark = 0;
        std::fill(scratch.enclosedSlots.begin(), scratch.enclosedSlots.end(), EnclosedSlot{});
        gen = 0;
      }
      ++gen;
      // The marks of this stage's cost records lie from here up.
      const std::uint32_t stageMark = static_cast<std::uint32_t>(gen) << 8;
      sourceAnchors.clear();
      seeded.clear();
      open.clear();
      for (const std::uint32_t cell : scratch.targetCells) targetBits[cell / 64] = 0;
      scratch.targetCells.clear();
      // 2. Targets, and the boxes of their islands for the estimate.
      boxes.clear();
      boxOfIsland.assign(connected.size(), -1);
      bool anyTarget = false;
      for (std::size_t k = 0; k < net.anchors.size(); ++k) {
        const RouteAnchor& anchor = net.anchors[k];
        if (islandConnected(anchor.island) || (aim && aimed[anchor.island] == 0)) continue;
        const std::uint32_t cell = toSearch(anchor.cell);
        term[cell].termMark = gen;
        term[cell].termCode = static_cast<std::int32_t>(k);
        targetBits[cell / 64] |= std::uint64_t{1} << (cell % 64);
        scratch.targetCells.push_back(cell);
        anyTarget = true;
        const Place at = placeOf(cell);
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
      if (!anyTarget) return false;
      mergeTargetBoxes(boxes, kMaxTargetBoxes);
      const std::size_t boxCount = boxes.size();
      // The boxes, copied where no store of the search can reach them.
      TargetBox near[kMaxTargetBoxes];
      std::copy(boxes.begin(), boxes.end(), near);
      // The estimate: the least, over the boxes, of the octile distance plus
      // one layer change when the box holds no target on the cell's layer (a
      // layer past the mask's 64 bits shares a bit: its estimate can only
      // come out lower). It never exceeds the cost still to pay (every step
      // costs its factor or more, every layer change viaCost or more) and
      // drops by no more than a step's cost along it, so the search still
      // finds a cheapest path. (An estimate scaled up by 1.1 to 1.5 expands
      // fewer cells per search but leaves so many more conflicts that the
      // passes do more work in all; scaled by only 1.02 or 1.05, and only in
      // stages whose seeds lie more than 200 cells from the targets, it
      // still costs kit-dev-coldfire half as much work again and video 14 %
      // to 61 % more, and each left conflicts on two of the three. A sharper
      // one, from a search run backward from the targets once a search has
      // taken 10,000 to 100,000 cells (the cells nearest the targets by cost
      // known exactly, every other at least the cost of the first one left
      // over plus its distance to them), takes other ways among the equally cheap ones, and the passes
      // then converge worse: interf_u needs 1.3 to 2.7 times the work. Used
      // only to skip cells that cannot lie on a cheapest way, priced against
      // the net's former way, it keeps every way but costs more than it
      // saves, settling 50,000 to 400,000 cells: the 50,000 nearest a target
      // lie within a cost of about 45 to 105 (room under the parts, on four
      // layers), far below the former way's cost, so few cells are skipped.
      // Priced against a way the search has met, as below, it does save.)
      // Inlined, as are the relaxation below and the open list's push: they
      // run for every step the search takes.
      // With two boxes or more the estimate takes four boxes at once: the
      // boxes again as columns of four floats (grid coordinates are exact in
      // a float; a lane past the boxes lies infinitely far) and, per layer,
      // each box's layer-change term. Each lane does the float operations of
      // one box alone, in the same order, so the estimate is the same to the
      // bit (on video, where the long nets aim at four to eight boxes, the
      // estimate took a sixth of the route's instructions box by box).
      const std::size_t groups = boxCount > 1 ? (boxCount + 3) / 4 : 0;
      BoxLanes columnXMin[2]{}, columnXMax[2]{}, columnYMin[2]{}, columnYMax[2]{};
      BoxLanes layerChange[64][2]{};
      const auto changeLayers = static_cast<std::uint32_t>(std::min(layers, 64));
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
          const std::size_t b = 4 * g + lane;
          const bool real = b < boxCount;
          columnXMin[g][lane] = real ? static_cast<float>(near[b].xMin) : kNowhere;
          columnXMax[g][lane] = real ? static_cast<float>(near[b].xMax) : -kNowhere;
          columnYMin[g][lane] = real ? static_cast<float>(near[b].yMin) : kNowhere;
          columnYMax[g][lane] = real ? static_cast<float>(near[b].yMax) : -kNowhere;
          for (std::uint32_t l = 0; l < changeLayers; ++l) {
            layerChange[l][g][lane] = real && ((near[b].layers >> l) & 1u) == 0 ? viaCost : 0.0f;
          }
        }
      }
      auto estimate = [&, groups, viaCost](std::int32_t x, std::int32_t y, std::uint32_t layer) __attribute__((always_inline)) {
        const std::uint32_t bit = layer & 63u;
        if (groups == 0) {
          const TargetBox& box = near[0];
          const float change = ((box.layers >> bit) & 1u) != 0 ? 0.0f : viaCost;
          return octileHeuristic(x, y, box.xMin, box.xMax, box.yMin, box.yMax) + change;
        }
        const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
        BoxLanes least{};
        for (std::size_t g = 0; g < groups; ++g) {
          const BoxLanes h =
              laneOctile(columnXMin[g], columnXMax[g], columnYMin[g], columnYMax[g], fx, fy) + layerChange[bit][g];
          least = g == 0 ? h : laneMin(least, h);
        }
        return leastLane(least);
      };
      auto seed = [&](std::uint32_t cell, float g0, std::int64_t anchorIndex) {
        if (term[cell].termMark == gen) return;
        term[cell].termMark = gen;
        term[cell].termCode = ~static_cast<std::int32_t>(seeded.size());
        sourceAnchors.push_back(anchorIndex);
        seeded.push_back(cell);
        cost[cell].mark = stageMark | kSeed;
        cost[cell].g = g0;
        const Place at = placeOf(cell);
        const float h = estimate(at.x, at.y, at.layer);
        open.push({h + g0, g0, cell}, gridOrder(cell));
      };
      // 3. Anchor seeds, 4. tree seeds.
      for (std::size_t k = 0; k < net.anchors.size(); ++k) {
        const RouteAnchor& anchor = net.anchors[k];
        if (!islandConnected(anchor.island)) continue;
        seed(toSearch(anchor.cell), anchor.interiorSample ? 0.75f : 0.0f, static_cast<std::int64_t>(k));
      }
      for (const std::uint32_t cell : tree) seed(cell, 0.0f, -1);
      // Targets walled in: the cells from which a target can be entered, then
      // those from which one of these can be, and so on. When that set closes
      // within a small budget without holding a seed, no seed reaches a target
      // and the search below would only empty the open list, so it is skipped;
      // the stage ends as that search would.
      auto targetsEnclosed = [&]() {
        constexpr std::size_t kBudget = 256;
        auto& found = scratch.enclosedCells;
        found.clear();
        // The cells found, in a small open-addressing set of this stage.
        EnclosedSlot* const slots = scratch.enclosedSlots.data();
        auto markNew = [&](std::uint32_t cell) {
          for (std::uint32_t h = (cell * 2654435761u) >> (32 - kEnclosedSlotBits);; h = (h + 1) & (kEnclosedSlots - 1)) {
            EnclosedSlot& slot = slots[h];
            if (slot.mark != gen) {
              slot = {gen, cell};
              return true;
            }
            if (slot.cell == cell) return false;
          }
        };
        for (const RouteAnchor& anchor : net.anchors) {
          const std::uint32_t cell = toSearch(anchor.cell);
          if (term[cell].termMark != gen || term[cell].termCode < 0 || !markNew(cell)) continue;
          found.push_back(cell);
          if (found.size() > kBudget) return false;
        }
        // u may step into v (v already known to be enterable or a target).
        for (std::size_t k = 0; k < found.size(); ++k) {
          const std::uint32_t v = found[k];
          const Place at = placeOf(v);
          const std::uint32_t layer = at.layer, inPlane = at.inPlane;
          const std::int32_t vx = at.x, vy = at.y;
          auto reach = [&](std::uint32_t u) {
            // A seed reaches v: the search may succeed.
            if (term[u].termMark == gen && term[u].termCode < 0) return false;
            if (!(enterable(u) || isTarget(u)) || !markNew(u)) return true;
            found.push_back(u);
            return true;
          };
          for (const Move& move : kMoves) {
            // u = v - move, which steps into v by that move.
            const std::int32_t ux = vx - move.dx, uy = vy - move.dy;
            if (ux < 0 || ux >= nx || uy < 0 || uy >= ny) continue;
            const std::uint32_t u = columnCell(ux, uy, layer);
            if (move.dx != 0 && move.dy != 0) {
              // A diagonal needs both its side cells.
              if (!enterable(columnCell(vx, uy, layer)) || !enterable(columnCell(ux, vy, layer))) continue;
            }
            if (!reach(u)) return false;
          }
          if (viaOpen(inPlane)) {
            for (std::int32_t other = 0; other < layers; ++other) {
              if (static_cast<std::uint32_t>(other) == layer) continue;
              if (!reach(inPlane * layerCount + static_cast<std::uint32_t>(other))) return false;
            }
          }
          if (found.size() > kBudget) return false;
        }
        return true;
      };
      // The window: the box of the seeds and targets, widened by a margin.
      // The first attempt keeps to it; when that finds no way, the stage runs
      // again on the whole grid, so only the effort depends on the window.
      std::int32_t wx0 = 0, wx1 = nx - 1, wy0 = 0, wy1 = ny - 1;
      if (attempt == 0) {
        std::int32_t bx0 = boxes[0].xMin, bx1 = boxes[0].xMax, by0 = boxes[0].yMin, by1 = boxes[0].yMax;
        for (const TargetBox& box : boxes) {
          bx0 = std::min(bx0, box.xMin);
          bx1 = std::max(bx1, box.xMax);
          by0 = std::min(by0, box.yMin);
          by1 = std::max(by1, box.yMax);
        }
        for (const std::uint32_t cell : seeded) {
          const Place at = placeOf(cell);
          const std::int32_t x = at.x, y = at.y;
          bx0 = std::min(bx0, x);
          bx1 = std::max(bx1, x);
          by0 = std::min(by0, y);
          by1 = std::max(by1, y);
        }
        // Room for a detour grows with the distance to cover.
        const std::int32_t room = std::max(margin, std::max(bx1 - bx0, by1 - by0) / kWindowSpanDivisor);
        wx0 = std::max(0, bx0 - room);
        wx1 = std::min(nx - 1, bx1 + room);
        wy0 = std::max(0, by0 - room);
        wy1 = std::min(ny - 1, by1 + room);
      }
      const bool wholeGrid = wx0 == 0 && wy0 == 0 && wx1 == nx - 1 && wy1 == ny - 1;
      // 5. Search.
      const bool enclosed = targetsEnclosed();
      if (enclosed) open.clear();
      open.watchCosts(cost);
      std::uint64_t dropped = open.dropped();
      // Prefetches for the expansion of `at`: the records the moves read in
      // the three rows of columns around it, which hold its own records and
      // those of the other layers at its point, and its via site. A row's
      // cost records span 64 bytes up to four layers (its two ends' lines),
      // more above. Only addresses inside the arrays are formed.
      auto fetchAround = [&](std::uint32_t at) {
        const std::uint32_t last = static_cast<std::uint32_t>(walkLimit) - 1;
        const std::int64_t rowStep = static_cast<std::int64_t>(unx) * layerCount;
        for (const std::int64_t row : {-rowStep, std::int64_t{0}, rowStep}) {
          const auto from = static_cast<std::uint32_t>(std::clamp<std::int64_t>(at + row - layerCount, 0, last));
          const std::uint32_t to = std::min(from + 2 * layerCount, last);
          __builtin_prefetch(&cost[from]);
          if (layerCount > 4) __builtin_prefetch(&cost[std::min(from + layerCount, last)]);
          __builtin_prefetch(&cost[to]);
          __builtin_prefetch(&congestion[from]);
          __builtin_prefetch(&congestion[to]);
        }
        __builtin_prefetch(&sites[byLayers.quotient(at)]);
      };
      // A stage that has run long starts a second search, backward from the
      // targets over the same steps (cheapest cost to the targets first),
      // settling one cell for every few the search from the seeds expands.
      // Where the two meet they give the cost of a way, and the backward one
      // gives a lower bound on every cell's cost to the targets: exact where
      // it settled the cell. Every way from any other cell to a target passes
      // a cell the backward search has reached but not settled, whose cost
      // to the targets is at least the backward search's last settled cost,
      // and every step costs at least its factor: so the bound of such a cell
      // is that cost plus its octile distance to the nearest of the boxes of
      // the cells the backward search has reached, one box per target box
      // (each reached cell lies in the box of the target box its way started
      // from: with targets far apart, one box round them all would leave
      // the cells between them no bound; 3 % off video's work and
      // kit-dev-coldfire's). From then on the search from the seeds
      // expands no cell whose cost so far plus that bound exceeds the
      // cheapest way met. Such a cell lies on no cheapest way and cannot give
      // a cell of one its cost first (a cell that does lies on a cheapest way
      // itself), so the search takes the same target by the same way as
      // without it. The long stages are those whose estimate misjudges the
      // last stretch to a target (the way must go round or through copper
      // near it): the search from the seeds floods the cells around the
      // target and far beyond, and a small backward search settles the first
      // and bounds the others. One backward cell per eight expanded does
      // better than one per one or per two (kit-dev-coldfire's work: 65 M
      // against 68 M, 116 M without it), and better than one per six or per
      // twelve. Starting after 1,000 cells (or 500 or 2,000) counts 2 % to
      // 3 % less work on kit-dev-coldfire and video than after 20,000, but
      // takes no fewer instructions and more cache misses (kit-dev-coldfire
      // under cachegrind with an 8 MB last level: the same instructions, 6 %
      // more last-level misses): the backward search's records then join
      // most stages' working set. Whatever the pace, each search finds the
      // same way; only the work differs, and with it where video's passes
      // end (see kPassWorkPercent). Balancing the two searches by the size
      // of their open lists instead costs 1.1 to 1.7 times the work, and so
      // does settling backward cells, once a way was met, one or three for
      // each cell expanded: the backward search then floods the open side
      // of the targets. The
      // distance to the box takes a quarter off the work of kit-dev-coldfire
      // (86 M without it); the exact least, over the reached cells, of cost
      // plus distance (a distance transform of the window, rebuilt as the
      // backward search grows) would take off a sixteenth more, but costs
      // as much as it saves.
      bool backward = false, backwardDone = false;
      // The cost above which no cell lies on a cheapest way: the cheapest
      // way met, with room for the rounding of sums taken in another order.
      constexpr float kNoWayMet = 3.0e38f;
      float pruneAbove = kNoWayMet, backFloor = 0;
      std::int32_t reachedMark = 0, settledMark = 0;
      // The boxes of the cells the backward search has reached, one per
      // target box: a reached cell lies in the box of the target box its
      // way from the targets started in (its group), and in the box of every
      // group it had before. They lie in lanes as the target boxes do (a
      // lane without reached cells lies infinitely far).
      BoxLanes reachedX0[2], reachedX1[2], reachedY0[2], reachedY1[2];
      for (std::size_t g = 0; g < 2; ++g) {
        reachedX0[g] = reachedY0[g] = BoxLanes{} + kNowhere;
        reachedX1[g] = reachedY1[g] = BoxLanes{} - kNowhere;
      }
      auto widenReached = [&](std::uint32_t u, std::uint8_t group) {
        const Place at = placeOf(u);
        const auto x = static_cast<float>(at.x), y = static_cast<float>(at.y);
        const std::size_t g = group / 4u, lane = group % 4u;
        reachedX0[g][lane] = std::min(reachedX0[g][lane], x);
        reachedX1[g][lane] = std::max(reachedX1[g][lane], x);
        reachedY0[g][lane] = std::min(reachedY0[g][lane], y);
        reachedY1[g][lane] = std::max(reachedY1[g][lane], y);
      };
      // The octile distance from (x, y) to the nearest box of reached cells.
      const std::size_t reachedGroups = (boxCount + 3) / 4;
      auto distanceToReached = [&, reachedGroups](std::int32_t x, std::int32_t y) __attribute__((always_inline)) {
        const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
        BoxLanes least{};
        for (std::size_t g = 0; g < reachedGroups; ++g) {
          const BoxLanes h = laneOctile(reachedX0[g], reachedX1[g], reachedY0[g], reachedY1[g], fx, fy);
          least = g == 0 ? h : laneMin(least, h);
        }
        return leastLane(least);
      };
      BackwardCost* backCosts = scratch.backwardCosts.data();
      std::uint8_t* backGroups = scratch.backwardGroups.data();
      OpenHeap& toTargets = scratch.backwardOpen;
      auto meetAt = [&](float wayCost) { pruneAbove = std::min(pruneAbove, wayCost * 1.001f + 0.01f); };
      auto startBackward = [&]() {
        if (scratch.backwardCosts.size() != walkLimit) {
          assignPolled(scratch.backwardCosts, walkLimit, BackwardCost{});
          assignPolled(scratch.backwardGroups, walkLimit, 0);
          scratch.backwardGeneration = 0;
          backCosts = scratch.backwardCosts.data();
          backGroups = scratch.backwardGroups.data();
        }
        std::int32_t& mgen = scratch.backwardGeneration;
        mgen = static_cast<std::int32_t>(static_cast<std::uint32_t>(mgen) + 2u);
        if (mgen <= 1) {
          std::fill(scratch.backwardCosts.begin(), scratch.backwardCosts.end(), BackwardCost{});
          mgen = 2;
        }
        reachedMark = mgen;
        settledMark = mgen + 1;
        toTargets.clear();
        toTargets.watchCosts(nullptr);
        backward = true;
        for (const RouteAnchor& anchor : net.anchors) {
          const std::uint32_t cell = toSearch(anchor.cell);
          BackwardCost& m = backCosts[cell];
          if (!isTarget(cell) || m.toMark == reachedMark) continue;
          // The first target box that holds the anchor (each holds its
          // island's anchors).
          const Place at = placeOf(cell);
          std::uint8_t group = 0;
          for (std::size_t k = 0; k < boxCount; ++k) {
            const TargetBox& box = near[k];
            if (at.x >= box.xMin && at.x <= box.xMax && at.y >= box.yMin && at.y <= box.yMax) {
              group = static_cast<std::uint8_t>(k);
              break;
            }
          }
          widenReached(cell, group);
          backGroups[cell] = group;
          m.toMark = reachedMark;
          m.toTargets = 0;
          toTargets.push({0.0f, 0.0f, cell}, static_cast<std::uint32_t>(anchor.cell));
        }
      };
      // Cell u, from which the search from the seeds could step to a cell
      // the backward search reached, at cost g to the targets.
      auto reachBackward = [&](std::uint32_t u, float g, std::uint8_t group) {
        BackwardCost& m = backCosts[u];
        if (m.toMark == settledMark) return;
        if (const bool first = m.toMark != reachedMark; first || g < m.toTargets) {
          if (first || backGroups[u] != group) widenReached(u, group);
          backGroups[u] = group;
          m.toMark = reachedMark;
          m.toTargets = g;
          toTargets.push({g, g, u}, gridOrder(u));
        }
        if (cost[u].mark >= stageMark) meetAt(cost[u].g + g);
      };
      // A cell the search from the seeds may take: a seed or a cell it may
      // step into.
      auto standable = [&](std::uint32_t u) { return enterable(u) || term[u].termMark == gen; };
      auto stepBackward = [&]() {
        OpenEntry e;
        for (;;) {
          if (!toTargets.next(e)) {
            // Every cell that leads to a target is settled.
            backwardDone = true;
            backFloor = std::numeric_limits<float>::infinity();
            return;
          }
          countRouteWork(scratch, 1);
          if (e.g >= pruneAbove) {
            // Every cell cheaper to the targets than the cheapest way met
            // is settled: the bound can grow no sharper.
            backwardDone = true;
            backFloor = e.g;
            return;
          }
          BackwardCost& m = backCosts[e.cell];
          if (m.toMark == reachedMark && e.g <= m.toTargets) break;
        }
        const std::uint32_t at = e.cell;
        if (std::uint32_t next = 0; toTargets.nextCell(next)) {
          fetchAround(next);
          const std::uint32_t last = static_cast<std::uint32_t>(walkLimit) - 1;
          const std::int64_t rowStep = static_cast<std::int64_t>(unx) * layerCount;
          for (const std::int64_t row : {-rowStep, std::int64_t{0}, rowStep}) {
            const auto from = static_cast<std::uint32_t>(std::clamp<std::int64_t>(next + row - layerCount, 0, last));
            __builtin_prefetch(&backCosts[from]);
            if (layerCount > 4) __builtin_prefetch(&backCosts[std::min(from + layerCount, last)]);
            __builtin_prefetch(&backCosts[std::min(from + 2 * layerCount, last)]);
          }
        }
        backCosts[at].toMark = settledMark;
        backFloor = e.g;
        // Seeds the search from the seeds may not step into lead no further.
        if (!enterable(at) && !isTarget(at)) return;
        const Place place = placeOf(at);
        const std::uint32_t layer = place.layer, inPlane = place.inPlane;
        const std::int32_t x = place.x, y = place.y;
        const float historyHere = congestion[at].history();
        const std::uint8_t group = backGroups[at];
        // Unrolled, as the forward search's moves below.
        #pragma GCC unroll 8
        for (std::uint8_t m = 0; m < 8; ++m) {
          const Move& move = kMoves[m];
          const std::int32_t ux = x - move.dx, uy = y - move.dy;
          if (ux < wx0 || ux > wx1 || uy < wy0 || uy > wy1) continue;
          const auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(at) - moveOffset[m]);
          if (!standable(u)) continue;
          const bool diagonal = m >= 4;
          std::uint32_t sideSum = 0;
          if (diagonal) {
            const std::uint32_t sideA = static_cast<std::uint32_t>(static_cast<std::int64_t>(u) + move.dx * static_cast<std::int64_t>(layerCount));
            const std::uint32_t sideB = static_cast<std::uint32_t>(static_cast<std::int64_t>(at) - move.dx * static_cast<std::int64_t>(layerCount));
            if (!enterable(sideA) || !enterable(sideB)) continue;
            sideSum = static_cast<std::uint32_t>(congestion[sideA].usage) + congestion[sideB].usage;
          }
          reachBackward(u, planarStepCost(historyHere, move.factor, congestion[at].usage, sideSum, diagonal, w) + e.g, group);
        }
        if (viaOpen(inPlane)) {
          const std::uint32_t usage = static_cast<std::uint32_t>(congestion[at].usage) + sites[inPlane].usage;
          const float step = viaStepCost(historyHere, usage, w, viaCost);
          for (std::int32_t other = 0; other < layers; ++other) {
            if (static_cast<std::uint32_t>(other) == layer) continue;
            const std::uint32_t u = inPlane * layerCount + static_cast<std::uint32_t>(other);
            if (standable(u)) reachBackward(u, step + e.g, group);
          }
        }
      };
      OpenEntry entry;
      std::uint64_t stagePops = 0, untilBackward = 0;
      while (open.next(entry)) {
        // Each entry taken or dropped is a step of work.
        countRouteWork(scratch, 1 + (open.dropped() - dropped));
        dropped = open.dropped();
        const std::uint32_t cell = entry.cell;
        // The records the next entry's expansion reads, fetched while this
        // cell is expanded.
        if (std::uint32_t next = 0; open.nextCell(next)) {
          fetchAround(next);
          if (backward) __builtin_prefetch(&backCosts[next]);
        }
        if (entry.g > cost[cell].g) continue;
        if (isTarget(cell)) {
          reached = cell;
          break;
        }
        const Place place = placeOf(cell);
        const std::uint32_t layer = place.layer, inPlane = place.inPlane;
        const std::int32_t x = place.x, y = place.y;
        if (++stagePops == scratch.backwardAfter) startBackward();
        if (backward) {
          if (untilBackward == 0 && !backwardDone) {
            stepBackward();
            untilBackward = std::max<std::uint64_t>(scratch.backwardEvery, 1);
          }
          --untilBackward;
          // The least the way on from here can cost: exact where the
          // backward search settled the cell, else the estimate or the bound
          // from the cells it reached, whichever is more (needed only once a
          // way was met: nothing is skipped before).
          const BackwardCost& m = backCosts[cell];
          float atLeast = 0;
          if (m.toMark == settledMark) {
            atLeast = entry.g + m.toTargets;
            meetAt(atLeast);
          } else if (pruneAbove < kNoWayMet) {
            const float beyond = distanceToReached(x, y);
            atLeast = std::max(entry.f, entry.g + (backFloor + beyond));
          }
          if (atLeast > pruneAbove) continue;
        }
        const float gHere = entry.g;
        auto relax = [&, cost, stageMark](std::uint32_t n, std::int32_t nxAt, std::int32_t nyAt, std::uint32_t nLayer, float newG,
                         std::uint8_t how) __attribute__((always_inline)) {
          SearchCost& c = cost[n];
          if (c.mark < stageMark || newG < c.g) {
            c.mark = stageMark | how;
            c.g = newG;
            open.push({estimate(nxAt, nyAt, nLayer) + newG, newG, n},
                      nLayer * planeSize + static_cast<std::uint32_t>(nyAt) * unx + static_cast<std::uint32_t>(nxAt));
          }
        };
        // A step costs at least its factor, a layer change at least viaCost
        // (history and usage only raise them, and float rounding keeps the
        // order), so a cell already reached this stage at no more than gHere
        // plus that least cost takes no new cost from here: it is passed
        // before the step is priced.
        auto reachedCheaper = [cost, stageMark, gHere](std::uint32_t n, float leastStep) __attribute__((always_inline)) {
          return cost[n].mark >= stageMark && cost[n].g <= gHere + leastStep;
        };
        const bool inner = x > wx0 && x < wx1 && y > wy0 && y < wy1;
        // Whether the straight neighbours (moves 0 to 3) may be entered, as
        // the diagonal moves' side cells: a diagonal inside the window has
        // both its sides inside it, and the straight moves come first.
        bool straightOpen[4] = {false, false, false, false};
        // Unrolled, so that each move's offsets, factor and kind are
        // constants (7 % fewer instructions for a whole route of interf_u).
        #pragma GCC unroll 8
        for (std::uint8_t m = 0; m < 8; ++m) {
          const Move& move = kMoves[m];
          const std::int32_t ax = x + move.dx, ay = y + move.dy;
          if (!inner && (ax < wx0 || ax > wx1 || ay < wy0 || ay > wy1)) continue;
          const auto n = static_cast<std::uint32_t>(static_cast<std::int64_t>(cell) + moveOffset[m]);
          const bool diagonal = m >= 4;
          // A move is taken when its cell may be entered (or is a target),
          // was not reached as cheaply already and, for a diagonal, both side
          // cells may be entered: the tests that read no record come first,
          // and a diagonal's cell, mostly reached already inside a flood, is
          // tested for its cost before its owner.
          if (!diagonal) {
            const bool entered = enterable(n);
            straightOpen[m] = entered;
            if (!entered && !isTarget(n)) continue;
            if (reachedCheaper(n, move.factor)) continue;
          } else {
            if (!straightOpen[move.dx > 0 ? 0 : 1] || !straightOpen[move.dy > 0 ? 2 : 3]) continue;
            if (reachedCheaper(n, move.factor)) continue;
            if (!enterable(n) && !isTarget(n)) continue;
          }
          std::uint32_t sideSum = 0;
          if (diagonal) {
            // sideA is the straight move (dx, 0), sideB the straight move (0, dy).
            const std::uint32_t sideA = static_cast<std::uint32_t>(static_cast<std::int64_t>(cell) + move.dx * static_cast<std::int64_t>(layerCount));
            const std::uint32_t sideB = static_cast<std::uint32_t>(static_cast<std::int64_t>(cell) + moveOffset[m] - move.dx * static_cast<std::int64_t>(layerCount));
            sideSum = static_cast<std::uint32_t>(congestion[sideA].usage) + congestion[sideB].usage;
          }
          const CongestionCell& into = congestion[n];
          const float newG = planarStepCost(into.history(), move.factor, into.usage, sideSum, diagonal, w) + gHere;
          relax(n, ax, ay, layer, newG, m);
        }
        const std::uint32_t site = inPlane;
        if (viaOpen(site)) {
          for (std::int32_t other = 0; other < layers; ++other) {
            if (static_cast<std::uint32_t>(other) == layer) continue;
            const std::uint32_t n = inPlane * layerCount + static_cast<std::uint32_t>(other);
            if (reachedCheaper(n, viaCost)) continue;
            if (!enterable(n) && !isTarget(n)) continue;
            const std::uint32_t usage = static_cast<std::uint32_t>(congestion[n].usage) + sites[site].usage;
            const float newG = viaStepCost(congestion[n].history(), usage, w, viaCost) + gHere;
            relax(n, x, y, static_cast<std::uint32_t>(other), newG, static_cast<std::uint8_t>(8 + layer));
          }
        }
      }
      countRouteWork(scratch, open.dropped() - dropped);
      if (reached >= 0) break;
      if (enclosed || wholeGrid) {
        // The aimed island cannot be reached: once more towards every island.
        if (!aim) break;
        aim = false;
        attempt = -1;
      }
    }
    if (reached < 0) return !net.paths.empty();
    // 6. Walk back to a seed.
    std::vector<std::uint32_t> cells;
    std::uint32_t at = static_cast<std::uint32_t>(reached);
    for (;;) {
      cells.push_back(at);
      const auto how = static_cast<std::uint8_t>(cost[at].mark);
      if (how == kSeed || cells.size() > walkLimit) break;
      const Place place = placeOf(at);
      const std::uint32_t layer = place.layer, inPlane = place.inPlane;
      if (how < 8) {
        const std::int32_t x = place.x - kMoves[how].dx;
        const std::int32_t y = place.y - kMoves[how].dy;
        at = columnCell(x, y, layer);
      } else {
        at = inPlane * layerCount + static_cast<std::uint32_t>(how - 8);
      }
    }
    std::reverse(cells.begin(), cells.end());
    const std::uint32_t first = cells.front();
    const std::int32_t code = term[first].termCode;
    if (term[first].termMark != gen || code >= 0 || static_cast<std::size_t>(~code) >= seeded.size()) {
      net.paths.clear();
      return false;
    }
    // Two vias of the path closer than the hole-to-hole distance: the later
    // one's site is kept from the net's vias and the connection searched
    // again (a few times at most; then the path stands as found).
    if (!scratch.ownViaReach.empty() && retriesLeft > 0) {
      std::vector<Place> viaSites;
      bool tooNear = false;
      for (std::size_t k = 1; k < cells.size() && !tooNear; ++k) {
        const Place a = placeOf(cells[k - 1]), b = placeOf(cells[k]);
        if (a.inPlane != b.inPlane) continue;
        for (const Place& other : viaSites) {
          const std::pair<std::int32_t, std::int32_t> d(b.x - other.x, b.y - other.y);
          if (std::find(scratch.ownViaReach.begin(), scratch.ownViaReach.end(), d) == scratch.ownViaReach.end()) {
            continue;
          }
          tooNear = true;
          if (scratch.ownViaKept[b.inPlane] == 0) {
            scratch.ownViaKept[b.inPlane] = 1;
            scratch.ownViaKeptSites.push_back(b.inPlane);
          }
          break;
        }
        viaSites.push_back(b);
      }
      if (tooNear) {
        --retriesLeft;
        continue;
      }
    }
    // 7. Record the connection.
    --remaining;
    const RouteAnchor& target = net.anchors[static_cast<std::size_t>(term[static_cast<std::uint32_t>(reached)].termCode)];
    RoutePath path;
    path.toX = target.x;
    path.toY = target.y;
    // From an anchor: its point and its pad escape's bend; from the tree:
    // the grid point of the cell.
    if (const std::int64_t source = sourceAnchors[static_cast<std::size_t>(~code)]; source >= 0) {
      const RouteAnchor& from = net.anchors[static_cast<std::size_t>(source)];
      path.fromX = from.x;
      path.fromY = from.y;
      path.fromBend = from.bend;
      path.fromBendX = from.bendX;
      path.fromBendY = from.bendY;
    } else {
      const Place start = placeOf(first);
      path.fromX = gridPointX(grid, start.x);
      path.fromY = gridPointY(grid, start.y);
    }
    path.toBend = target.bend;
    path.toBendX = target.bendX;
    path.toBendY = target.bendY;
    if (target.island >= 0 && static_cast<std::size_t>(target.island) < connected.size()) connected[target.island] = 1;
    if (focus && remaining > 0) {
      islandDistance[target.island] = kFar;
      listApart();
      for (const std::uint32_t cell : cells) drawNearer(cell);
      drawIslandNearer(target.island);
    }
    tree.insert(tree.end(), cells.begin(), cells.end());
    if (!scratch.ownViaReach.empty()) keepAroundVias(cells);
    for (std::uint32_t& cell : cells) cell = gridOrder(cell);
    path.cells = std::move(cells);
    net.paths.push_back(std::move(path));
    if (scratch.afterConnection) scratch.afterConnection(net);
    if (remaining == 0) return true;
  }
}

}  // namespace tesvo
