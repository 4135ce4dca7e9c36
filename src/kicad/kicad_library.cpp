/*
 * Turns KiCad symbol libraries and footprint files into JSON entries for a search, and rebuilds
 * one library symbol as standalone text. Both readers take the query from the target they are
 * given, load the file, try a cheap scan of the raw text, and parse only what may match; then they
 * test the library id and description, count the match and, if entries are wanted, append one. The
 * target is shared by successive reads, so matches and entries add up across files. The query must
 * already be lower case, since only the text it is compared with is lowered.
 */
#include "kicad/kicad_library.h"
#include "platform/fs.h"

#include <algorithm>
#include <map>
#include <vector>

#include "kicad/kicad_file.h"
#include "kicad/sexp_splice.h"
#include "common/call_control.h"

namespace tesvo {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Changes A to Z only, so the bytes of a multi-byte UTF-8 character pass through unchanged and the
// length stays the same.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view text) {
  std::string out(text.size(), '\0');
  std::transform(text.begin(), text.end(), out.begin(), lowerAscii);
  return out;
}

// Does no bounds check: the caller must have seen that the list has more than index children.
// Index 0 is the list's head, so values start at 1.
double numAt(const SexpNode& list, std::size_t index, double fallback) {
  return parseDoubleOr(list.children()[index].text(), fallback);
}

// Derived symbols name their parent; chains are followed this far at most.
constexpr int kMaxExtendsDepth = 16;

// Takes the pins placed directly in the symbol first, then those of its nested unit symbols, one
// level down.
void appendSymbolPins(json& pins, const SexpNode& symbol) {
  symbolPinsToJson(pins, symbol);
  for (const SexpNode& unit : symbol.children())
    if (sexpHead(unit) == "symbol") symbolPinsToJson(pins, unit);
}

// The symbol whose pins a symbol shows: its parent (and the parent's parent)
// for a derived symbol, itself otherwise.
const SexpNode& pinSource(const SexpNode& symbol, const std::map<std::string_view, const SexpNode*>& byName) {
  // The map's keys are views into the parsed tree and the result is a node of it, so the tree must
  // outlive both.
  const SexpNode* current = &symbol;
  // The limit also ends a loop of parents: with A extending B and B extending A, the walk stops
  // after 16 steps instead of running forever.
  for (int depth = 0; depth < kMaxExtendsDepth; ++depth) {
    const SexpNode* ext = findSexpChild(*current, "extends");
    if (ext == nullptr || ext->children().size() < 2) break;
    auto it = byName.find(ext->children()[1].text());
    // A parent that is not in this library, or a symbol naming itself, ends the walk at the last
    // symbol reached, whose own pins are then used.
    if (it == byName.end() || it->second == current) break;
    current = it->second;
  }
  return *current;
}

// Drops the error text: a file that cannot be read adds nothing to a search and does not fail it.
bool readLibraryText(const fs::path& path, std::string& text) {
  std::string error;
  return readKicadTextFile(path, text, error);
}

}  // namespace

// Substring test that ignores ASCII case in the candidate only: "lm3" finds "LM358", but a query
// of "LM3" would find nothing.
bool matchesQuery(std::string_view query, std::string_view candidate) {
  if (query.empty()) return true;
  if (query.size() > candidate.size()) return false;
  return lowerCopy(candidate).find(query) != std::string::npos;
}

json libraryPinJson(std::string number, std::string name, std::string type, double x, double y, double angle) {
  json obj = json::object();
  obj["number"] = std::move(number);
  obj["name"] = std::move(name);
  obj["type"] = std::move(type);
  obj["x"] = x;
  obj["y"] = y;
  obj["angle"] = angle;
  return obj;
}

json libraryPadJson(std::string number, std::string type, std::string shape, double x, double y, double sizeX,
                    double sizeY) {
  json obj = json::object();
  obj["number"] = std::move(number);
  obj["type"] = std::move(type);
  obj["shape"] = std::move(shape);
  obj["x"] = x;
  obj["y"] = y;
  obj["size_x"] = sizeX;
  obj["size_y"] = sizeY;
  return obj;
}

// partsKey names the array that holds the parts: "pins" for a symbol, "pads" for a footprint.
json libraryEntryJson(std::string libId, std::string name, std::string description, const char* partsKey, json parts) {
  json entry = json::object();
  entry["lib_id"] = std::move(libId);
  entry["name"] = std::move(name);
  entry["description"] = std::move(description);
  entry[partsKey] = std::move(parts);
  return entry;
}

// Appends to pins without clearing it, so a symbol and its units can be gathered by repeated
// calls. A pin lacking a number, name or position is still listed, with empty text or zeros.
void symbolPinsToJson(json& pins, const SexpNode& symbol) {
  for (const SexpNode& pin : symbol.children()) {
    if (sexpHead(pin) != "pin") continue;
    std::string number;
    std::string name;
    if (const SexpNode* n = findSexpChild(pin, "number"); n && n->children().size() >= 2)
      number = n->children()[1].text();
    if (const SexpNode* n = findSexpChild(pin, "name"); n && n->children().size() >= 2) name = n->children()[1].text();
    double x = 0;
    double y = 0;
    double angle = 0;
    // Three children are the head, x and y; the angle is an optional fourth. "(at 2.54 0 180)"
    // gives x 2.54, y 0 and angle 180.
    if (const SexpNode* at = findSexpChild(pin, "at"); at && at->children().size() >= 3) {
      x = numAt(*at, 1, 0.0);
      y = numAt(*at, 2, 0.0);
      if (at->children().size() >= 4) angle = numAt(*at, 3, 0.0);
    }
    pins.push_back(libraryPinJson(
        std::move(number), std::move(name),
        pin.children().size() >= 2 ? std::string(pin.children()[1].text()) : std::string("passive"), x, y, angle));
  }
}

// Filter run before the costly parse. It may say true for a file that has no match, which the
// exact test after parsing sorts out, but a false skips the file, so each doubtful case must
// answer true.
bool libraryTextMayMatch(std::string_view query, std::string_view libraryName, std::string_view fallbackName,
                         std::string_view text) {
  if (query.empty()) return true;
  // Quotes and backslashes change between the file text and the atoms.
  if (query.find('"') != std::string_view::npos || query.find('\\') != std::string_view::npos) return true;
  const std::string lowerLib = lowerCopy(libraryName);
  // With a ':' in the library name, the split at the query's first ':' below could fall inside
  // that name: for library "a:b" and query "a:b:r" the head would be just "a". Such files are left
  // to the parse.
  if (lowerLib.find(':') != std::string::npos) return true;
  if (lowerLib.find(query) != std::string::npos) return true;
  // The fallback name comes from the file name and need not occur in the text, so it has to be
  // tested apart.
  if (!fallbackName.empty() && matchesQuery(query, std::string(libraryName) + ":" + std::string(fallbackName)))
    return true;

  // With every backslash dropped from the text, the part of an atom (escapes
  // resolved) that a query without backslashes covers lies within it.
  std::string hay;
  hay.reserve(text.size());
  for (char c : text)
    if (c != '\\') hay.push_back(lowerAscii(c));
  auto contains = [&hay](std::string_view part) {
    return part.empty() || std::string_view(hay).find(part) != std::string_view::npos;
  };
  if (contains(query)) return true;
  // A query across the ':' of "library:name": its head ends the library
  // name and its tail starts a name found in the text.
  const std::size_t colon = query.find(':');
  // For library "Device" and query "ice:r", the head "ice" ends "device", so the file may match if
  // "r" occurs in the text.
  if (colon != std::string_view::npos) {
    std::string_view head = query.substr(0, colon);
    std::string_view tail = query.substr(colon + 1);
    bool headFits =
        lowerLib.size() >= head.size() && lowerLib.compare(lowerLib.size() - head.size(), head.size(), head) == 0;
    if (headFits && (contains(tail) || matchesQuery(tail, fallbackName))) return true;
  }
  return false;
}

void readSymbolLibrary(LibrarySearchTarget& target, const fs::path& path) {
  std::string text;
  if (!readLibraryText(path, text)) return;
  const std::string libraryName = platform::utf8FromPath(path.stem());
  // Must come before the parse, which takes the text over by move.
  if (!libraryTextMayMatch(target.query, libraryName, {}, text)) return;
  SexpTree root;
  std::string error;
  if (!parseSexp(std::move(text), root, error)) return;
  if (sexpHead(root) != "kicad_symbol_lib") return;

  std::map<std::string_view, const SexpNode*> byName;  // filled on the first derived symbol
  bool byNameReady = false;

  for (const SexpNode& symbol : root.children()) {
    throwIfCallCancelled();  // a large library's symbols take a while
    if (sexpHead(symbol) != "symbol" || symbol.children().size() < 2) continue;
    const std::string_view name = symbol.children()[1].text();
    // A name that already holds a ':' is used as the whole id; otherwise "R" in library "Device"
    // becomes "Device:R".
    std::string libId = name.find(':') != std::string::npos ? std::string(name) : libraryName + ":" + std::string(name);
    std::string description;
    for (const SexpNode& prop : symbol.children()) {
      if (sexpHead(prop) != "property" || prop.children().size() < 3) continue;
      if (prop.children()[1].text() == "Description") description = prop.children()[2].text();
    }
    if (!(target.query.empty() || matchesQuery(target.query, libId) || matchesQuery(target.query, description)))
      continue;
    // Counted even when no entry is built, so a caller can get the total without the cost of the
    // pins.
    ++target.matched;
    if (!target.buildEntries) continue;

    const SexpNode* source = &symbol;
    if (findSexpChild(symbol, "extends") != nullptr) {
      if (!byNameReady) {
        // The map is built once per library and only if a matching symbol is derived. emplace
        // keeps the first of two symbols with the same name.
        for (const SexpNode& s : root.children())
          if (sexpHead(s) == "symbol" && s.children().size() >= 2) byName.emplace(s.children()[1].text(), &s);
        byNameReady = true;
      }
      // Only the pins come from the parent; the id, name and description stay the derived symbol's
      // own.
      source = &pinSource(symbol, byName);
    }
    json pins = json::array();
    appendSymbolPins(pins, *source);
    target.entries.push_back(
        libraryEntryJson(std::move(libId), std::string(name), std::move(description), "pins", std::move(pins)));
  }
}

// Writes a node back as text by recursion, with one space between children, so the original layout
// is lost. Atoms that were quoted are quoted again, which keeps a quoted "1" distinct from a bare
// 1.
std::string sexpText(const SexpNode& node) {
  if (!node.isList()) return node.quoted() ? quotedSexp(node.text()) : std::string(node.text());
  std::string out = "(";
  bool first = true;
  for (const SexpNode& child : node.children()) {
    if (!first) out += ' ';
    first = false;
    out += sexpText(child);
  }
  out += ')';
  return out;
}

// Writes a symbol so that it stands without its parent: the body comes from the end of its
// "extends" chain, the properties from the symbol itself, and the name becomes libId. The lookup
// by name is exact, case included. On false, out is left untouched.
bool librarySymbolDefinition(const SexpNode& root, std::string_view name, const std::string& libId, std::string& out) {
  if (sexpHead(root) != "kicad_symbol_lib") return false;
  std::map<std::string_view, const SexpNode*> byName;
  for (const SexpNode& s : root.children())
    if (sexpHead(s) == "symbol" && s.children().size() >= 2 && !s.children()[1].isList())
      byName.emplace(s.children()[1].text(), &s);
  auto it = byName.find(name);
  if (it == byName.end()) return false;
  const SexpNode& symbol = *it->second;
  const SexpNode& base = pinSource(symbol, byName);
  out = "(symbol " + quotedSexp(libId);
  bool propertiesWritten = false;
  // Children 0 and 1 are the head and the name, already written above with libId in place of the
  // name.
  for (std::size_t i = 2; i < base.children().size(); ++i) {
    const SexpNode& el = base.children()[i];
    const std::string_view head = sexpHead(el);
    // Reached when the chain stops at a symbol whose parent was not found; the result must not
    // point to a parent.
    if (head == "extends") continue;
    if (head == "property") {
      // The properties are the symbol's own, where its parent has its.
      if (propertiesWritten) continue;
      // All the symbol's properties go out at the base's first property; the flag keeps the base's
      // later ones from repeating them.
      propertiesWritten = true;
      for (const SexpNode* prop : findSexpChildren(symbol, "property")) out += ' ' + sexpText(*prop);
      continue;
    }
    if (head == "symbol" && el.children().size() >= 2 && &base != &symbol) {
      // A unit is named after the symbol that shows it: "<name>_<unit>_<style>".
      const std::string_view unitName = el.children()[1].text();
      // Searching from the end keeps underscores in the symbol's name out of the way. For
      // "LM358_1_1" shown by "LM2904", last is 7 and prev is 5, so "_1_1" is kept and the unit
      // becomes "LM2904_1_1". A name with fewer than two underscores stays as it is.
      const std::size_t last = unitName.rfind('_');
      // The test for 0 matters because last - 1 would wrap round to a search of the whole name and
      // find the same underscore again.
      const std::size_t prev =
          last == std::string_view::npos || last == 0 ? std::string_view::npos : unitName.rfind('_', last - 1);
      std::string text = "(symbol ";
      text += quotedSexp(prev == std::string_view::npos ? unitName
                                                        : std::string(name) + std::string(unitName.substr(prev)));
      for (std::size_t k = 2; k < el.children().size(); ++k) text += ' ' + sexpText(el.children()[k]);
      out += ' ' + text + ')';
      continue;
    }
    out += ' ' + sexpText(el);
  }
  // A base without properties never triggers the branch above, so the symbol's own are added at
  // the end.
  if (!propertiesWritten)
    for (const SexpNode* prop : findSexpChildren(symbol, "property")) out += ' ' + sexpText(*prop);
  out += ')';
  return true;
}

void readFootprintFile(LibrarySearchTarget& target, const fs::path& path) {
  std::string text;
  if (!readLibraryText(path, text)) return;
  const std::string stem = platform::utf8FromPath(path.stem());
  // The library is named by the folder: "Resistor_SMD.pretty/R_0603.kicad_mod" gives
  // "Resistor_SMD".
  const std::string libraryName = platform::utf8FromPath(path.parent_path().stem());
  if (!libraryTextMayMatch(target.query, libraryName, stem, text)) return;
  SexpTree root;
  std::string error;
  if (!parseSexp(std::move(text), root, error)) return;
  const std::string_view head = sexpHead(root);
  if (head != "footprint" && head != "module") return;

  // The name in the file wins over the file name, which serves only when the root list has no
  // second child.
  const std::string name = root.children().size() >= 2 ? std::string(root.children()[1].text()) : stem;
  std::string libId = !libraryName.empty() && name.find(':') == std::string::npos ? libraryName + ":" + name : name;
  std::string description;
  if (const SexpNode* d = findSexpChild(root, "descr"); d && d->children().size() >= 2)
    description = d->children()[1].text();
  if (!(target.query.empty() || matchesQuery(target.query, libId) || matchesQuery(target.query, description))) return;
  ++target.matched;
  if (!target.buildEntries) return;

  json pads = json::array();
  for (const SexpNode& pad : root.children()) {
    // Four children are the head, number, type and shape, which are read by position below; a
    // shorter pad is left out.
    if (sexpHead(pad) != "pad" || pad.children().size() < 4) continue;
    double x = 0;
    double y = 0;
    // A size of 0.8 by 0.8 stands in where the pad has no complete size, and also for a single
    // value that does not parse.
    double sx = 0.8;
    double sy = 0.8;
    if (const SexpNode* at = findSexpChild(pad, "at"); at && at->children().size() >= 3) {
      x = numAt(*at, 1, 0.0);
      y = numAt(*at, 2, 0.0);
    }
    if (const SexpNode* size = findSexpChild(pad, "size"); size && size->children().size() >= 3) {
      sx = numAt(*size, 1, 0.8);
      sy = numAt(*size, 2, 0.8);
    }
    pads.push_back(libraryPadJson(std::string(pad.children()[1].text()), std::string(pad.children()[2].text()),
                                  std::string(pad.children()[3].text()), x, y, sx, sy));
  }
  target.entries.push_back(
      libraryEntryJson(std::move(libId), std::string(name), std::move(description), "pads", std::move(pads)));
}

}  // namespace tesvo
