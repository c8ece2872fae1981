# Independent model of the supporter-name rules: which display names are
# acceptable, the look-alike skeleton of a text, and whether two texts look
# alike. Reads lines from standard input:
#   N <hex of a name's bytes>          -> N <1 if acceptable else 0> <hex of its skeleton, or - if not UTF-8>
#   P <hex of a> <hex of b>            -> P <1 if alike else 0>
# and answers one line per line, in order.
import sys

LETTERS = {
    "latin": [(0x41, 0x5A), (0x61, 0x7A), (0xC0, 0xD6), (0xD8, 0xF6), (0xF8, 0x24F), (0x1E00, 0x1EFF)],
    "hebrew": [(0x5D0, 0x5EA), (0x5EF, 0x5F2)],
    "cyrillic": [(0x400, 0x481), (0x48A, 0x52F)],
    "greek": [(0x386, 0x386), (0x388, 0x38A), (0x38C, 0x38C), (0x38E, 0x3A1), (0x3A3, 0x3CE)],
    "arabic": [(0x621, 0x63A), (0x641, 0x64A), (0x671, 0x6D3)],
}

PUNCTUATION = {" ", "'", "-", ".", "\u05f3", "\u2019"}

RESERVED = {
    "apple", "microsoft", "google", "kivo", "support", "help", "helpdesk", "bank",
    "security", "police", "admin", "it", "tech", "service", "official", "verified",
    "אפל", "מיקרוסופט", "גוגל", "קיבו", "תמיכה", "מוקד", "בנק", "אבטחה",
    "משטרה", "מנהל", "מחשוב", "טכנאי", "שירות", "רשמי", "מאומת",
}

CONFUSABLES_BY_TARGET = {
    "A": "\u0391\u0410",
    "B": "\u0392\u0412",
    "C": "\u03f9\u0421",
    "E": "\u0395\u0415",
    "H": "\u0397\u041d",
    "J": "\u0408",
    "K": "\u039a\u041a",
    "M": "\u039c\u041c",
    "N": "\u039d",
    "O": "\u039f\u041e",
    "P": "\u03a1\u0420",
    "S": "\u0405",
    "T": "\u03a4\u0422",
    "X": "\u03a7\u0425",
    "Y": "\u03a5\u04ae",
    "Z": "\u0396",
    "a": "\u03b1\u0430",
    "c": "\u03f2\u0441",
    "d": "\u0501",
    "e": "\u0435",
    "h": "\u04bb",
    "i": "\u03b9\u0456",
    "j": "\u0458",
    "l": "1I|\u0399\u0406\u04c0\u04cf",
    "o": "\u03bf\u043e",
    "p": "\u03c1\u0440",
    "q": "\u051b",
    "rn": "m\u043c",
    "s": "\u0455",
    "u": "\u03c5",
    "v": "\u03bd",
    "w": "\u051d",
    "x": "\u03c7\u0445",
    "y": "\u0443",
    "'": "\u05f3\u2019",
}
CONFUSABLES = {ch: target for target, chars in CONFUSABLES_BY_TARGET.items() for ch in chars}


def script(ch):
    cp = ord(ch)
    for name, ranges in LETTERS.items():
        if any(lo <= cp <= hi for lo, hi in ranges):
            return name
    return None


def acceptable(name):
    if not 2 <= len(name) <= 40:
        return False
    first = script(name[0])
    if first is None:
        return False
    if name[-1] != "." and script(name[-1]) is None:
        return False
    if "  " in name:
        return False
    for ch in name:
        if ch not in PUNCTUATION and script(ch) != first:
            return False
    words = [""]
    for ch in lower(name):
        if ch in PUNCTUATION:
            words.append("")
        else:
            words[-1] += ch
    return not any(word in RESERVED for word in words)


def lower(text):
    # Capital I with dot above counts as a plain "i" when names are compared.
    return text.replace("\u0130", "i").lower()


def skeleton(text):
    return "".join(CONFUSABLES.get(ch, ch) for ch in text)


def alike(a, b):
    forms_a = {skeleton(a), skeleton(lower(a))}
    forms_b = {skeleton(b), skeleton(lower(b))}
    return bool(forms_a & forms_b)


def text_of(hex_text):
    try:
        return bytes.fromhex(hex_text).decode("utf-8")
    except UnicodeDecodeError:
        return None


out = []
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    parts = line.split(" ")
    if parts[0] == "N":
        name = text_of(parts[1] if len(parts) > 1 else "")
        if name is None:
            out.append("N 0 -")
        else:
            ok = "1" if acceptable(name) else "0"
            out.append("N " + ok + " " + skeleton(name).encode("utf-8").hex())
    else:
        a, b = text_of(parts[1]), text_of(parts[2])
        out.append("P " + ("1" if a is not None and b is not None and alike(a, b) else "0"))
sys.stdout.write("\n".join(out) + "\n")
