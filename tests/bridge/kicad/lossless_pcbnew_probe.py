#!/usr/bin/python3
"""Compares two boards as pcbnew sees them, item by item (by uuid).

  lossless_pcbnew_probe.py BEFORE AFTER MOVED_REF
      {"missing": [...], "changed": [...], "added": N, "board": [before, after],
       "moved": [[pad number, relative x, relative y, relative angle] ...] per board}
  Every item of BEFORE but the footprint MOVED_REF must be in AFTER, unchanged.
  lossless_pcbnew_probe.py flip BEFORE AFTER REF...
      {"REF": [pcbnew's flip of REF in BEFORE, REF as AFTER holds it], ...}:
      pads, graphics and texts with their board places, angles and layers.
  lossless_pcbnew_probe.py bulk BEFORE EDITS AFTER...
      EDITS is a JSON list with one object per AFTER board: "moves" maps a
      reference to [x, y, angle, flip, value]. pcbnew makes the same edits on
      BEFORE (flip top to bottom first, then the angle, the place and the
      value) and every footprint is compared with AFTER's:
      {"footprints": N, "differences": N, "examples": [...]}.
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


def text_view(board, t):
    return [t.GetClass(), t.GetText(), mm(t.GetPosition()), round(t.GetTextAngleDegrees() % 360.0, 3),
            lname(board, t.GetLayer()), t.IsMirrored(), t.IsVisible(), mm(t.GetTextSize())]


def full_view(board, fp):
    """A footprint as pcbnew holds it: place, side, pads, texts, fields,
    graphics (dimensions among them) and zones."""
    pads = sorted([p.GetNumber(), mm(p.GetPosition()), round(p.GetOrientationDegrees() % 360.0, 3),
                   layers(board, p), p.GetNetname(), mm(p.GetOffset())] for p in fp.Pads())
    graphics = []
    for g in fp.GraphicalItems():
        if g.GetClass() in ("PCB_TEXT", "PCB_TEXTBOX"):
            graphics.append(text_view(board, g))
        else:
            graphics.append(graphic_view(board, g))
    fields = [[f.GetName()] + text_view(board, f) for f in fp.GetFields()]
    zones = [[layers(board, z), [mm(z.Outline().CVertex(i)) for i in range(z.Outline().TotalVertices())]]
             for z in fp.Zones()]
    return {"side": lname(board, fp.GetLayer()), "at": mm(fp.GetPosition()),
            "angle": round(fp.GetOrientationDegrees() % 360.0, 3), "pads": pads,
            "graphics": sorted(graphics, key=json.dumps), "fields": sorted(fields, key=json.dumps),
            "zones": sorted(zones, key=json.dumps)}


def close(a, b):
    """Equal, numbers within 2 um (and angles within a thousandth of a
    degree, 0 and 360 alike)."""
    if isinstance(a, float) or isinstance(b, float):
        if not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
            return False
        d = abs(a - b)
        return d <= 0.002 or abs(d - 360.0) <= 0.002
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k]) for k in a)
    return a == b


def bulk(before_path, edits_path, after_paths):
    with open(edits_path) as f:
        edits = json.load(f)
    count, differences, examples = 0, 0, []
    for edit, after_path in zip(edits, after_paths):
        board = pcbnew.LoadBoard(before_path)
        after = pcbnew.LoadBoard(after_path)
        theirs = {fp.GetReference(): fp for fp in after.GetFootprints()}
        for fp in board.GetFootprints():
            move = edit["moves"].get(fp.GetReference())
            if move is None:
                continue
            x, y, angle, flip, value = move
            if flip:
                fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_TOP_BOTTOM)
            fp.SetOrientationDegrees(angle)
            fp.SetPosition(pcbnew.VECTOR2I(pcbnew.FromMM(x), pcbnew.FromMM(y)))
            fp.SetValue(value)
            count += 1
            mine = full_view(board, fp)
            other = theirs.get(fp.GetReference())
            got = full_view(after, other) if other is not None else None
            if got is not None and close(mine, got):
                continue
            differences += 1
            if len(examples) < 8:
                parts = {k: [mine[k], got[k]] for k in mine if got is not None and not close(mine[k], got[k])}
                examples.append([edit.get("name", ""), fp.GetReference(), json.dumps(parts)[:1500]])
    json.dump({"footprints": count, "differences": differences, "examples": examples}, sys.stdout)


def main():
    if sys.argv[1] == "bulk":
        bulk(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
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
