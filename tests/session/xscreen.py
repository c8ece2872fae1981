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
    xscreen.py windows          print "id x y width height pid" for every viewable
                                top-level window, bottom first (pid: its
                                _NET_WM_PID, 0 when it has none)
    xscreen.py grab X Y W H F   write that rectangle of the screen, as the X
                                server shows it, to the PNG file F

The display is $DISPLAY."""
import ctypes
import ctypes.util
import struct
import sys
import time
import zlib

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

x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
x.XFree.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
x.XGetImage.restype = ctypes.POINTER(Image)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]

IS_VIEWABLE = 2
Z_PIXMAP = 2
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


def window_pid(d, window):
    atom = x.XInternAtom(d, b"_NET_WM_PID", 0)
    kind, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x.XGetWindowProperty(d, window, atom, 0, 1, 0, 0, ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(n),
                            ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return 0
    pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] if fmt.value == 32 and n.value == 1 else 0
    x.XFree(data)
    return pid


def windows(d, root):
    parent, root_back = ctypes.c_ulong(), ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    n = ctypes.c_uint()
    if not x.XQueryTree(d, root, ctypes.byref(root_back), ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(n)):
        return
    for i in range(n.value):
        a = WindowAttributes()
        if x.XGetWindowAttributes(d, children[i], ctypes.byref(a)) and a.map_state == IS_VIEWABLE:
            print(children[i], a.x, a.y, a.width, a.height, window_pid(d, children[i]))
    if children:
        x.XFree(children)


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def grab(d, root, left, top, width, height, file):
    image = x.XGetImage(d, root, left, top, width, height, ctypes.c_ulong(-1).value, Z_PIXMAP)
    if not image:
        sys.exit("the screen could not be read there")
    im = image.contents
    if im.bits_per_pixel != 32:
        sys.exit("a screen of %d bits per pixel is not read here" % im.bits_per_pixel)
    data = ctypes.string_at(im.data, im.bytes_per_line * height)
    shifts = [(mask & -mask).bit_length() - 1 for mask in (im.red_mask, im.green_mask, im.blue_mask)]
    rows = []
    for row in range(height):
        words = struct.unpack_from("<%dI" % width, data, row * im.bytes_per_line)
        rows.append(bytes(b for w in words for b in ((w >> shifts[0]) & 255, (w >> shifts[1]) & 255,
                                                     (w >> shifts[2]) & 255)))
    x.XFree(im.data)
    x.XFree(image)
    with open(file, "wb") as f:
        f.write(png(width, height, rows))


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
    elif sys.argv[1] == "windows":
        windows(d, root)
    elif sys.argv[1] == "grab":
        grab(d, root, *(int(v) for v in sys.argv[2:6]), sys.argv[6])
    x.XCloseDisplay(d)


if __name__ == "__main__":
    main()
