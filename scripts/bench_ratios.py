# Prints each benchmark of a Google Benchmark JSON report beside the
# baseline of its group (BM_<Group>__baseline), with the ratio of their
# real times per iteration (above 1: slower than the baseline).
import json
import sys

report = json.load(open(sys.argv[1]))
runs = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
by_name = {b["name"]: b for b in runs}


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


print(f"{'benchmark':58} {'time/op':>12} {'baseline':>12} {'ratio':>7}")
for b in runs:
    name = b["name"]
    base_key = name.split("/")[0]
    if "__" not in base_key or base_key.endswith("__baseline"):
        continue
    group = base_key.split("__")[0]
    suffix = name[len(base_key):]
    base = (by_name.get(group + "__baseline" + suffix) or by_name.get(group + "__baseline")
            or next((r for r in runs if r["name"].split("/")[0] == group + "__baseline"), None))
    if base is None:
        print(f"{name:58} {ns(b):>10.0f}ns {'-':>12} {'-':>7}")
        continue
    print(f"{name:58} {ns(b):>10.0f}ns {ns(base):>10.0f}ns {ns(b) / ns(base):>7.2f}")
