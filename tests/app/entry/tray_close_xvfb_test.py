#!/usr/bin/env python3
"""Closing the tray program's window, as a user does, on a real X server
(tests/support/with_xvfb.sh): the close button (the window manager's
WM_DELETE_WINDOW message) and the Escape key typed through the server.

Without a notification area the window is the only way to reach the program,
so closing it ends the program (exit 0, its ports closed). With one (run with
--tray, trayer beside it) the window hides and the program goes on answering
in the tray until SIGTERM ends it.

Arguments: <tesvo executable> [--tray]."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import x11_window  # noqa: E402

EXE = sys.argv[1] if len(sys.argv) > 1 else ""
WITH_TRAY = "--tray" in sys.argv[2:]


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def ping(port):
    """One JSON-RPC round trip on the main port; True when answered."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(b'{"jsonrpc":"2.0","id":1,"method":"eda/ping"}\n')
            data = b""
            while b"\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return False
                data += chunk
        return json.loads(data.split(b"\n", 1)[0]).get("id") == 1
    except OSError:
        return False


class TrayProgram(object):
    """tesvo in tray mode with its window asked for (--gui), on loopback
    ports the system chooses, its settings in a scratch folder."""

    def __init__(self, scratch):
        config = os.path.join(scratch, "cfg", "settings.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as handle:
            json.dump({"connection_mode": "local", "auto_deploy_plugins": False, "auto_check_updates": False},
                      handle)
        env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                   XDG_DATA_HOME=os.path.join(scratch, "data"), QT_QPA_PLATFORM="xcb")
        self.process = subprocess.Popen(
            [EXE, "--config", config, "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0", "--gui"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = []
        self.port = None
        listening = threading.Event()

        def read():
            for raw in self.process.stdout:
                line = raw.decode("utf-8", "replace")
                self.output.append(line)
                found = re.search(r"Listening on 127\.0\.0\.1:(\d+) ", line)
                if found:
                    self.port = int(found.group(1))
                    listening.set()
            listening.set()

        threading.Thread(target=read, daemon=True).start()
        listening.wait(60)

    def text(self):
        return "".join(self.output)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@unittest.skipUnless(EXE, "the first argument names the built tesvo executable")
class CloseTheWindow(unittest.TestCase):
    def setUp(self):
        self.display = x11_window.Display()
        self.scratch = tempfile.mkdtemp(prefix="tesvo-tray-close-")
        if WITH_TRAY:
            # trayer takes a moment to take the notification area.
            self.assertTrue(wait_until(self.display.notification_area_present, 60), "trayer did not start")
        else:
            self.assertFalse(self.display.notification_area_present())

    def tearDown(self):
        self.display.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def ways(self):
        return (("close button", self.display.press_close_button),
                ("Escape", lambda window: self.display.press_key(window, "Escape")))

    def start(self, name):
        program = TrayProgram(os.path.join(self.scratch, name.replace(" ", "-")))
        self.assertIsNotNone(program.port, program.text())
        windows = wait_until(lambda: self.display.shown_windows("tesvo"), 60)
        self.assertEqual(len(windows), 1, program.text())
        self.assertTrue(ping(program.port), program.text())
        return program, windows[0]

    @unittest.skipIf(WITH_TRAY, "run without a notification area")
    def test_without_a_notification_area_closing_the_window_quits(self):
        for name, close in self.ways():
            with self.subTest(way=name):
                program, window = self.start(name)
                try:
                    close(window)
                    try:
                        code = program.process.wait(60)
                    except subprocess.TimeoutExpired:
                        code = None
                    self.assertEqual(code, 0, "%s left the program %s:\n%s" % (
                        name, "running" if code is None else "ending with %s" % code, program.text()))
                    self.assertEqual(self.display.shown_windows("tesvo"), [])
                    # The server stopped with it: nothing listens on its port.
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection(("127.0.0.1", program.port), timeout=10).close()
                finally:
                    program.stop()

    @unittest.skipUnless(WITH_TRAY, "run with a notification area")
    def test_with_a_notification_area_closing_the_window_hides_it_in_the_tray(self):
        for name, close in self.ways():
            with self.subTest(way=name):
                program, window = self.start(name)
                try:
                    close(window)
                    self.assertTrue(wait_until(lambda: not self.display.shown_windows("tesvo"), 60), name)
                    # Still there, in the tray, and serving.
                    self.assertTrue(ping(program.port), program.text())
                    self.assertIsNone(program.process.poll(), program.text())
                    program.process.send_signal(signal.SIGTERM)
                    self.assertEqual(program.process.wait(60), 0, program.text())
                finally:
                    program.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
