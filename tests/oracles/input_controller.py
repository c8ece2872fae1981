# A controller, written from the rules of the session gate, the input grammar
# and mouse planning, with python3-cryptography for every byte on the wire.
#
#   input_controller.py scenarios  -> prints the scenarios: the two session
#                                     keys and, per scenario, how the session
#                                     starts and the steps to run (sealed
#                                     input wires among them)
#   input_controller.py check      <- reads the results of those steps (one
#                                     JSON document) and prints every
#                                     disagreement; exits 1 when there is one
#
# Steps (what the gate's driver does with each):
#   {"op":"wire","now":ms,"wire":hex}       on_wire
#   {"op":"tick","now":ms}                  tick
#   {"op":"touch","now":ms}                 the local user's own input at ms
#   {"op":"stop"}                           the stop flag is set
#   {"op":"end","reason":w}                 the agent ends the session with w
#   {"op":"release_all"}                    the agent lets go of held buttons
#   {"op":"state","now":ms,"permissions":{"screen":b,"input":b}|null,
#    "pointer":[x,y]|null,"secure_input":b|null}    seal_state
#   {"op":"ended","reason":w}               seal_ended
# Results, one per step: {"reason":w|null,"opened":n,"injected":[intent...],
# "posted":[mouse event...],"wire":hex|null}, injected and posted counting
# only what that step did. An intent is written {"t":"move","x":..,"y":..},
# {"t":"press"|"release"|"click","x","y","b"}, {"t":"wheel","dx","dy"},
# {"t":"key","code":n,"mods":[...]}, {"t":"text","s":..} or {"t":"lock"}; a
# mouse event {"kind":"move"|"down"|"up"|"drag","x","y","clicks","b"}.
import json
import math
import random
import sys
from decimal import ROUND_HALF_UP, Decimal

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

INPUT_KEY = bytes(range(1, 33))
STATE_KEY = bytes(range(101, 133))
WIDTH, HEIGHT = 1440, 900  # the driver's display

# ---------------------------------------------------------------------------
# The envelope, the controller's side.


def seal(payload: bytes, counter: int) -> bytes:
    assert len(payload) <= 510, "payload too long for one wire"
    block = len(payload).to_bytes(2, "big") + payload
    block += bytes(512 - len(block))
    c = counter.to_bytes(8, "big")
    return c + AESGCM(INPUT_KEY).encrypt(bytes(4) + c, block, None)


def open_state(wire: bytes):
    block = AESGCM(STATE_KEY).decrypt(bytes(4) + wire[:8], wire[8:], None)
    n = int.from_bytes(block[:2], "big")
    assert n <= 510 and not any(block[2 + n:]), "badly padded state"
    return int.from_bytes(wire[:8], "big"), block[2:2 + n].decode("utf-8")


# ---------------------------------------------------------------------------
# The grammar, from its rules.

KEYS = dict(zip("abcdefghijklmnopqrstuvwxyz",
                [0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6]))
KEYS.update(zip("0123456789", [29, 18, 19, 20, 21, 23, 22, 26, 28, 25]))
KEYS.update({"return": 36, "tab": 48, "space": 49, "backspace": 51, "escape": 53, "capslock": 57,
             "delete": 117, "home": 115, "end": 119, "pageup": 116, "pagedown": 121, "left": 123,
             "right": 124, "down": 125, "up": 126})
KEYS.update({f"f{i + 1}": c for i, c in enumerate([122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111])})
assert len(KEYS) == 63
BUTTONS = ("left", "right", "middle")
MODS = ("shift", "cmd", "ctrl", "alt")
INPUT_KINDS = ("move", "press", "release", "click", "wheel", "key", "text", "lock")


class Obj(list):
    """A JSON object as its list of members, repeats kept."""


class NotJson(Exception):
    pass


def reject_constant(name):
    raise NotJson(name)


def once(obj, name):
    found = [v for k, v in obj if k == name]
    return found[0] if len(found) == 1 else None


def number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return None
    try:
        f = float(v)
    except OverflowError:
        return None
    return f if math.isfinite(f) else None


def unit(obj, name):
    f = number(once(obj, name))
    return None if f is None else min(max(f, 0.0), 1.0)


def whole(obj, name):
    f = number(once(obj, name))
    if f is None:
        return 0
    r = int(Decimal(f).to_integral_value(rounding=ROUND_HALF_UP))
    return min(max(r, -10000), 10000)


def parse_intent(v):
    if not isinstance(v, Obj):
        return None
    t = once(v, "t")
    if not isinstance(t, str):
        return None
    if t == "move":
        x, y = unit(v, "x"), unit(v, "y")
        return None if x is None or y is None else {"t": "move", "x": x, "y": y}
    if t in ("press", "release", "click"):
        x, y, b = unit(v, "x"), unit(v, "y"), once(v, "b")
        if x is None or y is None or b not in BUTTONS:
            return None
        return {"t": t, "x": x, "y": y, "b": b}
    if t == "wheel":
        return {"t": "wheel", "dx": whole(v, "dx"), "dy": whole(v, "dy")}
    if t == "key":
        k = once(v, "k")
        if not isinstance(k, str) or k not in KEYS:
            return None
        mods = [m for n, m in v if n == "mods"]
        if len(mods) > 1:
            return None
        mods = mods[0] if mods else None
        if mods is None:
            mods = []
        if not isinstance(mods, list) or any(not isinstance(m, str) or m not in MODS for m in mods):
            return None
        return {"t": "key", "code": KEYS[k], "mods": list(mods)}
    if t == "text":
        s = once(v, "s")
        return {"t": "text", "s": s} if isinstance(s, str) else None
    if t in ("lock", "renew", "end", "noop"):
        return {"t": t}
    return None


def parse_payload(payload: bytes):
    try:
        value = json.loads(payload.decode("utf-8"), object_pairs_hook=Obj, parse_constant=reject_constant)
    except (ValueError, NotJson, RecursionError):
        return []
    if isinstance(value, Obj) or not isinstance(value, list):
        return []
    return [parse_intent(v) for v in value]


def admitted(payload: bytes):
    """What an unrestricted session injects of one wire, and whether it ends."""
    out = []
    for intent in parse_payload(payload):
        if intent is None:
            continue
        if intent["t"] == "end":
            return out, "controller_end"
        if intent["t"] in INPUT_KINDS:
            out.append(intent)
    return out, None


# ---------------------------------------------------------------------------
# Scenarios.

START = 100_000_000


class Scenario:
    def __init__(self, name, kind="unattended", since_issue_ms=0, view_only=False, local_hand=False):
        self.name = name
        self.session = {"kind": kind, "now": START, "since_issue_ms": since_issue_ms, "view_only": view_only,
                        "local_hand": local_hand}
        self.steps, self.expects = [], []
        self.counter = 0
        self.states = 0

    def step(self, op, expect=None):
        self.steps.append(op)
        self.expects.append(expect or {})

    def wire(self, now, payload, expect=None, counter=None):
        if isinstance(payload, (list, dict)):
            payload = json.dumps(payload, separators=(",", ":"))
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        self.counter = counter if counter is not None else self.counter + 1
        self.step({"op": "wire", "now": now, "wire": seal(payload, self.counter).hex()}, expect)

    def raw(self, now, wire: bytes, expect=None):
        self.step({"op": "wire", "now": now, "wire": wire.hex()}, expect)

    def tick(self, now, reason):
        self.step({"op": "tick", "now": now}, {"reason": reason})

    def state(self, now, text, permissions=None, pointer=None, secure_input=None):
        self.states += 1
        self.step({"op": "state", "now": now, "permissions": permissions, "pointer": pointer,
                   "secure_input": secure_input}, {"text": text, "counter": self.states})

    def ended(self, reason):
        self.states += 1
        self.step({"op": "ended", "reason": reason},
                  {"text": json.dumps([{"reason": reason, "t": "ended"}], separators=(",", ":")),
                   "counter": self.states})


def ev(kind, x, y, clicks, b="left"):
    return {"kind": kind, "x": x, "y": y, "clicks": clicks, "b": b}


def state_text(hard_left, left, seen, view_only, extra=""):
    return (f'[{{"hard_left_ms":{hard_left},"left_ms":{left}{extra},"seen":{seen},"t":"state",'
            f'"view_only":{"true" if view_only else "false"}}}]')


MOVE = {"t": "move", "x": 0.5, "y": 0.5}


def scenarios():
    out = []

    s = Scenario("state texts", since_issue_ms=60_000)
    for i in range(17):
        s.wire(START + i, [{"t": "noop"}], {"opened": i + 1, "injected": []})
    s.state(START + 100,
            '[{"hard_left_ms":28739900,"left_ms":899900,"permissions":{"input":true,"screen":true},'
            '"pointer":{"x":0.5,"y":0.1235},"secure_input":false,"seen":17,"t":"state","view_only":false}]',
            {"screen": True, "input": True}, [0.5, 0.12346], False)
    s.state(START + 900_000 + 5, state_text(27_839_995, 0, 17, False, ',"permissions":{"input":false,'
                                            '"screen":true},"pointer":{"x":0.0,"y":1.0}'),
            {"screen": True, "input": False}, [-0.2, 1.7])
    s.ended("controller_end")
    s.ended("agent_gone")
    out.append(s)

    s = Scenario("move, end, click")
    s.wire(START + 10, [MOVE, {"t": "end"}, {"t": "click", "x": 0.5, "y": 0.5, "b": "left"}],
           {"reason": "controller_end", "injected": [MOVE], "posted": [ev("move", 720, 450, 0)]})
    s.wire(START + 20, [MOVE], {"reason": "controller_end", "opened": 1, "injected": []})
    s.tick(START + 30, "controller_end")
    out.append(s)

    s = Scenario("wires that do not open")
    good = seal(json.dumps([MOVE]).encode(), 5)
    s.raw(START, good[:535], {"reason": None, "opened": 0})
    s.raw(START, good[:100] + bytes([good[100] ^ 1]) + good[101:], {"opened": 0})
    s.raw(START, good, {"opened": 1, "injected": [MOVE]})
    s.raw(START, good, {"opened": 1, "injected": []})
    s.raw(START, seal(json.dumps([MOVE]).encode(), 4), {"opened": 1, "injected": []})
    s.state(START, state_text(28_800_000, 900_000, 5, False))
    out.append(s)

    for age, injected in ((1_999, False), (2_000, True)):
        s = Scenario(f"local hand {age} ms", kind="attended", local_hand=True)
        s.step({"op": "touch", "now": START + 10_000 - age})
        s.wire(START + 10_000, [MOVE], {"injected": [MOVE] if injected else []})
        out.append(s)

    s = Scenario("renew near the hard stop", since_issue_ms=27_870_000)
    s.wire(START + 400_000, [{"t": "key", "k": "a"}], {"injected": [{"t": "key", "code": 0, "mods": []}]})
    s.state(START + 400_000, state_text(530_000, 500_000, 1, False))
    s.wire(START + 870_000, [{"t": "renew"}], {"reason": None})
    s.state(START + 870_000, state_text(60_000, 60_000, 2, False))
    s.tick(START + 929_999, None)
    s.tick(START + 930_000, "hard_stop")
    s.wire(START + 930_001, [MOVE], {"reason": "hard_stop", "opened": 2})
    out.append(s)

    s = Scenario("renew in an attended session", kind="attended")
    s.wire(START + 100_000, [{"t": "renew"}, MOVE], {"injected": [MOVE]})
    s.state(START + 100_000, state_text(3_500_000, 3_500_000, 1, False))
    out.append(s)

    s = Scenario("view only", view_only=True)
    everything = [MOVE, {"t": "click", "x": 0.1, "y": 0.1, "b": "left"}, {"t": "key", "k": "q", "mods": ["cmd"]},
                  {"t": "text", "s": "x"}, {"t": "wheel", "dy": 3}, {"t": "lock"},
                  {"t": "release", "x": 0, "y": 0, "b": "left"}, {"t": "renew"}]
    s.wire(START + 300_000, everything, {"reason": None, "opened": 1, "injected": [], "posted": []})
    s.state(START + 300_000, state_text(28_500_000, 900_000, 1, True))
    s.tick(START + 599_999, None)
    s.wire(START + 599_999, [{"t": "end"}], {"reason": "controller_end", "opened": 2, "injected": []})
    out.append(s)

    s = Scenario("view only idles", view_only=True)
    s.wire(START + 300_000, [MOVE, {"t": "renew"}], {"injected": []})
    s.tick(START + 600_000, "idle")
    out.append(s)

    # The local hand never holds back a release: nothing the supporter held
    # stays down, and later moves are moves, not drags.
    s = Scenario("release through the local hand", kind="attended", local_hand=True)
    s.wire(START + 100, [{"t": "press", "x": 0.5, "y": 0.5, "b": "left"}],
           {"posted": [ev("down", 720, 450, 1)]})
    s.step({"op": "touch", "now": START + 200})
    s.wire(START + 300, [{"t": "move", "x": 0.6, "y": 0.5}, {"t": "release", "x": 0.6, "y": 0.5, "b": "left"}],
           {"injected": [{"t": "release", "x": 0.6, "y": 0.5, "b": "left"}], "posted": [ev("up", 864, 450, 1)]})
    s.wire(START + 5_000, [{"t": "move", "x": 0.7, "y": 0.5}], {"posted": [ev("move", 1008, 450, 0)]})
    s.step({"op": "release_all"}, {"posted": []})
    out.append(s)

    # Held buttons stay true to what was posted.
    s = Scenario("held buttons")
    press = {"t": "press", "x": 0.5, "y": 0.5, "b": "left"}
    s.wire(START + 100, [press, press], {"posted": [ev("down", 720, 450, 1)]})
    s.wire(START + 200, [{"t": "click", "x": 0.5, "y": 0.5, "b": "left"}],
           {"posted": [ev("down", 720, 450, 2), ev("up", 720, 450, 2)]})
    s.wire(START + 300, [{"t": "move", "x": 0.25, "y": 0.5}], {"posted": [ev("move", 360, 450, 0)]})
    s.step({"op": "release_all"}, {"posted": []})
    s.wire(START + 400, [{"t": "press", "x": 0.25, "y": 0.5, "b": "right"},
                         {"t": "press", "x": 0.25, "y": 0.5, "b": "middle"}, {"t": "move", "x": 0.5, "y": 0.5}],
           {"posted": [ev("down", 360, 450, 1, "right"), ev("down", 360, 450, 1, "middle"),
                       ev("drag", 720, 450, 1, "middle")]})
    s.step({"op": "release_all"}, {"posted": [ev("up", 720, 450, 1, "right"), ev("up", 720, 450, 1, "middle")]})
    out.append(s)

    # The stop flag comes before the verifier's "end": nothing is opened or
    # injected meanwhile, and the session ends with that end's reason.
    for reason in ("superseded", "agent_gone"):
        s = Scenario(f"stop flag, then {reason}", since_issue_ms=0)
        s.wire(START + 10, [MOVE], {"opened": 1, "injected": [MOVE]})
        s.step({"op": "stop"})
        s.wire(START + 20, [MOVE], {"reason": None, "opened": 1, "injected": []})
        s.tick(START + 30, None)
        s.tick(START + 28_800_000, None)
        s.step({"op": "end", "reason": reason})
        s.tick(START + 40, reason)
        s.wire(START + 50, [MOVE], {"reason": reason, "opened": 1, "injected": []})
        s.ended(reason)
        out.append(s)

    # The grammar, case by case, and then at random.
    s = Scenario("grammar table")
    cases = [
        '[{"t":"move","x":2,"y":-1}]',
        '{"t":"move","x":0.5,"y":0.5}', 'not json', '[]', '',
        '[1, "move", {"t":"MOVE"}, {"x":0.5}]',
        '[{"t":"click","x":0.5,"y":0.5,"b":"Left"}]',
        '[{"t":"press","x":"0.5","y":0.5,"b":"left"}]',
        '[{"t":"press","x":0.25,"y":0.75,"b":"right"},{"t":"release","x":0.25,"y":0.75,"b":"right"}]',
        '[{"t":"wheel"}]', '[{"t":"wheel","dx":2.5,"dy":-20000}]', '[{"t":"wheel","dx":-0.5}]',
        '[{"t":"wheel","dx":1e400,"dy":1e-400}]', '[{"t":"wheel","dx":NaN}]',
        '[{"t":"key","k":"a","mods":["cmd","cmd"]}]', '[{"t":"key","k":"a","mods":"cmd"}]',
        '[{"t":"key","k":"a","mods":["command"]}]', '[{"t":"key","k":"a","mods":null}]',
        '[{"t":"key","k":"A"}]', '[{"t":"key","k":"f13"}]', '[{"t":"key","k":"capslock","mods":["ctrl"]}]',
        '[{"t":"text","s":""}]', '[{"t":"text"}]', '[{"t":"text","s":"h\\u00e9 \\"q\\""}]',
        '[{"t":"lock","x":1},{"t":"noop"},{"t":"renew"}]',
        '[{"t":"noop","t":"lock"}]', '[{"t":"move","x":0.1,"y":0.2,"x":0.3}]',
    ] + [json.dumps([{"t": "key", "k": k}]) for k in KEYS]
    now = START
    for c in cases:
        now += 1
        injected, _ = admitted(c.encode())
        s.wire(now, c, {"injected": injected})
    out.append(s)

    rng = random.Random(548)
    s = Scenario("grammar at random")
    now = START
    for _ in range(300):
        payload = random_payload(rng)
        now += 1
        s.wire(now, payload, {"injected": admitted(payload.encode())[0], "reason": None})
    # The last one ends the session after what comes before its "end".
    payload = random_payload(rng)[:-1] + ',{"t":"end"},' + random_payload(rng)[1:]
    injected, reason = admitted(payload.encode())
    s.wire(now + 1, payload, {"injected": injected, "reason": reason})
    out.append(s)
    return out


def random_value(rng, depth=0):
    pick = rng.randrange(9 if depth < 2 else 6)
    if pick == 0:
        return rng.choice([0, 1, -1, 0.5, 2.5, -0.5, 1e300, -3.5, 10001, 0.4999])
    if pick == 1:
        return rng.uniform(-2, 2)
    if pick == 2:
        return rng.choice(["left", "right", "middle", "Left", "cmd", "shift", "a", "f5", "", "é"])
    if pick == 3:
        return rng.choice([True, False, None])
    if pick == 4:
        return rng.randrange(-30000, 30000)
    if pick == 5:
        return rng.choice(list(KEYS))
    if pick == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    if pick == 7:
        return rng.sample(MODS, rng.randrange(3))
    return {"x": random_value(rng, depth + 1)}


def well_formed(rng, t):
    """The members of a well-formed intent of kind t."""
    if t in ("move", "press", "release", "click"):
        members = [("x", rng.choice([rng.random(), 0, 1, -0.3, 1.2])), ("y", rng.random())]
        return members + ([("b", rng.choice(BUTTONS))] if t != "move" else [])
    if t == "wheel":
        return [("dx", rng.randrange(-12000, 12000) / rng.choice([1, 2, 4])), ("dy", rng.randrange(-20, 20))]
    if t == "key":
        return [("k", rng.choice(list(KEYS))), ("mods", rng.sample(MODS, rng.randrange(4)))]
    if t == "text":
        return [("s", rng.choice(["", "abc", "é\n\"", "日本"]))]
    return []


def random_payload(rng):
    items = []
    for _ in range(rng.randrange(1, 5)):
        t = rng.choice(["move", "press", "release", "click", "wheel", "key", "text", "lock", "noop", "renew",
                        "bogus"])
        obj = [("t", t)] + well_formed(rng, t)
        # Now and then: a member replaced, one added, one repeated.
        if rng.random() < 0.3:
            name = rng.choice(["x", "y", "b", "dx", "dy", "k", "mods", "s", "z", "t"])
            obj = [(k, v) for k, v in obj if k != name] + [(name, random_value(rng))]
        if rng.random() < 0.05:
            obj.append(rng.choice(obj))
        rng.shuffle(obj)
        items.append("{" + ",".join(json.dumps(k) + ":" + json.dumps(v) for k, v in obj) + "}")
    return "[" + ",".join(items) + "]"


# ---------------------------------------------------------------------------


def same_intents(got, want):
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if g.keys() != w.keys():
            return False
        for k in w:
            if isinstance(w[k], float) or isinstance(g[k], float):
                if not math.isclose(g[k], w[k], rel_tol=0, abs_tol=1e-12):
                    return False
            elif g[k] != w[k]:
                return False
    return True


def check(results):
    problems = []
    made = scenarios()
    if len(results) != len(made):
        return [f"{len(results)} scenario results for {len(made)} scenarios"]
    for scenario, got_steps in zip(made, results):
        for i, (step, expect, got) in enumerate(zip(scenario.steps, scenario.expects, got_steps)):
            where = f"{scenario.name}, step {i} ({step['op']})"
            if "reason" in expect and got["reason"] != expect["reason"]:
                problems.append(f"{where}: reason {got['reason']}, want {expect['reason']}")
            if "opened" in expect and got["opened"] != expect["opened"]:
                problems.append(f"{where}: opened {got['opened']}, want {expect['opened']}")
            if "injected" in expect and not same_intents(got["injected"], expect["injected"]):
                problems.append(f"{where}: injected {got['injected']}, want {expect['injected']}")
            if "posted" in expect and got["posted"] != expect["posted"]:
                problems.append(f"{where}: posted {got['posted']}, want {expect['posted']}")
            if "text" in expect:
                try:
                    counter, text = open_state(bytes.fromhex(got["wire"] or ""))
                except (InvalidTag, ValueError, AssertionError) as e:
                    problems.append(f"{where}: state wire does not open: {e!r}")
                    continue
                if text != expect["text"]:
                    problems.append(f"{where}: text {text}, want {expect['text']}")
                if counter != expect["counter"]:
                    problems.append(f"{where}: counter {counter}, want {expect['counter']}")
        if len(got_steps) != len(scenario.steps):
            problems.append(f"{scenario.name}: {len(got_steps)} results for {len(scenario.steps)} steps")
    return problems


if __name__ == "__main__":
    if sys.argv[1] == "scenarios":
        print(json.dumps({"width": WIDTH, "height": HEIGHT, "input_key": INPUT_KEY.hex(),
                          "state_key": STATE_KEY.hex(),
                          "scenarios": [{"name": s.name, "session": s.session, "steps": s.steps}
                                        for s in scenarios()]}))
    else:
        problems = check(json.load(sys.stdin))
        for p in problems:
            print(p)
        sys.exit(1 if problems else 0)
