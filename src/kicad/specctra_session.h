#pragma once

// Routes of a Specctra session (.ses), the result of an external autorouter,
// turned into board tracks.

#include <string>
#include <vector>

#include "kicad/board_net_codes.h"
#include "kicad/kicad_models.h"
#include "kicad/sexp.h"

namespace tesvo {

class SessionRouteImporter {
 public:
  SessionRouteImporter(BoardNetCodes& nets, std::vector<KiCadTrack>& tracks) : nets_(nets), tracks_(tracks) {}

  // Walks node and everything inside it. Every (path LAYER WIDTH X1 Y1 X2 Y2
  // ...) becomes one track per pair of consecutive points, on the net of the
  // nearest enclosing (net NAME ...). Inside a list that carries
  // (resolution UNIT N), lengths are in 1/N UNIT and y points up, as in the
  // session format; without a resolution, numbers are millimetres as they
  // stand and a width above 10 is taken as micrometres.
  void importSesNode(const SexpNode& node, const std::string& net);

 private:
  // Millimetres per session unit; 0 when no resolution is in force.
  void walk(const SexpNode& node, const std::string& net, double mmPerUnit);
  void importPath(const SexpNode& path, const std::string& net, double mmPerUnit);

  BoardNetCodes& nets_;
  std::vector<KiCadTrack>& tracks_;
};

// Millimetres per unit of a (resolution UNIT N) list; 0 when the list is not
// a usable resolution.
double sessionResolutionMm(const SexpNode& resolution);

}  // namespace tesvo
