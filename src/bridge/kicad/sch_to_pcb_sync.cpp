#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "kicad/board_net_codes.h"
#include "platform/fs.h"
#include "kicad/edit_args.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "kicad/netlist.h"
#include "bridge/kicad/project_inspection.h"

namespace tesvo {

namespace ea = edit_args;

namespace {

constexpr const char* kRequiresMessage =
    "kicad_sync_sch_to_pcb requires 'schematic_path', 'schematic_sexp', or 'components'";

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

// Builds the schematic from the symbol lists with the schematic edit tool.
// The edit works on text only: a schematic named by its own path keys is read
// as the starting point, and nothing is written.
std::string schematicFromSymbols(const json& args) {
  json editArgs = args;
  const std::string basePath = ea::text(args, {"schematic_path", "file_path", "path"}, "");
  for (const char* key : {"schematic_path", "file_path", "path", "sexp"}) editArgs.erase(key);
  if (!basePath.empty()) {
    std::string base;
    std::string error;
    if (readKicadTextFile(basePath, base, error)) editArgs["sexp"] = base;
  }
  json edited = KiCadSchematicEditor::applySchematicEdits(editArgs);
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
  std::map<std::string, std::string> candidate;  // schematic name -> board name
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

json syncImpl(const json& args) {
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
      schText = schematicFromSymbols(args);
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

  const std::map<std::string, std::string> keptNames = boardNamesOfUnnamedNets(inspection, board.footprints);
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
  // board without an outline of its own gets them from (10, 10) on.
  BoardBox outlineBox;
  const bool hasOutline = loaded && kicadPcbOutlineBox(root, outlineBox);
  int placeIndex = 0;
  auto nextPlace = [&](double& x, double& y) {
    if (!hasOutline) {
      x = 10.0 + 10.0 * (placeIndex % 5);
      y = 10.0 + 10.0 * (placeIndex / 5);
      ++placeIndex;
      return;
    }
    const int perRow = std::max(1, static_cast<int>((outlineBox.maxX - outlineBox.minX - 5.0) / 10.0));
    const int rows = std::max(1, static_cast<int>((outlineBox.maxY - outlineBox.minY - 5.0) / 10.0));
    for (;; ++placeIndex) {
      x = outlineBox.minX + 5.0 + 10.0 * (placeIndex % perRow);
      y = outlineBox.minY + 5.0 + 10.0 * ((placeIndex / perRow) % rows);
      bool taken = false;
      for (const KiCadFootprint& fp : board.footprints)
        taken = taken || (std::abs(fp.x - x) < 5.0 && std::abs(fp.y - y) < 5.0);
      // Every place taken: the rows start again, over the board's parts.
      if (!taken || placeIndex >= perRow * rows) break;
    }
    ++placeIndex;
  };

  const std::vector<KiCadFootprint> loadedFootprints = board.footprints;
  json toAdd = json::array(), toRemove = json::array(), mismatches = json::array(), unannotated = json::array(),
       missing = json::array(), deltas = json::array(), orphans = json::array();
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
          mismatches.push_back(json{{"reference", reference},
                                    {"schematic_footprint", footprint},
                                    {"pcb_footprint", existing.footprint}});
        work = existing;
        work.value = value;
        // Without a schematic footprint the board keeps its library name.
        if (!footprint.empty()) work.footprint = footprint;
        if (!lcsc.empty()) work.lcsc = lcsc;
      } else {
        if (!unannotatedRef && !footprint.empty()) toAdd.push_back(componentEntry(reference, value, footprint));
        work.reference = reference;
        work.value = value;
        work.footprint = effective;
        work.lcsc = lcsc;
        nextPlace(work.x, work.y);
        work.rotation = 0;
        work.layer = "F.Cu";
        work.pads = builtinFootprintPads(effective, "F.Cu");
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
          bool hasPad = false;
          for (const KiCadPad& pad : work.pads) hasPad = hasPad || pad.number == number;
          if (!hasPad) {
            KiCadPad pad;
            pad.number = number;
            pad.x = static_cast<double>(work.pads.size()) * 1.27;
            pad.y = 0;
            pad.layers = work.layer;
            work.pads.push_back(std::move(pad));
          }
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

  for (const KiCadFootprint& fp : loadedFootprints)
    if (!fp.reference.empty() && referenceSet.count(fp.reference) == 0)
      toRemove.push_back(componentEntry(fp.reference, fp.value, fp.footprint));
  for (const KiCadTrack& t : board.tracks)
    if (!t.netName.empty() && netNameSet.count(t.netName) == 0)
      orphans.push_back(
          json{{"layer", t.layer}, {"net", t.netName}, {"x1", t.x1}, {"y1", t.y1}, {"x2", t.x2}, {"y2", t.y2}});

  if (!nets.error().empty()) return failure(nets.error());

  if (dryRun) {
    const bool ready = unannotated.empty() && missing.empty();
    return json{{"ok", true},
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
  }

  // A board another program wrote keeps everything the sync did not touch.
  std::vector<SexpKeptElement> kept;
  std::string text =
      loaded && !isOwnKicadFile(root)
          ? writeKicadPcbOver(root.source(), root, board.netNames, board.edgeLines, board.footprints, board.tracks,
                              board.vias, board.zones, &kept)
          : writeKicadPcb(board.netNames, board.boardWidth, board.boardHeight, board.edgeLines, board.footprints,
                          board.tracks, board.vias, board.zones);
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
  return answer;
}

}  // namespace

json KiCadSchematicEditor::syncSchematicToPcb(const json& arguments) {
  try {
    if (!arguments.is_object()) return failure(kRequiresMessage);
    if (std::string error; !edit_args::validateEditNumbers(arguments, error)) return failure(error);
    return syncImpl(arguments);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return failure(std::string("kicad_sync_sch_to_pcb failed: ") + e.what());
  } catch (...) {
    return failure("kicad_sync_sch_to_pcb failed");
  }
}

}  // namespace tesvo
