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

  // Box indices the index holds (cell entries plus boxes kept apart).
  std::size_t entries() const noexcept { return cellItems_.size() + large_.size(); }

 private:
  bool cellRange(const AuditBox& box, long& x0, long& y0, long& x1, long& y1) const;

  const std::vector<AuditBox>& boxes_;
  double originX_ = 0;
  double originY_ = 0;
  double cell_ = 1;
  long nx_ = 1;
  long ny_ = 1;
  std::vector<std::size_t> cellStart_;  // nx * ny + 1 offsets into cellItems_
  std::vector<std::size_t> cellItems_;  // box indices, ascending within a cell
  std::vector<std::size_t> small_;      // boxes held in cells, ascending
  std::vector<std::size_t> large_;      // boxes every query scans, ascending
  mutable std::vector<std::size_t> stamp_;  // last query id per box (dedupe)
  mutable std::size_t queryId_ = 0;
};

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

 private:
  AuditPairSearch search_;
  std::size_t count_;
  std::optional<AuditBoxGrid> grid_;
  std::vector<std::size_t> list_;
  std::size_t sinceCheck_ = 0;
};

}  // namespace tesvo
