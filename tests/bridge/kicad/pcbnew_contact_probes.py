#!/usr/bin/python3
"""Small vias placed on and around the oval, round-rectangle and custom pads
and the arc tracks of a board, each with pcbnew's own answer to whether it
touches copper of a net, as JSON on stdout, for the board edit tests.

  pcbnew_contact_probes.py BOARD PER_KIND

At most PER_KIND pads of each shape (round rectangles with corners of
0.3 mm or more) and arcs give probes: the corners of
the pad's box (inside the box, outside an oval's or a rounded corner's
copper), points just off a large rounded corner, a point near the middle of a side, the first corners of a custom
pad's outline, an arc's middle and its centre. A probe is a via of diameter
SIZE mm; "touches" is true when it meets a pad, track, arc or via that has a
net (a via meets every copper layer). Probes whose answer would change within
5 um of the via's edge are left out: the edge itself is not under test."""
import json
import math
import sys

import pcbnew

SIZE = 0.2


def nm(mm):
    return int(round(mm * 1e6))


def copper_items(board):
    items = []
    copper = [layer for layer in board.GetEnabledLayers().Seq() if pcbnew.IsCopperLayer(layer)]
    for fp in board.GetFootprints():
        for pad in fp.Pads():
            if pad.GetNetCode() <= 0 or pad.GetAttribute() == pcbnew.PAD_ATTRIB_NPTH:
                continue
            for layer in copper:
                if pad.IsOnLayer(layer):
                    items.append((pad.GetBoundingBox(), pad.GetEffectiveShape(layer)))
    for t in board.GetTracks():
        if t.GetNetCode() <= 0:
            continue
        layer = pcbnew.F_Cu if t.GetClass() == "PCB_VIA" else t.GetLayer()
        items.append((t.GetBoundingBox(), t.GetEffectiveShape(layer)))
    return items


def touches(items, x, y, radius_nm):
    circle = pcbnew.SHAPE_CIRCLE(pcbnew.VECTOR2I(nm(x), nm(y)), radius_nm)
    reach = radius_nm + 1000
    for box, shape in items:
        if (nm(x) + reach < box.GetLeft() or nm(x) - reach > box.GetRight() or
                nm(y) + reach < box.GetTop() or nm(y) - reach > box.GetBottom()):
            continue
        if shape.Collide(circle, 0):
            return True
    return False


def pad_points(pad):
    """Probe points of a pad in board mm."""
    cx, cy = pcbnew.ToMM(pad.GetPosition().x), pcbnew.ToMM(pad.GetPosition().y)
    size = pad.GetSize(pcbnew.F_Cu)
    w, h = pcbnew.ToMM(size.x), pcbnew.ToMM(size.y)
    a = math.radians(pad.GetOrientationDegrees())
    inset = 0.05

    def board(dx, dy):
        # KiCad's turn: counter-clockwise on the screen, y down.
        return [cx + dx * math.cos(a) + dy * math.sin(a), cy - dx * math.sin(a) + dy * math.cos(a)]

    points = [board(sx * (w / 2 - inset), sy * (h / 2 - inset)) for sx in (-1, 1) for sy in (-1, 1)]
    points.append(board(w / 2 - inset, 0))
    if pad.GetShape(pcbnew.F_Cu) == pcbnew.PAD_SHAPE_ROUNDRECT:
        # Just off a rounded corner, along its diagonal, when that is still
        # inside the pad's box.
        r = pcbnew.ToMM(pad.GetRoundRectCornerRadius(pcbnew.F_Cu))
        out = (r + SIZE / 2 + 0.02) / math.sqrt(2)
        if out < r:
            points += [board(sx * (w / 2 - r + out), sy * (h / 2 - r + out)) for sx in (-1, 1) for sy in (-1, 1)]
    if pad.GetShape(pcbnew.F_Cu) == pcbnew.PAD_SHAPE_CUSTOM:
        layer = pcbnew.F_Cu if pad.IsOnLayer(pcbnew.F_Cu) else pcbnew.B_Cu
        poly = pad.GetEffectivePolygon(layer)
        if poly.OutlineCount() > 0:
            outline = poly.COutline(0)
            for i in range(0, outline.PointCount(), max(1, outline.PointCount() // 6)):
                p = outline.CPoint(i)
                points.append([pcbnew.ToMM(p.x), pcbnew.ToMM(p.y)])
        box = pad.GetBoundingBox()
        for x in (box.GetLeft(), box.GetRight()):
            for y in (box.GetTop(), box.GetBottom()):
                points.append([pcbnew.ToMM(x) + (inset if x == box.GetLeft() else -inset),
                               pcbnew.ToMM(y) + (inset if y == box.GetTop() else -inset)])
    return points


def main():
    board = pcbnew.LoadBoard(sys.argv[1])
    per_kind = int(sys.argv[2])
    items = copper_items(board)
    radius = nm(SIZE / 2)
    shapes = {pcbnew.PAD_SHAPE_OVAL: "oval", pcbnew.PAD_SHAPE_ROUNDRECT: "roundrect",
              pcbnew.PAD_SHAPE_CUSTOM: "custom"}
    taken = {}
    probes = []

    def add(kind, target, x, y):
        big = touches(items, x, y, radius + 5000)
        small = touches(items, x, y, radius - 5000)
        if big == small:
            probes.append({"kind": kind, "target": target, "x": round(x, 6), "y": round(y, 6), "size": SIZE,
                           "touches": big})

    for fp in board.GetFootprints():
        for pad in fp.Pads():
            kind = shapes.get(pad.GetShape(pcbnew.F_Cu))
            if kind is None or pad.GetNetCode() <= 0 or taken.get(kind, 0) >= per_kind:
                continue
            # Round rectangles with corners large enough to probe off them.
            if kind == "roundrect" and pcbnew.ToMM(pad.GetRoundRectCornerRadius(pcbnew.F_Cu)) < 0.3:
                continue
            taken[kind] = taken.get(kind, 0) + 1
            for x, y in pad_points(pad):
                add(kind, fp.GetReference() + "." + pad.GetNumber(), x, y)
    for t in board.GetTracks():
        if t.GetClass() != "PCB_ARC" or t.GetNetCode() <= 0 or taken.get("arc", 0) >= per_kind:
            continue
        taken["arc"] = taken.get("arc", 0) + 1
        mid, centre = t.GetMid(), t.GetCenter()
        add("arc", "arc", pcbnew.ToMM(mid.x), pcbnew.ToMM(mid.y))
        add("arc", "arc", pcbnew.ToMM(centre.x), pcbnew.ToMM(centre.y))
    json.dump(probes, sys.stdout)


if __name__ == "__main__":
    main()
