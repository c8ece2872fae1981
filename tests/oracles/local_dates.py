# Independent local calendar: for each input line "<at> <now> <offset>"
# (wall-clock milliseconds and a UTC offset in milliseconds) prints
# "<day> <month> <HH:MM> <days from now's local day to at's>", computed with
# Python's datetime on the proleptic Gregorian calendar.
import datetime
import sys

EPOCH = datetime.datetime(1970, 1, 1)

for line in sys.stdin:
    if not line.strip():
        continue
    at, now, offset = (int(x) for x in line.split())
    local = EPOCH + datetime.timedelta(milliseconds=at + offset)
    today = EPOCH + datetime.timedelta(milliseconds=now + offset)
    print(local.day, local.month, local.strftime("%H:%M"), (local.date() - today.date()).days)
