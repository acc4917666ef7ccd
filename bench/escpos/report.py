#!/usr/bin/python3
"""Prints the benchmark's figures, each beside its peer in the same run, the
goal, and the figure the agent had before the streaming path (measured on
this machine with the same script then)."""
import json
import sys

native = json.load(open(sys.argv[1]))
peers = json.load(open(sys.argv[2]))
e2e = json.load(open(sys.argv[3]))
load_start = open(sys.argv[4]).read().split()[:3] if len(sys.argv) > 4 else ["?"] * 3

medians = {}
for b in native["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[b["run_name"]] = b["real_time"]  # ms


def load(v):
    return " ".join(v)


print(f"load average at the start: {load(load_start)}")
BEFORE = {"bw": (6.7, 33), "photo": (None, None)}
for path in peers:
    name = path.rsplit("/", 1)[-1]
    kind = "bw" if name.startswith("bw") else "photo"
    ours = medians[f"decode+convert/{name}"]
    whole = medians[f"whole/{name}"]
    plain = {k: v for k, v in peers[path].items() if "/dither-" not in k}
    fastest_name, fastest = min(((k, v["median_ms"]) for k, v in plain.items()), key=lambda kv: kv[1])
    req = e2e[path]["median_ms"]
    print(f"== {name} ({e2e[path]['body_bytes'] / 1e6:.2f} MB request body)")
    for peer, v in sorted(plain.items(), key=lambda kv: kv[1]["median_ms"]):
        print(f"  npm {peer}: decode + encode {v['median_ms']:.1f} ms")
    print(f"  ours in process, rows into the raster: {ours:.2f} ms -> {fastest / ours:.1f}x the fastest npm encoder"
          f" (goal >= 10x for the photo; before: 14 ms, 6.7x)")
    print(f"  ours in process, whole image first (the old path): {whole:.2f} ms -> {fastest / whole:.1f}x")
    goal = ">= 5x" if kind == "photo" else ">= 30x"
    before = "75-110 ms, 1.0-1.1x" if kind == "photo" else "6.7 ms, 33x"
    print(f"  /print-image end to end: {req:.2f} ms -> {fastest / req:.1f}x {fastest_name}'s decode + encode"
          f" (goal {goal}; before: {before}); load {load(e2e[path]['load'])}")

    for mode in ("floyd-steinberg", "atkinson", "bayer"):
        peer = peers[path].get(f"receipt-printer-encoder+pngjs/dither-{mode}")
        mine = medians.get(f"dither-{mode}/{name}")
        if peer and mine:
            print(f"  dither {mode}: ours {mine:.2f} ms, receipt-printer-encoder+pngjs {peer['median_ms']:.1f} ms"
                  f" -> {peer['median_ms'] / mine:.1f}x")

big = e2e["big"]
idle = e2e["idle_rss_kb"]
print("== memory (VmRSS / VmHWM of the agent)")
print(f"  idle: {idle / 1024:.1f} MB (goal <= 8 MB; before: 8.4 MB); load {load(e2e['idle_load'])}")
growth = big["peak_kb"] - big["rss_before_kb"]
print(f"  one /print-image of {big['body_bytes'] / 1e6:.1f} MB: peak growth {growth / 1024:.1f} MB"
      f" = {growth * 1024 / big['body_bytes']:.2f}x the body (goal <= 2x; before: +66 MB, about 6x);"
      f" load {load(big['load'])}")
print(f"  1 s after it: {big['after_kb'] / 1024:.1f} MB = {(big['after_kb'] - idle) / 1024:+.1f} MB over idle"
      f" (goal within 5 MB; before: +28 MB)")
print(f"  after all requests: {e2e['rss_after_all_kb'] / 1024:.1f} MB; after the /ping runs:"
      f" {e2e['rss_after_ping_kb'] / 1024:.1f} MB")
ping = e2e["ping"]
a, n = ping["agent"], ping["node-http"]
print("== /ping, wrk -t2 -c64, 5 s, in the agent's namespace")
print(f"  agent: {a['req_per_s']:.0f} req/s {a['errors']} (goal >= 30,000; before: 5,000); load {load(a['load'])}")
print(f"  node http server: {n['req_per_s']:.0f} req/s {n['errors']} -> agent is {a['req_per_s'] / n['req_per_s']:.2f}x;"
      f" load {load(n['load'])}")
