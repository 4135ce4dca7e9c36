#!/usr/bin/python3
"""KiCad's own view of boards and library footprints, as JSON on stdout, for
the inspection and library search tests.

  pcbnew_inspect.py boards <file.kicad_pcb>...
      one object per board: counts of footprints, tracks (straight and arc),
      vias and zones; each board zone's copper layers and outline box; the nets by code; every pad's board position, net and
      orientation (degrees, board frame).
  pcbnew_inspect.py footprints <folder.pretty/name.kicad_mod>...
      one object per footprint file: description and pads (number,
      position, size)."""
import json
import os
import sys

import pcbnew


def mm(v):
    return [pcbnew.ToMM(v.x), pcbnew.ToMM(v.y)]


def board(path):
    b = pcbnew.LoadBoard(path)
    out = {"footprints": 0, "tracks": 0, "vias": 0, "zones": b.GetAreaCount(), "nets": {}, "pads": []}
    for fp in b.GetFootprints():
        out["footprints"] += 1
        for p in fp.Pads():
            out["pads"].append([fp.GetReference(), p.GetNumber()] + mm(p.GetPosition()) +
                               [p.GetNetname(), p.GetOrientationDegrees()])
    for t in b.GetTracks():
        kind = t.GetClass()
        if kind == "PCB_VIA":
            out["vias"] += 1
        elif kind in ("PCB_TRACK", "PCB_ARC"):
            out["tracks"] += 1
    out["zone_list"] = []
    for z in b.Zones():
        box = z.Outline().BBox()
        out["zone_list"].append({"layers": [pcbnew.BOARD.GetStandardLayerName(layer) for layer in z.GetLayerSet().Seq()],
                                 "box": [pcbnew.ToMM(box.GetLeft()), pcbnew.ToMM(box.GetTop()),
                                         pcbnew.ToMM(box.GetRight()), pcbnew.ToMM(box.GetBottom())]})
    for code, net in b.GetNetsByNetcode().items():
        if code > 0:
            out["nets"][str(code)] = net.GetNetname()
    return out


def footprint(path):
    folder, file_name = os.path.split(path)
    fp = pcbnew.FootprintLoad(folder, os.path.splitext(file_name)[0])
    pads = []
    for p in fp.Pads():
        size = p.GetSize(pcbnew.F_Cu)
        pads.append({"number": p.GetNumber(), "x": pcbnew.ToMM(p.GetPosition().x),
                     "y": pcbnew.ToMM(p.GetPosition().y), "size_x": pcbnew.ToMM(size.x),
                     "size_y": pcbnew.ToMM(size.y)})
    return {"description": fp.GetLibDescription(), "pads": pads}


def main():
    if sys.argv[1] == "boards":
        json.dump([board(p) for p in sys.argv[2:]], sys.stdout)
    else:
        json.dump([footprint(p) for p in sys.argv[2:]], sys.stdout)


if __name__ == "__main__":
    main()
