/*
 * Places components given as JSON on a board. runPcbPlacementOn turns the arguments into items and
 * into nets of item indices, anneals them on the device or else on the host, pushes overlapping
 * parts apart and reports the result with warnings. Nets and decoupling links refer to items by
 * index, so the item vector keeps its order and size from parsing to the answer. One CostEvaluator
 * serves the host annealer, the legalisation and the final cost; it keeps reusable buffers and a
 * running work total, and ends the call by exception once that total passes its limit.
 */
#include "solvers/pcb_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "common/call_control.h"
#include "solvers/kernels/opencl_launch.h"

namespace tesvo {

namespace {

constexpr const char* kToolName = "eda_calc_pcb_placement";
constexpr const char* kNoComponentsError = "eda_calc_pcb_placement requires non-empty components[] array";
constexpr const char* kNoObjectsError = "No valid component objects in components[]";
constexpr const char* kTooLargeError = "eda_calc_pcb_placement: at most 2000 components and 100000 net pins per call";

// Raised when a call's pair tests and pin visits pass its work budget.
struct PlacementWorkExceeded {
  std::uint64_t limit;
};

// Fills both out-parameters and returns the error object, so a caller can leave with a single
// return. The text is moved into message first, and the JSON then copies it from there.
json failWith(std::string text, bool& ok, std::string& message) {
  ok = false;
  message = std::move(text);
  return json{{"ok", false}, {"error", message}};
}

std::optional<double> numberAlias(const json& obj, const char* preferred, const char* other) {
  if (auto v = getNumber(obj, preferred)) return v;
  return getNumber(obj, other);
}

// Any angle that is not a multiple of 180 swaps the sides: 90, 270 and -90 do, and so does 45,
// because no box is computed for oblique angles.
bool turned(std::int32_t rotation) { return rotation % 180 != 0; }
double extentX(const PlacementItem& item) { return turned(item.rotation) ? item.height : item.width; }
double extentY(const PlacementItem& item) { return turned(item.rotation) ? item.width : item.height; }
// The clearance is added on each part's own side, so two parts whose courtyards just touch have
// bodies 2c apart.
double halfX(const PlacementItem& item, double c) { return extentX(item) / 2 + c; }
double halfY(const PlacementItem& item, double c) { return extentY(item) / 2 + c; }

// The overlap of one pair's courtyards along x and y (positive when they
// overlap along that axis). One expression for every caller, so the grid
// search and the plain loop compute identical figures.
void pairOverlap(const PlacementItem& a, const PlacementItem& b, double c, double& ox, double& oy) {
  // Two 3 x 3 parts with c = 0.5 and centres 3 mm apart in x give 2 + 2 - 3 = 1. Touching
  // courtyards give 0 and separated ones a negative figure, so callers need both values above 0
  // before they count an overlap.
  ox = halfX(a, c) + halfX(b, c) - std::fabs(a.x - b.x);
  oy = halfY(a, c) + halfY(b, c) - std::fabs(a.y - b.y);
}

// Sums the half perimeter of the box around each net's part centres: centres (0, 0), (10, 5) and
// (4, 8) give 10 + 8 = 18. Each net must have at least one member, since the box starts from
// net.front().
double netsHpwl(const std::vector<std::vector<int>>& nets, const std::vector<PlacementItem>& items) {
  double hpwl = 0;
  for (const std::vector<int>& net : nets) {
    const PlacementItem& first = items[static_cast<std::size_t>(net.front())];
    double minX = first.x, maxX = first.x, minY = first.y, maxY = first.y;
    for (std::size_t k = 1; k < net.size(); ++k) {
      const PlacementItem& item = items[static_cast<std::size_t>(net[k])];
      minX = std::min(minX, item.x);
      maxX = std::max(maxX, item.x);
      minY = std::min(minY, item.y);
      maxY = std::max(maxY, item.y);
    }
    hpwl += (maxX - minX) + (maxY - minY);
  }
  return hpwl;
}

double decouplingPenalty(double c, const std::vector<PlacementItem>& items) {
  double penalty = 0;
  for (const PlacementItem& a : items) {
    if (a.decouplesIndex < 0) continue;
    const PlacementItem& b = items[static_cast<std::size_t>(a.decouplesIndex)];
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double ideal = extentX(b) / 2 + extentX(a) / 2 + 2 * c + 0.5;
    // There is a free band before the penalty starts. Two parts 3 wide with c = 0.5 have an ideal
    // distance of 4.5 and cost nothing up to 7; at 8 the penalty is 3.5 * 25 = 87.5, measured from
    // the ideal and not from the end of the band.
    if (d > ideal + 2.5) penalty += (d - ideal) * 25;
  }
  return penalty;
}

// Both cost functions end here, so the terms are added in one order and round alike. One square
// millimetre of overlap weighs as much as 500 mm of net length.
PlacementCost combine(double hpwl, double overlapArea, int overlaps, double decoupling) {
  return {hpwl + 500 * overlapArea + decoupling, hpwl, overlaps};
}

// Finds the overlapping pairs through a uniform grid over the items' boxes;
// keeps its buffers between evaluations.
class CostEvaluator {
 public:
  // Budget of pair tests and pin visits over every evaluation (0: none).
  void setWorkLimit(std::uint64_t limit) { workLimit_ = limit; }

  // Counts work done outside evaluations; polls the call's cancellation.
  void count(std::uint64_t steps) {
    // The total is never reset, so the budget covers the evaluator's whole life. An evaluation
    // passes here twice, which lets a long anneal notice a cancellation between moves.
    work_ += steps;
    if (workLimit_ != 0 && work_ > workLimit_) throw PlacementWorkExceeded{workLimit_};
    throwIfCallCancelled();
  }

  PlacementCost evaluate(const std::vector<std::vector<int>>& nets, double c, const std::vector<PlacementItem>& items) {
    std::uint64_t pins = 0;
    for (const std::vector<int>& net : nets) pins += net.size();
    count(pins + items.size());
    const double hpwl = netsHpwl(nets, items);
    double area = 0;
    int overlaps = 0;
    // A refusal comes before any pair is tested, so the plain loop starts from zero area and zero
    // overlaps and nothing is counted twice.
    if (!collectOverlaps(c, items)) {
      plainOverlaps(c, items, area, overlaps);
    } else {
      // The grid yields pairs in cell order, and a floating-point sum depends on the order of its
      // terms. Sorting by (i, j) restores the order of the plain loop.
      std::sort(found_.begin(), found_.end(),
                [](const Found& a, const Found& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
      for (const Found& f : found_) area += f.area;
      overlaps = static_cast<int>(found_.size());
    }
    // Pair tests are charged after the search, so the work can pass the limit by up to one
    // evaluation's tests before the exception is raised.
    count(tests_);
    tests_ = 0;
    return combine(hpwl, area, overlaps, decouplingPenalty(c, items));
  }

  // Adds to area and overlaps without clearing them, so the caller passes zeros.
  void plainOverlaps(double c, const std::vector<PlacementItem>& items, double& area, int& overlaps) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      tests_ += items.size() - i;
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (items[i].layerId != items[j].layerId) continue;
        double ox = 0, oy = 0;
        pairOverlap(items[i], items[j], c, ox, oy);
        if (ox > 0 && oy > 0) {
          ++overlaps;
          area += ox * oy;
        }
      }
    }
  }

 private:
  struct Found {
    int i, j;
    double area;
  };
  // Inclusive range of grid cells covered by an item's box.
  struct Span {
    long x0, x1, y0, y1;
  };

  // False when the grid cannot be used (coordinates beyond any board); the
  // caller then takes the plain loop.
  bool collectOverlaps(double c, const std::vector<PlacementItem>& items) {
    // Cleared before the early returns, so pairs from the previous evaluation cannot leak into
    // this one. The search then sizes a grid, lists each cell's items in one flat array and tests
    // only items that share a cell.
    found_.clear();
    const std::size_t n = items.size();
    if (n < 2) return true;
    boxes_.resize(n);
    double minX = 0, maxX = 0, minY = 0, maxY = 0, extentSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const PlacementItem& it = items[i];
      const double hx = halfX(it, c);
      const double hy = halfY(it, c);
      // Widens the box slightly so that rounding in its edges or in the cell division cannot part
      // two items that pairOverlap finds overlapping. A needless candidate costs only one test,
      // since test() decides with the exact figures.
      const double mx = 1e-9 * (1 + std::fabs(it.x) + hx);
      const double my = 1e-9 * (1 + std::fabs(it.y) + hy);
      const Box box{it.x - hx - mx, it.x + hx + mx, it.y - hy - my, it.y + hy + my};
      // Written as a negated conjunction so that NaN, for which each comparison is false, is
      // refused along with huge coordinates. The bound also keeps the later conversions to long in
      // range.
      if (!(std::fabs(box.x0) < 1e9 && std::fabs(box.x1) < 1e9 && std::fabs(box.y0) < 1e9 && std::fabs(box.y1) < 1e9)) {
        return false;
      }
      boxes_[i] = box;
      if (i == 0) {
        minX = box.x0, maxX = box.x1, minY = box.y0, maxY = box.y1;
      } else {
        minX = std::min(minX, box.x0), maxX = std::max(maxX, box.x1);
        minY = std::min(minY, box.y0), maxY = std::max(maxY, box.y1);
      }
      extentSum += 2 * hx + 2 * hy;
    }
    const double spanX = maxX - minX;
    const double spanY = maxY - minY;
    // The cell side is the largest of the mean courtyard side, the side that would give about one
    // cell per item, and a floor that prevents division by zero. Four 4 x 4 courtyards spread over
    // 20 x 20 get max(4, 10) = 10.
    double cell =
        std::max({extentSum / (2.0 * static_cast<double>(n)), std::sqrt(spanX * spanY / static_cast<double>(n)), 1e-6});
    const double maxCells = 4.0 * static_cast<double>(n) + 64;
    long gx = 0, gy = 0;
    // A long thin layout can still give too many cells. For 100 courtyards of 4 x 4 over 10000 x 4
    // the side is 20, which makes 501 x 1 cells against a limit of 464, so the side grows to about
    // 21 and is tried again. The extra 1.01 makes each round progress.
    for (;;) {
      gx = static_cast<long>(spanX / cell) + 1;
      gy = static_cast<long>(spanY / cell) + 1;
      const double cells = static_cast<double>(gx) * static_cast<double>(gy);
      if (cells <= maxCells) break;
      cell *= std::sqrt(cells / maxCells) * 1.01;
    }
    spans_.resize(n);
    big_.clear();
    // One entry more than there are cells: the items of cell k are counted in entry k + 1, so that
    // the running sum below turns the entries into start positions.
    counts_.assign(static_cast<std::size_t>(gx * gy) + 1, 0);
    // A box edge on the far border, or a quotient that rounds up, would otherwise index one cell
    // past the grid.
    auto clampCell = [](double v, long limit) {
      const long k = static_cast<long>(v);
      return std::clamp(k, 0L, limit - 1);
    };
    for (std::size_t i = 0; i < n; ++i) {
      Span s{clampCell((boxes_[i].x0 - minX) / cell, gx), clampCell((boxes_[i].x1 - minX) / cell, gx),
             clampCell((boxes_[i].y0 - minY) / cell, gy), clampCell((boxes_[i].y1 - minY) / cell, gy)};
      spans_[i] = s;
      // An item over more than 64 cells is left out of the cell lists and compared with the others
      // directly, which bounds the size of members_. A span of 8 x 8 cells stays in the grid; 8 x
      // 9 does not.
      if ((s.x1 - s.x0 + 1) * (s.y1 - s.y0 + 1) > 64) {
        big_.push_back(static_cast<int>(i));
        continue;
      }
      for (long y = s.y0; y <= s.y1; ++y) {
        for (long x = s.x0; x <= s.x1; ++x) ++counts_[static_cast<std::size_t>(y * gx + x) + 1];
      }
    }
    isBig_.assign(n, 0);
    for (int b : big_) isBig_[static_cast<std::size_t>(b)] = 1;
    // Counts of 2, 0 and 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5, so cell 2 owns members_
    // entries 2 to 4.
    for (std::size_t k = 1; k < counts_.size(); ++k) counts_[k] += counts_[k - 1];
    members_.resize(static_cast<std::size_t>(counts_.back()));
    // Write positions that advance while the lists are filled. They are a copy because counts_ is
    // still needed to read the lists.
    fill_.assign(counts_.begin(), counts_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (isBig_[i]) continue;
      const Span& s = spans_[i];
      for (long y = s.y0; y <= s.y1; ++y) {
        for (long x = s.x0; x <= s.x1; ++x) {
          members_[static_cast<std::size_t>(fill_[static_cast<std::size_t>(y * gx + x)]++)] = static_cast<int>(i);
        }
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (isBig_[i]) continue;
      const Span& s = spans_[i];
      for (long y = s.y0; y <= s.y1; ++y) {
        for (long x = s.x0; x <= s.x1; ++x) {
          const auto cellIndex = static_cast<std::size_t>(y * gx + x);
          for (int k = counts_[cellIndex]; k < counts_[cellIndex + 1]; ++k) {
            const auto j = static_cast<std::size_t>(members_[static_cast<std::size_t>(k)]);
            // Skips the item itself and the mirrored pair, and gives test() its indices in
            // ascending order.
            if (j <= i) continue;
            // Spans over columns 1 to 3 and 2 to 5 in the same row meet in columns 2 and 3; only
            // column max(1, 2) = 2 leads to a test.
            const Span& t = spans_[j];
            // Each pair once: in the first cell the two spans share.
            if (std::max(s.x0, t.x0) != x || std::max(s.y0, t.y0) != y) continue;
            test(items, c, i, j);
          }
        }
      }
    }
    for (int b : big_) {
      for (std::size_t j = 0; j < n; ++j) {
        const auto bi = static_cast<std::size_t>(b);
        // Big items are in no cell list, so this loop is the only place where their pairs are
        // tested. Two big items would meet here twice, and the turn of the lower index handles
        // them.
        if (j == bi || (isBig_[j] && j < bi)) continue;
        test(items, c, std::min(bi, j), std::max(bi, j));
      }
    }
    return true;
  }

  // Expects i < j, which the sort in evaluate relies on. The test is counted before the layer
  // check, so pairs on different layers use up budget too.
  void test(const std::vector<PlacementItem>& items, double c, std::size_t i, std::size_t j) {
    ++tests_;
    if (items[i].layerId != items[j].layerId) return;
    double ox = 0, oy = 0;
    pairOverlap(items[i], items[j], c, ox, oy);
    if (ox > 0 && oy > 0) found_.push_back({static_cast<int>(i), static_cast<int>(j), ox * oy});
  }

  // Courtyard edges including the rounding margin; used to choose cells, never to measure overlap.
  struct Box {
    double x0, x1, y0, y1;
  };
  std::vector<Box> boxes_;
  std::vector<Span> spans_;
  std::vector<int> big_;
  std::vector<char> isBig_;
  // Start of each cell's list, the write position within it, and the item indices of all the lists
  // one after another.
  std::vector<int> counts_, fill_, members_;
  std::vector<Found> found_;
  // tests_ gathers the current evaluation's pair tests until evaluate passes them to work_.
  std::uint64_t tests_ = 0, work_ = 0, workLimit_ = 0;
};

// The host annealer's generator: 64-bit xorshift with a fixed seed.
class PlacementRandom {
 public:
  double next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t mixed = state_ * 0x2545F4914F6CDD1DULL;
    // Keeps 24 bits and divides by 2^24, so the result lies in [0, 1) and can scale to an index
    // without reaching the count.
    return static_cast<double>(mixed & 0xFFFFFF) / 16777216.0;
  }

 private:
  // Must not be zero: shifts and exclusive-ors would keep a zero state at zero for good.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Keeps the courtyard inside the board: on a width of 60, a half extent of 2 allows x from 2 to
// 58. For a part wider than the board both bounds become its half extent, so it sits against the
// low edge and sticks out on the far side.
void clampToBoard(PlacementItem& item, double c, double w, double h) {
  const double hx = halfX(item, c);
  const double hy = halfY(item, c);
  item.x = std::min(std::max(item.x, hx), std::max(hx, w - hx));
  item.y = std::min(std::max(item.y, hy), std::max(hy, h - hy));
}

std::int32_t quarterTurn(std::int32_t rotation) {
  // The addition is done in 64 bits because the rotation comes from the caller and may be close to
  // the 32-bit maximum. 270 becomes 0.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(rotation) + 90) % 360);
}

struct Board {
  double w = 60;
  double h = 40;
  double c = 0.5;
};

// Moves one random part at a time, accepts some worse states while the temperature is high, and
// hands back the best placement seen rather than the last. The start counts as a candidate, so the
// result never costs more than the input. Needs at least one item.
void annealOnHost(std::vector<PlacementItem>& items, const std::vector<std::vector<int>>& nets, const Board& board,
                  int iterations, CostEvaluator& evaluator) {
  PlacementRandom random;
  double current = evaluator.evaluate(nets, board.c, items).total;
  double best = current;
  std::vector<PlacementItem> bestItems = items;
  const std::size_t count = items.size();
  for (int i = 0; i < iterations; ++i) {
    // Falls linearly from 10, through 5 at half time, to a floor of 0.05 reached after 99.5 % of
    // the iterations. The floor keeps the division by t below bounded.
    const double t = std::max(0.05, 10.0 * (1.0 - static_cast<double>(i) / iterations));
    const auto index = static_cast<std::size_t>(random.next() * static_cast<double>(count)) % count;
    PlacementItem& item = items[index];
    // Picking a fixed part still uses up the iteration.
    if (item.fixed) continue;
    const PlacementItem saved = item;
    // On a board 60 wide the largest step starts at 15 mm and shrinks with the temperature to 0.5
    // mm. The same range serves both axes.
    const double range = std::max(0.5, 0.25 * board.w * t / 10.0);
    const double nx = item.x + (2 * random.next() - 1) * range;
    const double ny = item.y + (2 * random.next() - 1) * range;
    if (random.next() < 0.15) item.rotation = quarterTurn(item.rotation);
    item.x = nx;
    item.y = ny;
    // Comes after the possible turn, because a turn swaps the extents that set the bounds.
    clampToBoard(item, board.c, board.w, board.h);
    const double candidate = evaluator.evaluate(nets, board.c, items).total;
    const double delta = candidate - current;
    if (delta > 0) {
      // A move that costs 5 more is accepted with probability exp(-0.5), about 0.61, at t = 10,
      // and practically never at t = 0.05.
      const double p = std::exp(-delta / t);
      if (!(p > random.next())) {
        // Restores the rotation as well as the position; current still holds the cost of this
        // state.
        item = saved;
        continue;
      }
    }
    if (candidate < best) {
      bestItems = items;
      best = candidate;
    }
    current = candidate;
  }
  items = std::move(bestItems);
}

// One push can cause a new overlap elsewhere, hence the repeated passes. After 40 of them overlaps
// may remain, and the caller counts them again.
void legalise(std::vector<PlacementItem>& items, const std::vector<std::vector<int>>& nets, const Board& board,
              CostEvaluator& evaluator) {
  for (int pass = 0; pass < 40; ++pass) {
    if (evaluator.evaluate(nets, board.c, items).overlaps == 0) return;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      // Charged per row before the row is walked, which also polls for cancellation within a pass.
      evaluator.count(items.size() - i);
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        PlacementItem& a = items[i];
        PlacementItem& b = items[j];
        if (a.layerId != b.layerId) continue;
        double ox = 0, oy = 0;
        pairOverlap(a, b, board.c, ox, oy);
        if (!(ox > 0 && oy > 0)) continue;
        // The later part gives way, and the earlier one only if the later is fixed. Two fixed
        // parts are left overlapping.
        if (!b.fixed) {
          // Pushes along the axis with the smaller overlap, and along y on a tie. With ox = 1 and
          // oy = 3, b moves 1.25 in x and leaves a gap of 0.25, unless the clamp to the board
          // takes it back.
          if (oy > ox) {
            b.x += b.x >= a.x ? ox + 0.25 : -(ox + 0.25);
          } else {
            b.y += b.y >= a.y ? oy + 0.25 : -(oy + 0.25);
          }
          clampToBoard(b, board.c, board.w, board.h);
        } else if (!a.fixed) {
          if (oy > ox) {
            a.x += ox + 0.25;
          } else {
            a.y += oy + 0.25;
          }
          clampToBoard(a, board.c, board.w, board.h);
        }
      }
    }
  }
}

// Uploaded as raw bytes, so the size and member order are part of the kernel's interface; the same
// holds for ClFloat2.
struct ClInt2 {
  std::int32_t x = 0, y = 0;
};
struct ClFloat2 {
  float x = 0, y = 0;
};

// 256 annealing replicas in one kernel launch. True when the kernel ran and
// its results were taken over into the items (fixed items keep theirs).
bool annealOnDevice(ComputeBackend& backend, std::vector<PlacementItem>& items,
                    const std::vector<std::vector<int>>& nets, const Board& board, int iterations) {
  {
    // Held only to read the flag. The launch further down holds the same mutex itself, and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(backend.mutex);
    if (!backend.ready) return false;
  }
  const std::size_t n = items.size();
  // Each false return comes before the items are written, so the host annealer then starts from
  // the positions as read.
  if (n < 2 || n > static_cast<std::size_t>(kMaxGpuPlacementItems)) return false;

  std::vector<ClFloat4> dims(n);
  std::vector<ClInt2> meta(n);
  std::vector<ClFloat2> coords(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PlacementItem& it = items[i];
    // The remainder by 360 turns the extents exactly as the rotation does and
    // stays exact in single precision.
    dims[i] = {static_cast<float>(it.width), static_cast<float>(it.height), static_cast<float>(it.rotation % 360),
               it.layer == "F.Cu" ? 0.0f : 1.0f};
    meta[i] = {it.fixed ? 1 : 0, it.decouplesIndex};
    coords[i] = {static_cast<float>(it.x), static_cast<float>(it.y)};
  }
  // Nets are flattened: net k owns members from offsets[k] up to offsets[k + 1]. Nets {0, 2} and
  // {1, 2, 3} give offsets 0, 2, 5.
  std::vector<std::int32_t> offsets{0};
  std::vector<std::int32_t> members;
  for (const std::vector<int>& net : nets) {
    members.insert(members.end(), net.begin(), net.end());
    offsets.push_back(static_cast<std::int32_t>(members.size()));
  }
  // OpenCL refuses a buffer of size zero. The filler entry is outside each net's range, as the net
  // count passed below is then 0.
  if (members.empty()) members.push_back(0);

  const std::size_t replicas = static_cast<std::size_t>(kGpuPlacementReplicas);
  std::vector<ClFloat4> states(replicas * n);
  std::vector<ClFloat2> costs(replicas);
  {
    // Scoped so that the launch ends before the results are examined.
    OpenClLaunch launch(backend, &ComputeBackend::placementKernel);
    const int dimsBuffer = launch.input(dims.data(), dims.size() * sizeof(ClFloat4));
    const int metaBuffer = launch.input(meta.data(), meta.size() * sizeof(ClInt2));
    const int coordsBuffer = launch.input(coords.data(), coords.size() * sizeof(ClFloat2));
    const int offsetsBuffer = launch.input(offsets.data(), offsets.size() * sizeof(std::int32_t));
    const int membersBuffer = launch.input(members.data(), members.size() * sizeof(std::int32_t));
    const int statesBuffer = launch.output(states.size() * sizeof(ClFloat4));
    const int costsBuffer = launch.output(costs.size() * sizeof(ClFloat2));
    // The casts fix the byte size of each argument, so index and type have to change together with
    // the kernel's parameter list.
    launch.setArg(0, static_cast<std::int32_t>(kGpuPlacementReplicas));
    launch.setArg(1, static_cast<std::int32_t>(n));
    launch.setArg(2, static_cast<std::int32_t>(nets.size()));
    launch.setArg(3, static_cast<std::int32_t>(iterations));
    launch.setArg(4, static_cast<float>(board.w));
    launch.setArg(5, static_cast<float>(board.h));
    launch.setArg(6, static_cast<float>(board.c));
    launch.setBufferArg(7, dimsBuffer);
    launch.setBufferArg(8, metaBuffer);
    launch.setBufferArg(9, coordsBuffer);
    launch.setBufferArg(10, offsetsBuffer);
    launch.setBufferArg(11, membersBuffer);
    launch.setBufferArg(12, statesBuffer);
    launch.setBufferArg(13, costsBuffer);
    launch.run(replicas);
    launch.read(statesBuffer, states.data(), states.size() * sizeof(ClFloat4));
    launch.read(costsBuffer, costs.data(), costs.size() * sizeof(ClFloat2));
    // Checked once for all the steps above; states and costs are not looked at before it.
    if (!launch.ok()) return false;
  }

  // The lowest cost wins, the lower replica on ties; a replica whose figures
  // are not numbers never wins.
  std::size_t best = replicas;
  for (std::size_t r = 0; r < replicas; ++r) {
    if (std::isnan(costs[r].x)) continue;
    if (best == replicas || costs[r].x < costs[best].x) best = r;
  }
  if (best == replicas) return false;
  // The whole winning replica is checked before an item is changed, so an unusable figure cannot
  // leave a half-updated placement. The bound on the angle also rejects NaN.
  for (std::size_t i = 0; i < n; ++i) {
    const ClFloat4& s = states[best * n + i];
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !(std::fabs(s.z) < 1e9f)) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    PlacementItem& it = items[i];
    // Keeps a fixed part's position in double precision; through float, 10.1 would come back
    // slightly changed.
    if (it.fixed) continue;
    const ClFloat4& s = states[best * n + i];
    it.x = static_cast<double>(s.x);
    it.y = static_cast<double>(s.y);
    it.rotation = static_cast<std::int32_t>(std::llround(static_cast<double>(s.z)) % 360);
  }
  return true;
}

double roundTo2(double v) { return std::round(v * 100.0) / 100.0; }

std::string wholeNumberText(double v) {
  const double r = std::round(v);
  // Converting a larger double to long long could be undefined, so such values are printed by
  // snprintf, as are NaN and infinities. The 400 characters hold the 309 digits of the largest
  // double.
  if (std::fabs(r) < 9.0e18) return std::to_string(static_cast<long long>(r));
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", r);
  return text;
}

}  // namespace

PlacementCost placementCost(const std::vector<std::vector<int>>& nets, double clearance,
                            const std::vector<PlacementItem>& items) {
  // A fresh evaluator has no work limit, so this cost is always computed in full unless the call
  // is cancelled.
  CostEvaluator evaluator;
  return evaluator.evaluate(nets, clearance, items);
}

PlacementCost placementCostReference(const std::vector<std::vector<int>>& nets, double clearance,
                                     const std::vector<PlacementItem>& items) {
  double area = 0;
  int overlaps = 0;
  CostEvaluator().plainOverlaps(clearance, items, area, overlaps);
  return combine(netsHpwl(nets, items), area, overlaps, decouplingPenalty(clearance, items));
}

json runPcbPlacement(const AcceleratorState& state, const json& args, bool& ok, std::string& message) {
  return runPcbPlacementOn(computeBackend(), state, args, ok, message);
}

json runPcbPlacementOn(ComputeBackend& backend, const AcceleratorState& state, const json& args, bool& ok,
                       std::string& message, std::uint64_t workLimit) {
  const json* components = findMember(args, "components");
  if (components == nullptr || !components->is_array() || components->empty()) {
    return failWith(kNoComponentsError, ok, message);
  }
  // Entries that are not objects are skipped later on, so only the objects count towards the
  // limit.
  const auto objects =
      std::count_if(components->begin(), components->end(), [](const json& c) { return c.is_object(); });
  if (objects == 0) return failWith(kNoObjectsError, ok, message);
  if (objects > kMaxPlacementItems) return failWith(kTooLargeError, ok, message);

  Board board;
  const json* boardArgument = findMember(args, "board");
  const bool boardGiven = boardArgument != nullptr && boardArgument->is_object();
  if (const json* b = boardArgument; boardGiven) {
    // Values below the minimum are raised, so a width of 5 becomes 10. A board object without a
    // given member takes that member's default.
    board.w = std::max(10.0, numberAlias(*b, "width_mm", "width").value_or(60.0));
    board.h = std::max(10.0, numberAlias(*b, "height_mm", "height").value_or(40.0));
    board.c = std::max(0.1, numberAlias(*b, "clearance_mm", "clearance").value_or(0.5));
  }

  const std::size_t total = components->size();
  // Finds the smallest cols whose square holds all the entries, 3 for 9 and 4 for 10. The two
  // loops correct a rounded square root in either direction.
  std::size_t cols = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(total))));
  while (cols * cols < total) ++cols;
  while (cols > 1 && (cols - 1) * (cols - 1) >= total) --cols;
  cols = std::max<std::size_t>(1, cols);

  std::vector<PlacementItem> items;
  std::unordered_map<std::string, int> byRef;
  std::vector<std::string> layers;
  std::size_t unsized = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const json& comp = (*components)[i];
    if (!comp.is_object()) continue;
    PlacementItem it;
    if (auto v = getString(comp, "reference")) {
      it.ref = *v;
    } else {
      it.ref = stringOr(comp, "ref", "U" + std::to_string(i + 1));
    }
    // A part that gives only one of its sides is counted as well.
    if (!numberAlias(comp, "width_mm", "width") || !numberAlias(comp, "height_mm", "height")) ++unsized;
    it.width = std::max(0.5, numberAlias(comp, "width_mm", "width").value_or(3.0));
    it.height = std::max(0.5, numberAlias(comp, "height_mm", "height").value_or(3.0));
    it.fixed = boolOr(comp, "fixed", false);
    it.layer = stringOr(comp, "layer", "F.Cu");
    it.rotation = intOr(comp, "rotation_deg", intOr(comp, "rotation", 0));
    it.decouples = stringOr(comp, "decouples", "");
    // Start position for parts without coordinates, on an even grid off the edges: four parts on
    // 60 x 40 give two columns, at x = 20 and 40. Rows can share the divisor because there are
    // never more of them than columns.
    const double slotX = static_cast<double>(i % cols + 1) * board.w / static_cast<double>(cols + 1);
    const double slotY = static_cast<double>(i / cols + 1) * board.h / static_cast<double>(cols + 1);
    // Each axis falls back on its own. Given coordinates are not clamped here, so a fixed part
    // stays where the caller put it, even off the board.
    it.x = numberAlias(comp, "x_mm", "x").value_or(slotX);
    it.y = numberAlias(comp, "y_mm", "y").value_or(slotY);
    auto layer = std::find(layers.begin(), layers.end(), it.layer);
    // For a layer not yet seen, find returns the end, whose distance is the index that push_back
    // is about to fill. The id must therefore be taken before the push, which may also invalidate
    // the iterator.
    it.layerId = static_cast<int>(layer - layers.begin());
    if (layer == layers.end()) layers.push_back(it.layer);
    // Taken before the push, so the size is the item's own index. With duplicate references all
    // the parts are placed, but nets and decoupling links reach only the last one.
    byRef[it.ref] = static_cast<int>(items.size());
    items.push_back(std::move(it));
  }
  // A separate pass, since a part may name one that comes later in the array. An unknown name or
  // the part's own leaves the index at -1.
  for (std::size_t i = 0; i < items.size(); ++i) {
    PlacementItem& it = items[i];
    if (it.decouples.empty()) continue;
    auto target = byRef.find(it.decouples);
    if (target != byRef.end() && static_cast<std::size_t>(target->second) != i) {
      it.decouplesIndex = target->second;
    }
  }

  // A net's members are "R1.2" texts ("pins" or "connections") or, as a
  // project inspection gives them, "nodes" objects naming a reference.
  std::vector<std::vector<int>> nets;
  std::size_t netsUnread = 0;        // no member list of a known shape
  std::size_t membersUnmatched = 0;  // naming no given component
  if (const json* list = findMember(args, "nets"); list != nullptr && list->is_array()) {
    std::size_t resolved = 0;
    for (const json& net : *list) {
      if (!net.is_object()) continue;
      const json* members = findMember(net, "pins");
      if (members == nullptr || !members->is_array()) members = findMember(net, "connections");
      if (members == nullptr || !members->is_array()) members = findMember(net, "nodes");
      if (members == nullptr || !members->is_array()) {
        ++netsUnread;
        continue;
      }
      std::vector<int> indices;
      for (const json& member : *members) {
        std::string reference;
        if (member.is_string()) {
          const std::string& text = member.get_ref<const std::string&>();
          // "R1.2" gives "R1"; a text without a dot is taken whole, because substr accepts npos as
          // its length.
          reference = text.substr(0, text.find('.'));
        } else if (member.is_object()) {
          reference = stringOr(member, "reference", stringOr(member, "ref", ""));
        }
        auto found = byRef.find(reference);
        if (found == byRef.end()) {
          ++membersUnmatched;
          continue;
        }
        indices.push_back(found->second);
        // Counts matched members over all nets together, including those of nets dropped below for
        // having too few.
        if (++resolved > static_cast<std::size_t>(kMaxPlacementNetPins)) {
          return failWith(kTooLargeError, ok, message);
        }
      }
      // A net with fewer than two matched members has no length to shorten. Dropping it also
      // guarantees the non-empty nets that netsHpwl needs.
      if (indices.size() >= 2) nets.push_back(std::move(indices));
    }
  }

  const int iterations = std::clamp(state.options.placementIterations, 500, 15000);
  CostEvaluator evaluator;
  std::uint64_t pins = 0;
  for (const std::vector<int>& net : nets) pins += net.size();
  const std::uint64_t n = items.size();
  // Far above what a board whose parts fit needs; parts that all overlap
  // (each evaluation then tests every pair) reach it within seconds.
  if (workLimit == 0) {
    // With 5000 iterations, 100 parts and 300 pins this is 268435456 + 33280000 + 410000 =
    // 302125456. The last term covers the legalisation: 40 passes and up to 41 evaluations, each
    // of about n * n / 2 pairs.
    workLimit = (std::uint64_t{1} << 28) + 16 * static_cast<std::uint64_t>(iterations) * (n + pins + 16) + 41 * n * n;
  }
  evaluator.setWorkLimit(workLimit);
  bool gpuRan = false;
  PlacementCost final;
  // Only the work limit becomes an answer here; any other exception passes on to the caller.
  try {
    if (state.status.opencl_ready) gpuRan = annealOnDevice(backend, items, nets, board, iterations);
    if (!gpuRan) annealOnHost(items, nets, board, iterations, evaluator);
    legalise(items, nets, board, evaluator);
    // Needed because the last legalisation pass moves parts after its own evaluation.
    final = evaluator.evaluate(nets, board.c, items);
  } catch (const PlacementWorkExceeded& e) {
    return failWith(std::string(kToolName) + ": work limit reached (" + std::to_string(e.limit) +
                        " pair tests and pin visits) before the parts were placed",
                    ok, message);
  }

  json placements = json::array();
  for (const PlacementItem& it : items) {
    // Rounded only for the answer; the length and overlap figures come from the unrounded
    // positions.
    placements.push_back({{"reference", it.ref},
                          {"x_mm", roundTo2(it.x)},
                          {"y_mm", roundTo2(it.y)},
                          {"rotation_deg", it.rotation},
                          {"layer", it.layer}});
  }
  const std::string summary = "Placed " + std::to_string(items.size()) + " footprints \u2022 HPWL " +
                              wholeNumberText(final.hpwl) + " mm \u2022 " + std::to_string(final.overlaps) +
                              " overlaps";
  // Remaining overlaps make the call not ok, yet the placements are still returned, unlike the
  // answers of failWith.
  json result = {{"ok", final.overlaps == 0},
                 {"placements", std::move(placements)},
                 {"hpwl_mm", roundTo2(final.hpwl)},
                 {"courtyard_overlaps", final.overlaps},
                 {"summary", summary}};
  // What the placement assumed or left out, so that an answer built on
  // defaults is not read as one built on the caller's board.
  json warnings = json::array();
  if (!boardGiven) {
    warnings.push_back("no board given: placed on a " + wholeNumberText(board.w) + " x " + wholeNumberText(board.h) +
                       " mm board from (0, 0)");
  }
  if (unsized > 0) {
    warnings.push_back(std::to_string(unsized) + " of " + std::to_string(items.size()) +
                       " components give no width and height: each taken as 3 x 3 mm");
  }
  if (netsUnread > 0) {
    warnings.push_back(std::to_string(netsUnread) +
                       " nets left out: they give no \"pins\", \"connections\" or \"nodes\" list");
  }
  if (membersUnmatched > 0) {
    warnings.push_back(std::to_string(membersUnmatched) + " net members left out: they name no given component");
  }
  if (!warnings.empty()) result["warnings"] = std::move(warnings);
  if (gpuRan) {
    const std::string prefix = kernelReportPrefix(state.status);
    result[prefix + "kernel_executed"] = true;
    result[prefix + "sa_replicas"] = kGpuPlacementReplicas;
    // Iterations times replicas: 15000 iterations report 3840000.
    result[prefix + "sa_evaluations"] =
        static_cast<std::int64_t>(iterations) * static_cast<std::int64_t>(kGpuPlacementReplicas);
  }
  state.annotateToolResult(result, kToolName);
  ok = final.overlaps == 0;
  message = summary;
  return result;
}

}  // namespace tesvo
