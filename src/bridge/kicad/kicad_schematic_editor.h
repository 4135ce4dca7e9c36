#pragma once

// The KiCad file-editing tools: kicad_edit_schematic, kicad_sync_sch_to_pcb
// and kicad_edit_pcb. Each takes the tool's argument object and answers a
// tool result ({"ok": ..., ...}); none of them throws.
//
// Files are read whole into the record models, edited there and written
// whole: only to names ending in .kicad_sch / .kicad_pcb, never over a file
// that is not a KiCad document of that kind, atomically (temporary file and
// rename), with a backup of a file another program wrote (under a free name,
// given in the answer as "backup_path"), and one edit
// of a given file at a time.

#include "bridge/kicad/library_search.h"
#include "common/json_util.h"

namespace tesvo {

class KiCadSchematicEditor {
 public:
  // Edits the schematic named by "schematic_path" ("file_path", "path"), or
  // the text in "sexp" when no path is given (nothing is written then), and
  // answers the inspection of the new text with "schematic_path",
  // "grid_snapped_50mil" and "changed" (what the edit changed); the new text
  // goes back as "sexp" only when no file holds it.
  static json applySchematicEdits(const json& arguments);
  // The same, a new symbol given no pins taking its library symbol's pins
  // from the first of libraries' symbol places that holds it.
  static json applySchematicEdits(const json& arguments, const LibraryPlaces& libraries);

  // Carries a schematic ("schematic_path", "schematic_sexp" or symbols) into
  // its board ("pcb_path"); "dry_run" only reports and writes nothing. A
  // footprint the board lacks is copied from the first of libraries'
  // footprint places that holds it, else from the built-in catalogue; one
  // that neither has is not added and is named in "footprint_not_found".
  static json syncSchematicToPcb(const json& arguments, const LibraryPlaces& libraries);
  static json syncSchematicToPcb(const json& arguments) { return syncSchematicToPcb(arguments, LibraryPlaces{}); }

  // Edits the board named by "pcb_path" ("file_path", "path"), or the text in
  // "sexp" when no path is given (nothing is written then), and answers the
  // inspection of the new text with "pcb_path" and "changed" (what the edit
  // changed); the new text goes back as "sexp" only when no file holds it.
  static json applyPcbEdits(const json& arguments);
};

inline json applySchematicEdits(const json& arguments) { return KiCadSchematicEditor::applySchematicEdits(arguments); }
inline json syncSchematicToPcb(const json& arguments) { return KiCadSchematicEditor::syncSchematicToPcb(arguments); }

}  // namespace tesvo
