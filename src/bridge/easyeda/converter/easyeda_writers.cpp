// KiCad text of the converter model: a schematic or a board written line by
// line from fixed templates, then saved through the link-safe atomic writer.

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <charconv>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "kicad/kicad_file.h"
#include "platform/fs.h"
#include "kicad/kicad_models.h"
#include "kicad/kicad_sch.h"
#include "kicad/schematic_grid.h"
#include "kicad/sexp.h"
#include "common/numbers.h"

namespace tesvo {

namespace {

// Appends pieces of text to out through a small buffer, so the many short
// pieces of a line cost a copy each, not a call into the string.
class TextOut {
 public:
  explicit TextOut(std::string& out) : out_(out) {}
  ~TextOut() { flush(); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  TextOut& operator<<(std::string_view text) {
    if (text.size() > sizeof buf_ - used_) {
      flush();
      if (text.size() > sizeof buf_) {
        out_ += text;
        return *this;
      }
    }
    std::memcpy(buf_ + used_, text.data(), text.size());
    used_ += text.size();
    return *this;
  }
  TextOut& operator<<(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
    return *this;
  }
  // A quoted text of the model.
  TextOut& q(std::string_view text) {
    *this << '"';
    bool plain = true;
    for (char c : text) plain = plain && c != '"' && c != '\\' && c != '\n' && c != '\r' && c != '\0';
    if (plain) {
      *this << text;
    } else {
      *this << escapeSexpString(text);
    }
    return *this << '"';
  }
  TextOut& n(double value) { return *this << formatSexpNumber(value); }
  TextOut& i(int value) {
    char digits[16];
    const auto res = std::to_chars(digits, digits + sizeof digits, value);
    return *this << std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
  }
  // "x y" of a point.
  TextOut& xy(double x, double y) {
    n(x);
    *this << ' ';
    return n(y);
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  char buf_[4096];
  std::size_t used_ = 0;
};

// Library name of a component's generated symbol: componentKey maps what
// KiCad refuses in a symbol name to '_'; the Reference property keeps the text.
std::string symbolKey(const EasyEdaComponent& comp) {
  SchComponent sc;
  sc.lib_id = "EasyEDA:" + comp.reference;
  return componentKey(sc);
}

void writeSchematic(const EasyEdaConversion& c, std::string& text) {
  std::size_t lines = 6 + 2 * c.labels.size() + 2 * c.wires.size();
  for (const EasyEdaComponent& comp : c.components) lines += 10 + 5 * comp.pins.size();
  text.reserve(lines * 64);

  TextOut o(text);
  o << "(kicad_sch (version 20231120) (generator ";
  o.q(kEasyEdaConverterGenerator) << ")\n";
  o << "  (paper \"A4\")\n";
  o << "  (lib_symbols\n";
  for (const EasyEdaComponent& comp : c.components) {
    const std::string key = symbolKey(comp);
    o << "    (symbol ";
    o.q(key) << " (in_bom yes) (on_board yes)\n";
    o << "      (symbol ";
    o.q(key.substr(key.find(':') + 1) + "_1_1") << '\n';
    SchComponent placed;
    placed.x = comp.x;
    placed.y = comp.y;
    placed.rotation = comp.rotation;
    for (const EasyEdaPin& pin : comp.pins) {
      SchPin sp;
      sp.x = pin.x;
      sp.y = pin.y;
      const SchPin lp = libraryPin(placed, sp);
      o << "        (pin passive line (at ";
      o.xy(lp.x, lp.y) << " 0) (length 2.54)\n";
      o << "          (name ";
      o.q(pin.name) << ")\n";
      o << "          (number ";
      o.q(pin.number) << ")\n";
      o << "        )\n";
    }
    o << "      )\n";
    o << "    )\n";
  }
  o << "  )\n";
  for (const EasyEdaComponent& comp : c.components) {
    o << "  (symbol (lib_id ";
    o.q(symbolKey(comp)) << ") (at ";
    o.xy(comp.x, comp.y) << ' ';
    o.n(symbolAngle(comp.rotation)) << ") (unit 1)\n";
    auto property = [&](const char* name, const std::string& value) {
      o << "    (property ";
      o.q(name) << ' ';
      o.q(value) << " (at ";
      o.xy(comp.x, comp.y) << " 0))\n";
    };
    property("Reference", comp.reference);
    property("Value", comp.value);
    property("Footprint", comp.footprint);
    if (!comp.lcsc.empty()) property("LCSC", comp.lcsc);
    for (const EasyEdaPin& pin : comp.pins) {
      o << "    (pin ";
      o.q(pin.number) << ")\n";
    }
    o << "  )\n";
  }
  for (const EasyEdaLabel& label : c.labels) {
    if (label.is_power) {
      o << "  (global_label ";
      o.q(label.name) << " (shape passive) (at ";
      o.xy(label.x, label.y) << " 0))\n";
    }
    o << "  (label ";
    o.q(label.name) << " (at ";
    o.xy(label.x, label.y) << " 0))\n";
  }
  for (const EasyEdaWire& wire : c.wires) {
    o << "  (wire (pts (xy ";
    o.xy(wire.x1, wire.y1) << ") (xy ";
    o.xy(wire.x2, wire.y2) << ")))\n";
    if (!wire.net.empty()) {
      o << "  (label ";
      o.q(wire.net) << " (at ";
      o.xy(wire.x1, wire.y1) << " 0))\n";
    }
  }
  o << ")\n";
}

bool isCopper(const std::string& layer) { return layer == "F.Cu" || layer == "B.Cu"; }

// The copper side of a footprint: KiCad takes only F.Cu and B.Cu.
std::string footprintLayer(const EasyEdaComponent& comp) {
  std::string layer = kicadLayerForEasyEda(comp.layer);
  return isCopper(layer) ? layer : "F.Cu";
}

bool isEdge(const EasyEdaTrack& t) { return t.layer == "Edge.Cuts"; }

void writeBoard(EasyEdaConversion& c, std::string& text) {
  // Edge.Cuts lines of the document are its outline: the writer's rectangle
  // is drawn only for a document without one, and the size reported is then
  // the extent of those lines.
  bool edgeSeen = false;
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  for (const EasyEdaTrack& t : c.tracks) {
    if (!isEdge(t)) continue;
    if (!edgeSeen) {
      minX = maxX = t.x1;
      minY = maxY = t.y1;
      edgeSeen = true;
    }
    minX = std::min({minX, t.x1, t.x2});
    maxX = std::max({maxX, t.x1, t.x2});
    minY = std::min({minY, t.y1, t.y2});
    maxY = std::max({maxY, t.y1, t.y2});
  }
  const bool ownOutline = !edgeSeen;
  if (edgeSeen) {
    c.outline_width_mm = maxX - minX;
    c.outline_height_mm = maxY - minY;
  } else {
    if (!(c.outline_width_mm > 0)) c.outline_width_mm = 50;
    if (!(c.outline_height_mm > 0)) c.outline_height_mm = 40;
  }
  const double w = c.outline_width_mm;
  const double h = c.outline_height_mm;

  // Net numbers in order of first use: tracks, vias, then pads; kept per
  // item for the lines below.
  std::map<std::string, int> nets{{"", 0}};
  int next = 1;
  auto number = [&](const std::string& name) { return name.empty() ? 0 : netNumberFor(name, nets, next); };
  std::vector<int> trackNets, viaNets, padNets;
  trackNets.reserve(c.tracks.size());
  viaNets.reserve(c.vias.size());
  for (const EasyEdaTrack& t : c.tracks) trackNets.push_back(number(t.net));
  for (const EasyEdaVia& v : c.vias) viaNets.push_back(number(v.net));
  for (const EasyEdaComponent& comp : c.components)
    for (const EasyEdaPin& pin : comp.pins) padNets.push_back(number(pin.name));

  std::size_t lines = 8 + nets.size() + c.tracks.size() + c.vias.size();
  for (const EasyEdaComponent& comp : c.components) lines += 5 + comp.pins.size();
  text.reserve(lines * 112);

  TextOut o(text);
  o << "(kicad_pcb (version 20240108) (generator ";
  o.q(kEasyEdaConverterGenerator) << ")\n";
  o << "  (net 0 \"\")\n";
  for (const auto& [name, k] : nets) {
    if (k < 1) continue;
    o << "  (net ";
    o.i(k) << ' ';
    o.q(name) << ")\n";
  }
  // The outline, (0, 0) -> (W, 0) -> (W, H) -> (0, H) -> (0, 0).
  const std::string ws = formatSexpNumber(w);
  const std::string hs = formatSexpNumber(h);
  auto edge = [&](const std::string& start, const std::string& end) {
    o << "  (gr_line (start " << start << ") (end " << end << ") (layer \"Edge.Cuts\") (width 0.15))\n";
  };
  if (ownOutline) {
    edge("0 0", ws + " 0");
    edge(ws + " 0", ws + " " + hs);
    edge(ws + " " + hs, "0 " + hs);
    edge("0 " + hs, "0 0");
  }

  std::size_t padIndex = 0;
  for (const EasyEdaComponent& comp : c.components) {
    const std::string layer = footprintLayer(comp);
    o << "  (footprint ";
    o.q(comp.footprint) << " (layer ";
    o.q(layer) << ") (at ";
    o.xy(comp.x, comp.y) << ' ';
    o.n(comp.rotation) << ")\n";
    o << "    (property \"Reference\" ";
    o.q(comp.reference) << ")\n";
    o << "    (property \"Value\" ";
    o.q(comp.value) << ")\n";
    if (!comp.lcsc.empty()) {
      o << "    (property \"LCSC\" ";
      o.q(comp.lcsc) << ")\n";
    }
    const bool turned = comp.rotation != 0;
    for (const EasyEdaPin& pin : comp.pins) {
      // pcbnew turns pad offsets by the footprint's angle: the offset written
      // is the model's offset turned back, so the pad lands on the pin.
      auto [dx, dy] = turned ? rotateKicadOffset(pin.x - comp.x, pin.y - comp.y, -comp.rotation)
                             : std::pair<double, double>(pin.x - comp.x, pin.y - comp.y);
      o << "    (pad ";
      o.q(pin.number) << " smd rect (at ";
      o.xy(dx, dy);
      if (turned) {
        o << ' ';
        o.n(comp.rotation);
      }
      o << ") (size 0.8 0.8) (layers ";
      o.q(layer) << ") (net ";
      o.i(padNets[padIndex++]) << ' ';
      o.q(pin.name) << "))\n";
    }
    o << "  )\n";
  }
  for (std::size_t ti = 0; ti < c.tracks.size(); ++ti) {
    const EasyEdaTrack& t = c.tracks[ti];
    // KiCad drops a segment outside copper: drawings there are lines.
    const bool copper = isCopper(t.layer);
    o << (copper ? "  (segment (start " : "  (gr_line (start ");
    o.xy(t.x1, t.y1) << ") (end ";
    o.xy(t.x2, t.y2) << ") ";
    if (copper) {
      o << "(width ";
      o.n(t.width) << ") (layer ";
      o.q(t.layer) << ") (net ";
      o.i(trackNets[ti]) << "))\n";
    } else {
      o << "(layer ";
      o.q(t.layer) << ") (width ";
      o.n(t.width) << "))\n";
    }
  }
  for (std::size_t vi = 0; vi < c.vias.size(); ++vi) {
    const EasyEdaVia& v = c.vias[vi];
    o << "  (via (at ";
    o.xy(v.x, v.y) << ") (size ";
    o.n(v.size) << ") (drill ";
    o.n(v.drill) << ") (layers \"F.Cu\" \"B.Cu\") (net ";
    o.i(viaNets[vi]) << "))\n";
  }
  o << ")\n";
}

// Where KiCad keeps a coordinate: its board loader clamps a value to the
// 32-bit nanometre range less 10 nm, so anything farther would silently move.
constexpr double kKicadCoordinateLimitMm = 2147.483637;
// Its schematic loader works in units of 100 nm and clamps a value to about
// 0.7071 of the 32-bit range of those units (kicad-cli 9 reads 151,848.5687
// mm for every larger one), so a schematic holds about seventy times more.
constexpr double kKicadSchematicCoordinateLimitMm = 151848.5686;

double coordinateLimitMm(const EasyEdaConversion& c) {
  return c.format == "kicad_pcb" ? kKicadCoordinateLimitMm : kKicadSchematicCoordinateLimitMm;
}

// The first coordinate or size of the model that KiCad cannot hold, named
// after the result's member ("tracks[2].x1"); empty when every one fits.
std::string outOfKicadRange(const EasyEdaConversion& c) {
  std::string place;
  const double limit = coordinateLimitMm(c);
  auto bad = [&place, limit](double v, const std::string& where) {
    if (std::isfinite(v) && std::fabs(v) <= limit) return false;
    place = where + " = " + formatDouble(v);
    return true;
  };
  auto at = [](const char* list, std::size_t k, const char* member) {
    return std::string(list) + "[" + std::to_string(k) + "]." + member;
  };
  const bool board = c.format == "kicad_pcb";
  for (std::size_t k = 0; k < c.components.size(); ++k) {
    const EasyEdaComponent& comp = c.components[k];
    if (bad(comp.x, at("components", k, "x")) || bad(comp.y, at("components", k, "y"))) return place;
    for (std::size_t p = 0; p < comp.pins.size(); ++p) {
      const std::string pin = at("components", k, "pins") + "[" + std::to_string(p) + "].";
      const EasyEdaPin& pn = comp.pins[p];
      if (bad(pn.x, pin + "x") || bad(pn.y, pin + "y")) return place;
      // A pad is written relative to its footprint.
      if (board && (bad(pn.x - comp.x, pin + "x - x") || bad(pn.y - comp.y, pin + "y - y"))) return place;
    }
  }
  if (board) {
    for (std::size_t k = 0; k < c.tracks.size(); ++k) {
      const EasyEdaTrack& t = c.tracks[k];
      if (bad(t.x1, at("tracks", k, "x1")) || bad(t.y1, at("tracks", k, "y1")) || bad(t.x2, at("tracks", k, "x2")) ||
          bad(t.y2, at("tracks", k, "y2")) || bad(t.width, at("tracks", k, "width")))
        return place;
    }
    for (std::size_t k = 0; k < c.vias.size(); ++k) {
      const EasyEdaVia& v = c.vias[k];
      if (bad(v.x, at("vias", k, "x")) || bad(v.y, at("vias", k, "y")) || bad(v.size, at("vias", k, "size")) ||
          bad(v.drill, at("vias", k, "drill")))
        return place;
    }
    if (bad(c.outline_width_mm, "outline_width_mm") || bad(c.outline_height_mm, "outline_height_mm")) return place;
  } else {
    for (std::size_t k = 0; k < c.wires.size(); ++k) {
      const EasyEdaWire& w = c.wires[k];
      if (bad(w.x1, at("wires", k, "x1")) || bad(w.y1, at("wires", k, "y1")) || bad(w.x2, at("wires", k, "x2")) ||
          bad(w.y2, at("wires", k, "y2")))
        return place;
    }
    for (std::size_t k = 0; k < c.labels.size(); ++k)
      if (bad(c.labels[k].x, at("labels", k, "x")) || bad(c.labels[k].y, at("labels", k, "y"))) return place;
  }
  return {};
}

// Whether the output file can be made where it is named: its folder exists
// (none is created) and may be written, and nothing but a file is in its way.
bool outputCreatable(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p = platform::pathFromUtf8(path);
  if (p.filename().empty()) return false;
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(fs::status(parent, ec)) || ec) return false;
#ifdef _WIN32
  if (::_waccess(parent.c_str(), 2) != 0) return false;  // 2: write
#else
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return false;
#endif
  const fs::file_status own = fs::status(p, ec);
  if (!ec && !fs::is_regular_file(own)) return false;
  return true;
}

}  // namespace

std::string escapeConverterText(std::string_view text) { return escapeSexpString(text); }

std::string formatConverterNumber(double value) { return formatSexpNumber(value); }

void writeEasyEdaConversion(EasyEdaConversion& c, const platform::WriteGuard& guard) {
  c.ok = false;
  std::string text;
  if (c.format == "kicad_sch" || c.format == "kicad_pcb") {
    if (std::string place = outOfKicadRange(c); !place.empty()) {
      c.error = "Coordinate out of KiCad's range: " + place + " mm (at most " + formatDouble(coordinateLimitMm(c)) +
                " mm in magnitude)";
      return;
    }
  }
  if (c.format == "kicad_sch") {
    writeSchematic(c, text);
  } else if (c.format == "kicad_pcb") {
    writeBoard(c, text);
  } else {
    c.error = "Unsupported target format '" + c.format + "' (expected kicad_sch or kicad_pcb)";
    return;
  }
  c.sexp = std::move(text);
  if (c.output_path.empty()) {
    c.ok = true;
    return;
  }
  if (!outputCreatable(c.output_path)) {
    c.error = "Failed to open output file for writing: " + c.output_path;
    return;
  }
  std::string reason;
  KicadWriteOptions options;
  options.head = c.format;
  options.kind = c.format == "kicad_sch" ? "schematic" : "board";
  if (!writeKicadTextFile(c.output_path, c.sexp, reason, guard, &options)) {
    c.error = reason.rfind("Refusing", 0) == 0 ? reason : "Failed to write output file: " + c.output_path;
    return;
  }
  c.backup_path = std::move(options.backupPath);
  c.ok = true;
}

}  // namespace tesvo
