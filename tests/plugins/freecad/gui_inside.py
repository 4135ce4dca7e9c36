# Runs inside the FreeCAD GUI (started by test_gui_xvfb.py). Reports what
# InitGui started (the client goes to the relay port stamped at deployment),
# and marks the relayed generation with the thread it ran on. Never blocks the GUI thread:
# the relayed calls need it.

import json
import os
import sys
import threading

from PySide2 import QtCore

state_dir = os.environ["TESVO_GUI_TEST_DIR"]
module = sys.modules.get("TesvoFreeCadBridge")
client = getattr(module, "_GLOBAL_CLIENT", None)
report = {
    "module_file": getattr(module, "__file__", None),
    "client_started": client is not None and client._running,
    "pump_active": bool(client is not None and client._gui_pump_active),
    "client_port": getattr(client, "_port", None),
    "on_main_thread": threading.current_thread() is threading.main_thread(),
}
if client is not None:
    original = client._generate_cad_live

    def recording(args):
        result = original(args)
        result["ran_on_main_thread"] = threading.current_thread() is threading.main_thread()
        return result

    client._generate_cad_live = recording
with open(os.path.join(state_dir, "inside.json"), "w") as handle:
    json.dump(report, handle)


def check_done():
    if os.path.exists(os.path.join(state_dir, "done")):
        os._exit(0)


_timer = QtCore.QTimer()
_timer.setInterval(100)
_timer.timeout.connect(check_done)
_timer.start()
QtCore.QTimer.singleShot(120000, lambda: os._exit(3))
