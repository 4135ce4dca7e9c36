#pragma once

// The tesvo server's status answer as this application sees it: Antigravity
// quotas and credits, Cursor usage, Claude Code accounts and the server's view
// of the EDA bridge activity. Plain values, copied as a whole.

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/stats/call_stats.h"

namespace tesvo {

struct AvailableCredits {
  bool present = false;
  std::int32_t credit_amount = 0;
  std::int32_t minimum_credit_amount_for_usage = 0;
};

struct QuotaBucket {
  std::string bucket_id;
  std::string display_name = "Capacity";
  std::string window;  // the bucket's time window ("weekly", "five_hour", ...)
  std::string description;
  double remaining_percent = 100.0;  // 0..100
  std::int64_t reset_time_remaining_seconds = 0;
  std::string reset_time_iso;
};

struct QuotaGroup {
  std::string display_name;
  std::string description;
  std::vector<QuotaBucket> buckets;
};

struct ModelQuota {
  std::string name;
  double remaining_percent = 100.0;  // 0..100
  std::int64_t reset_time_remaining_seconds = 0;
  std::string reset_time_iso;
};

struct AntigravityQuota {
  bool is_running = false;
  std::string plan_tier = "Unknown";
  AvailableCredits available_credits;
  std::int32_t available_prompt_credits = 0;
  std::int32_t available_flow_credits = 0;
  std::int32_t monthly_prompt_credits = 0;
  std::int32_t monthly_flow_credits = 0;
  std::vector<QuotaGroup> quota_groups;
  std::vector<ModelQuota> models;
  std::string error_message;
};

struct CursorUsage {
  bool is_authenticated = false;
  std::string plan_tier = "Unknown";
  std::string usage_mode = "spend";
  std::int32_t fast_requests_used = 0;
  std::int32_t fast_requests_limit = 0;
  double total_spend_usd = 0.0;
  double on_demand_spend = 0.0;
  std::string cycle_reset_iso;
  std::string error_message;
};

struct TokenUsageWindow {
  std::int64_t total_tokens = 0;
  double est_cost_usd = 0.0;
};

struct ClaudeAccountUsage {
  std::string name = "default";
  std::string tier = "unknown";
  TokenUsageWindow last_5h;
  TokenUsageWindow last_7d;
  TokenUsageWindow window;
  bool cycle_configured = false;
  double cycle_est_cost_usd = 0.0;
  double spend_limit_usd = 0.0;
  double est_pct_of_limit = 0.0;
};

struct ClaudeUsage {
  bool enabled = false;
  std::vector<ClaudeAccountUsage> accounts;
};

// The tesvo server's own view of the EDA bridge activity, in the shape of the
// bridge's call statistics.
struct EdaActivity {
  std::vector<ComponentStats> tools;
  std::vector<RecentCall> recent_calls;
};

struct QuotaStatus {
  // Set by the client itself: true after a fetch whose body was a JSON object,
  // otherwise false with the reason in error. Never read from the body.
  bool ok = false;
  std::string error;
  std::int64_t last_updated_epoch = 0;
  AntigravityQuota antigravity;
  CursorUsage cursor;
  ClaudeUsage claude;
  EdaActivity eda;
};

inline constexpr const char* kMalformedStatusMessage = "Malformed JSON response from tesvo /api/status";

// Parses a status body into status (reset first). Returns true when the body is
// one JSON object; otherwise false with message set and status at its defaults.
// Never throws: a member of the wrong JSON type reads as its default.
bool parseStatusJson(const std::string& body, QuotaStatus& status, std::string& message);

}  // namespace tesvo
