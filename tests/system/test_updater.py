"""The update check as the service host runs it, in a real binary built from the
updater's code (tovrin-update-check: one CheckOnce with the running version from its
command line, or the download step alone). The update host is a local HTTP server in
the agent home's network namespace; the settings file names it in update_url.

Windows runs under Wine with WinHTTP, BCrypt, WinVerifyTrust and CreateProcessW; its
installer is a stand-in program that records its arguments, signed with the build's key
(the publisher that the build pins) and stamped with the manifest's version. On Linux the package manager installs
updates, so a check stops after saying that a newer version exists, and the download
is tested through the driver's download mode."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import signing
from harness.agent import REPO_ROOT, agent_binary
from harness.winepc import WinePC, build_version
from harness.updateserver import UpdateServer

RUNNING = "2.0.4"
LAUNCHING = "update: launching installer silently \u2014 the service will restart"
PACKAGE_MANAGER = "update: installing it is left to the system's package manager; nothing downloaded"
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$")
MiB = 1 << 20


def tool(platform, name):
    suffix = ".exe" if platform == "windows" else ""
    return agent_binary(platform).parent / f"{name}{suffix}"


@pytest.fixture
def update_home(platform, home_maker):
    """An agent home whose program is the update-check driver, with an update server
    inside its namespace: yields (home, server)."""
    driver = tool(platform, "tovrin-update-check")
    if not driver.is_file():
        pytest.skip(f"{driver} is not built")
    homes, servers = [], []

    def make():
        home = home_maker.new(platform, binary=driver)
        homes.append(home)
        server = UpdateServer(home.netns)
        servers.append(server)
        return home, server

    yield make
    for server in servers:
        server.close()
    for home in homes:
        home.close()


def log_lines(home):
    lines = []
    for raw in home.log_text().splitlines():
        m = LINE.match(raw)
        assert m, f"not a log line: {raw!r}"
        lines.append(m.group(1))
    return lines


def reset(home, server, **settings):
    """A clean data directory (settings only) and an empty request record."""
    shutil.rmtree(home.data_dir, ignore_errors=True)
    home.write_config(**settings)
    server.clear_requests()


def check(home, *args, timeout=None):
    result = home.run(list(args), timeout=timeout)
    assert result.returncode in (0, 1), result
    return result


def updates_dir(home):
    return home.data_dir / "updates"


def manifest(version, url="http://127.0.0.1:1/none", sha256="0" * 64):
    return json.dumps({"version": version, "url": url, "sha256": sha256, "notes": "test"}).encode()


# ---- checks that end before any download --------------------------------------------

CHECK_CASES = [
    # name, settings changes, routes {path: Route kwargs}, running version, expected log lines
    # (with {url} for the manifest URL), installer requested
    ("auto update off", {"auto_update": False}, {"/latest.json": dict(body=manifest("9.0.0"))}, RUNNING, []),
    ("no update url", {"update_url": ""}, {}, RUNNING, []),
    ("manifest 404", {}, {}, RUNNING, ["update: check skipped: update manifest returned HTTP 404"]),
    ("manifest without sha256", {}, {"/latest.json": dict(body=b'{"version": "9.0.0", "url": "http://x/s.exe"}')},
     RUNNING, ["update: check skipped: update manifest is missing version, url or sha256"]),
    ("not JSON", {}, {"/latest.json": dict(body=b"<html>maintenance</html>")}, RUNNING,
     ["update: check skipped: cannot parse update manifest: invalid JSON at offset 0: Invalid value."]),
    ("wrong type", {}, {"/latest.json": dict(body=b'{"version": 9, "url": "u", "sha256": "s"}')}, RUNNING,
     ['update: check skipped: cannot parse update manifest: json: field "version" must be a string, not number']),
    ("cut at 1 MiB", {}, {"/latest.json": dict(body=b'{"version": "9.0.0", "notes": "' + b"n" * (2 * MiB) + b'"}')},
     RUNNING, ["update: check skipped: cannot parse update manifest: unexpected EOF"]),
    ("equal", {}, {"/latest.json": dict(body=manifest("2.0.4"))}, RUNNING,
     ['update: already current (running 2.0.4, latest "2.0.4")']),
    ("older, keys in other cases, trailing text", {},
     {"/latest.json": dict(body=b'{"VERSION": "2.0.3", "Url": "http://x/s.exe", "SHA256": "ab"} trailing')},
     RUNNING, ['update: already current (running 2.0.4, latest "2.0.3")']),
    ("hotfix suffix", {}, {"/latest.json": dict(body=manifest("2.0.4-hotfix"))}, RUNNING,
     ['update: already current (running 2.0.4, latest "2.0.4-hotfix")']),
    # The manifest's version is quoted: a line feed in it cannot start a log line.
    ("line feed in the version", {}, {"/latest.json": dict(body=manifest("2.0.3\n[2026-01-01 00:00:00] forged"))},
     RUNNING, ['update: already current (running 2.0.4, latest "2.0.3\\n[2026-01-01 00:00:00] forged")']),
]


def route_redirect_chain(server, n, end):
    """Routes /r/n -> /r/(n-1) -> ... -> /r/1 -> end: n redirects of every kind, the
    odd ones with an absolute Location, the even ones with a relative one."""
    for i in range(n, 0, -1):
        target = f"/r/{i - 1}" if i > 1 else end
        server.route(f"/r/{i}", "redirect", location=server.url(target) if i % 2 else target,
                     status=(301, 302, 303, 307, 308)[i % 5])


def test_update_checks_that_download_nothing(platform, update_home):
    """Manifest failures and versions that are not newer: the exact log line, and no
    request for an installer. Redirects: 10 are followed, the 11th is refused. A host
    that never answers ends the check within 30 s (run beside the other cases)."""
    home, server = update_home()
    # The slow hosts run beside the other cases, each in a home of its own: one that
    # never answers, one that answers and then sends a byte a second.
    slow = []
    for kind in ("hang", "trickle"):
        slow_home, slow_server = update_home()
        url = slow_server.route("/latest.json", kind, body=b'{"version": "9.0.0", "notes": "', length=1000)
        reset(slow_home, slow_server, auto_update=True, update_url=url)
        outcome = {"home": slow_home, "server": slow_server, "url": url}

        def run(outcome=outcome):
            start = time.monotonic()
            outcome["result"] = outcome["home"].run([RUNNING], timeout=90)
            outcome["seconds"] = time.monotonic() - start

        outcome["thread"] = threading.Thread(target=run, name=f"update-{kind}", daemon=True)
        outcome["thread"].start()
        slow.append(outcome)

    installer = server.route("/installer.exe", body=b"never fetched")
    for name, settings, routes, running, want in CHECK_CASES:
        server.routes = {"/installer.exe": server.routes["/installer.exe"]}
        for path, reply in routes.items():
            server.route(path, **reply)
        reset(home, server, **{"auto_update": True, "update_url": server.url("/latest.json"), **settings})
        check(home, running)
        assert log_lines(home) == want, name
        if want:
            assert server.requests == ["/latest.json"], name
        else:
            assert server.requests == [], name  # no request at all
        assert not updates_dir(home).exists(), name
    assert installer  # routed, never requested (checked above)

    # Redirects: 10 followed to an equal version; an 11th refused with the client's error.
    server.routes = {}
    server.route("/latest.json", body=manifest("2.0.4"))
    route_redirect_chain(server, 11, "/latest.json")
    reset(home, server, auto_update=True, update_url=server.url("/r/10"))
    check(home, RUNNING)
    assert log_lines(home) == ['update: already current (running 2.0.4, latest "2.0.4")']
    assert server.requests == [f"/r/{i}" for i in range(10, 0, -1)] + ["/latest.json"]
    reset(home, server, auto_update=True, update_url=server.url("/r/11"))
    check(home, RUNNING)
    [line] = log_lines(home)
    assert line.startswith(f"update: check skipped: GET {server.url('/r/11')}: "), line
    assert server.requests == [f"/r/{i}" for i in range(11, 0, -1)]

    # Newer versions: v2.0.10 over 2.0.9 (on Linux the check stops with the
    # package-manager line; on Windows the download cases below go all the way).
    if platform == "linux":
        server.route("/latest.json", body=manifest("v2.0.10", url=server.url("/installer.exe")))
        reset(home, server, auto_update=True, update_url=server.url("/latest.json"))
        check(home, "2.0.9")
        assert log_lines(home) == ['update: "v2.0.10" available (running 2.0.9)', PACKAGE_MANAGER]
        assert server.requests == ["/latest.json"]
        assert not updates_dir(home).exists()

    for outcome in slow:
        outcome["thread"].join(120)
        assert "result" in outcome, f"the check of {outcome['url']} did not end"
        [line] = log_lines(outcome["home"])
        # Before the header the request fails; during the body the manifest is cut short.
        assert re.match(rf"update: check skipped: (cannot parse update manifest: )?GET {outcome['url']}: ", line), line
        assert outcome["server"].requests == ["/latest.json"]
        # The 30 s bound, plus the start of the program (Wine takes a few seconds).
        assert 29 <= outcome["seconds"] <= (40 if platform == "linux" else 50), (line, outcome["seconds"])


# ---- downloads ----------------------------------------------------------------------


PLACEHOLDER = "0.0.0-version-placeholder-0123456789".encode("utf-16-le")


def stamp(data, version):
    """The stand-in installer with version in its version resource: the text (over the
    placeholder, the rest NULs) and the fixed part's file and product versions."""
    assert data.count(PLACEHOLDER) == 2, "the stand-in installer has no version placeholder"
    text = version.encode("utf-16-le")
    assert len(text) <= len(PLACEHOLDER), version
    data = data.replace(PLACEHOLDER, text + b"\0" * (len(PLACEHOLDER) - len(text)))
    numbers = [int(n) for n in re.findall(r"\d+", version.split("-")[0])][:4]
    numbers += [0] * (4 - len(numbers))
    fixed = struct.pack("<II", numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
    signature = struct.pack("<I", 0xFEEF04BD)
    assert data.count(signature) == 1
    at = data.index(signature)
    return data[:at + 8] + fixed + fixed + data[at + 24:]


def installer_bytes(platform, key_dir=signing.BUILD_SIGNING_DIR, version="2.1.0"):
    """Windows: the stand-in installer as the setup program of version, with 2 MiB of
    padding after its image (a PE file runs with data appended), signed with the key in
    key_dir (None: unsigned). Linux: 3 MiB of data."""
    if platform == "windows":
        fake = tool(platform, "tovrin-fake-installer")
        if not fake.is_file():
            pytest.skip(f"{fake} is not built")
        if not signing.available():
            pytest.skip("osslsigncode or the build's signing key is missing")
        data = stamp(fake.read_bytes(), version) + os.urandom(2 * MiB)
        return data if key_dir is None else signing.sign(data, key_dir)
    return os.urandom(3 * MiB)


def signed_line(version):
    return f"update: TovrinPrintAgentSetup-{version}.exe is signed by the pinned publisher"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def repeated_sha(block, length):
    h = hashlib.sha256()
    left = length
    while left > 0:
        h.update(block[:left])
        left -= len(block[:left])
    return h.hexdigest()


def run_download(platform, home, server, version, url, digest, before=None):
    """One download as the agent does it, in a clean data directory (before() runs
    once it is there): on Windows a whole check (the manifest names the installer), on
    Linux the driver's download mode. Returns the driver's output."""
    server.route("/latest.json", body=manifest(version, url, digest))
    reset(home, server, auto_update=True, update_url=server.url("/latest.json"))
    if before:
        before()
    if platform == "windows":
        return check(home, RUNNING, timeout=120)
    return check(home, "--download", version, url, digest, timeout=120)


def available(version, running=RUNNING):
    # The agent quotes the manifest's version as JSON would, for the texts used here.
    return f"update: {json.dumps(version, ensure_ascii=False)} available (running {running})"


def expected_lines(platform, version, outcome):
    if platform == "windows":
        return [available(version), *outcome]
    return [line for line in outcome if line != LAUNCHING and not line.endswith("signed by the pinned publisher")]


def peak_rss_kb(result):
    return int(re.search(rb"peak_rss_kb=(\d+)", result.stdout).group(1))


def launched_args(home, timeout):
    record = updates_dir(home) / "launched.txt"
    deadline = time.monotonic() + timeout
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    return record.read_text() if record.exists() else None


def test_update_downloads(platform, update_home):
    """Installer downloads: verified with a lower- or upper-case digest and started with
    /S (Windows), overwriting an older file of the same name; a digest mismatch, a body
    beyond 100 MiB, a dropped connection, a failed request and a version that is no file
    name leave nothing behind and start nothing."""
    home, server = update_home()
    name = "TovrinPrintAgentSetup-{}.exe"

    # Verified and started; an earlier, longer file of the same name is replaced.
    for version, upper in (("2.1.0", False), ("2.2.0", True)):
        data = installer_bytes(platform, version=version)
        server.route("/installer.exe", body=data)
        digest = sha(data).upper() if upper else sha(data)

        def older_file():
            updates_dir(home).mkdir(parents=True)
            (updates_dir(home) / name.format(version)).write_bytes(b"x" * (len(data) + 12345))

        result = run_download(platform, home, server, version, server.url("/installer.exe"), digest, older_file)
        want = [f"update: downloaded {name.format(version)} ({len(data)} bytes, sha256 verified)",
                signed_line(version), LAUNCHING]
        assert log_lines(home) == expected_lines(platform, version, want), result
        assert (updates_dir(home) / name.format(version)).read_bytes() == data
        if platform == "windows":
            assert launched_args(home, 20) == "/S\n"
            assert server.requests == ["/latest.json", "/installer.exe"]
        else:
            assert f"path=/var/lib/tovrin/print-agent/updates/{name.format(version)}".encode() in result.stdout
            baseline_kb = peak_rss_kb(result)

    other = sha(b"something else")
    big_block = os.urandom(MiB)
    big = 100 * MiB + MiB
    server.route("/huge.exe", "stream", body=big_block, length=big)
    server.route("/drop.exe", "drop", body=data, length=len(data), send=300000)
    server.route("/missing.exe", status=404, body=b"gone\n")
    failures = [
        ("2.3.0", "/installer.exe", other,
         f"checksum mismatch \u2014 expected {other}, got {sha(data)} (download rejected)"),
        ("2.4.0", "/huge.exe", repeated_sha(big_block, big),
         f"checksum mismatch \u2014 expected {repeated_sha(big_block, big)}, "
         f"got {repeated_sha(big_block, 100 * MiB)} (download rejected)"),
        ("2.5.0", "/drop.exe", sha(data), "download failed after 300000 bytes: GET "),
        ("2.6.0", "/missing.exe", sha(data), "installer download returned HTTP 404"),
        ("2.7.0/../../evil", "/installer.exe", sha(data),
         "version \"2.7.0/../../evil\" cannot be part of the installer's file name"),
        ("2.7.0\\..\\..\\evil", "/installer.exe", sha(data),
         "version \"2.7.0\\\\..\\\\..\\\\evil\" cannot be part of the installer's file name"),
    ]
    for version, path, digest, error in failures:
        result = run_download(platform, home, server, version, server.url(path), digest)
        [*before, last] = log_lines(home)
        assert before == expected_lines(platform, version, [])
        assert last.startswith(f"update: download failed: {error}"), (version, last, result)
        assert server.requests[-1] == path
        # Nothing left behind, nothing started, nothing written outside the folder.
        leftovers = sorted(p.name for p in updates_dir(home).iterdir()) if updates_dir(home).exists() else []
        assert leftovers == [], (version, leftovers)
        others = sorted(p.name for p in home.data_dir.iterdir() if p.name != "updates")
        assert others == ["config.json", "print-agent.log"], (version, others)
        if platform == "linux" and path == "/huge.exe":
            # Streamed: the peak memory barely grows over that of a 3 MiB download
            # (the sanitizers' own share is in both).
            peak = peak_rss_kb(result)
            assert (peak - baseline_kb) * 1024 < 32 * MiB, f"peak RSS {peak} kB (3 MiB download: {baseline_kb} kB)"
    if platform == "windows":
        assert launched_args(home, 1) is None


def test_update_starts_only_the_pinned_publishers_setup_of_the_manifests_version(platform, update_home, tmp_path):
    """Windows: an installer whose digest matches the manifest starts only when
    WinVerifyTrust accepts its signature, its signer is the pinned publisher and its
    version resource names the setup program at the manifest's version. Unsigned, signed
    with another key or an expired one, changed after signing (the update server vouches
    for the changed file's digest), another program of the publisher's, or the setup of
    another version: the check logs why, starts nothing and deletes the file."""
    if platform != "windows":
        pytest.skip("Linux starts no installer")
    home, server = update_home()
    other = signing.make_key(tmp_path / "other")
    expired = signing.make_key(tmp_path / "expired", expired=True)
    tampered = bytearray(installer_bytes(platform, version="2.3.0"))
    tampered[len(tampered) // 2] ^= 0xFF  # in the padding, which the signature covers
    uninstaller = installer_bytes(platform, version="2.6.0", key_dir=None).replace(
        "Tovrin Print Agent Setup".encode("utf-16-le"), "Tovrin Print Agent Other".encode("utf-16-le"))
    cases = [
        ("2.1.0", installer_bytes(platform, key_dir=None, version="2.1.0"), "the installer is not signed (0x800B0100)"),
        ("2.2.0", installer_bytes(platform, key_dir=other, version="2.2.0"),
         f"the installer is signed by another publisher (certificate sha256 {signing.cert_sha256(other)}, "
         f"expected {signing.cert_sha256()})"),
        ("2.3.0", bytes(tampered), "the installer's signature does not match its content (0x80096010)"),
        # Wine accepts a certificate that has expired (Windows refuses it for expiry, whose
        # text a unit test proves): refused here for its publisher.
        ("2.4.0", installer_bytes(platform, key_dir=expired, version="2.4.0"),
         f"the installer is signed by another publisher (certificate sha256 {signing.cert_sha256(expired)}, "
         f"expected {signing.cert_sha256()})"),
        ("99.0.0", installer_bytes(platform, version="2.0.3"),
         'TovrinPrintAgentSetup-99.0.0.exe is version "2.0.3", not the manifest\'s "99.0.0"'),
        ("2.6.0", signing.sign(uninstaller),
         'TovrinPrintAgentSetup-2.6.0.exe is not the setup program (product "Tovrin Print Agent", '
         'description "Tovrin Print Agent Other")'),
    ]
    for version, data, reason in cases:
        server.route("/setup.exe", body=data)
        run_download(platform, home, server, version, server.url("/setup.exe"), sha(data))
        file = f"TovrinPrintAgentSetup-{version}.exe"
        lines = log_lines(home)
        assert lines[:2] == [available(version), f"update: downloaded {file} ({len(data)} bytes, sha256 verified)"]
        assert lines[-1] == f"update: install failed: {reason}", version
        assert launched_args(home, 2) is None, version
        assert list(updates_dir(home).iterdir()) == [], version


def uninstaller_of_the_build(build, home_maker, tmp_path):
    """The signed uninstaller that the build's setup program installs: staged beside the
    programs, or else taken from a Wine prefix that the setup program installed."""
    staged = build / "setup-stage" / "uninstall.exe"
    if staged.is_file():
        return staged.read_bytes()
    setup = build / f"TovrinPrintAgentSetup-{build_version(build)}.exe"
    if not setup.is_file():
        pytest.skip(f"{setup} is not built")
    home = home_maker.new("windows")
    try:
        home.write_config()  # discovery off before the installed service starts
        pc = WinePC(home)
        assert pc.run(setup, "/S").returncode == 0
        return (pc.install_dir / "uninstall.exe").read_bytes()
    finally:
        home.close()


def test_update_refuses_an_older_setup_and_the_uninstaller(platform, update_home, home_maker, tmp_path):
    """Windows, with the build's own signed files: a manifest that offers a newer version
    but points at the setup program of an older one (a silent downgrade), or at the
    uninstaller with the uninstaller's own version: each is refused with what its version
    resource says, nothing starts and the file is deleted."""
    if platform != "windows":
        pytest.skip("Linux starts no installer")
    build = agent_binary(platform).parent
    version = build_version(build)
    if shutil.which("makensis") is None or not signing.available():
        pytest.skip("makensis, osslsigncode or the build's signing key is missing")
    older = tmp_path / "older-setup.exe"
    subprocess.run(["sh", str(REPO_ROOT / "installer" / "windows" / "package.sh"), str(build / "tovrin-print-agent.exe"),
                    str(build / "tovrin-print-tray.exe"), "2.0.3", str(signing.BUILD_SIGNING_DIR),
                    str(build / "generated" / "icons" / "blue.ico"), str(tmp_path / "stage"), str(older)],
                   check=True, capture_output=True, timeout=300)
    uninstaller = uninstaller_of_the_build(build, home_maker, tmp_path)
    home, server = update_home()
    cases = [
        # offered version, running version, file, refusal
        ("99.0.0", RUNNING, older.read_bytes(),
         re.escape('TovrinPrintAgentSetup-99.0.0.exe is version "2.0.3", not the manifest\'s "99.0.0"')),
        # Its own version, newer than the running one: only its identity tells it apart
        # (its own description, or its own certificate).
        (version, "2.0.0", uninstaller,
         re.escape(f"TovrinPrintAgentSetup-{version}.exe is not the setup program (product ") +
         "|the installer is signed by another publisher"),
    ]
    for offered, running, data, refusal in cases:
        server.route("/setup.exe", body=data)
        server.route("/latest.json", body=manifest(offered, server.url("/setup.exe"), sha(data)))
        reset(home, server, auto_update=True, update_url=server.url("/latest.json"))
        check(home, running, timeout=120)
        lines = log_lines(home)
        assert lines[0] == available(offered, running), lines
        assert re.match(f"update: install failed: ({refusal})", lines[-1]), lines
        assert LAUNCHING not in lines
        assert list(updates_dir(home).iterdir()) == [], offered


def test_redirects_never_leave_https(platform, home_maker, tmp_path):
    """Linux (libcurl): a manifest asked for over https may be redirected to another
    https address, but a redirect to http is refused with the address it named, and the
    http server is never asked. (The Windows client applies the same rule, tested on its
    own; an https server under Wine needs a root certificate in the prefix's store.)"""
    if platform != "linux":
        pytest.skip("https under Wine needs the test certificate in the prefix's root store")
    driver = tool(platform, "tovrin-update-check")
    if not driver.is_file():
        pytest.skip(f"{driver} is not built")
    cert, key = signing.make_tls_certificate(tmp_path / "tls")
    # The driver runs in a mount namespace of its own: there the test certificate is
    # the only one libcurl trusts.
    wrapper = tmp_path / "update-check-with-test-ca"
    wrapper.write_text(f'#!/bin/sh\nmount --bind {cert} /etc/ssl/certs/ca-certificates.crt && exec {driver} "$@"\n')
    wrapper.chmod(0o755)
    home = home_maker.new(platform, binary=wrapper)
    plain, secure = UpdateServer(home.netns), UpdateServer(home.netns, tls=(cert, key))
    try:
        plain.route("/latest.json", body=manifest("9.0.0"))
        secure.route("/latest.json", body=manifest("2.0.4"))
        secure.route("/moved", "redirect", location="/latest.json", status=301)
        secure.route("/down", "redirect", location=plain.url("/latest.json"), status=302)
        secure.route("/down-later", "redirect", location="/down", status=308)
        for start, want in (
                ("/moved", 'update: already current (running 2.0.4, latest "2.0.4")'),
                ("/down", f"update: check skipped: GET {secure.url('/down')}: "
                          f"refused a redirect from https to \"{plain.url('/latest.json')}\""),
                ("/down-later", f"update: check skipped: GET {secure.url('/down-later')}: "
                                f"refused a redirect from https to \"{plain.url('/latest.json')}\"")):
            reset(home, secure, auto_update=True, update_url=secure.url(start))
            check(home, RUNNING, timeout=60)
            assert log_lines(home) == [want], start
        assert plain.requests == []
    finally:
        plain.close()
        secure.close()
        home.close()


# ---- the agent itself ---------------------------------------------------------------


def test_the_service_checks_90_seconds_after_running_and_console_mode_never(home_maker):
    """The real agent: run as a service (systemd notify on Linux, the service control
    manager under Wine) it asks the manifest about 90 s after reporting running and acts
    on a newer version (Windows: downloads, verifies and starts the installer; Linux:
    leaves it to the package manager). In console mode it asks nothing. All agents run
    side by side, so the test takes the 90 s once."""
    platforms = [p for p in ("linux", "windows")
                 if agent_binary(p).is_file() and (p == "linux" or shutil.which("wine"))]
    if not platforms:
        pytest.skip("no agent is built")
    started = {}
    cleanups = []
    try:
        agents = []
        for platform in platforms:
            data = installer_bytes(platform, version="2.1.0")
            for mode in ("service", "console"):
                home = home_maker.new(platform)
                cleanups.append(home.close)
                server = UpdateServer(home.netns)
                cleanups.insert(0, server.close)
                installer = server.route("/setup.exe", body=data)
                server.route("/latest.json", body=manifest("2.1.0", installer, sha(data)))
                home.write_config(auto_update=True, update_url=server.url("/latest.json"))
                agents.append((platform, mode, home, server, data))

        for platform, mode, home, server, _ in agents:
            if mode == "console":
                home.start(["console"])
            elif platform == "linux":
                notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                path = str(home.workdir / "notify.sock")
                notify.bind(path)
                cleanups.insert(0, notify.close)
                notify.settimeout(20)
                home.spawn([], env={"NOTIFY_SOCKET": path})
                assert notify.recv(256) == b"READY=1"
            else:
                exe = "Z:" + str(home.binary.resolve()).replace("/", "\\")
                # Wine ends its services once no other program of the prefix runs: a
                # waiting cmd keeps the prefix alive for the length of the test.
                keeper = subprocess.Popen(
                    [*home.netns.exec_prefix(), "wine", "cmd", "/c",
                     f"sc create TovrinPrintAgent binPath= {exe} >nul & sc start TovrinPrintAgent >nul & "
                     "ping -n 200 127.0.0.1 >nul"],
                    env=home.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                cleanups.insert(0, lambda keeper=keeper: (os.killpg(keeper.pid, signal.SIGKILL), keeper.wait(10)))
                assert "service reported Running" in home.wait_log("service reported Running", 60), home.log_text()
            started[(platform, mode)] = time.monotonic()

        for platform, mode, home, server, data in agents:
            if mode != "service":
                continue
            deadline = started[(platform, mode)] + 130
            while "/latest.json" not in server.requests and time.monotonic() < deadline:
                time.sleep(0.2)
            assert "/latest.json" in server.requests, (platform, home.log_text())
            # Reported running at most a few seconds before it was seen to be.
            assert 85 <= time.monotonic() - started[(platform, mode)] <= 100, platform
            available_line = available("2.1.0")
            if platform == "windows":
                assert launched_args(home, 30) == "/S\n", home.log_text()
                assert (updates_dir(home) / "TovrinPrintAgentSetup-2.1.0.exe").read_bytes() == data
                want = ["service reported Running", available_line,
                        f"update: downloaded TovrinPrintAgentSetup-2.1.0.exe ({len(data)} bytes, sha256 verified)",
                        LAUNCHING]
                assert server.requests == ["/latest.json", "/setup.exe"]
            else:
                home.wait_log(PACKAGE_MANAGER, 10)
                want = ["service reported Running", available_line, PACKAGE_MANAGER]
                assert server.requests == ["/latest.json"]
            lines = [line for line in log_lines(home) if line in want]
            assert lines == want, home.log_text()

        for platform, mode, home, server, _ in agents:
            if mode == "console":
                time.sleep(max(0.0, started[(platform, mode)] + 95 - time.monotonic()))
                assert server.requests == [], platform
                assert not any(line.startswith("update:") for line in log_lines(home)), home.log_text()
    finally:
        for cleanup in cleanups:
            try:
                cleanup()
            except Exception:
                pass


def test_http_client_library_missing(platform, update_home, tmp_path):
    """libcurl is opened at the first check: when it can't be loaded, the check is
    skipped with a line that names it, and nothing is requested."""
    if platform != "linux":
        pytest.skip("the Linux updater's HTTP client library")
    broken = tmp_path / "lib"
    broken.mkdir()
    (broken / "libcurl.so.4").write_bytes(b"")  # found first on the search path, not a library
    home, server = update_home()
    url = server.route("/latest.json", body=manifest("9.0.0"))
    reset(home, server, auto_update=True, update_url=url)
    result = home.run([RUNNING], env={"LD_LIBRARY_PATH": str(broken)}, timeout=60)
    assert result.returncode in (0, 1), result
    assert log_lines(home) == [
        f"update: check skipped: GET {url}: cannot load libcurl.so.4: {broken}/libcurl.so.4: file too short"]
    assert server.requests == []
