#!/usr/bin/python3
"""Prints pcbnew's box of each board's edges, one JSON line per board given:
{"board", "width", "height"} in mm. The box is pcbnew's own box of every
Edge.Cuts shape of the board and of its footprints, with each shape's line
width taken off again (the boxes of the inspection are those of the
geometry). Several boards in one process: loading pcbnew is the slow part."""
import json
import sys

import pcbnew


def main():
    for path in sys.argv[1:]:
        board = pcbnew.LoadBoard(path)
        shapes = [d for d in board.GetDrawings()]
        for fp in board.GetFootprints():
            shapes += [g for g in fp.GraphicalItems()]
        box = None
        for shape in shapes:
            if shape.GetLayer() != pcbnew.Edge_Cuts or shape.GetClass() != "PCB_SHAPE":
                continue
            b = shape.GetBoundingBox()
            b.Inflate(-(shape.GetWidth() // 2))
            if box is None:
                box = b
            else:
                box.Merge(b)
        width = pcbnew.ToMM(box.GetWidth()) if box else 0.0
        height = pcbnew.ToMM(box.GetHeight()) if box else 0.0
        print(json.dumps({"board": path, "width": width, "height": height}))


if __name__ == "__main__":
    main()
