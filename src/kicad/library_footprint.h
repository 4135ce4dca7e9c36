#pragma once

// Footprints a tool creates on a board, in the form pcbnew gives a footprint
// it adds (its update from the schematic): the library footprint copied
// whole when a library has it, and on every new footprint the hidden
// Datasheet and Description fields and a courtyard.

#include <string>

#include "kicad/kicad_models.h"
#include "kicad/sexp.h"

namespace tesvo {

// Reads the pads of a library footprint file's text ((footprint ...), as a
// .kicad_mod holds it) into fp.pads, as the board reader reads a placed
// footprint's pads, and keeps the text in fp.libraryText. False, fp left as
// it was, when the text is no footprint.
bool takeLibraryFootprint(const std::string& text, KiCadFootprint& fp);

// Appends fp, placed from fp.libraryText, as a board element: the library's
// elements as they are but for its name (fp.footprint), side, place and
// angle (texts and pads turn with it), Reference and Value, the fields
// pcbnew adds (Datasheet, Description, LCSC when set) and each pad's net
// from the record of the same pad. False, out unchanged, when the text is
// no footprint or the footprint is not on the front side (a library
// footprint is drawn for the front).
bool appendLibraryFootprint(std::string& out, const KiCadFootprint& fp);

// A hidden field on the fabrication layer of fp's side, at its origin, as
// pcbnew adds Datasheet and Description to a footprint.
std::string footprintHiddenField(const KiCadFootprint& fp, const std::string& name, const std::string& value);

// The courtyard of a footprint made from pad records: a rectangle 0.25 mm
// around its pads (IPC-7351's nominal excess), on the courtyard layer of its
// side, outward on a 0.01 mm grid. Empty for a footprint without pads.
std::string footprintCourtyard(const KiCadFootprint& fp);

// Whether a parsed board holds a footprint with more than the record writer
// writes (a library footprint placed whole): such a board is edited in
// place, never written again from its records, which would drop the rest.
bool boardHoldsLibraryFootprints(const SexpNode& root);

}  // namespace tesvo
