/*
 * Turns one QuotaStatus into the short text of the tray tool-tip. buildTrayTooltip collects one
 * line for each service that reports itself usable, joins them with line breaks and then shortens
 * the text until it fits kTrayTooltipMaxBytes. The helpers in the unnamed namespace each format
 * one service or one fragment and keep no state. replaceAll does the shortening, and
 * containsIgnoreCase lets the labels match names in whatever case they arrive.
 */
#include "status_client/tray_tooltip.h"

#include <cmath>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"

namespace tesvo {

namespace {

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first white-space separated word of text; fallback when there is none.
std::string firstWord(const std::string& text, std::string_view fallback) {
  std::size_t begin = 0;
  while (begin < text.size() && isCSpace(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !isCSpace(text[end])) ++end;
  if (begin == end) return std::string(fallback);
  return text.substr(begin, end - begin);
}

// Nearest whole number, halves away from zero, in decimal.
std::string roundedPercent(double value) { return formatFixed(std::round(value), 0); }

std::string amount(double value) { return formatFixed(value, 2); }

// Tests run in order and the first hit wins: "Weekly limit" gives "(wk)", "five_hour" gives
// "(5h)", and an unknown window such as "monthly" is kept as "(monthly)". An empty window adds
// nothing.
std::string windowTag(const std::string& window) {
  if (window.empty()) return {};
  if (containsIgnoreCase(window, "weekly")) return "(wk)";
  if (window == "five_hour" || containsIgnoreCase(window, "five hour") || containsIgnoreCase(window, "5-hour") ||
      containsIgnoreCase(window, "5h")) {
    return "(5h)";
  }
  return "(" + window + ")";
}

std::string groupLabel(const std::string& name) {
  if (containsIgnoreCase(name, "gemini")) return "Gemini";
  if (containsIgnoreCase(name, "claude")) return "Claude";
  return firstWord(name, "Quota");
}

// Fills line and returns true, or returns false when no line should appear. Groups come first:
// buckets of 79.6 weekly and 40.2 five_hour in "Gemini Models" give "Gemini 80%(wk)/40%(5h)".
// Without groups the model with the least left stands for all.
bool antigravityLine(const AntigravityQuota& ag, std::string& line) {
  if (!ag.quota_groups.empty()) {
    std::string segments;
    for (const QuotaGroup& group : ag.quota_groups) {
      if (group.buckets.empty()) continue;
      std::string segment = groupLabel(group.display_name) + " ";
      for (std::size_t i = 0; i < group.buckets.size(); ++i) {
        const QuotaBucket& bucket = group.buckets[i];
        if (i > 0) segment += "/";
        segment += roundedPercent(bucket.remaining_percent) + "%" + windowTag(bucket.window);
      }
      if (!segments.empty()) segments += " ";
      segments += segment;
    }
    // Groups were reported but none holds a bucket, so the service gets no line.
    if (segments.empty()) return false;
    line = "Antigravity: " + segments;
    return true;
  }
  if (ag.models.empty()) {
    line = "Antigravity: Active";
    return true;
  }
  const ModelQuota* lowest = &ag.models.front();
  for (const ModelQuota& model : ag.models) {
    // The strict comparison keeps the earlier model on a tie.
    if (model.remaining_percent < lowest->remaining_percent) lowest = &model;
  }
  line = "Antigravity: " + firstWord(lowest->name, "Model") + " " + roundedPercent(lowest->remaining_percent) + "%";
  return true;
}

std::string cursorLine(const CursorUsage& cursor) {
  std::string line = "Cursor: $" + amount(cursor.total_spend_usd);
  // A limit of zero would mean dividing by zero, so the percentage is left out. 150 of 500
  // requests gives "(30%)".
  if (cursor.fast_requests_limit > 0) {
    double percent = static_cast<double>(cursor.fast_requests_used) * 100.0 / cursor.fast_requests_limit;
    line += " (" + roundedPercent(percent) + "%)";
  }
  return line;
}

std::string claudeLine(const ClaudeAccountUsage& account) {
  if (account.cycle_configured && account.spend_limit_usd > 0) {
    // A positive reported percentage wins; otherwise it is worked out, so $12.50 of $50.00 gives
    // 25.
    double percent = account.est_pct_of_limit > 0 ? account.est_pct_of_limit
                                                  : 100.0 * account.cycle_est_cost_usd / account.spend_limit_usd;
    return "Claude Code: $" + amount(account.cycle_est_cost_usd) + "/$" + amount(account.spend_limit_usd) + " (" +
           roundedPercent(percent) + "%)";
  }
  return "Claude Code: $" + amount(account.last_7d.est_cost_usd) + " (7d)";
}

void cutToLimit(std::string& text) {
  if (text.size() > kTrayTooltipMaxBytes) text.resize(kTrayTooltipMaxBytes);
}

}  // namespace

void replaceAll(std::string& text, std::string_view search, std::string_view replacement) {
  if (search.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // Stepping past the inserted text keeps the loop finite when the replacement itself contains
    // search.
    pos += replacement.size();
  }
}

bool containsIgnoreCase(std::string_view text, std::string_view search) {
  if (search.empty()) return true;
  if (text.empty()) return false;
  return toLowerCopy(text).find(toLowerCopy(search)) != std::string::npos;
}

std::string buildTrayTooltip(const QuotaStatus& status) {
  if (!status.ok) {
    std::string text = "tesvo: Offline";
    if (!status.error.empty()) text += " (" + status.error + ")";
    cutToLimit(text);
    return text;
  }

  std::vector<std::string> lines;
  if (status.antigravity.is_running) {
    std::string line;
    if (antigravityLine(status.antigravity, line)) lines.push_back(std::move(line));
  }
  if (status.cursor.is_authenticated) lines.push_back(cursorLine(status.cursor));
  // Only the first account is shown, to save space.
  if (status.claude.enabled && !status.claude.accounts.empty()) {
    lines.push_back(claudeLine(status.claude.accounts.front()));
  }
  if (lines.empty()) return "tesvo: No active AI quotas";

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }

  // Shorten in steps, each only while the text is still too long.
  if (text.size() > kTrayTooltipMaxBytes) {
    // "$12.50/$50.00 (25%)" becomes "$12.50/$50 (25%)". Both replacements must come before the
    // next step, which removes the blank that ".00 (" looks for.
    replaceAll(text, ".00/", "/");
    replaceAll(text, ".00 (", " (");
  }
  if (text.size() > kTrayTooltipMaxBytes) replaceAll(text, " (", "(");
  if (text.size() > kTrayTooltipMaxBytes) {
    replaceAll(text, "Claude Code: ", "Claude: ");
    replaceAll(text, "Antigravity: ", "AG: ");
  }
  // Last resort: whatever still exceeds the limit is cut at the end.
  cutToLimit(text);
  return text;
}

}  // namespace tesvo
