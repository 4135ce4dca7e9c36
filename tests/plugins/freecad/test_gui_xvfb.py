# One start of the FreeCAD 0.20 GUI under Xvfb, with the stamped module
# deployed where FreeCAD loads it (~/.local/share/FreeCAD/Mod/tesvo of a
# scratch HOME): InitGui starts the client with the GUI pump, the client
# proves the relay and registers, and relayed calls run on the GUI thread,
# rendering real images.

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fc_support  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class FreeCadGui(unittest.TestCase):
    def test_init_gui_starts_the_client_and_calls_run_on_the_gui_thread(self):
        scratch = tempfile.mkdtemp(prefix="tesvo-fc-gui-")
        home = os.path.join(scratch, "home")
        token = fc_support.make_token()
        relay = fc_support.FakeRelay(token)
        # Deployed for this relay's port: the client InitGui starts goes there.
        fc_support.deploy_module(os.path.join(home, ".local", "share", "FreeCAD", "Mod", "tesvo"), token,
                                 port=relay.port)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), TESVO_GUI_TEST_DIR=scratch,
                   # FreeCAD's start page is a Chromium view, which refuses to run as root in its sandbox.
                   QTWEBENGINE_DISABLE_SANDBOX="1")
        log = open(os.path.join(scratch, "freecad.log"), "w")
        # A private Xvfb whose display number the server picks itself: other
        # tests may be starting theirs at the same moment.
        with_xvfb = os.path.join(HERE, "..", "..", "support", "with_xvfb.sh")
        process = subprocess.Popen([with_xvfb, "freecad", os.path.join(HERE, "gui_inside.py")],
                                   env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            inside_path = os.path.join(scratch, "inside.json")
            # FreeCAD writes the report in place: it is read once it is whole JSON.
            inside = None
            deadline = time.monotonic() + 90
            while inside is None and time.monotonic() < deadline and process.poll() is None:
                try:
                    with open(inside_path) as handle:
                        inside = json.load(handle)
                except (OSError, ValueError):
                    time.sleep(0.2)
            self.assertIsNotNone(inside, "FreeCAD never reported from inside its GUI")
            self.assertEqual(inside["module_file"],
                             os.path.join(home, ".local", "share", "FreeCAD", "Mod", "tesvo", "TesvoFreeCadBridge.py"))
            self.assertTrue(inside["client_started"])
            self.assertEqual(inside["client_port"], relay.port)
            self.assertTrue(inside["pump_active"])
            self.assertTrue(inside["on_main_thread"])

            registration = relay.wait_registered(timeout=30)
            self.assertIsNotNone(registration)
            # A proof over both nonces in place of the token, which never leaves.
            first, second = relay.messages_on(0)[:2]
            self.assertNotIn("token", first["params"])
            self.assertEqual(second["params"]["version"], "0.20.2")
            self.assertEqual(second["params"]["token_proof"],
                             fc_support.proof(token, first["params"]["nonce"], side="plugin"))
            self.assertNotIn("token", second["params"])

            reply = relay.call("freecad_generate_cad", {"body_name": "Block"})
            result = reply["result"]
            self.assertTrue(result["ran_on_main_thread"])
            self.assertAlmostEqual(result["volume_mm3"], 22680.0, places=6)

            images = os.path.join(scratch, "views")
            # A folder where the Front image would go: FreeCAD cannot write that
            # one, and the answer lists it as not written instead of as a view file.
            os.makedirs(os.path.join(images, "view_Front.png"))
            reply = relay.call("freecad_render_view", {"views": ["Top", "Isometric", "Front"], "output_dir": images,
                                                       "width": 320, "height": 240})
            result = reply["result"]
            self.assertTrue(result["ok"], result)
            self.assertEqual([v["file_path"] for v in result["views"]],
                             [os.path.join(images, "view_Top.png"), os.path.join(images, "view_Isometric.png"), ""])
            self.assertEqual([f["path"] for f in result["files_not_written"]],
                             [os.path.join(images, "view_Front.png")])
            for name in ("view_Top.png", "view_Isometric.png"):
                with open(os.path.join(images, name), "rb") as handle:
                    data = handle.read()
                self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual((int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")),
                                 (320, 240))

            # Nothing can be written at all: the call fails with FreeCAD's reason.
            reply = relay.call("freecad_render_view", {"views": ["Front"], "output_dir": images})
            self.assertFalse(reply["result"]["ok"], reply["result"])
            self.assertTrue(reply["result"]["error"].startswith("FreeCAD rendered no image: "), reply["result"])

            # A document path is saved there, and FreeCAD opens it again.
            saved = os.path.join(scratch, "saved", "block.FCStd")
            reply = relay.call("freecad_generate_cad", {"body_name": "Saved", "document_path": saved})
            self.assertTrue(reply["result"]["ok"], reply["result"])
            self.assertEqual(reply["result"]["document_path"], saved)
            with open(saved, "rb") as handle:
                self.assertEqual(handle.read(2), b"PK")

            reply = relay.call("freecad_invoke_api", {"module": "Part", "method": "makeBox", "args": [1, 2, 3]})
            self.assertRegex(reply["result"]["return_value"], r"^<Solid object at 0x[0-9a-f]+>$")
        finally:
            open(os.path.join(scratch, "done"), "w").close()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()
            relay.close()
            if sys.exc_info()[0] is None:
                shutil.rmtree(scratch, ignore_errors=True)
            else:
                sys.stderr.write("FreeCAD's output is in %s\n" % scratch)


fc_support.run_tests(globals())
