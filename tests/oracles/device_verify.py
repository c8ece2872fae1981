# Independent check of device signatures: reads one JSON object per line
# {"public": b64url of the 65-byte point, "context": text, "body": text,
# "sig": b64url of r || s} and prints "ok" or "bad" per line, as python-ecdsa
# verifies ECDSA P-256/SHA-256 over "kivo-assist/1 " + context + "\n" + body.
import base64
import hashlib
import json
import sys

import ecdsa
from ecdsa.util import sigdecode_string


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if not line:
        continue
    case = json.loads(line)
    signed = b"kivo-assist/1 " + case["context"].encode() + b"\n" + case["body"].encode()
    key = ecdsa.VerifyingKey.from_string(unb64url(case["public"]), curve=ecdsa.NIST256p, hashfunc=hashlib.sha256)
    try:
        ok = key.verify(unb64url(case["sig"]), signed, hashfunc=hashlib.sha256, sigdecode=sigdecode_string)
    except ecdsa.BadSignatureError:
        ok = False
    print("ok" if ok else "bad")
