# Independent check of a grant's passkey assertion, as the Mac makes it,
# with python3-cryptography. Reads one JSON object per line:
#   {"grant": text, "assertion": {client_data_json, authenticator_data,
#    signature}, "public_key": b64url of the DER SubjectPublicKeyInfo,
#    "pairs": [[web origin, rp id], ...], "top_origins": [origin, ...]}
# and prints "ok" or the first refusal token per line.
import base64
import hashlib
import json
import re
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def field(obj, name):
    value = obj.get(name)
    if not isinstance(value, str) or not re.fullmatch(r"[A-Za-z0-9_-]*", value) or len(value) % 4 == 1:
        return None
    return base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def check(case):
    grant, assertion = case["grant"].encode(), case["assertion"]
    raw_client = field(assertion, "client_data_json")
    try:
        client = json.loads(raw_client)
    except (TypeError, ValueError):
        return "client_data_not_json"
    if not isinstance(client, dict):
        return "client_data_not_json"
    if client.get("type") != "webauthn.get":
        return "wrong_type"
    pair = next((p for p in case["pairs"] if client.get("origin") == p[0]), None)
    if pair is None:
        return "wrong_origin"
    cross = client.get("crossOrigin")
    if cross is True:
        if client.get("topOrigin") not in case["top_origins"]:
            return "wrong_top_origin"
    elif cross not in (None, False):
        return "wrong_top_origin"
    if client.get("challenge") != b64url(hashlib.sha256(grant).digest()):
        return "wrong_challenge"
    auth = field(assertion, "authenticator_data")
    if auth is None or len(auth) < 37:
        return "short_authenticator_data"
    if auth[:32] != hashlib.sha256(pair[1].encode()).digest():
        return "wrong_rp_id"
    if not auth[32] & 0x01:
        return "user_not_present"
    if not auth[32] & 0x04:
        return "user_not_verified"
    sig = field(assertion, "signature")
    try:
        decode_dss_signature(sig)
    except (TypeError, ValueError):
        return "signature_not_der"
    key = serialization.load_der_public_key(field(case, "public_key"))
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        return "bad_signature"
    try:
        key.verify(sig, auth + hashlib.sha256(raw_client).digest(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return "bad_signature"
    return "ok"


for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if line:
        print(check(json.loads(line)))
