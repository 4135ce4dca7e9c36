#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "kicad/board_net_codes.h"
#include "platform/fs.h"
#include "bridge/kicad/edit_args.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "kicad/kicad_sch.h"
#include "kicad/library_footprint.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "kicad/netlist.h"
#include "kicad/schematic_hierarchy.h"
#include "kicad/sexp.h"
#include "bridge/kicad/project_inspection.h"
#include "solvers/audits/union_find.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {

namespace ea = edit_args;

namespace {

constexpr const char* kRequiresMessage =
    "kicad_sync_sch_to_pcb requires 'schematic_path', 'schematic_sexp', or 'components'";

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

// Builds the schematic from the symbol lists with the schematic edit tool.
// The edit works on text only: a schematic named by its own path keys is read
// as the starting point, and nothing is written.
std::string schematicFromSymbols(const json& args, const LibraryPlaces& libraries) {
  json editArgs = args;
  const std::string basePath = ea::text(args, {"schematic_path", "file_path", "path"}, "");
  for (const char* key : {"schematic_path", "file_path", "path", "sexp"}) editArgs.erase(key);
  if (!basePath.empty()) {
    std::string base;
    std::string error;
    if (readKicadTextFile(basePath, base, error)) editArgs["sexp"] = base;
  }
  json edited = KiCadSchematicEditor::applySchematicEdits(editArgs, libraries);
  if (edited.is_object() && boolOr(edited, "ok", false)) return stringOr(edited, "sexp", "");
  return {};
}

json componentEntry(const std::string& reference, const std::string& value, const std::string& footprint) {
  return json{{"reference", reference}, {"value", value}, {"footprint", footprint}};
}

json memberOr(const json& obj, const char* key, json fallback) {
  const json* m = findMember(obj, key);
  return m != nullptr ? *m : std::move(fallback);
}

// The schematic names a net by no label or power name with a name of its
// own making; a board already in step carries another name for the same
// pins (KiCad's). Such a net keeps the board's name when every pad of its
// pins on the board carries that one name and no pad of another net does.
std::map<std::string, std::string> boardNamesOfUnnamedNets(const json& inspection,
                                                           const std::vector<KiCadFootprint>& footprints) {
  std::map<std::pair<std::string, std::string>, const std::string*> padNet;
  for (const KiCadFootprint& fp : footprints)
    for (const KiCadPad& pad : fp.pads) padNet.emplace(std::make_pair(fp.reference, pad.number), &pad.netName);
  const json* schNets = ea::array(inspection, "nets");
  if (schNets == nullptr || padNet.empty()) return {};
  std::set<std::string> schematicNames;
  for (const json& entry : *schNets)
    if (entry.is_object()) schematicNames.insert(ea::text(entry, {"name"}, ""));
  std::map<std::string, std::string> candidate;                   // schematic name -> board name
  std::map<std::string, std::set<std::string>> usersOfBoardName;  // board name -> schematic names of its pads
  for (const json& entry : *schNets) {
    if (!entry.is_object()) continue;
    const std::string name = ea::text(entry, {"name"}, "");
    const json* nodes = ea::array(entry, "nodes");
    if (nodes == nullptr) continue;
    const bool automatic = name.rfind("Net-(", 0) == 0 && name.back() == ')';
    bool first = true;
    std::string onBoard;
    for (const json& node : *nodes) {
      if (!node.is_object()) continue;
      auto it = padNet.find({ea::text(node, {"ref"}, ""), ea::text(node, {"pin"}, "")});
      if (it == padNet.end()) continue;
      usersOfBoardName[*it->second].insert(name);
      if (first) onBoard = *it->second;
      else if (onBoard != *it->second) onBoard.clear();
      first = false;
    }
    if (automatic && !onBoard.empty()) candidate[name] = onBoard;
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, onBoard] : candidate)
    if (usersOfBoardName[onBoard].size() == 1 && schematicNames.count(onBoard) == 0) out.emplace(name, onBoard);
  return out;
}

// A footprint the board alone holds (KiCad's "board_only" attribute:
// logos, stitching vias): no schematic names it, so a sync never removes it.
bool boardOnlyFootprint(const SexpNode& root, const KiCadFootprint& fp) {
  if (fp.node < 0 || static_cast<std::size_t>(fp.node) >= root.children().size()) return false;
  const SexpNode* attr = findSexpChild(root.children()[static_cast<std::size_t>(fp.node)], "attr");
  if (attr == nullptr) return false;
  for (const SexpNode& a : attr->children())
    if (a.text() == "board_only") return true;
  return false;
}

// Copper contact between the board's tracks, vias and pads, for the pads a
// sync moves to another net. Pads are taken as their rectangles.
constexpr double kTouch = 1e-4;

bool padOnCopperLayer(const KiCadFootprint& fp, const KiCadPad& pad, const std::string& layer) {
  auto names = [&](const std::string& l) {
    return l == layer || l == "*.Cu" || (l == "F&B.Cu" && (layer == "F.Cu" || layer == "B.Cu"));
  };
  if (names(pad.layers.empty() ? fp.layer : pad.layers)) return true;
  for (const std::string& l : pad.otherLayers)
    if (names(l)) return true;
  return false;
}

struct PadFrame {
  double cx = 0, cy = 0, angle = 0, halfW = 0, halfH = 0;
  std::pair<double, double> local(double x, double y) const { return rotateKicadOffset(x - cx, y - cy, -angle); }
};

PadFrame padFrame(const KiCadFootprint& fp, const KiCadPad& pad) {
  PadFrame f;
  std::tie(f.cx, f.cy) = padBoardPosition(fp, pad);
  f.angle = pad.angle.value_or(fp.rotation);
  f.halfW = pad.size_x / 2;
  f.halfH = pad.size_y / 2;
  return f;
}

// A track as its straight pieces (an arc: through its middle point).
std::vector<std::array<double, 4>> trackPieces(const KiCadTrack& t) {
  if (t.arc) return {{t.x1, t.y1, t.midX, t.midY}, {t.midX, t.midY, t.x2, t.y2}};
  return {{t.x1, t.y1, t.x2, t.y2}};
}

bool trackTouchesPad(const KiCadTrack& t, const KiCadFootprint& fp, const KiCadPad& pad, const PadFrame& f) {
  if (!padOnCopperLayer(fp, pad, t.layer)) return false;
  for (const auto& s : trackPieces(t)) {
    auto [ax, ay] = f.local(s[0], s[1]);
    auto [bx, by] = f.local(s[2], s[3]);
    if (padSegmentDistance(ax, ay, bx, by, f.halfW, f.halfH) <= t.width / 2 + kTouch) return true;
  }
  return false;
}

bool viaTouchesPad(const KiCadVia& v, const PadFrame& f) {
  auto [lx, ly] = f.local(v.x, v.y);
  return pointRectDistance(lx, ly, f.halfW, f.halfH) <= v.size / 2 + kTouch;
}

bool tracksTouch(const KiCadTrack& a, const KiCadTrack& b) {
  if (a.layer != b.layer) return false;
  for (const auto& s : trackPieces(a))
    for (const auto& t : trackPieces(b))
      if (segmentsCrossProperly(s[0], s[1], s[2], s[3], t[0], t[1], t[2], t[3]) ||
          segmentSegmentDistance(s[0], s[1], s[2], s[3], t[0], t[1], t[2], t[3]) <= (a.width + b.width) / 2 + kTouch)
        return true;
  return false;
}

bool trackTouchesVia(const KiCadTrack& t, const KiCadVia& v) {
  for (const auto& s : trackPieces(t))
    if (pointSegmentDistance(v.x, v.y, s[0], s[1], s[2], s[3]) <= (t.width + v.size) / 2 + kTouch) return true;
  return false;
}

bool pointInZone(const KiCadZone& z, double x, double y) {
  bool inside = false;
  const std::size_t n = z.points.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const auto [xi, yi] = z.points[i];
    const auto [xj, yj] = z.points[j];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// A pad the sync moves to another net takes the tracks and vias of its old
// net that reach it along, when every pad that copper reaches goes to that
// one new net and no zone of the old net covers it; otherwise the pads keep
// their old net and are answered in "pad_net_changes_not_made". Returns the
// number of tracks and vias moved.
std::size_t carryCopperWithPads(std::vector<KiCadFootprint>& footprints, const std::vector<KiCadFootprint>& before,
                                std::vector<KiCadTrack>& tracks, std::vector<KiCadVia>& vias,
                                const std::vector<KiCadZone>& zones, BoardNetCodes& nets, json& notMade) {
  struct PadRef {
    std::size_t fp, pad;
  };
  // Old nets of the pads that change.
  std::map<std::string, std::vector<PadRef>> padsOfOldNet;
  std::set<std::string> changedOld;
  for (std::size_t i = 0; i < before.size() && i < footprints.size(); ++i)
    for (std::size_t p = 0; p < before[i].pads.size() && p < footprints[i].pads.size(); ++p) {
      const std::string& old = before[i].pads[p].netName;
      if (old.empty()) continue;
      padsOfOldNet[old].push_back({i, p});
      if (footprints[i].pads[p].netName != old) changedOld.insert(old);
    }
  std::map<std::string, std::vector<std::size_t>> tracksOf, viasOf;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (changedOld.count(tracks[i].netName) != 0) tracksOf[tracks[i].netName].push_back(i);
  for (std::size_t i = 0; i < vias.size(); ++i)
    if (changedOld.count(vias[i].netName) != 0) viasOf[vias[i].netName].push_back(i);
  std::size_t moved = 0;
  for (const std::string& old : changedOld) {
    // The copper of the old net: tracks, then vias, then pads, joined where
    // they touch. Pairs are tried only where their boxes meet, in a sweep
    // along x.
    const std::vector<std::size_t>& ts = tracksOf[old];
    const std::vector<std::size_t>& vs = viasOf[old];
    const std::vector<PadRef>& pads = padsOfOldNet[old];
    const std::size_t nItems = ts.size() + vs.size();
    std::vector<PadFrame> frames;
    frames.reserve(pads.size());
    for (const PadRef& p : pads) frames.push_back(padFrame(footprints[p.fp], footprints[p.fp].pads[p.pad]));
    struct Box {
      double minX, maxX, minY, maxY;
      std::size_t item;
    };
    std::vector<Box> boxes;
    boxes.reserve(nItems + pads.size());
    for (std::size_t a = 0; a < ts.size(); ++a) {
      const KiCadTrack& t = tracks[ts[a]];
      const double r = t.width / 2 + kTouch;
      double x0 = std::min(t.x1, t.x2), x1 = std::max(t.x1, t.x2), y0 = std::min(t.y1, t.y2), y1 = std::max(t.y1, t.y2);
      if (t.arc) {
        x0 = std::min(x0, t.midX), x1 = std::max(x1, t.midX), y0 = std::min(y0, t.midY), y1 = std::max(y1, t.midY);
      }
      boxes.push_back({x0 - r, x1 + r, y0 - r, y1 + r, a});
    }
    for (std::size_t b = 0; b < vs.size(); ++b) {
      const KiCadVia& v = vias[vs[b]];
      const double r = v.size / 2 + kTouch;
      boxes.push_back({v.x - r, v.x + r, v.y - r, v.y + r, ts.size() + b});
    }
    for (std::size_t k = 0; k < pads.size(); ++k) {
      const PadFrame& f = frames[k];
      const double r = std::hypot(f.halfW, f.halfH) + kTouch;
      boxes.push_back({f.cx - r, f.cx + r, f.cy - r, f.cy + r, nItems + k});
    }
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.minX < b.minX; });
    AuditUnionFind sets(nItems + pads.size());
    auto touch = [&](std::size_t i, std::size_t j) {
      if (i > j) std::swap(i, j);
      if (j < ts.size()) return tracksTouch(tracks[ts[i]], tracks[ts[j]]);
      if (j < nItems) return i < ts.size() && trackTouchesVia(tracks[ts[i]], vias[vs[j - ts.size()]]);
      const std::size_t k = j - nItems;
      const KiCadFootprint& fp = footprints[pads[k].fp];
      if (i < ts.size()) return trackTouchesPad(tracks[ts[i]], fp, fp.pads[pads[k].pad], frames[k]);
      if (i < nItems) return viaTouchesPad(vias[vs[i - ts.size()]], frames[k]);
      return false;  // pads join below
    };
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size() && boxes[j].minX <= boxes[i].maxX; ++j)
        if (boxes[j].minY <= boxes[i].maxY && boxes[i].minY <= boxes[j].maxY && touch(boxes[i].item, boxes[j].item))
          sets.unite(boxes[i].item, boxes[j].item);
    // Pads of one footprint with one number take one net: one piece (a
    // footprint may stack several copper shapes under a number).
    std::map<std::pair<std::size_t, std::string>, std::size_t> firstOfNumber;
    for (std::size_t k = 0; k < pads.size(); ++k) {
      auto [first, isNew] = firstOfNumber.try_emplace({pads[k].fp, footprints[pads[k].fp].pads[pads[k].pad].number}, k);
      if (!isNew) sets.unite(nItems + first->second, nItems + k);
    }
    // Per piece of copper: the new nets of its pads, and whether a zone of
    // the old net reaches a piece where a pad changes.
    std::map<std::size_t, std::set<std::string>> newNets;
    std::map<std::size_t, bool> zoned;
    for (std::size_t k = 0; k < pads.size(); ++k)
      newNets[sets.find(nItems + k)].insert(footprints[pads[k].fp].pads[pads[k].pad].netName);
    std::vector<const KiCadZone*> oldZones;
    for (const KiCadZone& z : zones)
      if (z.netName == old && z.points.size() >= 3) oldZones.push_back(&z);
    auto checkZone = [&](std::size_t item, double x, double y) {
      const std::size_t r = sets.find(item);
      auto it = newNets.find(r);
      if (it == newNets.end() || (it->second.size() == 1 && *it->second.begin() == old) || zoned[r]) return;
      for (const KiCadZone* z : oldZones)
        if (pointInZone(*z, x, y)) zoned[r] = true;
    };
    if (!oldZones.empty()) {
      for (std::size_t k = 0; k < pads.size(); ++k) checkZone(nItems + k, frames[k].cx, frames[k].cy);
      for (std::size_t a = 0; a < ts.size(); ++a) {
        checkZone(a, tracks[ts[a]].x1, tracks[ts[a]].y1);
        checkZone(a, tracks[ts[a]].x2, tracks[ts[a]].y2);
      }
      for (std::size_t b = 0; b < vs.size(); ++b) checkZone(ts.size() + b, vias[vs[b]].x, vias[vs[b]].y);
    }
    auto carries = [&](std::size_t r) {
      const std::set<std::string>& n = newNets[r];
      return n.size() == 1 && *n.begin() != old && !zoned[r];
    };
    for (std::size_t a = 0; a < ts.size(); ++a)
      if (const std::size_t r = sets.find(a); newNets.count(r) != 0 && carries(r)) {
        KiCadTrack& t = tracks[ts[a]];
        t.netName = *newNets[r].begin();
        t.net = nets.codeOrZero(t.netName);
        ++moved;
      }
    for (std::size_t b = 0; b < vs.size(); ++b)
      if (const std::size_t r = sets.find(ts.size() + b); newNets.count(r) != 0 && carries(r)) {
        KiCadVia& v = vias[vs[b]];
        v.netName = *newNets[r].begin();
        v.net = nets.codeOrZero(v.netName);
        ++moved;
      }
    for (std::size_t k = 0; k < pads.size(); ++k) {
      const std::size_t r = sets.find(nItems + k);
      KiCadPad& pad = footprints[pads[k].fp].pads[pads[k].pad];
      if (pad.netName == old) continue;
      if (newNets[r].size() == 1 && !zoned[r]) continue;
      notMade.push_back(json{{"reference", footprints[pads[k].fp].reference},
                             {"pad", pad.number},
                             {"old_net", old},
                             {"new_net", pad.netName},
                             {"reason", zoned[r] ? "a zone of its old net covers it"
                                                 : "its tracks reach pads that keep or take another net"}});
      pad.netName = old;
      pad.net = nets.codeOrZero(old);
    }
  }
  return moved;
}

// The name the schematic gives a net no label names: "Net-(<ref>-Pad<pin>_<n>)".
bool automaticNetName(const std::string& name) {
  if (name.rfind("Net-(", 0) != 0 || name.size() < 8 || name.back() != ')') return false;
  const std::size_t us = name.rfind('_');
  if (us == std::string::npos || us + 2 > name.size() - 1) return false;
  for (std::size_t i = us + 1; i + 1 < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return name.find("-Pad") != std::string::npos;
}

// KiCad's letters of a unit: 1 -> "A", 26 -> "Z", 27 -> "AA".
std::string unitLetters(int unit) {
  std::string out;
  for (int u = unit; u > 0; u = (u - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (u - 1) % 26));
  return out;
}

// A pin name or number as a net name holds it (KiCad's escapes for net names).
std::string netNameText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += "{slash}";
    else if (c == '\n' || c == '\r') out += "{return}";
    else out += c;
  }
  return out;
}

// KiCad's names of the nets no label or power name names, as pcbnew and
// kicad-cli give them: from each pin "Net-(<ref><unit>-<pin name>)", or
// "Net-(<ref>-Pad<number>)" for a pin whose name is none or its number,
// with "-Pad<number>" after the name when another pin of the placed unit
// has the same name; "unconnected-(...)" (name and number both) for a pin
// alone on its net or a no-connect pin. The net takes the first name in
// byte order among those without "-Pad", else among all. Keyed by the
// schematic's own automatic names; those whose pins cannot be found keep
// theirs.
std::map<std::string, std::string> kicadNamesOfAutomaticNets(const json& inspection,
                                                             const std::set<std::string>& wanted,
                                                             const SchematicProject& project) {
  struct PlacedUnit {
    int unit = 1;
    const std::vector<SchPin>* pins = nullptr;
  };
  std::map<std::string, std::vector<PlacedUnit>> byReference;
  std::map<std::string, std::set<int>> unitsOf;
  for (const SchSheetInstance& inst : project.instances)
    for (const SchComponent& c : inst.components) {
      byReference[c.reference].push_back({c.unit, &c.pins});
      unitsOf[c.reference].insert(c.unit);
    }
  std::set<std::string> taken;
  const json* schNets = ea::array(inspection, "nets");
  if (schNets == nullptr) return {};
  for (const json& entry : *schNets)
    if (entry.is_object()) taken.insert(ea::text(entry, {"name"}, ""));
  std::map<std::string, std::string> out;
  for (const json& entry : *schNets) {
    if (!entry.is_object()) continue;
    const std::string name = ea::text(entry, {"name"}, "");
    const json* nodes = ea::array(entry, "nodes");
    if (wanted.count(name) == 0 || nodes == nullptr || nodes->empty()) continue;
    const bool alone = nodes->size() == 1;
    std::string best;
    bool bestLow = true;
    bool complete = true;
    for (const json& node : *nodes) {
      const std::string ref = node.is_object() ? ea::text(node, {"ref"}, "") : std::string();
      const std::string number = node.is_object() ? ea::text(node, {"pin"}, "") : std::string();
      const PlacedUnit* placed = nullptr;
      const SchPin* pin = nullptr;
      if (auto it = byReference.find(ref); it != byReference.end())
        for (const PlacedUnit& u : it->second) {
          for (const SchPin& p : *u.pins)
            if (pin == nullptr && p.number == number) pin = &p;
          if (pin != nullptr) {
            placed = &u;
            break;
          }
        }
      if (pin == nullptr || ref.empty() || ref.back() == '?') {
        complete = false;
        break;
      }
      const std::string shownName = pin->name == "~" ? std::string() : pin->name;
      const bool unconnected = alone || pin->type == "no_connect";
      std::string candidate = unconnected ? "unconnected-(" : "Net-(";
      if (!shownName.empty() && shownName != number) {
        bool several = false;
        for (const SchPin& other : *placed->pins)
          several = several || (other.name == pin->name && other.number != number);
        const std::set<int>& units = unitsOf[ref];
        const bool manyUnits = units.size() > 1 || (!units.empty() && *units.rbegin() > 1);
        candidate += ref + (manyUnits ? unitLetters(placed->unit) : std::string()) + "-" + netNameText(shownName);
        if (unconnected || several) candidate += "-Pad" + netNameText(number);
        candidate += ")";
      } else {
        candidate += ref + "-Pad" + netNameText(number) + ")";
      }
      const bool low = candidate.find("-Pad") != std::string::npos;
      if (best.empty() || (bestLow && !low) || (bestLow == low && candidate < best)) {
        best = candidate;
        bestLow = low;
      }
    }
    if (complete && !best.empty() && taken.count(best) == 0) {
      taken.insert(best);
      out.emplace(name, best);
    }
  }
  return out;
}

// The Datasheet and Description fields of the schematic's symbols by
// reference, as pcbnew gives them to the footprints it adds. A schematic
// file is read with its sheets; a text alone as one sheet.
std::map<std::string, std::pair<std::string, std::string>> symbolFields(const std::string& schText,
                                                                        const std::string& schPath, bool fromFile) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  SexpTree root;
  std::string error;
  if (!parseSexp(schText, root, error)) return out;
  auto take = [&out](const std::vector<SchComponent>& components) {
    for (const SchComponent& c : components) {
      auto field = [&c](const char* name) {
        auto it = c.properties.find(name);
        return it != c.properties.end() ? it->second : std::string();
      };
      out.emplace(c.reference, std::make_pair(field("Datasheet"), field("Description")));
    }
  };
  if (fromFile) {
    SchematicProject project;
    if (!loadSchematicProject(root, platform::pathFromUtf8(schPath), project, error)) return out;
    for (const SchSheetInstance& instance : project.instances) take(instance.components);
  } else {
    std::vector<SchComponent> components;
    std::vector<SchWire> wires;
    std::vector<SchLabel> labels;
    readKicadSch(root, components, wires, labels);
    take(components);
  }
  return out;
}

json syncImpl(const json& args, const LibraryPlaces& libraries) {
  const std::string schPath = ea::text(args, {"schematic_path", "input_path"}, "");
  std::string pcbPath = ea::text(args, {"pcb_path", "output_path"}, "");
  std::string schText = ea::text(args, {"schematic_sexp"}, "");
  if (pcbPath.empty() && !schPath.empty())
    pcbPath = platform::utf8FromPath(platform::pathFromUtf8(schPath).replace_extension(".kicad_pcb"));
  const bool dryRun = boolOr(args, "dry_run", false);
  // A dry run refuses what the sync would refuse.
  if (!pcbPath.empty() && !hasKicadExtension(pcbPath, ".kicad_pcb"))
    return failure(wrongExtensionMessage(pcbPath, ".kicad_pcb"));

  const bool fromFile = schText.empty() && !schPath.empty();
  if (schText.empty()) {
    if (!schPath.empty()) {
      std::string error;
      if (!readKicadTextFile(schPath, schText, error)) return failure("KiCad file not found: " + schPath);
    } else if (findMember(args, "components") || findMember(args, "add_components") || findMember(args, "symbols")) {
      schText = schematicFromSymbols(args, libraries);
    }
  }
  if (schText.empty()) return failure(kRequiresMessage);

  // A schematic file is read with the sheets it opens, as the inspection
  // reads a project.
  json inspection = fromFile ? inspectProject(json{{"schematic_path", schPath}}) : inspectKicadText(schText);
  if (!inspection.is_object() || !boolOr(inspection, "ok", false)) return inspection;

  double width = 60;
  double height = 45;
  if (const json* outline = findMember(args, "board_outline"); outline != nullptr && outline->is_object()) {
    width = ea::number(*outline, {"width_mm"}, width);
    height = ea::number(*outline, {"height_mm"}, height);
  }

  KiCadDocument board;
  board.boardWidth = width;
  board.boardHeight = height;
  std::unique_ptr<KicadPathLock> lock;
  SexpTree root;
  bool loaded = false;
  if (!pcbPath.empty()) {
    if (!dryRun) lock = std::make_unique<KicadPathLock>(pcbPath);
    KicadTargetState state = loadKicadEditTarget(pcbPath, "kicad_pcb", root);
    if (state == KicadTargetState::Loaded) {
      loaded = true;
      readKicadPcb(root, board.netNames, board.netCodes, board.edgeLines, board.boardWidth, board.boardHeight,
                   board.footprints, board.tracks, board.vias, board.zones, board.mountingHoles);
    } else if (state == KicadTargetState::Foreign) {
      return failure(refuseOverwriteMessage(pcbPath, "board"));
    }
  }

  std::int32_t nextCode = prepareNetTables(board.netNames, board.netCodes);
  BoardNetCodes nets(board.netNames, board.netCodes, nextCode);

  // The nets no label names take KiCad's names, as pcbnew's update from
  // the schematic gives them: a net whose pins changed (a part joined it)
  // may change its name, and its pads and copper follow. Only a net whose
  // KiCad name cannot be told keeps the name the board gives its pins.
  std::map<std::string, std::string> keptNames;
  std::set<std::string> unnamed;
  if (const json* schNets = ea::array(inspection, "nets"))
    for (const json& entry : *schNets)
      if (entry.is_object()) {
        std::string name = ea::text(entry, {"name"}, "");
        if (automaticNetName(name)) unnamed.insert(std::move(name));
      }
  if (!unnamed.empty()) {
    SexpTree schRoot;
    SchematicProject project;
    std::string error;
    if (parseSexp(schText, schRoot, error) &&
        loadSchematicProject(schRoot, fromFile ? platform::pathFromUtf8(schPath) : std::filesystem::path(), project,
                             error))
      keptNames = kicadNamesOfAutomaticNets(inspection, unnamed, project);
  }
  std::set<std::string> kicadNames;
  for (const auto& [automatic, kicad] : keptNames) kicadNames.insert(kicad);
  for (auto& [automatic, onBoard] : boardNamesOfUnnamedNets(inspection, board.footprints))
    if (kicadNames.count(onBoard) == 0) keptNames.emplace(automatic, onBoard);
  auto boardName = [&](const std::string& name) {
    auto it = keptNames.find(name);
    return it != keptNames.end() ? it->second : name;
  };
  std::map<std::pair<std::string, std::string>, std::string> pinNets;
  std::set<std::string> netNameSet;
  if (const json* schNets = ea::array(inspection, "nets")) {
    for (const json& entry : *schNets) {
      if (!entry.is_object()) continue;
      const std::string name = boardName(ea::text(entry, {"name"}, ""));
      if (!name.empty()) {
        netNameSet.insert(name);
        nets.netCodeFor(name);
      }
      if (const json* nodes = ea::array(entry, "nodes")) {
        for (const json& node : *nodes) {
          if (!node.is_object()) continue;
          const std::string ref = ea::text(node, {"ref"}, "");
          const std::string pin = ea::text(node, {"pin"}, "");
          if (!ref.empty() && !pin.empty()) pinNets[{ref, pin}] = name;
        }
      }
    }
  }

  // New footprints go inside the board's outline, in rows from its top
  // left corner, on 10 mm places no footprint of the board stands on. A
  // board without an outline of its own gets them from (10, 10) on. A part
  // larger than its place (a DIP, a connector) takes a block of places, its
  // pads and courtyard inside the block.
  BoardBox outlineBox;
  const bool hasOutline = loaded && kicadPcbOutlineBox(root, outlineBox);
  int placeIndex = 0;
  std::set<std::pair<int, int>> blockCells;  // places taken by parts larger than one
  auto nextPlace = [&](KiCadFootprint& part) {
    // The part's extent about its origin: its pads with courtyard and room.
    constexpr double kRoom = 0.75;
    double loX = 0, loY = 0, hiX = 0, hiY = 0;
    for (const KiCadPad& pad : part.pads) {
      const double r = std::max(pad.size_x, pad.size_y) / 2 + kRoom;
      loX = std::min(loX, pad.x - r);
      hiX = std::max(hiX, pad.x + r);
      loY = std::min(loY, pad.y - r);
      hiY = std::max(hiY, pad.y + r);
    }
    const bool single = loX >= -5 && hiX <= 5 && loY >= -5 && hiY <= 5;
    const int spanX = single ? 1 : std::max(1, static_cast<int>(std::ceil((hiX - loX) / 10.0)));
    const int spanY = single ? 1 : std::max(1, static_cast<int>(std::ceil((hiY - loY) / 10.0)));
    const double gridX = hasOutline ? outlineBox.minX : 5.0;
    const double gridY = hasOutline ? outlineBox.minY : 5.0;
    const int perRow = hasOutline ? std::max(1, static_cast<int>((outlineBox.maxX - outlineBox.minX - 5.0) / 10.0)) : 5;
    const int rows = hasOutline ? std::max(1, static_cast<int>((outlineBox.maxY - outlineBox.minY - 5.0) / 10.0)) : 0;
    auto cellFree = [&](int i, int j) {
      if (blockCells.count({i, j}) != 0) return false;
      if (!hasOutline) return true;
      const double cx = gridX + 5.0 + 10.0 * i, cy = gridY + 5.0 + 10.0 * j;
      for (const KiCadFootprint& fp : board.footprints)
        if (std::abs(fp.x - cx) < 5.0 && std::abs(fp.y - cy) < 5.0) return false;
      return true;
    };
    int i = 0, j = 0;
    for (;; ++placeIndex) {
      i = placeIndex % perRow;
      j = hasOutline ? (placeIndex / perRow) % rows : placeIndex / perRow;
      // A part wider than a row starts one.
      bool fits = (i == 0 || i + spanX <= perRow) && (!hasOutline || spanY == 1 || j + spanY <= rows);
      for (int a = 0; fits && a < spanX; ++a)
        for (int b = 0; fits && b < spanY; ++b) fits = cellFree(i + a, j + b);
      // Every place taken: the rows start again, over the board's parts.
      if (fits || (hasOutline && placeIndex >= perRow * rows) || placeIndex >= 100000) break;
    }
    ++placeIndex;
    if (single) {
      part.x = gridX + 5.0 + 10.0 * i;
      part.y = gridY + 5.0 + 10.0 * j;
      return;
    }
    for (int a = 0; a < spanX; ++a)
      for (int b = 0; b < spanY; ++b) blockCells.insert({i + a, j + b});
    part.x = gridX + 10.0 * i + 5.0 * spanX - (loX + hiX) / 2;
    part.y = gridY + 10.0 * j + 5.0 * spanY - (loY + hiY) / 2;
  };

  const std::vector<KiCadFootprint> loadedFootprints = board.footprints;
  json toAdd = json::array(), toRemove = json::array(), mismatches = json::array(), unannotated = json::array(),
       missing = json::array(), deltas = json::array(), orphans = json::array(), notFound = json::array(),
       padless = json::array();
  std::optional<std::map<std::string, std::pair<std::string, std::string>>> fields;  // read at the first new part
  std::set<std::string> referenceSet;
  std::int64_t syncedCount = 0;

  if (const json* components = ea::array(inspection, "components")) {
    for (const json& entry : *components) {
      if (!entry.is_object()) continue;
      const std::string reference = ea::text(entry, {"reference"}, "");
      if (reference.empty() || reference.front() == '#') continue;
      referenceSet.insert(reference);
      const std::string value = ea::text(entry, {"value"}, reference);
      const std::string footprint = ea::text(entry, {"footprint"}, "");
      const std::string lcsc = ea::text(entry, {"lcsc"}, "");
      const bool unannotatedRef = reference.find('?') != std::string::npos;
      if (unannotatedRef) unannotated.push_back(reference);
      if (footprint.empty()) missing.push_back(reference);
      const std::string effective = footprint.empty() ? std::string("Resistor_SMD:R_0603_1608Metric") : footprint;

      std::size_t foundIndex = board.footprints.size();
      for (std::size_t i = 0; i < board.footprints.size(); ++i) {
        if (board.footprints[i].reference == reference) {
          foundIndex = i;
          break;
        }
      }
      const bool found = foundIndex < board.footprints.size();
      KiCadFootprint work;
      if (found) {
        const KiCadFootprint& existing = board.footprints[foundIndex];
        if (!footprint.empty() && !existing.footprint.empty() && footprint != existing.footprint)
          mismatches.push_back(json{
              {"reference", reference}, {"schematic_footprint", footprint}, {"pcb_footprint", existing.footprint}});
        work = existing;
        work.value = value;
        // The board keeps its footprint and the library name of it: another
        // name (another library's nickname too) is answered as a mismatch,
        // not written over the old geometry.
        if (!footprint.empty() && existing.footprint.empty()) work.footprint = footprint;
        if (!lcsc.empty()) work.lcsc = lcsc;
      } else {
        // A new footprint is the library's, whole, as pcbnew adds it; the
        // built-in catalogue serves only for its own entries. One that no
        // library has is not added (another's pads would be a lie).
        std::string libraryText;
        const bool inLibrary = !footprint.empty() &&
                               findLibraryFootprint(libraries.footprints, footprint, libraryText) &&
                               takeLibraryFootprint(libraryText, work);
        if (!inLibrary && !footprint.empty() && !isBuiltinFootprint(footprint)) {
          notFound.push_back(componentEntry(reference, value, footprint));
          continue;
        }
        if (!unannotatedRef && !footprint.empty()) toAdd.push_back(componentEntry(reference, value, footprint));
        work.reference = reference;
        work.value = value;
        work.footprint = effective;
        work.lcsc = lcsc;
        work.rotation = 0;
        work.layer = "F.Cu";
        if (!inLibrary) work.pads = builtinFootprintPads(effective, "F.Cu");
        nextPlace(work);
        if (!fields) fields = symbolFields(schText, schPath, fromFile);
        if (auto it = fields->find(reference); it != fields->end()) {
          work.datasheet = it->second.first;
          work.description = it->second.second;
        }
      }
      if (const json* pins = ea::array(entry, "pins")) {
        for (const json& pin : *pins) {
          if (!pin.is_object()) continue;
          const std::string number = ea::text(pin, {"number"}, "");
          const std::string net = boardName(ea::text(pin, {"net"}, ""));
          // The net list is the connectivity of the whole project; a pin's
          // own net (a hidden power pin's name) only fills a gap in it.
          if (!net.empty() && pinNets.count({reference, number}) == 0) {
            pinNets[{reference, number}] = net;
            netNameSet.insert(net);
            nets.netCodeFor(net);
          }
          if (number.empty()) continue;
          // A pin the footprint has no pad for gets none: it is reported, as
          // KiCad's parity check reports it.
          bool hasPad = false;
          for (const KiCadPad& pad : work.pads) hasPad = hasPad || pad.number == number;
          if (!hasPad)
            padless.push_back(json{{"reference", reference}, {"pin", number}, {"footprint", work.footprint}});
        }
      }
      for (KiCadPad& pad : work.pads) {
        auto it = pinNets.find({reference, pad.number});
        const std::string newNet = it != pinNets.end() ? it->second : std::string();
        if (found && pad.netName != newNet)
          deltas.push_back(
              json{{"reference", reference}, {"pad", pad.number}, {"old_net", pad.netName}, {"new_net", newNet}});
        if (it != pinNets.end()) {
          pad.netName = newNet;
          pad.net = nets.codeOrZero(newNet);
        }
      }
      if (found) board.footprints[foundIndex] = std::move(work);
      else board.footprints.push_back(std::move(work));
      ++syncedCount;
    }
  }

  json padChangesNotMade = json::array();
  const std::size_t copperMoved = carryCopperWithPads(board.footprints, loadedFootprints, board.tracks, board.vias,
                                                      board.zones, nets, padChangesNotMade);

  for (const KiCadFootprint& fp : loadedFootprints)
    if (!fp.reference.empty() && referenceSet.count(fp.reference) == 0 && !boardOnlyFootprint(root, fp))
      toRemove.push_back(componentEntry(fp.reference, fp.value, fp.footprint));
  for (const KiCadTrack& t : board.tracks)
    if (!t.netName.empty() && netNameSet.count(t.netName) == 0)
      orphans.push_back(
          json{{"layer", t.layer}, {"net", t.netName}, {"x1", t.x1}, {"y1", t.y1}, {"x2", t.x2}, {"y2", t.y2}});

  if (!nets.error().empty()) return failure(nets.error());

  if (dryRun) {
    const bool ready = unannotated.empty() && missing.empty() && notFound.empty();
    json dry{{"ok", true},
             {"dry_run", true},
             {"synced", false},
             {"ready_to_sync", ready},
             {"schematic_path", schPath},
             {"pcb_path", pcbPath},
             {"components_to_add", toAdd},
             {"components_to_remove", toRemove},
             {"footprint_mismatches", mismatches},
             {"unannotated_references", unannotated},
             {"missing_footprints", missing},
             {"pad_net_deltas", deltas},
             {"orphaned_tracks", orphans}};
    if (!padChangesNotMade.empty()) dry["pad_net_changes_not_made"] = std::move(padChangesNotMade);
    // Named only when there are any: an answer without them stays as it was.
    if (!notFound.empty()) dry["footprint_not_found"] = notFound;
    if (!padless.empty()) dry["pins_without_pads"] = padless;
    return dry;
  }

  // A board another program wrote keeps everything the sync did not touch.
  std::vector<SexpKeptElement> kept;
  std::string text = loaded && (!isOwnKicadFile(root) || boardHoldsLibraryFootprints(root))
                         ? writeKicadPcbOver(root.source(), root, board.netNames, board.edgeLines, board.footprints,
                                             board.tracks, board.vias, board.zones, &kept)
                         : writeKicadPcb(board.netNames, board.boardWidth, board.boardHeight, board.edgeLines,
                                         board.footprints, board.tracks, board.vias, board.zones);
  std::string backup;
  std::string reason;
  if (!pcbPath.empty() && !writeKicadEditTarget(pcbPath, text, &backup, &reason))
    return failure(editWriteFailure("PCB", pcbPath, reason));

  json boardInspection = inspectEditedText(text, &root, kept);
  if (!boardInspection.is_object()) boardInspection = json::object();
  json unrouted = json::array();
  for (const std::string& n : findUnroutedNets(board.footprints, board.tracks, board.zones)) unrouted.push_back(n);
  const json* schNets = findMember(inspection, "nets");
  json answer{{"ok", true},
              {"schematic_path", schPath},
              {"pcb_path", pcbPath},
              {"synced_components", syncedCount},
              {"footprints_count", board.footprints.size()},
              {"footprints", memberOr(boardInspection, "footprints", json::array())},
              {"board_outline", memberOr(boardInspection, "board_outline", json::object())},
              {"tracks", memberOr(boardInspection, "tracks", json::array())},
              {"vias", memberOr(boardInspection, "vias", json::array())},
              {"zones", memberOr(boardInspection, "zones", json::array())},
              {"nets_count", schNets != nullptr && schNets->is_array() ? schNets->size() : std::size_t{0}},
              {"nets", schNets != nullptr ? *schNets : json()},
              {"unrouted_nets_count", unrouted.size()},
              {"unrouted_nets", unrouted},
              {"sexp", std::move(text)}};
  if (!backup.empty()) answer["backup_path"] = backup;
  if (!mismatches.empty()) answer["footprint_mismatches"] = std::move(mismatches);
  if (!padChangesNotMade.empty()) answer["pad_net_changes_not_made"] = std::move(padChangesNotMade);
  if (copperMoved > 0) answer["tracks_and_vias_moved_with_pads"] = copperMoved;
  if (!notFound.empty()) answer["footprint_not_found"] = std::move(notFound);
  if (!padless.empty()) answer["pins_without_pads"] = std::move(padless);
  return answer;
}

}  // namespace

json KiCadSchematicEditor::syncSchematicToPcb(const json& arguments, const LibraryPlaces& libraries) {
  try {
    if (!arguments.is_object()) return failure(kRequiresMessage);
    if (std::string error; !edit_args::validateEditNumbers(arguments, error)) return failure(error);
    return syncImpl(arguments, libraries);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return failure(std::string("kicad_sync_sch_to_pcb failed: ") + e.what());
  } catch (...) {
    return failure("kicad_sync_sch_to_pcb failed");
  }
}

}  // namespace tesvo
