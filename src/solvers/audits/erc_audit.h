#pragma once

// Schematic electrical-rules audit ("eda_calc_schematic_erc_audit").
//
// The input is a schematic inspection as JSON (wires, components with pins,
// net labels) in whatever coordinate unit it uses. The audit joins wires,
// pins and labels into connectivity groups, names them, and reports
// unconnected pins, dangling wires, designator and footprint problems,
// shorted nets, single-pin nets, overlapping parts, missing pull-ups and
// missing decoupling capacitors. Pure computation on the calling thread.

#include <string>
#include <string_view>

#include "common/json_util.h"
#include "solvers/audits/box_grid.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

// Solver calling convention: arguments that are not an object give
// {"ok": false, "error": "eda_calc_schematic_erc_audit requires a JSON object payload"};
// any object gives the decorated report ("ok": true whatever it finds) and
// the one-line summary in `message`.
json auditSchematicErc(const AcceleratorState& state, const json& args, bool& ok, std::string& message);

// True when the designator (upper-cased) begins with the prefix (upper-cased)
// and ends there or continues with a digit, '?' or '_': R12, r?, R_3 and R
// have the prefix "R"; RN1 has "RN" but not "R".
bool hasDesignatorPrefix(std::string_view designator, std::string_view prefix);

struct NetNameClass {
  bool isGround = false;
  bool isPower = false;
};

// Ground (GND, VSS, GND_x, x_GND, ...), power (VCC, VDD, ... and voltages such
// as 3V3, +5V, VCC_3V3, 3.3V), or neither.
NetNameClass classifyNetName(std::string_view name);

namespace erc_detail {
// The audit without decoration, with a chosen pair search (tests, benchmarks).
json auditSchematicErcWith(const json& args, AuditPairSearch search, std::string& summary);
}  // namespace erc_detail

}  // namespace tesvo
