#pragma once

// Schematic (.kicad_sch) reader and writer over the record models.

#include <string>
#include <string_view>
#include <vector>

#include "kicad/kicad_models.h"
#include "kicad/sexp.h"

namespace tesvo {

// Generator text of every file the system writes.
inline constexpr const char* kKicadGenerator = "tesvo-kicad-editor";

// Generator text of the files the EasyEDA converter writes; they count as the
// system's own when a later write decides whether to keep a backup.
inline constexpr const char* kEasyEdaConverterGenerator = "tesvo-easyeda-converter";

// KiCad takes only 0, 90, 180 and 270 as a symbol's angle and refuses the
// file otherwise: other angles are written as the nearest of these.
double symbolAngle(double rotation);

// The library identifier written for a component (the Reference property
// keeps the text). KiCad refuses a whole file whose symbol name holds ':',
// '"', '\\', '<', '>' or a control byte, so each of these after the library
// nickname (in the whole text when there is none) becomes '_'.
std::string componentKey(const SchComponent& c);

// Library pin (y up, unrotated) of a component pin, on the 1.27 mm grid:
// the offset from the component turned back by the written symbol angle, so
// KiCad, which turns library pins by that angle, puts the pin where the
// component's pin is.
SchPin libraryPin(const SchComponent& c, const SchPin& p);

// The pins a library's definition of a symbol (one lib_symbols entry's
// text) gives its unit `unit` in body style 1, with those common to every
// unit or style: in the file's order, each number once, in the symbol's frame
// (y up). units receives how many units it draws. False when the text is not
// one symbol.
bool definitionUnitPins(const std::string& definition, int unit, std::vector<SchPin>& pins, int& units);

// Appends the placed symbols (with a reference), wires and labels of a parsed
// kicad_sch tree. Does nothing for any other root. Tolerant: short lists and
// numbers that do not convert leave the defaults.
void readKicadSch(const SexpNode& root, std::vector<SchComponent>& components, std::vector<SchWire>& wires,
                  std::vector<SchLabel>& labels);

// The same for one sheet instance: each placed symbol takes its reference,
// unit (and value or footprint when given) from its instance data for
// instancePath ("/<root uuid>/<sheet uuid>..."), and keeps its properties
// when it has none for that path. The overload above reads the file as its
// own root sheet.
// projectVersion is the file format version of the project's root sheet
// (0: this file's own), which decides how KiCad names power nets (see
// kKicadPowerValueVersion; a file without a version counts as current). A
// Value holding text variables (${SIM.PARAMS}, ${REFERENCE}...) reads as
// KiCad shows it.
void readKicadSch(const SexpNode& root, std::string_view instancePath, std::vector<SchComponent>& components,
                  std::vector<SchWire>& wires, std::vector<SchLabel>& labels, long projectVersion = 0);

// File format version of a schematic ((version N)); 0 without one.
long kicadSchVersion(const SexpNode& root);

// The first file format version (KiCad 7.0.1) in which a power symbol's
// Value names its net. In projects whose root sheet is older, KiCad sets the
// Value of each power symbol whose first pin is a hidden power input to that
// pin's name, so such a symbol joins the net of its pin's name.
inline constexpr long kKicadPowerValueVersion = 20230221;

// "/<uuid>" of a schematic read as a project's root sheet; empty without a uuid.
std::string kicadSchRootInstancePath(const SexpNode& root);

// The whole .kicad_sch text of the records, in the system's fixed layout.
std::string writeKicadSch(const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                          const std::vector<SchLabel>& labels);

// The text of a schematic read from source (parsed into root) after an edit
// of its records: every element the edit left alone keeps its bytes, a
// changed symbol changes only the members that differ (position with its
// fields, angle, property values, labels for pin nets set), an element whose
// record is gone is cut out, and new records are appended in the writer's
// form; a new symbol gets a library entry when the file has none of its name
// and an instance under every project path of the sheet. kept, when given,
// receives the root's elements the edit left as they were.
std::string writeKicadSchOver(std::string_view source, const SexpNode& root,
                              const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                              const std::vector<SchLabel>& labels, std::vector<SexpKeptElement>* kept = nullptr);

// True when root's (generator ...) names this system.
bool isOwnKicadFile(const SexpNode& root);

}  // namespace tesvo
