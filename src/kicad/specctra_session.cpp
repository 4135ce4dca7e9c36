/*
 * Turns a parsed session tree into straight track segments in one depth-first walk. The net name
 * and the unit scale travel down as arguments, so what a list sets reaches its descendants but not
 * its siblings. Path lists end up as segments appended to the caller's track vector, each carrying
 * the code looked up for its net.
 */
#include "kicad/specctra_session.h"

#include <cmath>

#include "common/text.h"

namespace tesvo {

double sessionResolutionMm(const SexpNode& resolution) {
  if (!resolution.isList() || resolution.children().size() < 3 || sexpHead(resolution) != "resolution") return 0;
  const std::string unit = toLowerCopy(resolution.children()[1].text());
  double unitMm = 0;
  if (unit == "inch") unitMm = 25.4;
  else if (unit == "mil") unitMm = 0.0254;
  else if (unit == "cm") unitMm = 10;
  else if (unit == "mm") unitMm = 1;
  else if (unit == "um") unitMm = 0.001;
  double n = parseDoubleOr(resolution.children()[2].text(), 0);
  // Written as !(n > 0) so that a NaN is refused too. For a usable list such as (resolution um 10)
  // the result is 0.001 / 10 = 0.0001 mm per unit.
  if (unitMm == 0 || !(n > 0)) return 0;
  return unitMm / n;
}

void SessionRouteImporter::importSesNode(const SexpNode& node, const std::string& net) { walk(node, net, 0); }

void SessionRouteImporter::walk(const SexpNode& node, const std::string& currentNet, double mmPerUnit) {
  if (!node.isList()) return;
  std::string net = currentNet;
  const std::string_view head = sexpHead(node);
  if (head == "net" && node.children().size() >= 2 && !node.children()[1].isList()) {
    net = node.children()[1].text();
    // Done before the children are walked, because importPath asks codeOrZero for the same name.
    if (!net.empty()) nets_.netCodeFor(net);
  } else if (head == "path" && node.children().size() >= 7) {
    importPath(node, net, mmPerUnit);
  }
  // A resolution applies to the list that holds it and everything inside.
  for (const SexpNode& child : node.children()) {
    // A pass of its own before the recursion, so a resolution listed after its sibling paths still
    // scales them; of several usable ones the last wins.
    if (sexpHead(child) != "resolution") continue;
    if (double r = sessionResolutionMm(child); r > 0) mmPerUnit = r;
  }
  for (const SexpNode& child : node.children()) walk(child, net, mmPerUnit);
}

void SessionRouteImporter::importPath(const SexpNode& path, const std::string& net, double mmPerUnit) {
  const std::string_view layerText = path.children()[1].text();
  const std::string layer =
      layerText.find('B') != std::string::npos || layerText == "2" ? std::string("B.Cu") : std::string("F.Cu");
  double width = parseDoubleOr(path.children()[2].text(), 0.25);
  if (mmPerUnit > 0) {
    width *= mmPerUnit;
  } else if (width > 10) {
    width *= 0.001;
  }
  // At 0.0001 mm per unit, 12345 becomes 1.2345 for x and -1.2345 for y.
  auto coord = [&](std::size_t i, bool isY) {
    double v = parseDoubleOr(path.children()[i].text(), 0);
    if (mmPerUnit <= 0) return v;
    // KiCad keeps whole nanometres.
    double mm = std::round(v * mmPerUnit * 1e6) / 1e6;
    return isY ? -mm : mm;
  };
  const std::int32_t code = nets_.codeOrZero(net);
  // Steps by one point, so neighbouring tracks share an end: nine children (three points) give
  // tracks at i = 3 and 5. An odd number left at the end is ignored.
  for (std::size_t i = 3; i + 3 < path.children().size(); i += 2) {
    KiCadTrack t;
    t.x1 = coord(i, false);
    t.y1 = coord(i + 1, true);
    t.x2 = coord(i + 2, false);
    t.y2 = coord(i + 3, true);
    t.width = width;
    t.layer = layer;
    t.net = code;
    t.netName = net;
    tracks_.push_back(std::move(t));
  }
}

}  // namespace tesvo
