"""Small helpers of the factory tests: submitting tasks, waiting for their
status, reading the log lines and the memory log files of a server."""

import json

from helpers_server import Last, Step, wait_until
from veltra.bases import OrvelTask


def build(server):
    """Builds the server's pipeline of two stages: a middle one and the last
    one, which reports its results to the watcher."""
    server.build([Step, Last], [(), ()])


def submit(server, tid, **spec):
    """Submits task `tid` for the calling client; its instructions are fed
    without a pause unless `spec` says "wait"."""
    server.submit(OrvelTask(tid, {"wait": 0, **spec}, name=f"task-{tid}"))


def reaches(server, tid, status="Finished", seconds=30.0):
    """Whether the recorder's status of task `tid` reads `status` in time."""
    return wait_until(lambda: server.track(tid)["status"] == status, seconds)


def memory_texts(home):
    """Every JSON text that the memory log flushes wrote under `home`, file by
    file in the order of their names (minutes) and within a file in order."""
    decoder = json.JSONDecoder()
    texts = []
    for path in sorted((home / "log" / "memory").glob("*.json")):
        content = path.read_text(encoding="utf-8")
        at = 0
        while at < len(content):
            value, at = decoder.raw_decode(content, at)
            texts.append(value)
    return texts
