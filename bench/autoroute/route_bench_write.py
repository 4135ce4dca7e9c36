#!/usr/bin/python3
"""Writes an autoroute answer into a board with pcbnew.

  route_bench_write.py <board.kicad_pcb> <report.json>

Adds the report's tracks and vias, each on the net the report names, and
saves the board in place. The route benchmark uses it when the board editor
refuses the route because new copper touches another net's copper: KiCad's
DRC then reports those contacts as shorts instead of the board not being
graded at all."""
import json
import sys

import pcbnew


def mm(v):
    return pcbnew.FromMM(float(v))


def point(x, y):
    return pcbnew.VECTOR2I(mm(x), mm(y))


def main():
    path = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        report = json.load(f)
    board = pcbnew.LoadBoard(path)

    def net(name):
        found = board.FindNet(name)
        if found is None:
            found = pcbnew.NETINFO_ITEM(board, name)
            board.Add(found)
        return found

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
    # The plain writer: pcbnew.SaveBoard would let the connectivity hand a
    # track touching another net's copper that net, hiding the short.
    pcbnew.PCB_IO_KICAD_SEXPR().SaveBoard(path, board)


if __name__ == "__main__":
    main()
