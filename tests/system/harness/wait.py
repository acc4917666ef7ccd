"""Polling helpers shared by the tests that wait for a service to come or go."""

import time


def wait_for(predicate, timeout, what):
    """Poll predicate() until it gives a true value and return that value; fail with
    "timed out waiting for <what>" after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


def pings(home):
    """Whether the agent of home answers /ping right now."""
    try:
        return home.client(timeout=2).get("/ping").body == b"pong"
    except OSError:
        return False
