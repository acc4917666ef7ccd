#!/usr/bin/python3
"""Prints, per label image, the agent's /print-image end to end beside the
npm converter's decode + convert in the same run, and the ratio to the
fastest of its encodings (goal: the agent at least 10x faster).
Usage: report.py <peers.json> <e2e.json> [<load-start>]"""
import json
import sys

peers = json.load(open(sys.argv[1]))
e2e = json.load(open(sys.argv[2]))
start = open(sys.argv[3]).read().split()[:3] if len(sys.argv) > 3 else ["?"] * 3

print(f"load average at the start: {' '.join(start)}")
for path, by_peer in peers.items():
    ours = e2e[path]
    print(f"== {path.rsplit('/', 1)[-1]} ({ours['body_bytes'] / 1e6:.2f} MB request body)")
    for name, v in sorted(by_peer.items(), key=lambda kv: kv[1]["median_ms"]):
        print(f"  npm {name}: decode + convert {v['median_ms']:.1f} ms ({v['bytes']} bytes of ZPL)")
    fastest, peer = min(by_peer.items(), key=lambda kv: kv[1]["median_ms"])
    ratio = peer["median_ms"] / ours["median_ms"]
    print(f"  agent /print-image to a ZPL printer, end to end: {ours['median_ms']:.2f} ms -> {ratio:.1f}x"
          f" {fastest} (goal >= 10x: {'met' if ratio >= 10 else 'not met'}); load {' '.join(ours['load'])}")
    print(f"  agent processor time per request: {ours['cpu_ms']:.2f} ms")
