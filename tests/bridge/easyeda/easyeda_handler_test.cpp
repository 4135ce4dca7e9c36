// The EasyEDA tool handler against FakeEasyEdaExtension over the real relay:
// roads by tool name, live status, post-processing of relayed results, the
// API call guard, wrongly typed arguments and the one-call-at-a-time lock.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "bridge/easyeda/easyeda_api_catalog.h"
#include "bridge/easyeda/easyeda_test_support.h"
#include "bridge/server/tool_dispatch.h"
#include "common/call_control.h"

namespace tesvo {
namespace {

using testing_support::addSession;
using testing_support::EasyEdaRelayTest;
using testing_support::FakeReply;
using testing_support::waitUntil;

using EasyEdaHandlerTest = EasyEdaRelayTest;

// The shape in which the fake extension records a call. The tests compare it as a whole, so an
// argument added, dropped or changed on the way makes them fail.
json relayed(const std::string& tool, const json& arguments) { return json{{"name", tool}, {"arguments", arguments}}; }

TEST_F(EasyEdaHandlerTest, RoadsByToolName) {
  auto& extension = connectExtension();
  // One row for each road a call can take. A row without a reply is answered on the bridge's side
  // and expects an empty "received" list; a relayed row states both what the extension must get
  // and what the caller must see.
  struct Case {
    std::string tool;
    json args;
    std::optional<FakeReply> reply;  // the extension's answer when the call is relayed
    std::vector<json> received;      // what the extension got
    json expected;
  };
  // Conversion runs here, never through the extension.
  const json convertAnswer = handleEasyEdaConvert(json{{"input_file", "/x.json"}});
  // Holds a time-out and an output folder on purpose: a library search must pass on the whole
  // argument object, including members that other tools act upon.
  const json searchArgs = {{"keyword", "10k"}, {"timeout_ms", 30000}, {"output_dir", ""}};
  // clang-format off
  const Case cases[] = {
      {"easyeda_convert", {{"input_file", "/x.json"}}, std::nullopt, {}, convertAnswer},
      // Native autoroute: the extension gets the clamped time-out.
      {"easyeda_native_autoroute", {{"net", "GND"}}, FakeReply::result({{"triggered", true}}),
       {relayed("easyeda_native_autoroute", {{"net", "GND"}, {"timeout_ms", 120000}})},
       {{"triggered", true}, {"ok", true}}},
      {"easyeda_invoke_api", {{"describe_api", "eda.pcb_Drc.check"}, {"api_path", "eda.sys_Shell.run"}},
       std::nullopt, {}, introspectEasyEdaApi({{"describe_api", "eda.pcb_Drc.check"}})},
      // Relayed with the whole argument copy; "ok" completed.
      {"easyeda_search_library", searchArgs, FakeReply::result({{"items", json::array()}}),
       {relayed("easyeda_search_library", searchArgs)}, {{"items", json::array()}, {"ok", true}}},
      // Arguments that are not an object go as {}; "ok": false stays.
      {"easyeda_edit_schematic", json::array({1, 2}), FakeReply::result({{"ok", false}, {"error", "busy"}}),
       {relayed("easyeda_edit_schematic", json::object())}, {{"ok", false}, {"error", "busy"}}},
      {"easyeda_edit_schematic", "text", FakeReply::result(json::object()),
       {relayed("easyeda_edit_schematic", json::object())}, {{"ok", true}}},
      // Results that are not objects come back as sent, without "ok".
      {"easyeda_inspect_schematic", json::object(), FakeReply::result(nullptr),
       {relayed("easyeda_inspect_schematic", json::object())}, nullptr},
      {"easyeda_inspect_pcb", json::object(), FakeReply::result(json::array({1, "a"})),
       {relayed("easyeda_inspect_pcb", json::object())}, json::array({1, "a"})},
      // A name the bridge does not know is relayed unchanged.
      {"easyeda_rotate_everything", {{"angle", 90}}, FakeReply::result({{"done", 1}}),
       {relayed("easyeda_rotate_everything", {{"angle", 90}})}, {{"done", 1}, {"ok", true}}},
      {"easyeda_invoke_api", {{"api_path", "eda.pcb_Drc.check"}, {"args", {true}}}, FakeReply::result({{"value", 3}}),
       {relayed("easyeda_invoke_api", {{"api_path", "eda.pcb_Drc.check"}, {"args", {true}}})},
       {{"value", 3}, {"ok", true}}},
      // The extension's JSON-RPC error becomes the tool's error.
      {"easyeda_edit_pcb", json::object(), FakeReply::error("No PCB document is open"),
       {relayed("easyeda_edit_pcb", json::object())}, {{"ok", false}, {"error", "No PCB document is open"}}},
  };
  // clang-format on
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    if (c.reply) extension.answerOnce(c.tool, *c.reply);
    EXPECT_EQ(call(c.tool, c.args), c.expected);
    const std::vector<json> all = extension.received();
    // Guards the iterator arithmetic below: if the list were shorter than "seen", begin() + seen
    // would point past its end, which is undefined.
    ASSERT_GE(all.size(), seen);
    // Looks only at the messages this call caused. The conversion row leaves "seen" at 0; the
    // autoroute row then makes the list one long, and its slice is exactly that message, with the
    // time-out of 120000 ms filled in although the caller gave none.
    EXPECT_EQ(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), c.received);
    seen = all.size();
  }

  // The live status is answered without asking the extension.
  const json status = call("easyeda_live_status", {{"anything", 1}});
  // Version and document are those the fake extension has when connectExtension() gets no
  // arguments. The unknown argument "anything" has no effect on the answer.
  EXPECT_EQ(status, json({{"ok", true},
                          {"plugin_connected", true},
                          {"plugin_port", server_->pluginPort()},
                          {"version", "2.4.1"},
                          {"active_document", "/projects/amp/amp.epro"}}));
  EXPECT_EQ(extension.receivedCount(), seen);
}

TEST_F(EasyEdaHandlerTest, RelayFailuresAreResults) {
  const std::string port = std::to_string(server_->pluginPort());
  // Must run before connectExtension(): it checks the answer given while nothing is connected. The
  // failure arrives as an ordinary result with "ok" false, and its text names the port the
  // extension should have used.
  EXPECT_EQ(call("easyeda_inspect_pcb"),
            json({{"ok", false}, {"error", "EasyEDA Pro desktop extension is not connected on port " + port}}));

  auto& extension = connectExtension();
  // The extension stays connected but gives no answer, so this call ends through its own time-out
  // and not through the missing-connection path above.
  extension.answer("easyeda_inspect_pcb", FakeReply::none());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("easyeda_inspect_pcb", {{"timeout_ms", 300}}),
            json({{"ok", false}, {"error", "Timed out waiting for easyeda plugin response"}}));
  // Only a lower bound is checked. An upper bound would make the test fail on a slow machine,
  // while ending before 300 ms would mean that the caller's time-out was not used.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(EasyEdaHandlerTest, LiveStatus) {
  const std::string bridgeVersion = "EasyEDA-Pro-Bridge-1.3.3";
  // Without an extension the status is still ok. It then gives the bridge's own version text and
  // an empty document, so callers have to read "plugin_connected" to learn whether anything is
  // there.
  EXPECT_EQ(call("easyeda_live_status"), json({{"ok", true},
                                               {"plugin_connected", false},
                                               {"plugin_port", server_->pluginPort()},
                                               {"version", bridgeVersion},
                                               {"active_document", ""}}));

  struct Session {
    int id;
    std::string app, document, version;
    bool connected;
  };
  // Sessions put into the relay and the status they must lead to. Version and document are chosen
  // separately: in the first row session 7 supplies "/b.epro", but its version is empty, so "2.0"
  // comes from session 3.
  struct Case {
    std::vector<Session> sessions;
    bool connected;
    std::string version, document;
  };
  // clang-format off
  const Case cases[] = {
      // The newer extension's document; the newest non-empty version.
      {{{3, "easyeda", "/a.epro", "2.0", true}, {7, "easyeda", "/b.epro", "", true}}, true, "2.0", "/b.epro"},
      {{{3, "easyeda", "/a.epro", "2.0", true}, {7, "easyeda", "/b.epro", "2.1", true}}, true, "2.1", "/b.epro"},
      // Disconnected sessions and other families do not count.
      {{{3, "easyeda", "/a.epro", "2.0", true}, {7, "easyeda", "/b.epro", "2.1", false}, {9, "kicad", "/k", "9", true}},
       true, "2.0", "/a.epro"},
      {{{4, "easyeda", "", "", true}}, true, bridgeVersion, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Starts each row with an empty relay. Sessions left from the row before would still count and
    // could supply the version or document.
    for (const PluginSessionState& state : server_->relay().sessionStates())
      server_->relay().eraseSession(state.record.id);
    // Puts the session straight into the relay without a real connection, which lets a row choose
    // ids, other families and disconnected states freely.
    for (const Session& s : c.sessions) addSession(*server_, s.id, s.app, s.document, s.version, s.connected);
    EXPECT_EQ(call("easyeda_live_status"), json({{"ok", true},
                                                 {"plugin_connected", c.connected},
                                                 {"plugin_port", server_->pluginPort()},
                                                 {"version", c.version},
                                                 {"active_document", c.document}}));
  }
  for (const PluginSessionState& state : server_->relay().sessionStates())
    server_->relay().eraseSession(state.record.id);
}

TEST_F(EasyEdaHandlerTest, LiveStatusFollowsTheExtensionsDocument) {
  auto& extension = connectExtension("3.0.2", "/p/first.epro");
  extension.answer("easyeda_inspect_pcb", FakeReply::result({{"ok", true}, {"active_document", "/p/second.epro"}}));
  // The result itself is not looked at. The call matters for its side effect: the
  // "active_document" in the relayed reply becomes the document of the session, which the next
  // status reads.
  call("easyeda_inspect_pcb", {{"summary_only", true}});
  const json status = call("easyeda_live_status");
  EXPECT_EQ(status["active_document"], "/p/second.epro");
  // The reply named no version, so the one given on connecting stays.
  EXPECT_EQ(status["version"], "3.0.2");
}

TEST_F(EasyEdaHandlerTest, ApiGuard) {
  auto& extension = connectExtension();
  // A standing answer for all the relayed rows; the refused rows must end before it is used.
  extension.answer("easyeda_invoke_api", FakeReply::result({{"ok", true}}));
  const std::string formats = " (allowed: JLCEDA, EasyEDA, PADS, Protel2, Allegro, DISA)";
  // The rows also fix which member names the function: "api_path" comes before "api", and "api"
  // before "method". Presence decides, not usefulness, so a null "api_path" beside a valid
  // "method" is still refused. The "eda." prefix may be left out; the path is then relayed as the
  // caller wrote it, while a netlist format refusal shows it with the prefix.
  struct Case {
    json args;
    std::string refusal;              // empty: relayed
    std::optional<json> relayedArgs;  // the "args" member the extension got (nullopt: none)
  };
  // clang-format off
  const Case cases[] = {
      {{{"api_path", "eda.sch_PrimitiveWire.getAll"}}, "", std::nullopt},
      {{{"api_path", "eda.sch_"}}, "EasyEDA API 'eda.sch_' is outside the allowed eda.* whitelist", std::nullopt},
      {{{"api_path", "eda.sys_Document"}}, "EasyEDA API 'eda.sys_Document' is outside the allowed eda.* whitelist",
       std::nullopt},
      {{{"api_path", "eda.sys_DocumentX.open"}}, "", std::nullopt},
      {{{"api_path", "eda.sys_Shell.run"}}, "EasyEDA API 'eda.sys_Shell.run' is outside the allowed eda.* whitelist",
       std::nullopt},
      {{{"api_path", "EDA.sch_PrimitiveWire.getAll"}},
       "EasyEDA API 'EDA.sch_PrimitiveWire.getAll' is outside the allowed eda.* whitelist", std::nullopt},
      {{{"api_path", "sch_PrimitiveWire.getAll"}}, "", std::nullopt},
      {{{"api_path", "lib_Device.getByLcscIds"}},
       "EasyEDA API 'lib_Device.getByLcscIds' is outside the allowed eda.* whitelist", std::nullopt},
      {{{"api_path", "eda.pcb_Net.getNetlist()"}}, "Invalid EasyEDA API identifier", std::nullopt},
      {{{"api_path", "eda.pcb Net.getNetlist"}}, "Invalid EasyEDA API identifier", std::nullopt},
      {{{"api_path", "eda.pcb_Nét.get"}}, "Invalid EasyEDA API identifier", std::nullopt},
      {{{"api_path", ""}, {"api", "eda.pcb_Drc.check"}}, "Invalid EasyEDA API identifier", std::nullopt},
      {{{"method", "eda.pcb_Drc.check"}}, "", std::nullopt},
      {{{"api", "eda.pcb_Drc.check"}, {"method", "nonsense()"}}, "", std::nullopt},
      {json::object(), "Invalid EasyEDA API identifier", std::nullopt},
      // Identifiers that are not texts.
      {{{"api_path", 42}}, "Invalid EasyEDA API identifier", std::nullopt},
      {{{"api_path", nullptr}, {"method", "eda.pcb_Drc.check"}}, "Invalid EasyEDA API identifier", std::nullopt},
      {{{"api", {"eda.pcb_Drc.check"}}}, "Invalid EasyEDA API identifier", std::nullopt},
      // Netlist formats.
      {{{"api_path", "eda.pcb_Net.getNetlist"}}, "", json::array({"JLCEDA"})},
      {{{"api_path", "eda.pcb_Net.getNetlist"}, {"args", "PADS"}}, "", json::array({"JLCEDA"})},
      {{{"api_path", "eda.pcb_Net.getNetlist"}, {"args", {"jlceda_pro"}}}, "", json::array({"JLCEDA"})},
      {{{"api_path", "eda.pcb_Net.setNetlist"}, {"args", {nullptr, 3}}}, "", json::array({"JLCEDA", 3})},
      {{{"api_path", "eda.pcb_Net.setNetlist"}, {"args", {"", 3}}}, "", json::array({"JLCEDA", 3})},
      {{{"api_path", "eda.pcb_Net.getNetlist"}, {"args", {"PADS"}}}, "", json::array({"PADS"})},
      {{{"api_path", "eda.sch_Netlist.setNetlist"}, {"args", {"KiCad"}}},
       "Invalid EasyEDA Pro netlist format 'KiCad' for eda.sch_Netlist.setNetlist" + formats, std::nullopt},
      {{{"api_path", "eda.sch_Netlist.setNetlist"}, {"args", {"easyeda"}}},
       "Invalid EasyEDA Pro netlist format 'easyeda' for eda.sch_Netlist.setNetlist" + formats, std::nullopt},
      {{{"api_path", "eda.sch_Netlist.setNetlist"}, {"args", {42}}},
       "EasyEDA netlist format argument (args[0]) must be a string", std::nullopt},
      {{{"api_path", "sch_Netlist.getNetlist"}, {"args", {"Allegro"}}}, "", json::array({"Allegro"})},
      {{{"api_path", "sch_Netlist.getNetlist"}, {"args", {"Kicad"}}},
       "Invalid EasyEDA Pro netlist format 'Kicad' for eda.sch_Netlist.getNetlist" + formats, std::nullopt},
      // Other functions' "args" are never looked at.
      {{{"api_path", "eda.pcb_Drc.check"}, {"args", "anything"}}, "", json("anything")},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::size_t before = extension.receivedCount();
    const json result = call("easyeda_invoke_api", c.args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(result, json({{"ok", false}, {"error", c.refusal}}));
      // An unchanged count proves that the refusal came from the guard and that the extension was
      // not asked.
      EXPECT_EQ(extension.receivedCount(), before);
      continue;
    }
    EXPECT_EQ(result, json({{"ok", true}}));
    // Must hold before received().back() is used: the list has to have grown by this call, or
    // back() would show an older message.
    ASSERT_EQ(extension.receivedCount(), before + 1);
    json expectedArgs = c.args;
    // Replaces just the "args" member, so everything else must arrive as given. For the netlist
    // functions a missing or empty format becomes "JLCEDA" while later arguments stay: [null, 3]
    // goes out as ["JLCEDA", 3]. The bare text "PADS" is not a list and gives ["JLCEDA"], whereas
    // ["PADS"] is kept.
    if (c.relayedArgs) expectedArgs["args"] = *c.relayedArgs;
    EXPECT_EQ(extension.received().back(), relayed("easyeda_invoke_api", expectedArgs));
  }
}

TEST_F(EasyEdaHandlerTest, DispatcherReachesTheHandler) {
  auto& extension = connectExtension();
  // Goes through the general tool dispatcher instead of the fixture's call(), to show that the
  // tool names are routed to this handler.
  EXPECT_EQ(callToolTimed(*server_, "easyeda_live_status", json::object())["plugin_connected"], true);
  server_->setExportsDisallowed(true);
  EXPECT_EQ(callToolTimed(*server_, "easyeda_export_jlcpcb", {{"output_dir", "/tmp/x"}})["error"],
            "Manufacturing and file exports are locked in tesvo settings");
  // Neither call reached the extension: the status is answered locally, and the locked export is
  // turned away before it is relayed.
  EXPECT_EQ(extension.receivedCount(), 0u);
}

TEST_F(EasyEdaHandlerTest, OneCallAtATimeExceptConversionAndStatus) {
  auto& extension = connectExtension();
  // The answer is held back until release() near the end of the test, so the first call occupies
  // the extension through all the steps between.
  extension.answer("easyeda_inspect_pcb",
                   FakeReply::heldResult({{"ok", true}, {"connectivity_audit", json::object()}}));
  // std::launch::async forces a thread of its own. With the default policy the call might be
  // deferred until get() and would not hold anything meanwhile.
  auto slow = std::async(std::launch::async, [this] { return call("easyeda_inspect_pcb"); });
  // Once the message has arrived, the slow call surely holds the extension. Without this wait one
  // of the later calls could get there first, and the checks would test nothing.
  ASSERT_TRUE(waitUntil([&] { return extension.receivedCount() == 1; }));

  // Conversion does not wait for the running call.
  EXPECT_EQ(call("easyeda_convert", {{"input_file", "/x.json"}})["error"],
            "easyeda_convert requires 'input_path' or 'easyeda_json'");
  // A wait of zero only asks for the state. "timeout" means the slow call is still running, so the
  // conversion finished beside it and not after it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The live status, which needs no extension call, does not wait either.
  auto status = std::async(std::launch::async, [this] { return call("easyeda_live_status"); });
  // The 30 seconds are a generous limit for slow machines, not an expected duration. A call that
  // wrongly waited for the held one fails here instead of hanging the test.
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(status.get()["plugin_connected"], true);
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Neither do the catalog and the guard's refusals.
  for (const json& args : {json{{"describe_api", "eda.pcb_Drc.check"}}, json{{"search_api", "drc"}},
                           json{{"api_path", "eda.sys_Shell.run"}}}) {
    auto local = std::async(std::launch::async, [this, args] { return call("easyeda_invoke_api", args); });
    ASSERT_EQ(local.wait_for(std::chrono::seconds(30)), std::future_status::ready) << args;
    // Only the refused "eda.sys_Shell.run" has an error. The two catalog requests carry no
    // "api_path" and must succeed while the extension is busy.
    EXPECT_EQ(local.get().contains("error"), args.contains("api_path")) << args;
  }
  // A call's own time-out covers its wait for the extension: it is answered
  // once the time-out has passed, and never reaches the extension.
  const auto started = std::chrono::steady_clock::now();
  auto timed = std::async(std::launch::async, [this] { return call("easyeda_inspect_pcb", {{"timeout_ms", 400}}); });
  ASSERT_EQ(timed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(timed.get(), (json{{"ok", false},
                               {"error",
                                "EasyEDA Pro extension busy: another EasyEDA call held it for the whole "
                                "time-out (400 ms)"}}));
  // Still only the slow call: the one that timed out gave up its place in the queue without
  // sending anything.
  EXPECT_EQ(extension.receivedCount(), 1u);
  // So does a cancelled call (its client left): it stops waiting.
  {
    // Declared before the future that uses it by reference. Destruction runs in reverse order, and
    // the future from std::async waits for its thread, so the control outlives the call.
    CallControl control;
    auto cancelled = std::async(std::launch::async, [this, &control] {
      CallScope scope(&control);
      return call("easyeda_inspect_pcb");
    });
    // Shows that the call really is waiting before it is cancelled; otherwise its quick end below
    // could have another cause.
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    control.cancel();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(cancelled.get()["ok"], false);
  }

  // Every other EasyEDA call waits, and nothing else reaches the extension
  // meanwhile.
  auto search = std::async(std::launch::async, [this] { return call("easyeda_search_library", {{"q", "x"}}); });
  // A waiting call can only be observed for a limited time, so 300 ms without a result counts as
  // blocked. The message count checked next shows that it is not waiting inside the extension.
  EXPECT_EQ(search.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(extension.receivedCount(), 1u);
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  extension.release();
  EXPECT_EQ(slow.get()["ok"], true);
  EXPECT_EQ(search.get()["ok"], true);
  // The slow call and the search, and nothing more. The timed-out and cancelled calls did not
  // reach the extension late, after it became free.
  EXPECT_EQ(extension.receivedCount(), 2u);
}

}  // namespace
}  // namespace tesvo
