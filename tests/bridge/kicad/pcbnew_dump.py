#!/usr/bin/python3
"""Prints KiCad's own view of a board as JSON: footprints with their pads
(board positions in mm, copper sides, all layers by name), straight track segments, vias and the
net count. Used by the KiCad file tests as the reference reader."""
import json
import sys

import pcbnew


def mm(v):
    return [pcbnew.ToMM(v.x), pcbnew.ToMM(v.y)]


def main():
    board = pcbnew.LoadBoard(sys.argv[1])
    out = {"footprints": [], "segments": [], "vias": [], "arcs": 0,
           "nets": board.GetNetCount()}
    for fp in board.GetFootprints():
        pads = []
        for pad in fp.Pads():
            pads.append({"number": pad.GetNumber(), "pos": mm(pad.GetPosition()),
                         "front": pad.IsOnLayer(pcbnew.F_Cu), "back": pad.IsOnLayer(pcbnew.B_Cu),
                         "orientation": pad.GetOrientationDegrees(),
                         "layers": sorted(pcbnew.BOARD.GetStandardLayerName(layer)
                                          for layer in pad.GetLayerSet().Seq())})
        out["footprints"].append({"reference": fp.GetReference(), "pos": mm(fp.GetPosition()),
                                  "pads": pads})
    for item in board.GetTracks():
        kind = item.GetClass()
        if kind == "PCB_VIA":
            out["vias"].append(mm(item.GetPosition()) + [item.GetNetCode()])
        elif kind == "PCB_ARC":
            out["arcs"] += 1
        else:
            out["segments"].append(mm(item.GetStart()) + mm(item.GetEnd()) + [item.GetNetCode()])
    # Extent of the Edge.Cuts shapes' end points (line widths left out).
    xs, ys = [], []
    for item in board.GetDrawings():
        if item.GetLayer() == pcbnew.Edge_Cuts and hasattr(item, "GetStart"):
            for p in (item.GetStart(), item.GetEnd()):
                xs.append(pcbnew.ToMM(p.x))
                ys.append(pcbnew.ToMM(p.y))
    out["outline"] = [min(xs), min(ys), max(xs), max(ys)] if xs else []
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
