"""The Windows setup program under Wine, one prefix per PC: a silent install, an upgrade that
can't replace a locked file and puts the old version back, the removal, and the self-update
that the service drives from its own update loop (version A installed, version B served by a
local update server), next to an installer with another publisher's signature, refused.

Version A is build/windows; version B is build/windows-next, the same sources configured as a
newer version (scripts/build.sh windows-next). Both are signed with build/windows/signing."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness import signing
from harness.updateserver import UpdateServer
from harness.wait import pings, wait_for
from harness.winepc import (BUILD, HOLD, INSTALL_DIR, PROBE, REPO_ROOT, RUN_KEY, UNINST_KEY, WinePC,
                            setup_program)

NEXT_BUILD = REPO_ROOT / "build" / "windows-next"
PROGRAMS = ("tovrin-print-agent.exe", "tovrin-print-tray.exe")
QUOTED_AGENT = f'"{INSTALL_DIR}\\tovrin-print-agent.exe"'
LAUNCHING = "update: launching installer silently \u2014 the service will restart"
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$")


@pytest.fixture(scope="module")
def setup_a():
    path, version = setup_program(BUILD)
    if path is None:
        pytest.skip(f"no setup program in {BUILD} (makensis, osslsigncode, the tray)")
    for tool in (PROBE, HOLD):
        if not tool.is_file():
            pytest.skip(f"{tool} is not built")
    if shutil.which("wine") is None or not signing.available():
        pytest.skip("wine, osslsigncode or the build's signing key is missing")
    return path, version


@pytest.fixture(scope="module")
def setup_b(setup_a):
    path, version = setup_program(NEXT_BUILD)
    if path is None:
        pytest.skip(f"no setup program in {NEXT_BUILD} (scripts/build.sh windows-next)")
    assert version != setup_a[1], "build/windows-next must be configured as another version"
    return path, version


@pytest.fixture
def make_pc(home_maker):
    homes = []

    def make(**settings):
        home = home_maker.new("windows")
        homes.append(home)
        home.write_config(**settings)  # discovery off before any agent starts
        return WinePC(home)

    yield make
    for home in homes:
        home.close()


def log_lines(home):
    return [m.group(1) for raw in home.log_text().splitlines() if (m := LINE.match(raw))]


def agent_version(pc):
    """What /version answers (the version as plain text), or None without an answer."""
    try:
        return pc.home.client(timeout=5).get("/version").body.decode()
    except OSError:
        return None


def staged(build, name):
    """A program as the setup program of a build tree carries it (signed)."""
    return (build / "setup-stage" / name).read_bytes()


def installed_bytes(pc):
    return {name: (pc.install_dir / name).read_bytes() for name in PROGRAMS}


def test_install_locked_upgrade_and_removal(make_pc, setup_a, setup_b):
    """/S installs both programs (signed, as is the uninstaller) into Program Files, registers
    and starts the service from the quoted path, adds the Run and the Add/Remove entries. An
    upgrade while the tray's file is held open puts everything back, restarts the old service
    and exits with 6. uninstall.exe /S removes service, programs and entries and keeps the
    data directory."""
    (setup, version_a), (setup_next, _) = setup_a, setup_b
    pc = make_pc()
    settings = pc.home.config_path.read_bytes()

    started = time.monotonic()
    result = pc.run(setup, "/S")
    install_seconds = time.monotonic() - started
    assert result.returncode == 0, (result, pc.home.data_dir)
    assert sorted(os.listdir(pc.install_dir)) == sorted([*PROGRAMS, "uninstall.exe"])
    assert installed_bytes(pc) == {name: staged(BUILD, name) for name in PROGRAMS}
    for name in (*PROGRAMS, "uninstall.exe"):
        assert signing.is_signed_by(pc.install_dir / name), name
    assert signing.is_signed_by(setup)

    config = pc.service("config")
    assert {k: config[k] for k in ("path", "type", "start", "account", "display_name")} == {
        "path": QUOTED_AGENT, "type": "16", "start": "2", "account": "LocalSystem",
        "display_name": "Tovrin Print Agent"}
    wait_for(lambda: pc.service("state")["state"] == "4", 30, "the service to run")
    assert pings(pc.home)
    assert agent_version(pc) == version_a

    assert pc.registry(RUN_KEY)["TovrinPrintTray"] == f'"{INSTALL_DIR}\\tovrin-print-tray.exe"'
    entry = pc.registry(UNINST_KEY)
    size_kb = sum(p.stat().st_size for p in pc.install_dir.iterdir()) // 1024
    assert abs(entry.pop("EstimatedSize") - size_kb) <= 4, size_kb
    assert entry == {
        "DisplayName": "Tovrin Print Agent",
        "DisplayVersion": version_a,
        "Publisher": "Tovrin",
        "DisplayIcon": f"{INSTALL_DIR}\\tovrin-print-agent.exe,0",
        "InstallLocation": INSTALL_DIR,
        "UninstallString": f'"{INSTALL_DIR}\\uninstall.exe"',
        "QuietUninstallString": f'"{INSTALL_DIR}\\uninstall.exe" /S',
        "NoModify": 1,
        "NoRepair": 1,
    }

    # An upgrade that can't move the tray's file aside: the old version runs again.
    before = installed_bytes(pc)
    old_pid = pc.service("state")["pid"]
    holder = pc.hold_file(f"{INSTALL_DIR}\\tovrin-print-tray.exe")
    try:
        result = pc.run(setup_next, "/S")
        assert result.returncode == 6, result
        assert installed_bytes(pc) == before
        assert sorted(os.listdir(pc.install_dir)) == sorted([*PROGRAMS, "uninstall.exe"])  # no backup left
        state = wait_for(lambda: (s := pc.service("state")) and s["state"] == "4" and s, 30,
                         "the old service to run again")
        assert state["pid"] != old_pid, state
        assert pings(pc.home)
        assert pc.service("config")["path"] == QUOTED_AGENT
        assert agent_version(pc) == version_a
        assert pc.registry(UNINST_KEY)["DisplayVersion"] == version_a
        setup_log = (pc.home.data_dir / "setup.log").read_text()
        assert "tovrin-print-tray.exe aside: it is in use" in setup_log, setup_log
        assert "The previous version runs again." in setup_log, setup_log
    finally:
        holder.kill()
        holder.wait(10)

    # Removal. uninstall.exe /S returns at once and works on in a copy of itself; with
    # _?=<folder> it works in place and its exit code tells. _?= must come unquoted,
    # which only a raw command line gives: a batch file, as a deployment script would.
    (pc.home.prefix / "drive_c" / "uninstall.bat").write_bytes(
        f'@"{INSTALL_DIR}\\uninstall.exe" /S _?={INSTALL_DIR}\r\n@exit /b %errorlevel%\r\n'.encode())
    result = pc.run("cmd", "/c", "C:\\uninstall.bat")
    assert result.returncode == 0, result
    assert "removed Tovrin Print Agent" in (pc.home.data_dir / "setup.log").read_text()
    assert pc.service("state") is None
    assert not pings(pc.home)
    # Working in place, it does not remove its own file.
    assert set(os.listdir(pc.install_dir) if pc.install_dir.exists() else []) <= {"uninstall.exe"}
    assert "TovrinPrintTray" not in (pc.registry(RUN_KEY) or {})
    assert pc.registry(UNINST_KEY) is None
    assert pc.home.config_path.read_bytes() == settings
    assert "service reported Running" in pc.home.log_text()
    print(f"silent install: {install_seconds:.1f} s")


def resign(data, key_dir):
    """data with its signature replaced by one made with key_dir's key."""
    with_key = signing.sign(strip_signature(data), key_dir)
    assert with_key != data
    return with_key


def strip_signature(data):
    with tempfile.TemporaryDirectory(prefix="tvr-unsign-") as tmp:
        src, dst = Path(tmp) / "in.exe", Path(tmp) / "out.exe"
        src.write_bytes(data)
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(src), "-out", str(dst)], check=True,
                       capture_output=True, timeout=60)
        return dst.read_bytes()


def test_the_service_updates_itself_and_refuses_another_publisher(make_pc, setup_a, setup_b, tmp_path):
    """Two PCs with version A, each asking its own update server, which offers version B:
    one gets B's setup program as built, the other the same program signed with another
    key. 90 s after Running the first service downloads, verifies and starts it; the setup
    stops the service, replaces the programs and starts B, which then answers /version,
    with the settings file unchanged and the whole story in the log. The second refuses
    the installer, deletes it, and A keeps serving."""
    (setup, version_a), (setup_next, version_b) = setup_a, setup_b
    genuine = setup_next.read_bytes()
    foreign = resign(genuine, signing.make_key(tmp_path / "other"))
    servers = []
    pcs = {}
    try:
        for name, data in (("genuine", genuine), ("foreign", foreign)):
            pc = make_pc()
            server = UpdateServer(pc.home.netns)
            servers.append(server)
            url = server.route("/setup.exe", body=data)
            manifest = {"version": version_b, "url": url, "sha256": hashlib.sha256(data).hexdigest()}
            server.route("/latest.json", body=json.dumps(manifest).encode())
            pc.home.write_config(auto_update=True, update_url=server.url("/latest.json"))
            pcs[name] = (pc, server, data, pc.home.config_path.read_bytes())

        results = {}

        def install(name, pc):
            results[name] = pc.run(setup, "/S")

        threads = [threading.Thread(target=install, args=(name, pc)) for name, (pc, *_) in pcs.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        for name, (pc, *_) in pcs.items():
            assert results[name].returncode == 0, results.get(name)
            wait_for(lambda pc=pc: "service reported Running" in pc.home.log_text(), 30, "the service to run")
        running = time.monotonic()

        pc, server, data, settings = pcs["genuine"]
        wait_for(lambda: agent_version(pc) == version_b, 170, f"version {version_b} to answer /version")
        upgrade_seconds = time.monotonic() - running
        wait_for(lambda: pc.home.log_text().count("service reported Running") == 2, 10, "B's running report")
        assert server.requests == ["/latest.json", "/setup.exe"]
        assert pc.home.config_path.read_bytes() == settings
        file = f"TovrinPrintAgentSetup-{version_b}.exe"
        story = ["service reported Running",
                 f'update: "{version_b}" available (running {version_a})',
                 f"update: downloaded {file} ({len(data)} bytes, sha256 verified)",
                 f"update: {file} is signed by the pinned publisher",
                 LAUNCHING,
                 "stop requested \u2014 draining in-flight print jobs",
                 "=== service stopped ===",
                 f"=== Tovrin Print Agent v{version_b} listening on 127.0.0.1:9100 ===",
                 "service reported Running"]
        lines = [line for line in log_lines(pc.home) if line in story]
        assert lines == story, pc.home.log_text()
        assert installed_bytes(pc) == {name: staged(NEXT_BUILD, name) for name in PROGRAMS}
        assert pc.registry(UNINST_KEY)["DisplayVersion"] == version_b
        assert pc.service("config")["path"] == QUOTED_AGENT
        setup_log = (pc.home.data_dir / "setup.log").read_text()
        assert f"installed Tovrin Print Agent {version_b}" in setup_log, setup_log

        pc, server, data, settings = pcs["foreign"]
        refused = "update: install failed: the installer is signed by another publisher"
        wait_for(lambda: refused in pc.home.log_text(), 30, "the foreign installer's refusal")
        assert LAUNCHING not in pc.home.log_text()
        assert not (pc.home.data_dir / "updates" / file).exists()
        assert agent_version(pc) == version_a
        assert pc.registry(UNINST_KEY)["DisplayVersion"] == version_a
        assert pc.home.config_path.read_bytes() == settings
        print(f"from Running to version {version_b}: {upgrade_seconds:.1f} s")
    finally:
        for server in servers:
            server.close()
