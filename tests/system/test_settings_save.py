"""Settings survive a power cut: the agent flushes the new file before it renames it over
config.json, and the folder after, so the disk holds the old settings or the new ones,
never an empty or torn file. Shown by tracing the system calls of a /config save."""

import json
import re
import shutil
import subprocess
import time

import pytest


def test_config_save_flushes_file_then_renames_then_flushes_folder(agent_home):
    if agent_home.platform != "linux":
        pytest.skip("system calls are traced on Linux; Windows flushes with FlushFileBuffers and write-through")
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    agent = agent_home.start(["console"])
    out = agent_home.workdir / "strace.txt"
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-y", "-o", str(out), "-p", str(agent.pid),
         "-e", "trace=openat,fsync,fdatasync,sync_file_range,rename,renameat,renameat2,close"],
        stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)  # strace attaches to every thread before we send
        assert tracer.poll() is None, tracer.stderr.read()
        body = json.dumps({"default_printer": "Kitchen"}).encode()
        resp = agent_home.client().post("/config", body=body, headers={"Content-Type": "application/json"})
        assert resp.status == 200, resp
    finally:
        time.sleep(0.3)
        tracer.terminate()
        tracer.wait(10)
    trace = out.read_text()

    data_dir = "/var/lib/tovrin/print-agent"
    tmp, final = f"{data_dir}/config.json.tmp", f"{data_dir}/config.json"
    # One event per line of interest, in the order the calls returned.
    events = []
    for line in trace.splitlines():
        if f"<{tmp}>" in line and re.search(r"\bf(data)?sync\(", line) and line.rstrip().endswith("= 0"):
            events.append("sync tmp")
        elif re.search(r"\brename(at2?)?\(", line) and tmp in line and final in line and line.rstrip().endswith("= 0"):
            events.append("rename")
        elif re.search(r"\bfsync\(\d+<" + re.escape(data_dir) + r">\)", line):
            events.append("sync folder")
        elif f"<{tmp}>" in line and re.search(r"\bclose\(", line):
            events.append("close tmp")
    assert events == ["sync tmp", "close tmp", "rename", "sync folder"], trace
    assert json.loads(agent_home.config_path.read_text())["default_printer"] == "Kitchen"
