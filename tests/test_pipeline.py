"""The stage pipeline: its records, topology, power, input and results."""

import concurrent.futures
import json
import multiprocessing
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from _multiprocessing import SemLock

import helpers_pipeline as helpers
from helpers_pipeline import First, Second, Third, instruction, workers
from helpers_runtime import gone, wait_until
from veltra.bases import Dummy, Finish, Instruction
from veltra.executor import Executor
from veltra.pipeline import Pipeline, SharedState, Stage

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads

FORKSERVER = multiprocessing.get_context("forkserver")


def take(pipeline, count):
    """`count` results of the pipeline, none of them a `Dummy`."""
    results = [pipeline.result() for _ in range(count)]
    assert not any(type(item) is Dummy for item in results)
    return results


def feed(pipeline, items):
    """Puts the items on the pipeline's input from a thread of their own (a
    full input blocks the one who puts) and returns that thread."""
    feeder = threading.Thread(target=lambda: [pipeline.put(item) for item in items], daemon=True)
    feeder.start()
    return feeder


# ------------------------------------------------------------------- Stage


def test_stage_record():
    stage = Stage(First, 2)
    assert vars(stage) == {"executor": First, "nprocess": 2, "maxsize": -1, "args": ()}
    assert list(vars(Stage(Second, 0, 5, ["x"]))) == ["executor", "nprocess", "maxsize", "args"]
    assert Stage(Second, 0, 5, ["x"]).args == ["x"]


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda: Stage(First, True), "nprocess", "int", "bool"),
        (lambda: Stage(First, 1.0), "nprocess", "int", "float"),
        (lambda: Stage(First, 1, None), "maxsize", "int", "NoneType"),
        (lambda: Pipeline(True, None, {}), "isize", "int", "bool"),
        (lambda: Pipeline(1, None, {}).initialize((Stage(First, 1),)), "stages", "list", "tuple"),
        (lambda: Pipeline(1, None, {}).power(None), "status", "str", "NoneType"),
        (lambda: Pipeline(1, None, {}).clear(7.0), "tid", "int", "float"),
    ],
)
def test_refused_arguments(call, name, expected, given):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {given}\)$"):
        call()


# ------------------------------------------------------- Pipeline, topology


def test_built_pipeline(shared):
    state, lock = shared
    pipeline = Pipeline(1, lock, state)
    assert Pipeline.__doc__ == "# IF -> Stage -> PP\n    "
    assert list(vars(pipeline)) == ["lock", "manager", "iqueue", "rqueue", "pool", "stages"]
    assert pipeline.lock is lock and pipeline.manager is state and pipeline.rqueue is None
    assert pipeline.pool == [] and pipeline.stages == []
    pipeline.power()  # no worker to start or stop
    pipeline.power("off")
    assert type(pipeline.iqueue) is type(FORKSERVER.Queue()) and pipeline.iqueue._maxsize == 1
    assert [name for name in vars(Pipeline) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "initialize", "power", "put", "get", "clear", "result"]


def test_initialize_builds_queues_counters_and_workers(shared):
    state, lock = shared
    pipeline = Pipeline(0, lock, state)
    stages = [Stage(First, 2, 4, ("a",)), Stage(Second, 1), Stage(Third, 3, 1)]
    assert pipeline.initialize(stages) is None

    assert pipeline.stages is stages
    assert [len(stage_pool) for stage_pool in pipeline.pool] == [2, 1, 3]
    assert list(vars(pipeline)) == ["lock", "manager", "iqueue", "rqueue", "pool", "stages"]
    assert {key: state[key] for key in ("First", "Second", "Third")} == {"First": 2, "Second": 1, "Third": 3}

    stage_input = pipeline.iqueue
    for stage, stage_pool in zip(stages, pipeline.pool):
        first = stage_pool[0]
        for index, worker in enumerate(stage_pool):
            assert type(worker) is Executor and worker.pid is None
            assert worker.index == index and worker.name == stage.executor.__name__
            assert worker.executor is stage.executor and worker.args is stage.args
            assert worker.manager is state and worker.lock is lock
            # all workers of a stage share its queues and counters
            assert worker.iqueue is stage_input
            assert (worker.rqueue, worker.current, worker.next) == (first.rqueue, first.current, first.next)
        assert first.rqueue._maxsize == (stage.maxsize if stage.maxsize > 0 else SemLock.SEM_VALUE_MAX)
        stage_input = first.rqueue
    assert pipeline.rqueue is stage_input

    counters = [(p[0].current.value, p[0].next.value) for p in pipeline.pool]
    assert counters == [(2, 1), (1, 3), (3, 1)]
    # the next-stage counter is an object of its own
    assert pipeline.pool[0][0].next is not pipeline.pool[1][0].current


def test_initialize_edge_cases(shared):
    state, lock = shared
    pipeline = Pipeline(1, lock, state)
    assert pipeline.initialize([]) is None
    assert pipeline.pool == [] and pipeline.stages == [] and pipeline.rqueue is None
    started = time.monotonic()
    answer = pipeline.result()  # no result queue: the marker at once
    assert time.monotonic() - started < 5
    assert type(answer) is Dummy and (answer.tid, answer.sid, answer.cache) == (-1, -1, [-1])
    assert pipeline.result() is not answer
    assert pipeline.power() is None and pipeline.power("off") is None

    # a stage without workers; two stages of one class name
    pipeline.initialize([Stage(First, 2), Stage(Second, 0), Stage(First, 3)])
    assert [len(stage_pool) for stage_pool in pipeline.pool] == [2, 0, 3]
    assert pipeline.pool[0][0].next.value == 0
    assert state["First"] == 3 and state["Second"] == 0


def test_failed_initialize_keeps_what_it_built(shared):
    state, lock = shared
    pipeline = Pipeline(1, lock, state)
    with pytest.raises(AttributeError):
        pipeline.initialize([Stage(First, 1), Stage(Second, 1), object()])
    assert [[w.name for w in p] for p in pipeline.pool] == [["First"]] and state["First"] == 1
    assert "Second" not in state


class Recorder:
    """Stands for a worker and writes down what is done to it."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def start(self):
        self.log.append(("start", self.name))

    def terminate(self):
        self.log.append(("terminate", self.name))

    def join(self, timeout=None):
        self.log.append(("join", self.name))

    def is_alive(self):
        return False


def test_power_handles_the_workers_one_by_one_in_stage_order(shared):
    state, lock = shared
    pipeline, log = Pipeline(1, lock, state), []
    pipeline.pool = [[Recorder(log, "a0"), Recorder(log, "a1")], [], [Recorder(log, "c0")]]
    pipeline.power()
    assert log == [("start", "a0"), ("start", "a1"), ("start", "c0")]
    log.clear()
    pipeline.power("stop")  # any text but "on" stops them
    assert log == [(what, name) for name in ("a0", "a1", "c0") for what in ("terminate", "join")]


def test_power_errors_of_the_host_reach_the_caller(make_pipeline):
    pipeline = make_pipeline(Stage(First, 1), Stage(Second, 1))
    with pytest.raises(AttributeError):  # never started
        pipeline.power("off")
    pipeline.power()
    with pytest.raises(AssertionError):  # started twice
        pipeline.power("on")


# ------------------------------------------------------------ input, result


def test_put_and_get_carry_copies(shared):
    state, lock = shared
    pipeline = Pipeline(2, lock, state)
    sent = [instruction(sid=1), Finish(2, 3, {"k": 1})]
    for item in sent:
        assert pipeline.put(item) is None
    received = [pipeline.get(), pipeline.get()]
    assert [type(item) for item in received] == [Instruction, Finish]
    assert [(item.tid, item.sid, item.cache, item.ctime) for item in received] == [
        (item.tid, item.sid, item.cache, item.ctime) for item in sent]
    assert received[0] is not sent[0]


def test_put_hands_over_the_item_as_it_was(shared):
    # The caller stamps its instruction at once after the put; the copy that
    # travels is the one of the moment of the put.
    state, lock = shared
    pipeline = Pipeline(0, lock, state)
    sent = [instruction(sid=sid) for sid in range(50)]
    for item in sent:
        item.timestamp("Ready->I")
        pipeline.put(item)
        item.timestamp("Ready...")
        item.cache.append("later")
    received = [pipeline.get() for _ in sent]
    assert all(list(item.lifetime) == ["Ready->I"] and item.cache == [] for item in received)
    with pytest.raises(TypeError):  # an item that cannot travel fails in the caller
        pipeline.put(instruction(extra={"lock": threading.Lock()}))
    assert pipeline.iqueue.empty()


def test_result_stamps_the_copy_it_hands_out(shared):
    state, lock = shared
    pipeline = Pipeline(1, lock, state)
    pipeline.initialize([Stage(First, 0)])
    item = instruction(sid=4)
    pipeline.rqueue.put(item)
    result = pipeline.result()
    assert result.sid == 4 and list(result.lifetime) == ["Result"]
    assert item.lifetime == {}
    # an item that cannot be stamped is lost and answered by the marker
    pipeline.rqueue.put("no timestamp")
    assert type(pipeline.result()) is Dummy


# ------------------------------------------------------------- end to end


@pytest.mark.parametrize("counts", [(1, 1), (2, 3), (2, 1, 3)])
def test_instructions_run_through_every_stage_and_finish_stops_them(make_pipeline, tmp_path, counts):
    classes = [First, Second, Third][: len(counts)]
    names = [cls.__name__ for cls in classes]
    pipeline = make_pipeline(*[Stage(cls, n, 1, (str(tmp_path),)) for cls, n in zip(classes, counts)], isize=1)
    state = pipeline.manager
    pipeline.power()

    count = 12
    feeding = feed(pipeline, [instruction(sid=sid, extra={"n": sid} if sid == 0 else {}) for sid in range(count)])
    results = take(pipeline, count)
    feeding.join()
    assert sorted(item.sid for item in results) == list(range(count))
    for item in results:
        extra = [{"n": 0}] if item.sid == 0 else []
        assert item.cache == [entry for name in names for entry in [name] + extra]
        assert list(item.lifetime) == [f"{name}{step}" for name in names for step in ("->I", "->X", "->O")] + ["Result"]
        assert list(item.duration) == [name[:3] for name in names] and item.exception == {}
        assert all(type(seconds) is float and seconds >= 0 for seconds in item.duration.values())

    # the stage objects run in the worker processes, on the interpreter without the GIL
    pipeline.put(instruction(method="gil"))
    assert take(pipeline, 1)[0].cache == [False] * len(names)
    pipeline.put(instruction(method="where"))
    pids = take(pipeline, 1)[0].cache
    assert pids[0::2] == pids[1::2]
    assert {worker.pid for worker in workers(pipeline)} >= set(pids)

    for _ in range(counts[0]):
        pipeline.put(Finish(0, 0, []))
    stop = pipeline.result()
    assert type(stop) is Finish
    assert list(stop.lifetime) == [f"{name}->I" for name in names] + ["Result"]
    for worker in workers(pipeline):
        worker.join(30)
        assert worker.exitcode == 0
    with pytest.raises(queue.Empty):  # exactly one copy left the last stage
        pipeline.rqueue.get(timeout=0.2)
    assert state["status"] == "SHUTDOWN" and state["ready"] == 0
    # each stage passed the stop on once and re-armed its counter
    assert [stage_pool[0].current.value for stage_pool in pipeline.pool] == list(counts)
    assert helpers.markers(tmp_path, "shutdown") == sorted(worker.pid for worker in workers(pipeline))
    assert {(tmp_path / f"shutdown-{worker.pid}").read_text() for worker in workers(pipeline)} == {"True"}


def session_processes():
    """The live processes of this test session (orphans keep their session)."""
    session, found = os.getsid(0), set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == session and not gone(int(entry)):
                    found.add(int(entry))
            except OSError:
                pass
    return found


def test_power_off_leaves_no_worker_and_no_pool_behind(make_pipeline):
    pipeline = make_pipeline(Stage(helpers.Pooling, 2), Stage(Second, 1))
    pipeline.power()
    before = session_processes() - {worker.pid for worker in workers(pipeline)}
    for _ in range(2):
        pipeline.put(instruction(method="pool"))
    results = take(pipeline, 2)
    pool_workers = {pid for item in results for pid in item.cache if isinstance(pid, int)}
    assert len(pool_workers) >= 2 and not any(gone(pid) for pid in pool_workers)

    assert pipeline.power("off") is None
    assert all(worker.exitcode is not None for worker in workers(pipeline))
    # the pools' workers (and what started them) end with their owners
    assert wait_until(lambda: session_processes() <= before)
    assert pipeline.manager["status"] == "RUNNING"  # terminated workers take no stop path


@pytest.mark.parametrize("when", ["while it waits", "before it waits"])
def test_a_power_off_ends_the_wait_for_a_result_of_its_workers(make_pipeline, when):
    """No result comes from workers that are stopped: a wait for one in
    `result` answers the marker at once, not after its 15 seconds; the
    workers of the next `initialize` hand their results on as before."""
    pipeline = make_pipeline(Stage(First, 1))
    pipeline.power()
    if when == "before it waits":
        pipeline.power("off")
    answers = []
    reader = threading.Thread(target=lambda: answers.append(pipeline.result()), daemon=True)
    reader.start()
    if when == "while it waits":
        reader.join(0.5)
        assert reader.is_alive()
        pipeline.power("off")
    reader.join(10)
    assert not reader.is_alive(), "the wait outlived the workers it waited on"
    assert type(answers[0]) is Dummy
    pipeline.initialize([Stage(First, 1)])
    make_pipeline.pools.append(pipeline.pool)
    pipeline.power()
    pipeline.put(instruction(sid=1))
    assert take(pipeline, 1)[0].cache == ["First"]


def test_input_outlives_powered_off_workers(make_pipeline):
    # Workers are terminated while they wait on the shared input; a later
    # build takes from that same input again.
    pipeline = make_pipeline(Stage(First, 2), Stage(Second, 1), isize=1)
    pipeline.power()
    pipeline.put(instruction(sid=1))
    assert take(pipeline, 1)[0].cache == ["First", "Second"]
    time.sleep(0.2)  # both first-stage workers wait for input again
    pipeline.power("off")

    pipeline.put(instruction(sid=2))  # waits in the input meanwhile
    pipeline.initialize([Stage(Third, 2), Stage(Second, 1)])
    make_pipeline.pools.append(pipeline.pool)
    pipeline.power()
    feed(pipeline, [instruction(sid=3)])
    results = sorted(take(pipeline, 2), key=lambda item: item.sid)
    assert [(item.sid, item.cache) for item in results] == [(2, ["Third", "Second"]), (3, ["Third", "Second"])]


# ------------------------------------------------------------ fixed waits
#
# `get` and `clear` wait 3 seconds for silence on the input, `result` 15
# seconds for a result, and a worker drains a canceled input until 3 seconds
# pass without an item. These scenarios are started together, once, and
# each test below reads its own outcome, so the suite waits about 15 seconds
# for all of them.

CLEAR_SCRIPT = """
    import json, multiprocessing, sys, time
    from veltra.bases import Instruction
    from veltra.pipeline import Pipeline

    if __name__ == "__main__":
        context = multiprocessing.get_context("forkserver")
        pipeline = Pipeline(0, context.Lock(), {})
        for tid, sid in ((7, 1), (8, 2), (7, 3)):
            pipeline.put(Instruction(tid, sid, []))
        time.sleep(0.5)
        started = time.monotonic()
        kept = pipeline.clear(7)
        seconds = time.monotonic() - started
        sys.stdout.flush()
        print(json.dumps({"kept": [[type(i).__name__, i.tid, i.sid] for i in kept], "seconds": seconds}))
"""


def timed(call):
    started = time.monotonic()
    try:
        return call(), time.monotonic() - started
    except Exception as error:  # the outcome of the scenario
        return error, time.monotonic() - started


def canceling_scenario(pipeline):
    """A worker of a canceled pipeline: what comes out, and whether it still works."""
    state = pipeline.manager
    pipeline.power()
    pipeline.put(instruction(sid=0))
    first = [pipeline.result()]  # the worker is up and waits for input
    state["status"] = "CANCELING"
    pipeline.put(instruction(sid=1))  # a worker that waits takes the next item as usual
    first.append(pipeline.result())
    pipeline.put(instruction(sid=2))  # the worker now drains its input
    pipeline.put(Finish(0, 0, []))
    wait_until(lambda: pipeline.iqueue.empty())
    state["status"] = "RUNNING"
    time.sleep(3.6)  # the worker reads the status again after 3 seconds of silence
    pipeline.put(instruction(sid=3))
    last = pipeline.result()
    return [item.sid for item in first + [last]], [worker.is_alive() for worker in workers(pipeline)]


def two_readers_scenario(pipeline):
    """Two readers of one pipeline's results, one result: what each answers
    and when. Both see the result arrive; one takes it. A reader still
    waiting long after the bound gets a result of its own to end the
    scenario, and that is reported too."""
    answers = []

    def read():
        started = time.monotonic()
        item = pipeline.result()
        answers.append((type(item).__name__, item.sid, time.monotonic() - started))

    readers = [threading.Thread(target=read, daemon=True) for _ in range(2)]
    for reader in readers:
        reader.start()
    time.sleep(0.5)  # both wait for a result
    pipeline.rqueue.put(instruction(sid=5))
    for reader in readers:
        reader.join(40)
    stuck = sum(reader.is_alive() for reader in readers)
    for _ in range(stuck):
        pipeline.rqueue.put(instruction(sid=6))
    for reader in readers:
        reader.join(30)
    return sorted(answers), stuck


@pytest.fixture(scope="module")
def waits(tmp_path_factory):
    states = [SharedState() for _ in range(3)]
    shared_results = Pipeline(1, states[0].lock, states[0].map)
    shared_results.initialize([Stage(First, 0)])
    silent = Pipeline(1, states[0].lock, states[0].map)
    silent.initialize([Stage(First, 0)])
    empty = Pipeline(1, states[1].lock, states[1].map)
    states[2].map.update(status="RUNNING", ready=0)
    canceled = Pipeline(1, states[2].lock, states[2].map)
    canceled.initialize([Stage(First, 1)])
    script = tmp_path_factory.mktemp("clear") / "clear.py"
    script.write_text(textwrap.dedent(CLEAR_SCRIPT))
    clearing = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=script.parent)
    with concurrent.futures.ThreadPoolExecutor(5) as runner:
        outcomes = {
            "result": runner.submit(timed, silent.result),
            "two readers": runner.submit(two_readers_scenario, shared_results),
            "get": runner.submit(timed, empty.get),
            "clear": runner.submit(timed, lambda: empty.clear(7)),
            "canceling": runner.submit(canceling_scenario, canceled),
        }
        try:
            yield {name: future.result(60) for name, future in outcomes.items()} | {"clearing": clearing}
        finally:
            helpers.stop_workers(canceled.pool)
            clearing.kill()
            for state in states:
                state.shutdown()


@pytest.mark.slow
def test_result_answers_the_marker_after_15_seconds(waits):
    answer, seconds = waits["result"]
    assert 15 <= seconds < 25
    assert type(answer) is Dummy and (answer.tid, answer.sid, answer.cache) == (-1, -1, [-1])


@pytest.mark.slow
def test_every_reader_of_the_results_answers_within_the_bound(waits):
    # The reader that the other one beat to the result waits out the rest of
    # its 15 seconds and answers the marker, instead of waiting for ever.
    answers, stuck = waits["two readers"]
    assert stuck == 0
    (marker, marker_sid, waited), (taken, taken_sid, _) = answers
    assert (marker, marker_sid, taken, taken_sid) == ("Dummy", -1, "Instruction", 5)
    assert 15 <= waited < 25


@pytest.mark.slow
def test_get_and_clear_on_an_empty_input_wait_3_seconds(waits):
    # `get` and `clear` share the input: each waited its 3 seconds.
    error, seconds = waits["get"]
    assert type(error) is queue.Empty and 3 <= seconds < 10
    kept, seconds = waits["clear"]
    assert kept == [] and 3 <= seconds < 10


@pytest.mark.slow
def test_clear_drops_and_prints_the_task_and_returns_the_others(waits):
    out, err = waits["clearing"].communicate(timeout=60)
    assert waits["clearing"].returncode == 0, err
    lines = out.splitlines()
    assert lines[:2] == ["Clear 1 for 7", "Clear 3 for 7"]
    outcome = json.loads(lines[2])
    assert outcome["kept"] == [["Instruction", 8, 2]]
    assert 3 <= outcome["seconds"] < 10


@pytest.mark.slow
def test_a_canceling_worker_discards_its_input_finish_included(waits):
    sids, alive = waits["canceling"]
    assert sids == [0, 1, 3] and alive == [True]
