#pragma once

// The members that readers look up on a marked JSON object: how the tool
// reference learns each tool's argument names from the tools' own readers.
// An object is marked by a member named kMemberReadMarker, which its copies
// keep and the values inside it do not have. While a MemberReadLog lives on a
// thread, every findMember (and every typed reader built on it) on that
// thread whose object is marked adds the key to the log. Without a log the
// cost is one thread-local load per lookup.

#include <set>
#include <string>
#include <string_view>

namespace tesvo {

inline constexpr std::string_view kMemberReadMarker = "\x01member-read-log";

class MemberReadLog {
 public:
  MemberReadLog();  // becomes the thread's log; an earlier one resumes after
  ~MemberReadLog();
  MemberReadLog(const MemberReadLog&) = delete;
  MemberReadLog& operator=(const MemberReadLog&) = delete;

  // Keys looked up on marked objects, the marker itself left out.
  const std::set<std::string>& names() const { return names_; }
  void note(std::string_view key);

 private:
  std::set<std::string> names_;
  MemberReadLog* previous_;
};

}  // namespace tesvo
