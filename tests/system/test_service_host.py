"""The agent as a service: started by the service manager (systemd's notify
protocol on Linux, the service control manager under Wine), reported running
once it serves, drained and stopped on request."""
import os
import signal
import socket
import subprocess

import pytest

from harness.wait import pings, wait_for

SERVICE = "TovrinPrintAgent"
LIFECYCLE = [
    "=== Tovrin Print Agent v2.0.4 listening on 127.0.0.1:9100 ===",
    "service reported Running",
    "stop requested \u2014 draining in-flight print jobs",
    "=== service stopped ===",
]


def assert_lifecycle_in_order(log):
    positions = [log.find(line) for line in LIFECYCLE]
    assert all(p >= 0 for p in positions), log
    assert positions == sorted(positions), log


def test_linux_service_notifies_systemd_and_drains_on_sigterm(platform, agent_home, tmp_path):
    """Under systemd (NOTIFY_SOCKET set) the agent serves, sends READY=1, and on
    SIGTERM sends STOPPING=1, drains and exits 0."""
    if platform != "linux":
        pytest.skip("the systemd service host is the Linux one")
    agent_home.write_config()
    path = str(tmp_path / "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    os.chmod(path, 0o777)
    notify.settimeout(15)
    try:
        proc = agent_home.spawn([], env={"NOTIFY_SOCKET": path})
        assert notify.recv(256) == b"READY=1"
        assert pings(agent_home)
        os.killpg(proc.pid, signal.SIGTERM)
        assert notify.recv(256) == b"STOPPING=1"
        result = proc.finish(30)
    finally:
        notify.close()
    assert result.returncode == 0
    assert result.stdout == b""  # a service prints no usage text
    assert_lifecycle_in_order(agent_home.log_text())


def test_windows_service_runs_under_the_service_control_manager(platform, agent_home):
    """Registered and started with sc, the agent answers as the service; sc stop
    drains it and the log shows the lifecycle in order."""
    if platform != "windows":
        pytest.skip("the service control manager is the Windows one")
    agent_home.write_config()
    env = agent_home.environment()
    exe = "Z:" + str(agent_home.binary.resolve()).replace("/", "\\")
    wine = [*agent_home.netns.exec_prefix(), "wine"]
    # Wine ends its services once no other program of the prefix runs: a waiting
    # cmd keeps the prefix alive while the test talks to the service.
    keeper = subprocess.Popen([*wine, "cmd", "/c", f"sc create {SERVICE} binPath= {exe} >nul & "
                               f"sc start {SERVICE} >nul & ping -n 60 127.0.0.1 >nul"],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: pings(agent_home), 45, "the service to answer /ping")
        # It serves from the moment it is bound, but accepts a stop only once it
        # has reported running, half a second later.
        wait_for(lambda: "service reported Running" in agent_home.log_text(), 10, "the running report")
        subprocess.run([*wine, "sc", "stop", SERVICE], env=env, capture_output=True, timeout=60)
        wait_for(lambda: "=== service stopped ===" in agent_home.log_text(), 30, "the service to stop")
    finally:
        os.killpg(keeper.pid, signal.SIGKILL)
        keeper.wait(10)
    assert_lifecycle_in_order(agent_home.log_text())
    assert not pings(agent_home)
