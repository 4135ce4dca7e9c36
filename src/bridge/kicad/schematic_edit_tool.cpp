#include <cmath>
#include <memory>
#include <set>

#include "bridge/kicad/edit_args.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/kicad_sch.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/kicad/schematic_edit_records.h"

namespace tesvo {

namespace ea = edit_args;

namespace {

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

void applyEdits(const json& args, std::vector<SchComponent>& components, std::vector<SchWire>& wires,
                std::vector<SchLabel>& labels) {
  if (const json* removals = ea::array(args, "remove_references")) {
    std::set<std::string> gone;
    for (const json& r : *removals)
      if (r.is_string()) gone.insert(r.get<std::string>());
    std::erase_if(components, [&](const SchComponent& c) { return gone.count(c.reference) != 0; });
  }
  for (const char* key : {"add_components", "components", "symbols"})
    if (const json* items = ea::array(args, key)) parseComponentEdits(components, *items);
  if (const json* items = ea::array(args, "set_properties")) {
    for (const json& item : *items) {
      if (!item.is_object()) continue;
      const std::string reference = ea::text(item, {"reference"}, "");
      const std::string name = ea::text(item, {"name", "key"}, "");
      const std::string value = ea::text(item, {"value"}, "");
      if (name.empty()) continue;
      for (SchComponent& c : components) {
        if (c.reference != reference) continue;
        // The reference is kept by the symbol and by each of its instances.
        if (name == "Reference") c.reference = value;
        else if (name == "Value") c.value = value;
        else if (name == "Footprint") c.footprint = value;
        else if (name == "LCSC") c.lcsc = value;
        else c.properties[name] = value;
      }
    }
  }
  // Where each new label was asked to stand, before snapping.
  struct AskedPlace {
    std::size_t label;
    double x;
    double y;
  };
  std::vector<AskedPlace> asked;
  auto addLabels = [&](const json& items, bool power) {
    std::size_t next = labels.size();
    parseLabelEdits(labels, items, power);
    for (const json& item : items) {
      if (!item.is_object() || ea::text(item, {"name", "net"}, "").empty()) continue;
      if (next < labels.size()) asked.push_back({next++, ea::number(item, {"x"}, 0), ea::number(item, {"y"}, 0)});
    }
  };
  for (const char* key : {"add_power_ports", "power_ports"})
    if (const json* items = ea::array(args, key)) addLabels(*items, true);
  for (const char* key : {"add_labels", "labels"})
    if (const json* items = ea::array(args, key)) addLabels(*items, false);
  for (const char* key : {"add_wires", "wires"})
    if (const json* items = ea::array(args, key)) parseWireEdits(wires, *items);
  if (const json* items = ea::array(args, "connect_pins")) {
    for (const json& item : *items) {
      if (!item.is_object()) continue;
      const std::string from = ea::text(item, {"from", "from_pin"}, "");
      const std::string to = ea::text(item, {"to", "to_pin"}, "");
      const std::string net = ea::text(item, {"net"}, "");
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      if (!findPinPosition(components, from, x1, y1) || !findPinPosition(components, to, x2, y2)) continue;
      if (std::abs(x1 - x2) < 0.0001 || std::abs(y1 - y2) < 0.0001) {
        wires.push_back(SchWire{x1, y1, x2, y2, net});
      } else {
        wires.push_back(SchWire{x1, y1, x2, y1, net});
        wires.push_back(SchWire{x2, y1, x2, y2, ""});
      }
    }
  }
  // A label asked at the end of a wire or at a pin that is off the grid
  // stays there: snapped, it would no longer touch it.
  auto same = [](double ax, double ay, double bx, double by) {
    return std::abs(ax - bx) < 5e-5 && std::abs(ay - by) < 5e-5;
  };
  for (const AskedPlace& a : asked) {
    SchLabel& l = labels[a.label];
    if (same(l.x, l.y, a.x, a.y)) continue;
    bool onEnd = false;
    for (const SchWire& w : wires) onEnd = onEnd || same(w.x1, w.y1, a.x, a.y) || same(w.x2, w.y2, a.x, a.y);
    for (const SchComponent& c : components)
      for (const SchPin& p : c.pins) onEnd = onEnd || same(p.x, p.y, a.x, a.y);
    if (onEnd) {
      l.x = a.x;
      l.y = a.y;
    }
  }
}

json editSchematic(const json& args) {
  const std::string path = ea::text(args, {"schematic_path", "file_path", "path"}, "");
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
  std::unique_ptr<KicadPathLock> lock;
  SexpTree root;
  bool loaded = false;
  {
    std::string error;
    if (!loadEditStart(args, path, "kicad_sch", "schematic", lock, root, loaded, error))
      return failure(error);
    if (loaded) readKicadSch(root, components, wires, labels);
  }

  applyEdits(args, components, wires, labels);
  // A schematic another program wrote keeps everything the edit did not
  // touch; the system's own schematics are written whole from the records.
  std::vector<SexpKeptElement> kept;
  std::string text = loaded && !isOwnKicadFile(root)
                         ? writeKicadSchOver(root.source(), root, components, wires, labels, &kept)
                         : writeKicadSch(components, wires, labels);
  json result = writeAndInspectEdit(path, std::move(text), "schematic", "schematic_path", &root, kept);
  if (result.contains("sexp")) result["grid_snapped_50mil"] = true;  // not on a failed write
  return result;
}

}  // namespace

json KiCadSchematicEditor::applySchematicEdits(const json& arguments) {
  return runKicadEditTool("kicad_edit_schematic", arguments, &editSchematic);
}

}  // namespace tesvo
