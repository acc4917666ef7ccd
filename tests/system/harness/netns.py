"""Network namespaces made by the tests, and sockets opened inside them.

setns(2) with CLONE_NEWNET switches only the calling thread, so a socket that must live
in a namespace is created by a short-lived thread that enters the namespace first. The
socket stays in that namespace for its whole life and can be used from any thread.
"""

import ctypes
import os
import secrets
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def run_in_netns(ns_path, fn):
    """Call fn() on a fresh thread that has joined the network namespace at ns_path
    (None: the namespace of this process) and return its result or raise its error."""
    if ns_path is None:
        return fn()
    outcome = {}

    def body():
        try:
            fd = os.open(ns_path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns({ns_path}): {os.strerror(err)}")
            finally:
                os.close(fd)
            outcome["value"] = fn()
        except BaseException as exc:  # handed back to the caller's thread
            outcome["error"] = exc

    thread = threading.Thread(target=body, name="netns-enter", daemon=True)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, timeout=30)


class NetNs:
    """A network namespace of our own with only its loopback interface up.

    Everything the tests start inside it (agents, fake printers) talks on a private
    127.0.0.1, so tests can run side by side and nothing leaves the sandbox."""

    def __init__(self, prefix="tvr"):
        self.name = f"{prefix}-{secrets.token_hex(4)}"
        _ip("netns", "add", self.name)
        self._deleted = False
        try:
            _ip("-n", self.name, "link", "set", "lo", "up")
        except BaseException:
            self.delete()
            raise

    @property
    def path(self):
        return f"/run/netns/{self.name}"

    def exec_prefix(self):
        """The command prefix that runs a program inside this namespace."""
        return ["ip", "netns", "exec", self.name]

    def connect(self, port, host="127.0.0.1", timeout=10.0):
        """A TCP connection made from inside the namespace."""
        return run_in_netns(self.path, lambda: socket.create_connection((host, port), timeout=timeout))

    def listen(self, port=0, host="127.0.0.1", backlog=16, rcvbuf=None):
        """A listening TCP socket bound inside the namespace."""
        return run_in_netns(self.path, lambda: make_listener(host, port, backlog, rcvbuf))

    def delete(self):
        if not self._deleted:
            self._deleted = True
            _ip("netns", "del", self.name, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.delete()


def make_listener(host, port, backlog=16, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf is not None:
            # Set before listen() so that accepted sockets inherit it.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.bind((host, port))
        sock.listen(backlog)
    except BaseException:
        sock.close()
        raise
    return sock
