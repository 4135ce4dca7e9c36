#pragma once

// Uniform grid over axis-aligned boxes, used by the audits to find the pairs
// of items that can lie within a distance of each other without comparing
// every pair. Queries return candidate indices sorted and without repeats, so
// callers can keep the order in which an all-pairs loop would test them.

#include <cstddef>
#include <optional>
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

 private:
  bool cellRange(const AuditBox& box, long& x0, long& y0, long& x1, long& y1) const;

  const std::vector<AuditBox>& boxes_;
  double originX_ = 0;
  double originY_ = 0;
  double cell_ = 1;
  long nx_ = 1;
  long ny_ = 1;
  std::vector<std::vector<std::size_t>> cells_;
  mutable std::vector<std::size_t> stamp_;  // last query id per box (dedupe)
  mutable std::size_t queryId_ = 0;
};

// How the audits' pair searches find their candidates. Both give identical
// reports; the all-pairs reference exists for tests and benchmarks.
enum class AuditPairSearch { Indexed, Reference };

// Candidate lists for one pair search: every index (reference) or the grid's
// answer (indexed), ascending either way, so that callers test and join
// pairs in the same order as a plain all-pairs loop.
class AuditCandidates {
 public:
  AuditCandidates(AuditPairSearch search, const std::vector<AuditBox>& boxes);
  const std::vector<std::size_t>& near(const AuditBox& query);

 private:
  AuditPairSearch search_;
  std::size_t count_;
  std::optional<AuditBoxGrid> grid_;
  std::vector<std::size_t> list_;
};

}  // namespace tesvo
