# InitGui.py - FreeCAD Workbench & Startup Hook for tesvo
# FreeCAD runs this file when its GUI starts (it execs it, so nothing here may
# rely on names of this file from inside a function). It starts the bridge
# client; a failure must never keep FreeCAD from starting.
try:
    from TesvoFreeCadBridge import start_tesvo_freecad_bridge
    start_tesvo_freecad_bridge()
except Exception:
    pass
