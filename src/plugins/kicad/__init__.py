# __init__.py - KiCad pcbnew Action Plugin Registration for tesvo
#
# pcbnew imports this package from its scripting/plugins folder at start-up;
# registering the action plugin starts the live connection to the bridge.

from .KiCadTesvoBridge import KiCadTesvoBridgePlugin

try:
    KiCadTesvoBridgePlugin().register()
except Exception:
    pass
