// The pieces of the EasyEDA handler that need no extension: the offline API
// catalog, the relay time-out rule and the base64 reader of Gerber archives.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/easyeda/easyeda_api_catalog.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/easyeda/jlcpcb_export.h"

namespace tesvo {
namespace {

// Calls the catalog lookup, the time-out rule and the base64 decoder directly and compares the
// answers with tables of cases. For the catalog, expected rows are given as numbers counted from
// 1, which pathsOfRows turns into API paths, while matchedPaths pulls the paths out of an answer;
// comparing the two lists checks both the selection and its order. Inserting or moving a catalog
// row therefore shifts the numbers in the query table. The other two tests need no catalog and
// share no state with it.
std::vector<std::string> pathsOfRows(std::initializer_list<int> rows) {
  std::vector<std::string> paths;
  for (int row : rows) paths.push_back(easyEdaApiCatalog().at(static_cast<std::size_t>(row - 1)).apiPath);
  return paths;
}

// Keeps the order of the answer, which the comparison relies on. The answer must contain
// "matched_apis", since looking up a missing key in a const json is not allowed.
std::vector<std::string> matchedPaths(const json& answer) {
  std::vector<std::string> paths;
  for (const json& match : answer["matched_apis"]) paths.push_back(match["api_path"].get<std::string>());
  return paths;
}

// Both modes ignore case and look for the query as one piece of text. "describe_api" searches
// paths, so a partial one such as "getAll" selects seven rows. "search_api" reaches further,
// finding C25804, yet not into unit_note or notes: "0.0254" selects row 1 alone, although the via
// getAll row carries it in both. "pcb via" finds nothing, as the words are not searched
// separately.
TEST(EasyEdaApiCatalog, QueriesSelectRowsInCatalogOrder) {
  std::vector<std::string> all;
  for (const ApiCatalogEntry& entry : easyEdaApiCatalog()) all.push_back(entry.apiPath);
  // Adding or removing a catalog entry has to change this count, and the row numbers below with
  // it.
  ASSERT_EQ(all.size(), 21u);

  struct Case {
    json args;
    std::string mode;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{{"describe_api", "eda.pcb_PrimitiveComponent.getAll"}}, "describe_api", pathsOfRows({6})},
      {{{"describe_api", "eda.sch_PrimitiveComponent.create"}}, "describe_api", pathsOfRows({12, 15, 16})},
      {{{"describe_api", "eda.sch_PrimitiveComponent.getAll"}}, "describe_api", pathsOfRows({13, 14})},
      {{{"describe_api", "EDA.PCB_DRC.CHECK"}}, "describe_api", pathsOfRows({10})},
      {{{"describe_api", "Drc.check"}}, "describe_api", pathsOfRows({10, 19})},
      {{{"describe_api", "getAll"}}, "describe_api", pathsOfRows({2, 4, 5, 6, 13, 14, 18})},
      {{{"describe_api", "eda."}}, "describe_api", all},
      {{{"describe_api", "eda.pcb_Net.getNetlist"}}, "describe_api", {}},
      {{{"search_api", "via"}}, "search_api", pathsOfRows({3, 4, 8})},
      {{{"search_api", "VIA"}}, "search_api", pathsOfRows({3, 4, 8})},
      {{{"search_api", "Via"}}, "search_api", pathsOfRows({3, 4, 8})},
      {{{"search_api", "pcb via"}}, "search_api", {}},
      {{{"search_api", "netflag"}}, "search_api", pathsOfRows({15})},
      {{{"search_api", "C25804"}}, "search_api", pathsOfRows({20})},
      {{{"search_api", "0.0254"}}, "search_api", pathsOfRows({1})},
      {{{"search_api", "mm"}}, "search_api", pathsOfRows({1, 9})},
      // "describe_api" wins over "search_api"; an empty or non-text one does not count.
      {{{"describe_api", "eda.pcb_Drc.check"}, {"search_api", "get"}}, "describe_api", pathsOfRows({10})},
      {{{"describe_api", ""}, {"search_api", "pour"}}, "search_api", pathsOfRows({8})},
      {{{"describe_api", 5}, {"search_api", "pour"}}, "search_api", pathsOfRows({8})},
      // Only a direct call can search for nothing: every row matches.
      {{{"search_api", ""}}, "search_api", all},
      {json::object(), "search_api", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json answer = introspectEasyEdaApi(c.args);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["offline_introspection"], true);
    EXPECT_EQ(answer["mode"], c.mode);
    // The answer echoes the query of the mode that was chosen, and an empty text if that argument
    // is missing or not text.
    const json* query = findMember(c.args, c.mode);
    EXPECT_EQ(answer["query"], query != nullptr && query->is_string() ? *query : json(""));
    EXPECT_EQ(matchedPaths(answer), c.rows);
    // Comparing json numbers ignores signedness, so the unsigned type needs a check of its own.
    EXPECT_TRUE(answer["matched_count"].is_number_unsigned());
    EXPECT_EQ(answer["matched_count"], c.rows.size());
    EXPECT_FALSE(answer.contains("summary"));
    EXPECT_FALSE(answer.contains("error"));
    // The six members are the five checked above and "matched_apis"; any further one fails here.
    EXPECT_EQ(answer.size(), 6u);
  }
}

TEST(EasyEdaApiCatalog, MatchObjectsCarryEveryField) {
  const json answer = introspectEasyEdaApi({{"describe_api", "eda.pcb_PrimitiveVia.getAll"}});
  ASSERT_EQ(answer["matched_apis"].size(), 1u);
  // The whole object is compared, so an added or renamed field fails too. "notes" is put together
  // from the description, the signature and a short unit remark.
  EXPECT_EQ(answer["matched_apis"][0],
            json({{"api_path", "eda.pcb_PrimitiveVia.getAll"},
                  {"namespace", "pcb_PrimitiveVia"},
                  {"method", "getAll"},
                  {"signature", "getAll(net?: string): Promise<IPCB_PrimitiveVia[]>"},
                  {"return_type", "Promise<IPCB_PrimitiveVia[]>"},
                  {"description", "Retrieve all via primitives from the active PCB document."},
                  {"parameters", {{{"name", "net"}, {"type", "string"}, {"optional", true}}}},
                  {"unit_note", "1 mil = 0.0254 mm (EasyEDA Pro native canvas unit is mil)"},
                  {"notes",
                   "Retrieve all via primitives from the active PCB document. Signature: getAll(net?: string): "
                   "Promise<IPCB_PrimitiveVia[]> (1 mil = 0.0254 mm)"}}));

  // A method without parameters still reports an empty array, so readers of the answer can loop
  // over it without a check.
  const json info = introspectEasyEdaApi({{"describe_api", "eda.dmt_SelectControl.getCurrentDocumentInfo"}});
  ASSERT_EQ(info["matched_apis"].size(), 1u);
  EXPECT_EQ(info["matched_apis"][0]["parameters"], json::array());

  // The table's own rules: namespace and method from the path, the return
  // type from the signature.
  for (const ApiCatalogEntry& entry : easyEdaApiCatalog()) {
    const std::string path = entry.apiPath;
    const std::string signature = entry.signature;
    EXPECT_EQ(path, std::string("eda.") + entry.apiNamespace + "." + entry.method);
    // Searching backwards from position 0 can match just at the start, so this means "begins with
    // the method name and a bracket".
    EXPECT_EQ(signature.rfind(std::string(entry.method) + "(", 0), 0u) << path;
    EXPECT_EQ(signature.substr(signature.find("): ") + 3), entry.returnType) << path;
  }
}

// Without a numeric timeout_ms the option applies, raised to at least 25000. A number is cut to
// whole milliseconds and capped at 620000; if that leaves zero or less, the option is used as it
// is, so -5 or 0.9 with option 10000 gives 10000, not 25000. Range checks must precede narrowing
// to 32 bits, or 4000000000 could wrap to a negative value instead of reaching the cap.
TEST(EasyEdaRelayTimeout, Rule) {
  struct Case {
    json args;
    std::int32_t option;
    std::int32_t expected;
  };
  const Case cases[] = {
      {json::object(), 60000, 60000},
      {json::object(), 10000, 25000},
      {{{"timeout_ms", 0}}, 60000, 60000},
      {{{"timeout_ms", -5}}, 60000, 60000},
      {{{"timeout_ms", -5}}, 10000, 10000},
      {{{"timeout_ms", 0.9}}, 10000, 10000},
      {{{"timeout_ms", 300000}}, 60000, 300000},
      {{{"timeout_ms", 30000.7}}, 60000, 30000},
      {{{"timeout_ms", 2e9}}, 60000, 620000},
      {{{"timeout_ms", 4000000000u}}, 60000, 620000},
      {{{"timeout_ms", -9000000000}}, 60000, 60000},
      {{{"timeout_ms", 620001}}, 60000, 620000},
      {{{"timeout_ms", "abc"}}, 60000, 60000},
      {{{"timeout_ms", "abc"}}, 10000, 25000},
      {{{"timeout_ms", true}}, 60000, 60000},
      {{{"timeout_ms", nullptr}}, 60000, 60000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(easyEdaRelayTimeoutMs(c.args, c.option), c.expected) << c.args.dump() << " option " << c.option;
  }
}

// Padding may be left out entirely, but not in part: "UEsDBA" decodes while "UEsDBA=" fails.
// "UEsDBB==" fails because its last character leaves non-zero bits beyond the final byte, and
// "UEsDB" because one leftover character holds just 6 bits. Spaces and the URL alphabet's "-" and
// "_" are refused as well.
TEST(EasyEdaBase64, DecodesStandardTextAndRefusesTheRest) {
  EXPECT_EQ(decodeBase64(""), std::string());
  EXPECT_EQ(decodeBase64("UEsDBA=="), std::string("PK\x03\x04", 4));
  EXPECT_EQ(decodeBase64("UEsDBA"), std::string("PK\x03\x04", 4));
  // The explicit length is needed because the bytes begin with a zero, at which a plain C string
  // would end.
  EXPECT_EQ(decodeBase64("AP8A/w+/"), std::string("\x00\xff\x00\xff\x0f\xbf", 6));
  for (const char* bad : {"UEsDB", "UEs=DBA=", "UEsD BA==", "UEsDBA=", "UEsDBB==", "A===", "UE-_", "=", "===="}) {
    EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tesvo
