"""The shared layer's Python lock, veltra.bases.utility.Lock, against the host's threading.Lock."""

import math
import random
import threading
import time

import pytest
from test import lock_tests

from veltra.bases.utility import Lock
from helpers_threads import forks_with_threads, forking_outcomes

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads


class TestHostLockTests(lock_tests.LockTests):
    """The host's own tests of threading.Lock (and of every lock), run against ours."""

    locktype = staticmethod(Lock)


# ------------------------------------------------------------------ waiters

def test_a_timed_waiter_woken_as_its_time_runs_out_passes_the_wake_on():
    # The first sleeper waits with a time-out, the second without. A
    # release wakes the first just before its time runs out and the
    # releaser takes the lock back at once: the first gives up, and what
    # the release gave it must go on to the second, which takes the lock at
    # the last release. Otherwise the second sleeps on a free lock for ever.
    rng = random.Random(7)
    for round in range(100):
        lock, took = Lock(), threading.Event()
        lock.acquire()
        started = []

        def timed():
            started.append(time.monotonic())
            if lock.acquire(timeout=0.02):
                lock.release()

        def untimed():
            lock.acquire()
            lock.release()
            took.set()

        first = threading.Thread(target=timed)
        first.start()
        while not started:
            time.sleep(0.001)
        time.sleep(0.005)  # asleep on the lock, first in line
        second = threading.Thread(target=untimed, daemon=True)
        second.start()
        wake_at = started[0] + 0.02 - rng.uniform(0, 0.0003)
        while time.monotonic() < wake_at:
            pass
        lock.release()
        lock.acquire()
        first.join(10)
        lock.release()
        assert took.wait(5), f"round {round}: the untimed waiter sleeps on a free lock"


# ----------------------------------------------------------------- timeouts

BAD_TIMEOUTS = [math.nan, -2, -1.5, 1e10, math.inf, -math.inf, 2**70, -(2**70), threading.TIMEOUT_MAX * 2,
                "1", None]


def answer(acquire, *args):
    """What `acquire(*args)` answers: its result, or the kind of error and,
    for a ValueError, its text; "waits" when it is still waiting after a
    few seconds (its thread is left behind)."""
    answers = []

    def call():
        try:
            answers.append(acquire(*args))
        except ValueError as error:
            answers.append((ValueError, str(error)))
        except Exception as error:
            answers.append(type(error))

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    caller.join(5)
    return answers[0] if answers else "waits"


@pytest.mark.parametrize("timeout", BAD_TIMEOUTS + [threading.TIMEOUT_MAX, 0, 0.5, -1])
@pytest.mark.parametrize("blocking", [True, False])
@pytest.mark.parametrize("held", [False, True])
def test_timeouts_are_refused_as_the_hosts_lock_refuses_them(timeout, blocking, held):
    ours, host = Lock(), threading.Lock()
    if held:
        ours.acquire()
        host.acquire()
        if blocking and timeout in (threading.TIMEOUT_MAX, 0.5, -1):
            return  # a real wait: see the next test
    assert answer(ours.acquire, blocking, timeout) == answer(host.acquire, blocking, timeout)
    assert ours.locked() == host.locked()


TIMEOUT_MAX = threading.TIMEOUT_MAX
#: The host's lock turns seconds into nanoseconds, rounding away from zero,
#: and judges the timeout after that: its edges lie where the rounding and
#: the clock's range put them, not at TIMEOUT_MAX and -1 themselves.
EDGE_TIMEOUTS = [
    TIMEOUT_MAX, math.nextafter(TIMEOUT_MAX, math.inf), TIMEOUT_MAX + 0.5,
    9223372036.854774,  # 2**63 - 1024 ns: the longest wait the host takes in
    math.nextafter(9223372036.854774, math.inf),  # 2**63 ns: beyond its clock
    9223372036, 9223372037,  # whole seconds, multiplied exactly
    -1, -0.9999999999999999, -1.0000000000000002,  # -1 and its neighbours
    -0.9999999990000001, math.nextafter(-0.9999999990000001, 0),  # the last that rounds to -1 s, and the next
    -(TIMEOUT_MAX + 0.5),
    -9223372036.854776, math.nextafter(-9223372036.854776, -math.inf),  # -2**63 ns, and below
    -9223372036, -9223372037,
    1e-10, -1e-10, -0.0, 0,
    math.nan, math.inf, -math.inf,
]


def outcome(acquire, *args):
    """What `acquire(*args)` of a free lock answers: its result, or the kind
    of error and, for a ValueError, its text."""
    try:
        return acquire(*args)
    except ValueError as error:
        return ValueError, str(error)
    except Exception as error:
        return type(error)


@pytest.mark.parametrize("timeout", EDGE_TIMEOUTS, ids=repr)
@pytest.mark.parametrize("blocking", [True, False])
def test_timeouts_at_the_edges_are_judged_as_the_hosts_lock_judges_them(timeout, blocking):
    ours, host = Lock(), threading.Lock()
    assert outcome(ours.acquire, blocking, timeout) == outcome(host.acquire, blocking, timeout)
    assert ours.locked() == host.locked()


@pytest.mark.parametrize("timeout", [1e9, threading.TIMEOUT_MAX])
def test_a_long_timeout_waits_until_another_thread_releases(timeout):
    lock, answers = Lock(), []
    lock.acquire()
    waiter = threading.Thread(target=lambda: answers.append(lock.acquire(timeout=timeout)), daemon=True)
    waiter.start()
    time.sleep(0.3)
    assert answers == [], "the wait ended before the lock was released"
    lock.release()
    waiter.join(10)
    assert answers == [True] and lock.locked()


@pytest.mark.parametrize("lock_type", ["veltra.bases.utility.Lock", "threading.Lock"])
def test_a_signal_handler_that_runs_in_a_timed_wait_spends_the_waits_time(run_python, lock_type):
    # A timed acquire of a held lock, a signal pending as it begins: the
    # handler (1 s) runs inside the wait, before its first sleep. The time
    # that the handler takes counts against the 1 s timeout, as the host's
    # lock counts it: the acquire gives up at about 1 s in all, not after the
    # handler and then the whole timeout again (2 s).
    done = run_python(f"""
        import operator, os, signal, time
        from functools import partial
        from {lock_type.rpartition(".")[0]} import {lock_type.rpartition(".")[2]} as Lock

        # os.killpg, unlike the other senders, runs no handler itself: the
        # signal stays pending until the lock's wait looks for signals.
        os.setpgrp()
        signal.signal(signal.SIGUSR1, lambda *_: time.sleep(1.0))
        lock = Lock()
        lock.acquire()
        # No Python code runs between the calls but the handler, inside the wait.
        steps = [time.monotonic, partial(os.killpg, os.getpgrp(), signal.SIGUSR1),
                 partial(lock.acquire, timeout=1.0), time.monotonic]
        began, _, taken, ended = map(operator.call, steps)
        print(taken, round(ended - began, 3))
    """)
    assert done.returncode == 0, done.stderr
    taken, seconds = done.stdout.split()
    assert taken == "False"
    assert float(seconds) < 1.5, seconds


# -------------------------------------------------------------------- forks

@forks_with_threads
def test_a_free_lock_works_in_the_child_of_a_fork():
    # Threads sleep on the lock; the forking thread releases it, which wakes
    # one of them, and forks at once: the child's copy holds the marks of
    # threads that did not come along. A child that finds the lock free
    # uses it from two threads; one that finds it held (the woken thread
    # took it before the fork) leaves it, as the host's lock stays held too.
    outcomes = forking_outcomes("""
        import os, threading, time
        from veltra.bases.utility import Lock
        from helpers_threads import child_outcome, tally

        def in_child(lock):
            if not lock.acquire(timeout=1):
                return 3  # held by a thread that stayed behind
            lock.release()
            count = [0]

            def work():
                for _ in range(3000):
                    with lock:
                        count[0] += 1

            threads = [threading.Thread(target=work) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            return 0 if count[0] == 6000 and not lock.locked() else 1

        outcomes = {}
        for round in range(60):
            lock = Lock()
            lock.acquire()
            waiters = [threading.Thread(target=lambda: (lock.acquire(), lock.release())) for _ in range(3)]
            for waiter in waiters:
                waiter.start()
            time.sleep(0.003)
            lock.release()
            pid = os.fork()
            if pid == 0:
                os._exit(in_child(lock))
            for waiter in waiters:
                waiter.join()
            if not tally(outcomes, child_outcome(pid)):
                break
        print(outcomes)
    """)
    assert set(outcomes) <= {0, 3}, outcomes
    assert outcomes.get(0, 0) >= 30, outcomes  # mostly free at the fork


@forks_with_threads
def test_a_fork_by_a_signal_handler_before_the_first_sleep_leaves_a_lock_that_works_in_the_child():
    # A thread sleeps on the lock long enough to turn it fair, so the next
    # release hands the lock over to it. The main thread makes that release
    # and at once waits for the lock with a signal pending: its handler runs
    # before the wait's first sleep and forks while the hand-over is under
    # way. In the child the heir is gone: the wait must take the lock at
    # once, not sleep out its time-out on the parent's word. A child where
    # the heir took the lock before the fork finds it held, as it stays.
    outcomes = forking_outcomes("""
        import operator, os, signal, threading, time
        from functools import partial
        from veltra.bases.utility import Lock
        from helpers_threads import child_outcome, tally

        # os.killpg, unlike the other senders, runs no handler itself: the
        # signal stays pending until the lock's wait looks for signals.
        os.setpgrp()
        forked = []
        signal.signal(signal.SIGUSR1, lambda *_: forked.append(os.fork()))
        signal.signal(signal.SIGUSR2, lambda *_: None)
        outcomes = {}
        for round in range(20):
            lock = Lock()
            lock.acquire()
            heir = threading.Thread(target=lambda: (lock.acquire(), lock.release()))
            heir.start()
            time.sleep(0.01)
            # Woken by a signal, the heir sleeps again, now for more than a millisecond in all.
            signal.pthread_kill(heir.ident, signal.SIGUSR2)
            time.sleep(0.01)
            forked.clear()
            began = time.monotonic()
            # No Python code runs between the three calls but the handler, inside the wait.
            steps = [lock.release, partial(os.killpg, os.getpgrp(), signal.SIGUSR1), partial(lock.acquire, timeout=2)]
            taken = list(map(operator.call, steps))[-1]
            if forked == [0]:
                os._exit(3 if not taken else 0 if time.monotonic() - began < 1 else 1)
            lock.release()
            heir.join()
            if not tally(outcomes, child_outcome(forked[0])):
                break
        print(outcomes)
    """)
    assert set(outcomes) <= {0, 3}, outcomes
    assert outcomes.get(0, 0) >= 10, outcomes  # mostly under way at the fork
