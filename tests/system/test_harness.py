"""Checks of the test harness itself: isolation of namespaces, the fake printer, and
the private CUPS server delivering a raw job to a fake printer."""

import socket

import pytest

from harness.netns import NetNs


def test_namespaces_are_private(fake_printer):
    """Two namespaces each have their own 127.0.0.1:9100."""
    with NetNs() as ns_a, NetNs() as ns_b:
        printer_a = fake_printer(netns=ns_a, port=9100)
        printer_b = fake_printer(netns=ns_b, port=9100)
        for ns, payload in ((ns_a, b"to a"), (ns_b, b"to b")):
            with ns.connect(9100) as sock:
                sock.sendall(payload)
        assert printer_a.wait_for_jobs(1) == [b"to a"]
        assert printer_b.wait_for_jobs(1) == [b"to b"]
        assert printer_a.connections == 1 and printer_b.connections == 1


def test_fake_printer_records_each_connection(fake_printer):
    """Each connection is one job, byte-exact; connections that send nothing are no job."""
    printer = fake_printer()
    payloads = [bytes(range(256)) * 300, b"\x1b@hello\n"]
    socket.create_connection(("127.0.0.1", printer.port)).close()  # a probe
    for data in payloads:
        with socket.create_connection(("127.0.0.1", printer.port)) as sock:
            sock.sendall(data)
    printer.wait_for_connections(3)
    jobs = printer.wait_for_jobs(2)
    assert sorted(jobs) == sorted(payloads)


def test_stalling_printer_blocks_the_sender(fake_printer):
    """A printer that never reads makes a sender's writes stop once the buffers fill."""
    printer = fake_printer(read=False)
    with socket.create_connection(("127.0.0.1", printer.port)) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        sock.settimeout(1.0)
        sent = 0
        with pytest.raises(socket.timeout):
            while sent < 64 * 1024 * 1024:
                sent += sock.send(b"x" * 65536)
    assert printer.jobs == []


def test_cups_raw_queue_delivers_bytes(cups_server, raw_queue, fake_printer):
    """A job sent to a raw queue of the private cupsd reaches the fake printer unchanged."""
    printer = fake_printer()
    name = raw_queue(printer, default=True)
    lpstat = cups_server.run("lpstat", "-d").stdout.decode()
    assert name in lpstat
    data = b"\x1b@raw job \x00\xff\r\n" * 100
    cups_server.run("lp", "-d", name, "-o", "raw", input=data)
    assert printer.wait_for_jobs(1, timeout=30) == [data]
