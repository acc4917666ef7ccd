"""A virtual X display for GUI tests: Xvfb on a free display number with openbox as
window manager, and helpers to find windows, read pixels, click, type, take screenshots
and read text by OCR (tesseract).

Every wait polls with a time-out; nothing here waits on X without one.
"""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path


def tools_missing():
    """Names of the programs this module needs that are not installed."""
    return [t for t in ("Xvfb", "openbox", "xdotool", "import", "convert", "tesseract") if shutil.which(t) is None]


def _free_display():
    for n in range(90, 400):
        if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
            return n
    raise RuntimeError("no free X display number")


class Display:
    """Xvfb :N (1280x800, 24 bits, no TCP) with openbox. .env holds DISPLAY."""

    def __init__(self, workdir, size="1280x800"):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._procs = []
        self.number = None
        for _ in range(5):  # another test run may take the same number at the same moment
            number = _free_display()
            xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=open(self.workdir / "xvfb.stderr", "wb"), start_new_session=True)
            deadline = time.monotonic() + 10
            while xvfb.poll() is None and not Path(f"/tmp/.X11-unix/X{number}").exists():
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            if xvfb.poll() is None and Path(f"/tmp/.X11-unix/X{number}").exists():
                self.number = number
                self._procs.append(xvfb)
                break
            self._stop(xvfb)
        if self.number is None:
            raise RuntimeError(f"Xvfb did not start: {(self.workdir / 'xvfb.stderr').read_text(errors='replace')}")
        try:
            self._wait(lambda: self.run("xdotool", "getdisplaygeometry", check=False).returncode == 0, 10, "Xvfb")
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.environment(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self._procs.append(wm)
        except BaseException:
            self.close()
            raise

    @property
    def env(self):
        return {"DISPLAY": f":{self.number}"}

    def environment(self):
        return {**os.environ, **self.env}

    # ---- commands -------------------------------------------------------------------

    def run(self, *args, check=True, timeout=20):
        result = subprocess.run([str(a) for a in args], env=self.environment(), capture_output=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{args} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
        return result

    @staticmethod
    def _wait(predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout} s waiting for {what}")
            time.sleep(0.1)

    # ---- windows --------------------------------------------------------------------

    def search(self, *criteria):
        """Visible windows matching xdotool search criteria, e.g. ("--name", "^Title$")."""
        result = self.run("xdotool", "search", "--onlyvisible", *criteria, check=False)
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, *criteria, timeout=15.0):
        """The first visible window matching criteria, polling until timeout."""
        return self._wait(lambda: self.search(*criteria), timeout, f"a window {criteria}")[0]

    def wait_no_window(self, *criteria, timeout=15.0):
        self._wait(lambda: not self.search(*criteria), timeout, f"no window {criteria}")

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        # xwininfo's absolute corner (xdotool's counts a window manager's frame twice)
        out = self.run("xwininfo", "-id", window).stdout.decode()
        value = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"))

    def window_name(self, window):
        return self.run("xdotool", "getwindowname", window, check=False).stdout.decode(errors="replace").strip()

    # ---- input ----------------------------------------------------------------------

    def click(self, x, y, button=1):
        self.run("xdotool", "mousemove", "--sync", x, y)
        self.run("xdotool", "click", button)

    def move(self, x, y):
        self.run("xdotool", "mousemove", "--sync", x, y)

    def key_to(self, window, *keys):
        """Focus window and type keys there (a dialog's Return, say). Keys go through the
        XTEST extension to the focused window: Wine ignores synthetic key events."""
        self.run("xdotool", "windowfocus", "--sync", window, check=False, timeout=10)
        self.run("xdotool", "key", *keys, check=False)

    # ---- pixels and pictures --------------------------------------------------------

    def pixel(self, x, y):
        """The (r, g, b) colour of the screen at x, y."""
        out = self.run("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-").stdout.decode()
        match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in match.groups())

    def screenshot(self, path, crop=None):
        """Save the screen (or the crop (x, y, w, h) of it) as a PNG file."""
        args = ["import", "-window", "root"]
        if crop is not None:
            x, y, w, h = crop
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        self.run(*args, str(path))
        return Path(path)

    def ocr_words(self, crop, scale=4):
        """The words that tesseract reads in the screen area crop (x, y, w, h), as a list of
        (text, x, y, w, h) in screen coordinates."""
        shot = self.screenshot(self.workdir / "ocr.png", crop)
        big = self.workdir / "ocr-big.png"
        self.run("convert", shot, "-colorspace", "Gray", "-filter", "Lanczos", "-resize", f"{scale * 100}%", big)
        out = self.run("tesseract", big, "stdout", "--psm", "6", "tsv").stdout.decode(errors="replace")
        words = []
        for line in out.splitlines()[1:]:
            cols = line.split("\t")
            if len(cols) == 12 and cols[11].strip():
                left, top, width, height = (int(v) // scale for v in cols[6:10])
                words.append((cols[11].strip(), crop[0] + left, crop[1] + top, width, height))
        return words

    # ---- teardown -------------------------------------------------------------------

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(5)

    def close(self):
        for proc in reversed(self._procs):
            self._stop(proc)
        self._procs.clear()
