#!/usr/bin/python3
"""Compares two boards as pcbnew sees them, item by item (by uuid).

  lossless_pcbnew_probe.py BEFORE AFTER MOVED_REF
      {"missing": [...], "changed": [...], "added": N, "board": [before, after],
       "moved": [[pad number, relative x, relative y, relative angle] ...] per board}
  Every item of BEFORE but the footprint MOVED_REF must be in AFTER, unchanged.
  lossless_pcbnew_probe.py flip BEFORE AFTER REF...
      {"REF": [pcbnew's flip of REF in BEFORE, REF as AFTER holds it], ...}:
      pads, graphics and texts with their board places, angles and layers.
"""
import json
import sys

import pcbnew


def mm(v):
    return [round(pcbnew.ToMM(v.x), 5), round(pcbnew.ToMM(v.y), 5)]


def lname(board, layer):
    return board.GetLayerName(layer)


def layers(board, item):
    return sorted(lname(board, layer) for layer in item.GetLayerSet().Seq())


def pad_view(board, pad):
    return [pad.GetNumber(), mm(pad.GetPosition()), mm(pad.GetSize()), int(pad.GetShape()),
            round(pad.GetOrientationDegrees(), 4), int(pad.GetDrillShape()), mm(pad.GetDrillSize()),
            mm(pad.GetOffset()), layers(board, pad), pad.GetNetname(), int(pad.GetAttribute()),
            round(pad.GetRoundRectRadiusRatio(), 4)]


def shape_view(board, item):
    box = item.GetBoundingBox()
    view = [item.GetClass(), lname(board, item.GetLayer()),
            [round(pcbnew.ToMM(v), 4) for v in (box.GetX(), box.GetY(), box.GetRight(), box.GetBottom())]]
    if hasattr(item, "GetText"):
        view.append(item.GetText())
    return view


def items(board):
    out = {}
    for fp in board.GetFootprints():
        models = fp.Models()
        out[fp.m_Uuid.AsString()] = [
            "footprint", fp.GetReference(), fp.GetFPIDAsString(), mm(fp.GetPosition()),
            round(fp.GetOrientationDegrees(), 4), lname(board, fp.GetLayer()), int(fp.GetAttributes()),
            sorted([f.GetName(), f.GetText()] for f in fp.GetFields()),
            len(fp.GraphicalItems()), len(models), [m.m_Filename for m in models],
            [pad_view(board, p) for p in fp.Pads()], fp.GetPath().AsString()]
    for t in board.GetTracks():
        width = t.GetWidth(t.GetLayer()) if t.GetClass() == "PCB_VIA" else t.GetWidth()
        view = [t.GetClass(), mm(t.GetStart()), mm(t.GetEnd()), round(pcbnew.ToMM(width), 5),
                layers(board, t), t.GetNetname()]
        if t.GetClass() == "PCB_ARC":
            view.append(mm(t.GetMid()))
        if t.GetClass() == "PCB_VIA":
            view.append(round(pcbnew.ToMM(t.GetDrillValue()), 5))
        out[t.m_Uuid.AsString()] = view
    for z in board.Zones():
        filled = sum(z.GetFilledPolysList(layer).TotalVertices() for layer in z.GetLayerSet().Seq()
                     if z.HasFilledPolysForLayer(layer))
        out[z.m_Uuid.AsString()] = [
            "zone", layers(board, z), z.GetNetname(), z.GetIsRuleArea(), z.GetDoNotAllowTracks(),
            z.GetDoNotAllowVias(), z.GetDoNotAllowCopperPour(), z.GetDoNotAllowPads(), z.IsFilled(), filled,
            z.Outline().TotalVertices(), z.GetZoneName()]
    for d in board.GetDrawings():
        out[d.m_Uuid.AsString()] = shape_view(board, d)
    for g in board.Groups():
        out[g.m_Uuid.AsString()] = ["group", g.GetName(), len(g.GetItems())]
    return out


def board_view(board):
    return [board.GetCopperLayerCount(),
            [lname(board, layer) for layer in board.GetEnabledLayers().Seq()], board.GetNetCount()]


def moved_view(board, reference):
    fp = board.FindFootprintByReference(reference)
    if fp is None:
        return []
    angle = fp.GetOrientationDegrees()
    return [[p.GetNumber(), mm(p.GetFPRelativePosition()),
             round((p.GetOrientationDegrees() - angle) % 360.0, 3), layers(board, p)] for p in fp.Pads()] + \
        [len(fp.GraphicalItems()), len(fp.Models()), sorted([f.GetName(), f.GetText()] for f in fp.GetFields())]


def graphic_view(board, g):
    box = g.GetBoundingBox()
    return [g.GetClass(), lname(board, g.GetLayer()),
            [round(pcbnew.ToMM(v), 4) for v in (box.GetX(), box.GetY(), box.GetRight(), box.GetBottom())]]


def footprint_parts(board, fp):
    pads = sorted([p.GetNumber(), mm(p.GetPosition()), round(p.GetOrientationDegrees() % 360.0, 3),
                   layers(board, p)] for p in fp.Pads())
    graphics = sorted(graphic_view(board, g) for g in fp.GraphicalItems())
    texts = sorted([f.GetName(), mm(f.GetPosition()), round(f.GetTextAngleDegrees() % 360.0, 3),
                    lname(board, f.GetLayer()), f.IsMirrored()] for f in fp.GetFields())
    return [lname(board, fp.GetLayer()), mm(fp.GetPosition()), round(fp.GetOrientationDegrees() % 360.0, 3),
            pads, graphics, texts]


def flip(before_path, after_path, refs):
    before = pcbnew.LoadBoard(before_path)
    after = pcbnew.LoadBoard(after_path)
    out = {}
    for ref in refs:
        fp = before.FindFootprintByReference(ref)
        fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_TOP_BOTTOM)
        out[ref] = [footprint_parts(before, fp), footprint_parts(after, after.FindFootprintByReference(ref))]
    json.dump(out, sys.stdout)


def main():
    if sys.argv[1] == "flip":
        flip(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    before = pcbnew.LoadBoard(sys.argv[1])
    after = pcbnew.LoadBoard(sys.argv[2])
    moved = sys.argv[3]
    a, b = items(before), items(after)
    found = before.FindFootprintByReference(moved) if moved else None
    moved_uuid = found.m_Uuid.AsString() if found else None
    missing = [k for k in a if k not in b]
    changed = [[k, a[k], b[k]] for k in a if k in b and k != moved_uuid and a[k] != b[k]]
    json.dump({"missing": missing, "changed": changed[:5], "changed_count": len(changed),
               "added": len([k for k in b if k not in a]),
               "board": [board_view(before), board_view(after)],
               "moved": [moved_view(before, moved), moved_view(after, moved)]}, sys.stdout)


if __name__ == "__main__":
    main()
