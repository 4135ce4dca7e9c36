import TesvoFreeCadBridge  # noqa: F401
