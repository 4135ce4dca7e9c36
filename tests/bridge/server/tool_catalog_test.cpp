#include "bridge/server/tool_catalog.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

TEST(ToolCatalog, FortyEntriesInFixedOrder) {
  json catalog = buildToolCatalog();
  ASSERT_TRUE(catalog.is_array());
  ASSERT_EQ(catalog.size(), 40u);
  std::set<std::string> names;
  for (const json& e : catalog) {
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e["inputSchema"], json({{"type", "object"}}));
    EXPECT_FALSE(e["description"].get<std::string>().empty());
    names.insert(e["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(catalog[0]["name"], "kicad_search_library");
  EXPECT_EQ(catalog[0]["description"], "Search KiCad .kicad_sym symbols and .kicad_mod footprints");
  EXPECT_EQ(catalog[8]["name"], "kicad_export_step");
  EXPECT_EQ(catalog[9]["name"], "freecad_live_status");
  EXPECT_EQ(catalog[18]["name"], "easyeda_live_status");
  EXPECT_EQ(catalog[25]["description"],
            "Trigger EasyEDA Pro's built-in auto-router (Route > Auto Route > Run) and wait for tracks to settle");
  EXPECT_EQ(catalog[29]["name"], "easyeda_convert");
  EXPECT_EQ(catalog[30]["name"], "eda_calc_schematic_layout");
  EXPECT_EQ(catalog[38]["name"], "cad_calc_print_orientation_dfm");
  EXPECT_EQ(catalog[39]["name"], "eda_bridge_status");
  EXPECT_EQ(catalog[39]["description"], "Internal status probe for tesvo-eda-bridge");
  EXPECT_EQ(catalog[0].dump(),
            "{\"description\":\"Search KiCad .kicad_sym symbols and .kicad_mod footprints\","
            "\"inputSchema\":{\"type\":\"object\"},\"name\":\"kicad_search_library\"}");
}

}  // namespace
}  // namespace tesvo
