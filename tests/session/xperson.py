#!/usr/bin/env python3
"""A person at the X display, for the whole-session test: a pointer of their
own (a second master pair "Person") moved and clicked through that pair's
own XTest pointer, so the helper sees input that is not the agent's (the
agent injects through the core pair's XTest devices).

Prints "ready" once the pair exists, then reads commands, one a line, and
answers each with "ok" once the server has taken it (or "error <text>"):

    click X Y       move the person's pointer to (X, Y) of the screen and
                    press and release its left button there

Runs until its input ends. The display is $DISPLAY (through libX11, libXi
and libXtst by ctypes, so no toolkit is needed)."""
import ctypes
import ctypes.util
import sys

x = ctypes.CDLL(ctypes.util.find_library("X11"))
xi = ctypes.CDLL(ctypes.util.find_library("Xi"))
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))

XI_ADD_MASTER = 1
XI_ALL_DEVICES = 0


class AddMaster(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("name", ctypes.c_char_p), ("send_core", ctypes.c_int),
                ("enable", ctypes.c_int)]


class DeviceInfo(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("name", ctypes.c_char_p), ("use", ctypes.c_int),
                ("attachment", ctypes.c_int), ("enabled", ctypes.c_int), ("num_classes", ctypes.c_int),
                ("classes", ctypes.c_void_p)]


x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xi.XIChangeHierarchy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
xi.XIQueryDevice.restype = ctypes.POINTER(DeviceInfo)
xi.XIQueryDevice.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
xi.XIFreeDeviceInfo.argtypes = [ctypes.POINTER(DeviceInfo)]
xi.XOpenDevice.restype = ctypes.c_void_p
xi.XOpenDevice.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeDeviceMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeDeviceButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_ulong]


def person_pointer(d):
    add = AddMaster(XI_ADD_MASTER, b"Person", 1, 1)
    xi.XIChangeHierarchy(d, ctypes.byref(add), 1)
    x.XSync(d, 0)
    n = ctypes.c_int()
    info = xi.XIQueryDevice(d, XI_ALL_DEVICES, ctypes.byref(n))
    found = None
    for i in range(n.value):
        if info[i].name == b"Person XTEST pointer":
            found = info[i].deviceid
    xi.XIFreeDeviceInfo(info)
    return xi.XOpenDevice(d, found) if found is not None else None


def click(d, pointer, px, py):
    axes = (ctypes.c_int * 2)(px, py)
    xtst.XTestFakeDeviceMotionEvent(d, pointer, 0, 0, axes, 2, 0)
    x.XSync(d, 0)
    for press in (1, 0):
        xtst.XTestFakeDeviceButtonEvent(d, pointer, 1, press, axes, 2, 0)
        x.XSync(d, 0)


def main():
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("no display")
    pointer = person_pointer(d)
    if not pointer:
        sys.exit("the person's XTest pointer could not be made")
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 3 and words[0] == "click":
            click(d, pointer, int(words[1]), int(words[2]))
            print("ok", flush=True)
        elif words:
            print("error unknown command: " + line.strip(), flush=True)


if __name__ == "__main__":
    main()
