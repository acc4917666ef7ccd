"""The agent's systemd unit: what systemd-analyze makes of its sandbox, and the agent at
work under it, started by install-service on a real systemd 252.

That systemd runs as PID 1 of a container made here from namespaces: its own PID, mount,
UTS, IPC and cgroup namespaces, the network namespace of the test, a cgroup below the
test's own, /etc as an overlay and /run, /etc/systemd/system, /opt and /var/lib/tovrin of
its own. It reads only the few targets written here (no unit and no generator of the
machine), cannot load kernel modules, set the clock or change /proc/sys. Nothing of it is
left afterwards."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness.agent import LINUX_DATA_PARENT, REPO_ROOT, agent_binary, clean_env, settings_bytes
from harness.fakeprinter import FakePrinter
from harness.http import AgentClient
from harness.netns import NetNs
from harness.testnet import TestNet
from harness.updateserver import UpdateServer

PACKAGE = "tovrin-print-agent"
UNIT = f"{PACKAGE}.service"
TEMPLATE = REPO_ROOT / "cmd" / "agent" / f"{UNIT}.in"
SYSTEMD = Path("/lib/systemd/systemd")
# The optimised agent, as shipped; sanitizers don't belong in a sandbox that forbids
# writable and executable memory.
RELEASE_AGENT = Path(os.environ.get("TOVRIN_LINUX_RELEASE_AGENT") or REPO_ROOT / "build" / "linux" / PACKAGE)

# The most that systemd-analyze may rate the unit's exposure (0 safe .. 10 unsafe).
EXPOSURE_LIMIT = 2.0


def rendered_unit(folder, program):
    path = Path(folder) / UNIT
    path.write_text(TEMPLATE.read_text().replace("@PROGRAM@", str(program)))
    return path


def test_unit_sandbox_is_rated_safe_and_verifies_cleanly(tmp_path):
    """systemd-analyze rates the unit's exposure at most EXPOSURE_LIMIT ("OK"; the unit
    that ran as root without a sandbox was 9.6, "UNSAFE"), and verify has nothing to say
    about it."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    unit = rendered_unit(tmp_path, "/bin/true")
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)],
                            capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", result.stdout + result.stderr)
    assert m, result
    assert float(m.group(1)) <= EXPOSURE_LIMIT, result.stdout

    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path)
    said = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
    assert (result.returncode, said) == (0, []), result


# ---- a real systemd ---------------------------------------------------------------------

TARGETS = ("sysinit", "basic", "sockets", "timers", "paths", "slices", "local-fs", "network", "multi-user",
           "shutdown", "tvr-idle")

# $1 the container's folder, $2 the CUPS socket to show at /run/cups/cups.sock, $3 the
# agent to place in /opt/tovrin.
CONTAINER = r"""
set -e
w=$1
mount -t tmpfs -o mode=0755 tvr-run /run
mkdir -p /run/cups
touch /run/cups/cups.sock
mount --bind "$2" /run/cups/cups.sock
mount -t tmpfs tvr-cgroup /sys/fs/cgroup
mount -t cgroup2 tvr-cgroup2 /sys/fs/cgroup
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount --bind "$w/console" /dev/console
mount --bind "$w/data-root" /var/lib/tovrin
mount -t overlay tvr-etc -o "lowerdir=/etc,upperdir=$w/etc-upper,workdir=$w/etc-work" /etc
mount -t tmpfs -o mode=0755 tvr-units /etc/systemd/system
mount -t tmpfs -o mode=0755 tvr-opt /opt
mkdir -m 0755 /opt/tovrin
cp "$3" /opt/tovrin/tovrin-print-agent
chmod 0755 /opt/tovrin/tovrin-print-agent
mkdir -p /run/tvr/none
cp -r "$w/units" /run/tvr/units
# PrivateTmp= makes its folders here: never in the machine's own /tmp.
mount -t tmpfs -o mode=1777 tvr-tmp /tmp
mount -t tmpfs -o mode=1777 tvr-var-tmp /var/tmp
exec env -i container=tvr-test SYSTEMD_UNIT_PATH="/etc/systemd/system:/run/tvr/units" \
  SYSTEMD_GENERATOR_PATH=/run/tvr/none SYSTEMD_ENVIRONMENT_GENERATOR_PATH=/run/tvr/none \
  setpriv --bounding-set -sys_module,-sys_time,-sys_boot \
  /lib/systemd/systemd --system --unit=tvr-idle.target --log-target=console
"""

# Moves this shell into the cgroup $1, then runs the rest of the command.
INTO_CGROUP = 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"'


def cgroup2_parent():
    """The cgroup2 folder of this process, or None when there is no cgroup2 hierarchy."""
    own = next((line[3:] for line in Path("/proc/self/cgroup").read_text().splitlines() if line.startswith("0::")),
               None)
    for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if own is not None and Path(mount, "cgroup.procs").exists() and Path(mount, "cgroup.controllers").exists():
            return Path(mount + own)
    return None


class Container:
    """systemd as PID 1 of namespaces of the test's own, in the network namespace netns."""

    def __init__(self, folder, netns, cups_socket, agent):
        self.folder = Path(folder)
        self.netns = netns
        for sub in ("units", "data-root", "etc-upper", "etc-work"):
            (self.folder / sub).mkdir(parents=True)
        (self.folder / "console").touch()
        for name in TARGETS:
            (self.folder / "units" / f"{name}.target").write_text(f"[Unit]\nDescription={name}\n")
        parent = cgroup2_parent()
        if parent is None:
            pytest.skip("no cgroup2 hierarchy to give systemd")
        self.cgroup = parent / f"tvr-{os.getpid()}-{time.monotonic_ns()}"
        self.cgroup.mkdir()
        command = ["sh", "-c", INTO_CGROUP, "sh", str(self.cgroup),
                   "nsenter", f"--net={netns.path}",
                   "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount", "--propagation", "private",
                   "--uts", "--ipc", "--cgroup",
                   "sh", "-c", CONTAINER, "sh", str(self.folder), str(cups_socket), str(agent)]
        self.popen = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=open(self.folder / "out", "wb"),
                                      stderr=subprocess.STDOUT, start_new_session=True, env=clean_env())
        self.pid1 = None
        deadline = time.monotonic() + 30
        while self.pid1 is None or self.run("systemctl", "is-system-running", check=False).stdout.strip() not in (
                b"running", b"degraded"):
            assert self.popen.poll() is None, self.diagnosis()
            assert time.monotonic() < deadline, self.diagnosis()
            self.pid1 = self.pid1 or self._systemd_pid()
            time.sleep(0.1)

    def _systemd_pid(self):
        # The cgroup also holds the short-lived sh/nsenter/unshare chain that
        # starts systemd; any of them may exit between listing and reading.
        def pids(procs):
            try:
                return procs.read_text().split()
            except FileNotFoundError:
                return []
        for pid in pids(self.cgroup / "cgroup.procs"):
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return int(pid)
            except (FileNotFoundError, ProcessLookupError):
                continue
        # Once up, systemd moves itself into init.scope.
        for pid in pids(self.cgroup / "init.scope" / "cgroup.procs"):
            return int(pid)
        return None

    def run(self, *args, check=True, timeout=60):
        """A command inside the container (its mount, PID and network namespaces), as root."""
        result = subprocess.run(["nsenter", f"--target={self.pid1}", "--mount", "--pid", "--net", "--", *args],
                                capture_output=True, timeout=timeout, env=clean_env())
        if check:
            assert result.returncode == 0, (args, result, self.diagnosis())
        return result

    def show(self, *properties):
        out = self.run("systemctl", "show", UNIT, *[f"--property={p}" for p in properties]).stdout.decode()
        return dict(line.split("=", 1) for line in out.splitlines())

    def diagnosis(self):
        text = (self.folder / "console").read_text(errors="replace")[-4000:]
        return f"systemd's console:\n{text}\nout:\n{(self.folder / 'out').read_text(errors='replace')[-2000:]}"

    def close(self):
        if self.pid1 is not None:
            try:
                os.kill(self.pid1, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.popen.poll() is None:
            os.killpg(self.popen.pid, signal.SIGKILL)
        self.popen.wait(30)
        deadline = time.monotonic() + 10
        while self.cgroup.exists():
            folders = sorted((p for p in self.cgroup.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts))
            for folder in [*folders, self.cgroup]:
                try:
                    folder.rmdir()
                except OSError:
                    pass
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)


@pytest.fixture
def container(request, tmp_path, cups_server):
    if os.geteuid() != 0 or not SYSTEMD.exists() or shutil.which("setpriv") is None:
        pytest.skip("needs root, systemd and setpriv")
    if not RELEASE_AGENT.is_file():
        pytest.skip(f"{RELEASE_AGENT} is not built (scripts/build.sh linux)")
    Path(LINUX_DATA_PARENT).mkdir(parents=True, exist_ok=True)  # the bind-mount target
    netns = NetNs()
    made = [netns.delete]
    try:
        box = Container(tmp_path / "box", netns, cups_server.socket, RELEASE_AGENT)
        made.insert(0, box.close)
        yield box
    finally:
        for undo in made:
            undo()


def post_json(client, body):
    return client.post("/", json.dumps(body).encode(), headers={"Content-Type": "application/json"})


def tree_owners(folder):
    return {(p.stat().st_uid, p.stat().st_gid) for p in [folder, *folder.rglob("*")]}


def test_the_service_works_in_its_sandbox_under_systemd(container, cups_server, fake_printer, raw_queue):
    """install-service, run by hand as root, makes the service's user, writes the
    hardened unit and starts it; the agent runs as that user with no capability, no new
    privileges and a system-call filter, owns its data directory, and still prints to
    CUPS (through /run/cups), to a network printer whose MAC address it learns from the
    neighbour table, discovers the test LAN (mDNS and the sweep) and checks for updates.
    A later start by hand as root gives the tree back to root, and the next start of the
    service hands it to the user again, settings kept."""
    box = container
    lan = TestNet()
    servers = []
    try:
        desk, kitchen = lan.add_host(20), lan.add_host(50)
        lan.attach(box.netns, 10)
        # A freshly plugged link takes a moment to carry traffic: a refused connection
        # to a closed port proves the round trip.
        deadline = time.monotonic() + 10
        while True:
            try:
                box.netns.connect(9, lan.address(20), timeout=0.5).close()
                break
            except ConnectionRefusedError:
                break
            except OSError:
                assert time.monotonic() < deadline, "the test network does not carry traffic"
        desk_printer = FakePrinter(netns=desk, host="0.0.0.0", port=9100)
        kitchen_printer = FakePrinter(netns=kitchen, host="0.0.0.0", port=9100)
        servers += [desk_printer.close, kitchen_printer.close]
        lan.announce(desk, 20, [["Front Desk Printer", "_pdl-datastream._tcp", 9100]])
        updates = UpdateServer(box.netns)
        servers.append(updates.close)
        updates.route("/latest.json", body=json.dumps({"version": "2.1.0", "url": "http://127.0.0.1:1/setup",
                                                       "sha256": "0" * 64}).encode())
        cups_target = fake_printer()
        queue = raw_queue(cups_target)
        kitchen_address = f"{lan.address(50)}:9100"

        data = box.folder / "data-root" / "print-agent"
        data.mkdir()
        (data / "config.json").write_bytes(settings_bytes(
            enable_discovery=True, auto_update=True, update_url=updates.url("/latest.json"),
            network_printers={"Kitchen": {"address": kitchen_address}}))

        result = box.run("/opt/tovrin/tovrin-print-agent", "install-service", check=False, timeout=90)
        assert (result.returncode, result.stdout) == (0, b"Tovrin Print Agent service installed and started.\n"), \
            (result, box.diagnosis())
        started = time.monotonic()
        user = box.run("getent", "passwd", PACKAGE).stdout.decode().strip().split(":")
        uid, gid = int(user[2]), int(user[3])
        assert 0 < uid < 1000 and user[6].endswith("nologin"), user
        state = box.show("ActiveState", "MainPID", "User")
        assert (state["ActiveState"], state["User"]) == ("active", PACKAGE), state
        status = box.run("cat", f"/proc/{state['MainPID']}/status").stdout.decode()
        fields = dict(re.findall(r"^(\w+):\s*(.*)$", status, re.M))
        assert fields["Uid"].split() == [str(uid)] * 4, fields
        assert (fields["CapEff"], fields["CapPrm"], fields["CapBnd"], fields["NoNewPrivs"], fields["Seccomp"]) == (
            "0000000000000000", "0000000000000000", "0000000000000000", "1", "2"), fields
        assert tree_owners(data) == {(uid, gid)}

        client = AgentClient(box.netns, 9100, timeout=40)
        assert client.get("/ping").status == 200

        resp = post_json(client, {"printer": queue, "data": "1B4043"})
        assert (resp.status, resp.body) == (200, b"OK"), resp
        assert cups_target.wait_for_jobs(1, timeout=30) == [b"\x1b\x40\x43"]

        resp = post_json(client, {"printer": "Kitchen", "data": "1B404B"})
        assert (resp.status, resp.body) == (200, b"OK"), resp
        assert kitchen_printer.wait_for_jobs(1) == [b"\x1b\x40\x4b"]
        saved = json.loads((data / "config.json").read_bytes())
        assert saved["network_printers"]["Kitchen"] == {"address": kitchen_address, "mac": lan.mac(50)}

        found = json.loads(client.get("/discover").body)
        assert {(p["name"], p["address"]) for p in found} >= {
            ("Front Desk Printer", f"{lan.address(20)}:9100"), (lan.address(50), kitchen_address)}, found

        # The service asks for updates about 90 s after it reported running.
        log = data / "print-agent.log"
        wanted = ['update: "2.1.0" available (running 2.0.4)',
                  "update: installing it is left to the system's package manager; nothing downloaded"]
        while not all(line in log.read_text() for line in wanted) and time.monotonic() < started + 130:
            time.sleep(0.5)
        assert all(line in log.read_text() for line in wanted), log.read_text()
        assert updates.requests == ["/latest.json"]

        # By hand as root while the service is stopped, then the service again.
        box.run("systemctl", "stop", UNIT)
        result = box.run("/opt/tovrin/tovrin-print-agent", "version")
        assert result.stdout == b"2.0.4\n", result
        assert tree_owners(data) == {(0, 0)}
        box.run("systemctl", "start", UNIT)
        assert tree_owners(data) == {(uid, gid)}
        assert json.loads((data / "config.json").read_bytes()) == saved
        assert client.get("/ping").status == 200
        assert "warning: cannot protect" not in log.read_text()
    finally:
        for close in servers:
            close()
        lan.close()
