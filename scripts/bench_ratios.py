# Prints each benchmark of one or more Google Benchmark JSON reports beside
# the baseline of its group (BM_<Group>__baseline), with the ratio of their
# real times per iteration (above 1: slower than the baseline). A case named
# <case>/<suffix> is compared with the baseline of the same suffix when there
# is one (the session's p50 with the baseline's p50). Rows of the session
# report (bench/session_bench.js) show milliseconds; its frame rate row shows
# frames per second, its count rows (a number of changes) and share rows (a
# percentage of one core) show those, and none of these has a baseline.
import json
import sys

runs = []
notes = []
for name in sys.argv[1:]:
    report = json.load(open(name))
    if "note" in report.get("context", {}):
        notes.append(report["context"]["note"])
    runs += [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
by_name = {b["name"]: b for b in runs}


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def shown(b):
    if "samples" in b:
        return f"{ns(b) / 1e6:>10.2f}ms"
    return f"{ns(b):>10.0f}ns"


print(f"{'benchmark':58} {'time/op':>12} {'baseline':>12} {'ratio':>7}")
for b in runs:
    name = b["name"]
    if b.get("error_occurred"):
        print(f"{name:58} skipped: {b.get('error_message', '')}")
        continue
    base_key = name.split("/")[0]
    if "__" not in base_key or base_key.endswith("__baseline"):
        continue
    if "fps" in b:
        print(f"{name:58} {b['fps']:>8.1f}fr/s {'-':>12} {'-':>7}")
        continue
    if "count" in b:
        print(f"{name:58} {b['count']:>12} {'-':>12} {'-':>7}  {b.get('what', '')}")
        continue
    if "percent" in b:
        print(f"{name:58} {b['percent']:>11.1f}% {'-':>12} {'-':>7}  {b.get('what', '')}")
        continue
    group = base_key.split("__")[0]
    suffix = name[len(base_key):]
    base = (by_name.get(group + "__baseline" + suffix) or by_name.get(group + "__baseline")
            or next((r for r in runs if r["name"].split("/")[0] == group + "__baseline"), None))
    if base is None:
        print(f"{name:58} {shown(b)} {'-':>12} {'-':>7}")
        continue
    if base.get("error_occurred") or ns(base) == 0:
        print(f"{name:58} {shown(b)} {'-':>12} {'-':>7}")
        continue
    print(f"{name:58} {shown(b)} {shown(base)} {ns(b) / ns(base):>7.2f}")
for note in notes:
    print(note)
