"""Maps a frame region from an inherited descriptor and prints what it holds.

Usage: shm_read.py FD BYTES_PER_SLOT

Prints one JSON object: the four header fields, the state words, whether the
rest of the header is zero, and the first BYTES_PER_SLOT bytes of every slot
in hex. Reads the layout itself, independently of the writer's code.
"""
import json
import mmap
import os
import struct
import sys

fd = int(sys.argv[1])
want = int(sys.argv[2])
size = os.fstat(fd).st_size
m = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ)
magic, count, slot_size, unused = struct.unpack_from("<4I", m, 0)
states = list(struct.unpack_from("<%dI" % count, m, 16))
rest = m[16 + 4 * count:4096]
slots = [m[4096 + i * slot_size:4096 + i * slot_size + want].hex() for i in range(count)]
print(json.dumps({
    "magic": magic, "count": count, "slot_size": slot_size, "unused": unused,
    "states": states, "rest_zero": rest == bytes(len(rest)), "size": size, "slots": slots,
}))
