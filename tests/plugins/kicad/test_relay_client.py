"""The KiCad plugin's relay client against a stand-in relay: the challenge on
every connection, registration with the token, tool calls, the board-change
status, reconnect pauses, oversized answers and hot reload."""

import json
import os
import re
import socket
import sys
import threading
import time
import unittest

import plugin_support as support
from plugin_support import pcbnew


class RelayTestCase(unittest.TestCase):
    def setUp(self):
        self.plugin = support.load_plugin()
        # Short pauses between connections, except where the pause is tested.
        self.plugin._RECONNECT_PAUSE_S = 0.1
        self.relay = support.FakeRelay()
        self.client = None
        self.connections = []

    def tearDown(self):
        if self.client is not None:
            support.stop_client(self.client)
        for conn in self.connections:
            conn.close()
        self.relay.close()

    def start(self):
        self.client = support.start_client(self.plugin, self.relay.port)

    def accept(self):
        conn = self.relay.accept()
        self.connections.append(conn)
        return conn


class ChallengeTest(RelayTestCase):
    def test_challenge_then_registration_with_proof(self):
        path = support.demo_board("pic_programmer")
        board = pcbnew.LoadBoard(path)
        with support.LiveBoard(board):
            self.start()
            conn = self.accept()
            challenge = conn.read()
            self.assertEqual(challenge["method"], "plugin/register")
            self.assertNotIn("token", challenge["params"])
            nonce = challenge["params"]["nonce"]
            self.assertRegex(nonce, r"^[0-9a-f]{32}$")
            conn.send({"jsonrpc": "2.0", "id": challenge["id"],
                       "result": {"status": "challenge", "server_nonce": support.SERVER_NONCE,
                                  "server_proof": support.proof(support.TOKEN, nonce)}})
            registration = conn.read()
            self.assertEqual(registration["method"], "plugin/register")
            self.assertEqual(registration["id"], "kicad-reg-1")
            params = registration["params"]
            # A proof over both nonces in place of the token, which never leaves.
            self.assertNotIn("token", params)
            self.assertEqual(params["token_proof"], support.proof(support.TOKEN, nonce, side="plugin"))
            self.assertNotIn(support.TOKEN, json.dumps(registration))
            self.assertEqual(params["app"], "kicad")
            self.assertEqual(params["bridge_version"], support.VERSION)
            self.assertEqual(params["version"], "9.0.8")
            self.assertEqual(params["app_version"], "9.0.8")
            self.assertEqual(params["active_document"], path)
            conn.send({"jsonrpc": "2.0", "id": "kicad-reg-1", "result": {"status": "registered"}})
            reply = conn.call("kicad_inspect_project", {}, call_id="plug-7")
            self.assertEqual(reply["id"], "plug-7")
            self.assertNotIn("error", reply)
            self.assertEqual(reply["result"]["footprints_count"], len(board.GetFootprints()))
            unknown = conn.call("kicad_rotate_universe", {}, call_id=8)
            self.assertEqual(unknown["id"], 8)
            self.assertEqual(unknown["result"], {"ok": False, "live_gui": True,
                                                 "error": "Unsupported KiCad plugin tool: kicad_rotate_universe"})

            # The next connection gets a fresh nonce.
            conn.close()
            again = self.accept()
            self.assertNotEqual(again.read()["params"]["nonce"], nonce)

    def test_connection_closed_without_a_valid_proof(self):
        sn = support.SERVER_NONCE

        def challenge_result(**result):
            return {"result": dict({"status": "challenge"}, **result)}
        cases = [
            ("proof of another token", lambda c: challenge_result(server_nonce=sn, server_proof=support.proof("f" * 64, c))),
            ("proof in upper case", lambda c: challenge_result(server_nonce=sn,
                                                     server_proof=support.proof(support.TOKEN, c).upper())),
            ("no proof", lambda c: challenge_result(server_nonce=sn)),
            # What the bridge would answer any caller's nonce, replayed.
            ("proof of the nonce alone", lambda c: challenge_result(server_nonce=sn,
                                                          server_proof=support.nonce_only_proof(support.TOKEN, c))),
            ("proof of the nonce alone, no server nonce",
             lambda c: challenge_result(server_proof=support.nonce_only_proof(support.TOKEN, c))),
            ("proof for another server nonce", lambda c: challenge_result(
                server_nonce=sn, server_proof=support.proof(support.TOKEN, c, server_nonce="0" * 64))),
            ("no server nonce", lambda c: challenge_result(server_proof=support.proof(support.TOKEN, c))),
            ("the plugin's proof", lambda c: challenge_result(server_nonce=sn,
                                                    server_proof=support.proof(support.TOKEN, c, side="plugin"))),
            ("registered without a challenge", lambda c: {"result": {"status": "registered"}}),
            ("unauthorized", lambda c: {"error": {"code": -32001, "message": "Unauthorized plugin registration"}}),
        ]
        self.start()
        for name, answer in cases:
            with self.subTest(case=name):
                conn = self.accept()
                challenge = conn.read()
                message = {"jsonrpc": "2.0", "id": challenge["id"]}
                message.update(answer(challenge["params"]["nonce"]))
                conn.send(message)
                # No registration, no token: the plugin hangs up.
                self.assertTrue(conn.closed_by_peer())
                conn.close()

    def test_unauthorized_after_registration_closes(self):
        self.start()
        conn = self.accept()
        registration = conn.register()
        conn.send({"jsonrpc": "2.0", "id": registration["id"],
                   "error": {"code": -32001, "message": "Unauthorized plugin registration"}})
        self.assertTrue(conn.closed_by_peer())

    def test_tool_calls_are_not_served_before_the_proof(self):
        self.start()
        conn = self.accept()
        conn.read()
        conn.send({"jsonrpc": "2.0", "id": "plug-1", "method": "tools/call",
                   "params": {"name": "kicad_inspect_project", "arguments": {}}})
        self.assertTrue(conn.closed_by_peer())


class ConnectionTest(RelayTestCase):
    def test_status_only_for_a_new_board_name(self):
        self.plugin._RECEIVE_TIMEOUT_S = 0.2
        board = pcbnew.CreateEmptyBoard()
        first = os.path.join(support.scratch_dir("boards"), "first.kicad_pcb")
        board.SetFileName(first)
        with support.LiveBoard(board):
            self.start()
            conn = self.accept()
            self.assertEqual(conn.register()["params"]["active_document"], first)
            # The same name through several idle time-outs sends nothing: once
            # three more looks at the board have begun, whatever the earlier
            # ones sent has arrived.
            self.assert_idle_looks_send_nothing(conn)
            second = first.replace("first", "second")
            board.SetFileName(second)
            status = conn.read(timeout=60.0)
            self.assertEqual(status["method"], "plugin/status")
            self.assertEqual(status["params"], {"app": "kicad", "active_document": second, "version": "9.0.8",
                                                "token_proof": support.proof(support.TOKEN, conn.nonce,
                                                                             side="plugin")})
            with self.assertRaises(socket.timeout):
                conn.read(timeout=1.0)
            self.assert_idle_looks_send_nothing(conn)

    def assert_idle_looks_send_nothing(self, conn):
        looks = []
        board_file = self.plugin._board_file

        def counted():
            looks.append(1)
            return board_file()
        self.plugin._board_file = counted
        try:
            deadline = time.monotonic() + 60
            while len(looks) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(len(looks), 3, "the client stopped looking at the board")
        finally:
            self.plugin._board_file = board_file
        with self.assertRaises(socket.timeout):
            conn.read(timeout=0.05)

    def test_reconnect_pause_after_every_disconnect(self):
        cases = [
            ("malformed line", lambda conn: conn.send_raw("{this is not json\n")),
            ("clean close", lambda conn: conn.sock.shutdown(socket.SHUT_WR)),
        ]
        self.plugin._RECONNECT_PAUSE_S = 2.0
        self.start()
        for name, end in cases:
            with self.subTest(case=name):
                conn = self.accept()
                conn.register()
                ended = time.monotonic()
                end(conn)
                self.assertTrue(conn.closed_by_peer())
                again = self.accept()
                self.assertGreaterEqual(again.accepted_at - ended, 1.9)
                self.assertLess(again.accepted_at - ended, 6.0)
                conn.close()
                again.close()

    def test_answer_too_large_for_the_relay(self):
        self.plugin._MAX_REPLY_BYTES = 20000
        board = pcbnew.LoadBoard(support.demo_board("pic_programmer"))
        with support.LiveBoard(board):
            self.start()
            conn = self.accept()
            conn.register()
            reply = conn.call("kicad_inspect_project", {})
            result = reply["result"]
            self.assertEqual((result["ok"], result["live_gui"]), (False, True))
            match = re.fullmatch(r"Live answer too large for the relay \((\d+) bytes\); use the board file",
                                 result["error"])
            self.assertIsNotNone(match, result["error"])
            self.assertGreater(int(match.group(1)), 20000)
            # The connection stays up for the next call.
            self.assertEqual(conn.call("kicad_run_drc", {}, call_id="plug-2")["result"]["ok"], False)
            self.assertTrue(conn.call("kicad_edit_pcb", {}, call_id="plug-3")["result"]["ok"])


class HotReloadTest(unittest.TestCase):
    def test_redeployed_file_takes_effect_at_the_next_call(self):
        folder = support.stamped_plugin_dir()
        path = os.path.join(folder, "KiCadTesvoBridge.py")
        plugin = support.load_module(path)
        client = plugin.KiCadTesvoBridgeClient()
        with open(path, "r", encoding="utf-8") as handle:
            original = handle.read()
        self.assertEqual(client._serve_tool_call("kicad_x", {})["error"], "Unsupported KiCad plugin tool: kicad_x")

        def redeploy(text, step):
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text)
            stamp = os.path.getmtime(path) + step
            os.utime(path, (stamp, stamp))

        redeploy(original.replace("Unsupported KiCad plugin tool: ", "Not a tool here: "), 10)
        self.assertEqual(client._serve_tool_call("kicad_x", {})["error"], "Not a tool here: kicad_x")
        self.assertIsNot(type(client), plugin.KiCadTesvoBridgeClient)
        # A broken redeployment leaves the code that runs in place.
        redeploy(original + "\nthis is not python\n", 20)
        self.assertEqual(client._serve_tool_call("kicad_x", {})["error"], "Not a tool here: kicad_x")
        redeploy(original, 30)
        self.assertEqual(client._serve_tool_call("kicad_x", {})["error"], "Unsupported KiCad plugin tool: kicad_x")


class PackageTest(unittest.TestCase):
    def test_loading_the_package_registers_the_action_plugin_and_connects(self):
        # pcbnew starts the plugin by importing the package; its client then
        # connects to the relay port stamped at deployment (here one the
        # system chose, not the default one) and challenges whoever listens.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        folder = support.stamped_plugin_dir(port=port)
        registered = []
        saved = pcbnew.ActionPlugin.register
        pcbnew.ActionPlugin.register = lambda self: registered.append(self)
        package = None
        try:
            package = support.load_package(folder)
            listener.settimeout(10)
            conn, _ = listener.accept()
            relay = support.RelayConnection(conn, time.monotonic())
            challenge = relay.read()
            relay.close()
            self.assertRegex(challenge["params"]["nonce"], r"^[0-9a-f]{32}$")
            self.assertEqual(len(registered), 1)
            plugin = registered[0]
            self.assertEqual(plugin.name, "Tesvo AI Live PCB Bridge")
            self.assertEqual(plugin.category, "AI Automation")
            self.assertEqual(plugin.description, "Connects KiCad PCB Editor to tesvo-eda-bridge on 127.0.0.1:%d" % port)
            client = package.KiCadTesvoBridge._GLOBAL_CLIENT
            self.assertIs(package.KiCadTesvoBridge.ensure_bridge_started(), client)
        finally:
            pcbnew.ActionPlugin.register = saved
            listener.close()
            # The client would go on knocking at the port.
            if package is not None and package.KiCadTesvoBridge._GLOBAL_CLIENT is not None:
                support.stop_client(package.KiCadTesvoBridge._GLOBAL_CLIENT)


class _StderrCapture(object):
    """Stands in for sys.stderr: keeps what is written, wakes waiters."""

    def __init__(self):
        self.text = ""
        self.changed = threading.Condition()

    def write(self, text):
        with self.changed:
            self.text += text
            self.changed.notify_all()

    def flush(self):
        pass


class _CountingSocketModule(object):
    """The socket module as the plugin sees it, counting connection attempts."""

    def __init__(self):
        self.attempts = 0
        self.changed = threading.Condition()

    def __getattr__(self, name):
        return getattr(socket, name)

    def create_connection(self, *args, **kwargs):
        with self.changed:
            self.attempts += 1
            self.changed.notify_all()
        return socket.create_connection(*args, **kwargs)


class _MessageBoxes(object):
    """wx as the toolbar button sees it: the message boxes shown."""

    def __init__(self):
        self.shown = []

    def MessageBox(self, text, caption):
        self.shown.append((text, caption))


class UnreachableTest(unittest.TestCase):
    def test_a_bridge_that_cannot_be_reached_is_reported_once_per_outage(self):
        # A port bound without listening: every connection is refused.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        port = blocker.getsockname()[1]
        plugin = support.load_plugin(port=port)
        plugin._RECONNECT_PAUSE_S = 0.05
        counting = plugin.socket = _CountingSocketModule()
        boxes = plugin.wx = _MessageBoxes()
        plugin.HAS_WX = True
        stderr = _StderrCapture()
        saved_stderr = sys.stderr
        sys.stderr = stderr
        relay = None
        try:
            # As pcbnew does: setting the action up starts the client on the
            # stamped port; the toolbar button runs Run().
            action = plugin.KiCadTesvoBridgePlugin()
            client = plugin._GLOBAL_CLIENT
            self.assertEqual(client._port, port)
            with counting.changed:
                self.assertTrue(counting.changed.wait_for(lambda: counting.attempts >= 4, 30))
            action.Run()
            line = "[tesvo] cannot reach tesvo on 127.0.0.1:%d\n" % port
            self.assertEqual(stderr.text, line)
            self.assertEqual(boxes.shown, [("cannot reach tesvo on 127.0.0.1:%d" % port, "Tesvo AI Live PCB Bridge")])

            # The bridge comes up: connected, and the button says so.
            relay = support.FakeRelay()
            client._port = relay.port
            conn = relay.accept()
            conn.register()
            deadline = time.monotonic() + 10
            while not client._linked:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            action.Run()
            self.assertEqual(boxes.shown[-1][0], "Connected to tesvo on 127.0.0.1:%d" % relay.port)

            # It goes away again: said once more, at the port tried.
            relay.close()
            conn.close()
            with stderr.changed:
                self.assertTrue(stderr.changed.wait_for(lambda: stderr.text != line, 30))
            self.assertEqual(stderr.text, line + "[tesvo] cannot reach tesvo on 127.0.0.1:%d\n" % relay.port)
        finally:
            sys.stderr = saved_stderr
            if plugin._GLOBAL_CLIENT is not None:
                support.stop_client(plugin._GLOBAL_CLIENT)
            if relay is not None:
                relay.close()
            blocker.close()

if __name__ == "__main__":
    unittest.main()
