#!/usr/bin/python3
"""Loads each board named on the command line with pcbnew and prints, per
board, KiCad's view of it as one JSON list: "loaded", the pads (reference,
number, board position in mm), the graphic lines per layer, the track
segment and via counts, and "outline_ok": whether the board outline passes
the check behind DRC's invalid_outline (closed, not self-intersecting). A board that cannot be loaded gives "loaded": false
and the reason."""
import json
import sys

import pcbnew


def mm(v):
    return [pcbnew.ToMM(v.x), pcbnew.ToMM(v.y)]


def view(path):
    try:
        board = pcbnew.LoadBoard(path)
    except Exception as e:  # pcbnew raises on a file it refuses
        return {"loaded": False, "error": str(e)}
    if board is None:
        return {"loaded": False, "error": "no board"}
    pads = []
    for fp in board.GetFootprints():
        for pad in fp.Pads():
            pads.append({"reference": fp.GetReference(), "number": pad.GetNumber(),
                         "pos": mm(pad.GetPosition()), "net": pad.GetNetname()})
    lines = {}
    for item in board.GetDrawings():
        if item.GetClass() == "PCB_SHAPE":
            name = board.GetLayerName(item.GetLayer())
            lines.setdefault(name, []).append(mm(item.GetStart()) + mm(item.GetEnd()))
    segments = sum(1 for t in board.GetTracks() if t.GetClass() == "PCB_TRACK")
    vias = sum(1 for t in board.GetTracks() if t.GetClass() == "PCB_VIA")
    outline_ok = board.GetBoardPolygonOutlines(pcbnew.SHAPE_POLY_SET())
    return {"loaded": True, "pads": pads, "lines": lines, "segments": segments, "vias": vias,
            "outline_ok": bool(outline_ok)}


def main():
    json.dump([view(path) for path in sys.argv[1:]], sys.stdout)


if __name__ == "__main__":
    main()
