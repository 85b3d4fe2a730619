"""Running a test's work in many threads at once."""

import threading
import time
from functools import partial


def run_all(targets, seconds=120, together=True):
    """Runs each target in a thread of its own, all released together (or,
    not `together`, each as soon as its thread starts: thousands of threads
    released by one barrier queue for its lock for seconds). A thread still
    running after `seconds` fails the test (a hang becomes a failure), and
    so does a failure in any of them, reported here in the test's thread."""
    failures = []
    start = threading.Barrier(len(targets)) if together else None

    def run(target):
        try:
            if start:
                start.wait()
            target()
        except BaseException as error:  # reported below, not lost in the thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(target,), daemon=True) for target in targets]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), f"a thread is stuck after {seconds} s"
    assert failures == []


def run_each(count, work, seconds=120):
    """Runs work(n) for n in range(count), as `run_all` does."""
    run_all([partial(work, n) for n in range(count)], seconds)
