# The FreeCAD module's tools on real FreeCAD solids, run by freecadcmd 0.20
# (no Qt application there, so the GUI pump is off and jobs run directly).
# Every expected figure comes from a closed form or from FreeCAD's own
# measurement of an independently built shape.

import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fc_support  # noqa: E402

import FreeCAD  # noqa: E402
import Part  # noqa: E402

bridge, TOKEN = fc_support.load_module()
V = FreeCAD.Vector


def close_all_documents():
    for name in list(FreeCAD.listDocuments().keys()):
        FreeCAD.closeDocument(name)


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        close_all_documents()
        self.client = bridge.TesvoFreeCadBridgeClient("127.0.0.1", 1)

    def call(self, tool, args=None):
        return self.client.dispatch_tool(tool, args if args is not None else {})

    def shape(self, name):
        return FreeCAD.ActiveDocument.getObject(name).Shape


class GeneratedSolids(ToolTestCase):
    def test_default_box_in_empty_document(self):
        r = self.call("freecad_generate_cad", {"body_name": "Block"})
        self.assertTrue(r["ok"])
        self.assertTrue(r["live_gui"])
        self.assertAlmostEqual(r["volume_mm3"], 45 * 28 * 18, places=6)
        self.assertAlmostEqual(r["mass_kg"], 0.0288036, places=6)
        self.assertEqual(r["bodies_count"], 1)
        self.assertEqual(r["bodies"][0]["name"], "Block")
        self.assertTrue(r["bodies"][0]["watertight"])
        self.assertEqual(r["active_document"], "RobotCad")
        self.assertAlmostEqual(self.shape("Block").Volume, 22680.0, places=6)
        box = r["bounding_box"]
        self.assertEqual([round(box[k], 6) for k in ("x_min", "y_min", "z_min", "x_max", "y_max", "z_max")],
                         [0, 0, 0, 45, 28, 18])

    def test_closed_form_volumes(self):
        def segment(a, r):  # area of a disc of radius r between y = -a and a, on one side of its centre line
            return a * math.sqrt(r * r - a * a) + r * r * math.asin(a / r)

        web = 6.75  # 1.5 x the tip radius
        link_area = (math.pi * 49 + math.pi * 4.5 ** 2 + 50 * web - segment(web / 2, 7.0) -
                     segment(web / 2, 4.5) - math.pi * 2.5 ** 2 - math.pi * 1.3 ** 2)
        cases = [
            ("bracket", {"type": "bracket", "length_mm": 40, "width_mm": 20, "height_mm": 30},
             40 * 20 * 30 - 34 * 20 * 27 - 2 * 3 * math.pi * 9),
            ("tube", {"type": "tube", "outer_diameter_mm": 20, "bore_diameter_mm": 10, "height_mm": 30},
             math.pi * (100 - 25) * 30),
            ("link", {"arm_length_mm": 50}, link_area * 4),
            ("pocket", {"length_mm": 30, "width_mm": 20, "height_mm": 10, "wall_thickness_mm": 2},
             30 * 20 * 10 - 26 * 16 * 8),
            ("cylinder", {"type": "cylinder", "radius_mm": 5, "height_mm": 10}, math.pi * 250),
            ("sphere", {"type": "sphere", "radius_mm": 3}, 4.0 / 3.0 * math.pi * 27),
        ]
        for name, spec, expected in cases:
            with self.subTest(name):
                close_all_documents()
                r = self.call("freecad_generate_cad", dict(spec, body_name=name))
                self.assertAlmostEqual(r["volume_mm3"], expected, delta=expected * 1e-6)
                self.assertAlmostEqual(self.shape(name).Volume, expected, delta=expected * 1e-6)
                self.assertTrue(self.shape(name).isValid())

    def test_spur_gear_of_twenty_teeth(self):
        r = self.call("freecad_generate_cad", {"teeth": 20, "body_name": "Gear"})
        gear = self.shape("Gear")
        m, z, t = 1.5, 20, 6.0
        root = m * z / 2 - 1.25 * m
        tooth_t = math.pi * m * 0.48
        tooth_l = (m * z / 2 + m) - root + 0.4 * m
        mid = root + tooth_l / 2
        inside = [gear.isInside(V(mid * math.cos(a), mid * math.sin(a), t / 2), 1e-6, True)
                  for a in (2 * math.pi * i / z for i in range(z))]
        between = [gear.isInside(V(mid * math.cos(a), mid * math.sin(a), t / 2), 1e-6, True)
                   for a in (2 * math.pi * (i + 0.5) / z for i in range(z))]
        self.assertEqual(inside, [True] * z)
        self.assertEqual(between, [False] * z)
        # A 5 mm bore: open at 2.4 mm from the axis, material at 2.6 mm; no hub above the gear.
        self.assertFalse(gear.isInside(V(2.4, 0, t / 2), 1e-6, True))
        self.assertTrue(gear.isInside(V(2.6, 0, t / 2), 1e-6, True))
        self.assertAlmostEqual(gear.BoundBox.ZLength, t, places=6)
        disc = (math.pi * root ** 2 - math.pi * 2.5 ** 2) * t
        outside_root = (root - 0.2 * m + tooth_l) - math.hypot(root, tooth_t / 2)
        low = disc + z * outside_root * tooth_t * t
        high = disc + z * tooth_l * tooth_t * t
        self.assertGreater(r["volume_mm3"], low)
        self.assertLess(r["volume_mm3"], high)
        self.assertTrue(gear.isValid())
        self.assertEqual(len(gear.Solids), 1)

    def test_document_path_is_saved_and_reopens(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "parts", "bracket.FCStd")
        r = self.call("freecad_generate_cad", {"body_name": "Block", "document_path": path})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["document_path"], path)
        self.assertGreater(os.path.getsize(path), 0)
        # A second generation for the path builds into that document and saves it again.
        close_all_documents()
        r = self.call("freecad_generate_cad", {"body_name": "Second", "length_mm": 10, "width_mm": 10,
                                               "height_mm": 10, "document_path": path})
        self.assertTrue(r["ok"], r)
        self.assertEqual([b["name"] for b in r["bodies"]], ["Block", "Second"])
        close_all_documents()
        doc = FreeCAD.openDocument(path)
        self.assertAlmostEqual(doc.getObject("Block").Shape.Volume, 22680.0, places=6)
        self.assertAlmostEqual(doc.getObject("Second").Shape.Volume, 1000.0, places=6)

    def test_document_path_that_cannot_be_saved(self):
        close_all_documents()
        r = self.call("freecad_generate_cad", {"document_path": "/proc/tesvo-no-such/part.FCStd"})
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"].startswith("The document was built but not saved to /proc/tesvo-no-such/part.FCStd: "),
                        r["error"])
        self.assertFalse(os.path.exists("/proc/tesvo-no-such/part.FCStd"))
        folder = tempfile.mkdtemp()
        r = self.call("freecad_generate_cad", {"document_path": os.path.join(folder, "part.json")})
        self.assertEqual(r, {"ok": False, "error": "FreeCAD saves documents as .FCStd files: '%s' is not one"
                                                   % os.path.join(folder, "part.json")})
        self.assertEqual(os.listdir(folder), [])

    def test_calls_naming_a_document_read_that_document(self):
        # Two saved documents; the second one generated is the active one.
        folder = tempfile.mkdtemp()
        first = os.path.join(folder, "first.FCStd")
        second = os.path.join(folder, "second.FCStd")
        self.assertTrue(self.call("freecad_generate_cad", {"body_name": "Cube", "length_mm": 10, "width_mm": 10,
                                                           "height_mm": 10, "document_path": first})["ok"])
        self.assertTrue(self.call("freecad_generate_cad", {"body_name": "Plate", "length_mm": 100, "width_mm": 50,
                                                           "height_mm": 5, "document_path": second})["ok"])
        r = self.call("freecad_inspect_document", {"document_path": first})
        self.assertTrue(r["ok"], r)
        self.assertEqual([b["name"] for b in r["bodies"]], ["Cube"])
        self.assertAlmostEqual(r["volume_mm3"], 1000.0, places=6)
        self.assertEqual(r["active_document"], "first")
        r = self.call("freecad_analyze_printability", {"file_path": second})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["active_document"], "second")
        r = self.call("freecad_edit_parameters", {"document_path": first, "parameters": {"Label": "Renamed"}})
        self.assertTrue(r["ok"], r)
        self.assertEqual(FreeCAD.ActiveDocument.getObject("Cube").Label, "Renamed")
        saved_second = [d for d in FreeCAD.listDocuments().values() if d.FileName == second]
        self.assertEqual(saved_second[0].getObject("Plate").Label, "Plate")
        # A saved document that is not open is opened.
        close_all_documents()
        r = self.call("freecad_inspect_document", {"path": second})
        self.assertTrue(r["ok"], r)
        self.assertEqual([b["name"] for b in r["bodies"]], ["Plate"])
        # A path where no document is answers so, for every tool that reads one,
        # and never describes the active document instead.
        missing = os.path.join(folder, "missing.FCStd")
        for tool in ("freecad_inspect_document", "freecad_analyze_printability", "freecad_edit_parameters"):
            with self.subTest(tool):
                r = self.call(tool, {"document_path": missing, "parameters": {"Label": "X"}})
                self.assertEqual(r, {"ok": False, "error": "no FreeCAD document at %s" % missing})
        self.assertEqual(FreeCAD.ActiveDocument.getObject("Plate").Label, "Plate")
        self.assertFalse(os.path.exists(missing))

    def test_gear_teeth_limit(self):
        with self.assertRaisesRegex(ValueError, "^Spur gear teeth must be at most 300$"):
            self.call("freecad_generate_cad", {"teeth": 301})

    def test_parts_are_named_after_the_body(self):
        r = self.call("freecad_generate_cad", {"body_name": "Arm", "parts": [
            {"length_mm": 10, "width_mm": 10, "height_mm": 10},
            {"length_mm": 5, "width_mm": 5, "height_mm": 5, "position": [20, 0, 0], "label": "Small"}]})
        self.assertEqual([b["name"] for b in r["bodies"]], ["Arm_1", "Arm_2"])
        self.assertEqual([b["label"] for b in r["bodies"]], ["Arm_1", "Small"])
        self.assertAlmostEqual(r["volume_mm3"], 1125.0, places=6)
        self.assertAlmostEqual(r["bounding_box"]["x_min"], 20.0, places=6)
        close_all_documents()
        r = self.call("freecad_generate_cad", {"body_name": "Arm", "parts": [{"length_mm": 10}]})
        self.assertEqual([b["name"] for b in r["bodies"]], ["Arm"])

    def test_holes_are_counted_and_cut(self):
        r = self.call("freecad_generate_cad", {"body_name": "Plate", "length_mm": 40, "width_mm": 20,
                                               "height_mm": 5, "holes": [
                                                   {"x": 10, "y": 10, "diameter_mm": 4},
                                                   {"type": "box", "x": 25, "y": 5, "dx": 5, "dy": 5}]})
        self.assertEqual(r["holes_count"], 2)
        self.assertAlmostEqual(r["volume_mm3"], 40 * 20 * 5 - math.pi * 4 * 5 - 25 * 5, places=4)
        inspected = self.call("freecad_inspect_document", {})
        self.assertEqual(inspected["holes_count"], 2)

    def test_rotation_and_unions(self):
        r = self.call("freecad_generate_cad", {"body_name": "T", "length_mm": 10, "width_mm": 10,
                                               "height_mm": 10, "rotation": [0, 0, 1, 90],
                                               "boolean_unions": [{"length_mm": 2, "width_mm": 2,
                                                                   "height_mm": 2, "position": [10, 0, 0]}]})
        self.assertAlmostEqual(r["volume_mm3"], 1008.0, places=6)
        bb = self.shape("T").BoundBox
        self.assertAlmostEqual(bb.XMin, -10.0, places=6)
        self.assertAlmostEqual(bb.YMax, 12.0, places=6)

    def test_colours(self):
        cases = [([255, 0, 0], (1.0, 0.0, 0.0)), ([1, 0, 0], (1.0, 0.0, 0.0)), ([300, 0, 0], (1.0, 0.0, 0.0)),
                 ([0, 0.5, 1], (0.0, 0.5, 1.0)), ([51, 102, 255], (0.2, 0.4, 1.0)), ([1, 0], bridge.DEFAULT_RGB),
                 ("red", bridge.DEFAULT_RGB), ([True, 0, 0], bridge.DEFAULT_RGB)]
        for color, expected in cases:
            with self.subTest(color=color):
                got = bridge._normalize_rgb(color)
                self.assertEqual(len(got), 3)
                for a, b in zip(got, expected):
                    self.assertAlmostEqual(a, b, places=9)
        self.assertEqual(bridge.DEFAULT_RGB, (0.25, 0.58, 0.88))

    def test_script_namespace(self):
        r = self.call("freecad_generate_cad", {"script": (
            "ok = App is FreeCAD and Gui is FreeCADGui and doc is App.ActiveDocument and math.pi > 3\n"
            "f = doc.addObject('Part::Feature', 'S')\n"
            "f.Shape = Part.makeBox(1, 2, 3 if ok else 5)\n")})
        self.assertAlmostEqual(r["volume_mm3"], 6.0, places=9)
        self.assertEqual(r["holes_count"], 0)


class ResultChecks(ToolTestCase):
    def make_box(self, name, length, width, height):
        doc = FreeCAD.ActiveDocument or FreeCAD.newDocument("Checks")
        feature = doc.addObject("Part::Feature", name)
        feature.Shape = Part.makeBox(length, width, height)
        doc.recompute()
        return feature

    def test_spec_texts(self):
        self.make_box("Cube", 10, 10, 10)
        r = self.call("freecad_inspect_document", {"spec": {"expected_volume_mm3": 1000,
                                                            "expected_bbox_mm": [10, 10, 10]}})
        self.assertTrue(r["spec_validation"]["passed"])
        self.assertEqual(r["spec_validation"]["violations"], [])
        close_all_documents()
        self.make_box("Tall", 10, 10, 11)
        r = self.call("freecad_inspect_document", {"spec": {
            "expected_volume_mm3": 1000, "expected_bbox_mm": [10, 10, 10], "expected_holes_count": 2}})
        v = r["spec_validation"]
        self.assertFalse(v["passed"])
        self.assertEqual(v["violations"], [
            "Bounding box Z dimension 11.000 mm outside target 10.000 +/- 0.500 mm",
            "Volume 1100.000 mm3 outside target 1000.000 mm3 +/- 5.00%",
            "Holes count 0 does not match expected 2"])
        self.assertEqual((v["bbox_matched"], v["volume_matched"], v["holes_matched"], v["manifold_valid"]),
                         (False, False, False, True))
        r = self.call("freecad_inspect_document", {"spec": {"expected_volume_mm3": 1000,
                                                            "volume_tolerance_pct": 12.5}})
        self.assertTrue(r["spec_validation"]["passed"])

    def test_open_shell_fails_watertightness(self):
        doc = FreeCAD.newDocument("Shell")
        feature = doc.addObject("Part::Feature", "Face")
        feature.Shape = Part.makePlane(10, 10)
        doc.recompute()
        r = self.call("freecad_inspect_document", {"spec": {}})
        self.assertEqual(r["spec_validation"]["violations"],
                         ["Document contains non-manifold or non-watertight solid bodies"])
        r = self.call("freecad_analyze_printability", {})
        self.assertFalse(r["printability_pass"])
        self.assertEqual(r["non_manifold_edges"], 1)

    def test_volumetric_comparison(self):
        # No earlier snapshot: the document is compared with itself.
        self.make_box("A", 10, 10, 10)
        r = self.call("freecad_inspect_document", {"compare_previous": True})
        d = r["volumetric_diff"]
        self.assertAlmostEqual(d["shared_volume_mm3"], 1000.0, places=6)
        self.assertEqual((d["added_volume_mm3"], d["removed_volume_mm3"], d["iou_ratio"]), (0.0, 0.0, 1.0))
        # That inspection became the baseline: a box grown to 10 x 10 x 20 adds 1000.
        FreeCAD.ActiveDocument.getObject("A").Shape = Part.makeBox(10, 10, 20)
        r = self.call("freecad_inspect_document", {"compare_previous": True})
        d = r["volumetric_diff"]
        self.assertAlmostEqual(d["shared_volume_mm3"], 1000.0, places=6)
        self.assertAlmostEqual(d["added_volume_mm3"], 1000.0, places=6)
        self.assertAlmostEqual(d["net_volume_delta_mm3"], 1000.0, places=6)
        self.assertAlmostEqual(d["iou_ratio"], 0.5, places=9)
        # A caller's snapshot wins; a box half as long overlaps half of it.
        r = self.call("freecad_inspect_document", {"previous_snapshot": {"volume_mm3": 4000.0,
                                                                         "bbox_mm": [20, 10, 20]}})
        d = r["volumetric_diff"]
        self.assertAlmostEqual(d["shared_volume_mm3"], 2000.0, places=6)
        self.assertAlmostEqual(d["removed_volume_mm3"], 2000.0, places=6)

    def test_empty_document_compares_with_itself(self):
        FreeCAD.newDocument("Empty")
        r = self.call("freecad_inspect_document", {"compare_previous": True})
        self.assertEqual(r["bodies_count"], 0)
        self.assertEqual(r["volumetric_diff"]["iou_ratio"], 1.0)
        self.assertEqual(r["volumetric_diff"]["shared_volume_mm3"], 0.0)

    def test_edit_sets_only_properties(self):
        doc = FreeCAD.newDocument("Edit")
        a = doc.addObject("Part::Box", "A")
        b = doc.addObject("Part::Box", "B")
        doc.recompute()
        r = self.call("freecad_edit_parameters", {"body_name": "A", "parameters": {
            "Length": 25, "recompute": 1, "Name": "Other", "color": [0, 255, 0]}})
        self.assertTrue(r["ok"])
        self.assertTrue(r["recomputed"])
        self.assertEqual(r["parameters"]["Length"], 25)
        self.assertAlmostEqual(a.Shape.Volume, 2500.0, places=6)
        self.assertAlmostEqual(b.Shape.Volume, 1000.0, places=6)
        self.assertEqual(a.Name, "A")
        self.assertTrue(callable(a.recompute))
        r = self.call("freecad_inspect_document", {"compare_previous": True})
        self.assertAlmostEqual(r["volume_mm3"], 3500.0, places=6)
        # The edit took the document before it as the baseline.
        self.assertAlmostEqual(r["volumetric_diff"]["net_volume_delta_mm3"], 1500.0, places=6)


class JointSweep(ToolTestCase):
    def test_sweep_without_document(self):
        r = self.call("freecad_assemble_joint", {})
        self.assertEqual(r["swept_angles_count"], 37)
        self.assertEqual([s["angle_deg"] for s in r["samples"]], [-90.0 + 5 * i for i in range(37)])
        self.assertTrue(all(s["clearance_mm"] == 20.0 and not s["colliding"] for s in r["samples"]))
        self.assertFalse(r["collision_detected"])
        self.assertAlmostEqual(r["samples"][18]["tip_x_mm"], 60.0, places=9)

    def test_obstacle_angle(self):
        r = self.call("freecad_assemble_joint", {"obstacle_angle_deg": 0, "obstacle_span_deg": 10})
        colliding = [s["angle_deg"] for s in r["samples"] if s["colliding"]]
        self.assertEqual(colliding, [-10.0, -5.0, 0.0, 5.0, 10.0])
        self.assertTrue(r["collision_detected"])
        self.assertEqual(r["first_collision_angle_deg"], -10.0)
        self.assertAlmostEqual(r["min_clearance_mm"], -5.1, places=9)

    def test_dist_to_shape_with_real_boxes(self):
        doc = FreeCAD.newDocument("Joint")
        link = doc.addObject("Part::Feature", "Link")
        link.Shape = Part.makeBox(50, 4, 4)
        stator = doc.addObject("Part::Feature", "Stator")
        stator.Shape = Part.makeBox(2, 5, 4, V(-3, 30, 0))
        doc.recompute()
        r = self.call("freecad_assemble_joint", {"part_name": "Link", "obstacle_name": "Stator",
                                                 "min_deg": 0, "max_deg": 90, "step_deg": 45,
                                                 "pivot": [0, 0, 0], "axis": [0, 0, 1]})
        self.assertEqual(r["swept_angles_count"], 3)
        self.assertTrue(r["animated_in_gui"])
        obstacle = Part.makeBox(2, 5, 4, V(-3, 30, 0))
        for sample in r["samples"]:
            moved = Part.makeBox(50, 4, 4)
            moved.rotate(V(0, 0, 0), V(0, 0, 1), sample["angle_deg"])
            distance = moved.distToShape(obstacle)[0]
            if distance <= 0.0001:
                distance = -min(10.0, moved.common(obstacle).Volume ** (1.0 / 3.0))
            self.assertAlmostEqual(sample["clearance_mm"], distance, places=6)
        self.assertAlmostEqual(r["samples"][0]["clearance_mm"], math.hypot(1, 26), places=6)
        self.assertAlmostEqual(r["samples"][2]["clearance_mm"], -(40 ** (1.0 / 3.0)), places=6)
        self.assertTrue(r["collision_detected"])
        self.assertEqual(r["first_collision_angle_deg"], 90.0)
        self.assertAlmostEqual(link.Placement.Rotation.Angle, math.pi / 2, places=9)

    def test_limits(self):
        nan, inf = float("nan"), float("inf")
        for args in ({"min_deg": nan}, {"max_deg": inf}, {"step_deg": -inf}):
            with self.subTest(args=args):
                r = self.call("freecad_assemble_joint", args)
                self.assertEqual(r, {"ok": False, "error": "Sweep angles and step must be finite"})
        r = self.call("freecad_assemble_joint", {"min_deg": 0, "max_deg": 10000, "step_deg": 1})
        self.assertEqual(r, {"ok": False, "error": "Too many sweep samples: 10001 (at most 10000)"})
        r = self.call("freecad_assemble_joint", {"min_deg": 1, "max_deg": 10000, "step_deg": 1})
        self.assertEqual(r["swept_angles_count"], 10000)


class OtherTools(ToolTestCase):
    def test_printability(self):
        self.call("freecad_generate_cad", {"length_mm": 10, "width_mm": 10, "height_mm": 10})
        r = self.call("freecad_analyze_printability", {"wall_thickness_mm": 1.0})
        self.assertFalse(r["printability_pass"])
        self.assertEqual(r["min_wall_thickness_mm"], 1.0)
        self.assertTrue(r["is_manifold"])
        r = self.call("freecad_analyze_printability", {"spec": {"expected_volume_mm3": 1000}})
        self.assertTrue(r["printability_pass"])
        self.assertTrue(r["spec_validation"]["passed"])
        self.assertAlmostEqual(r["spec_validation"]["actual_volume_mm3"], 1000.0, places=6)

    def test_render_views(self):
        # freecadcmd has no GUI: no view can be rendered, and the answer says
        # so instead of listing views or files.
        folder = os.path.join(tempfile.mkdtemp(), "renders")
        no_gui = {"ok": False, "active_document": "",
                  "error": "FreeCAD runs without its GUI here (freecadcmd): no view can be rendered"}
        for args in ({}, {"views": ["Top", "Front"]}, {"preset": "QUAD", "output_dir": folder, "width": 64}):
            with self.subTest(args=args):
                self.assertEqual(self.call("freecad_render_view", args), no_gui)
        self.assertFalse(os.path.exists(folder))
        for bad in ("../up", "a/b", "..", ""):
            with self.subTest(view=bad):
                r = self.call("freecad_render_view", {"views": ["Top", bad], "output_dir": folder})
                self.assertEqual(r, {"ok": False, "error": "Invalid view name '%s': must be a plain file name" % bad})

    def test_invoke_api(self):
        with self.assertRaisesRegex(ValueError, "^Disallowed FreeCAD module: os$"):
            self.call("freecad_invoke_api", {"module": "os", "method": "system", "args": ["true"]})
        with self.assertRaisesRegex(ValueError, "^Disallowed FreeCAD module: FreeCADGui$"):
            self.call("freecad_invoke_api", {"module": "FreeCADGui", "method": "doCommand", "args": ["1"]})
        with self.assertRaisesRegex(ValueError, r"^Forbidden FreeCAD method '_getframe'$"):
            self.call("freecad_invoke_api", {"module": "FreeCAD", "method": "_getframe"})
        r = self.call("freecad_invoke_api", {"module": "Sketcher", "method": "SketchObject"})
        self.assertEqual(r, {"ok": False, "active_document": "", "module": "Sketcher", "method": "SketchObject",
                             "executed": False, "error": "Sketcher.SketchObject is not callable through the bridge"})
        for method in ("Vector.add", "Version.x", "nothing_here", ""):
            with self.subTest(method=method):
                r = self.call("freecad_invoke_api", {"module": "FreeCAD", "method": method})
                self.assertFalse(r["executed"])
        r = self.call("freecad_invoke_api", {"module": "Part", "method": "makeBox", "args": [1, 2, 3]})
        self.assertTrue(r["executed"])
        self.assertRegex(r["return_value"], r"^<Solid object at 0x[0-9a-f]+>$")
        r = self.call("freecad_invoke_api", {"module": "FreeCAD", "method": "newDocument",
                                             "kwargs": {"name": "Invoked"}})
        self.assertTrue(r["executed"])
        self.assertEqual(r["active_document"], "Invoked")

    def test_unknown_tool(self):
        with self.assertRaisesRegex(ValueError, "^Unsupported FreeCAD tool: freecad_export_print_files$"):
            self.call("freecad_export_print_files", {})


class HotReload(unittest.TestCase):
    def test_redeployed_file_takes_effect_at_the_next_call(self):
        module, token = fc_support.load_module(name="TesvoFreeCadBridgeReload")
        client = module.TesvoFreeCadBridgeClient("127.0.0.1", 1)
        path = module.__file__
        with open(path, encoding="utf-8") as handle:
            original = handle.read()
        self.assertEqual(client.dispatch_tool("freecad_assemble_joint", {})["swept_angles_count"], 37)

        def redeploy(text, stamp):
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text)
            os.utime(path, (stamp, stamp))

        redeploy("this is not Python\n", 1000000000)
        self.assertEqual(client.dispatch_tool("freecad_assemble_joint", {})["swept_angles_count"], 37)
        patched = original.replace('"swept_angles_count": len(samples)', '"swept_angles_count": -len(samples)')
        self.assertNotEqual(patched, original)
        redeploy(patched, 1000000100)
        self.assertEqual(client.dispatch_tool("freecad_assemble_joint", {})["swept_angles_count"], -37)
        self.assertEqual(type(client).__name__, "TesvoFreeCadBridgeClient")


ACCEPTED_SCRIPTS = [
    ("box minus cylinder",
     "import Part\nimport math\nb = Part.makeBox(20, 20, 10)\n"
     "c = Part.makeCylinder(3, 12, FreeCAD.Vector(10, 10, -1))\n"
     "doc.addObject('Part::Feature', 'Body').Shape = b.cut(c)\n", 4000 - math.pi * 90),
    ("from-import, loop and function",
     "from FreeCAD import Vector\n\ndef post(x, y):\n    return Part.makeCylinder(1, 5, Vector(x, y, 0))\n\n"
     "shape = Part.makeBox(1, 1, 1)\nfor i in range(3):\n    shape = shape.fuse(post(10 * i + 5, 0))\n"
     "doc.addObject('Part::Feature', 'Posts').Shape = shape\n", 1 + 3 * math.pi * 5),
    ("extruded polygon",
     "pts = [App.Vector(x, y, 0) for x, y in ((0, 0), (10, 0), (10, 5), (0, 5), (0, 0))]\n"
     "face = Part.Face(Part.makePolygon(pts))\nsolid = face.extrude(App.Vector(0, 0, 2))\n"
     "obj = doc.addObject('Part::Feature', 'Plate')\nobj.Shape = solid\n", 100),
    ("parametric box and sketcher import",
     "import Sketcher\nimport PartDesign\nbox = doc.addObject('Part::Box', 'B')\nbox.Length = 4\n"
     "box.Width = 5\nbox.Height = math.sqrt(36)\ntry:\n    box.Placement.Base = App.Vector(1, 0, 0)\n"
     "except Exception as exc:\n    raise RuntimeError(str(exc))\n", 120),
]

REJECTED_SCRIPTS = [
    ("getattr", "x = 1\nf = getattr(Part, 'makeBox')\n", "name 'getattr' at line 2"),
    ("assembled eval", "name = 'ev' + 'al'\ng = globals()[name]\n", "name 'globals' at line 2"),
    ("dunder", "k = ().__class__.__bases__\n", "attribute '__bases__' at line 1"),
    ("open", "\n\nopen('/tmp/x', 'w').write('x')\n", "name 'open' at line 3"),
    ("import os", "import math\nimport os\n", "import 'os' at line 2"),
    ("from os", "from os import path\n", "import from 'os' at line 1"),
    ("relative import", "from . import x\n", "import from '.' at line 1"),
    ("doCommand", "Gui.doCommand('print(1)')\n", "attribute 'doCommand' at line 1"),
    ("runCommand", "FreeCADGui.runCommand('Std_Quit')\n", "attribute 'runCommand' at line 1"),
    ("underscore name", "_x = 1\n", "name '_x' at line 1"),
    ("frame escape", "def g():\n    yield 1\nf = g().gi_frame\n", "attribute 'gi_frame' at line 3"),
    ("underscore parameter", "def f(_a):\n    return 1\n", "name '_a' at line 1"),
    ("underscore keyword", "Part.makeBox(1, 1, 1, _pnt=None)\n", "name '_pnt' at line 1"),
    ("underscore capture", "match 1:\n    case _x:\n        pass\n", "name '_x' at line 2"),
    ("syntax error", "x = (\n", "syntax error at line 1"),
]


class ScriptGuard(ToolTestCase):
    def test_accepted_scripts(self):
        for title, script, volume in ACCEPTED_SCRIPTS:
            with self.subTest(title):
                close_all_documents()
                bridge.check_script(script)
                r = self.call("freecad_generate_cad", {"script": script})
                self.assertAlmostEqual(r["volume_mm3"], volume, places=6)

    def test_rejected_scripts(self):
        for title, script, construct in REJECTED_SCRIPTS:
            with self.subTest(title):
                close_all_documents()
                FreeCAD.newDocument("Guard")
                with self.assertRaises(Exception) as caught:
                    self.call("freecad_generate_cad", {"script": script})
                self.assertEqual(str(caught.exception), "Rejected by FreeCAD module guard: " + construct)
                self.assertEqual(FreeCAD.ActiveDocument.Objects, [])

    def test_script_builtins(self):
        allowed = bridge._script_builtins()
        for name in bridge.SCRIPT_FORBIDDEN_NAMES:
            self.assertNotIn(name, allowed)
        self.assertIn("range", allowed)
        with self.assertRaises(ImportError):
            allowed["__import__"]("os")
        self.assertIs(allowed["__import__"]("math"), math)

    def test_script_errors_are_tool_errors(self):
        with self.assertRaisesRegex(ZeroDivisionError, "division by zero"):
            self.call("freecad_generate_cad", {"script": "x = 1 / 0\n"})
        with self.assertRaises(SystemExit):
            self.call("freecad_generate_cad", {"script": "raise SystemExit(3)\n"})


fc_support.run_tests(globals())
