"""The KiCad plugin's tools on real pcbnew boards: inspection, edits and the
unconnected-net check, run the way the bridge relays them."""

import json
import os
import re
import subprocess
import unittest

import plugin_support as support
from plugin_support import pcbnew

PLUGIN = support.load_plugin()


def mm(value):
    return pcbnew.ToMM(value)


def pcbnew_counts(board):
    """Counts taken from pcbnew directly, by item type."""
    tracks = [t for t in board.GetTracks() if t.Type() != pcbnew.PCB_VIA_T]
    vias = [t for t in board.GetTracks() if t.Type() == pcbnew.PCB_VIA_T]
    return {
        "footprints_count": len(board.GetFootprints()),
        "pads_count": sum(fp.GetPadCount() for fp in board.GetFootprints()),
        "tracks_count": len(tracks),
        "vias_count": len(vias),
        "outline_segments": sum(1 for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts),
    }


def call(board, name, arguments):
    client = PLUGIN.KiCadTesvoBridgeClient()
    with support.LiveBoard(board):
        return client._call_tool(name, arguments)


def empty_board():
    board = pcbnew.CreateEmptyBoard()
    board.SetFileName(os.path.join(support.scratch_dir("empty"), "empty.kicad_pcb"))
    return board


def footprint(board, ref):
    for fp in board.GetFootprints():
        if fp.GetReference() == ref:
            return fp
    return None


class InspectionTest(unittest.TestCase):
    def test_counts_equal_pcbnews_on_demos(self):
        for name, file_name in (("pic_programmer", None), ("video", None), ("ecc83", "ecc83-pp")):
            with self.subTest(demo=name):
                path = support.demo_board(name, file_name)
                board = pcbnew.LoadBoard(path)
                result = call(board, "kicad_inspect_project", {"prefer_live_gui": True})
                self.assertTrue(result["ok"])
                self.assertTrue(result["live_gui"])
                self.assertEqual(result["active_document"], path)
                expected = pcbnew_counts(board)
                self.assertEqual({k: result[k] for k in expected}, expected)
                self.assertEqual(len(result["footprints"]), expected["footprints_count"])
                self.assertEqual(len(result["pads"]), expected["pads_count"])
                self.assertEqual(len(result["tracks"]), expected["tracks_count"])
                self.assertEqual(len(result["vias"]), expected["vias_count"])
                # One pad, in millimetres, from pcbnew's own numbers.
                fp = board.GetFootprints()[0]
                pad = fp.Pads()[0]
                live = result["footprints"][0]
                self.assertEqual(live["reference"], fp.GetReference())
                self.assertAlmostEqual(live["pads"][0]["x"], mm(pad.GetPosition().x))
                self.assertAlmostEqual(live["pads"][0]["y"], mm(pad.GetPosition().y))
                self.assertEqual(live["pads"][0]["net"], pad.GetNetname())
                self.assertEqual(live["pads"][0]["ref"], fp.GetReference())
                # The whole answer is plain JSON (it goes out as one line).
                json.dumps(result, allow_nan=False)

    def test_empty_board(self):
        result = call(empty_board(), "kicad_inspect_project", {})
        self.assertTrue(result["ok"])
        for key in ("footprints_count", "pads_count", "tracks_count", "vias_count", "outline_segments"):
            self.assertEqual(result[key], 0, key)
        for key in ("footprints", "pads", "tracks", "vias"):
            self.assertEqual(result[key], [], key)

    def test_unreadable_values_fall_back(self):
        # A board object that cannot name layers, and a pad whose size
        # cannot be read or is not positive.
        class Pad(object):
            def __init__(self, size):
                self.size = size

            def GetPosition(self):
                return pcbnew.VECTOR2I(pcbnew.FromMM(1), pcbnew.FromMM(2))

            def GetNumber(self):
                return "7"

            def GetNetname(self):
                return "N"

            def GetSize(self):
                if self.size is None:
                    raise RuntimeError("no size")
                return self.size

            def GetAttribute(self):
                return pcbnew.PAD_ATTRIB_SMD

            def GetDrillSize(self):
                return pcbnew.VECTOR2I(0, 0)

            def GetLayerSet(self):
                raise RuntimeError("no layers")

        class Footprint(object):
            def GetPosition(self):
                return pcbnew.VECTOR2I(0, 0)

            def GetLayer(self):
                return 0

            def GetReference(self):
                return "U1"

            def GetValue(self):
                return "X"

            def GetOrientationDegrees(self):
                return 0.0

            def Pads(self):
                return [Pad(None), Pad(pcbnew.VECTOR2I(0, pcbnew.FromMM(1.5)))]

        class Board(object):
            def GetFootprints(self):
                return [Footprint()]

            def GetLayerName(self, layer):
                raise RuntimeError("no layer names")

            def GetTracks(self):
                return []

            def GetDrawings(self):
                return []

            def GetFileName(self):
                return "fake.kicad_pcb"

        result = call(Board(), "kicad_inspect_project", {})
        self.assertTrue(result["ok"])
        pads = result["pads"]
        self.assertEqual([(p["width"], p["height"]) for p in pads], [(0.8, 0.8), (0.8, 1.5)])
        self.assertEqual({p["layer"] for p in pads}, {"F.Cu"})
        self.assertEqual(result["footprints"][0]["layer"], "F.Cu")
        self.assertEqual((pads[0]["x"], pads[0]["y"], pads[0]["pad"], pads[0]["ref"]), (1.0, 2.0, "7", "U1"))

    def test_pad_layers(self):
        board = pcbnew.LoadBoard(support.demo_board("pic_programmer"))
        result = call(board, "kicad_edit_pcb", {"footprints": [
            {"ref": "UF1", "footprint": "Package_TO_SOT_SMD:SOT-23", "x": 10, "y": 10},
            {"ref": "UB1", "footprint": "Package_TO_SOT_SMD:SOT-23", "x": 20, "y": 10, "layer": "B.Cu"}]})
        self.assertEqual(result["created_footprints"], 2)
        live = call(board, "kicad_inspect_project", {})
        by_ref = {fp["reference"]: fp for fp in live["footprints"]}
        # A through-hole pad of the demo, and the new SMD pads on either side.
        tht = [p for p in live["pads"]
               for fp in board.GetFootprints() if fp.GetReference() == p["ref"]
               for pad in fp.Pads() if pad.GetNumber() == p["number"] and pad.GetAttribute() == pcbnew.PAD_ATTRIB_PTH]
        self.assertTrue(tht)
        self.assertTrue(all(p["layer"] == "*.Cu" for p in tht))
        self.assertEqual({p["layer"] for p in by_ref["UF1"]["pads"]}, {"F.Cu"})
        self.assertEqual({p["layer"] for p in by_ref["UB1"]["pads"]}, {"B.Cu"})


class EditTest(unittest.TestCase):
    def test_sot23_placement_then_move(self):
        board = empty_board()
        first = call(board, "kicad_edit_pcb", {"footprints": [
            {"reference": "Q1", "footprint": "Package_TO_SOT_SMD:SOT-23", "x_mm": 12, "y_mm": 8}]})
        self.assertTrue(first["ok"])
        self.assertEqual((first["created_footprints"], first["created_pads"]), (1, 3))
        q1 = footprint(board, "Q1")
        self.assertEqual(sorted(p.GetNumber() for p in q1.Pads()), ["1", "2", "3"])
        self.assertEqual(q1.GetValue(), "Q1")
        # The library id, split at the colon.
        self.assertEqual(str(q1.GetFPID().GetLibNickname()), "Package_TO_SOT_SMD")
        self.assertEqual(str(q1.GetFPID().GetLibItemName()), "SOT-23")
        pad3 = [p for p in q1.Pads() if p.GetNumber() == "3"][0]
        self.assertAlmostEqual(mm(pad3.GetPosition().x), 12.0)
        self.assertAlmostEqual(mm(pad3.GetPosition().y), 8.0 - 1.1)

        second = call(board, "kicad_sync_sch_to_pcb", {"placements": [
            {"ref": "Q1", "footprint": "Package_TO_SOT_SMD:SOT-23", "x": 30, "y": 20, "rotation": 90}]})
        self.assertEqual((second["created_footprints"], second["updated_footprints"], second["created_pads"]),
                         (0, 1, 0))
        self.assertEqual(len(board.GetFootprints()), 1)
        q1 = footprint(board, "Q1")
        self.assertAlmostEqual(mm(q1.GetPosition().x), 30.0)
        self.assertAlmostEqual(mm(q1.GetPosition().y), 20.0)
        self.assertAlmostEqual(q1.GetOrientationDegrees(), 90.0)
        self.assertEqual(q1.GetPadCount(), 3)

    def test_new_net_registered_once(self):
        board = empty_board()
        result = call(board, "kicad_edit_pcb", {
            "nets": ["VBUS", {"name": "VBUS"}],
            "footprints": [
                {"ref": "R1", "footprint": "Resistor_SMD:R_0805_2012Metric", "x": 5, "y": 5,
                 "pin_nets": {"1": "VBUS", "2": "SENSE"}},
                {"ref": "R2", "footprint": "Resistor_SMD:R_0805_2012Metric", "x": 15, "y": 5,
                 "pins": [{"number": "1", "net": "SENSE"}, {"pin": "2", "net": "VBUS"}]}],
            "tracks": [{"x1": 5, "y1": 5, "x2": 15, "y2": 5, "net": "SENSE"}]})
        self.assertEqual(result["registered_nets"], 2)
        names = [str(n) for n in board.GetNetInfo().NetsByName().keys()]
        self.assertEqual(names.count("VBUS"), 1)
        self.assertEqual(names.count("SENSE"), 1)
        r2 = {p.GetNumber(): p.GetNetname() for p in footprint(board, "R2").Pads()}
        self.assertEqual(r2, {"1": "SENSE", "2": "VBUS"})
        again = call(board, "kicad_edit_pcb", {"nets": ["VBUS", "SENSE"]})
        self.assertEqual(again["registered_nets"], 0)

    def test_outline_rectangle_replaces_edge_cuts(self):
        board = pcbnew.LoadBoard(support.demo_board("pic_programmer"))
        self.assertGreater(pcbnew_counts(board)["outline_segments"], 0)
        result = call(board, "kicad_edit_pcb", {"board_outline": {"x": 10, "y": 20, "width_mm": 50, "height_mm": 30}})
        self.assertEqual(result["created_outline_segments"], 4)
        edges = [d for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts]
        self.assertEqual(len(edges), 4)
        ends = set()
        for edge in edges:
            self.assertEqual(edge.GetShape(), pcbnew.SHAPE_T_SEGMENT)
            self.assertAlmostEqual(mm(edge.GetWidth()), 0.15)
            ends.add((round(mm(edge.GetStart().x), 6), round(mm(edge.GetStart().y), 6)))
        self.assertEqual(ends, {(10, 20), (60, 20), (60, 50), (10, 50)})
        live = call(board, "kicad_inspect_project", {})
        self.assertEqual(live["outline_segments"], 4)

    def test_outline_lines_replace_edge_cuts_of_a_board_with_zones(self):
        # The Edge.Cuts drawings an outline replaces must not be freed under
        # pcbnew while a zone's filling still refers to the board.
        board = pcbnew.LoadBoard(support.demo_board("pic_programmer"))
        self.assertGreater(len(board.Zones()), 0)
        for shift in (1.0, 2.0):
            lines = [{"x1": mm(d.GetStart().x) + shift, "y1": mm(d.GetStart().y),
                      "x2": mm(d.GetEnd().x) + shift, "y2": mm(d.GetEnd().y)}
                     for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts]
            result = call(board, "kicad_edit_pcb", {"board_outline": {"lines": lines + ["not a line"]}})
            self.assertEqual(result["created_outline_segments"], len(lines))
            self.assertEqual(call(board, "kicad_inspect_project", {})["outline_segments"], len(lines))
        self.assertEqual(len(board.Zones()), 1)

    def test_the_saved_outline_sent_back_keeps_every_edge_drawing(self):
        # After each edit the bridge sends the saved board's outline, which
        # holds only its straight lines (gr_line, gr_rect by its corners).
        # Arcs and polygons on Edge.Cuts must survive; a changed outline
        # still replaces them.
        def straight_edge_lines(text):
            lines = []
            for match in re.finditer(r"\((gr_line|gr_rect)\s", text):
                depth, i = 0, match.start()
                while True:
                    depth += {"(": 1, ")": -1}.get(text[i], 0)
                    i += 1
                    if depth == 0:
                        break
                item = text[match.start():i]
                if '(layer "Edge.Cuts")' not in item:
                    continue
                (x1, y1), = re.findall(r"\(start ([-\d.]+) ([-\d.]+)\)", item)
                (x2, y2), = re.findall(r"\(end ([-\d.]+) ([-\d.]+)\)", item)
                lines.append({"x1": float(x1), "y1": float(y1), "x2": float(x2), "y2": float(y2)})
            return lines

        def drawings(board):
            return sorted((int(d.GetShape()), d.GetStart().x, d.GetStart().y, d.GetEnd().x, d.GetEnd().y)
                          for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts)

        straight = (int(pcbnew.SHAPE_T_SEGMENT), int(pcbnew.SHAPE_T_RECT))
        for name, file_name in (("stickhub", "StickHub"), ("tiny_tapeout", "tinytapeout-demo")):
            with self.subTest(demo=name):
                path = support.demo_board(name, file_name)
                with open(path, encoding="utf-8") as handle:
                    text = handle.read()
                lines = straight_edge_lines(text)
                self.assertGreater(len(lines), 0)
                board = pcbnew.LoadBoard(path)
                before = drawings(board)
                curved = [shape for shape, *_ in before if shape not in straight]
                self.assertGreater(len(curved), 0)
                reversed_lines = [{"x1": l["x2"], "y1": l["y2"], "x2": l["x1"], "y2": l["y1"]} for l in reversed(lines)]
                for outline in (lines, reversed_lines):
                    result = call(board, "kicad_edit_pcb", {"board_outline": {"segments": len(outline), "lines": outline}})
                    self.assertTrue(result["ok"])
                    self.assertEqual(result["created_outline_segments"], 0)
                    self.assertEqual(drawings(board), before)
                moved = [dict(line, x1=line["x1"] + 0.01) if i == 0 else line for i, line in enumerate(lines)]
                result = call(board, "kicad_edit_pcb", {"board_outline": {"lines": moved}})
                self.assertEqual(result["created_outline_segments"], len(lines))
                self.assertEqual([shape for shape, *_ in drawings(board) if shape not in straight], [])

    def test_same_tracks_and_vias_twice_add_nothing(self):
        board = empty_board()
        board.SetCopperLayerCount(4)
        edit = {"tracks": [{"x1": 1, "y1": 2, "x2": 11, "y2": 2, "width": 0.3, "net": "A"},
                           {"x1": 11, "y1": 2, "x2": 11, "y2": 9, "width": 0.3, "net": "A", "layer": "B.Cu"},
                           {"x1": 11, "y1": 9, "x2": 1, "y2": 9, "width": 0.3, "net": "A", "layer": "In1.Cu"}],
                "vias": [{"x": 11, "y": 2, "size": 0.7, "drill": 0.35, "net": "A"}]}
        first = call(board, "kicad_edit_pcb", edit)
        self.assertEqual((first["created_tracks"], first["created_vias"]), (3, 1))
        # Layers are taken by name: KiCad 9 numbers B.Cu 2, inner layers after it.
        layers = sorted(board.GetLayerName(t.GetLayer()) for t in board.GetTracks() if t.Type() == pcbnew.PCB_TRACE_T)
        self.assertEqual(layers, ["B.Cu", "F.Cu", "In1.Cu"])
        cases = [
            ("same edit", edit, (0, 0)),
            ("reversed ends, half a micrometre off",
             {"add_tracks": [{"x2": 1.0005, "y2": 2, "x1": 11, "y1": 2.0005, "width": 0.3, "net": "A"}],
              "add_vias": [{"x": 11.0005, "y": 2, "size_mm": 0.7, "drill_mm": 0.35, "net": "A"}]}, (0, 0)),
            ("another net", {"tracks": [dict(edit["tracks"][0], net="B")]}, (1, 0)),
            ("another width", {"tracks": [dict(edit["tracks"][0], width=0.5)]}, (1, 0)),
            ("another layer", {"tracks": [dict(edit["tracks"][0], layer="B.Cu")]}, (1, 0)),
            ("two micrometres off", {"tracks": [dict(edit["tracks"][0], x1=1.002)]}, (1, 0)),
            ("another drill", {"vias": [dict(edit["vias"][0], drill=0.4)]}, (0, 1)),
            ("another via size", {"vias": [dict(edit["vias"][0], size=0.8)]}, (0, 1)),
            ("the same new track twice in one edit",
             {"tracks": [{"x1": 0, "y1": 30, "x2": 5, "y2": 30}, {"x1": 5, "y1": 30, "x2": 0, "y2": 30}]}, (1, 0)),
        ]
        for name, args, expected in cases:
            with self.subTest(case=name):
                result = call(board, "kicad_edit_pcb", args)
                self.assertEqual((result["created_tracks"], result["created_vias"]), expected)

    def test_live_refresh_of_whole_board_adds_only_the_new_track(self):
        # The bridge sends the whole edited board back: every footprint with
        # its pads, every track and via. Only the new track may be added.
        board = pcbnew.LoadBoard(support.demo_board("pic_programmer"))
        before = pcbnew_counts(board)
        pad_counts = {fp.GetReference(): fp.GetPadCount() for fp in board.GetFootprints()}
        footprints = []
        for fp in board.GetFootprints():
            footprints.append({"reference": fp.GetReference(), "value": fp.GetValue(),
                               "footprint": str(fp.GetFPID().GetUniStringLibId()),
                               "x": mm(fp.GetPosition().x), "y": mm(fp.GetPosition().y),
                               "rotation": fp.GetOrientationDegrees(),
                               "layer": board.GetLayerName(fp.GetLayer()),
                               "pads": [{"number": p.GetNumber(), "net": p.GetNetname()} for p in fp.Pads()]})
        tracks = [{"x1": mm(t.GetStart().x), "y1": mm(t.GetStart().y), "x2": mm(t.GetEnd().x),
                   "y2": mm(t.GetEnd().y), "width": mm(t.GetWidth()), "net": t.GetNetname(),
                   "layer": board.GetLayerName(t.GetLayer())}
                  for t in board.GetTracks() if t.Type() != pcbnew.PCB_VIA_T]
        vias = [{"x": mm(v.GetPosition().x), "y": mm(v.GetPosition().y), "size": mm(v.GetWidth(pcbnew.F_Cu)),
                 "drill": mm(v.GetDrillValue()), "net": v.GetNetname()}
                for v in board.GetTracks() if v.Type() == pcbnew.PCB_VIA_T]
        tracks.append({"x1": 1, "y1": 1, "x2": 4, "y2": 1, "width": 0.25, "net": "GND", "layer": "F.Cu"})
        result = call(board, "kicad_edit_pcb", {"footprints": footprints, "tracks": tracks, "vias": vias})
        self.assertEqual((result["created_footprints"], result["created_tracks"], result["created_vias"]), (0, 1, 0))
        self.assertEqual(result["updated_footprints"], before["footprints_count"])
        after = pcbnew_counts(board)
        self.assertEqual(after["tracks_count"], before["tracks_count"] + 1)
        self.assertEqual(after["vias_count"], before["vias_count"])
        self.assertEqual({fp.GetReference(): fp.GetPadCount() for fp in board.GetFootprints()}, pad_counts)

    def test_padless_footprint_is_kept_unless_pads_are_given(self):
        board = empty_board()
        logo = pcbnew.FOOTPRINT(board)
        logo.SetReference("LOGO1")
        logo.SetPosition(pcbnew.VECTOR2I(pcbnew.FromMM(5), pcbnew.FromMM(5)))
        board.Add(logo)
        moved = call(board, "kicad_edit_pcb", {"footprints": [{"ref": "LOGO1", "x": 7, "y": 9, "value": "Logo",
                                                              "pads": []}]})
        self.assertEqual((moved["created_footprints"], moved["updated_footprints"], moved["created_pads"]), (0, 1, 0))
        logo = footprint(board, "LOGO1")
        self.assertEqual(logo.GetPadCount(), 0)
        self.assertEqual(logo.GetValue(), "Logo")
        self.assertAlmostEqual(mm(logo.GetPosition().x), 7.0)
        rebuilt = call(board, "kicad_edit_pcb", {"footprints": [{"ref": "LOGO1", "x": 7, "y": 9, "pads": [
            {"number": "1", "type": "thru_hole", "shape": "circle", "size_x": 2, "size_y": 2, "drill": 1.1}]}]})
        self.assertEqual((rebuilt["created_footprints"], rebuilt["created_pads"]), (1, 1))
        self.assertEqual(len(board.GetFootprints()), 1)
        pad = footprint(board, "LOGO1").Pads()[0]
        self.assertEqual(pad.GetAttribute(), pcbnew.PAD_ATTRIB_PTH)
        self.assertAlmostEqual(mm(pad.GetDrillSize().x), 1.1)

    def test_without_board(self):
        client = PLUGIN.KiCadTesvoBridgeClient()
        with support.LiveBoard(None):
            self.assertEqual(client._call_tool("kicad_edit_pcb", {}),
                             {"ok": False, "error": "No active PCB board in pcbnew"})
            empty = client._call_tool("kicad_inspect_project", {})
        self.assertTrue(empty["ok"])
        self.assertEqual(empty["footprints_count"], 0)

    def test_only_the_open_board_takes_an_edit_of_its_file(self):
        path = support.demo_board("pic_programmer")
        board = pcbnew.LoadBoard(path)
        before = pcbnew_counts(board)
        self.assertEqual(call(board, "kicad_active_board", {}),
                         {"ok": True, "live_gui": True, "active_document": path, "board_open": True})
        other = support.demo_board("ecc83", "ecc83-pp")
        track = {"x1": 100, "y1": 100, "x2": 110, "y2": 100, "width": 0.25, "layer": "F.Cu", "net": "GND"}
        refused = call(board, "kicad_edit_pcb", {"pcb_path": other, "tracks": [track]})
        self.assertFalse(refused["ok"])
        self.assertEqual(refused["active_document"], path)
        self.assertIn("was not changed", refused["error"])
        self.assertEqual(pcbnew_counts(board), before)
        # The same file under another name (a link) is the open board.
        link = os.path.join(support.scratch_dir("link"), "link.kicad_pcb")
        os.symlink(path, link)
        done = call(board, "kicad_edit_pcb", {"pcb_path": link, "tracks": [track]})
        self.assertTrue(done["ok"], done)
        self.assertEqual(pcbnew_counts(board)["tracks_count"], before["tracks_count"] + 1)
        with support.LiveBoard(None):
            closed = PLUGIN.KiCadTesvoBridgeClient()._call_tool("kicad_active_board", {})
        self.assertEqual(closed, {"ok": True, "live_gui": True, "active_document": "", "board_open": False})

    def test_kicad_cli_checks_a_board_saved_after_live_edits(self):
        path = support.demo_board("pic_programmer")
        board = pcbnew.LoadBoard(path)
        before = pcbnew_counts(board)
        result = call(board, "kicad_edit_pcb", {
            "footprints": [{"ref": "Q90", "footprint": "Package_TO_SOT_SMD:SOT-23", "x": 60, "y": 60,
                            "pin_nets": {"1": "GND", "3": "LIVE_NET"}},
                           {"ref": "J90", "footprint": "Connector_PinHeader_2.54mm:PinHeader_1x02", "x": 70, "y": 60,
                            "rotation": 90, "layer": "B.Cu"}],
            "tracks": [{"x1": 60, "y1": 58.9, "x2": 65, "y2": 58.9, "net": "LIVE_NET"}],
            "vias": [{"x": 65, "y": 58.9, "net": "LIVE_NET"}]})
        self.assertTrue(result["ok"])
        self.assertTrue(pcbnew.SaveBoard(path, board))
        report = os.path.join(os.path.dirname(path), "drc.json")
        run = subprocess.run(["kicad-cli", "pcb", "drc", "--format", "json", "-o", report, path],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout.decode("utf-8", "replace"))
        with open(report, "r", encoding="utf-8") as handle:
            drc = json.load(handle)
        self.assertIn("violations", drc)
        self.assertIn("unconnected_items", drc)
        reloaded = pcbnew.LoadBoard(path)
        after = pcbnew_counts(reloaded)
        self.assertEqual(after["footprints_count"], before["footprints_count"] + 2)
        self.assertEqual(after["tracks_count"], before["tracks_count"] + 1)
        self.assertEqual(after["vias_count"], before["vias_count"] + 1)
        self.assertEqual(footprint(reloaded, "J90").GetLayer(), pcbnew.B_Cu)


class UnconnectedNetTest(unittest.TestCase):
    def test_nets_with_pads_but_no_track(self):
        board = empty_board()
        call(board, "kicad_edit_pcb", {
            "footprints": [
                {"ref": "R1", "x": 0, "y": 0, "pin_nets": {"1": "OPEN", "2": "ROUTED"}},
                {"ref": "R2", "x": 10, "y": 0, "pin_nets": {"1": "OPEN", "2": "ROUTED"}},
                {"ref": "R3", "x": 20, "y": 0, "pin_nets": {"1": "ALONE", "2": "OPEN"}}],
            "tracks": [{"x1": 0.8, "y1": 0, "x2": 10.8, "y2": 0, "net": "ROUTED"}]})
        result = call(board, "kicad_run_drc", {})
        self.assertTrue(result["ok"])
        self.assertEqual(result["unconnected_items"], ["OPEN"])
        self.assertEqual(result["unconnected_count"], 1)
        self.assertEqual((result["violation_count"], result["violations"]), (0, []))
        self.assertEqual(len(result["pads"]), 6)
        self.assertEqual(len(result["tracks"]), 1)


if __name__ == "__main__":
    unittest.main()
