"""Faults around the agent: network printers that drop the connection in the middle of a
job, the print server going away in the middle of a job, a data folder that is read-only
or full, a settings file turned to garbage and a log that can't be written. The agent
answers each with a clear error or carries on where it can, never reports a lost job as
printed, stays up, and prints the next job byte for byte."""

import base64
import errno
import json
import os
import re
import secrets
import signal
import subprocess
import threading
import time

import pytest

from escpos_check import solid_png, split_streams
from harness.agent import DEFAULT_CONFIG
from harness.cups import CupsServer

WINDOWS_DATA_DIR = "C:\\ProgramData\\Tovrin\\PrintAgent"

# What the settings read as when config.json can't be used.
DEFAULTS = {**DEFAULT_CONFIG, "enable_discovery": True, "auto_update": True}


def post_json(client, path, body):
    return client.post(path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})


def assert_ok(resp):
    assert (resp.status, resp.body) == (200, b"OK"), resp


def data_file(home, name):
    """name in the data folder as the agent spells it in its messages."""
    if home.platform == "linux":
        return f"{home.agent_data_dir}/{name}"
    return f"{WINDOWS_DATA_DIR}\\{name}"


def wait_for_job(device, data, timeout=30.0):
    """Wait until one of the device's jobs is exactly data."""
    deadline = time.monotonic() + timeout
    while data not in device.jobs:
        if time.monotonic() > deadline:
            raise AssertionError(f"no job of {len(data)} bytes at {device.address} after {timeout} s; "
                                 f"jobs: {[j[:40] for j in device.jobs]}")
        time.sleep(0.05)


@pytest.fixture
def served(agent_home):
    agent_home.write_config()
    agent_home.start()
    return agent_home


# ---- network printers that drop the connection ------------------------------------------

# How the write fails once the printer has gone: the peer's RST, or the pipe found broken
# by a later write.
WRITE_CAUSES = {
    "linux": {"write: connection reset by peer", "write: broken pipe"},
    "windows": {"wsasend: An existing connection was forcibly closed by the remote host.",
                "wsasend: Connection reset by peer."},
}

DIAL_CAUSES = {
    "linux": {"connect: connection reset by peer"},
    "windows": {"connectex: An existing connection was forcibly closed by the remote host.",
                "connectex: Connection reset by peer."},
}


def test_printer_dropping_the_connection_fails_the_job(platform, served, fake_printer):
    """Printers that reset the connection or hang up, at once or after 64 KiB: each job
    fails with a 500 naming the address, how far the write got and why; the agent goes
    on serving, and a job to a good printer then arrives whole."""
    # Small send buffers in the agent's namespace, and small receive buffers at the
    # printer: the write is still going on when the printer drops it.
    subprocess.run(["ip", "netns", "exec", served.netns.name, "sysctl", "-q", "-w",
                    "net.ipv4.tcp_wmem=4096 16384 65536"], check=True)
    data = bytes(range(256)) * 4096  # 1 MiB
    client = served.client(timeout=60)
    for mode, after in (("reset_after", 0), ("reset_after", 64 << 10), ("hang_up_after", 0),
                        ("hang_up_after", 64 << 10)):
        case = f"{mode}={after}"
        printer = fake_printer(netns=served.netns, rcvbuf=4096, **{mode: after})
        resp = post_json(client, "/", {"printer": printer.address, "data": data.hex()})
        text = resp.body.decode()
        address = re.escape(printer.address)
        assert resp.status == 500, (case, resp)
        # A printer that drops the connection at once may do so before the agent has
        # seen its connect complete: then the connect is what failed.
        dial = re.fullmatch(rf"cannot reach printer at {address}: dial tcp {address}: (.+)\n", text)
        if dial and after == 0:
            assert dial[1] in DIAL_CAUSES[platform], (case, text)
        else:
            write = re.fullmatch(rf"write to {address} failed after (\d+) bytes: "
                                 rf"write tcp 127\.0\.0\.1:\d+->{address}: (.+)\n", text)
            assert write, (case, text)
            assert after <= int(write[1]) < len(data), (case, text)
            assert write[2] in WRITE_CAUSES[platform], (case, text)
        # The printer got the start of the job and nothing else.
        if after:
            assert printer.wait_for_jobs(1) == [data[:after]], case
        assert printer.connections == 1, case
        assert f"HTTP 500: {text}" in served.wait_log(text), case
        assert client.get("/ping").body == b"pong", case

    good = fake_printer(netns=served.netns)
    assert_ok(post_json(client, "/", {"printer": good.address, "data": data.hex()}))
    assert good.wait_for_jobs(1) == [data]
    assert f"NET print OK \u2014 wrote {len(data)} bytes to {good.address}" in served.wait_log(good.address + "\n")


# ---- the print server stopping in the middle of a job ----------------------------------


@pytest.fixture
def own_cups(session_dir):
    """A private cupsd of this test alone (it is stopped and crashed on purpose), saving
    its state at once so that queues and accepted jobs outlive a crash."""
    server = CupsServer(session_dir / f"cups-faults-{secrets.token_hex(3)}", save_delay=0)
    try:
        server.start()
        yield server
    finally:
        server.stop()


def kill_during_upload(server, send):
    """Run send() on a thread and crash cupsd as soon as a document starts to arrive in
    its spool (or once send() has returned, if it was quicker). Returns send()'s result
    and whether the crash came in the middle of the upload."""
    spool = server.spool
    before = set(os.listdir(spool))
    outcome = {}
    sender = threading.Thread(target=lambda: outcome.update(resp=send()))
    sender.start()
    mid_upload = False
    while sender.is_alive() and not mid_upload:
        # cupsd receives a document into a file named by a hex number and renames it to
        # d<job>-<n> when it is complete.
        for entry in os.scandir(spool):
            if entry.name in before or entry.name[0] in "cd":
                continue
            try:
                mid_upload = entry.is_file() and entry.stat().st_size > 0
            except FileNotFoundError:  # renamed meanwhile
                continue
            if mid_upload:
                break
        else:
            time.sleep(0.001)
    server.halt(signal.SIGKILL)
    sender.join(120)
    assert not sender.is_alive(), "the print request hangs after the print server died"
    return outcome["resp"], mid_upload


def test_print_server_stopping_mid_job(platform, agent_home, own_cups, fake_printer):
    """RAW jobs on an installed printer while cupsd is stopped before the request,
    crashes while the job is on its way in, or crashes while it holds an accepted job:
    every request ends with a clear error or "OK", an "OK" job reaches the printer once
    cupsd is back, and the next job arrives byte for byte."""
    device = fake_printer()
    queue = own_cups.add_raw_queue(device.port)
    own_cups.wait_saved(queue)
    agent_home.write_config()
    agent_home.start(["console"], env=own_cups.env)
    # The agent gives one exchange with the print server 60 s; the client waits longer,
    # so a hang shows as a time-out here.
    client = agent_home.client(timeout=90)

    def print_raw(data):
        return post_json(client, "/", {"printer": queue, "data": data.hex()})

    assert_ok(print_raw(b"first"))
    wait_for_job(device, b"first")
    outcomes = []  # (case, data, reply)

    # Stopped like a service before the request comes.
    own_cups.halt(signal.SIGTERM)
    data = b"while stopped"
    resp = print_raw(data)
    outcomes.append(("stopped", data, resp))
    if platform == "linux":
        assert resp.status == 500 and resp.body.startswith(
            f'cannot open printer "{queue}": cannot reach the print server {own_cups.socket}: '.encode()), resp
    own_cups.start_again()

    # Crashed while the document is on its way in: 2 MiB take a moment to arrive.
    data = bytes(range(256)) * 8192
    resp, mid_upload = kill_during_upload(own_cups, lambda: print_raw(data))
    outcomes.append((f"crashed {'during' if mid_upload else 'after'} the upload", data, resp))
    if platform == "linux" and resp.status != 200:
        assert resp.status == 500 and re.match(
            rb'(cannot open printer "[^"]+": |StartDocPrinter failed for "[^"]+": |WritePrinter failed: )\S', resp.body), resp
    own_cups.start_again()

    # Crashed while it holds an accepted job (the queue is disabled, so it stays there).
    own_cups.run("cupsdisable", queue)
    data = b"held over a crash"
    resp = print_raw(data)
    outcomes.append(("crashed holding the job", data, resp))
    assert_ok(resp)
    time.sleep(0.2)  # the job's control file is written at once (save_delay=0)
    own_cups.halt(signal.SIGKILL)
    own_cups.start_again()
    own_cups.run("cupsenable", queue)

    last = bytes(range(256)) * 64 + b"last"
    assert_ok(print_raw(last))
    wait_for_job(device, last)

    lost = []
    for case, data, resp in outcomes:
        assert resp.status in (200, 500), (case, resp)
        if resp.status == 500:
            assert resp.body.endswith(b"\n") and len(resp.body) > 20, (case, resp)
            continue
        try:
            wait_for_job(device, data, timeout=1)
        except AssertionError:
            lost.append(case)
    assert agent_home.client(timeout=5).get("/ping").body == b"pong"
    if lost and platform == "windows" and set(lost) <= {"stopped", "crashed during the upload",
                                                        "crashed after the upload"}:
        # Wine's spooler hands a job to CUPS only in EndDocPrinter, which returns TRUE
        # whether or not the hand-over worked, and then deletes its copy: the agent can't
        # tell. The Windows spooler keeps such a job queued until the port works again.
        pytest.xfail(f"Wine's spooler lost jobs that it reported as printed: {lost}")
    assert not lost, f"jobs answered with OK never arrived: {lost}"


# ---- the data folder read-only or full -------------------------------------------------


def fill_up(path, mode="wb"):
    """Write to path until the file system is full."""
    with open(path, mode, buffering=0) as f:
        try:
            while True:
                f.write(b"\n" * 512)
        except OSError as exc:
            assert exc.errno == errno.ENOSPC, exc


def read_only(home, agent):
    """A read-only mount over the data folder in the agent's mount namespace; the log,
    open already, stays writable. Returns the repair."""
    folder = home.agent_data_dir
    agent.in_mount_namespace("mount", "--bind", "-o", "ro", folder, folder)
    return lambda: agent.in_mount_namespace("umount", folder)


def full(home, agent):
    """The data folder's own 64 KiB file system filled up to the last byte, the log's
    last page included. Returns the repair."""
    filler = home.data_dir / "filler"
    fill_up(filler)
    fill_up(home.log_path, "ab")
    return filler.unlink


DATA_DIR_FAULTS = {
    "read-only": (None, read_only, {"linux": "open {tmp}: read-only file system",
                                    "windows": "open {tmp}: Access denied."}),
    "full": ("64k", full, {"linux": "write {tmp}: no space left on device",
                           "windows": "write {tmp}: Disk full."}),
}


@pytest.mark.parametrize("fault", DATA_DIR_FAULTS)
def test_settings_save_on_a_read_only_or_full_data_folder(platform, agent_home, fake_printer, fault):
    """A /config POST that can't save answers 500 "could not save settings: …" naming the
    file and the cause, config.json keeps its bytes, the agent goes on printing, and once
    the folder is writable again the next save works and leaves no temporary file."""
    tmpfs_size, make_fault, causes = DATA_DIR_FAULTS[fault]
    if tmpfs_size:
        agent_home.mount_data_tmpfs(tmpfs_size)
    agent_home.write_config(default_printer="Before")
    agent = agent_home.start()
    client = agent_home.client()
    before = agent_home.config_path.read_bytes()

    repair = make_fault(agent_home, agent)
    resp = post_json(client, "/config", {"default_printer": "During"})
    cause = causes[platform].format(tmp=data_file(agent_home, "config.json.tmp"))
    assert (resp.status, resp.body) == (500, f"could not save settings: {cause}\n".encode()), resp
    assert agent_home.config_path.read_bytes() == before
    assert json.loads(client.get("/config").body)["default_printer"] == "Before"
    assert client.get("/ping").body == b"pong"
    printer = fake_printer(netns=agent_home.netns)
    assert_ok(post_json(client, "/", {"printer": printer.address, "data": "1b40"}))
    assert printer.wait_for_jobs(1) == [b"\x1b\x40"]

    repair()
    resp = post_json(client, "/config", {"default_printer": "After"})
    assert resp.status == 200, resp
    assert json.loads(agent_home.config_path.read_bytes()) == {**DEFAULT_CONFIG, "default_printer": "After"}
    assert [name for name in os.listdir(agent_home.data_dir) if name.startswith("config")] == ["config.json"]


# ---- config.json turned to garbage while the agent runs --------------------------------

GOOD_SETTINGS = json.dumps({**DEFAULT_CONFIG, "default_printer": "Front", "receipt_width_dots": 384,
                            "network_printers": {"Kitchen": {"address": "127.0.0.1:9101"}}}, indent=2).encode()

GARBAGE = {
    "not JSON": b"\x00\xff{garbage",
    "torn in half": GOOD_SETTINGS[:len(GOOD_SETTINGS) // 2],
    "a width as text": b'{"receipt_width_dots": "wide", "default_printer": "Kept?"}',
    "a pinned printer as a number": b'{"network_printers": {"Kitchen": 9101}}',
    "a list": b'[{"default_printer": "Front"}]',
    "empty": b"",
    "missing": None,
}


def test_garbage_settings_read_as_defaults_and_stay_untouched(agent_home, fake_printer):
    """config.json replaced behind the agent's back: the next requests run on the
    defaults (receipt width 576 for an image, no pinned printers; discovery reads as on,
    so only routes that never discover are called, in the agent's namespace that has no
    way out), and the file keeps its bytes until a /config POST replaces it."""
    agent_home.write_config(GOOD_SETTINGS)
    agent_home.start()
    client = agent_home.client()
    printer = fake_printer(netns=agent_home.netns)
    image = {"printer": printer.address, "data": base64.b64encode(solid_png(1152, 8, (0, 0, 0, 255))).decode()}
    assert json.loads(client.get("/config").body)["receipt_width_dots"] == 384

    for count, (case, garbage) in enumerate(GARBAGE.items(), 1):
        if garbage is None:
            agent_home.config_path.unlink()
        else:
            agent_home.config_path.write_bytes(garbage)
        assert json.loads(client.get("/config").body) == {**DEFAULTS, "printer_status": True, "managed": []}, case
        assert json.loads(client.get("/status").body)["discovery"] is True, case
        assert_ok(post_json(client, "/print-image", image))
        [page] = split_streams(printer.wait_for_jobs(count)[-1])
        assert page.size == (576, 4), case
        if garbage is None:
            assert not agent_home.config_path.exists(), case
        else:
            assert agent_home.config_path.read_bytes() == garbage, case

    resp = post_json(client, "/config", {"default_printer": "After"})
    assert resp.status == 200, resp
    assert json.loads(agent_home.config_path.read_bytes()) == {**DEFAULTS, "default_printer": "After"}


# ---- a log that can't be written -------------------------------------------------------


def prints(client, printer, data):
    """The agent answers and delivers data to printer as its next job."""
    assert client.get("/ping").body == b"pong"
    jobs = len(printer.jobs)
    assert_ok(post_json(client, "/", {"printer": printer.address, "data": data.hex()}))
    assert printer.wait_for_jobs(jobs + 1)[jobs] == data


@pytest.mark.parametrize("fault", ["immutable while running", "a folder from the start"])
def test_agent_serves_while_the_log_cannot_be_written(platform, agent_home, fake_printer, fault):
    """With a log that can't be written the agent still answers and prints. A log file
    made immutable under it loses the lines meanwhile and takes new ones once it is
    writable again; a folder in the log's place is what /log reports."""
    agent_home.write_config()
    log = agent_home.log_path
    if fault == "a folder from the start":
        log.mkdir(parents=True)
    agent_home.start()
    client = agent_home.client()
    printer = fake_printer(netns=agent_home.netns)

    if fault == "a folder from the start":
        prints(client, printer, b"\x1b\x40")
        cause = {"linux": "read {log}: is a directory", "windows": "open {log}: Access denied."}[platform]
        cause = cause.format(log=data_file(agent_home, "print-agent.log"))
        resp = client.get("/log")
        assert (resp.status, resp.body) == (404, f"log not available: {cause}\n".encode()), resp
        return

    subprocess.run(["chattr", "+i", str(log)], check=True)
    try:
        prints(client, printer, b"\x1b\x40")
        resp = client.get("/log")
        assert resp.status == 200 and b"NET print" not in resp.body, resp
    finally:
        subprocess.run(["chattr", "-i", str(log)], check=True)
    prints(client, printer, b"\x0a")
    text = agent_home.wait_log("NET print OK")
    assert text.count("NET print OK") == 1 and "wrote 1 bytes" in text, text
