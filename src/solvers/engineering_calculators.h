#pragma once

// The engineering calculator tools: electrical synthesis
// (eda_calc_electrical_synth), mechanism synthesis (cad_calc_mechanism_synth),
// robot kinematics and statics (cad_calc_robot_kinematics_statics) and print
// orientation (cad_calc_print_orientation_dfm). Each follows the local solver
// calling convention of solver_dispatch.h, keeps no state between calls and
// may run on any number of connection threads at once.

#include <string>

#include "common/json_util.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

struct ComputeBackend;

// Voltage divider from a resistor series, IPC-2221 trace width, microstrip
// and edge-coupled differential pair width, power and decoupling budget,
// chosen by "mode".
json runElectricalSynth(const AcceleratorState& state, const json& args, bool& ok, std::string& text);

// Spur gear pair or planetary set (with a FreeCAD script of the first gear's
// blank), four-bar linkage check, servo spline or timing pulley profile,
// chosen by "type".
json runMechanismSynth(const AcceleratorState& state, const json& args, bool& ok, std::string& text);

// Planar forward kinematics, worst-case joint torques, servo safety factors,
// shaft diameters and centre of mass of a serial arm.
json runRobotKinematicsStatics(const AcceleratorState& state, const json& args, bool& ok, std::string& text);

// Build orientation of a loaded FDM part: six named orientations on the host,
// or those and a 5-degree spherical sweep in one launch on the process-wide
// backend when its GPU is usable.
json runPrintOrientationDfm(const AcceleratorState& state, const json& args, bool& ok, std::string& text);

// The same on a given backend (tests run it on a scripted OpenCL runtime).
json runPrintOrientationDfmOn(ComputeBackend& backend, const AcceleratorState& state, const json& args, bool& ok,
                              std::string& text);

}  // namespace tesvo
