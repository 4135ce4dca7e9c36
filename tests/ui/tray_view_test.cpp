/*
 * Checks the functions that turn bridge, quota, accelerator and telemetry values into the texts,
 * colours and bar values shown by the window and the tray. The tests call them directly with plain
 * structs and numbers, so no widget, server or event loop takes part. The usual form is a table
 * with inputs and expected results in one row, and a loop that often prints an input so a failed
 * row can be found. Rounding, clamping, fallbacks and the bounds between two colours are pinned
 * here, so a moved threshold shows up as a failed row. No state passes from one test to another.
 */
#include "ui/tray_view.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

// toStdString encodes as UTF-8, so a result compares directly with the literals below, symbols
// such as ● included, and a failure prints readable text.
std::string s(const QString& text) { return text.toStdString(); }

// The four rows cover both flags in full. The enabled flag is decided first: a bridge that is
// switched off reads DISABLED and "Off" even while a plugin is live, as the second row shows.
TEST(TrayView, BridgeLinesStylesAndTrayWords) {
  struct Case {
    bool enabled, live;
    const char* text;
    LineStyle style;
    const char* word;
  } cases[] = {
      {false, false, "○  KiCad: DISABLED", LineStyle::Grey, "Off"},
      {false, true, "○  KiCad: DISABLED", LineStyle::Grey, "Off"},
      {true, true, "●  KiCad: LIVE GUI CONNECTED", LineStyle::Green, "Live"},
      {true, false, "◐  KiCad: READY (Standby / CLI)", LineStyle::Blue, "Ready"},
  };
  for (const Case& c : cases) {
    // The window line and the tray word are asked with the same two flags, so the two places
    // cannot disagree about a bridge without failing here.
    const StatusLine line = bridgeStatusLine(QStringLiteral("KiCad"), c.enabled, c.live);
    EXPECT_EQ(s(line.text), c.text);
    EXPECT_EQ(line.style, c.style);
    EXPECT_EQ(s(trayBridgeWord(c.enabled, c.live)), c.word);
  }
  // A name holding "%2" is filled in once and never read as a placeholder.
  EXPECT_EQ(s(formatBridgeStatusLine(QStringLiteral("A%2B"), true, false)), "◐  A%2B: READY (Standby / CLI)");
  // The three words go in the fixed order EE, KC, FC, followed by the call count. Swapping two
  // arguments would still compile, because they share a type.
  EXPECT_EQ(s(trayBridgesLine("Live", "Ready", "Off", 42)), "Bridges: EE=Live | KC=Ready | FC=Off (42 calls)");
}

// The window stays hidden in just one row: start minimized, nobody asked for it, and a tray is
// there. Without a tray a hidden window would leave the user nothing to click, so the fourth row
// shows it although minimized is set.
TEST(TrayView, WindowAtStart) {
  struct Case {
    bool minimized, requested, tray, shown;
  } cases[] = {
      {true, false, true, false}, {true, true, true, true},    {false, false, true, true},
      {true, false, false, true}, {false, false, false, true},
  };
  for (const Case& c : cases) {
    // The three flags are streamed as digits, so a failure printing 101 points at the row with
    // minimized and tray set.
    EXPECT_EQ(showWindowAtStart(c.minimized, c.requested, c.tray), c.shown) << c.minimized << c.requested << c.tray;
  }
}

// A program that is already quitting closes the window whatever the tray does. Otherwise the tray
// icon decides: with one the window hides, without one closing it ends the program.
TEST(TrayView, ClosingTheWindow) {
  struct Case {
    bool quitting, trayIconShown;
    CloseAction action;
  } cases[] = {
      {false, true, CloseAction::HideToTray},
      {false, false, CloseAction::Quit},
      {true, true, CloseAction::Close},
      {true, false, CloseAction::Close},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(closeAction(c.quitting, c.trayIconShown), c.action) << c.quitting << c.trayIconShown;
  }
}

TEST(TrayView, RpcGatewayAndBadge) {
  EXPECT_EQ(s(rpcStatusLine(true, 3892, 3893).text), "●  RPC Listener: ONLINE (:3892 / plugin :3893)");
  EXPECT_EQ(rpcStatusLine(true, 1, 2).style, LineStyle::Green);
  // An offline listener has no ports worth showing, so the zeros passed in must not turn up in the
  // text.
  EXPECT_EQ(s(rpcStatusLine(false, 0, 0).text), "○  RPC Listener: OFFLINE");
  EXPECT_EQ(rpcStatusLine(false, 0, 0).style, LineStyle::Red);
  EXPECT_EQ(s(gatewayStatusLine(true, "10.0.0.2", 3885).text), "●  tesvo Gateway: CONNECTED (10.0.0.2:3885)");
  const StatusLine standby = gatewayStatusLine(false, "127.0.0.1", 3885);
  // Unlike the RPC line, the gateway line keeps its address while it is not connected, so the user
  // can see which one would be used.
  EXPECT_EQ(s(standby.text), "◐  tesvo Gateway: STANDBY (127.0.0.1:3885)");
  EXPECT_EQ(standby.style, LineStyle::Amber);
  // A false first flag wins over the second: the badge is amber even with the second flag true.
  // The second flag chooses between green and cyan once the first one is true.
  EXPECT_EQ(s(trayBadgeColour(false, true)), "#f59e0b");
  EXPECT_EQ(s(trayBadgeColour(true, true)), "#10b981");
  EXPECT_EQ(s(trayBadgeColour(true, false)), "#00f2fe");
  // Searches for the colour declaration alone, so other properties of the style sheet may change
  // without breaking the test.
  EXPECT_NE(s(lineStyleSheet(LineStyle::Red)).find("color: #f87171;"), std::string::npos);
}

TEST(TrayView, AcceleratorLine) {
  AcceleratorStatus gpu;
  gpu.gpu_available = true;
  gpu.device_name = "RTX";
  gpu.vendor = "NV";
  gpu.compute_units = 46;
  gpu.clock_mhz = 1800;
  // The ull suffix makes the shift 64 bits wide; 8 << 30 would overflow a 32-bit int. The result
  // is 8,589,934,592 bytes, which divided by 1,048,576 gives the 8192 MiB in the tool tip.
  gpu.global_mem_bytes = 8ull << 30;
  gpu.capability_score = 9000;
  const StatusLine g = acceleratorStatusLine(gpu);
  EXPECT_EQ(s(g.text), "●  GPU Accel: RTX (46 CUs)");
  EXPECT_EQ(g.style, LineStyle::Green);
  EXPECT_EQ(s(g.toolTip), "Vendor: NV\nClock: 1800 MHz\nVRAM: 8192 MiB\nCapability Score: 9000");
  // gpu_available keeps its default here, and that selects the CPU line. The backend name goes to
  // the tool tip, while the line itself says "Native".
  AcceleratorStatus cpu;
  cpu.cpu_threads = 8;
  cpu.backend = "cpu_native";
  cpu.capability_score = 120;
  const StatusLine c = acceleratorStatusLine(cpu);
  EXPECT_EQ(s(c.text), "◐  CPU Accel: Native (8 threads)");
  EXPECT_EQ(c.style, LineStyle::Blue);
  EXPECT_EQ(s(c.toolTip), "Backend: cpu_native\nCapability Score: 120");
}

// The numbers 22 and 24 are the length kept when cutting and the longest length left alone. Text
// of 24 stays whole, while 25 becomes 22 plus the ellipsis, 23 in total, so a cut result is
// shorter than the limit.
TEST(TrayView, CutsCountCharactersNotBytes) {
  const QString ascii24 = QString(24, QLatin1Char('a'));
  const QString ascii25 = QString(25, QLatin1Char('a'));
  EXPECT_EQ(cutWithEllipsis(ascii24, 22, 24), ascii24);
  EXPECT_EQ(cutWithEllipsis(ascii25, 22, 24), QString(22, QLatin1Char('a')) + QStringLiteral("…"));
  // 24 characters of two UTF-8 bytes each (48 bytes) stay whole.
  const QString umlauts = QString(24, QChar(0x00FC));
  EXPECT_EQ(cutWithEllipsis(umlauts, 22, 24), umlauts);
  // Thirty two-byte letters are cut to 22 plus one ellipsis, hence size 23. The UTF-8 check after
  // it would fail if a letter had been cut in the middle of its bytes.
  const QString cut = cutWithEllipsis(QString(30, QChar(0x00FC)), 22, 24);
  EXPECT_EQ(cut.size(), 23);
  EXPECT_TRUE(cut.toUtf8().isValidUtf8());
  // A surrogate pair at the cut is kept out rather than split.
  QString pairs;
  // QString counts UTF-16 units and this emoji takes two, so the twenty of them have a size of 40,
  // which is above the limit of 24.
  for (int i = 0; i < 20; ++i) pairs += QString::fromUtf8("😀");
  const QString pairCut = cutWithEllipsis(pairs, 22, 24);
  EXPECT_TRUE(pairCut.toUtf8().isValidUtf8());
  // The ellipsis is the last unit, so size - 2 is the last one kept from the text. A high
  // surrogate there would be the first half of a pair whose second half is gone.
  EXPECT_FALSE(pairCut.at(pairCut.size() - 2).isHighSurrogate());
}

// The name starts after the last slash or backslash, whichever comes later, so Windows paths work
// on any platform. A path that ends in a separator would leave an empty name and is returned whole
// instead.
TEST(TrayView, FileNamePart) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/home/u/board.kicad_pcb", "board.kicad_pcb"},
      {"C:\\Users\\u\\proj\\main.kicad_sch", "main.kicad_sch"},
      {"C:\\mixed/dir\\x.step", "x.step"},
      {"plain.txt", "plain.txt"},
      {"/trailing/", "/trailing/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(s(fileNamePart(QString::fromUtf8(c.path))), c.name) << c.path;
}

// Parentheses become the variant only at the end of the text, and both parts are trimmed.
// "(Preview)" stays whole because splitting would leave no name, and "Mystery (a) b" because text
// follows the bracket.
TEST(TrayView, ModelNamesAndProviderBadges) {
  struct Case {
    const char* model;
    const char* name;
    const char* variant;
    const char* badge;
  } cases[] = {
      {"Gemini 3 Pro (High)", "Gemini 3 Pro", "High", "Gemini"},
      {"  Claude Sonnet 4.5 ( Thinking ) ", "Claude Sonnet 4.5", "Thinking", "Claude"},
      {"(Preview)", "(Preview)", "", "AI"},
      {"gpt-oss 120b (Medium)", "gpt-oss 120b", "Medium", "GPT"},
      {"OpenAI o3", "OpenAI o3", "", "GPT"},
      {"Mystery (a) b", "Mystery (a) b", "", "AI"},
      {"claude gemini", "claude gemini", "", "Claude"},
  };
  for (const Case& c : cases) {
    const ModelNameParts parts = splitModelName(QString::fromUtf8(c.model));
    EXPECT_EQ(s(parts.name), c.name) << c.model;
    EXPECT_EQ(s(parts.variant), c.variant) << c.model;
    // The badge is looked up from the split name, without regard to case. Where two providers
    // match, as in "claude gemini", Claude wins; with no match the badge is "AI".
    EXPECT_EQ(s(providerBadge(parts.name).text), c.badge) << c.model;
  }
}

// The two scales treat their bounds in opposite ways. Buckets include them in the worse colour, so
// 20 is still red and 50 still amber; model texts give them to the better one, so 20 is already
// amber and 50 cyan.
TEST(TrayView, QuotaColoursDifferAtTheBounds) {
  struct Case {
    double p;
    const char* bucket;
    const char* modelText;
  } cases[] = {
      {0, "#ef4444", "#f87171"},    {19.9, "#ef4444", "#f87171"}, {20, "#ef4444", "#fbbf24"},
      {20.1, "#f59e0b", "#fbbf24"}, {50, "#f59e0b", "#00f2fe"},   {50.1, "#10b981", "#00f2fe"},
      {100, "#10b981", "#00f2fe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s(bucketColour(c.p)), c.bucket) << c.p;
    EXPECT_EQ(s(modelTextColour(c.p)), c.modelText) << c.p;
  }
  // The bar's gradient must follow the model bounds rather than the bucket bounds, so that a
  // model's bar and its percentage agree at exactly 20 and 50.
  EXPECT_NE(s(modelBarGradient(20)).find("#fbbf24"), std::string::npos);
  EXPECT_NE(s(modelBarGradient(19)).find("#f87171"), std::string::npos);
  EXPECT_NE(s(modelBarGradient(50)).find("#00f2fe"), std::string::npos);
}

// Two spellings of the five-hour window share one tag, an empty window reads LIMIT, and an unknown
// one such as "daily" is shown in capitals.
TEST(TrayView, WindowTags) {
  struct Case {
    const char* window;
    const char* tag;
  } cases[] = {{"weekly", "WEEKLY"}, {"5h", "5-HOUR"},   {"five_hour", "5-HOUR"},
               {"", "LIMIT"},        {"daily", "DAILY"}, {"Weekly", "WEEKLY"}};
  for (const Case& c : cases) EXPECT_EQ(s(windowTag(c.window)), c.tag) << c.window;
}

// A minimum of zero or less falls back to 50, and so does one that comes without credits, as the
// fourth row shows with 25. Monthly numbers are divided by 1000 and rounded down: 1500 gives 1k
// and 999 gives 0k. When both are zero the pill just says "Monthly".
TEST(TrayView, CreditTexts) {
  struct Case {
    bool present;
    int amount, minimum, prompt, flow, monthlyPrompt, monthlyFlow;
    const char *value, *pill, *balance, *balancePill;
  } cases[] = {
      {true, 1200, 0, 0, 0, 0, 0, "1200", "Min 50 / req", "--", "Monthly"},
      {true, 1200, -4, 0, 0, 0, 0, "1200", "Min 50 / req", "--", "Monthly"},
      {true, 7, 25, 0, 0, 0, 0, "7", "Min 25 / req", "--", "Monthly"},
      {false, 0, 25, 10, 20, 1500, 999, "0", "Min 50 / req", "10 / 20", "Mo: 1k / 0k"},
      {false, 0, 0, 10, 0, 0, 0, "0", "Min 50 / req", "10 / 0", "Monthly"},
      {false, 0, 0, 0, 0, 0, 2000, "0", "Min 50 / req", "0 / 0", "Mo: 0k / 2k"},
  };
  for (const Case& c : cases) {
    AntigravityQuota q;
    q.available_credits.present = c.present;
    q.available_credits.credit_amount = c.amount;
    q.available_credits.minimum_credit_amount_for_usage = c.minimum;
    q.available_prompt_credits = c.prompt;
    q.available_flow_credits = c.flow;
    q.monthly_prompt_credits = c.monthlyPrompt;
    q.monthly_flow_credits = c.monthlyFlow;
    const CreditTexts t = antigravityCreditTexts(q);
    EXPECT_EQ(s(t.creditsValue), c.value);
    // The highlight depends on whether credits are present, not on the amount.
    EXPECT_EQ(t.creditsHighlighted, c.present);
    EXPECT_EQ(s(t.creditsPill), c.pill);
    EXPECT_EQ(s(t.balanceValue), c.balance);
    EXPECT_EQ(s(t.balancePill), c.balancePill);
  }
}

// A limit of zero means no division: the counter shows the money spent and the bar stays empty.
// Otherwise the share is rounded and capped, so 1 of 200 (0.5) gives 1% and 510 of 500 gives 100%,
// while the counter keeps the true 510.
TEST(TrayView, CursorRequests) {
  struct Case {
    int used, limit;
    double spend;
    int bar;
    const char *counter, *percent, *colour;
  } cases[] = {
      {5, 0, 12.345, 0, "$12.35 cycle spend", "0%", "#00f2fe"},
      {450, 500, 0, 90, "450 / 500", "90%", "#f87171"},
      {510, 500, 0, 100, "510 / 500", "100%", "#f87171"},
      {300, 500, 0, 60, "300 / 500", "60%", "#fbbf24"},
      {1, 3, 0, 33, "1 / 3", "33%", "#00f2fe"},
      {1, 200, 0, 1, "1 / 200", "1%", "#00f2fe"},
  };
  for (const Case& c : cases) {
    CursorUsage u;
    u.fast_requests_used = c.used;
    u.fast_requests_limit = c.limit;
    u.total_spend_usd = c.spend;
    const CursorRequests r = cursorRequests(u);
    EXPECT_EQ(r.barValue, c.bar) << c.used;
    EXPECT_EQ(s(r.counter), c.counter);
    EXPECT_EQ(s(r.percent), c.percent);
    EXPECT_EQ(s(r.percentColour), c.colour);
  }
}

// The percentage is rounded and held between 0 and 100, so 42.5 gives 43 and -3 gives 0, but the
// cost in the text stays as it is: $120.00 of $100.00 reads 100%. Without a configured cycle or
// with a zero limit there is no budget to show.
TEST(TrayView, ClaudeBudget) {
  struct Case {
    bool configured;
    double limit, pct, cost;
    bool shown;
    int value;
    const char* text;
  } cases[] = {
      {true, 100, 120, 120, true, 100, "$120.00 / $100.00 (100%)"},
      {true, 100, -3, 0, true, 0, "$0.00 / $100.00 (0%)"},
      {true, 50, 42.5, 21.25, true, 43, "$21.25 / $50.00 (43%)"},
      {false, 100, 50, 50, false, 0, ""},
      {true, 0, 50, 50, false, 0, ""},
  };
  for (const Case& c : cases) {
    ClaudeAccountUsage a;
    a.cycle_configured = c.configured;
    a.spend_limit_usd = c.limit;
    a.est_pct_of_limit = c.pct;
    a.cycle_est_cost_usd = c.cost;
    const ClaudeBudget b = claudeBudget(a);
    EXPECT_EQ(b.shown, c.shown);
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(s(b.text), c.text);
  }
}

// The success count must not exceed the total, because the difference is unsigned and would wrap
// to a huge number of failures. The last call sits at second 1000, the moment the callers measure
// their "now" against.
BridgeStatsSnapshot snapshotWith(std::uint64_t total, std::uint64_t success) {
  BridgeStatsSnapshot snap;
  snap.totalCalls = total;
  snap.successCalls = success;
  snap.failedCalls = total - success;
  snap.lastCallEpoch = 1000;
  snap.avgDurationMs = 12.5;
  snap.maxDurationMs = 40;
  // A negative duration must not reach the screen; the latency detail checked below reads "Last: 0
  // ms".
  snap.lastDurationMs = -1;
  snap.topFunction = "kicad_run_drc";
  snap.topFunctionCalls = total;
  return snap;
}

// Green begins at 98%, amber at 80%, red lies below. "100%" without a decimal is kept for a run
// without failures, so 999 of 1000 still reads 99.9%.
TEST(TrayView, TelemetryTiles) {
  struct Case {
    std::uint64_t total, success;
    const char *value, *colour;
  } cases[] = {
      {100, 97, "97.0%", "#fbbf24"}, {1000, 999, "99.9%", "#10b981"}, {1000, 1000, "100%", "#10b981"},
      {10, 7, "70.0%", "#f87171"},   {100, 98, "98.0%", "#10b981"},   {100, 80, "80.0%", "#fbbf24"},
  };
  for (const Case& c : cases) {
    const TelemetryTiles t = telemetryTiles(snapshotWith(c.total, c.success), 1000);
    EXPECT_EQ(s(t.successValue), c.value) << c.total << "/" << c.success;
    EXPECT_EQ(s(t.successColour), c.colour) << c.total << "/" << c.success;
  }

  BridgeStatsSnapshot one = snapshotWith(1, 1);
  one.functionStats.push_back(FunctionStat{});
  one.components["kicad"].total_calls = 1;
  one.components["easyeda"];  // a component without calls does not count
  // One second after the last call counts as "just now". The single call, function and bridge also
  // check the singular forms.
  const TelemetryTiles t = telemetryTiles(one, 1001);
  EXPECT_TRUE(t.active);
  EXPECT_EQ(s(t.statePill), "● 1 CALL · JUST NOW");
  EXPECT_EQ(s(t.totalDetail), "1 func · 1 bridge");
  EXPECT_EQ(s(t.latencyValue), "13 ms");
  EXPECT_EQ(s(t.latencyDetail), "Last: 0 ms · Max: 40 ms");
  EXPECT_EQ(s(t.topDetail), "1× (100% of calls)");

  // An empty snapshot would divide by zero calls, so it has texts of its own: dashes for latencies
  // that were never measured and "None yet" for the top function.
  const TelemetryTiles idle = telemetryTiles(BridgeStatsSnapshot{}, 5);
  EXPECT_FALSE(idle.active);
  EXPECT_EQ(s(idle.statePill), "○ IDLE (0 CALLS)");
  EXPECT_EQ(s(idle.totalDetail), "0 functions used");
  EXPECT_EQ(s(idle.successDetail), "0 OK / 0 ERR");
  EXPECT_EQ(s(idle.latencyDetail), "Last: -- · Max: --");
  EXPECT_EQ(s(idle.topValue), "None yet");

  // Function names follow the 22 of 24 rule of cutWithEllipsis, and the tool tip keeps the full
  // name.
  BridgeStatsSnapshot longName = snapshotWith(3, 3);
  longName.topFunction = std::string(25, 'f');
  EXPECT_EQ(s(telemetryTiles(longName, 1000).topValue), std::string(22, 'f') + "…");
  EXPECT_EQ(s(telemetryTiles(longName, 1000).topToolTip), std::string(25, 'f'));
  longName.topFunction = std::string(24, 'f');
  EXPECT_EQ(s(telemetryTiles(longName, 1000).topValue), std::string(24, 'f'));
}

TEST(TrayView, UsagePanels) {
  BridgeStatsSnapshot snap;
  snap.totalCalls = 3;
  // The reference is last used before the next components are added, so it need not survive their
  // insertion.
  ComponentStats& kicad = snap.components["kicad"];
  kicad.name = "kicad";
  kicad.total_calls = 1;
  kicad.success_calls = 1;
  kicad.avg_call_duration_ms = 4.5;
  kicad.last_tool_called = std::string(27, 'k');
  snap.components["accelerators"].active_document = "CPU Native (8 threads)";
  snap.components["freecad"].active_document = "C:\\work\\arm.FCStd";

  // One of three calls is 33.3%, shown as 33, and 4.5 ms rounds up to 5. The tool name of 27
  // letters is cut to 24 plus the ellipsis here, a little longer than on the tiles.
  const UsagePanelTexts k = usagePanelTexts(snap, "kicad");
  EXPECT_EQ(s(k.count), "1 call (33%)");
  EXPECT_EQ(k.barValue, 33);
  EXPECT_EQ(s(k.detail), "1 OK · 0 ERR · avg 5 ms · " + std::string(24, 'k') + "…");
  EXPECT_EQ(s(k.detailToolTip), "Last function: " + std::string(27, 'k') + "\nActive document: N/A\nLast summary: N/A");

  struct Case {
    const char* component;
    const char* detail;
  } idle[] = {{"accelerators", "Ready · CPU Native (8 threads)"},
              {"freecad", "Idle · Doc: arm.FCStd"},
              {"easyeda", "No calls recorded"}};
  for (const Case& c : idle) {
    // The "easyeda" entry was never added to the snapshot, so a component that is not there must
    // read like one without calls.
    const UsagePanelTexts u = usagePanelTexts(snap, c.component);
    EXPECT_EQ(s(u.count), "0 calls (0%)");
    EXPECT_EQ(u.barValue, 0);
    EXPECT_EQ(s(u.detail), c.detail);
    EXPECT_TRUE(u.detailToolTip.isEmpty());
  }
}

// A bar is the row's share of the peak, but not below 4, so one call of 100 stays visible; a peak
// of zero gives a full bar instead of a division by zero. Some failures turn the bar amber, and a
// row without a single success turns it red.
TEST(TrayView, FunctionRows) {
  struct Case {
    std::uint64_t total, success, failed, peak;
    int bar;
    const char *barColour, *count, *countColour;
  } cases[] = {
      {1, 1, 0, 100, 4, "#00f2fe", "1× OK", "#10b981"},
      {100, 100, 0, 100, 100, "#00f2fe", "100× OK", "#10b981"},
      {50, 40, 10, 100, 50, "#fbbf24", "50× (10 ERR)", "#fbbf24"},
      {5, 0, 5, 0, 100, "#f87171", "5× (5 ERR)", "#fbbf24"},
  };
  for (const Case& c : cases) {
    FunctionStat f;
    f.function_name = "kicad_edit_pcb";
    f.total_calls = c.total;
    f.success_calls = c.success;
    f.failed_calls = c.failed;
    f.avg_duration_ms = 2.5;
    const FunctionRowTexts r = functionRowTexts(f, c.peak);
    EXPECT_EQ(r.barValue, c.bar) << c.total;
    EXPECT_EQ(s(r.barColour), c.barColour);
    EXPECT_EQ(s(r.count), c.count);
    EXPECT_EQ(s(r.countColour), c.countColour);
    EXPECT_EQ(s(r.average), "3 ms avg");
  }
  FunctionStat f;
  f.function_name = "easyeda_invoke_api (pcb)";
  f.total_calls = 3;
  f.success_calls = 2;
  f.failed_calls = 1;
  f.avg_duration_ms = 10.4;
  f.max_duration_ms = 30;
  EXPECT_EQ(s(functionRowTexts(f, 3).toolTip),
            "Function: easyeda_invoke_api (pcb)\nCalls: 3 (2 OK, 1 ERR)\nAvg Latency: 10 ms (Max: 30 ms)\nLast "
            "Target: N/A\nLast Result: N/A");
}

// An empty function name falls back to the tool name, and a summary that only repeats "Executed"
// with the name is dropped. Other summaries stay whole up to 42 characters: the one with 43 is cut
// to 40 plus the ellipsis.
TEST(TrayView, RecentRows) {
  struct Case {
    const char *tool, *function, *target, *summary, *text;
  } cases[] = {
      {"kicad_run_drc", "", "", "Executed kicad_run_drc", "kicad_run_drc"},
      {"easyeda_invoke_api", "easyeda_invoke_api (pcb)", "", "Executed easyeda_invoke_api (pcb)",
       "easyeda_invoke_api (pcb)"},
      {"kicad_edit_pcb", "kicad_edit_pcb", "C:\\p\\board.kicad_pcb", "3 tracks added",
       "kicad_edit_pcb · board.kicad_pcb — 3 tracks added"},
      {"freecad_x", "freecad_x", "/tmp/", "", "freecad_x · /tmp/"},
      {"t", "t", "", "0123456789012345678901234567890123456789012", "t — 0123456789012345678901234567890123456789…"},
      {"t", "t", "", "012345678901234567890123456789012345678901", "t — 012345678901234567890123456789012345678901"},
  };
  for (const Case& c : cases) {
    RecentCall call;
    call.tool_name = c.tool;
    call.function_name = c.function;
    call.target_document = c.target;
    call.summary = c.summary;
    call.duration_ms = 7;
    call.success = true;
    const RecentRowTexts r = recentRowTexts(call);
    EXPECT_EQ(s(r.text), c.text) << c.tool;
    EXPECT_EQ(s(r.duration), "7 ms");
  }
  // The success flag is left unset, which the tool tip reports as ERROR.
  RecentCall failed;
  failed.tool_name = "kicad_run_drc";
  failed.duration_ms = 12;
  failed.summary = "boom";
  EXPECT_EQ(s(recentRowTexts(failed).toolTip),
            "Function: kicad_run_drc\nTarget: N/A\nStatus: ERROR (12 ms)\nSummary: boom");
}

TEST(TrayView, TelemetrySignature) {
  BridgeStatsSnapshot snap = snapshotWith(5, 4);
  const TelemetrySignature initial;
  EXPECT_FALSE(telemetrySignatureOf(BridgeStatsSnapshot{}) == initial);  // the first render always builds
  const TelemetrySignature a = telemetrySignatureOf(snap);
  EXPECT_EQ(a, telemetrySignatureOf(snap));
  // The totals stay the same and just the list of recent calls grows, which must be enough to make
  // the signature differ; otherwise the window would keep showing old rows.
  snap.recentCalls.push_back(RecentCall{});
  EXPECT_FALSE(a == telemetrySignatureOf(snap));
}

}  // namespace
}  // namespace tesvo
