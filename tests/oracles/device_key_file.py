# The device key file seen by python3-cryptography. "write PATH" makes a new
# P-256 key and stores its scalar there (32 bytes big-endian, mode 0600);
# "read PATH" loads such a file. Either prints the key's public point,
# uncompressed, in URL-safe Base64 without padding.
import base64
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

mode, path = sys.argv[1], sys.argv[2]
if mode == "write":
    key = ec.generate_private_key(ec.SECP256R1())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, key.private_numbers().private_value.to_bytes(32, "big"))
    os.close(fd)
else:
    with open(path, "rb") as f:
        raw = f.read()
    assert len(raw) == 32
    key = ec.derive_private_key(int.from_bytes(raw, "big"), ec.SECP256R1())
point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
print(base64.urlsafe_b64encode(point).rstrip(b"=").decode())
