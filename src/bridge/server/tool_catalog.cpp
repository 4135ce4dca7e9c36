/*
 * Turns the tool registry into a JSON catalog, a Markdown table and the list to advertise, which
 * leaves out switched-off families. All three walk the registry in its own order without changing
 * it. The two JSON forms share entry(), so a tool looks the same in both, apart from the extra
 * fields of solvers.
 */
#include "bridge/server/tool_catalog.h"

namespace tesvo {

namespace {

json entry(const ToolSpec& spec) {
  return json{{"name", spec.name}, {"description", spec.description}, {"inputSchema", json{{"type", "object"}}}};
}

}  // namespace

json buildToolCatalog(const ToolRegistry& tools) {
  json catalog = json::array();
  for (const ToolSpec& spec : tools.tools()) catalog.push_back(entry(spec));
  return catalog;
}

std::string toolReferenceTable(const ToolRegistry& tools) {
  std::string table = "| tool | what it does | arguments |\n|---|---|---|\n";
  for (const ToolSpec& spec : tools.tools()) {
    std::string arguments;
    for (const std::string& name : toolArgumentNames(spec)) {
      // The comma goes before each name but the first, so none trails. A string still empty after
      // the loop means the tool names no arguments.
      arguments += (arguments.empty() ? "`" : ", `") + name + "`";
    }
    if (arguments.empty()) arguments = "none";
    // Every EasyEDA tool but the converter hands its arguments on to the
    // EasyEDA Pro extension, which reads further ones.
    if (spec.family == "easyeda" && spec.name != "easyeda_convert") {
      arguments += " (the others go to the EasyEDA Pro extension)";
    }
    table += "| `" + spec.name + "` | " + spec.description + " | " + arguments + " |\n";
  }
  return table;
}

json buildAdvertisedTools(const ToolRegistry& tools, const ToolAdvertContext& context) {
  json advertised = json::array();
  for (const ToolSpec& spec : tools.tools()) {
    json item = entry(spec);
    // Stays true for families without a switch below, such as the solvers and the bridge's own
    // status tool, so those are advertised whatever the switches say.
    bool include = true;
    if (spec.family == "solvers") {
      item["capability_score"] = context.capabilityScore;
      item["gpu_accelerated"] = context.gpuAvailable && spec.gpuCapable;
      item["compute_device"] = context.computeDevice;
      item["compute_backend"] = context.computeBackend;
    } else if (spec.family == "easyeda") {
      include = context.easyedaEnabled;
    } else if (spec.family == "kicad") {
      include = context.kicadEnabled;
    } else if (spec.family == "freecad") {
      include = context.freecadEnabled;
    }
    if (include) advertised.push_back(std::move(item));
  }
  return advertised;
}

}  // namespace tesvo
