"""A concrete server and stage classes for the factory tests.

They live in a module of their own because stage worker processes started
from a fork server import the stage classes by name.
"""

import contextlib
import os
import select
import signal
import threading
import time

import helpers_runtime
from veltra.bases import Instruction
from veltra.factory import AbstractFactory
from veltra.service import Service

#: The address of every thread that is not inside `Server.connect`: the
#: factory's own monitor threads among them.
DEFAULT_CLIENT = ("127.0.0.1", 0)


class Server(AbstractFactory):
    """A concrete server whose clients are threads of the test process.

    A thread acts for a client inside `with server.connect(host, port):`;
    every other thread answers the default address. `run` turns a task map
    {"steps": n, "method": name, "extra": {...}} into n instructions plus the
    end-of-task instruction; `terminate` stops the monitors (the shared status
    "SHUTDOWN") or, for a reboot, the stage workers; `start` and `terminate`
    are recorded in `calls`.
    """

    def __init__(self, home=".", **kwds):
        self.calls = []
        self.local = threading.local()
        super().__init__(home, **kwds)

    @contextlib.contextmanager
    def connect(self, host="10.0.0.7", port=51234):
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
        spec = task.task
        meta = {"name": task.name, "user": task.user, "priority": task.priority, "system": task.system}
        self.reset(task.tid, meta, self.registry(task.system))
        for sid in range(spec.get("steps", 1)):
            self.feed(self.instruction(task, sid, spec), wait=spec.get("wait", 0))
        self.feed(self.instruction(task, -1, spec), wait=spec.get("wait", 0))

    @staticmethod
    def instruction(task, sid, spec):
        made = Instruction(task.tid, sid, {"value": sid, **spec.get("cache", {})}, spec.get("method", "step"),
                           dict(spec.get("extra", {})), list(spec.get("jump", [])), task.name, task.user,
                           task.priority)
        made.system = task.system
        made.debug = spec.get("debug", False)
        return made

    def start(self):
        self.calls.append("start")

    def terminate(self, itself=True):
        self.calls.append(("terminate", itself))
        if itself:
            with self.lock:
                self.manager["status"] = "SHUTDOWN"
        else:
            self.pipeline.power("off")


# ------------------------------------------------------------ stage classes


class Step(Service):
    """A middle stage: counts the step into the cache."""

    def execute(self, instruction={}, **kwargs):
        return instruction

    def step(self, cache, **extra):
        cache["stages"] = cache.get("stages", []) + [type(self).__name__]
        return cache

    def fail(self, cache, **extra):
        raise ValueError(f"{type(self).__name__} refuses step {cache.get('value')}")

    def nap(self, cache, seconds=0.05, **extra):
        # Waits in poll(), a wait that every runtime the tests run on sees: a
        # signal that comes during it is handled inside the operation. (The
        # thread sanitizer's runtime holds back a signal that comes during a
        # wait it does not see, such as time.sleep's clock_nanosleep, until
        # the thread next calls into the C library: after the operation.)
        select.poll().poll(seconds * 1000)
        return self.step(cache)

    def listed(self, cache, **extra):
        """Answers a list where the server expects a map."""
        return [cache.get("value")]

    def looped(self, cache, **extra):
        """Answers a map that holds itself (a reference cycle)."""
        cache["itself"] = cache
        select.poll().poll(50)
        return cache


class Last(Step):
    """The last stage: reports `finished`, so its results reach the watcher."""

    def __init__(self):
        super().__init__()
        self.finished = True


class Other(Step):
    pass


class Unmade(Last):
    """A last stage whose object cannot be made: its constructor raises."""

    def __init__(self):
        raise ValueError("no model to load")


class Vanishing(Last):
    """A last stage whose worker ends as it makes the stage object."""

    def __init__(self):
        os._exit(3)


class Stubborn(Last):
    """A last stage whose worker ignores SIGTERM once its stage is made, as
    a library that the stage loads may set it aside."""

    def __init__(self):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        super().__init__()


def wait_until(condition, seconds=30.0, pause=0.02):
    """The runtime helpers' wait, with the longer default that whole servers need."""
    return helpers_runtime.wait_until(condition, seconds, pause)


class SlowTruth:
    """A command's answer whose truth test takes `seconds`, as if the result
    watcher's thread were preempted while it works the answer out. The test
    process sees the test begin and end through `begun` and `over`."""

    begun = threading.Event()
    over = threading.Event()

    def __init__(self, seconds=3.0):
        self.seconds = seconds

    def __bool__(self):
        SlowTruth.begun.set()
        time.sleep(self.seconds)
        SlowTruth.over.set()
        return True


class SlowToStop(Last):
    """A last stage whose worker takes `seconds` to end once it is told to
    stop (SIGTERM), as a worker that flushes its work first would."""

    def __init__(self, seconds=1.5):
        super().__init__()
        import os
        import signal

        def stop(signum, frame):
            time.sleep(seconds)
            os._exit(0)

        signal.signal(signal.SIGTERM, stop)
