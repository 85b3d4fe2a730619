"""The scheduler: three queues chosen by a text, a read-only result queue."""

import queue
import signal
import threading
import time

import pytest

from veltra.bases import Instruction, OrvelTask
from veltra.queues import PriorityQueue, Queue
from veltra.scheduler import OrvelScheduler


@pytest.fixture
def scheduler():
    return OrvelScheduler()


def test_members_are_private_and_in_order(scheduler):
    members = vars(scheduler)
    assert list(members) == ["_OrvelScheduler__tqueue", "_OrvelScheduler__iqueue", "_OrvelScheduler__rqueue"]
    assert [type(q) for q in members.values()] == [PriorityQueue, PriorityQueue, Queue]
    assert all(q.maxsize == -1 for q in members.values())
    assert scheduler.result is members["_OrvelScheduler__rqueue"]
    with pytest.raises(AttributeError):
        scheduler.result = Queue()


@pytest.mark.parametrize("qtype, member", [
    ("task", "_OrvelScheduler__tqueue"),
    ("inst", "_OrvelScheduler__iqueue"),
    ("TASK", "_OrvelScheduler__iqueue"),
    ("", "_OrvelScheduler__iqueue"),
    ("result", "_OrvelScheduler__iqueue"),
    ("task ", "_OrvelScheduler__iqueue"),
])
def test_qtype_chooses_task_queue_only_for_task(scheduler, qtype, member):
    chosen = vars(scheduler)[member]
    assert scheduler.queue(qtype) is chosen
    item = Instruction(1, 0, [])
    scheduler.put(item, qtype)
    assert item in chosen and scheduler.result.empty()
    assert scheduler.count(qtype) == 1 and not scheduler.empty(qtype)
    assert scheduler.get(qtype) is item


def test_defaults_choose_the_task_queue_except_clear(scheduler):
    assert scheduler.queue() is vars(scheduler)["_OrvelScheduler__tqueue"]
    task = OrvelTask(1, {})
    scheduler.put(task)
    for _ in range(3):
        scheduler.put(Instruction(2, 0, []), "inst")
    scheduler.result.put(["save", 1])
    assert (scheduler.count(), scheduler.count("inst"), scheduler.empty()) == (1, 3, False)
    scheduler.clear()
    assert (scheduler.count(), scheduler.count("inst")) == (1, 0)
    assert scheduler.result.qsize() == 1
    assert scheduler.get() is task and scheduler.empty()


def test_clear_by_task_id(scheduler):
    for tid in (5, 6, 5, 7):
        scheduler.put(Instruction(tid, 0, []), "inst")
        scheduler.put(OrvelTask(tid, {}))
    scheduler.clear(5)
    assert sorted(item.tid for item in scheduler.queue("inst").queue) == [6, 7]
    assert scheduler.count() == 4
    scheduler.clear(0, qtype="task")
    assert scheduler.count() == 0 and scheduler.count("inst") == 2


def test_instructions_come_out_by_priority_creation_and_step(scheduler):
    first = Instruction(1, 3, [], priority=1)
    second = Instruction(1, 2, [], priority=1)
    urgent = Instruction(2, 9, [], priority=0)
    tie_high = Instruction(3, 5, [], priority=1)
    tie_low = Instruction(3, 4, [], priority=1)
    first.ctime, second.ctime, urgent.ctime = 100, 200, 900
    tie_high.ctime = tie_low.ctime = 300
    for item in (tie_high, second, first, tie_low, urgent):
        scheduler.put(item, "inst")
    assert [scheduler.get("inst") for _ in range(5)] == [urgent, first, second, tie_low, tie_high]


def test_tasks_come_out_by_priority_then_creation(scheduler):
    tasks = [OrvelTask(1, {}, priority=2), OrvelTask(2, {}, priority=1), OrvelTask(3, {}, priority=2)]
    for moment, task in enumerate(tasks):
        task.ctime = moment
    for task in reversed(tasks):
        scheduler.put(task)
    assert [scheduler.get().tid for _ in tasks] == [2, 1, 3]


def test_result_queue_is_first_in_first_out(scheduler):
    requests = [["save", 3], ["read", 1], ["insert", "task", {}], ["save", 1]]
    for request in requests:
        scheduler.result.put(request)
    assert [scheduler.result.get() for _ in requests] == requests


@pytest.mark.parametrize("timeout", [0.0, 0.05])
def test_get_times_out_with_queue_empty(scheduler, timeout):
    start = time.monotonic()
    with pytest.raises(queue.Empty):
        scheduler.get("inst", timeout)
    assert time.monotonic() - start >= timeout


def test_negative_timeout_is_refused_by_the_queue(scheduler):
    with pytest.raises(ValueError):
        scheduler.get(timeout=-1.0)


@pytest.mark.threads
def test_get_waits_for_a_put_from_another_thread(scheduler):
    item = Instruction(4, 0, [])
    timer = threading.Timer(0.05, scheduler.put, args=(item, "inst"))
    timer.start()
    assert scheduler.get("inst") is item
    timer.join()


def test_blocking_get_is_interruptible():
    class Interrupted(Exception):
        pass

    def on_alarm(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            OrvelScheduler().get()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda s: s.get(timeout=3), "timeout", "float", "int"),
        (lambda s: s.get(None), "qtype", "str", "NoneType"),
        (lambda s: s.queue(1), "qtype", "str", "int"),
        (lambda s: s.count(b"task"), "qtype", "str", "bytes"),
        (lambda s: s.empty(None), "qtype", "str", "NoneType"),
        (lambda s: s.put(OrvelTask(1, {}), None), "qtype", "str", "NoneType"),
        (lambda s: s.clear(True), "tid", "int", "bool"),
        (lambda s: s.clear(1, None), "user", "str", "NoneType"),
        (lambda s: s.clear(1, "", 0), "qtype", "str", "int"),
    ],
)
def test_refused_arguments(scheduler, call, name, expected, given):
    scheduler.put(OrvelTask(1, {}))
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {given}\)$"):
        call(scheduler)
    assert scheduler.count() == 1


def test_operations_find_their_queue_through_queue():
    spare = PriorityQueue()

    class Redirected(OrvelScheduler):
        def queue(self, qtype="task"):
            return spare

    scheduler = Redirected()
    scheduler.put(OrvelTask(1, {}), "inst")
    assert (spare.qsize(), scheduler.count("x"), scheduler.empty()) == (1, 1, False)
    scheduler.clear(1)
    assert spare.empty()


def test_documentation_texts():
    assert OrvelScheduler.put.__doc__ == (
        "Put a item into the queue\n\nArgs:\n    item ([OrvelTask, Instruction]): used defined task\n")
    assert OrvelScheduler.get.__doc__ == "Get a task or instruction from the queue if the queue is not empty"
    assert OrvelScheduler.empty.__doc__ == "Return True if the queue is empty, False otherwise (not reliable!)."
    for name in ("queue", "clear", "count"):
        assert getattr(OrvelScheduler, name).__doc__ is None
