"""Stands in for the property-list tool: `plutil.py -extract KEYPATH raw FILE`.

Reads an XML Info.plist with the standard library and prints the value at
the dotted key path (array items by number) the way "raw" does: texts as
they are, numbers and booleans as text. A missing key or file exits with 1.
"""
import plistlib
import sys


def main():
    args = sys.argv[1:]
    if len(args) != 4 or args[0] != "-extract" or args[2] != "raw":
        print("usage: -extract KEYPATH raw FILE", file=sys.stderr)
        return 2
    try:
        with open(args[3], "rb") as f:
            value = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException):
        return 1
    for part in args[1].split("."):
        if isinstance(value, dict) and part in value:
            value = value[part]
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            return 1
    if isinstance(value, bool):
        print("true" if value else "false")
    elif isinstance(value, (str, int, float)):
        print(value)
    else:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
