/*
 * Builds the list of EasyEDA tools that the bridge offers. Every row passes through one helper
 * that binds it to the same handler, which tells the tools apart by name alone, so a name here
 * must match the text compared there.
 */
#include "bridge/easyeda/easyeda_tools.h"

#include "bridge/easyeda/easyeda_tool_handler.h"

namespace tesvo {

namespace {

// Fills in the family and the handler that all rows share. arguments is a single text of names
// separated by spaces, empty for none; only the export row replaces the default flags.
ToolSpec tool(const char* name, const char* description, const char* arguments, unsigned flags = kToolPlain) {
  return makeToolSpec("easyeda", handleEasyEdaTool, name, description, arguments, flags);
}

}  // namespace

// A new row whose name has no branch in the handler is simply relayed to the extension. Adjacent
// literals are joined as they stand, so a wrapped argument list needs its space at the break:
// without it "net_filter" and "nets" would become one name.
std::vector<ToolSpec> easyedaToolSpecs() {
  return {
      tool("easyeda_live_status", "Check live EasyEDA Pro desktop extension attachment", ""),
      tool("easyeda_search_library", "Search LCSC / EasyEDA component catalog", "timeout_ms"),
      tool("easyeda_inspect_schematic", "Inspect live EasyEDA Pro schematic components, wires, and netlist",
           "summary_only timeout_ms"),
      tool("easyeda_edit_schematic", "Place components, wires, and labels in EasyEDA Pro schematic", "timeout_ms"),
      tool("easyeda_sync_sch_to_pcb", "Synchronize schematic into EasyEDA Pro PCB document",
           "dry_run timeout_ms trigger_native_import"),
      tool("easyeda_inspect_pcb", "Inspect EasyEDA Pro PCB outline, placements, pads, and unrouted nets",
           "bbox include_audit_details include_primitives include_raw_primitives layer layers net net_filter "
           "nets ref_filter reference references summary_only timeout_ms"),
      tool("easyeda_edit_pcb", "Edit EasyEDA Pro PCB outline, placements, copper pours, tracks, and vias",
           "rebuild_pours timeout_ms"),
      tool("easyeda_native_autoroute",
           "Trigger EasyEDA Pro's built-in auto-router (Route > Auto Route > Run) and wait for tracks to settle",
           "allow_win32_ui_automation dialog_timeout_ms timeout_ms"),
      tool("easyeda_run_drc", "Run live Schematic ERC or PCB DRC inside EasyEDA Pro",
           "include_audit_details include_primitives include_raw_primitives rebuild_pours summary_only target "
           "timeout_ms"),
      tool("easyeda_export_jlcpcb", "Export turnkey JLCPCB Gerber ZIP, BOM CSV, CPL CSV, and Specctra .dsn",
           "output_dir timeout_ms", kToolExportsFiles),
      tool("easyeda_invoke_api", "Invoke whitelisted eda.* API call in EasyEDA Pro",
           "api api_path describe_api method search_api"),
      tool("easyeda_convert", "Convert EasyEDA JSON schematic or PCB to KiCad 8 S-expression",
           "easyeda_json file_path format input_path output_file output_path path source_json target_format"),
  };
}

}  // namespace tesvo
