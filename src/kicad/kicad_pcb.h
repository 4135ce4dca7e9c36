#pragma once

// Board (.kicad_pcb) reader and writer over the record models, and the entry
// point that loads either kind of KiCad document.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kicad/kicad_models.h"
#include "kicad/sexp.h"
#include "kicad/sexp_splice.h"

namespace tesvo {

using NetNameTable = std::map<std::int32_t, std::string>;
using NetCodeTable = std::map<std::string, std::int32_t>;

// Appends the board records of a parsed kicad_pcb tree. Does nothing for any
// other root. boardWidth and boardHeight are only ever raised.
void readKicadPcb(const SexpNode& root, NetNameTable& netNames, NetCodeTable& netCodes,
                  std::vector<BoardEdgeLine>& edgeLines, double& boardWidth, double& boardHeight,
                  std::vector<KiCadFootprint>& footprints, std::vector<KiCadTrack>& tracks, std::vector<KiCadVia>& vias,
                  std::vector<KiCadZone>& zones, std::vector<KiCadMountingHole>& mountingHoles);

// The smallest box around every Edge.Cuts drawing of a parsed kicad_pcb
// tree (lines, rectangles, arcs, circles, polygons, footprints' edges), as
// readKicadPcb measures the outline. False when the board has no closed
// outline of its own (no drawing, or a line or arc end that meets no other).
struct BoardBox {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};
bool kicadPcbOutlineBox(const SexpNode& root, BoardBox& box);

// Appends the arc tracks ((arc (start) (mid) (end) ...)) of a parsed
// kicad_pcb tree, after readKicadPcb has filled netNames. Kept apart from
// readKicadPcb, whose tracks the board writer writes back as straight
// segments.
void readKicadPcbArcTracks(const SexpNode& root, const NetNameTable& netNames, std::vector<KiCadTrack>& tracks);

// The whole .kicad_pcb text of the records, in the system's fixed layout.
std::string writeKicadPcb(const NetNameTable& netNames, double boardWidth, double boardHeight,
                          const std::vector<BoardEdgeLine>& edgeLines, const std::vector<KiCadFootprint>& footprints,
                          const std::vector<KiCadTrack>& tracks, const std::vector<KiCadVia>& vias,
                          const std::vector<KiCadZone>& zones);

// The board records of one file, as read.
struct KiCadBoardRecords {
  NetNameTable netNames;
  std::vector<BoardEdgeLine> edgeLines;
  std::vector<KiCadFootprint> footprints;
  std::vector<KiCadTrack> tracks;
  std::vector<KiCadVia> vias;
  std::vector<KiCadZone> zones;
};

// The text of a board read from source (parsed into root) after an edit of
// its records: every element the edit left alone keeps its bytes, a changed
// footprint changes only the members the edit set (position, angle, side,
// name, value, pad layers and nets; its pads' and texts' angles turn with
// it), an element whose record is gone is cut out, and new records are
// appended in the writer's form (new nets after the file's last net). kept,
// when given, receives the root's elements the edit left as they were.
std::string writeKicadPcbOver(std::string_view source, const SexpNode& root, const NetNameTable& netNames,
                              const std::vector<BoardEdgeLine>& edgeLines,
                              const std::vector<KiCadFootprint>& footprints, const std::vector<KiCadTrack>& tracks,
                              const std::vector<KiCadVia>& vias, const std::vector<KiCadZone>& zones,
                              std::vector<SexpKeptElement>* kept = nullptr);

// The edit of source that writeKicadPcbOver applies.
SexpTextEdit spliceKicadPcbOver(std::string_view source, const SexpNode& root, const NetNameTable& netNames,
                                const std::vector<BoardEdgeLine>& edgeLines,
                                const std::vector<KiCadFootprint>& footprints, const std::vector<KiCadTrack>& tracks,
                                const std::vector<KiCadVia>& vias, const std::vector<KiCadZone>& zones);

// The caller's containers that loadKicadDocument fills.
struct KiCadDocumentTargets {
  std::vector<SchComponent>& components;
  std::vector<SchWire>& wires;
  std::vector<SchLabel>& labels;
  NetNameTable& netNames;
  NetCodeTable& netCodes;
  std::vector<BoardEdgeLine>& edgeLines;
  double& boardWidth;
  double& boardHeight;
  std::vector<KiCadFootprint>& footprints;
  std::vector<KiCadTrack>& tracks;
  std::vector<KiCadVia>& vias;
  std::vector<KiCadZone>& zones;
  std::vector<KiCadMountingHole>& mountingHoles;
};

// Parses text and hands it to the schematic or board reader by its root.
bool loadKicadDocument(std::string_view text, KiCadDocumentTargets& targets, std::string& error);

}  // namespace tesvo
