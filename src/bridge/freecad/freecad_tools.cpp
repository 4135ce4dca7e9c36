/*
 * Builds the table of the freecad_ tools, one row each with a name, a description, argument names
 * and flags. One handler is made first, and a small local function passes it to makeToolSpec with
 * each row, so the rows differ only in their data and a document used through one tool can be met
 * again through another.
 */
#include "bridge/freecad/freecad_tools.h"

#include "bridge/freecad/freecad_tool_handler.h"

namespace tesvo {

// Each call makes a new handler with a store of its own, so tables from two calls do not share
// documents: call it once per server.
std::vector<ToolSpec> freecadToolSpecs() {
  // Every entry answers over one document store.
  const ToolHandler handler = freecadToolHandler();
  // Flags stay plain unless a row passes its own, as the export row does.
  auto tool = [&handler](const char* name, const char* description, const char* arguments,
                         unsigned flags = kToolPlain) {
    return makeToolSpec("freecad", handler, name, description, arguments, flags);
  };
  // Argument names are separated by spaces, and adjacent literals join with nothing between them:
  // a piece continued on the next line must end with a space, or "previous_snapshot" and "spec"
  // would become "previous_snapshotspec".
  return {
      tool("freecad_live_status", "Check live FreeCAD GUI attachment and active document",
           "prefer_live_gui timeout_ms"),
      tool("freecad_inspect_document", "Inspect FreeCAD bodies, parameters, CoM, inertia, and LCS frames",
           "compare_previous document_path example file_path holes_count path prefer_live_gui previous_snapshot "
           "spec timeout_ms volume_mm3"),
      tool("freecad_generate_cad", "Generate or modify parametric 3D robot bodies and joints",
           "body_name bore_diameter_mm document_path file_path height_mm length_mm name output_path "
           "prefer_live_gui script timeout_ms wall_thickness_mm width_mm"),
      tool("freecad_edit_parameters", "Update FreeCAD Spreadsheet/model parameters and recompute",
           "document_path file_path parameters prefer_live_gui timeout_ms"),
      tool("freecad_assemble_joint", "Assemble robot joint and sweep range of motion for collisions",
           "link_length_mm link_radius_mm max_deg min_deg obstacle_angle_deg obstacle_box obstacle_distance_mm "
           "obstacle_span_deg prefer_live_gui step_deg timeout_ms"),
      tool("freecad_analyze_printability", "Validate 3D-printability (watertight manifold, wall thickness, overhangs)",
           "compare_previous document_path example file_path holes_count max_overhang_deg min_wall_thickness_mm "
           "non_manifold_edges overhang_deg path prefer_live_gui previous_snapshot spec timeout_ms volume_mm3 "
           "wall_thickness_mm watertight"),
      tool("freecad_render_view", "Render multi-angle PNG snapshots of 3D model",
           "four_view height output_dir prefer_live_gui preset timeout_ms views width"),
      tool("freecad_export_print_files", "Export slicer-ready .stl, .3mf, .step, and URDF inertia metadata",
           "output_dir part_name prefer_live_gui timeout_ms", kToolExportsFiles),
      tool("freecad_invoke_api", "Invoke whitelisted FreeCAD workbench API operation",
           "method module prefer_live_gui timeout_ms"),
  };
}

}  // namespace tesvo
