"""A Windows PC for the setup program's tests: one AgentHome's Wine prefix, kept alive by a
persistent wineserver (Wine ends its services once no other program of the prefix runs),
with helpers to run programs in it and read its service manager and registry."""

import re
import subprocess
import time
from pathlib import Path

from .agent import REPO_ROOT

SERVICE = "TovrinPrintAgent"
INSTALL_DIR = r"C:\Program Files\Tovrin\Print Agent"
UNINST_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TovrinPrintAgent"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
BUILD = REPO_ROOT / "build" / "windows"
PROBE = BUILD / "tovrin-svc-probe.exe"
HOLD = BUILD / "tovrin-hold-file.exe"

_REG_LINE = re.compile(r"^    (.+?)    (REG_\w+)    ?(.*)$")


def build_version(build_dir):
    """The version a build tree was configured with (its generated version.h), or None."""
    header = Path(build_dir) / "generated" / "version.h"
    if not header.is_file():
        return None
    m = re.search(r'#define TOVRIN_VERSION_TEXT "([^"]+)"', header.read_text())
    return m.group(1) if m else None


def setup_program(build_dir):
    """(path, version) of the signed setup program a build tree made, or (None, version)."""
    version = build_version(build_dir)
    path = Path(build_dir) / f"TovrinPrintAgentSetup-{version}.exe"
    return (path if version and path.is_file() else None), version


class WinePC:
    def __init__(self, home, server_trace=None):
        """server_trace: a file that receives the wineserver's request trace (WINEDEBUG=+server),
        where the security descriptors that programs ask for can be read (Wine folds them into
        Unix modes, so they can't be read back from the files)."""
        self.home = home
        self.env = home.environment()
        self.runs = 0
        server_env = {**self.env, "WINEDEBUG": "+server"} if server_trace else self.env
        with open(server_trace or "/dev/null", "wb") as err:
            subprocess.run([*home.netns.exec_prefix(), "wineserver", "-p", *(["-d1"] if server_trace else [])],
                           env=server_env, check=True, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    @property
    def install_dir(self):
        """The install folder as seen from Linux."""
        return self.home.prefix / "drive_c" / "Program Files" / "Tovrin" / "Print Agent"

    def _files(self):
        self.runs += 1
        return self.home.workdir / f"pc{self.runs}.out", self.home.workdir / f"pc{self.runs}.err"

    def run(self, program, *args, timeout=120):
        """Runs a program (a Linux path or a Windows one) and waits for it. Output goes to
        files: service processes inherit pipes and would hold them open."""
        out, err = self._files()
        with open(out, "wb") as o, open(err, "wb") as e:
            result = subprocess.run([*self.home.netns.exec_prefix(), "wine", str(program), *map(str, args)],
                                    env=self.env, stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=timeout)
        return subprocess.CompletedProcess(result.args, result.returncode, out.read_bytes(), err.read_bytes())

    def spawn(self, program, *args):
        """Starts a program without waiting; returns (Popen, stdout path)."""
        out, err = self._files()
        with open(out, "wb") as o, open(err, "wb") as e:
            popen = subprocess.Popen([*self.home.netns.exec_prefix(), "wine", str(program), *map(str, args)],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                     start_new_session=True)
        return popen, out

    def hold_file(self, windows_path, seconds=300):
        """Holds a file open (read, read sharing only) until the returned Popen is killed."""
        popen, out = self.spawn(HOLD, windows_path, seconds)
        deadline = time.monotonic() + 60
        while b"holding" not in out.read_bytes():
            assert popen.poll() is None, f"tovrin-hold-file ended: {out.read_bytes()!r}"
            assert time.monotonic() < deadline, "tovrin-hold-file did not open the file"
            time.sleep(0.1)
        return popen

    def service(self, what="state"):
        """The service manager's record of the agent's service ("config" or "state") as a
        dict, or None when there is no such service."""
        result = self.run(PROBE, what, SERVICE, timeout=60)
        if result.returncode == 2:
            return None
        assert result.returncode == 0, result
        return dict(line.split("=", 1) for line in result.stdout.decode().splitlines() if "=" in line)

    def registry(self, key):
        """The values of a registry key as {name: value} (DWORDs as ints), or None."""
        result = self.run("reg", "query", key, timeout=60)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            m = _REG_LINE.match(line.rstrip("\r"))
            if m:
                name, kind, value = m.groups()
                values[name] = int(value, 16) if kind == "REG_DWORD" else value
        return values
