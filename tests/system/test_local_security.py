"""What a local user without administrator rights can plant or hold is never taken for
the agent's own: a data directory with entries of another owner is set aside at start
(Linux and Wine, where a file of another Unix user reads as owned by Anonymous), and the
tray never creates the data directory. (A process squatting on the agent's port is named
when the bind fails: test_foundation.py; the tray shows it as not the service:
test_tray.py.)"""

import os
import re
import subprocess
import time

import pytest

from harness.agent import DEFAULT_CONFIG
from harness.display import Display, tools_missing
from harness.wait import wait_for

NOBODY = 65534
PLANTED = {**DEFAULT_CONFIG, "allowed_origins": ["https://planted.example"],
           "update_url": "https://planted.example/latest.json"}


def aside_folders(home):
    return sorted(p for p in home.data_dir.parent.iterdir() if p.name.startswith(home.data_dir.name + ".untrusted-"))


def give_to_nobody(*paths):
    for path in paths:
        os.chown(path, NOBODY, NOBODY, follow_symlinks=False)


def plant(home, foreign):
    """A data directory with planted settings, an updates folder with a file in it, and
    the entries named by foreign (relative paths, "" for the folder itself) owned by
    nobody."""
    home.write_config(PLANTED)
    (home.data_dir / "updates").mkdir()
    (home.data_dir / "updates" / "setup.exe").write_bytes(b"MZ planted")
    give_to_nobody(*(home.data_dir / rel if rel else home.data_dir for rel in foreign))


def owner_text(platform):
    # Wine reads a file of another Unix user as owned by Anonymous.
    return r"nobody \(uid 65534\)" if platform == "linux" else r".*\(S-1-5-7\)"


@pytest.mark.parametrize("foreign, found", [
    (["", "config.json"], ""),                        # the whole tree, settings included
    (["updates/setup.exe"], "updates/setup.exe"),     # only a file deep inside
], ids=["whole-tree", "one-file-below"])
def test_planted_data_directory_is_set_aside(platform, agent_home, foreign, found):
    """Planted settings (a foreign origin and update address) are not adopted: the agent
    starts from defaults, the planted tree lies next to the data directory under a time
    stamped name, and the fresh log says what was found and where it went."""
    plant(agent_home, foreign)
    agent = agent_home.start(["console"])
    try:
        resp = agent_home.client().get("/ping", headers={"Origin": "https://planted.example"})
        assert resp.status == 403, resp
        settings = agent_home.client().get("/config").body
    finally:
        agent.kill()
    assert b"planted.example" not in settings, settings
    assert b"planted.example" not in agent_home.config_path.read_bytes()
    assert not (agent_home.data_dir / "updates" / "setup.exe").exists()

    aside = aside_folders(agent_home)
    assert len(aside) == 1, list(agent_home.data_dir.parent.iterdir())
    assert re.fullmatch(re.escape(agent_home.data_dir.name) + r"\.untrusted-\d{8}-\d{6}", aside[0].name), aside
    assert b"planted.example" in (aside[0] / "config.json").read_bytes()
    assert (aside[0] / "updates" / "setup.exe").read_bytes() == b"MZ planted"

    log = agent_home.log_text()
    sep = "/" if platform == "linux" else "\\"
    root = agent_home.agent_data_dir if platform == "linux" else r"C:\ProgramData\Tovrin\PrintAgent"
    what = root + (sep + found.replace("/", sep) if found else "")
    where = root + aside[0].name[len(agent_home.data_dir.name):]
    lines = [line for line in log.splitlines() if "untrusted data directory set aside" in line]
    assert len(lines) == 1, log
    assert re.fullmatch(r"\[[-\d: ]+\] untrusted data directory set aside: " + re.escape(what) + " is owned by "
                        + owner_text(platform) + "; " + re.escape(root) + " was moved to " + re.escape(where)
                        + " and the agent starts from defaults", lines[0]), lines[0]
    # The fresh log starts with that line.
    assert log.startswith(lines[0]), log


def test_trusted_data_directory_is_kept(platform, agent_home):
    """Entries of a trusted owner stay where they are, settings and all."""
    plant(agent_home, [])
    result = agent_home.run(["version"])
    assert (result.returncode, result.stdout) == (0, b"2.0.4\n"), result
    assert b"planted.example" in agent_home.config_path.read_bytes()
    assert (agent_home.data_dir / "updates" / "setup.exe").exists()
    assert aside_folders(agent_home) == []
    assert "untrusted" not in agent_home.log_text()


def test_linux_unprivileged_start_refuses_a_foreign_tree(platform, agent_home):
    """A process that may not protect the data directory can neither set a foreign tree
    aside nor trust it: it ends with an error that says so and touches nothing."""
    if platform != "linux":
        pytest.skip("Wine's user is an administrator")
    plant(agent_home, ["config.json"])
    before = sorted(p.name for p in agent_home.data_dir.iterdir())
    # uid 1 (daemon): neither root nor the owner of what was planted.
    result = _run_as(agent_home, 1, ["version"])
    assert result.returncode == 1, result
    config = f"{agent_home.agent_data_dir}/config.json"
    assert result.stderr.decode() == (
        f"ERROR: data directory {agent_home.agent_data_dir} is not trusted: {config} is owned by nobody "
        f"(uid 65534); the service sets it aside at its next start\n"), result
    assert result.stdout == b""
    assert sorted(p.name for p in agent_home.data_dir.iterdir()) == before
    assert aside_folders(agent_home) == []


def _run_as(home, uid, args):
    """Runs the Linux agent in home's namespaces under another uid."""
    command = home.command(args)
    binary = command.index(str(home.binary))
    command[binary:binary] = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]
    out = subprocess.run(command, env=home.environment(), capture_output=True, timeout=30)
    return out


# ---- the tray ---------------------------------------------------------------------------


def test_tray_never_creates_the_data_directory(platform, agent_home, tmp_path):
    """On a machine without the data directory (no service installed yet), the tray runs
    and shows its icon but creates neither the data directory nor its log there."""
    if platform != "windows":
        pytest.skip("the tray is a Windows program")
    tray = agent_home.binary.parent / "tovrin-print-tray.exe"
    if not tray.is_file():
        pytest.skip(f"{tray} is not built")
    missing = tools_missing()
    if missing:
        pytest.skip(f"missing: {', '.join(missing)}")
    display = Display(tmp_path / "display")
    proc = None
    try:
        env = agent_home.environment({**display.env, "TOVRIN_TRAY_TRACE": "1"})
        err = tmp_path / "tray.stderr"
        with open(err, "wb") as sink:
            proc = subprocess.Popen([*agent_home.netns.exec_prefix(), "wine", str(tray)], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=sink,
                                    start_new_session=True)
        # The start line goes to standard error only, and the icon shows.
        wait_for(lambda: b"=== Tovrin tray v2.0.4 starting ===" in err.read_bytes(), 60, "the tray's start line")
        display.wait_window("--name", "^Wine System Tray$", timeout=30)
        time.sleep(1)
        assert proc.poll() is None
        assert not agent_home.data_dir.parent.exists(), list(agent_home.data_dir.parent.parent.iterdir())
    finally:
        if proc is not None:
            os.killpg(proc.pid, 9)
            proc.wait(10)
        display.close()
