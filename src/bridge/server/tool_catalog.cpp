#include "bridge/server/tool_catalog.h"

#include <string_view>

#include "common/text.h"

namespace tesvo {

namespace {

struct CatalogRow {
  std::string_view name;
  std::string_view description;
};

constexpr CatalogRow kRows[] = {
    {"kicad_search_library", "Search KiCad .kicad_sym symbols and .kicad_mod footprints"},
    {"kicad_inspect_project", "Inspect KiCad .kicad_sch and .kicad_pcb project structure"},
    {"kicad_edit_schematic", "Create or modify KiCad 8 .kicad_sch on 50-mil grid"},
    {"kicad_sync_sch_to_pcb", "Synchronize schematic footprints and netlist into .kicad_pcb"},
    {"kicad_edit_pcb", "Edit .kicad_pcb outline, placements, copper zones, tracks, and vias"},
    {"kicad_run_erc", "Run KiCad Schematic Electrical Rules Check (ERC)"},
    {"kicad_run_drc", "Run KiCad PCB Design Rules Check (DRC)"},
    {"kicad_export_fab_pack", "Export turnkey Gerbers, drill, BOM CSV, and CPL CSV"},
    {"kicad_export_step", "Export 3D STEP PCB assembly model"},
    {"freecad_live_status", "Check live FreeCAD GUI attachment and active document"},
    {"freecad_inspect_document", "Inspect FreeCAD bodies, parameters, CoM, inertia, and LCS frames"},
    {"freecad_generate_cad", "Generate or modify parametric 3D robot bodies and joints"},
    {"freecad_edit_parameters", "Update FreeCAD Spreadsheet/model parameters and recompute"},
    {"freecad_assemble_joint", "Assemble robot joint and sweep range of motion for collisions"},
    {"freecad_analyze_printability", "Validate 3D-printability (watertight manifold, wall thickness, overhangs)"},
    {"freecad_render_view", "Render multi-angle PNG snapshots of 3D model"},
    {"freecad_export_print_files", "Export slicer-ready .stl, .3mf, .step, and URDF inertia metadata"},
    {"freecad_invoke_api", "Invoke whitelisted FreeCAD workbench API operation"},
    {"easyeda_live_status", "Check live EasyEDA Pro desktop extension attachment"},
    {"easyeda_search_library", "Search LCSC / EasyEDA component catalog"},
    {"easyeda_inspect_schematic", "Inspect live EasyEDA Pro schematic components, wires, and netlist"},
    {"easyeda_edit_schematic", "Place components, wires, and labels in EasyEDA Pro schematic"},
    {"easyeda_sync_sch_to_pcb", "Synchronize schematic into EasyEDA Pro PCB document"},
    {"easyeda_inspect_pcb", "Inspect EasyEDA Pro PCB outline, placements, pads, and unrouted nets"},
    {"easyeda_edit_pcb", "Edit EasyEDA Pro PCB outline, placements, copper pours, tracks, and vias"},
    {"easyeda_native_autoroute",
     "Trigger EasyEDA Pro's built-in auto-router (Route > Auto Route > Run) and wait for tracks to settle"},
    {"easyeda_run_drc", "Run live Schematic ERC or PCB DRC inside EasyEDA Pro"},
    {"easyeda_export_jlcpcb", "Export turnkey JLCPCB Gerber ZIP, BOM CSV, CPL CSV, and Specctra .dsn"},
    {"easyeda_invoke_api", "Invoke whitelisted eda.* API call in EasyEDA Pro"},
    {"easyeda_convert", "Convert EasyEDA JSON schematic or PCB to KiCad 8 S-expression"},
    {"eda_calc_schematic_layout", "Calculate 50-mil grid schematic symbol placement and orthogonal wire routing"},
    {"eda_calc_pcb_placement", "Calculate courtyard-legal PCB component placement via analytical + simulated annealing"},
    {"eda_calc_pcb_autoroute", "Route PCB nets across copper layers with obstacle & clearance grid solver"},
    {"eda_calc_pcb_connectivity_audit", "Run 3D layer-aware PCB connectivity, dangling track, and clearance audit"},
    {"eda_calc_schematic_erc_audit", "Run schematic pin/wire/netlist ERC and semantic electrical validation"},
    {"eda_calc_electrical_synth", "Synthesize resistor dividers, RC filters, LED resistors, and regulator networks"},
    {"cad_calc_robot_kinematics_statics",
     "Compute serial chain forward kinematics, CoM, joint torques, and tip-over margin"},
    {"cad_calc_mechanism_synth", "Synthesize involute spur gears, 4-bar linkages, and servo horn geometry"},
    {"cad_calc_print_orientation_dfm", "Evaluate 3D print orientation overhang area, support volume, and DFM score"},
};

json entry(std::string_view name, std::string_view description) {
  return json{{"name", name}, {"description", description}, {"inputSchema", json{{"type", "object"}}}};
}

}  // namespace

bool isCatalogTool(std::string_view name) {
  if (name == "eda_bridge_status") return true;
  for (const CatalogRow& row : kRows) {
    if (row.name == name) return true;
  }
  return false;
}

json buildToolCatalog() {
  json catalog = json::array();
  for (const CatalogRow& row : kRows) catalog.push_back(entry(row.name, row.description));
  catalog.push_back(entry("eda_bridge_status", "Internal status probe for tesvo-eda-bridge"));
  return catalog;
}

}  // namespace tesvo

namespace tesvo {

json buildAdvertisedTools(const ToolAdvertContext& context) {
  json advertised = json::array();
  for (json& item : buildToolCatalog()) {
    std::string name = stringOr(item, "name", "");
    bool include = true;
    if (context.isLocalSolver != nullptr && context.isLocalSolver(name)) {
      bool gpuTool = context.isGpuTool != nullptr && context.isGpuTool(name);
      item["capability_score"] = context.capabilityScore;
      item["gpu_accelerated"] = context.gpuAvailable && gpuTool;
      item["compute_device"] = context.computeDevice;
      item["compute_backend"] = context.computeBackend;
    } else if (startsWith(name, "easyeda_")) {
      include = context.easyedaEnabled;
    } else if (startsWith(name, "kicad_")) {
      include = context.kicadEnabled;
    } else if (startsWith(name, "freecad_")) {
      include = context.freecadEnabled;
    }
    if (include) advertised.push_back(std::move(item));
  }
  return advertised;
}

}  // namespace tesvo
