# Independent session keys and sealed wires, from python3-cryptography.
# Reads one JSON object per line and prints one JSON object per line:
#   {"op":"derive","scalar":hex,"peer":hex point,"salt":hex}
#       -> {"frames":hex,"input":hex,"state":hex}
#   {"op":"seal","key":hex,"counter":n,"payload":hex} -> {"wire":hex}
#   {"op":"open","key":hex,"wire":hex} -> {"counter":n,"payload":hex} or {"error":text}
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFOS = {"frames": b"kivo-assist frames", "input": b"kivo-assist input c2h",
         "state": b"kivo-assist input h2c"}


def derive(case):
    own = ec.derive_private_key(int(case["scalar"], 16), ec.SECP256R1())
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(case["peer"]))
    shared = own.exchange(ec.ECDH(), peer)
    salt = bytes.fromhex(case["salt"])
    return {name: HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared).hex()
            for name, info in INFOS.items()}


def seal(case):
    payload = bytes.fromhex(case["payload"])
    block = len(payload).to_bytes(2, "big") + payload
    block += bytes(512 - len(block))
    counter = case["counter"].to_bytes(8, "big")
    sealed = AESGCM(bytes.fromhex(case["key"])).encrypt(bytes(4) + counter, block, None)
    return {"wire": (counter + sealed).hex()}


def open_wire(case):
    wire = bytes.fromhex(case["wire"])
    try:
        block = AESGCM(bytes.fromhex(case["key"])).decrypt(bytes(4) + wire[:8], wire[8:], None)
    except InvalidTag:
        return {"error": "bad_tag"}
    n = int.from_bytes(block[:2], "big")
    if len(block) != 512 or n > 510 or any(block[2 + n:]):
        return {"error": "bad_padding"}
    return {"counter": int.from_bytes(wire[:8], "big"), "payload": block[2:2 + n].hex()}


OPS = {"derive": derive, "seal": seal, "open": open_wire}

for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if line:
        case = json.loads(line)
        print(json.dumps(OPS[case["op"]](case), separators=(",", ":")))
