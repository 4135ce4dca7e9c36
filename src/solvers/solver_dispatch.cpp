/*
 * Maps a tool name to its solver and runs it. The membership test and the runner walk one constant
 * table, so a name counts as local exactly when it can be run. The runner may swap the solver
 * depending on the arguments, then hands the result to the state for annotation, and a name that
 * matches no entry falls through to the failure answer.
 */
#include "solvers/solver_dispatch.h"

#include <array>
#include <string>
#include <utility>

#include "solvers/audits/erc_audit.h"
#include "solvers/audits/pcb_audit.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/engineering_calculators.h"
#include "solvers/pcb_placement.h"
#include "solvers/schematic_layout.h"

namespace tesvo {

namespace {

using SolverFunction = json (*)(const AcceleratorState& state, const json& args, bool& ok, std::string& message);

// The calling convention's failure answer.
json failWith(std::string text, bool& ok, std::string& message) {
  ok = false;
  message = std::move(text);
  // Reads message, not text, because text has already been moved from.
  return json{{"ok", false}, {"error", message}};
}

constexpr char kSchematicLayout[] = "eda_calc_schematic_layout";
constexpr char kPcbPlacement[] = "eda_calc_pcb_placement";
constexpr char kPcbAutoroute[] = "eda_calc_pcb_autoroute";
constexpr char kSchematicErcAudit[] = "eda_calc_schematic_erc_audit";
constexpr char kPcbConnectivityAudit[] = "eda_calc_pcb_connectivity_audit";
constexpr char kElectricalSynth[] = "eda_calc_electrical_synth";
constexpr char kRobotKinematicsStatics[] = "cad_calc_robot_kinematics_statics";
constexpr char kMechanismSynth[] = "cad_calc_mechanism_synth";
constexpr char kPrintOrientationDfm[] = "cad_calc_print_orientation_dfm";

struct DispatchEntry {
  std::string_view name;
  SolverFunction solver;
};

const std::array<DispatchEntry, 9>& dispatchTable() {
  // Built on the first call and shared afterwards. runSchematicLayout is overloaded, and the type
  // of the solver field selects its four-parameter form.
  static const std::array<DispatchEntry, 9> table = {{
      {kSchematicLayout, runSchematicLayout},
      {kPcbPlacement, runPcbPlacement},
      {kPcbAutoroute, autoroutePcb},
      {kSchematicErcAudit, auditSchematicErc},
      {kPcbConnectivityAudit, auditPcbConnectivity},
      {kElectricalSynth, runElectricalSynth},
      {kRobotKinematicsStatics, runRobotKinematicsStatics},
      {kMechanismSynth, runMechanismSynth},
      {kPrintOrientationDfm, runPrintOrientationDfm},
  }};
  return table;
}

}  // namespace

bool isLocalSolverTool(std::string_view toolName) {
  for (const DispatchEntry& entry : dispatchTable()) {
    if (entry.name == toolName) return true;
  }
  return false;
}

bool connectivityAuditRedirectsToErc(const json& args) {
  if (!args.is_object()) return false;
  if (stringOr(args, "target", "") == "schematic") return true;
  // Only the presence of a key counts: {"wires": []} redirects, while adding an empty "pads" list
  // keeps the PCB audit.
  return args.contains("wires") && !args.contains("pads") && !args.contains("tracks") && !args.contains("footprints");
}

json runAcceleratorTool(const AcceleratorState& state, std::string_view toolName, const json& args, bool& ok,
                        std::string& message) {
  for (const DispatchEntry& entry : dispatchTable()) {
    if (entry.name != toolName) continue;
    SolverFunction solver = entry.solver;
    if (toolName == kPcbConnectivityAudit && connectivityAuditRedirectsToErc(args)) {
      solver = auditSchematicErc;
    }
    json result = solver(state, args, ok, message);
    // Passes the requested name, so a redirected connectivity audit is not annotated as the ERC
    // tool.
    state.annotateToolResult(result, toolName);
    return result;
  }
  return failWith("Unknown accelerator tool: " + std::string(toolName), ok, message);
}

}  // namespace tesvo
