#pragma once

// Reading a schematic project as KiCad reads it: the root sheet and every
// sheet it opens, recursively, once per sheet instance, each instance with
// its own references and units and in its own coordinate space.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kicad/kicad_models.h"
#include "kicad/schematic_connectivity.h"
#include "kicad/sexp.h"

namespace tesvo {

// Most sheet instances one project may open.
inline constexpr std::size_t kMaxSheetInstances = 10000;
// Most items (symbols, wires, labels and other top-level records) of all the
// sheet instances of one project together: a sheet opened n times counts n
// times, since each instance holds its own copy.
inline constexpr std::size_t kMaxHierarchyItems = 250000;
// Working memory per symbol and per other record of a sheet instance, from
// reading to the inspection's answer (measured: about 7 KiB per two-pin
// symbol, 1.1 KiB per wire). The instances of a project together stay within
// the call's memory limit.
inline constexpr std::uint64_t kHierarchyBytesPerSymbol = 8192;
inline constexpr std::uint64_t kHierarchyBytesPerItem = 1280;

struct SchematicProject {
  std::vector<SchSheetInstance> instances;    // the root sheet first, then depth first in file order
  std::vector<std::vector<SchLabel>> labels;  // the label records of each instance
  SchBusAliases busAliases;
};

// Appends the project whose root sheet is root (already parsed). Sub-sheet
// files are looked up beside the sheet that opens them (then beside
// rootFile); without rootFile (text given directly) no sub-sheet is read.
// A missing sheet file leaves its sheet pins unjoined. Fails with a message
// for a sheet file that cannot be read or parsed, a sheet that opens itself
// (directly or through others), more than kMaxSheetInstances instances, more
// than kMaxHierarchyItems records in all, and instances whose estimated
// memory passes the call's limit.
bool loadSchematicProject(const SexpNode& root, const std::filesystem::path& rootFile, SchematicProject& project,
                          std::string& error);

// The sheet file names a schematic text opens ((property "Sheetfile" ...)),
// found without parsing.
std::vector<std::string> sheetFileNamesIn(const std::string& text);

}  // namespace tesvo
