"""Managed settings: the administrator's policy over config.json, read at every request.

Windows: values written with `reg add` under HKLM\\SOFTWARE\\Policies\\Tovrin\\PrintAgent in
the home's own Wine prefix (a persistent wineserver serves both reg and the agent).
Linux: /etc/tovrin/print-agent-policy.json, which every home binds to a folder of its own
in the agent's mount namespace (harness/agent.py), so the machine's /etc is never read or
written. Discovery stays off in the settings file and in every policy."""

import json
import os
import shutil

import pytest

from harness.agent import agent_binary
from harness.updateserver import UpdateServer
from harness.winepc import WinePC
from test_browser import CHROMEDRIVER, CHROMIUM, EVIL, SHOP, _browse, _fetch

POLICY_KEY = r"HKLM\SOFTWARE\Policies\Tovrin\PrintAgent"
POLICY_FILE = "/etc/tovrin/print-agent-policy.json"  # as the agent sees it
# The policy file's keys and the registry's value names.
REGISTRY_NAME = {
    "allowed_origins": "AllowedOrigins", "allowed_origins_only": "AllowedOriginsOnly",
    "default_printer": "DefaultPrinter", "enable_discovery": "EnableDiscovery",
    "network_printers": "NetworkPrinters", "receipt_width_dots": "ReceiptWidthDots", "update_url": "UpdateURL",
}
MANAGED_TEXT = "cannot change {}: it is managed by an administrator\n"


class PolicyWriter:
    """Sets and removes the policy of one agent home, the way an administrator's tools do."""

    def __init__(self, home):
        self.home = home
        self.pc = WinePC(home) if home.platform == "windows" else None

    @property
    def path(self):
        return self.home.policy_dir / "print-agent-policy.json"

    def reg(self, *args):
        result = self.pc.run("reg", *args, timeout=60)
        assert result.returncode == 0, result
        return result

    def set(self, **values):
        """Replaces the whole policy by values (the policy file's keys)."""
        self.clear()
        if self.pc is None:
            self.path.write_text(json.dumps(values))
            os.chown(self.path, 0, 0)
            self.path.chmod(0o644)
            return
        for key, value in values.items():
            name = REGISTRY_NAME[key]
            if isinstance(value, list):
                for n, item in enumerate(value, 1):
                    self.reg("add", f"{POLICY_KEY}\\{name}", "/v", str(n), "/t", "REG_SZ", "/d", item, "/f")
            elif isinstance(value, dict):
                for printer, address in value.items():
                    self.reg("add", f"{POLICY_KEY}\\{name}", "/v", printer, "/t", "REG_SZ", "/d", address, "/f")
            elif isinstance(value, (bool, int)):
                self.reg("add", POLICY_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(int(value)), "/f")
            else:
                self.reg("add", POLICY_KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")

    def clear(self):
        if self.pc is None:
            self.path.unlink(missing_ok=True)
        else:
            self.pc.run("reg", "delete", POLICY_KEY, "/f", timeout=60)  # fails when there is none


@pytest.fixture
def policy_home(platform, make_agent_home):
    """(home, PolicyWriter) with settings written, not started."""
    home = make_agent_home()
    return home, PolicyWriter(home)


def config_of(client):
    resp = client.get("/config")
    assert resp.status == 200, resp
    return json.loads(resp.body)


def test_policy_wins_over_the_file_and_config_refuses_to_change_it(policy_home, fake_printer):
    """Policy values change what the agent does (the pinned printer, the width, the origins,
    the update address); /config shows the effective values and the managed keys, refuses a
    change of a managed key with 403 and leaves the file as it was, takes a managed key's own
    value without writing it, and still changes the other keys. Removing the policy hands
    every setting back to the file, without a restart."""
    home, policy = policy_home
    by_file, by_policy = fake_printer(netns=home.netns), fake_printer(netns=home.netns)
    home.write_config(default_printer="Desk", network_printers={"Kitchen": by_file.address}, auto_update=True,
                      update_url="https://updates.example/latest.json", allowed_origins=["http://localhost:3000"])
    agent = home.start(["console"])
    client = home.client(timeout=30)
    file_view = config_of(client)
    assert file_view["managed"] == [] and file_view["default_printer"] == "Desk"

    policy.set(default_printer="Kitchen", network_printers={"Kitchen": by_policy.address}, receipt_width_dots=384,
               enable_discovery=False, update_url="", allowed_origins=["https://shop.example"])
    view = config_of(client)
    assert view == {
        "default_printer": "Kitchen",
        "network_printers": {"Kitchen": {"address": by_policy.address}},
        "enable_discovery": False,
        "receipt_width_dots": 384,
        "auto_update": False,
        "update_url": "",
        "allowed_origins": ["http://localhost:3000", "https://shop.example"],
        "printer_status": True,
        "managed": ["default_printer", "network_printers", "enable_discovery", "receipt_width_dots",
                    "auto_update", "update_url", "allowed_origins"],
    }, view
    # The policy's origin may call; the file's still may too.
    for origin in ("https://shop.example", "http://localhost:3000"):
        assert client.get("/ping", headers={"Origin": origin}).status == 200, origin
    # The pinned printer of the policy prints.
    resp = client.get("/test-print?printer=Kitchen")
    assert (resp.status, resp.body) == (200, b"OK"), resp
    by_policy.wait_for_jobs(1)
    assert by_file.jobs == []

    # Changing a managed key: 403 naming the key, the file untouched.
    before = home.config_path.read_bytes()
    for body, key in (({"default_printer": "Desk"}, "default_printer"),
                      ({"receipt_width_dots": 576, "default_printer": "Kitchen"}, "receipt_width_dots"),
                      ({"network_printers": {"Kitchen": by_file.address}}, "network_printers"),
                      ({"enable_discovery": True}, "enable_discovery"),
                      ({"auto_update": True}, "auto_update")):
        resp = client.post("/config", json.dumps(body).encode())
        assert (resp.status, resp.body.decode()) == (403, MANAGED_TEXT.format(key)), (body, resp)
        assert home.config_path.read_bytes() == before, body
    # The policy's own values change nothing; nothing managed is written.
    same = {k: v for k, v in view.items() if k != "managed"}
    same["network_printers"] = {"Kitchen": by_policy.address}
    resp = client.post("/config", json.dumps(same).encode())
    assert resp.status == 200, resp
    assert json.loads(resp.body) == view
    # (The file keeps a pinned printer written as an address text as one; the reply shows objects.)
    on_file = json.loads(home.config_path.read_bytes())
    on_file["network_printers"] = {name: {"address": pin} if isinstance(pin, str) else pin
                                   for name, pin in on_file["network_printers"].items()}
    assert on_file == {k: v for k, v in file_view.items() if k != "managed"}
    assert "HTTP 403: cannot change default_printer: it is managed by an administrator" in home.log_text()

    # Removing the policy hands everything back to the file.
    policy.clear()
    assert config_of(client) == file_view
    resp = client.get("/test-print?printer=Kitchen")
    assert resp.status == 200, resp
    by_file.wait_for_jobs(1)
    assert client.get("/ping", headers={"Origin": "https://shop.example"}).status == 403
    # Unmanaged again, the key changes as before.
    resp = client.post("/config", b'{"default_printer": "Bar"}')
    assert resp.status == 200 and json.loads(home.config_path.read_bytes())["default_printer"] == "Bar", resp
    log = home.log_text()
    assert log.count("policy: the administrator's policy manages [default_printer network_printers") == 1, log
    assert "policy: no setting is managed any more" in log, log
    assert agent.returncode is None


def test_only_the_policys_origins(policy_home):
    """With allowed_origins_only, the trusted domains and the file's origins no longer count."""
    home, policy = policy_home
    home.write_config(allowed_origins=["http://localhost:3000"])
    home.start(["console"])
    client = home.client(timeout=30)
    origins = ("https://shop.tovrin.example", "http://localhost:3000", "https://pos.example")

    def allowed():
        return [client.get("/ping", headers={"Origin": o}).status == 200 for o in origins]

    assert allowed() == [True, True, False]
    policy.set(allowed_origins=["https://pos.example"])
    assert allowed() == [True, True, True]
    policy.set(allowed_origins=["https://pos.example"], allowed_origins_only=True)
    assert allowed() == [False, False, True]
    assert config_of(client)["allowed_origins"] == ["https://pos.example"]
    policy.clear()
    assert allowed() == [True, True, False]


def test_a_page_of_the_policys_origin_prints_in_chromium(policy_home, fake_printer):
    """A real browser: the shop's page is refused until the policy lists its origin, then
    prints; another site stays refused."""
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        pytest.skip("chromium and chromedriver are not installed")
    home, policy = policy_home
    printer = fake_printer(netns=home.netns)
    home.write_config(network_printers={"Kitchen": printer.address})
    home.start(["console"])
    body = json.dumps({"printer": "Kitchen"})

    def steps(driver):
        outcome = {}
        driver.get(f"{SHOP}/")
        outcome["before"] = _fetch(driver, "http://127.0.0.1:9100/test-print", "POST", body)
        policy.set(allowed_origins=[SHOP])
        outcome["with policy"] = _fetch(driver, "http://127.0.0.1:9100/test-print", "POST", body)
        driver.get(f"{EVIL}/")
        outcome["other site"] = _fetch(driver, "http://127.0.0.1:9100/test-print", "POST", body)
        return outcome

    outcome = _browse(home.netns, steps)
    assert outcome["before"][0] == "error", outcome  # the browser sees a refused preflight
    assert outcome["with policy"] == [200, "OK"], outcome
    assert outcome["other site"][0] == "error", outcome
    printer.wait_for_jobs(1)
    assert len(printer.jobs) == 1


def test_the_policys_update_address_steers_the_update_check(platform, home_maker):
    """The update check as the service runs it (tovrin-update-check): an empty address in
    the policy turns it off although the file turns it on; an address in the policy is asked
    in place of the file's."""
    driver = agent_binary(platform).parent / ("tovrin-update-check" + (".exe" if platform == "windows" else ""))
    if not driver.is_file():
        pytest.skip(f"{driver} is not built")
    home = home_maker.new(platform, binary=driver)
    server = None
    try:
        server = UpdateServer(home.netns)
        current = json.dumps({"version": "2.0.4", "url": "http://127.0.0.1:1/x", "sha256": "0" * 64}).encode()
        server.route("/file.json", body=current)
        server.route("/policy.json", body=current)
        home.write_config(auto_update=True, update_url=server.url("/file.json"))
        policy = PolicyWriter(home)

        def check():
            server.clear_requests()
            result = home.run(["2.0.4"])
            assert result.returncode in (0, 1), result
            return server.requests

        assert check() == ["/file.json"]
        policy.set(update_url="")
        assert check() == []
        policy.set(update_url=server.url("/policy.json"))
        assert check() == ["/policy.json"]
    finally:
        if server is not None:
            server.close()
        home.close()


@pytest.fixture
def linux_home(home_maker):
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    home = home_maker.new("linux")
    yield home
    home.close()


def test_a_policy_file_that_others_may_write_is_ignored(linux_home):
    """Linux: only a file that root owns and root alone may write counts; any other is
    ignored with one log line, however many requests read it."""
    home = linux_home
    home.write_config(default_printer="Desk")
    home.start(["console"])
    client = home.client(timeout=30)
    policy = PolicyWriter(home)
    policy.set(default_printer="Kitchen")
    assert config_of(client)["default_printer"] == "Kitchen"

    for owner, mode, why in ((0, 0o666, "users other than root may write it (mode 0666)"),
                             (0, 0o664, "users other than root may write it (mode 0664)"),
                             (65534, 0o644, "it belongs to nobody (uid 65534), not to root")):
        os.chown(policy.path, owner, 0)
        policy.path.chmod(mode)
        for _ in range(3):
            view = config_of(client)
            assert (view["default_printer"], view["managed"]) == ("Desk", []), (mode, view)
        line = f"policy: {POLICY_FILE} ignored: {why}"
        assert home.log_text().count(line) == 1, home.log_text()
    os.chown(policy.path, 0, 0)
    policy.path.chmod(0o644)
    assert config_of(client)["managed"] == ["default_printer"]
