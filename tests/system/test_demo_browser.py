"""The demo page (examples/demo) in headless Chromium, as a shop would run it: served over
HTTPS from a trusted domain (a name mapped to 127.0.0.1 with --host-resolver-rules, a
self-signed certificate made here and trusted by its key), treated as a public site so
that the browser's local network access check applies, and granted that permission
through the DevTools protocol. One agent, one browser and one page server serve the whole
module; all of them live in the agent's network namespace."""

import base64
import io
import queue
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from PIL import Image

from escpos_check import split_streams
from harness.agent import REPO_ROOT, agent_binary
from harness.fakeprinter import FakePrinter
from harness.netns import run_in_netns
from test_label_languages import decode_zpl, visible

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PAGE_PORT = 8443
SHOP = f"https://shop.tovrin.example:{PAGE_PORT}"   # a trusted domain over HTTPS
EVIL = f"https://evil.example:{PAGE_PORT}"          # any other site
DEMO = "/examples/demo/index.html"
SERVED = ("/examples/demo/", "/clients/js/index.js")


class _Files(SimpleHTTPRequestHandler):
    """The demo page and the client module, nothing else of the repository."""

    def do_GET(self):
        if not self.path.split("?")[0].startswith(SERVED):
            self.send_error(404)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class NetnsWorker:
    """One thread inside a network namespace that runs what it is given, so that a browser
    started there (and the chromedriver port it listens on) can be driven across tests."""

    def __init__(self, ns_path):
        self._jobs = queue.Queue()
        self._thread = threading.Thread(target=run_in_netns, args=(ns_path, self._loop), daemon=True)
        self._thread.start()

    def _loop(self):
        while True:
            job = self._jobs.get()
            if job is None:
                return
            fn, done = job
            try:
                done.put((True, fn()))
            except BaseException as exc:  # handed back to the caller
                done.put((False, exc))

    def call(self, fn, *args):
        done = queue.Queue()
        self._jobs.put((partial(fn, *args), done))
        ok, value = done.get(timeout=120)
        if not ok:
            raise value
        return value

    def stop(self):
        self._jobs.put(None)
        self._thread.join(30)


def _certificate(folder):
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=shop.tovrin.example", "-keyout", key, "-out", cert,
                    "-addext", "subjectAltName=DNS:shop.tovrin.example,DNS:evil.example"],
                   check=True, capture_output=True, timeout=60)
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"],
                         check=True, capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                         check=True, capture_output=True, timeout=30).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, capture_output=True, timeout=30).stdout
    return key, cert, base64.b64encode(digest).decode()


@pytest.fixture(scope="module")
def shop(home_maker, cups_server):
    """The agent (with a pinned receipt printer, a pinned ZPL label printer and a CUPS
    label printer), the HTTPS page server and Chromium, all in the agent's namespace."""
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    home = home_maker.new("linux")
    folder = Path(tempfile.mkdtemp(prefix="tvr-demo-"))
    label_printer = FakePrinter()  # CUPS's socket backend connects from the root namespace
    queue_name = cups_server.add_raw_queue(label_printer.port, name="Label_Printer")
    receipt = FakePrinter(netns=home.netns)
    zpl = FakePrinter(netns=home.netns)
    worker = NetnsWorker(home.netns.path)
    state = {}
    try:
        home.write_config(network_printers={"Kitchen": receipt.address,
                                            "Dock": {"address": zpl.address, "language": "zpl"}})
        state["agent"] = home.start(["console"], env=cups_server.env)
        key, cert, spki = _certificate(folder)

        def start_browser():
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            pages = ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), partial(_Files, directory=str(REPO_ROOT)))
            pages.socket = context.wrap_socket(pages.socket, server_side=True)
            threading.Thread(target=pages.serve_forever, daemon=True).start()
            state["pages"] = pages
            options = webdriver.ChromeOptions()
            options.binary_location = CHROMIUM
            for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        f"--user-data-dir={folder / 'profile'}",
                        "--host-resolver-rules=MAP shop.tovrin.example 127.0.0.1, MAP evil.example 127.0.0.1",
                        f"--ignore-certificate-errors-spki-list={spki}",
                        # The pages count as a public site, as a shop's web server would.
                        f"--ip-address-space-overrides=127.0.0.1:{PAGE_PORT}=public"):
                options.add_argument(arg)
            state["driver"] = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

        worker.call(start_browser)
        yield Shop(worker, state["driver"], home, receipt, zpl, label_printer, queue_name)
    finally:
        def stop_browser():
            if "driver" in state:
                state["driver"].quit()
            if "pages" in state:
                state["pages"].shutdown()
                state["pages"].server_close()
        try:
            worker.call(stop_browser)
        finally:
            worker.stop()
            home.close()
            receipt.close()
            zpl.close()
            cups_server.remove_queue(queue_name)
            label_printer.close()
            shutil.rmtree(folder, ignore_errors=True)


class Shop:
    def __init__(self, worker, driver, home, receipt, zpl, label_printer, queue_name):
        self.worker = worker
        self.driver = driver
        self.home = home
        self.receipt = receipt
        self.zpl = zpl
        self.label_printer = label_printer
        self.queue_name = queue_name

    def run(self, fn, *args):
        return self.worker.call(fn, *args)

    def open(self, site, grant=True):
        """Load the demo from site, with the local network permission granted (or not)
        before the page's first request, and wait for its printer lookup to end."""
        def steps():
            d = self.driver
            d.get(f"{site}/examples/demo/blank")  # a 404 page of the site, to set permissions on
            # Chromium names the permission differently in its two APIs; a name it
            # doesn't know is refused, so each is tried.
            for name in ("loopback-network", "local-network-access"):
                try:
                    d.execute_cdp_cmd("Browser.setPermission", {"origin": site, "permission": {"name": name},
                                                                "setting": "granted" if grant else "denied"})
                except Exception:
                    pass
            if grant:
                d.execute_cdp_cmd("Browser.grantPermissions", {"origin": site, "permissions": ["loopbackNetwork"]})
            d.get(site + DEMO)
            return self._settle()
        return self.run(steps)

    def _settle(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            state = self.driver.execute_script(
                "const s = document.getElementById('status');"
                "return s ? {kind: s.dataset.kind, text: s.textContent, reason: s.dataset.reason || null,"
                " error: s.dataset.error || null, status: s.dataset.status || null} : null;")
            if state and state["kind"] not in ("idle", "busy"):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"the page's status stayed {state!r}")
            time.sleep(0.05)

    def click(self, button, printer=None, choices=None):
        """Type the printer (when given), pick the choices ({select id: value}), press the
        button and return the status shown."""
        def steps():
            d = self.driver
            if printer is not None:
                d.execute_script("document.getElementById('printer').value = arguments[0];", printer)
            for select, value in (choices or {}).items():
                d.execute_script("const s = document.getElementById(arguments[0]); s.value = arguments[1];"
                                 "s.dispatchEvent(new Event('change'));", select, value)
            d.execute_script("document.getElementById('status').dataset.kind = 'idle';")
            d.find_element("id", button).click()
            return self._settle()
        return self.run(steps)

    def printers_listed(self):
        return self.run(lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('#printers li')].map(li => li.textContent);"))

    def canvas_png(self):
        url = self.run(lambda: self.driver.execute_script(
            "return document.getElementById('label').toDataURL('image/png');"))
        return base64.b64decode(url.split(",", 1)[1])


def _canvas_raster(png):
    """The dots the agent must print for the canvas: black where the luma, computed as the
    agent does in whole numbers, is below 128 (the canvas is opaque)."""
    img = Image.open(io.BytesIO(png)).convert("RGBA")
    assert all(a == 255 for a in img.getchannel("A").getdata())
    out = Image.new("1", ((img.width + 7) // 8 * 8, img.height), 255)
    px = out.load()
    for i, (r, g, b, _) in enumerate(img.getdata()):
        if (299 * r + 587 * g + 114 * b) // 1000 < 128:
            px[i % img.width, i // img.width] = 0
    return out


def test_lists_printers_and_prints_the_canvas_label_on_a_receipt_printer(shop):
    state = shop.open(SHOP)
    assert state["kind"] == "ok", state
    listed = shop.printers_listed()
    assert any(t.startswith("Label_Printer (installed printer") for t in listed), listed
    assert any(t.startswith(f"Kitchen (network printer {shop.receipt.address}, pinned") for t in listed), listed

    state = shop.click("print", printer="Kitchen")
    assert state == {"kind": "ok", "text": "Label sent to Kitchen.", "reason": None, "error": None,
                     "status": None}, state
    [job] = shop.receipt.wait_for_jobs(1)
    png = shop.canvas_png()
    assert Image.open(io.BytesIO(png)).size == (400, 200)  # 50 x 25 mm at 8 dots per mm
    [page] = split_streams(job)
    want = _canvas_raster(png)
    assert page.size == want.size == (400, 200)
    diff = [(x, y) for y in range(200) for x in range(400) if page.getpixel((x, y)) != want.getpixel((x, y))]
    assert not diff, f"{len(diff)} dots differ from the canvas, first {diff[:10]}"
    black = sum(1 for v in page.getdata() if v == 0)
    assert 4000 < black < 40000, black  # text and bars, not an empty or a black label
    # The barcode's bars run the whole height of its band: a column inside a bar is all black.
    columns = [x for x in range(400) if all(page.getpixel((x, y)) == 0 for y in range(100, 170))]
    assert len(columns) > 60, len(columns)


@pytest.mark.parametrize("printer, choices, size", [
    # Pinned as a ZPL printer: the page leaves the language to the settings.
    ("Dock", {}, (400, 200)),
    # Typed by its address, with the language and a larger label picked on the page;
    # 100 x 50 mm is 799 x 400 dots at 203 dpi, not a whole number of bytes wide.
    ("{address}", {"language": "zpl", "size": "100x50"}, (799, 400)),
])
def test_prints_the_canvas_label_on_a_zpl_printer_at_its_size(shop, printer, choices, size):
    shop.open(SHOP)
    before = len(shop.zpl.jobs)
    state = shop.click("print", printer=printer.format(address=shop.zpl.address), choices=choices)
    assert state["kind"] == "ok", state
    job = shop.zpl.wait_for_jobs(before + 1)[before]
    width, height = size
    # One label, its graphic fields' headers (^GFA,total,total,per row) adding up to
    # the label's size in dots: whole bytes per row, and total / per row rows each.
    assert job.count(b"^XA") == job.count(b"^XZ") == 1 and job.index(b"^XA") < job.index(b"^GFA"), job[:80]
    fields = [tuple(map(int, f)) for f in re.findall(rb"\^GFA,(\d+),(\d+),(\d+),", job)]
    assert fields and all(b == c and c % d == 0 and d == (width + 7) // 8 for b, c, d in fields), fields
    assert sum(c // d for _, c, d in fields) == height, fields
    [(declared, rows)] = decode_zpl(job)
    assert declared == width
    png = shop.canvas_png()
    assert Image.open(io.BytesIO(png)).size == size
    want = _canvas_raster(png)
    got = visible(rows, width)
    diff = [(x, y) for y in range(height) for x in range(width) if got[y][x] != (want.getpixel((x, y)) == 0)]
    assert not diff, f"{len(diff)} dots differ from the canvas, first {diff[:10]}"
    black = sum(map(sum, got))
    assert 0.05 < black / (width * height) < 0.5, black  # text and bars, not an empty or a black label


def test_prints_on_an_installed_printer_and_a_test_page(shop):
    shop.open(SHOP)
    assert shop.click("print", printer="Label_Printer")["kind"] == "ok"
    assert shop.click("test-page", printer="label_printer")["text"] == "Test page sent to label_printer."
    jobs = shop.label_printer.wait_for_jobs(2, timeout=60)
    assert all(len(j) > 100 for j in jobs), [len(j) for j in jobs]
    before = len(shop.receipt.jobs)
    assert shop.click("test-page", printer="Kitchen")["kind"] == "ok"
    # The test page is drawn at the label size, 50 x 25 mm at 8 dots per mm, and
    # reaches the receipt printer as one raster of that size.
    [page] = split_streams(shop.receipt.wait_for_jobs(before + 1)[before])
    assert page.size == (400, 200)


def test_shows_the_agents_error_text(shop):
    shop.open(SHOP)
    state = shop.click("print", printer="Garage")
    assert state["kind"] == "error" and (state["error"], state["status"]) == ("AgentError", "400"), state
    assert state["text"] == ('The print agent could not print: printer "Garage" not found \u2014 installed '
                             'printers: Label_Printer\nCheck the printer name and try again.'), state
    state = shop.click("print", printer="127.0.0.1:9")
    assert (state["error"], state["status"]) == ("AgentError", "500"), state
    assert state["text"].startswith("The print agent could not print: cannot reach printer at 127.0.0.1:9: "), state


def test_untrusted_origin_gets_the_origin_refusal(shop):
    state = shop.open(EVIL)
    assert (state["kind"], state["error"], state["reason"]) == ("error", "AgentUnreachableError", "origin"), state
    assert "refused this site (https://evil.example:8443)" in state["text"] and "allowed_origins" in state["text"]
    jobs = len(shop.receipt.jobs)
    state = shop.click("print", printer="Kitchen")
    assert state["reason"] == "origin", state
    assert len(shop.receipt.jobs) == jobs


def test_denied_local_network_permission(shop):
    state = shop.open(SHOP, grant=False)
    assert (state["error"], state["reason"]) == ("AgentUnreachableError", "permission"), state
    assert "local network access" in state["text"], state


def test_stopped_agent_is_not_reachable(shop):
    shop.open(SHOP)
    for proc in shop.home.processes:
        proc.kill()
    state = shop.click("refresh")
    assert (state["error"], state["reason"]) == ("AgentUnreachableError", "not-running"), state
    assert "not reachable at http://127.0.0.1:9100" in state["text"] and "running" in state["text"], state
