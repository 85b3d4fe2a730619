"""Fixtures and helpers of the factory tests: a client logged in as alice,
a server whose shared run state is seeded by hand (not built: no monitor
runs, so a test calls the worker steps itself), a stand-in pipeline, a
built server, and small helpers to submit tasks and wait for their status,
open task records, make results and read what the factory queued and wrote
(the memory log files among it).

Test modules import the fixtures they use by name.
"""

import json
import pickle
import queue
import textwrap

import pytest

from helpers_server import Last, Step, wait_until
from veltra.bases import Dummy, Instruction, OrvelTask
from veltra.factory import MANAGER


def build(server):
    """Builds the server's pipeline of two stages: a middle one and the last
    one, which reports its results to the watcher."""
    server.build([Step, Last], [(), ()])


def reboot_program(body: str) -> str:
    """The program of a child process that reboots a server: `body` runs as
    its main part, with json, multiprocessing, os, sys, threading, time,
    forkserver, resource_tracker, `build` and `Server` imported, and the
    tests' folder (TESTS) on the path. Started again by the reboot (REBOOTED
    is set by then), the program writes how it was started to REPORT and
    ends."""
    head = textwrap.dedent(
        """
        import json
        import multiprocessing
        import os
        import sys
        import threading
        import time

        if os.environ.get("REBOOTED"):
            with open(os.environ["REPORT"], "w") as report:
                json.dump(sys.orig_argv, report)
            sys.exit(0)

        if __name__ == "__main__":
            sys.path.insert(0, os.environ["TESTS"])
            from multiprocessing import forkserver, resource_tracker

            from helpers_factory import build
            from helpers_server import Server

        """
    )
    return head + textwrap.indent(textwrap.dedent(body), "    ")


def submit(server, tid, **spec):
    """Submits task `tid` for the calling client; its instructions are fed
    without a pause unless `spec` says "wait"."""
    server.submit(OrvelTask(tid, {"wait": 0, **spec}, name=f"task-{tid}"))


def reaches(server, tid, status="Finished", seconds=30.0):
    """Whether the recorder's status of task `tid` reads `status` in time."""
    return wait_until(lambda: server.track(tid)["status"] == status, seconds)


#: The task table's columns, in their order.
TASK_COLUMNS = ["TID", "NAME", "USER", "PRIORITY", "SYSTEM", "STATUS", "FILENAME", "DATASET", "CREATED",
                "FINISHED", "COMMITTED"]


def row(store, tid):
    """The STATUS of task `tid`'s row in the task table of `store` (a server,
    or the database a recorder writes), or None when it has no row."""
    rows = store.select(["STATUS"], [str(tid)], ["TID"], "task", 1, 0, False, False)
    return rows[0][0] if rows else None


def row_end(store, tid):
    """(STATUS, COMMITTED) of task `tid`'s row in the task table of `store`,
    or None when it has no row."""
    rows = store.select(["STATUS", "COMMITTED"], [str(tid)], ["TID"], "task", 1, 0, False, False)
    return tuple(rows[0]) if rows else None


def row_map(store, tid):
    """Task `tid`'s row in the task table of `store` as a map of its columns,
    or None when it has no row."""
    found = store.select(TASK_COLUMNS, [str(tid)], ["TID"], "task", 1, 0, False, False)
    return dict(zip(TASK_COLUMNS, found[0])) if found else None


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


#: The address of the client thread in the factory tests.
CLIENT = ("10.0.0.7", 51234)


@pytest.fixture
def alice(server):
    """The server, called from a client logged in as alice (system "lab")."""
    with server.connect(*CLIENT):
        server.login("alice")
        yield server


#: The address of bob's client.
BOB = ("10.0.0.9", 4000)


@pytest.fixture
def two_users(built):
    """alice's built server, with bob of "lab" logged in at BOB as well."""
    built.adduser("bob", "lab")
    with built.connect(*BOB):
        built.login("bob")
    return built


def command(server, user, answer):
    """Feeds a command of `user`, for the calling client, whose answer is `answer`."""
    server.feed(Instruction(-1, 0, {"answer": answer}, "step", user=user), wait=0)


@pytest.fixture
def seeded(alice):
    """alice's server, not built, with the shared run state seeded as `build` seeds it."""
    alice.manager.update(MANAGER)
    return alice


class Line:
    """Stands in for the stage pipeline of a server that is not built. `put`
    keeps a copy of what it is handed, complete before it returns, as the
    real pipeline does; `result` hands out the results a test queued,
    stamped "Result", or the missing-result marker."""

    def __init__(self):
        self.received = []
        self.results = []

    def put(self, item):
        self.received.append(pickle.loads(pickle.dumps(item)))

    def result(self):
        if not self.results:
            return Dummy(-1, -1, [-1])
        item = self.results.pop(0)
        item.timestamp("Result")
        return item


@pytest.fixture
def line(seeded):
    """A stand-in pipeline in the seeded server's place (the real one is back for the shutdown)."""
    real = seeded._AbstractFactory__pipeline
    stand_in = Line()
    seeded._AbstractFactory__pipeline = stand_in
    yield stand_in
    seeded._AbstractFactory__pipeline = real


@pytest.fixture
def built(alice):
    """alice's server built with two stages, Step then Last; its monitors run."""
    alice.build([Step, Last], [(), ()])
    return alice


def started(server, tid, size=0, done=0, user="alice", ckpt=True):
    """Opens the recorder's record of task `tid` (as the concrete server's
    `run` does, with the registry of "lab" unless `ckpt` is false) and sets
    its counts: `size` steps fed, `done` recorded. The row's "insert"
    request is taken off the queue."""
    meta = {"name": "job", "user": user, "priority": 1, "system": "lab"}
    registry = server.registry("lab") if ckpt else None
    if user == "alice":
        server.reset(tid, meta, registry)
    else:  # a record in another user's name, which a client cannot open
        server.recorder.start(tid, meta, registry)
    record = server.recorder.vault[tid]
    record.size, record.step = size, done
    requests(server)
    return record


def result(tid, sid, cache=None, user="alice", **members):
    """A result as it leaves the last stage: an instruction of task `tid`,
    step `sid`, of system "lab", with the given members set."""
    made = Instruction(tid, sid, {"value": sid} if cache is None else cache, "step", name="job", user=user,
                       priority=1)
    made.system = "lab"
    for name, value in members.items():
        setattr(made, name, value)
    return made


def requests(server):
    """Takes every storage request queued so far. A built server's storage
    worker takes from the same queue: an item seen there may be gone at the
    next call, so each take is one step that may find nothing."""
    taken = []
    while True:
        try:
            taken.append(server.scheduler.result.get_nowait())
        except queue.Empty:
            return taken

