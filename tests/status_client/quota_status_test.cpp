/*
 * Checks how parseStatusJson turns the text of a status reply into a QuotaStatus, from a fully
 * filled body down to broken ones. A body that is not exactly one JSON object fails as a whole,
 * with a fixed message and a reset status. Inside a valid object the parser is lenient: a missing
 * or wrongly typed member takes its default, and unusable list entries are dropped one by one. The
 * tests also cover derived values, such as percentages from fractions and models built from quota
 * buckets.
 */
#include "status_client/quota_status.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

// A status body as the tesvo server sends it, every section filled.
const char* kFullStatusBody = R"json({
  "last_updated_epoch": 1765690000,
  "server_version": "2.4.0",
  "antigravity": {
    "is_running": true,
    "plan_tier": "Pro",
    "available_credits": [
      {"credit_amount": 1200, "minimum_credit_amount_for_usage": 50},
      {"credit_amount": 9, "minimum_credit_amount_for_usage": 9}
    ],
    "available_prompt_credits": 480,
    "available_flow_credits": 95.9,
    "monthly_prompt_credits": 500,
    "monthly_flow_credits": 100,
    "quota_groups": [
      {
        "display_name": "Gemini 3 Pro",
        "description": "Gemini models",
        "buckets": [
          {"bucket_id": "g-wk", "display_name": "Weekly", "window": "weekly", "description": "7 days",
           "remaining_fraction": 0.425, "reset_time_remaining_seconds": 86400, "reset_time_iso": "2026-12-15T05:00:00Z"},
          {"bucket_id": "g-5h", "window": "five_hour", "remaining_fraction": 0.8,
           "reset_time_remaining_seconds": 3600}
        ]
      },
      {"display_name": "Claude Sonnet", "buckets": [{"display_name": "", "remaining_fraction": 0.07}]},
      {"display_name": "", "description": "dropped: no name, no bucket"},
      "not an object"
    ],
    "error_message": ""
  },
  "cursor": {
    "is_authenticated": true,
    "plan_tier": "Pro+",
    "usage_mode": "requests",
    "fast_requests_used": 185,
    "fast_requests_limit": 500,
    "total_spend_usd": 12.5,
    "on_demand_spend": 2.25,
    "cycle_reset_iso": "2027-01-01T00:00:00Z",
    "error_message": "rate limited once"
  },
  "claude": {
    "enabled": true,
    "accounts": [
      {
        "name": "work",
        "tier": "max",
        "last_5h": {"total_tokens": 120000, "est_cost_usd": 1.5},
        "last_7d": {"total_tokens": 3400000, "est_cost_usd": 41.75},
        "window": {"total_tokens": 800000, "est_cost_usd": 9.1},
        "cycle_configured": true,
        "cycle": {"est_cost_usd": 4.2, "started": "2026-12-01"},
        "spend_limit_usd": 50,
        "est_pct_of_limit": 8.4
      },
      {"name": "home"},
      7
    ]
  },
  "eda": {
    "tools": [
      {"name": "kicad", "total_calls": 12, "success_calls": 11, "failed_calls": 1, "last_call_duration_ms": 250,
       "avg_call_duration_ms": 180.5, "last_call_epoch": 1765689990, "last_tool_called": "kicad_run_drc",
       "active_document": "C:/boards/main.kicad_pcb", "last_validation_summary": "0 violations"},
      {"name": "", "total_calls": 3},
      {"name": "freecad", "total_calls": 2}
    ],
    "recent_calls": [
      {"timestamp_epoch": 1765689990, "component": "kicad", "tool_name": "kicad_run_drc",
       "function_name": "kicad_run_drc", "target_document": "C:/boards/main.kicad_pcb", "duration_ms": 250,
       "success": true, "summary": "0 violations"},
      {"timestamp_epoch": 1765689980, "component": "easyeda", "tool_name": "easyeda_invoke_api",
       "duration_ms": 40, "success": false},
      {"timestamp_epoch": 1765689970, "component": "kicad", "tool_name": ""}
    ]
  }
})json";

TEST(QuotaStatusParser, FullStatusBody) {
  QuotaStatus status;
  // Filled beforehand to show that a successful parse clears an earlier message.
  std::string message = "old";
  ASSERT_TRUE(parseStatusJson(kFullStatusBody, status, message));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.last_updated_epoch, 1765690000);

  const AntigravityQuota& ag = status.antigravity;
  EXPECT_TRUE(ag.is_running);
  EXPECT_EQ(ag.plan_tier, "Pro");
  EXPECT_TRUE(ag.available_credits.present);
  // The credits arrive as a list, and the first entry is the one used; the second, with 9 and 9,
  // is ignored.
  EXPECT_EQ(ag.available_credits.credit_amount, 1200);
  EXPECT_EQ(ag.available_credits.minimum_credit_amount_for_usage, 50);
  EXPECT_EQ(ag.available_prompt_credits, 480);
  EXPECT_EQ(ag.available_flow_credits, 95);  // truncated toward zero
  EXPECT_EQ(ag.monthly_prompt_credits, 500);
  EXPECT_EQ(ag.monthly_flow_credits, 100);
  // Four entries arrive and two remain: the one with neither name nor bucket and the plain string
  // are dropped.
  ASSERT_EQ(ag.quota_groups.size(), 2u);
  const QuotaGroup& gemini = ag.quota_groups[0];
  EXPECT_EQ(gemini.display_name, "Gemini 3 Pro");
  EXPECT_EQ(gemini.description, "Gemini models");
  ASSERT_EQ(gemini.buckets.size(), 2u);
  EXPECT_EQ(gemini.buckets[0].bucket_id, "g-wk");
  EXPECT_EQ(gemini.buckets[0].display_name, "Weekly");
  EXPECT_EQ(gemini.buckets[0].window, "weekly");
  EXPECT_EQ(gemini.buckets[0].description, "7 days");
  // The reply holds a fraction and the status a percentage: 0.425 becomes 42.5.
  EXPECT_DOUBLE_EQ(gemini.buckets[0].remaining_percent, 42.5);
  EXPECT_EQ(gemini.buckets[0].reset_time_remaining_seconds, 86400);
  EXPECT_EQ(gemini.buckets[0].reset_time_iso, "2026-12-15T05:00:00Z");
  // This bucket has no display_name key, so it gets the default name.
  EXPECT_EQ(gemini.buckets[1].display_name, "Capacity");
  EXPECT_EQ(gemini.buckets[1].window, "five_hour");
  EXPECT_DOUBLE_EQ(gemini.buckets[1].remaining_percent, 80.0);
  // An empty name that is present in the reply stays empty; the default "Capacity" applies to a
  // missing key, not to an empty string.
  EXPECT_EQ(ag.quota_groups[1].buckets.at(0).display_name, "");
  // No "models" key: one model per bucket, named by the bucket, or by the
  // group when the bucket's name is empty.
  ASSERT_EQ(ag.models.size(), 3u);
  EXPECT_EQ(ag.models[0].name, "Weekly");
  EXPECT_DOUBLE_EQ(ag.models[0].remaining_percent, 42.5);
  EXPECT_EQ(ag.models[0].reset_time_remaining_seconds, 86400);
  EXPECT_EQ(ag.models[0].reset_time_iso, "2026-12-15T05:00:00Z");
  // The default name counts as a bucket name, so the group name Gemini 3 Pro is not used here.
  EXPECT_EQ(ag.models[1].name, "Capacity");
  EXPECT_EQ(ag.models[2].name, "Claude Sonnet");
  // 0.07 has no exact binary form, so the product may miss 7 in its last digits; EXPECT_DOUBLE_EQ
  // allows for that.
  EXPECT_DOUBLE_EQ(ag.models[2].remaining_percent, 7.0);
  EXPECT_EQ(ag.error_message, "");

  const CursorUsage& cursor = status.cursor;
  EXPECT_TRUE(cursor.is_authenticated);
  EXPECT_EQ(cursor.plan_tier, "Pro+");
  EXPECT_EQ(cursor.usage_mode, "requests");
  EXPECT_EQ(cursor.fast_requests_used, 185);
  EXPECT_EQ(cursor.fast_requests_limit, 500);
  EXPECT_DOUBLE_EQ(cursor.total_spend_usd, 12.5);
  EXPECT_DOUBLE_EQ(cursor.on_demand_spend, 2.25);
  EXPECT_EQ(cursor.cycle_reset_iso, "2027-01-01T00:00:00Z");
  // An error text inside a section is passed on as data. It does not touch status.error or
  // status.ok, both checked above.
  EXPECT_EQ(cursor.error_message, "rate limited once");

  ASSERT_TRUE(status.claude.enabled);
  // The third list entry is the number 7 and is skipped.
  ASSERT_EQ(status.claude.accounts.size(), 2u);
  const ClaudeAccountUsage& work = status.claude.accounts[0];
  EXPECT_EQ(work.name, "work");
  EXPECT_EQ(work.tier, "max");
  EXPECT_EQ(work.last_5h.total_tokens, 120000);
  EXPECT_DOUBLE_EQ(work.last_5h.est_cost_usd, 1.5);
  EXPECT_EQ(work.last_7d.total_tokens, 3400000);
  EXPECT_DOUBLE_EQ(work.last_7d.est_cost_usd, 41.75);
  EXPECT_EQ(work.window.total_tokens, 800000);
  EXPECT_DOUBLE_EQ(work.window.est_cost_usd, 9.1);
  EXPECT_TRUE(work.cycle_configured);
  // The nested cycle object is flattened into this one field of the account.
  EXPECT_DOUBLE_EQ(work.cycle_est_cost_usd, 4.2);
  EXPECT_DOUBLE_EQ(work.spend_limit_usd, 50.0);
  EXPECT_DOUBLE_EQ(work.est_pct_of_limit, 8.4);
  // An account with nothing but a name shows the defaults of the other fields, including the
  // lower-case "unknown" for the tier, unlike the "Unknown" of the plan tiers.
  const ClaudeAccountUsage& home = status.claude.accounts[1];
  EXPECT_EQ(home.name, "home");
  EXPECT_EQ(home.tier, "unknown");
  EXPECT_EQ(home.last_7d.total_tokens, 0);
  EXPECT_FALSE(home.cycle_configured);

  const EdaActivity& eda = status.eda;
  ASSERT_EQ(eda.tools.size(), 2u);  // the entry without a name is dropped
  const ComponentStats& kicad = eda.tools[0];
  EXPECT_EQ(kicad.name, "kicad");
  EXPECT_EQ(kicad.total_calls, 12u);
  EXPECT_EQ(kicad.success_calls, 11u);
  EXPECT_EQ(kicad.failed_calls, 1u);
  EXPECT_EQ(kicad.last_call_duration_ms, 250);
  EXPECT_DOUBLE_EQ(kicad.avg_call_duration_ms, 180.5);
  EXPECT_EQ(kicad.last_call_epoch, 1765689990);
  EXPECT_EQ(kicad.last_tool_called, "kicad_run_drc");
  EXPECT_EQ(kicad.active_document, "C:/boards/main.kicad_pcb");
  EXPECT_EQ(kicad.last_validation_summary, "0 violations");
  EXPECT_EQ(eda.tools[1].name, "freecad");
  // A missing duration reads as -1 so that it differs from a call that took 0 ms; the missing
  // epoch reads as 0.
  EXPECT_EQ(eda.tools[1].last_call_duration_ms, -1);
  EXPECT_EQ(eda.tools[1].last_call_epoch, 0);
  ASSERT_EQ(eda.recent_calls.size(), 2u);  // the call without a tool name is dropped
  const RecentCall& drc = eda.recent_calls[0];
  EXPECT_EQ(drc.timestamp_epoch, 1765689990);
  EXPECT_EQ(drc.component, "kicad");
  EXPECT_EQ(drc.tool_name, "kicad_run_drc");
  EXPECT_EQ(drc.function_name, "kicad_run_drc");
  EXPECT_EQ(drc.target_document, "C:/boards/main.kicad_pcb");
  EXPECT_EQ(drc.duration_ms, 250);
  EXPECT_TRUE(drc.success);
  EXPECT_EQ(drc.summary, "0 violations");
  const RecentCall& invoke = eda.recent_calls[1];
  EXPECT_EQ(invoke.function_name, "easyeda_invoke_api");  // defaults to the tool name
  EXPECT_FALSE(invoke.success);
  EXPECT_EQ(invoke.summary, "");
}

// An object without members is a valid reply, so parsing succeeds and each section holds its
// defaults.
TEST(QuotaStatusParser, EmptyObjectGivesDefaults) {
  QuotaStatus status;
  // Set beforehand so that a parser which fills in just the members it finds would leave "stale"
  // behind.
  status.cursor.plan_tier = "stale";
  std::string message;
  // White space before and after the object is accepted, unlike the other trailing text tried in
  // the next test.
  ASSERT_TRUE(parseStatusJson(" {}\n", status, message));
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.last_updated_epoch, 0);
  EXPECT_FALSE(status.antigravity.is_running);
  EXPECT_EQ(status.antigravity.plan_tier, "Unknown");
  EXPECT_FALSE(status.antigravity.available_credits.present);
  EXPECT_TRUE(status.antigravity.quota_groups.empty());
  EXPECT_TRUE(status.antigravity.models.empty());
  EXPECT_EQ(status.cursor.plan_tier, "Unknown");
  EXPECT_EQ(status.cursor.usage_mode, "spend");
  EXPECT_FALSE(status.claude.enabled);
  EXPECT_TRUE(status.claude.accounts.empty());
  EXPECT_TRUE(status.eda.tools.empty());
  EXPECT_TRUE(status.eda.recent_calls.empty());
}

TEST(QuotaStatusParser, BodiesThatAreNotOneObjectFail) {
  // The brackets are balanced and the outermost value is an object, so just the nesting depth of a
  // million sets this body apart. It has to come back as an ordinary failure; a recursive parser
  // without a depth limit could exhaust the stack on it.
  const std::string deep = "{\"eda\":{\"recent_calls\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}}";
  // Covers empty text, valid JSON of other types, a cut-off object, two objects in a row, trailing
  // text and plain words.
  for (const std::string& body :
       {std::string(), std::string("null"), std::string("[1,2]"), std::string("\"text\""), std::string("42"),
        std::string("{"), std::string("{} {}"), std::string("{}x"), std::string("not json"), deep}) {
    QuotaStatus status;
    // A value to be wiped: after a failed parse the status must not keep data from before the
    // call.
    status.cursor.is_authenticated = true;
    std::string message;
    // Prints just the first 40 characters, since the nested body is over two million long.
    EXPECT_FALSE(parseStatusJson(body, status, message)) << body.substr(0, 40);
    EXPECT_EQ(message, "Malformed JSON response from tesvo /api/status") << body.substr(0, 40);
    EXPECT_FALSE(status.ok);
    EXPECT_FALSE(status.cursor.is_authenticated);
  }
}

// The percentage is the fraction times 100, held between 0 and 100: 1.7 gives 100 and -0.2 gives
// 0. A boolean counts as 1 or 0, while a string, null or a missing key gives the default of 100.
TEST(QuotaStatusParser, PercentRule) {
  struct Case {
    const char* fraction;  // JSON text, nullptr: key absent
    double percent;
  };
  for (const Case& c :
       {Case{"0.42", 42.0}, Case{"1.7", 100.0}, Case{"-0.2", 0.0}, Case{nullptr, 100.0}, Case{"1", 100.0},
        Case{"0", 0.0}, Case{"true", 100.0}, Case{"false", 0.0}, Case{"\"0.5\"", 100.0}, Case{"null", 100.0}}) {
    // For the missing key an unrelated member is written, which keeps the surrounding JSON well
    // formed.
    std::string member = c.fraction ? std::string("\"remaining_fraction\":") + c.fraction : "\"x\":1";
    // Puts the same member into a bucket and into a model, so one body tests both places. As the
    // models list holds an object, the model is read from there and not derived from the bucket.
    std::string body =
        R"({"antigravity":{"quota_groups":[{"buckets":[{)" + member + R"(}]}],"models":[{)" + member + "}]}}";
    QuotaStatus status;
    std::string message;
    ASSERT_TRUE(parseStatusJson(body, status, message)) << body;
    ASSERT_EQ(status.antigravity.quota_groups.size(), 1u) << body;
    EXPECT_DOUBLE_EQ(status.antigravity.quota_groups[0].buckets.at(0).remaining_percent, c.percent) << body;
    ASSERT_EQ(status.antigravity.models.size(), 1u) << body;
    EXPECT_DOUBLE_EQ(status.antigravity.models[0].remaining_percent, c.percent) << body;
  }
}

TEST(QuotaStatusParser, GroupsModelsAndCreditsRules) {
  QuotaStatus status;
  std::string message;
  ASSERT_TRUE(parseStatusJson(R"({"antigravity":{
      "available_credits": {"credit_amount": 5},
      "quota_groups": [
        {"display_name": "", "buckets": []},
        {"display_name": "Named only"},
        {"display_name": "", "buckets": [{"remaining_fraction": 0.1}, 3, null]},
        {"display_name": "Bad buckets", "buckets": {"remaining_fraction": 0.1}}
      ],
      "models": [{"model_id": "id-only"}, {}, {"model_name": "named", "model_id": "ignored"}, "x"]
    }})",
                              status, message));
  const AntigravityQuota& ag = status.antigravity;
  // The credits have to be a list; a single object, even with an amount, is not accepted.
  EXPECT_FALSE(ag.available_credits.present);
  // Only the first group goes, having neither a name nor a bucket. Either of the two is enough to
  // keep a group.
  ASSERT_EQ(ag.quota_groups.size(), 3u);
  EXPECT_EQ(ag.quota_groups[0].display_name, "Named only");
  EXPECT_TRUE(ag.quota_groups[0].buckets.empty());
  EXPECT_EQ(ag.quota_groups[1].display_name, "");
  // The number and the null are skipped, and the one object that remains keeps its nameless group
  // alive.
  ASSERT_EQ(ag.quota_groups[1].buckets.size(), 1u);
  EXPECT_EQ(ag.quota_groups[2].display_name, "Bad buckets");
  // An object in place of the bucket list reads as an empty list, so this group is kept for its
  // name alone.
  EXPECT_TRUE(ag.quota_groups[2].buckets.empty());
  // Models given: not derived from the buckets.
  ASSERT_EQ(ag.models.size(), 3u);
  // The id serves as the name when model_name is missing. With both present model_name wins, and
  // with neither the name is "Model", as the next two checks show.
  EXPECT_EQ(ag.models[0].name, "id-only");
  EXPECT_EQ(ag.models[1].name, "Model");
  EXPECT_EQ(ag.models[2].name, "named");

  // An empty list, a list whose first element is no object and null all count as no credits. In
  // the second case the object behind the 3 is not looked for.
  for (const char* credits : {"[]", "[3, {\"credit_amount\": 1}]", "null"}) {
    std::string body = std::string(R"({"antigravity":{"available_credits":)") + credits + "}}";
    ASSERT_TRUE(parseStatusJson(body, status, message));
    EXPECT_FALSE(status.antigravity.available_credits.present) << credits;
  }
  // An empty models array or one without objects also derives from the buckets.
  ASSERT_TRUE(parseStatusJson(R"({"antigravity":{"quota_groups":[{"display_name":"G","buckets":[{}]}],"models":[1]}})",
                              status, message));
  ASSERT_EQ(status.antigravity.models.size(), 1u);
  // The bucket has no name key, so its default name is used before the group name "G" would be
  // considered.
  EXPECT_EQ(status.antigravity.models[0].name, "Capacity");
}

// Members of the wrong JSON type read as their defaults; nothing throws.
TEST(QuotaStatusParser, MalformedMembersTable) {
  struct Case {
    const char* body;
    // A plain function pointer is enough because the lambdas below capture nothing and convert to
    // it.
    void (*check)(const QuotaStatus&);
  };
  // The first rows fix the number rules: text is not converted, true reads as 1, fractions are cut
  // toward zero (-12.9 gives -12) and a value beyond the range, such as 1e30, stops at the largest
  // 64-bit integer.
  const Case cases[] = {
      {R"({"last_updated_epoch":"1765690000"})", [](const QuotaStatus& s) { EXPECT_EQ(s.last_updated_epoch, 0); }},
      {R"({"last_updated_epoch":true})", [](const QuotaStatus& s) { EXPECT_EQ(s.last_updated_epoch, 1); }},
      {R"({"last_updated_epoch":-12.9})", [](const QuotaStatus& s) { EXPECT_EQ(s.last_updated_epoch, -12); }},
      {R"({"last_updated_epoch":1e30})",
       [](const QuotaStatus& s) { EXPECT_EQ(s.last_updated_epoch, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"antigravity":[1]})", [](const QuotaStatus& s) { EXPECT_EQ(s.antigravity.plan_tier, "Unknown"); }},
      {R"({"antigravity":{"is_running":1,"plan_tier":7}})",
       [](const QuotaStatus& s) {
         // The conversion works in one direction: true is accepted as a number, but the number 1
         // is not accepted as a boolean.
         EXPECT_FALSE(s.antigravity.is_running);
         EXPECT_EQ(s.antigravity.plan_tier, "Unknown");
       }},
      {R"({"antigravity":{"available_prompt_credits":"480","monthly_flow_credits":9999999999}})",
       [](const QuotaStatus& s) {
         EXPECT_EQ(s.antigravity.available_prompt_credits, 0);
         // 9999999999 exceeds the 32-bit maximum of 2147483647 and is held there instead of
         // wrapping.
         EXPECT_EQ(s.antigravity.monthly_flow_credits, std::numeric_limits<std::int32_t>::max());
       }},
      {R"({"antigravity":{"quota_groups":{"display_name":"x"},"models":"none"}})",
       [](const QuotaStatus& s) {
         EXPECT_TRUE(s.antigravity.quota_groups.empty());
         EXPECT_TRUE(s.antigravity.models.empty());
       }},
      {R"({"antigravity":{"quota_groups":[{"display_name":5,"buckets":[{"display_name":null,"window":3,
           "reset_time_remaining_seconds":"soon"}]}]}})",
       [](const QuotaStatus& s) {
         // The name 5 reads as empty, so the group survives because of its bucket.
         ASSERT_EQ(s.antigravity.quota_groups.size(), 1u);
         EXPECT_EQ(s.antigravity.quota_groups[0].display_name, "");
         const QuotaBucket& b = s.antigravity.quota_groups[0].buckets.at(0);
         // A null name is treated like a missing one and gets the default, in contrast to an empty
         // string.
         EXPECT_EQ(b.display_name, "Capacity");
         EXPECT_EQ(b.window, "");
         EXPECT_EQ(b.reset_time_remaining_seconds, 0);
       }},
      {R"({"antigravity":{"models":[{"model_name":3,"model_id":"fallback"}]}})",
       [](const QuotaStatus& s) { EXPECT_EQ(s.antigravity.models.at(0).name, "fallback"); }},
      {R"({"cursor":{"is_authenticated":"yes","usage_mode":false,"total_spend_usd":"12.50","fast_requests_used":true}})",
       [](const QuotaStatus& s) {
         EXPECT_FALSE(s.cursor.is_authenticated);
         EXPECT_EQ(s.cursor.usage_mode, "spend");
         // Numbers written as text are not parsed, not even a well-formed "12.50".
         EXPECT_EQ(s.cursor.total_spend_usd, 0.0);
         EXPECT_EQ(s.cursor.fast_requests_used, 1);
       }},
      {R"({"cursor":"authenticated"})", [](const QuotaStatus& s) { EXPECT_FALSE(s.cursor.is_authenticated); }},
      {R"({"claude":{"enabled":true,"accounts":{"name":"x"}}})",
       [](const QuotaStatus& s) {
         // The flag is read on its own, so it holds although the account list is unusable.
         EXPECT_TRUE(s.claude.enabled);
         EXPECT_TRUE(s.claude.accounts.empty());
       }},
      {R"({"claude":{"accounts":[{"name":null,"last_7d":[1],"cycle":7,"cycle_configured":"true",
           "spend_limit_usd":"50","last_5h":{"total_tokens":"many","est_cost_usd":true}}]}})",
       [](const QuotaStatus& s) {
         ASSERT_EQ(s.claude.accounts.size(), 1u);
         const ClaudeAccountUsage& a = s.claude.accounts[0];
         // An account without a usable name is kept under this default, while EDA tools and calls
         // without a name are dropped.
         EXPECT_EQ(a.name, "default");
         EXPECT_EQ(a.last_7d.total_tokens, 0);
         // The cycle is a number here instead of an object, so the cost inside it reads as 0.
         EXPECT_EQ(a.cycle_est_cost_usd, 0.0);
         EXPECT_FALSE(a.cycle_configured);
         EXPECT_EQ(a.spend_limit_usd, 0.0);
         EXPECT_EQ(a.last_5h.total_tokens, 0);
         // The other member of the same object is still read: a bad token count does not discard
         // the cost, and true counts as 1.
         EXPECT_EQ(a.last_5h.est_cost_usd, 1.0);
       }},
      {R"({"eda":{"tools":[{"name":"kicad","total_calls":-3,"success_calls":"2","failed_calls":2.9,
           "last_call_duration_ms":"slow","avg_call_duration_ms":false,"last_tool_called":1}, {"name":7}, []]}})",
       [](const QuotaStatus& s) {
         // The tool named by a number and the empty list are dropped, which leaves kicad.
         ASSERT_EQ(s.eda.tools.size(), 1u);
         const ComponentStats& t = s.eda.tools[0];
         // Counts are unsigned, so -3 is raised to 0; a plain conversion would give a huge number.
         EXPECT_EQ(t.total_calls, 0u);
         EXPECT_EQ(t.success_calls, 0u);
         EXPECT_EQ(t.failed_calls, 2u);
         // Text falls back to -1, the value for an unknown duration, not to 0 as for the counters.
         EXPECT_EQ(t.last_call_duration_ms, -1);
         EXPECT_EQ(t.avg_call_duration_ms, 0.0);
         EXPECT_EQ(t.last_tool_called, "");
       }},
      {R"({"eda":{"recent_calls":[{"tool_name":"kicad_run_erc","function_name":null,"success":"no",
           "duration_ms":1e12,"timestamp_epoch":"now"}, {"tool_name":5}, "call"],"tools":{"name":"kicad"}}})",
       [](const QuotaStatus& s) {
         EXPECT_TRUE(s.eda.tools.empty());
         // The entry whose tool name is a number and the plain string are dropped.
         ASSERT_EQ(s.eda.recent_calls.size(), 1u);
         const RecentCall& c = s.eda.recent_calls[0];
         // null is handled like a missing key and falls back to the tool name.
         EXPECT_EQ(c.function_name, "kicad_run_erc");
         // The default for success is true, so an unreadable value such as "no" reports a
         // successful call; a real false is needed for a failure.
         EXPECT_TRUE(c.success);
         // 1e12 is cut to the 32-bit maximum.
         EXPECT_EQ(c.duration_ms, std::numeric_limits<std::int32_t>::max());
         EXPECT_EQ(c.timestamp_epoch, 0);
       }},
      {R"({"eda":"idle"})", [](const QuotaStatus& s) { EXPECT_TRUE(s.eda.recent_calls.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    QuotaStatus status;
    std::string message;
    ASSERT_TRUE(parseStatusJson(c.body, status, message));
    // Wrong types inside the object do not count as a failed parse.
    EXPECT_TRUE(status.ok);
    // An ASSERT that fails inside a check leaves just that function, so the remaining cases still
    // run. The ASSERT_TRUE on the parse itself ends the whole test.
    c.check(status);
  }
}

}  // namespace
}  // namespace tesvo
