"""A wine prefix of a test's own, made cheaply from the Windows stage's one.

private_prefix(folder, shared) copies the registry of `shared` (the stage's
prefix, TESVO_WINEPREFIX) and shares its drive C by hard links; wine makes a
fresh prefix at the first run when `shared` is not made yet. The test's
registry changes stay in its copy. Other tests keep running in the shared
prefix meanwhile: its temporary folders are left out and a file that goes
away during the copy is skipped. start(folder, run_wine) starts its wine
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
            link_tree(source, target)
        elif name.endswith(".reg") or name in (".update-timestamp", "dosdevices"):
            subprocess.run(["cp", "-a", source, target], check=True)


def _is_temp_folder(relative):
    parts = relative.lower().split(os.sep)
    return (len(parts) == 3 and parts[0] == "users" and parts[2] == "temp") or parts == ["windows", "temp"]


def link_tree(source, target):
    """Hard-links every file of `source` into `target`, the folders made anew.
    Other tests' temporary folders stay empty, and what vanishes meanwhile is skipped."""
    os.makedirs(target, exist_ok=True)
    for folder, subfolders, files in os.walk(source):
        relative = os.path.relpath(folder, source)
        here = target if relative == "." else os.path.join(target, relative)
        keep = []
        for name in subfolders:
            path = os.path.join(folder, name)
            made = os.path.join(here, name)
            if os.path.islink(path):
                files.append(name)
                continue
            try:
                os.makedirs(made, exist_ok=True)
            except FileNotFoundError:
                continue
            if not _is_temp_folder(os.path.normpath(os.path.join(relative, name))):
                keep.append(name)
        subfolders[:] = keep
        for name in files:
            path = os.path.join(folder, name)
            made = os.path.join(here, name)
            try:
                if os.path.islink(path):
                    os.symlink(os.readlink(path), made)
                else:
                    os.link(path, made, follow_symlinks=False)
            except FileNotFoundError:
                pass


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
