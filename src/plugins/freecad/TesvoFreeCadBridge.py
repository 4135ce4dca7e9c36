"""FreeCAD module of tesvo: serves the open documents to the tesvo bridge."""
BRIDGE_VERSION = "__TESVO_VERSION__"
RELAY_TOKEN = "__TESVO_RELAY_TOKEN__"


def _get_freecad_version():
    return "__TESVO_VERSION__"
