#pragma once

// The check of an "easyeda_invoke_api" call before it leaves the bridge: the
// API identifier must be made of letters, digits, '_' and '.', and lie in one
// of the allowed eda.* namespaces; the four netlist functions get a valid
// netlist format as their first argument ("JLCEDA" when none is given).

#include <string>

#include "common/json_util.h"

namespace tesvo {

// args is the handler's argument object; its "args" member may be rewritten
// (netlist calls only). True when the call may be relayed; false with the
// refusal text in error. An identifier member that is not a text is refused
// as an invalid identifier.
bool guardEasyEdaApiCall(json& args, std::string& error);

}  // namespace tesvo
