# Independent writer for the compact JSON form: reads JSON values, one per
# line of standard input, and prints each as Python's compact dump.
import json
import sys

for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if line:
        value = json.loads(line)
        sys.stdout.buffer.write(
            json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")
