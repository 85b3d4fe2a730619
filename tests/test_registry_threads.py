"""One registry used by many threads of the free-threaded interpreter."""

import gc
import sys
import threading

import pytest

from veltra.bases.regbank import OrvelRegistry
from helpers_registry import Quiet

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads

THREADS = 8


def run_all(targets, timeout=60):
    threads = [threading.Thread(target=t) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread is stuck"


@pytest.fixture
def registry():
    reg = OrvelRegistry(registry={"Q": {}, "S": {"cell": {"otype": "OrvelAttribute", "value": 0}}})
    # The printing logger would flood the captured output; every answer is returned anyway.
    reg.log = Quiet()
    return reg


def test_the_interpreter_runs_without_the_gil():
    assert not sys._is_gil_enabled()


def test_concurrent_writes_and_reads_keep_table_and_timeline_whole(registry):
    rounds = 200
    failures = []

    def writer(n):
        def work():
            registry.update(f"Q.t{n}", {})
            for i in range(rounds):
                answer = registry.update(f"Q.t{n}.v{i}", i)
                if answer != f"v{i} was not found in Q.t{n} and will be added!":
                    failures.append(answer)
                if registry.query(f"Q.t{n}.v{i}") != i:
                    failures.append((n, i))
                registry.query("Q")  # map form of the whole node while others write into it
        return work

    run_all([writer(n) for n in range(THREADS)])
    assert failures == []
    assert registry.query("Q") == {f"t{n}": {f"v{i}": i for i in range(rounds)} for n in range(THREADS)}
    updates = vars(registry)["_OrvelRegistry__cruds"]["update"]
    assert len(updates) == THREADS * (rounds + 1)


def test_observers_calling_back_on_their_thread_while_others_wait(registry):
    cell = registry.query("S.cell")
    inside = threading.Event()

    class Observer:
        def update(self):
            inside.set()
            # nested operations of the same registry on the same thread
            registry.update("S.seen", registry.query("S.cell").data)
            # a stop-the-world collection while other threads wait for the registry's lock
            gc.collect()

    cell.attach(Observer())

    def writer():
        registry.update("S.cell", 1)

    def waiter():
        inside.wait(10)
        for _ in range(50):
            registry.query("S")

    run_all([writer, waiter, waiter, waiter])
    assert registry.query("S.seen") == 1


def test_reference_cycles_on_several_threads_are_reported_on_each(registry):
    registry.update("Q.a", "&Q.b")
    registry.update("Q.b", "&Q.a")
    answers = []

    def reader():
        for _ in range(20):
            answers.append(registry.query("Q.a"))

    run_all([reader] * THREADS)
    assert len(answers) == 20 * THREADS
    assert set(answers) <= {"circular reference detected: Q.a", "circular reference detected: Q.b"}


def test_a_wait_for_the_registry_lock_stays_interruptible(run_python):
    # Another thread holds the registry (its observer waits); Ctrl-C reaches
    # the main thread while it waits for the registry, before the holder lets go.
    result = run_python("""
        import os, signal, threading
        from veltra.bases.regbank import OrvelRegistry

        registry = OrvelRegistry(registry={"Q": {"c": {"otype": "OrvelAttribute", "value": 1}}})
        release, entered = threading.Event(), threading.Event()

        class Blocker:
            def update(self, *args, **kwargs):
                entered.set()
                release.wait()

        vars(registry.nodes["Q"])["c"].attach(Blocker())
        holder = threading.Thread(target=registry.update, args=("Q.c", 2))
        holder.start()
        entered.wait()
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            registry.query("Q.c")
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted")
        release.set()
        holder.join()
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "interrupted" in result.stdout.splitlines() and "not interrupted" not in result.stdout
