#!/usr/bin/env python3
"""tesvo.exe --headless under wine, driven from a Linux-side client.

Arguments: <tesvo.exe> <run-wine.sh> <scratch folder>. The program listens on
a loopback port, answers eda/ping with its tool list, inspects a small board
given as a Z:\\ path, reads and writes files in a folder with a non-ASCII
name, refuses every Windows form of a path outside
--allowed-root, and ends cleanly on Ctrl+C (wine turns the SIGINT it gets into
the console's CTRL_C_EVENT)."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

EXE, RUN_WINE, SCRATCH = sys.argv[1:4]
BOARD = ('(kicad_pcb (version 20240108) (generator "pcbnew")\n'
         '  (general (thickness 1.6))\n'
         '  (layers (0 "F.Cu" signal) (31 "B.Cu" signal))\n'
         '  (net 0 "")\n  (net 1 "GND")\n)\n')
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def win(path):
    return "Z:" + path.replace("/", "\\")


def call(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        reply = s.makefile("r", encoding="utf-8").readline()
    return json.loads(reply)


def tool(port, name, arguments):
    return call(port, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})


def inspect(port, path):
    return tool(port, "kicad_inspect_project", {"path": path})


shutil.rmtree(SCRATCH, ignore_errors=True)
root = os.path.join(SCRATCH, "Allowed")
os.makedirs(root)
os.makedirs(os.path.join(SCRATCH, "AllowedSibling"))
# A folder whose name is no ANSI code page's: paths cross the program as
# UTF-8 text and must reach the file system as the same name.
omega = os.path.join(root, "\u03a9mega projekt \u6a21\u578b")
os.makedirs(omega)
for folder in (root, omega, os.path.join(SCRATCH, "AllowedSibling")):
    with open(os.path.join(folder, "board.kicad_pcb"), "w") as f:
        f.write(BOARD)

child = subprocess.Popen(
    [RUN_WINE, EXE, "--config", win(os.path.join(SCRATCH, "settings.json")), "--headless",
     "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0", "--allowed-root", win(root)],
    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
try:
    line = child.stdout.readline().decode()
    head = "[tesvo] Listening on 127.0.0.1:"
    if head not in line:
        print("no listening line:", line, child.stderr.read().decode(), flush=True)
        sys.exit(1)
    port = int(line.split(head)[1].split(" ")[0])

    ping = call(port, {"jsonrpc": "2.0", "id": 1, "method": "eda/ping"})
    result = ping.get("result", {})
    check(result.get("ok") is True, "eda/ping ok")
    check(result.get("platform") == "windows-x64", "eda/ping platform: %r" % result.get("platform"))
    names = [t.get("name") if isinstance(t, dict) else t for t in result.get("tools", [])]
    check(names == ["easyeda", "kicad", "freecad", "accelerators"], "tool list: %r" % names)

    inside = inspect(port, win(os.path.join(root, "board.kicad_pcb")))
    check("error" not in inside and inside.get("result", {}).get("ok", True) is not False,
          "board inside the root inspected: %s" % json.dumps(inside)[:300])
    check(inside.get("result", {}).get("components_count") == 0, "inspection read the board")

    # Read and write in the non-ASCII folder: the board there is inspected, a
    # conversion writes its output beside it under the name asked for, and
    # the answer names the file as asked.
    there = inspect(port, win(os.path.join(omega, "board.kicad_pcb")))
    check(there.get("result", {}).get("components_count") == 0,
          "board in the non-ASCII folder inspected: %s" % json.dumps(there, ensure_ascii=False)[:300])
    out = win(os.path.join(omega, "\u00fcbersicht.kicad_pcb"))
    converted = tool(port, "easyeda_convert", {"easyeda_json": {"tracks": []}, "format": "kicad_pcb",
                                                "output_path": out}).get("result", {})
    check(converted.get("ok") is True and converted.get("output_path") == out,
          "conversion into the non-ASCII folder: %s" % json.dumps(converted, ensure_ascii=False)[:300])
    written = os.path.join(omega, "\u00fcbersicht.kicad_pcb")
    check(os.path.isfile(written), "output written under its UTF-8 name: %r" % os.listdir(omega))
    if os.path.isfile(written):
        with open(written, encoding="utf-8") as f:
            check(f.read() == converted.get("sexp"), "output holds the converted board")
    back = inspect(port, out)
    check(back.get("result", {}).get("ok", True) is not False and "error" not in back,
          "written board read back: %s" % json.dumps(back, ensure_ascii=False)[:300])

    # A folder beyond the old 260-character path limit: written and read back.
    deep = root
    while len(win(deep)) < 300:
        deep = os.path.join(deep, "d" * 40 + "\u00e9")
    os.makedirs(deep)
    deep_out = win(os.path.join(deep, "deep.kicad_pcb"))
    converted = tool(port, "easyeda_convert", {"easyeda_json": {"tracks": []}, "format": "kicad_pcb",
                                                "output_path": deep_out}).get("result", {})
    check(converted.get("ok") is True and os.path.isfile(os.path.join(deep, "deep.kicad_pcb")),
          "conversion into a folder of %d characters: %s" % (len(win(deep)),
                                                            json.dumps(converted, ensure_ascii=False)[:300]))
    back = inspect(port, deep_out)
    check(back.get("result", {}).get("components_count") == 0,
          "board in the long folder read back: %s" % json.dumps(back, ensure_ascii=False)[:300])

    # The forms of a path outside the root (as in the sandbox's Windows tests).
    r = win(root)
    scratch = win(SCRATCH)
    outside = [
        win(os.path.join(SCRATCH, "AllowedSibling", "board.kicad_pcb")),
        r + "\\..\\AllowedSibling\\board.kicad_pcb",
        r + "Sibling\\board.kicad_pcb",  # a sibling extending the root's name
        SCRATCH.replace("/", "\\") + "\\AllowedSibling\\board.kicad_pcb",  # rooted, no drive
        "Z:AllowedSibling\\board.kicad_pcb",  # drive-relative
        "\\\\?\\" + scratch + "\\AllowedSibling\\board.kicad_pcb",
        "\\\\.\\" + scratch + "\\AllowedSibling\\board.kicad_pcb",
        "\\\\localhost\\Z$" + SCRATCH.replace("/", "\\") + "\\AllowedSibling\\board.kicad_pcb",
        "\\\\?\\UNC\\localhost\\Z$" + SCRATCH.replace("/", "\\") + "\\AllowedSibling\\board.kicad_pcb",
        r + ". \\..\\AllowedSibling\\board.kicad_pcb",
        r + "\\board.kicad_pcb:stream",
        r + "\\board.kicad_pcb::$DATA",
        r + "\\CON",
        r + "\\nul.txt",
        r + "\\COM1.kicad_pcb",
        "Z:\\etc\\passwd",
    ]
    for path in outside:
        reply = inspect(port, path)
        refused = "error" in reply or reply.get("result", {}).get("ok") is False
        check(refused, "refused: %s -> %s" % (path, json.dumps(reply)[:200]))
        check("components_count" not in reply.get("result", {}), "nothing read for: " + path)

    start = time.monotonic()
    os.kill(child.pid, signal.SIGINT)
    try:
        code = child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        code = None
    elapsed = time.monotonic() - start
    check(code == 0, "exit code after Ctrl+C: %r" % code)
    check(elapsed < 1.0, "stopped within 1 s of Ctrl+C (%.2f s)" % elapsed)
finally:
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
