#pragma once

// Uniform grid over axis-aligned boxes, used by the audits to find the pairs
// of items that can lie within a distance of each other without comparing
// every pair. Queries return candidate indices sorted and without repeats, so
// callers can keep the order in which an all-pairs loop would test them.
//
// The cell is at least the median box extent, and a box that would cover more
// than a few cells is kept apart in a list every query scans, so the index
// holds O(n) entries and no query costs more than a scan of all boxes: the
// index is never worse than comparing every pair, whatever the boxes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tesvo {

struct AuditBox {
  double minX = 0;
  double minY = 0;
  double maxX = 0;
  double maxY = 0;
};

namespace audit_box_detail {
inline bool validBox(const AuditBox& b) {
  return b.minX <= b.maxX && b.minY <= b.maxY && std::isfinite(b.minX) && std::isfinite(b.minY) &&
         std::isfinite(b.maxX) && std::isfinite(b.maxY);
}
inline bool overlaps(const AuditBox& b, const AuditBox& q) {
  return !(b.maxX < q.minX || b.minX > q.maxX || b.maxY < q.minY || b.minY > q.maxY);
}
}  // namespace audit_box_detail

// The box grown by `margin` on every side, plus a little slack so that
// rounding in the callers' exact distance tests never drops a pair that the
// tests would accept.
AuditBox grownBox(const AuditBox& box, double margin);

class AuditBoxGrid {
 public:
  // Boxes with min > max on an axis are never returned.
  explicit AuditBoxGrid(const std::vector<AuditBox>& boxes);

  // Indices of the boxes that intersect `query` (closed intervals), ascending.
  void query(const AuditBox& query, std::vector<std::size_t>& out) const;

  // Whether `accept` holds for some box that intersects `query`, asking it
  // box by box (in no set order) and stopping at the first yes. `asked` gains
  // the number of boxes it was asked about.
  template <class Accept>
  bool any(const AuditBox& query, Accept&& accept, std::size_t& asked) const;

  // Box indices the index holds (cell entries plus boxes kept apart).
  std::size_t entries() const noexcept { return cellItems_.size() + large_.size(); }

 private:
  bool cellRange(const AuditBox& box, long& x0, long& y0, long& x1, long& y1) const;
  // Whether a query over these cells scans the boxes held in cells instead.
  bool scansAll(long x0, long y0, long x1, long y1) const {
    return static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1) >= small_.size();
  }
  // Calls `visit(i)` once for each box held in the cells x0..x1, y0..y1 (for
  // every box held in cells when scansAll), stopping at the first true, which
  // it returns. The boxes kept apart are the caller's.
  template <class Visit>
  bool visitCellBoxes(long x0, long y0, long x1, long y1, Visit&& visit) const;

  const std::vector<AuditBox>& boxes_;
  double originX_ = 0;
  double originY_ = 0;
  double cell_ = 1;
  long nx_ = 1;
  long ny_ = 1;
  std::vector<std::size_t> cellStart_;      // nx * ny + 1 offsets into cellItems_
  std::vector<std::size_t> cellItems_;      // box indices, ascending within a cell
  std::vector<std::size_t> small_;          // boxes held in cells, ascending
  std::vector<std::size_t> large_;          // boxes every query scans, ascending
  mutable std::vector<std::size_t> stamp_;  // last query id per box (dedupe)
  mutable std::size_t queryId_ = 0;
};

template <class Visit>
bool AuditBoxGrid::visitCellBoxes(long x0, long y0, long x1, long y1, Visit&& visit) const {
  if (scansAll(x0, y0, x1, y1)) {
    // A query over more cells than there are boxes: scanning them is cheaper.
    for (std::size_t i : small_)
      if (visit(i)) return true;
    return false;
  }
  ++queryId_;
  for (long cy = y0; cy <= y1; ++cy) {
    const std::size_t row = static_cast<std::size_t>(cy * nx_);
    for (std::size_t k = cellStart_[row + static_cast<std::size_t>(x0)],
                     end = cellStart_[row + static_cast<std::size_t>(x1) + 1];
         k < end; ++k) {
      const std::size_t i = cellItems_[k];
      if (stamp_[i] == queryId_) continue;
      stamp_[i] = queryId_;
      if (visit(i)) return true;
    }
  }
  return false;
}

template <class Accept>
bool AuditBoxGrid::any(const AuditBox& q, Accept&& accept, std::size_t& asked) const {
  using audit_box_detail::overlaps;
  long x0, y0, x1, y1;
  if (!audit_box_detail::validBox(q) || !cellRange(q, x0, y0, x1, y1)) return false;
  auto ask = [&](std::size_t i) {
    if (!overlaps(boxes_[i], q)) return false;
    ++asked;
    return static_cast<bool>(accept(i));
  };
  if (visitCellBoxes(x0, y0, x1, y1, ask)) return true;
  for (std::size_t i : large_)
    if (ask(i)) return true;
  return false;
}

// Thrown when an audit's candidate tests pass its work budget.
class AuditWorkExceeded : public std::runtime_error {
 public:
  explicit AuditWorkExceeded(std::uint64_t limit);
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t limit_;
};

// The candidate tests one audit call may make: a fixed floor plus a share per
// item of its input, far above what any reasonable board or sheet needs.
std::uint64_t auditWorkLimit(std::size_t items);

// Counts `steps` of plain loops against the thread's audit budget; throws
// AuditWorkExceeded past it.
void countAuditWork(std::uint64_t steps);

// Installs a work budget for the audit this thread runs (candidate lists of
// every AuditCandidates count against it); the previous one comes back at the
// end.
class AuditWorkScope {
 public:
  explicit AuditWorkScope(std::uint64_t limit) noexcept;
  ~AuditWorkScope();
  AuditWorkScope(const AuditWorkScope&) = delete;
  AuditWorkScope& operator=(const AuditWorkScope&) = delete;

 private:
  std::uint64_t previousLimit_, previousUsed_;
};

// How the audits' pair searches find their candidates. Both give identical
// reports; the all-pairs reference exists for tests and benchmarks.
enum class AuditPairSearch { Indexed, Reference };

// Candidate lists for one pair search: every index (reference) or the grid's
// answer (indexed), ascending either way, so that callers test and join
// pairs in the same order as a plain all-pairs loop. Each list counts against
// the thread's audit work budget, and lists poll the call's cancellation.
class AuditCandidates {
 public:
  AuditCandidates(AuditPairSearch search, const std::vector<AuditBox>& boxes);
  const std::vector<std::size_t>& near(const AuditBox& query);

  // Whether `accept` holds for some candidate of `query`, stopping at the
  // first that passes: a check that needs one touching item costs what it
  // asks, not every item near the spot. Only the candidates asked count
  // against the budget.
  template <class Accept>
  bool any(const AuditBox& query, Accept&& accept) {
    std::size_t asked = 0;
    bool found = false;
    if (search_ == AuditPairSearch::Indexed) {
      found = grid_->any(query, accept, asked);
    } else {
      for (std::size_t i = 0; i < count_ && !found; ++i) {
        ++asked;
        found = accept(i);
      }
    }
    account(asked);
    return found;
  }

 private:
  void account(std::size_t candidates);

  AuditPairSearch search_;
  std::size_t count_;
  std::optional<AuditBoxGrid> grid_;
  std::vector<std::size_t> list_;
  std::size_t sinceCheck_ = 0;
};

}  // namespace tesvo
