"""Network receipt printers end to end: images as ESC/POS rasters, raw data and the test
page on one TCP connection to fake raw printers, connection and write failures, pinned
printers with MAC learning, and the settings and log routes."""

import base64
import io
import json
import subprocess
import threading
import time

import pytest
from PIL import Image

from escpos_check import blocky_png, reference_raster, same_pixels, solid_png, split_streams
from harness.netns import NetNs

B64 = lambda data: base64.b64encode(data).decode()  # noqa: E731


def post_json(client, path, body, **kw):
    return client.post(path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"}, **kw)


@pytest.fixture
def served(agent_home):
    """An agent with the default test settings (discovery and updates off)."""
    agent_home.write_config()
    agent_home.start()
    return agent_home


def test_images_arrive_as_escpos_checked_by_pillow(served, fake_printer):
    printer = fake_printer(netns=served.netns)
    client = served.client(timeout=60)
    png, source = blocky_png(1152, 300)

    resp = post_json(client, "/print-image", {"printer": printer.address, "data": "data:image/png;base64," + B64(png)})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    [job] = printer.wait_for_jobs(1)
    [page] = split_streams(job)
    assert page.size == (576, 150)
    assert same_pixels(page, reference_raster(source, 576))
    log = served.wait_log("NET print OK")
    assert f"NET print \u2192 {printer.address} bytes={len(job)}" in log
    assert f"NET print OK \u2014 wrote {len(job)} bytes to {printer.address}" in log
    assert f"ESC/POS raster built: 576x150 dots ({len(job)} bytes)" in log

    # Three images in one batch: one connection, three streams with their own feed and cut.
    images = [solid_png(576, 200, (0, 0, 0, 255)), png, solid_png(300, 100, (0, 0, 0, 255))]
    resp = post_json(client, "/print-images-batch", {"printer": printer.address, "images": [B64(i) for i in images]})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    jobs = printer.wait_for_jobs(2)
    assert len(jobs) == 2 and printer.connections == 2
    pages = split_streams(jobs[1])
    assert [p.size for p in pages] == [(576, 200), (576, 150), (304, 100)]
    assert jobs[1][:16 + 72 * 200] == (b"\x1b\x40\x1d\x76\x30\x00\x48\x00\xc8\x00" + b"\xff" * 14400
                                       + b"\x1b\x64\x03\x1d\x56\x00")
    assert same_pixels(pages[1], reference_raster(source, 576))
    assert same_pixels(pages[2], reference_raster(Image.open(io.BytesIO(images[2]))))


def test_receipt_width_from_settings(agent_home, fake_printer):
    agent_home.write_config(receipt_width_dots=384)
    agent_home.start()
    printer = fake_printer(netns=agent_home.netns)
    png, source = blocky_png(1152, 63, block=3)
    resp = post_json(agent_home.client(), "/print-image", {"printer": printer.address, "data": B64(png)})
    assert resp.status == 200, resp
    [page] = split_streams(printer.wait_for_jobs(1)[0])
    assert page.size == (384, 21)
    assert same_pixels(page, reference_raster(source, 384))


def test_raw_hex_arrives_byte_exact(served, fake_printer):
    printer = fake_printer(netns=served.netns)
    data = bytes(range(256)) * 3 + b"\x1b\x40"
    resp = post_json(served.client(), "/", {"printer": printer.address, "data": "  " + data.hex().upper() + "\n"})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    assert printer.wait_for_jobs(1) == [data]


def test_test_page_prints_at_the_receipt_width(served, fake_printer):
    printer = fake_printer(netns=served.netns)
    resp = served.client().post(f"/test-print?printer={printer.address}")  # no body: the query names the printer
    assert (resp.status, resp.body) == (200, b"OK"), resp
    [page] = split_streams(printer.wait_for_jobs(1)[0])
    # A 50 x 25 mm page is 400 x 200 dots, narrower than the receipt: kept as it is.
    assert page.size == (400, 200)
    rows = page.load()
    assert all(rows[x, 0] == 0 and rows[x, 199] == 0 for x in range(400))  # the frame
    assert all(rows[0, y] == 0 and rows[399, y] == 0 for y in range(200))
    assert rows[138, 64] == 0 and rows[137, 64] != 0  # the T of the first line
    assert f"/test-print \u2192 network {printer.address}" in served.wait_log("/test-print")


def test_closed_port_fails_at_once_and_silent_host_after_the_connect_timeout(served):
    client = served.client()
    closed = served.netns.listen()
    port = closed.getsockname()[1]
    closed.close()
    resp = post_json(client, "/", {"printer": f"127.0.0.1:{port}", "data": "1b40"})
    assert resp.status == 500, resp
    assert resp.body.startswith(f"cannot reach printer at 127.0.0.1:{port}: dial tcp 127.0.0.1:{port}: ".encode())

    # An absent host on a link of the agent's own namespace (a veth pair whose both ends
    # stay there): nobody answers ARP, so the attempt ends at the connect time-out.
    ns = served.netns.name
    for args in (["link", "add", "vquiet0", "type", "veth", "peer", "name", "vquiet1"],
                 ["addr", "add", "10.213.0.1/24", "dev", "vquiet0"],
                 ["link", "set", "vquiet1", "up"], ["link", "set", "vquiet0", "up"]):
        subprocess.run(["ip", "-n", ns, *args], check=True)
    started = time.monotonic()
    resp = post_json(client, "/", {"printer": "10.213.0.2:9100", "data": "1b40"})
    took = time.monotonic() - started
    assert resp.status == 500, resp
    assert resp.body == b"cannot reach printer at 10.213.0.2:9100: dial tcp 10.213.0.2:9100: i/o timeout\n"
    assert 1.0 < took < 4.0, took


def test_stalled_printer_fails_after_the_write_deadline(served, fake_printer):
    # Small socket buffers in the agent's namespace make the writes stall early.
    subprocess.run(["ip", "netns", "exec", served.netns.name, "sysctl", "-q", "-w",
                    "net.ipv4.tcp_wmem=4096 16384 65536"], check=True)
    printer = fake_printer(netns=served.netns, read=False)
    data = bytes(2 << 20)
    outcome = {}

    def send():
        started = time.monotonic()
        outcome["resp"] = post_json(served.client(timeout=60), "/", {"printer": printer.address, "data": data.hex()})
        outcome["took"] = time.monotonic() - started

    sender = threading.Thread(target=send)
    sender.start()
    printer.wait_for_connections(1)
    # The agent answers other requests meanwhile.
    for _ in range(3):
        t = time.monotonic()
        assert served.client(timeout=5).get("/ping").body == b"pong"
        assert time.monotonic() - t < 2
        time.sleep(1)
    sender.join(60)
    resp = outcome["resp"]
    assert resp.status == 500, resp
    text = resp.body.decode()
    prefix = f"write to {printer.address} failed after "
    assert text.startswith(prefix), text
    written = int(text[len(prefix):].split(" ", 1)[0])
    assert 0 < written < len(data)
    assert text.endswith(f"->{printer.address}: i/o timeout\n"), text
    assert 14.5 < outcome["took"] < 25, outcome["took"]


def test_pinned_name_resolves_to_its_address(agent_home, fake_printer):
    printer = fake_printer(netns=agent_home.netns)
    agent_home.write_config(network_printers={"Kitchen": {"address": printer.address}})
    agent_home.start()
    before = agent_home.config_path.read_bytes()
    resp = post_json(agent_home.client(), "/print-image", {"printer": "Kitchen", "data": B64(solid_png(8, 8, (0, 0, 0, 255)))})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    [page] = split_streams(printer.wait_for_jobs(1)[0])
    assert page.size == (8, 8)
    # Loopback has no hardware address: nothing is learned, nothing saved.
    assert agent_home.config_path.read_bytes() == before
    assert "learnMAC" not in agent_home.log_text()


def test_config_round_trips(served):
    client = served.client()
    resp = client.get("/config")
    assert resp.status == 200 and resp.header("Content-Type") == "application/json", resp
    first = json.loads(resp.body)
    assert first["network_printers"] == {} and first["receipt_width_dots"] == 576
    assert resp.body.endswith(b"}\n")

    change = {"default_printer": "Kitchen <1>", "network_printers": {"Kitchen": " 127.0.0.1:9101 ", "Bar": "127.0.0.1"},
              "receipt_width_dots": 384, "auto_update": True, "update_url": "https://elsewhere.example/x",
              "allowed_origins": ["https://x.example"]}
    resp = post_json(client, "/config", change)
    assert resp.status == 200, resp
    assert b"Kitchen \\u003c1\\u003e" in resp.body
    saved = json.loads(resp.body)
    assert saved["default_printer"] == "Kitchen <1>"
    assert saved["network_printers"] == {"Bar": {"address": "127.0.0.1"}, "Kitchen": {"address": "127.0.0.1:9101"}}
    assert saved["receipt_width_dots"] == 384 and saved["auto_update"] is True
    assert saved["update_url"] == first["update_url"] and saved["allowed_origins"] == []
    assert json.loads(client.get("/config").body) == saved
    # The reply also names the keys an administrator manages; the file holds only settings,
    # and printer_status only once it is changed.
    assert saved["managed"] == [] and saved["printer_status"] is True
    assert json.loads(served.config_path.read_bytes()) == {k: v for k, v in saved.items()
                                                           if k not in ("managed", "printer_status")}
    assert '/config updated \u2014 default printer "Kitchen <1>"' in served.wait_log("/config updated")

    # network_printers replaces the whole map; 0 leaves the width; null keeps the map.
    resp = post_json(client, "/config", {"network_printers": {"Only": "127.0.0.1:9102"}, "receipt_width_dots": 0})
    assert json.loads(resp.body)["network_printers"] == {"Only": {"address": "127.0.0.1:9102"}}
    assert json.loads(resp.body)["receipt_width_dots"] == 384
    resp = post_json(client, "/config", {"network_printers": None})
    assert json.loads(resp.body)["network_printers"] == {"Only": {"address": "127.0.0.1:9102"}}

    before = served.config_path.read_bytes()
    for body, want in [(b"", b"EOF\n"),
                       (json.dumps({"network_printers": {"A": {"address": "127.0.0.1:9100", "language": "pdf"}}}).encode(),
                        b"network_printers.A: language must be one of escpos, zpl, epl, tspl, cpcl\n")]:
        resp = client.post("/config", body=body)
        assert resp.status == 400, resp
        if want is not None:
            assert resp.body == want
    assert served.config_path.read_bytes() == before
    resp = client.request("PUT", "/config", body=b"{}")
    assert (resp.status, resp.body) == (404, b"404 page not found\n"), resp
    assert "HTTP 400: EOF" in served.log_text()


def test_concurrent_config_posts_all_land(served):
    results = []

    def post(i):
        results.append(post_json(served.client(timeout=30), "/config", {"default_printer": f"P{i}"}).status)

    threads = [threading.Thread(target=post, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [200] * 16
    assert json.loads(served.config_path.read_bytes())["default_printer"] in {f"P{i}" for i in range(16)}


def test_log_returns_the_end_of_the_log(served):
    client = served.client()
    resp = client.get("/log")
    assert resp.status == 200 and resp.header("Content-Type") == "text/plain; charset=utf-8", resp
    assert resp.body == served.log_bytes()
    for i in range(320):
        post_json(client, "/config", {"default_printer": f"n{i}"})
    tail = client.get("/log").body
    assert tail.count(b"\n") == 299 and tail.endswith(b'default printer "n319"\n')


@pytest.fixture
def printer_host(agent_home):
    """A printer namespace joined to the agent's namespace by a veth pair whose printer
    end has a fixed MAC address; nothing else is connected."""
    host = NetNs(prefix="tvr-prn")
    agent_ns = agent_home.netns.name

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    try:
        ip("link", "add", "vagent", "netns", agent_ns, "type", "veth", "peer", "name", "vprinter", "netns", host.name)
        ip("-n", host.name, "link", "set", "vprinter", "address", "02:00:5e:10:00:01")
        ip("-n", agent_ns, "addr", "add", "10.231.7.1/24", "dev", "vagent")
        ip("-n", host.name, "addr", "add", "10.231.7.2/24", "dev", "vprinter")
        ip("-n", agent_ns, "link", "set", "vagent", "up")
        ip("-n", host.name, "link", "set", "vprinter", "up")
        yield host
    finally:
        host.delete()


def test_mac_learning(platform, agent_home, printer_host, fake_printer):
    if platform != "linux":
        pytest.skip("the Windows agent's ARP lookup is not available under Wine")
    printer = fake_printer(netns=printer_host, host="10.231.7.2", port=9100)
    agent_home.write_config(network_printers={"Kitchen": "10.231.7.2"})
    agent_home.start()
    client = agent_home.client()
    body = {"printer": "Kitchen", "data": B64(solid_png(16, 4, (0, 0, 0, 255)))}

    assert post_json(client, "/print-image", body).status == 200
    printer.wait_for_jobs(1)
    log = agent_home.wait_log("learnMAC:")
    assert 'learnMAC: recorded MAC 02:00:5e:10:00:01 for "Kitchen"' in log
    settings = json.loads(agent_home.config_path.read_bytes())
    assert settings["network_printers"] == {"Kitchen": {"address": "10.231.7.2:9100", "mac": "02:00:5e:10:00:01"}}

    saved = agent_home.config_path.stat()
    assert post_json(client, "/print-image", body).status == 200
    printer.wait_for_jobs(2)
    time.sleep(0.5)
    assert agent_home.log_text().count("learnMAC:") == 1
    after = agent_home.config_path.stat()
    assert (after.st_ino, after.st_mtime_ns) == (saved.st_ino, saved.st_mtime_ns)
