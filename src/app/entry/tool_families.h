#pragma once

// The tool families of this program, registered with the bridge server from
// the entry point: KiCad, FreeCAD, EasyEDA Pro (with the converter) and the
// local solvers, in that order, which is the catalog's; the server's own
// status tool closes the list.

#include <string>
#include <vector>

#include "bridge/server/tool_registry.h"

namespace tesvo {

class EdaRpcServer;

// Every family's entries in catalog order.
std::vector<ToolSpec> programToolSpecs();

// Registers them with the server (before start()). False, with the reason,
// when the table refuses one.
bool registerToolFamilies(EdaRpcServer& server, std::string& error);

}  // namespace tesvo
