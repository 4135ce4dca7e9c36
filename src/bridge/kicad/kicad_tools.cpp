/*
 * Declares the KiCad tools as a table of data: each row pairs a tool name with its description and
 * the arguments it lists, and all rows share one handler, handleKiCadTool.
 */
#include "bridge/kicad/kicad_tools.h"

#include "bridge/kicad/kicad_tool_handler.h"

namespace tesvo {

namespace {

// Fixes the two values common to all rows, the "kicad" group string and the handler, so a row
// states only what differs. Flags default to kToolPlain; the two export tools pass
// kToolExportsFiles instead.
ToolSpec tool(const char* name, const char* description, const char* arguments, unsigned flags = kToolPlain) {
  return makeToolSpec("kicad", handleKiCadTool, name, description, arguments, flags);
}

}  // namespace

// Builds a fresh vector on each call and returns it by value, so the caller owns the result and no
// state is kept here.
std::vector<ToolSpec> kicadToolSpecs() {
  // Argument names are separated by single spaces and kept in alphabetical order. Adjacent
  // literals join with nothing between them, so a continued line must end in a space: without it,
  // "file_path " followed by "labels" would become the single name file_pathlabels.
  return {
      tool("kicad_search_library", "Search KiCad .kicad_sym symbols and .kicad_mod footprints",
           "footprint_lib_dir library_path limit project_path query symbol_lib_dir timeout_ms"),
      tool("kicad_inspect_project", "Inspect KiCad .kicad_sch and .kicad_pcb project structure",
           "file_path path pcb_path prefer_live_gui project_path schematic_path sexp timeout_ms"),
      tool("kicad_edit_schematic", "Create or modify KiCad 8 .kicad_sch on 50-mil grid",
           "add_components add_labels add_power_ports add_wires auto_erc components connect_pins file_path "
           "labels path power_ports remove_references schematic_path set_properties sexp symbols timeout_ms "
           "wires"),
      tool("kicad_sync_sch_to_pcb", "Synchronize schematic footprints and netlist into .kicad_pcb",
           "add_components add_labels add_power_ports add_wires board_outline components connect_pins dry_run "
           "file_path input_path labels output_path path pcb_path power_ports remove_references schematic_path "
           "schematic_sexp set_properties sexp symbols timeout_ms wires"),
      tool("kicad_edit_pcb", "Edit .kicad_pcb outline, placements, copper zones, tracks, and vias",
           "add_tracks add_vias board_outline copper_pours file_path footprints import_ses_path mounting_holes "
           "path pcb_path placements sexp specctra_ses timeout_ms tracks vias zones"),
      tool("kicad_run_erc", "Run KiCad Schematic Electrical Rules Check (ERC)",
           "file_path path schematic_path timeout_ms"),
      tool("kicad_run_drc", "Run KiCad PCB Design Rules Check (DRC)",
           "file_path path pcb_path schematic_parity timeout_ms"),
      tool("kicad_export_fab_pack", "Export turnkey Gerbers, drill, BOM CSV, and CPL CSV",
           "file_path output_dir pcb_path timeout_ms", kToolExportsFiles),
      tool("kicad_export_step", "Export 3D STEP PCB assembly model",
           "file_path output_file output_path pcb_path timeout_ms", kToolExportsFiles),
  };
}

}  // namespace tesvo
