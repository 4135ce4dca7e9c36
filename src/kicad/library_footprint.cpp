/*
 * Reads a library footprint's text into pad records and later turns that same text into a board
 * element by editing it in place. takeLibraryFootprint has to fill libraryText and the pads first,
 * because appendLibraryFootprint parses the text again and finds a pad's record by its position
 * among the footprint's children. Hidden fields are built as text from the record and fill in what
 * the library text lacks. The courtyard needs only the pad records, and the last function tells
 * from a board's elements whether it can be rewritten from records.
 */
#include "kicad/library_footprint.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "kicad/kicad_pcb.h"
#include "kicad/sexp.h"
#include "kicad/sexp_splice.h"

namespace tesvo {

namespace {

// The element's (at x y [angle]) turned by turn degrees: its numbers keep
// their text, the angle is written when it is not 0.
void turnAt(SexpTextEdit& edit, const SexpNode& el, double turn) {
  if (turn == 0) return;
  const SexpNode* at = findSexpChild(el, "at");
  if (at == nullptr || at->children().size() < 3) return;
  double angle = turn;
  // A missing angle counts as 0. Only the angle changes, since x and y are in the footprint's own
  // frame while the angle includes the footprint's: (at 1 2 45) turned by 45 sums to 90.
  if (at->children().size() >= 4 && !at->children()[3].isList()) angle += parseDoubleOr(at->children()[3].text(), 0.0);
  angle = kicadAngle(normalizeDegrees(angle));
  std::string text = "(at ";
  text += at->children()[1].text();
  text += ' ';
  text += at->children()[2].text();
  if (angle != 0) text += ' ' + formatKicadNumber(angle);
  text += ')';
  edit.replace(*at, std::move(text));
}

// The half extents of a pad along the footprint's axes.
std::pair<double, double> padHalfExtents(const KiCadFootprint& fp, const KiCadPad& pad) {
  // The stored pad angle includes the footprint's rotation, so that is taken off: a pad at 135 on
  // a footprint at 45 lies at 90 to its axes.
  const double own = pad.angle ? normalizeDegrees(*pad.angle - fp.rotation) : 0.0;
  const double quarter = std::fmod(own, 90.0);
  // Both ends are tested because rounding can leave a multiple of 90 slightly under it, with a
  // remainder near 90 instead of 0.
  if (std::abs(quarter) > 1e-6 && std::abs(quarter - 90.0) > 1e-6) {
    // At an oblique angle half the diagonal covers the pad whichever way it points: a 3 by 4 pad
    // gives 2.5 on both axes.
    const double r = std::hypot(pad.size_x, pad.size_y) / 2;
    return {r, r};
  }
  // 90 and 270 both leave 90 here and swap the sides: a 2 by 1 pad at 270 reaches 0.5 along x and
  // 1 along y.
  const bool across = std::abs(std::fmod(own, 180.0) - 90.0) < 1e-6;
  return across ? std::make_pair(pad.size_y / 2, pad.size_x / 2) : std::make_pair(pad.size_x / 2, pad.size_y / 2);
}

}  // namespace

bool takeLibraryFootprint(const std::string& text, KiCadFootprint& fp) {
  SexpTree tree;
  std::string error;
  // The board reader takes a whole board, so the footprint is wrapped in one. Its own children
  // keep their positions, which lets the pads' node numbers fit the unwrapped text later.
  if (!parseSexp("(kicad_pcb " + text + "\n)", tree, error)) return false;
  const SexpNode* element = findSexpChild(tree, "footprint");
  if (element == nullptr || element->children().size() < 2 || element->children()[1].isList()) return false;
  NetNameTable netNames;
  NetCodeTable netCodes;
  std::vector<BoardEdgeLine> edges;
  double width = 0, height = 0;
  std::vector<KiCadFootprint> read;
  std::vector<KiCadTrack> tracks;
  std::vector<KiCadVia> vias;
  std::vector<KiCadZone> zones;
  std::vector<KiCadMountingHole> holes;
  readKicadPcb(tree, netNames, netCodes, edges, width, height, read, tracks, vias, zones, holes);
  // Text holding a second footprint is refused too. Every failure returns before fp is first
  // written below.
  if (read.size() != 1) return false;
  fp.pads = std::move(read.front().pads);
  fp.libraryText = text;
  return true;
}

bool appendLibraryFootprint(std::string& out, const KiCadFootprint& fp) {
  if (fp.layer != "F.Cu") return false;
  SexpTree tree;
  std::string error;
  if (!parseSexp(fp.libraryText, tree, error) || sexpHead(tree) != "footprint" || tree.children().size() < 2 ||
      tree.children()[1].isList())
    return false;
  const double turn = kicadAngle(fp.rotation);
  // All edits are gathered against the parsed source and the new text is taken once, at the end,
  // so the nodes stay usable throughout the loop.
  SexpTextEdit edit(tree.source());
  edit.replace(tree.children()[1], quotedSexp(fp.footprint));
  std::string place = "(at " + formatKicadNumber(fp.x) + ' ' + formatKicadNumber(fp.y);
  if (turn != 0) place += ' ' + formatKicadNumber(turn);
  place += ')';
  // The new place goes in here, beside the layer or after the name when there is no layer. The
  // library's own "at", if it has one, is removed in the loop below, which leaves a single place.
  if (const SexpNode* layer = findSexpChild(tree, "layer")) {
    edit.replace(*layer, "(layer \"F.Cu\")");
    edit.insertAfter(*layer, place);
  } else {
    edit.insert(edit.end(tree.children()[1]), " (layer \"F.Cu\") " + place);
  }
  std::set<std::string, std::less<>> fields;
  const SexpNode* lastField = nullptr;
  const auto& children = tree.children();
  for (std::size_t i = 2; i < children.size(); ++i) {
    const SexpNode& el = children[i];
    const std::string_view head = sexpHead(el);
    // These belong to the library file or to one placement. A kept uuid would be repeated by each
    // copy of the footprint, and a kept "at" would compete with the place written above.
    if (head == "version" || head == "generator" || head == "generator_version" || head == "tedit" || head == "uuid" ||
        head == "at" || head == "path") {
      edit.remove(el);
    } else if (head == "property" && el.children().size() >= 3) {
      const std::string_view name = el.children()[1].text();
      fields.emplace(name);
      // Null keeps the library's own value. An empty LCSC in the record therefore leaves the
      // library's number standing, while an empty Datasheet or Description overwrites it.
      const std::string* value = name == "Reference"                  ? &fp.reference
                                 : name == "Value"                    ? &fp.value
                                 : name == "Datasheet"                ? &fp.datasheet
                                 : name == "Description"              ? &fp.description
                                 : name == "LCSC" && !fp.lcsc.empty() ? &fp.lcsc
                                                                      : nullptr;
      if (value != nullptr) edit.replace(el.children()[2], quotedSexp(*value));
      turnAt(edit, el, turn);
      lastField = &el;
    } else if (head == "fp_text" && el.children().size() >= 3) {
      // Older library files hold the reference and value as fp_text. Other kinds, such as user
      // text, keep their words and only turn.
      const std::string_view kind = el.children()[1].text();
      if (kind == "reference") edit.replace(el.children()[2], quotedSexp(fp.reference));
      else if (kind == "value") edit.replace(el.children()[2], quotedSexp(fp.value));
      turnAt(edit, el, turn);
    } else if (head == "pad") {
      // Matched by child position, not by pad number, since several pads of one footprint may
      // share a number.
      const auto pad = std::find_if(fp.pads.begin(), fp.pads.end(),
                                    [i](const KiCadPad& p) { return p.node == static_cast<std::int32_t>(i); });
      if (pad != fp.pads.end() && (pad->net != 0 || !pad->netName.empty()))
        edit.setMember(el, "net", "(net " + std::to_string(pad->net) + ' ' + quotedSexp(pad->netName) + ')');
      turnAt(edit, el, turn);
    }
  }
  std::vector<std::string> added;
  // Only fields not met in the loop are added, so none appears twice.
  if (fields.count(std::string_view("Datasheet")) == 0)
    added.push_back(footprintHiddenField(fp, "Datasheet", fp.datasheet));
  if (fields.count(std::string_view("Description")) == 0)
    added.push_back(footprintHiddenField(fp, "Description", fp.description));
  if (!fp.lcsc.empty() && fields.count(std::string_view("LCSC")) == 0)
    added.push_back(footprintHiddenField(fp, "LCSC", fp.lcsc));
  for (const std::string& field : added) {
    if (lastField != nullptr) edit.insertAfter(*lastField, field);
    else edit.insert(edit.end(children[1]), ' ' + field);
  }
  std::string text = edit.result();
  // A library file usually ends in a line break. Trimming it lets the element end in exactly one.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  out += "  ";
  out += text;
  out += '\n';
  return true;
}

std::string footprintHiddenField(const KiCadFootprint& fp, const std::string& name, const std::string& value) {
  const bool back = fp.layer == "B.Cu";
  std::string out = "(property " + quotedSexp(name) + ' ' + quotedSexp(value) + " (at 0 0";
  // The field takes the footprint's angle because text angles in the file include it, as the pads'
  // do.
  if (const double angle = kicadAngle(fp.rotation); angle != 0) out += ' ' + formatKicadNumber(angle);
  out += ") (unlocked yes) (layer \"";
  out += back ? "B.Fab" : "F.Fab";
  out += "\") (hide yes) (effects (font (size 1.27 1.27) (thickness 0.15))";
  // Text on the back is mirrored so that it reads correctly from that side.
  if (back) out += " (justify mirror)";
  out += "))";
  return out;
}

std::string footprintCourtyard(const KiCadFootprint& fp) {
  if (fp.pads.empty()) return {};
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  // The first pad sets all four bounds. Otherwise the starting zeros would stretch the box to the
  // origin when all pads lie to one side of it.
  bool first = true;
  for (const KiCadPad& pad : fp.pads) {
    const auto [hx, hy] = padHalfExtents(fp, pad);
    const double x = pad.x, y = pad.y;
    if (first || x - hx < minX) minX = x - hx;
    if (first || y - hy < minY) minY = y - hy;
    if (first || x + hx > maxX) maxX = x + hx;
    if (first || y + hy > maxY) maxY = y + hy;
    first = false;
  }
  constexpr double kExcess = 0.25;
  // The small allowance stops floating-point noise from costing a grid step: 1.15 * 100 comes out
  // just under 115 and would floor to 1.14. A lone pad at x 0.5, 0.613 wide, gives -0.0565 and
  // 1.0565, so -0.06 and 1.06.
  auto down = [](double v) { return std::floor(v * 100 + 1e-6) / 100; };
  auto up = [](double v) { return std::ceil(v * 100 - 1e-6) / 100; };
  std::string out = "(fp_rect (start " + formatKicadNumber(down(minX - kExcess)) + ' ' +
                    formatKicadNumber(down(minY - kExcess)) + ") (end " + formatKicadNumber(up(maxX + kExcess)) + ' ' +
                    formatKicadNumber(up(maxY + kExcess)) +
                    ") (stroke (width 0.05) (type solid)) (fill none) (layer \"";
  out += fp.layer == "B.Cu" ? "B.CrtYd" : "F.CrtYd";
  out += "\"))";
  return out;
}

bool boardHoldsLibraryFootprints(const SexpNode& root) {
  for (const SexpNode* fp : findSexpChildren(root, "footprint"))
    for (std::size_t i = 2; i < fp->children().size(); ++i) {
      const std::string_view head = sexpHead(fp->children()[i]);
      // These are the element kinds the record writer is taken to produce. If it gains another,
      // add it here, or boards it wrote will count as holding library footprints.
      if (head != "layer" && head != "at" && head != "property" && head != "pad" && head != "fp_rect") return true;
    }
  return false;
}

}  // namespace tesvo
