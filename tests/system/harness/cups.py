"""A private CUPS server for one test session, reached through a unix socket."""

import os
import pwd
import grp
import secrets
import shutil
import signal
import subprocess
import time
from pathlib import Path

CUPSD = shutil.which("cupsd") or "/usr/sbin/cupsd"
LPADMIN = shutil.which("lpadmin") or "/usr/sbin/lpadmin"


class CupsServer:
    """cupsd with all its configuration, state, spool and logs inside root.

    It listens only on root/cups.sock and never browses, so it neither sees nor shows
    anything of the machine, and it runs beside the machine's own cupsd (which keeps
    /run/cups/cups.sock and port 631). Clients (lpadmin, lp, libcups in the agent, Wine's
    spooler) reach it with CUPS_SERVER=<root>/cups.sock, see .env; a client without
    CUPS_SERVER would reach the machine's."""

    def __init__(self, root, save_delay=None):
        """save_delay: seconds cupsd waits before it writes a changed state (queues, jobs)
        to disk; None keeps cupsd's default (30 s), 0 writes at once, as a server must
        that is crashed on purpose."""
        self.root = Path(root)
        self.save_delay = save_delay
        self.socket = self.root / "cups.sock"
        self.proc = None

    @property
    def env(self):
        return {"CUPS_SERVER": str(self.socket)}

    def _client_env(self):
        env = dict(os.environ)
        env.update(self.env)
        return env

    def _write_config(self):
        r = self.root
        for sub in ("etc", "etc/ppd", "etc/ssl", "spool", "spool/tmp", "cache", "state", "state/certs", "log"):
            (r / sub).mkdir(parents=True, exist_ok=True)
        (r / "etc" / "cupsd.conf").write_text(
            "LogLevel warn\n"
            f"Listen {self.socket}\n"
            "Browsing No\n"
            "BrowseLocalProtocols none\n"
            "WebInterface No\n"
            "DefaultAuthType None\n"
            + ("" if self.save_delay is None else f"DirtyCleanInterval {self.save_delay}\n") +
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n"
            "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
            "</Policy>\n"
        )
        (r / "etc" / "cups-files.conf").write_text(
            f"ServerRoot {r / 'etc'}\n"
            f"RequestRoot {r / 'spool'}\n"
            f"CacheDir {r / 'cache'}\n"
            f"StateDir {r / 'state'}\n"
            f"TempDir {r / 'spool' / 'tmp'}\n"
            f"AccessLog {r / 'log' / 'access_log'}\n"
            f"ErrorLog {r / 'log' / 'error_log'}\n"
            f"PageLog {r / 'log' / 'page_log'}\n"
            "User lp\n"
            "Group lp\n"
            "SystemGroup root\n"
        )
        uid = pwd.getpwnam("lp").pw_uid
        gid = grp.getgrnam("lp").gr_gid
        for dirpath, dirnames, filenames in os.walk(r):
            os.chown(dirpath, uid, gid)
            os.chmod(dirpath, 0o775)
            for name in filenames:
                os.chown(os.path.join(dirpath, name), uid, gid)

    def start(self, timeout=15.0):
        self.root.mkdir(parents=True, exist_ok=True)
        self._write_config()
        self._launch(timeout)

    def halt(self, sig=signal.SIGKILL):
        """End cupsd and its backends with sig: SIGKILL as a crash would, SIGTERM as a
        stop of the service would. The configuration, the spool and the state files stay
        for start_again()."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
            self.proc.wait(10)

    def start_again(self, timeout=15.0):
        """Start cupsd on what the last one left behind (queues, spooled jobs)."""
        self._launch(timeout)

    def wait_saved(self, queue, timeout=10.0):
        """Wait until cupsd has written queue into its printers.conf (see save_delay), so
        that the queue outlives a halt()."""
        conf = self.root / "etc" / "printers.conf"
        deadline = time.monotonic() + timeout
        while f"<Printer {queue}>" not in (conf.read_text(errors="replace") if conf.exists() else ""):
            if time.monotonic() > deadline:
                raise RuntimeError(f"cupsd did not save queue {queue} within {timeout} s")
            time.sleep(0.05)

    @property
    def spool(self):
        """The folder where cupsd keeps the jobs: c<id> control files, d<id>-<n> documents."""
        return self.root / "spool"

    def _launch(self, timeout):
        self.proc = subprocess.Popen(
            [CUPSD, "-f", "-c", str(self.root / "etc" / "cupsd.conf"),
             "-s", str(self.root / "etc" / "cups-files.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.root / "cupsd.stderr", "wb"), start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"cupsd ended with {self.proc.returncode}: {self.error_log()}")
            if self.socket.exists():
                probe = subprocess.run(["lpstat", "-r"], env=self._client_env(), capture_output=True, timeout=10)
                if b"is running" in probe.stdout:
                    return
            if time.monotonic() > deadline:
                raise RuntimeError(f"cupsd not ready after {timeout} s: {self.error_log()}")
            time.sleep(0.05)

    def error_log(self):
        parts = []
        for name in ("cupsd.stderr", "log/error_log"):
            path = self.root / name
            if path.exists():
                parts.append(path.read_text(errors="replace")[-4000:])
        return "\n".join(parts)

    def run(self, *args, check=True, input=None):
        """Run a CUPS client command (lpadmin, lp, lpstat, …) against this server."""
        result = subprocess.run(list(args), env=self._client_env(), capture_output=True, timeout=30,
                                input=input)
        if check and result.returncode != 0:
            raise RuntimeError(f"{args} failed ({result.returncode}): {result.stderr!r}\n{self.error_log()}")
        return result

    def add_raw_queue(self, port, name=None, host="127.0.0.1"):
        """A raw queue whose device is socket://host:port; returns its name.

        The socket backend runs in cupsd's (the root) network namespace, so the printer
        behind it must listen there."""
        name = name or f"tvr_{secrets.token_hex(3)}"
        self.run(LPADMIN, "-p", name, "-E", "-v", f"socket://{host}:{port}", "-m", "raw")
        return name

    def set_default(self, name):
        self.run(LPADMIN, "-d", name)

    def remove_queue(self, name):
        self.run(LPADMIN, "-x", name, check=False)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        shutil.rmtree(self.root, ignore_errors=True)
