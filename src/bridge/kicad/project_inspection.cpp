#include "bridge/kicad/project_inspection.h"
#include "platform/fs.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <system_error>

#include "kicad/kicad_file.h"
#include "kicad/netlist.h"
#include "kicad/schematic_connectivity.h"
#include "common/call_control.h"
#include "common/json_util.h"

namespace tesvo {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json failure(std::string message) {
  json out = json::object();
  out["ok"] = false;
  out["error"] = std::move(message);
  return out;
}

// Anything at all at the path, a dangling link included.
bool existsAt(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

void addIfExists(std::vector<fs::path>& out, fs::path candidate) {
  if (existsAt(candidate)) out.push_back(std::move(candidate));
}

// The one .kicad_pro file of a folder (empty when it has none); several is
// an error that lists them.
bool folderProject(const fs::path& folder, fs::path& project, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> projects;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".kicad_pro") projects.push_back(it->path());
  if (ec) {
    error = "KiCad project directory cannot be read: " + platform::utf8FromPath(folder) + ": " + ec.message();
    return false;
  }
  if (projects.size() == 1) project = projects.front();
  if (projects.size() <= 1) return true;
  std::sort(projects.begin(), projects.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  error = "KiCad project folder " + platform::utf8FromPath(folder) + " holds " + std::to_string(projects.size()) +
          " projects (";
  for (std::size_t i = 0; i < projects.size(); ++i)
    error += (i == 0 ? "" : ", ") + platform::utf8FromPath(projects[i].filename());
  error += "); name one of them as the path";
  return false;
}

// The files to load for a path argument, in load order. error is set when a
// project directory cannot be listed.
std::vector<fs::path> locateCandidates(const fs::path& path, std::string& error) {
  std::vector<fs::path> out;
  const fs::path ext = path.extension();
  if (ext == ".kicad_pro") {
    fs::path sch = path;
    sch.replace_extension(".kicad_sch");
    addIfExists(out, sch);
    fs::path pcb = path;
    pcb.replace_extension(".kicad_pcb");
    addIfExists(out, pcb);
    return out;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    // A folder with a project file means that project: its root sheet and
    // board. Several projects are not mixed: the caller names one.
    fs::path project;
    if (!folderProject(path, project, error)) return out;
    if (!project.empty()) return locateCandidates(project, error);
    fs::directory_iterator it(path, ec);
    if (ec) {
      error = "KiCad project directory cannot be read: " + platform::utf8FromPath(path) + ": " + ec.message();
      return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      const fs::path entryExt = entry.extension();
      if (entryExt == ".kicad_sch" || entryExt == ".kicad_pcb") out.push_back(entry);
    }
    if (ec) {
      error = "KiCad project directory cannot be read: " + platform::utf8FromPath(path) + ": " + ec.message();
      out.clear();
      return out;
    }
    // Name order, so the answer does not depend on the file system's order.
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
  }
  out.push_back(path);
  if (ext == ".kicad_sch") {
    fs::path pcb = path;
    pcb.replace_extension(".kicad_pcb");
    addIfExists(out, pcb);
  }
  return out;
}

json pointArray(double x1, double y1, double x2, double y2) {
  json o = json::object();
  o["x1"] = x1;
  o["y1"] = y1;
  o["x2"] = x2;
  o["y2"] = y2;
  return o;
}

json componentJson(const SchComponent& c) {
  json pins = json::array();
  for (const SchPin& p : c.pins) {
    json pin = json::object();
    pin["number"] = p.number;
    pin["name"] = p.name;
    pin["type"] = p.type;
    pin["x"] = p.x;
    pin["y"] = p.y;
    pin["net"] = p.net;
    pins.push_back(std::move(pin));
  }
  json o = json::object();
  o["reference"] = c.reference;
  o["value"] = c.value;
  o["lib_id"] = c.lib_id;
  o["footprint"] = c.footprint;
  o["lcsc"] = c.lcsc;
  o["x"] = c.x;
  o["y"] = c.y;
  o["rotation"] = c.rotation;
  o["pins"] = std::move(pins);
  return o;
}

json footprintJson(const KiCadFootprint& f) {
  json pads = json::array();
  for (const KiCadPad& p : f.pads) {
    auto [ax, ay] = padBoardPosition(f, p);
    json pad = json::object();
    pad["number"] = p.number;
    pad["type"] = p.type;
    pad["shape"] = p.shape;
    pad["x"] = ax;
    pad["y"] = ay;
    pad["rel_x"] = p.x;
    pad["rel_y"] = p.y;
    pad["size_x"] = p.size_x;
    pad["size_y"] = p.size_y;
    // In the board frame, as pcbnew orients the pad.
    pad["rotation"] = p.angle.value_or(f.rotation);
    pad["drill"] = p.drill;
    pad["layer"] = p.layers;
    pad["net_code"] = p.net;
    pad["net"] = p.netName;
    pads.push_back(std::move(pad));
  }
  json o = json::object();
  o["reference"] = f.reference;
  o["value"] = f.value;
  o["footprint"] = f.footprint;
  o["lcsc"] = f.lcsc;
  o["x"] = f.x;
  o["y"] = f.y;
  o["rotation"] = f.rotation;
  o["layer"] = f.layer;
  o["pads"] = std::move(pads);
  return o;
}

// The path argument: the last present of path, pcb_path, schematic_path,
// file_path, project_path wins. Presence decides, not content.
bool resolvePathArgument(const json& arguments, std::string& path, bool& given, std::string& error) {
  static constexpr const char* kKeys[] = {"path", "pcb_path", "schematic_path", "file_path", "project_path"};
  given = false;
  for (const char* key : kKeys) {
    auto it = arguments.find(key);
    if (it == arguments.end()) continue;
    if (!it->is_string()) {
      error = std::string("kicad_inspect_project argument '") + key + "' must be a string";
      return false;
    }
    path = it->get<std::string>();
    given = true;
  }
  return true;
}

// The schematic records of the sheet instances read so far: every instance
// adds its components, wires and labels; the units of one multi-unit part
// are one component, as in KiCad's netlist.
void appendSchematicRecords(KiCadDocument& doc) {
  // Per reference: the component standing for the part, and its units seen.
  // A unit seen twice is a duplicate reference, listed as it stands.
  std::map<std::string, std::pair<std::size_t, std::set<int>>> byReference;
  CancellationPoll poll;
  // Room for every instance's records at once: a sheet opened many times
  // makes these long, and a growing vector holds up to twice its records.
  std::size_t componentCount = doc.components.size();
  std::size_t wireCount = doc.wires.size();
  std::size_t labelCount = doc.labels.size();
  for (std::size_t i = 0; i < doc.schematic.instances.size(); ++i) {
    componentCount += doc.schematic.instances[i].components.size();
    wireCount += doc.schematic.instances[i].wires.size();
    labelCount += doc.schematic.labels[i].size();
  }
  doc.components.reserve(componentCount);
  doc.wires.reserve(wireCount);
  doc.labels.reserve(labelCount);
  for (std::size_t i = 0; i < doc.schematic.instances.size(); ++i) {
    const SchSheetInstance& inst = doc.schematic.instances[i];
    if (inst.depth == 0) byReference.clear();  // the root sheet of another project
    for (const SchComponent& c : inst.components) {
      poll.step();
      const bool partOfMany = !c.reference.empty() && c.reference.front() != '#' && c.reference.back() != '?';
      if (partOfMany) {
        auto [it, inserted] = byReference.try_emplace(c.reference, doc.components.size(), std::set<int>{});
        if (!inserted && it->second.second.insert(c.unit).second) {
          // A pin every unit carries (a shared power pin) is listed once.
          SchComponent& first = doc.components[it->second.first];
          const std::size_t own = first.pins.size();
          for (const SchPin& pin : c.pins) {
            const auto same = [&](const SchPin& p) { return p.number == pin.number; };
            if (std::none_of(first.pins.begin(), first.pins.begin() + static_cast<std::ptrdiff_t>(own), same))
              first.pins.push_back(pin);
          }
          continue;
        }
        if (inserted) it->second.second.insert(c.unit);
      }
      doc.components.push_back(c);
    }
    doc.wires.insert(doc.wires.end(), inst.wires.begin(), inst.wires.end());
    const std::vector<SchLabel>& labels = doc.schematic.labels[i];
    doc.labels.insert(doc.labels.end(), labels.begin(), labels.end());
  }
}

// Loads one KiCad text into the document: a schematic with the sheets it
// opens (looked up beside file, when given), or a board.
bool loadTreeIntoDocument(const SexpNode& root, const fs::path& file, KiCadDocument& doc, std::string& error) {
  const std::string_view head = sexpHead(root);
  if (head == "kicad_sch") return loadSchematicProject(root, file, doc.schematic, error);
  if (head == "kicad_pcb") {
    // One exact block for the straight and arc tracks of a large board.
    std::size_t tracks = 0;
    for (const SexpNode& el : root.children()) {
      const std::string_view h = sexpHead(el);
      if (h == "segment" || h == "arc") ++tracks;
    }
    doc.tracks.reserve(doc.tracks.size() + tracks);
    readKicadPcb(root, doc.netNames, doc.netCodes, doc.edgeLines, doc.boardWidth, doc.boardHeight, doc.footprints,
                 doc.tracks, doc.vias, doc.zones, doc.mountingHoles);
    // Arc tracks are tracks: counted, and carrying their nets' copper.
    readKicadPcbArcTracks(root, doc.netNames, doc.tracks);
    return true;
  }
  error = "Unrecognized KiCad root node '" + std::string(head) + "'";
  return false;
}

bool loadIntoDocument(std::string text, const fs::path& file, KiCadDocument& doc, std::string& error) {
  SexpTree root;
  if (!parseSexp(std::move(text), root, error)) return false;
  return loadTreeIntoDocument(root, file, doc, error);
}

// The schematics of a folder that another schematic of the folder opens as
// a sheet: they are read through that sheet, not as projects of their own.
std::set<fs::path> sheetsOpenedByOthers(const std::vector<fs::path>& candidates) {
  std::set<fs::path> opened;
  for (const fs::path& c : candidates) {
    if (c.extension() != ".kicad_sch") continue;
    std::string text;
    std::string error;
    if (!readKicadTextFile(c, text, error)) continue;
    for (const std::string& name : sheetFileNamesIn(text)) {
      const fs::path sheet = (c.parent_path() / fs::u8path(name)).lexically_normal();
      if (sheet != c.lexically_normal()) opened.insert(sheet);
    }
  }
  return opened;
}

}  // namespace

KiCadDocumentTargets KiCadDocument::targets() {
  return KiCadDocumentTargets{components,  wires,      labels, netNames, netCodes, edgeLines,    boardWidth,
                              boardHeight, footprints, tracks, vias,     zones,    mountingHoles};
}

json inspectionFromDocument(const KiCadDocument& doc, std::string_view path) {
  // The answer of a large project takes a while to build: it ends soon after
  // its call does.
  CancellationPoll poll;
  // The nets first: the connectivity graph is gone before the components'
  // answer is built, so the two never take memory at once.
  json nets = doc.schematic.instances.empty() ? buildNetlist(doc.components, doc.wires, doc.labels)
                                              : buildProjectNetlist(doc.schematic.instances, doc.schematic.busAliases);
  json components = json::array();
  for (const SchComponent& c : doc.components) {
    poll.step();
    components.push_back(componentJson(c));
  }
  json wires = json::array();
  for (const SchWire& w : doc.wires) {
    poll.step();
    wires.push_back(pointArray(w.x1, w.y1, w.x2, w.y2));
  }
  json labels = json::array();
  for (const SchLabel& l : doc.labels) {
    poll.step();
    json o = json::object();
    o["name"] = l.name;
    o["x"] = l.x;
    o["y"] = l.y;
    o["angle"] = l.angle;
    o["is_power"] = l.isPower;
    labels.push_back(std::move(o));
  }

  // Each pin carries the net the netlist gives it.
  if (!nets.empty()) {
    std::map<std::pair<std::string, std::string>, std::string> netOfPin;
    for (const json& net : nets) {
      const json* nodes = findMember(net, "nodes");
      if (nodes == nullptr || !nodes->is_array()) continue;
      const std::string name = stringOr(net, "name", "");
      poll.step();
      for (const json& node : *nodes)
        netOfPin.emplace(std::make_pair(stringOr(node, "ref", ""), stringOr(node, "pin", "")), name);
    }
    for (json& component : components) {
      poll.step();
      const std::string reference = stringOr(component, "reference", "");
      for (json& pin : component["pins"]) {
        if (!stringOr(pin, "net", "").empty()) continue;
        if (auto it = netOfPin.find({reference, stringOr(pin, "number", "")}); it != netOfPin.end())
          pin["net"] = it->second;
      }
    }
  }
  if (nets.empty()) {
    for (const auto& [code, name] : doc.netNames) {
      if (code <= 0 || name.empty()) continue;
      json o = json::object();
      o["code"] = code;
      o["name"] = name;
      nets.push_back(std::move(o));
    }
  }

  json lines = json::array();
  for (const BoardEdgeLine& e : doc.edgeLines) lines.push_back(pointArray(e.x1, e.y1, e.x2, e.y2));
  json outline = json::object();
  outline["width_mm"] = doc.boardWidth;
  outline["height_mm"] = doc.boardHeight;
  outline["segments"] = doc.edgeLines.size();
  outline["lines"] = std::move(lines);

  json footprints = json::array();
  for (const KiCadFootprint& f : doc.footprints) {
    poll.step();
    footprints.push_back(footprintJson(f));
  }
  json tracks = json::array();
  for (const KiCadTrack& t : doc.tracks) {
    poll.step();
    json o = pointArray(t.x1, t.y1, t.x2, t.y2);
    o["width"] = t.width;
    o["layer"] = t.layer;
    o["net_code"] = t.net;
    o["net"] = t.netName;
    if (t.arc) {
      o["mid_x"] = t.midX;
      o["mid_y"] = t.midY;
    }
    tracks.push_back(std::move(o));
  }
  json vias = json::array();
  for (const KiCadVia& v : doc.vias) {
    poll.step();
    json o = json::object();
    o["x"] = v.x;
    o["y"] = v.y;
    o["size"] = v.size;
    o["drill"] = v.drill;
    o["net_code"] = v.net;
    o["net"] = v.netName;
    vias.push_back(std::move(o));
  }
  json zones = json::array();
  for (const KiCadZone& z : doc.zones) {
    poll.step();
    json points = json::array();
    for (const auto& [x, y] : z.points) {
      json p = json::object();
      p["x"] = x;
      p["y"] = y;
      points.push_back(std::move(p));
    }
    json o = json::object();
    o["net"] = z.netName;
    o["net_code"] = z.net;
    o["layer"] = z.layer;
    o["layers"] = z.layers.empty() ? std::vector<std::string>{z.layer} : z.layers;
    o["points"] = std::move(points);
    zones.push_back(std::move(o));
  }
  json holes = json::array();
  for (const KiCadMountingHole& h : doc.mountingHoles) {
    json o = json::object();
    o["x"] = h.x;
    o["y"] = h.y;
    o["drill"] = h.drill;
    o["pad"] = h.padSize;
    holes.push_back(std::move(o));
  }
  poll.step();
  json unrouted = json::array();
  for (std::string& name : findUnroutedNets(doc.footprints, doc.tracks, doc.zones)) unrouted.push_back(std::move(name));

  json out = json::object();
  out["ok"] = true;
  out["path"] = std::string(path);
  out["components_count"] = components.size();
  out["wires_count"] = wires.size();
  out["labels_count"] = labels.size();
  out["nets_count"] = nets.size();
  out["footprints_count"] = footprints.size();
  out["tracks_count"] = tracks.size();
  out["vias_count"] = vias.size();
  out["zones_count"] = zones.size();
  out["mounting_holes_count"] = holes.size();
  out["unrouted_nets_count"] = unrouted.size();
  out["components"] = std::move(components);
  out["wires"] = std::move(wires);
  out["labels"] = std::move(labels);
  out["nets"] = std::move(nets);
  out["board_outline"] = std::move(outline);
  out["footprints"] = std::move(footprints);
  out["tracks"] = std::move(tracks);
  out["vias"] = std::move(vias);
  out["zones"] = std::move(zones);
  out["mounting_holes"] = std::move(holes);
  out["unrouted_nets"] = std::move(unrouted);
  return out;
}

json inspectProject(const json& arguments) {
  try {
    if (!arguments.is_object()) return failure("kicad_inspect_project arguments must be a JSON object");
    std::string path;
    bool pathGiven = false;
    std::string error;
    if (!resolvePathArgument(arguments, path, pathGiven, error)) return failure(error);
    std::string sexp;
    if (auto it = arguments.find("sexp"); it != arguments.end()) {
      if (!it->is_string()) return failure("kicad_inspect_project argument 'sexp' must be a string");
      sexp = it->get<std::string>();
    }

    KiCadDocument doc;
    if (!sexp.empty()) {
      if (!loadIntoDocument(std::move(sexp), fs::path(), doc, error)) return failure(error);
      appendSchematicRecords(doc);
      return inspectionFromDocument(doc, path);
    }
    if (path.empty()) return failure(kInspectRequiresMessage);

    const fs::path fsPath = platform::pathFromUtf8(path);
    std::vector<fs::path> candidates = locateCandidates(fsPath, error);
    if (!error.empty()) return failure(error);
    if (candidates.empty() || !existsAt(candidates.front())) return failure("KiCad file not found: " + path);

    // The file the caller named must be readable; a candidate found beside it
    // or in a project folder that is no readable regular file is passed over.
    // One over the size cap, or one the read rule refuses (a link out of the
    // allowed root), fails the call either way: the answer never stands for
    // a project without saying a file of it was left out.
    std::error_code ec;
    const bool namedFile = fsPath.extension() != ".kicad_pro" && !fs::is_directory(fsPath, ec);
    std::set<fs::path> sheets;
    // A folder without a project file: its schematics that others open are sheets.
    if (fs::is_directory(fsPath, ec) && fsPath.extension() != ".kicad_pro" &&
        std::count_if(candidates.begin(), candidates.end(),
                      [](const fs::path& c) { return c.extension() == ".kicad_sch"; }) > 1)
      sheets = sheetsOpenedByOthers(candidates);
    for (const fs::path& candidate : candidates) {
      if (sheets.count(candidate.lexically_normal()) != 0) continue;
      std::string text;
      if (!readKicadTextFile(candidate, text, error)) {
        if (error.rfind("KiCad file cannot be opened: ", 0) != 0) return failure(error);
        if (namedFile && &candidate == &candidates.front()) return failure(error);
        continue;
      }
      if (!loadIntoDocument(std::move(text), candidate, doc, error)) return failure(error);
    }
    appendSchematicRecords(doc);
    return inspectionFromDocument(doc, path);
  } catch (const CallCancelled&) {
    throw;  // answered by the dispatcher
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    // Any other failure of the reader: answer, do not end.
    return failure(std::string("kicad_inspect_project failed: ") + e.what());
  }
}

json inspectKicadText(std::string_view text) {
  try {
    if (text.empty()) return failure(kInspectRequiresMessage);
    KiCadDocument doc;
    std::string error;
    if (!loadIntoDocument(std::string(text), fs::path(), doc, error)) return failure(error);
    appendSchematicRecords(doc);
    return inspectionFromDocument(doc, "");
  } catch (const CallCancelled&) {
    throw;  // answered by the dispatcher
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return failure(std::string("kicad_inspect_project failed: ") + e.what());
  }
}

json inspectKicadTree(const SexpNode& root) {
  KicadTreeInspection inspection;
  inspection.read(root);
  return inspection.answer();
}

void KicadTreeInspection::read(const SexpNode& root) {
  try {
    std::string error;
    if (!loadTreeIntoDocument(root, fs::path(), document_, error)) {
      failure_ = failure(error);
      return;
    }
    appendSchematicRecords(document_);
  } catch (const CallCancelled&) {
    throw;  // answered by the dispatcher
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    failure_ = failure(std::string("kicad_inspect_project failed: ") + e.what());
  }
}

json KicadTreeInspection::answer() const {
  if (!failure_.is_null()) return failure_;
  try {
    return inspectionFromDocument(document_, "");
  } catch (const CallCancelled&) {
    throw;  // answered by the dispatcher
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return failure(std::string("kicad_inspect_project failed: ") + e.what());
  }
}

}  // namespace tesvo
