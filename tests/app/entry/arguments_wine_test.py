#!/usr/bin/env python3
"""tesvo.exe's command line under wine: arguments arrive as typed (UTF-16,
turned into UTF-8), whatever the ANSI code page, and the Windows help text.

Arguments: <tesvo.exe> <run-wine.sh> <scratch folder>. Folder and file names
outside every ANSI code page reach --config, --export-eext, --deploy-plugins
and --allowed-root unchanged; a port that is not wholly a number is a usage
error."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys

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


def tesvo(*args):
    return subprocess.run([RUN_WINE, EXE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def text(data):
    """Console output as UTF-8 text with line feeds (the program writes CR LF)."""
    return data.decode("utf-8", errors="replace").replace("\r\n", "\n")


def call(port, name, arguments):
    request = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        return json.loads(s.makefile("r", encoding="utf-8").readline())


shutil.rmtree(SCRATCH, ignore_errors=True)
cfg_dir = os.path.join(SCRATCH, "r\u00e9glages \u03a9")
os.makedirs(cfg_dir)
settings = os.path.join(cfg_dir, "settings.json")
with open(settings, "w") as f:
    json.dump({"auto_deploy_plugins": False, "connection_mode": "local"}, f)

# Help and version as Windows users read them.
r = tesvo("--help")
out = text(r.stdout)
check(r.returncode == 0 and "%APPDATA%" in out and "kicad-cli.exe" in out and "~/" not in out,
      "Windows help text: %d %s" % (r.returncode, out))
r = tesvo("--version")
check(r.returncode == 0 and text(r.stdout) == "tesvo 1.3.3\n", "--version: %r" % r.stdout)

# The backup an in-place update leaves beside the program, read-only as a
# copied file may be, goes at the next start (before even the help text);
# another program's backup stays.
app_dir = os.path.join(SCRATCH, "app 100% (x) \u00e9")
os.makedirs(app_dir)
app = os.path.join(app_dir, "tesvo.exe")
shutil.copy(EXE, app)
for name in ("tesvo.exe.old", "other.exe.old"):
    with open(os.path.join(app_dir, name), "wb") as f:
        f.write(b"MZ old build")
subprocess.run([RUN_WINE, "cmd", "/c", "attrib", "+r", win(os.path.join(app_dir, "tesvo.exe.old"))],
               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
r = subprocess.run([RUN_WINE, app, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, timeout=120)
check(r.returncode == 0, "copied program's help: %d" % r.returncode)
check(sorted(os.listdir(app_dir)) == ["other.exe.old", "tesvo.exe"],
      "read-only backup removed at start: %r" % os.listdir(app_dir))

# --export-eext into a folder of that name; the relay token lands beside the settings file.
eext = os.path.join(SCRATCH, "\u03a9mega \u6a21\u578b", "br\u00fccke.eext")
os.makedirs(os.path.dirname(eext))
r = tesvo("--config", win(settings), "--export-eext", win(eext))
check(r.returncode == 0, "--export-eext: %d %s" % (r.returncode, text(r.stderr)))
check(os.path.isfile(eext), "archive under its own name: %r" % os.listdir(os.path.dirname(eext)))
check(os.path.isfile(os.path.join(cfg_dir, "relay.token")), "relay token beside the settings file: %r" %
      os.listdir(cfg_dir))
check(text(r.stdout) == "[tesvo] Exported EasyEDA Pro extension to %s\n" % win(eext), "export line: " + text(r.stdout))

# --deploy-plugins under a folder of that name.
base = os.path.join(SCRATCH, "d\u00e9ploiement \u0416")
os.makedirs(os.path.join(base, "kicad", "9.0"))
os.makedirs(os.path.join(base, "FreeCAD", "Mod"))
r = tesvo("--config", win(settings), "--deploy-plugins", win(base))
check(r.returncode == 0, "--deploy-plugins: %d %s" % (r.returncode, text(r.stderr)))
for f in (os.path.join(base, "kicad", "9.0", "scripting", "plugins", "tesvo", "KiCadTesvoBridge.py"),
          os.path.join(base, "FreeCAD", "Mod", "tesvo", "TesvoFreeCadBridge.py")):
    check(os.path.isfile(f), "deployed: " + f)

# A port that is not wholly a number.
r = tesvo("--config", win(settings), "--headless", "--port", "3892x")
check(r.returncode == 1 and text(r.stderr).startswith('--port needs a whole number from 0 to 65535, not "3892x"'),
      "--port 3892x: %d %s" % (r.returncode, text(r.stderr)))

# --allowed-root: a board inside is read, one beside it is refused.
root = os.path.join(SCRATCH, "\u03a9mega")
os.makedirs(root)
os.makedirs(os.path.join(SCRATCH, "Omega"), exist_ok=True)
for folder in (root, os.path.join(SCRATCH, "Omega")):
    with open(os.path.join(folder, "board.kicad_pcb"), "w") as f:
        f.write(BOARD)
child = subprocess.Popen(
    [RUN_WINE, EXE, "--config", win(settings), "--headless", "--listen-host", "127.0.0.1", "--port", "0",
     "--plugin-port", "0", "--allowed-root", win(root)],
    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
try:
    lines = []
    while True:
        line = text(child.stdout.readline())
        if not line:
            break
        lines.append(line)
        if "stops the bridge" in line:
            break
    head = "[tesvo] Listening on 127.0.0.1:"
    port = int(lines[0].split(head)[1].split(" ")[0]) if lines and head in lines[0] else 0
    check(port > 0, "listening line: %r %s" % (lines, text(child.stderr.read()) if not lines else ""))
    check("[tesvo] Files: allowed root %s\n" % win(root) in lines, "allowed root named as given: %r" % lines)
    check("[tesvo] Ctrl+C stops the bridge\n" in lines, "how to stop: %r" % lines)
    if port:
        inside = call(port, "kicad_inspect_project", {"path": win(os.path.join(root, "board.kicad_pcb"))})
        check(inside.get("result", {}).get("components_count") == 0,
              "board inside the root read: %s" % json.dumps(inside, ensure_ascii=False)[:300])
        beside = call(port, "kicad_inspect_project",
                      {"path": win(os.path.join(SCRATCH, "Omega", "board.kicad_pcb"))})
        check("error" in beside or beside.get("result", {}).get("ok") is False,
              "board outside the root refused: %s" % json.dumps(beside)[:300])
    os.kill(child.pid, signal.SIGINT)
    try:
        check(child.wait(timeout=30) == 0, "exit code after Ctrl+C")
    except subprocess.TimeoutExpired:
        check(False, "ended after Ctrl+C")
finally:
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    shutil.rmtree(SCRATCH, ignore_errors=True)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
