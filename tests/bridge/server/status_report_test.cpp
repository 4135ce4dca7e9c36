/*
 * These tests check the status report in two forms: as a JSON value built afresh from the server's
 * state, and as cached text used for direct output and for RPC replies. The first tests fix the
 * member names, JSON types and fallback values of the built report. The later ones take that build
 * as the reference and require the cached text to equal it byte for byte after state changes, and
 * when two servers share one kept copy. Servers are created in the test process with loopback
 * options, and plugin sessions are put straight into the relay's table.
 */
#include "bridge/server/status_report.h"

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/tool_dispatch.h"
#include "server_test_support.h"

namespace tesvo {
namespace {

using testing_support::addSession;
using testing_support::loopbackOptions;

// The JSON kinds a report member may have. Int accepts integers stored with or without a sign,
// Unsigned only those stored without one, so counters use Unsigned and values that can be -1 use
// Int.
enum class T { Bool, Text, Int, Unsigned, Float, Array, Object };

bool hasType(const json& v, T t) {
  switch (t) {
    case T::Bool:
      return v.is_boolean();
    case T::Text:
      return v.is_string();
    case T::Int:
      return v.is_number_integer();  // signed or unsigned
    case T::Unsigned:
      // A value stored from a signed type fails even when it is not negative, so this notices a
      // counter whose C++ type has changed.
      return v.is_number_unsigned();
    case T::Float:
      // An integer 0 does not pass, so an average has to be written as 0.0 even before the first
      // call.
      return v.is_number_float();
    case T::Array:
      return v.is_array();
    case T::Object:
      return v.is_object();
  }
  // Reached only if t holds a value that is none of the enumerators.
  return false;
}

// Compares the exact set of keys first, so an extra member fails just as a missing one does, and
// then the type of each member present. The fatal assertion leaves only this helper; the calling
// test goes on.
void expectShape(const json& object, const std::map<std::string, T>& shape, const std::string& where) {
  ASSERT_TRUE(object.is_object()) << where;
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  std::set<std::string> expected;
  for (const auto& [key, type] : shape) expected.insert(key);
  EXPECT_EQ(keys, expected) << where;
  for (const auto& [key, type] : shape) {
    // A missing key was already reported by the set comparison. Without this test, at() would
    // throw and hide the remaining type checks.
    if (object.contains(key)) {
      EXPECT_TRUE(hasType(object.at(key), type)) << where << "." << key << " = " << object.at(key);
    }
  }
}

// Shared by the easyeda, kicad and freecad blocks. The accelerator block has these fifteen members
// and seven more, listed in the test below.
const std::map<std::string, T> kFamilyShape = {{"name", T::Text},
                                               {"enabled", T::Bool},
                                               {"available", T::Bool},
                                               {"plugin_connected", T::Bool},
                                               {"binary_path", T::Text},
                                               {"version", T::Text},
                                               {"bridge_version", T::Text},
                                               {"active_document", T::Text},
                                               {"total_calls", T::Unsigned},
                                               {"success_calls", T::Unsigned},
                                               {"failed_calls", T::Unsigned},
                                               {"last_call_duration_ms", T::Int},
                                               {"avg_call_duration_ms", T::Float},
                                               {"last_tool_called", T::Text},
                                               {"last_call_epoch", T::Int}};

// Makes one call in each of two families, so that function_stats and recent_calls have entries
// whose shape can be checked; an empty array would satisfy the type check alone.
TEST(StatusReport, MemberSetsAndJsonTypes) {
  EdaRpcServer server(loopbackOptions());
  std::string error;
  ASSERT_TRUE(registerToolFamilies(server, error)) << error;
  // The easyeda family is left without a handler, yet the call made to it below must still be
  // counted among the statistics and recent calls.
  server.setToolHandler("easyeda", nullptr);
  server.setToolHandler("freecad", nullptr);
  // A stub result is enough, because the test looks at how the call is recorded and not at what
  // the tool does.
  server.setToolHandler("kicad", [](const ToolContext&, const std::string&, const json&) {
    return json{{"ok", true}};
  });
  // The order of these two calls matters: the easyeda call comes last and is expected first in
  // recent_calls.
  callToolTimed(server, "kicad_run_erc", json{{"schematic_path", "/a.kicad_sch"}});
  callToolTimed(server, "easyeda_invoke_api", json{{"api_path", "sch_Wire.create"}});

  json report = buildStatusReport(server);
  expectShape(report,
              {{"ok", T::Bool},
               {"bridge_version", T::Text},
               {"platform", T::Text},
               {"rpc_port", T::Int},
               {"plugin_port", T::Int},
               {"disallow_exports", T::Bool},
               {"tools", T::Array},
               {"accelerator_capabilities", T::Object},
               {"function_stats", T::Array},
               {"recent_calls", T::Array}},
              "report");
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["bridge_version"], "1.3.3");
#ifdef _WIN32
  EXPECT_EQ(report["platform"], "windows-x64");
#else
  EXPECT_EQ(report["platform"], "linux-x64");
#endif

  // Fatal, because the code below indexes blocks 0 to 3. Three are tool families and the last is
  // the accelerator.
  ASSERT_EQ(report["tools"].size(), 4u);
  const char* names[] = {"easyeda", "kicad", "freecad"};
  // The position of each family is part of what is checked. The later tests rely on it when they
  // read kicad at index 1 and freecad at index 2.
  for (int i = 0; i < 3; ++i) {
    expectShape(report["tools"][i], kFamilyShape, names[i]);
    EXPECT_EQ(report["tools"][i]["name"], names[i]);
    EXPECT_EQ(report["tools"][i]["bridge_version"], "1.3.3");
  }
  std::map<std::string, T> acceleratorShape = {{"name", T::Text},
                                               {"enabled", T::Bool},
                                               {"available", T::Bool},
                                               {"plugin_connected", T::Bool},
                                               {"binary_path", T::Text},
                                               {"version", T::Text},
                                               {"bridge_version", T::Text},
                                               {"active_document", T::Text},
                                               {"gpu_available", T::Bool},
                                               {"compute_backend", T::Text},
                                               {"compute_device", T::Text},
                                               {"compute_units", T::Int},
                                               {"clock_mhz", T::Int},
                                               {"global_mem_bytes", T::Unsigned},
                                               {"capability_score", T::Int},
                                               {"total_calls", T::Unsigned},
                                               {"success_calls", T::Unsigned},
                                               {"failed_calls", T::Unsigned},
                                               {"last_call_duration_ms", T::Int},
                                               {"avg_call_duration_ms", T::Float},
                                               {"last_tool_called", T::Text},
                                               {"last_call_epoch", T::Int}};
  // Same call members as a family block, with the compute device's figures in between.
  expectShape(report["tools"][3], acceleratorShape, "accelerators");
  // Only the number of members is fixed here; their names and types are not looked at.
  EXPECT_EQ(report["accelerator_capabilities"].size(), 15u);

  // One entry for each distinct function called above.
  ASSERT_EQ(report["function_stats"].size(), 2u);
  for (const json& fn : report["function_stats"]) {
    expectShape(fn,
                {{"function_name", T::Text},
                 {"tool_name", T::Text},
                 {"sub_function", T::Text},
                 {"component", T::Text},
                 {"total_calls", T::Unsigned},
                 {"success_calls", T::Unsigned},
                 {"failed_calls", T::Unsigned},
                 {"last_duration_ms", T::Int},
                 {"max_duration_ms", T::Int},
                 {"avg_duration_ms", T::Float},
                 {"last_call_epoch", T::Int},
                 {"last_target_document", T::Text},
                 {"last_summary", T::Text}},
                "function");
  }
  ASSERT_EQ(report["recent_calls"].size(), 2u);
  // The entry at index 0 is the newest call. For easyeda_invoke_api the recorded name also carries
  // the API that was called: "sch_Wire.create" is shown as "(eda.sch_Wire.create)".
  EXPECT_EQ(report["recent_calls"][0]["function_name"], "easyeda_invoke_api (eda.sch_Wire.create)");
  for (const json& call : report["recent_calls"]) {
    expectShape(call,
                {{"timestamp_epoch", T::Int},
                 {"component", T::Text},
                 {"tool_name", T::Text},
                 {"function_name", T::Text},
                 {"target_document", T::Text},
                 {"duration_ms", T::Int},
                 {"success", T::Bool},
                 {"summary", T::Text}},
                "recent call");
  }
}

// Checks the values reported before any call or session exists. What depends on the machine is
// compared with the server's own probe results instead of fixed text.
TEST(StatusReport, FreshServerWithTheCpuBackend) {
  EdaRpcServer server(loopbackOptions());
  json report = buildStatusReport(server);
  for (int i = 0; i < 3; ++i) {
    const json& block = report["tools"][i];
    EXPECT_EQ(block["plugin_connected"], false);
    EXPECT_EQ(block["active_document"], "");
    EXPECT_EQ(block["total_calls"], 0u);
    // The last duration is -1 when nothing has run, which keeps it apart from a call that took 0
    // ms. The average and the epoch start at zero.
    EXPECT_EQ(block["last_call_duration_ms"], -1);
    EXPECT_EQ(block["avg_call_duration_ms"], 0.0);
    EXPECT_EQ(block["last_call_epoch"], 0);
  }
  EXPECT_EQ(report["tools"][1]["version"], server.probes().kicadTool().version);
  EXPECT_EQ(report["tools"][1]["binary_path"], server.probes().kicadTool().path);
  EXPECT_TRUE(report["function_stats"].empty());
  EXPECT_TRUE(report["recent_calls"].empty());

  const AcceleratorStatus& status = server.probes().accelerator().status;
  const json& acc = report["tools"][3];
  // The accelerator reuses the family members for other content: binary_path holds the backend and
  // device name joined by ": ", and active_document holds the device label.
  EXPECT_EQ(acc["binary_path"], status.backend + ": " + status.device_name);
  EXPECT_EQ(acc["active_document"], computeDeviceLabel(status));
  // Derived from the backend name alone, so another backend must read false.
  EXPECT_EQ(acc["gpu_available"], status.backend == "opencl_gpu");
  // Fixed strings can be expected only without OpenCL. The label then follows the thread count:
  // with 8 threads it reads "CPU Native (8 threads)".
  if (!status.opencl_ready) {
    EXPECT_EQ(acc["compute_backend"], "cpu_native");
    EXPECT_EQ(acc["compute_device"], "CPU Native Solver");
    EXPECT_EQ(acc["binary_path"], "cpu_native: CPU Native Solver");
    EXPECT_EQ(acc["plugin_connected"], false);
    EXPECT_EQ(acc["active_document"], "CPU Native (" + std::to_string(status.cpu_threads) + " threads)");
  }
}

// Follows how live sessions, recorded calls and probe results combine in one block: a session's
// own value is used when it has one, otherwise the recorded document or the probed version shows.
TEST(StatusReport, LiveSessionsAndLabels) {
  EdaRpcServer server(loopbackOptions());
  server.setToolHandler("kicad", [](const ToolContext&, const std::string&, const json&) {
    return json{{"ok", true}};
  });
  // Leaves "/rec.kicad_sch" as the recorded target. Session 1 names no document, so this is the
  // one the kicad block must show.
  callToolTimed(server, "kicad_run_erc", json{{"schematic_path", "/rec.kicad_sch"}});
  addSession(server, 1, "kicad", "", "");  // connected, no document, no version
  addSession(server, 2, "freecad", "/f.FCStd", "0.9");
  addSession(server, 3, "easyeda", "/e.json", "2.1", false);  // ended
  server.setBridgeEnabled("freecad", false);                  // also ends the FreeCAD session
  // Has to come after the bridge is switched off, since switching off ends the sessions present at
  // that time. Only a session added later can be connected while the bridge is disabled, and it
  // must still be reported as not connected.
  addSession(server, 4, "freecad", "/g.FCStd", "1.1");        // connected, but the bridge is off

  json report = buildStatusReport(server);
  const json& easyeda = report["tools"][0];
  const json& kicad = report["tools"][1];
  const json& freecad = report["tools"][2];
  EXPECT_EQ(kicad["plugin_connected"], true);
  EXPECT_EQ(kicad["active_document"], "/rec.kicad_sch");
  // Session 1 is connected but gives no version, so the probed one is reported.
  EXPECT_EQ(kicad["version"], server.probes().kicadTool().version);
  EXPECT_EQ(freecad["plugin_connected"], false);
  EXPECT_EQ(freecad["enabled"], false);
  // The session is in the table but not connected, which must not count.
  EXPECT_EQ(easyeda["plugin_connected"], false);

  // A later session with a version reports it; its empty document leaves the
  // recorded one in place.
  addSession(server, 5, "kicad", "", "9.9");
  EXPECT_EQ(buildStatusReport(server)["tools"][1]["version"], "9.9");
  EXPECT_EQ(buildStatusReport(server)["tools"][1]["active_document"], "/rec.kicad_sch");

  AcceleratorStatus gpu;
  gpu.gpu_available = true;
  gpu.device_name = "Device X";
  gpu.compute_units = 28;
  EXPECT_EQ(computeDeviceLabel(gpu), "Device X (28 CUs)");
  // The device name and unit count stay set, which shows that gpu_available alone selects the form
  // of the label.
  gpu.gpu_available = false;
  gpu.cpu_threads = 8;
  EXPECT_EQ(computeDeviceLabel(gpu), "CPU Native (8 threads)");
}

// The cached report (and the status replies spliced from it) against a full
// build and serialisation, over a sequence of server states. Each state is
// first served from the cache, then changed, so a stale text would show.
TEST(StatusReport, CachedTextMatchesFullBuildAcrossStateChanges) {
  // One server lives through the whole table, so each step starts from the state left by those
  // before it and the steps cannot be reordered freely.
  EdaRpcServer server(loopbackOptions());
  server.setToolHandler("kicad", [](const ToolContext&, const std::string&, const json&) {
    return json{{"ok", true}};
  });
  // Filled by the step that registers session 1 and used by the next one. The steps capture it by
  // reference, so it must outlive the table.
  std::shared_ptr<PluginSession> kicadSession;
  AcceleratorStatus gpu;
  gpu.gpu_available = true;
  gpu.backend = "OpenCL";
  gpu.device_name = "Device X";
  gpu.compute_units = 28;

  // clang-format off
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"fresh server", [] {}},
      {"after a tool call",
       [&] { callToolTimed(server, "kicad_run_erc", json{{"schematic_path", "/a.kicad_sch"}}); }},
      {"after a failing call", [&] { callToolTimed(server, "kicad_no_such_tool", json::object()); }},
      {"a session registers", [&] { kicadSession = addSession(server, 1, "kicad", "/b.kicad_pcb", "9.0"); }},
      {"its document changes (no change note)",
       [&] {
         // Changes the record in place, so nothing announces it. The cached text is right only if
         // the cache compares the session's current document itself.
         server.relay().withSessionRecords([&] { kicadSession->activeDocument = "/c.kicad_pcb"; });
       }},
      {"a second family registers", [&] { addSession(server, 2, "freecad", "/d.FCStd", ""); }},
      {"exports disallowed", [&] { server.setExportsDisallowed(true); }},
      {"kicad switched off", [&] { server.setBridgeEnabled("kicad", false); }},
      {"kicad switched on again", [&] { server.setBridgeEnabled("kicad", true); }},
      {"the session leaves the table",
       [&] {
         // Removes session 1 only. The next step looks up session 2 by id and dereferences the
         // result, so that session must still be in the table.
         server.relay().eraseSession(1);
       }},
      {"the freecad session ends (no change note)", [&] { server.relay().session(2)->connected.store(false); }},
      {"a new accelerator status", [&] { refreshAcceleratorMetrics(server, gpu); }},
      {"statistics reset", [&] { server.resetActivityMetrics(); }},
      {"the same call again", [&] {
         // Repeats the call of the second step, but exports have been disallowed since, so a text
         // kept from that time would not match.
         callToolTimed(server, "kicad_run_erc", json{{"schematic_path", "/a.kicad_sch"}});
       }},
  };
  // clang-format on

  const std::vector<std::pair<std::string, json>> requests = {
      {R"({"jsonrpc":"2.0","id":7,"method":"eda/ping"})", json(7)},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"eda/status"})", json("a\"b")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", json(nullptr)},
      {R"({"jsonrpc":"2.0","method":"ping"})", json(1)},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"eda/ping"})", json(nullptr)},
      {R"({"jsonrpc":"2.0","id":-2.5,"method":"eda/ping","params":{}})", json(-2.5)},
  };

  // As on a connection: a copy of its own in front of the server's.
  KeptStatusReport kept;
  // Declared after the copy it refers to and so destroyed before it.
  const KeptStatusReportScope keep(kept);
  std::string cached;
  for (const auto& [name, change] : steps) {
    // appendStatusReport adds to the string, so without clearing it the earlier report would stay
    // in front of the new one.
    cached.clear();
    appendStatusReport(server, cached);  // fills the cache with the state before the change
    change();
    // Taken after the change and without the cache, this is the text that both rounds must
    // reproduce.
    const std::string full = dumpCompact(buildStatusReport(server));
    for (int round = 0; round < 2; ++round) {  // built, then served from the cache
      cached.clear();
      appendStatusReport(server, cached);
      EXPECT_EQ(cached, full) << name << ", round " << round;
    }
    // The second member of each pair is the id the reply must carry. A string, a number or null
    // comes back as sent, with the quote in "a\"b" escaped again; a request without an id is
    // answered with 1, and one whose id is an object with null.
    for (const auto& [line, id] : requests) {
      std::string out;
      bool authorized = false;
      ASSERT_TRUE(writeRpcLineReply(server, line, out, authorized)) << line;
      // The reply is compact JSON followed by exactly one line feed.
      EXPECT_EQ(out, dumpCompact(makeRpcResult(id, buildStatusReport(server))) + "\n") << name << ": " << line;
    }
    std::string batch;
    bool authorized = false;
    // Two requests in one array give one array of replies in the same order, with a single line
    // feed after the whole. Entries without a "jsonrpc" member are answered too.
    ASSERT_TRUE(
        writeRpcLineReply(server, R"([{"id":1,"method":"ping"},{"id":2,"method":"eda/ping"}])", batch, authorized));
    const std::string reply = dumpCompact(makeRpcResult(1, buildStatusReport(server)));
    EXPECT_EQ(batch, "[" + reply + "," + dumpCompact(makeRpcResult(2, buildStatusReport(server))) + "]\n") << name;
  }
}

// A connection keeps a copy of the last report it served: two servers whose
// state reads alike still answer with their own reports through one copy.
TEST(StatusReport, ServersInOneThreadKeepTheirOwnReports) {
  // One kept copy in front of two servers, as when a thread serves both. A copy recognised by
  // state alone would return the other server's text.
  KeptStatusReport kept;
  const KeptStatusReportScope keep(kept);
  EdaServerOptions first = loopbackOptions();
  // The two option sets differ only in this path, so sessions, calls and switches read the same on
  // both servers.
  first.easyeda_path = "/opt/first";
  EdaServerOptions second = loopbackOptions();
  second.easyeda_path = "/opt/second";
  EdaRpcServer a(first);
  EdaRpcServer b(second);
  const std::string reportA = dumpCompact(buildStatusReport(a));
  const std::string reportB = dumpCompact(buildStatusReport(b));
  // If both texts were equal, the loop below would pass even with the reports mixed up.
  ASSERT_NE(reportA, reportB);
  // The servers are asked in the order a, b, a, b, so from the second request on the copy was last
  // used for the other server.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [server, report] : {std::pair<EdaRpcServer*, const std::string*>{&a, &reportA}, {&b, &reportB}}) {
      std::string text;
      appendStatusReport(*server, text);
      EXPECT_EQ(text, *report) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tesvo
