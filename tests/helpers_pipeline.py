"""Stage classes and a worker class for the pipeline tests.

They live in a module of their own because worker processes started from a
fork server import them by name.
"""

import multiprocessing
import multiprocessing.queues
import os
import signal
import sys
import threading
import time

from veltra.bases import Instruction
from veltra.executor import Executor
from veltra.service import Service


class Echo(Service):
    """A stage class without a pool whose operations say what ran where.

    Given a folder, it leaves a file "built-<pid>" there once it is built and
    a file "shutdown-<pid>" when it is shut down, holding the `wait` it was
    given.
    """

    def __init__(self, folder=None):
        super().__init__()
        self.folder = folder
        self.leave_marker("built", "")

    def leave_marker(self, what, text):
        if self.folder is not None:
            with open(os.path.join(self.folder, f"{what}-{os.getpid()}"), "w") as marker:
                marker.write(text)

    def execute(self, instruction={}, **kwargs):
        return instruction

    def mark(self, cache, **extra):
        """The cache with the class name (and the keyword arguments, if any) added."""
        return cache + [type(self).__name__] + ([extra] if extra else [])

    def where(self, cache):
        """The cache with the worker's pid and the stage object's `pid` added."""
        return cache + [os.getpid(), self.pid]

    def fail(self, cache):
        raise ValueError("bad")

    def gil(self, cache):
        return cache + [sys._is_gil_enabled()]

    def nap(self, cache, seconds=0.0):
        time.sleep(seconds)
        return cache

    def interrupt(self, cache):
        raise KeyboardInterrupt

    def leave(self, cache):
        sys.exit()

    def shutdown(self, wait=True):
        self.leave_marker("shutdown", repr(wait))
        return super().shutdown(wait)


class First(Echo):
    pass


class Second(Echo):
    pass


class Third(Echo):
    pass


class Sampler(Echo):
    pass


class Calibrate(Echo):
    pass


class QA(Echo):
    pass


class Finished(Echo):
    """A stage class that reports `finished`, as the last stage of a factory does."""

    def __init__(self, folder=None):
        super().__init__(folder)
        self.finished = True


class Pooling(Echo):
    """A stage class with a process pool of two workers."""

    def __init__(self, folder=None):
        Service.__init__(self, "ProcessPoolExecutor", 2)
        self.folder = folder
        self.leave_marker("built", "")

    def pool(self, cache):
        """The cache with the pids of the pool's workers added."""
        return cache + sorted(set(self.executor.map(_pid, range(8), chunksize=1)))


def _pid(_):
    return os.getpid()


class SignalledFromAThread(Echo):
    """A stage class whose object starts a thread that sends SIGINT to itself
    once the worker's loop runs (its main thread runs no Python code then):
    the signal's handler is due in the main thread, whose wait the signal
    did not cut short."""

    def __init__(self, folder=None):
        super().__init__(folder)
        threading.Thread(target=self.send, daemon=True).start()

    def send(self):
        main = threading.main_thread().ident
        while sys._current_frames()[main].f_code.co_name != "_bootstrap":
            time.sleep(0.01)
        time.sleep(0.1)  # in its wait, most likely
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)


class InterruptedWhileBuilt(Echo):
    """A stage class whose building is interrupted (by SIGINT to its own
    process) once it has left its "built" marker."""

    def __init__(self, folder=None):
        super().__init__(folder)
        signal.raise_signal(signal.SIGINT)
        time.sleep(60)


class Unbuildable(Echo):
    def __init__(self, folder=None):
        raise RuntimeError("cannot build")


class WrongResult(Executor):
    """A worker whose `execute` answers something other than an instruction."""

    def execute(self, instruction):
        return 5


class WakeLost(multiprocessing.queues.Queue):
    """An output queue whose put of step 2 is interrupted where a SIGINT can
    interrupt the host queue's put: inside the condition's notify, right
    after it woke the feeding thread and before it took that thread's wait
    off the list. Step 2 is passed on all the same; the feeding thread then
    misses its next wake-up, the one that closing the queue gives."""

    def __init__(self):
        super().__init__(ctx=multiprocessing.get_context("forkserver"))

    def put(self, obj, block=True, timeout=None):
        if obj.sid != 2:
            return super().put(obj, block, timeout)
        self._sem.acquire()
        notempty = self._notempty
        while not notempty._waiters:  # the feeding thread, started by step 1, goes to sleep
            time.sleep(0.01)
        with notempty:
            self._buffer.append(obj)
            notempty._waiters[0].release()
            raise KeyboardInterrupt("Interrupted inside the wake-up")


# ------------------------------------------------------------ for the tests


def instruction(tid=1, sid=0, method="mark", **kwargs):
    return Instruction(tid, sid, [], method, **kwargs)


def workers(pipeline):
    """Every worker of the pipeline, in stage order."""
    return [worker for stage_pool in pipeline.pool for worker in stage_pool]


def markers(folder, what):
    """The pids of the stage objects that left the marker `what` in `folder`."""
    return sorted(int(name.split("-")[1]) for name in os.listdir(folder) if name.startswith(what + "-"))


def stop_workers(pool):
    """Terminates and joins the workers of a pool that were started."""
    for stage_pool in pool:
        for worker in stage_pool:
            if worker.pid is not None:
                worker.terminate()
                worker.join(30)
