/*
 * Holds the tool table as a plain vector whose order is the catalog order, and derives a tool's
 * family from its name's prefix. add() checks an entry against that same derivation, so what is
 * stored and what familyOfToolName says agree. Lookups are linear scans for the exact name, and
 * the pointer find() returns is good only until the next add(), which may move the entries.
 */
#include "bridge/server/tool_registry.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace tesvo {

ToolSpec makeToolSpec(std::string family, ToolHandler handler, const char* name, const char* description,
                      const char* arguments, unsigned flags) {
  ToolSpec spec;
  spec.name = name;
  spec.family = std::move(family);
  spec.description = description;
  spec.arguments = arguments;
  spec.heavy = (flags & kToolHeavy) != 0;
  spec.exportsFiles = (flags & kToolExportsFiles) != 0;
  spec.handler = std::move(handler);
  return spec;
}

std::string_view familyOfToolName(std::string_view name) {
  if (startsWith(name, "kicad_")) return "kicad";
  if (startsWith(name, "freecad_")) return "freecad";
  if (startsWith(name, "easyeda_")) return "easyeda";
  if (startsWith(name, "eda_calc_") || startsWith(name, "cad_calc_")) return "solvers";
  if (startsWith(name, "eda_bridge_")) return "bridge";
  return {};
}

bool ToolRegistry::add(ToolSpec spec, std::string& error) {
  // The test for an empty family is needed on its own: a name with an unknown prefix also yields
  // an empty family, so the comparison alone would let that pair through.
  if (spec.family.empty() || familyOfToolName(spec.name) != spec.family) {
    error = "tool \"" + spec.name + "\" does not belong to the family \"" + spec.family + "\" by its name";
    return false;
  }
  if (find(spec.name) != nullptr) {
    error = "tool \"" + spec.name + "\" is registered twice";
    return false;
  }
  if (spec.description.empty()) {
    error = "tool \"" + spec.name + "\" has no description";
    return false;
  }
  // A family other than "bridge" goes in before the first bridge entry: with kicad_a and
  // eda_bridge_status present, freecad_b lands between them. With no bridge entry yet, find_if
  // returns end() and the entry is appended.
  auto position = tools_.end();
  if (spec.family != "bridge") {
    position = std::find_if(tools_.begin(), tools_.end(), [](const ToolSpec& t) { return t.family == "bridge"; });
  }
  tools_.insert(position, std::move(spec));
  return true;
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  for (const ToolSpec& spec : tools_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Replaces handlers already set, and reaches only entries present now; one added later keeps its
// own.
void ToolRegistry::setFamilyHandler(std::string_view family, const ToolHandler& handler) {
  for (ToolSpec& spec : tools_) {
    if (spec.family == family) spec.handler = handler;
  }
}

std::vector<std::string> toolArgumentNames(const ToolSpec& spec) {
  std::vector<std::string> names;
  std::string_view text = spec.arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Doubled or leading spaces give end == start and so no empty name.
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string componentForTool(const ToolRegistry& tools, const std::string& toolName) {
  const ToolSpec* spec = tools.find(toolName);
  const std::string_view family = spec != nullptr ? std::string_view(spec->family) : familyOfToolName(toolName);
  // A bridge family's handler also answers the names of its prefix that are
  // not in the table; the solvers and the bridge's own tools are only those
  // registered.
  if (family == "easyeda" || family == "kicad" || family == "freecad") return std::string(family);
  if (spec != nullptr && family == "solvers") return "accelerators";
  if (spec != nullptr && family == "bridge") return {};
  return "other";
}

}  // namespace tesvo
