"""tests/test_shared_state.py: the native shared run state, and the factory on both forms of it.

`veltra.pipeline.SharedState` makes a map and a lock in shared memory and the
process that serves them: what every process sees of them, one step per
access, values kept by value, the keys and sizes the map holds; the state's
end (shut down, its serving process killed, the process that made it gone);
robust locking (a holder or a writer killed at any point); concurrent writers
from several processes and threads; another user refused. Then whole servers
run on the native state and on the host's manager alike.
"""

import copy
import multiprocessing
import multiprocessing.managers
import multiprocessing.synchronize
import os
import pickle
import queue
import signal
import stat
import subprocess
import threading
import time
import types

import pytest

import helpers_state
import veltra.factory as factory
from helpers_runtime import gone, wait_until
from helpers_server import Last, Step
from helpers_threads import run_all
from veltra.bases import OrvelTask
from veltra.pipeline import SharedLock, SharedMap, SharedState

pytestmark = pytest.mark.threads  # every test here starts threads or processes

FORKSERVER = multiprocessing.get_context("forkserver")


@pytest.fixture
def state():
    """A new shared run state; it is shut down at the end, and its serving
    process must then be gone."""
    made = SharedState()
    yield made
    made.shutdown()
    assert gone(made.pid) and made.pid not in {child.pid for child in multiprocessing.active_children()}


def memory_files():
    """The descriptors of this process that hold the memory of a shared run state."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:veltra-state"):
                found.add(int(fd))
        except OSError:
            pass
    return found


@pytest.fixture
def state_file():
    """A new shared run state and the descriptor of its memory in this process."""
    before = memory_files()
    made = SharedState()
    (fd,) = memory_files() - before
    yield made, fd
    made.shutdown()


def start(target, *args):
    """A process started from the fork server running `target(*args)`."""
    process = FORKSERVER.Process(target=target, args=args)
    process.start()
    return process


# ------------------------------------------------------------ the map


class Text(str):
    """A str of a class of its own: it keeps its class through the map."""


VALUES = [None, True, False, 0, -1, 2**63 - 1, -2**63, 2**64, -2**70, 1.5, -0.0, float("inf"), float("nan"), "",
          "ready \u00fc \u2713", "lone \ud800", Text("own class"), b"", b"\x00\xff", [1, [2, "x"]],
          {"a": {"b": [1]}}, (1, "t"), {1, 2}, [None] * 3]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_values_come_back_equal_and_of_their_class(state, value):
    state.map["value"] = value
    read = state.map["value"]
    assert type(read) is type(value) and repr(read) == repr(value)


def test_values_are_kept_by_value(state):
    entry = {"list": [1]}
    state.map["entry"] = entry
    entry["list"].append(2)  # the original, changed after the write
    read = state.map["entry"]
    read["list"].append(3)  # the copy that a read gave
    assert state.map["entry"] == {"list": [1]} and state.map["entry"] is not state.map["entry"]


def test_reads_writes_and_removals_as_a_map_has_them(state):
    shared = state.map
    assert len(shared) == 0 and not shared and list(shared) == [] and shared.copy() == {}
    with pytest.raises(KeyError) as missing:
        shared["status"]
    assert missing.value.args == ("status",)

    shared["status"] = "RUNNING"
    shared["ready"] = 0
    shared["info"] = {}
    shared["status"] = "PENDING"  # a new value keeps its key's place
    assert shared.keys() == list(shared) == ["status", "ready", "info"]
    assert shared.values() == ["PENDING", 0, {}]
    assert shared.items() == [("status", "PENDING"), ("ready", 0), ("info", {})]
    assert shared.copy() == {"status": "PENDING", "ready": 0, "info": {}} and len(shared) == 3 and shared
    assert "ready" in shared and "other" not in shared and 3 not in shared
    assert (shared.get("ready"), shared.get("other"), shared.get("other", 5), shared.get(3, "x")) == (0, None, 5, "x")

    del shared["ready"]
    shared["ready"] = 1  # removed and written again: now the last
    assert shared.keys() == ["status", "info", "ready"]
    with pytest.raises(KeyError):
        del shared["missing"]
    assert shared.pop("ready") == 1 and shared.pop("ready", "none") == "none"
    with pytest.raises(KeyError):
        shared.pop("ready")
    assert shared.setdefault("next", True) is True and shared.setdefault("next", False) is True
    assert shared.setdefault("waiter") is None and shared["waiter"] is None

    shared.update({"a": 1}, b=2)
    shared.update([("c", 3)])
    shared.update(types.MappingProxyType({"d": 4}))
    assert shared.keys()[-4:] == ["a", "b", "c", "d"]
    assert repr(shared) == f"SharedMap({shared.copy()!r})"

    shared.clear()
    assert len(shared) == 0 and shared.copy() == {}
    shared["again"] = 1
    assert shared.copy() == {"again": 1}


@pytest.mark.parametrize("key, error", [
    (3, TypeError),
    (("status",), TypeError),
    ("k" * 111, ValueError),
    ("\u00e9" * 56, ValueError),  # 112 bytes of UTF-8
], ids=["int", "tuple", "111 bytes", "56 two-byte letters"])
def test_keys_that_cannot_be_stored_are_refused_and_never_found(state, key, error):
    with pytest.raises(error):
        state.map[key] = 1
    with pytest.raises(error):
        state.map.update({"first": 1, key: 2})
    with pytest.raises(KeyError) as missing:
        state.map[key]
    assert missing.value.args == (key,)
    assert key not in state.map and state.map.get(key, "none") == "none" and state.map.copy() == {}


def test_the_longest_keys(state):
    state.map["k" * 110] = 1
    state.map["\u00e9" * 55] = 2
    assert state.map.copy() == {"k" * 110: 1, "\u00e9" * 55: 2}


def test_update_writes_all_or_nothing(state):
    state.map["kept"] = 1
    with pytest.raises(AttributeError):  # a function that pickle cannot find by its name
        state.map.update({"a": 1, "b": lambda: 0})
    with pytest.raises(ValueError, match="has length 3"):
        state.map.update([("a", 1), ("b", 2, 3)])
    with pytest.raises(TypeError):
        state.map.update({"a": 1}, **{"b": 2}, c=threading.Lock())
    assert state.map.copy() == {"kept": 1}


def test_big_values_fit_up_to_the_heap(state):
    big = os.urandom(16 << 20)
    state.map["big"] = big
    assert state.map["big"] == big
    with pytest.raises(ValueError, match="does not fit"):
        state.map["huge"] = bytes(64 << 20)
    assert state.map.keys() == ["big"]


def test_a_full_map_refuses_the_write_and_keeps_what_it_holds(state):
    state.map["one"] = bytes(40 << 20)
    with pytest.raises(MemoryError, match="full"):
        state.map["two"] = bytes(30 << 20)
    assert state.map.keys() == ["one"] and len(state.map["one"]) == 40 << 20
    del state.map["one"]
    state.map["two"] = bytes(30 << 20)  # the room of a removed value comes back
    assert state.map.keys() == ["two"]


def test_rewrites_keep_the_memory_they_take_bounded(state_file):
    state, fd = state_file
    for round in range(400):  # 400 MiB written in all
        state.map["value"] = bytes([round % 256]) * (1 << 20)
        state.map[f"n{round % 10}"] = round
    allocated = os.stat(f"/proc/self/fd/{fd}").st_blocks * 512
    assert allocated < 16 << 20
    assert state.map["value"] == bytes([399 % 256]) * (1 << 20)
    assert [state.map[f"n{n}"] for n in range(10)] == list(range(390, 400))


def test_at_most_1536_keys_and_removed_keys_give_their_place_back(state):
    state.map.update({f"k{i}": i for i in range(1536)})
    with pytest.raises(ValueError, match="at most 1536 keys"):
        state.map["one more"] = 1
    del state.map["k0"]
    state.map["one more"] = 1
    assert len(state.map) == 1536 and state.map.keys()[-1] == "one more" and state.map["k1535"] == 1535
    state.map.clear()
    for i in range(5000):
        state.map[f"t{i}"] = i
        del state.map[f"t{i}"]
    assert len(state.map) == 0


def test_a_key_given_twice_in_one_update_counts_once_and_its_last_value_wins(state):
    state.map.update({f"k{i}": i for i in range(1535)})
    twice = [("new", 1), ("k7", "a"), ("new", 2), ("k7", "b")]
    state.map.update(twice)  # 1,536 keys once written
    expected = {f"k{i}": i for i in range(1535)}
    expected.update(twice)
    assert state.map.copy() == expected and state.map.keys() == list(expected)
    assert state.map["new"] == 2 and state.map["k7"] == "b" and len(state.map) == 1536
    with pytest.raises(ValueError, match="at most 1536 keys"):
        state.map.update([("one more", 1), ("one more", 2)])
    # the room a value takes counts once too: two values of 40 MiB for one key fit the heap
    state.map.clear()
    state.map.update([("big", bytes(40 << 20)), ("big", b"\x01" * (40 << 20))])
    assert state.map.keys() == ["big"] and state.map["big"] == b"\x01" * (40 << 20)


class Touchy:
    """Notes every time it is pickled."""

    pickled = []

    def __reduce__(self):
        Touchy.pickled.append(self)
        return Touchy, ()


@pytest.mark.parametrize("default", [Touchy(), threading.Lock(), lambda: 0, bytes(64 << 20)],
                         ids=["pickled with a trace", "unpicklable lock", "unpicklable function", "64 MiB"])
def test_setdefault_of_a_stored_key_answers_it_without_touching_the_default(state, default):
    Touchy.pickled.clear()
    state.map["there"] = {"stored": 1}
    assert state.map.setdefault("there", default) == {"stored": 1}
    assert Touchy.pickled == [] and state.map.copy() == {"there": {"stored": 1}}
    # a key that is missing takes the default, which then has to be stored
    if type(default) is Touchy:
        assert state.map.setdefault("missing", default) is default and Touchy.pickled == [default]
        assert type(state.map["missing"]) is Touchy
    else:
        with pytest.raises((TypeError, AttributeError, ValueError, pickle.PicklingError)):
            state.map.setdefault("missing", default)
        assert "missing" not in state.map


# ------------------------------------------------------------ the lock


def test_the_lock_has_one_holder_at_a_time_and_is_not_reentrant(state):
    lock = state.lock
    assert repr(lock) == "<SharedLock(owner=None)>"
    with pytest.raises(RuntimeError, match="un-acquired"):
        lock.release()
    assert lock.acquire() is True
    assert repr(lock) == f"<SharedLock(owner={threading.get_native_id()})>"
    assert lock.acquire(False) is False and lock.acquire(timeout=0) is False
    with pytest.raises(RuntimeError, match="held by this thread already"):
        lock.acquire()

    seen = []

    def other():
        started = time.monotonic()
        seen.append(lock.acquire(block=False))
        seen.append(lock.acquire(timeout=0.2))
        seen.append(time.monotonic() - started >= 0.2)
        try:
            lock.release()
        except RuntimeError as error:
            seen.append(str(error))

    thread = threading.Thread(target=other)
    thread.start()
    thread.join(30)
    assert seen == [False, False, True, "cannot release un-acquired lock"]
    lock.release()

    with pytest.raises(ZeroDivisionError):
        with lock:
            1 / 0
    assert lock.acquire(timeout=0)
    lock.release()


def test_a_wait_for_the_lock_stays_interruptible(run_python):
    # Another thread holds the lock; Ctrl-C ends the main thread's wait for
    # it, and the lock goes on as before.
    result = run_python("""
        import os, signal, threading
        from veltra.pipeline import SharedState

        if __name__ == "__main__":
            with SharedState() as state:
                taken, done = threading.Event(), threading.Event()

                def hold():
                    state.lock.acquire()
                    taken.set()
                    done.wait()
                    state.lock.release()

                holder = threading.Thread(target=hold)
                holder.start()
                taken.wait()
                threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
                try:
                    state.lock.acquire()
                    print("not interrupted")
                except KeyboardInterrupt:
                    print("interrupted")
                done.set()
                holder.join()
                print(state.lock.acquire(timeout=10), repr(state.lock) == f"<SharedLock(owner={threading.get_native_id()})>")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["interrupted", "True", "True"]


def test_a_thread_that_ends_holding_the_lock_leaves_it_to_the_next(state):
    holder = threading.Thread(target=state.lock.acquire)
    holder.start()
    holder.join(30)
    assert repr(state.lock) == "<SharedLock(owner=None)>"
    assert state.lock.acquire(timeout=30) is True
    assert repr(state.lock) == f"<SharedLock(owner={threading.get_native_id()})>"
    state.lock.release()


#: Timeouts that the host's threading.Lock refuses (`host_refusal` says with what).
REFUSED_TIMEOUTS = [float("nan"), -2, -0.5, -1.5, float("inf"), 1e10, threading.TIMEOUT_MAX * 2, 2**70, "1"]


def host_refusal(timeout):
    """The class of the error that threading.Lock raises for `timeout`."""
    with pytest.raises(Exception) as refused:
        threading.Lock().acquire(timeout=timeout)
    return refused.type


@pytest.mark.parametrize("timeout", REFUSED_TIMEOUTS, ids=repr)
def test_a_timeout_that_the_host_refuses_is_refused_by_every_timed_wait(state, timeout):
    refusal = host_refusal(timeout)
    with pytest.raises(refusal):
        state.lock.acquire(timeout=timeout)
    with pytest.raises(refusal):
        state.map.wait_changed(state.map.changes(), timeout)
    # nothing was taken, and a lock that does not wait never looks at its timeout
    assert repr(state.lock) == "<SharedLock(owner=None)>"
    assert state.lock.acquire(False, timeout) is True
    state.lock.release()


@pytest.mark.parametrize("timeout", [-1, None, 1e9, threading.TIMEOUT_MAX], ids=repr)
def test_an_acquire_without_a_limit_or_with_a_far_one_waits_for_the_release(state, timeout):
    taken, release, answers = threading.Event(), threading.Event(), []

    def hold():
        state.lock.acquire()
        taken.set()
        release.wait(30)
        time.sleep(0.3)
        state.lock.release()

    def wait():
        taken.wait(30)
        release.set()
        answers.append(state.lock.acquire(timeout=timeout))
        state.lock.release()

    run_all([hold, wait], seconds=60)
    assert answers == [True]


def test_handles_copy_to_themselves_and_are_made_only_by_the_state(state):
    assert copy.copy(state.map) is state.map and copy.deepcopy(state.lock) is state.lock
    for cls in (SharedMap, SharedLock):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        SharedState(1)
    with pytest.raises(TypeError):
        pickle.dumps(state)


MISUSES = {
    # A lock is no map and a map no lock, though both hold the same memory.
    "map operation on the lock": lambda state: SharedMap.get(state.lock, "status"),
    "map update on the lock": lambda state: SharedMap.update(state.lock, status=1),
    "lock operation on the map": lambda state: SharedLock.acquire(state.map),
    "handle reduction of another object": lambda state: SharedMap.__reduce__(object()),
    "state without its native part": lambda state: SharedState.shutdown(object.__new__(SharedState)),
    "state property of a handle": lambda state: SharedState.map.fget(state.map),
    "copy of the state": lambda state: copy.copy(state),
}


@pytest.mark.parametrize("misuse", MISUSES.values(), ids=MISUSES.keys())
def test_operations_refuse_objects_of_another_class(state, misuse):
    with pytest.raises(TypeError):
        misuse(state)
    assert state.map.copy() == {} and repr(state.lock) == "<SharedLock(owner=None)>" and state.is_alive()


def test_keywords_are_entries_and_an_absent_default_differs_from_none(state):
    state.map.update({"a": 1}, self=2, other=3, kwds=4)
    assert state.map.copy() == {"a": 1, "self": 2, "other": 3, "kwds": 4}
    with pytest.raises(TypeError, match="at most 1 argument"):
        state.map.update({}, {})
    with pytest.raises(TypeError, match="at most 2 arguments"):
        state.map.pop("a", 1, 2)
    assert state.map.pop("a", None) == 1 and state.map.pop("a", None) is None
    with pytest.raises(KeyError):
        state.map.pop("a")
    assert state.map.get("a", None) is None and state.map.setdefault("a", None) is None and state.map["a"] is None


# ------------------------------------------------------------ waits for a change


@pytest.mark.parametrize("change", [
    lambda shared: shared.__setitem__("a", 2),
    lambda shared: shared.update(b=1),
    lambda shared: shared.setdefault("c", 1),
    lambda shared: shared.pop("a"),
    lambda shared: shared.__delitem__("a"),
    lambda shared: shared.clear(),
], ids=["write", "update", "setdefault that writes", "pop", "removal", "clear"])
def test_every_change_counts_and_reads_do_not(state, change):
    shared = state.map
    shared["a"] = 1
    seen = shared.changes()
    shared["a"], shared.get("a"), shared.copy(), "a" in shared, shared.setdefault("a", 9), shared.pop("zz", 0)
    assert shared.changes() == seen
    assert shared.wait_changed(seen, 0.05) is False
    change(shared)
    assert shared.changes() != seen
    assert shared.wait_changed(seen, 10.0) is True  # a change made before the wait ends it at once


def test_a_wait_for_a_change_ends_at_another_process_s_write(state):
    """Threads of this process wait for a change of the map; a write of
    another process ends every wait, long before the waits' time is up."""
    seen = state.map.changes()
    ended, waiters = [], []
    for _ in range(4):
        waiter = threading.Thread(target=lambda: ended.append(state.map.wait_changed(seen, 60.0)))
        waiter.start()
        waiters.append(waiter)
    results = FORKSERVER.Queue()
    writer = start(helpers_state.write_after, state.map, "written", 0.2, results)
    assert results.get(timeout=60) == "started"
    for waiter in waiters:
        waiter.join(30)
    writer.join(60)
    assert not any(waiter.is_alive() for waiter in waiters), "a wait missed the write"
    assert ended == [True] * 4 and state.map["written"] == writer.pid


def test_a_wait_for_a_change_is_refused_once_the_state_has_ended(state):
    seen = state.map.changes()
    state.shutdown()
    with pytest.raises(ConnectionError, match="has ended"):
        state.map.wait_changed(seen, 60.0)


@pytest.mark.parametrize("end", [SharedState.shutdown, lambda state: os.kill(state.pid, signal.SIGKILL)],
                         ids=["shut down", "serving process killed"])
@pytest.mark.parametrize("timeout", [120.0, -1], ids=["120 s", "no limit"])
def test_a_wait_for_a_change_ends_when_the_state_ends(state, end, timeout):
    """A wait under way ends with the state's error, as the lock's waits and
    every other access do, instead of running out its time."""
    seen = state.map.changes()
    waiting, ended = threading.Event(), []

    def wait():
        waiting.set()
        with pytest.raises(ConnectionError, match="has ended"):
            state.map.wait_changed(seen, timeout)
        ended.append(True)

    def finish():
        waiting.wait(30)
        time.sleep(0.2)
        end(state)

    run_all([wait, finish], seconds=30)
    assert ended == [True]


def cpu_seconds(thread):
    """The processor time that `thread` has used so far."""
    return time.clock_gettime(time.pthread_getcpuclockid(thread.ident))


@pytest.mark.parametrize("timeout", [-1, 1e9, threading.TIMEOUT_MAX], ids=repr)
def test_a_long_wait_for_a_change_sleeps_until_the_change(state, timeout):
    seen = state.map.changes()
    answers = []
    waiter = threading.Thread(target=lambda: answers.append(state.map.wait_changed(seen, timeout)), daemon=True)
    waiter.start()
    time.sleep(0.1)
    used = cpu_seconds(waiter)
    time.sleep(0.5)
    used = cpu_seconds(waiter) - used  # a wait that spins takes about 0.5 s
    state.map["written"] = 1
    waiter.join(30)
    assert answers == [True] and used < 0.1


def test_a_wait_for_a_change_stays_interruptible(run_python):
    # Ctrl-C ends the main thread's wait at once, whatever its timeout.
    result = run_python("""
        import os, signal, threading, time
        from veltra.pipeline import SharedState

        if __name__ == "__main__":
            with SharedState() as state:
                for timeout in (60.0, -1, threading.TIMEOUT_MAX):
                    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
                    started = time.monotonic()
                    try:
                        print(state.map.wait_changed(state.map.changes(), timeout))
                    except KeyboardInterrupt:
                        print("interrupted", time.monotonic() - started < 30)
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["interrupted True"] * 3


# ------------------------------------------------------------ other processes


def test_another_process_sees_the_map_and_writes_into_it(state):
    state.map.update(question="why", status="RUNNING")
    results = FORKSERVER.Queue()
    reader = start(helpers_state.read_and_answer, state.map, state.lock, results)
    pid, seen, mappings = results.get(timeout=60)
    reader.join(60)
    assert reader.exitcode == 0 and pid == reader.pid
    assert seen == {"question": "why", "status": "RUNNING"}
    assert mappings == 1  # the map and the lock came as two descriptors and share one mapping
    assert state.map["answer"] == {"from": reader.pid, "seen": "why"}


def test_concurrent_writers_of_several_processes_and_threads_lose_nothing(state):
    processes, threads, rounds = 3, 4, 150
    state.map["counter"] = 0
    results = FORKSERVER.Queue()
    writers = [start(helpers_state.count, state.map, state.lock, threads, rounds, results)
               for _ in range(processes)]
    here = queue.Queue()
    local = threading.Thread(target=helpers_state.count, args=(state.map, state.lock, threads, rounds, here))
    local.start()
    counts = []
    deadline = time.monotonic() + 120
    while (local.is_alive() or any(writer.is_alive() for writer in writers)) and time.monotonic() < deadline:
        counts.append(state.map["counter"])  # read without the lock: never torn, never back
    local.join(120)
    pids = sorted(results.get(timeout=120) for _ in writers) + [here.get(timeout=10)]
    for writer in writers:
        writer.join(120)
        assert writer.exitcode == 0
    assert state.map["counter"] == (processes + 1) * threads * rounds
    assert all(type(seen) is int for seen in counts) and counts == sorted(counts)
    assert state.map.copy() == {"counter": (processes + 1) * threads * rounds} | {
        f"{pid}-{thread}": rounds - 1 for pid in pids for thread in range(threads)}


def test_threads_mixing_every_operation_leave_a_consistent_map(state):
    # Writes, removals, clears and whole copies at once: compactions and
    # switches of space happen under the readers' feet.
    shared, failures = state.map, []

    def work(thread):
        try:
            for step in range(1500):
                key = f"k{(thread * 7 + step) % 40}"
                shared[key] = {"thread": thread, "step": step, "pad": "x" * (step % 300)}
                value = shared.get(key)
                assert value is None or set(value) == {"thread", "step", "pad"}
                if step % 3 == 0:
                    shared.pop(key, None)
                if step % 50 == 0:
                    assert all(type(item) is dict for item in shared.values())
                if thread == 0 and step % 200 == 0:
                    shared.clear()
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(thread,)) for thread in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads) and failures == []
    keys = shared.keys()
    assert len(keys) == len(shared) == len(set(keys)) and all(key in shared for key in keys)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "terminated"])
def test_a_holder_that_dies_with_the_lock_leaves_it_to_the_next(state, how):
    results = FORKSERVER.Queue()
    holder = start(helpers_state.hold_lock, state.lock, results)
    assert results.get(timeout=60) == holder.pid
    assert not state.lock.acquire(False) and repr(state.lock) == f"<SharedLock(owner={holder.pid})>"
    waiting = []

    def wait():
        waiting.append(state.lock.acquire(timeout=30))
        state.lock.release()

    waiter = threading.Thread(target=wait)
    waiter.start()
    os.kill(holder.pid, how)
    holder.join(60)
    waiter.join(60)
    assert waiting == [True]  # a waiter takes it over
    with state.lock:
        state.map["after"] = 1
    assert state.map["after"] == 1


def test_a_writer_killed_while_writing_leaves_the_map_readable(state):
    # The writer spends nearly all its time holding the map, copying 8 MiB at
    # a time: most of the kills land in the middle of a write.
    size = 8 << 20
    state.map["kept"] = {"a": 1}
    state.map["big"] = b"\x01" * size  # a kill before the writer's first write leaves this one
    results = FORKSERVER.Queue()
    for round in range(6):
        writer = start(helpers_state.write_big_values, state.map, size, results)
        assert results.get(timeout=60) == writer.pid
        time.sleep(0.05 + 0.023 * round)
        os.kill(writer.pid, signal.SIGKILL)
        writer.join(60)
        big = state.map["big"]  # a whole value, never a part of one
        assert len(big) == size and big == big[:1] * size and big[:1] in (b"\x01", b"\x02")
        assert state.map.keys() == ["kept", "big"] and state.map["kept"] == {"a": 1}
        with state.lock:
            state.map["kept"] = {"a": 1}


# ------------------------------------------------------------ many at once


def test_threads_of_several_processes_step_the_counter_under_every_kind_of_acquire(state):
    """More threads than cores, in three processes and this one, take the lock
    by `with`, by timed, non-blocking and plain acquires, and some yield their
    core while they hold it: every thread queues, sleeps and is handed the
    lock. No step is lost, no thread is stuck, and the lock is free at the end."""
    processes, threads, rounds = 3, 6, 300
    state.map["counter"] = 0
    results = FORKSERVER.Queue()
    steppers = [start(helpers_state.step_in_every_way, state.map, state.lock, threads, rounds, results)
                for _ in range(processes)]
    here = queue.Queue()
    run_all([lambda: helpers_state.step_in_every_way(state.map, state.lock, threads, rounds, here)])
    reported = [here.get(timeout=10)] + [results.get(timeout=120) for _ in steppers]
    for stepper in steppers:
        stepper.join(60)
    assert sorted(reported) == sorted([os.getpid()] + [stepper.pid for stepper in steppers])
    assert [stepper.exitcode for stepper in steppers] == [0] * processes
    assert state.map["counter"] == (processes + 1) * threads * rounds
    assert repr(state.lock) == "<SharedLock(owner=None)>" and state.lock.acquire(False)
    state.lock.release()


def test_readers_never_see_a_torn_value_while_writers_rewrite_big_values(state):
    """A writer process and a writer thread rewrite big values (the map
    compacts every few writes), remove keys and write others into their
    slots, while threads read without any lock: every value read is whole
    and is the value of the key asked for."""
    sizes, rounds = (3, 70_000, 200_000), 400
    keys = [f"{tag}{n}" for tag in "pt" for n in range(0, 97, 4)] + [f"p-many{n}" for n in range(0, 20, 3)]
    state.map["big"] = bytes(3)
    results, here = FORKSERVER.Queue(), queue.Queue()
    writer = start(helpers_state.rewrite_values, state.map, rounds, "p", sizes, results)
    done, wrong, looks = threading.Event(), [], []

    def write():
        try:
            helpers_state.rewrite_values(state.map, rounds, "t", sizes, here)
            assert results.get(timeout=120) == writer.pid
        finally:
            done.set()

    def read():
        count = 0
        while not done.is_set():
            wrong.extend(helpers_state.torn_reads(state.map, keys, sizes))
            count += 1
        looks.append(count)

    run_all([write] + [read] * 6)
    writer.join(60)
    assert writer.exitcode == 0 and here.get(timeout=10) == os.getpid()
    assert wrong == [] and len(looks) == 6 and min(looks) > 0
    assert len(state.map["big"]) in sizes and all(state.map[key].startswith(f"{key}:") for key in keys if key in state.map)


def test_a_holder_killed_while_threads_of_several_processes_wait_hands_the_lock_on(state):
    """Threads of two processes and of this one wait for the lock, long
    enough for some to claim the next hand-over; the waiters of one process
    are killed, then the holder: every waiter left gets the lock in turn."""
    state.map["counter"] = 0
    results, doomed_results, here = FORKSERVER.Queue(), FORKSERVER.Queue(), queue.Queue()
    holder = start(helpers_state.hold_lock, state.lock, results)
    assert results.get(timeout=60) == holder.pid
    doomed = start(helpers_state.wait_and_step, state.map, state.lock, 3, doomed_results)
    waiters = start(helpers_state.wait_and_step, state.map, state.lock, 3, results)
    local = threading.Thread(target=helpers_state.wait_and_step, args=(state.map, state.lock, 4, here), daemon=True)
    local.start()
    assert [doomed_results.get(timeout=60) for _ in range(3)] == ["waiting"] * 3
    assert [results.get(timeout=60) for _ in range(3)] == ["waiting"] * 3
    assert [here.get(timeout=60) for _ in range(4)] == ["waiting"] * 4
    time.sleep(0.2)  # every waiter sleeps
    os.kill(doomed.pid, signal.SIGKILL)
    doomed.join(60)
    os.kill(holder.pid, signal.SIGKILL)
    holder.join(60)
    assert results.get(timeout=120) == waiters.pid and here.get(timeout=120) == os.getpid()
    waiters.join(60)
    local.join(60)
    assert waiters.exitcode == 0 and not local.is_alive()
    assert state.map["counter"] == 7 and repr(state.lock) == "<SharedLock(owner=None)>"


# ------------------------------------------------------------ the end


def test_shutdown_ends_every_access_and_the_serving_process(state):
    shared, lock = state.map, state.lock
    shared["status"] = "RUNNING"
    lock.acquire()
    assert state.is_alive() and not gone(state.pid)
    state.shutdown()
    assert not state.is_alive() and gone(state.pid)
    assert state.pid not in [child.pid for child in multiprocessing.active_children()]
    accesses = [lambda: shared["status"], lambda: shared.__setitem__("x", 1), lambda: shared.__delitem__("x"),
                lambda: "x" in shared, lambda: len(shared), shared.keys, shared.items, shared.copy, shared.clear,
                lambda: shared.get("x"), lambda: shared.update(x=1), lambda: shared.pop("x", 0),
                lambda: shared.setdefault("x"), lambda: list(shared), lambda: lock.acquire(False)]
    for access in accesses:
        with pytest.raises(ConnectionError, match="has ended"):
            access()
    lock.release()  # a holder still lets go
    state.shutdown()  # once ended, a shutdown does nothing
    assert repr(shared) == "<SharedMap (ended)>" and repr(state).endswith("(ended)>")


def test_a_killed_serving_process_ends_the_state_at_once_everywhere(state):
    state.lock.acquire()
    results = FORKSERVER.Queue()
    waiter = start(helpers_state.wait_for_lock, state.lock, results)
    assert results.get(timeout=60) == "waiting"
    here = queue.Queue()
    local = threading.Thread(target=helpers_state.wait_for_lock, args=(state.lock, here))
    local.start()
    assert here.get(timeout=10) == "waiting"
    time.sleep(0.1)  # both wait for the lock

    os.kill(state.pid, signal.SIGKILL)
    assert wait_until(lambda: not state.is_alive(), 10)
    with pytest.raises(ConnectionError):
        state.map["status"]
    for waiting in (results, here):  # no wait goes on for a state that has ended
        kind, text = waiting.get(timeout=10)
        assert kind == "ConnectionError" and "has ended" in text
    waiter.join(10)
    local.join(10)
    assert waiter.exitcode == 0
    state.lock.release()


ENDING = """
    import os, sys
    from veltra.pipeline import SharedState

    if __name__ == "__main__":
        state = SharedState()
        print(state.pid, flush=True)
        how = {how!r}
        if how == "exit":
            os._exit(0)
        if how == "kill":
            os.kill(os.getpid(), 9)
        # exec: the program that follows says whether the state ended meanwhile
        check = (
            "import time\\n"
            "def gone(pid):\\n"
            "    try:\\n"
            "        return open(f'/proc/{{pid}}/stat').read().rsplit(')', 1)[1].split()[0] == 'Z'\\n"
            "    except FileNotFoundError:\\n"
            "        return True\\n"
            f"deadline = time.monotonic() + 30\\n"
            f"while not gone({{state.pid}}) and time.monotonic() < deadline:\\n"
            "    time.sleep(0.01)\\n"
            f"print('ended' if gone({{state.pid}}) else 'lives')\\n")
        os.execv(sys.executable, [sys.executable, "-c", check])
"""


@pytest.mark.parametrize("how", ["exit", "kill", "exec"])
def test_the_state_ends_with_the_process_that_made_it(run_python, how):
    result = run_python(ENDING.format(how=how), timeout=120)
    lines = result.stdout.split()
    assert lines, result.stderr
    if how == "exec":
        assert lines[1:] == ["ended"]
    assert wait_until(lambda: gone(int(lines[0])), 30)


# ------------------------------------------------------------ no other user


def test_the_memory_has_no_name_and_is_the_owner_s_alone(state_file):
    state, fd = state_file
    assert os.readlink(f"/proc/self/fd/{fd}") == "/memfd:veltra-state (deleted)"
    mode = os.stat(f"/proc/self/fd/{fd}")
    assert stat.S_IMODE(mode.st_mode) == 0o600 and mode.st_uid == os.geteuid()


def test_another_user_can_neither_read_nor_write_it(state_file):
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    state, fd = state_file
    paths = [f"/proc/{os.getpid()}/fd/{fd}"]
    for entry in os.listdir(f"/proc/{state.pid}/fd"):  # the serving process holds it too
        if os.readlink(f"/proc/{state.pid}/fd/{entry}").startswith("/memfd:veltra-state"):
            paths.append(f"/proc/{state.pid}/fd/{entry}")
    assert len(paths) == 2
    for path in paths:
        for command in (["cat", path], ["sh", "-c", f"echo x >> {path}"]):
            done = subprocess.run(command, user=65534, capture_output=True, text=True, timeout=30)
            assert done.returncode != 0 and "Permission denied" in done.stderr, (command, done)
    state.map["still"] = "here"
    assert state.map.copy() == {"still": "here"}


# ------------------------------------------------------------ the factory on both forms


@pytest.fixture(params=["native", "host"])
def form(request, monkeypatch):
    """The form of the shared run state that servers made in the test have."""
    monkeypatch.setattr(factory, "shared_state", request.param)
    return request.param


FORMS = {"native": (SharedMap, SharedLock),
         "host": (multiprocessing.managers.DictProxy, multiprocessing.synchronize.Lock)}


def test_setup_makes_the_form_the_setting_names(make_server, form):
    server = make_server()
    assert (type(server.manager), type(server.lock)) == FORMS[form]
    assert server.pipeline.manager is server.manager and server.pipeline.lock is server.lock
    assert len(make_server.children()) == 1  # the process that serves it


def test_the_native_form_is_the_default_and_others_are_refused(make_server, monkeypatch):
    assert factory.shared_state == "native"
    monkeypatch.setattr(factory, "shared_state", "disk")
    with pytest.raises(ValueError, match="'native' or 'host', not 'disk'"):
        make_server()
    assert make_server.children() == set()


def test_a_task_runs_from_submit_to_saved_result(make_server, form):
    server = make_server()
    with server.connect():
        server.login("alice")
        server.build([Step, Last], [(), ()])
        server.submit(OrvelTask(1, {"steps": 3, "wait": 0}, "job"))
        assert wait_until(lambda: server.track(1)["status"] == "Finished", 60)
        assert [(stored["sid"], stored["data"]) for stored in server.load(1)] == [
            (sid, {"value": sid, "stages": ["Step", "Last"]}) for sid in range(3)]
    # the end-of-task instruction is the fourth result
    assert wait_until(lambda: server.manager["index"] == 4, 30)
    assert (server.manager["ready"], server.manager["status"], server.manager["next"]) == (0, "RUNNING", True)
    assert server.manager["readfile"] is False and server.manager["waiter"] is None and server.error() == ""


def test_restart_empties_the_state_and_build_seeds_it_again(make_server, form):
    server = make_server()
    server.build([], [])
    server.manager["extra"] = 1
    server.suspend()
    server.restart()
    assert server.manager.copy() == {}
    server.build([], [])
    assert list(server.manager.items()) == list(factory.MANAGER.items())


def test_the_state_the_workers_met_in_outlives_the_shutdown(make_server, form):
    """After a shutdown the workers are gone and the state still serves the
    server (a monitor inside a step, a later shutdown or build read it); the
    fixture's end checks that it ends with the server's release."""
    server = make_server()
    server.build([Step, Last], [(), ()])
    workers = [worker for stage in server.pipeline.pool for worker in stage]
    server.shutdown()
    assert not any(worker.is_alive() for worker in workers)
    assert len(make_server.children()) == 1
    assert server.manager["status"] == "SHUTDOWN"
