#pragma once

// The single entry of the freecad_ tools. A call is relayed to the FreeCAD
// module when one is connected (and, for the joint, printability and render
// tools, while "prefer_live_gui" is not false); otherwise, or when the relay
// finds no plugin after all, the bridge computes the answer itself. Runs on
// the caller's thread. The only state is the family's document store
// (freecad_document_store.h), one per server.

#include <memory>
#include <string>

#include "bridge/freecad/freecad_document_store.h"
#include "bridge/server/tool_registry.h"
#include "common/json_util.h"

namespace tesvo {

class ToolContext;

// The tool result of `toolName` ("ok" plus tool members, or "ok": false with
// "error"). Never throws. Re-entrant: the computed edit calls it again to
// inspect the document.
json handleFreeCadTool(const ToolContext& context, FreecadDocumentStore& documents, const std::string& toolName,
                       const json& args);

// The handler of the server's tool table: handleFreeCadTool over `documents`
// (a store of its own when none is given).
ToolHandler freecadToolHandler(std::shared_ptr<FreecadDocumentStore> documents = nullptr);

// The script guard of freecad_generate_cad: empty when the script passes,
// else the rejection text.
std::string checkFreeCadScript(const std::string& script);

}  // namespace tesvo
