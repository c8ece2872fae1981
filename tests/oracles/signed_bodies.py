# Independent writer of the signed bodies: reads one JSON array per line,
# [kind, values...], builds the body with its members in their documented
# order and prints Python's compact json.dumps of it, one per line.
import json
import sys


def hello(device_id, nonce, pub, counter, recent):
    return {"device_id": device_id, "nonce": nonce, "helper_ecdh_pub": pub, "counter": counter,
            "recent": [{"at": at, "granted_to": to, "accepted": ok} for at, to, ok in recent]}


def attended_hello(device_id, owner_uid, nonce, pub):
    return {"v": 1, "kind": "attended", "device_id": device_id, "owner_uid": owner_uid,
            "nonce": nonce, "helper_ecdh_pub": pub}


def verdict(device_id, connection_id, nonce, grant_sha256, accepted, reason, view_only):
    return {"v": 1, "device_id": device_id, "connection_id": connection_id, "nonce": nonce,
            "grant_sha256": grant_sha256, "accepted": accepted, "reason": reason,
            "view_only": view_only}


def attended_verdict(device_id, connection_id, nonce, grant_sha256, accepted, reason, view_only,
                     granted_to):
    return {"v": 1, "kind": "attended", "device_id": device_id, "connection_id": connection_id,
            "nonce": nonce, "grant_sha256": grant_sha256, "accepted": accepted, "reason": reason,
            "view_only": view_only, "granted_to": granted_to}


KINDS = {
    "hello": hello,
    "attended_hello": attended_hello,
    "verdict": verdict,
    "attended_verdict": attended_verdict,
    "pair_open": lambda pub, name, platform, secret: [pub, name, platform, secret],
    "pair_poll": lambda pair_id, now: [pair_id, now],
    "hello_token": lambda device_id, nonce: [device_id, nonce],
}

for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if line:
        kind, *values = json.loads(line)
        body = KINDS[kind](*values)
        sys.stdout.buffer.write(
            json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")
