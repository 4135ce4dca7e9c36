#pragma once

// Board connectivity audit ("eda_calc_pcb_connectivity_audit").
//
// Reads a board description (normally a board inspection: pads or footprints
// with pads, tracks, vias, copper pours) into an AuditBoard, then reports per
// net whether copper joins all its pads (with the shortest missing airwire
// when not), dangling track ends, pads without a net, schematic parts missing
// from the board and IC supply pins whose nearest decoupling capacitor is too
// far. With a ready OpenCL device, track-end anchoring runs on the device and
// the report adds a track clearance count.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"
#include "solvers/audits/box_grid.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

struct AuditPad {
  std::string id, reference, number, net;
  double x = 0, y = 0;
  double sizeX = 0, sizeY = 0;
  double cosRot = 1, sinRot = 0;  // frame: local x = dx cos + dy sin, local y = dy cos - dx sin
  std::string layer;
};

struct AuditTrack {
  std::string id, net, layer;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0;
};

struct AuditVia {
  std::string id, net;
  double x = 0, y = 0;
  double diameter = 0;
};

struct AuditPour {
  std::string id, net, layer;
  std::vector<std::pair<double, double>> vertices;
  bool bboxValid = false;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool layerCopy = false;  // the same zone on a further layer of its "layers"
};

struct AuditSchematicComponent {
  std::string reference, value, footprint;
};

struct AuditBoard {
  bool milMode = false;
  double unitPerMm = 1.0;
  double touchTolerance = 0.08;
  double defaultTrackWidth = 0.25;
  double minTrackWidth = 0.05;
  double defaultViaDiameter = 0.6;
  double minViaDiameter = 0.2;
  double defaultPadSize = 0.6;
  double minPadSize = 0.1;
  std::vector<AuditPad> pads;
  std::vector<AuditTrack> tracks;
  std::vector<AuditVia> vias;
  std::vector<AuditPour> pours;
  std::set<std::string> pcbReferences;
  std::vector<AuditSchematicComponent> schematicComponents;
  double decouplingLimitMm = 5.0;
};

// Builds the board model from the arguments (an object). Never fails: what it
// does not recognise is skipped, missing sizes take defaults. Pads, tracks and
// vias are read by the rule of solvers/board_input/board_items.h, in the
// board's unit: a "_mm" key is converted to mil in mil mode.
AuditBoard readAuditBoard(const json& args);

// Pad frame given by a footprint to a pad copy that has no rotation of its own.
struct AuditPadFrame {
  double cosRot = 1, sinRot = 0;
};

// Appends one pad read from `pad` (when it is an object) to board.pads and its
// non-empty reference to board.pcbReferences. `inherited` (a footprint's
// pad) is used when the pad has neither "rotation_deg" nor "rotation"; a
// footprint's pad that has one turns by it as its footprint turns.
void parseAuditPad(AuditBoard& board, const json& pad, const std::string& defaultReference,
                   const AuditPadFrame* inherited = nullptr);

// The member as a double when it is a number greater than 0; otherwise 0.
double jsonPositiveNumber(const json& obj, std::string_view key);

// "layer" of the item (text, or an integer in decimal; else the default)
// mapped to TopLayer, BottomLayer, InnerLayer1..4 or MultiLayer; other names
// unchanged.
std::string normalizeLayerName(const json& item, const std::string& defaultLayer);

// TopLayer 0, BottomLayer 1, InnerLayer1..4 2..5, MultiLayer -1, other 6.
int auditLayerIndex(const std::string& layer);

// Id of the name in the table, adding it (ids from 1 in order of first request).
int auditNetId(std::map<std::string, int>& table, const std::string& name);

// Inside the pour's outline (even-odd) or within `tolerance` of an edge.
bool pointInOrNearPolygon(const AuditPour& pour, double x, double y, double tolerance);

// Solver calling convention. Not an object: {"ok": false, "error":
// "eda_calc_pcb_connectivity_audit requires JSON object arguments"}.
json auditPcbConnectivity(const AcceleratorState& state, const json& args, bool& ok, std::string& message);

namespace pcb_audit_detail {
// The processor path without decoration and without the device pass, with a
// chosen pair search (tests, benchmarks).
json auditPcbConnectivityWith(const json& args, AuditPairSearch search, std::string& summary);
}  // namespace pcb_audit_detail

}  // namespace tesvo
