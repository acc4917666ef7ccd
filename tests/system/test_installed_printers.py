"""Installed printers end to end: the queues of a private cupsd are the agent's system
printers (natively on Linux; under Wine, whose spooler lists the CUPS queues). Listing,
status, RAW jobs and label-image jobs are checked at fake raw printers behind the queues,
byte for byte and page by page."""

import base64
import http.client
import json
import re
import shutil
import socket
import struct
import subprocess
import time
import zlib

import pytest

PLAIN = "text/plain; charset=utf-8"
DASH = "\u2014"

# ---- test data -----------------------------------------------------------------------


def png(width, height, rgba):
    """An 8-bit RGBA PNG file of the given pixels (bytes, rows top to bottom)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


# Left half opaque red, right half fully transparent white (prints black).
RED_AND_CLEAR = png(2, 1, bytes([255, 0, 0, 255, 255, 255, 255, 0]))
# Opaque blue.
BLUE = png(1, 1, bytes([0, 0, 255, 255]))
# A 1 x 1 GIF: a format the agent doesn't print.
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def b64(data):
    return base64.b64encode(data).decode()


def post_json(client, path, payload):
    return client.post(path, json.dumps(payload).encode(), headers={"Content-Type": "application/json"})


def assert_error(resp, status, message):
    assert (resp.status, resp.body) == (status, message.encode() + b"\n"), resp
    assert resp.header("Content-Type") == PLAIN, resp


def assert_ok(resp):
    assert (resp.status, resp.body) == (200, b"OK"), resp


def page_count(job):
    return len(re.findall(rb"^%%Page:", job, re.M))


def render_first_page(postscript):
    """Page 1 rendered by Ghostscript at 72 dpi: (width, height, pixel(x, y) -> (r, g, b))."""
    gs = shutil.which("gs")
    if gs is None:
        pytest.skip("Ghostscript is not installed")
    result = subprocess.run([gs, "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=ppmraw", "-r72",
                             "-dFirstPage=1", "-dLastPage=1", "-sOutputFile=-", "-"],
                            input=postscript, capture_output=True, timeout=60, check=True)
    data, fields, at = result.stdout, [], 0
    while len(fields) < 4:
        end = data.index(b"\n", at)
        line, at = data[at:end], end + 1
        if not line.startswith(b"#"):
            fields += line.split()
    width, height, pixels = int(fields[1]), int(fields[2]), data[at:]

    def pixel(x, y):
        offset = (y * width + x) * 3
        return tuple(pixels[offset:offset + 3])

    return width, height, pixel


# ---- CUPS job records ----------------------------------------------------------------

_TAG_NAMES = {0x42, 0x44, 0x45, 0x47, 0x48, 0x49}


def _ipp_attr(tag, name, value):
    name, value = name.encode(), value.encode()
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value


def cups_jobs(cups_server, queue):
    """The jobs of a queue, completed ones included, as dicts of job-name, media and
    document-format, from an IPP Get-Jobs request to the private cupsd."""
    body = struct.pack(">BBHI", 2, 0, 0x000A, 1) + b"\x01"
    body += _ipp_attr(0x47, "attributes-charset", "utf-8")
    body += _ipp_attr(0x48, "attributes-natural-language", "en")
    body += _ipp_attr(0x45, "printer-uri", f"ipp://localhost/printers/{queue}")
    body += _ipp_attr(0x42, "requesting-user-name", "root")
    body += _ipp_attr(0x44, "which-jobs", "all")
    body += _ipp_attr(0x44, "requested-attributes", "job-name")
    for extra in ("media", "document-format"):
        body += _ipp_attr(0x44, "", extra)
    body += b"\x03"

    class UnixConnection(http.client.HTTPConnection):
        def connect(self):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(10)
            self.sock.connect(str(cups_server.socket))

    conn = UnixConnection("localhost")
    try:
        conn.request("POST", "/", body, {"Content-Type": "application/ipp"})
        reply = conn.getresponse().read()
    finally:
        conn.close()
    jobs, job, at = [], None, 8
    while at < len(reply):
        tag = reply[at]
        at += 1
        if tag < 0x10:
            if job:
                jobs.append(job)
            job = {} if tag == 0x02 else None
            if tag == 0x03:
                break
            continue
        (name_len,) = struct.unpack(">H", reply[at:at + 2])
        name = reply[at + 2:at + 2 + name_len].decode()
        at += 2 + name_len
        (value_len,) = struct.unpack(">H", reply[at:at + 2])
        value = reply[at + 2:at + 2 + value_len]
        at += 2 + value_len
        if job is not None and name and tag in _TAG_NAMES:
            job[name] = value.decode(errors="replace")
    return jobs


# ---- fixtures ------------------------------------------------------------------------


@pytest.fixture
def start_agent(agent_home, cups_server):
    """start_agent(**settings) -> client of an agent whose system printers are the
    private cupsd's queues. Queues must exist before the start: Wine's spooler reads the
    CUPS queues when the agent first uses it."""
    def start(**changes):
        agent_home.write_config(**changes)
        agent_home.start(["console"], env=cups_server.env)
        return agent_home.client()

    return start


def expected_port(platform, queue, printer):
    return f"CUPS:{queue}" if platform == "windows" else f"socket://{printer.address}"


# ---- listing and status ----------------------------------------------------------------


def test_lists_queues_pinned_printers_and_default(platform, start_agent, raw_queue, fake_printer):
    """/printers and /printers/v2 list the queues as "windows" printers with port,
    driver, status and the default mark, then the pinned network printers; /status
    counts the queues and names the default."""
    printers = {}
    for device in (fake_printer(), fake_printer()):
        printers[raw_queue(device)] = device
    names = sorted(printers)
    client = start_agent(network_printers={"Kitchen": "192.168.1.60"})
    resp = client.get("/printers")
    assert resp.status == 200 and resp.header("Content-Type") == "application/json", resp
    assert json.loads(resp.body) == names + ["Kitchen"]
    assert resp.body.endswith(b"\n")

    records = json.loads(client.get("/printers/v2").body)
    assert [r["name"] for r in records] == names + ["Kitchen"]
    for record in records[:2]:
        assert record["kind"] == "windows", record
        assert record["port"] == expected_port(platform, record["name"], printers[record["name"]]), record
        assert record["driver"], record
        assert record["status"] == "ready", record
        assert "address" not in record and "mac" not in record, record
    # The pinned printer is asked for its state; nothing answers in the test's namespace.
    assert records[2] == {"name": "Kitchen", "kind": "network", "port": "192.168.1.60", "status": "pinned",
                          "default": False, "address": "192.168.1.60", "state": "unknown"}

    status = json.loads(client.get("/status").body)
    assert status["windows_printers"] == 2 and "error" not in status, status
    assert status["discovery"] is False and status["version"] == "2.0.4", status
    assert list(status) == sorted(status), status
    # CUPS names no default here; Wine's spooler then makes one of the queues its
    # default. Either way, the one named by /status is the one marked.
    if platform == "linux":
        assert status["default_printer"] == "", status
    marked = [r["name"] for r in records if r["default"]]
    assert marked == ([status["default_printer"]] if status["default_printer"] else []), (marked, status)


def test_default_printer_is_marked(platform, start_agent, raw_queue, fake_printer):
    """The queue that is the default carries the mark and is named by /status."""
    other = raw_queue(fake_printer())
    default = raw_queue(fake_printer(), default=True)
    client = start_agent()
    records = {r["name"]: r for r in json.loads(client.get("/printers/v2").body)}
    assert records[default]["default"] is True and records[other]["default"] is False, records
    status = json.loads(client.get("/status").body)
    assert (status["default_printer"], status["windows_printers"]) == (default, 2), status


def test_no_printers(start_agent, agent_home):
    """Without queues both lists are [] and /status counts 0 with no default."""
    client = start_agent()
    assert client.get("/printers").body == b"[]\n"
    assert client.post("/printers/v2", b"").body == b"[]\n"
    status = json.loads(client.get("/status").body)
    assert (status["windows_printers"], status["default_printer"]) == (0, ""), status
    assert "GET /printers \u2192 0 printer(s)" in agent_home.wait_log("GET /printers")


# ---- RAW jobs ------------------------------------------------------------------------


def test_raw_job_arrives_byte_exact(cups_server, start_agent, raw_queue, fake_printer):
    """Hex data to a printer named in another letter case reaches its device unchanged,
    as one job named "Tovrin Print Job"."""
    device = fake_printer()
    queue = raw_queue(device, name=f"Tvr_Receipt_{device.port}")
    client = start_agent()
    assert_ok(post_json(client, "/", {"printer": f"  {queue.lower()} ", "data": " 1b400A\n"}))
    assert device.wait_for_jobs(1) == [b"\x1b\x40\x0a"]
    assert [j["job-name"] for j in cups_jobs(cups_server, queue)] == ["Tovrin Print Job"]


def test_raw_request_errors(start_agent, raw_queue, fake_printer, agent_home):
    """Bad hex and unknown printers are refused before anything reaches a printer."""
    device = fake_printer()
    queue = raw_queue(device)
    client = start_agent()
    cases = [
        ({"printer": queue, "data": "1B4"}, "invalid hex data: encoding/hex: odd length hex string"),
        ({"printer": queue, "data": "1B4G"}, "invalid hex data: encoding/hex: invalid byte: U+0047 'G'"),
        ({"printer": queue, "data": "  "}, "invalid hex data: no data"),
        ({"printer": "Nope", "data": "1B40"}, f'printer "Nope" not found {DASH} installed printers: {queue}'),
    ]
    for payload, message in cases:
        assert_error(post_json(client, "/", payload), 400, message)
    assert "HTTP 400: invalid hex data: encoding/hex: odd length hex string" in agent_home.log_text()
    # A later good job is the first and only one the device sees.
    assert_ok(post_json(client, "/", {"printer": queue, "data": "41"}))
    assert device.wait_for_jobs(1) == [b"A"]
    time.sleep(0.5)
    assert device.jobs == [b"A"] and device.connections == 1


def test_raw_job_to_default_printer(start_agent, raw_queue, fake_printer):
    """An empty printer text prints on the default printer."""
    other, device = fake_printer(), fake_printer()
    raw_queue(other)
    raw_queue(device, default=True)
    client = start_agent()
    assert_ok(post_json(client, "/", {"printer": "", "data": "0C"}))
    assert device.wait_for_jobs(1) == [b"\x0c"]
    assert other.jobs == []


def test_no_default_printer(start_agent):
    """With no default printer an empty printer text is refused."""
    client = start_agent()
    assert_error(post_json(client, "/", {"printer": " ", "data": "0C"}), 400,
                 "no printer specified and no Windows default printer is set")


# ---- label images ---------------------------------------------------------------------


def test_batch_is_one_label_job_with_a_page_per_image(platform, cups_server, start_agent, raw_queue, fake_printer,
                                                      agent_home):
    """Two PNGs, one with transparency, make one "Tovrin Label" job with two pages."""
    device = fake_printer()
    queue = raw_queue(device)
    client = start_agent()
    resp = post_json(client, "/print-images-batch",
                     {"printer": queue, "images": ["data:image/png;base64," + b64(RED_AND_CLEAR), b64(BLUE)],
                      "width_mm": 60, "height_mm": 30.05})
    assert_ok(resp)
    (job,) = device.wait_for_jobs(1, timeout=30)
    assert job.startswith(b"%!PS"), job[:200]
    assert page_count(job) == 2, job[:2000]
    (record,) = cups_jobs(cups_server, queue)
    assert record["job-name"] == "Tovrin Label", record
    assert "/print-images-batch OK \u2014 2 label(s)" in agent_home.wait_log("/print-images-batch OK")
    if platform == "linux":
        assert record.get("media") == "Custom.60x30mm", record
        # The transparent half is black, the image covers the whole 60 x 30 mm page.
        # The image covers the whole 60 x 30 mm page; its transparent half is black.
        width, height, pixel = render_first_page(job)
        assert (width, height) == (170, 85)
        assert pixel(0, 0) == pixel(40, 42) == pixel(84, 84) == (255, 0, 0)
        assert pixel(86, 0) == pixel(130, 42) == pixel(169, 84) == (0, 0, 0)


def test_batch_refused_before_printing(start_agent, raw_queue, fake_printer):
    """A GIF, an empty list or bad base64 stop the whole batch; nothing is printed."""
    device = fake_printer()
    queue = raw_queue(device)
    client = start_agent()

    resp = post_json(client, "/print-images-batch", {"printer": queue, "images": [b64(RED_AND_CLEAR), b64(GIF)]})
    assert resp.status == 500, resp
    assert resp.body.startswith(b"image 1: decode failed: ") and resp.body.endswith(b"\n"), resp
    assert_error(post_json(client, "/print-images-batch", {"printer": queue, "images": []}), 400,
                 "no images provided")
    assert_error(post_json(client, "/print-images-batch", {"printer": queue}), 400, "no images provided")
    assert_error(post_json(client, "/print-images-batch", {"printer": queue, "images": [b64(BLUE), "QUJD$"]}), 400,
                 "invalid image at index 1: illegal base64 data at input byte 4")
    assert_error(post_json(client, "/print-images-batch", {"printer": queue, "images": [b64(BLUE), ""]}), 400,
                 "invalid image at index 1: empty image")

    assert_ok(post_json(client, "/print-image", {"printer": queue, "data": b64(BLUE)}))
    (job,) = device.wait_for_jobs(1, timeout=30)
    assert page_count(job) == 1
    time.sleep(0.5)
    assert device.connections == 1


def test_print_image_at_default_label_size(platform, cups_server, start_agent, raw_queue, fake_printer):
    """/print-image with width 0 and no height prints one page at 50 x 25 mm."""
    device = fake_printer()
    queue = raw_queue(device)
    client = start_agent()
    assert_ok(post_json(client, "/print-image", {"PRINTER": queue, "data": b64(RED_AND_CLEAR), "width_mm": 0}))
    (job,) = device.wait_for_jobs(1, timeout=30)
    assert page_count(job) == 1
    if platform == "linux":
        assert cups_jobs(cups_server, queue)[0].get("media") == "Custom.50x25mm"


def test_print_image_routes_and_methods(start_agent):
    """GET /print-image is 404; OPTIONS is answered by the frame; bad requests are 400."""
    client = start_agent()
    assert_error(client.get("/print-image"), 404, "404 page not found")
    resp = client.request("OPTIONS", "/print-image")
    assert (resp.status, resp.body) == (200, b""), resp
    assert_error(client.post("/print-image", b""), 400, "EOF")
    assert_error(post_json(client, "/print-image", {"data": ""}), 400, "invalid base64 image data: empty image")
    assert_error(client.get("/"), 404, "404 page not found")
    assert_error(post_json(client, "/other", {"data": "00"}), 404, "404 page not found")


def test_test_page_on_installed_printer(start_agent, raw_queue, fake_printer, agent_home):
    """GET /test-print?printer=<queue> prints the test page as a one-page label job."""
    device = fake_printer()
    queue = raw_queue(device)
    client = start_agent()
    assert_ok(client.get(f"/test-print?printer={queue}"))
    (job,) = device.wait_for_jobs(1, timeout=30)
    assert page_count(job) == 1
    assert f"/test-print \u2192 windows {queue}" in agent_home.wait_log("/test-print")


# ---- the same routes for a network printer ---------------------------------------------


def test_network_targets_take_the_raw_path(agent_home, start_agent, fake_printer):
    """A private address as printer text sends raw data, and images as ESC/POS rasters
    (one connection for the whole batch), to the printer's TCP port."""
    device = fake_printer(netns=agent_home.netns)
    client = start_agent()
    assert_ok(post_json(client, "/", {"printer": device.address, "data": "1B400A"}))
    assert device.wait_for_jobs(1) == [b"\x1b\x40\x0a"]

    assert_ok(post_json(client, "/print-images-batch",
                        {"printer": device.address, "images": [b64(RED_AND_CLEAR), b64(BLUE)]}))
    stream = device.wait_for_jobs(2)[1]
    assert stream.count(b"\x1b\x40") == 2 and stream.count(b"\x1d\x76\x30") == 2, stream
    assert stream.endswith(b"\x1b\x64\x03\x1d\x56\x00"), stream

    resp = post_json(client, "/print-images-batch", {"printer": device.address, "images": [b64(BLUE), b64(GIF)]})
    assert resp.status == 500 and resp.body.startswith(b"image 1: ") and b"decode failed" not in resp.body, resp
    assert device.connections == 2


def test_print_client_library_missing(platform, agent_home, cups_server, raw_queue, fake_printer, tmp_path):
    """libcups is opened on the first printer operation: when it can't be loaded, the
    lists are empty, /status and printing name the library, and network printers still
    work."""
    if platform != "linux":
        pytest.skip("the Linux agent's print client library")
    broken = tmp_path / "lib"
    broken.mkdir()
    (broken / "libcups.so.2").write_bytes(b"")  # found first on the search path, not a library
    device = fake_printer()
    queue = raw_queue(device)
    network = fake_printer(netns=agent_home.netns)
    agent_home.write_config()
    agent_home.start(["console"], env={**cups_server.env, "LD_LIBRARY_PATH": str(broken)})
    client = agent_home.client()

    cause = f"cannot load libcups.so.2: {broken}/libcups.so.2: "
    assert client.get("/printers").body == b"[]\n"
    assert client.post("/printers/v2", b"").body == b"[]\n"
    status = json.loads(client.get("/status").body)
    assert status["error"].startswith(f"EnumPrinters failed: {cause}"), status
    resp = post_json(client, "/", {"printer": queue, "data": "41"})
    assert resp.status == 500 and resp.body.decode().startswith(f'cannot open printer "{queue}": {cause}'), resp
    assert f"/printers/v2: enumeration failed: EnumPrinters failed: {cause}" in agent_home.log_text()

    assert_ok(post_json(client, "/", {"printer": network.address, "data": "41"}))
    assert network.wait_for_jobs(1) == [b"A"]
    assert device.jobs == [] and device.connections == 0
