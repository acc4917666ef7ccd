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
import struct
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

PACKAGE = REPO_ROOT / "installer" / "windows" / "package.sh"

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

    def make(server_trace=None, **settings):
        home = home_maker.new("windows")
        homes.append(home)
        home.write_config(**settings)  # discovery off before any agent starts
        return WinePC(home, server_trace=server_trace)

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
    assert sorted(os.listdir(pc.install_dir)) == sorted([*PROGRAMS, "uninstall.exe", "policy"])
    assert installed_bytes(pc) == {name: staged(BUILD, name) for name in PROGRAMS}
    # The Group Policy template, as in the sources and beside the setup program.
    for name in ("tovrin-print-agent.admx", "en-US/tovrin-print-agent.adml"):
        source = (REPO_ROOT / "installer" / "policy" / name).read_bytes()
        assert (pc.install_dir / "policy" / name).read_bytes() == source, name
        assert (BUILD / "policy" / name).read_bytes() == source, name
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
        assert sorted(os.listdir(pc.install_dir)) == sorted([*PROGRAMS, "uninstall.exe", "policy"])  # no backup left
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


# ---- who may change what the setup program installs ------------------------------------


def version_strings(path):
    """The string table of a PE file's version resource as {key: value}."""
    data = Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]  # PE32+: directory 2
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(f"rva {rva:#x} is in no section")

    base = offset(resource_rva)

    def first_entry(directory, wanted=None):
        named, ids = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            if wanted is None or name == wanted:
                return target
        raise KeyError(wanted)

    entry = first_entry(base, 16) & 0x7FFFFFFF  # RT_VERSION
    entry = first_entry(base + entry) & 0x7FFFFFFF
    entry = first_entry(base + entry)
    rva, size = struct.unpack_from("<II", data, base + entry)
    blob = data[offset(rva):offset(rva) + size]

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", blob, at)
        end = blob.index(b"\0\0", at + 6)
        while (end - at - 6) % 2:
            end = blob.index(b"\0\0", end + 1)
        key = blob[at + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        return length, value_length, kind, key, value

    def children(at, start):
        length = struct.unpack_from("<H", blob, at)[0]
        child = (start + 3) & ~3
        while child < at + length:
            yield child
            child = (child + struct.unpack_from("<H", blob, child)[0] + 3) & ~3

    strings = {}
    _, value_length, _, _, value = node(0)
    for info in children(0, value + value_length):
        _, _, _, key, value = node(info)
        if key != "StringFileInfo":
            continue
        for table_at in children(info, value):
            _, _, _, _, first = node(table_at)
            for string in children(table_at, first):
                _, length, _, key, value = node(string)
                strings[key] = blob[value:value + 2 * length].decode("utf-16-le").split("\0")[0]
    return strings


def test_the_uninstaller_does_not_describe_itself_as_the_setup_program(setup_a):
    """The agent's updater starts only a file whose version resource says "Tovrin Print Agent
    Setup" with the manifest's version: the setup program does, the signed uninstaller it
    carries (same stub, same resource) must not, or a manifest could have it run as SYSTEM."""
    setup, version = setup_a
    uninstaller = BUILD / "setup-stage" / "uninstall.exe"
    assert signing.is_signed_by(uninstaller)
    strings = {name: version_strings(path) for name, path in (("setup", setup), ("uninstaller", uninstaller))}
    assert {k: strings["setup"][k] for k in ("ProductName", "FileDescription", "ProductVersion")} == {
        "ProductName": "Tovrin Print Agent", "FileDescription": "Tovrin Print Agent Setup", "ProductVersion": version}
    assert strings["uninstaller"]["FileDescription"] == "Print Agent Uninstaller", strings
    assert {k: v for k, v in strings["uninstaller"].items() if k != "FileDescription"} == {
        k: v for k, v in strings["setup"].items() if k != "FileDescription"}


# What the setup program asks the wineserver for (WINEDEBUG=+server): Wine folds a security
# descriptor into Unix modes, so the descriptor can only be read from the request.
_REQUEST = re.compile(r"^([0-9a-f]+): (\w+)\( (.*) \)$")
_REPLY_HANDLE = re.compile(r"^([0-9a-f]+): create_file\(\) = 0 \{ handle=([0-9a-f]+) \}")
_NAME = re.compile(r'name=L"\\\\\?\?\\\\(.*?)"\}')
PROTECTED_ENTRIES = ("{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-18},"
                     "{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-32-544},"
                     "{type=ACCESS_ALLOWED,flags=3,mask=1200a9,sid=S-1-5-32-545}")


def security_requests(trace):
    """[(line number, Windows path, kind, request)] in the order the server saw them: files
    opened or created (kind "open") and descriptors asked for (kind "sd": a create_file with
    one, or a set_security_object on a handle opened for that path)."""
    events, pending, handles = [], {}, {}
    with open(trace, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f):
            line = line.rstrip("\n")
            if m := _REPLY_HANDLE.match(line):
                if m.group(1) in pending:
                    handles[m.group(2)] = pending.pop(m.group(1))
                continue
            m = _REQUEST.match(line)
            if not m:
                continue
            thread, request, args = m.groups()
            if request == "create_file" and (name := _NAME.search(args)):
                path = name.group(1).replace("\\\\", "\\").rstrip("\\")
                pending[thread] = path
                events.append((number, path, "open", args))
                if "sd={control" in args:
                    events.append((number, path, "sd", args))
            elif request == "set_security_object":
                handle = re.search(r"handle=([0-9a-f]+)", args).group(1)
                if handle in handles:
                    events.append((number, handles[handle], "sd", args))
    return events


def asks_protected(request):
    """Whether a create_file or set_security_object asks for the Administrators as owner and
    the protected DACL (Wine may append what it would inherit, after ours)."""
    protected = "control=0000140" in request or "security_info=80000005" in request
    return protected and "owner=S-1-5-32-544" in request and f"dacl={{{PROTECTED_ENTRIES}" in request


def test_setup_protects_its_folders_before_writing_and_follows_no_link(make_pc, setup_a, tmp_path):
    """/D=C:\\Tovrin (a folder that would inherit the write access C:\\ gives users) and the data
    directory with the Tovrin folder above it get the Administrators as owner and the protected
    DACL, the data directory before anything is written into it. A setup.log that a user
    planted as a link to a file of theirs elsewhere is neither followed nor removed (under Wine
    the link reads as its target, owned by that user)."""
    setup, version = setup_a
    trace = tmp_path / "server.trace"
    pc = make_pc(server_trace=trace)
    outside = tmp_path / "theirs.txt"
    outside.write_bytes(b"a file of somebody else\n")
    os.chown(outside, 65534, 65534)
    (pc.home.data_dir / "setup.log").symlink_to(outside)

    result = pc.run(setup, "/S", r"/D=C:\Tovrin")
    assert result.returncode == 0, result
    assert outside.read_bytes() == b"a file of somebody else\n"
    assert outside.stat().st_uid == 65534
    wait_for(lambda: pc.service("state")["state"] == "4", 30, "the service to run")
    assert pc.service("config")["path"] == r"C:\Tovrin\tovrin-print-agent.exe"

    events = security_requests(trace)
    data_dir = r"C:\ProgramData\Tovrin\PrintAgent"
    for folder in (r"C:\ProgramData\Tovrin", data_dir, r"C:\Tovrin"):
        asked = [(number, request) for number, path, kind, request in events if path == folder and kind == "sd"]
        assert asked, f"nothing asked for {folder}"
        assert asks_protected(asked[0][1]), (folder, asked[0])
    first_protection = min(n for n, path, kind, r in events if path == data_dir and kind == "sd")
    first_inside = min(n for n, path, kind, r in events if path.startswith(data_dir + "\\"))
    assert first_protection < first_inside


def test_setup_writes_nothing_into_a_data_directory_that_a_user_made(make_pc, setup_a, tmp_path):
    """A data directory that another user made before the first installation (under Wine:
    owned by another Unix user, read as Anonymous) is not written to by the setup program: a
    setup.log planted there stays as it was."""
    setup, _ = setup_a
    pc = make_pc()
    planted = pc.home.data_dir / "setup.log"
    planted.write_bytes(b"planted\n")
    witness = tmp_path / "witness"
    os.link(planted, witness)  # the same file, wherever the agent may move the tree
    for path in (pc.home.data_dir.parent, pc.home.data_dir, planted, pc.home.config_path):
        os.chown(path, 65534, 65534)

    result = pc.run(setup, "/S")
    assert result.returncode == 0, result
    assert witness.read_bytes() == b"planted\n"


def older_setup(tmp_path, version):
    """The build's programs packed by a setup program that says it is version `version`."""
    out = tmp_path / f"TovrinPrintAgentSetup-{version}.exe"
    subprocess.run(["sh", str(PACKAGE), str(BUILD / "setup-stage" / PROGRAMS[0]), str(BUILD / "setup-stage" / PROGRAMS[1]),
                    version, str(signing.BUILD_SIGNING_DIR), str(BUILD / "generated" / "icons" / "blue.ico"),
                    str(tmp_path / "stage"), str(out)], check=True, capture_output=True, timeout=120)
    return out


def test_a_silent_downgrade_is_refused_unless_allowed(make_pc, setup_a, tmp_path):
    """Over version A, a setup program of an older version exits with 9, logs why and changes
    nothing; with /ALLOWDOWNGRADE it installs; the same version installs again (a repair)."""
    setup, version = setup_a
    old = older_setup(tmp_path, "1.0.0")
    pc = make_pc()
    assert pc.run(setup, "/S").returncode == 0
    wait_for(lambda: pc.service("state")["state"] == "4", 30, "the service to run")
    pid = pc.service("state")["pid"]
    before = installed_bytes(pc)

    result = pc.run(old, "/S")
    assert result.returncode == 9, result
    assert pc.registry(UNINST_KEY)["DisplayVersion"] == version
    assert installed_bytes(pc) == before
    assert pc.service("state")["pid"] == pid
    setup_log = (pc.home.data_dir / "setup.log").read_text()
    assert (f"setup 1.0.0: refusing to replace the newer version {version} by 1.0.0; nothing was changed "
            "(/ALLOWDOWNGRADE allows it)") in setup_log, setup_log

    # allowed; the same version again (a repair); the newer one back
    for program, args, expected in ((old, ("/S", "/ALLOWDOWNGRADE"), "1.0.0"), (old, ("/S",), "1.0.0"),
                                    (setup, ("/S",), version)):
        result = pc.run(program, *args)
        assert result.returncode == 0, (program, result)
        assert pc.registry(UNINST_KEY)["DisplayVersion"] == expected
    assert f"replacing the newer version {version} by 1.0.0 (/ALLOWDOWNGRADE)" in (
        pc.home.data_dir / "setup.log").read_text()


TSA_CONFIG = """[tsa]
default_tsa = local
[local]
serial = {dir}/serial
signer_cert = {dir}/tsa.crt
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimeStampServer:
    """An RFC 3161 time-stamping server on 127.0.0.1 (openssl ts answers each query)."""

    def __init__(self, folder):
        import http.server
        self.folder = folder
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                        "-subj", "/CN=test time stamps", "-addext", "extendedKeyUsage=critical,timeStamping",
                        "-keyout", str(folder / "tsa.key"), "-out", str(folder / "tsa.crt")],
                       check=True, capture_output=True, timeout=60)
        (folder / "serial").write_text("01\n")
        (folder / "tsa.cnf").write_text(TSA_CONFIG.format(dir=folder))
        self.queries = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                server.queries.append(self.headers["Content-Type"])
                (folder / "query.tsq").write_bytes(query)
                subprocess.run(["openssl", "ts", "-reply", "-config", str(folder / "tsa.cnf"), "-queryfile",
                                str(folder / "query.tsq"), "-out", str(folder / "reply.tsr")],
                               check=True, capture_output=True, timeout=60)
                reply = (folder / "reply.tsr").read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_port}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def test_release_signatures_carry_a_time_stamp_and_test_builds_none(tmp_path):
    """sign.sh asks the time-stamping server named by TOVRIN_TIMESTAMP_URL for an RFC 3161
    time stamp on the signature; without it (the build's own certificate) there is none."""
    if not HOLD.is_file() or shutil.which("osslsigncode") is None:
        pytest.skip(f"{HOLD} or osslsigncode is missing")
    key = signing.make_key(tmp_path / "key", "Tovrin")
    (tmp_path / "tsa").mkdir()
    server = TimeStampServer(tmp_path / "tsa")
    try:
        signed = {}
        for name, url in (("release", server.url), ("test", "")):
            exe = tmp_path / f"{name}.exe"
            shutil.copy(HOLD, exe)
            env = {**os.environ, "TOVRIN_TIMESTAMP_URL": url}
            subprocess.run(["sh", str(REPO_ROOT / "installer" / "windows" / "sign.sh"), str(key), str(exe)],
                           env=env, check=True, capture_output=True, timeout=120)
            signed[name] = subprocess.run(["osslsigncode", "verify", "-CAfile", str(key / "cert.pem"),
                                           "-TSA-CAfile", str(tmp_path / "tsa" / "tsa.crt"), "-in", str(exe)],
                                          capture_output=True, text=True, timeout=60)
    finally:
        server.close()
    assert server.queries == ["application/timestamp-query"]
    assert signed["release"].returncode == 0, signed["release"]
    assert "Timestamp Server Signature verification: ok" in signed["release"].stdout, signed["release"].stdout
    assert "Timestamp" not in signed["test"].stdout.replace("Timestamp is not available", ""), signed["test"].stdout
