"""End to end: a headless tesvo bridge, and the KiCad plugin as the bridge
deployed it (stamped with its version, relay token and relay port), running on a copy of
pic_programmer the way pcbnew runs it (pcbnew.GetBoard() answers the open
board). An agent's calls on the main port reach the live board through the
relay."""

import json
import os
import py_compile
import re
import socket
import subprocess
import threading
import time
import unittest

import plugin_support as support
from plugin_support import pcbnew

TESVO_EXE = os.environ.get("TESVO_EXE", "")


def board_counts(board):
    tracks = [t for t in board.GetTracks() if t.Type() != pcbnew.PCB_VIA_T]
    return {"footprints_count": len(board.GetFootprints()),
            "pads_count": sum(fp.GetPadCount() for fp in board.GetFootprints()),
            "tracks_count": len(tracks),
            "vias_count": len(board.GetTracks()) - len(tracks)}


class Bridge(object):
    """tesvo --headless on free loopback ports (never the default relay port),
    its settings in a scratch folder."""

    def __init__(self):
        self.folder = support.scratch_dir("bridge")
        config = os.path.join(self.folder, "settings.json")
        # A KiCad 9 user folder, as KiCad leaves it: the bridge deploys the
        # plugin into it at start-up.
        data = os.path.join(self.folder, "data")
        os.makedirs(os.path.join(data, "kicad", "9.0"))
        self.plugin_folder = os.path.join(data, "kicad", "9.0", "scripting", "plugins", "tesvo")
        self.process = subprocess.Popen(
            [TESVO_EXE, "--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", "0",
             "--plugin-port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, XDG_DATA_HOME=data))
        self.port = self.relay_port = 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.process.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            match = re.search(r"Listening on 127\.0\.0\.1:(\d+) \(AppPluginRelay on 127\.0\.0\.1:(\d+)\)", line)
            if match:
                self.port, self.relay_port = int(match.group(1)), int(match.group(2))
                break
        with open(os.path.join(self.folder, "relay.token"), "r", encoding="utf-8") as handle:
            self.token = handle.read().strip()

    def call(self, tool, arguments):
        request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}}
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as sock:
            sock.sendall((json.dumps(request) + "\n").encode("utf-8"))
            data = b""
            while b"\n" not in data:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data.split(b"\n", 1)[0])
        result = reply.get("result")
        # Tool results may come wrapped as text content.
        if isinstance(result, dict) and "content" in result and "ok" not in result:
            result = json.loads(result["content"][0]["text"])
        return result

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@unittest.skipUnless(TESVO_EXE, "TESVO_EXE names the built tesvo executable")
class EndToEndTest(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge()
        self.assertNotEqual(self.bridge.relay_port, 0)
        self.assertRegex(self.bridge.token, r"^[0-9a-f]{64}$")
        # The plugin as the bridge deployed it, stamped with its version and token.
        deployed = os.path.join(self.bridge.plugin_folder, "KiCadTesvoBridge.py")
        for name in ("KiCadTesvoBridge.py", "__init__.py"):
            py_compile.compile(os.path.join(self.bridge.plugin_folder, name),
                               cfile=os.path.join(support.scratch_dir("pyc"), name + "c"), doraise=True)
        with open(deployed, "r", encoding="utf-8") as handle:
            text = handle.read()
        self.assertNotIn("__TESVO_", text)
        self.assertIn('RELAY_TOKEN = "%s"' % self.bridge.token, text)
        self.plugin = support.load_module(deployed)
        self.assertEqual(self.plugin.BRIDGE_VERSION, support.VERSION)
        # The relay listens where the system chose; the plugin knows it.
        self.assertNotEqual(self.bridge.relay_port, 3893)
        self.assertEqual(self.plugin.RELAY_PORT, self.bridge.relay_port)
        self.path = support.demo_board("pic_programmer")
        self.board = pcbnew.LoadBoard(self.path)
        self.live = support.LiveBoard(self.board)
        self.live.__enter__()
        # The client as pcbnew starts it: on the port stamped at deployment.
        self.client = support.start_client(self.plugin)

    def tearDown(self):
        support.stop_client(self.client)
        self.live.__exit__(None, None, None)
        self.bridge.stop()

    def inspect_live(self):
        deadline = time.monotonic() + 60
        while True:
            result = self.bridge.call("kicad_inspect_project", {"prefer_live_gui": True, "pcb_path": self.path})
            if result.get("live_gui") is True or time.monotonic() > deadline:
                return result
            time.sleep(0.2)

    def test_live_inspection_and_edit_through_the_bridge(self):
        expected = board_counts(self.board)
        live = self.inspect_live()
        self.assertIs(live.get("live_gui"), True, live)
        self.assertTrue(live["ok"])
        self.assertEqual(live["active_document"], self.path)
        self.assertEqual({k: live[k] for k in expected}, expected)

        edit = self.bridge.call("kicad_edit_pcb", {
            "pcb_path": self.path,
            "tracks": [{"x1": 100, "y1": 100, "x2": 110, "y2": 100, "width": 0.25, "layer": "F.Cu", "net": "GND"}]})
        self.assertTrue(edit["ok"], edit)
        self.assertIs(edit.get("live_gui_refreshed"), True, edit)
        self.assertEqual(edit["plugin_response"].get("created_tracks"), 1, edit["plugin_response"])
        after = board_counts(self.board)
        self.assertEqual(after["tracks_count"], expected["tracks_count"] + 1)
        self.assertEqual(after["vias_count"], expected["vias_count"])
        self.assertEqual(after["footprints_count"], expected["footprints_count"])
        self.assertEqual(after["pads_count"], expected["pads_count"])

    def test_edit_of_another_board_never_reaches_the_open_one(self):
        self.assertIs(self.inspect_live().get("live_gui"), True)
        open_before = board_counts(self.board)
        other = support.demo_board("ecc83", "ecc83-pp")
        with open(other, "rb") as handle:
            other_before = handle.read()
        track = {"x1": 130, "y1": 100, "x2": 140, "y2": 100, "width": 0.25, "layer": "F.Cu"}
        edit = self.bridge.call("kicad_edit_pcb", {"pcb_path": other, "tracks": [track]})
        self.assertTrue(edit["ok"], edit)
        self.assertNotIn("live_gui_refreshed", edit)
        self.assertNotIn("plugin_response", edit)
        # The file asked for took the edit; pcbnew's open board did not.
        with open(other, "rb") as handle:
            self.assertNotEqual(handle.read(), other_before)
        self.assertEqual(board_counts(pcbnew.LoadBoard(other))["tracks_count"],
                         board_counts(pcbnew.LoadBoard(support.demo_board("ecc83", "ecc83-pp")))["tracks_count"] + 1)
        self.assertEqual(board_counts(self.board), open_before)

        # The open board reached through a link is the open board.
        link = os.path.join(support.scratch_dir("link"), "linked.kicad_pcb")
        os.symlink(self.path, link)
        edit = self.bridge.call("kicad_edit_pcb", {"pcb_path": link, "tracks": [
            {"x1": 100, "y1": 100, "x2": 110, "y2": 100, "width": 0.25, "layer": "F.Cu", "net": "GND"}]})
        self.assertTrue(edit["ok"], edit)
        self.assertIs(edit.get("live_gui_refreshed"), True, edit)
        self.assertEqual(board_counts(self.board)["tracks_count"], open_before["tracks_count"] + 1)

    def test_plugin_with_another_token_never_registers(self):
        support.stop_client(self.client)
        stranger = support.load_plugin(token="e" * 64)
        # The stranger's check of the bridge's proof fails; only after that is the state looked at.
        refused = threading.Event()
        prove_relay = stranger.KiCadTesvoBridgeClient._prove_relay

        def proving(client, sock, lines):
            proved = prove_relay(client, sock, lines)
            if not proved:
                refused.set()
            return proved
        stranger.KiCadTesvoBridgeClient._prove_relay = proving
        self.client = support.start_client(stranger, self.bridge.relay_port)
        self.assertTrue(refused.wait(60), "the stranger never got its answer from the bridge")
        result = self.bridge.call("kicad_inspect_project", {"prefer_live_gui": True, "pcb_path": self.path})
        self.assertNotEqual(result.get("live_gui"), True)
        self.assertIs(result.get("plugin_connected"), False)


if __name__ == "__main__":
    unittest.main()
