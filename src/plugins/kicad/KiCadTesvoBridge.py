"""KiCad pcbnew action plugin of tesvo: serves the live board to the tesvo bridge."""
BRIDGE_VERSION = "__TESVO_VERSION__"
RELAY_TOKEN = "__TESVO_RELAY_TOKEN__"
