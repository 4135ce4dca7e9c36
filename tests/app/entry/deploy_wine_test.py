#!/usr/bin/env python3
"""Plugin deployment and the .eext export of tesvo.exe into the real Windows
folders of a wine prefix of the test's own.

Arguments: <tesvo.exe> <run-wine.sh> <scratch folder>. KiCad 9 and FreeCAD
are "installed" the way they leave the user's folders (%APPDATA%\\kicad\\9.0,
%APPDATA%\\FreeCAD\\Mod); then --export-eext, --deploy-plugins with the
prefix's %APPDATA% (twice: the second run writes nothing), and the automatic
deployment at start of the headless program (setting "auto_deploy_plugins",
on by default; off writes nothing)."""
import getpass
import json
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import wine_prefix  # noqa: E402

EXE, RUN_WINE, SCRATCH = sys.argv[1:4]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def win(path):
    return "Z:" + path.replace("/", "\\")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


shutil.rmtree(SCRATCH, ignore_errors=True)
prefix = os.path.join(SCRATCH, "prefix")
wine_prefix.private_prefix(prefix, os.environ.get("TESVO_WINEPREFIX", ""))
env = {**os.environ, "TESVO_WINEPREFIX": prefix}
cfg = os.path.join(SCRATCH, "cfg")
os.makedirs(cfg)
settings = os.path.join(cfg, "settings.json")


def tesvo(*args, settings_path=settings):
    return subprocess.run([RUN_WINE, EXE, "--config", win(settings_path), *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


try:
    wine_prefix.start(prefix, RUN_WINE)
    # The .eext export (this run also makes a fresh prefix's user folders).
    eext = os.path.join(SCRATCH, "out dir", "tesvo bridge.eext")
    os.makedirs(os.path.dirname(eext))
    r = tesvo("--export-eext", win(eext))
    check(r.returncode == 0, "--export-eext: %d %s" % (r.returncode, r.stderr.decode(errors="replace")))
    data = read(eext) or b""
    token = (read(os.path.join(cfg, "relay.token")) or b"").decode().strip()
    check(data[:4] == b"PK\x03\x04", ".eext is a zip archive")
    check(len(token) >= 32, "relay token beside the settings file")

    user = getpass.getuser()
    roaming = os.path.join(prefix, "drive_c", "users", user, "AppData", "Roaming")
    check(os.path.isdir(roaming), "the prefix's %APPDATA%: " + roaming)
    kicad = os.path.join(roaming, "kicad", "9.0")
    freecad_mod = os.path.join(roaming, "FreeCAD", "Mod")
    os.makedirs(kicad, exist_ok=True)
    os.makedirs(freecad_mod, exist_ok=True)
    files = [os.path.join(kicad, "scripting", "plugins", "tesvo", "__init__.py"),
             os.path.join(kicad, "scripting", "plugins", "tesvo", "KiCadTesvoBridge.py"),
             os.path.join(freecad_mod, "tesvo", "InitGui.py"),
             os.path.join(freecad_mod, "tesvo", "TesvoFreeCadBridge.py")]
    appdata = "C:\\users\\%s\\AppData\\Roaming" % user

    r = tesvo("--deploy-plugins", appdata)
    out = r.stdout.decode(errors="replace")
    check(r.returncode == 0, "--deploy-plugins: %d %s %s" % (r.returncode, out, r.stderr.decode(errors="replace")))
    check("kicad\\9.0\\scripting\\plugins\\tesvo" in out and "FreeCAD\\Mod\\tesvo" in out,
          "deployment names the Windows folders: " + out)
    for f in files:
        check(os.path.isfile(f), "deployed: " + f)
    for f in (files[1], files[3]):
        check(token.encode() in (read(f) or b""), "relay token stamped into " + f)
    times = [os.stat(f).st_mtime_ns for f in files if os.path.isfile(f)]
    r = tesvo("--deploy-plugins", appdata)
    check(r.returncode == 0, "second --deploy-plugins")
    check(times == [os.stat(f).st_mtime_ns for f in files if os.path.isfile(f)], "an up-to-date plugin is not rewritten")

    # Automatic deployment at start, on by default; off writes nothing.
    for name in ("kicad", "FreeCAD"):
        shutil.rmtree(os.path.join(roaming, name, "9.0" if name == "kicad" else "Mod", *(
            ["scripting", "plugins", "tesvo"] if name == "kicad" else ["tesvo"])), ignore_errors=True)
    auto_eext = os.path.join(cfg, "tesvo-easyeda-bridge.eext")
    off = os.path.join(SCRATCH, "off", "settings.json")
    os.makedirs(os.path.dirname(off))
    with open(off, "w") as f:
        json.dump({"auto_deploy_plugins": False}, f)
    for settings_path, deploys in ((off, False), (settings, True)):
        child = subprocess.Popen(
            [RUN_WINE, EXE, "--config", win(settings_path), "--headless", "--listen-host", "127.0.0.1", "--port", "0",
             "--plugin-port", "0"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            line = child.stdout.readline().decode(errors="replace")
            check("[tesvo] Listening on" in line, "headless start: " + line)
            # Deployment ends before the listening line is printed.
            for f in files:
                check(os.path.isfile(f) == deploys, "%s at start with auto_deploy_plugins %s: %s" % (
                    "deployed" if deploys else "nothing", deploys, f))
            check(os.path.isfile(os.path.join(os.path.dirname(settings_path), "tesvo-easyeda-bridge.eext")) == deploys,
                  ".eext beside the settings file when deploying at start")
            # Its Ctrl+C handling is the headless test's subject; here it only ends.
            os.kill(child.pid, signal.SIGINT)
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
    check((read(auto_eext) or b"")[:4] == b"PK\x03\x04", "automatic .eext export")
finally:
    wine_prefix.stop(prefix)
    shutil.rmtree(SCRATCH, ignore_errors=True)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
