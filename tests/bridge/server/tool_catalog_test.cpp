#include "bridge/server/tool_catalog.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "solvers/solver_dispatch.h"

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

ToolAdvertContext context(bool easyeda, bool kicad, bool freecad, bool gpu) {
  ToolAdvertContext c;
  c.isLocalSolver = &isLocalSolverTool;
  c.isGpuTool = &isGpuAcceleratedTool;
  c.easyedaEnabled = easyeda;
  c.kicadEnabled = kicad;
  c.freecadEnabled = freecad;
  c.gpuAvailable = gpu;
  c.capabilityScore = 1234;
  c.computeDevice = "Dev";
  c.computeBackend = "opencl";
  return c;
}

TEST(ToolCatalog, AdvertisedListsBySwitches) {
  struct Case {
    bool easyeda, kicad, freecad;
    std::size_t count;
    const char* first;
  };
  for (Case c : {Case{true, true, true, 40, "kicad_search_library"}, Case{false, false, false, 10, "eda_calc_schematic_layout"},
                 Case{true, false, true, 31, "freecad_live_status"}, Case{true, true, false, 31, "kicad_search_library"},
                 Case{false, true, true, 28, "kicad_search_library"}}) {
    json list = buildAdvertisedTools(context(c.easyeda, c.kicad, c.freecad, false));
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list[0]["name"], c.first);
    EXPECT_EQ(list.back()["name"], "eda_bridge_status");
    EXPECT_EQ(list.back().size(), 3u);
  }
}

TEST(ToolCatalog, SolverEntriesCarryComputeMembers) {
  json catalog = buildToolCatalog();
  for (bool gpu : {false, true}) {
    json list = buildAdvertisedTools(context(true, true, true, gpu));
    ASSERT_EQ(list.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
      std::string name = list[i]["name"];
      if (i < 30 || i == 39) {
        EXPECT_EQ(list[i], catalog[i]) << name;
        continue;
      }
      EXPECT_EQ(list[i].size(), 7u) << name;
      EXPECT_EQ(list[i]["capability_score"], 1234);
      EXPECT_EQ(list[i]["compute_device"], "Dev");
      EXPECT_EQ(list[i]["compute_backend"], "opencl");
      bool gpuTool = name == "eda_calc_pcb_placement" || name == "eda_calc_pcb_autoroute" ||
                     name == "eda_calc_pcb_connectivity_audit" || name == "cad_calc_print_orientation_dfm";
      EXPECT_EQ(list[i]["gpu_accelerated"], gpu && gpuTool) << name;
    }
  }
}

}  // namespace
}  // namespace tesvo
