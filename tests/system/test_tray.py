"""The tray program under Wine on a virtual display, against the real agent running as a
service in Wine's service manager, with a private CUPS holding two printers.

One display, one Wine prefix, one agent service and one tray serve the whole module; the
tests run in order and each leaves the tray with its menu closed and no box open. The
agent's network namespace is joined to a private LAN of namespaces with one raw printer,
and discovery is on only there.

The tray writes event traces to standard error (TOVRIN_TRAY_TRACE=1): each opened menu
lists its entries ("menu item: [x] title"), which tells check marks exactly; the screen
tells the rest (icon colour, OCR of menus and boxes). Screenshots land in
build/artifacts/tray/.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from PIL import Image

from harness.agent import REPO_ROOT, settings_bytes
from harness.display import Display, tools_missing
from harness.fakeprinter import FakePrinter
from harness.testnet import TestNet
from harness.wait import pings, wait_for

SERVICE = "TovrinPrintAgent"
ALPHA, BRAVO = "TrayAlpha", "TrayBravo"
LAN_PRINTER, AGENT_ON_LAN = 20, 10
BLUE, RED, GREY = (0x1D, 0x4E, 0xD8), (0xDC, 0x26, 0x26), (0x64, 0x74, 0x8B)
ARTIFACTS = REPO_ROOT / "build" / "artifacts" / "tray"
BUILD = REPO_ROOT / "build" / "windows"
TRAY_EXE = BUILD / "tovrin-print-tray.exe"


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def close_to(colour, target, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


class World:
    """Everything the module shares: display, agent home, printers, the running tray."""

    def __init__(self, home, display, cups, alpha, bravo, lan, lan_printer):
        self.home, self.display, self.cups = home, display, cups
        self.alpha, self.bravo = alpha, bravo
        self.lan, self.lan_printer = lan, lan_printer
        self.env = home.environment({**display.env, **cups.env, "TOVRIN_TRAY_TRACE": "1"})
        self.wine = [*home.netns.exec_prefix(), "wine"]
        self.keeper = None
        self.tray = None
        self.tray_err = home.workdir / "tray.stderr"
        self.tray_window = None

    # ---- Wine -----------------------------------------------------------------------

    def wine_run(self, *args, timeout=60):
        """Run a Windows program to its end. Output goes through a file: programs that it
        starts (a service) would keep a pipe open."""
        out = self.home.workdir / "wine-run.out"
        with open(out, "wb") as sink:
            result = subprocess.run([*self.wine, *map(str, args)], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=sink, stderr=subprocess.STDOUT, timeout=timeout)
        result.stdout = out.read_bytes()
        return result

    def service_pid(self):
        """The service's process id as the service manager reports it (0 when stopped)."""
        out = self.wine_run(BUILD / "tovrin-svc-probe.exe", "state", SERVICE).stdout.decode(errors="replace")
        match = re.search(r"pid=(\d+)", out)
        return int(match.group(1)) if match else 0

    def start_tray(self):
        return subprocess.Popen([*self.wine, str(TRAY_EXE)], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=open(self.tray_err, "ab"),
                                start_new_session=True)

    # ---- the tray's output ------------------------------------------------------------

    @property
    def tray_log(self):
        return self.home.data_dir / "tray.log"

    def trace(self):
        return self.tray_err.read_text(errors="replace") if self.tray_err.exists() else ""

    def last_menu(self):
        """The entries of the menu opened last, as (checked, title) pairs."""
        text = self.trace()
        end = text.rfind("trace: menu open at")
        start = text.rfind("trace: menu closed", 0, end)
        block = text[start if start >= 0 else 0:end]
        return [(m.group(1) == "x", m.group(2).strip())
                for m in re.finditer(r"trace: menu item: \[(.)\] (.*)", block)]

    # ---- the icon -------------------------------------------------------------------

    def icon_cell(self, index=0):
        """A pixel of the coloured square of the icon in the tray window's cell index."""
        x, y, _, _ = self.display.geometry(self.tray_window)
        return self.display.pixel(x + 20 * index + 3, y + 6)

    def wait_icon(self, colour, timeout=15.0):
        wait_for(lambda: close_to(self.icon_cell(), colour), timeout, f"the icon to turn {colour}")

    def icon_count(self):
        """How many of the tray window's cells show an icon (any colour but the background)."""
        x, y, w, _ = self.display.geometry(self.tray_window)
        cells = max(1, w // 20)
        shot = Image.open(self.display.screenshot(self.home.workdir / "cells.png", (x, y, 20 * cells, 20))).convert("RGB")
        background = shot.getpixel((1, 1))[:3]
        return sum(1 for i in range(cells) if shot.getpixel((20 * i + 3, 6))[:3] != background)

    # ---- the menu -------------------------------------------------------------------

    def menu_windows(self):
        """The tray's open menu windows, left to right (a window that closes meanwhile is
        left out)."""
        found = []
        for window in self.display.search("--class", "tovrin-print-tray"):
            try:
                found.append((self.display.geometry(window)[0], window))
            except RuntimeError:
                pass
        return [window for _, window in sorted(found)]

    def open_menu(self):
        """Click the icon; return the open menu's geometry."""
        opened = self.trace().count("menu open at")
        x, y, _, _ = self.display.geometry(self.tray_window)
        self.display.click(x + 10, y + 10)
        wait_for(lambda: self.trace().count("menu open at") > opened, 10, "the menu to open")
        window = wait_for(lambda: self.menu_windows(), 10, "the menu window")[0]
        return self.display.geometry(window)

    def open_printers(self, menu):
        """Point at "Printers" in the open menu; return the submenu's geometry and words."""
        target = find_word(self.display.ocr_words(menu), "Printers")
        self.display.move(target[1] + 5, target[2] + target[4] // 2)
        windows = wait_for(lambda: self.menu_windows()[1:], 10, "the printers submenu")
        sub = self.display.geometry(windows[0])
        time.sleep(0.3)  # drawn
        return sub, self.display.ocr_words(sub)

    def close_menu(self):
        closed = self.trace().count("menu closed")
        self.display.run("xdotool", "key", "Escape", "Escape", "Escape", check=False)
        try:
            wait_for(lambda: self.trace().count("menu closed") > closed, 3, "the menu to close")
        except AssertionError:
            self.display.click(900, 700)  # a click outside closes it too
            wait_for(lambda: self.trace().count("menu closed") > closed, 5, "the menu to close")
        self.display.wait_no_window("--class", "tovrin-print-tray", timeout=5)

    def choose(self, word, attempts=4):
        """Open the menu and click the entry holding word. The tray refuses a click on an
        action that is still under way, or on an entry of a printer list it has since
        replaced (and traces it as refused); a user clicks again, and so does this."""
        for _ in range(attempts):
            menu = self.open_menu()
            entry = find_word(self.display.ocr_words(menu), word)
            clicks = len(re.findall(r"trace: click \d+ (taken|refused)", self.trace()))
            self.display.click(entry[1] + 5, entry[2] + entry[4] // 2)
            outcome = wait_for(lambda: re.findall(r"trace: click \d+ (taken|refused)", self.trace())[clicks:],
                               5, f"the click on {word!r}")
            if outcome[0] == "taken":
                return
            time.sleep(1)
        raise AssertionError(f"every click on {word!r} was refused")

    # ---- message boxes --------------------------------------------------------------

    def box(self, caption, timeout=30.0):
        """Wait for the message box titled caption; return (window, the text read in it)."""
        try:
            window = self.display.wait_window("--name", f"^{re.escape(caption)}$", timeout=timeout)
        except AssertionError as e:
            self.screenshot(f"missing-{caption}.png")
            names = self.display.run("xdotool", "search", "--name", ".", check=False).stdout.split()
            e = AssertionError(f"{e}; windows: {[(n, self.display.window_name(int(n))) for n in names]}")
            raise AssertionError(f"{e}; tray: {self.trace()[-1500:]}; log: {self.tray_log.read_text()[-800:]}; agent: {self.home.log_text()[-1500:]}")
        time.sleep(0.3)  # drawn
        text = " ".join(w[0] for w in self.display.ocr_words(self.display.geometry(window)))
        return window, text

    def dismiss(self, window, caption):
        for _ in range(3):
            self.display.key_to(window, "Return")
            try:
                self.display.wait_no_window("--name", f"^{re.escape(caption)}$", timeout=3)
                return
            except AssertionError:
                pass
        raise AssertionError(f"the box {caption!r} stays open")

    def screenshot(self, name):
        return self.display.screenshot(ARTIFACTS / name)


def find_word(words, text):
    for word in words:
        if word[0] == text or word[0].startswith(text):
            return word
    raise AssertionError(f"{text!r} not read in {[w[0] for w in words]}")


def checked_rows(display, sub, words, names):
    """For each printer name, whether the menu row holding it shows a mark left of its text."""
    shot = Image.open(display.screenshot(display.workdir / "sub.png", sub)).convert("L")
    result = {}
    for name in names:
        word = find_word(words, name)
        top, bottom = word[2] - sub[1], word[2] - sub[1] + word[4]
        gutter = range(3, word[1] - sub[0] - 3)
        result[name] = sum(1 for y in range(top, bottom) for x in gutter if shot.getpixel((x, y)) < 110) > 4
    return result


@pytest.fixture(scope="module")
def world(home_maker, cups_server, tmp_path_factory):
    missing = tools_missing()
    if missing:
        pytest.skip(f"missing: {', '.join(missing)}")
    for exe in (TRAY_EXE, BUILD / "tovrin-print-agent.exe", BUILD / "tovrin-svc-probe.exe",
                BUILD / "tovrin-broadcast.exe"):
        if not exe.is_file():
            pytest.skip(f"{exe} is not built")
    if shutil.which("wine") is None:
        pytest.skip("wine is not installed")
    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    ARTIFACTS.mkdir(parents=True)

    cleanup = []
    try:
        display = Display(tmp_path_factory.mktemp("display"))
        cleanup.append(display.close)
        alpha, bravo = FakePrinter(), FakePrinter()
        cleanup += [alpha.close, bravo.close]
        for name, printer in ((ALPHA, alpha), (BRAVO, bravo)):
            cups_server.add_raw_queue(printer.port, name=name)
            cleanup.append(lambda name=name: cups_server.remove_queue(name))
        cups_server.set_default(BRAVO)  # the Windows default; the agent's setting names Alpha

        # The agent's namespace, joined to a LAN whose one raw printer a scan finds.
        lan = TestNet()
        cleanup.append(lan.close)
        host = lan.add_host(LAN_PRINTER)
        lan_printer = FakePrinter(netns=host, host="0.0.0.0", port=9100)
        cleanup.append(lan_printer.close)
        home = home_maker.new("windows")
        cleanup.append(home.close)
        lan.attach(home.netns, AGENT_ON_LAN)
        home.write_config(settings_bytes(default_printer=ALPHA, enable_discovery=True))

        w = World(home, display, cups_server, alpha, bravo, lan, lan_printer)
        # Wine ends its services once no other program of the prefix runs: a cmd that
        # waits for input keeps the prefix alive for the module.
        w.keeper = subprocess.Popen([*w.wine, "cmd"], env=w.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        cleanup.append(lambda: (w.keeper.kill(), w.keeper.wait(10)))
        home.wait_for_wineserver()
        result = w.wine_run("cmd", "/c", f"sc create {SERVICE} binPath= {windows_path(home.binary)} & "
                                          f"sc start {SERVICE}")
        wait_for(lambda: pings(home), 60, f"the agent service to answer /ping: {result}")

        started = time.monotonic()
        w.tray = w.start_tray()
        cleanup.append(lambda: (w.tray.kill(), w.tray.wait(10)))
        w.tray_window = display.wait_window("--name", "^Wine System Tray$", timeout=30)
        w.wait_icon(BLUE, timeout=30)
        w.started_in = time.monotonic() - started
        yield w
    finally:
        for step in reversed(cleanup):
            try:
                step()
            except Exception:
                pass

def assert_check_marks(world, shot, expected):
    """Opens the Printers submenu and checks its check marks twice: by the
    mark's pixels on screen and by the menu the tray reports it built."""
    menu = world.open_menu()
    try:
        sub, words = world.open_printers(menu)
        world.screenshot(shot)
        assert checked_rows(world.display, sub, words, list(expected)) == expected
    finally:
        world.close_menu()
    entries = dict((title, checked) for checked, title in world.last_menu())
    assert {name: entries[name] for name in expected} == expected, entries


def test_icon_shows_and_a_second_start_ends_at_once(world):
    """The icon is in Wine's tray and blue; a second tray in the same session ends with 0
    at once, adds no icon and writes nothing to the log."""
    assert world.icon_count() == 1
    log = world.tray_log.read_bytes()
    assert log.count(b"=== Tovrin tray v2.0.4 starting ===") == 1, log
    second = world.start_tray()
    assert second.wait(30) == 0
    assert world.tray_log.read_bytes() == log
    assert world.tray.poll() is None
    assert world.icon_count() == 1


def test_menu_lists_the_printers_with_the_default_checked(world):
    menu = world.open_menu()
    try:
        world.screenshot("menu.png")
        words = " ".join(w[0] for w in world.display.ocr_words(menu))
        for expected in ("Tovrin Print Agent 2.0.4", "Running", "Printers", "Refresh printer list",
                         "Scan network for printers", "Test print", "View log", "Open settings folder",
                         "Restart print service", "Quit"):
            assert expected in words, words
    finally:
        world.close_menu()
    assert_check_marks(world, "printers.png", {ALPHA: True, BRAVO: False})


def test_choosing_a_printer_makes_it_the_agents_default(world):
    menu = world.open_menu()
    sub, words = world.open_printers(menu)
    target = find_word(words, BRAVO)
    world.display.click(target[1] + 5, target[2] + target[4] // 2)
    config = world.home.config_path
    wait_for(lambda: json.loads(config.read_bytes())["default_printer"] == BRAVO, 15, "default_printer to change")
    wait_for(lambda: f'tray: default printer set to "{BRAVO}"' in world.tray_log.read_text(), 10, "the log line")

    # The refresh that follows the choice asks who listens on the agent's port before each
    # request: it may land a moment after the log line.
    for attempt in range(3):
        try:
            assert_check_marks(world, "printers-after-choice.png", {ALPHA: False, BRAVO: True})
            break
        except AssertionError:
            if attempt == 2:
                raise
            time.sleep(2)


def test_a_default_printer_set_by_the_policy_is_greyed_with_its_reason(world):
    """The administrator's policy names the default printer: the printer entries are
    greyed with the policy's printer checked, pointing at one tells why, and a click on one
    changes nothing. With the policy gone, they are the user's choice again."""
    key = r"HKLM\SOFTWARE\Policies\Tovrin\PrintAgent"
    result = world.wine_run("reg", "add", key, "/v", "DefaultPrinter", "/t", "REG_SZ", "/d", ALPHA, "/f")
    assert result.returncode == 0, result
    settings = world.home.config_path.read_bytes()
    log = world.tray_log.read_text()

    def printers_shown():
        world.open_menu()
        world.close_menu()
        return {title: checked for checked, title in world.last_menu() if title.startswith(("TrayAlpha", "TrayBravo"))}

    try:
        world.choose("Refresh")
        greyed = {f"{ALPHA} (disabled)": True, f"{BRAVO} (disabled)": False}
        wait_for(lambda: printers_shown() == greyed, 30, "the printers to be greyed")
        menu = world.open_menu()
        try:
            sub, words = world.open_printers(menu)
            world.screenshot("printers-managed.png")
            target = find_word(words, BRAVO)
            tips = world.trace().count("trace: tooltip: ")
            world.display.move(target[1] + 5, target[2] + target[4] // 2)
            wait_for(lambda: "trace: tooltip: The default printer is set by your administrator"
                     in world.trace()[-2000:] and world.trace().count("trace: tooltip: ") > tips, 10, "the tooltip")
            world.display.click(target[1] + 5, target[2] + target[4] // 2)
            time.sleep(1)
        finally:
            world.close_menu()
        assert world.home.config_path.read_bytes() == settings
        assert world.tray_log.read_text().count("tray: default printer set to") == log.count("tray: default printer set to")
    finally:
        world.wine_run("reg", "delete", key, "/f")
    world.choose("Refresh")
    wait_for(lambda: printers_shown() == {ALPHA: False, BRAVO: True}, 30, "the printers to be the user's again")


def test_test_print_goes_to_the_default_printers_queue(world):
    before_alpha, before_bravo = len(world.alpha.jobs), len(world.bravo.jobs)
    world.choose("Test")
    window, text = world.box("Test print")
    world.screenshot("test-print-box.png")
    try:
        assert "Test page sent to" in text and BRAVO in text, text
        wait_for(lambda: len(world.bravo.jobs) > before_bravo, 30, "the test page at the default printer")
        assert len(world.alpha.jobs) == before_alpha
    finally:
        world.dismiss(window, "Test print")


def test_network_scan_finds_the_lan_printer(world):
    """The scan runs a discovery in the agent's namespace, whose only link leads to the
    test LAN; its box reports the one raw printer there."""
    probed = world.lan_printer.connections
    world.choose("Scan")
    window, text = world.box("Network scan", timeout=60)
    world.screenshot("scan-box.png")
    try:
        assert "Found 1 network printer" in text, text
        assert world.lan_printer.connections > probed
    finally:
        world.dismiss(window, "Network scan")


def post_config(world, changes):
    return world.home.client().post("/config", body=json.dumps(changes).encode(),
                                    headers={"Content-Type": "application/json"})


def agent_record(world, name):
    """The agent's own record of the printer called name, or None."""
    listed = json.loads(world.home.client().get("/printers/v2").body)
    return next((p for p in listed if p["name"] == name), None)


def answer_status(printer, mode):
    """From now on, the fake printer answers status queries with mode."""
    with printer._cond:
        printer._status[:] = [mode]


def printers_menu(world):
    """The printer entries of a freshly opened menu, as the tray reports it built them."""
    world.open_menu()
    world.close_menu()
    return [(checked, title) for checked, title in world.last_menu()
            if not title.startswith(("\u25cf", "Tovrin", "Printers"))]


@pytest.fixture
def pinned(world):
    """pin(name, number, **fake): a fake printer on its own LAN host, answering status
    queries, pinned in the agent's settings under name. Port 9101, so that no scan finds
    it. The settings are put back afterwards."""
    before = json.loads(world.home.config_path.read_bytes())
    hosts, printers = [], []

    def pin(name, number, language=None, **fake):
        host = world.lan.add_host(number)
        hosts.append(host)
        printer = FakePrinter(netns=host, host="0.0.0.0", port=9101, **fake)
        printers.append(printer)
        address = f"{world.lan.address(number)}:9101"
        entry = address if language is None else {"address": address, "language": language}
        pinned_now = {**json.loads(world.home.config_path.read_bytes()).get("network_printers", {}), name: entry}
        return printer, post_config(world, {"network_printers": pinned_now})

    yield pin
    post_config(world, {"network_printers": before.get("network_printers", {}),
                        "default_printer": before.get("default_printer", "")})
    for printer in printers:
        printer.close()
    for host in hosts:
        world.lan.remove_host(host)


def test_printers_menu_shows_a_stopped_default_printer_and_a_balloon_tells_once(world, pinned):
    """A pinned printer that answers "ready" is listed as before; once it answers paper
    out, its entry says so on screen, and being the default printer a balloon tells, once."""
    kitchen, reply = pinned("Kitchen", 30, status="ready")
    assert reply.status == 200, reply.body
    assert post_config(world, {"default_printer": "Kitchen"}).status == 200
    wait_for(lambda: (agent_record(world, "Kitchen") or {}).get("state") == "ready", 15, "the agent to read ready")
    world.choose("Refresh")
    wait_for(lambda: (True, "Kitchen  (network)  \u2014 pinned") in printers_menu(world), 30,
             "the ready printer in the menu")

    answer_status(kitchen, "paper out")
    wait_for(lambda: (agent_record(world, "Kitchen") or {}).get("state") == "paper out", 15, "the agent to read paper out")
    world.choose("Refresh")
    balloon = "trace: balloon: Printer needs attention: Kitchen is out of paper (shown)"
    wait_for(lambda: balloon in world.trace(), 30, "the balloon")
    # Wine draws it below its tray window, for some seconds.
    x, y, _, _ = world.display.geometry(world.tray_window)
    read = []

    def balloon_read():
        read.append(" ".join(w[0] for w in world.display.ocr_words((x, y, 400, 160))))
        return "Kitchen is out of paper" in read[-1]

    try:
        wait_for(balloon_read, 8, "the balloon on screen")
    finally:
        world.screenshot("balloon-paper-out.png")
    assert "Printer needs" in read[-1], read

    wait_for(lambda: (True, "Kitchen  (network)  \u2014 paper out") in printers_menu(world), 30,
             "paper out in the menu")
    menu = world.open_menu()
    try:
        sub, words = world.open_printers(menu)
        world.screenshot("printers-paper-out.png")
        row = find_word(words, "Kitchen")
        same_row = [w[0] for w in words if abs(w[2] - row[2]) < row[4]]
        assert "paper" in same_row and "out" in same_row, same_row
    finally:
        world.close_menu()

    # Still out of paper at the next refreshes: nothing more to tell.
    world.choose("Refresh")
    printers_menu(world)
    assert world.trace().count(balloon) == 1
    assert world.tray_log.read_text().count("tray: Kitchen is out of paper") == 1


def test_printers_menu_shows_a_label_printers_language(world, pinned):
    _, reply = pinned("Dock", 31, language="zpl")
    assert reply.status == 200, reply.body
    assert agent_record(world, "Dock")["language"] == "zpl"
    world.choose("Refresh")
    wait_for(lambda: any(title.startswith("Dock (ZPL)  (network)") for _, title in printers_menu(world)), 30,
             "the label printer in the menu")
    menu = world.open_menu()
    try:
        sub, words = world.open_printers(menu)
        world.screenshot("printers-label-language.png")
        row = find_word(words, "Dock")
        same_row = " ".join(w[0] for w in words if abs(w[2] - row[2]) < row[4])
        assert "ZPL" in same_row, same_row
    finally:
        world.close_menu()


def test_icon_follows_the_service(world):
    """Service stopped: red within the refresh period and no printer in the menu; back:
    blue."""
    world.wine_run("sc", "stop", SERVICE)
    wait_for(lambda: not pings(world.home), 30, "the service to stop")
    world.wait_icon(RED, timeout=15)
    world.screenshot("icon-red.png")
    world.open_menu()
    world.close_menu()
    titles = [title for _, title in world.last_menu()]
    assert "\u25cf Print service is NOT running (disabled)" in titles, titles
    assert not any(t.startswith(ALPHA) or t.startswith(BRAVO) for t in titles), titles

    world.wine_run("sc", "start", SERVICE)
    wait_for(lambda: pings(world.home), 30, "the service to answer again")
    world.wait_icon(BLUE, timeout=15)


def test_another_program_on_the_agents_port_is_not_the_service(world):
    """With the service stopped, an agent started by hand in console mode answers on
    127.0.0.1:9100 like the service would. The tray is not taken in: the icon turns red
    and the status line names the process that holds the port. Back to blue once the
    service holds it again."""
    world.wine_run("sc", "stop", SERVICE)
    wait_for(lambda: not pings(world.home), 30, "the service to stop")
    squatter = subprocess.Popen([*world.wine, str(BUILD / "tovrin-print-agent.exe"), "console"], env=world.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
    try:
        wait_for(lambda: pings(world.home), 30, "the console agent to answer /ping")
        world.wait_icon(RED, timeout=15)

        def status_line():
            world.open_menu()
            world.close_menu()
            titles = [title for _, title in world.last_menu()]
            status = [t for t in titles if t.startswith("\u25cf")]
            return titles if status and "held by" in status[0] else None

        # The next refresh after the console agent came up tells who holds the port.
        titles = wait_for(status_line, 30, "the status line to name the port's holder")
        world.screenshot("icon-squatter.png")
        status = [t for t in titles if t.startswith("\u25cf")]
        # Wine 8 reports no owner process ids: there the stopped service is what tells.
        assert re.fullmatch(
            r"\u25cf Print service is NOT running \u2014 port 9100 is held by (tovrin-print-agent\.exe "
            r"\(pid \d+\)|a process the system does not name), not by the print service \(disabled\)",
            status[0]), titles
        assert not any(t.startswith(ALPHA) or t.startswith(BRAVO) for t in titles), titles
    finally:
        os.killpg(squatter.pid, signal.SIGKILL)
        squatter.wait(10)
    world.wine_run("sc", "start", SERVICE)
    wait_for(lambda: pings(world.home), 30, "the service to answer again")
    world.wait_icon(BLUE, timeout=15)


def test_restart_print_service_from_the_menu(world):
    old = world.service_pid()
    assert old
    world.choose("Restart")
    window, text = world.box("Restart print service", timeout=60)
    world.screenshot("restart-box.png")
    try:
        assert "The print service was restarted." in text, text
        new = world.service_pid()
        assert new and new != old
        assert pings(world.home)
    finally:
        world.dismiss(window, "Restart print service")


def test_taskbar_created_leaves_exactly_one_icon(world):
    before = world.trace().count("taskbar created:")
    result = world.wine_run(BUILD / "tovrin-broadcast.exe", "TaskbarCreated")
    assert result.returncode == 0, result
    wait_for(lambda: world.trace().count("taskbar created:") > before, 10, "the tray to see the broadcast")
    time.sleep(0.5)
    assert world.icon_count() == 1
    world.wait_icon(BLUE, timeout=5)
    # The re-added icon still answers clicks.
    world.open_menu()
    world.close_menu()


def test_restart_of_a_missing_service_shows_the_commands_output(world):
    world.wine_run("sc", "stop", SERVICE)
    wait_for(lambda: not pings(world.home), 30, "the service to stop")
    world.wine_run("sc", "delete", SERVICE)
    # What the command prints for a service that does not exist, to find in the box.
    expected = world.wine_run("cmd", "/c", f"net stop {SERVICE}").stdout.decode(errors="replace").split()
    world.choose("Restart")
    window, text = world.box("Restart print service", timeout=60)
    world.screenshot("restart-failed-box.png")
    try:
        assert "Could not restart the service" in text, text
        assert "services.msc" in text, text
        assert expected and sum(1 for w in expected if w in text) >= len(expected) // 2, (expected, text)
    finally:
        world.dismiss(window, "Restart print service")
