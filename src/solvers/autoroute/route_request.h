#pragma once

// The autoroute request's top level: the error result, the unit of the plain
// input keys and the routing rules.

#include <string>

#include "common/json_util.h"
#include "solvers/autoroute/route_model.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

inline constexpr double kMilToMm = 0.0254;

// Sets ok false, error to the message and result to {"ok": false, "error": message}.
void makeErrorResult(json& result, bool& ok, std::string& error, const std::string& message);

// Reads "units": on success sets the scale (mm per input unit) and the
// lower-cased text; otherwise returns false with the refusal text.
bool readRouteUnits(const json& args, double& unitScale, std::string& unitsText, std::string& error);

// The rules: defaults from the options, then the top-level keys, then the
// members of "rules", each bound after every read. Rule keys are millimetres
// whatever the units; a key of another JSON type counts as absent.
// Then the board's least sizes raise the rules' track and via, and the
// largest clearance and via of the nets' own classes ("clearance_mm",
// "via_size_mm" or "via_diameter_mm", "via_drill_mm" of a nets[] entry)
// become the ones every clearance is kept with.
RouteRules readRouteRules(const json& args, const AcceleratorOptions& options);

// Raises a track width and a via to the board's least track width, via
// diameter, via drill and annular ring.
void raiseToBoardMinimums(const RouteRules& rules, double& trackWidth, double& viaDiameter, double& viaDrill);

}  // namespace tesvo
