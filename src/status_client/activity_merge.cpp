/*
 * Combines the local activity snapshot with the activity reported by a remote status into one
 * snapshot. It starts from a copy of the local data, adds remote calls not seen locally, and then
 * lets remote component rows with higher totals replace the local figures. Calls go first because
 * they raise the row totals that the remote rows are compared with. The overall totals come last,
 * since they are derived from the finished rows and the sorted function list.
 */
#include "status_client/activity_merge.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tesvo {

namespace {

// A remote call this close to a local call of the same tool and component is
// the same call seen twice.
constexpr std::uint64_t kSameCallSeconds = 4;

std::uint64_t secondsApart(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction cannot overflow and gives the exact distance.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Finds or creates the row. An existing row is returned untouched, even when its name field is
// empty, which is why callers check the name again.
ComponentStats& componentRow(BridgeStatsSnapshot& snapshot, const std::string& name) {
  auto [it, inserted] = snapshot.components.try_emplace(name);
  if (inserted) it->second.name = name;
  return it->second;
}

// The limit is exclusive: calls at 100 and 103 are the same call, calls at 100 and 104 are two.
// Only the local list is searched, so remote calls close to one another are all kept.
bool isKnownLocally(const BridgeStatsSnapshot& local, const RecentCall& remote) {
  return std::any_of(local.recentCalls.begin(), local.recentCalls.end(), [&remote](const RecentCall& call) {
    return call.tool_name == remote.tool_name && call.component == remote.component &&
           secondsApart(call.timestamp_epoch, remote.timestamp_epoch) < kSameCallSeconds;
  });
}

// A function entry counted from remote calls of one function, in list order.
FunctionStat functionFromCalls(const std::string& key, const std::vector<RecentCall>& calls, double& durationSum) {
  FunctionStat stat;
  stat.function_name = key;
  // Needs a non-empty list. The first call decides the tool and component for the whole group.
  stat.tool_name = calls.front().tool_name;
  stat.component = calls.front().component;
  durationSum = 0.0;
  for (const RecentCall& call : calls) {
    ++stat.total_calls;
    if (call.success) {
      ++stat.success_calls;
    } else {
      ++stat.failed_calls;
    }
    stat.max_duration_ms = std::max(stat.max_duration_ms, call.duration_ms);
    durationSum += call.duration_ms;
    // On equal timestamps the call later in the list wins. An empty document or summary does not
    // erase one found earlier.
    if (call.timestamp_epoch >= stat.last_call_epoch) {
      stat.last_call_epoch = call.timestamp_epoch;
      stat.last_duration_ms = call.duration_ms;
      if (!call.target_document.empty()) stat.last_target_document = call.target_document;
      if (!call.summary.empty()) stat.last_summary = call.summary;
    }
  }
  stat.avg_duration_ms = durationSum / static_cast<double>(stat.total_calls);
  return stat;
}

void addFunctionToRow(ComponentStats& row, const FunctionStat& stat, double durationSum) {
  // Taken before the counts grow, because the old average must be weighted by the old total: 3
  // calls averaging 10 ms plus 2 calls lasting 50 ms together give (30 + 50) / 5 = 16 ms.
  const double oldTotal = static_cast<double>(row.total_calls);
  row.total_calls += stat.total_calls;
  row.success_calls += stat.success_calls;
  row.failed_calls += stat.failed_calls;
  row.avg_call_duration_ms = (oldTotal * row.avg_call_duration_ms + durationSum) / static_cast<double>(row.total_calls);
  if (stat.last_call_epoch >= row.last_call_epoch) {
    row.last_call_epoch = stat.last_call_epoch;
    row.last_call_duration_ms = stat.last_duration_ms;
    row.last_tool_called = stat.function_name;
    // A document already on the row is kept, whereas the summary below is replaced by a newer one.
    if (!stat.last_target_document.empty() && row.active_document.empty()) {
      row.active_document = stat.last_target_document;
    }
    if (!stat.last_summary.empty()) row.last_validation_summary = stat.last_summary;
  }
}

// Takes over a remote component row that has seen more calls than ours.
void mergeRemoteRow(BridgeStatsSnapshot& out, std::map<std::string, FunctionStat>& functions,
                    const ComponentStats& remote) {
  ComponentStats& row = componentRow(out, remote.name);
  if (row.name.empty()) row.name = remote.name;
  if (row.active_document.empty() && !remote.active_document.empty()) row.active_document = remote.active_document;
  // The name and document above are filled in even when the remote row has fewer calls. Past this
  // point totals are replaced, not added: 5 of ours and 8 remote give 8, not 13.
  if (row.total_calls >= remote.total_calls) return;

  row.total_calls = remote.total_calls;
  row.success_calls = std::max(row.success_calls, remote.success_calls);
  row.failed_calls = std::max(row.failed_calls, remote.failed_calls);
  // A remote average of zero or less leaves ours in place.
  if (remote.avg_call_duration_ms > 0) row.avg_call_duration_ms = remote.avg_call_duration_ms;
  if (remote.last_call_epoch >= row.last_call_epoch) {
    row.last_call_epoch = remote.last_call_epoch;
    row.last_call_duration_ms = remote.last_call_duration_ms;
    if (!remote.last_tool_called.empty()) row.last_tool_called = remote.last_tool_called;
    if (!remote.last_validation_summary.empty()) row.last_validation_summary = remote.last_validation_summary;
  }
  // A last tool without a function entry gets one built from the component row, so it carries the
  // call counts of the whole component. Existing entries are left alone.
  if (!remote.last_tool_called.empty() && functions.find(remote.last_tool_called) == functions.end()) {
    FunctionStat stat;
    stat.function_name = remote.last_tool_called;
    stat.tool_name = remote.last_tool_called;
    stat.component = remote.name;
    stat.total_calls = remote.total_calls;
    stat.success_calls = remote.success_calls;
    stat.failed_calls = remote.failed_calls;
    stat.avg_duration_ms = remote.avg_call_duration_ms;
    stat.last_call_epoch = remote.last_call_epoch;
    stat.last_duration_ms = std::max(remote.last_call_duration_ms, 0);
    // The row's last duration is the only single-call duration used here, so it also serves as the
    // maximum.
    stat.max_duration_ms = stat.last_duration_ms;
    stat.last_target_document = remote.active_document;
    stat.last_summary = remote.last_validation_summary;
    functions.emplace(stat.function_name, std::move(stat));
  }
}

// Rebuilds the overall figures from the component rows. The average weights each row by its calls,
// and the last call starts from the local one and moves only to a strictly newer row. Needs
// functionStats already sorted, because its first entry becomes the top function.
void recomputeTotals(BridgeStatsSnapshot& out, const BridgeStatsSnapshot& local) {
  out.totalCalls = 0;
  out.successCalls = 0;
  out.failedCalls = 0;
  double weightedDurations = 0.0;
  out.lastCallEpoch = local.lastCallEpoch;
  out.lastDurationMs = local.lastDurationMs;
  out.lastToolCalled = local.lastToolCalled;
  out.busiestComponent.clear();
  std::uint64_t busiestCalls = 0;
  for (const auto& [name, row] : out.components) {  // ascending name order
    out.totalCalls += row.total_calls;
    out.successCalls += row.success_calls;
    out.failedCalls += row.failed_calls;
    weightedDurations += static_cast<double>(row.total_calls) * row.avg_call_duration_ms;
    if (row.last_call_epoch > out.lastCallEpoch) {
      out.lastCallEpoch = row.last_call_epoch;
      out.lastDurationMs = row.last_call_duration_ms;
      out.lastToolCalled = row.last_tool_called;
    }
    // Strictly greater, so on a tie the first name in order stays busiest, and with no calls at
    // all the field stays empty.
    if (row.total_calls > busiestCalls) {
      busiestCalls = row.total_calls;
      out.busiestComponent = row.name;
    }
  }
  out.avgDurationMs = out.totalCalls == 0 ? 0.0 : weightedDurations / static_cast<double>(out.totalCalls);
  if (out.functionStats.empty()) {
    out.topFunction.clear();
    out.topFunctionCalls = 0;
  } else {
    out.topFunction = out.functionStats.front().function_name;
    out.topFunctionCalls = out.functionStats.front().total_calls;
  }
}

}  // namespace

BridgeStatsSnapshot mergeBridgeActivity(const BridgeStatsSnapshot& local, const QuotaStatus& status,
                                        std::int64_t sinceEpoch) {
  BridgeStatsSnapshot out = local;
  for (const char* name : {"easyeda", "kicad", "freecad", "accelerators"}) componentRow(out, name);

  const EdaActivity& remote = status.eda;
  // The four rows above exist even on this early return, while the totals and lists stay exactly
  // as in the local snapshot.
  if (!status.ok || (remote.tools.empty() && remote.recent_calls.empty())) return out;

  // Remote recent calls: new ones join the list; those of functions we do not
  // know yet also become function entries and count towards their component.
  std::map<std::string, FunctionStat> functions;
  for (const FunctionStat& stat : out.functionStats) functions[stat.function_name] = stat;
  std::map<std::string, std::vector<RecentCall>> newCalls;
  for (const RecentCall& call : remote.recent_calls) {
    // A call stamped exactly at sinceEpoch is left out too.
    if (call.timestamp_epoch <= sinceEpoch) continue;
    if (isKnownLocally(local, call)) continue;
    out.recentCalls.push_back(call);
    newCalls[call.function_name.empty() ? call.tool_name : call.function_name].push_back(call);
  }
  for (const auto& [key, calls] : newCalls) {
    // Calls of a function already known locally only join the recent list; neither its counts nor
    // those of its component change.
    if (functions.find(key) != functions.end()) continue;
    double durationSum = 0.0;
    FunctionStat stat = functionFromCalls(key, calls, durationSum);
    ComponentStats& row = componentRow(out, stat.component);
    if (row.name.empty()) row.name = stat.component;
    addFunctionToRow(row, stat, durationSum);
    functions.emplace(key, std::move(stat));
  }

  // Remote component rows, until the user starts a fresh activity window.
  if (sinceEpoch == 0) {
    for (const ComponentStats& row : remote.tools) {
      // Rows without a name or without a recorded last call are skipped.
      if (!row.name.empty() && row.last_call_epoch > 0) mergeRemoteRow(out, functions, row);
    }
  }

  out.functionStats.clear();
  out.functionStats.reserve(functions.size());
  for (auto& [key, stat] : functions) {
    // Starts from the local maximum, so it can only rise.
    out.maxDurationMs = std::max(out.maxDurationMs, stat.max_duration_ms);
    out.functionStats.push_back(std::move(stat));
  }
  std::sort(out.functionStats.begin(), out.functionStats.end(), functionDisplayOrder);

  // Newest first. The stable sort keeps local calls ahead of remote ones with the same timestamp,
  // because the remote ones were appended.
  std::stable_sort(out.recentCalls.begin(), out.recentCalls.end(),
                   [](const RecentCall& a, const RecentCall& b) { return a.timestamp_epoch > b.timestamp_epoch; });
  // Must follow the sort, so that the oldest calls are the ones dropped.
  if (out.recentCalls.size() > kMaxRecentCalls) out.recentCalls.resize(kMaxRecentCalls);

  recomputeTotals(out, local);
  return out;
}

}  // namespace tesvo
