// Native autoroute through the EasyEDA handler: FakeEasyEdaExtension on the
// real relay, FakeUiBackend for the window, whose virtual clock the track
// count polling waits on; and the Linux backend end to end.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/easyeda/easyeda_test_support.h"
#include "bridge/easyeda/uia/fake_ui_backend.h"
#include "bridge/easyeda/uia/native_autoroute.h"

namespace tesvo {
namespace {

using testing_support::EasyEdaRelayTest;
using testing_support::FakeReply;
using testing_support::FakeUiBackend;

// Shared by the window and its elements, so a search limited to the window's process still finds
// them.
constexpr std::uint32_t kPid = 4242;
// Expected from both the empty fake desktop and the Linux backend.
const std::string kNoWindowPrelude =
    "EasyEDA Pro window not found (no visible easyeda-pro.exe / EasyEDA top-level window)";

// Adds a fresh scripted desktop per test to the relay fixture. No extension is connected at the
// start; each test does that itself, so the unconnected case can be checked too.
class NativeAutorouteTest : public EasyEdaRelayTest {
 protected:
  // An EasyEDA Pro window whose Route menu, Auto Route item and Run button are all there.
  void routableWindow() {
    ui_.addWindow(0x100, "EasyEDA Pro", kPid, "C:\\EasyEDA\\easyeda-pro.exe");
    // The first entry spells out the pair type because bare nested braces alone would leave the
    // list's element type undeducible. Each control's invoke() succeeds, so the flow needs no
    // rectangles or clicks.
    for (auto [name, type] : {std::pair<const char*, int>{"Route", 50011}, {"Auto Route", 50011}, {"Run", 50000}}) {
      ui_.windowRoot->add(name, type, kPid)->invokeWorks = true;
    }
  }
  // Passes ui_ to the handler in place of the platform backend, unlike the fixture's call().
  json route(const json& args) { return handleEasyEdaToolWith(*server_, "easyeda_native_autoroute", args, ui_); }
  // Needs a connected extension, since it dereferences extension_.
  std::size_t countCalls(const std::string& tool) {
    std::size_t n = 0;
    for (const json& r : extension_->received()) n += r["name"] == tool ? 1 : 0;
    return n;
  }
  FakeUiBackend ui_;
};

// Feeds one value to both ranges, so each row shows two clamps: 1000 rises to 5000 for the first
// and stays 1000 for the second. Fractions are cut off, so 30000.5 gives 30000. Numbers too large
// for an int must end at the nearer limit instead of wrapping, while strings, booleans, null and
// NaN take the default.
TEST(NativeAutorouteClamps, Table) {
  struct Case {
    json value;
    int timeout;  // "timeout_ms"
    int dialog;   // "dialog_timeout_ms"
  };
  // clang-format off
  const Case cases[] = {
      {1000, 5000, 1000},       {700000, 600000, 30000},  {30000.5, 30000, 30000}, {0, 5000, 1000},
      {99999, 99999, 30000},    {"abc", 120000, 5000},    {true, 120000, 5000},    {nullptr, 120000, 5000},
      {1e300, 600000, 30000},   {-1e300, 5000, 1000},     {std::numeric_limits<double>::quiet_NaN(), 120000, 5000},
      {18446744073709551615u, 600000, 30000},             {-9223372036854775807, 5000, 1000},
  };
  // clang-format on
  for (const Case& c : cases) {
    const json args = {{"timeout_ms", c.value}, {"dialog_timeout_ms", c.value}};
    EXPECT_EQ(easyeda_uia::clampedArgument(args, "timeout_ms", 120000, 5000, 600000), c.timeout) << c.value;
    EXPECT_EQ(easyeda_uia::clampedArgument(args, "dialog_timeout_ms", 5000, 1000, 30000), c.dialog) << c.value;
  }
  // A missing key takes the default as well.
  EXPECT_EQ(easyeda_uia::clampedArgument(json::object(), "timeout_ms", 120000, 5000, 600000), 120000);
}

TEST_F(NativeAutorouteTest, ExtensionAnswers) {
  const std::string port = std::to_string(server_->pluginPort());
  // No extension has connected yet, so the handler must report that itself, naming the port.
  EXPECT_EQ(route({{"timeout_ms", 1000}}),
            json({{"ok", false},
                  {"triggered", false},
                  {"error", "EasyEDA Pro desktop extension is not connected on port " + port}}));
  // The failure came back without any waiting on the virtual clock.
  EXPECT_TRUE(ui_.sleeps.empty());

  auto& extension = connectExtension();
  const json refusedWithDocument = {{"ok", false}, {"error", "No PCB open"}, {"active_document", "/p/a.epro"}};
  // A boolean true in "triggered" ends the call with the extension's own answer plus "ok". A
  // refusal is kept under "dom_attempt", and its error is lifted to the top only if it is a
  // string, so 7 gives the general text. The last two rows forbid the window route; the string
  // "true" does not count as triggered.
  struct Case {
    json args;
    json answer;
    json expected;
  };
  // clang-format off
  const Case cases[] = {
      {{{"timeout_ms", 1000}, {"net", "GND"}},
       {{"triggered", true}, {"routed", 3}},
       {{"triggered", true}, {"routed", 3}, {"ok", true}}},
      {json::object(),
       refusedWithDocument,
       {{"ok", false}, {"triggered", false}, {"dom_attempt", refusedWithDocument}, {"error", "No PCB open"},
        {"active_document", "/p/a.epro"}}},
      {json::object(),
       {{"ok", false}, {"error", 7}},
       {{"ok", false}, {"triggered", false}, {"dom_attempt", {{"ok", false}, {"error", 7}}},
        {"error", "EasyEDA plugin rejected the native autoroute request"}}},
      {{{"allow_win32_ui_automation", false}},
       {{"ok", true}, {"triggered", false}},
       {{"ok", false}, {"triggered", false}, {"dom_attempt", {{"ok", true}, {"triggered", false}}},
        {"error", "DOM trigger failed and allow_win32_ui_automation=false"}}},
      {{{"allow_win32_ui_automation", false}},
       {{"triggered", "true"}},
       {{"ok", false}, {"triggered", false}, {"dom_attempt", {{"triggered", "true"}}},
        {"error", "DOM trigger failed and allow_win32_ui_automation=false"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump() + " -> " + c.answer.dump());
    // Queued for one use, so a row cannot receive the answer of the row before it.
    extension.answerOnce("easyeda_native_autoroute", FakeReply::result(c.answer));
    EXPECT_EQ(route(c.args), c.expected);
    // Arguments are forwarded unchanged except "timeout_ms", which is always present and clamped:
    // 1000 becomes 5000, and an absent value becomes 120000.
    json forwarded = c.args;
    forwarded["timeout_ms"] = easyeda_uia::clampedArgument(c.args, "timeout_ms", 120000, 5000, 600000);
    EXPECT_EQ(extension.received().back(), json({{"name", "easyeda_native_autoroute"}, {"arguments", forwarded}}));
  }
  // In all the rows above the extension's answer settled the outcome, so the track count was never
  // asked for.
  EXPECT_EQ(countCalls("easyeda_inspect_pcb"), 0u);

  // The count cannot be read before triggering.
  extension.answerOnce("easyeda_native_autoroute", FakeReply::result({{"needs_win32_ui_automation", true}}));
  // A count given as a string is refused, not parsed.
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", "5"}}));
  json result = route(json::object());
  EXPECT_EQ(result["error"],
            "Could not read the PCB track count before triggering: easyeda_inspect_pcb returned no tracks_count");
  EXPECT_EQ(extension.received().back(),
            json({{"name", "easyeda_inspect_pcb"}, {"arguments", {{"summary_only", true}}}}));
  // A null result still leads on to the count. There, 1e12 is numeric but too large for a 32-bit
  // int, and is reported like a missing count.
  extension.answerOnce("easyeda_native_autoroute", FakeReply::result(nullptr));
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", 1e12}}));
  EXPECT_EQ(route(json::object())["error"],
            "Could not read the PCB track count before triggering: easyeda_inspect_pcb returned no tracks_count");

  // No window to drive.
  extension.answerOnce("easyeda_native_autoroute", FakeReply::result(json::object()));
  // A usable count gets the flow past the previous error; with no windows in ui_, it then stops at
  // the window search.
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", 4}}));
  result = route(json::object());
  EXPECT_EQ(result["error"], "Win32 UI Automation trigger failed: " + kNoWindowPrelude);
  EXPECT_EQ(result["win32"], json({{"error", kNoWindowPrelude}}));
  EXPECT_EQ(result["ok"], false);
}

// The first 10 is the count before triggering; the polls then read 10, 40, 55, 55, 55, 55. The
// unchanged 10 must not pass for a finished run, because nothing has moved yet. After the rise to
// 55, three equal readings settle it, giving 55 - 10 = 45 added tracks.
TEST_F(NativeAutorouteTest, CountPollingSettles) {
  auto& extension = connectExtension();
  routableWindow();
  extension.answer("easyeda_native_autoroute", FakeReply::result({{"ok", true}, {"triggered", false}}));
  for (double count : {10.0, 10.0, 40.0, 55.0, 55.0, 55.0, 55.0}) {
    extension.answerOnce("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", count}}));
  }
  // Served only if polling goes on too long: an eighth read would return 99 and break the checks
  // on the final count and the number of calls.
  extension.answer("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", 99}}));
  // The 0 is raised to the lower limit of 1000, so the dialog step still has some time.
  const json result = route({{"dialog_timeout_ms", 0}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["triggered"], true);
  EXPECT_EQ(result["method"], "win32_uia");
  EXPECT_EQ(result["before_tracks"], 10);
  EXPECT_EQ(result["after_tracks"], 55);
  EXPECT_EQ(result["added_tracks"], 45);
  EXPECT_EQ(result["settled"], true);
  EXPECT_EQ(result["win32"]["stage"], "triggered");
  EXPECT_EQ(result["dom_attempt"], json({{"ok", true}, {"triggered", false}}));
  // One read before triggering plus six polls.
  EXPECT_EQ(countCalls("easyeda_inspect_pcb"), 7u);
  // Takes only the last six sleeps, since the window steps before them may have slept on the same
  // clock.
  const std::vector<int> polls(ui_.sleeps.end() - 6, ui_.sleeps.end());
  EXPECT_EQ(polls, std::vector<int>(6, 1500));
}

TEST_F(NativeAutorouteTest, CountThatNeverMovesRunsTheWholeTimeout) {
  auto& extension = connectExtension();
  routableWindow();
  extension.answer("easyeda_native_autoroute", FakeReply::result(json::object()));
  // 12.9 has to be cut to 12; otherwise the first poll of 12 would look like a change in the
  // count.
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", 12.9}}));
  extension.answer("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", 12}}));
  const std::int64_t started = ui_.clock;
  const json result = route({{"timeout_ms", 5000}});
  // Running out of time is not an error: the trigger worked, so "ok" stays true and only "settled"
  // is false.
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["before_tracks"], 12);
  EXPECT_EQ(result["after_tracks"], 12);
  EXPECT_EQ(result["added_tracks"], 0);
  EXPECT_EQ(result["settled"], false);
  // Four polls of 1.5 s pass the 5 s deadline.
  EXPECT_EQ(countCalls("easyeda_inspect_pcb"), 5u);
  // Three polls reach only 4500 ms, so a fourth is needed, ending at 6000. The check is a lower
  // bound because the window steps can add sleeps of their own.
  EXPECT_GE(ui_.clock - started, 5000);
}

// Goes through call(), which injects no backend, so the handler uses the platform's own. The count
// is scripted because it is read before the window search, and without it the test would stop at
// an earlier error.
TEST_F(NativeAutorouteTest, LinuxBackendThroughTheHandler) {
  auto& extension = connectExtension();
  extension.answer("easyeda_native_autoroute", FakeReply::result({{"ok", true}, {"triggered", false}}));
  extension.answer("easyeda_inspect_pcb", FakeReply::result({{"tracks_count", 3}}));
  const json result = call("easyeda_native_autoroute", {{"timeout_ms", 5000}});
  // Compares the whole object, so a failed trigger must not carry extra fields such as
  // "before_tracks" or "method".
  EXPECT_EQ(result, json({{"ok", false},
                          {"triggered", false},
                          {"dom_attempt", {{"ok", true}, {"triggered", false}}},
                          {"win32", {{"error", kNoWindowPrelude}}},
                          {"error", "Win32 UI Automation trigger failed: " + kNoWindowPrelude}}));
}

}  // namespace
}  // namespace tesvo
