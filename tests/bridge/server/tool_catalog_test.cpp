/*
 * Checks the program's real tool table and the two JSON lists built from it: the full catalog and
 * the list advertised under a given set of switches. One registry, built once and shared
 * read-only, feeds the tests that look at the real tools, while the refusal test fills a small
 * registry of its own. The expected order of names is the common yardstick, because later tests
 * address entries by fixed position. Adding, removing or moving a tool therefore means updating
 * the order, the counts and those positions together.
 */
#include "bridge/server/tool_catalog.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/status_report.h"

namespace tesvo {
namespace {

// The program's tool table as the entry point registers it, the server's
// status tool closing it.
const ToolRegistry& programTools() {
  // Built on the first call and kept for the rest of the run, so an add that fails is reported in
  // whichever test calls this first. Each spec is moved out of the list that programToolSpecs()
  // returns, and that list is not used again. The EXPECT checks let the loop carry on, so one
  // refused tool does not hide the next refusal.
  static const ToolRegistry tools = [] {
    ToolRegistry table;
    std::string error;
    for (ToolSpec& spec : programToolSpecs()) EXPECT_TRUE(table.add(std::move(spec), error)) << error;
    EXPECT_TRUE(table.add(bridgeStatusToolSpec(), error)) << error;
    return table;
  }();
  return tools;
}

// The catalog in its documented order.
const std::vector<std::string> kCatalogOrder = {"kicad_search_library",
                                                "kicad_inspect_project",
                                                "kicad_edit_schematic",
                                                "kicad_sync_sch_to_pcb",
                                                "kicad_edit_pcb",
                                                "kicad_run_erc",
                                                "kicad_run_drc",
                                                "kicad_export_fab_pack",
                                                "kicad_export_step",
                                                "freecad_live_status",
                                                "freecad_inspect_document",
                                                "freecad_generate_cad",
                                                "freecad_edit_parameters",
                                                "freecad_assemble_joint",
                                                "freecad_analyze_printability",
                                                "freecad_render_view",
                                                "freecad_export_print_files",
                                                "freecad_invoke_api",
                                                "easyeda_live_status",
                                                "easyeda_search_library",
                                                "easyeda_inspect_schematic",
                                                "easyeda_edit_schematic",
                                                "easyeda_sync_sch_to_pcb",
                                                "easyeda_inspect_pcb",
                                                "easyeda_edit_pcb",
                                                "easyeda_native_autoroute",
                                                "easyeda_run_drc",
                                                "easyeda_export_jlcpcb",
                                                "easyeda_invoke_api",
                                                "easyeda_convert",
                                                "eda_calc_schematic_layout",
                                                "eda_calc_pcb_placement",
                                                "eda_calc_pcb_autoroute",
                                                "eda_calc_pcb_connectivity_audit",
                                                "eda_calc_schematic_erc_audit",
                                                "eda_calc_electrical_synth",
                                                "cad_calc_robot_kinematics_statics",
                                                "cad_calc_mechanism_synth",
                                                "cad_calc_print_orientation_dfm",
                                                "eda_bridge_status"};

// Walks the registry once for the rules each tool must meet and once for its flags, then checks
// the catalog built from it. Handlers are only tested for being set and are never called, so no
// tool runs here.
TEST(ToolCatalog, TableIsWholeUniqueAndInCatalogOrder) {
  std::vector<std::string> names;
  std::set<std::string> unique;
  for (const ToolSpec& spec : programTools().tools()) {
    names.push_back(spec.name);
    unique.insert(spec.name);
    EXPECT_TRUE(static_cast<bool>(spec.handler)) << spec.name;
    EXPECT_FALSE(spec.description.empty()) << spec.name;
    // The family stored in the spec has to agree with the one derived from the name, otherwise the
    // two ways of finding a tool's family would disagree.
    EXPECT_EQ(familyOfToolName(spec.name), spec.family) << spec.name;
  }
  // Compares names and order in one go, so a swapped pair fails as surely as a missing tool. The
  // set size check below then catches a name that occurs twice, even if the expected list repeats
  // it too.
  EXPECT_EQ(names, kCatalogOrder);
  EXPECT_EQ(unique.size(), names.size());

  // The facts the gate, the lock and the advertised list read.
  std::vector<std::string> heavy, exports, gpu;
  // The three flags are independent of each other: the schematic layout solver is heavy without
  // being GPU capable, and the print orientation solver is GPU capable without being heavy. Names
  // are collected in table order, so the expected lists must follow that order as well.
  for (const ToolSpec& spec : programTools().tools()) {
    if (spec.heavy) heavy.push_back(spec.name);
    if (spec.exportsFiles) exports.push_back(spec.name);
    if (spec.gpuCapable) gpu.push_back(spec.name);
  }
  EXPECT_EQ(heavy,
            (std::vector<std::string>{"eda_calc_schematic_layout", "eda_calc_pcb_placement", "eda_calc_pcb_autoroute",
                                      "eda_calc_pcb_connectivity_audit", "eda_calc_schematic_erc_audit"}));
  EXPECT_EQ(exports, (std::vector<std::string>{"kicad_export_fab_pack", "kicad_export_step",
                                               "freecad_export_print_files", "easyeda_export_jlcpcb"}));
  EXPECT_EQ(gpu, (std::vector<std::string>{"eda_calc_pcb_placement", "eda_calc_pcb_autoroute",
                                           "eda_calc_pcb_connectivity_audit", "cad_calc_print_orientation_dfm"}));

  // The size is asserted first because the fixed positions below would otherwise read past the end
  // of a short catalog. Each entry has exactly three members, and its input schema says no more
  // than that the arguments form an object.
  json catalog = buildToolCatalog(programTools());
  ASSERT_EQ(catalog.size(), kCatalogOrder.size());
  for (const json& e : catalog) {
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e["inputSchema"], json({{"type", "object"}}));
  }
  // Position 25 is the eighth EasyEDA tool: 9 KiCad and 9 FreeCAD entries come first, so that
  // group starts at 18, and 18 + 7 = 25.
  EXPECT_EQ(catalog[25]["description"],
            "Trigger EasyEDA Pro's built-in auto-router (Route > Auto Route > Run) and wait for tracks to settle");
  EXPECT_EQ(catalog[39]["description"], "Internal status probe for tesvo-eda-bridge");
  // Pins the serialized text as well as the values: compact, with the members in alphabetical
  // order.
  EXPECT_EQ(catalog[0].dump(),
            "{\"description\":\"Search KiCad .kicad_sym symbols and .kicad_mod footprints\","
            "\"inputSchema\":{\"type\":\"object\"},\"name\":\"kicad_search_library\"}");
}

// Feeds one table good and bad specs in turn, so each refusal must also leave the table usable for
// the next row. Refused are a repeated name, a family that does not match the name's prefix, a
// prefix in the wrong letter case, an unknown prefix even with an empty family, and an empty
// description. The accepted rows set no handler, so add() does not insist on one.
TEST(ToolCatalog, TableRefusesDuplicatesAndNamesOutsideTheirFamily) {
  struct Case {
    const char* name;
    const char* family;
    const char* description;
    bool added;
  };
  ToolRegistry table;
  std::string error;
  // The status tool goes in first on purpose: it must still end up behind the tools of other
  // families that are added after it.
  ASSERT_TRUE(table.add(bridgeStatusToolSpec(), error));
  for (const Case& c : {Case{"kicad_x", "kicad", "x", true}, Case{"kicad_x", "kicad", "again", false},
                        Case{"kicad_y", "freecad", "y", false}, Case{"KiCad_y", "kicad", "y", false},
                        Case{"eda_calc_y", "solvers", "y", true}, Case{"cad_calc_y", "solvers", "y", true},
                        Case{"other_y", "", "y", false}, Case{"kicad_z", "kicad", "", false},
                        Case{"eda_bridge_more", "bridge", "z", true}, Case{"freecad_z", "freecad", "z", true}}) {
    ToolSpec spec;
    spec.name = c.name;
    spec.family = c.family;
    spec.description = c.description;
    // Cleared for each row so that a message left by an earlier refusal cannot pass for this
    // one's. A refusal must write a message and a success must leave the string empty.
    error.clear();
    EXPECT_EQ(table.add(spec, error), c.added) << c.name << " " << c.family;
    EXPECT_EQ(error.empty(), c.added) << c.name;
  }
  std::vector<std::string> names;
  for (const ToolSpec& spec : table.tools()) names.push_back(spec.name);
  // Entries keep their order; the bridge's own ones stay last.
  EXPECT_EQ(names, (std::vector<std::string>{"kicad_x", "eda_calc_y", "cad_calc_y", "freecad_z", "eda_bridge_status",
                                             "eda_bridge_more"}));
}

// Only the four switches vary. The score, device and backend are fixed marker values that the
// solver test looks for in the advertised entries.
ToolAdvertContext context(bool easyeda, bool kicad, bool freecad, bool gpu) {
  ToolAdvertContext c;
  c.easyedaEnabled = easyeda;
  c.kicadEnabled = kicad;
  c.freecadEnabled = freecad;
  c.gpuAvailable = gpu;
  c.capabilityScore = 1234;
  c.computeDevice = "Dev";
  c.computeBackend = "opencl";
  return c;
}

// Each count is the 40 tools less the families switched off: 9 for KiCad, 9 for FreeCAD and 12 for
// EasyEDA. With KiCad off that gives 40 - 9 = 31, and with all three off 40 - 30 = 10, which are
// the nine solvers and the status tool. These last ten have no switch and stay listed.
TEST(ToolCatalog, AdvertisedListsBySwitches) {
  struct Case {
    bool easyeda, kicad, freecad;
    std::size_t count;
    const char* first;
  };
  for (Case c :
       {Case{true, true, true, 40, "kicad_search_library"}, Case{false, false, false, 10, "eda_calc_schematic_layout"},
        Case{true, false, true, 31, "freecad_live_status"}, Case{true, true, false, 31, "kicad_search_library"},
        Case{false, true, true, 28, "kicad_search_library"}}) {
    json list = buildAdvertisedTools(programTools(), context(c.easyeda, c.kicad, c.freecad, false));
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list[0]["name"], c.first);
    EXPECT_EQ(list.back()["name"], "eda_bridge_status");
    // Three members means that the status entry gets none of the compute members the solvers
    // carry.
    EXPECT_EQ(list.back().size(), 3u);
  }
}

// Compares the advertised list with the plain catalog, once without and once with a GPU. All
// families are switched on, so both lists have the same positions and can be compared index by
// index.
TEST(ToolCatalog, SolverEntriesCarryComputeMembers) {
  json catalog = buildToolCatalog(programTools());
  for (bool gpu : {false, true}) {
    json list = buildAdvertisedTools(programTools(), context(true, true, true, gpu));
    ASSERT_EQ(list.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
      std::string name = list[i]["name"];
      // Positions 0 to 29 are the CAD program tools and 39 is the status tool; these must match
      // the catalog exactly. The solvers sit at 30 to 38.
      if (i < 30 || i == 39) {
        EXPECT_EQ(list[i], catalog[i]) << name;
        continue;
      }
      // The three catalog members plus four compute members. They are present without a GPU too;
      // only the value of gpu_accelerated changes.
      EXPECT_EQ(list[i].size(), 7u) << name;
      EXPECT_EQ(list[i]["capability_score"], 1234);
      EXPECT_EQ(list[i]["compute_device"], "Dev");
      EXPECT_EQ(list[i]["compute_backend"], "opencl");
      bool gpuTool = name == "eda_calc_pcb_placement" || name == "eda_calc_pcb_autoroute" ||
                     name == "eda_calc_pcb_connectivity_audit" || name == "cad_calc_print_orientation_dfm";
      // True only when a GPU is available and the tool can use one, so a solver outside the four
      // named above reports false even on a GPU machine.
      EXPECT_EQ(list[i]["gpu_accelerated"], gpu && gpuTool) << name;
    }
  }
}

}  // namespace
}  // namespace tesvo
