"""Identity, OrvelTask, Task, Instruction and the marker records."""

import copy
import multiprocessing
import pickle

import pytest

from veltra.bases.instbank import Dummy, Finish, Instruction, Start
from veltra.bases.objbank import Identity
from veltra.bases.taskbank import OrvelTask, Task

IDENTITY_KEYS = ["tid", "name", "user", "priority", "system"]


# ------------------------------------------------------------------ Identity


def test_identity_defaults_and_map():
    record = Identity(5)
    assert (record.tid, record.name, record.user, record.priority, record.system) == (5, "", "", 0, "")
    assert isinstance(record.ctime, int) and record.ctime > 1_600_000_000 * 10**9
    first, second = record(), record(1, x=2)
    assert list(first) == IDENTITY_KEYS and first == second and first is not second
    assert list(vars(record)) == IDENTITY_KEYS + ["ctime"]


def test_identity_map_follows_current_members():
    record = Identity(1, "n", "u", 3)
    record.priority = 9
    mapping = record()
    mapping["tid"] = 100
    assert record() == {"tid": 1, "name": "n", "user": "u", "priority": 9, "system": ""}


@pytest.mark.parametrize(
    "make, argument, got",
    [
        (lambda: Identity(True), "tid", "bool"),
        (lambda: Identity(1, None), "name", "NoneType"),
        (lambda: Identity(1, "", b"u"), "user", "bytes"),
        (lambda: Identity(1, priority=True), "priority", "bool"),
        (lambda: Identity(1.0), "tid", "float"),
        (lambda: OrvelTask(True, {}), "tid", "bool"),
        (lambda: OrvelTask(1, []), "task", "list"),
        (lambda: OrvelTask(1, {}, None), "name", "NoneType"),
        (lambda: OrvelTask(1, {}, priority=False), "priority", "bool"),
    ],
)
def test_header_type_checks(make, argument, got):
    with pytest.raises(TypeError) as failure:
        make()
    expected = "int" if argument in ("tid", "priority") else "dict" if argument == "task" else "str"
    assert str(failure.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"


def test_checks_run_in_parameter_order():
    with pytest.raises(TypeError, match="'tid'"):
        OrvelTask(True, None, None)
    with pytest.raises(TypeError, match="'task'"):
        OrvelTask(1, None, None)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Identity(), "missing 1 required positional argument: 'tid'"),
        (lambda: OrvelTask(1), "missing 1 required positional argument: 'task'"),
        (lambda: OrvelTask(), "missing 2 required positional arguments: 'tid' and 'task'"),
        (lambda: Identity(1, "", "", 0, 5), "takes from 2 to 5 positional arguments but 6 were given"),
        (lambda: Identity(1, nick=""), "got an unexpected keyword argument 'nick'"),
        (lambda: Identity(1, tid=2), "got multiple values for argument 'tid'"),
        (lambda: Task(meta={}), "got an unexpected keyword argument 'meta'"),
        (lambda: Task(1, "", "", 0, "", "", {}), "takes from 1 to 7 positional arguments but 8 were given"),
    ],
)
def test_constructor_argument_errors(make, message):
    with pytest.raises(TypeError, match=message):
        make()


def test_identity_documentation():
    assert Identity.__init__.__doc__.startswith("Description for OrvelTask and Instruction")
    for note in ("tid (int): task id", "name (str, optional): task name. Defaults to ''.",
                 "user (str, optional): user name. Defaults to ''."):
        assert note in Identity.__init__.__doc__
    assert OrvelTask.__init__.__doc__ is None and Task.__init__.__doc__ is None


# ----------------------------------------------------------------- OrvelTask


def test_orveltask_members():
    task_map = {}
    task = OrvelTask(7, task_map)
    assert task.task is task_map and task.mutex is True
    assert list(task()) == IDENTITY_KEYS
    assert list(vars(task)) == IDENTITY_KEYS + ["ctime", "task", "mutex"]
    assert isinstance(task, Identity)


def test_orveltask_ordering():
    late_high = OrvelTask(1, {}, priority=1)
    early_low = OrvelTask(2, {}, priority=2)
    assert late_high < early_low and not early_low < late_high
    first, second = OrvelTask(3, {}), OrvelTask(4, {})
    second.ctime = first.ctime + 1
    assert first < second and not second < first
    assert not first < first
    twin = copy.copy(first)
    assert not twin < first and not first < twin
    assert (first < second) is True


def test_orveltask_compares_by_identity_and_needs_members():
    a, b = OrvelTask(1, {}), OrvelTask(1, {})
    assert a != b and a == a
    with pytest.raises(AttributeError):
        a < object()
    with pytest.raises(TypeError):
        a <= b  # only less-than is defined (and its reflection)


def test_orveltask_deep_copy():
    original = OrvelTask(9, {"steps": [1, 2]}, "job", "ann", 4)
    original.mutex = False
    clone = copy.deepcopy(original)
    assert (clone.tid, clone.priority, clone.ctime, clone.mutex) == (9, 4, original.ctime, False)
    assert clone.task == original.task and clone.task is not original.task
    assert clone.task["steps"] is not original.task["steps"]
    other = OrvelTask(10, {}, priority=4)
    other.ctime = original.ctime + 1
    assert (clone < other) == (original < other) is True


# ---------------------------------------------------------------------- Task


def test_task_members_and_fresh_containers():
    a, b = Task(), Task()
    assert a == b
    a.result.append(1)
    assert b.result == [] and a != b
    assert list(vars(b)) == ["tid", "name", "user", "priority", "system", "status", "task", "meta", "ckpt",
                             "ctime", "size", "step", "filename", "result", "tracker", "raw"]
    assert (b.ctime, b.size, b.step, b.filename) == ("", 0, 0, "")


def test_task_value_semantics():
    assert Task(1) != Task(2)
    with pytest.raises(TypeError):
        hash(Task())
    with pytest.raises(TypeError):
        Task() < Task()

    class Derived(Task):
        pass

    assert Task() != Derived() and Derived() == Derived()
    assert repr(Task(3, "n", status="ok")) == "Task(tid=3, name='n', user='', priority=0, system='', status='ok')"
    assert Task(1, "n", "u", 2, "s", "st")() == {"tid": 1, "name": "n", "user": "u", "priority": 2,
                                                 "system": "s", "status": "st"}


def test_task_accepts_any_types_and_calls_post_init():
    calls = []

    class Hooked(Task):
        def __post_init__(self):
            calls.append(self.tid)

    Task(None, 1, 2, "x")
    Hooked(5)
    assert calls == [5]


def test_task_clear():
    record = Task()
    meta, result, tracker = record.meta, record.result, record.tracker
    meta["a"], tracker["b"] = 1, 2
    result.append(3)
    record.task["keep"] = record.ckpt["keep"] = record.raw["keep"] = 1
    record.status, record.size, record.step = "Running", 4, 2
    assert record.clear() is None
    assert (meta, result, tracker) == ({}, [], {})
    assert record.meta is meta and record.result is result and record.tracker is tracker
    assert record.task == record.ckpt == record.raw == {"keep": 1}
    assert (record.status, record.size, record.step) == ("Running", 4, 2)


def test_task_clear_failure_keeps_earlier_work():
    record = Task()
    record.meta["a"] = 1
    record.result = 5
    with pytest.raises(AttributeError):
        record.clear()
    assert record.meta == {}


# --------------------------------------------------------------- Instruction


def test_instruction_defaults():
    one, two = Instruction(1, 0, []), Instruction(1, 0, [])
    assert (one.method, one.extra, one.jump, one.name, one.user, one.priority, one.system) == \
        ("", {}, [], "", "", 0, "")
    assert one.debug is False and one.lifetime == one.duration == one.exception == {}
    one.extra["x"] = 1
    one.jump.append("A")
    assert two.extra == {} and two.jump == []
    assert list(vars(one)) == IDENTITY_KEYS + ["ctime", "sid", "cache", "method", "extra", "jump", "debug",
                                               "lifetime", "duration", "exception"]
    cache = {"k": 1}
    assert Instruction(1, 2, cache).cache is cache
    assert Instruction(1, 2, "text").cache == "text"


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"sid": True}, "sid"),
        ({"priority": True}, "priority"),
        ({"jump": None}, "jump"),
        ({"extra": type("Mapping", (dict,), {})()}, "extra"),
        ({"method": None}, "method"),
        ({"tid": 1.0}, "tid"),
    ],
)
def test_instruction_type_checks(kwargs, argument):
    arguments = {"tid": 1, "sid": 0, "cache": []} | kwargs
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        Instruction(**arguments)


def test_instruction_checks_first_failing_argument_in_order():
    with pytest.raises(TypeError, match="'sid'"):
        Instruction(1, None, [], None, None, None, None, None, None)
    with pytest.raises(TypeError, match="'method'"):
        Instruction(1, 0, [], None, None, None, None, None, None)


def test_instruction_needs_three_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'cache'"):
        Instruction(1, 2)


def test_instruction_documentation():
    doc = Instruction.__init__.__doc__
    assert doc.startswith("Instrunction input to the specific stage")
    for note in ("sid (int): step index", "cache (list | dict): instrunction cache",
                 "method (str): name of method that will be called", "extra (dict): additional arguments",
                 "jump (list): stage name in the list will be skipped"):
        assert note in doc


def test_instruction_timestamp(monkeypatch):
    import time as host_time

    monkeypatch.setenv("TZ", "UTC")
    host_time.tzset()
    try:
        item = Instruction(1, 0, [])
        item.timestamp()
        assert list(item.lifetime) == ["put"] and len(item.lifetime["put"]) == 23
        item.timestamp("A->I", 1)
        item.timestamp("B->I", 1.25)
        item.timestamp("A->I", 2)
        assert item.lifetime == {"put": item.lifetime["put"], "A->I": "1970-01-01 00:00:02.000",
                                 "B->I": "1970-01-01 00:00:01.250"}
        assert list(item.lifetime) == ["put", "A->I", "B->I"]
        before = dict(item.lifetime)
        with pytest.raises(TypeError, match="'when'"):
            item.timestamp(b"x")
        with pytest.raises(TypeError):
            item.timestamp("x", "1")
        assert item.lifetime == before
    finally:
        monkeypatch.undo()
        host_time.tzset()


def test_instruction_ordering():
    low, high = Instruction(1, 0, [], priority=0), Instruction(1, 0, [], priority=5)
    assert low < high and not high < low
    a, b = Instruction(1, 2, []), Instruction(1, 3, [])
    b.ctime = a.ctime
    assert a < b and not b < a
    c = Instruction(1, 2, [])
    c.ctime = a.ctime
    assert not a < c and not c < a
    b.ctime = a.ctime - 1
    assert b < a
    with pytest.raises(AttributeError):
        a < object()


def test_markers_are_instructions():
    items = [Finish(1, 5, []), Dummy(1, 4, []), Start(1, 3, []), Instruction(1, 2, [])]
    for item in items[1:]:
        item.ctime = items[0].ctime
    assert [item.sid for item in sorted(items)] == [2, 3, 4, 5]
    for marker in (Dummy, Finish, Start):
        assert issubclass(marker, Instruction) and isinstance(marker(1, 0, []), Instruction)
        assert vars(marker).keys() <= {"__module__", "__qualname__", "__doc__", "__firstlineno__",
                                       "__static_attributes__"}
    dummy = Dummy(-1, -1, [-1])
    assert (dummy.tid, dummy.sid, dummy.cache) == (-1, -1, [-1])


# ---------------------------------------------------------- copies and pickles


def sample_records():
    shared = {"shared": [1, 2]}
    task = OrvelTask(3, {"a": shared, "b": shared}, "job", "ann", 2)
    item = Finish(4, 1, [shared, shared], "run", {"k": shared}, ["X"], "n", "u", 1)
    item.timestamp("mark", 5)
    item.duration["Sta"] = 0.5
    item.exception["Stage"] = "boom"
    plain = Task(5, "t")
    plain.result.append(shared)
    return [Identity(1, "n"), task, item, plain]


def same_record(copy_, original):
    assert type(copy_) is type(original)
    assert list(vars(copy_)) == list(vars(original))
    assert vars(copy_) == vars(original)
    for key, value in vars(original).items():
        if isinstance(value, (dict, list)):
            assert vars(copy_)[key] is not value


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_records_copy_whole_without_constructor(how):
    for record in sample_records():
        clone = copy.deepcopy(record) if how == "deepcopy" else pickle.loads(pickle.dumps(record))
        same_record(clone, record)
        if hasattr(record, "ctime"):
            assert clone.ctime == record.ctime


def test_copies_keep_shared_references_and_cycles():
    task = sample_records()[1]
    task.task["self"] = task
    for clone in (copy.deepcopy(task), pickle.loads(pickle.dumps(task))):
        assert clone.task["a"] is clone.task["b"] and clone.task["a"] is not task.task["a"]
        assert clone.task["self"] is clone


def test_copies_keep_subclass_members_and_order():
    class Tagged(Instruction):
        def __init__(self, *args, tag="x", **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = tag

    record = Tagged(1, 2, [3], tag="t")
    record.extra_member = 1
    clone = copy.deepcopy(record)
    assert type(clone) is Tagged and list(vars(clone)) == list(vars(record)) and clone.tag == "t"
    # members removed or reordered survive too
    del record.debug
    record.debug = True
    clone = copy.deepcopy(record)
    assert list(vars(clone)) == list(vars(record)) and clone.debug is True


def test_copy_does_not_run_constructor(monkeypatch):
    record = Instruction(1, 2, [])
    calls = []
    monkeypatch.setattr(Instruction, "__init__", lambda *a, **k: calls.append(a))
    copy.deepcopy(record)
    pickle.loads(pickle.dumps(record))
    assert calls == []


def _echo(inbox, outbox):
    while (item := inbox.get()) is not None:
        item.cache.append("seen")
        outbox.put(item)


@pytest.mark.threads
def test_records_cross_a_process_boundary():
    context = multiprocessing.get_context("forkserver")
    inbox, outbox = context.Queue(), context.Queue()
    worker = context.Process(target=_echo, args=(inbox, outbox))
    worker.start()
    try:
        sent = [Instruction(1, 0, [1], "m", {"a": 1}, ["S"]), Finish(2, -1, []), Dummy(-1, -1, [-1]),
                OrvelTask(3, {"x": 1})]
        sent[0].timestamp("A->I")
        for item in sent:
            if isinstance(item, Instruction):
                inbox.put(item)
        received = [outbox.get(timeout=60) for _ in range(3)]
        for original, back in zip(sent, received):
            assert type(back) is type(original)
            assert back.ctime == original.ctime and back.lifetime == original.lifetime
            assert back.cache == original.cache + ["seen"]
            assert original.cache[-1:] != ["seen"]
    finally:
        inbox.put(None)
        worker.join(60)


@pytest.mark.parametrize("slots", [[["tid"]], [("tid",)], [5], [("tid", 5, 6)]])
def test_setstate_refuses_malformed_slot_pairs(slots):
    class Pairs:
        def items(self):
            return slots

    record = Identity(1)
    with pytest.raises((TypeError, IndexError, ValueError)):
        Identity.__setstate__(record, (None, Pairs()))
