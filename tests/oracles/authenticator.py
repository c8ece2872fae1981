# An independent passkey authenticator: makes P-256 WebAuthn assertions the
# way a browser and a platform authenticator do, with optional damage to
# one part of each.
#
# Standard input: {"grant": text, "cases": [case, ...]}. A case may give
#   client_data   the client data JSON text; "{challenge}" in it becomes the
#                 URL-safe Base64 (no padding) of SHA-256(grant),
#                 "{challenge_padded}" the same with "=" padding and
#                 "{challenge_std}" the standard alphabet without padding
#   challenge_of  a text hashed for the challenge instead of the grant
#   rp_id         hashed into the authenticator data
#   flags         the flags byte (default 0x05: user present and verified)
#   auth_len      the length of the authenticator data (default 37; longer
#                 data carries zero bytes after the counter)
#   padded_client_data  encode client_data_json with "=" padding
#   signature     "der" (default), "trailing", "nonminimal", "raw",
#                 "long_length", "extra_inside", "r_zero", "r_is_order", "high_s",
#                 "other_key", "other_data"
#   omit          assertion members to leave out
# Standard output: {"public_key": SPKI of the signing key, "assertions": [...],
# "keys": {name: SPKI}} with byte strings in URL-safe Base64 without padding.
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)

ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def b64url(data, pad=False):
    text = base64.urlsafe_b64encode(data).decode()
    return text if pad else text.rstrip("=")


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def der_int(value, extra_zero=False):
    body = value.to_bytes(value.bit_length() // 8 + 1, "big")  # minimal, room for the sign bit
    if extra_zero:
        body = b"\x00" + body
    return b"\x02" + bytes([len(body)]) + body


def der_seq(r, s, r_extra_zero=False):
    body = der_int(r, r_extra_zero) + der_int(s)
    return b"\x30" + bytes([len(body)]) + body


def main():
    request = json.loads(sys.stdin.buffer.read())
    key = ec.generate_private_key(ec.SECP256R1())
    other = ec.generate_private_key(ec.SECP256R1())
    out = []
    for case in request["cases"]:
        digest = hashlib.sha256(case.get("challenge_of", request["grant"]).encode()).digest()
        challenge = b64url(digest)
        standard = base64.b64encode(digest).decode().rstrip("=")
        text = case.get("client_data",
                        '{"type":"webauthn.get","challenge":"{challenge}",'
                        '"origin":"https://kivo.test","crossOrigin":false}')
        if "{challenge_std}" in text and standard == challenge:
            sys.exit("this challenge has no '+' or '/': choose another grant")
        text = (text.replace("{challenge_padded}", b64url(digest, pad=True))
                    .replace("{challenge_std}", standard)
                    .replace("{challenge}", challenge))
        client = text.encode()
        auth = (hashlib.sha256(case.get("rp_id", "kivo.test").encode()).digest()
                + bytes([case.get("flags", 0x05)]) + (7).to_bytes(4, "big"))
        want = case.get("auth_len", 37)
        auth = (auth + bytes(max(0, want - len(auth))))[:want]
        signed = auth + hashlib.sha256(client).digest()
        form = case.get("signature", "der")
        if form == "other_data":
            signed = auth + hashlib.sha256(client + b" ").digest()
        signer = other if form == "other_key" else key
        der = signer.sign(signed, ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        if form == "trailing":
            der += b"\x00"
        elif form == "nonminimal":
            der = der_seq(r, s, r_extra_zero=True)
        elif form == "raw":
            der = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        elif form == "long_length":
            body = der[2:]
            der = b"\x30\x81" + bytes([len(body)]) + body
        elif form == "extra_inside":
            body = der[2:] + b"\x00"
            der = b"\x30" + bytes([len(body)]) + body
        elif form == "r_zero":
            der = encode_dss_signature(0, s)
        elif form == "r_is_order":
            der = encode_dss_signature(ORDER, s)
        elif form == "high_s":
            der = encode_dss_signature(r, ORDER - s)
        assertion = {
            "client_data_json": b64url(client, pad=case.get("padded_client_data", False)),
            "authenticator_data": b64url(auth),
            "signature": b64url(der),
        }
        for name in case.get("omit", []):
            del assertion[name]
        out.append(assertion)

    point = spki(key.public_key())
    off_curve = point[:-1] + bytes([point[-1] ^ 0x01])
    keys = {
        "p256": b64url(point),
        "p256_trailing_byte": b64url(point + b"\x00"),
        "p256_off_curve": b64url(off_curve),
        "p256_truncated": b64url(point[:-1]),
        "p256_infinity": b64url(b"\x30\x19" + point[2:23] + b"\x03\x02\x00\x00"),
        "p384": b64url(spki(ec.generate_private_key(ec.SECP384R1()).public_key())),
        "ed25519": b64url(spki(ed25519.Ed25519PrivateKey.generate().public_key())),
    }
    json.dump({"public_key": b64url(point), "assertions": out, "keys": keys}, sys.stdout)


main()
