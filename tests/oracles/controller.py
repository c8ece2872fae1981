# An independent controller: what the paired account's browser (own
# grants) or a supporter's side (attended grants) does with the Mac's signed
# hello, written from the protocol, with python3-cryptography and
# python3-ecdsa.
#
# Standard input: {"device_secret": hex of the Mac's 32-byte device key,
#   "origin": web origin, "rp_id": relying-party id, "credential_id": text,
#   "passkey_secret" (optional): hex of the passkey's private scalar, for a
#   passkey that stays the same across runs (a new one each run without it),
#   "cases": [case, ...]}. A case gives
#   hello, sig, context   the hello blob, its signature and the context word
#   kind                  "own" (WebAuthn-signed grant) or "attended"
#   connection_id, granted_to, view_only, supporter_name (attended)
#   set                   grant members to set (any JSON value) after building
#   drop                  grant members to leave out
#   text                  a whole grant text to use instead
#   challenge_of          sign the passkey assertion over this text instead
#   credential_id         another credential id for this case's assertion
#   verify_only           only check the signature of "hello" (any signed body)
# Standard output: {"public_key": SPKI of the passkey (b64url),
#   "results": [{"hello_ok", "hello_remade", "grant", "grant_sha256",
#   "assertion" (own only), "keys": {"frames","input","state"} hex}]}.
import base64
import hashlib
import json
import sys

import ecdsa
from ecdsa.util import sigencode_string
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFOS = {"frames": b"kivo-assist frames", "input": b"kivo-assist input c2h",
         "state": b"kivo-assist input h2c"}


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def signed_text(context, body):
    return b"kivo-assist/1 " + context.encode() + b"\n" + body.encode()


def main():
    request = json.loads(sys.stdin.buffer.read())
    device_d = int(request["device_secret"], 16)
    device = ec.derive_private_key(device_d, ec.SECP256R1())
    device_ecdsa = ecdsa.SigningKey.from_secret_exponent(device_d, curve=ecdsa.NIST256p,
                                                         hashfunc=hashlib.sha256)
    if "passkey_secret" in request:
        passkey = ec.derive_private_key(int(request["passkey_secret"], 16), ec.SECP256R1())
    else:
        passkey = ec.generate_private_key(ec.SECP256R1())
    results = []
    for case in request["cases"]:
        text = signed_text(case["context"], case["hello"])
        sig = unb64url(case["sig"])
        try:
            r = int.from_bytes(sig[:32], "big")
            s = int.from_bytes(sig[32:], "big")
            device.public_key().verify(encode_dss_signature(r, s), text, ec.ECDSA(hashes.SHA256()))
            hello_ok = len(sig) == 64
        except (InvalidSignature, ValueError):
            hello_ok = False
        remade = device_ecdsa.sign_deterministic(text, hashfunc=hashlib.sha256, sigencode=sigencode_string)
        if case.get("verify_only"):
            results.append({"hello_ok": hello_ok, "hello_remade": b64url(remade) == case["sig"]})
            continue
        hello = json.loads(case["hello"])

        controller = ec.generate_private_key(ec.SECP256R1())
        controller_pub = controller.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        helper = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64url(hello["helper_ecdh_pub"]))
        shared = controller.exchange(ec.ECDH(), helper)
        salt = hello["nonce"].encode()
        keys = {name: HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared).hex()
                for name, info in INFOS.items()}

        connection_id = case["connection_id"]
        if case["kind"] == "own":
            grant = {"v": 1, "device_id": hello["device_id"], "nonce": hello["nonce"], "scope": "device",
                     "granted_to": case["granted_to"], "granted_by": request["credential_id"],
                     "view_only": case.get("view_only", False), "room": "assist-room-" + connection_id,
                     "controller_ecdh_pub": b64url(controller_pub)}
        else:
            grant = {"v": 2, "kind": "attended", "device_id": hello["device_id"], "nonce": hello["nonce"],
                     "scope": "device", "granted_to": case["granted_to"],
                     "view_only": case.get("view_only", False), "room": "assist-room-" + connection_id,
                     "controller_ecdh_pub": b64url(controller_pub),
                     "supporter_name": case.get("supporter_name", "Dana Levi")}
        grant.update(case.get("set", {}))
        for name in case.get("drop", []):
            grant.pop(name, None)
        grant_text = case.get("text", json.dumps(grant, separators=(",", ":"), ensure_ascii=False))

        result = {"hello_ok": hello_ok, "hello_remade": b64url(remade) == case["sig"], "grant": grant_text,
                  "grant_sha256": hashlib.sha256(grant_text.encode()).hexdigest(), "keys": keys}
        if case["kind"] == "own":
            challenge = b64url(hashlib.sha256(case.get("challenge_of", grant_text).encode()).digest())
            client = json.dumps({"type": "webauthn.get", "challenge": challenge, "origin": request["origin"],
                                 "crossOrigin": False}, separators=(",", ":")).encode()
            auth = hashlib.sha256(request["rp_id"].encode()).digest() + b"\x05" + (1).to_bytes(4, "big")
            signature = passkey.sign(auth + hashlib.sha256(client).digest(), ec.ECDSA(hashes.SHA256()))
            result["assertion"] = {"credential_id": case.get("credential_id", request["credential_id"]),
                                   "client_data_json": b64url(client), "authenticator_data": b64url(auth),
                                   "signature": b64url(signature)}
        results.append(result)

    spki = passkey.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
    json.dump({"public_key": b64url(spki), "results": results}, sys.stdout, ensure_ascii=False)


main()
