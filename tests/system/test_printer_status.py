"""Network printers asked for their state around a job: a printer that says it can't print
refuses the job with a 503 and the cashier's sentence before a byte is sent; one that
stops during the job turns the reply into an error; silence, garbage and a hang-up print
as before. The lists and /printer-status show what pinned printers say, and the setting
printer_status: false sends no question at all."""

import base64
import json

import pytest

from escpos_check import solid_png

DATA = bytes(range(256)) + b"\x1b\x40"


def post_json(client, path, body):
    return client.post(path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})


def print_raw(client, printer):
    return post_json(client, "/", {"printer": printer, "data": DATA.hex()})


@pytest.fixture
def served(agent_home):
    agent_home.write_config(enable_discovery=False)
    agent_home.start()
    return agent_home


# condition -> (HTTP status, text or None for "OK", whether the job reaches the printer,
# the printer's connection log after one job)
CASES = {
    "ready": (200, None, True, ["status", "job", "status"]),
    "paper near end": (200, None, True, ["status", "job", "status"]),
    "paper out": (503, "is out of paper", False, ["status"]),
    "cover open": (503, "has its cover open", False, ["status"]),
    "offline": (503, "is offline", False, ["status"]),
    # An answer that is no status reply: the printer prints, and answered, so it is
    # asked again after the job.
    "garbage": (200, None, True, ["status", "job", "status"]),
    # Never answered: asked once, then left alone for the jobs that follow.
    "silent": (200, None, True, ["status", "job"]),
    "close": (200, None, True, ["status", "job"]),
}


def test_the_state_before_a_job_decides_whether_it_is_sent(served, fake_printer):
    client = served.client(timeout=30)
    for condition, (status, text, sent, log) in CASES.items():
        printer = fake_printer(netns=served.netns, status=condition)
        resp = print_raw(client, printer.address)
        if text is None:
            assert (resp.status, resp.body) == (200, b"OK"), (condition, resp)
        else:
            want = f'printer "{printer.address}" {text}\n'
            assert (resp.status, resp.body.decode()) == (status, want), (condition, resp)
            assert f"HTTP 503: {want}" in served.wait_log(want), condition
        if sent:
            assert printer.wait_for_jobs(1) == [DATA], condition
        assert printer.log == log, condition
        assert printer.jobs == ([DATA] if sent else []), condition

    # A silent printer costs the wait once: the next job goes without a question.
    quiet = fake_printer(netns=served.netns, status="silent")
    for _ in range(2):
        assert print_raw(client, quiet.address).status == 200
    assert quiet.wait_for_jobs(2) == [DATA, DATA]
    assert quiet.log == ["status", "job", "job"]


def test_pinned_printer_refuses_images_by_name_and_reports_a_stop_during_the_job(agent_home, fake_printer):
    empty = fake_printer(netns=agent_home.netns, status="paper out")
    running_out = fake_printer(netns=agent_home.netns, status=["ready", "paper out"])
    agent_home.write_config(enable_discovery=False,
                            network_printers={"Kitchen": empty.address, "Bar": running_out.address})
    agent_home.start()
    client = agent_home.client(timeout=30)
    image = base64.b64encode(solid_png(576, 16, (0, 0, 0, 255))).decode()

    resp = post_json(client, "/print-image", {"printer": "Kitchen", "data": image})
    assert (resp.status, resp.body) == (503, b'printer "Kitchen" is out of paper\n'), resp
    resp = post_json(client, "/print-images-batch", {"printer": " Kitchen ", "images": [image, image]})
    assert (resp.status, resp.body) == (503, b'printer "Kitchen" is out of paper\n'), resp
    assert empty.jobs == [] and set(empty.log) == {"status"}

    resp = print_raw(client, "Bar")
    assert resp.status == 503, resp
    assert resp.body == b'printer "Bar" ran out of paper during the print; it may be incomplete\n'
    assert running_out.wait_for_jobs(1) == [DATA]
    assert running_out.log == ["status", "job", "status"]


def test_lists_and_the_status_route_show_pinned_printers_only(agent_home, fake_printer):
    kitchen = fake_printer(netns=agent_home.netns, status="cover open")
    bar = fake_printer(netns=agent_home.netns, status="ready")
    quiet = fake_printer(netns=agent_home.netns, status="silent")
    loose = fake_printer(netns=agent_home.netns, status="paper near end")
    agent_home.write_config(enable_discovery=False,
                            network_printers={"Kitchen": kitchen.address, "Bar": bar.address, "Quiet": quiet.address})
    agent_home.start()
    client = agent_home.client(timeout=30)

    listed = json.loads(client.get("/printers/v2").body)
    assert {p["name"]: p["state"] for p in listed if p["kind"] == "network"} == {
        "Bar": "ready", "Kitchen": "cover open", "Quiet": "unknown"}
    assert all("state" not in p for p in listed if p["kind"] != "network")
    assert all(p["status"] == "pinned" for p in listed if p["kind"] == "network")

    status = json.loads(client.get("/status").body)
    assert status["network_printers"] == {
        "Bar": {"address": bar.address, "state": "ready"},
        "Kitchen": {"address": kitchen.address, "state": "cover open",
                    "text": 'printer "Kitchen" has its cover open'},
        "Quiet": {"address": quiet.address, "state": "unknown"},
    }

    resp = client.get("/printer-status?printer=Kitchen")
    assert resp.status == 200 and resp.header("Content-Type") == "application/json", resp
    assert json.loads(resp.body) == {"printer": "Kitchen", "state": "cover open",
                                     "text": 'printer "Kitchen" has its cover open'}
    resp = client.get(f"/printer-status?printer={loose.address}")
    assert json.loads(resp.body) == {"printer": loose.address, "state": "paper near end",
                                     "text": f'printer "{loose.address}" is nearly out of paper'}
    assert client.get("/printer-status?printer=Nowhere").status == 404
    assert client.get("/printer-status").status == 400
    # The silent printer was left alone after it never answered.
    assert quiet.status_queries == 1
    assert kitchen.jobs == bar.jobs == quiet.jobs == loose.jobs == []


def test_setting_off_sends_no_question(agent_home, fake_printer):
    printer = fake_printer(netns=agent_home.netns, status="paper out")
    agent_home.write_config(enable_discovery=False, network_printers={"Kitchen": printer.address})
    agent_home.start()
    client = agent_home.client(timeout=30)

    assert json.loads(client.get("/config").body)["printer_status"] is True
    assert "printer_status" not in json.loads(agent_home.config_path.read_bytes())
    resp = post_json(client, "/config", {"printer_status": "no"})
    assert resp.status == 400, resp
    resp = post_json(client, "/config", {"printer_status": False})
    assert resp.status == 200 and json.loads(resp.body)["printer_status"] is False, resp
    assert json.loads(agent_home.config_path.read_bytes())["printer_status"] is False

    resp = print_raw(client, "Kitchen")
    assert (resp.status, resp.body) == (200, b"OK"), resp
    assert printer.wait_for_jobs(1) == [DATA]
    listed = json.loads(client.get("/printers/v2").body)
    assert [p["state"] for p in listed if p["name"] == "Kitchen"] == ["unknown"]
    assert json.loads(client.get("/printer-status?printer=Kitchen").body)["state"] == "unknown"
    assert printer.status_queries == 0 and printer.log == ["job"]
