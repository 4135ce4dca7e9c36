#pragma once

// Electrical connectivity from the record models alone: the schematic
// netlist (wires join the points at their ends, labels and pin nets name the
// sets) and the board nets that pads carry but no track or zone routes.
// Points are compared on a 0.01 mm grid through their point keys.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad/kicad_models.h"

namespace tesvo {

// Parent table of the union-find over point keys, in byte order of the key.
using ConnectivityParents = std::map<std::string, std::string>;

// "x:y" with x and y in hundredths of a millimetre, rounded half away from
// zero ((12.7, -3.81) -> "1270:-381"). A coordinate that is not a finite
// number gives "nan", "inf" or "-inf" in its place.
std::string connectivityPointKey(double x, double y);

// Root of key's set; an unknown key is entered as a new set of its own. The
// walk halves the path on its way up.
std::string unionFindRoot(ConnectivityParents& parent, const std::string& key);

// Nets of a schematic as a JSON array of {"code", "name", "nodes"} in name
// order; nodes are {"ref", "pin", "pin_name", "x", "y"}. Components whose
// reference begins with '#' give no nodes.
nlohmann::json buildNetlist(const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                            const std::vector<SchLabel>& labels);

// Names carried by two or more pads and by no track and no zone, in byte
// order.
std::vector<std::string> findUnroutedNets(const std::vector<KiCadFootprint>& footprints,
                                          const std::vector<KiCadTrack>& tracks, const std::vector<KiCadZone>& zones);

}  // namespace tesvo
