/*
 * Turns the text of a status answer into a QuotaStatus, forgiving every fault below the top level.
 * parseStatusJson resets the result, parses the body and hands each section that is an object to
 * its own reader, which fills one part of the result. Those readers go through small typed helpers
 * that look a member up and put a fallback in place of a missing or wrongly typed value, so one
 * bad member costs only itself. List readers skip elements that are not objects and append the
 * rest, which is why they rely on the lists being empty at the start.
 */
#include "status_client/quota_status.h"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/json_util.h"

namespace tesvo {

namespace {

// Counts and amounts take any JSON number and the booleans (as 0 or 1); any
// other type reads as the default.
std::optional<double> numericValue(const json& obj, std::string_view key) {
  const json* m = findMember(obj, key);
  if (m == nullptr) return std::nullopt;
  // Booleans are settled before asNumber is asked, so true gives 1.0 and false 0.0 however that
  // helper treats them.
  if (m->is_boolean()) return m->get<bool>() ? 1.0 : 0.0;
  return asNumber(*m);
}

// The fallback serves only a missing or non-numeric member; an explicit 0 is kept as 0.
double readDouble(const json& obj, std::string_view key, double fallback) {
  return numericValue(obj, key).value_or(fallback);
}

// Integers are cut toward zero and held within the member's range.
template <typename Int>
Int readInteger(const json& obj, std::string_view key, Int fallback) {
  // The JSON type decides the path, because each stored form needs its own range check before the
  // cast. For a 32-bit Int, 5000000000 gives 2147483647, 3.9 gives 3 and -3.9 gives -3. A number
  // written as a string, such as "42", gives the fallback.
  const json* m = findMember(obj, key);
  if (m == nullptr) return fallback;
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  if (m->is_boolean()) return m->get<bool>() ? Int{1} : Int{0};
  // Must come before the is_number_integer test, which is also true for unsigned values; reading a
  // value above the int64_t maximum as signed would turn it negative.
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(hi) ? hi : static_cast<Int>(u);
  }
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (v < static_cast<std::int64_t>(lo)) return lo;
      if (v > static_cast<std::int64_t>(hi)) return hi;
    } else {
      // No upper test is needed here: the only unsigned Int in use is std::uint64_t, which holds
      // every non-negative std::int64_t.
      if (v < 0) return lo;
    }
    return static_cast<Int>(v);
  }
  if (m->is_number_float()) {
    // The range tests below must precede the cast, since converting a double that does not fit the
    // integer type is undefined behaviour.
    double d = std::trunc(m->get<double>());
    if (std::isnan(d)) return fallback;
    if (d <= static_cast<double>(lo)) return lo;
    // hi converted to double may round up to 2^63 or 2^64: compare with >=.
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<Int>(d);
  }
  return fallback;
}

bool readFlag(const json& obj, std::string_view key, bool fallback) { return boolOr(obj, key, fallback); }

std::string readText(const json& obj, std::string_view key, std::string_view fallback = {}) {
  return stringOr(obj, key, fallback);
}

// The member when it is an object (sections and sub-objects), else nullptr.
const json* objectMember(const json& obj, std::string_view key) {
  // The pointer refers into the parsed tree and is good only while that tree lives. An explicit
  // null counts as absent.
  const json* m = findMember(obj, key);
  return (m != nullptr && m->is_object()) ? m : nullptr;
}

const json* arrayMember(const json& obj, std::string_view key) {
  const json* m = findMember(obj, key);
  return (m != nullptr && m->is_array()) ? m : nullptr;
}

// "remaining_fraction" as a percent within 0..100 (NaN and anything above give 100).
double readPercent(const json& obj) {
  // A missing fraction counts as 1.0, so unknown quota shows as full. For example 0.25 gives 25,
  // 1.7 gives 100 and -0.1 gives 0.
  double p = 100.0 * readDouble(obj, "remaining_fraction", 1.0);
  // The negated form is what catches NaN, for which every comparison is false; written as p >=
  // 100.0 it would let NaN through.
  if (!(p < 100.0)) return 100.0;
  if (!(p > 0.0)) return 0.0;
  return p;
}

QuotaBucket readBucket(const json& b) {
  QuotaBucket bucket;
  bucket.bucket_id = readText(b, "bucket_id");
  bucket.display_name = readText(b, "display_name", "Capacity");
  bucket.window = readText(b, "window");
  bucket.description = readText(b, "description");
  bucket.remaining_percent = readPercent(b);
  bucket.reset_time_remaining_seconds = readInteger<std::int64_t>(b, "reset_time_remaining_seconds", 0);
  bucket.reset_time_iso = readText(b, "reset_time_iso");
  return bucket;
}

// Quota groups are read before models because the last step may build the models from them.
void readAntigravity(const json& ag, AntigravityQuota& out) {
  out.is_running = readFlag(ag, "is_running", false);
  out.plan_tier = readText(ag, "plan_tier", "Unknown");
  out.available_prompt_credits = readInteger<std::int32_t>(ag, "available_prompt_credits", 0);
  out.available_flow_credits = readInteger<std::int32_t>(ag, "available_flow_credits", 0);
  out.monthly_prompt_credits = readInteger<std::int32_t>(ag, "monthly_prompt_credits", 0);
  out.monthly_flow_credits = readInteger<std::int32_t>(ag, "monthly_flow_credits", 0);
  out.error_message = readText(ag, "error_message");

  // Only the first entry is used. If the list is missing or empty, or its first entry is not an
  // object, present stays false and both amounts stay 0.
  if (const json* credits = arrayMember(ag, "available_credits"); credits != nullptr && !credits->empty()) {
    const json& first = credits->front();
    if (first.is_object()) {
      out.available_credits.present = true;
      out.available_credits.credit_amount = readInteger<std::int32_t>(first, "credit_amount", 0);
      out.available_credits.minimum_credit_amount_for_usage =
          readInteger<std::int32_t>(first, "minimum_credit_amount_for_usage", 0);
    }
  }

  if (const json* groups = arrayMember(ag, "quota_groups")) {
    for (const json& g : *groups) {
      if (!g.is_object()) continue;
      QuotaGroup group;
      group.display_name = readText(g, "display_name");
      group.description = readText(g, "description");
      if (const json* buckets = arrayMember(g, "buckets")) {
        for (const json& b : *buckets) {
          if (b.is_object()) group.buckets.push_back(readBucket(b));
        }
      }
      // A group is dropped only when it has neither a name nor a usable bucket; a named group
      // without buckets is kept.
      if (!group.display_name.empty() || !group.buckets.empty()) out.quota_groups.push_back(std::move(group));
    }
  }

  if (const json* models = arrayMember(ag, "models")) {
    for (const json& m : *models) {
      if (!m.is_object()) continue;
      ModelQuota model;
      if (auto name = getString(m, "model_name")) {
        model.name = std::move(*name);
      } else {
        // Without a usable model_name the model_id is shown, and failing that the word "Model".
        model.name = readText(m, "model_id", "Model");
      }
      model.remaining_percent = readPercent(m);
      model.reset_time_remaining_seconds = readInteger<std::int64_t>(m, "reset_time_remaining_seconds", 0);
      model.reset_time_iso = readText(m, "reset_time_iso");
      out.models.push_back(std::move(model));
    }
  }

  // With no usable model entry, each bucket becomes one model row, so two groups with 2 and 1
  // buckets give three rows. This also happens when the models list is present but holds no
  // objects. The group's name stands in only where the bucket's own name is empty.
  if (out.models.empty()) {
    for (const QuotaGroup& group : out.quota_groups) {
      for (const QuotaBucket& bucket : group.buckets) {
        ModelQuota model;
        model.name = bucket.display_name.empty() ? group.display_name : bucket.display_name;
        model.remaining_percent = bucket.remaining_percent;
        model.reset_time_remaining_seconds = bucket.reset_time_remaining_seconds;
        model.reset_time_iso = bucket.reset_time_iso;
        out.models.push_back(std::move(model));
      }
    }
  }
}

// The fallbacks repeat the defaults in CursorUsage, so a missing member reads the same as a
// missing section; change both together.
void readCursor(const json& c, CursorUsage& out) {
  out.is_authenticated = readFlag(c, "is_authenticated", false);
  out.plan_tier = readText(c, "plan_tier", "Unknown");
  out.usage_mode = readText(c, "usage_mode", "spend");
  out.fast_requests_used = readInteger<std::int32_t>(c, "fast_requests_used", 0);
  out.fast_requests_limit = readInteger<std::int32_t>(c, "fast_requests_limit", 0);
  out.total_spend_usd = readDouble(c, "total_spend_usd", 0.0);
  out.on_demand_spend = readDouble(c, "on_demand_spend", 0.0);
  out.cycle_reset_iso = readText(c, "cycle_reset_iso");
  out.error_message = readText(c, "error_message");
}

// When the window is missing, out is left as it was, which for a newly made account means zeros.
void readTokenWindow(const json& account, std::string_view key, TokenUsageWindow& out) {
  if (const json* w = objectMember(account, key)) {
    out.total_tokens = readInteger<std::int64_t>(*w, "total_tokens", 0);
    out.est_cost_usd = readDouble(*w, "est_cost_usd", 0.0);
  }
}

void readClaude(const json& c, ClaudeUsage& out) {
  out.enabled = readFlag(c, "enabled", false);
  const json* accounts = arrayMember(c, "accounts");
  // The enabled flag is already stored, so an answer without an account list still reports it.
  if (accounts == nullptr) return;
  for (const json& a : *accounts) {
    if (!a.is_object()) continue;
    ClaudeAccountUsage account;
    account.name = readText(a, "name", "default");
    account.tier = readText(a, "tier", "unknown");
    readTokenWindow(a, "last_5h", account.last_5h);
    readTokenWindow(a, "last_7d", account.last_7d);
    readTokenWindow(a, "window", account.window);
    account.cycle_configured = readFlag(a, "cycle_configured", false);
    // Only the cost is taken from the cycle object, and independently of cycle_configured: neither
    // value is checked against the other.
    if (const json* cycle = objectMember(a, "cycle"))
      account.cycle_est_cost_usd = readDouble(*cycle, "est_cost_usd", 0.0);
    account.spend_limit_usd = readDouble(a, "spend_limit_usd", 0.0);
    account.est_pct_of_limit = readDouble(a, "est_pct_of_limit", 0.0);
    out.accounts.push_back(std::move(account));
  }
}

void readEda(const json& eda, EdaActivity& out) {
  if (const json* tools = arrayMember(eda, "tools")) {
    for (const json& t : *tools) {
      if (!t.is_object()) continue;
      ComponentStats row;
      row.name = readText(t, "name");
      // Rows without a name are dropped, as nothing would tell which component their counts belong
      // to.
      if (row.name.empty()) continue;
      row.total_calls = readInteger<std::uint64_t>(t, "total_calls", 0);
      row.success_calls = readInteger<std::uint64_t>(t, "success_calls", 0);
      row.failed_calls = readInteger<std::uint64_t>(t, "failed_calls", 0);
      // The fallback of -1 keeps a missing duration apart from a measured 0 ms.
      row.last_call_duration_ms = readInteger<std::int32_t>(t, "last_call_duration_ms", -1);
      row.avg_call_duration_ms = readDouble(t, "avg_call_duration_ms", 0.0);
      row.last_call_epoch = readInteger<std::int64_t>(t, "last_call_epoch", 0);
      row.last_tool_called = readText(t, "last_tool_called");
      row.active_document = readText(t, "active_document");
      row.last_validation_summary = readText(t, "last_validation_summary");
      out.tools.push_back(std::move(row));
    }
  }
  if (const json* calls = arrayMember(eda, "recent_calls")) {
    for (const json& c : *calls) {
      if (!c.is_object()) continue;
      RecentCall call;
      call.timestamp_epoch = readInteger<std::int64_t>(c, "timestamp_epoch", 0);
      call.component = readText(c, "component");
      call.tool_name = readText(c, "tool_name");
      // Falls back to the tool name, so tool_name has to be read first.
      call.function_name = readText(c, "function_name", call.tool_name);
      call.target_document = readText(c, "target_document");
      call.duration_ms = readInteger<std::int32_t>(c, "duration_ms", 0);
      // A call without a success flag counts as successful.
      call.success = readFlag(c, "success", true);
      call.summary = readText(c, "summary");
      if (!call.tool_name.empty()) out.recent_calls.push_back(std::move(call));
    }
  }
}

}  // namespace

// Fails only when the body does not parse or its top level is not an object, such as a bare list.
// The reason goes to message, not to status.error; fetchServerStatus copies it there.
bool parseStatusJson(const std::string& body, QuotaStatus& status, std::string& message) {
  message.clear();
  // The reset drops results of an earlier fetch, which the appending readers would otherwise
  // extend, and gives absent sections their defaults.
  status = QuotaStatus{};
  std::optional<json> parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) {
    message = kMalformedStatusMessage;
    return false;
  }
  // All member pointers below refer into parsed, which therefore has to outlive the section
  // readers.
  const json& root = *parsed;
  status.ok = true;
  status.last_updated_epoch = readInteger<std::int64_t>(root, "last_updated_epoch", 0);
  if (const json* ag = objectMember(root, "antigravity")) readAntigravity(*ag, status.antigravity);
  if (const json* cursor = objectMember(root, "cursor")) readCursor(*cursor, status.cursor);
  if (const json* claude = objectMember(root, "claude")) readClaude(*claude, status.claude);
  if (const json* eda = objectMember(root, "eda")) readEda(*eda, status.eda);
  return true;
}

}  // namespace tesvo
