"""install-service and uninstall-service: the service control manager's registration
under Wine, a systemd unit on Linux (written into a private mount namespace where
/etc/systemd/system, /run and systemctl are the test's own), and the permissions of
the data directory."""
import json
import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness.agent import clean_env
from harness.netns import make_listener, run_in_netns
from harness.wait import pings, wait_for

SERVICE = "TovrinPrintAgent"
UNIT = "tovrin-print-agent.service"
INSTALLED = b"Tovrin Print Agent service installed and started.\n"
REMOVED = b"Tovrin Print Agent service removed.\n"
DESCRIPTION = ("Provides local and network printing for Tovrin applications. Stopping this service "
               "disables receipt and label printing on this PC.")
PROBE = Path(__file__).resolve().parents[2] / "build" / "windows" / "tovrin-svc-probe.exe"
SERVICE_KEY = rf"HKLM\System\CurrentControlSet\Services\{SERVICE}"
# Traverse checking, and what protecting the data directory at every start needs.
REQUIRED_PRIVILEGES = ["SeChangeNotifyPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
                       "SeTakeOwnershipPrivilege"]
CHANGEABLE = ("ERROR: cannot register the service: \"{}\" can be changed by users who are not administrators; "
              "install the program in a folder that only administrators can write\n")


class SlowPrinter:
    """A raw printer in the agent's namespace that takes a connection and reads nothing
    for `hold` seconds, then everything: a print to it stays in flight that long (the
    namespace's small TCP buffers can't take the whole job)."""

    def __init__(self, netns, hold):
        subprocess.run([*netns.exec_prefix(), "sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536"],
                       check=True)
        self.hold = hold
        self.sock = run_in_netns(netns.path, lambda: make_listener("127.0.0.1", 0, 4, rcvbuf=4096))
        self.sock.settimeout(60)
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.accepted = threading.Event()
        self.received = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        # The agent asks a printer for its state on a connection of its own before the
        # job: hang up on those (a printer that doesn't answer) and hold the job's.
        while True:
            conn, _ = self.sock.accept()
            conn.settimeout(5)
            try:
                head = conn.recv(2, socket.MSG_PEEK)
            except OSError:
                head = b""
            if head != b"\x10\x04":
                break
            conn.close()
        conn.settimeout(60)
        self.accepted.set()
        with conn:
            time.sleep(self.hold)
            while chunk := conn.recv(65536):
                self.received += len(chunk)

    def close(self):
        self.sock.close()


def print_in_background(home, printer, size):
    """POSTs a raw job of size bytes to printer on a thread; returns (thread, outcome)."""
    outcome = {}
    body = json.dumps({"printer": printer.address, "data": "1b" * size}).encode()

    def send():
        try:
            outcome["resp"] = home.client(timeout=60).post("/", body, headers={"Content-Type": "application/json"})
        except OSError as exc:
            outcome["error"] = exc

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    assert printer.accepted.wait(30), "the print never reached the printer"
    return thread, outcome


# ---- Windows: the service control manager under Wine ---------------------------------


class WineScm:
    """Runs programs of one AgentHome's prefix; keeps the prefix alive with a persistent
    wineserver (Wine ends services once no other program of the prefix runs)."""

    def __init__(self, home):
        self.home = home
        self.env = home.environment()
        self.wine = [*home.netns.exec_prefix(), "wine"]
        self.runs = 0
        subprocess.run([*home.netns.exec_prefix(), "wineserver", "-p"], env=self.env, check=True, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def install_copy(self, folder):
        """Copies the agent into C:\\<folder>; returns its Windows path."""
        target = self.home.prefix / "drive_c" / folder
        target.mkdir(parents=True)
        shutil.copy2(self.home.binary, target / "tovrin-print-agent.exe")
        return "C:\\" + folder.replace("/", "\\") + "\\tovrin-print-agent.exe"

    def run(self, program, *args, timeout=90):
        # Output goes to files: Wine's service processes inherit pipes and would hold
        # them open long after the program has ended.
        self.runs += 1
        out = self.home.workdir / f"scm{self.runs}.out"
        err = self.home.workdir / f"scm{self.runs}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            result = subprocess.run([*self.wine, program, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=o,
                                    stderr=e, timeout=timeout)
        return subprocess.CompletedProcess(result.args, result.returncode, out.read_bytes(), err.read_bytes())

    def required_privileges(self):
        """RequiredPrivileges of the service's registration (REG_MULTI_SZ), or None."""
        result = self.run("reg", "query", SERVICE_KEY, "/v", "RequiredPrivileges", timeout=60)
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if parts[:2] == ["RequiredPrivileges", "REG_MULTI_SZ"]:
                return [p for p in parts[2].split("\\0") if p] if len(parts) > 2 else []
        return None

    def probe(self, what):
        result = self.run(str(PROBE), what, SERVICE, timeout=60)
        text = result.stdout.decode()
        if result.returncode == 2:
            return None
        assert result.returncode == 0, result
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def home_for(request, platform, wanted, why):
    """The test's agent_home, made only on the platform that the test is about (a Wine
    prefix takes seconds to make)."""
    if platform != wanted:
        pytest.skip(why)
    return request.getfixturevalue("agent_home")


@pytest.fixture
def scm(request, platform):
    if not PROBE.is_file():
        pytest.skip(f"{PROBE} is not built")
    agent_home = home_for(request, platform, "windows", "the service control manager is the Windows one")
    agent_home.write_config()  # discovery and updates off before the service starts
    return WineScm(agent_home)


def test_windows_install_replace_and_remove(scm):
    """install-service registers and starts the service (which prepares the tray's log
    files, rotating tray.log past 2 MiB); installing again from a folder
    with blanks, while the running one drains a print, replaces it with the quoted path;
    uninstall-service returns while the service still drains and it is gone afterwards;
    a second uninstall-service says that it is not installed."""
    agent_home = scm.home
    # The tray can't rotate its own log in the protected folder: the service does.
    big_tray_log = b"t" * (2 * 1024 * 1024 + 1)
    (agent_home.data_dir / "tray.log").write_bytes(big_tray_log)
    first = scm.install_copy("Tovrin")
    result = scm.run(first, "install-service")
    assert (result.returncode, result.stdout) == (0, INSTALLED), result
    config = scm.probe("config")
    assert {k: config.get(k) for k in ("type", "start", "error_control", "path", "account", "display_name",
                                       "description", "dependencies", "group")} == {
        "type": "16",  # own process
        "start": "2",  # automatic
        "error_control": "1",  # normal
        "path": first,
        "account": "LocalSystem",
        "display_name": "Tovrin Print Agent",
        "description": DESCRIPTION,
        "dependencies": "",
        "group": "",
    }
    # Wine 8 takes recovery actions but can't report them (nor the delayed start):
    # where it can, they must be the agent's.
    if "actions" in config:
        assert (config["actions"], config["reset_period"]) == ("1:5000,1:10000,1:60000", "86400"), config
        assert config.get("failure_actions_on_non_crash", "0") == "0"
    if "delayed" in config:
        assert config["delayed"] == "0"
    assert scm.required_privileges() == REQUIRED_PRIVILEGES
    wait_for(lambda: pings(agent_home), 45, "the service to answer /ping")
    wait_for(lambda: "service reported Running" in agent_home.log_text(), 10, "the running report")
    old_pid = scm.probe("state")["pid"]
    assert (agent_home.data_dir / "tray.log").read_bytes() == b""
    assert (agent_home.data_dir / "tray.log.old").read_bytes() == big_tray_log

    # Replace it while a print is in flight: the old service drains the print before
    # it goes, and the new registration follows once it has gone.
    printer = SlowPrinter(agent_home.netns, hold=4)
    try:
        sender, outcome = print_in_background(agent_home, printer, 256 * 1024)
        second = scm.install_copy("Program Files/Tovrin Print Agent")
        result = scm.run(second, "install-service")
        assert (result.returncode, result.stdout) == (0, INSTALLED), result
        sender.join(60)
    finally:
        printer.close()
    assert (outcome["resp"].status, outcome["resp"].body) == (200, b"OK"), outcome
    assert printer.received == 256 * 1024
    assert scm.probe("config")["path"] == f'"{second}"'
    wait_for(lambda: pings(agent_home), 45, "the new service to answer /ping")
    log = wait_for(lambda: (t := agent_home.log_text()).count("service reported Running") == 2 and t, 10,
                   "the new service's running report")
    assert scm.probe("state")["pid"] != old_pid
    for unexpected in ("install-service failed", "warning: could not set recovery actions", "warning: cannot"):
        assert unexpected not in log, log

    # Remove it while a print is in flight: the command only asks for the stop.
    printer = SlowPrinter(agent_home.netns, hold=4)
    try:
        sender, outcome = print_in_background(agent_home, printer, 256 * 1024)
        result = scm.run(second, "uninstall-service")
        assert (result.returncode, result.stdout) == (0, REMOVED), result
        still = scm.probe("state")
        sender.join(60)
    finally:
        printer.close()
    assert still is not None and still["state"] in ("3", "4"), still  # draining: still registered
    assert (outcome["resp"].status, outcome["resp"].body) == (200, b"OK"), outcome
    wait_for(lambda: scm.probe("state") is None, 30, "the service to leave the service manager")
    assert agent_home.log_text().count("=== service stopped ===") == 2
    assert not pings(agent_home)

    result = scm.run(second, "uninstall-service")
    assert result.returncode == 1, result
    assert result.stderr.endswith(f"ERROR: service {SERVICE} is not installed\n".encode()), result
    assert "uninstall-service failed" not in agent_home.log_text()


def test_windows_install_refuses_a_program_that_users_can_change(scm):
    """install-service registers nothing when the program or its folder can be changed by
    users who are not administrators (under Wine: Unix modes that give others write access
    read as a DACL entry for Everyone)."""
    for folder, opened, target in (("Open", "folder", "C:\\Open"),
                                   ("Shared", "file", "C:\\Shared\\tovrin-print-agent.exe")):
        program = scm.install_copy(folder)
        exe = scm.home.prefix / "drive_c" / folder / "tovrin-print-agent.exe"
        if opened == "folder":
            exe.parent.chmod(0o777)
        else:
            exe.chmod(0o666)
        result = scm.run(program, "install-service")
        assert result.returncode == 1, result
        assert result.stderr.startswith(CHANGEABLE.format(target).encode()), result.stderr
        assert scm.probe("state") is None
    assert scm.home.log_text().count("install-service failed: cannot register the service") == 2


# ---- Linux: systemd ------------------------------------------------------------------

# Runs the agent with /var/lib/tovrin, /etc/systemd/system, /run, systemctl and
# systemd-sysusers replaced inside a private mount namespace. $1 data root, $2 unit
# folder, $3 fake systemctl, $4 fake systemd-sysusers, $5 1 when systemd is to look as if
# it runs; the command follows.
PRIVATE_ROOT = r"""
set -e
mount --bind "$1" /var/lib/tovrin
mount --bind "$2" /etc/systemd/system
mount --bind "$3" /usr/bin/systemctl
mount --bind "$4" /usr/bin/systemd-sysusers
mount -t tmpfs tvr-run /run
if [ "$5" = 1 ]; then mkdir -p /run/systemd/system; fi
shift 5
exec "$@"
"""

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> {calls}
"""

FAKE_SYSUSERS = """#!/bin/sh
echo "systemd-sysusers $*" >> {calls}
"""
MAKE_USER = 'systemd-sysusers --inline u tovrin-print-agent - "Tovrin Print Agent"'

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class SystemdRoot:
    """A unit folder and a recording systemctl of the test's own."""

    def __init__(self, home, tmp):
        self.home = home
        self.units = tmp / "units"
        self.units.mkdir()
        self.calls_file = tmp / "systemctl.calls"
        self.systemctl = tmp / "systemctl"
        self.systemctl.write_text(FAKE_SYSTEMCTL.format(calls=self.calls_file))
        self.systemctl.chmod(0o755)
        self.sysusers = tmp / "systemd-sysusers"
        self.sysusers.write_text(FAKE_SYSUSERS.format(calls=self.calls_file))
        self.sysusers.chmod(0o755)

    def run(self, binary, args, systemd=True, user=None):
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", PRIVATE_ROOT, "sh",
                   self.home.data_root, self.units, self.systemctl, self.sysusers, "1" if systemd else "0",
                   *(user or []), binary, *args]
        return subprocess.run([str(c) for c in command], env=clean_env(), capture_output=True, timeout=60)

    def calls(self):
        return self.calls_file.read_text().splitlines() if self.calls_file.exists() else []

    def unit(self):
        """The unit file as {section: {key: value}}."""
        sections, section = {}, None
        for line in (self.units / UNIT).read_text().splitlines():
            if line.startswith("["):
                section = sections.setdefault(line.strip("[]"), {})
            elif line and not line.startswith("#"):
                key, value = line.split("=", 1)
                assert key not in section, f"{key} twice"
                section[key] = value
        return sections


@pytest.fixture
def systemd_root(request, platform, tmp_path):
    agent_home = home_for(request, platform, "linux", "systemd units are the Linux service")
    if not Path("/usr/bin/systemctl").exists() or not Path("/usr/bin/systemd-sysusers").exists():
        pytest.skip("systemctl or systemd-sysusers is not installed")
    return SystemdRoot(agent_home, tmp_path)


@pytest.fixture
def linux_home(request, platform):
    return home_for(request, platform, "linux", "Unix owners and modes")


def verify_warnings(unit_file):
    """What systemd-analyze verify says about the unit (it exits 0 on unknown keys)."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    result = subprocess.run(["systemd-analyze", "verify", str(unit_file)], capture_output=True, text=True,
                            timeout=60, cwd=unit_file.parent)
    said = [line for line in (result.stdout + result.stderr).splitlines() if "tovrin-print-agent" in line]
    return result.returncode, said


def test_linux_install_writes_a_unit_that_systemd_accepts(systemd_root, tmp_path):
    """install-service makes the service's user, writes the unit for the running
    program, reloads systemd, enables and (re)starts it; installing from a folder with a
    blank replaces it with a quoted path; uninstall-service asks for the stop, disables
    and deletes it."""
    agent_home = systemd_root.home
    binary = agent_home.binary.resolve()
    result = systemd_root.run(binary, ["install-service"])
    assert (result.returncode, result.stdout) == (0, INSTALLED), result
    unit = systemd_root.unit()
    assert unit["Unit"] == {"Description": "Tovrin Print Agent", "After": "network.target cups.service",
                            "StartLimitIntervalSec": "0"}
    assert {k: unit["Service"].get(k) for k in ("Type", "ExecStart", "Restart", "User", "StateDirectory")} == {
        "Type": "notify", "ExecStart": str(binary), "Restart": "on-failure", "User": "tovrin-print-agent",
        "StateDirectory": "tovrin/print-agent"}
    assert unit["Install"] == {"WantedBy": "multi-user.target"}
    assert (systemd_root.units / UNIT).stat().st_mode & 0o777 == 0o644
    assert sorted(os.listdir(systemd_root.units)) == [UNIT]
    assert systemd_root.calls() == [MAKE_USER, "daemon-reload", f"enable {UNIT}", f"restart {UNIT}"]
    assert verify_warnings(systemd_root.units / UNIT) == (0, [])

    # From a folder with a blank in its name (a hard link: /proc/self/exe names it).
    spaced = tmp_path / "Tovrin Print Agent" / "tovrin-print-agent"
    spaced.parent.mkdir()
    os.link(binary, spaced)
    result = systemd_root.run(spaced, ["install-service"])
    assert (result.returncode, result.stdout) == (0, INSTALLED), result
    assert systemd_root.unit()["Service"]["ExecStart"] == f'"{spaced}"'
    assert systemd_root.calls()[4:] == [MAKE_USER, "daemon-reload", f"enable {UNIT}", f"restart {UNIT}"]
    assert verify_warnings(systemd_root.units / UNIT) == (0, [])

    result = systemd_root.run(binary, ["uninstall-service"])
    assert (result.returncode, result.stdout) == (0, REMOVED), result
    assert os.listdir(systemd_root.units) == []
    assert systemd_root.calls()[8:] == [f"stop --no-block {UNIT}", f"disable {UNIT}", "daemon-reload"]

    result = systemd_root.run(binary, ["uninstall-service"])
    assert result.returncode == 1, result
    assert result.stderr.endswith(f"ERROR: service {UNIT} is not installed\n".encode()), result
    assert "uninstall-service failed" not in agent_home.log_text()


def test_linux_install_refuses_a_program_that_others_can_change(systemd_root, tmp_path):
    """install-service refuses a program that a user other than root could replace: one
    in a folder that anyone may write, and one reached through a link whose real file is
    there. Nothing is registered. From a root-owned folder below the shared one, behind
    its sticky bit, the same program is accepted."""
    agent_home = systemd_root.home
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    program = shared / "tovrin-print-agent"
    shutil.copy2(agent_home.binary.resolve(), program)
    program.chmod(0o755)
    safe = tmp_path / "safe"
    safe.mkdir()
    (safe / "agent").symlink_to(program)
    refusal = (f'ERROR: cannot register the service: "{shared}" can be changed by users who are not administrators; '
               "install the program in a folder that only administrators can write\n").encode()
    for started in (program, safe / "agent"):
        result = systemd_root.run(started, ["install-service"])
        assert result.returncode == 1 and refusal in result.stderr, result
    assert os.listdir(systemd_root.units) == []
    assert systemd_root.calls() == []

    shared.chmod(0o1777)
    result = systemd_root.run(program, ["install-service"])
    assert (result.returncode, result.stdout) == (0, INSTALLED), result
    assert systemd_root.unit()["Service"]["ExecStart"] == str(program)


@pytest.mark.parametrize("case", ["no systemd", "not root"])
def test_linux_refusals_change_nothing(systemd_root, case):
    """Without systemd running, or without root, both commands fail with a clear error
    and exit code 1, and neither writes a unit nor runs systemctl."""
    agent_home = systemd_root.home
    error = {"no systemd": "cannot connect to service manager: systemd is not running",
             "not root": "cannot connect to service manager (run as root): operation not permitted"}[case]
    for command in ("install-service", "uninstall-service"):
        result = systemd_root.run(agent_home.binary.resolve(), [command], systemd=case != "no systemd",
                                  user=NOBODY if case == "not root" else None)
        assert result.returncode == 1, (command, result)
        assert f"ERROR: {error}\n".encode() in result.stderr, (command, result)
    assert os.listdir(systemd_root.units) == []
    assert systemd_root.calls() == []
    if case == "no systemd":  # as root the log is written; only installing logs its failure
        log = agent_home.log_text()
        assert log.count(f"install-service failed: {error}") == 1, log
        assert "uninstall-service failed" not in log


def test_linux_data_directory_belongs_to_root(linux_home):
    """Whatever modes the data directory had, a start as root leaves it, its folders and
    its files owned by root: folders 0755, files 0644. (Entries of another owner make
    the whole tree set aside instead: test_local_security.py.)"""
    agent_home = linux_home
    agent_home.write_config()
    (agent_home.data_dir / "updates").mkdir()
    (agent_home.data_dir / "updates" / "tovrin-print-agent.deb").write_bytes(b"!<arch>\n")
    for path, mode in ((agent_home.data_root, 0o777), (agent_home.data_dir, 0o777),
                       (agent_home.config_path, 0o666), (agent_home.data_dir / "updates", 0o777),
                       (agent_home.data_dir / "updates" / "tovrin-print-agent.deb", 0o4755)):
        os.chown(path, 65534 if path == agent_home.data_root else 0, 65534)
        path.chmod(mode)
    result = agent_home.run(["version"])
    assert (result.returncode, result.stdout) == (0, b"2.0.4\n"), result
    for path, mode in ((agent_home.data_root, 0o755), (agent_home.data_dir, 0o755), (agent_home.config_path, 0o644),
                       (agent_home.log_path, 0o644), (agent_home.data_dir / "updates", 0o755),
                       (agent_home.data_dir / "updates" / "tovrin-print-agent.deb", 0o644)):
        st = path.stat()
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, mode), path
    assert agent_home.log_bytes() == b""
