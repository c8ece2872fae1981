# A small independent model of the named-placeholder filler. Each input line
# is hexadecimal fields separated by blanks: the template, then key and value
# pairs ("-" stands for an empty text). Prints the filled text in hex ("-"
# when empty), one line per input line.
import sys


def unhex(s):
    return "" if s == "-" else bytes.fromhex(s).decode("utf-8")


def fill(template, pairs):
    table = {}
    for key, value in pairs:
        table.setdefault(key, value)  # the first pair of a key wins
    out = []
    rest = template
    while rest:
        head, brace, tail = rest.partition("{")
        out.append(head)
        if not brace:
            break
        key, closing, after = tail.partition("}")
        if closing and key in table:
            out.append(table[key])
            rest = after
        else:
            out.append("{")
            rest = tail
    return "".join(out)


for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    template = unhex(fields[0])
    pairs = [(unhex(fields[i]), unhex(fields[i + 1])) for i in range(1, len(fields) - 1, 2)]
    print(fill(template, pairs).encode("utf-8").hex() or "-")
