"""A fake raw (port 9100 style) printer that records what it is sent."""

import socket
import struct
import threading
import time

from .netns import make_listener, run_in_netns


# The replies to DLE EOT 1 (printer), 2 (offline cause) and 4 (roll paper sensor) for each
# condition: bits 1 and 4 always on; offline is bit 3 of the first, cover open bit 2 and
# paper end bit 5 of the second, near end bits 2-3 and paper out bits 5-6 of the third.
STATUS_REPLIES = {
    "ready": {1: 0x12, 2: 0x12, 4: 0x12},
    "paper near end": {1: 0x12, 2: 0x12, 4: 0x1e},
    "paper out": {1: 0x1a, 2: 0x32, 4: 0x72},
    "cover open": {1: 0x1a, 2: 0x16, 4: 0x12},
    "offline": {1: 0x1a, 2: 0x12, 4: 0x12},
}

# How the status queries open: ESC/POS DLE EOT n, then ZPL ~HS, TSPL ESC ! ? and CPCL ESC h.
STATUS_OPENINGS = (b"\x10\x04", b"~HS", b"\x1b!?", b"\x1bh")


class FakePrinter:
    """Listens on host:port, in this process's network namespace or inside netns.

    Every connection is one job: its bytes are recorded when the peer closes. Connections
    that carry no bytes (probes, a sweep's connects) are not jobs. With read=False the
    printer accepts and then never reads, so a sender's writes stall once the (small)
    receive buffer is full.

    A failing printer ends every connection after a number of bytes: hang_up_after=n
    reads n bytes and closes (a FIN, or an RST when more data is already waiting),
    reset_after=n reads n bytes and aborts the connection with an RST (SO_LINGER 0).
    The n bytes it did read are recorded as the connection's job.

    A connection that opens with an ESC/POS status query (DLE EOT n) is a status query, not
    a job: it is neither in jobs nor in connections, but in status_queries, and log lists
    every connection in order as "status" or "job". So are the status queries of the label
    languages (ZPL ~HS, TSPL ESC ! ?, CPCL ESC h), which are never answered: the agent
    asks a label printer in its own language. By default the printer reads the query
    and never answers (like a printer without status support); status= says otherwise:
    a condition of STATUS_REPLIES ("ready", "paper near end", "paper out", "cover open",
    "offline"), "silent", "close" (hang up at once) or "garbage"; or a list of those,
    answered in turn, the last one again once they run out."""

    def __init__(self, netns=None, host="127.0.0.1", port=0, read=True, rcvbuf=None, hang_up_after=None,
                 reset_after=None, status="silent"):
        if hang_up_after is not None and reset_after is not None:
            raise ValueError("hang_up_after and reset_after exclude each other")
        self.host = host
        self.read = read
        self._cut_after = hang_up_after if reset_after is None else reset_after
        self._reset = reset_after is not None
        if rcvbuf is None and not read:
            rcvbuf = 4096
        ns_path = netns.path if netns is not None else None
        self._sock = run_in_netns(ns_path, lambda: make_listener(host, port, 64, rcvbuf))
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._jobs = []
        self._held = []
        self.connections = 0
        self.status_queries = 0
        # One slot a connection, in the order they were accepted, filled in once its
        # first bytes tell what it is (a connection that sends nothing stays None).
        self._log = []
        self._status = list(status) if isinstance(status, (list, tuple)) else [status]
        for mode in self._status:
            if mode not in STATUS_REPLIES and mode not in ("silent", "close", "garbage"):
                raise ValueError(f"unknown status mode {mode!r}")
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept_loop, name=f"fake-printer-{self.port}", daemon=True)
        self._acceptor.start()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    @property
    def log(self):
        with self._cond:
            return [kind for kind in self._log if kind]

    @property
    def jobs(self):
        with self._cond:
            return list(self._jobs)

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.connections += 1
                slot = len(self._log)
                self._log.append(None)
                self._cond.notify_all()
            if not self.read:
                self._held.append(conn)
                continue
            worker = threading.Thread(target=self._receive, args=(conn, slot), daemon=True)
            self._threads.append(worker)
            worker.start()

    def _peek(self, conn):
        """The first bytes without taking them: as many as tell whether the connection
        opens with a status query (fewer when the stream ends sooner)."""
        deadline = time.monotonic() + 2
        while not self._stop.is_set():
            try:
                head = conn.recv(3, socket.MSG_PEEK)
            except socket.timeout:
                continue
            except OSError:
                return b""
            undecided = any(q.startswith(head) and len(head) < len(q) for q in STATUS_OPENINGS)
            if not head or not undecided or time.monotonic() > deadline:
                return head
            time.sleep(0.005)
        return b""

    def _count_status(self, slot):
        with self._cond:
            self.connections -= 1
            self.status_queries += 1
            self._log[slot] = "status"
            self._cond.notify_all()

    def _ignore_status(self, conn, slot):
        """A label language's status query: counted, read to its end, never answered."""
        self._count_status(slot)
        while not self._stop.is_set():
            try:
                if not conn.recv(64):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def _next_status(self):
        with self._cond:
            mode = self._status[0]
            if len(self._status) > 1:
                self._status.pop(0)
            return mode

    def _answer_status(self, conn, slot):
        mode = self._next_status()
        self._count_status(slot)
        if mode == "close":
            return
        pending = b""
        while not self._stop.is_set():
            try:
                chunk = conn.recv(64)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while len(pending) >= 3 and pending[:2] == b"\x10\x04":
                n, pending = pending[2], pending[3:]
                reply = b"?\r\n" if mode == "garbage" else bytes([STATUS_REPLIES[mode].get(n, 0x12)]) \
                    if mode in STATUS_REPLIES else b""
                try:
                    conn.sendall(reply)
                except OSError:
                    return  # the asker has read enough and gone

    def _receive(self, conn, slot):
        chunks = []
        received = 0
        conn.settimeout(0.2)
        head = self._peek(conn)
        if head.startswith(STATUS_OPENINGS):
            try:
                if head.startswith(b"\x10\x04"):
                    self._answer_status(conn, slot)
                else:
                    self._ignore_status(conn, slot)
            finally:
                conn.close()
            return
        if head:
            with self._cond:
                self._log[slot] = "job"
        try:
            while not self._stop.is_set():
                want = 65536
                if self._cut_after is not None:
                    want = min(want, self._cut_after - received)
                    if want <= 0:
                        if self._reset:
                            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        break
                try:
                    chunk = conn.recv(want)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
                received += len(chunk)
        finally:
            conn.close()
        data = b"".join(chunks)
        if data:
            with self._cond:
                self._jobs.append(data)
                self._cond.notify_all()

    def wait_for_jobs(self, count=1, timeout=10.0):
        """Wait until at least count jobs are complete; return all jobs so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._jobs) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake printer {self.address}: {len(self._jobs)} job(s) "
                                         f"after {timeout} s, wanted {count}")
                self._cond.wait(left)
            return list(self._jobs)

    def wait_for_connections(self, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.connections < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake printer {self.address}: {self.connections} "
                                         f"connection(s) after {timeout} s, wanted {count}")
                self._cond.wait(left)
            return self.connections

    def close(self):
        self._stop.set()
        self._acceptor.join(5)
        self._sock.close()
        for worker in self._threads:
            worker.join(5)
        for conn in self._held:
            conn.close()
        self._held.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
