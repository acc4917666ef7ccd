#!/usr/bin/python3
"""The agent's end-to-end figures, for the agent binary given: the time of
/print-image (a PNG as base64, over one kept-alive connection as a browser
sends it) to a fake raw printer, the memory it takes
(idle, peak growth during one large request, left over after it, read from
/proc/<pid>/status) and /ping throughput with 64 keep-alive connections (wrk)
beside Node's HTTP server in the same namespace. The agent runs in a network
namespace of its own, as in the system tests. Prints one JSON object."""
import base64
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness.agent import AgentHome  # noqa: E402
from harness.fakeprinter import FakePrinter  # noqa: E402


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


def status_kb(pid, field):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


class KeptAliveClient:
    """One connection for every request, as a browser keeps it."""

    def __init__(self, netns, port=9100, timeout=120):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.sock = netns.connect(port, timeout=timeout)
        # Headers and body go out in two writes; browsers turn Nagle off too.
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.port = port

    def post(self, path, body):
        self.conn.request("POST", path, body=body, headers={"Host": f"127.0.0.1:{self.port}",
                                                              "Content-Type": "application/json"})
        resp = self.conn.getresponse()
        resp.read()
        return resp.status

    def close(self):
        self.conn.close()


def image_body(printer, path):
    return json.dumps({"printer": printer.address,
                       "data": base64.b64encode(Path(path).read_bytes()).decode()}).encode()


def wrk(netns, port, seconds=5):
    out = subprocess.run([*netns.exec_prefix(), "wrk", "-t2", "-c64", f"-d{seconds}s", f"http://127.0.0.1:{port}/ping"],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return {"req_per_s": float(m.group(1)) if m else 0.0, "errors": errors.group(0) if errors else "",
            "load": load()}


def main():
    binary, runs, bw, photo, big = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    Path("/var/lib/tovrin").mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="tvr-bench-"))
    home = AgentHome("linux", binary, work / "home")
    out = {}
    peer = None
    try:
        home.write_config()  # discovery and updates off
        proc = home.start()
        pid = proc.pid
        if Path(f"/proc/{pid}/exe").resolve().name != Path(binary).name:
            raise SystemExit(f"pid {pid} is not the agent")
        printer = FakePrinter(netns=home.netns)
        client = home.client(timeout=120)

        time.sleep(1.5)
        idle = status_kb(pid, "VmRSS")
        out["idle_rss_kb"] = idle
        out["idle_load"] = load()

        # One large request: peak growth (VmHWM after resetting it) and what
        # is left once it is done.
        body = image_body(printer, big)
        before = status_kb(pid, "VmRSS")
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        resp = client.post("/print-image", body=body, headers={"Content-Type": "application/json"})
        if resp.status != 200:
            raise SystemExit(f"{big}: {resp}")
        peak = status_kb(pid, "VmHWM")
        time.sleep(1.0)
        after = status_kb(pid, "VmRSS")
        out["big"] = {"body_bytes": len(body), "rss_before_kb": before, "peak_kb": peak, "after_kb": after,
                      "load": load()}
        del body

        kept = KeptAliveClient(home.netns)
        for f in (bw, photo):
            body = image_body(printer, f)
            times = []
            for i in range(runs + 1):
                t = time.perf_counter()
                status = kept.post("/print-image", body)
                took = (time.perf_counter() - t) * 1000
                if status != 200:
                    raise SystemExit(f"{f}: HTTP {status}")
                if i:  # the first request warms up
                    times.append(took)
            out[f] = {"median_ms": statistics.median(times), "body_bytes": len(body), "load": load()}
        kept.close()
        out["rss_after_all_kb"] = status_kb(pid, "VmRSS")
        printer.close()

        out["ping"] = {"agent": wrk(home.netns, 9100)}
        peer = subprocess.Popen([*home.netns.exec_prefix(), "node", str(HERE / "ping_peer.mjs"), "9200"],
                                stdout=subprocess.PIPE, text=True)
        peer.stdout.readline()
        out["ping"]["node-http"] = wrk(home.netns, 9200)
        time.sleep(1.0)
        out["rss_after_ping_kb"] = status_kb(pid, "VmRSS")
    finally:
        if peer:
            peer.kill()
            peer.wait()
        home.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
