"""Network printer discovery on a private LAN of namespaces: the mDNS browse against
python3-zeroconf, the /24 sweep, the merge and sort of /discover, the discovery cache
behind the list routes, and finding a moved pinned printer again by its MAC address.

Every agent here that may discover runs in its own namespace whose only link leads to
the test LAN (harness/testnet.py), so no probe or multicast packet can leave it."""

import json
import socket
import threading
import time

import pytest

from harness.fakeprinter import FakePrinter
from harness.testnet import ProbeWatch, TestNet

FOUND = "network printer(s) found"
# The agents' host numbers on the LAN: each test's agent takes the next one.
# Reusing an address would meet the printers' leftover TCP state from the
# previous agent's probes (same address, same ports in a fresh namespace),
# which costs a SYN retransmission and so the 1.2 s probe limit.
AGENT_NUMBERS = iter([*range(10, 19), *range(100, 150)])

# The LAN: .20 announces itself over mDNS (raw and IPP) and takes raw jobs; .30 and .150
# only take raw jobs, .150 late enough in the sweep that a run cut short never gets to
# it; .9 announces an IPP service under a blank instance name and takes no raw jobs.
# The raw service's TXT record of .20 names its language in the product name.
DESK, PLAIN, FAR, BLANK = 20, 30, 150, 9
DESK_NAME = "Front Desk Printer"


@pytest.fixture(scope="module")
def lan():
    net = TestNet()
    printers = []
    try:
        hosts = {n: net.add_host(n) for n in (DESK, PLAIN, FAR, BLANK)}
        for n in (DESK, PLAIN, FAR):
            printers.append(FakePrinter(netns=hosts[n], host="0.0.0.0", port=9100))
        net.announce(hosts[DESK], DESK, [[DESK_NAME, "_pdl-datastream._tcp", 9100, {"product": "(Acme LP2 ZPL)"}],
                                         [DESK_NAME, "_ipp._tcp", 631]])
        net.announce(hosts[BLANK], BLANK, [["   ", "_ipp._tcp", 631]])
        yield net
    finally:
        for printer in printers:
            printer.close()
        net.close()


def record(lan, number, name=None, language=None):
    address = f"{lan.address(number)}:9100"
    return {"name": name or lan.address(number), "kind": "network", "port": address, "status": "ready",
            "default": False, "address": address, **({"language": language} if language else {})}


def lan_records(lan):
    """What a full discovery of the LAN gives, in byte order of the address."""
    return [record(lan, FAR), record(lan, DESK, DESK_NAME, "zpl"), record(lan, PLAIN), record(lan, BLANK)]


def get_json(client, path, **kw):
    resp = client.get(path, **kw)
    assert resp.status == 200 and resp.header("Content-Type") == "application/json", resp
    assert resp.body.endswith(b"\n"), resp
    return json.loads(resp.body)


def post_json(client, path, body, **kw):
    return client.post(path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"}, **kw)


@pytest.fixture
def on_lan(agent_home, lan):
    """start(**settings): the agent joined to the LAN as .10, started with settings."""

    def start(**settings):
        lan.attach(agent_home.netns, next(AGENT_NUMBERS))
        # A freshly plugged link takes a moment to carry traffic; a PC's network
        # is up long before the agent looks around, so wait for it here.
        # A refused connection to a closed port proves the round trip.
        deadline = time.monotonic() + 10
        while True:
            try:
                agent_home.netns.connect(9, lan.address(DESK), timeout=0.5).close()
                break
            except ConnectionRefusedError:
                break
            except OSError:
                assert time.monotonic() < deadline, "the test network does not carry traffic"
        agent_home.write_config(**settings)
        agent_home.start()
        return agent_home

    return start


def test_discover_lists_the_lan(platform, lan, on_lan, record_property):
    home = on_lan()  # enable_discovery off
    client = home.client(timeout=30)
    # With discovery off the list routes neither discover nor show discovered printers.
    assert get_json(client, "/printers") == []
    assert get_json(client, "/printers/v2") == []
    assert "discovery:" not in home.log_text()

    started = time.monotonic()
    found = get_json(client, "/discover")
    took = time.monotonic() - started
    record_property("discover_seconds", round(took, 3))
    print(f"\n{platform}: /discover over {lan.prefix}.0/24 with 3 raw hosts took {took:.2f} s")

    assert found == lan_records(lan)
    log = home.wait_log(FOUND)
    assert log.count(FOUND) == 1
    assert "discovery: 4 network printer(s) found" in log
    assert f"discovery: sweeping subnets [{lan.prefix}]" in log

    # /discover filled the cache, but the routes still obey the setting.
    assert get_json(client, "/printers") == []
    assert get_json(client, "/printers/v2") == []
    assert home.log_text().count(FOUND) == 1


def test_list_routes_share_one_discovery(platform, lan, on_lan):
    home = on_lan(enable_discovery=True)
    full = lan_records(lan)

    # Two list requests meet an empty cache: one discovery serves both.
    answers = [None, None]
    gate = threading.Barrier(2)

    def ask(i):
        gate.wait()
        answers[i] = get_json(home.client(timeout=30), "/printers/v2")

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [full, full]
    assert home.log_text().count(FOUND) == 1
    assert get_json(home.client(), "/printers") == [r["name"] for r in full]
    assert home.log_text().count(FOUND) == 1

    # /discover never serves the cache.
    assert get_json(home.client(timeout=30), "/discover") == full
    assert home.log_text().count(FOUND) == 2


def test_client_hanging_up_ends_the_run_and_its_result_is_cached(platform, lan, on_lan):
    home = on_lan(enable_discovery=True)
    watch = ProbeWatch(home.netns)
    try:
        sock = home.netns.connect(9100)
        try:
            sock.sendall(b"GET /discover HTTP/1.1\r\nHost: 127.0.0.1:9100\r\n\r\n")
            # Hang up once the first probes have answered or wait for their time-out
            # and the sweep waits for a free slot. The first run in a fresh Wine
            # prefix can take a while to send its first probe.
            watch.wait_settled(60, timeout=30.0)
        finally:
            hung_up = time.monotonic()
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
        # The lock is free again, and the partial result is what the cache serves.
        partial = get_json(home.client(timeout=30), "/printers/v2")
        log = home.wait_log(FOUND, timeout=15)
        probed = watch.first_seen()
    finally:
        watch.close()
    # Once the client has gone no further host is tried, but for the one whose free
    # slot the sweep was already waiting for (a little slack for noticing the hang-up).
    late = sorted((addr, round(at - hung_up, 2)) for addr, at in probed.items()
                  if addr.startswith(lan.prefix + ".") and at > hung_up + 0.2)
    assert len(late) <= 1, f"hosts first tried after the hang-up (address, seconds after it): {late}"
    assert lan.address(FAR) not in probed
    assert log.count(FOUND) == 1
    addresses = {r["address"] for r in partial}
    assert addresses - {record(lan, BLANK)["address"]} == {record(lan, DESK)["address"],
                                                           record(lan, PLAIN)["address"]}, partial


def test_an_empty_result_is_cached(platform, agent_home):
    # No link at all besides loopback: nothing to sweep, nothing answers.
    agent_home.write_config(enable_discovery=True)
    agent_home.start()
    client = agent_home.client(timeout=30)
    assert get_json(client, "/discover") == []
    log = agent_home.wait_log(FOUND)
    assert "discovery: sweeping subnets []" in log and "discovery: 0 network printer(s) found" in log
    assert get_json(client, "/printers/v2") == []
    assert agent_home.log_text().count(FOUND) == 1


@pytest.fixture
def lan_host(lan):
    """make(number, mac=None): an extra host on the LAN, removed at teardown."""
    made = []

    def make(number, mac=None):
        host = lan.add_host(number, mac)
        made.append(host)
        return host

    yield make
    for host in made:
        lan.remove_host(host)


def test_moved_printer_is_found_by_its_mac(platform, lan, lan_host, on_lan, fake_printer):
    if platform != "linux":
        pytest.skip("MAC lookup is not available under Wine")
    old, new = lan.address(50), lan.address(77)
    mac = lan.mac(50)
    kitchen = lan_host(50)
    printer = fake_printer(netns=kitchen, host="0.0.0.0", port=9100)
    home = on_lan(network_printers={"Kitchen": {"address": f"{old}:9100"}})  # discovery off
    client = home.client(timeout=40)

    resp = post_json(client, "/", {"printer": "Kitchen", "data": "1B40"})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    assert printer.wait_for_jobs(1) == [b"\x1b\x40"]
    settings = json.loads(home.config_path.read_bytes())
    assert settings["network_printers"] == {"Kitchen": {"address": f"{old}:9100", "mac": mac}}

    # Someone wrote the MAC address in capitals; it still matches. Then the printer
    # gets a new address and keeps its MAC address.
    settings["network_printers"]["Kitchen"]["mac"] = mac.upper()
    home.write_config(settings)
    lan.renumber(kitchen, 50, 77)
    resp = post_json(client, "/", {"printer": "Kitchen", "data": "1B4021"})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    assert printer.wait_for_jobs(2)[1] == b"\x1b\x40\x21"
    settings = json.loads(home.config_path.read_bytes())
    assert list(settings["network_printers"]) == ["Kitchen"]
    assert settings["network_printers"]["Kitchen"]["address"] == f"{new}:9100"
    assert settings["network_printers"]["Kitchen"]["mac"].lower() == mac
    assert settings["enable_discovery"] is False
    log = home.log_text()
    assert f'recovery: "Kitchen" unreachable at {old}:9100, searching for MAC {mac.upper()}' in log
    moved = f'recovery: "Kitchen" moved {old}:9100 -> {new}:9100 (MAC {mac} confirmed), updating config'
    assert moved.lower() in log.lower(), log
    assert log.count(FOUND) == 1

    # It moves again, and a second device answers with the same MAC address: no guess.
    lan.renumber(kitchen, 77, 66)
    twin = fake_printer(netns=lan_host(88, mac=mac), host="0.0.0.0", port=9100)
    before = home.config_path.read_bytes()
    resp = post_json(client, "/", {"printer": "Kitchen", "data": "1B4022"})
    assert resp.status == 500, resp
    assert resp.body.startswith(f"cannot reach printer at {new}:9100: dial tcp {new}:9100: ".encode()), resp
    log = home.log_text()
    refused = f'recovery: "Kitchen" \u2014 more than one device answers for MAC {mac}, refusing to guess'
    assert refused.lower() in log.lower(), log
    assert log.count(FOUND) == 2
    assert home.config_path.read_bytes() == before
    time.sleep(0.3)
    assert len(printer.jobs) == 2 and twin.jobs == []
