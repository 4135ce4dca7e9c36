/*
 * Checks one API call before it is relayed: the function name must be well formed and fall under a
 * permitted prefix, and netlist functions also get their format argument checked or filled in.
 * Each failed step sets the error text and returns false at once. The arguments are written only
 * at the very end, so a refused call leaves them as they came.
 */
#include "bridge/easyeda/easyeda_api_guard.h"

#include <array>
#include <string_view>

#include "common/text.h"

namespace tesvo {

namespace {

constexpr std::array<std::string_view, 6> kApiPrefixes = {"eda.sch_", "eda.pcb_", "eda.lib_",
                                                          "eda.dmt_", "eda.drc_", "eda.sys_Document"};
// Compared as whole names after the "eda." completion, so the short form "sch_Netlist.getNetlist"
// is covered too.
constexpr std::array<std::string_view, 4> kNetlistApis = {"eda.pcb_Net.getNetlist", "eda.pcb_Net.setNetlist",
                                                          "eda.sch_Netlist.getNetlist", "eda.sch_Netlist.setNetlist"};
constexpr std::array<std::string_view, 6> kNetlistFormats = {"JLCEDA", "EasyEDA", "PADS", "Protel2", "Allegro", "DISA"};
// Spellings rewritten to "JLCEDA". Comparison respects case, so each accepted variant needs its
// own item.
constexpr std::array<std::string_view, 3> kJlcedaAliases = {"JLCEDA_PRO", "jlceda_pro", "jlceda"};

template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list) {
    if (text == item) return true;
  }
  return false;
}

// Letters are tested by ASCII range, so the result does not depend on the locale. Spaces, brackets
// and quotes are refused, which limits the text to a dotted name.
bool isIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

constexpr const char* kInvalidIdentifier = "Invalid EasyEDA API identifier";

}  // namespace

bool guardEasyEdaApiCall(json& args, std::string& error) {
  // The first present member names the function, even when its text is empty.
  const json* member = nullptr;
  for (const char* key : {"api_path", "api", "method"}) {
    member = findMember(args, key);
    if (member != nullptr) break;
  }
  if (member != nullptr && !member->is_string()) {
    error = kInvalidIdentifier;
    return false;
  }
  const std::string identifier = member != nullptr ? member->get<std::string>() : std::string();
  if (identifier.empty()) {
    error = kInvalidIdentifier;
    return false;
  }
  for (char c : identifier) {
    if (!isIdentifierChar(c)) {
      error = kInvalidIdentifier;
      return false;
    }
  }

  // "sch_..." and "pcb_..." are short for "eda.sch_..." and "eda.pcb_..."; the
  // caller's text is relayed as written (the extension completes it alike).
  std::string working = identifier;
  if (!startsWith(working, "eda.") && (startsWith(working, "sch_") || startsWith(working, "pcb_"))) {
    working = "eda." + working;
  }
  bool allowed = false;
  for (std::string_view prefix : kApiPrefixes) {
    // The strict size test demands at least one character after the prefix: "eda.sch_" alone is
    // refused.
    if (working.size() > prefix.size() && startsWith(working, prefix)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    error = "EasyEDA API '" + identifier + "' is outside the allowed eda.* whitelist";
    return false;
  }

  if (isOneOf(working, kNetlistApis)) {
    json list = json::array();
    // A missing or non-array "args" counts as an empty list and ends up as ["JLCEDA"].
    if (const json* given = findMember(args, "args"); given != nullptr && given->is_array()) list = *given;
    if (list.empty()) {
      list.push_back("JLCEDA");
    } else {
      json& format = list.front();
      // Null or empty text means the default format. Later arguments in the list are kept.
      if (format.is_null() || (format.is_string() && format.get_ref<const std::string&>().empty())) {
        format = "JLCEDA";
      } else if (!format.is_string()) {
        error = "EasyEDA netlist format argument (args[0]) must be a string";
        return false;
      } else {
        const std::string text = format.get<std::string>();
        if (isOneOf(text, kJlcedaAliases)) {
          format = "JLCEDA";
        } else if (!isOneOf(text, kNetlistFormats)) {
          error = "Invalid EasyEDA Pro netlist format '" + text + "' for " + working +
                  " (allowed: JLCEDA, EasyEDA, PADS, Protel2, Allegro, DISA)";
          return false;
        }
      }
    }
    // Reached only for netlist functions; other calls keep their arguments untouched.
    args["args"] = std::move(list);
  }
  return true;
}

}  // namespace tesvo
