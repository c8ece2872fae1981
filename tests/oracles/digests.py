# hashlib's side of the identifiers: reads one JSON object per line
# {"kind": "sha256"|"id"|"account", "data": hex bytes or uid text} and
# prints the expected lowercase hex, one per line.
import hashlib
import json
import sys

for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if not line:
        continue
    case = json.loads(line)
    if case["kind"] == "account":
        digest = hashlib.sha256(b"kivo-assist/1 account\n" + case["data"].encode()).hexdigest()[:32]
    elif case["kind"] == "id":
        digest = hashlib.sha256(bytes.fromhex(case["data"])).hexdigest()[:32]
    else:
        digest = hashlib.sha256(bytes.fromhex(case["data"])).hexdigest()
    print(digest)
