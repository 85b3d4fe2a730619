"""Running a test's work in many threads at once, and in the children of forks."""

import ast
import functools
import os
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Whether this interpreter runs under ThreadSanitizer.
UNDER_TSAN = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")

# ThreadSanitizer keeps the threads of the parent in its books after a fork
# and stops a child whose new thread gets the id of one of them (glibc hands
# their stacks, and so their ids, to the child's new threads): it cannot
# follow a child of a fork that starts threads.
forks_with_threads = pytest.mark.skipif(
    UNDER_TSAN,
    reason="ThreadSanitizer cannot follow threads started in the child of a fork of a process with threads")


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
    run_all([functools.partial(work, n) for n in range(count)], seconds)


def child_outcome(pid, seconds=10):
    """What became of the forked child `pid`: its exit code, or "hang" when
    it still runs after `seconds` (it is killed then)."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hang"
        time.sleep(0.005)


def tally(outcomes, outcome):
    """Counts a forked child's `outcome` (see child_outcome) in the dict
    `outcomes`; whether it is one that the fork tests accept: 0 (the child
    used the object from two threads) or 3 (a thread of the parent held it
    at the fork, and it stays held in the child)."""
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    return outcome in (0, 3)


def run_fresh(code, timeout=300):
    """Runs `code` in a fresh interpreter of this environment and returns the
    completed process (output as text). The script imports the helpers and
    modules of the tests by name."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def run_forking(code, timeout=300):
    """Runs `code` as run_fresh does: there it may fork while threads run and
    start threads in the children (a test that does is marked
    `forks_with_threads`); it finds `child_outcome` above, say, by name."""
    return run_fresh(code, timeout)


def own_process_under_tsan(test):
    """Runs the test (a function of no arguments at the top of its module) in
    a fresh interpreter of its own when the run is under ThreadSanitizer.
    The sanitizer never gives back what it keeps for a process: every stack
    that it recorded (a synchronising object keeps the stack that made it),
    and the vector clocks, which grow with the most threads the process has
    had. A test that makes much of that would leave it to every later test
    and to the interpreter's exit, whose clean-up touches every object."""
    if not UNDER_TSAN:
        return test

    @functools.wraps(test)
    def in_own_process():
        result = run_fresh(f"import {test.__module__} as tests; tests.{test.__name__}.__wrapped__()")
        assert result.returncode == 0, result.stdout + result.stderr

    return in_own_process


def forking_outcomes(code):
    """Runs `code` as run_forking does, which prints the outcomes of its
    children (a dict, see tally) last; those outcomes."""
    result = run_forking(code)
    assert result.returncode == 0, result.stderr
    return ast.literal_eval(result.stdout.strip().splitlines()[-1])
