/*
 * Describes the local solvers as entries for the tool table and answers them all through one
 * handler. Each entry pairs a name with its catalog text, argument names and weight; at call time
 * the handler passes the tool's name on, and the solver dispatch picks the computation by it.
 */
#include "bridge/solvers/solver_tools.h"

#include <string>

#include "bridge/server/tool_context.h"
#include "solvers/solver_dispatch.h"

namespace tesvo {

namespace {

// The shared handler of every solver entry. It asks the probes for the compute backend on each
// call, including for tools not marked as GPU capable, so a call made before that probe has ended
// waits for it; later calls get the finished state at once.
json runSolver(const ToolContext& server, const std::string& toolName, const json& arguments) {
  bool ok = false;
  std::string message;
  // ok and message are there because the call takes them by reference; they are dropped, and the
  // returned JSON is the whole answer.
  return runAcceleratorTool(server.probes().accelerator(), toolName, arguments, ok, message);
}

// Every solver ignores the bridge switches and the export lock; the heavy
// ones (the searches and audits that grow with the board) wait for a heavy
// call's turn.
ToolSpec tool(const char* name, const char* description, const char* arguments, unsigned flags = kToolPlain) {
  // The "solvers" family must agree with the name's prefix, eda_calc_ or cad_calc_, or
  // ToolRegistry::add refuses the entry.
  ToolSpec spec = makeToolSpec("solvers", runSolver, name, description, arguments, flags);
  // makeToolSpec has no flag for this and leaves it false, so it is set afterwards, from the
  // solver side's own list of names.
  spec.gpuCapable = isGpuAcceleratedTool(spec.name);
  return spec;
}

}  // namespace

// Added in this order, the entries keep it in the catalog. The five schematic and PCB tools are
// heavy; the other four take the default flags and run without waiting for a turn.
std::vector<ToolSpec> solverToolSpecs() {
  // Long argument lists are adjacent literals that the compiler joins, so each piece but the last
  // must end with a space. Without it, "pours " and "rules" would become the single name
  // "poursrules" when toolArgumentNames splits the text.
  return {
      tool("eda_calc_schematic_layout", "Calculate 50-mil grid schematic symbol placement and orthogonal wire routing",
           "components nets", kToolHeavy),
      tool("eda_calc_pcb_placement",
           "Calculate courtyard-legal PCB component placement via analytical + simulated annealing",
           "board components nets", kToolHeavy),
      tool("eda_calc_pcb_autoroute", "Route PCB nets across copper layers with obstacle & clearance grid solver",
           "all_pads allow_via_in_pad board clearance_mm copper_pours edge_clearance_mm existing_tracks "
           "existing_vias grid_step_mm hole_clearance_mm hole_to_hole_mm keepouts max_ripup_passes "
           "min_annular_ring_mm min_track_width_mm min_via_diameter_mm min_via_drill_mm nets obstacles pads "
           "pours rules track_width_mm tracks units via_diameter_mm via_drill_mm via_size_mm vias zones",
           kToolHeavy),
      tool("eda_calc_pcb_connectivity_audit",
           "Run 3D layer-aware PCB connectivity, dangling track, and clearance audit",
           "components copper_pours footprints max_decoupling_distance_mm pads pcb_components pours "
           "schematic_components target tracks units vias zones",
           kToolHeavy),
      tool("eda_calc_schematic_erc_audit", "Run schematic pin/wire/netlist ERC and semantic electrical validation",
           "_partial_component_subset components labels net_labels netflags project tolerance wires", kToolHeavy),
      tool("eda_calc_electrical_synth",
           "Synthesize resistor dividers, RC filters, LED resistors, and regulator networks",
           "c_f capacitance_f copper_oz copper_weight_oz current_a current_ma cutoff_hz dielectric_h_mm er "
           "forward_v led_current_a led_current_ma led_vf_v length_mm max_temp_rise_c mode r_ohm r_series rails "
           "resistance_ohm series spacing_mm substrate_height_mm supply_v target_z_ohm temp_rise_c "
           "trace_length_mm type vf_v vin_v vout_target_v vout_v z0_target_ohm z_diff_target_ohm"),
      tool("cad_calc_robot_kinematics_statics",
           "Compute serial chain forward kinematics, CoM, joint torques, and tip-over margin",
           "dynamic_factor links payload_g servo_stall_torque_kgcm support_polygon_half_width_m"),
      tool("cad_calc_mechanism_synth", "Synthesize involute spur gears, 4-bar linkages, and servo horn geometry",
           "clearance_mm coupler_length_mm coupler_mm crank_length_mm crank_mm ground_length_mm ground_mm "
           "mechanism_type module_mm planet_teeth pressure_angle_deg ring_teeth rocker_length_mm rocker_mm "
           "spline_standard sun_teeth teeth teeth_1 teeth_2 thickness_mm type"),
      tool("cad_calc_print_orientation_dfm",
           "Evaluate 3D print orientation overhang area, support volume, and DFM score",
           "bbox_mm bearing_bore_axis cross_section_mm2 load_cases load_vector_n material moment_vector_nm "
           "section_modulus_mm3"),
  };
}

}  // namespace tesvo
