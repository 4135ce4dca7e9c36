"""A user's hands on another program's window, through libX11 and the XTEST
extension (ctypes, no Python bindings needed): find a top-level window by
title, press its close button (the window manager's WM_DELETE_WINDOW
message), type a key into it, and tell whether a notification area (system
tray) runs. Runs on the display of $DISPLAY."""

import ctypes
import ctypes.util

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong

_CLIENT_MESSAGE = 33
_IS_VIEWABLE = 2
_REVERT_TO_PARENT = 2
_CURRENT_TIME = 0


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _Window), ("message_type", _Atom),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", _Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = _Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window), ctypes.POINTER(_Window),
                            ctypes.POINTER(ctypes.POINTER(_Window)), ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(ctypes.c_char_p)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_XWindowAttributes)]
_x11.XInternAtom.restype = _Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_ulong]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XGetSelectionOwner.restype = _Window
_x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, _Atom]
_x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# Other programs' windows come and go while the tree is walked: a window
# destroyed between its parent's listing and the next request is a
# BadWindow error, which Xlib's default handler answers by ending this
# process. Here the request fails instead (the walk skips the window).
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x11.XSetErrorHandler.restype = ctypes.c_void_p
_x11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_x11.XSetErrorHandler(_ignore_errors)


class Display(object):
    def __init__(self):
        self._display = _x11.XOpenDisplay(None)
        if not self._display:
            raise RuntimeError("cannot open the X display")

    def close(self):
        if self._display:
            _x11.XCloseDisplay(self._display)
            self._display = None

    def _children(self, window):
        root, parent = _Window(), _Window()
        children = ctypes.POINTER(_Window)()
        count = ctypes.c_uint()
        if not _x11.XQueryTree(self._display, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            _x11.XFree(children)
        return found

    def _title(self, window):
        name = ctypes.c_char_p()
        if not _x11.XFetchName(self._display, window, ctypes.byref(name)) or not name.value:
            return None
        title = name.value.decode("utf-8", "replace")
        _x11.XFree(name)
        return title

    def _viewable(self, window):
        attributes = _XWindowAttributes()
        if not _x11.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == _IS_VIEWABLE

    def shown_windows(self, title):
        """The mapped windows below the root whose title is `title`."""
        _x11.XSync(self._display, 0)
        found = []
        pending = [_x11.XDefaultRootWindow(self._display)]
        while pending:
            window = pending.pop()
            for child in self._children(window):
                if self._title(child) == title and self._viewable(child):
                    found.append(child)
                pending.append(child)
        return found

    def notification_area_present(self):
        """True while a system tray owns the screen's tray selection."""
        name = "_NET_SYSTEM_TRAY_S%d" % _x11.XDefaultScreen(self._display)
        selection = _x11.XInternAtom(self._display, name.encode("ascii"), 0)
        return _x11.XGetSelectionOwner(self._display, selection) != 0

    def press_close_button(self, window):
        """What a window manager sends when the user clicks the close button."""
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = _x11.XInternAtom(self._display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = _x11.XInternAtom(self._display, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = _CURRENT_TIME
        _x11.XSendEvent(self._display, window, 0, 0, ctypes.byref(event))
        _x11.XFlush(self._display)

    def press_key(self, window, key_name):
        """Gives the window the keyboard focus and types the key (an X keysym
        name such as "Escape") through the server, as a keyboard would."""
        _x11.XSetInputFocus(self._display, window, _REVERT_TO_PARENT, _CURRENT_TIME)
        _x11.XSync(self._display, 0)
        keycode = _x11.XKeysymToKeycode(self._display, _x11.XStringToKeysym(key_name.encode("ascii")))
        _xtst.XTestFakeKeyEvent(self._display, keycode, 1, 0)
        _xtst.XTestFakeKeyEvent(self._display, keycode, 0, 0)
        _x11.XFlush(self._display)
