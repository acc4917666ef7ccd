"""Hostile images against the agent's memory, on a network printer (the row path) and on
an installed printer (the whole image). A few hundred bytes that announce tens of
megapixels must be refused without taking that memory; files that do pass the header
check take their turn in the image budget; /ping answers all the while; a genuine
40-megapixel image still prints. The agent's peak memory is read from VmHWM (under Wine,
the VmHWM of the Wine process that runs the agent)."""

import base64
import io
import json
import os
import struct
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from PIL import Image

from escpos_check import split_streams

BUDGET_MB = 256  # the agent's image budget
MARGIN_MB = 64   # threads, heap, the request bodies in flight
PING_LIMIT = 3.0  # seconds: catches a stall, not a slow moment of a shared machine
BUSY = b"busy: too many large images at once; try again"
CONCURRENT = 64


# ---- files ---------------------------------------------------------------------------


def png_file(width, height, idat, depth=8, colour=6):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def hostile_png():
    """6300 x 6300 RGBA (under the 40 M-pixel bound), with the image data of one byte."""
    return png_file(6300, 6300, zlib.compress(b"\x00"))


def hostile_jpeg():
    """A 16 x 16 JPEG whose frame header says 6300 x 6300."""
    out = io.BytesIO()
    Image.new("RGB", (16, 16), (200, 30, 30)).save(out, "JPEG")
    data = bytearray(out.getvalue())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", 6300, 6300)
    return bytes(data)


def undecodable_png(side=4000):
    """side x side RGBA with image data enough for the header check, which then fails to
    inflate: every decoder takes the image's memory before it finds out."""
    need = side * side * 4 // 1032 + 1024
    noise = (b"\x78\x9c" + bytes((i * 131 + 7) % 251 for i in range(251)) * (need // 251 + 1))[:need]
    return png_file(side, side, noise)


def genuine_png(width=8000, height=5000):
    """A real 8-bit grey PNG of 40 M pixels: bands of black and white, compressible."""
    rows = []
    for y in range(height):
        shade = b"\x00" if (y // 250) % 2 == 0 else b"\xff"
        rows.append(b"\x00" + (shade * 500 + bytes(500)) * (width // 1000))
    return png_file(width, height, zlib.compress(b"".join(rows), 6), depth=8, colour=0)


# ---- the agent's memory --------------------------------------------------------------


def status_kb(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for pid {pid}")


def agent_pid(home, proc):
    """The process whose memory is the agent's: the agent itself on Linux, the Wine
    process running its .exe (in the agent's namespace) under Wine."""
    if home.platform == "linux":
        return proc.pid
    netns = os.stat(home.netns.path).st_ino
    best = None
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.stat(entry / "ns" / "net").st_ino != netns:
                continue
            if b"tovrin-print-agent" not in (entry / "cmdline").read_bytes():
                continue
            rss = status_kb(entry.name, "VmRSS")
        except (OSError, AssertionError):
            continue
        if best is None or rss > best[1]:
            best = (int(entry.name), rss)
    assert best, "no Wine process runs the agent"
    return best[0]


def sanitized(pid):
    """Whether the agent runs with AddressSanitizer, whose shadow memory adds an eighth
    of what the process touches."""
    return "libasan" in Path(f"/proc/{pid}/maps").read_text()


def memory_limit_mb(pid):
    return BUDGET_MB + MARGIN_MB + (BUDGET_MB // 8 if sanitized(pid) else 0)


class Peak:
    """Peak resident size of a process over a stretch of time: VmHWM, reset first."""

    def __init__(self, pid):
        self.pid = pid
        self.before_kb = status_kb(pid, "VmRSS")
        Path(f"/proc/{pid}/clear_refs").write_text("5")

    def growth_mb(self):
        return (status_kb(self.pid, "VmHWM") - self.before_kb) / 1024


class PingWatch:
    """Asks /ping over and over on a thread; worst latency and failures."""

    def __init__(self, client):
        self.client = client
        self.worst = 0.0
        self.count = 0
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            start = time.monotonic()
            try:
                resp = self.client.get("/ping", timeout=30)
                if resp.status != 200:
                    self.failures.append(resp.status)
            except OSError as exc:
                self.failures.append(repr(exc))
            self.worst = max(self.worst, time.monotonic() - start)
            self.count += 1
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)
        return self


def storm(client, bodies):
    """Posts every body at once (one thread each) and returns the responses in order."""
    def post(body):
        return client.post("/print-image", body=body, headers={"Content-Type": "application/json"}, timeout=180)

    with ThreadPoolExecutor(len(bodies)) as pool:
        return list(pool.map(post, bodies))


def body(printer, file):
    return json.dumps({"printer": printer, "data": base64.b64encode(file).decode()}).encode()


# ---- fixtures ------------------------------------------------------------------------


@pytest.fixture
def printers(agent_home, cups_server, raw_queue, fake_printer):
    """An agent with a network printer (a fake printer in its namespace) and an installed
    printer (a raw queue of the private cupsd, with a fake printer behind it)."""
    network = fake_printer(netns=agent_home.netns)
    device = fake_printer()
    queue = raw_queue(device)
    agent_home.write_config()
    env = dict(cups_server.env)
    # Freed blocks stay resident in AddressSanitizer's quarantine: the peak would count
    # them (the optimised build has none).
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"]))
    proc = agent_home.start(["console"], env=env)
    return {
        "client": agent_home.client(timeout=180),
        "pid": agent_pid(agent_home, proc),
        "targets": {"network": (network.address, network), "installed": (queue, device)},
    }


def report(what, **figures):
    print(f"\n[{what}] " + ", ".join(f"{k}={v}" for k, v in figures.items()))


# ---- tests ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["network", "installed"])
def test_hostile_headers_are_refused_without_their_memory(printers, kind):
    """64 requests at once, half PNG and half JPEG, each a few hundred bytes announcing
    6300 x 6300 pixels: each is refused at once with a clear error, the agent's peak grows
    by far less than the budget, and /ping keeps answering."""
    client = printers["client"]
    name, device = printers["targets"][kind]
    png, jpeg = hostile_png(), hostile_jpeg()
    assert len(png) < 200 and len(jpeg) < 1000
    prefix = "image 0: " if kind == "network" else "image 0: decode failed: "
    want = {png: (prefix + "png: Not enough image data").encode(),
            jpeg: (prefix + "jpeg: Premature end of JPEG file").encode()}
    files = [png, jpeg] * (CONCURRENT // 2)

    peak = Peak(printers["pid"])
    ping = PingWatch(client)
    start = time.monotonic()
    responses = storm(client, [body(name, f) for f in files])
    took = time.monotonic() - start
    ping.stop()
    growth = peak.growth_mb()
    report(f"hostile headers, {kind}", requests=len(files), seconds=f"{took:.2f}", peak_growth_mb=f"{growth:.1f}",
           ping_worst_ms=f"{ping.worst * 1000:.0f}", pings=ping.count)

    for f, resp in zip(files, responses):
        assert resp.status == 500 and resp.body.rstrip(b"\n") == want[f], resp
    assert growth < memory_limit_mb(printers["pid"]), f"peak grew by {growth:.0f} MB"
    assert not ping.failures, ping.failures
    assert ping.worst < PING_LIMIT, f"/ping took {ping.worst:.2f} s"
    time.sleep(0.3)
    assert device.jobs == []


@pytest.mark.parametrize("kind", ["network", "installed"])
def test_files_past_the_header_check_take_turns_in_the_budget(printers, kind):
    """64 PNGs at once whose data passes the header check but cannot be inflated: each
    decoder takes 64 MB before it finds out, so together they would take gigabytes. The
    budget keeps the peak within itself; each request is refused with the decoder's error,
    or told to try again when its turn did not come in time."""
    client = printers["client"]
    name, device = printers["targets"][kind]
    bad = undecodable_png()
    prefix = b"image 0: " if kind == "network" else b"image 0: decode failed: "

    peak = Peak(printers["pid"])
    ping = PingWatch(client)
    start = time.monotonic()
    responses = storm(client, [body(name, bad)] * CONCURRENT)
    took = time.monotonic() - start
    ping.stop()
    growth = peak.growth_mb()
    busy = sum(1 for r in responses if r.status == 503)
    report(f"undecodable 4000x4000, {kind}", requests=CONCURRENT, file_kb=len(bad) // 1024, seconds=f"{took:.2f}",
           peak_growth_mb=f"{growth:.1f}", busy=busy, ping_worst_ms=f"{ping.worst * 1000:.0f}", pings=ping.count)

    for resp in responses:
        text = resp.body.rstrip(b"\n")
        if resp.status == 503:
            assert text == BUSY, resp
        else:
            assert resp.status == 500 and text.startswith(prefix + b"png: "), resp
    assert growth < memory_limit_mb(printers["pid"]), f"peak grew by {growth:.0f} MB"
    assert not ping.failures, ping.failures
    assert ping.worst < PING_LIMIT, f"/ping took {ping.worst:.2f} s"
    assert device.jobs == []


@pytest.mark.parametrize("kind", ["network", "installed"])
def test_a_genuine_40_megapixel_png_still_prints(printers, kind):
    """A real 8000 x 5000 PNG (40 M pixels, compressible) prints on either kind of
    printer: larger than the budget on some paths, it goes when it is alone."""
    client = printers["client"]
    name, device = printers["targets"][kind]
    big = genuine_png()
    peak = Peak(printers["pid"])
    start = time.monotonic()
    resp = client.post("/print-image", body=body(name, big), headers={"Content-Type": "application/json"},
                       timeout=600)
    took = time.monotonic() - start
    growth = peak.growth_mb()
    report(f"genuine 8000x5000, {kind}", file_kb=len(big) // 1024, seconds=f"{took:.2f}",
           peak_growth_mb=f"{growth:.1f}")
    assert resp.status == 200, resp
    (job,) = device.wait_for_jobs(1, timeout=600)
    if kind == "network":
        (stream,) = split_streams(job)
        assert stream.size == (576, 360), stream.size
    else:
        assert job.count(b"%%Page:") >= 1 or job.startswith(b"%!PS"), job[:200]
