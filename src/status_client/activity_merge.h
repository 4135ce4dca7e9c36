#pragma once

// Combines the bridge's own call statistics with the EDA activity that the
// tesvo server reports, for the tray window's telemetry view.

#include <cstdint>

#include "bridge/stats/call_stats.h"
#include "status_client/quota_status.h"

namespace tesvo {

// Returns the local snapshot with the status's "eda" section merged in. Remote
// recent calls at or before sinceEpoch (Unix seconds; 0: no start) are
// ignored, and remote per-component totals are taken over only while
// sinceEpoch is 0. Pure: neither input changes.
BridgeStatsSnapshot mergeBridgeActivity(const BridgeStatsSnapshot& local, const QuotaStatus& status,
                                        std::int64_t sinceEpoch);

}  // namespace tesvo
