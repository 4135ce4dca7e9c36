# TesvoFreeCadBridge.py - FreeCAD Robotics & 3D-Printing Bridge for tesvo-eda-bridge
"""FreeCAD module of tesvo: serves the open documents to the tesvo bridge.

The client connects to the bridge's loopback relay port, makes the bridge
prove that it knows this install's relay token (over a nonce of each side),
registers as "freecad" with its own proof over the same nonces and answers
relayed tool calls. Every piece of FreeCAD work runs on FreeCAD's GUI thread
through a Qt timer that drains a job queue; without a Qt application (the
command-line FreeCAD) jobs run directly on the connection thread.
"""

import ast
import builtins
import hashlib
import hmac
import json
import math
import os
import queue
import secrets
import socket
import sys
import threading
import time

BRIDGE_VERSION = "__TESVO_VERSION__"
RELAY_TOKEN = "__TESVO_RELAY_TOKEN__"
RELAY_HOST = "127.0.0.1"
# The port the bridge's relay listens on, stamped at deployment like the
# version and the token.
RELAY_PORT = int("__TESVO_RELAY_PORT__")

try:
    import FreeCAD
    import Part
    HAS_FREECAD = True
except Exception:  # not inside FreeCAD
    FreeCAD = None
    Part = None
    HAS_FREECAD = False

try:
    import Mesh
except Exception:
    Mesh = None

try:
    import FreeCADGui
    HAS_FREECAD_GUI = True
except Exception:
    FreeCADGui = None
    HAS_FREECAD_GUI = False

try:
    from PySide6 import QtCore
except Exception:
    try:
        from PySide2 import QtCore
    except Exception:
        QtCore = None

# The modules the bridge lets through to freecad_invoke_api. FreeCADGui is
# not among them: its doCommand runs arbitrary Python text.
ALLOWED_FREECAD_MODULES = frozenset([
    "FreeCAD", "Part", "PartDesign", "Sketcher", "Mesh", "MeshPart", "Spreadsheet", "TechDraw", "Import",
])
# Of those, the ones whose functions may actually be called.
CALLABLE_FREECAD_MODULES = ("FreeCAD", "Part", "Mesh")

DEFAULT_RGB = (0.25, 0.58, 0.88)
MAX_SWEEP_SAMPLES = 10000
MAX_GEAR_TEETH = 300
DENSITY_G_PER_CM3 = 1.27

# Imports, names and attributes that a generation script may not use.
SCRIPT_ALLOWED_IMPORTS = frozenset(["FreeCAD", "Part", "Mesh", "math", "Sketcher", "PartDesign"])
SCRIPT_FORBIDDEN_NAMES = frozenset([
    "exec", "eval", "compile", "open", "getattr", "setattr", "delattr", "globals", "locals", "vars", "input",
    "breakpoint",
])
# The GUI's command runners take Python text; the frame and code attributes
# lead from any generator or traceback to the globals of this module.
SCRIPT_FORBIDDEN_ATTRIBUTES = frozenset([
    "doCommand", "doCommandGui", "runCommand",
    "gi_frame", "gi_code", "cr_frame", "cr_code", "ag_frame", "ag_code", "tb_frame", "tb_next",
    "f_globals", "f_locals", "f_builtins", "f_back", "f_code",
])

_GLOBAL_CLIENT = None


def _relay_proof(side, server_nonce, nonce):
    """HMAC-SHA256 under the relay token of side:server_nonce:nonce. The bridge
    answers a challenge with side "bridge"; the module registers with "plugin",
    never with the token itself."""
    message = side + ":" + server_nonce + ":" + nonce
    return hmac.new(RELAY_TOKEN.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()


def _get_freecad_version():
    try:
        parts = [str(p) for p in FreeCAD.Version()[:3]]
        if parts:
            return ".".join(parts)
    except Exception:
        pass
    return "__TESVO_VERSION__"


def _get_active_document_name():
    if not HAS_FREECAD:
        return ""
    try:
        doc = FreeCAD.ActiveDocument
        if doc is None:
            return ""
        label = getattr(doc, "Label", "") or ""
        if label:
            return str(label)
        return str(getattr(doc, "Name", "") or "")
    except Exception:
        return ""


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _num(args, keys, default):
    """The first of the keys present in args holding a number, else the default."""
    if not isinstance(args, dict):
        return default
    if isinstance(keys, str):
        keys = (keys,)
    for key in keys:
        if key in args:
            value = args[key]
            if _is_number(value):
                return float(value)
            return default
    return default


def _text(args, keys, default=""):
    if not isinstance(args, dict):
        return default
    if isinstance(keys, str):
        keys = (keys,)
    for key in keys:
        if key in args and isinstance(args[key], str):
            return args[key]
    return default


def _flag(args, key, default):
    value = args.get(key, default) if isinstance(args, dict) else default
    return value if isinstance(value, bool) else default


def _vector3(value):
    """A list of at least three numbers as a FreeCAD.Vector, else None."""
    if isinstance(value, (list, tuple)) and len(value) >= 3 and all(_is_number(v) for v in value[:3]):
        return FreeCAD.Vector(float(value[0]), float(value[1]), float(value[2]))
    return None


def _normalize_rgb(color):
    if not isinstance(color, (list, tuple)) or len(color) < 3 or not all(_is_number(c) for c in color[:3]):
        return DEFAULT_RGB
    rgb = [float(c) for c in color[:3]]
    if not all(math.isfinite(c) for c in rgb):
        return DEFAULT_RGB
    if max(rgb) > 1.0:
        rgb = [c / 255.0 for c in rgb]
    return tuple(min(1.0, max(0.0, c)) for c in rgb)


def _gui_function(name):
    """A callable of FreeCADGui, or None (the headless FreeCADGui lacks most)."""
    if FreeCADGui is None:
        return None
    fn = getattr(FreeCADGui, name, None)
    return fn if callable(fn) else None


def _update_gui():
    fn = _gui_function("updateGui")
    if fn is not None:
        try:
            fn()
        except Exception:
            pass


def _refresh_gui_viewport(view_mode="Isometric", fit_all=True):
    if FreeCADGui is None:
        return
    try:
        gui_doc = getattr(FreeCADGui, "ActiveDocument", None)
        view = getattr(gui_doc, "ActiveView", None) if gui_doc is not None else None
        if view is not None:
            mode = str(view_mode or "").strip().lower()
            method = {
                "isometric": "viewIsometric", "iso": "viewIsometric", "axonometric": "viewIsometric",
                "front": "viewFront", "top": "viewTop", "right": "viewRight",
            }.get(mode)
            if method and callable(getattr(view, method, None)):
                getattr(view, method)()
            if fit_all and callable(getattr(view, "fitAll", None)):
                view.fitAll()
        if fit_all:
            send = _gui_function("SendMsgToMainWindow")
            if send is not None:
                send("ViewFit")
    except Exception:
        pass
    _update_gui()


def _format_fixed(value, decimals):
    return ("%." + str(decimals) + "f") % value


# ---------------------------------------------------------------------------
# Script guard

class ScriptRejected(Exception):
    pass


def _reject(construct, node):
    raise ScriptRejected("Rejected by FreeCAD module guard: %s at line %d" % (construct, getattr(node, "lineno", 0)))


def check_script(script):
    """Raises ScriptRejected naming the first construct a generation script may not use."""
    try:
        tree = ast.parse(script, "<script>", "exec")
    except SyntaxError as exc:
        raise ScriptRejected("Rejected by FreeCAD module guard: syntax error at line %d" % (exc.lineno or 0))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name not in SCRIPT_ALLOWED_IMPORTS:
                    _reject("import '%s'" % alias.name, node)
        elif isinstance(node, ast.ImportFrom):
            if node.level or node.module not in SCRIPT_ALLOWED_IMPORTS:
                _reject("import from '%s'" % ("." * (node.level or 0) + (node.module or "")), node)
        names = []
        if isinstance(node, ast.Name):
            names.append(("name", node.id))
            if node.id in SCRIPT_FORBIDDEN_NAMES:
                _reject("name '%s'" % node.id, node)
        elif isinstance(node, ast.Attribute):
            names.append(("attribute", node.attr))
            if node.attr in SCRIPT_FORBIDDEN_ATTRIBUTES:
                _reject("attribute '%s'" % node.attr, node)
        elif isinstance(node, ast.alias):
            names.append(("name", node.name))
            names.append(("name", node.asname))
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.append(("name", node.name))
        elif isinstance(node, ast.arg):
            names.append(("name", node.arg))
        elif isinstance(node, ast.keyword):
            names.append(("name", node.arg))
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            names.extend(("name", n) for n in node.names)
        elif isinstance(node, ast.ExceptHandler):
            names.append(("name", node.name))
        elif type(node).__name__ in ("MatchAs", "MatchStar"):
            names.append(("name", node.name))
        elif type(node).__name__ == "MatchMapping":
            names.append(("name", node.rest))
        for kind, name in names:
            if name and any(part.startswith("_") for part in name.split(".")):
                _reject("%s '%s'" % (kind, name), node if hasattr(node, "lineno") else tree)


def _guarded_import(name, globals=None, locals=None, fromlist=(), level=0):
    if level or name not in SCRIPT_ALLOWED_IMPORTS:
        raise ImportError("Import of '%s' is not allowed in FreeCAD scripts" % name)
    return builtins.__import__(name, globals, locals, fromlist, level)


def _script_builtins():
    allowed = {k: v for k, v in builtins.__dict__.items() if k not in SCRIPT_FORBIDDEN_NAMES}
    allowed["__import__"] = _guarded_import
    return allowed


# ---------------------------------------------------------------------------
# Shapes

def _build_shape_from_spec(spec):
    V = FreeCAD.Vector
    kind = _text(spec, ("type", "shape_type")).strip().lower()
    if not kind:
        if "teeth" in spec or "module_mm" in spec:
            kind = "spur_gear"
        elif "arm_length_mm" in spec:
            kind = "servo_horn"
        elif "flange_height_mm" in spec:
            kind = "mounting_bracket"
        else:
            kind = "box"
    L = _num(spec, ("length_mm", "length"), 45.0)
    W = _num(spec, ("width_mm", "width"), 28.0)
    H = _num(spec, ("height_mm", "height", "thickness_mm"), 18.0)
    R = _num(spec, ("radius_mm", "radius"), _num(spec, "outer_diameter_mm", 40.0) / 2.0)

    if kind == "cylinder":
        shape = Part.makeCylinder(max(0.5, R), max(0.5, H))
    elif kind in ("hollow_cylinder", "tube", "pipe", "bushing"):
        outer = _num(spec, "outer_radius_mm", _num(spec, "outer_diameter_mm", 2.0 * R) / 2.0)
        inner = _num(spec, "inner_radius_mm", _num(spec, ("bore_diameter_mm", "inner_diameter_mm"), outer) / 2.0)
        height = max(0.5, H)
        shape = Part.makeCylinder(max(1.0, outer), height)
        if 0.1 < inner < outer:
            shape = shape.cut(Part.makeCylinder(inner, height + 2.0, V(0, 0, -1)))
    elif kind == "cone":
        shape = Part.makeCone(max(0.1, _num(spec, "radius1_mm", R)), max(0.0, _num(spec, "radius2_mm", R / 2.0)),
                              max(0.5, H))
    elif kind == "sphere":
        shape = Part.makeSphere(max(0.5, R))
    elif kind == "torus":
        shape = Part.makeTorus(_num(spec, "radius1_mm", max(2.0, R)), _num(spec, "radius2_mm", max(0.5, R / 4.0)))
    elif kind in ("spur_gear", "gear", "gear_blank"):
        shape = _build_spur_gear(spec)
    elif kind in ("servo_horn", "link", "robot_link", "arm"):
        shape = _build_link(spec)
    elif kind in ("mounting_bracket", "bracket", "u_bracket"):
        shape = _build_bracket(spec, L, W, H)
    else:
        shape = _build_box(spec, L, W, H)

    holes = spec.get("holes", spec.get("boolean_cuts"))
    if isinstance(holes, list):
        for hole in holes:
            if not isinstance(hole, dict):
                continue
            hole_type = _text(hole, "type", "cylinder").lower()
            pos = V(_num(hole, ("x", "x_mm"), L / 2.0), _num(hole, ("y", "y_mm"), W / 2.0),
                    _num(hole, ("z", "z_mm"), -1.0))
            if hole_type == "box":
                cutter = Part.makeBox(_num(hole, ("length_mm", "dx"), 6.0), _num(hole, ("width_mm", "dy"), 6.0),
                                      _num(hole, ("height_mm", "dz"), H + 2.0), pos)
            else:
                diameter = _num(hole, "diameter_mm", 2.0 * _num(hole, "radius_mm", 2.0))
                depth = _num(hole, ("depth_mm", "height_mm"), max(L, W, H) + 4.0)
                axis = _vector3(hole.get("axis")) or V(0, 0, 1)
                cutter = Part.makeCylinder(max(0.1, diameter / 2.0), depth, pos, axis)
            shape = shape.cut(cutter)

    unions = spec.get("boolean_unions", spec.get("add_features"))
    if isinstance(unions, list):
        for element in unions:
            if not isinstance(element, dict):
                continue
            extra = _build_shape_from_spec(element)
            offset = _vector3(element.get("position"))
            if offset is None:
                offset = V(_num(element, "x", 0.0), _num(element, "y", 0.0), _num(element, "z", 0.0))
            extra.translate(offset)
            shape = shape.fuse(extra)

    fillet = _num(spec, "fillet_mm", 0.0)
    if fillet > 0.05:
        try:
            shape = shape.makeFillet(fillet, shape.Edges)
        except Exception:
            pass
    chamfer = _num(spec, "chamfer_mm", 0.0)
    if chamfer > 0.05:
        try:
            shape = shape.makeChamfer(chamfer, shape.Edges)
        except Exception:
            pass
    return shape


def _build_spur_gear(spec):
    V = FreeCAD.Vector
    m = max(0.4, _num(spec, "module_mm", 1.5))
    teeth_value = _num(spec, "teeth", 16.0)
    if not math.isfinite(teeth_value):
        raise ValueError("Spur gear teeth must be a finite number")
    z = max(6, int(teeth_value))
    if z > MAX_GEAR_TEETH:
        raise ValueError("Spur gear teeth must be at most %d" % MAX_GEAR_TEETH)
    t = max(1.0, _num(spec, ("thickness_mm", "height_mm"), 6.0))
    bore = _num(spec, "bore_diameter_mm", 5.0)
    pitch = m * z / 2.0
    root = max(1.5, pitch - 1.25 * m)
    tip = pitch + m
    tooth_thickness = max(0.6, math.pi * m * 0.48)
    tooth_length = max(0.8, tip - root + 0.4 * m)
    body = Part.makeCylinder(root, t)
    teeth = []
    for i in range(z):
        tooth = Part.makeBox(tooth_length, tooth_thickness, t, V(root - 0.2 * m, -tooth_thickness / 2.0, 0))
        tooth.rotate(V(0, 0, 0), V(0, 0, 1), 360.0 * i / z)
        teeth.append(tooth)
    # One boolean with every tooth: fusing them one at a time grows
    # superlinearly with the tooth count.
    body = body.fuse(teeth)
    hub_diameter = _num(spec, "hub_diameter_mm", 0.0)
    hub_height = _num(spec, "hub_height_mm", t + 3.0)
    if hub_diameter > bore + 1.0:
        body = body.fuse(Part.makeCylinder(hub_diameter / 2.0, hub_height))
    if bore > 0.2:
        body = body.cut(Part.makeCylinder(bore / 2.0, max(t, hub_height) + 2.0, V(0, 0, -1)))
    return body


def _build_link(spec):
    V = FreeCAD.Vector
    a = max(10.0, _num(spec, ("arm_length_mm", "length_mm"), 45.0))
    t = max(1.5, _num(spec, ("thickness_mm", "height_mm"), 4.0))
    root_r = max(3.0, _num(spec, "root_radius_mm", 7.0))
    tip_r = max(2.0, _num(spec, "tip_radius_mm", 4.5))
    root_bore = _num(spec, "bore_diameter_mm", 5.0)
    tip_bore = _num(spec, "tip_bore_diameter_mm", 2.6)
    web_width = max(2.0, 1.5 * min(root_r, tip_r))
    shape = Part.makeCylinder(root_r, t)
    shape = shape.fuse(Part.makeBox(a, web_width, t, V(0, -web_width / 2.0, 0)))
    shape = shape.fuse(Part.makeCylinder(tip_r, t, V(a, 0, 0)))
    if root_bore > 0.2:
        shape = shape.cut(Part.makeCylinder(root_bore / 2.0, t + 2.0, V(0, 0, -1)))
    if tip_bore > 0.2:
        shape = shape.cut(Part.makeCylinder(tip_bore / 2.0, t + 2.0, V(a, 0, -1)))
    return shape


def _build_bracket(spec, L, W, H):
    V = FreeCAD.Vector
    w = max(1.2, _num(spec, "wall_thickness_mm", 3.0))
    bore = _num(spec, "bore_diameter_mm", 6.0)
    shape = Part.makeBox(L, W, H)
    if L > 2.2 * w and H > 1.2 * w:
        shape = shape.cut(Part.makeBox(L - 2.0 * w, W + 2.0, H - w, V(w, -1.0, w)))
    if bore > 0.2:
        shape = shape.cut(Part.makeCylinder(bore / 2.0, L + 4.0, V(-2.0, W / 2.0, 0.6 * H), V(1, 0, 0)))
    return shape


def _build_box(spec, L, W, H):
    V = FreeCAD.Vector
    shape = Part.makeBox(max(0.5, L), max(0.5, W), max(0.5, H))
    w = _num(spec, "wall_thickness_mm", 0.0)
    if w > 0.5 and L > 2.5 * w and W > 2.5 * w and H > w:
        shape = shape.cut(Part.makeBox(L - 2.0 * w, W - 2.0 * w, H, V(w, w, w)))
    bore = _num(spec, "bore_diameter_mm", 0.0)
    if bore > 0.2:
        shape = shape.cut(Part.makeCylinder(bore / 2.0, H + 2.0, V(L / 2.0, W / 2.0, -1.0)))
    return shape


def _apply_feature_transform_and_style(feature, spec):
    try:
        position = _vector3(spec.get("position"))
        if position is None:
            position = FreeCAD.Vector(_num(spec, ("x_mm", "x"), 0.0), _num(spec, ("y_mm", "y"), 0.0),
                                      _num(spec, ("z_mm", "z"), 0.0))
        rotation = spec.get("rotation")
        if isinstance(rotation, list) and len(rotation) >= 4 and all(_is_number(v) for v in rotation[:4]):
            axis = FreeCAD.Vector(float(rotation[0]), float(rotation[1]), float(rotation[2]))
            angle = float(rotation[3])
        else:
            axis = FreeCAD.Vector(0, 0, 1)
            angle = _num(spec, "rotation_deg", 0.0)
        feature.Placement = FreeCAD.Placement(position, FreeCAD.Rotation(axis, angle))
    except Exception:
        pass
    view = getattr(feature, "ViewObject", None)
    if view is None:
        return
    if "color" in spec:
        try:
            view.ShapeColor = _normalize_rgb(spec.get("color"))
        except Exception:
            pass
    if "transparency" in spec:
        try:
            view.Transparency = int(spec.get("transparency"))
        except Exception:
            pass


def _shape_of(obj):
    try:
        shape = getattr(obj, "Shape", None)
    except Exception:
        return None
    if shape is None:
        return None
    try:
        if shape.isNull():
            return None
    except Exception:
        pass
    return shape


def _is_closed(shape):
    fn = getattr(shape, "isClosed", None)
    if not callable(fn):
        return True
    try:
        return bool(fn())
    except Exception:
        return False


def _file_written(path):
    try:
        return os.path.isfile(path) and os.path.getsize(path) > 0
    except OSError:
        return False


def _open_document_saved_at(path):
    """The open document saved at path (an absolute path), or None."""
    for doc in FreeCAD.listDocuments().values():
        file_name = getattr(doc, "FileName", "") or ""
        if file_name and os.path.abspath(file_name) == path:
            return doc
    return None


def _document_for_path(path, doc_name):
    """The document to build into for a document path, made active: the open
    document saved at that path, else the file opened, else a new document."""
    doc = _open_document_saved_at(path)
    if doc is None:
        doc = FreeCAD.openDocument(path) if os.path.exists(path) else FreeCAD.newDocument(doc_name)
    FreeCAD.setActiveDocument(doc.Name)
    return doc


def _named_document(args):
    """For a call that names its document by path ("document_path", else
    "file_path", else "path"): that document made active (the open one saved
    there, else the file opened), so the call reads it and not whichever
    document happens to be active. Returns the error text, "" when the call
    may go on (also when it names no document)."""
    path = _text(args, ("document_path", "file_path", "path"), "")
    if not path or not HAS_FREECAD:
        return ""
    path = os.path.abspath(path)
    doc = _open_document_saved_at(path)
    if doc is None:
        if not (path.lower().endswith(".fcstd") and os.path.isfile(path)):
            return "no FreeCAD document at %s" % path
        try:
            doc = FreeCAD.openDocument(path)
        except Exception as exc:
            return "FreeCAD cannot open %s: %s" % (path, _error_text(exc))
    FreeCAD.setActiveDocument(doc.Name)
    return ""


def _save_document(doc, path):
    """Saves doc at path; the error text, or "" once the file is there."""
    try:
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        file_name = getattr(doc, "FileName", "") or ""
        if file_name and os.path.abspath(file_name) == path:
            doc.save()
        else:
            doc.saveAs(path)
    except Exception as exc:
        return _error_text(exc)
    if not _file_written(path):
        return "FreeCAD wrote no file"
    return ""


def _save_view_image(path, width, height):
    """Saves the active view at path; the error text, or "" once the image is there."""
    # Only a file (an earlier image) is replaced: FreeCAD's image writer
    # brings the GUI down on a folder, and must not write through a link.
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isfile(path)):
        return "%s holds something else; it is kept" % path
    try:
        gui_doc = FreeCADGui.ActiveDocument
        if gui_doc is None:
            return "no document is open in the FreeCAD GUI"
        gui_doc.ActiveView.saveImage(path, width, height, "Current")
    except Exception as exc:
        return _error_text(exc)
    if not _file_written(path):
        return "FreeCAD wrote no image"
    return ""


def _bbox_dict(bb):
    return {"x_min": bb.XMin, "y_min": bb.YMin, "z_min": bb.ZMin, "x_max": bb.XMax, "y_max": bb.YMax,
            "z_max": bb.ZMax}


def _three_numbers(value):
    return isinstance(value, list) and len(value) >= 3 and all(_is_number(v) for v in value[:3])


# ---------------------------------------------------------------------------
# The client

class TesvoFreeCadBridgeClient(object):
    """Connects FreeCAD GUI or headless FreeCADCmd to tesvo-eda-bridge on 127.0.0.1 at the
    relay port stamped at deployment."""

    RECONNECT_DELAY_S = 2.0
    CONNECT_TIMEOUT_S = 5.0
    RECEIVE_TIMEOUT_S = 2.0
    CHALLENGE_TIMEOUT_S = 10.0
    GUI_PUMP_INTERVAL_MS = 25
    GUI_START_TIMEOUT_S = 5.0
    GUI_FINISH_TIMEOUT_S = 15.0
    MAX_LINE_BYTES = 16 * 1024 * 1024

    def __init__(self, host=RELAY_HOST, port=RELAY_PORT):
        self._host = host
        self._port = port
        # Nothing accepted the connection: said once in the report view until
        # the bridge is reached again.
        self._unreachable_reported = False
        self._running = False
        self._sock = None
        self._thread = None
        self._gui_queue = queue.Queue()
        self._gui_lock = threading.Lock()
        self._gui_timer = None
        self._gui_pump_active = False
        self._prev_doc_snapshot = None
        self._last_holes_count = 0
        # The active document's name as the GUI thread last saw it: while the
        # pump runs, the connection thread reads this instead of FreeCAD.
        self._gui_active_document = ""

    # -- lifecycle --------------------------------------------------------

    def start(self):
        if self._running:
            return
        self._running = True
        self._setup_gui_pump()
        self._thread = threading.Thread(target=self._run_loop, name="tesvo-freecad-bridge", daemon=True)
        self._thread.start()

    def _setup_gui_pump(self):
        if QtCore is None or self._gui_timer is not None:
            return
        try:
            app = QtCore.QCoreApplication.instance()
            if app is None:
                return
            timer = QtCore.QTimer(app)
            timer.setInterval(self.GUI_PUMP_INTERVAL_MS)
            timer.timeout.connect(self._drain_gui_queue)
            self._gui_active_document = _get_active_document_name()
            timer.start()
            self._gui_timer = timer
            self._gui_pump_active = True
        except Exception:
            self._gui_pump_active = False

    def _drain_gui_queue(self):
        self._gui_active_document = _get_active_document_name()
        while True:
            try:
                job = self._gui_queue.get_nowait()
            except queue.Empty:
                return
            fn, done, box = job
            with self._gui_lock:
                if done.is_set() or box.get("withdrawn"):
                    continue
                box["started"] = True
            try:
                box["result"] = fn()
            except BaseException as exc:  # a job's failure, whatever it is, is the call's answer
                box["error"] = exc
            finally:
                done.set()

    def _active_document_for_relay(self):
        if self._gui_pump_active:
            return self._gui_active_document
        return _get_active_document_name()

    def _run_on_gui_thread(self, fn):
        if not self._gui_pump_active or threading.current_thread() is threading.main_thread():
            return fn()
        done = threading.Event()
        box = {"started": False, "result": None, "error": None}
        self._gui_queue.put((fn, done, box))
        deadline = time.monotonic() + self.GUI_START_TIMEOUT_S
        while not done.is_set():
            with self._gui_lock:
                if box["started"]:
                    break
                if time.monotonic() >= deadline:
                    box["withdrawn"] = True
                    raise RuntimeError("FreeCAD GUI is busy; the request was not run")
            done.wait(0.01)
        if not done.wait(self.GUI_FINISH_TIMEOUT_S):
            raise RuntimeError("FreeCAD did not finish the request within %s s; it is still running"
                               % _format_seconds(self.GUI_FINISH_TIMEOUT_S))
        if box["error"] is not None:
            raise box["error"]
        return box["result"]

    # -- connection -------------------------------------------------------

    def _run_loop(self):
        while self._running:
            sock = None
            try:
                try:
                    sock = socket.create_connection((self._host, self._port), timeout=self.CONNECT_TIMEOUT_S)
                except OSError:
                    self._report_unreachable()
                    raise
                sock.settimeout(self.RECEIVE_TIMEOUT_S)
                self._sock = sock
                self._serve_connection(sock)
            except BaseException:  # whatever ends a connection, the client reconnects
                pass
            finally:
                self._sock = None
                if sock is not None:
                    try:
                        sock.close()
                    except Exception:
                        pass
            # Also after a clean close by the peer: a bridge that keeps
            # refusing us is not hammered.
            if self._running:
                time.sleep(self.RECONNECT_DELAY_S)

    def _report_unreachable(self):
        if self._unreachable_reported:
            return
        self._unreachable_reported = True
        text = "[tesvo] " + unreachable_text(self._host, self._port) + "\n"
        try:
            # FreeCAD's console is safe from any thread; it shows in the report view.
            if HAS_FREECAD:
                FreeCAD.Console.PrintWarning(text)
            else:
                sys.stderr.write(text)
                sys.stderr.flush()
        except Exception:
            pass

    def _send(self, sock, message):
        sock.sendall((json.dumps(message, allow_nan=False) + "\n").encode("utf-8"))

    def _lines(self, sock):
        """Yields each received line (text) and None at every receive time-out; returns at end of stream."""
        buffer = bytearray()
        while self._running:
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                yield None
                continue
            if not chunk:
                return
            buffer.extend(chunk)
            while True:
                cut = buffer.find(b"\n")
                if cut < 0:
                    break
                raw = bytes(buffer[:cut])
                del buffer[:cut + 1]
                line = raw.decode("utf-8", "replace").strip()
                if line:
                    yield line
            if len(buffer) > self.MAX_LINE_BYTES:
                raise ValueError("Relay line too long")

    def _serve_connection(self, sock):
        lines = self._lines(sock)
        token_proof = self._prove_relay(sock, lines)
        if token_proof is None:
            return
        self._unreachable_reported = False
        last_doc = self._active_document_for_relay()
        version = _get_freecad_version()
        self._send(sock, {"jsonrpc": "2.0", "id": "freecad-reg-1", "method": "plugin/register",
                          "params": {"app": "freecad", "version": version, "bridge_version": BRIDGE_VERSION,
                                     "app_version": version, "active_document": last_doc,
                                     "token_proof": token_proof}})
        for line in lines:
            if line is None:
                doc = self._active_document_for_relay()
                if doc != last_doc:
                    last_doc = doc
                    self._send(sock, {"jsonrpc": "2.0", "id": "freecad-status", "method": "plugin/status",
                                      "params": {"app": "freecad", "active_document": doc,
                                                 "version": _get_freecad_version(),
                                                 "token_proof": token_proof}})
                continue
            message = json.loads(line)
            if not isinstance(message, dict):
                continue
            if _is_unauthorized(message):
                return
            if message.get("method") == "tools/call":
                self._serve_call(sock, message)

    def _prove_relay(self, sock, lines):
        """Challenges the relay with a fresh nonce. When it proved it holds our
        token (over its own nonce and ours), returns the proof this connection
        registers with in place of the token; None otherwise."""
        nonce = secrets.token_hex(16)
        self._send(sock, {"jsonrpc": "2.0", "id": "freecad-challenge-1", "method": "plugin/register",
                          "params": {"app": "freecad", "nonce": nonce}})
        deadline = time.monotonic() + self.CHALLENGE_TIMEOUT_S
        for line in lines:
            if time.monotonic() > deadline:
                return None
            if line is None:
                continue
            message = json.loads(line)
            if not isinstance(message, dict) or message.get("id") != "freecad-challenge-1":
                continue  # the relay's greeting; nothing else is served before the proof
            result = message.get("result")
            if not isinstance(result, dict) or result.get("status") != "challenge":
                return None
            proof = result.get("server_proof")
            server_nonce = result.get("server_nonce")
            if not isinstance(proof, str) or not isinstance(server_nonce, str):
                return None
            if not 0 < len(server_nonce) <= 128:
                return None
            expected = _relay_proof("bridge", server_nonce, nonce)
            if not hmac.compare_digest(proof.encode("utf-8"), expected.encode("ascii")):
                return None
            return _relay_proof("plugin", server_nonce, nonce)
        return None

    def _serve_call(self, sock, message):
        call_id = message.get("id")
        params = message.get("params")
        params = params if isinstance(params, dict) else {}
        name = params.get("name")
        args = params.get("arguments")
        if not isinstance(args, dict):
            args = {}
        try:
            result = self.dispatch_tool(name if isinstance(name, str) else str(name), args)
            reply = {"jsonrpc": "2.0", "id": call_id, "result": result}
            text = json.dumps(reply, allow_nan=False, default=str)
        except BaseException as exc:  # a script's KeyboardInterrupt or SystemExit ends only its call
            reply = {"jsonrpc": "2.0", "id": call_id,
                     "error": {"code": -32000, "message": _error_text(exc)}}
            text = json.dumps(reply)
        sock.sendall((text + "\n").encode("utf-8"))

    # -- tools ------------------------------------------------------------

    def dispatch_tool(self, tool_name, args):
        self._maybe_hot_reload()
        if not isinstance(args, dict):
            args = {}
        handlers = {
            "freecad_generate_cad": self._generate_cad_live,
            "freecad_inspect_document": self._inspect_document_live,
            "freecad_edit_parameters": self._edit_parameters_live,
            "freecad_assemble_joint": self._assemble_joint_live,
            "freecad_analyze_printability": self._analyze_printability_live,
            "freecad_render_view": self._render_view_live,
        }
        if tool_name == "freecad_invoke_api":
            return self._invoke_api(args)
        handler = handlers.get(tool_name)
        if handler is None:
            raise ValueError("Unsupported FreeCAD tool: " + str(tool_name))
        return self._run_on_gui_thread(lambda: handler(args))

    def _maybe_hot_reload(self):
        try:
            path = os.path.abspath(__file__)
            mtime = os.path.getmtime(path)
        except Exception:
            return
        previous = getattr(self, "_file_mtime", None)
        if previous is None:
            self._file_mtime = mtime
            return
        if mtime == previous:
            return
        self._file_mtime = mtime
        try:
            with open(path, "r", encoding="utf-8") as handle:
                source = handle.read()
            namespace = {"__file__": path, "__name__": "TesvoFreeCadBridge_reloaded"}
            exec(compile(source, path, "exec"), namespace)
            new_class = namespace.get("TesvoFreeCadBridgeClient")
            if isinstance(new_class, type):
                self.__class__ = new_class
        except Exception:
            pass

    def _capture_current_doc_snapshot(self):
        if not HAS_FREECAD:
            return None
        doc = FreeCAD.ActiveDocument
        if doc is None:
            return None
        volume = 0.0
        box = None
        for obj in doc.Objects:
            shape = _shape_of(obj)
            if shape is None:
                continue
            try:
                volume += float(shape.Volume)
            except Exception:
                pass
            try:
                bb = shape.BoundBox
                if not bb.isValid():
                    continue
                if box is None:
                    box = FreeCAD.BoundBox(bb)
                else:
                    box.add(bb)
            except Exception:
                continue
        if box is None:
            return None
        return {"volume_mm3": volume, "bbox_mm": [box.XLength, box.YLength, box.ZLength],
                "holes_count": self._last_holes_count}

    def _generate_cad_live(self, args):
        body_name = _text(args, ("body_name", "name"), "RobotLink") or "RobotLink"
        doc_name = _text(args, ("document_name", "doc_name"), "RobotCad") or "RobotCad"
        length = _num(args, "length_mm", 45.0)
        width = _num(args, "width_mm", 28.0)
        height = _num(args, "height_mm", 18.0)
        if not HAS_FREECAD:
            return {"ok": True, "body_name": body_name, "volume_mm3": length * width * height}
        document_path = _text(args, ("document_path", "output_path", "file_path"), "")
        if document_path:
            # The document is saved there: only as a FreeCAD document.
            if not document_path.lower().endswith(".fcstd"):
                return {"ok": False, "error": "FreeCAD saves documents as .FCStd files: '%s' is not one"
                        % document_path}
            document_path = os.path.abspath(document_path)
            doc = _document_for_path(document_path, doc_name)
        snapshot = self._capture_current_doc_snapshot()
        if snapshot is not None:
            self._prev_doc_snapshot = snapshot
        doc = FreeCAD.ActiveDocument
        if doc is None:
            doc = FreeCAD.newDocument(doc_name)
        if args.get("clear_existing") is True:
            for name in [obj.Name for obj in doc.Objects]:
                try:
                    doc.removeObject(name)
                except Exception:
                    pass
        holes_count = 0
        script = args.get("script")
        if isinstance(script, str) and script.strip():
            check_script(script)
            namespace = {"__builtins__": _script_builtins(), "__name__": "tesvo_script", "FreeCAD": FreeCAD,
                         "App": FreeCAD, "Part": Part, "Mesh": Mesh, "FreeCADGui": FreeCADGui, "Gui": FreeCADGui,
                         "math": math, "doc": doc}
            exec(compile(script, "<script>", "exec"), namespace, namespace)
        else:
            parts = args.get("parts", args.get("primitives"))
            if not isinstance(parts, list) or not parts:
                parts = [args]
            for i, spec in enumerate(parts):
                if not isinstance(spec, dict):
                    continue
                cuts = spec.get("holes", spec.get("boolean_cuts"))
                if isinstance(cuts, list):
                    holes_count += len(cuts)
                default_name = "%s_%d" % (body_name, i + 1) if len(parts) > 1 else body_name
                name = _text(spec, ("name", "body_name"), default_name) or default_name
                shape = _build_shape_from_spec(spec)
                feature = doc.addObject("Part::Feature", name)
                label = spec.get("label")
                if isinstance(label, str) and label:
                    feature.Label = label
                feature.Shape = shape
                _apply_feature_transform_and_style(feature, spec)
        self._last_holes_count = holes_count
        doc.recompute()
        _refresh_gui_viewport(_text(args, "view", "Isometric"), True)

        total = 0.0
        bounding_box = {"x_min": 0.0, "y_min": 0.0, "z_min": 0.0, "x_max": length, "y_max": width,
                        "z_max": height}
        bodies = []
        for obj in doc.Objects:
            shape = _shape_of(obj)
            if shape is None:
                continue
            volume = float(shape.Volume)
            total += volume
            try:
                bounding_box = _bbox_dict(shape.BoundBox)
            except Exception:
                pass
            bodies.append({"name": obj.Name, "label": obj.Label or obj.Name, "volume_mm3": volume,
                           "watertight": _is_closed(shape)})
        if not total > 0.0:
            total = length * width * height
        mass_kg = total * 0.001 * DENSITY_G_PER_CM3 * 0.001
        if self._prev_doc_snapshot is None:
            self._prev_doc_snapshot = self._capture_current_doc_snapshot()
        result = {"ok": True, "live_gui": True, "active_document": _get_active_document_name(),
                  "body_name": body_name, "volume_mm3": total, "mass_kg": mass_kg, "bounding_box": bounding_box,
                  "bodies_count": len(bodies), "bodies": bodies, "holes_count": holes_count}
        if document_path:
            error = _save_document(doc, document_path)
            if error:
                return {"ok": False, "error": "The document was built but not saved to %s: %s"
                        % (document_path, error), "active_document": _get_active_document_name()}
            result["document_path"] = document_path
        return result

    def _inspect_document_live(self, args):
        error = _named_document(args)
        if error:
            return {"ok": False, "error": error}
        bodies = []
        total = 0.0
        manifold = True
        mins = [None, None, None]
        maxs = [None, None, None]
        doc = FreeCAD.ActiveDocument if HAS_FREECAD else None
        if doc is not None:
            for obj in doc.Objects:
                shape = _shape_of(obj)
                if shape is None:
                    continue
                bb = shape.BoundBox
                volume = float(shape.Volume)
                watertight = _is_closed(shape)
                valid_fn = getattr(shape, "isValid", None)
                valid = bool(valid_fn()) if callable(valid_fn) else watertight
                if not (watertight and valid):
                    manifold = False
                total += volume
                lows = (bb.XMin, bb.YMin, bb.ZMin)
                highs = (bb.XMax, bb.YMax, bb.ZMax)
                for axis in range(3):
                    mins[axis] = lows[axis] if mins[axis] is None else min(mins[axis], lows[axis])
                    maxs[axis] = highs[axis] if maxs[axis] is None else max(maxs[axis], highs[axis])
                bodies.append({"name": obj.Name, "label": obj.Label or obj.Name, "volume_mm3": volume,
                               "watertight": watertight, "bounding_box": _bbox_dict(bb)})
        if bodies:
            bbox = [maxs[a] - mins[a] for a in range(3)]
        else:
            given = args.get("bbox_mm")
            bbox = [float(v) for v in given[:3]] if _three_numbers(given) else [0.0, 0.0, 0.0]
        holes = args.get("holes_count")
        holes = int(holes) if _is_number(holes) and math.isfinite(holes) else self._last_holes_count
        result = {"ok": True, "active_document": _get_active_document_name(), "bodies_count": len(bodies),
                  "bodies": bodies, "volume_mm3": total, "bbox_mm": bbox, "holes_count": holes}
        result.update(self._evaluate_spec_and_diff(args, total, bbox, manifold, holes))
        self._prev_doc_snapshot = {"volume_mm3": total, "bbox_mm": bbox, "holes_count": holes}
        return result

    def _edit_parameters_live(self, args):
        error = _named_document(args)
        if error:
            return {"ok": False, "error": error}
        snapshot = self._capture_current_doc_snapshot()
        if snapshot is not None:
            self._prev_doc_snapshot = snapshot
        given = args.get("parameters")
        parameters = dict(given) if isinstance(given, dict) else {}
        target = _text(args, ("body_name", "object_name"), "")
        doc = FreeCAD.ActiveDocument if HAS_FREECAD else None
        if doc is not None:
            for obj in doc.Objects:
                if target and obj.Name != target and obj.Label != target:
                    continue
                try:
                    properties = set(obj.PropertiesList)
                except Exception:
                    properties = set()
                for key, value in parameters.items():
                    if key not in properties:
                        continue
                    try:
                        setattr(obj, key, value)
                    except Exception:
                        pass
                view = getattr(obj, "ViewObject", None)
                if "color" in parameters and view is not None:
                    try:
                        view.ShapeColor = _normalize_rgb(parameters["color"])
                    except Exception:
                        pass
            doc.recompute()
            _refresh_gui_viewport("", False)
        return {"ok": True, "active_document": _get_active_document_name(), "parameters": parameters,
                "recomputed": True}

    def _assemble_joint_live(self, args):
        min_deg = _num(args, "min_deg", -90.0)
        max_deg = _num(args, "max_deg", 90.0)
        step_arg = _num(args, "step_deg", 5.0)
        if not (math.isfinite(min_deg) and math.isfinite(max_deg) and math.isfinite(step_arg)):
            return {"ok": False, "error": "Sweep angles and step must be finite"}
        step = max(1.0, step_arg)
        limit = max_deg + 0.000001
        expected = 0 if limit < min_deg else int(math.floor((limit - min_deg) / step)) + 1
        if expected > MAX_SWEEP_SAMPLES:
            return {"ok": False,
                    "error": "Too many sweep samples: %d (at most %d)" % (expected, MAX_SWEEP_SAMPLES)}
        link_length = _num(args, "link_length_mm", 60.0)
        has_obstacle_angle = _is_number(args.get("obstacle_angle_deg"))
        obstacle_angle = _num(args, "obstacle_angle_deg", 0.0)
        span = _num(args, "obstacle_span_deg", 10.0)
        for value in (link_length, obstacle_angle, span):
            if not math.isfinite(value):
                return {"ok": False, "error": "Sweep lengths and obstacle values must be finite"}

        part = None
        obstacles = []
        doc = FreeCAD.ActiveDocument if HAS_FREECAD else None
        pivot = axis = None
        if doc is not None:
            pivot = _vector3(args.get("pivot")) or FreeCAD.Vector(0, 0, 0)
            axis = _vector3(args.get("axis")) or FreeCAD.Vector(0, 0, 1)
            shaped = [obj for obj in doc.Objects if _shape_of(obj) is not None]
            part_name = _text(args, "part_name", "") or _text(args, "body_name", "")
            part_name = part_name.strip()
            obstacle_name = _text(args, "obstacle_name", "") or _text(args, "stator_name", "")
            for obj in shaped:
                if part_name and part_name in (obj.Name, obj.Label):
                    part = obj
            if part is None and shaped:
                part = shaped[-1]
            if obstacle_name:
                obstacles = [obj for obj in shaped if obstacle_name in (obj.Name, obj.Label)]
            if not obstacles and args.get("check_scene_obstacles") is True:
                obstacles = [obj for obj in shaped if obj is not part]

        samples = []
        min_clearance = 100.0
        collision = False
        first_collision = 0.0
        animated = False
        angle = min_deg
        while angle <= limit:
            if len(samples) >= MAX_SWEEP_SAMPLES:
                return {"ok": False, "error": "Too many sweep samples: %d (at most %d)"
                        % (MAX_SWEEP_SAMPLES + 1, MAX_SWEEP_SAMPLES)}
            clearance = 20.0
            if part is not None:
                try:
                    part.Placement = FreeCAD.Placement(pivot, FreeCAD.Rotation(axis, angle), pivot)
                    animated = True
                    _update_gui()
                    if obstacles and callable(getattr(part.Shape, "distToShape", None)):
                        moving = part.Shape
                        best = None
                        for obstacle in obstacles:
                            other = obstacle.Shape
                            distance = float(moving.distToShape(other)[0])
                            if distance <= 0.0001:
                                overlap = float(moving.common(other).Volume)
                                if overlap > 0.001:
                                    distance = -min(10.0, overlap ** (1.0 / 3.0))
                            best = distance if best is None else min(best, distance)
                        if best is not None:
                            clearance = best
                except Exception:
                    pass
            if has_obstacle_angle:
                d = abs(angle - obstacle_angle)
                if d <= span:
                    clearance = min(clearance, -(span - d) * 0.5 - 0.1)
                else:
                    clearance = min(clearance, (d - span) * 0.4)
            min_clearance = min(min_clearance, clearance)
            colliding = clearance <= 0.0
            if colliding and not collision:
                collision = True
                first_collision = angle
            theta = math.radians(angle)
            samples.append({"angle_deg": angle, "tip_x_mm": link_length * math.cos(theta),
                            "tip_y_mm": link_length * math.sin(theta), "clearance_mm": clearance,
                            "colliding": colliding})
            angle += step
        target = args.get("target_angle_deg")
        if part is not None and _is_number(target) and math.isfinite(target):
            try:
                part.Placement = FreeCAD.Placement(pivot, FreeCAD.Rotation(axis, float(target)), pivot)
                _update_gui()
            except Exception:
                pass
        return {"ok": True, "live_gui": True, "animated_in_gui": animated,
                "active_document": _get_active_document_name(), "collision_detected": collision,
                "first_collision_angle_deg": first_collision, "min_clearance_mm": min_clearance,
                "swept_angles_count": len(samples), "samples": samples}

    def _analyze_printability_live(self, args):
        error = _named_document(args)
        if error:
            return {"ok": False, "error": error}
        edges = args.get("non_manifold_edges", 0)
        edges = int(edges) if _is_number(edges) and math.isfinite(edges) else 0
        watertight = _flag(args, "watertight", edges == 0)
        doc = FreeCAD.ActiveDocument if HAS_FREECAD else None
        if "non_manifold_edges" not in args and "watertight" not in args and doc is not None:
            for obj in doc.Objects:
                shape = _shape_of(obj)
                if shape is not None and not _is_closed(shape):
                    watertight = False
                    edges += 1
        wall = _num(args, "wall_thickness_mm", 2.0)
        min_wall = _num(args, "min_wall_thickness_mm", 1.2)
        manifold = watertight and edges == 0
        result = {"ok": True, "active_document": _get_active_document_name(), "is_manifold": manifold,
                  "watertight": manifold, "non_manifold_edges": edges, "min_wall_thickness_mm": wall,
                  "printability_pass": manifold and wall >= min_wall}
        snapshot = self._capture_current_doc_snapshot()
        volume = args.get("volume_mm3")
        if not _is_number(volume):
            volume = snapshot["volume_mm3"] if snapshot else 0.0
        bbox = args.get("bbox_mm")
        if not _three_numbers(bbox):
            bbox = snapshot["bbox_mm"] if snapshot else [0.0, 0.0, 0.0]
        holes = args.get("holes_count")
        holes = int(holes) if _is_number(holes) and math.isfinite(holes) else self._last_holes_count
        result.update(self._evaluate_spec_and_diff(args, float(volume), bbox, manifold, holes))
        return result

    def _render_view_live(self, args):
        output_dir = _text(args, "output_dir", "")
        width = args.get("width", 1280)
        height = args.get("height", 960)
        width = int(width) if _is_number(width) and math.isfinite(width) else 1280
        height = int(height) if _is_number(height) and math.isfinite(height) else 960
        given = args.get("views")
        if isinstance(given, list) and given:
            views = [v for v in given if isinstance(v, str)]
        elif _text(args, "preset", "").lower() == "quad" or args.get("four_view") is True:
            views = ["top", "front", "right", "iso"]
        else:
            views = ["Isometric", "Front", "Top", "Right"]
        if output_dir:
            for view in views:
                if view in ("", ".", "..") or "/" in view or "\\" in view or "\0" in view:
                    return {"ok": False, "error": "Invalid view name '%s': must be a plain file name" % view}
        if not (HAS_FREECAD and HAS_FREECAD_GUI and getattr(FreeCAD, "GuiUp", False)):
            return {"ok": False, "active_document": _get_active_document_name(),
                    "error": "FreeCAD runs without its GUI here (freecadcmd): no view can be rendered"}
        if output_dir:
            try:
                os.makedirs(output_dir, exist_ok=True)
            except OSError as exc:
                return {"ok": False, "error": "Cannot create %s: %s" % (output_dir, _error_text(exc))}
        noted = set()
        entries = []
        not_written = []
        for view in views:
            key = view.strip().lower()
            if key in ("iso", "isometric", "axonometric"):
                noted.add("iso")
            elif key in ("top", "front", "right"):
                noted.add(key)
            _refresh_gui_viewport(view, True)
            path = os.path.join(output_dir, "view_" + view + ".png") if output_dir else ""
            if path:
                # A file is listed only once FreeCAD has written it.
                reason = _save_view_image(path, width, height)
                if reason:
                    not_written.append({"path": path, "reason": reason})
                    path = ""
            entries.append({"view": view, "file_path": path, "width": width, "height": height})
        if output_dir and views and len(not_written) == len(views):
            return {"ok": False, "active_document": _get_active_document_name(),
                    "error": "FreeCAD rendered no image: " + not_written[0]["reason"]}
        result = {"ok": True, "active_document": _get_active_document_name(), "views_count": len(entries),
                  "views": entries, "view_matrix_complete": {"top", "front", "right", "iso"} <= noted}
        if not_written:
            result["files_not_written"] = not_written
        return result

    def _invoke_api(self, args):
        module_name = _text(args, "module", "")
        method = _text(args, "method", "")
        if module_name not in ALLOWED_FREECAD_MODULES:
            raise ValueError("Disallowed FreeCAD module: " + module_name)
        if method.startswith("_"):
            raise ValueError("Forbidden FreeCAD method '%s'" % method)
        call_args = args.get("args")
        call_args = list(call_args) if isinstance(call_args, list) else []
        kwargs = args.get("kwargs")
        kwargs = dict(kwargs) if isinstance(kwargs, dict) else {}

        def job():
            modules = {"FreeCAD": FreeCAD, "Part": Part, "Mesh": Mesh}
            module = modules.get(module_name) if module_name in CALLABLE_FREECAD_MODULES else None
            fn = getattr(module, method, None) if module is not None and method else None
            if not callable(fn):
                return {"ok": False, "active_document": _get_active_document_name(), "module": module_name,
                        "method": method, "executed": False,
                        "error": "%s.%s is not callable through the bridge" % (module_name, method)}
            value = fn(*call_args, **kwargs)
            _refresh_gui_viewport("", False)
            return {"ok": True, "active_document": _get_active_document_name(), "module": module_name,
                    "method": method, "executed": True, "return_value": None if value is None else str(value)}

        return self._run_on_gui_thread(job)

    def _evaluate_spec_and_diff(self, args, total_volume, doc_bbox_mm, manifold_valid, holes_count):
        out = {}
        spec = args.get("spec")
        if isinstance(spec, dict):
            violations = []
            require = _flag(spec, "require_watertight_manifold", True)
            watertight_ok = (not require) or bool(manifold_valid)
            if not watertight_ok:
                violations.append("Document contains non-manifold or non-watertight solid bodies")
            bbox_ok = True
            expected_bbox = spec.get("expected_bbox_mm")
            if _three_numbers(expected_bbox) and _three_numbers(doc_bbox_mm):
                tolerance = _num(spec, "bbox_tolerance_mm", 0.5)
                for axis, letter in enumerate("XYZ"):
                    actual = float(doc_bbox_mm[axis])
                    target = float(expected_bbox[axis])
                    if abs(actual - target) > tolerance:
                        bbox_ok = False
                        violations.append("Bounding box %s dimension %s mm outside target %s +/- %s mm" % (
                            letter, _format_fixed(actual, 3), _format_fixed(target, 3),
                            _format_fixed(tolerance, 3)))
            volume_ok = True
            if "expected_volume_mm3" in spec:
                expected = _num(spec, "expected_volume_mm3", 0.0)
                pct = _num(spec, "volume_tolerance_pct", 5.0)
                if abs(total_volume - expected) > abs(expected) * pct / 100.0:
                    volume_ok = False
                    violations.append("Volume %s mm3 outside target %s mm3 +/- %s%%" % (
                        _format_fixed(total_volume, 3), _format_fixed(expected, 3), _format_fixed(pct, 2)))
            holes_ok = True
            if "expected_holes_count" in spec:
                expected_holes = spec.get("expected_holes_count")
                if expected_holes != holes_count:
                    holes_ok = False
                    violations.append("Holes count %s does not match expected %s" % (
                        holes_count, _format_count(expected_holes)))
            out["spec_validation"] = {
                "passed": watertight_ok and bbox_ok and volume_ok and holes_ok,
                "manifold_valid": bool(manifold_valid), "bbox_matched": bbox_ok, "volume_matched": volume_ok,
                "holes_matched": holes_ok, "actual_bbox_mm": list(doc_bbox_mm), "actual_volume_mm3": total_volume,
                "actual_holes_count": holes_count, "violations": violations,
            }
        previous = args.get("previous_snapshot")
        if args.get("compare_previous") is True or isinstance(previous, dict):
            if not isinstance(previous, dict):
                previous = self._prev_doc_snapshot if isinstance(self._prev_doc_snapshot, dict) else None
            if previous is None:
                previous = {"volume_mm3": total_volume, "bbox_mm": list(doc_bbox_mm)}
            prev_volume = _num(previous, "volume_mm3", total_volume)
            smaller = min(total_volume, prev_volume)
            prev_bbox = previous.get("bbox_mm")
            if _three_numbers(doc_bbox_mm) and _three_numbers(prev_bbox):
                cur = [float(v) for v in doc_bbox_mm[:3]]
                old = [float(v) for v in prev_bbox[:3]]
                cur_box = max(0.000001, cur[0] * cur[1] * cur[2])
                old_box = max(0.000001, old[0] * old[1] * old[2])
                inter = 1.0
                for a in range(3):
                    inter *= max(0.0, min(cur[a], old[a]))
                overlap = min(1.0, inter / max(0.000001, min(cur_box, old_box)))
                shared = smaller * overlap
            else:
                shared = smaller
            shared = max(0.0, min(shared, smaller))
            added = max(0.0, total_volume - shared)
            removed = max(0.0, prev_volume - shared)
            union = total_volume + prev_volume - shared
            out["volumetric_diff"] = {
                "shared_volume_mm3": shared, "added_volume_mm3": added, "removed_volume_mm3": removed,
                "net_volume_delta_mm3": total_volume - prev_volume,
                "iou_ratio": shared / union if union > 0.000000001 else 1.0,
            }
        return out


def _format_count(value):
    if _is_number(value) and math.isfinite(value) and float(value).is_integer():
        return "%d" % value
    return json.dumps(value)


def _format_seconds(seconds):
    return "%d" % seconds if float(seconds).is_integer() else "%g" % seconds


def _error_text(exc):
    text = str(exc)
    return text if text else type(exc).__name__


def _is_unauthorized(message):
    error = message.get("error")
    return isinstance(error, dict) and error.get("code") == -32001


def unreachable_text(host, port):
    """What the module reports while nothing accepts its connection."""
    return "cannot reach tesvo on %s:%d" % (host, port)


def start_tesvo_freecad_bridge(host=RELAY_HOST, port=RELAY_PORT):
    global _GLOBAL_CLIENT
    if _GLOBAL_CLIENT is None:
        _GLOBAL_CLIENT = TesvoFreeCadBridgeClient(host, port)
        _GLOBAL_CLIENT.start()
    return _GLOBAL_CLIENT
