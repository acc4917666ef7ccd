"""The JavaScript client's own tests (node:test, clients/js/test) against the real Linux
agent: the agent and the Node process share a network namespace of their own, where the
tests also start their fake printer, so every byte stays inside the sandbox. The agent's
installed printers come from a private CUPS."""

import os
import shutil
import subprocess

import pytest

from harness.agent import REPO_ROOT, agent_binary

CLIENT_DIR = REPO_ROOT / "clients" / "js"


def test_client_against_the_agent(home_maker, cups_server):
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    if not agent_binary("linux").is_file():
        pytest.skip("linux agent not built")
    home = home_maker.new("linux")
    try:
        # A pinned printer where nothing listens: the list routes show it, a print to it
        # fails at once (port 9 on the namespace's loopback refuses).
        home.write_config(network_printers={"Kitchen": "127.0.0.1:9"})
        home.start(["console"], env=cups_server.env)
        env = {**os.environ, "TOVRIN_AGENT_URL": "http://127.0.0.1:9100"}
        result = subprocess.run([*home.netns.exec_prefix(), "node", "--test", "--test-reporter=tap", "test/"],
                                cwd=CLIENT_DIR, env=env, capture_output=True, text=True, timeout=300)
        print(result.stdout[-20000:])
        assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-4000:]
        assert "# skipped 0" in result.stdout or "skipped 0" in result.stdout, result.stdout[-2000:]
    finally:
        home.close()
