/*
 * Joins the families' tool specs into one list and feeds it to the server one by one, so list
 * order is registration order.
 */
#include "app/entry/tool_families.h"

#include <utility>

#include "bridge/easyeda/easyeda_tools.h"
#include "bridge/freecad/freecad_tools.h"
#include "bridge/kicad/kicad_tools.h"
#include "bridge/server/rpc_server.h"
#include "bridge/solvers/solver_tools.h"

namespace tesvo {

std::vector<ToolSpec> programToolSpecs() {
  std::vector<ToolSpec> specs;
  // By value: initializer-list elements are const, so the moves below need this copy.
  for (std::vector<ToolSpec> family : {kicadToolSpecs(), freecadToolSpecs(), easyedaToolSpecs(), solverToolSpecs()}) {
    for (ToolSpec& spec : family) specs.push_back(std::move(spec));
  }
  return specs;
}

bool registerToolFamilies(EdaRpcServer& server, std::string& error) {
  for (ToolSpec& spec : programToolSpecs()) {
    // The first refusal ends the loop; specs registered before it are not taken back here.
    if (!server.registerTool(std::move(spec), error)) return false;
  }
  return true;
}

}  // namespace tesvo
