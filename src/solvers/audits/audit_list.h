#pragma once

// A list an audit reports: every entry is counted, at most kAuditListCap are
// kept, so a reply grows with the input at most linearly whatever the count
// of findings (overlaps, for example, can grow with the square of the parts).

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/json_util.h"

namespace tesvo {

inline constexpr std::size_t kAuditListCap = 10000;

class AuditList {
 public:
  void push_back(json entry) {
    if (items_.size() < kAuditListCap) items_.push_back(std::move(entry));
    ++total_;
  }
  // Counts an entry, built by make() only while the list keeps entries: a
  // long run of findings past the cap costs no more than its count.
  template <class Make>
  void add(Make&& make) {
    if (items_.size() < kAuditListCap) items_.push_back(make());
    ++total_;
  }
  bool empty() const noexcept { return total_ == 0; }
  std::int64_t total() const noexcept { return total_; }
  bool truncated() const noexcept { return static_cast<std::size_t>(total_) > items_.size(); }
  // Kept entries, in the order they came.
  const json& items() const noexcept { return items_; }
  json& items() noexcept { return items_; }

 private:
  json items_ = json::array();
  std::int64_t total_ = 0;
};

}  // namespace tesvo
