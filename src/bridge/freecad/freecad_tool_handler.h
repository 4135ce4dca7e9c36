#pragma once

// The single entry of the freecad_ tools. A call is relayed to the FreeCAD
// module when one is connected (and, for the joint, printability and render
// tools, while "prefer_live_gui" is not false); otherwise, or when the relay
// finds no plugin after all, the bridge computes the answer itself. Runs on
// the caller's thread. The only state is the server's document store.

#include <string>

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// The tool result of `toolName` ("ok" plus tool members, or "ok": false with
// "error"). Never throws. Re-entrant: the computed edit calls it again to
// inspect the document.
json handleFreeCadTool(EdaRpcServer& server, const std::string& toolName, const json& args);

// The script guard of freecad_generate_cad: empty when the script passes,
// else the rejection text.
std::string checkFreeCadScript(const std::string& script);

// Stores model as the document of path (non-empty), moving the model stored
// there before to the previous-model map.
void storeFreeCadDocument(EdaRpcServer& server, const std::string& path, const json& model);

}  // namespace tesvo
