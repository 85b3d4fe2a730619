"""One registry used by many threads of the free-threaded interpreter."""

import gc
import sys
import threading
import time

import pytest

from veltra.bases.objbank import OrvelObject
from veltra.bases.regbank import OrvelRegistry
from helpers_registry import Quiet
from helpers_threads import UNDER_TSAN, forking_outcomes, forks_with_threads, run_all, run_forking

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads

THREADS = 8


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


class Alone:
    """Counts the threads inside Python code that a registry runs
    and the most that were ever inside at once: code that a registry runs
    must run one call at a time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.inside = self.most = self.calls = 0

    def __enter__(self):
        with self.lock:
            self.inside += 1
            self.calls += 1
            self.most = max(self.most, self.inside)
        time.sleep(0)  # lets another thread in, were the registry to allow it

    def __exit__(self, *failure):
        with self.lock:
            self.inside -= 1


class CountingLog(Quiet):
    """A quiet logger that counts its lines and checks that it runs alone."""

    def __init__(self):
        self.alone = Alone()

    def _answer(self, text):
        with self.alone:
            return text

    debug = info = warning = error = critical = _answer


def test_reads_never_see_half_of_a_write(registry):
    # One write, made by a cell's observer inside `update`, moves a value to
    # the other of two slots, points the reference at it and poisons the old
    # slot. Reads follow the reference in one operation, side by side: one
    # that ran between the steps of the write would find the poison.
    registry.update("Q.a", {"v": 0})
    registry.update("Q.b", {"v": -1})
    registry.update("Q.ref", "&Q.a.v")
    registry.update("Q.mirror", 0)
    cell = registry.query("S.cell")

    class Mover:
        def update(self):
            value = cell.data
            old, new = ("a", "b") if registry.query("Q.ref", parser=False) == "&Q.a.v" else ("b", "a")
            registry.update(f"Q.{new}.v", value)
            registry.update("Q.ref", f"&Q.{new}.v")
            registry.update(f"Q.{old}.v", -1)
            registry.update("Q.mirror", value)

    cell.attach(Mover())
    rounds, seen, done = 1000, [[] for _ in range(THREADS - 1)], threading.Event()

    def writer():
        for n in range(1, rounds + 1):
            registry.update("S.cell", n)
        done.set()

    def reader(into):
        def work():
            while not done.is_set():
                into.append(registry.query("Q.ref"))
        return work

    run_all([writer] + [reader(into) for into in seen])
    for answers in seen:
        assert all(isinstance(answer, int) and 0 <= answer <= rounds for answer in answers), answers
        assert answers == sorted(answers), "a read went back in time"
    assert registry.query("Q.ref") == rounds == registry.query("Q.mirror")


@pytest.mark.parametrize("path, answer, logged", [
    # a read that answers in map form, which runs the tree's own code
    ("Q.t", {"v": 7}, False),
    # a read whose failure is reported through the logger
    ("Q.missing", "Failed to query Q.missing: Q.missing not found!", True),
    # a reference cycle, reported as a warning
    ("Q.c1", None, True),
])
def test_reads_that_run_python_code_run_alone_among_many_readers(registry, path, answer, logged):
    # Readers of a leaf value keep the reader side busy while every thread
    # also makes reads that run Python code: a tree's own map form, the
    # logger. That code runs one call at a time, and once per read, however
    # often such a read had to wait for the lock alone and start again.
    tree_code = Alone()

    class Checked(OrvelObject):
        def todict(self, parent=None):
            with tree_code:
                return super().todict(parent)

    registry.update("Q.t", Checked({"v": 7}))
    registry.update("Q.c1", "&Q.c2")
    registry.update("Q.c2", "&Q.c1")
    registry.update("Q.leaf", 3)
    registry.log = log = CountingLog()
    rounds, answers = 300, []

    def work():
        mine = []
        for _ in range(rounds):
            mine.append(registry.query(path))
            assert registry.query("Q.leaf") == 3
        answers.extend(mine)

    run_all([work] * THREADS)
    assert len(answers) == rounds * THREADS
    if answer is not None:
        assert all(each == answer for each in answers)
    else:
        assert set(answers) <= {"circular reference detected: Q.c1", "circular reference detected: Q.c2"}
    ran = log.alone if logged else tree_code
    assert (ran.calls, ran.most) == (rounds * THREADS, 1)
    assert log.alone.calls == (rounds * THREADS if logged else 0)


def test_many_threads_with_a_mix_of_operations_all_finish(registry):
    # More threads than cores, each with its own mix of writes, reads of
    # values, reads that run alone and membership tests: a wake-up lost by
    # the lock would leave a thread asleep forever and fail the time-out.
    threads, rounds = 2 * THREADS, 400

    def work(n):
        def run():
            registry.update(f"Q.w{n}", {"count": 0})
            for i in range(rounds):
                if i % (n % 4 + 1) == 0:
                    registry.update(f"Q.w{n}.count", i)
                assert registry.query(f"Q.w{n}.count") <= i
                if i % 7 == 0:
                    assert registry.query(f"Q.w{n}") == {"count": registry.query(f"Q.w{n}.count")}
                assert "Q" in registry
        return run

    run_all([work(n) for n in range(threads)])
    last = {n: (rounds - 1) // (n % 4 + 1) * (n % 4 + 1) for n in range(threads)}
    assert registry.query("Q") == {f"w{n}": {"count": last[n]} for n in range(threads)}



def test_an_update_whose_wait_for_the_readers_a_signal_cuts_short_still_sees_the_last_one_leave(monkeypatch):
    # Three readers per core keep the reader side busy: an update often finds
    # one of them inside (its thread preempted there) and sleeps until the
    # last has left. Each update gets a signal, which may cut that sleep
    # short; the update then looks at the readers again, and a last reader
    # that leaves meanwhile must not be missed: no later signal would end the
    # next sleep, and the update would hold the registry for ever. The next
    # signal comes once the update is done. The gate's pause for tests
    # widens the moment between its two looks.
    monkeypatch.setenv("VELTRA_TEST_GATE_PAUSE_US", "200")
    result = run_forking(f"""
        import os, signal, threading, time
        from veltra.bases.regbank import OrvelRegistry
        from helpers_registry import Quiet

        UPDATES = {500 if UNDER_TSAN else 2000}
        signal.signal(signal.SIGUSR1, lambda *_: None)
        registry = OrvelRegistry(registry={{"Q": {{"leaf": 0}}}})
        registry.log = Quiet()
        done = [0]

        def read():
            while True:
                registry.query("Q.leaf")

        def write():
            for n in range(1, UPDATES + 1):
                registry.update("Q.leaf", n)
                done[0] = n

        readers = [threading.Thread(target=read, daemon=True) for _ in range(3 * len(os.sched_getaffinity(0)))]
        writer = threading.Thread(target=write, daemon=True)
        for thread in readers + [writer]:
            thread.start()
        while done[0] < UPDATES:
            seen = done[0]
            try:
                signal.pthread_kill(writer.ident, signal.SIGUSR1)
            except ProcessLookupError:  # the last update ended, and its thread with it
                break
            deadline = time.monotonic() + 10
            while done[0] == seen:
                if time.monotonic() > deadline:
                    print(f"update {{seen + 1}} stuck")
                    os._exit(1)
                time.sleep(0.0001)
        writer.join()
        os._exit(0)
    """)
    assert result.returncode == 0, result.stdout + result.stderr


def test_thousands_of_writers_waiting_at_once_all_finish_and_readers_never_see_them_at_work(registry):
    # One update holds the registry (its observer waits) while 5,000 threads
    # each announce an update and wait for it, more than any fixed small
    # count of waiting writers could hold; readers keep reading meanwhile.
    # The holder's observer writes two values one after the other: a reader
    # let in beside it would see them apart. Then every update finishes.
    # Under ThreadSanitizer 32 writers take the same paths (the plain and
    # AddressSanitizer runs check the count beyond 4,096): its books take
    # about 4 MB a thread, and a vector clock, which every thread and every
    # synchronising object made afterwards holds, has room for the most
    # threads that the process ever had at once. A thousand threads here
    # made each later object cost kilobytes, and the rest of the run and the
    # interpreter's exit, which touches every object, grew by gigabytes.
    writers, readers = (32 if UNDER_TSAN else 5000), 4
    registry.update("Q.pair", {"a": 0, "b": 0})
    arrived, lock = [0], threading.Lock()
    all_waiting = threading.Event()
    cell = registry.query("S.cell")

    class Holder:
        def update(self):
            all_waiting.wait(60)
            time.sleep(0.2)  # the last ones to arrive announce themselves
            registry.update("Q.pair.a", 1)
            time.sleep(0.05)  # a reader let in now would find a != b
            registry.update("Q.pair.b", 1)

    cell.attach(Holder())
    holder = threading.Thread(target=registry.update, args=("S.cell", 1))
    holder.start()
    time.sleep(0.1)  # the holder is inside
    done, seen, failures = threading.Event(), [], []

    def write(n):
        with lock:
            arrived[0] += 1
            if arrived[0] == writers:
                all_waiting.set()
        registry.update(f"Q.t{n}", n)

    def read():
        try:
            while not done.is_set():
                pair = registry.query("Q.pair")
                seen.append(pair["a"] == pair["b"])
        except BaseException as error:  # reported below, not lost in the thread
            failures.append(error)

    watchers = [threading.Thread(target=read, daemon=True) for _ in range(readers)]
    for watcher in watchers:
        watcher.start()
    # The writers only wait and write once: small stacks let thousands of
    # them live at once.
    old_size = threading.stack_size(512 * 1024)
    try:
        run_all([lambda n=n: write(n) for n in range(writers)], seconds=60, together=False)
    finally:
        threading.stack_size(old_size)
        done.set()
        for watcher in watchers:
            watcher.join(30)
    holder.join(30)
    assert not holder.is_alive() and failures == []
    assert seen and all(seen)
    assert registry.query("Q.pair") == {"a": 1, "b": 1}
    assert all(registry.query(f"Q.t{n}") == n for n in range(writers))


# ------------------------------------------------------------------- forks

FORK_CHILD = """
    import os, threading, time
    from veltra.bases.regbank import OrvelRegistry
    from helpers_registry import Quiet
    from helpers_threads import child_outcome, tally

    def in_child(registry):
        # 3 when a thread of the parent held the registry at the fork (it
        # stays held), else whether two threads can use it.
        probe = threading.Event()
        threading.Thread(target=lambda: (registry.query("Q.v"), probe.set()), daemon=True).start()
        if not probe.wait(1):
            return 3

        def work(n):
            for j in range(200):
                registry.update(f"Q.w{n}", j)
                assert registry.query(f"Q.w{n}") == j
                registry.query("Q")

        threads = [threading.Thread(target=work, args=(n,)) for n in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return 0 if registry.query("Q.w0") == registry.query("Q.w1") == 199 else 1

    def observed(observer):
        # A registry whose update of "S.cell" runs `observer.update` inside,
        # holding the registry.
        registry = OrvelRegistry(registry={"Q": {"v": 0}, "S": {"cell": {"otype": "OrvelAttribute", "value": 0}}})
        registry.log = Quiet()
        vars(registry.nodes["S"])["cell"].attach(observer)
        return registry

    def waiting(registry):
        # Threads that update and read the registry, alternately.
        return [threading.Thread(target=(lambda k=k: registry.update("Q.v", k)) if k % 2
                                 else (lambda: registry.query("Q.v"))) for k in range(6)]

    outcomes = {}
"""


@forks_with_threads
def test_a_free_registry_works_in_the_child_of_a_fork():
    # Writers and readers wait while an update holds the registry; it lets
    # go, which wakes them, and the thread forks at once: the child's copy
    # counts waiting writers, readers and sleepers of threads that did not
    # come along. A child that finds the registry free uses it from two
    # threads; one that finds it held (a woken thread took it before the
    # fork) leaves it, as it stays held.
    outcomes = forking_outcomes(FORK_CHILD + """
    class Holder:
        def update(self):
            for thread in threads:
                thread.start()
            time.sleep(0.02)

    for round in range(40):
        registry = observed(Holder())
        threads = waiting(registry)
        registry.update("S.cell", 1)
        pid = os.fork()
        if pid == 0:
            os._exit(in_child(registry))
        for thread in threads:
            thread.join()
        if not tally(outcomes, child_outcome(pid)):
            break
    print(outcomes)
    """)
    assert set(outcomes) <= {0, 3}, outcomes
    assert outcomes.get(0, 0) >= 20, outcomes  # mostly free at the fork


@forks_with_threads
def test_a_registry_held_by_the_forking_thread_works_in_the_child_once_it_is_done():
    # The thread forks inside an observer, holding the registry, while other
    # threads wait to write and to read: in the child it finishes its update,
    # and then the registry works.
    outcomes = forking_outcomes(FORK_CHILD + """
    class Forker:
        pid = None

        def update(self):
            for thread in threads:
                thread.start()
            time.sleep(0.02)
            self.pid = os.fork()

    for round in range(20):
        forker = Forker()
        registry = observed(forker)
        threads = waiting(registry)
        registry.update("S.cell", 1)
        if forker.pid == 0:
            os._exit(in_child(registry))
        for thread in threads:
            thread.join()
        if not tally(outcomes, child_outcome(forker.pid)):
            break
    print(outcomes)
    """)
    assert outcomes == {0: 20}


@forks_with_threads
def test_a_registry_held_by_another_thread_at_a_fork_stays_held_in_the_child():
    # A thread of the parent is inside an update (its observer waits) when
    # another forks. In the child that update never ends: a new thread of
    # the child, which may get the thread id of the one left behind, must
    # not get in, for writing or for reading.
    outcomes = forking_outcomes(FORK_CHILD + """
    entered, leave = threading.Event(), threading.Event()

    class Blocker:
        def update(self):
            entered.set()
            leave.wait()

    registry = observed(Blocker())
    holder = threading.Thread(target=registry.update, args=("S.cell", 1))
    holder.start()
    entered.wait()
    for round in range(5):
        pid = os.fork()
        if pid == 0:
            got_in = []
            for call in (lambda: registry.update("Q.v", 5), lambda: registry.query("Q.v")):
                thread = threading.Thread(target=lambda: got_in.append(call()), daemon=True)
                thread.start()
                thread.join(0.3)
            os._exit(1 if got_in else 0)
        tally(outcomes, child_outcome(pid))
    leave.set()
    holder.join()
    print(outcomes)
    """)
    assert outcomes == {0: 5}


def test_a_bound_registry_checks_values_that_other_threads_change_meanwhile(tmp_path):
    """Writers put lists and maps that other threads keep changing (appending
    values the checkpoint files hold, and values they cannot hold, and
    taking them out again): each write looks at the value as it finds it,
    and the registry is saved whole afterwards."""
    from helpers_registry import bound

    registry = bound(tmp_path)
    registry.log = Quiet()
    shared_list, shared_map = [1, "two"], {"a": 1}
    rounds = 300

    def changer():
        for i in range(rounds):
            shared_list.append({"i": i} if i % 3 else {i})  # a set now and then
            shared_map[f"k{i % 7}"] = [i, "x"] if i % 5 else "caf\udce9"
            del shared_list[0]
            shared_map.pop(f"k{(i + 3) % 7}", None)

    def writer(n):
        def work():
            for i in range(rounds):
                registry.update(f"etc.l{n}", shared_list if i % 2 else {"map": shared_map, "list": shared_list})
                registry.update(f"etc.m{n}", shared_map)
        return work

    run_all([changer, changer] + [writer(n) for n in range(THREADS - 2)])
    # What the writes took meanwhile may since have changed in place; what
    # the registry holds now is put back into a form that its files hold.
    for n in range(THREADS - 2):
        registry.update(f"etc.l{n}", [1])
        registry.update(f"etc.m{n}", {"done": n})
    assert len(registry.checkpoint(tid=1, wicom=True)) == 40
