#!/usr/bin/env python3
"""Prints the name of every key pressed on the X display's root window, one
line each, as it comes ("ready" first, once it listens). With no window
manager the keyboard's focus follows the pointer, so a key pressed while the
pointer is over the bare root window is delivered to it. Runs until killed.

    xkeys.py held    prints what is held down on the display now, as one
                     JSON object: {"keys": [key codes down in the keymap],
                     "buttons": [pointer buttons down, 1-5]}, and exits

The display is $DISPLAY."""
import json
import ctypes
import ctypes.util
import sys

x = ctypes.CDLL(ctypes.util.find_library("X11"))


class KeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int),
                ("y", ctypes.c_int), ("x_root", ctypes.c_int), ("y_root", ctypes.c_int),
                ("state", ctypes.c_uint), ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("key", KeyEvent), ("pad", ctypes.c_long * 24)]


x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultScreen.argtypes = [ctypes.c_void_p]
x.XRootWindow.restype = ctypes.c_ulong
x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
x.XLookupKeysym.restype = ctypes.c_ulong
x.XLookupKeysym.argtypes = [ctypes.POINTER(KeyEvent), ctypes.c_int]
x.XKeysymToString.restype = ctypes.c_char_p
x.XKeysymToString.argtypes = [ctypes.c_ulong]

x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7

KEY_PRESS = 2
KEY_PRESS_MASK = 1


def held(d):
    keys = ctypes.create_string_buffer(32)
    x.XQueryKeymap(d, keys)
    window, place, mask = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_uint()
    x.XQueryPointer(d, x.XRootWindow(d, x.XDefaultScreen(d)), ctypes.byref(window), ctypes.byref(window),
                    ctypes.byref(place), ctypes.byref(place), ctypes.byref(place), ctypes.byref(place),
                    ctypes.byref(mask))
    down = [code for code in range(256) if keys.raw[code // 8] & (1 << (code % 8))]
    buttons = [b for b in range(1, 6) if mask.value & (1 << (7 + b))]
    return {"keys": down, "buttons": buttons}


def main():
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("no display")
    if sys.argv[1:] == ["held"]:
        print(json.dumps(held(d)))
        return
    root = x.XRootWindow(d, x.XDefaultScreen(d))
    x.XSelectInput(d, root, KEY_PRESS_MASK)
    x.XSync(d, 0)
    print("ready", flush=True)
    event = Event()
    while True:
        x.XNextEvent(d, ctypes.byref(event))
        if event.type == KEY_PRESS:
            name = x.XKeysymToString(x.XLookupKeysym(ctypes.byref(event.key), 0))
            print(name.decode() if name else "keycode %d" % event.key.keycode, flush=True)


if __name__ == "__main__":
    main()
