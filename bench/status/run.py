#!/usr/bin/python3
"""What asking a network printer for its state costs a job: the same small
raw job (POST /, one kept-alive connection, as a page sends it) to a fake
printer on loopback that answers the ESC/POS status query "ready", with the
agent's printer_status setting on and then off, in alternating rounds so
that both sides see the same load. The peer is the agent itself without the
questions; the difference is the extra cost per job. The fake printer is a
Python thread in this process, so the figure includes its answering time; a
printer's firmware answers faster.

Needs root (the agent runs in a network namespace of its own, with discovery
off) and an agent binary, e.g. the optimised build of the linux preset:
  bench/status/run.py build/linux/tovrin-print-agent [jobs per round] [rounds]
Prints the median time per job of each side and the difference."""
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "escpos"))

# The ESC/POS benchmark's e2e module, which also puts tests/system on the path.
from e2e import KeptAliveClient, load  # noqa: E402
from harness.agent import AgentHome  # noqa: E402
from harness.fakeprinter import FakePrinter  # noqa: E402

JOB = json.dumps({"printer": "Kitchen", "data": "1b40" + "41" * 64 + "0a1d5600"}).encode()


def timed_jobs(kept, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        status = kept.post("/", JOB)
        times.append((time.perf_counter() - start) * 1000)
        if status != 200:
            raise SystemExit(f"HTTP {status}")
    return times


def main():
    binary = sys.argv[1]
    per_round = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    Path("/var/lib/tovrin").mkdir(parents=True, exist_ok=True)
    home = AgentHome("linux", binary, Path(tempfile.mkdtemp(prefix="tvr-status-bench-")) / "home")
    try:
        printer = FakePrinter(netns=home.netns, status="ready")
        home.write_config(network_printers={"Kitchen": printer.address})
        home.start()
        kept = KeptAliveClient(home.netns)
        asked, quiet = [], []
        for _ in range(rounds):
            for on, sink in ((True, asked), (False, quiet)):
                if kept.post("/config", json.dumps({"printer_status": on}).encode()) != 200:
                    raise SystemExit("cannot change printer_status")
                timed_jobs(kept, 5)  # settle: the first job of a side may meet a stale answer
                sink += timed_jobs(kept, per_round)
        questions = printer.status_queries
        kept.close()
        printer.close()
    finally:
        home.close()
    on, off = statistics.median(asked), statistics.median(quiet)
    print(f"raw job, {len(asked)} per side, load {load()}")
    print(f"  printer_status on:  median {on:.3f} ms per job ({questions} status questions answered)")
    print(f"  printer_status off: median {off:.3f} ms per job")
    print(f"  extra cost of asking: {on - off:.3f} ms per job (goal < 1 ms)")


if __name__ == "__main__":
    main()
