# Independent transcription of the interface's texts, read from the design
# document's Markdown tables at test time (path in argv[1]). Prints one line
# per text, each text as hexadecimal UTF-8:
#   T <index> <english> <hebrew>      the numbered text table
#   M <index> <english> <hebrew>      month names, January first
#   L <english> <hebrew>              literals outside the table (a literal
#                                     without a Hebrew form gives its
#                                     English text twice)
#   B <english...> | <hebrew...>      the own-session banner row, whose
#                                     Hebrew form is described in words
import re
import sys

QUOTED = re.compile(r'"([^"]*)"')


def hx(s):
    return s.encode("utf-8").hex() or "-"


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split(" | ")]


lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
start = next(i for i, l in enumerate(lines) if l.startswith("| # | English | Hebrew |"))

i = start + 2
while lines[i].startswith("|"):
    c = cells(lines[i])
    en, he = QUOTED.fullmatch(c[1]).group(1), QUOTED.fullmatch(c[2]).group(1)
    print("T", c[0], hx(en), hx(he))
    i += 1

months = {}
for l in lines[i:]:
    m = re.match(r"^- (English|Hebrew): (.*)\.$", l)
    if m:
        months[m.group(1)] = QUOTED.findall(m.group(2))
    if len(months) == 2:
        break
for k, (en, he) in enumerate(zip(months["English"], months["Hebrew"])):
    print("M", k, hx(en), hx(he))

lit = next(k for k in range(i, len(lines)) if lines[k].startswith("| literal | Hebrew form |"))
k = lit + 2
while lines[k].startswith("|"):
    c = cells(lines[k])
    en = QUOTED.findall(c[0])
    if "U+" in c[1]:
        print("B", " ".join(hx(s) for s in en), "|", " ".join(hx(s) for s in QUOTED.findall(c[1])))
    else:
        he = en if c[1] in ("the same", "none (English)") else QUOTED.findall(c[1])
        assert len(he) == len(en), lines[k]
        for a, b in zip(en, he):
            print("L", hx(a), hx(b))
    k += 1
