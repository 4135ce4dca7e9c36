"""A wine prefix of a test's own, made cheaply from the Windows stage's one.

private_prefix(folder, shared) copies the registry of `shared` (the stage's
prefix, TESVO_WINEPREFIX) and shares its drive C by hard links; wine makes a
fresh prefix at the first run when `shared` is not made yet. The test's
registry changes stay in its copy. start(folder, run_wine) starts its wine
server and services; stop(folder) ends the prefix's wine server
and what it started."""
import os
import shutil
import subprocess


def wineserver():
    for path in ("/usr/lib/wine/wineserver", "/usr/lib/x86_64-linux-gnu/wine/wineserver"):
        if os.access(path, os.X_OK):
            return path
    return shutil.which("wineserver") or "wineserver"


def private_prefix(folder, shared):
    os.makedirs(folder)
    if not shared or not os.path.isfile(os.path.join(shared, "system.reg")):
        return
    for name in os.listdir(shared):
        source = os.path.join(shared, name)
        target = os.path.join(folder, name)
        if name == "drive_c":
            subprocess.run(["cp", "-al", source, target], check=True)
        elif name.endswith(".reg") or name in (".update-timestamp", "dosdevices"):
            subprocess.run(["cp", "-a", source, target], check=True)


def add_user_value(folder, key, name, value):
    """Appends a string value under HKEY_CURRENT_USER\\key to the copied user.reg."""
    path = os.path.join(folder, "user.reg")
    if not os.path.isfile(path):
        return False
    with open(path, "a", encoding="utf-8") as f:
        f.write('\n[%s] 0\n"%s"="%s"\n' % (key.replace("\\", "\\\\"), name, value))
    return True


def start(folder, run_wine):
    """A lasting wine server for the prefix, and wine's own background
    services started with no test output open (they stay with the server)."""
    subprocess.run([wineserver(), "-p"], env={**os.environ, "WINEPREFIX": folder}, check=True)
    subprocess.run([run_wine, "cmd", "/c", "exit", "0"], env={**os.environ, "TESVO_WINEPREFIX": folder},
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def stop(folder):
    subprocess.run([wineserver(), "-k"], env={**os.environ, "WINEPREFIX": folder},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
