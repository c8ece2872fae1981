#!/usr/bin/env python3
"""The whole-session test's hands on the X display (through libX11 by ctypes,
so no toolkit is needed):

    xscreen.py pattern          make the root window's background: left half red,
                                right half blue, a green square in the top-left
                                corner (kept after this program exits, and
                                painted again whenever a window uncovers it)
    xscreen.py pointer          print the pointer's position as "x y"
    xscreen.py painter          for each line "X Y W H RRGGBB" read, fill that
                                rectangle of the root window with the colour
                                and, once the server has done it, print the
                                time (ms since the epoch, with fractions)
    xscreen.py motion           print "ready", then "x y t" for every pointer
                                motion on the root window: where it went and
                                when this program heard of it (ms since the epoch)

The display is $DISPLAY."""
import ctypes
import ctypes.util
import sys
import time

x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultScreen.argtypes = [ctypes.c_void_p]
x.XRootWindow.restype = ctypes.c_ulong
x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCreateGC.restype = ctypes.c_void_p
x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                             ctypes.c_uint, ctypes.c_uint]
x.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCreatePixmap.restype = ctypes.c_ulong
x.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
x.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSetCloseDownMode.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 2 + \
    [ctypes.POINTER(ctypes.c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]

MOTION_NOTIFY = 6
POINTER_MOTION_MASK = 1 << 6


class MotionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("is_hint", ctypes.c_char), ("same_screen", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("motion", MotionEvent), ("pad", ctypes.c_long * 24)]


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def painter(d, root):
    gc = x.XCreateGC(d, root, 0, None)
    for line in sys.stdin:
        words = line.split()
        if len(words) != 5:
            continue
        x.XSetForeground(d, gc, int(words[4], 16))
        x.XFillRectangle(d, root, gc, *(int(v) for v in words[:4]))
        x.XSync(d, 0)
        say("%.3f" % (time.time() * 1000))


def motion(d, root):
    x.XSelectInput(d, root, POINTER_MOTION_MASK)
    x.XSync(d, 0)
    say("ready")
    event = Event()
    while True:
        x.XNextEvent(d, ctypes.byref(event))
        if event.type == MOTION_NOTIFY:
            say("%d %d %.3f" % (event.motion.x_root, event.motion.y_root, time.time() * 1000))


def main():
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("no display")
    s = x.XDefaultScreen(d)
    root = x.XRootWindow(d, s)
    w, h = x.XDisplayWidth(d, s), x.XDisplayHeight(d, s)
    if sys.argv[1] == "pattern":
        picture = x.XCreatePixmap(d, root, w, h, x.XDefaultDepth(d, s))
        gc = x.XCreateGC(d, picture, 0, None)
        for colour, rect in ((0xFF0000, (0, 0, w // 2, h)), (0x0000FF, (w // 2, 0, w - w // 2, h)),
                             (0x00FF00, (0, 0, w // 8, h // 8))):
            x.XSetForeground(d, gc, colour)
            x.XFillRectangle(d, picture, gc, *rect)
        x.XSetWindowBackgroundPixmap(d, root, picture)
        x.XClearWindow(d, root)
        x.XSetCloseDownMode(d, 1)  # RetainPermanent: the picture outlives us
        x.XSync(d, 0)
    elif sys.argv[1] == "pointer":
        rw, cw = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        x.XQueryPointer(d, root, ctypes.byref(rw), ctypes.byref(cw), ctypes.byref(rx), ctypes.byref(ry),
                        ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        print(rx.value, ry.value)
    elif sys.argv[1] == "painter":
        painter(d, root)
    elif sys.argv[1] == "motion":
        motion(d, root)
    x.XCloseDisplay(d)


if __name__ == "__main__":
    main()
