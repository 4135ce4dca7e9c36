#include "bridge/server/tool_catalog.h"

#include <string_view>

#include "common/text.h"

namespace tesvo {

namespace {

struct CatalogRow {
  std::string_view name;
  std::string_view description;
  // The top-level arguments its readers look up, separated by spaces; a test
  // holds this to what the readers do.
  std::string_view arguments = "";
};

constexpr CatalogRow kRows[] = {
    {"kicad_search_library",
     "Search KiCad .kicad_sym symbols and .kicad_mod footprints",
     "footprint_lib_dir library_path limit project_path query symbol_lib_dir timeout_ms"},
    {"kicad_inspect_project",
     "Inspect KiCad .kicad_sch and .kicad_pcb project structure",
     "file_path path pcb_path prefer_live_gui project_path schematic_path sexp timeout_ms"},
    {"kicad_edit_schematic",
     "Create or modify KiCad 8 .kicad_sch on 50-mil grid",
     "add_components add_labels add_power_ports add_wires auto_erc components connect_pins file_path "
     "labels path power_ports remove_references schematic_path set_properties sexp symbols timeout_ms "
     "wires"},
    {"kicad_sync_sch_to_pcb",
     "Synchronize schematic footprints and netlist into .kicad_pcb",
     "add_components add_labels add_power_ports add_wires board_outline components connect_pins dry_run "
     "file_path input_path labels output_path path pcb_path power_ports remove_references schematic_path "
     "schematic_sexp set_properties sexp symbols timeout_ms wires"},
    {"kicad_edit_pcb",
     "Edit .kicad_pcb outline, placements, copper zones, tracks, and vias",
     "add_tracks add_vias board_outline copper_pours file_path footprints import_ses_path mounting_holes "
     "path pcb_path placements sexp specctra_ses timeout_ms tracks vias zones"},
    {"kicad_run_erc",
     "Run KiCad Schematic Electrical Rules Check (ERC)",
     "file_path path schematic_path timeout_ms"},
    {"kicad_run_drc",
     "Run KiCad PCB Design Rules Check (DRC)",
     "file_path path pcb_path schematic_parity timeout_ms"},
    {"kicad_export_fab_pack",
     "Export turnkey Gerbers, drill, BOM CSV, and CPL CSV",
     "file_path output_dir pcb_path timeout_ms"},
    {"kicad_export_step",
     "Export 3D STEP PCB assembly model",
     "file_path output_file output_path pcb_path timeout_ms"},
    {"freecad_live_status",
     "Check live FreeCAD GUI attachment and active document",
     "prefer_live_gui timeout_ms"},
    {"freecad_inspect_document",
     "Inspect FreeCAD bodies, parameters, CoM, inertia, and LCS frames",
     "compare_previous document_path example file_path holes_count path prefer_live_gui previous_snapshot "
     "spec timeout_ms volume_mm3"},
    {"freecad_generate_cad",
     "Generate or modify parametric 3D robot bodies and joints",
     "body_name bore_diameter_mm document_path file_path height_mm length_mm name output_path "
     "prefer_live_gui script timeout_ms wall_thickness_mm width_mm"},
    {"freecad_edit_parameters",
     "Update FreeCAD Spreadsheet/model parameters and recompute",
     "document_path file_path parameters prefer_live_gui timeout_ms"},
    {"freecad_assemble_joint",
     "Assemble robot joint and sweep range of motion for collisions",
     "link_length_mm link_radius_mm max_deg min_deg obstacle_angle_deg obstacle_box obstacle_distance_mm "
     "obstacle_span_deg prefer_live_gui step_deg timeout_ms"},
    {"freecad_analyze_printability",
     "Validate 3D-printability (watertight manifold, wall thickness, overhangs)",
     "compare_previous document_path example file_path holes_count max_overhang_deg min_wall_thickness_mm "
     "non_manifold_edges overhang_deg path prefer_live_gui previous_snapshot spec timeout_ms volume_mm3 "
     "wall_thickness_mm watertight"},
    {"freecad_render_view",
     "Render multi-angle PNG snapshots of 3D model",
     "four_view height output_dir prefer_live_gui preset timeout_ms views width"},
    {"freecad_export_print_files",
     "Export slicer-ready .stl, .3mf, .step, and URDF inertia metadata",
     "output_dir part_name prefer_live_gui timeout_ms"},
    {"freecad_invoke_api",
     "Invoke whitelisted FreeCAD workbench API operation",
     "method module prefer_live_gui timeout_ms"},
    {"easyeda_live_status",
     "Check live EasyEDA Pro desktop extension attachment",
     ""},
    {"easyeda_search_library",
     "Search LCSC / EasyEDA component catalog",
     "timeout_ms"},
    {"easyeda_inspect_schematic",
     "Inspect live EasyEDA Pro schematic components, wires, and netlist",
     "summary_only timeout_ms"},
    {"easyeda_edit_schematic",
     "Place components, wires, and labels in EasyEDA Pro schematic",
     "timeout_ms"},
    {"easyeda_sync_sch_to_pcb",
     "Synchronize schematic into EasyEDA Pro PCB document",
     "dry_run timeout_ms trigger_native_import"},
    {"easyeda_inspect_pcb",
     "Inspect EasyEDA Pro PCB outline, placements, pads, and unrouted nets",
     "bbox include_audit_details include_primitives include_raw_primitives layer layers net net_filter "
     "nets ref_filter reference references summary_only timeout_ms"},
    {"easyeda_edit_pcb",
     "Edit EasyEDA Pro PCB outline, placements, copper pours, tracks, and vias",
     "rebuild_pours timeout_ms"},
    {"easyeda_native_autoroute",
     "Trigger EasyEDA Pro's built-in auto-router (Route > Auto Route > Run) and wait for tracks to settle",
     "allow_win32_ui_automation dialog_timeout_ms timeout_ms"},
    {"easyeda_run_drc",
     "Run live Schematic ERC or PCB DRC inside EasyEDA Pro",
     "include_audit_details include_primitives include_raw_primitives rebuild_pours summary_only target timeout_ms"},
    {"easyeda_export_jlcpcb",
     "Export turnkey JLCPCB Gerber ZIP, BOM CSV, CPL CSV, and Specctra .dsn",
     "output_dir timeout_ms"},
    {"easyeda_invoke_api",
     "Invoke whitelisted eda.* API call in EasyEDA Pro",
     "api api_path describe_api method search_api"},
    {"easyeda_convert",
     "Convert EasyEDA JSON schematic or PCB to KiCad 8 S-expression",
     "easyeda_json file_path format input_path output_file output_path path source_json target_format"},
    {"eda_calc_schematic_layout",
     "Calculate 50-mil grid schematic symbol placement and orthogonal wire routing",
     "components nets"},
    {"eda_calc_pcb_placement",
     "Calculate courtyard-legal PCB component placement via analytical + simulated annealing",
     "board components nets"},
    {"eda_calc_pcb_autoroute",
     "Route PCB nets across copper layers with obstacle & clearance grid solver",
     "all_pads allow_via_in_pad board clearance_mm copper_pours edge_clearance_mm existing_tracks existing_vias "
     "grid_step_mm hole_clearance_mm hole_to_hole_mm keepouts max_ripup_passes min_annular_ring_mm "
     "min_track_width_mm min_via_diameter_mm min_via_drill_mm nets obstacles pads pours rules track_width_mm "
     "tracks units via_diameter_mm via_drill_mm via_size_mm vias zones"},
    {"eda_calc_pcb_connectivity_audit",
     "Run 3D layer-aware PCB connectivity, dangling track, and clearance audit",
     "components copper_pours footprints max_decoupling_distance_mm pads pcb_components pours "
     "schematic_components target tracks units vias zones"},
    {"eda_calc_schematic_erc_audit",
     "Run schematic pin/wire/netlist ERC and semantic electrical validation",
     "_partial_component_subset components labels net_labels netflags project tolerance wires"},
    {"eda_calc_electrical_synth",
     "Synthesize resistor dividers, RC filters, LED resistors, and regulator networks",
     "c_f capacitance_f copper_oz copper_weight_oz current_a current_ma cutoff_hz dielectric_h_mm er "
     "forward_v led_current_a led_current_ma led_vf_v length_mm max_temp_rise_c mode r_ohm r_series rails "
     "resistance_ohm series spacing_mm substrate_height_mm supply_v target_z_ohm temp_rise_c "
     "trace_length_mm type vf_v vin_v vout_target_v vout_v z0_target_ohm z_diff_target_ohm"},
    {"cad_calc_robot_kinematics_statics",
     "Compute serial chain forward kinematics, CoM, joint torques, and tip-over margin",
     "dynamic_factor links payload_g servo_stall_torque_kgcm support_polygon_half_width_m"},
    {"cad_calc_mechanism_synth",
     "Synthesize involute spur gears, 4-bar linkages, and servo horn geometry",
     "clearance_mm coupler_length_mm coupler_mm crank_length_mm crank_mm ground_length_mm ground_mm "
     "mechanism_type module_mm planet_teeth pressure_angle_deg ring_teeth rocker_length_mm rocker_mm "
     "spline_standard sun_teeth teeth teeth_1 teeth_2 thickness_mm type"},
    {"cad_calc_print_orientation_dfm",
     "Evaluate 3D print orientation overhang area, support volume, and DFM score",
     "bbox_mm bearing_bore_axis cross_section_mm2 load_cases load_vector_n material moment_vector_nm "
     "section_modulus_mm3"},
};

constexpr CatalogRow kStatusRow{"eda_bridge_status", "Internal status probe for tesvo-eda-bridge", ""};

const CatalogRow* findRow(std::string_view name) {
  if (name == kStatusRow.name) return &kStatusRow;
  for (const CatalogRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

json entry(std::string_view name, std::string_view description) {
  return json{{"name", name}, {"description", description}, {"inputSchema", json{{"type", "object"}}}};
}

}  // namespace

bool isCatalogTool(std::string_view name) { return findRow(name) != nullptr; }

std::vector<std::string> catalogToolArguments(std::string_view name) {
  const CatalogRow* row = findRow(name);
  return row == nullptr ? std::vector<std::string>() : splitNames(row->arguments);
}

json buildToolCatalog() {
  json catalog = json::array();
  for (const CatalogRow& row : kRows) catalog.push_back(entry(row.name, row.description));
  catalog.push_back(entry(kStatusRow.name, kStatusRow.description));
  return catalog;
}

std::string toolReferenceTable() {
  std::string table = "| tool | what it does | arguments |\n|---|---|---|\n";
  auto addRow = [&table](const CatalogRow& row) {
    std::string arguments;
    for (const std::string& name : splitNames(row.arguments)) {
      arguments += (arguments.empty() ? "`" : ", `") + name + "`";
    }
    if (arguments.empty()) arguments = "none";
    // Every EasyEDA tool but the converter hands its arguments on to the
    // EasyEDA Pro extension, which reads further ones.
    if (startsWith(row.name, "easyeda_") && row.name != "easyeda_convert") {
      arguments += " (the others go to the EasyEDA Pro extension)";
    }
    table += "| `" + std::string(row.name) + "` | " + std::string(row.description) + " | " + arguments + " |\n";
  };
  for (const CatalogRow& row : kRows) addRow(row);
  addRow(kStatusRow);
  return table;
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
