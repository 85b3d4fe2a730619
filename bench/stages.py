"""bench/stages.py: stage classes, process targets and a concrete server of the benchmarks.

They live in a module of their own because worker processes started from a
fork server import the stage classes by name.
"""

import contextlib
import io
import threading

from veltra.bases import Instruction
from veltra.factory import AbstractFactory
from veltra.service import Service

from common import best_rate


class Noop(Service):
    """A stage that does nothing to an instruction."""

    def __init__(self):
        with contextlib.redirect_stdout(io.StringIO()):  # keeps the ready line out of the figures
            super().__init__()

    def execute(self, instruction={}, **kwargs):
        return instruction

    def noop(self, cache, **extra):
        return cache


class Relay(Noop):
    """The second stage: a class of its own, as every stage of a pipeline has."""


class Done(Noop):
    """A last stage that does nothing and reports `finished`, so that the
    server's result watcher takes what leaves it."""

    def __init__(self):
        super().__init__()
        self.finished = True


def relay(source, target):
    """Passes every item from `source` to `target`; the item None passes and ends it."""
    while True:
        item = source.get()
        target.put(item)
        if item is None:
            return


class Closing(Relay):
    """The last stage of the task benchmark: it reports `finished`, so that the
    factory counts what it forwards as results."""

    def __init__(self):
        super().__init__()
        self.finished = True


def drive(stage_class, source, target):
    """Builds a stage object of `stage_class` and runs, on every instruction
    from `source`, the operation its `method` names on its cache, then passes
    it to `target`; the item None passes and ends it."""
    stage = stage_class()
    while True:
        item = source.get()
        if item is not None:
            item.cache = getattr(stage, item.method)(item.cache, **item.extra)
        target.put(item)
        if item is None:
            return


def calls(operation):
    """What best_rate times for `operation`: `n` calls of it in a row."""
    def body(n, operation=operation):
        for _ in range(n):
            operation()
    return body


def read_rate(lock, shared, results):
    """Reports how many reads of "status" per second this process makes."""
    results.put(best_rate(calls(lambda: shared["status"]), 5000, 5))


def step_rate(lock, shared, results):
    """Reports how many counter steps per second this process makes, each
    holding the lock as a stage worker does when it counts "ready"."""
    def step():
        with lock:
            shared["ready"] = shared["ready"] + 1

    results.put(best_rate(calls(step), 2000, 5))


#: The client address of every thread outside `BenchServer.connect`: the
#: server's own monitor threads among them.
DEFAULT_CLIENT = ("127.0.0.1", 0)


class BenchServer(AbstractFactory):
    """A concrete server whose clients are threads of the benchmark's process:
    a thread acts for the client at an address inside `with
    server.connect(host, port):`. `run` turns a task map {"steps": n} into n
    no-op instructions and the end-of-task one, fed without a pause."""

    def __init__(self, home=".", **kwds):
        self.local = threading.local()
        super().__init__(home, **kwds)

    @contextlib.contextmanager
    def connect(self, host, port):
        before = getattr(self.local, "address", None)
        self.local.address = (host, port)
        try:
            yield self
        finally:
            self.local.address = before

    def client(self):
        host, port = getattr(self.local, "address", None) or DEFAULT_CLIENT
        return {"host": host, "port": port}

    def run(self, task):
        meta = {"name": task.name, "user": task.user, "priority": task.priority, "system": task.system}
        self.reset(task.tid, meta, self.registry(task.system))
        for sid in [*range(task.task.get("steps", 1)), -1]:
            made = Instruction(task.tid, sid, {"value": sid}, "noop", {}, [], task.name, task.user, task.priority)
            made.system = task.system
            self.feed(made, wait=0)

    def start(self):
        pass

    def terminate(self, itself=True):
        if itself:
            with self.lock:
                self.manager["status"] = "SHUTDOWN"
        else:
            self.pipeline.power("off")
