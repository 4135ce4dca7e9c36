#!/usr/bin/python3
"""Times the KiCad plugin's live inspection against pcbnew loading the same
board from its file (goal: the inspection under a tenth of the load time).

    /usr/bin/python3 bench/kicad_plugin/inspect_live_board.py [board.kicad_pcb] [repeats]

Default board: KiCad's vme-wren demo. Uses the system's pcbnew module with a
scratch HOME; prints the median of each and the size of the relay answer."""

import importlib.util
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

scratch = tempfile.mkdtemp(prefix="tesvo-bench-")
os.environ["HOME"] = scratch
for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"):
    os.environ[var] = os.path.join(scratch, var)

import pcbnew  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
plugin_path = os.path.join(here, "..", "..", "src", "plugins", "kicad", "KiCadTesvoBridge.py")
spec = importlib.util.spec_from_file_location("kicad_plugin_bench", plugin_path)
plugin = importlib.util.module_from_spec(spec)
spec.loader.exec_module(plugin)

board_path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb"
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3

loads = []
board = None
for _ in range(repeats):
    start = time.perf_counter()
    board = pcbnew.LoadBoard(board_path)
    loads.append(time.perf_counter() - start)

pcbnew.GetBoard = lambda: board
client = plugin.KiCadTesvoBridgeClient()
inspections = []
result = None
for _ in range(repeats):
    start = time.perf_counter()
    result = client._inspect_live_board()
    inspections.append(time.perf_counter() - start)

answer = len(json.dumps({"jsonrpc": "2.0", "id": "plug-1", "result": result}, separators=(",", ":")).encode("utf-8"))
load = statistics.median(loads)
inspect = statistics.median(inspections)
print("board           %s" % board_path)
print("items           %d footprints, %d pads, %d tracks, %d vias" % (
    result["footprints_count"], result["pads_count"], result["tracks_count"], result["vias_count"]))
print("LoadBoard       %8.1f ms (median of %d)" % (load * 1000, repeats))
print("inspection      %8.1f ms (median of %d)" % (inspect * 1000, repeats))
print("ratio           %8.3f (goal < 0.1)" % (inspect / load))
print("relay answer    %8d bytes (relay limit %d)" % (answer, plugin._MAX_REPLY_BYTES))
shutil.rmtree(scratch, True)
