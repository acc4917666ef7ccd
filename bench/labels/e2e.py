#!/usr/bin/python3
"""The agent's end-to-end time for label images: /print-image (the PNG as
base64, with the label's size in millimetres, over one kept-alive connection
as a browser sends it) to a fake ZPL printer pinned in the settings, which
the agent reaches inside its own network namespace, and the processor time
the agent spent per request (on a loaded machine the wall time also holds
the waits for a core, and the client and the fake printer share this
process). Each image is drawn at
its label's size in dots, so the label is printed dot for dot. Usage:
  e2e.py <agent> <repetitions> <label.png>...  (file names end in _<W>x<H>.png)
Prints one JSON object: file -> median ms, agent CPU ms per request (mean),
body bytes, the load average."""
import base64
import json
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "escpos"))

# The ESC/POS benchmark's e2e module (its folder comes first on the path), which
# also puts tests/system on the path.
from e2e import KeptAliveClient, load  # noqa: E402
from harness.agent import AgentHome  # noqa: E402
from harness.fakeprinter import FakePrinter  # noqa: E402

DPI = 203


def cpu_ms(pid):
    """The processor time of all the agent's threads so far (schedstat: ns on a core)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except FileNotFoundError:  # a thread that has just ended
            pass
    return total / 1e6


def label_mm(path):
    """The label's size in millimetres from the file's size in dots."""
    w, h = map(int, re.search(r"_(\d+)x(\d+)\.png$", str(path)).groups())
    return round(w * 25.4 / DPI, 2), round(h * 25.4 / DPI, 2), (w, h)


def check_label(job, size):
    """The printer got one ZPL label of the image's size: the figures below
    are for the work asked for, not for an error answered early."""
    labels = re.findall(rb"\^XA.*?\^XZ", job, re.S)
    if len(labels) != 1:
        raise SystemExit(f"expected one label, got {len(labels)}")
    want = (b"^PW%d" % size[0], b"^LL%d" % size[1])
    if not all(w in labels[0] for w in want):
        raise SystemExit(f"label is not {size[0]} x {size[1]} dots: {labels[0][:60]!r}")


def main():
    binary, runs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    Path("/var/lib/tovrin").mkdir(parents=True, exist_ok=True)
    home = AgentHome("linux", binary, Path(tempfile.mkdtemp(prefix="tvr-labels-")) / "home")
    out = {}
    try:
        printer = FakePrinter(netns=home.netns)
        # Discovery and updates stay off (the harness's settings).
        home.write_config(network_printers={"Dock": {"address": printer.address, "language": "zpl", "dpi": DPI}})
        pid = home.start().pid
        if Path(f"/proc/{pid}/exe").resolve().name != Path(binary).name:
            raise SystemExit(f"pid {pid} is not the agent")
        kept = KeptAliveClient(home.netns)
        time.sleep(1.0)
        sent = 0  # requests answered so far; a job is recorded when its connection ends
        for f in files:
            width_mm, height_mm, size = label_mm(f)
            body = json.dumps({"printer": "Dock", "width_mm": width_mm, "height_mm": height_mm,
                               "data": base64.b64encode(Path(f).read_bytes()).decode()}).encode()
            times = []
            for i in range(runs + 1):
                start = time.perf_counter()
                status = kept.post("/print-image", body)
                took = (time.perf_counter() - start) * 1000
                if status != 200:
                    raise SystemExit(f"{f}: HTTP {status}")
                sent += 1
                if i == 0:  # the first request warms up and is checked
                    check_label(printer.wait_for_jobs(sent)[sent - 1], size)
                    cpu = cpu_ms(pid)
                else:
                    times.append(took)
            out[f] = {"median_ms": statistics.median(times), "cpu_ms": (cpu_ms(pid) - cpu) / runs,
                      "body_bytes": len(body), "load": load()}
        kept.close()
        printer.close()
    finally:
        home.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
