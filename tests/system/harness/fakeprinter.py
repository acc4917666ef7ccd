"""A fake raw (port 9100 style) printer that records what it is sent."""

import socket
import struct
import threading
import time

from .netns import make_listener, run_in_netns


class FakePrinter:
    """Listens on host:port, in this process's network namespace or inside netns.

    Every connection is one job: its bytes are recorded when the peer closes. Connections
    that carry no bytes (probes, a sweep's connects) are not jobs. With read=False the
    printer accepts and then never reads, so a sender's writes stall once the (small)
    receive buffer is full.

    A failing printer ends every connection after a number of bytes: hang_up_after=n
    reads n bytes and closes (a FIN, or an RST when more data is already waiting),
    reset_after=n reads n bytes and aborts the connection with an RST (SO_LINGER 0).
    The n bytes it did read are recorded as the connection's job."""

    def __init__(self, netns=None, host="127.0.0.1", port=0, read=True, rcvbuf=None, hang_up_after=None,
                 reset_after=None):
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
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept_loop, name=f"fake-printer-{self.port}", daemon=True)
        self._acceptor.start()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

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
                self._cond.notify_all()
            if not self.read:
                self._held.append(conn)
                continue
            worker = threading.Thread(target=self._receive, args=(conn,), daemon=True)
            self._threads.append(worker)
            worker.start()

    def _receive(self, conn):
        chunks = []
        received = 0
        conn.settimeout(0.2)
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
