"""The API reference (docs/openapi.yaml): linted with Redocly, and every example request in
it replayed against the real Linux agent, each reply checked against the reference
(docs/replay.mjs). The agent runs in a network namespace of its own with a pinned fake
receipt printer there and a raw queue of a private CUPS, so the examples print for real.
The npm tools come from `npm ci` in docs/ (scripts/setup.sh)."""

import os
import re
import shutil
import subprocess

import pytest

from harness.agent import REPO_ROOT, agent_binary

DOCS = REPO_ROOT / "docs"
NPM_ENV = {**os.environ, "REDOCLY_TELEMETRY": "off", "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true",
           "NO_UPDATE_NOTIFIER": "1", "npm_config_update_notifier": "false"}


def _tool(name):
    path = DOCS / "node_modules" / ".bin" / name
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    assert path.exists(), f"{path} is missing: run `npm ci` in {DOCS} (scripts/setup.sh does)"
    return path


def test_reference_lints_clean():
    redocly = _tool("redocly")
    result = subprocess.run([str(redocly), "lint", "--config", "redocly.yaml", "openapi.yaml"], cwd=DOCS,
                            env=NPM_ENV, capture_output=True, text=True, timeout=120)
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    assert "Your API description is valid" in out and "warning" not in out.lower().replace("deprecation warning", ""), out


def test_client_types_compile():
    """The hand-written index.d.ts, and a page's typical use of it, type-check."""
    tsc = _tool("tsc")
    result = subprocess.run([str(tsc), "-p", str(REPO_ROOT / "clients" / "js" / "test" / "types")], cwd=DOCS,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


# The pinned label printers that the reference's examples print on, one per language,
# and how each language's job begins.
LABEL_PRINTERS = {"Dock": ("zpl", 203, b"^XA"), "Shelf": ("epl", 203, b"\nN\n"),
                  "Crate": ("tspl", 300, b"SIZE "), "Courier": ("cpcl", 203, b"! 0 ")}


class LabelPrinters:
    def __init__(self, printers):
        self.printers = printers
        self.pins = {name: {"address": printer.address, "language": LABEL_PRINTERS[name][0],
                            "dpi": LABEL_PRINTERS[name][1]} for name, printer in printers.items()}

    def check_each_printed_its_language(self):
        for name, printer in self.printers.items():
            job = printer.wait_for_jobs(1)[0]
            assert job.startswith(LABEL_PRINTERS[name][2]), (name, job[:40])


def pin_label_printers(fake_printer, home):
    return LabelPrinters({name: fake_printer(netns=home.netns) for name in LABEL_PRINTERS})


def test_every_example_replays_against_the_agent(home_maker, cups_server, fake_printer, raw_queue):
    _tool("redocly")
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    home = home_maker.new("linux")
    try:
        kitchen = fake_printer(netns=home.netns)
        labels = pin_label_printers(fake_printer, home)
        label = fake_printer()  # CUPS's socket backend connects from the root namespace
        raw_queue(label, name="Label_Printer", default=True)
        home.write_config(network_printers={"Kitchen": kitchen.address, **labels.pins})
        home.start(["console"], env=cups_server.env)
        result = subprocess.run([*home.netns.exec_prefix(), "node", "replay.mjs", "openapi.yaml"], cwd=DOCS,
                                env=NPM_ENV, capture_output=True, text=True, timeout=600)
        print(result.stdout)
        assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-4000:]
        assert " 0 failed" in result.stdout
        # The examples that succeed did print: on the pinned receipt printer and through CUPS.
        kitchen.wait_for_jobs(5)
        label.wait_for_jobs(2, timeout=30)
        labels.check_each_printed_its_language()
    finally:
        home.close()


def _validate(home, extra_args, env_vars):
    result = subprocess.run([*home.netns.exec_prefix(), "node", "validate.mjs", *extra_args], cwd=DOCS,
                            env={**NPM_ENV, **env_vars}, capture_output=True, text=True, timeout=900)
    print(result.stdout)
    summary = re.search(r"^validate: (\d+) requests through the proxy, (\d+) violations$", result.stdout, re.M)
    return result, summary


def test_validating_proxy_finds_no_violation(home_maker, cups_server, fake_printer, raw_queue):
    """Prism (--errors) in front of the agent, with the reference's examples and the requests
    written from the guide: no reply outside the reference, and no request that the reference
    forbids is accepted. Then the requests that need the print server to be down, on an agent
    that can't reach it (an unknown printer is then a print failure, 500)."""
    _tool("prism")
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    home = home_maker.new("linux")
    try:
        kitchen = fake_printer(netns=home.netns)
        labels = pin_label_printers(fake_printer, home)
        label = fake_printer()
        raw_queue(label, name="Label_Printer", default=True)
        home.write_config(network_printers={"Kitchen": kitchen.address, **labels.pins},
                          allowed_origins=["http://localhost:5173"])
        home.start(["console"], env=cups_server.env)
        env = {"TOVRIN_KITCHEN_ADDRESS": kitchen.address, "TOVRIN_DEAD_ADDRESS": "127.0.0.1:9"}
        result, summary = _validate(home, ["openapi.yaml", "--requests", "guide-requests.yaml"], env)
        assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-4000:]
        assert summary and int(summary[1]) > 100 and summary[2] == "0", result.stdout[-2000:]
    finally:
        home.close()

    down = home_maker.new("linux")
    try:
        down.write_config()
        down.start(["console"])  # no print server reachable
        result, summary = _validate(down, ["openapi.yaml", "--no-examples", "--requests", "guide-requests.yaml",
                                           "--tag", "no-print-server"], {})
        assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-4000:]
        assert summary and int(summary[1]) >= 4 and summary[2] == "0", result.stdout[-2000:]
    finally:
        down.close()


def test_validator_fails_when_a_request_key_is_removed(home_maker, fake_printer, tmp_path):
    """The same run against a copy of the reference without `dither` on /print-image fails:
    the agent accepts a key that the copy doesn't list."""
    _tool("prism")
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    text = (DOCS / "openapi.yaml").read_text()
    start = text.index("    PrintImageRequest:")
    end = text.index("    PrintBatchRequest:")
    block = text[start:end]
    assert "        dither:\n          $ref: '#/components/schemas/Dither'\n" in block
    cut = text[:start] + block.replace("        dither:\n          $ref: '#/components/schemas/Dither'\n", "") + text[end:]
    copy = tmp_path / "openapi.yaml"
    copy.write_text(cut)
    requests = tmp_path / "requests.yaml"
    requests.write_text(
        "vars: {}\nrequests:\n"
        "- {name: dithered label, method: POST, path: /print-image, expect: 200,\n"
        "   json: {printer: '${KITCHEN_ADDRESS}', data: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABgAAAAICAAAAADGymC/AAAAGUlEQVR4nGP4DwQMQIBOYwhQIEFl47BJAABdc1+hg7gkgAAAAABJRU5ErkJggg==', dither: bayer}}\n")
    home = home_maker.new("linux")
    try:
        kitchen = fake_printer(netns=home.netns)
        home.write_config()
        home.start(["console"])
        env = {"TOVRIN_KITCHEN_ADDRESS": kitchen.address}
        result, summary = _validate(home, [str(copy), "--no-examples", "--requests", str(requests)], env)
        assert result.returncode != 0, result.stdout
        assert summary and summary[2] != "0", result.stdout
        assert "found 'dither'" in result.stdout and "the agent answered 200" in result.stdout, result.stdout
        # The real reference lists the key: the same request passes.
        result, summary = _validate(home, ["openapi.yaml", "--no-examples", "--requests", str(requests)], env)
        assert result.returncode == 0 and summary[2] == "0", result.stdout
    finally:
        home.close()


def test_client_types_follow_the_reference():
    """Every request key of the reference is in clients/js/index.d.ts and back (client-keys.mjs)."""
    _tool("tsc")
    result = subprocess.run(["node", "client-keys.mjs"], cwd=DOCS, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "0 differences" in result.stdout, result.stdout + result.stderr
