#!/usr/bin/python3
"""Prints the benchmark's medians side by side, as ratios."""
import json
import sys

native = json.load(open(sys.argv[1]))
peers = json.load(open(sys.argv[2]))
e2e = json.load(open(sys.argv[3]))

medians = {}
for b in native["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b["real_time"]  # ms

for path in peers:
    name = path.rsplit("/", 1)[-1]
    ours = medians[f"decode+convert/{name}"]
    print(f"== {name}")
    print(f"  ours: decode {medians[f'decode/{name}']:.2f} ms + convert {medians[f'convert/{name}']:.2f} ms"
          f" = {ours:.2f} ms (measured together)")
    fastest = min(v["median_ms"] for v in peers[path].values())
    for peer, v in sorted(peers[path].items(), key=lambda kv: kv[1]["median_ms"]):
        print(f"  {peer}: {v['median_ms']:.1f} ms -> ours is {v['median_ms'] / ours:.1f}x faster")
    print(f"  fastest npm encoder / ours: {fastest / ours:.1f}x (target >= 10x)")
    req = e2e[path]["median_ms"]
    print(f"  /print-image end to end: {req:.2f} ms = {req / ours:.2f}x decode + convert (target <= 2x)")
