#pragma once

// The bridge's one table of tools. Every fact about a tool lives in its
// entry: the name agents call, the family that answers it, the catalog's
// description and argument names, whether it takes a heavy call's turn,
// whether the export lock refuses it, whether it can run on the OpenCL
// device, and the handler that answers it. Each family registers its
// entries from the entry point (kicad, freecad, easyeda, then the local
// solvers); the server adds its own status tool, which closes the list. The
// catalog, the advertised list, the heavy-call gate, the export lock, the
// call statistics and dispatch all read this table.
//
// A tool's family is fixed by its name's prefix (familyOfToolName); add()
// refuses an entry whose family does not match it, a second entry of the
// same name and an entry without a description.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

class ToolContext;

// Runs the named tool on the calling thread and returns its result ("ok"
// plus the tool's members, or "ok": false with "error").
using ToolHandler = std::function<json(const ToolContext& context, const std::string& toolName, const json& arguments)>;

struct ToolSpec {
  std::string name;
  std::string family;       // "kicad", "freecad", "easyeda", "solvers" or "bridge"
  std::string description;  // the catalog's one line
  // The top-level arguments its readers look up, separated by spaces (a test
  // holds this to what the readers do).
  std::string arguments;
  bool heavy = false;         // waits for a heavy call's turn (options.max_heavy_calls)
  bool exportsFiles = false;  // refused while exports are locked
  bool gpuCapable = false;    // runs on the OpenCL device when there is one
  ToolHandler handler;        // empty: the family's handler of the server, if any
};

// Flags of an entry, combined with |.
enum ToolFlags : unsigned { kToolPlain = 0, kToolHeavy = 1, kToolExportsFiles = 2 };

// An entry of a family, answered by the family's handler.
ToolSpec makeToolSpec(std::string family, ToolHandler handler, const char* name, const char* description,
                      const char* arguments, unsigned flags = kToolPlain);

// The family of a tool name by its prefix: "kicad_", "freecad_", "easyeda_",
// "eda_calc_" or "cad_calc_" ("solvers"), "eda_bridge_" ("bridge"); empty for
// any other name. Case-sensitive.
std::string_view familyOfToolName(std::string_view name);

class ToolRegistry {
 public:
  // Adds an entry after those of its kind registered before (the "bridge"
  // family's entries stay last). False, with the reason, when it is refused.
  bool add(ToolSpec spec, std::string& error);
  // The entry of that exact name, or nullptr.
  const ToolSpec* find(std::string_view name) const;
  // Every entry in catalog order.
  const std::vector<ToolSpec>& tools() const { return tools_; }
  // Gives every entry of the family this handler.
  void setFamilyHandler(std::string_view family, const ToolHandler& handler);

 private:
  std::vector<ToolSpec> tools_;
};

// The call-statistics component of a tool name: its family's ("easyeda",
// "kicad", "freecad"), "accelerators" for a registered solver, empty for the
// bridge's own tools (not recorded), "other" for any other name.
std::string componentForTool(const ToolRegistry& tools, const std::string& toolName);

// The argument names of an entry's `arguments`, in their order.
std::vector<std::string> toolArgumentNames(const ToolSpec& spec);

}  // namespace tesvo
