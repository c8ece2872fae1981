#!/usr/bin/python3
"""A private system bus with a stand-in login manager, for tests.

Starts dbus-daemon on a socket in a fresh temporary folder, and
python-dbusmock's logind template on that bus, with one graphical session of
this user on seat0 (id "c1"), active and unlocked unless told otherwise.
The session is the one of the given process and of every process descended
from it, as a login manager answers GetSessionByPID for the processes of a
session's scope; by default that process is the one that started this
script. LockSession of the session sets its LockedHint, as a screen locker
does when the login manager asks it to lock.

Prints, each on a line of its own: "address <the bus address>", then
"ready". Then reads commands from standard input, one a line, and answers
each with one line, "ok" (with a value for lock-calls) or "error <text>":

  locked 1|0      the session's LockedHint, as a screen locker sets it
  active 1|0      the session's Active, as switching seats or users does
  refuse-lock     LockSession is refused from now on
  lock-calls      "ok" and the session ids LockSession was called with
  quit            (or the end of the input) stops the login manager and the
                  bus and removes the folder

Options:
  --pid PID           the session's process (repeatable)
  --no-session        no login session at all
  --locked            the session starts locked
  --inactive          the session starts not active
  --display-only      the session is only the user's display session: no
                      process is in it, as for one started by the user's
                      service manager
  --by-id-only        no process is in the session and the user has no
                      display session: only its id finds it

Tests set DBUS_SYSTEM_BUS_ADDRESS to the printed address; nothing here
touches the machine's own system bus.
"""
import argparse
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

LOGIND = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
USER = "org.freedesktop.login1.User"
MOCK = "org.freedesktop.DBus.Mock"
SESSION_ID = "c1"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# The session of a process: its own, or its nearest ancestor's among PIDS.
BY_PID = """
def _parent(p):
    try:
        with open("/proc/%d/stat" % p) as f:
            s = f.read()
        return int(s[s.rindex(")") + 2:].split()[1])
    except Exception:
        return 0
p = int(args[0])
while p > 1 and p not in PIDS:
    p = _parent(p)
if p not in PIDS:
    raise dbus.exceptions.DBusException("PID %d does not belong to any known session" % int(args[0]),
                                        name="org.freedesktop.login1.NoSessionForPID")
ret = PATH
"""

GET_USER = """
ret = "/org/freedesktop/login1/user/%d" % int(args[0])
if ret not in objects:
    raise dbus.exceptions.DBusException("User ID %d is not logged in" % int(args[0]),
                                        name="org.freedesktop.login1.NoSuchUser")
"""

LOCK = """
path = "/org/freedesktop/login1/session/" + args[0]
if path not in objects:
    raise dbus.exceptions.DBusException("No session '%s' known" % args[0], name="org.freedesktop.login1.NoSuchSession")
objects[path].EmitSignal("org.freedesktop.login1.Session", "Lock", "", [])
objects[path].UpdateProperties("org.freedesktop.login1.Session", {"LockedHint": dbus.Boolean(True)})
"""

REFUSE = """
raise dbus.exceptions.DBusException("Access denied", name="org.freedesktop.DBus.Error.AccessDenied")
"""


def wait_for_name(bus, deadline):
    while time.monotonic() < deadline:
        try:
            if bus.name_has_owner(LOGIND):
                return True
        except dbus.exceptions.DBusException:
            pass
        time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, action="append")
    ap.add_argument("--no-session", action="store_true")
    ap.add_argument("--locked", action="store_true")
    ap.add_argument("--inactive", action="store_true")
    ap.add_argument("--display-only", action="store_true")
    ap.add_argument("--by-id-only", action="store_true")
    opts = ap.parse_args()
    pids = opts.pid or [os.getppid()]

    folder = tempfile.mkdtemp(prefix="ka-system-bus-")
    daemon = mock = None

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(socket=os.path.join(folder, "system_bus_socket")))
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                   "--print-address=1"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        address = daemon.stdout.readline().decode().strip()
        if not address:
            print("error the bus did not start", flush=True)
            return 1
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--template", "logind"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        bus = dbus.bus.BusConnection(address)
        if not wait_for_name(bus, time.monotonic() + 20):
            print("error the login manager did not start", flush=True)
            return 1
        manager = dbus.Interface(bus.get_object(LOGIND, MANAGER_PATH), MOCK)
        path = "/org/freedesktop/login1/session/" + SESSION_ID
        uid = os.getuid()
        try:
            name = pwd.getpwuid(uid).pw_name
        except KeyError:
            name = "user%d" % uid
        by_pid = "PIDS = %r\nPATH = %r\n" % (set(), path)
        if not opts.no_session:
            manager.AddSession(SESSION_ID, "seat0", dbus.UInt32(uid), name, not opts.inactive)
            if not opts.display_only and not opts.by_id_only:
                by_pid = "PIDS = %r\nPATH = %r\n" % (set(pids), path)
            if not opts.by_id_only:
                user = dbus.Interface(bus.get_object(LOGIND, "/org/freedesktop/login1/user/%d" % uid),
                                      "org.freedesktop.DBus.Properties")
                user.Set(USER, "Display", dbus.Struct((SESSION_ID, dbus.ObjectPath(path)), signature="so",
                                                      variant_level=1))
        manager.AddMethod(MANAGER, "GetSessionByPID", "u", "o", by_pid + BY_PID)
        manager.AddMethod(MANAGER, "GetUser", "u", "o", GET_USER)
        manager.AddMethod(MANAGER, "LockSession", "s", "", LOCK)
        session = dbus.Interface(bus.get_object(LOGIND, path), MOCK)
        if opts.locked and not opts.no_session:
            session.UpdateProperties(SESSION, {"LockedHint": dbus.Boolean(True)})

        print("address " + address, flush=True)
        print("ready", flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            try:
                if words[0] == "quit":
                    print("ok", flush=True)
                    break
                if words[0] in ("locked", "active") and len(words) == 2 and words[1] in ("0", "1"):
                    key = "LockedHint" if words[0] == "locked" else "Active"
                    session.UpdateProperties(SESSION, {key: words[1] == "1"})
                    answer = "ok"
                elif words[0] == "refuse-lock":
                    manager.AddMethod(MANAGER, "LockSession", "s", "", REFUSE)
                    answer = "ok"
                elif words[0] == "lock-calls":
                    calls = manager.GetMethodCalls("LockSession")
                    answer = " ".join(["ok"] + [str(args[0]) for _, args in calls])
                else:
                    answer = "error unknown command: " + line.strip()
            except dbus.exceptions.DBusException as e:
                answer = "error " + str(e).replace("\n", " ")
            print(answer, flush=True)
        return 0
    finally:
        for p in (mock, daemon):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
