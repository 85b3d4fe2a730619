"""In-process blocking queues: Queue, PriorityQueue and their mix-in."""

import queue
import random
import threading
import time
import weakref

import pytest

from veltra.bases import Instruction, OrvelTask
from veltra.queues import PriorityQueue, Queue, _QueueMixIn
from helpers_threads import run_all

BOTH = [Queue, PriorityQueue]


class Item:
    """A queued item with a task id, ordered by its number."""

    def __init__(self, tid, number=0):
        self.tid = tid
        self.number = number

    def __lt__(self, other):
        return self.number < other.number


def filled(cls, tids):
    q = cls()
    for number, tid in enumerate(tids):
        q.put(Item(tid, number))
    return q


def drain(q):
    out = []
    while not q.empty():
        out.append(q.get_nowait())
    return out


def test_classes_combine_host_queue_and_mix_in():
    assert Queue.__bases__ == (queue.Queue, _QueueMixIn)
    assert PriorityQueue.__bases__ == (queue.PriorityQueue, _QueueMixIn)
    assert _QueueMixIn.__bases__ == (object,)
    assert [name for name in vars(_QueueMixIn) if not name.startswith("__") or name == "__contains__"] == [
        "__contains__", "clear", "remove"]
    assert Queue.remove.__doc__ == (
        "Remove the item from the queue\n\nArgs:\n    tid (int): task id\n    user (str): user of the item\n")


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((-1,), {}), ((0,), {}), ((-5,), {}), ((), {"maxsize": -3})])
def test_capacity_zero_or_less_is_unbounded(cls, args, kwargs):
    q = cls(*args, **kwargs)
    for number in range(500):
        q.put(Item(1, number), block=False)
    assert q.qsize() == 500 and not q.full()


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("value, given", [(1.0, "float"), (True, "bool"), (None, "NoneType")])
def test_capacity_of_another_type_is_refused(cls, value, given):
    with pytest.raises(TypeError, match=rf"^Argument 'maxsize' has incorrect type \(expected int, got {given}\)$"):
        cls(value)


def test_bounded_queue_keeps_its_capacity():
    q = Queue(2)
    q.put(Item(1))
    q.put(Item(1))
    with pytest.raises(queue.Full):
        q.put(Item(1), timeout=0.01)


def test_priority_queue_serves_smallest_first():
    q = PriorityQueue()
    tasks = [OrvelTask(tid, {}, priority=priority) for tid, priority in [(1, 5), (2, -1), (3, 2), (4, 0)]]
    for task in tasks:
        q.put(task)
    assert [q.get().tid for _ in tasks] == [2, 4, 3, 1]


@pytest.mark.parametrize("cls", BOTH)
def test_membership_is_by_the_items_own_equality(cls):
    q = cls()
    queued = Instruction(1, 0, [])
    twin = Instruction(1, 0, [])
    twin.ctime = queued.ctime
    q.put(queued)
    assert queued in q
    assert twin not in q
    assert 1 not in q


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize(
    "call, kept",
    [
        (lambda q: q.clear(), []),
        (lambda q: q.clear(0, ""), []),
        (lambda q: q.clear(tid=0, user="someone"), [5, -1, 5, 3]),
        (lambda q: q.remove(0), [5, -1, 5, 3]),
        (lambda q: q.remove(), [5, -1, 5, 3]),
        (lambda q: q.clear(-1), [5, 0, 5, 3, 0]),
        (lambda q: q.clear(5, "ignored"), [0, -1, 3, 0]),
        (lambda q: q.remove(5, user="nobody"), [0, -1, 3, 0]),
        (lambda q: q.remove(42), [5, 0, -1, 5, 3, 0]),
    ],
)
def test_clear_and_remove_select_by_task_id(cls, call, kept):
    q = filled(cls, [5, 0, -1, 5, 3, 0])
    assert call(q) is None
    left = drain(q)
    # The remaining items keep arrival order in a Queue and come out in
    # ascending order from a PriorityQueue (here arrival order is ascending).
    assert [item.tid for item in left] == kept
    assert [item.number for item in left] == sorted(item.number for item in left)


def test_priority_queue_stays_a_heap_after_remove():
    q = PriorityQueue()
    numbers = [9, 2, 7, 4, 8, 1, 6, 3, 5, 0]
    for number in numbers:
        q.put(Item(number % 3, number))
    q.remove(1)
    assert [item.number for item in drain(q)] == sorted(n for n in numbers if n % 3 != 1)


def test_queue_keeps_arrival_order_after_remove():
    q = Queue()
    numbers = [9, 2, 7, 4, 8, 1, 6, 3, 5, 0]
    for number in numbers:
        q.put(Item(number % 3, number))
    q.clear(2)
    assert [item.number for item in drain(q)] == [n for n in numbers if n % 3 != 2]


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda q: q.remove(True), "tid", "int", "bool"),
        (lambda q: q.clear(None), "tid", "int", "NoneType"),
        (lambda q: q.remove(1, None), "user", "str", "NoneType"),
        (lambda q: q.clear(1.0), "tid", "int", "float"),
    ],
)
def test_refused_arguments_remove_nothing(cls, call, name, expected, given):
    q = filled(cls, [1, 0, 1])
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {given}\)$"):
        call(q)
    assert q.qsize() == 3


@pytest.mark.parametrize("cls", BOTH)
def test_item_without_task_id_leaves_queue_unchanged(cls):
    q = cls()
    q.put(Item(1, 0))
    q.put(Item(2, 1))
    q.put(Item(1, 2))
    bare = Item(1, 3)
    del bare.tid
    q.put(bare)
    for call in (lambda: q.remove(1), lambda: q.clear(1), lambda: q.clear(0, "u")):
        with pytest.raises(AttributeError):
            call()
        assert q.qsize() == 4
    q.clear()
    assert q.empty()


@pytest.mark.parametrize("cls", BOTH)
def test_get_with_time_out_raises_queue_empty(cls):
    with pytest.raises(queue.Empty):
        cls().get(timeout=0.01)


@pytest.mark.threads
@pytest.mark.parametrize("cls", BOTH)
def test_taken_out_items_no_longer_hold_a_join(cls):
    q = filled(cls, [1, 2, 1, 3])
    q.remove(1)
    for _ in range(2):
        q.get()
        q.task_done()
    joined = threading.Thread(target=q.join)
    joined.start()
    joined.join(5)
    assert not joined.is_alive()


@pytest.mark.threads
@pytest.mark.parametrize("take_out", [lambda q: q.clear(), lambda q: q.remove(1)])
def test_taking_out_wakes_a_waiting_producer(take_out):
    q = filled(Queue, [1, 1])
    q.maxsize = 2
    producer = threading.Thread(target=q.put, args=(Item(2),))
    producer.start()
    producer.join(0.05)
    assert producer.is_alive()
    take_out(q)
    producer.join(5)
    assert not producer.is_alive() and [item.tid for item in drain(q)] == [2]


@pytest.mark.threads
@pytest.mark.parametrize("operation", [
    lambda q: Item(1) in q, lambda q: q.clear(), lambda q: q.clear(1), lambda q: q.remove(1)])
def test_operations_hold_the_queues_own_lock(operation):
    q = filled(PriorityQueue, [1, 2])
    done = threading.Event()

    def run():
        operation(q)
        done.set()

    with q.mutex:
        worker = threading.Thread(target=run)
        worker.start()
        assert not done.wait(0.05)
    worker.join(5)
    assert done.is_set()


@pytest.mark.threads
@pytest.mark.parametrize("cls", BOTH)
def test_remove_is_atomic_against_concurrent_puts(cls):
    q = cls()
    stop = threading.Event()
    per_thread = 2000

    def produce(offset):
        for number in range(per_thread):
            q.put(Item(1 + number % 2, offset + number))

    def remove_ones():
        while not stop.is_set():
            q.remove(1)

    remover = threading.Thread(target=remove_ones)
    remover.start()
    producers = [threading.Thread(target=produce, args=(k * per_thread,)) for k in range(4)]
    for thread in producers:
        thread.start()
    for thread in producers:
        thread.join()
    stop.set()
    remover.join()
    q.remove(1)
    left = drain(q)
    assert all(item.tid == 2 for item in left) and len(left) == 4 * per_thread // 2
    if cls is PriorityQueue:
        assert [item.number for item in left] == sorted(item.number for item in left)


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("take_out", [lambda q: q.remove(1), lambda q: q.clear(1)], ids=["remove", "clear"])
def test_taking_out_from_a_long_queue_beside_busy_puts_and_gets(cls, take_out):
    count = 100_000
    arrival = list(range(count))
    random.Random(5).shuffle(arrival)  # so that a priority queue's list is a heap but not sorted
    q = cls()
    for number in arrival:
        q.put(Item(1 if number % 10 == 0 else 2, number))
    taken, done = [], threading.Event()

    def busy():
        # Each put is larger than every queued item: it is served last.
        number = count
        while not done.is_set():
            q.put(Item(3, number))
            arrival.append(number)
            number += 1
            taken.append(q.get())
            q.task_done()

    def take():
        try:
            take_out(q)
        finally:
            done.set()

    threads = [threading.Thread(target=busy, daemon=True), threading.Thread(target=take, daemon=True)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 30
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "taking out did not finish"
    left = drain(q)
    for _ in left:
        q.task_done()
    assert all(item.tid != 1 for item in left) and q.unfinished_tasks == 0
    served = [item.number for item in taken + left]
    early = {item.number for item in taken if item.tid == 1}  # served before the take-out
    kept = early | {n for n in arrival if n % 10 or n >= count}
    assert sorted(served) == sorted(kept)  # each one once
    # The order of service: arrival order in a Queue, smallest first in a PriorityQueue.
    assert served == ([n for n in arrival if n in kept] if cls is Queue else sorted(kept))


# ----------------------------------------------------- the queues' own lock

@pytest.fixture
def lock():
    """A new lock of the kind that the queues hold."""
    return type(Queue().mutex)()


def test_queue_lock_answers_as_the_hosts_lock_does(lock):
    assert lock.acquire() is True and lock.locked()
    assert lock.acquire(False) is False and lock.acquire(timeout=0.01) is False
    lock.release()
    assert not lock.locked() and lock.acquire(blocking=True, timeout=1) is True
    # No owner: another thread may release it, as with the host's lock.
    other = threading.Thread(target=lock.release)
    other.start()
    other.join(5)
    assert not lock.locked()
    with lock:
        assert lock.locked()
    assert weakref.ref(lock)() is lock and repr(lock).startswith("<unlocked ")


@pytest.mark.parametrize("call, error, text", [
    (lambda lock: lock.release(), RuntimeError, "release unlocked lock"),
    (lambda lock: lock.acquire(False, 1), ValueError, "can't specify a timeout for a non-blocking call"),
    (lambda lock: lock.acquire(timeout=-2), ValueError, "timeout value must be a non-negative number"),
    (lambda lock: lock.acquire(tries=1), TypeError, "Lock.acquire() got an unexpected keyword argument 'tries'"),
    (lambda lock: lock.acquire(True, 1, 2), TypeError,
     "Lock.acquire() takes from 1 to 3 positional arguments but 4 were given"),
])
def test_queue_lock_refuses_what_the_hosts_lock_refuses(lock, call, error, text):
    with pytest.raises(error) as failure:
        call(lock)
    assert str(failure.value) == text and not lock.locked()


@pytest.mark.threads
def test_a_timed_acquire_of_the_queue_lock_gives_up_in_time(lock):
    lock.acquire()
    start = time.monotonic()
    assert lock.acquire(timeout=0.2) is False
    assert 0.19 <= time.monotonic() - start < 5
    # The waiter that gave up leaves nothing behind: the next one is woken.
    took = threading.Event()
    waiter = threading.Thread(target=lambda: lock.acquire() and took.set())
    waiter.start()
    time.sleep(0.05)
    lock.release()
    assert took.wait(5)
    waiter.join(5)


@pytest.mark.threads
def test_of_two_releases_of_one_hold_only_one_lets_go(lock):
    # Two threads release the lock at once, again and again: exactly one
    # release of each hold succeeds, the other is refused, and the lock is
    # as good as new afterwards.
    rounds, refused = 500, []
    gate = threading.Barrier(2)

    def release_once():
        gate.wait()
        try:
            lock.release()
        except RuntimeError as error:
            refused.append(str(error))

    for _ in range(rounds):
        assert lock.acquire(timeout=30)
        run_all([release_once, release_once])
    assert refused == ["release unlocked lock"] * rounds and not lock.locked()
    assert lock.acquire(timeout=5) and lock.acquire(False) is False
    lock.release()


@pytest.mark.threads
def test_many_threads_taking_the_queue_lock_count_every_step(lock):
    # Short and long holds, blocking and timed takes, more threads than
    # cores: every step counts once, and a lost wake-up fails the time-out.
    threads, rounds, count = 16, 2000, [0]

    def work(n):
        def run():
            for i in range(rounds):
                if (i + n) % 3 == 0:
                    while not lock.acquire(timeout=0.001):
                        pass
                else:
                    lock.acquire()
                try:
                    value = count[0]
                    if i % 50 == 0:
                        time.sleep(0)
                    count[0] = value + 1
                finally:
                    lock.release()
        return run

    run_all([work(n) for n in range(threads)])
    assert count[0] == threads * rounds and not lock.locked()


@pytest.mark.threads
@pytest.mark.parametrize("cls", BOTH)
def test_many_producers_and_consumers_on_one_queue(cls):
    # Four producers put, four consumers get with a time-out (a lost wake-up
    # shows as an empty queue or a stuck thread), one thread tests membership:
    # every item comes out exactly once.
    q, producers, per_producer = cls(), 4, 3000
    taken = [[] for _ in range(producers)]
    done = threading.Event()

    def produce(k):
        return lambda: [q.put(Item(k, k * per_producer + n)) for n in range(per_producer)]

    def consume(into):
        def run():
            for _ in range(per_producer):
                into.append(q.get(timeout=30).number)
        return run

    found = []

    def look():
        probe = Item(0)
        while not done.is_set() and not found:
            if probe in q:
                found.append(probe)

    watcher = threading.Thread(target=look, daemon=True)
    watcher.start()
    try:
        run_all([produce(k) for k in range(producers)] + [consume(into) for into in taken])
    finally:
        done.set()
        watcher.join(30)
    assert not watcher.is_alive() and found == []
    assert sorted(n for into in taken for n in into) == list(range(producers * per_producer)) and q.empty()
    if cls is Queue:  # one producer's items come out in the order it put them
        for into in taken:
            for k in range(producers):
                mine = [n for n in into if n // per_producer == k]
                assert mine == sorted(mine)


def test_a_wait_for_the_queue_lock_stays_interruptible(run_python):
    # The main thread holds the queue's lock and waits for it once more in a
    # put (the lock is not re-entrant); Ctrl-C ends that wait.
    result = run_python("""
        import os, signal, threading, time
        from veltra.queues import Queue

        q = Queue()
        q.mutex.acquire()
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            q.put(1)
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted")
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["interrupted"]
