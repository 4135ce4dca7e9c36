/*
 * Turns status, quota and telemetry records into the texts, colours and style sheets of the tray
 * window without touching a widget. The functions hold no state of their own, and the current time
 * comes in as an argument. The status line, badge and row builders share a few helpers for
 * converting numbers, shortening text and taking the file name from a path. Empty or zero records
 * get their own placeholder texts, which also keeps the percentage code away from zero divisors.
 */
#include "ui/tray_view.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "ui/display_format.h"

namespace tesvo {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// QString::arg with several arguments accepts only strings, so numbers are converted here first.
// That form fills all places in one pass, so a device or document name that happens to contain %2
// is not replaced a second time.
QString num(std::uint64_t value) { return QString::number(value); }
QString num(std::int64_t value) { return QString::number(static_cast<qlonglong>(value)); }
QString num(int value) { return QString::number(value); }

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new LineStyle
// without a case. The empty sheet at the end is reached only by a value outside the listed ones.
QString lineStyleSheet(LineStyle style) {
  switch (style) {
    case LineStyle::Green:
      return QStringLiteral(
          "background-color: rgba(16, 185, 129, 0.14); color: #10b981; border: 1px solid rgba(16, 185, 129, 0.35); "
          "border-radius: 7px; padding: 6px 10px; font-weight: 700; font-size: 12px;");
    case LineStyle::Blue:
      return QStringLiteral(
          "background-color: rgba(56, 189, 248, 0.12); color: #38bdf8; border: 1px solid rgba(56, 189, 248, 0.32); "
          "border-radius: 7px; padding: 6px 10px; font-weight: 600; font-size: 12px;");
    case LineStyle::Amber:
      return QStringLiteral(
          "background-color: rgba(245, 158, 11, 0.12); color: #fbbf24; border: 1px solid rgba(245, 158, 11, 0.35); "
          "border-radius: 7px; padding: 6px 10px; font-weight: 600; font-size: 12px;");
    case LineStyle::Grey:
      return QStringLiteral(
          "background-color: #0b1120; color: #64748b; border: 1px solid #1e293b; border-radius: 7px; padding: 6px "
          "10px; font-weight: 600; font-size: 12px;");
    case LineStyle::Red:
      return QStringLiteral(
          "background-color: rgba(239, 68, 68, 0.14); color: #f87171; border: 1px solid rgba(239, 68, 68, 0.35); "
          "border-radius: 7px; padding: 6px 10px; font-weight: 700; font-size: 12px;");
  }
  return {};
}

// Disabled is tested first, so a bridge that is both disabled and live reads DISABLED.
QString formatBridgeStatusLine(const QString& bridgeName, bool enabled, bool live) {
  if (!enabled) return QStringLiteral("○  %1: DISABLED").arg(bridgeName);
  if (live) return QStringLiteral("●  %1: LIVE GUI CONNECTED").arg(bridgeName);
  return QStringLiteral("◐  %1: READY (Standby / CLI)").arg(bridgeName);
}

StatusLine bridgeStatusLine(const QString& bridgeName, bool enabled, bool live) {
  StatusLine line;
  line.text = formatBridgeStatusLine(bridgeName, enabled, live);
  // Follows the same precedence as formatBridgeStatusLine; if the two were changed apart, text and
  // colour would disagree.
  line.style = !enabled ? LineStyle::Grey : (live ? LineStyle::Green : LineStyle::Blue);
  return line;
}

// The ports appear only while the listener runs, and the tool tip is empty in both cases.
StatusLine rpcStatusLine(bool running, int rpcPort, int pluginPort) {
  if (running) {
    return {QStringLiteral("●  RPC Listener: ONLINE (:%1 / plugin :%2)").arg(num(rpcPort), num(pluginPort)),
            LineStyle::Green,
            {}};
  }
  return {QStringLiteral("○  RPC Listener: OFFLINE"), LineStyle::Red, {}};
}

// Host and port are shown in both states, so the standby line still tells which address is
// configured. Standby is amber rather than red, unlike the offline RPC listener.
StatusLine gatewayStatusLine(bool connected, const std::string& host, int port) {
  if (connected) {
    return {QStringLiteral("●  tesvo Gateway: CONNECTED (%1:%2)").arg(fromUtf8(host), num(port)), LineStyle::Green, {}};
  }
  return {QStringLiteral("◐  tesvo Gateway: STANDBY (%1:%2)").arg(fromUtf8(host), num(port)), LineStyle::Amber, {}};
}

StatusLine acceleratorStatusLine(const AcceleratorStatus& status) {
  StatusLine line;
  if (status.gpu_available) {
    line.text =
        QStringLiteral("●  GPU Accel: %1 (%2 CUs)").arg(fromUtf8(status.device_name), num(status.compute_units));
    line.style = LineStyle::Green;
    line.toolTip = QStringList{QStringLiteral("Vendor: %1").arg(fromUtf8(status.vendor)),
                               QStringLiteral("Clock: %1 MHz").arg(num(status.clock_mhz)),
                               QStringLiteral("VRAM: %1 MiB").arg(num(status.global_mem_bytes >> 20)),
                               QStringLiteral("Capability Score: %1").arg(num(status.capability_score))}
                       .join(QLatin1Char('\n'));
  } else {
    line.text = QStringLiteral("◐  CPU Accel: Native (%1 threads)").arg(num(status.cpu_threads));
    line.style = LineStyle::Blue;
    line.toolTip = QStringList{QStringLiteral("Backend: %1").arg(fromUtf8(status.backend)),
                               QStringLiteral("Capability Score: %1").arg(num(status.capability_score))}
                       .join(QLatin1Char('\n'));
  }
  return line;
}

// Uses the same precedence as formatBridgeStatusLine, so the tray menu and the window agree about
// a bridge.
QString trayBridgeWord(bool enabled, bool live) {
  if (!enabled) return QStringLiteral("Off");
  return live ? QStringLiteral("Live") : QStringLiteral("Ready");
}

// Expects words from trayBridgeWord; Live, Ready and Off with 12 calls give "Bridges: EE=Live |
// KC=Ready | FC=Off (12 calls)".
QString trayBridgesLine(const QString& easyEda, const QString& kicad, const QString& freecad,
                        std::uint64_t totalCalls) {
  return QStringLiteral("Bridges: EE=%1 | KC=%2 | FC=%3 (%4 calls)").arg(easyEda, kicad, freecad, num(totalCalls));
}

// The window stays hidden only when a tray exists, the minimized start is set and nobody asked for
// the window. Without a tray it must be shown, since there would be no icon to open it from.
bool showWindowAtStart(bool startMinimizedToTray, bool windowRequested, bool trayAvailable) {
  return !trayAvailable || !startMinimizedToTray || windowRequested;
}

// Quitting is tested first, otherwise a visible tray icon would turn the final close into a hide.
// Without an icon closing ends the program, because a hidden window could not be brought back from
// the tray.
CloseAction closeAction(bool quitting, bool trayIconShown) {
  if (quitting) return CloseAction::Close;
  return trayIconShown ? CloseAction::HideToTray : CloseAction::Quit;
}

// A quota problem takes precedence, so the badge is amber even while a bridge is live.
QString trayBadgeColour(bool quotaGood, bool anyBridgeLive) {
  if (!quotaGood) return QStringLiteral("#f59e0b");
  return anyBridgeLive ? QStringLiteral("#10b981") : QStringLiteral("#00f2fe");
}

// Two lengths are used so that text just over the kept length is not cut for nothing. With keep 22
// and limit 24, a text of 24 units stays whole and one of 25 becomes its first 22 plus the
// ellipsis. Lengths count UTF-16 units, and keep should not exceed limit.
QString cutWithEllipsis(const QString& text, int keep, int limit) {
  if (text.size() <= limit) return text;
  int end = keep;
  // Never leave half of a surrogate pair behind.
  if (end > 0 && end < text.size() && text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end) + QStringLiteral("…");
}

QString fileNamePart(const QString& path) {
  // lastIndexOf gives -1 for a separator that is absent, so the larger result is the last
  // separator of either kind, also in a path that mixes both.
  const int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  if (slash < 0) return path;
  QString tail = path.mid(slash + 1);
  // A path that ends in a separator has no file name, so it is returned whole rather than as an
  // empty text.
  return tail.isEmpty() ? path : tail;
}

// Splits off a trailing bracketed part: "Model X (High)" has 14 characters and its bracket at
// index 8, so mid(9, 4) gives the variant "High" and left(8), trimmed, gives "Model X". A name
// without a closing bracket at the end is kept whole.
ModelNameParts splitModelName(const QString& modelName) {
  ModelNameParts parts;
  const QString name = modelName.trimmed();
  parts.name = name;
  if (name.endsWith(QLatin1Char(')'))) {
    const int open = name.lastIndexOf(QLatin1Char('('));
    // An opening bracket at index 0 would leave an empty name, so "(High)" stays entirely in name
    // with no variant.
    if (open >= 1) {
      parts.variant = name.mid(open + 1, name.size() - open - 2).trimmed();
      parts.name = name.left(open).trimmed();
    }
  }
  return parts;
}

// Matches anywhere in the name and ignores case. The first match wins, so the order of the tests
// decides for a name that contains two of the words.
Badge providerBadge(const QString& modelName) {
  auto has = [&modelName](const char* word) { return modelName.contains(QLatin1String(word), Qt::CaseInsensitive); };
  if (has("Claude")) {
    return {QStringLiteral("Claude"),
            QStringLiteral("background-color: rgba(168, 85, 247, 0.16); color: #c084fc; border: 1px solid rgba(168, "
                           "85, 247, 0.35); border-radius: 5px; padding: 1px 6px; font-size: 10px; font-weight: 700;")};
  }
  if (has("Gemini")) {
    return {
        QStringLiteral("Gemini"),
        QStringLiteral("background-color: rgba(56, 189, 248, 0.16); color: #38bdf8; border: 1px solid rgba(56, "
                       "189, 248, 0.35); border-radius: 5px; padding: 1px 6px; font-size: 10px; font-weight: 700;")};
  }
  if (has("GPT") || has("OpenAI")) {
    return {
        QStringLiteral("GPT"),
        QStringLiteral("background-color: rgba(16, 185, 129, 0.16); color: #34d399; border: 1px solid rgba(16, "
                       "185, 129, 0.35); border-radius: 5px; padding: 1px 6px; font-size: 10px; font-weight: 700;")};
  }
  return {QStringLiteral("AI"),
          QStringLiteral("background-color: rgba(148, 163, 184, 0.14); color: #cbd5e1; border: 1px solid #334155; "
                         "border-radius: 5px; padding: 1px 6px; font-size: 10px; font-weight: 700;")};
}

// Low percentages are the alarming ones here. The bounds are inclusive: exactly 20 is red and
// exactly 50 is amber, unlike in modelBarGradient, where 20 is already amber and 50 is blue.
QString bucketColour(double p) {
  if (p <= 20) return QStringLiteral("#ef4444");
  if (p <= 50) return QStringLiteral("#f59e0b");
  return QStringLiteral("#10b981");
}

QString modelBarGradient(double p) {
  if (p < 20) return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #dc2626, stop:1 #f87171)");
  if (p < 50) return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #d97706, stop:1 #fbbf24)");
  return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0284c7, stop:1 #00f2fe)");
}

QString modelTextColour(double p) {
  if (p < 20) return QStringLiteral("#f87171");
  if (p < 50) return QStringLiteral("#fbbf24");
  return QStringLiteral("#00f2fe");
}

// Both spellings of the five-hour window give one tag. A name not listed here is shown in
// capitals, so "daily" becomes "DAILY".
QString windowTag(const std::string& window) {
  if (window == "weekly") return QStringLiteral("WEEKLY");
  if (window == "5h" || window == "five_hour") return QStringLiteral("5-HOUR");
  if (window.empty()) return QStringLiteral("LIMIT");
  return fromUtf8(window).toUpper();
}

CreditTexts antigravityCreditTexts(const AntigravityQuota& quota) {
  CreditTexts texts;
  if (quota.available_credits.present) {
    texts.creditsValue = num(quota.available_credits.credit_amount);
    texts.creditsHighlighted = true;
    const int minimum = quota.available_credits.minimum_credit_amount_for_usage;
    // A minimum below 1 counts as not given and falls back to 50, the same figure the branch
    // without credits prints.
    texts.creditsPill = QStringLiteral("Min %1 / req").arg(num(minimum < 1 ? 50 : minimum));
  } else {
    texts.creditsValue = QStringLiteral("0");
    texts.creditsPill = QStringLiteral("Min 50 / req");
  }
  // One positive figure among the four is enough to show balances, so an account with a monthly
  // allowance and nothing left reads "0 / 0" instead of "--".
  if (quota.available_prompt_credits > 0 || quota.available_flow_credits > 0 || quota.monthly_prompt_credits > 0 ||
      quota.monthly_flow_credits > 0) {
    texts.balanceValue =
        QStringLiteral("%1 / %2").arg(num(quota.available_prompt_credits), num(quota.available_flow_credits));
    if (quota.monthly_prompt_credits > 0 || quota.monthly_flow_credits > 0) {
      // Integer division drops the remainder: 50000 is shown as 50k, and 1999 as 1k.
      texts.balancePill = QStringLiteral("Mo: %1k / %2k")
                              .arg(num(quota.monthly_prompt_credits / 1000), num(quota.monthly_flow_credits / 1000));
    } else {
      texts.balancePill = QStringLiteral("Monthly");
    }
  } else {
    texts.balanceValue = QStringLiteral("--");
    texts.balancePill = QStringLiteral("Monthly");
  }
  return texts;
}

// Fixed notation with two decimals, so 3.5 becomes "3.50". Callers add the dollar sign themselves.
QString money(double value) { return QString::number(value, 'f', 2); }

CursorRequests cursorRequests(const CursorUsage& usage) {
  CursorRequests r;
  const int limit = usage.fast_requests_limit;
  // Without a request limit there is nothing to divide by, so the row shows the money spent in the
  // cycle and an empty bar.
  if (limit < 1) {
    r.barValue = 0;
    r.usage = 0;
    r.counter = QStringLiteral("$%1 cycle spend").arg(money(usage.total_spend_usd));
    r.percent = QStringLiteral("0%");
    r.percentColour = QStringLiteral("#00f2fe");
    return r;
  }
  // Converted to double before multiplying, which keeps the fraction and avoids integer overflow.
  double used = static_cast<double>(usage.fast_requests_used) * 100.0 / limit;
  int shown = 0;
  if (used > 100) {
    used = 100;
    shown = 100;
  } else {
    // Adding 0.5 before the cast rounds to the nearest whole number: 333 of 500 is 66.6 and is
    // shown as 67.
    shown = static_cast<int>(used + 0.5);
  }
  r.usage = used;
  // The clamp keeps a negative count from reaching the bar.
  r.barValue = std::clamp(shown, 0, 100);
  // The counter keeps the real figures, so 620 of 500 reads "620 / 500" while bar and percentage
  // stop at 100.
  r.counter = QStringLiteral("%1 / %2").arg(num(usage.fast_requests_used), num(limit));
  r.percent = QStringLiteral("%1%").arg(num(shown));
  r.percentColour = usageTextColor(used);
  return r;
}

ClaudeBudget claudeBudget(const ClaudeAccountUsage& account) {
  ClaudeBudget b;
  // Written as a negated comparison so that a NaN limit is rejected along with zero and negative
  // ones. The record then goes back as constructed, without texts.
  if (!account.cycle_configured || !(account.spend_limit_usd > 0)) return b;
  b.shown = true;
  double value = account.est_pct_of_limit;
  // NaN has to be replaced here, because neither comparison would catch it and casting it to int
  // below is undefined.
  if (std::isnan(value) || value < 0) value = 0;
  if (value > 100) value = 100;
  b.budget = value;
  b.value = static_cast<int>(value + 0.5);
  // Only the percentage is capped: a cost of 120 against a limit of 100, estimated at 120 percent,
  // reads "$120.00 / $100.00 (100%)".
  b.text = QStringLiteral("$%1 / $%2 (%3%)")
               .arg(money(account.cycle_est_cost_usd), money(account.spend_limit_usd), num(b.value));
  return b;
}

// Component names are compared exactly, including case. The compact flag shortens the label but
// not the colours, and an unknown component gets the same OTHER label in both forms.
Badge componentBadge(const std::string& component, bool compact) {
  auto style = [](const char* background, const char* colour, const char* border) {
    return QStringLiteral(
               "background-color: %1; color: %2; border: 1px solid %3; border-radius: 5px; padding: 1px "
               "6px; font-size: 10px; font-weight: 700;")
        .arg(QLatin1String(background), QLatin1String(colour), QLatin1String(border));
  };
  if (component == "easyeda") {
    return {compact ? QStringLiteral("EE") : QStringLiteral("EasyEDA"),
            style("rgba(56, 189, 248, 0.16)", "#38bdf8", "rgba(56, 189, 248, 0.35)")};
  }
  if (component == "kicad") {
    return {compact ? QStringLiteral("KC") : QStringLiteral("KiCad"),
            style("rgba(168, 85, 247, 0.16)", "#c084fc", "rgba(168, 85, 247, 0.35)")};
  }
  if (component == "freecad") {
    return {compact ? QStringLiteral("FC") : QStringLiteral("FreeCAD"),
            style("rgba(16, 185, 129, 0.16)", "#34d399", "rgba(16, 185, 129, 0.35)")};
  }
  if (component == "accelerators") {
    return {compact ? QStringLiteral("ACC") : QStringLiteral("Accel"),
            style("rgba(245, 158, 11, 0.16)", "#fbbf24", "rgba(245, 158, 11, 0.35)")};
  }
  return {QStringLiteral("OTHER"), style("rgba(148, 163, 184, 0.14)", "#cbd5e1", "#334155")};
}

TelemetryTiles telemetryTiles(const BridgeStatsSnapshot& s, std::int64_t now) {
  TelemetryTiles t;
  // Returning early here is what allows the divisions by totalCalls further down.
  if (s.totalCalls == 0) {
    t.statePill = QStringLiteral("○ IDLE (0 CALLS)");
    t.totalValue = QStringLiteral("0");
    t.totalDetail = QStringLiteral("0 functions used");
    t.successValue = QStringLiteral("--");
    t.successDetail = QStringLiteral("0 OK / 0 ERR");
    t.latencyValue = QStringLiteral("--");
    t.latencyDetail = QStringLiteral("Last: -- · Max: --");
    t.topValue = QStringLiteral("None yet");
    t.topDetail = QStringLiteral("Waiting for tool calls");
    return t;
  }
  t.active = true;
  t.statePill = QStringLiteral("● %1 %2 · %3")
                    .arg(num(s.totalCalls), s.totalCalls == 1 ? QStringLiteral("CALL") : QStringLiteral("CALLS"),
                         QString::fromStdString(formatRelativeTime(s.lastCallEpoch, now)).toUpper());
  t.totalValue = num(s.totalCalls);
  // Counts just the components that have been called; an entry with zero calls does not make the
  // total say one more bridge.
  std::uint64_t bridges = 0;
  for (const auto& entry : s.components) {
    if (entry.second.total_calls != 0) ++bridges;
  }
  const std::uint64_t funcs = s.functionStats.size();
  t.totalDetail = QStringLiteral("%1 %2 · %3 %4")
                      .arg(num(funcs), funcs == 1 ? QStringLiteral("func") : QStringLiteral("funcs"), num(bridges),
                           bridges == 1 ? QStringLiteral("bridge") : QStringLiteral("bridges"));
  const double rate = static_cast<double>(s.successCalls) * 100.0 / static_cast<double>(s.totalCalls);
  // From 99.95 on, one decimal would print "100.0", so the decimals are dropped: 2999 of 3000 is
  // shown as "100%" and 997 of 1000 as "99.7%". The detail line below still shows the single
  // error.
  t.successValue = QStringLiteral("%1%").arg(QString::number(rate, 'f', rate >= 99.95 ? 0 : 1));
  // The colour follows the unrounded rate, so 97.96 is printed as "98.0%" but is still amber.
  t.successColour =
      rate < 80 ? QStringLiteral("#f87171") : (rate < 98 ? QStringLiteral("#fbbf24") : QStringLiteral("#10b981"));
  t.successDetail = QStringLiteral("%1 OK · %2 ERR").arg(num(s.successCalls), num(s.failedCalls));
  t.latencyValue = QStringLiteral("%1 ms").arg(num(roundHalfAway(s.avgDurationMs)));
  t.latencyDetail = QStringLiteral("Last: %1 ms · Max: %2 ms")
                        .arg(num(s.lastDurationMs < 0 ? 0 : s.lastDurationMs), num(s.maxDurationMs));
  const QString top = QString::fromStdString(s.topFunction);
  // The tile has room for a short name only; the tool tip keeps the whole one.
  t.topValue = cutWithEllipsis(top, 22, 24);
  t.topToolTip = top;
  t.topDetail =
      QStringLiteral("%1× (%2% of calls)")
          .arg(num(s.topFunctionCalls),
               num(roundHalfAway(static_cast<double>(s.topFunctionCalls) * 100.0 / static_cast<double>(s.totalCalls))));
  return t;
}

UsagePanelTexts usagePanelTexts(const BridgeStatsSnapshot& s, const std::string& component) {
  UsagePanelTexts u;
  const ComponentStats row = s.componentStats(component);
  // Both counts are tested because the second one is the divisor for the share. A component
  // without calls falls through to the idle texts below.
  if (row.total_calls > 0 && s.totalCalls > 0) {
    const std::int64_t share =
        roundHalfAway(static_cast<double>(row.total_calls) * 100.0 / static_cast<double>(s.totalCalls));
    u.count = QStringLiteral("%1 %2 (%3%)")
                  .arg(num(row.total_calls), row.total_calls == 1 ? QStringLiteral("call") : QStringLiteral("calls"),
                       num(share));
    // The bar is held within 0 to 100 even if the row's count and the total do not match; the text
    // prints the share as computed.
    u.barValue = static_cast<int>(std::clamp<std::int64_t>(share, 0, 100));
    const QString last = QString::fromStdString(row.last_tool_called);
    u.detail = QStringLiteral("%1 OK · %2 ERR · avg %3 ms · %4")
                   .arg(num(row.success_calls), num(row.failed_calls), num(roundHalfAway(row.avg_call_duration_ms)),
                        cutWithEllipsis(last, 24, 26));
    u.detailToolTip =
        QStringLiteral("Last function: %1\nActive document: %2\nLast summary: %3")
            .arg(last,
                 row.active_document.empty() ? QStringLiteral("N/A") : QString::fromStdString(row.active_document),
                 row.last_validation_summary.empty() ? QStringLiteral("N/A")
                                                     : QString::fromStdString(row.last_validation_summary));
    return u;
  }
  u.count = QStringLiteral("0 calls (0%)");
  u.barValue = 0;
  const QString document = QString::fromStdString(row.active_document);
  if (document.isEmpty()) {
    u.detail = QStringLiteral("No calls recorded");
  } else if (component == "accelerators") {
    u.detail = QStringLiteral("Ready · %1").arg(document);
  } else {
    u.detail = QStringLiteral("Idle · Doc: %1").arg(fileNamePart(document));
  }
  return u;
}

// The bar length is relative to peak, so rows can be compared only if the caller passes the same
// peak for each of them.
FunctionRowTexts functionRowTexts(const FunctionStat& f, std::uint64_t peak) {
  FunctionRowTexts r;
  // A peak of zero would be a zero divisor below, so it is raised to 1.
  if (peak == 0) peak = 1;
  r.name = QString::fromStdString(f.function_name);
  const std::int64_t average = roundHalfAway(f.avg_duration_ms);
  r.toolTip =
      QStringLiteral(
          "Function: %1\nCalls: %2 (%3 OK, %4 ERR)\nAvg Latency: %5 ms (Max: %6 ms)\nLast Target: "
          "%7\nLast Result: %8")
          .arg(r.name, num(f.total_calls), num(f.success_calls), num(f.failed_calls), num(average),
               num(f.max_duration_ms),
               f.last_target_document.empty() ? QStringLiteral("N/A") : QString::fromStdString(f.last_target_document),
               f.last_summary.empty() ? QStringLiteral("N/A") : QString::fromStdString(f.last_summary));
  const std::int64_t scaled = roundHalfAway(static_cast<double>(f.total_calls) * 100.0 / static_cast<double>(peak));
  // The lower bound of 4 keeps rarely used functions visible: 30 calls against a peak of 120 give
  // 25, while 1 against 100 gives 1 and is drawn as 4.
  r.barValue = static_cast<int>(std::clamp<std::int64_t>(scaled, 4, 100));
  // The bar has three states: no failures, some failures beside successes, and failures only. The
  // count text below knows two, so a function that always failed has a red bar and an amber count.
  if (f.failed_calls == 0) {
    r.barColour = QStringLiteral("#00f2fe");
  } else if (f.success_calls > 0) {
    r.barColour = QStringLiteral("#fbbf24");
  } else {
    r.barColour = QStringLiteral("#f87171");
  }
  if (f.failed_calls > 0) {
    r.count = QStringLiteral("%1× (%2 ERR)").arg(num(f.total_calls), num(f.failed_calls));
    r.countColour = QStringLiteral("#fbbf24");
  } else {
    r.count = QStringLiteral("%1× OK").arg(num(f.total_calls));
    r.countColour = QStringLiteral("#10b981");
  }
  r.average = QStringLiteral("%1 ms avg").arg(num(average));
  return r;
}

RecentRowTexts recentRowTexts(const RecentCall& call) {
  RecentRowTexts r;
  r.success = call.success;
  // Falls back to the tool name when no function name was recorded. Both sides are members of
  // call, so the reference binds to one of them without a copy and stays valid as long as call
  // does.
  const std::string& shownName = call.function_name.empty() ? call.tool_name : call.function_name;
  const QString shown = QString::fromStdString(shownName);
  r.text = shown;
  const QString target = QString::fromStdString(call.target_document);
  if (!target.isEmpty()) r.text += QStringLiteral(" · %1").arg(fileNamePart(target));
  const QString summary = QString::fromStdString(call.summary);
  // A summary that only says "Executed" and the name would repeat the start of the row, so it is
  // left out. Both names are tried because the row may show the function name while the summary
  // uses the tool name.
  if (!call.summary.empty() && call.summary != "Executed " + call.tool_name &&
      call.summary != "Executed " + shownName) {
    r.text += QStringLiteral(" — %1").arg(cutWithEllipsis(summary, 40, 42));
  }
  // The tool tip carries the complete target path and summary, including a summary the row itself
  // left out or cut.
  r.toolTip = QStringLiteral("Function: %1\nTarget: %2\nStatus: %3 (%4 ms)\nSummary: %5")
                  .arg(shown, target.isEmpty() ? QStringLiteral("N/A") : target,
                       call.success ? QStringLiteral("OK") : QStringLiteral("ERROR"), num(call.duration_ms), summary);
  r.duration = QStringLiteral("%1 ms").arg(num(call.duration_ms));
  return r;
}

// Reduces a snapshot to six numbers that are cheap to compare. Two snapshots that differ in
// something else, such as only an active document, have equal signatures, so anything that must
// count as a change has to be added here.
TelemetrySignature telemetrySignatureOf(const BridgeStatsSnapshot& s) {
  TelemetrySignature sig;
  sig.totalCalls = static_cast<std::int64_t>(s.totalCalls);
  sig.successCalls = static_cast<std::int64_t>(s.successCalls);
  sig.failedCalls = static_cast<std::int64_t>(s.failedCalls);
  sig.lastCallEpoch = s.lastCallEpoch;
  sig.functionCount = static_cast<std::int64_t>(s.functionStats.size());
  sig.recentCount = static_cast<std::int64_t>(s.recentCalls.size());
  return sig;
}

}  // namespace tesvo
