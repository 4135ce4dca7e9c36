"""Shared pieces of the FreeCAD module tests: a stamped copy of the module, a
small relay that speaks the bridge's side of the protocol, and a unittest
runner that works under freecadcmd (which does not run scripts as __main__)."""

import hashlib
import hmac
import importlib.util
import json
import os
import secrets
import socket
import sys
import tempfile
import threading
import time
import unittest

MODULE_SOURCE_DIR = os.environ.get(
    "TESVO_FREECAD_MODULE_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "plugins", "freecad"))
TEST_VERSION = "9.8.7"
# Stamped relay port of the test modules: not the default one, and no test
# listens on it unless it stamps its own relay's port.
TEST_PORT = 40123


def make_token():
    return secrets.token_hex(32)


def deploy_module(folder, token, version=TEST_VERSION, port=TEST_PORT):
    """Writes both module files into folder with the version, token and relay port stamped in."""
    os.makedirs(folder, exist_ok=True)
    for name in ("InitGui.py", "TesvoFreeCadBridge.py"):
        with open(os.path.join(MODULE_SOURCE_DIR, name), "r", encoding="utf-8") as handle:
            text = handle.read()
        text = (text.replace("__TESVO_VERSION__", version).replace("__TESVO_RELAY_TOKEN__", token)
                .replace("__TESVO_RELAY_PORT__", str(port)))
        with open(os.path.join(folder, name), "w", encoding="utf-8") as handle:
            handle.write(text)
    return os.path.join(folder, "TesvoFreeCadBridge.py")


def import_file(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def load_module(token=None, folder=None, name="TesvoFreeCadBridge", port=TEST_PORT):
    """Deploys a stamped copy and imports it as a module; returns (module, token)."""
    token = token or make_token()
    folder = folder or tempfile.mkdtemp(prefix="tesvo-fc-")
    return import_file(deploy_module(folder, token, port=port), name), token


# The stand-in bridge's own challenge nonce.
SERVER_NONCE = "c4" * 32


def proof(token, nonce, server_nonce=SERVER_NONCE, side="bridge"):
    """The relay's proofs: HMAC-SHA256 under the token of side:server_nonce:nonce,
    side "bridge" for the bridge's answer, "plugin" for the registration."""
    message = side + ":" + server_nonce + ":" + nonce
    return hmac.new(token.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()


class FakeRelay(object):
    """The bridge's side of the relay on a scratch port: answers the challenge
    (with the right token, or a wrong proof when told so), records every
    message, sends tool calls and waits for their replies."""

    def __init__(self, token, proof_mode="right", greet=True):
        self.token = token
        # "right", "wrong", "missing", "unauthorized"; "nonce_only": the token's
        # HMAC of the nonce alone (what a bridge used to give any caller);
        # "other_server_nonce": a right proof for another server nonce.
        self.proof_mode = proof_mode
        self.nonces = {}
        self.greet = greet
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Condition()
        self.messages = []  # (connection index, time, message)
        self.connections = []  # accepted sockets
        self.accept_times = []
        self.closed = []  # connection indexes the plugin closed
        self.running = True
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def close(self):
        self.running = False
        # shutdown first: a plain close leaves the port listening while the
        # accept thread still waits on it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        try:
            self.listener.close()
        except Exception:
            pass
        with self.lock:
            for index in range(len(self.connections)):
                self._drop_locked(index)

    def drop(self, index):
        """Closes a connection from the relay's side (a clean close the plugin sees at once)."""
        with self.lock:
            self._drop_locked(index)

    def _drop_locked(self, index):
        conn = self.connections[index]
        # shutdown first: a plain close would wait for the reader thread's recv.
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        try:
            conn.close()
        except Exception:
            pass

    def _accept_loop(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except Exception:
                return
            with self.lock:
                index = len(self.connections)
                self.connections.append(conn)
                self.accept_times.append(time.monotonic())
                self.lock.notify_all()
            threading.Thread(target=self._read_loop, args=(index, conn), daemon=True).start()

    def _send(self, conn, message):
        try:
            conn.sendall((json.dumps(message) + "\n").encode("utf-8"))
        except Exception:
            pass

    def _read_loop(self, index, conn):
        if self.greet:
            self._send(conn, {"jsonrpc": "2.0", "method": "server/hello", "params": {"service": "tesvo-eda-bridge"}})
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except Exception:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.closed.append(index)
                    self.lock.notify_all()
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                message = json.loads(line.decode("utf-8"))
                with self.lock:
                    self.messages.append((index, time.monotonic(), message))
                    self.lock.notify_all()
                self._answer(conn, message)

    def _answer(self, conn, message):
        method = message.get("method")
        if method not in ("plugin/register", "plugin/status"):
            return
        params = message.get("params") or {}
        if "token" not in params and "token_proof" not in params and isinstance(params.get("nonce"), str):
            if self.proof_mode == "unauthorized":
                self._send(conn, {"jsonrpc": "2.0", "id": message.get("id"),
                                  "error": {"code": -32001, "message": "Unauthorized plugin registration"}})
                return
            nonce = params["nonce"]
            self.nonces[id(conn)] = nonce
            result = {"status": "challenge", "server_nonce": SERVER_NONCE}
            if self.proof_mode == "right":
                result["server_proof"] = proof(self.token, nonce)
            elif self.proof_mode == "wrong":
                result["server_proof"] = proof(self.token + "0", nonce)
            elif self.proof_mode == "nonce_only":
                del result["server_nonce"]
                result["server_proof"] = hmac.new(self.token.encode("utf-8"), nonce.encode("utf-8"),
                                                  hashlib.sha256).hexdigest()
            elif self.proof_mode == "other_server_nonce":
                result["server_proof"] = proof(self.token, nonce, server_nonce="0" * 64)
            self._send(conn, {"jsonrpc": "2.0", "id": message.get("id"), "result": result})
            return
        nonce = self.nonces.get(id(conn))
        if nonce is None or params.get("token_proof") != proof(self.token, nonce, side="plugin"):
            self._send(conn, {"jsonrpc": "2.0", "id": message.get("id"),
                              "error": {"code": -32001, "message": "Unauthorized plugin registration"}})
            return
        self._send(conn, {"jsonrpc": "2.0", "id": message.get("id"),
                          "result": {"status": "registered", "app": "freecad", "session_id": 1}})

    def wait_for(self, predicate, timeout=60.0):
        """Waits until predicate(messages) is true; returns its value or None."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = predicate(self.messages)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def wait_registered(self, connection=None, timeout=60.0):
        def registered(messages):
            for index, _, m in messages:
                if (connection is None or index == connection) and m.get("id") == "freecad-reg-1":
                    return m
            return None
        return self.wait_for(registered, timeout)

    def call(self, name, arguments=None, connection=None, timeout=60.0, call_id=None):
        """Sends tools/call on a connection (default the latest) and waits for its reply."""
        with self.lock:
            index = len(self.connections) - 1 if connection is None else connection
            conn = self.connections[index]
        call_id = call_id or "call-" + secrets.token_hex(4)
        request = {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                   "params": {"name": name, "arguments": arguments if arguments is not None else {}}}
        self._send(conn, request)

        def reply(messages):
            for i, _, m in messages:
                if i == index and m.get("id") == call_id and "method" not in m:
                    return m
            return None
        return self.wait_for(reply, timeout)

    def send_raw(self, data, connection=None):
        with self.lock:
            conn = self.connections[len(self.connections) - 1 if connection is None else connection]
        conn.sendall(data)

    def wait_connections(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def wait_closed(self, index, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while index not in self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def messages_on(self, index):
        with self.lock:
            return [m for i, _, m in self.messages if i == index]


def run_tests(namespace):
    """Runs the TestCase classes of a test script and exits with its status."""
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for value in list(namespace.values()):
        if isinstance(value, type) and issubclass(value, unittest.TestCase) and value is not unittest.TestCase:
            suite.addTests(loader.loadTestsFromTestCase(value))
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=2).run(suite)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0 if result.wasSuccessful() else 1)
