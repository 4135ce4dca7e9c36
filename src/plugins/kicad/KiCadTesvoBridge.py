# KiCadTesvoBridge.py - KiCad Live pcbnew Action Plugin for tesvo-eda-bridge
#
# Connects the board open in KiCad's PCB editor to the tesvo bridge over its
# loopback relay port (plain TCP, one JSON message per line). The bridge
# relays kicad_inspect_project, kicad_edit_pcb, kicad_sync_sch_to_pcb and
# kicad_run_drc here when the live board is wanted.
#
# Every connection starts with a challenge: the plugin sends a fresh nonce and
# goes on only when the bridge answers with a nonce of its own and
# HMAC-SHA256(relay token, "bridge:" + its nonce + ":" + ours). The plugin then
# registers with HMAC-SHA256(relay token, "plugin:" + its nonce + ":" + ours),
# never with the token itself. So a stranger listening on the port while the
# bridge is down, even one replaying answers it got from the bridge, learns
# neither the token nor gets to drive the board.
#
# All pcbnew work runs on KiCad's GUI thread (wx.CallAfter); the connection
# thread does the socket work and waits for it.

import hashlib
import hmac
import json
import math
import os
import secrets
import socket
import sys
import threading
import time

try:
    import pcbnew
    HAS_PCBNEW = True
except Exception:
    pcbnew = None
    HAS_PCBNEW = False

try:
    import wx
    HAS_WX = True
except Exception:
    wx = None
    HAS_WX = False

BRIDGE_VERSION = "__TESVO_VERSION__"
RELAY_TOKEN = "__TESVO_RELAY_TOKEN__"

RELAY_HOST = "127.0.0.1"
# The port the bridge's relay listens on, stamped at deployment like the
# version and the token.
RELAY_PORT = int("__TESVO_RELAY_PORT__")

_CONNECT_TIMEOUT_S = 5.0
_RECEIVE_TIMEOUT_S = 2.0
# Pause after every disconnect, clean or not, before connecting again.
_RECONNECT_PAUSE_S = 2.0
# How long the connection thread waits for a job on the GUI thread.
_GUI_WAIT_S = 15.0
# The relay drops a connection whose message exceeds 4 MiB.
_MAX_REPLY_BYTES = 4 * 1024 * 1024
# Incoming bytes held without a complete line before the connection is dropped.
_MAX_PENDING_BYTES = 64 * 1024 * 1024
# Two ends, widths or positions this close (in nanometres, KiCad's internal
# unit) are the same.
_SAME_NM = 1000

_UNAUTHORIZED_CODE = -32001


def unreachable_text(host, port):
    """What the plugin reports while nothing accepts its connection."""
    return "cannot reach tesvo on %s:%d" % (host, port)


def _vec2i(x, y):
    return pcbnew.VECTOR2I(int(round(pcbnew.FromMM(float(x)))), int(round(pcbnew.FromMM(float(y)))))


def _const(name, fallback):
    if HAS_PCBNEW and hasattr(pcbnew, name):
        return getattr(pcbnew, name)
    return fallback


def _const_or_none(name):
    if HAS_PCBNEW and hasattr(pcbnew, name):
        return getattr(pcbnew, name)
    return None


F_CU = _const("F_Cu", 0)
B_CU = _const("B_Cu", 31)
B_SILKS = _const("B_SilkS", 36)
F_SILKS = _const("F_SilkS", 37)
EDGE_CUTS = _const("Edge_Cuts", 44)
F_MASK = _const_or_none("F_Mask")
B_MASK = _const_or_none("B_Mask")
F_PASTE = _const_or_none("F_Paste")
B_PASTE = _const_or_none("B_Paste")

PAD_ATTRIB_PTH = _const("PAD_ATTRIB_PTH", 0)
PAD_ATTRIB_SMD = _const("PAD_ATTRIB_SMD", 1)
PAD_ATTRIB_NPTH = _const("PAD_ATTRIB_NPTH", 3)

PAD_SHAPE_CIRCLE = _const("PAD_SHAPE_CIRCLE", 0)
PAD_SHAPE_RECT = _const("PAD_SHAPE_RECT", 1)
PAD_SHAPE_OVAL = _const("PAD_SHAPE_OVAL", 2)
PAD_SHAPE_ROUNDRECT = _const("PAD_SHAPE_ROUNDRECT", 4)

SHAPE_T_SEGMENT = _const_or_none("SHAPE_T_SEGMENT")
SHAPE_T_RECT = _const_or_none("SHAPE_T_RECT")


def _kicad_version():
    try:
        text = str(pcbnew.Version()) if HAS_PCBNEW and hasattr(pcbnew, "Version") else ""
    except Exception:
        text = ""
    words = text.split()
    version = words[0].strip("()") if words else ""
    return version or "10.0"


def _board():
    if not HAS_PCBNEW:
        return None
    try:
        return pcbnew.GetBoard()
    except Exception:
        return None


def _board_file():
    board = _board()
    if board is None:
        return ""
    try:
        return str(board.GetFileName())
    except Exception:
        return ""


def _same_file(a, b):
    if not a or not b:
        return False
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


_MAX_SERVER_NONCE = 128


def _relay_proof(token, side, server_nonce, nonce):
    message = side + ":" + server_nonce + ":" + nonce
    return hmac.new(token.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()


def _first(args, keys, default):
    for key in keys:
        if key in args and args[key] is not None:
            return args[key]
    return default


def _number(args, keys, default):
    value = _first(args, keys, default)
    try:
        value = float(value)
    except (TypeError, ValueError):
        return float(default)
    return value if math.isfinite(value) else float(default)


def _text(value):
    return value.strip() if isinstance(value, str) else ""


def _seconds_text(seconds):
    return "%g" % seconds


class _GuiJob(object):
    """One piece of work posted to the GUI thread. Once the waiting side gives
    up, a job that has not started never runs."""

    def __init__(self, fn):
        self._fn = fn
        self._lock = threading.Lock()
        self._state = "pending"  # pending, running, done, abandoned
        self.finished = threading.Event()
        self.result = None
        self.error = None

    def run(self):
        with self._lock:
            if self._state != "pending":
                return
            self._state = "running"
        try:
            self.result = self._fn()
        except Exception as exc:
            self.error = str(exc) or exc.__class__.__name__
        with self._lock:
            if self._state == "running":
                self._state = "done"
        self.finished.set()

    def abandon(self):
        """Marks the job abandoned; true when it had not finished."""
        with self._lock:
            if self._state == "done":
                return False
            self._state = "abandoned"
            return True


class KiCadTesvoBridgeClient(object):
    """Connects an open KiCad pcbnew session to tesvo-eda-bridge on 127.0.0.1 at
    the relay port stamped at deployment."""

    def __init__(self, host=RELAY_HOST, port=RELAY_PORT):
        self._host = host
        self._port = port
        # The last connection attempt found nothing to connect to; reported
        # once until the bridge is reached again.
        self._unreachable = False
        self._unreachable_reported = False
        # The bridge has proved the token on the current connection.
        self._linked = False
        self._running = False
        self._sock = None
        self._thread = None
        self._last_document = ""
        self._token_proof = None
        try:
            self._file_mtime = os.path.getmtime(__file__)
        except Exception:
            self._file_mtime = 0.0

    # ----------------------------------------------------------------- life

    def start(self):
        if self._running:
            return
        self._running = True
        self._thread = threading.Thread(target=self._run_loop, name="tesvo-kicad-bridge")
        self._thread.daemon = True
        self._thread.start()

    def _run_loop(self):
        while self._running:
            sock = None
            try:
                try:
                    sock = socket.create_connection((self._host, self._port), timeout=_CONNECT_TIMEOUT_S)
                except OSError:
                    self._note_unreachable()
                    raise
                self._unreachable = False
                sock.settimeout(_RECEIVE_TIMEOUT_S)
                self._sock = sock
                self._serve_connection(sock)
            except Exception:
                pass
            finally:
                self._linked = False
                self._sock = None
                if sock is not None:
                    try:
                        sock.close()
                    except Exception:
                        pass
            if self._running:
                time.sleep(_RECONNECT_PAUSE_S)

    def _note_unreachable(self):
        self._unreachable = True
        if self._unreachable_reported:
            return
        self._unreachable_reported = True
        # KiCad passes a plugin's standard error on to its own.
        try:
            sys.stderr.write("[tesvo] " + unreachable_text(self._host, self._port) + "\n")
            sys.stderr.flush()
        except Exception:
            pass

    def status_text(self):
        """The link's state in one line, for the toolbar button's message."""
        # A client made by an older file (then hot-reloaded) lacks the flags.
        if getattr(self, "_linked", False):
            return "Connected to tesvo on %s:%d" % (self._host, self._port)
        if getattr(self, "_unreachable", False):
            return unreachable_text(self._host, self._port)
        return "Connecting to tesvo on %s:%d" % (self._host, self._port)

    # ------------------------------------------------------------- protocol

    def _send(self, sock, message):
        sock.sendall((json.dumps(message, separators=(",", ":")) + "\n").encode("utf-8"))

    def _lines(self, sock, pending):
        """Yields the complete non-empty lines of the connection, decoded;
        None on every receive time-out. Returns when the peer closes."""
        scanned = 0  # bytes of `pending` known to hold no line end
        while self._running:
            newline = pending.find(b"\n", scanned)
            if newline >= 0:
                raw = bytes(pending[:newline])
                del pending[:newline + 1]
                scanned = 0
                line = raw.decode("utf-8", "replace").strip()
                if line:
                    yield line
                continue
            scanned = len(pending)
            try:
                data = sock.recv(4096)
            except socket.timeout:
                yield None
                continue
            if not data:
                return
            pending.extend(data)
            if len(pending) > _MAX_PENDING_BYTES:
                raise ValueError("relay line too long")

    def _prove_relay(self, sock, lines):
        """Sends a challenge and checks the bridge's proof of the token; returns
        this connection's registration proof, or None when the peer is not the
        bridge."""
        nonce = secrets.token_hex(16)
        challenge_id = "kicad-challenge"
        self._send(sock, {"jsonrpc": "2.0", "id": challenge_id, "method": "plugin/register",
                          "params": {"app": "kicad", "nonce": nonce}})
        deadline = time.monotonic() + _CONNECT_TIMEOUT_S
        for line in lines:
            if line is None:
                if time.monotonic() > deadline:
                    return None
                continue
            # The bridge sends nothing else before it has answered the
            # challenge; anything else is not the bridge.
            message = json.loads(line)
            if not isinstance(message, dict) or message.get("id") != challenge_id:
                return None
            result = message.get("result")
            if not isinstance(result, dict) or result.get("status") != "challenge":
                return None
            proof = result.get("server_proof")
            server_nonce = result.get("server_nonce")
            if not isinstance(proof, str) or not isinstance(server_nonce, str):
                return None
            if not 0 < len(server_nonce) <= _MAX_SERVER_NONCE:
                return None
            expected = _relay_proof(RELAY_TOKEN, "bridge", server_nonce, nonce)
            if not hmac.compare_digest(proof.encode("utf-8"), expected.encode("utf-8")):
                return None
            return _relay_proof(RELAY_TOKEN, "plugin", server_nonce, nonce)
        return None

    def _registration(self):
        version = _kicad_version()
        return {"jsonrpc": "2.0", "id": "kicad-reg-1", "method": "plugin/register",
                "params": {"app": "kicad", "version": version, "bridge_version": BRIDGE_VERSION,
                           "app_version": version, "active_document": self._last_document,
                           "token_proof": self._token_proof}}

    def _status(self):
        return {"jsonrpc": "2.0", "id": "kicad-status", "method": "plugin/status",
                "params": {"app": "kicad", "active_document": self._last_document,
                           "version": _kicad_version(), "token_proof": self._token_proof}}

    def _serve_connection(self, sock):
        pending = bytearray()
        lines = self._lines(sock, pending)
        self._token_proof = self._prove_relay(sock, lines)
        if self._token_proof is None:
            return
        self._linked = True
        self._unreachable_reported = False
        self._last_document = _board_file()
        self._send(sock, self._registration())
        for line in lines:
            if line is None:
                document = _board_file()
                if document != self._last_document:
                    self._last_document = document
                    self._send(sock, self._status())
                continue
            message = json.loads(line)
            if not isinstance(message, dict):
                continue
            error = message.get("error")
            if isinstance(error, dict) and error.get("code") == _UNAUTHORIZED_CODE:
                return
            if message.get("method") != "tools/call":
                continue
            params = message.get("params")
            if not isinstance(params, dict):
                params = {}
            name = params.get("name")
            name = name if isinstance(name, str) else ""
            args = params.get("arguments")
            if not isinstance(args, dict):
                args = {}
            result = self._serve_tool_call(name, args)
            self._send_reply(sock, message.get("id"), result)

    def _send_reply(self, sock, request_id, result):
        line = (json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result},
                           separators=(",", ":")) + "\n").encode("utf-8")
        if len(line) > _MAX_REPLY_BYTES:
            # The relay would drop the connection; say why instead.
            result = {"ok": False, "live_gui": True,
                      "error": "Live answer too large for the relay (%d bytes); use the board file" % len(line)}
            line = (json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result},
                               separators=(",", ":")) + "\n").encode("utf-8")
        sock.sendall(line)

    # ---------------------------------------------------------------- tools

    def _serve_tool_call(self, name, args):
        # A redeployed file takes effect here: the tool is looked up after
        # the check, so it already runs the new code.
        self._maybe_hot_reload()
        return self._call_tool(name, args)

    def _call_tool(self, name, args):
        if name == "kicad_active_board":
            document = _board_file()
            return {"ok": True, "live_gui": True, "active_document": document,
                    "board_open": bool(document)}
        if name == "kicad_inspect_project":
            return self._run_on_gui_thread(self._inspect_live_board)
        if name in ("kicad_edit_pcb", "kicad_sync_sch_to_pcb"):
            return self._run_on_gui_thread(lambda: self._apply_live_pcb_edits(args))
        if name == "kicad_run_drc":
            return self._run_live_drc()
        return {"ok": False, "error": "Unsupported KiCad plugin tool: " + name, "live_gui": True}

    def _run_on_gui_thread(self, fn):
        app = None
        if HAS_WX:
            try:
                app = wx.GetApp()
            except Exception:
                app = None
        if app is None or wx.IsMainThread():
            try:
                return fn()
            except Exception as exc:
                return {"ok": False, "error": str(exc) or exc.__class__.__name__, "live_gui": True}
        job = _GuiJob(fn)
        wx.CallAfter(job.run)
        if not job.finished.wait(_GUI_WAIT_S) and job.abandon():
            return {"ok": False, "live_gui": True,
                    "error": "KiCad GUI did not finish the request within %s s" % _seconds_text(_GUI_WAIT_S)}
        if job.error is not None:
            return {"ok": False, "error": job.error, "live_gui": True}
        return job.result

    def _maybe_hot_reload(self):
        path = __file__
        try:
            if not os.path.exists(path):
                return
            mtime = os.path.getmtime(path)
            if mtime == self._file_mtime:
                return
            self._file_mtime = mtime
            with open(path, "r", encoding="utf-8") as handle:
                source = handle.read()
            namespace = {"__file__": path, "__name__": "KiCadTesvoBridge_reloaded"}
            exec(compile(source, path, "exec"), namespace)
            new_class = namespace.get("KiCadTesvoBridgeClient")
            if isinstance(new_class, type):
                self.__class__ = new_class
        except Exception:
            pass

    # ----------------------------------------------------------- inspection

    def _inspect_live_board(self):
        board = _board()
        footprints = []
        pads = []
        tracks = []
        vias = []
        outline_segments = 0
        if board is not None:
            to_mm = pcbnew.ToMM
            layer_names = {}

            def layer_name(layer):
                name = layer_names.get(layer)
                if name is None:
                    try:
                        name = str(board.GetLayerName(layer))
                    except Exception:
                        name = "F.Cu"
                    layer_names[layer] = name
                return name

            through = (PAD_ATTRIB_PTH, PAD_ATTRIB_NPTH)
            for fp in board.GetFootprints():
                pos = fp.GetPosition()
                fp_layer = layer_name(fp.GetLayer())
                ref = str(fp.GetReference())
                fp_pads = []
                for pad in fp.Pads():
                    ppos = pad.GetPosition()
                    try:
                        number = str(pad.GetNumber())
                    except Exception:
                        number = "1"
                    try:
                        net = str(pad.GetNetname())
                    except Exception:
                        net = ""
                    try:
                        size = pad.GetSize()
                        width = to_mm(size.x) if size.x > 0 else 0.8
                        height = to_mm(size.y) if size.y > 0 else 0.8
                    except Exception:
                        width = height = 0.8
                    fp_pads.append({"number": number, "pad": number, "ref": ref,
                                    "x": to_mm(ppos.x), "y": to_mm(ppos.y),
                                    "width": width, "height": height,
                                    "layer": self._pad_layer(pad, through, fp_layer), "net": net})
                pads.extend(fp_pads)
                footprints.append({"reference": ref, "value": str(fp.GetValue()),
                                   "x": to_mm(pos.x), "y": to_mm(pos.y),
                                   "rotation": fp.GetOrientationDegrees(), "layer": fp_layer,
                                   "pads": fp_pads})
            via_class = pcbnew.PCB_VIA
            for item in board.GetTracks():
                if isinstance(item, via_class):
                    pos = item.GetPosition()
                    vias.append({"net": str(item.GetNetname()), "x": to_mm(pos.x), "y": to_mm(pos.y),
                                 "size": self._via_size_mm(item)})
                    continue
                start = item.GetStart()
                end = item.GetEnd()
                try:
                    width = to_mm(item.GetWidth())
                except Exception:
                    width = 0.25
                tracks.append({"net": str(item.GetNetname()), "x1": to_mm(start.x), "y1": to_mm(start.y),
                               "x2": to_mm(end.x), "y2": to_mm(end.y), "width": width,
                               "layer": layer_name(item.GetLayer())})
            for drawing in board.GetDrawings():
                if drawing.GetLayer() == EDGE_CUTS:
                    outline_segments += 1
        return {"ok": True, "live_gui": True, "active_document": _board_file(),
                "footprints_count": len(footprints), "pads_count": len(pads),
                "tracks_count": len(tracks), "vias_count": len(vias),
                "outline_segments": outline_segments,
                "footprints": footprints, "pads": pads, "tracks": tracks, "vias": vias}

    @staticmethod
    def _pad_layer(pad, through, fp_layer):
        try:
            if pad.GetAttribute() in through:
                return "*.Cu"
        except Exception:
            pass
        try:
            if pad.GetDrillSize().x > 0:
                return "*.Cu"
        except Exception:
            pass
        try:
            layers = pad.GetLayerSet()
            front = layers.Contains(F_CU)
            back = layers.Contains(B_CU)
        except Exception:
            return fp_layer
        if front and back:
            return "*.Cu"
        if back:
            return "B.Cu"
        if front:
            return "F.Cu"
        return fp_layer

    @staticmethod
    def _via_size_mm(via):
        # KiCad 9 keeps a via's width per layer; the one-argument form warns.
        for args in ((F_CU,), ()):
            try:
                return pcbnew.ToMM(via.GetWidth(*args))
            except Exception:
                continue
        return 0.6

    # ---------------------------------------------------------------- edits

    def _apply_live_pcb_edits(self, args):
        if not HAS_PCBNEW:
            return {"ok": False, "error": "pcbnew.GetBoard() is not available"}
        board = _board()
        if board is None:
            return {"ok": False, "error": "No active PCB board in pcbnew"}
        # Only the board that is open takes an edit made to its file.
        wanted = args.get("pcb_path")
        if isinstance(wanted, str) and wanted:
            document = _board_file()
            if not _same_file(wanted, document):
                return {"ok": False, "live_gui": True, "active_document": document,
                        "error": "The board open in pcbnew is '%s', not '%s'; it was not changed"
                                 % (document, wanted)}
        edit = _BoardEdit(board)
        if args.get("clear_existing") is True or args.get("clear_board") is True:
            edit.clear_board()
        nets = args.get("nets")
        if isinstance(nets, list):
            for entry in nets:
                if isinstance(entry, dict):
                    edit.net(entry.get("name"))
                elif isinstance(entry, str):
                    edit.net(entry)
        edit.apply_outline(args.get("board_outline"))
        placements = _first(args, ("footprints", "placements"), None)
        if isinstance(placements, list):
            for entry in placements:
                if isinstance(entry, dict):
                    edit.place_footprint(entry)
        tracks = _first(args, ("tracks", "add_tracks"), None)
        if isinstance(tracks, list):
            for entry in tracks:
                if isinstance(entry, dict):
                    edit.add_track(entry)
        vias = _first(args, ("vias", "add_vias"), None)
        if isinstance(vias, list):
            for entry in vias:
                if isinstance(entry, dict):
                    edit.add_via(entry)
        edit.finish()
        return {"ok": True, "live_gui": True, "active_document": _board_file(),
                "created_footprints": edit.created_footprints,
                "updated_footprints": edit.updated_footprints,
                "created_pads": edit.created_pads,
                "created_tracks": edit.created_tracks,
                "created_vias": edit.created_vias,
                "created_outline_segments": edit.created_outline_segments,
                "registered_nets": edit.registered_nets}

    # ------------------------------------------------------------------ DRC

    def _run_live_drc(self):
        inspection = self._run_on_gui_thread(self._inspect_live_board)
        if not isinstance(inspection, dict) or not inspection.get("ok"):
            return inspection
        pads_by_net = {}
        order = []
        for pad in inspection.get("pads", []):
            net = pad.get("net") or ""
            if not net:
                continue
            if net not in pads_by_net:
                pads_by_net[net] = 0
                order.append(net)
            pads_by_net[net] += 1
        routed = set(track.get("net") for track in inspection.get("tracks", []) if track.get("net"))
        unconnected = [net for net in order if pads_by_net[net] >= 2 and net not in routed]
        return {"ok": True, "live_gui": True, "active_document": inspection.get("active_document", ""),
                "violation_count": 0, "unconnected_count": len(unconnected), "violations": [],
                "unconnected_items": unconnected,
                "footprints": inspection.get("footprints", []), "pads": inspection.get("pads", []),
                "tracks": inspection.get("tracks", []), "vias": inspection.get("vias", [])}


# Default pads of a new footprint given without "pads": (number, x, y, w, h,
# type, shape, drill).
def _default_pads(identifier):
    upper = identifier.upper()
    if "SOT-23" in upper:
        return [("1", -0.95, 1.1, 0.6, 0.7, "smd", "rect", 0.0),
                ("2", 0.95, 1.1, 0.6, 0.7, "smd", "rect", 0.0),
                ("3", 0.0, -1.1, 0.6, 0.7, "smd", "rect", 0.0)]
    if "SOIC-8" in upper or "SOP-8" in upper:
        left = [(str(i + 1), -2.7, -1.905 + i * 1.27, 1.5, 0.6, "smd", "rect", 0.0) for i in range(4)]
        right = [(str(i + 5), 2.7, 1.905 - i * 1.27, 1.5, 0.6, "smd", "rect", 0.0) for i in range(4)]
        return left + right
    if "PINHEADER" in upper or "CONN_01X02" in upper:
        return [("1", 0.0, -1.27, 1.7, 1.7, "thru_hole", "rect", 1.0),
                ("2", 0.0, 1.27, 1.7, 1.7, "thru_hole", "circle", 1.0)]
    if "0805" in upper:
        return [("1", -1.0, 0.0, 1.0, 1.3, "smd", "rect", 0.0), ("2", 1.0, 0.0, 1.0, 1.3, "smd", "rect", 0.0)]
    return [("1", -0.8, 0.0, 0.8, 0.9, "smd", "rect", 0.0), ("2", 0.8, 0.0, 0.8, 0.9, "smd", "rect", 0.0)]


def _outline_unchanged(board, lines):
    """True when the given outline lines are exactly the board's straight
    Edge.Cuts lines, as the bridge's board reader sees them: a segment by its
    ends, a rectangle by its two corners. Ends match within _SAME_NM, in
    either direction."""
    given = []
    for line in lines:
        if not isinstance(line, dict):
            continue
        a = _vec2i(_number(line, ("x1",), 0.0), _number(line, ("y1",), 0.0))
        b = _vec2i(_number(line, ("x2",), 0.0), _number(line, ("y2",), 0.0))
        given.append(((a.x, a.y), (b.x, b.y)))
    present = []
    for drawing in board.GetDrawings():
        if drawing.GetLayer() != EDGE_CUTS:
            continue
        if drawing.GetShape() not in (SHAPE_T_SEGMENT, SHAPE_T_RECT):
            continue
        a, b = drawing.GetStart(), drawing.GetEnd()
        present.append(((a.x, a.y), (b.x, b.y)))
    if len(given) != len(present):
        return False

    def near(p, q):
        return abs(p[0] - q[0]) <= _SAME_NM and abs(p[1] - q[1]) <= _SAME_NM

    for start, end in given:
        for i, (a, b) in enumerate(present):
            if (near(start, a) and near(end, b)) or (near(start, b) and near(end, a)):
                del present[i]
                break
        else:
            return False
    return True


def _remove(board, item):
    """Takes an item off the board and keeps it alive. pcbnew's Python
    Remove() hands the item to its Python wrapper, which deletes it once the
    wrapper is gone; but other parts of pcbnew (connectivity, the editor's
    view and undo list) may still point at it, and reading it then crashes
    KiCad. An item removed by an edit is small: it is left to leak."""
    board.Remove(item)
    try:
        item.thisown = 0
    except Exception:
        pass


class _BoardEdit(object):
    """One run of live edits on a board: net cache, counters and the indexes
    that make adding tracks and vias idempotent (the bridge's live refresh
    sends the whole edited board)."""

    def __init__(self, board):
        self.board = board
        self.created_footprints = 0
        self.updated_footprints = 0
        self.created_pads = 0
        self.created_tracks = 0
        self.created_vias = 0
        self.created_outline_segments = 0
        self.registered_nets = 0
        self._nets = {}
        self._footprints = None
        self._track_index = None
        self._via_index = None

    # Nets ------------------------------------------------------------------

    def net(self, name):
        name = _text(name)
        if not name:
            return None
        item = self._nets.get(name)
        if item is not None:
            return item
        item = self.board.FindNet(name)
        if item is None:
            item = pcbnew.NETINFO_ITEM(self.board, name)
            self.board.Add(item)
            self.registered_nets += 1
        self._nets[name] = item
        return item

    # Layers ----------------------------------------------------------------

    def copper_layer(self, name):
        """The copper layer a name gives: a copper layer of the board by its
        name, else F.Cu."""
        if name == "B.Cu":
            return B_CU
        if isinstance(name, str) and name and name != "F.Cu":
            try:
                layer = self.board.GetLayerID(name)
                if layer >= 0 and pcbnew.IsCopperLayer(layer):
                    return layer
            except Exception:
                pass
        return F_CU

    # Whole board -------------------------------------------------------------

    def clear_board(self):
        for fp in list(self.board.GetFootprints()):
            _remove(self.board, fp)
        for item in list(self.board.GetTracks()):
            _remove(self.board, item)
        for drawing in list(self.board.GetDrawings()):
            _remove(self.board, drawing)
        self._footprints = None
        self._track_index = None
        self._via_index = None

    def apply_outline(self, outline):
        lines = []
        if isinstance(outline, dict):
            given = outline.get("lines")
            if isinstance(given, list) and given:
                lines = given
            else:
                x = _number(outline, ("x",), 0.0)
                y = _number(outline, ("y",), 0.0)
                w = _number(outline, ("width_mm", "width"), 0.0)
                h = _number(outline, ("height_mm", "height"), 0.0)
                if w > 0 and h > 0:
                    lines = [{"x1": x, "y1": y, "x2": x + w, "y2": y},
                             {"x1": x + w, "y1": y, "x2": x + w, "y2": y + h},
                             {"x1": x + w, "y1": y + h, "x2": x, "y2": y + h},
                             {"x1": x, "y1": y + h, "x2": x, "y2": y}]
        elif isinstance(outline, list):
            lines = outline
        if not lines:
            return
        if _outline_unchanged(self.board, lines):
            # The bridge sends the saved board's outline back after every
            # edit. It holds only the straight lines, so replacing the
            # drawings would lose the board's arcs, circles and curves.
            return
        for drawing in list(self.board.GetDrawings()):
            if drawing.GetLayer() == EDGE_CUTS:
                _remove(self.board, drawing)
        for line in lines:
            if not isinstance(line, dict):
                continue
            shape = pcbnew.PCB_SHAPE(self.board)
            if SHAPE_T_SEGMENT is not None:
                shape.SetShape(SHAPE_T_SEGMENT)
            shape.SetStart(_vec2i(_number(line, ("x1",), 0.0), _number(line, ("y1",), 0.0)))
            shape.SetEnd(_vec2i(_number(line, ("x2",), 0.0), _number(line, ("y2",), 0.0)))
            shape.SetLayer(EDGE_CUTS)
            shape.SetWidth(int(round(pcbnew.FromMM(_number(line, ("width_mm",), 0.15)))))
            self.board.Add(shape)
            self.created_outline_segments += 1

    # Footprints ----------------------------------------------------------------

    def _footprint_map(self):
        if self._footprints is None:
            self._footprints = {}
            for fp in self.board.GetFootprints():
                self._footprints[str(fp.GetReference())] = fp
        return self._footprints

    def place_footprint(self, entry):
        ref = _text(_first(entry, ("reference", "ref"), ""))
        if not ref:
            return
        existing = self._footprint_map().get(ref)
        given_pads = entry.get("pads")
        brings_pads = isinstance(given_pads, list) and len(given_pads) > 0
        if existing is not None:
            try:
                has_pads = len(existing.Pads()) > 0
            except Exception:
                has_pads = True
            # A padless footprint (a logo, a mounting mark) is rebuilt only
            # when the entry says what pads it should have.
            if has_pads or not brings_pads:
                self._update_footprint(existing, entry)
                return
            _remove(self.board, existing)
            del self._footprints[ref]
        self._create_footprint(ref, entry)

    def _update_footprint(self, fp, entry):
        x = _number(entry, ("x_mm", "x"), 0.0)
        y = _number(entry, ("y_mm", "y"), 0.0)
        fp.SetPosition(_vec2i(x, y))
        fp.SetOrientationDegrees(_number(entry, ("rotation_deg", "rotation"), 0.0))
        if "value" in entry and entry["value"] is not None:
            fp.SetValue(str(entry["value"]))
        pad_nets = {}
        pads = entry.get("pads")
        if isinstance(pads, list):
            for pad in pads:
                if isinstance(pad, dict) and "net" in pad and pad.get("number") is not None:
                    pad_nets[str(pad["number"])] = pad["net"]
        pin_nets = entry.get("pin_nets")
        if isinstance(pin_nets, dict):
            for number, net in pin_nets.items():
                pad_nets[str(number)] = net
        if not pad_nets:
            self.updated_footprints += 1
            return
        for pad in fp.Pads():
            number = str(pad.GetNumber())
            if number not in pad_nets:
                continue
            item = self.net(pad_nets[number])
            if item is None:
                if pad.GetNetCode() != 0:
                    pad.SetNetCode(0)
            elif pad.GetNetname() != item.GetNetname():
                pad.SetNet(item)
        self.updated_footprints += 1

    def _create_footprint(self, ref, entry):
        board = self.board
        value = entry.get("value")
        value = str(value) if value is not None else ref
        identifier = str(_first(entry, ("footprint",), "Resistor_SMD:R_0603_1608Metric"))
        x = _number(entry, ("x_mm", "x"), 0.0)
        y = _number(entry, ("y_mm", "y"), 0.0)
        rotation = _number(entry, ("rotation_deg", "rotation"), 0.0)
        back = entry.get("layer", "F.Cu") == "B.Cu"
        copper = B_CU if back else F_CU
        silk = B_SILKS if back else F_SILKS

        fp = pcbnew.FOOTPRINT(board)
        fp.SetReference(ref)
        fp.SetValue(value)
        try:
            library, _, item = identifier.rpartition(":")
            fp.SetFPID(pcbnew.LIB_ID(library, item))
        except Exception:
            pass
        fp.SetLayer(copper)
        fp.SetPosition(_vec2i(x, y))

        given = entry.get("pads")
        if isinstance(given, list) and given:
            pad_entries = given
        else:
            pad_entries = [{"number": n, "rel_x": dx, "rel_y": dy, "size_x": w, "size_y": h,
                            "type": kind, "shape": shape, "drill": drill}
                           for (n, dx, dy, w, h, kind, shape, drill) in _default_pads(identifier)]
        pin_nets = {}
        given_pin_nets = entry.get("pin_nets")
        if isinstance(given_pin_nets, dict):
            for number, net in given_pin_nets.items():
                pin_nets[str(number)] = net
        pins = entry.get("pins")
        if isinstance(pins, list):
            for pin in pins:
                if isinstance(pin, dict) and "net" in pin:
                    key = pin.get("number", pin.get("pin"))
                    if key is not None:
                        pin_nets[str(key)] = pin["net"]

        box = [-1.2, 1.2, -0.8, 0.8]  # min x, max x, min y, max y
        for pad_entry in pad_entries:
            if isinstance(pad_entry, dict):
                self._add_pad(fp, pad_entry, x, y, copper, back, pin_nets, box)

        try:
            rect = pcbnew.PCB_SHAPE(fp)
            if SHAPE_T_RECT is not None:
                rect.SetShape(SHAPE_T_RECT)
            rect.SetStart(_vec2i(x + box[0], y + box[2]))
            rect.SetEnd(_vec2i(x + box[1], y + box[3]))
            rect.SetLayer(silk)
            rect.SetWidth(int(round(pcbnew.FromMM(0.12))))
            fp.Add(rect)
        except Exception:
            pass
        try:
            fp.Reference().SetPosition(_vec2i(x, y + box[2] - 1.0))
            fp.Value().SetPosition(_vec2i(x, y + box[3] + 1.0))
        except Exception:
            pass
        fp.SetOrientationDegrees(rotation)
        board.Add(fp)
        self._footprint_map()[ref] = fp
        self.created_footprints += 1

    def _add_pad(self, fp, entry, x, y, copper, back, pin_nets, box):
        number = str(_first(entry, ("number",), "1"))
        pad = pcbnew.PAD(fp)
        pad.SetNumber(number)
        kind = str(_first(entry, ("type",), "smd")).lower()
        drill = _number(entry, ("drill", "drill_mm"), 0.0)
        if "np" in kind:
            attribute = PAD_ATTRIB_NPTH
        elif "thru" in kind or "tht" in kind or drill > 0:
            attribute = PAD_ATTRIB_PTH
            if drill <= 0:
                drill = 0.8
        else:
            attribute = PAD_ATTRIB_SMD
        pad.SetAttribute(attribute)
        shape = str(_first(entry, ("shape",), "rect")).lower()
        pad.SetShape({"circle": PAD_SHAPE_CIRCLE, "oval": PAD_SHAPE_OVAL,
                      "roundrect": PAD_SHAPE_ROUNDRECT}.get(shape, PAD_SHAPE_RECT))
        size_x = _number(entry, ("size_x",), 0.8)
        size_y = _number(entry, ("size_y",), 0.8)
        pad.SetSize(_vec2i(size_x, size_y))
        if drill > 0:
            pad.SetDrillSize(_vec2i(drill, drill))
        dx = _number(entry, ("rel_x", "dx"), 0.0)
        dy = _number(entry, ("rel_y", "dy"), 0.0)
        box[0] = min(box[0], dx - size_x / 2 - 0.25)
        box[1] = max(box[1], dx + size_x / 2 + 0.25)
        box[2] = min(box[2], dy - size_y / 2 - 0.25)
        box[3] = max(box[3], dy + size_y / 2 + 0.25)
        if hasattr(pad, "SetFPRelativePosition"):
            pad.SetFPRelativePosition(_vec2i(dx, dy))
        pad.SetPosition(_vec2i(x + dx, y + dy))
        layers = pcbnew.LSET()
        if "thru" in kind or "np" in kind or drill > 0:
            layers = pcbnew.LSET.AllCuMask()
            for layer in (F_CU, B_CU, F_MASK, B_MASK):
                if layer is not None:
                    layers.AddLayer(layer)
        else:
            for layer in (copper, B_PASTE if back else F_PASTE, B_MASK if back else F_MASK):
                if layer is not None:
                    layers.AddLayer(layer)
        pad.SetLayerSet(layers)
        net = _first(entry, ("net",), None)
        if not _text(net):
            net = pin_nets.get(number)
        item = self.net(net)
        if item is not None:
            pad.SetNet(item)
        fp.Add(pad)
        self.created_pads += 1

    # Tracks and vias -------------------------------------------------------------

    @staticmethod
    def _cell(x, y):
        return (int(x // (4 * _SAME_NM)), int(y // (4 * _SAME_NM)))

    @staticmethod
    def _near(a, b):
        return abs(a - b) <= _SAME_NM

    def _build_indexes(self):
        self._track_index = {}
        self._via_index = {}
        via_class = pcbnew.PCB_VIA
        for item in self.board.GetTracks():
            if isinstance(item, via_class):
                pos = item.GetPosition()
                size = self._via_width(item)
                self._index_via(str(item.GetNetname()), pos.x, pos.y, size, item.GetDrillValue())
            else:
                start = item.GetStart()
                end = item.GetEnd()
                self._index_track(str(item.GetNetname()), item.GetLayer(), item.GetWidth(),
                                  start.x, start.y, end.x, end.y)

    @staticmethod
    def _via_width(via):
        try:
            return via.GetWidth(F_CU)
        except Exception:
            return via.GetWidth()

    def _index_track(self, net, layer, width, x1, y1, x2, y2):
        # Filed under both ends, so either direction is found.
        record = (net, layer, width, x1, y1, x2, y2)
        for (ax, ay) in ((x1, y1), (x2, y2)):
            self._track_index.setdefault(self._cell(ax, ay), []).append(record)

    def _has_track(self, net, layer, width, x1, y1, x2, y2):
        cx, cy = self._cell(x1, y1)
        for i in (cx - 1, cx, cx + 1):
            for j in (cy - 1, cy, cy + 1):
                for (n, l, w, a1, b1, a2, b2) in self._track_index.get((i, j), ()):
                    if n != net or l != layer or not self._near(w, width):
                        continue
                    if (self._near(a1, x1) and self._near(b1, y1) and self._near(a2, x2) and self._near(b2, y2)) or \
                       (self._near(a1, x2) and self._near(b1, y2) and self._near(a2, x1) and self._near(b2, y1)):
                        return True
        return False

    def _index_via(self, net, x, y, size, drill):
        self._via_index.setdefault(self._cell(x, y), []).append((net, x, y, size, drill))

    def _has_via(self, net, x, y, size, drill):
        cx, cy = self._cell(x, y)
        for i in (cx - 1, cx, cx + 1):
            for j in (cy - 1, cy, cy + 1):
                for (n, a, b, s, d) in self._via_index.get((i, j), ()):
                    if n == net and self._near(a, x) and self._near(b, y) and self._near(s, size) and \
                            self._near(d, drill):
                        return True
        return False

    def add_track(self, entry):
        if self._track_index is None:
            self._build_indexes()
        start = _vec2i(_number(entry, ("x1",), 0.0), _number(entry, ("y1",), 0.0))
        end = _vec2i(_number(entry, ("x2",), 0.0), _number(entry, ("y2",), 0.0))
        width = int(round(pcbnew.FromMM(_number(entry, ("width", "width_mm"), 0.25))))
        layer = self.copper_layer(entry.get("layer"))
        net = self.net(entry.get("net"))
        net_name = str(net.GetNetname()) if net is not None else ""
        if self._has_track(net_name, layer, width, start.x, start.y, end.x, end.y):
            return
        track = pcbnew.PCB_TRACK(self.board)
        track.SetStart(start)
        track.SetEnd(end)
        track.SetWidth(width)
        track.SetLayer(layer)
        if net is not None:
            track.SetNet(net)
        self.board.Add(track)
        self._index_track(net_name, layer, width, start.x, start.y, end.x, end.y)
        self.created_tracks += 1

    def add_via(self, entry):
        if self._via_index is None:
            self._build_indexes()
        pos = _vec2i(_number(entry, ("x",), 0.0), _number(entry, ("y",), 0.0))
        size = int(round(pcbnew.FromMM(_number(entry, ("size", "size_mm"), 0.6))))
        drill = int(round(pcbnew.FromMM(_number(entry, ("drill", "drill_mm"), 0.3))))
        net = self.net(entry.get("net"))
        net_name = str(net.GetNetname()) if net is not None else ""
        if self._has_via(net_name, pos.x, pos.y, size, drill):
            return
        via = pcbnew.PCB_VIA(self.board)
        via.SetPosition(pos)
        via.SetWidth(size)
        via.SetDrill(drill)
        if net is not None:
            via.SetNet(net)
        self.board.Add(via)
        self._index_via(net_name, pos.x, pos.y, size, drill)
        self.created_vias += 1

    # Finish ---------------------------------------------------------------------

    def finish(self):
        board = self.board
        try:
            board.BuildListOfNets()
        except Exception:
            pass
        try:
            zones = board.Zones()
            if len(zones) > 0:
                pcbnew.ZONE_FILLER(board).Fill(zones)
        except Exception:
            pass
        try:
            pcbnew.Refresh()
        except Exception:
            pass


_GLOBAL_CLIENT = None


def ensure_bridge_started():
    global _GLOBAL_CLIENT
    if _GLOBAL_CLIENT is None:
        _GLOBAL_CLIENT = KiCadTesvoBridgeClient()
    _GLOBAL_CLIENT.start()
    return _GLOBAL_CLIENT


if HAS_PCBNEW:
    class KiCadTesvoBridgePlugin(pcbnew.ActionPlugin):
        def defaults(self):
            self.name = "Tesvo AI Live PCB Bridge"
            self.category = "AI Automation"
            self.description = "Connects KiCad PCB Editor to tesvo-eda-bridge on %s:%d" % (RELAY_HOST, RELAY_PORT)
            self.show_toolbar_button = True
            ensure_bridge_started()

        def Run(self):
            client = ensure_bridge_started()
            # The button also tells whether the bridge is reached.
            if HAS_WX:
                try:
                    wx.MessageBox(client.status_text(), "Tesvo AI Live PCB Bridge")
                except Exception:
                    pass
else:
    class KiCadTesvoBridgePlugin(object):
        def register(self):
            pass
