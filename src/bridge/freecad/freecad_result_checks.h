#pragma once

// Checks that enrich FreeCAD inspection and printability answers, live or
// computed: a specification check ("spec": expected extents, volume, hole
// count, solidity) and a volumetric comparison with an earlier state of the
// part ("compare_previous" or "previous_snapshot"). Pure functions: no state,
// no lock.

#include <string>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

// Adds "spec_validation" and "volumetric_diff" to an object result when the
// arguments ask for them and the result does not carry them already. A result
// that is not an object is left as it is. previousModel (may be null) is the
// baseline of the comparison when the arguments hold no "previous_snapshot".
void annotateFreeCadResult(json& result, const json& args, const json* previousModel);

// True when the names (ASCII-lower-cased, not trimmed) include "top", "front",
// "right" and one of "iso", "isometric", "axonometric".
bool viewSetIsComplete(const std::vector<std::string>& views);

}  // namespace tesvo
