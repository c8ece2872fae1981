# Independent signer and verifier for the device key: reads one JSON object
# per line {"d": hex scalar, "context": text, "body": text, "sig": our b64url
# signature} and prints one JSON object per line with python-ecdsa's
# deterministic signature of the same text, its public point, whether
# python3-cryptography (OpenSSL) accepts our signature, and hashlib's id.
import base64
import hashlib
import json
import sys

import ecdsa
from ecdsa.util import sigencode_string
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if not line:
        continue
    case = json.loads(line)
    signed = b"kivo-assist/1 " + case["context"].encode() + b"\n" + case["body"].encode()
    sk = ecdsa.SigningKey.from_secret_exponent(
        int(case["d"], 16), curve=ecdsa.NIST256p, hashfunc=hashlib.sha256)
    point = sk.get_verifying_key().to_string("uncompressed")
    theirs = sk.sign_deterministic(signed, hashfunc=hashlib.sha256, sigencode=sigencode_string)
    ours = unb64url(case["sig"])
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    try:
        der = encode_dss_signature(int.from_bytes(ours[:32], "big"), int.from_bytes(ours[32:], "big"))
        public.verify(der, signed, ec.ECDSA(hashes.SHA256()))
        verified = len(ours) == 64
    except InvalidSignature:
        verified = False
    print(json.dumps({
        "sig": b64url(theirs),
        "public": b64url(point),
        "device_id": hashlib.sha256(point).hexdigest()[:32],
        "verified": verified,
    }, separators=(",", ":")))
