"""A small private LAN for discovery tests: a bridge in a namespace of its own and hosts
(namespaces with one veth each) on one /24 of 10.231.0.0/16.

Nothing here has a default route; the only extra route is 224.0.0.0/4 on eth0 so that
mDNS multicast has a way out of each host. The bridge's ports do not learn addresses, so
every unicast frame reaches every host: two hosts that share a MAC address both get the
frames for it and each keeps only what is sent to its own IP address.

MdnsResponder runs python3-zeroconf inside a host; ProbeWatch tells which hosts a
namespace tried to reach, and when.
"""

import json
import os
import random
import selectors
import signal
import socket
import struct
import subprocess
import textwrap
import threading
import time

from .netns import NetNs, run_in_netns


def ip(*args):
    result = subprocess.run(["ip", *args], capture_output=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)} failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode()


class TestNet:
    """The bridge and its hosts. prefix is "10.231.N" with N picked at random."""

    __test__ = False  # not a pytest class

    def __init__(self, third=None):
        self.third = third if third is not None else random.randrange(100, 250)
        self.prefix = f"10.231.{self.third}"
        self._ports = 0
        self.hosts = []
        self.responders = []
        self.bridge = NetNs(prefix="tvr-br")
        try:
            ip("-n", self.bridge.name, "link", "add", "br0", "type", "bridge")
            ip("-n", self.bridge.name, "link", "set", "br0", "up")
        except BaseException:
            self.close()
            raise

    def address(self, number):
        return f"{self.prefix}.{number}"

    def mac(self, number):
        """A locally administered MAC address made from the host number."""
        return f"02:00:0a:e7:{self.third:02x}:{number:02x}"

    def attach(self, netns, number, mac=None):
        """Connect an existing namespace to the bridge as eth0 with .number/24."""
        self._ports += 1
        port = f"p{self._ports}"
        ip("link", "add", "eth0", "netns", netns.name, "type", "veth", "peer", "name", port,
           "netns", self.bridge.name)
        ip("-n", self.bridge.name, "link", "set", port, "master", "br0")
        ip("-n", self.bridge.name, "link", "set", port, "type", "bridge_slave", "learning", "off")
        ip("-n", self.bridge.name, "link", "set", port, "up")
        ip("-n", netns.name, "link", "set", "eth0", "address", mac or self.mac(number))
        ip("-n", netns.name, "addr", "add", f"{self.address(number)}/24", "dev", "eth0")
        ip("-n", netns.name, "link", "set", "eth0", "up")
        ip("-n", netns.name, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def add_host(self, number, mac=None):
        """A new host namespace on the bridge; removed by close() or remove_host()."""
        host = NetNs(prefix="tvr-h")
        self.hosts.append(host)
        try:
            self.attach(host, number, mac)
        except BaseException:
            self.remove_host(host)
            raise
        return host

    def remove_host(self, host):
        host.delete()
        if host in self.hosts:
            self.hosts.remove(host)

    def renumber(self, netns, old, new):
        """Move a host from .old to .new; its MAC address stays."""
        ip("-n", netns.name, "addr", "del", f"{self.address(old)}/24", "dev", "eth0")
        ip("-n", netns.name, "addr", "add", f"{self.address(new)}/24", "dev", "eth0")

    def announce(self, netns, number, services):
        """Start python3-zeroconf inside netns announcing services, a list of
        (instance name, service type, port[, TXT properties]), for the host's address. Returns once the
        announcements are out."""
        responder = MdnsResponder(netns, self.address(number), services)
        self.responders.append(responder)
        return responder

    def close(self):
        for responder in self.responders:
            responder.stop()
        self.responders.clear()
        for host in list(self.hosts):
            self.remove_host(host)
        self.bridge.delete()


_RESPONDER = textwrap.dedent(r'''
    import asyncio, json, signal, socket, sys
    from zeroconf import ServiceInfo
    from zeroconf.asyncio import AsyncZeroconf

    address, host, services = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

    async def main():
        zc = AsyncZeroconf(interfaces=[address])
        infos = [ServiceInfo(kind + ".local.", name + "." + kind + ".local.",
                             addresses=[socket.inet_aton(address)], port=port,
                             properties=props[0] if props else {"note": "test"}, server=host + ".local.")
                 for name, kind, port, *props in services]
        tasks = [await zc.async_register_service(info) for info in infos]
        await asyncio.gather(*tasks)
        print("ready", flush=True)
        stop = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
        await stop.wait()
        await zc.async_unregister_all_services()
        await zc.async_close()

    asyncio.run(main())
''')


class MdnsResponder:
    """python3-zeroconf running inside a host namespace."""

    def __init__(self, netns, address, services, timeout=20):
        host = "tvr-" + address.replace(".", "-")
        self.proc = subprocess.Popen(
            [*netns.exec_prefix(), "/usr/bin/python3", "-c", _RESPONDER, address, host, json.dumps(services)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            line = _readline(self.proc.stdout, timeout)
            if line.strip() != b"ready":
                raise RuntimeError(f"mDNS responder did not start: {line!r} {self.proc.stderr.read()!r}"
                                   if self.proc.poll() is not None else f"mDNS responder not ready: {line!r}")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def _readline(stream, timeout):
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        if not sel.select(timeout):
            raise RuntimeError(f"no answer within {timeout} s")
    return stream.readline()


_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # also its SCM_ type


class ProbeWatch:
    """Notes when the namespace's eth0 first sends something to each IPv4 host: an ARP
    request for it or a TCP SYN to it. A connection attempt to a host on the link starts
    with one of the two, so this tells from the outside which hosts were tried and when."""

    _ETH_P_ALL = 0x0003

    def __init__(self, netns, dev="eth0"):
        def open_socket():
            sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self._ETH_P_ALL))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            # The kernel stamps each frame when it passes, so a late read of ours
            # doesn't shift the times.
            sock.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
            sock.bind((dev, 0))
            return sock

        self._sock = run_in_netns(netns.path, open_socket)
        self._sock.settimeout(0.1)
        self._first = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="probe-watch", daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            try:
                frame, ancillary, _flags, where = self._sock.recvmsg(2048, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            except OSError:
                return
            if where[2] != socket.PACKET_OUTGOING or len(frame) < 42:
                continue
            kind = struct.unpack("!H", frame[12:14])[0]
            target = None
            if kind == 0x0806 and frame[20:22] == b"\x00\x01":  # ARP request
                target = socket.inet_ntoa(frame[38:42])
            elif kind == 0x0800 and frame[23] == 6:  # IPv4 TCP
                tcp = 14 + (frame[14] & 0x0F) * 4
                if len(frame) > tcp + 13 and frame[tcp + 13] & 0x12 == 0x02:  # SYN without ACK
                    target = socket.inet_ntoa(frame[30:34])
            if target is not None:
                with self._lock:
                    self._first.setdefault(target, self._stamp(ancillary))

    @staticmethod
    def _stamp(ancillary):
        """The frame's kernel time on the time.monotonic() scale."""
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS and len(data) >= 16:
                sec, nsec = struct.unpack("qq", data[:16])
                return sec + nsec / 1e9 - (time.time() - time.monotonic())
        return time.monotonic()

    def first_seen(self):
        """{address: time.monotonic() of the first packet for it}"""
        with self._lock:
            return dict(self._first)

    def wait_settled(self, at_least, quiet=0.15, timeout=10.0):
        """Wait until at least at_least hosts were tried and no new one for quiet
        seconds; return the count."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                count = len(self._first)
                last = max(self._first.values(), default=0.0)
            now = time.monotonic()
            if count >= at_least and now - last >= quiet:
                return count
            if now > deadline:
                raise AssertionError(f"{count} host(s) tried after {timeout} s, wanted {at_least} and a pause")
            time.sleep(0.02)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()
