# Independent check of a hash-chained log read from standard input: prints
# "ok" when every line follows on, else the number of the first line that
# does not. Each line is "<hex sha256(previous hash + "\n" + record)> <record>";
# the first previous hash is 64 "0" characters.
import hashlib
import sys

data = sys.stdin.buffer.read()
parts = data.split(b"\n")
tail = parts.pop()  # what follows the last newline
lines = [p[:-1] if p.endswith(b"\r") else p for p in parts] + ([tail] if tail else [])
previous = b"0" * 64
for number, line in enumerate(lines, 1):
    hash_text, blank, record = line.partition(b" ")
    try:
        line.decode("utf-8")
        good = blank and hashlib.sha256(previous + b"\n" + record).hexdigest().encode() == hash_text
    except UnicodeDecodeError:
        good = False
    if not good:
        print(number)
        sys.exit(0)
    previous = hash_text
print("ok")
