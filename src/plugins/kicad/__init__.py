from .KiCadTesvoBridge import *  # noqa: F401,F403
