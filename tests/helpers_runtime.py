"""Stage classes and process targets for the runtime tests.

They live in a module of their own because worker processes started from a
fork server import them by name.
"""

import multiprocessing
import os
import signal
import threading
import time

from veltra.service import Service


class Plain(Service):
    """A stage class that keeps the defaults: no pool."""

    def execute(self, instruction={}, **kwargs):
        return instruction


class Pooled(Service):
    """A stage class that asks for a pool."""

    def __init__(self, executor="ProcessPoolExecutor", max_workers=2):
        super().__init__(executor, max_workers)

    def execute(self, instruction={}, **kwargs):
        return instruction


class Incomplete(Service):
    """A stage class without `execute`."""


def worker_pid(*ignored):
    return os.getpid()


def thread_name():
    return threading.current_thread().name


def sigint_handler():
    """What a pool worker does on SIGINT: the handler's function and keywords."""
    handler = signal.getsignal(signal.SIGINT)
    return handler.func.__qualname__, handler.func.__module__, handler.keywords


def nap(seconds):
    time.sleep(seconds)
    return seconds


def pool_round_trip(results):
    """Builds a stage object with a process pool in this process, uses the
    pool, shuts it down and reports the pool's workers and what is left."""
    stage = Pooled("ProcessPoolExecutor", 2)
    workers = sorted(set(stage.executor.map(worker_pid, range(8), chunksize=1)))
    stage.shutdown()
    results.put((workers, [child.pid for child in multiprocessing.active_children()]))


def fail_with_live_pool():
    """Ends with an uncaught error that a pool call raised, while the pool of
    its stage object is still live."""
    stage = Pooled("ProcessPoolExecutor", 2)
    list(stage.executor.map(nap, ["not a number"] * 4, chunksize=1))


def hold_pool(results):
    """Builds a stage object with a process pool, reports its workers and
    waits to be terminated without shutting the pool down."""
    stage = Pooled("ProcessPoolExecutor", 2)
    results.put(sorted(set(stage.executor.map(worker_pid, range(8), chunksize=1))))
    time.sleep(120)


def put_value(results, value, *, twice=False):
    results.put(value)
    if twice:
        results.put(value)


def gone(pid):
    """Whether process `pid` has ended (and been reaped by its parent)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped before, or while, it was read
        return True


def wait_until(condition, seconds=15.0, pause=0.01):
    """Whether `condition()` came true within `seconds`, looking every `pause` seconds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True
