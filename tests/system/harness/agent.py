"""Running the agent in isolation, natively on Linux or under Wine.

An AgentHome is one private place to run the agent: its own network namespace (so
127.0.0.1:9100 belongs to it alone) and its own data directory. On Linux the fixed data
directory /var/lib/tovrin/print-agent is redirected by a bind mount in a private mount
namespace; under Wine every home has its own WINEPREFIX, cloned from one template prefix
per test session.
"""

import json
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

from .http import AGENT_PORT, AgentClient
from .netns import NetNs
from .wait import wait_for

REPO_ROOT = Path(__file__).resolve().parents[3]

PLATFORMS = ("linux", "windows")

_BINARY_ENV = {"linux": "TOVRIN_LINUX_AGENT", "windows": "TOVRIN_WINDOWS_AGENT"}
_BINARY_DEFAULT = {
    "linux": "build/linux-test/tovrin-print-agent",
    "windows": "build/windows/tovrin-print-agent.exe",
}

LINUX_DATA_PARENT = "/var/lib/tovrin"
# The folder of the administrator's policy file; every Linux home binds a folder of its own
# over it, so no test ever reads the machine's policy or writes there.
LINUX_POLICY_DIR = "/etc/tovrin"

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}

# Variables through which a service manager would announce itself; a test run is a
# start by hand, so none of them may leak in from whatever runs the tests.
_SERVICE_MANAGER_VARS = (
    "NOTIFY_SOCKET", "INVOCATION_ID", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES",
    "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM", "MANAGERPID", "SYSTEMD_EXEC_PID",
)

READY_TIMEOUT = {"linux": 10.0, "windows": 30.0}
RUN_TIMEOUT = {"linux": 20.0, "windows": 60.0}

DEFAULT_CONFIG = {
    "default_printer": "",
    "network_printers": {},
    "enable_discovery": False,
    "receipt_width_dots": 576,
    "auto_update": False,
    "update_url": "https://updates.tovrin.example/downloads/print-agent/latest.json",
    "allowed_origins": [],
}


def agent_binary(platform):
    value = os.environ.get(_BINARY_ENV[platform]) or _BINARY_DEFAULT[platform]
    path = Path(value)
    return path if path.is_absolute() else REPO_ROOT / path


def settings_bytes(config=None, **changes):
    """config.json content: DEFAULT_CONFIG (discovery and updates off) with changes, or
    config itself when it is already bytes/str."""
    if isinstance(config, (bytes, str)):
        return config.encode() if isinstance(config, str) else config
    merged = dict(DEFAULT_CONFIG if config is None else config)
    merged.update(changes)
    return json.dumps(merged, indent=2).encode()


# A CUPS socket that never exists. A CUPS client without CUPS_SERVER reaches the
# machine's own cupsd (/run/cups/cups.sock), which may be running beside the tests'.
NO_CUPS_SERVER = "/nonexistent/tvr-no-cups.sock"


def clean_env(extra=None):
    """The environment for what the tests start: no service-manager variables, and CUPS
    clients pointed at no server unless extra names one."""
    env = {k: v for k, v in os.environ.items() if k not in _SERVICE_MANAGER_VARS}
    env["CUPS_SERVER"] = NO_CUPS_SERVER
    env.update(extra or {})
    return env


class RunResult:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"<RunResult rc={self.returncode} stdout={self.stdout[:500]!r} stderr={self.stderr[:500]!r}>"


class AgentError(AssertionError):
    pass


class AgentProcess:
    """One started agent process (its whole process group)."""

    def __init__(self, home, args, popen, out_path, err_path):
        self.home = home
        self.args = args
        self.popen = popen
        self.out_path = out_path
        self.err_path = err_path

    @property
    def pid(self):
        return self.popen.pid

    @property
    def returncode(self):
        return self.popen.poll()

    def stdout(self):
        return self.out_path.read_bytes()

    def stderr(self):
        return self.err_path.read_bytes()

    def describe(self):
        return (f"agent {self.args} rc={self.popen.poll()} stdout={self.stdout()[-2000:]!r} "
                f"stderr={self.stderr()[-4000:]!r}")

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AgentError(f"agent did not end within {timeout} s: {self.describe()}") from None

    def finish(self, timeout=None):
        """Wait for a command that ends by itself; return its exit code and raw output."""
        try:
            self.wait(RUN_TIMEOUT[self.home.platform] if timeout is None else timeout)
        finally:
            self.kill()
        return RunResult(self.popen.returncode, self.stdout(), self.stderr())

    def wait_ready(self, timeout=None):
        """Wait until 127.0.0.1:9100 accepts connections inside the namespace."""
        timeout = READY_TIMEOUT[self.home.platform] if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            if self.popen.poll() is not None:
                raise AgentError(f"agent ended before it was ready: {self.describe()}")
            try:
                self.home.netns.connect(AGENT_PORT, timeout=1.0).close()
                return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AgentError(f"agent not ready after {timeout} s: {self.describe()}")
            time.sleep(0.05)

    def wait_stdout(self, predicate, timeout=5.0):
        """Poll stdout until predicate(bytes) holds; return the bytes either way."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.stdout()
            if predicate(data) or time.monotonic() > deadline:
                return data
            time.sleep(0.05)

    def in_mount_namespace(self, *args, check=True):
        """Run a command (mount, umount, …) in the agent's mount namespace: on Linux the
        private one where the data directory is bound, under Wine the one that
        `ip netns exec` made for the agent and its wineserver. Mounts made there are seen
        by the agent alone and vanish with it."""
        result = subprocess.run(["nsenter", f"--mount=/proc/{self.pid}/ns/mnt", "--", *map(str, args)],
                                capture_output=True, timeout=30)
        if check and result.returncode != 0:
            raise AgentError(f"{args} in the agent's mount namespace failed ({result.returncode}): "
                             f"{result.stderr!r}")
        return result

    def kill(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.popen.wait(10)
        except subprocess.TimeoutExpired:
            pass


class AgentHome:
    """A private network namespace plus a private data directory for one platform."""

    def __init__(self, platform, binary, workdir, wine_template=None):
        self.platform = platform
        self.binary = Path(binary)
        self.workdir = Path(workdir)
        self.processes = []
        self._runs = 0
        self._mounts = []
        self.netns = None
        self._closed = False
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            self.netns = NetNs()
            if platform == "linux":
                self.data_root = self.workdir / "data-root"  # bound over /var/lib/tovrin
                self.data_root.mkdir()
                self.data_dir = self.data_root / "print-agent"
                self.policy_dir = self.workdir / "etc-tovrin"  # bound over /etc/tovrin
                self.policy_dir.mkdir(mode=0o755)
            else:
                self.wine_tmp = self.workdir / "wine-tmp"
                self.wine_tmp.mkdir()
                self.prefix = self.workdir / "prefix"
                wine_template.clone(self.prefix)
                self.data_dir = self.prefix / "drive_c" / "ProgramData" / "Tovrin" / "PrintAgent"
        except BaseException:
            self.close()
            raise

    def wait_for_wineserver(self, timeout=60):
        """Wait until a Wine server of this prefix accepts clients. Debian's Wine makes
        its server folder in two steps (a random folder below TMPDIR, then the server's
        own inside it); a second client that starts between the two finds the first and
        stops with "chdir to ... No such file or directory". A program that starts a
        Wine program in the background and at once another one waits here between."""
        wait_for(lambda: any(self.wine_tmp.glob("wine-*/server-*/socket")), timeout, "the Wine server's socket")

    # ---- data directory -------------------------------------------------------------

    @property
    def agent_data_dir(self):
        """The data directory under the name that the agent's mount namespace gives it
        (under Wine that is the prefix's folder itself)."""
        return f"{LINUX_DATA_PARENT}/print-agent" if self.platform == "linux" else str(self.data_dir)

    def mount_data_tmpfs(self, size):
        """Put the data directory on a tmpfs of its own of the given size ("64k"), before
        the agent starts (write the settings after this). Unmounted by close()."""
        target = self.data_root if self.platform == "linux" else self.data_dir
        target.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tvr-data", str(target)],
                       check=True, capture_output=True, timeout=30)
        self._mounts.append(target)
        return target

    @property
    def config_path(self):
        return self.data_dir / "config.json"

    @property
    def log_path(self):
        return self.data_dir / "print-agent.log"

    def write_config(self, config=None, **changes):
        """Write config.json before the agent starts (see settings_bytes)."""
        self.data_dir.mkdir(parents=True, exist_ok=True)
        self.config_path.write_bytes(settings_bytes(config, **changes))

    def log_bytes(self):
        return self.log_path.read_bytes() if self.log_path.exists() else b""

    def log_text(self):
        return self.log_bytes().decode("utf-8", errors="replace")

    def wait_log(self, needle, timeout=5.0):
        """Poll the log until it contains needle (text); return the log text either way."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_text()
            if needle in text or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    # ---- processes ------------------------------------------------------------------

    def command(self, args):
        args = [str(a) for a in args]
        if self.platform == "linux":
            script = (f'mkdir -p {LINUX_DATA_PARENT} {LINUX_POLICY_DIR} && mount --bind "$0" {LINUX_DATA_PARENT} && '
                      f'mount --bind "$1" {LINUX_POLICY_DIR} && shift && exec "$@"')
            return [*self.netns.exec_prefix(), "unshare", "-m", "--propagation", "private",
                    "sh", "-c", script, str(self.data_root), str(self.policy_dir), str(self.binary), *args]
        return [*self.netns.exec_prefix(), "wine", str(self.binary), *args]

    def environment(self, env=None):
        # Without a CUPS server of the test's own, point CUPS clients at a socket that
        # doesn't exist, so no printer of the machine ever shows up.
        extra = {"CUPS_SERVER": str(self.workdir / "no-cups.sock"), **(env or {})}
        if self.platform == "windows":
            extra = {**wine_env(self.prefix, self.wine_tmp), **extra}
        return clean_env(extra)

    def spawn(self, args, env=None):
        """Start the agent with args and return its AgentProcess without waiting."""
        self._runs += 1
        out_path = self.workdir / f"run{self._runs}.stdout"
        err_path = self.workdir / f"run{self._runs}.stderr"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen(self.command(args), stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=err, env=self.environment(env), start_new_session=True)
        proc = AgentProcess(self, list(args), popen, out_path, err_path)
        self.processes.append(proc)
        return proc

    def run(self, args, env=None, timeout=None):
        """Run a command that ends by itself; return its exit code and raw output."""
        return self.spawn(args, env).finish(timeout)

    def start(self, args=("console",), env=None, ready_timeout=None):
        """Start a serving agent and wait until it accepts connections."""
        return self.spawn(args, env).wait_ready(ready_timeout)

    def client(self, timeout=10.0):
        return AgentClient(self.netns, AGENT_PORT, timeout)

    # ---- teardown -------------------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        for proc in self.processes:
            proc.kill()
        if self.platform == "windows" and getattr(self, "prefix", None) is not None and self.prefix.exists():
            kill_wineserver(self.prefix, self.wine_tmp)
        for target in reversed(self._mounts):
            subprocess.run(["umount", "-l", str(target)], capture_output=True, timeout=30)
        if self.netns is not None:
            self.netns.delete()
        shutil.rmtree(self.workdir, ignore_errors=True)


def wine_env(prefix, tmpdir):
    # Wine keeps its server socket in a folder below TMPDIR; a private TMPDIR keeps that
    # folder inside the test's own tree, so removing the tree removes it.
    return {**WINE_ENV, "WINEPREFIX": str(prefix), "TMPDIR": str(tmpdir)}


def kill_wineserver(prefix, tmpdir):
    env = clean_env(wine_env(prefix, tmpdir))
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=30)
    # -k returns once the signal is sent; -w waits for the server to be gone.
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=30)


# Files that Wine never writes once a prefix exists; clones share them by hard link.
# Everything else (registry, .ini files that the spooler rewrites in place) is copied.
_SHARED_SUFFIXES = {".dll", ".exe", ".drv", ".sys", ".nls", ".ocx", ".acm", ".cpl",
                    ".tlb", ".ds", ".com", ".ax", ".msstyles", ".ttf", ".fon"}


class WineTemplate:
    """One initialised Wine prefix per test session, cloned for every AgentHome."""

    def __init__(self, path):
        self.path = Path(path)
        self.tmpdir = self.path.with_name(self.path.name + "-tmp")
        self._lock = threading.Lock()
        self._ready = False
        self._background = None

    def prepare_in_background(self):
        """Start making the prefix now (it takes many seconds), so that it is ready or
        nearly so when the first Windows test needs it."""
        if self._background is None:
            self._background = threading.Thread(target=self._prepare_quietly, name="wine-template", daemon=True)
            self._background.start()

    def _prepare_quietly(self):
        try:
            self.ensure()
        except Exception:
            pass  # ensure() runs again on first use and reports the failure there

    def ensure(self):
        with self._lock:
            if self._ready:
                return
            self.tmpdir.mkdir(parents=True, exist_ok=True)
            # wineboot copies the printers that CUPS lists into the prefix's registry,
            # for every clone: clean_env keeps the machine's own CUPS out of it.
            env = clean_env(wine_env(self.path, self.tmpdir))
            result = subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=300)
            if not (self.path / "system.reg").exists():
                raise RuntimeError(f"wineboot did not create a prefix: rc={result.returncode} "
                                   f"stderr={result.stderr[-2000:]!r}")
            self._ready = True

    def clone(self, dest):
        self.ensure()

        def link_or_copy(src, dst):
            if Path(src).suffix.lower() in _SHARED_SUFFIXES:
                os.link(src, dst)
            else:
                shutil.copy2(src, dst)
            return dst

        # "wineserver" names the template's server folder; a clone makes its own.
        shutil.copytree(self.path, dest, symlinks=True, copy_function=link_or_copy,
                        ignore=lambda folder, names: ["wineserver"] if Path(folder) == self.path else [])

    def remove(self):
        if self._background is not None:
            self._background.join(600)
        if self.path.exists():
            kill_wineserver(self.path, self.tmpdir)
        shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.tmpdir, ignore_errors=True)


class HomeMaker:
    """Creates AgentHomes under one session folder and removes what is left at the end."""

    def __init__(self, session_dir):
        self.session_dir = Path(session_dir)
        self.wine_template = WineTemplate(self.session_dir / "wine-template")
        self._homes = []
        self._count = 0
        self._lock = threading.Lock()

    def new(self, platform, binary=None):
        with self._lock:
            self._count += 1
            workdir = self.session_dir / f"{platform}-{self._count}"
        home = AgentHome(platform, binary or agent_binary(platform), workdir,
                         self.wine_template if platform == "windows" else None)
        self._homes.append(home)
        return home

    def close(self):
        for home in self._homes:
            home.close()
        self.wine_template.remove()
