# The FreeCAD module's relay client under freecadcmd 0.20, against a small
# relay that speaks the bridge's side: the challenge on every connection,
# registration with a proof over both nonces (never the token) only after a
# good proof, status messages when the active document changes, tool replies
# and errors, reconnect pauses.

import os
import shutil
import socket
import subprocess
import sys
import json
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fc_support  # noqa: E402

import FreeCAD  # noqa: E402

bridge, TOKEN = fc_support.load_module()


class RelayProtocol(unittest.TestCase):
    def setUp(self):
        for name in list(FreeCAD.listDocuments().keys()):
            FreeCAD.closeDocument(name)
        self.relays = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client._running = False
        for relay in self.relays:
            relay.close()

    def start(self, **relay_options):
        relay = fc_support.FakeRelay(TOKEN, **relay_options)
        self.relays.append(relay)
        client = bridge.TesvoFreeCadBridgeClient("127.0.0.1", relay.port)
        # The document is looked at on every idle receive time-out: a shorter
        # one leaves the waits below many of them to spare on a loaded machine.
        client.RECEIVE_TIMEOUT_S = 0.5
        self.clients.append(client)
        client.start()
        return relay, client

    def test_challenge_then_registration(self):
        relay, client = self.start()
        registration = relay.wait_registered(0)
        self.assertIsNotNone(registration)
        first, second = relay.messages_on(0)[:2]
        self.assertEqual(first["method"], "plugin/register")
        self.assertNotIn("token", first["params"])
        self.assertRegex(first["params"]["nonce"], r"^[0-9a-f]{32}$")
        # A proof over both nonces in place of the token, which never leaves.
        token_proof = fc_support.proof(TOKEN, first["params"]["nonce"], side="plugin")
        self.assertEqual(second["params"], {"app": "freecad", "version": "0.20.2", "bridge_version": "9.8.7",
                                            "app_version": "0.20.2", "active_document": "",
                                            "token_proof": token_proof})
        self.assertFalse(any(TOKEN in json.dumps(m) for m in relay.messages_on(0)))
        # A clean close by the relay: the client comes back after 2 s, with a fresh nonce.
        relay.drop(0)
        self.assertIsNotNone(relay.wait_registered(1))
        pause = relay.accept_times[1] - relay.accept_times[0]
        self.assertGreaterEqual(pause, 1.9)
        self.assertNotEqual(relay.messages_on(1)[0]["params"]["nonce"], first["params"]["nonce"])

    def test_bad_proofs_close_without_registering(self):
        for mode in ("wrong", "missing", "unauthorized", "nonce_only", "other_server_nonce"):
            with self.subTest(mode):
                relay, client = self.start(proof_mode=mode)
                self.assertTrue(relay.wait_connections(1))
                self.assertTrue(relay.wait_closed(0))
                messages = relay.messages_on(0)
                self.assertEqual(len(messages), 1)
                self.assertNotIn("token", messages[0]["params"])
                self.assertNotIn("token_proof", messages[0]["params"])
                client._running = False

    def test_calls_status_and_errors(self):
        relay, client = self.start()
        self.assertIsNotNone(relay.wait_registered(0))
        reply = relay.call("freecad_no_such_tool")
        self.assertEqual(reply["error"], {"code": -32000, "message": "Unsupported FreeCAD tool: freecad_no_such_tool"})
        reply = relay.call("freecad_generate_cad", {"body_name": "Box"})
        self.assertAlmostEqual(reply["result"]["volume_mm3"], 22680.0, places=6)
        self.assertEqual(reply["result"]["active_document"], "RobotCad")
        reply = relay.call("freecad_invoke_api", {"module": "os", "method": "system"})
        self.assertEqual(reply["error"]["message"], "Disallowed FreeCAD module: os")

        # The generation opened a document: one status message follows, and no more while it stays.
        def statuses(messages):
            found = [m for i, _, m in messages if i == 0 and m.get("method") == "plugin/status"]
            return found or None
        found = relay.wait_for(statuses, 6.0)
        nonce = relay.messages_on(0)[0]["params"]["nonce"]
        self.assertEqual(found[0]["params"], {"app": "freecad", "active_document": "RobotCad",
                                              "version": "0.20.2",
                                              "token_proof": fc_support.proof(TOKEN, nonce, side="plugin")})
        # Several idle looks at the document later, still only the one message.
        looks = []
        look = client._active_document_for_relay
        client._active_document_for_relay = lambda: looks.append(1) or look()
        deadline = time.monotonic() + 60
        while len(looks) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(looks), 4)
        self.assertEqual(len(statuses(relay.messages) or []), 1)
        FreeCAD.closeDocument("RobotCad")
        found = relay.wait_for(lambda ms: (statuses(ms) or []) if len(statuses(ms) or []) >= 2 else None, 6.0)
        self.assertEqual(found[1]["params"]["active_document"], "")

        # A line that is not JSON drops the connection; the client is back after 2 s.
        relay.send_raw(b"{not json\n")
        self.assertTrue(relay.wait_closed(0))
        self.assertIsNotNone(relay.wait_registered(1))
        self.assertGreaterEqual(relay.accept_times[1] - relay.accept_times[0], 1.9)
        reply = relay.call("freecad_assemble_joint", {}, connection=1)
        self.assertEqual(reply["result"]["swept_angles_count"], 37)

    def test_unauthorized_after_registration_closes(self):
        relay, client = self.start()
        self.assertIsNotNone(relay.wait_registered(0))
        relay.send_raw(b'{"jsonrpc": "2.0", "id": "freecad-status", "error": {"code": -32001, "message": "no"}}\n')
        self.assertTrue(relay.wait_closed(0))

    def test_start_is_once_per_process(self):
        first = bridge.start_tesvo_freecad_bridge("127.0.0.1", 9)
        self.clients.append(first)
        self.assertIs(bridge.start_tesvo_freecad_bridge(), first)
        self.assertEqual(first._port, 9)
        self.assertFalse(first._gui_pump_active)
        self.assertTrue(first._thread.daemon)


# Run by a freecadcmd of its own, whose console output (FreeCAD's, which the
# GUI shows in its report view) the test reads: the module as InitGui starts
# it, on a port nothing listens on, then reached, then lost again.
UNREACHABLE_CHILD = r"""
import os, sys, threading
sys.path.insert(0, os.environ["TESVO_TEST_DIR"])
import fc_support
module = fc_support.import_file(os.environ["TESVO_MODULE_FILE"], "TesvoFreeCadBridge")
attempts = [0]
changed = threading.Condition()
connect = module.socket.create_connection

def counting(*args, **kwargs):
    with changed:
        attempts[0] += 1
        changed.notify_all()
    return connect(*args, **kwargs)

def wait_attempts(count):
    with changed:
        if not changed.wait_for(lambda: attempts[0] >= count, 60):
            print("TIMEOUT waiting for %d attempts" % count, flush=True)
            os._exit(1)

module.socket.create_connection = counting
module.TesvoFreeCadBridgeClient.RECONNECT_DELAY_S = 0.05
client = module.start_tesvo_freecad_bridge()
wait_attempts(4)
relay = fc_support.FakeRelay(os.environ["TESVO_TOKEN"])
print("RELAY %d" % relay.port, flush=True)
client._port = relay.port
if relay.wait_registered(timeout=60) is None:
    print("TIMEOUT waiting for the registration", flush=True)
    os._exit(1)
relay.close()
with changed:
    lost = attempts[0]
wait_attempts(lost + 3)
os._exit(0)
"""


class Unreachable(unittest.TestCase):
    def test_a_bridge_that_cannot_be_reached_is_reported_once_per_outage(self):
        # A port bound without listening: every connection is refused.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        port = blocker.getsockname()[1]
        scratch = tempfile.mkdtemp(prefix="tesvo-fc-unreachable-")
        try:
            token = fc_support.make_token()
            module_file = fc_support.deploy_module(os.path.join(scratch, "tesvo"), token, port=port)
            child = os.path.join(scratch, "child.py")
            with open(child, "w") as handle:
                handle.write(UNREACHABLE_CHILD)
            env = dict(os.environ, TESVO_TEST_DIR=os.path.dirname(os.path.abspath(fc_support.__file__)),
                       TESVO_MODULE_FILE=module_file, TESVO_TOKEN=token)
            freecadcmd = shutil.which("freecadcmd") or "/usr/bin/freecadcmd"
            done = subprocess.run([freecadcmd, child], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=240)
        finally:
            blocker.close()
            shutil.rmtree(scratch, ignore_errors=True)
        out = done.stdout.decode("utf-8", "replace")
        err = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, out + err)
        relay_port = int(out.split("RELAY ", 1)[1].split()[0])
        said = [line for line in err.splitlines() if line.startswith("[tesvo]")]
        self.assertEqual(said, ["[tesvo] cannot reach tesvo on 127.0.0.1:%d" % port,
                                "[tesvo] cannot reach tesvo on 127.0.0.1:%d" % relay_port], err)


fc_support.run_tests(globals())
