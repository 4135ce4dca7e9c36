"""Shared helpers of the KiCad plugin tests: a scratch HOME for KiCad, the
plugin stamped into a temporary folder and loaded as a module, demo copies,
and a small stand-in for the bridge's relay port."""

import atexit
import hashlib
import hmac
import importlib.util
import itertools
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

_SCRATCH = tempfile.mkdtemp(prefix="tesvo-kicad-plugin-")
atexit.register(shutil.rmtree, _SCRATCH, True)
# KiCad reads and writes its configuration below HOME: keep the user's alone.
for _var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"):
    os.environ[_var] = os.path.join(_SCRATCH, "home") if _var == "HOME" else os.path.join(_SCRATCH, "home", _var)
    os.makedirs(os.environ[_var], exist_ok=True)

import pcbnew  # noqa: E402  (after HOME is set)

SOURCE_DIR = os.environ.get("TESVO_PLUGIN_SRC") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "plugins", "kicad")
DEMOS = "/usr/share/kicad/demos"
TOKEN = "0123456789abcdef" * 4
VERSION = "1.3.3"
# Stamped relay port of the test plugins: not the default one, and no test
# listens on it (tests that connect give the client their relay's port).
PORT = 40123

_counter = itertools.count()


def scratch_dir(name):
    path = tempfile.mkdtemp(prefix=name + "-", dir=_SCRATCH)
    return path


def stamp(text, version=VERSION, token=TOKEN, port=PORT):
    return (text.replace("__TESVO_VERSION__", version).replace("__TESVO_RELAY_TOKEN__", token)
            .replace("__TESVO_RELAY_PORT__", str(port)))


def stamped_plugin_dir(token=TOKEN, port=PORT):
    """The two plugin files, stamped, in a fresh folder "tesvo"."""
    folder = os.path.join(scratch_dir("plugin"), "tesvo")
    os.makedirs(folder)
    for name in ("KiCadTesvoBridge.py", "__init__.py"):
        with open(os.path.join(SOURCE_DIR, name), "r", encoding="utf-8", newline="") as src:
            text = src.read()
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="") as dst:
            dst.write(stamp(text, token=token, port=port))
    return folder


def load_module(path):
    """Loads a plugin file as a module of its own (not the package, whose
    import would start a client on the stamped relay port)."""
    name = "tesvo_kicad_plugin_%d" % next(_counter)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_package(folder):
    """Imports a deployed plugin folder as pcbnew does, as a package."""
    name = "tesvo_kicad_package_%d" % next(_counter)
    spec = importlib.util.spec_from_file_location(name, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def load_plugin(token=TOKEN, port=PORT):
    folder = stamped_plugin_dir(token, port)
    return load_module(os.path.join(folder, "KiCadTesvoBridge.py"))


def demo_board(name, board=None):
    """A copy of a KiCad demo project's folder; the path of its board (named
    after the folder unless given)."""
    target = os.path.join(scratch_dir(name), name)
    shutil.copytree(os.path.join(DEMOS, name), target)
    path = os.path.join(target, (board or name) + ".kicad_pcb")
    if not os.path.isfile(path):
        raise FileNotFoundError(path)
    return path


class LiveBoard(object):
    """Makes pcbnew.GetBoard() answer the given board, as inside the editor."""

    def __init__(self, board):
        self.board = board
        self._saved = None

    def __enter__(self):
        self._saved = pcbnew.GetBoard
        pcbnew.GetBoard = lambda: self.board
        return self.board

    def __exit__(self, *exc):
        pcbnew.GetBoard = self._saved
        return False


# The stand-in bridge's own challenge nonce.
SERVER_NONCE = "5e" * 32


def proof(token, nonce, server_nonce=SERVER_NONCE, side="bridge"):
    """The relay's proofs: HMAC-SHA256 under the token of side:server_nonce:nonce,
    side "bridge" for the bridge's answer, "plugin" for the registration."""
    message = side + ":" + server_nonce + ":" + nonce
    return hmac.new(token.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()


def nonce_only_proof(token, nonce):
    """The token's HMAC of the nonce alone: what a bridge used to give any caller."""
    return hmac.new(token.encode("utf-8"), nonce.encode("utf-8"), hashlib.sha256).hexdigest()


class FakeRelay(object):
    """A line-protocol relay on a free loopback port. Each accepted
    connection is a RelayConnection; tests drive it from their own thread."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        return RelayConnection(conn, time.monotonic())

    def close(self):
        self.listener.close()


class RelayConnection(object):
    def __init__(self, sock, accepted_at):
        self.sock = sock
        self.accepted_at = accepted_at
        self.buffer = b""
        sock.settimeout(10.0)

    def read(self, timeout=10.0):
        """The next message, or None when the plugin closed the connection."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line.decode("utf-8"))

    def send(self, message):
        self.send_raw(json.dumps(message) + "\n")

    def send_raw(self, text):
        self.sock.sendall(text.encode("utf-8"))

    def answer_challenge(self, token=TOKEN):
        """Reads the challenge and answers it with the proof of `token`;
        returns the challenge message."""
        challenge = self.read()
        nonce = challenge["params"]["nonce"]
        self.nonce = nonce
        self.send({"jsonrpc": "2.0", "id": challenge["id"],
                   "result": {"status": "challenge", "server_nonce": SERVER_NONCE,
                              "server_proof": proof(token, nonce)}})
        return challenge

    def register(self):
        """Challenge and registration; returns the registration message."""
        self.answer_challenge()
        registration = self.read()
        self.send({"jsonrpc": "2.0", "id": registration["id"],
                   "result": {"status": "registered", "app": "kicad", "session_id": 1}})
        return registration

    def call(self, name, arguments, call_id="plug-1", timeout=60.0):
        self.send({"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                   "params": {"name": name, "arguments": arguments}})
        return self.read(timeout)

    def closed_by_peer(self, timeout=10.0):
        try:
            return self.read(timeout) is None
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def start_client(module, port=None):
    """A started client of the module, on `port` or else the stamped one."""
    client = module.KiCadTesvoBridgeClient()
    if port is not None:
        client._port = port
    client.start()
    return client


def stop_client(client):
    client._running = False
    sock = client._sock
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    if client._thread is not None:
        client._thread.join(10)
