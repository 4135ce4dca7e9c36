#pragma once

// Readers of KiCad library files for the library search: one .kicad_sym
// symbol library or one .kicad_mod footprint becomes JSON entries (lib_id,
// name, description, pins or pads) for every symbol or footprint whose
// identifier or description contains the search text. Nothing here reports
// an error: a file that cannot be used contributes nothing.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad/sexp.h"

namespace tesvo {

// What the library search hands to both readers: the query (already lower
// case) and the array that receives the entries. The readers append to the
// array and never clear it. `matched` counts every entry that passed the
// query; with buildEntries false the readers only count.
struct LibrarySearchTarget {
  std::string query;
  nlohmann::json& entries;
  std::size_t matched = 0;
  bool buildEntries = true;
};

// True when query occurs in candidate after the candidate's ASCII letters
// were lowered. The query is used as given; an empty query matches anything.
bool matchesQuery(std::string_view query, std::string_view candidate);

// The JSON of a library search result: a symbol pin ("number", "name",
// "type", "x", "y", "angle"), a footprint pad ("number", "type", "shape", "x",
// "y", "size_x", "size_y") and an entry ("lib_id", "name", "description" and
// partsKey, "pins" or "pads", holding parts).
nlohmann::json libraryPinJson(std::string number, std::string name, std::string type, double x, double y, double angle);
nlohmann::json libraryPadJson(std::string number, std::string type, std::string shape, double x, double y, double sizeX,
                              double sizeY);
nlohmann::json libraryEntryJson(std::string libId, std::string name, std::string description, const char* partsKey,
                                nlohmann::json parts);

// Appends one pin object (libraryPinJson) for every (pin ...) list directly
// inside symbol, in order.
void symbolPinsToJson(nlohmann::json& pins, const SexpNode& symbol);

// One .kicad_sym file: appends a symbol entry for every matching top-level
// symbol. A symbol derived from another one with (extends "Parent") has no
// pins of its own and is given the pins of its parent in the same file.
void readSymbolLibrary(LibrarySearchTarget& target, const std::filesystem::path& path);

// A node's text in one line: lists in parentheses, atoms written in quotes
// quoted again (escapes as KiCad writes them), other atoms as they are.
std::string sexpText(const SexpNode& node);

// The definition of the top-level symbol `name` of a parsed .kicad_sym
// (root) as a schematic's lib_symbols holds it: named libId, and a derived
// symbol flattened as KiCad flattens it (its parent's flags, units, graphics
// and pins, its own properties, units named after it). False when the
// library has no such symbol.
bool librarySymbolDefinition(const SexpNode& root, std::string_view name, const std::string& libId, std::string& out);

// One .kicad_mod file: appends its footprint entry when it matches.
void readFootprintFile(LibrarySearchTarget& target, const std::filesystem::path& path);

// False only when no entry of a library file with this text can match the
// query, so the file need not be parsed. libraryName is the library name the
// reader would use; fallbackName a name the reader may use that is not in
// the text (a footprint's file stem), or empty.
bool libraryTextMayMatch(std::string_view query, std::string_view libraryName, std::string_view fallbackName,
                         std::string_view text);

}  // namespace tesvo
