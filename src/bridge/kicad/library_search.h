#pragma once

// The tool kicad_search_library: KiCad symbols and footprints whose
// identifier or description contains a query, from the user's library files
// (.kicad_sym, .kicad_mod under given files or folder trees) and from a small
// built-in catalogue that is always searched.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad/kicad_library.h"
#include "kicad/kicad_models.h"

namespace tesvo {

// Entries answered per kind unless the call's "limit" says otherwise.
inline constexpr std::size_t kLibrarySearchDefaultLimit = 200;

// Regular files with the extension (exact, case included) under root, a
// folder walked recursively in name order; links to folders are not
// followed, a link to a file counts as that file. Unreadable folders are
// passed over.
std::vector<std::filesystem::path> collectLibraryFiles(const std::filesystem::path& root, const std::string& extension);

// Arguments: "query", "library_path", "symbol_lib_dir", "footprint_lib_dir"
// (texts) and "limit" (entries per kind, default 200). Answer: "ok" true,
// "query" (lower case), "symbols", "footprints" and their counts, plus
// "symbols_total", "footprints_total" (every match) and "truncated".
// Never fails; wrongly typed arguments count as absent.
nlohmann::json searchLibrary(const nlohmann::json& arguments);

// Further library places searched after the call's own, in order (a file or
// a folder tree each): the environment's, the project's tables, KiCad's
// installed libraries. A place already searched is not searched again.
struct LibraryPlaces {
  std::vector<std::string> symbols;
  std::vector<std::string> footprints;
};

// The same search over the call's places and then `more`. A built-in entry
// whose lib_id a searched library holds is left out: the library's is the
// real one.
nlohmann::json searchLibrary(const nlohmann::json& arguments, const LibraryPlaces& more);

// The text of the footprint libId ("Nickname:Name") from the first of
// places that holds it: a place that is the library folder itself
// (Nickname.pretty) or a folder holding it (<place>/Nickname.pretty), with
// Name.kicad_mod in it. False when no place has it.
bool findLibraryFootprint(const std::vector<std::string>& places, const std::string& libId, std::string& text);

// The pins of the symbol libId ("Nickname:Name") from the first of places
// that holds it (Nickname.kicad_sym: the place itself or a file in it), in
// the symbol's frame (y up), a derived symbol's from its parent, each number
// once. False when no place has it. definition, when given, receives the
// symbol's definition for a schematic (librarySymbolDefinition).
bool findLibrarySymbolPins(const std::vector<std::string>& places, const std::string& libId, std::vector<SchPin>& pins,
                           std::string* definition = nullptr);

// Whether libId is one of the built-in catalogue's symbols.
bool isBuiltinSymbol(const std::string& libId);

// Whether libId is one of the built-in catalogue's footprints.
bool isBuiltinFootprint(const std::string& libId);

// KiCad's installed symbol and footprint folders beside a kicad-cli
// executable: <prefix>/share/kicad/symbols and /footprints for
// <prefix>/bin/kicad-cli (as /usr/bin and C:\Program Files\KiCad\9.0\bin
// are laid out). Only folders that exist are given; empty for an empty path.
LibraryPlaces installedKiCadLibraries(const std::string& kicadCli);

// The library places a project's sym-lib-table and fp-lib-table (in the
// project's folder) name, with ${KIPRJMOD} and the environment's variables
// expanded; a place that names an unset variable is left out.
LibraryPlaces projectLibraryPlaces(const std::string& projectPath);

// Reads one library file into a search target.
using LibraryFileReader = void (*)(LibrarySearchTarget&, const std::filesystem::path&);

// Reads the files into entries, in file order, keeping at most limit of
// them; returns how many entries matched in all. A file whose reader fails
// contributes nothing; running out of memory fails the whole search
// (std::bad_alloc on the calling thread).
std::size_t readLibraryFiles(const std::vector<std::filesystem::path>& files, LibraryFileReader reader,
                             const std::string& query, std::size_t limit, nlohmann::json& entries);

}  // namespace tesvo
