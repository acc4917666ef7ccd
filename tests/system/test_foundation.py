"""The agent's command line, console mode and the frame around every HTTP route:
settings file at first start, usage text, /ping and /version, origin policy with its
CORS headers, preflights, the catch-all 404, the Host check and the request limits."""

import os
import re
from pathlib import Path

import pytest

from harness.http import parse_response

VERSION = "2.0.4"
PLAIN = "text/plain; charset=utf-8"

DEFAULT_SETTINGS = (
    b"{\n"
    b'  "default_printer": "",\n'
    b'  "network_printers": {},\n'
    b'  "enable_discovery": true,\n'
    b'  "receipt_width_dots": 576,\n'
    b'  "auto_update": true,\n'
    b'  "update_url": "https://updates.tovrin.example/downloads/print-agent/latest.json",\n'
    b'  "allowed_origins": []\n'
    b"}"
)

USAGE = (
    b"Tovrin Print Agent v2.0.4\n\n"
    b"This program runs as a Windows service and is managed by the installer.\n"
    b"  install-service    register and start the service (Administrator)\n"
    b"  uninstall-service  stop and remove the service (Administrator)\n"
    b"  console            run in this window for troubleshooting\n"
)

BANNER = "Tovrin Print Agent v2.0.4 \u2014 listening on 127.0.0.1:9100 (Ctrl+C to stop)\n".encode()

CONSOLE_LOG_LINE = re.compile(
    r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] === console mode v2\.0\.4 on 127\.0\.0\.1:9100 ===$", re.M)

CORS_HEADERS = {
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type",
    "Access-Control-Allow-Private-Network": "true",
}

# Extra origins of the shared agent's settings. The second one carries a trailing
# slash, so the same origin as a browser sends it (without slash) must not match.
LISTED_ORIGINS = ["http://localhost:3000", "http://127.0.0.1:8080/"]


def assert_error_reply(resp, status, message):
    assert (resp.status, resp.body) == (status, message.encode() + b"\n"), resp
    assert resp.header("Content-Type") == PLAIN, resp
    assert resp.header("X-Content-Type-Options") == "nosniff", resp


def access_control_headers(resp):
    return [name for name in resp.header_names() if name.startswith("access-control-")]


def assert_cors_headers(resp, origin=None):
    for name, value in CORS_HEADERS.items():
        assert resp.headers.get_all(name) == [value], (name, resp)
    assert resp.headers.get_all("Access-Control-Allow-Origin") == ([origin] if origin else None), resp
    assert len(access_control_headers(resp)) == len(CORS_HEADERS) + (1 if origin else 0), resp


@pytest.fixture(scope="module")
def served(platform, home_maker):
    """One console-mode agent per platform, shared by the read-only HTTP checks."""
    home = home_maker.new(platform)
    try:
        home.write_config(allowed_origins=LISTED_ORIGINS)
        yield home.start(["console"])
    finally:
        home.close()


@pytest.fixture
def client(served):
    return served.home.client()


# ---- command line ------------------------------------------------------------------


def test_version_on_fresh_data_directory(agent_home):
    """`version` prints the version and, on first start, creates the data directory with
    an empty log and the default settings, byte for byte."""
    assert not agent_home.data_dir.exists()
    result = agent_home.run(["version"])
    assert (result.returncode, result.stdout) == (0, b"2.0.4\n"), result
    assert sorted(p.name for p in agent_home.data_dir.iterdir()) == ["config.json", "print-agent.log"]
    assert agent_home.log_bytes() == b""
    assert agent_home.config_path.read_bytes() == DEFAULT_SETTINGS


def test_existing_settings_are_left_untouched(agent_home):
    """A settings file present at start-up is never rewritten, even when it is corrupt,
    empty or of the wrong types."""
    for content in (b"{not json", b"", b'{"receipt_width_dots": "wide"}', b'{"enable_discovery": false}'):
        agent_home.write_config(content)
        result = agent_home.run(["version"])
        assert (result.returncode, result.stdout) == (0, b"2.0.4\n"), (content, result)
        assert agent_home.config_path.read_bytes() == content
        assert not (agent_home.data_dir / "config.json.tmp").exists()


def test_usage_when_started_by_hand(agent_home):
    """Without a command, or with a word that is no command in exactly this spelling, a
    start by hand prints the usage text and ends with exit code 0."""
    env = agent_home.environment()
    assert "NOTIFY_SOCKET" not in env and "INVOCATION_ID" not in env
    cases = ([], ["Console"], ["foo"], ["VERSION", "console"], [""])
    # Under Wine, finding out that no service manager started the process takes about
    # 10 s, so the cases run side by side. A process that asks while Wine's service
    # manager is still starting its own services at boot can be handed one of their
    # control pipes, so Wine is booted first.
    assert agent_home.run(["version"]).returncode == 0
    started = [(args, agent_home.spawn(args)) for args in cases]
    for args, proc in started:
        result = proc.finish()
        assert (result.returncode, result.stdout) == (0, USAGE), (args, result)


def test_console_ignores_further_arguments(agent_home):
    """`console` followed by more words serves exactly like `console` alone."""
    agent_home.write_config()
    agent = agent_home.start(["console", "--port", "1234", "extra"])
    assert agent.wait_stdout(lambda out: len(out) >= len(BANNER)) == BANNER
    resp = agent_home.client().get("/version")
    assert (resp.status, resp.body) == (200, b"2.0.4")


def test_console_fails_when_port_is_taken(agent_home):
    """With 127.0.0.1:9100 already in use, `console` logs its start line, prints the
    banner, then ends with an "ERROR: …" line on standard error and exit code 1."""
    agent_home.write_config()
    with agent_home.netns.listen(9100):
        result = agent_home.run(["console"])
    assert result.returncode == 1, result
    assert result.stdout == BANNER, result
    assert CONSOLE_LOG_LINE.search(agent_home.log_text()), agent_home.log_text()
    # Log lines are mirrored to standard error, so the start line comes first there.
    err = result.stderr.decode("utf-8", errors="replace")
    assert CONSOLE_LOG_LINE.search(err), result
    assert re.search(r"^ERROR: \S.*\n\Z", err, re.M), result
    # The error names who holds the port: here this test's own process.
    if agent_home.platform == "linux":
        me = f"{Path('/proc/self/comm').read_text().strip()} (pid {os.getpid()})"
        assert err.endswith(f"ERROR: listen tcp 127.0.0.1:9100: bind: address already in use (held by {me})\n"), err
    else:  # Wine 8 reports no owner process ids
        assert err.endswith(" (held by a process the system does not name)\n"), err


# ---- console mode, /ping and /version -----------------------------------------------


def test_console_banner_and_log_line(served):
    """Console mode prints its banner on standard output right away and logs its start."""
    assert served.wait_stdout(lambda out: len(out) >= len(BANNER)) == BANNER
    assert CONSOLE_LOG_LINE.search(served.home.log_text()), served.home.log_text()


@pytest.mark.parametrize("method, path, body", [
    ("GET", "/ping", b"pong"),
    ("POST", "/ping", b"pong"),
    ("HEAD", "/ping", b""),
    ("GET", "/version", VERSION.encode()),
    ("POST", "/version", VERSION.encode()),
])
def test_ping_and_version(client, method, path, body):
    """/ping and /version answer any method with plain text and no line feed."""
    resp = client.request(method, path, body=b"{}" if method == "POST" else None)
    assert (resp.status, resp.body) == (200, body), resp
    assert resp.header("Content-Type") == PLAIN, resp


# ---- origin policy -------------------------------------------------------------------


def test_request_without_origin(client):
    """Callers without Origin (tray, tools) pass and get the CORS headers but no
    Access-Control-Allow-Origin."""
    resp = client.get("/ping")
    assert (resp.status, resp.body) == (200, b"pong")
    assert_cors_headers(resp)


@pytest.mark.parametrize("origin", [
    "https://tovrin.example",
    "https://shop.tovrin.example",
    "https://a.b.c.tovrin.example:8443",
    "https://partner-pos.example",
    "https://till-7.store.partner-pos.example:443",
    "HTTPS://shop.tovrin.example",  # the scheme is compared without case
    "http://localhost:3000",  # listed in allowed_origins
    "HTTP://LOCALHOST:3000",  # listed entries are compared without case
])
def test_accepted_origin_is_echoed(client, origin):
    """Trusted HTTPS origins and listed origins pass; the origin is echoed as sent."""
    resp = client.get("/ping", headers={"Origin": origin})
    assert (resp.status, resp.body) == (200, b"pong"), resp
    assert_cors_headers(resp, origin)


@pytest.mark.parametrize("origin", [
    "https://eviltovrin.example",  # ends with the domain's text, no dot before it
    "https://tovrin.example.evil.net",  # the domain followed by more labels
    "https://partner-pos.example.attacker.example:443",
    "http://tovrin.example",  # plain HTTP on a trusted domain
    "http://shop.tovrin.example",
    "https://SHOP.TOVRIN.EXAMPLE",  # host names are compared byte for byte
    "http://127.0.0.1:8080",  # listed only with a trailing slash
    "http://localhost:3001",
    "null",
    "tovrin.example",
])
def test_rejected_origin(served, client, origin):
    """Other origins get 403 "origin not allowed" without any access-control header, and
    the rejection is logged."""
    resp = client.get("/ping", headers={"Origin": origin})
    assert_error_reply(resp, 403, "origin not allowed")
    assert access_control_headers(resp) == [], resp
    needle = f'CORS: rejected origin "{origin}"'
    assert needle in served.home.wait_log(needle)


@pytest.mark.parametrize("path", ["/", "/nope", "/ping", "/printers"])
@pytest.mark.parametrize("origin, status", [
    ("https://shop.tovrin.example", 200),
    ("HTTP://LOCALHOST:3000", 200),
    (None, 200),
    ("https://eviltovrin.example", 403),
])
def test_preflight(client, path, origin, status):
    """OPTIONS on any path is answered by the frame: 200 with an empty body and the CORS
    headers, or 403 for a rejected origin."""
    headers = {"Access-Control-Request-Method": "POST",
               "Access-Control-Request-Headers": "content-type",
               "Access-Control-Request-Private-Network": "true"}
    if origin:
        headers["Origin"] = origin
    resp = client.request("OPTIONS", path, headers=headers)
    if status == 403:
        assert_error_reply(resp, 403, "origin not allowed")
        assert access_control_headers(resp) == [], resp
    else:
        assert (resp.status, resp.body) == (200, b""), resp
        assert_cors_headers(resp, origin)


# ---- route table ---------------------------------------------------------------------


@pytest.mark.parametrize("method, path", [
    ("GET", "/"),
    ("GET", "/printers/"),
    ("GET", "/nope"),
    ("POST", "/nope"),
    ("GET", "/PING"),
])
def test_unknown_paths_are_not_found(client, method, path):
    """Paths without a route of their own (and GET on "/") get the plain-text 404."""
    resp = client.request(method, path, body=b"x" if method == "POST" else None)
    assert_error_reply(resp, 404, "404 page not found")


@pytest.mark.parametrize("path, location", [
    ("/a/../ping", "/ping"),
    ("/./version", "/version"),
])
def test_unclean_path_redirects(client, path, location):
    """An unclean path is answered with a permanent redirect to the cleaned one."""
    resp = client.get(path)
    assert (resp.status, resp.header("Location")) == (301, location), resp


@pytest.mark.parametrize("target, location", [
    (b"/a/../x%0D%0ASet-Cookie:%20a=b", b"/x%0D%0ASet-Cookie:%20a=b"),
    (b"/a/../x%0ALocation:%20//evil.example", b"/x%0ALocation:%20/evil.example"),
    (b"/./%22%3E%3Cscript%3Ealert(1)%3C/script%3E", b"/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"),
    (b"/./%5C%5Cevil.example/", b"/%5C%5Cevil.example/"),
    (b"//evil.example/%2E%2E/", b"/"),
    (b"/./nul%00x'y", b"/nul%00x'y"),
    (b"/./\xfe\xff%C3%A9", b"/%FE%FF%C3%A9"),
    (b"/./ping?a=\"<b>\"&c=%41", b"/ping?a=%22%3Cb%3E%22&c=%41"),
], ids=["crlf-header", "lf-location", "markup", "backslashes", "double-slash", "nul-quote", "non-utf8", "query"])
def test_redirect_writes_the_path_back_escaped(client, target, location):
    """Whatever a request smuggles into its path through escapes, the redirect's raw reply
    carries exactly one Location header in URL form and an HTML body without markup of the
    requester's."""
    raw = client.raw_exchange(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nConnection: close\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 301 Moved Permanently", raw
    names = [line.split(b":", 1)[0].lower() for line in lines[1:]]
    assert sorted(set(names)) == sorted(names), raw  # no header twice
    assert not {b"set-cookie"} & set(names), raw
    assert [line for line in lines if line.lower().startswith(b"location:")] == [b"Location: " + location], raw
    escaped = location.replace(b"&", b"&amp;").replace(b"'", b"&#39;")
    assert body == b'<a href="' + escaped + b'">Moved Permanently</a>.\n\n', raw


@pytest.mark.parametrize("site, status", [
    (None, 200), ("none", 200), ("same-origin", 200), ("cross-site", 403), ("same-site", 403),
])
def test_requests_without_origin_by_fetch_site(served, client, site, status):
    """A browser sends no Origin with a page's cross-site <img>/<script> GET but says
    Sec-Fetch-Site; those are refused, while programs (no such header) and addresses the
    user typed ("none") are served."""
    headers = {"Sec-Fetch-Site": site} if site else {}
    resp = client.get("/ping", headers=headers)
    if status == 200:
        assert (resp.status, resp.body) == (200, b"pong"), resp
    else:
        assert_error_reply(resp, 403, "origin not allowed")
        assert access_control_headers(resp) == [], resp
        assert "HTTP 403: origin not allowed" in served.home.wait_log("HTTP 403: origin not allowed")


@pytest.mark.parametrize("host, allowed", [
    ("127.0.0.1:9100", True),
    ("127.0.0.1", True),
    ("localhost:9100", True),
    ("localhost", True),
    ("[::1]:9100", True),
    ("evil.example", False),
    ("evil.example:9100", False),
    ("localhost.evil.example:9100", False),
    ("127.0.0.1.nip.example", False),
])
def test_host_header(client, host, allowed):
    """Only loopback names are accepted as Host, so a page on a rebound DNS name can't
    reach the API; others get 403 "host not allowed"."""
    resp = client.get("/ping", headers={"Host": host})
    if allowed:
        assert (resp.status, resp.body) == (200, b"pong"), resp
    else:
        assert_error_reply(resp, 403, "host not allowed")


@pytest.mark.parametrize("target, host, status, body", [
    (b"http://127.0.0.1:9100/ping", b"127.0.0.1:9100", 200, b"pong"),
    (b"HTTP://localhost:9100/version?x=1", b"127.0.0.1:9100", 200, b"2.0.4"),
    (b"http://127.0.0.1:9100/ping", b"evil.example", 200, b"pong"),  # the target's authority counts
    (b"http://evil.example:9100/ping", b"127.0.0.1:9100", 403, b"host not allowed\n"),
    (b"http://127.0.0.1:9100/printers/", b"127.0.0.1:9100", 404, b"404 page not found\n"),
], ids=["ping", "version", "host-header-ignored", "foreign-authority", "not-found"])
def test_absolute_form_targets(client, target, host, status, body):
    """A request target in absolute form is served as the path it names, with the Host
    check applied to its authority."""
    resp = client.send_raw(b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
    assert (resp.status, resp.body) == (status, body), resp


def test_two_host_headers_are_refused(client):
    """A request with two Host headers is malformed: 400, whichever comes first."""
    for first, second in [(b"127.0.0.1:9100", b"evil.example"), (b"evil.example", b"127.0.0.1:9100"),
                          (b"127.0.0.1:9100", b"127.0.0.1:9100")]:
        resp = client.send_raw(b"GET /ping HTTP/1.1\r\nHost: " + first + b"\r\nHost: " + second + b"\r\n\r\n")
        assert_error_reply(resp, 400, "too many Host headers")


def _oversized_header_request():
    lines = b"".join(b"X-Fill-%d: %s\r\n" % (i, b"a" * 1000) for i in range(80))
    return b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9100\r\n" + lines + b"\r\n"


@pytest.mark.parametrize("request_bytes, status", [
    (b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nContent-Length: 40000000\r\n\r\n", 413),
    (b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nTransfer-Encoding: chunked\r\n\r\n2800000\r\n", 413),
    (_oversized_header_request(), 431),
], ids=["content-length", "chunked", "header-block"])
def test_request_limits(client, request_bytes, status):
    """A body over 32 MiB, declared or chunked, gets 413 before it is sent; a header
    block over 64 KiB gets 431; both as plain-text error replies."""
    resp = client.send_raw(request_bytes, method="POST", timeout=10)
    assert resp.status == status, resp
    assert resp.header("Content-Type") == PLAIN, resp
    assert resp.header("X-Content-Type-Options") == "nosniff", resp
    assert resp.body.endswith(b"\n"), resp
    assert_cors_headers(resp)


def _chunked(body, size=1 << 20):
    parts = [b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size]) for i in range(0, len(body), size)]
    return b"".join(parts) + b"0\r\n\r\n"


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_client_that_sends_a_whole_oversized_body_reads_the_413(client, framing):
    """A client that writes all of a 40 MiB body before it reads still gets the 413,
    every time: after refusing, the agent reads and drops the rest instead of closing
    on unread input (which would reset the connection and lose the reply)."""
    body = b"x" * (40 << 20)
    if framing == "chunked":
        head, payload = b"Transfer-Encoding: chunked\r\n", _chunked(body)
    else:
        head, payload = b"Content-Length: %d\r\n" % len(body), body
    request = b"POST /print-image HTTP/1.1\r\nHost: 127.0.0.1:9100\r\n" + head + b"\r\n"
    for _ in range(4):
        sock = client.connect(timeout=20)
        try:
            sock.sendall(request)
            sock.sendall(payload)  # a reset here is the fault
            chunks = []
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        finally:
            sock.close()
        resp = parse_response(b"".join(chunks), "POST")
        assert_error_reply(resp, 413, "request body too large (limit 32 MiB)")


@pytest.mark.parametrize("request_bytes, status", [
    (b"POST /print-image HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nOrigin: ORIGIN\r\nContent-Length: 40000000\r\n\r\n", 413),
    (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nOrigin: ORIGIN\r\nTransfer-Encoding: chunked\r\n\r\n2800000\r\n", 413),
    (_oversized_header_request().replace(b"\r\nHost:", b"\r\nOrigin: ORIGIN\r\nHost:"), 431),
], ids=["content-length", "chunked", "header-block"])
@pytest.mark.parametrize("origin, allowed", [
    ("https://shop.tovrin.example", True),
    ("http://localhost:3000", True),
    ("https://eviltovrin.example", False),
])
def test_limit_refusals_carry_the_origins_cors_headers(client, request_bytes, status, origin, allowed):
    """A page of an allowed origin can read why its request was too large: 413 and 431
    carry the CORS headers of its other replies; other origins get none."""
    resp = client.send_raw(request_bytes.replace(b"ORIGIN", origin.encode()), method="POST", timeout=10)
    assert resp.status == status, resp
    if allowed:
        assert_cors_headers(resp, origin)
    else:
        assert access_control_headers(resp) == [], resp
