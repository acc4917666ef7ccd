#!/usr/bin/python3
"""Soak run of the agent: many concurrent clients for a long time, every print job
checked byte for byte at fake raw printers, and the agent's memory and open files
watched for growth.

The agent runs isolated as in the system tests (its own network namespace and data
directory), with discovery and updates off and some of the fake printers pinned by
name. The clients, the fake printers and the HTTP client all run in one asyncio loop on
a thread that has joined the agent's namespace; a second thread samples VmRSS, the open
file count and the thread count of the agent once a second.

Every print job carries an identity: raw jobs start with ESC @ "SOAK" and an 8-byte id;
image jobs are made of PNGs generated for that request whose first raster row holds the
id, so the whole ESC/POS stream they must produce is known in advance (images are black
and white and never wider than the receipt, so no scaling or grey decides a dot). A job
that the agent accepted (200) must arrive exactly once, at the right printer, with
exactly the expected bytes.

Exit status 0 only when no request failed, every accepted job arrived exactly once and
intact, and RSS and open files stayed flat.
"""

import argparse
import asyncio
import base64
import hashlib
import io
import json
import os
import random
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness.agent import DEFAULT_CONFIG, LINUX_DATA_PARENT, AgentHome  # noqa: E402
from harness.netns import make_listener, run_in_netns  # noqa: E402

AGENT = ("127.0.0.1", 9100)

INIT = b"\x1b\x40"
RASTER = b"\x1d\x76\x30\x00"
FEED_CUT = b"\x1b\x64\x03\x1d\x56\x00"
RAW_TAG = b"SOAK"
INVERT = bytes(255 - i for i in range(256))

# Route name -> weight in the mix.
ROUTES = {
    "POST /": 30,
    "POST /print-image": 24,
    "POST /print-images-batch": 12,
    "GET /config": 10,
    "POST /config": 6,
    "GET /status": 18,
}

PINNED_NAMES = ["Kitchen", "Bar", "Front Desk"]
# Both are at least as wide as any image made here, so a width change by a
# /config POST never changes an image's raster.
RECEIPT_WIDTHS = (576, 640)
MAX_IMAGE_WIDTH = 576

PNG_MODES = ("1", "L", "LA", "RGB", "RGBA", "P", "I16")


# ---- expected output ----------------------------------------------------------------


def escpos_stream(raster, width, rows):
    bpr = (width + 7) // 8
    return INIT + RASTER + struct.pack("<HH", bpr, rows) + raster + FEED_CUT


def make_raster(rnd, tag, width, rows):
    """A black-and-white raster in ESC/POS order (1 = black, MSB leftmost, padding
    bits 0) whose first row starts with tag."""
    bpr = (width + 7) // 8
    pad = bpr * 8 - width
    mask = (0xFF << pad) & 0xFF
    out = bytearray()
    first = tag + rnd.randbytes(bpr - len(tag))
    out += first
    prev = first
    for _ in range(rows - 1):
        kind = rnd.random()
        if kind < 0.45:
            row = rnd.randbytes(bpr)
        elif kind < 0.65:
            row = prev
        elif kind < 0.8:
            row = bytes(bpr)
        elif kind < 0.9:
            row = b"\xff" * bpr
        else:  # runs of black and white
            cells = bytearray()
            while len(cells) < bpr:
                cells += (b"\xff" if rnd.random() < 0.5 else b"\x00") * rnd.randint(1, 12)
            row = bytes(cells[:bpr])
        out += row
        prev = row
    for r in range(rows):
        out[r * bpr + bpr - 1] &= mask
    return bytes(out)


def encode_png(raster, width, rows, mode, rnd):
    """The raster as a PNG of the given kind. Black dots become colours that are
    black to the agent (opaque, luma well below 128), white dots colours that are
    white (luma well above 128, or mostly transparent)."""
    bpr = (width + 7) // 8
    extra = {}
    bilevel = Image.frombytes("1", (bpr * 8, rows), raster.translate(INVERT))
    if bpr * 8 != width:
        bilevel = bilevel.crop((0, 0, width, rows))
    if mode == "1":
        img = bilevel
    else:
        grey = bilevel.convert("L")  # black 0, white 255
        if mode == "L":
            img = grey
        elif mode == "P":  # two palette entries; stored at 1, 2, 4 or 8 bits
            img = Image.frombytes("P", grey.size, grey.point(lambda v: 1 if v else 0).tobytes())
            img.putpalette([25, 25, 60, 250, 245, 235])
            extra["bits"] = rnd.choice((1, 2, 4, 8))
        elif mode == "LA":
            alpha = grey.point(lambda v: 60 if v else 255)  # white dots see-through
            img = Image.merge("LA", (grey, alpha))
        elif mode == "RGB":
            r = grey.point(lambda v: 255 if v else 180)
            g = grey.point(lambda v: 230 if v else 20)
            b = grey.point(lambda v: 90 if v else 60)
            img = Image.merge("RGB", (r, g, b))
        elif mode == "RGBA":
            # White dots: any colour at alpha 0 or 100 (below half) reads white.
            r = grey.point(lambda v: 0 if v else 30)
            a = grey.point(lambda v: 100 if v else 210)
            img = Image.merge("RGBA", (r, r, r, a))
        elif mode == "I16":
            img = grey.point(lambda v: v * 257, "I")  # saved as 16-bit grey
        else:
            raise ValueError(mode)
    buf = io.BytesIO()
    img.save(buf, "PNG", compress_level=rnd.choice((1, 6)), **extra)
    return buf.getvalue()


def image_job(rnd, job_id, count, mode=None):
    """count PNGs for one request and the ESC/POS bytes that they must give."""
    pngs, expected = [], []
    for index in range(count):
        width = rnd.randint(72, MAX_IMAGE_WIDTH)
        rows = rnd.randint(2, 80)
        tag = struct.pack(">BQ", index, job_id)
        raster = make_raster(rnd, tag, width, rows)
        pngs.append(encode_png(raster, width, rows, mode or rnd.choice(PNG_MODES), rnd))
        expected.append(escpos_stream(raster, width, rows))
    return pngs, b"".join(expected)


def raw_job(rnd, job_id):
    payload = rnd.randbytes(rnd.randint(1, 3000))
    return INIT + RAW_TAG + struct.pack(">Q", job_id) + payload + b"\n" + FEED_CUT


def job_id_of(data):
    """The id that a delivered job carries, or None."""
    if data[2:6] == RAW_TAG and len(data) >= 14:
        return struct.unpack(">Q", data[6:14])[0]
    if data[2:6] == RASTER and len(data) >= 19 and data[10] == 0:
        return struct.unpack(">Q", data[11:19])[0]
    return None


def b64_text(rnd, png):
    text = base64.b64encode(png).decode()
    pick = rnd.random()
    if pick < 0.2:
        return "data:image/png;base64," + text
    if pick < 0.3:
        return text.rstrip("=")
    return text


# ---- job book -----------------------------------------------------------------------


class Job:
    __slots__ = ("id", "route", "printer", "digest", "length", "state", "arrivals", "failure")

    def __init__(self, job_id, route, printer, data):
        self.id = job_id
        self.route = route
        self.printer = printer  # the fake printer's "host:port"
        self.digest = hashlib.sha256(data).digest()
        self.length = len(data)
        self.state = "pending"  # pending, accepted, failed
        self.arrivals = []  # (printer address, bytes as expected)
        self.failure = None


class JobBook:
    """What was sent and what arrived. Used from the asyncio thread only."""

    def __init__(self):
        self.jobs = {}
        self.unknown = []  # (printer, length, first bytes) of jobs that carry no known id
        self.bytes_received = 0
        self.bytes_verified = 0
        self.open_connections = 0

    def add(self, job):
        self.jobs[job.id] = job

    def arrived(self, printer, data):
        self.bytes_received += len(data)
        job = self.jobs.get(job_id_of(data))
        if job is None:
            self.unknown.append((printer, len(data), data[:24].hex()))
            return
        ok = printer == job.printer and len(data) == job.length and hashlib.sha256(data).digest() == job.digest
        job.arrivals.append((printer, ok))
        if ok:
            self.bytes_verified += len(data)

    def outstanding(self):
        return sum(1 for j in self.jobs.values() if j.state == "accepted" and not j.arrivals)

    def verdict(self):
        v = {"accepted": 0, "exact": 0, "missing": [], "duplicated": [], "corrupted": [],
             "failed_but_arrived": [], "pending": []}
        for job in self.jobs.values():
            if job.state == "pending":
                v["pending"].append(job.id)
                continue
            if job.state == "failed":
                if job.arrivals:
                    v["failed_but_arrived"].append(job.id)
                continue
            v["accepted"] += 1
            if not job.arrivals:
                v["missing"].append(job.id)
            elif not all(ok for _, ok in job.arrivals):
                v["corrupted"].append(job.id)
            elif len(job.arrivals) > 1:
                v["duplicated"].append(job.id)
            else:
                v["exact"] += 1
        return v


# ---- fake printers in the loop -------------------------------------------------------


class PrinterProtocol(asyncio.Protocol):
    """One connection is one job; its bytes are judged when the agent closes it."""

    def __init__(self, address, book):
        self.address = address
        self.book = book
        self.chunks = []

    def connection_made(self, transport):
        self.transport = transport
        self.book.open_connections += 1

    def data_received(self, data):
        self.chunks.append(data)

    def eof_received(self):
        return False  # close our side too

    def connection_lost(self, exc):
        self.book.open_connections -= 1
        data = b"".join(self.chunks)
        self.chunks = []
        if data:  # a connection without bytes is no job
            self.book.arrived(self.address, data)


# ---- HTTP client ---------------------------------------------------------------------


class HttpError(Exception):
    pass


class Connection:
    """One kept-alive HTTP/1.1 connection to the agent."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.open = True

    @classmethod
    async def connect(cls):
        reader, writer = await asyncio.open_connection(*AGENT, limit=1 << 20)
        return cls(reader, writer)

    async def request(self, method, path, body=b""):
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:9100\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.writer.write(head + body)
        await self.writer.drain()
        try:
            header = await self.reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as exc:
            raise HttpError(f"connection closed before a reply ({len(exc.partial)} bytes)") from None
        lines = header.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
            raise HttpError(f"bad status line {lines[0]!r}")
        status = int(parts[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        if "content-length" not in headers:
            raise HttpError(f"reply without Content-Length: {headers}")
        try:
            reply = await self.reader.readexactly(int(headers["content-length"]))
        except asyncio.IncompleteReadError:
            raise HttpError("connection closed inside the reply body") from None
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, headers, reply

    def close(self):
        if self.open:
            self.open = False
            self.writer.close()


# ---- statistics ---------------------------------------------------------------------


class RouteStats:
    __slots__ = ("requests", "errors", "latencies", "samples")

    def __init__(self):
        self.requests = 0
        self.errors = 0
        self.latencies = []
        self.samples = []  # first few error descriptions


class Sampler(threading.Thread):
    """VmRSS, open files and threads of the agent, once a second."""

    def __init__(self, pid, interval=1.0):
        super().__init__(name="soak-sampler", daemon=True)
        self.pid = pid
        self.interval = interval
        self.samples = []  # (seconds since start, phase, rss KiB, fds, threads)
        self.phase = "idle-before"
        self.t0 = time.monotonic()
        self.stop_event = threading.Event()
        self.lost = None

    def read(self):
        rss = threads = None
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        return rss, fds, threads

    def run(self):
        while not self.stop_event.is_set():
            try:
                rss, fds, threads = self.read()
            except OSError as exc:
                self.lost = f"agent process unreadable: {exc}"
                return
            self.samples.append((time.monotonic() - self.t0, self.phase, rss, fds, threads))
            self.stop_event.wait(self.interval)

    def stop(self):
        self.stop_event.set()
        self.join(5)


# ---- the soak -----------------------------------------------------------------------


class Soak:
    def __init__(self, args, printers, pinned, sampler):
        self.args = args
        self.printers = printers  # [(address, listening socket)]
        self.pinned = pinned  # name -> address
        self.by_address = {a: n for n, a in pinned.items()}
        self.sampler = sampler
        self.book = JobBook()
        self.stats = {r: RouteStats() for r in ROUTES}
        self.next_id = 1
        self.invariant_failures = []
        self.configured_widths = set()

    def new_id(self):
        job_id = self.next_id
        self.next_id += 1
        return job_id

    def printer_text(self, rnd, address):
        """How a request names the printer: by its pinned name, or by address
        (sometimes with blanks around it)."""
        name = self.by_address.get(address)
        if name is not None:
            return name
        return f" {address} " if rnd.random() < 0.1 else address

    def error(self, route, text):
        st = self.stats[route]
        st.errors += 1
        if len(st.samples) < 5:
            st.samples.append(text)

    # -- request builders: (method, path, body, job or None, check or None)

    def build(self, route, rnd):
        if route == "POST /":
            address = rnd.choice(self.printers)[0]
            job_id = self.new_id()
            data = raw_job(rnd, job_id)
            text = data.hex().upper() if rnd.random() < 0.3 else data.hex()
            if rnd.random() < 0.1:
                text = f"  {text}\n"
            body = {"printer": self.printer_text(rnd, address), "data": text}
            return "POST", "/", body, Job(job_id, route, address, data), None
        if route in ("POST /print-image", "POST /print-images-batch"):
            address = rnd.choice(self.printers)[0]
            job_id = self.new_id()
            count = 1 if route == "POST /print-image" else rnd.randint(2, 4)
            pngs, expected = image_job(rnd, job_id, count)
            body = {"printer": self.printer_text(rnd, address)}
            if rnd.random() < 0.5:
                body["width_mm"] = rnd.choice((0, 40, 58, 80))
                body["height_mm"] = rnd.choice((0, 25, 30))
            if count == 1:
                body["data"] = b64_text(rnd, pngs[0])
                path = "/print-image"
            else:
                body["images"] = [b64_text(rnd, p) for p in pngs]
                path = "/print-images-batch"
            return "POST", path, body, Job(job_id, route, address, expected), None
        if route == "GET /config":
            return "GET", "/config", None, None, self.check_config
        if route == "POST /config":
            width = rnd.choice(RECEIPT_WIDTHS)
            names = list(self.pinned)
            body = {
                "default_printer": rnd.choice(names + [""]),
                # The same pinned printers at the same addresses (blanks are trimmed).
                "network_printers": {n: (f" {a}" if rnd.random() < 0.2 else a) for n, a in self.pinned.items()},
                "enable_discovery": False,
                "receipt_width_dots": width,
                "auto_update": False,
            }
            return "POST", "/config", body, None, self.check_config
        if route == "GET /status":
            return "GET", "/status", None, None, self.check_status
        raise ValueError(route)

    def check_config(self, reply):
        c = json.loads(reply)
        if c.get("enable_discovery") is not False or c.get("auto_update") is not False:
            return f"discovery/updates not off: {c}"
        pinned = {n: e.get("address") for n, e in (c.get("network_printers") or {}).items()}
        if pinned != self.pinned:
            return f"pinned printers changed: {pinned}"
        if c.get("receipt_width_dots") not in RECEIPT_WIDTHS:
            return f"receipt width {c.get('receipt_width_dots')}"
        return None

    def check_status(self, reply):
        s = json.loads(reply)
        if s.get("discovery") is not False or "version" not in s:
            return f"unexpected status {s}"
        return None

    async def exchange(self, conn_box, method, path, body):
        if conn_box[0] is None or not conn_box[0].open:
            conn_box[0] = await Connection.connect()
        return await asyncio.wait_for(conn_box[0].request(method, path, body), self.args.request_timeout)

    async def client(self, cid, deadline):
        rnd = random.Random(self.args.seed * 1000 + cid)
        routes, weights = list(ROUTES), list(ROUTES.values())
        conn_box = [None]
        while time.monotonic() < deadline:
            route = rnd.choices(routes, weights)[0]
            method, path, body, job, check = self.build(route, rnd)
            payload = json.dumps(body).encode() if body is not None else b""
            if job is not None:
                self.book.add(job)
            st = self.stats[route]
            st.requests += 1
            t = time.perf_counter()
            try:
                status, _, reply = await self.exchange(conn_box, method, path, payload)
            except (OSError, HttpError, asyncio.TimeoutError, ValueError) as exc:
                if conn_box[0] is not None:
                    conn_box[0].close()
                    conn_box[0] = None
                self.error(route, f"{type(exc).__name__}: {exc}")
                if job is not None:
                    job.state, job.failure = "failed", repr(exc)
                continue
            st.latencies.append(time.perf_counter() - t)
            if not 200 <= status < 300:
                self.error(route, f"HTTP {status}: {reply[:200]!r}")
                if job is not None:
                    job.state, job.failure = "failed", f"HTTP {status}"
                continue
            if job is not None:
                job.state = "accepted"
                if reply != b"OK":
                    self.invariant_failures.append(f"{route}: reply {reply[:100]!r}")
            if check is not None:
                try:
                    problem = check(reply)
                except ValueError as exc:
                    problem = f"reply is not JSON: {exc}: {reply[:200]!r}"
                if problem:
                    self.invariant_failures.append(f"{route}: {problem}")
        if conn_box[0] is not None:
            conn_box[0].close()

    async def reference_checks(self):
        """One request per PNG kind, a batch and a raw job, each compared with its
        expected bytes before the load starts: if the model of the agent's output is
        wrong, say so now and plainly."""
        rnd = random.Random(self.args.seed)
        conn_box = [None]
        address = self.printers[0][0]
        for mode in PNG_MODES:
            job_id = self.new_id()
            pngs, expected = image_job(rnd, job_id, 1, mode)
            job = Job(job_id, "reference", address, expected)
            self.book.add(job)
            body = json.dumps({"printer": address, "data": base64.b64encode(pngs[0]).decode()}).encode()
            status, _, reply = await self.exchange(conn_box, "POST", "/print-image", body)
            if status != 200:
                raise SystemExit(f"reference /print-image ({mode} PNG) failed: {status} {reply!r}")
            job.state = "accepted"
        job_id = self.new_id()
        data = raw_job(rnd, job_id)
        job = Job(job_id, "reference", address, data)
        self.book.add(job)
        status, _, reply = await self.exchange(conn_box, "POST", "/", json.dumps(
            {"printer": address, "data": data.hex()}).encode())
        if status != 200:
            raise SystemExit(f"reference raw job failed: {status} {reply!r}")
        job.state = "accepted"
        for path in ("/status", "/config"):
            status, _, reply = await self.exchange(conn_box, "GET", path, b"")
            if status != 200:
                raise SystemExit(f"GET {path} failed: {status} {reply!r}")
        conn_box[0].close()
        await self.settle(10)
        bad = [j for j in self.book.jobs.values() if len(j.arrivals) != 1 or not j.arrivals[0][1]]
        if bad:
            raise SystemExit(f"reference jobs did not arrive as expected: "
                             f"{[(j.id, j.arrivals) for j in bad]}, unknown {self.book.unknown}")
        self.reference_jobs = len(self.book.jobs)

    async def settle(self, timeout):
        """Wait until every accepted job has arrived and no printer connection is open."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.book.outstanding() == 0 and self.book.open_connections == 0:
                return True
            await asyncio.sleep(0.1)
        return False

    async def run(self):
        loop = asyncio.get_running_loop()
        servers = []
        for address, sock in self.printers:
            servers.append(await loop.create_server(
                lambda a=address: PrinterProtocol(a, self.book), sock=sock))
        self.sampler.phase = "reference"
        await self.reference_checks()
        # The baseline of open files: every route has been served once, and nothing
        # is in flight.
        self.sampler.phase = "idle-warm"
        await asyncio.sleep(3)

        self.sampler.phase = "load"
        self.started = time.monotonic()
        deadline = self.started + self.args.seconds
        await asyncio.gather(*(self.client(i, deadline) for i in range(self.args.clients)))
        self.finished = time.monotonic()
        self.sampler.phase = "drain"
        self.settled = await self.settle(30)
        self.sampler.phase = "idle-after"
        await asyncio.sleep(3)
        for s in servers:
            s.close()


# ---- report -------------------------------------------------------------------------


def window_median(samples, lo, hi, index):
    values = [s[index] for s in samples if lo <= s[0] < hi]
    return statistics.median(values) if values else None


def flatness(samples, warmup_end, load_end, index):
    """start: median over a window right after warm-up; end: median over the last
    window of the load; peak: the highest load sample."""
    load = [s for s in samples if s[1] == "load"]
    if not load:
        return None
    span = load_end - warmup_end
    window = max(min(30.0, span / 4), 2.0)
    start = window_median(load, warmup_end, warmup_end + window, index)
    end = window_median(load, load_end - window, load_end + 1, index)
    if start is None:
        start = load[0][index]
    if end is None:
        end = load[-1][index]
    peak = max(s[index] for s in load)
    # Least-squares slope over the samples after warm-up, per minute.
    pts = [(s[0], s[index]) for s in load if s[0] >= warmup_end]
    slope = 0.0
    if len(pts) > 2:
        mx = sum(p[0] for p in pts) / len(pts)
        my = sum(p[1] for p in pts) / len(pts)
        den = sum((p[0] - mx) ** 2 for p in pts)
        slope = sum((p[0] - mx) * (p[1] - my) for p in pts) / den * 60 if den else 0.0
    return start, peak, end, slope


def percentile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def report(soak, sampler, agent_alive, agent_log):
    args = soak.args
    elapsed = soak.finished - soak.started
    lines = []
    out = lines.append
    out(f"soak: {elapsed:.0f} s, {args.clients} clients, {len(soak.printers)} fake printers "
        f"({len(soak.pinned)} pinned), agent {args.agent_label}")
    out(f"{'route':<26}{'requests':>10}{'req/s':>9}{'errors':>8}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}")
    total = errors = 0
    for route, st in soak.stats.items():
        total += st.requests
        errors += st.errors
        out(f"{route:<26}{st.requests:>10}{st.requests / elapsed:>9.1f}{st.errors:>8}"
            f"{percentile(st.latencies, 0.5) * 1000:>9.1f}{percentile(st.latencies, 0.99) * 1000:>9.1f}"
            f"{(max(st.latencies) if st.latencies else 0) * 1000:>9.1f}")
    out(f"{'total':<26}{total:>10}{total / elapsed:>9.1f}{errors:>8}")
    for route, st in soak.stats.items():
        for sample in st.samples:
            out(f"  error {route}: {sample}")

    v = soak.book.verdict()
    out(f"jobs: {v['accepted']} accepted ({soak.reference_jobs} of them reference jobs before the load), "
        f"{v['exact']} arrived exactly once and intact; "
        f"missing {len(v['missing'])}, duplicated {len(v['duplicated'])}, corrupted {len(v['corrupted'])}, "
        f"unknown arrivals {len(soak.book.unknown)}, failed requests that still printed {len(v['failed_but_arrived'])}")
    out(f"bytes: {soak.book.bytes_verified} verified of {soak.book.bytes_received} received "
        f"({soak.book.bytes_verified / 2**20:.1f} MiB)")
    for kind in ("missing", "duplicated", "corrupted"):
        for job_id in v[kind][:5]:
            job = soak.book.jobs[job_id]
            out(f"  {kind} job {job_id} {job.route} -> {job.printer} ({job.length} bytes): arrivals {job.arrivals}")
    for printer, length, head in soak.book.unknown[:5]:
        out(f"  unknown arrival at {printer}: {length} bytes, starts {head}")
    for problem in soak.invariant_failures[:5]:
        out(f"  check failed: {problem}")
    if len(soak.invariant_failures) > 5:
        out(f"  ... {len(soak.invariant_failures)} failed checks in all")

    samples = sampler.samples
    warmup_end = (soak.started - sampler.t0) + args.warmup
    load_end = soak.finished - sampler.t0
    rss = flatness(samples, warmup_end, load_end, 2)
    fds = flatness(samples, warmup_end, load_end, 3)
    thr = flatness(samples, warmup_end, load_end, 4)
    idle_before = [s[3] for s in samples if s[1] == "idle-warm"]
    idle_after = [s[3] for s in samples if s[1] == "idle-after"]
    flat_ok = True
    if rss is None:
        out("resources: no samples during the load")
        flat_ok = False
    else:
        start, peak, end, slope = rss
        rss_flat = end - start <= max(0.05 * start, 4096)
        flat_ok &= rss_flat
        out(f"RSS MiB: start {start / 1024:.1f} (after {args.warmup:.0f} s warm-up), peak {peak / 1024:.1f}, "
            f"end {end / 1024:.1f}, slope {slope / 1024:+.2f} MiB/min -> {'flat' if rss_flat else 'GROWING'}")
        start, peak, end, slope = fds
        fd_idle_flat = bool(idle_before) and bool(idle_after) and idle_after[-1] <= idle_before[-1]
        fd_flat = end - start <= max(0.1 * start, 8) and fd_idle_flat
        flat_ok &= fd_flat
        out(f"open fds: start {start:.0f}, peak {peak:.0f}, end {end:.0f}, slope {slope:+.2f}/min; "
            f"idle before load {idle_before[-1] if idle_before else '?'}, after {idle_after[-1] if idle_after else '?'}"
            f" -> {'flat' if fd_flat else 'GROWING'}")
        start, peak, end, slope = thr
        out(f"threads: start {start:.0f}, peak {peak:.0f}, end {end:.0f}")
    if sampler.lost:
        out(f"sampler: {sampler.lost}")
    if not agent_alive:
        out("agent: NOT RUNNING at the end")
    log_errors = agent_log.count(b"] HTTP 4") + agent_log.count(b"] HTTP 5")
    out(f"agent log: {len(agent_log) / 2**20:.1f} MiB, {log_errors} 'HTTP 4xx/5xx' lines")

    failed = (errors or v["missing"] or v["duplicated"] or v["corrupted"] or v["pending"] or soak.book.unknown
              or v["failed_but_arrived"] or soak.invariant_failures or not soak.settled or not flat_ok
              or not agent_alive or sampler.lost)
    out(f"result: {'FAIL' if failed else 'PASS'}")
    return "\n".join(lines), not failed


# ---- setup --------------------------------------------------------------------------


def agent_pid(proc, binary, timeout=10.0):
    """The agent's own pid: the start command execs its way down to the binary."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if Path(os.readlink(f"/proc/{proc.pid}/exe")) == binary:
                return proc.pid
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"cannot find the agent process below pid {proc.pid}")


def listen_printers(home, count):
    """count listening sockets inside the agent's namespace: most on 127.0.0.1, one
    on another loopback address, and one on ::1 when the namespace has IPv6."""
    hosts = ["127.0.0.1"] * (count - 2) + ["127.0.0.2"]
    try:
        run_in_netns(home.netns.path, lambda: make_listener6("::1").close())
        hosts.append("::1")
    except OSError:
        hosts.append("127.0.0.1")
    out = []
    for host in hosts:
        if ":" in host:
            sock = run_in_netns(home.netns.path, lambda h=host: make_listener6(h, 512))
            address = f"[{host}]:{sock.getsockname()[1]}"
        else:
            sock = run_in_netns(home.netns.path, lambda h=host: make_listener(h, 0, 512))
            address = f"{host}:{sock.getsockname()[1]}"
        sock.setblocking(False)
        out.append((address, sock))
    return out


def make_listener6(host, backlog=16):
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        sock.bind((host, 0))
        sock.listen(backlog)
    except BaseException:
        sock.close()
        raise
    return sock


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=600.0, help="length of the load (default 600)")
    ap.add_argument("--clients", type=int, default=64, help="concurrent clients (default 64)")
    ap.add_argument("--printers", type=int, default=6, help="fake raw printers (default 6, 3 of them pinned)")
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds of load before the resource baseline (default: 60, at most a fifth of the run)")
    ap.add_argument("--request-timeout", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--agent", default=os.environ.get("TOVRIN_SOAK_AGENT", str(ROOT / "build/linux/tovrin-print-agent")))
    ap.add_argument("--keep", action="store_true", help="keep the work folder (agent log, settings)")
    args = ap.parse_args()
    if args.warmup is None:
        args.warmup = min(60.0, args.seconds / 5)
    if os.geteuid() != 0:
        raise SystemExit("soak: needs root (network and mount namespaces)")
    source = Path(args.agent).resolve()
    if not source.is_file():
        raise SystemExit(f"soak: agent binary missing: {source}")
    args.agent_label = os.path.relpath(source, ROOT) if source.is_relative_to(ROOT) else str(source)

    Path(LINUX_DATA_PARENT).mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="tvr-soak-"))
    # Run a copy, so a rebuild of the tree during the run changes nothing here.
    binary = work / "tovrin-print-agent"
    shutil.copy2(source, binary)
    home = AgentHome("linux", binary, work / "home")
    sampler = None
    ok = False
    try:
        printers = listen_printers(home, args.printers)
        pinned = {PINNED_NAMES[i] if i < len(PINNED_NAMES) else f"Pinned {i}": printers[i][0]
                  for i in range(min(len(PINNED_NAMES), len(printers) // 2))}
        config = dict(DEFAULT_CONFIG)
        config.update(enable_discovery=False, auto_update=False, receipt_width_dots=RECEIPT_WIDTHS[0],
                      network_printers={n: {"address": a} for n, a in pinned.items()})
        home.write_config(config)
        proc = home.start()
        pid = agent_pid(proc, binary)
        sampler = Sampler(pid)
        sampler.start()
        time.sleep(3)  # a few idle samples before the load

        soak = Soak(args, printers, pinned, sampler)
        run_in_netns(home.netns.path, lambda: asyncio.run(soak.run()))
        sampler.stop()
        alive = proc.returncode is None
        text, ok = report(soak, sampler, alive, home.log_bytes())
        print(text, flush=True)
        if not alive:
            print(proc.describe(), file=sys.stderr)
        if args.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
    finally:
        if sampler is not None:
            sampler.stop()
        if args.keep:
            for p in home.processes:
                p.kill()
            home.netns.delete()
        else:
            home.close()
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
