#!/usr/bin/python3
"""End-to-end time of /print-image (a PNG as base64) to a fake raw printer on
loopback, for the agent binary given: the agent runs in a network namespace of
its own, as in the system tests. Prints one JSON object of medians in ms."""
import base64
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness.agent import AgentHome  # noqa: E402
from harness.fakeprinter import FakePrinter  # noqa: E402


def main():
    binary, runs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    Path("/var/lib/tovrin").mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="tvr-bench-"))
    home = AgentHome("linux", binary, work / "home")
    out = {}
    try:
        home.write_config()
        home.start()
        printer = FakePrinter(netns=home.netns)
        client = home.client(timeout=60)
        for f in files:
            body = json.dumps({"printer": printer.address,
                               "data": base64.b64encode(Path(f).read_bytes()).decode()}).encode()
            times = []
            for i in range(runs + 1):
                t = time.perf_counter()
                resp = client.post("/print-image", body=body, headers={"Content-Type": "application/json"})
                took = (time.perf_counter() - t) * 1000
                if resp.status != 200:
                    raise SystemExit(f"{f}: {resp}")
                if i:  # the first request warms up
                    times.append(took)
            out[f] = {"median_ms": statistics.median(times), "body_bytes": len(body)}
        printer.close()
    finally:
        home.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
