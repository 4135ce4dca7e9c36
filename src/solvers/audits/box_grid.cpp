/*
 * Finds the boxes near a query box through a uniform grid and charges the tests that follow to a
 * per-thread budget. Building the grid picks a cell size, counts the entries of the cells and then
 * fills them; a query collects from the cells, sorts, and merges in the boxes too large for cells.
 * AuditCandidates puts either this grid or the full index list behind one call. The grid refers to
 * the caller's vector, which must outlive it unchanged, and queries write its stamps, so two
 * threads must not query one grid at once.
 */
#include "solvers/audits/box_grid.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/call_control.h"

namespace tesvo {

namespace {
using audit_box_detail::overlaps;
using audit_box_detail::validBox;
constexpr long kMaxCellsPerAxis = 1024;
// A box covering more cells than this is kept in the list every query scans.
constexpr long kMaxCellsPerBox = 16;

thread_local std::uint64_t tWorkLimit = 0;  // 0: no budget installed
// Steps counted since the innermost scope was opened.
thread_local std::uint64_t tWorkUsed = 0;
}  // namespace

AuditWorkExceeded::AuditWorkExceeded(std::uint64_t limit)
    : std::runtime_error("audit work limit reached (" + std::to_string(limit) + " candidate tests)"), limit_(limit) {}

// Grows with the input from a floor of 2^30: 1000 items add 4,096,000 steps, which makes
// 1,077,837,824.
std::uint64_t auditWorkLimit(std::size_t items) {
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 30;
  constexpr std::uint64_t kPerItem = 4096;
  return kFloor + kPerItem * static_cast<std::uint64_t>(items);
}

void countAuditWork(std::uint64_t steps) {
  if (tWorkLimit == 0) return;
  tWorkUsed += steps;
  // Reaching the limit exactly still passes; one step more throws.
  if (tWorkUsed > tWorkLimit) throw AuditWorkExceeded(tWorkLimit);
}

// The initializers save the outer budget before the body overwrites it, so scopes nest, and steps
// taken inside are not added to the outer count.
AuditWorkScope::AuditWorkScope(std::uint64_t limit) noexcept : previousLimit_(tWorkLimit), previousUsed_(tWorkUsed) {
  tWorkLimit = limit;
  tWorkUsed = 0;
}

AuditWorkScope::~AuditWorkScope() {
  tWorkLimit = previousLimit_;
  tWorkUsed = previousUsed_;
}

AuditBox grownBox(const AuditBox& box, double margin) {
  // Rounding error grows with the coordinates, so the slack does too: a box from 0 to 100 on both
  // axes with margin 1.5 gets about 2e-7.
  const double slack = margin * 1e-9 + 1e-9 * (std::fabs(box.minX) + std::fabs(box.maxX) + std::fabs(box.minY) +
                                               std::fabs(box.maxY) + 1.0);
  const double grow = margin + slack;
  return AuditBox{box.minX - grow, box.minY - grow, box.maxX + grow, box.maxY + grow};
}

AuditBoxGrid::AuditBoxGrid(const std::vector<AuditBox>& boxes) : boxes_(boxes), stamp_(boxes.size(), 0) {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  std::vector<double> extents;
  extents.reserve(boxes.size());
  for (const AuditBox& b : boxes) {
    if (!validBox(b)) continue;
    if (extents.empty()) {
      minX = b.minX, minY = b.minY, maxX = b.maxX, maxY = b.maxY;
    } else {
      minX = std::min(minX, b.minX), minY = std::min(minY, b.minY);
      maxX = std::max(maxX, b.maxX), maxY = std::max(maxY, b.maxY);
    }
    extents.push_back(std::max(b.maxX - b.minX, b.maxY - b.minY));
  }
  originX_ = minX;
  originY_ = minY;
  const double span = std::max(maxX - minX, maxY - minY);
  const double perAxis =
      std::clamp(std::ceil(std::sqrt(static_cast<double>(extents.size()))), 1.0, static_cast<double>(kMaxCellsPerAxis));
  double median = 0;
  if (!extents.empty()) {
    auto mid = extents.begin() + static_cast<std::ptrdiff_t>(extents.size() / 2);
    std::nth_element(extents.begin(), mid, extents.end());
    median = *mid;
  }
  // Cells no smaller than a typical box, and no more of them than boxes.
  cell_ = std::max(span / perAxis, median);
  // Boxes that share one single point give a cell size of 0, and boxes very far apart can overflow
  // the span to infinity; both cases end up here.
  if (!std::isfinite(cell_) || cell_ <= 0 || !std::isfinite(span)) {
    cell_ = 1;  // everything in one cell: plain all-pairs
    nx_ = ny_ = 1;
  } else {
    nx_ = std::min(kMaxCellsPerAxis, static_cast<long>((maxX - minX) / cell_) + 1);
    ny_ = std::min(kMaxCellsPerAxis, static_cast<long>((maxY - minY) / cell_) + 1);
  }
  const std::size_t cellCount = static_cast<std::size_t>(nx_ * ny_);
  cellStart_.assign(cellCount + 1, 0);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    long x0, y0, x1, y1;
    if (!validBox(boxes[i]) || !cellRange(boxes[i], x0, y0, x1, y1)) continue;
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerBox) {
      large_.push_back(i);
      continue;
    }
    small_.push_back(i);
    // Counts go one slot to the right, so the running sum below turns them into start offsets:
    // counts 2, 0, 3 become 0, 2, 2, 5.
    for (long cy = y0; cy <= y1; ++cy)
      for (long cx = x0; cx <= x1; ++cx) ++cellStart_[static_cast<std::size_t>(cy * nx_ + cx) + 1];
  }
  for (std::size_t c = 0; c < cellCount; ++c) cellStart_[c + 1] += cellStart_[c];
  cellItems_.resize(cellStart_[cellCount]);
  // Write cursors, one per cell, copied so that cellStart_ keeps its offsets.
  std::vector<std::size_t> fill(cellStart_.begin(), cellStart_.end() - 1);
  for (std::size_t i : small_) {
    long x0, y0, x1, y1;
    cellRange(boxes[i], x0, y0, x1, y1);
    for (long cy = y0; cy <= y1; ++cy)
      for (long cx = x0; cx <= x1; ++cx) cellItems_[fill[static_cast<std::size_t>(cy * nx_ + cx)]++] = i;
  }
}

bool AuditBoxGrid::cellRange(const AuditBox& b, long& x0, long& y0, long& x1, long& y1) const {
  if (nx_ == 1 && ny_ == 1) {
    x0 = y0 = x1 = y1 = 0;
    return true;
  }
  auto clampCell = [](double v, long n) {
    // The comparisons run in double before the cast, since casting a value that does not fit a
    // long is undefined; NaN goes to cell 0.
    if (!(v > 0)) return 0L;
    if (v >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<long>(v);
  };
  const double fx0 = (b.minX - originX_) / cell_, fx1 = (b.maxX - originX_) / cell_;
  const double fy0 = (b.minY - originY_) / cell_, fy1 = (b.maxY - originY_) / cell_;
  if (fx1 < 0 || fy1 < 0 || fx0 > static_cast<double>(nx_) || fy0 > static_cast<double>(ny_)) {
    return false;
  }
  x0 = clampCell(fx0, nx_), x1 = clampCell(fx1, nx_);
  y0 = clampCell(fy0, ny_), y1 = clampCell(fy1, ny_);
  return true;
}

void AuditBoxGrid::query(const AuditBox& q, std::vector<std::size_t>& out) const {
  out.clear();
  long x0, y0, x1, y1;
  if (!validBox(q) || !cellRange(q, x0, y0, x1, y1)) return;
  visitCellBoxes(x0, y0, x1, y1, [&](std::size_t i) {
    if (overlaps(boxes_[i], q)) out.push_back(i);
    return false;
  });
  // A full scan yields small_ in its ascending order, while cells yield boxes row by row and need
  // the sort.
  if (!scansAll(x0, y0, x1, y1)) std::sort(out.begin(), out.end());
  if (large_.empty()) return;
  const std::size_t fromCells = out.size();
  for (std::size_t i : large_)
    if (overlaps(boxes_[i], q)) out.push_back(i);
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(fromCells), out.end());
}

AuditCandidates::AuditCandidates(AuditPairSearch search, const std::vector<AuditBox>& boxes)
    : search_(search), count_(boxes.size()) {
  if (search_ == AuditPairSearch::Indexed) grid_.emplace(boxes);
}

// The result refers to list_, which the next call overwrites in indexed mode, so finish the loop
// over it before asking again.
const std::vector<std::size_t>& AuditCandidates::near(const AuditBox& query) {
  if (search_ == AuditPairSearch::Indexed) {
    grid_->query(query, list_);
  } else if (list_.size() != count_) {
    list_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) list_[i] = i;
  }
  account(list_.size());
  return list_;
}

void AuditCandidates::account(std::size_t candidates) {
  // The caller tests every candidate: poll once per some thousands of them.
  sinceCheck_ += candidates + 1;
  if (sinceCheck_ >= 16384) {
    sinceCheck_ = 0;
    throwIfCallCancelled();
  }
  countAuditWork(candidates + 1);
}

}  // namespace tesvo
