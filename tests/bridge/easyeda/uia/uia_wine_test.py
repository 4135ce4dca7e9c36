#!/usr/bin/env python3
"""The EasyEDA Pro window search and the UI Automation prelude under wine.

Arguments: <easyeda_uia_win32_tests.exe> <run-wine.sh> <scratch folder>. The
program runs in a wine prefix of its own whose graphics driver is wine's null
driver, so that it can make real top-level windows without a display."""
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import wine_prefix  # noqa: E402

EXE, RUN_WINE, SCRATCH = sys.argv[1:4]
shutil.rmtree(SCRATCH, ignore_errors=True)
prefix = os.path.join(SCRATCH, "prefix")
wine_prefix.private_prefix(prefix, os.environ.get("TESVO_WINEPREFIX", ""))
code = 1
try:
    if not wine_prefix.add_user_value(prefix, "Software\\Wine\\Drivers", "Graphics", "null"):
        # A fresh prefix: wine makes it first, then the value goes in.
        subprocess.run([RUN_WINE, "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"],
                       env={**os.environ, "TESVO_WINEPREFIX": prefix}, check=True, stdin=subprocess.DEVNULL)
    wine_prefix.start(prefix, RUN_WINE)
    code = subprocess.run([RUN_WINE, EXE], env={**os.environ, "TESVO_WINEPREFIX": prefix,
                                                "TESVO_UIA_SCRATCH": "Z:" + SCRATCH.replace("/", "\\")},
                          stdin=subprocess.DEVNULL, timeout=240).returncode
finally:
    wine_prefix.stop(prefix)
    shutil.rmtree(SCRATCH, ignore_errors=True)
sys.exit(code)
