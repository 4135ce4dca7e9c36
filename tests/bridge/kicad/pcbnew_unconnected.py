#!/usr/bin/python3
"""pcbnew's count of unconnected items for each board named, as a JSON array
on stdout (one number per board, in order), for the connectivity audit tests.

  pcbnew_unconnected.py <file.kicad_pcb>..."""
import json
import sys

import pcbnew


def unconnected(path):
    board = pcbnew.LoadBoard(path)
    board.BuildConnectivity()
    return board.GetConnectivity().GetUnconnectedCount(False)


print(json.dumps([unconnected(path) for path in sys.argv[1:]]))
