#!/usr/bin/python3
"""Grades an autoroute answer with KiCad's DRC.

  route_drc_oracle.py <request.json> <report.json> <board.kicad_pcb> <kicad-cli>
  route_drc_oracle.py --many <kicad-cli> <list.json>
  route_drc_oracle.py --strip <board.kicad_pcb>
  route_drc_oracle.py --grade <board.kicad_pcb> <kicad-cli>
  route_drc_oracle.py --copper-items <board.kicad_pcb>

Builds a board with pcbnew from the request (millimetre keys: one footprint
per pad with the pad's size, drill, layer, net and rotation, the router's
rotation being the negated KiCad angle) and from the report (its tracks and
vias), the default net class holding the request's rules and Edge.Cuts 3 mm
outside the routing canvas; runs `kicad-cli pcb drc` on it and prints, as
JSON, the errors on new copper (shorts, crossings, clearance and hole
clearance with a track or via among the items) and the nets reported routed
that KiCad still finds unconnected.

--many grades each [request, report, board] triple of the list (one pcbnew
start for them all) and prints a JSON array of the results. --strip removes a board's tracks, vias and zones in place; --grade prints the
DRC findings of a board: its unconnected item count, its errors with a track
or via among the items, the nets of its unconnected items, the count of its
error-level findings by type, and its open connections as pcbnew's
connectivity counts them ("unconnected_connections"). --copper-items
prints, as a JSON array, the box and layer name of every text and drawing that
a board holds on a copper layer (its own and its footprints', pads, tracks,
vias and zones aside): copper the router must keep away from."""
import json
import subprocess
import sys

import pcbnew

DEFAULT_RULES = {"track_width_mm": 0.25, "clearance_mm": 0.2, "via_size_mm": 0.6, "via_drill_mm": 0.3}
COPPER_TYPES = {"shorting_items", "tracks_crossing", "clearance", "hole_clearance"}


def mm(v):
    return pcbnew.FromMM(float(v))


def point(x, y):
    return pcbnew.VECTOR2I(mm(x), mm(y))


def rules_of(request):
    rules = dict(DEFAULT_RULES)
    for source in (request, request.get("rules", {})):
        for key in DEFAULT_RULES:
            if isinstance(source.get(key), (int, float)):
                rules[key] = float(source[key])
    return rules


def build(request, report, path):
    board = pcbnew.BOARD()
    layers = int(report.get("layers", 2))
    board.SetCopperLayerCount(layers)
    rules = rules_of(request)
    netclass = board.GetDesignSettings().m_NetSettings.GetDefaultNetclass()
    netclass.SetClearance(mm(rules["clearance_mm"]))
    netclass.SetTrackWidth(mm(rules["track_width_mm"]))
    netclass.SetViaDiameter(mm(rules["via_size_mm"]))
    netclass.SetViaDrill(mm(rules["via_drill_mm"]))
    nets = {}

    def net(name):
        if name not in nets:
            info = pcbnew.NETINFO_ITEM(board, name)
            board.Add(info)
            nets[name] = info
        return nets[name]

    count = 0
    for n in request.get("nets", []):
        for p in n.get("pads", []):
            count += 1
            fp = pcbnew.FOOTPRINT(board)
            fp.SetReference("P%d" % count)
            fp.SetPosition(point(p["x_mm"], p["y_mm"]))
            board.Add(fp)
            pad = pcbnew.PAD(fp)
            pad.SetNumber("1")
            pad.SetShape(pcbnew.PAD_SHAPE_RECT)
            pad.SetSize(pcbnew.VECTOR2I(mm(p["width_mm"]), mm(p["height_mm"])))
            layer = p.get("layer", "F.Cu")
            if layer == "*.Cu":
                pad.SetAttribute(pcbnew.PAD_ATTRIB_PTH)
                pad.SetLayerSet(pcbnew.PAD.PTHMask())
                drill = p.get("drill_mm", 0.8)
                pad.SetDrillSize(pcbnew.VECTOR2I(mm(drill), mm(drill)))
            else:
                pad.SetAttribute(pcbnew.PAD_ATTRIB_SMD)
                side = pcbnew.F_Cu if layer == "F.Cu" else pcbnew.B_Cu
                layer_set = pcbnew.LSET()
                layer_set.AddLayer(side)
                pad.SetLayerSet(layer_set)
            fp.Add(pad)
            pad.SetPosition(point(p["x_mm"], p["y_mm"]))
            pad.SetOrientationDegrees(-float(p.get("rotation_deg", 0)))
            pad.SetNet(net(n["name"]))
    canvas = report["canvas"]
    x0, y0 = canvas["origin_x_mm"] - 3, canvas["origin_y_mm"] - 3
    x1, y1 = x0 + canvas["width_mm"] + 6, y0 + canvas["height_mm"] + 6
    corners = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    for k in range(4):
        edge = pcbnew.PCB_SHAPE(board)
        edge.SetShape(pcbnew.SHAPE_T_SEGMENT)
        edge.SetLayer(pcbnew.Edge_Cuts)
        edge.SetStart(point(*corners[k]))
        edge.SetEnd(point(*corners[(k + 1) % 4]))
        board.Add(edge)
    for t in report.get("tracks", []):
        net(t["net"])
    for v in report.get("vias", []):
        net(v["net"])
    # The project file with the net class.
    pcbnew.SaveBoard(path, board)
    for t in report.get("tracks", []):
        track = pcbnew.PCB_TRACK(board)
        track.SetStart(point(t["x1_mm"], t["y1_mm"]))
        track.SetEnd(point(t["x2_mm"], t["y2_mm"]))
        track.SetWidth(mm(t["width_mm"]))
        track.SetLayer(board.GetLayerID(t["layer"]))
        track.SetNet(net(t["net"]))
        board.Add(track)
    for v in report.get("vias", []):
        via = pcbnew.PCB_VIA(board)
        via.SetPosition(point(v["x_mm"], v["y_mm"]))
        via.SetWidth(mm(v["size_mm"]))
        via.SetDrill(mm(v["drill_mm"]))
        via.SetLayerPair(pcbnew.F_Cu, pcbnew.B_Cu)
        via.SetNet(net(v["net"]))
        board.Add(via)
    # The new copper goes through the plain writer: pcbnew.SaveBoard lets the
    # connectivity hand a track touching another net's pad that pad's net,
    # which would hide the short.
    pcbnew.PCB_IO_KICAD_SEXPR().SaveBoard(path, board)


def run_drc(path, cli):
    out = path + ".drc.json"
    subprocess.run([cli, "pcb", "drc", "--format", "json", "--severity-error", "-o", out, path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out, encoding="utf-8") as f:
        return json.load(f)


def findings(drc):
    copper = []
    for v in drc.get("violations", []):
        if v.get("type") not in COPPER_TYPES:
            continue
        texts = [i.get("description", "") for i in v.get("items", [])]
        if any(t.startswith("Track") or t.startswith("Via") for t in texts):
            copper.append(v["type"] + ": " + " / ".join(texts))
    broken = set()
    for u in drc.get("unconnected_items", []):
        for i in u.get("items", []):
            text = i.get("description", "")
            a, b = text.find("["), text.find("]")
            if 0 <= a < b:
                broken.add(text[a + 1:b])
    by_type = {}
    for v in drc.get("violations", []):
        by_type[v.get("type", "")] = by_type.get(v.get("type", ""), 0) + 1
    return {"copper_violations": copper, "unconnected_items": len(drc.get("unconnected_items", [])),
            "unconnected_nets": sorted(broken), "errors_by_type": by_type}


def unconnected_connections(path):
    """The connections the board leaves open, counted by pcbnew's
    connectivity (kicad-cli lists at most 499 of them)."""
    board = pcbnew.LoadBoard(path)
    board.BuildConnectivity()
    return board.GetConnectivity().GetUnconnectedCount(False)


def grade(report, path, cli):
    result = findings(run_drc(path, cli))
    unrouted = set(report.get("unrouted_net_names", []))
    result["unconnected_routed_nets"] = [n for n in result["unconnected_nets"] if n not in unrouted]
    return result


def strip(path):
    board = pcbnew.LoadBoard(path)
    for item in list(board.GetTracks()):
        board.RemoveNative(item)
    for zone in [board.GetArea(i) for i in range(board.GetAreaCount())]:
        board.RemoveNative(zone)
    pcbnew.PCB_IO_KICAD_SEXPR().SaveBoard(path, board)


def copper_items(path):
    board = pcbnew.LoadBoard(path)
    items = list(board.GetDrawings())
    for fp in board.GetFootprints():
        items.extend(fp.GraphicalItems())
        items.extend(f for f in fp.GetFields() if f.IsVisible())
    boxes = []
    for item in items:
        for layer in item.GetLayerSet().CuStack():
            box = item.GetBoundingBox()
            boxes.append({"layer": pcbnew.BOARD.GetStandardLayerName(layer),
                          "x_min": pcbnew.ToMM(box.GetLeft()), "y_min": pcbnew.ToMM(box.GetTop()),
                          "x_max": pcbnew.ToMM(box.GetRight()), "y_max": pcbnew.ToMM(box.GetBottom())})
    return boxes


def main():
    if sys.argv[1] == "--many":
        with open(sys.argv[3], encoding="utf-8") as f:
            triples = json.load(f)
        results = []
        for request_path, report_path, board_path in triples:
            with open(request_path, encoding="utf-8") as f:
                request = json.load(f)
            with open(report_path, encoding="utf-8") as f:
                report = json.load(f)
            build(request, report, board_path)
            results.append(grade(report, board_path, sys.argv[2]))
        print(json.dumps(results))
        return
    if sys.argv[1] == "--strip":
        strip(sys.argv[2])
        return
    if sys.argv[1] == "--copper-items":
        print(json.dumps(copper_items(sys.argv[2])))
        return
    if sys.argv[1] == "--grade":
        result = findings(run_drc(sys.argv[2], sys.argv[3]))
        result["unconnected_connections"] = unconnected_connections(sys.argv[2])
        print(json.dumps(result))
        return
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        report = json.load(f)
    build(request, report, sys.argv[3])
    print(json.dumps(grade(report, sys.argv[3], sys.argv[4])))


main()
