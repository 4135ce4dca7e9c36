# Timings of the FreeCAD module under FreeCAD 0.20's freecadcmd (run by hand:
#   HOME=$(mktemp -d) freecadcmd bench/freecad/module_bench.py
# ). The module is Python inside FreeCAD, so this is a Python program rather
# than a Google Benchmark one. Prints one line per figure with its goal:
# spur gears of 16, 64 and 300 teeth (goal: 300 under 10 s); a 37-sample live
# sweep with distToShape over two boxes (goal: under 5 s); the relay and JSON
# overhead of a live generation over FreeCAD's own build time (goal: under 50 ms).

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "plugins", "freecad"))
os.environ.setdefault("TESVO_FREECAD_MODULE_DIR", os.path.join(HERE, "..", "..", "src", "plugins", "freecad"))
import fc_support  # noqa: E402

import FreeCAD  # noqa: E402
import Part  # noqa: E402

bridge, token = fc_support.load_module()


def fresh_document():
    for name in list(FreeCAD.listDocuments().keys()):
        FreeCAD.closeDocument(name)
    return FreeCAD.newDocument("Bench")


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    client = bridge.TesvoFreeCadBridgeClient("127.0.0.1", 1)
    for teeth, repeats in ((16, 5), (64, 3), (300, 1)):
        fresh_document()
        seconds = timed(lambda: client.dispatch_tool("freecad_generate_cad", {"teeth": teeth,
                                                                             "clear_existing": True}), repeats)
        print("gear %3d teeth: %8.3f s (goal for 300: under 10 s)" % (teeth, seconds))

    doc = fresh_document()
    doc.addObject("Part::Feature", "Link").Shape = Part.makeBox(50, 4, 4)
    doc.addObject("Part::Feature", "Stator").Shape = Part.makeBox(2, 5, 4, FreeCAD.Vector(-3, 30, 0))
    doc.recompute()
    seconds = timed(lambda: client.dispatch_tool("freecad_assemble_joint", {"part_name": "Link",
                                                                           "obstacle_name": "Stator"}), 3)
    print("sweep 37 samples with distToShape: %8.3f s (goal: under 5 s)" % seconds)

    # The same generation directly and through the relay (the client's
    # connection thread, JSON both ways, the socket): the difference is the
    # relay's share.
    fresh_document()
    args = {"body_name": "Block", "clear_existing": True, "holes": [{"x": 10, "y": 10}]}
    direct = timed(lambda: client.dispatch_tool("freecad_generate_cad", args), 30)
    relay = fc_support.FakeRelay(token)
    live = bridge.TesvoFreeCadBridgeClient("127.0.0.1", relay.port)
    live.start()
    relay.wait_registered(0)
    relayed = timed(lambda: relay.call("freecad_generate_cad", args), 30)
    live._running = False
    relay.close()
    print("generation: FreeCAD %.2f ms, relayed %.2f ms, relay and JSON overhead %.2f ms (goal: under 50 ms)"
          % (direct * 1000, relayed * 1000, (relayed - direct) * 1000))
    sys.stdout.flush()
    os._exit(0)


main()
