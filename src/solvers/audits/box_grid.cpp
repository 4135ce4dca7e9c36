#include "solvers/audits/box_grid.h"

#include <algorithm>
#include <cmath>

namespace tesvo {

namespace {
bool validBox(const AuditBox& b) {
  return b.minX <= b.maxX && b.minY <= b.maxY && std::isfinite(b.minX) && std::isfinite(b.minY) &&
         std::isfinite(b.maxX) && std::isfinite(b.maxY);
}
constexpr long kMaxCellsPerAxis = 1024;
}  // namespace

AuditBox grownBox(const AuditBox& box, double margin) {
  const double slack = margin * 1e-9 + 1e-9 * (std::fabs(box.minX) + std::fabs(box.maxX) +
                                               std::fabs(box.minY) + std::fabs(box.maxY) + 1.0);
  const double grow = margin + slack;
  return AuditBox{box.minX - grow, box.minY - grow, box.maxX + grow, box.maxY + grow};
}

AuditBoxGrid::AuditBoxGrid(const std::vector<AuditBox>& boxes)
    : boxes_(boxes), stamp_(boxes.size(), 0) {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool any = false;
  for (const AuditBox& b : boxes) {
    if (!validBox(b)) continue;
    if (!any) {
      minX = b.minX, minY = b.minY, maxX = b.maxX, maxY = b.maxY;
      any = true;
    } else {
      minX = std::min(minX, b.minX), minY = std::min(minY, b.minY);
      maxX = std::max(maxX, b.maxX), maxY = std::max(maxY, b.maxY);
    }
  }
  originX_ = minX;
  originY_ = minY;
  const double span = std::max(maxX - minX, maxY - minY);
  const double perAxis =
      std::clamp(std::ceil(std::sqrt(static_cast<double>(boxes.size()))), 1.0,
                 static_cast<double>(kMaxCellsPerAxis));
  cell_ = span / perAxis;
  if (!std::isfinite(cell_) || cell_ <= 0) {
    cell_ = 1;  // everything in one cell: plain all-pairs
    nx_ = ny_ = 1;
  } else {
    nx_ = std::min(kMaxCellsPerAxis, static_cast<long>((maxX - minX) / cell_) + 1);
    ny_ = std::min(kMaxCellsPerAxis, static_cast<long>((maxY - minY) / cell_) + 1);
  }
  cells_.assign(static_cast<std::size_t>(nx_ * ny_), {});
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    long x0, y0, x1, y1;
    if (!validBox(boxes[i]) || !cellRange(boxes[i], x0, y0, x1, y1)) continue;
    for (long cy = y0; cy <= y1; ++cy)
      for (long cx = x0; cx <= x1; ++cx) cells_[static_cast<std::size_t>(cy * nx_ + cx)].push_back(i);
  }
}

bool AuditBoxGrid::cellRange(const AuditBox& b, long& x0, long& y0, long& x1, long& y1) const {
  if (nx_ == 1 && ny_ == 1) {
    x0 = y0 = x1 = y1 = 0;
    return true;
  }
  auto clampCell = [](double v, long n) {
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
  ++queryId_;
  for (long cy = y0; cy <= y1; ++cy) {
    for (long cx = x0; cx <= x1; ++cx) {
      for (std::size_t i : cells_[static_cast<std::size_t>(cy * nx_ + cx)]) {
        if (stamp_[i] == queryId_) continue;
        stamp_[i] = queryId_;
        const AuditBox& b = boxes_[i];
        if (b.maxX < q.minX || b.minX > q.maxX || b.maxY < q.minY || b.minY > q.maxY) continue;
        out.push_back(i);
      }
    }
  }
  std::sort(out.begin(), out.end());
}

AuditCandidates::AuditCandidates(AuditPairSearch search, const std::vector<AuditBox>& boxes)
    : search_(search), count_(boxes.size()) {
  if (search_ == AuditPairSearch::Indexed) grid_.emplace(boxes);
}

const std::vector<std::size_t>& AuditCandidates::near(const AuditBox& query) {
  if (search_ == AuditPairSearch::Indexed) {
    grid_->query(query, list_);
  } else if (list_.size() != count_) {
    list_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) list_[i] = i;
  }
  return list_;
}

}  // namespace tesvo
