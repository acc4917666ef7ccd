"""Fixtures of the system tests.

Agents run isolated (see harness/agent.py): each AgentHome has its own network namespace
and data directory, and everything is removed at teardown, also after a failure.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from harness.agent import LINUX_DATA_PARENT, PLATFORMS, HomeMaker, agent_binary
from harness.cups import CupsServer
from harness.fakeprinter import FakePrinter


def pytest_configure(config):
    if os.geteuid() != 0:
        raise pytest.UsageError("the system tests need root (network and mount namespaces)")


@pytest.fixture(scope="session")
def session_dir():
    """A folder for everything the session creates; removed at the end."""
    path = Path(tempfile.mkdtemp(prefix="tvr-system-"))
    path.chmod(0o711)  # cupsd's helpers run as lp and must reach their files below
    yield path
    shutil.rmtree(path, ignore_errors=True)


def pytest_collection_finish(session):
    session.config.stash[_WANTS_WINDOWS] = any(
        getattr(item, "callspec", None) is not None and item.callspec.params.get("platform") == "windows"
        for item in session.items)


_WANTS_WINDOWS = pytest.StashKey[bool]()


@pytest.fixture(scope="session")
def home_maker(session_dir, pytestconfig):
    """Factory of isolated agent homes: home_maker.new(platform) -> AgentHome.

    The caller closes the home (home.close()); whatever is left open is closed at the end
    of the session, and the shared Wine template prefix is removed."""
    Path(LINUX_DATA_PARENT).mkdir(parents=True, exist_ok=True)  # the bind-mount target
    maker = HomeMaker(session_dir)
    if (pytestconfig.stash.get(_WANTS_WINDOWS, False) and agent_binary("windows").is_file()
            and shutil.which("wine")):
        maker.wine_template.prepare_in_background()
    try:
        yield maker
    finally:
        maker.close()


@pytest.fixture(scope="session", params=PLATFORMS)
def platform(request):
    """The platform under test, "linux" or "windows"; skips when its agent isn't built."""
    name = request.param
    binary = agent_binary(name)
    if not binary.is_file():
        pytest.skip(f"{name} agent not built: {binary} is missing")
    if name == "windows" and shutil.which("wine") is None:
        pytest.skip("wine is not installed")
    return name


@pytest.fixture
def agent_home(platform, home_maker):
    """A fresh AgentHome (own namespace, empty data directory) for the platform."""
    home = home_maker.new(platform)
    yield home
    home.close()


@pytest.fixture
def make_agent_home(platform, home_maker):
    """Factory for several fresh AgentHomes in one test: make_agent_home() -> AgentHome."""
    homes = []

    def make():
        home = home_maker.new(platform)
        homes.append(home)
        return home

    yield make
    for home in homes:
        home.close()


@pytest.fixture(scope="session")
def cups_server(session_dir):
    """A private cupsd reached through a unix socket; .env holds CUPS_SERVER for clients."""
    if shutil.which("cupsd") is None and not Path("/usr/sbin/cupsd").exists():
        pytest.skip("cupsd is not installed")
    server = CupsServer(session_dir / "cups")
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture
def fake_printer():
    """Factory of fake raw printers: fake_printer(netns=None, host="127.0.0.1", port=0,
    read=True) -> FakePrinter; all are closed at teardown."""
    printers = []

    def make(**kw):
        printer = FakePrinter(**kw)
        printers.append(printer)
        return printer

    yield make
    for printer in printers:
        printer.close()


@pytest.fixture
def raw_queue(cups_server):
    """Factory of raw CUPS queues: raw_queue(printer, name=None, default=False) -> name,
    pointing at socket://<printer.address>; removed at teardown."""
    names = []

    def make(printer, name=None, default=False):
        name = cups_server.add_raw_queue(printer.port, name=name, host=printer.host)
        names.append(name)
        if default:
            cups_server.set_default(name)
        return name

    yield make
    for name in names:
        cups_server.remove_queue(name)
