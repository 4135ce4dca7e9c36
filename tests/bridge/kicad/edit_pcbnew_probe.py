#!/usr/bin/python3
"""KiCad's own view of a board written by the editing tools, as JSON.

  edit_pcbnew_probe.py dump BOARD [FLIP_REF ...]
      footprints (pads with board positions, nets, kinds, sides and all
      their layers by name), tracks,
      vias and zones; the named footprints are first flipped the way pcbnew's
      flip command does (top to bottom).
  edit_pcbnew_probe.py session SESSION NET...
      the tracks pcbnew's own Specctra session import makes on an empty board
      that holds the named nets.
"""
import json
import sys

import pcbnew


def mm(v):
    return [round(pcbnew.ToMM(v.x), 6), round(pcbnew.ToMM(v.y), 6)]


def track_list(board):
    tracks, vias = [], []
    for t in board.GetTracks():
        if t.GetClass() == "PCB_VIA":
            vias.append({"pos": mm(t.GetPosition()), "net": t.GetNetname()})
        else:
            tracks.append({"start": mm(t.GetStart()), "end": mm(t.GetEnd()),
                           "width": round(pcbnew.ToMM(t.GetWidth()), 6),
                           "layer": pcbnew.BOARD.GetStandardLayerName(t.GetLayer()), "net": t.GetNetname(),
                           "kind": t.GetClass()})
    return tracks, vias


def dump(path, flips):
    board = pcbnew.LoadBoard(path)
    out = {"footprints": [], "zones": []}
    for fp in board.GetFootprints():
        if fp.GetReference() in flips:
            fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_TOP_BOTTOM)
        pads = []
        for pad in fp.Pads():
            pads.append({"number": pad.GetNumber(), "pos": mm(pad.GetPosition()), "net": pad.GetNetname(),
                         "npth": pad.GetAttribute() == pcbnew.PAD_ATTRIB_NPTH,
                         "front": pad.IsOnLayer(pcbnew.F_Cu), "back": pad.IsOnLayer(pcbnew.B_Cu),
                         "drill": round(pcbnew.ToMM(pad.GetDrillSize().x), 6),
                         "layers": sorted(pcbnew.BOARD.GetStandardLayerName(layer)
                                          for layer in pad.GetLayerSet().Seq())})
        out["footprints"].append({"reference": fp.GetReference(), "pos": mm(fp.GetPosition()),
                                  "orientation": fp.GetOrientationDegrees(),
                                  "layer": pcbnew.BOARD.GetStandardLayerName(fp.GetLayer()),
                                  "pads": pads})
    out["tracks"], out["vias"] = track_list(board)
    for zone in board.Zones():
        out["zones"].append({"net": zone.GetNetname(), "front": zone.IsOnLayer(pcbnew.F_Cu),
                             "back": zone.IsOnLayer(pcbnew.B_Cu)})
    box = board.GetBoardEdgesBoundingBox()
    out["edges"] = [pcbnew.ToMM(box.GetWidth()), pcbnew.ToMM(box.GetHeight())]
    json.dump(out, sys.stdout)


def session(path, nets):
    board = pcbnew.BOARD()
    for name in nets:
        board.Add(pcbnew.NETINFO_ITEM(board, name))
    ok = pcbnew.ImportSpecctraSES(board, path)
    tracks, vias = track_list(board)
    json.dump({"ok": bool(ok), "tracks": tracks}, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2], set(sys.argv[3:]))
    else:
        session(sys.argv[2], sys.argv[3:])
