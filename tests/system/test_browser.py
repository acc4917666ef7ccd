"""What a real browser may do with the agent: headless Chromium, driven by selenium, loads
pages from made-up sites (mapped to 127.0.0.1 inside the agent's network namespace) and
calls the agent from them, so the browser itself decides which headers go out."""

import json
import shutil
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from harness.netns import run_in_netns

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PAGE_PORT = 8000
SHOP = f"http://shop.test:{PAGE_PORT}"          # listed in allowed_origins
EVIL = f"http://evil.test:{PAGE_PORT}"          # any other site
SAME_SITE = f"http://127.0.0.1:{PAGE_PORT}"      # same host as the agent, another port

# A page that loads the test print as an image, the way any site could embed it.
IMG_PAGE = b"""<!doctype html><title>loading</title>
<img src="http://127.0.0.1:9100/test-print?printer=Kitchen"
     onload="document.title='loaded'" onerror="document.title='failed'">"""


class _Pages(BaseHTTPRequestHandler):
    def do_GET(self):
        body = IMG_PAGE if self.path.startswith("/img") else b"<!doctype html><title>blank</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _browse(netns, steps):
    """Run steps(driver) with a page server and Chromium inside the namespace. Both are
    started from a thread that has entered it, so their sockets and processes live there."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    def body():
        pages = ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), _Pages)
        threading.Thread(target=pages.serve_forever, daemon=True).start()
        profile = tempfile.mkdtemp(prefix="tvr-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={profile}",
                    "--host-resolver-rules=MAP shop.test 127.0.0.1, MAP evil.test 127.0.0.1"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        try:
            return steps(driver)
        finally:
            driver.quit()
            pages.shutdown()
            pages.server_close()
            shutil.rmtree(profile, ignore_errors=True)

    return run_in_netns(netns.path, body)


def _wait_title(driver, titles, timeout=15.0):
    deadline = time.monotonic() + timeout
    while driver.title not in titles:
        if time.monotonic() > deadline:
            raise AssertionError(f"page title stayed {driver.title!r}")
        time.sleep(0.05)
    return driver.title


def _fetch(driver, url, method="GET", body=None):
    """fetch() from the current page; returns [status, text] or ["error", message]."""
    return driver.execute_async_script(
        """const [url, method, body, done] = arguments;
           fetch(url, {method, body, headers: body ? {"Content-Type": "application/json"} : {}})
             .then(async r => done([r.status, await r.text()]), e => done(["error", String(e)]));""",
        url, method, body)


def test_other_sites_cannot_print_through_an_image(platform, agent_home, fake_printer):
    """A page of any other site (cross-site, or same-site on another port) that embeds
    /test-print as an image prints nothing: the agent refuses the request, which carries
    no Origin, by its Sec-Fetch-Site. A page of an allowed origin still prints with fetch,
    an address typed by the user is still served, and so is a program's request."""
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        pytest.skip("chromium and chromedriver are not installed")
    printer = fake_printer(netns=agent_home.netns)
    agent_home.write_config(network_printers={"Kitchen": printer.address}, allowed_origins=[SHOP])
    agent_home.start(["console"])

    def steps(driver):
        outcome = {}
        for site in (EVIL, SAME_SITE):
            driver.get(f"{site}/img")
            outcome[site] = _wait_title(driver, {"loaded", "failed"})
        driver.get(f"{SHOP}/")
        outcome["fetch"] = _fetch(driver, "http://127.0.0.1:9100/test-print", "POST",
                                  json.dumps({"printer": "Kitchen"}))
        driver.get("http://127.0.0.1:9100/ping")
        outcome["typed"] = driver.find_element("tag name", "body").text
        return outcome

    outcome = _browse(agent_home.netns, steps)
    assert outcome[EVIL] == "failed" and outcome[SAME_SITE] == "failed", outcome
    assert outcome["fetch"] == [200, "OK"], outcome
    assert outcome["typed"] == "pong", outcome
    printer.wait_for_jobs(1)

    # A program (like the tray) sends neither Origin nor Sec-Fetch-Site.
    resp = agent_home.client(timeout=30).get("/test-print?printer=Kitchen")
    assert (resp.status, resp.body) == (200, b"OK"), resp
    printer.wait_for_jobs(2)
    time.sleep(0.5)
    assert len(printer.jobs) == 2, printer.jobs  # the two image loads printed nothing
    log = agent_home.log_text()
    assert log.count("HTTP 403: origin not allowed") == 2, log
