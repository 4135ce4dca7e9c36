# End to end under freecadcmd 0.20: the built tesvo bridge runs headless on
# scratch ports and deploys the module into the scratch FreeCAD user folder,
# stamped with its version, the token it created beside its settings and the
# port its relay listens on (one the system chose, not the default one); the
# deployed module proves the relay and registers, and an agent's calls on the
# bridge's main port are answered by FreeCAD itself.

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fc_support  # noqa: E402

import FreeCAD  # noqa: E402

EXE = os.environ["TESVO_EXE"]


class Bridge(object):
    def __init__(self, scratch):
        config_dir = os.path.join(scratch, "config")
        os.makedirs(config_dir)
        self.config_dir = config_dir
        # Deployment goes only into an existing FreeCAD user folder.
        os.makedirs(os.path.join(scratch, "data", "FreeCAD"))
        self.module_path = os.path.join(scratch, "data", "FreeCAD", "Mod", "tesvo", "TesvoFreeCadBridge.py")
        self.process = subprocess.Popen(
            [EXE, "--config", os.path.join(config_dir, "settings.json"), "--headless", "--listen-host",
             "127.0.0.1", "--port", "0", "--plugin-port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ,
                                                                        XDG_DATA_HOME=os.path.join(scratch, "data")))
        self.output = []
        self.ports = None
        ready = threading.Event()

        def read():
            for raw in self.process.stdout:
                line = raw.decode("utf-8", "replace")
                self.output.append(line)
                found = re.search(r"Listening on 127\.0\.0\.1:(\d+) \(AppPluginRelay on 127\.0\.0\.1:(\d+)\)", line)
                if found:
                    self.ports = (int(found.group(1)), int(found.group(2)))
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        ready.wait(30)

    def token(self):
        with open(os.path.join(self.config_dir, "relay.token")) as handle:
            return handle.read().strip()

    def call(self, tool, arguments):
        with socket.create_connection(("127.0.0.1", self.ports[0]), timeout=60) as sock:
            request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}
            sock.sendall((json.dumps(request) + "\n").encode("utf-8"))
            data = b""
            while b"\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.split(b"\n", 1)[0])["result"]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class EndToEnd(unittest.TestCase):
    def test_agent_calls_reach_freecad(self):
        scratch = tempfile.mkdtemp(prefix="tesvo-fc-e2e-")
        bridge_process = Bridge(scratch)
        client = None
        try:
            self.assertIsNotNone(bridge_process.ports, "".join(bridge_process.output))
            status = bridge_process.call("freecad_live_status", {})
            self.assertFalse(status["plugin_connected"])

            token = bridge_process.token()
            self.assertRegex(token, r"^[0-9a-f]{64}$")
            # The bridge deploys before it prints its listening line: the module is complete by now.
            self.assertTrue(os.path.exists(bridge_process.module_path))
            with open(bridge_process.module_path, encoding="utf-8") as handle:
                deployed = handle.read()
            self.assertNotIn("__TESVO_", deployed)
            self.assertEqual(os.stat(bridge_process.module_path).st_mode & 0o777, 0o600)
            # A module stamped with another install's token never gets the bridge's proof past it.
            stranger_module, _ = fc_support.load_module(name="TesvoFreeCadBridgeStranger")
            stranger = stranger_module.TesvoFreeCadBridgeClient("127.0.0.1", bridge_process.ports[1])
            refused = threading.Event()
            prove_relay = stranger._prove_relay

            def proving(sock, lines):
                proved = prove_relay(sock, lines)
                if not proved:
                    refused.set()
                return proved
            stranger._prove_relay = proving
            stranger.start()
            self.assertTrue(refused.wait(60), "the stranger never got its answer from the bridge")
            stranger._running = False
            self.assertFalse(bridge_process.call("freecad_live_status", {})["plugin_connected"])

            module = fc_support.import_file(bridge_process.module_path, "TesvoFreeCadBridgeDeployed")
            self.assertEqual(module.RELAY_TOKEN, token)
            self.assertRegex(module.BRIDGE_VERSION, r"^\d+\.\d+")
            self.assertNotEqual(bridge_process.ports[1], 3893)
            self.assertEqual(module.RELAY_PORT, bridge_process.ports[1])
            # Started as InitGui starts it: on the stamped port.
            client = module.start_tesvo_freecad_bridge()
            self.assertEqual(client._port, bridge_process.ports[1])
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                status = bridge_process.call("freecad_live_status", {})
                if status["plugin_connected"]:
                    break
                time.sleep(0.2)
            self.assertTrue(status["plugin_connected"])
            self.assertEqual(status["version"], "0.20.2")

            result = bridge_process.call("freecad_generate_cad", {"body_name": "Block"})
            self.assertTrue(result["live_gui"])
            self.assertAlmostEqual(result["volume_mm3"], 22680.0, places=6)
            self.assertAlmostEqual(FreeCAD.ActiveDocument.getObject("Block").Shape.Volume, 22680.0, places=6)

            result = bridge_process.call("freecad_inspect_document", {"spec": {
                "expected_volume_mm3": 22680, "expected_bbox_mm": [45, 28, 18], "expected_holes_count": 0}})
            self.assertEqual(result["bodies_count"], 1)
            self.assertTrue(result["spec_validation"]["passed"], result["spec_validation"])

            # A document path is saved by FreeCAD itself, and opens again.
            saved = os.path.join(scratch, "parts", "block.FCStd")
            result = bridge_process.call("freecad_generate_cad", {"body_name": "Saved", "document_path": saved})
            self.assertTrue(result["ok"], result)
            self.assertEqual(result["document_path"], saved)
            self.assertFalse(os.path.exists(saved + ".json"))
            with zipfile.ZipFile(saved) as archive:
                self.assertIn(b'name="Saved"', archive.read("Document.xml"))
            FreeCAD.setActiveDocument("RobotCad")

            # freecadcmd has no GUI: the render says so and lists no file.
            result = bridge_process.call("freecad_render_view", {"output_dir": os.path.join(scratch, "views")})
            self.assertFalse(result["ok"])
            self.assertEqual(result["error"], "FreeCAD runs without its GUI here (freecadcmd): no view can be rendered")
            self.assertFalse(os.path.exists(os.path.join(scratch, "views")))

            result = bridge_process.call("freecad_generate_cad", {"teeth": 301})
            self.assertEqual(result, {"ok": False, "error": "Spur gear teeth must be at most 300"})

            result = bridge_process.call("freecad_invoke_api", {"module": "Part", "method": "makeBox",
                                                                "args": [1, 2, 3]})
            self.assertRegex(result["return_value"], r"^<Solid object at 0x[0-9a-f]+>$")
            # The document the module reported reached the bridge's session.
            status = bridge_process.call("freecad_live_status", {})
            self.assertEqual(status["active_document"], "RobotCad")
            # A document opened in FreeCAD itself reaches it through plugin/status.
            second = FreeCAD.newDocument("Second").Label
            self.assertNotEqual(second, "RobotCad")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and status["active_document"] != second:
                time.sleep(0.2)
                status = bridge_process.call("freecad_live_status", {})
            self.assertEqual(status["active_document"], second)
            self.assertTrue(status["plugin_connected"])
        finally:
            if client is not None:
                client._running = False
            bridge_process.stop()


fc_support.run_tests(globals())
