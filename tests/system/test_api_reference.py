"""The API reference (docs/openapi.yaml): linted with Redocly, and every example request in
it replayed against the real Linux agent, each reply checked against the reference
(docs/replay.mjs). The agent runs in a network namespace of its own with a pinned fake
receipt printer there and a raw queue of a private CUPS, so the examples print for real.
The npm tools come from `npm ci` in docs/ (scripts/setup.sh)."""

import os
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


def test_every_example_replays_against_the_agent(home_maker, cups_server, fake_printer, raw_queue):
    _tool("redocly")
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    home = home_maker.new("linux")
    try:
        kitchen = fake_printer(netns=home.netns)
        label = fake_printer()  # CUPS's socket backend connects from the root namespace
        raw_queue(label, name="Label_Printer", default=True)
        home.write_config(network_printers={"Kitchen": kitchen.address})
        home.start(["console"], env=cups_server.env)
        result = subprocess.run([*home.netns.exec_prefix(), "node", "replay.mjs", "openapi.yaml"], cwd=DOCS,
                                env=NPM_ENV, capture_output=True, text=True, timeout=600)
        print(result.stdout)
        assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-4000:]
        assert " 0 failed" in result.stdout
        # The examples that succeed did print: on the pinned receipt printer and through CUPS.
        kitchen.wait_for_jobs(5)
        label.wait_for_jobs(2, timeout=30)
    finally:
        home.close()
