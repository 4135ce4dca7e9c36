#pragma once

// Disjoint sets over indices 0..n-1, with path compression. unite(a, b)
// makes a's root the root of both, so the order of joins decides the roots
// (the audits' net and island numbering rely on that).

#include <cstddef>
#include <vector>

namespace tesvo {

class AuditUnionFind {
 public:
  explicit AuditUnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t find(std::size_t n) {
    std::size_t root = n;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[n] != root) {
      const std::size_t next = parent_[n];
      parent_[n] = root;
      n = next;
    }
    return root;
  }
  void unite(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a), rb = find(b);
    if (ra != rb) parent_[rb] = ra;
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace tesvo
