"""The stage worker process: its operations, its loop and its stop."""

import json
import multiprocessing
import os
import queue
import signal
import time

import pytest

import helpers_pipeline as helpers
from helpers_pipeline import First, Second, instruction, workers
from helpers_runtime import wait_until
from veltra.bases import Dummy, Finish
from veltra.executor import Executor
from veltra.pipeline import Stage

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads

FORKSERVER = multiprocessing.get_context("forkserver")
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def worker(shared):
    """A worker of the stage class First, not started, with its stage object
    built in this process; a stage of 2 workers feeding one of 3."""
    state, lock = shared
    state["First"] = 2
    made = Executor(0, First, state, lock, FORKSERVER.Queue(), FORKSERVER.Queue(), FORKSERVER.Value("i", 2),
                    FORKSERVER.Value("i", 3), ["x"])
    made.service = First()
    return made


def results(pipeline, count):
    found = [pipeline.result() for _ in range(count)]
    assert not any(type(item) is Dummy for item in found)
    return found


def nothing_comes(holder, seconds=0.5):
    """Whether nothing arrives on the result queue of `holder` (a pipeline or a worker)."""
    with pytest.raises(queue.Empty):
        holder.rqueue.get(timeout=seconds)
    return True


# ------------------------------------------------------------ the worker


def test_worker_members(shared):
    state, lock = shared
    current, next_ = FORKSERVER.Value("i", 2), FORKSERVER.Value("i", 1)
    iqueue, rqueue = FORKSERVER.Queue(), FORKSERVER.Queue()
    worker = Executor(3, First, state, lock, iqueue, rqueue, current, next_)
    assert isinstance(worker, FORKSERVER.Process) and worker.pid is None and worker.daemon is False
    assert worker.name == "First" and worker.args == ()
    own = {key: value for key, value in vars(worker).items() if not key.startswith("_")}
    assert own == {"index": 3, "manager": state, "lock": lock, "executor": First, "iqueue": iqueue,
                   "rqueue": rqueue, "current": current, "next": next_, "args": ()}
    assert list(own) == ["index", "manager", "lock", "executor", "iqueue", "rqueue", "current", "next", "args"]
    assert [name for name in vars(Executor) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "run", "execute", "notify", "is_active"]
    with pytest.raises(TypeError, match=r"^Argument 'index' has incorrect type \(expected int, got bool\)$"):
        Executor(True, First, state, lock, iqueue, rqueue, current, next_)


def test_is_active_prints_whether_the_process_runs(make_pipeline, capsys):
    pipeline = make_pipeline(Stage(helpers.Sampler, 1))
    (sampler,) = workers(pipeline)
    sampler.is_active()
    pipeline.power()
    assert sampler.is_active() is None
    pipeline.power("off")
    sampler.is_active()
    assert capsys.readouterr().out.splitlines()[-3:] == [
        "Sampler is terminated!", "Sampler is running!", "Sampler is terminated!"]


# ----------------------------------------------------------------- execute


def test_execute_keeps_the_answer_as_the_cache(worker):
    item = instruction(extra={"k": 1})
    assert worker.execute(item) is item
    assert item.cache == ["First", {"k": 1}] and item.exception == {}


@pytest.mark.parametrize(
    "method, extra, text",
    [
        ("fail", {}, "bad"),
        ("nothing", {}, "'First' object has no attribute 'nothing'"),
        ("mark", None, "mark() argument after ** must be a mapping, not NoneType"),
        ("mark", {1: 2}, "keywords must be strings"),
        ("nap", {"seconds": "long"}, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_execute_records_a_failure_under_the_stage_name(worker, method, extra, text):
    item = instruction(method=method)
    item.extra = extra
    item.exception["First"] = "earlier"
    assert worker.execute(item) is item
    assert item.cache == [] and item.exception == {"First": text}


@pytest.mark.parametrize("method, failure", [("interrupt", KeyboardInterrupt), ("leave", SystemExit)])
def test_interrupts_and_exit_requests_pass_through_execute(worker, method, failure):
    item = instruction(method=method)
    with pytest.raises(failure):
        worker.execute(item)
    assert item.exception == {}


# ------------------------------------------------------------------ notify


def test_notify_passes_copies_on_only_when_the_stage_has_stopped(worker):
    stop = Finish(0, 0, [])
    assert worker.notify(stop) is None  # the counter is 2: nothing happens
    assert worker.rqueue.empty() and worker.current.value == 2

    worker.current.value = 0
    worker.notify(stop)
    copies = [worker.rqueue.get(timeout=10) for _ in range(3)]
    assert all(type(copy) is Finish for copy in copies) and len({id(copy) for copy in copies}) == 3
    assert nothing_comes(worker)  # no fourth copy
    assert worker.current.value == 2  # re-armed from the shared entry of the stage


# -------------------------------------------------------------- the loop


def test_jumped_stage_only_stamps_arrival_and_departure(make_pipeline):
    pipeline = make_pipeline(Stage(First, 1), Stage(Second, 1))
    pipeline.power()
    pipeline.put(instruction(jump=["First"]))
    (item,) = results(pipeline, 1)
    assert item.cache == ["Second"] and list(item.duration) == ["Sec"]
    assert list(item.lifetime) == ["First->I", "First->O", "Second->I", "Second->X", "Second->O", "Result"]


def test_failed_instruction_is_forwarded_and_the_worker_goes_on(make_pipeline):
    pipeline = make_pipeline(Stage(First, 1), Stage(Second, 1))
    pipeline.power()
    pipeline.put(instruction(sid=1, method="fail"))
    pipeline.put(instruction(sid=2))
    failed, passed = results(pipeline, 2)
    assert failed.exception == {"First": "bad", "Second": "bad"} and failed.cache == []
    assert list(failed.duration) == ["Fir", "Sec"] and "First->X" in failed.lifetime
    assert passed.cache == ["First", "Second"] and passed.exception == {}


def test_durations_are_keyed_by_three_letters_and_rounded(make_pipeline):
    pipeline = make_pipeline(Stage(helpers.Calibrate, 1), Stage(helpers.QA, 1))
    pipeline.power()
    pipeline.put(instruction(method="nap", extra={"seconds": 0.05}))
    (item,) = results(pipeline, 1)
    assert list(item.duration) == ["Cal", "QA"]
    assert all(0.05 <= seconds < 5 and round(seconds, 3) == seconds for seconds in item.duration.values())


@pytest.mark.parametrize("stages", [(First, helpers.Finished), (helpers.Finished, Second)])
def test_ready_counts_what_a_finished_stage_forwards(make_pipeline, stages):
    pipeline = make_pipeline(*[Stage(cls, 1) for cls in stages])
    state = pipeline.manager
    pipeline.power()
    sent = [instruction(sid=1), instruction(sid=2, method="fail"), instruction(sid=3, jump=["Finished"])]
    for item in sent:
        pipeline.put(item)
    assert [item.sid for item in results(pipeline, 3)] == [1, 2, 3]
    assert state["ready"] == 3
    pipeline.put(Finish(0, 0, []))
    assert type(pipeline.result()) is Finish
    for worker in workers(pipeline):
        worker.join(30)
        assert worker.exitcode == 0
    assert state["ready"] == 3  # the stop is not counted


def test_pending_worker_takes_what_it_waited_for_then_idles(make_pipeline):
    pipeline = make_pipeline(Stage(First, 1))
    state = pipeline.manager
    pipeline.power()
    pipeline.put(instruction(sid=0))
    results(pipeline, 1)  # the worker is up and waits for input
    state["status"] = "PENDING"
    pipeline.put(instruction(sid=1))
    assert results(pipeline, 1)[0].sid == 1
    pipeline.put(instruction(sid=2))
    assert nothing_comes(pipeline)
    state["status"] = "RUNNING"
    assert results(pipeline, 1)[0].sid == 2


def test_one_finish_for_two_workers_stops_one_of_them(make_pipeline, tmp_path):
    pipeline = make_pipeline(Stage(First, 2, -1, (str(tmp_path),)), Stage(Second, 1))
    state = pipeline.manager
    pipeline.power()
    pipeline.put(Finish(0, 0, []))
    assert wait_until(lambda: any(worker.exitcode is not None for worker in workers(pipeline)[:2]))
    stopped = [worker for worker in workers(pipeline)[:2] if worker.exitcode is not None]
    assert [worker.exitcode for worker in stopped] == [0]
    assert pipeline.pool[0][0].current.value == 1
    assert state["status"] == "SHUTDOWN" and helpers.markers(tmp_path, "shutdown") == [stopped[0].pid]
    # nothing was passed on, and the other worker keeps working
    assert nothing_comes(pipeline)
    pipeline.put(instruction())
    assert results(pipeline, 1)[0].cache == ["First", "Second"]


@pytest.mark.parametrize("moment", ["before the first item", "after a forwarded item", "inside the operation"])
def test_interrupt_stops_the_worker_without_passing_anything_on(make_pipeline, tmp_path, moment):
    pipeline = make_pipeline(Stage(First, 1, -1, (str(tmp_path),)), Stage(Second, 1))
    state = pipeline.manager
    first, second = workers(pipeline)
    pipeline.power()
    assert wait_until(lambda: first.pid in helpers.markers(tmp_path, "built"))
    if moment == "after a forwarded item":
        pipeline.put(instruction())
        results(pipeline, 1)
    # a worker that found its stage counter at 0 would pass its item on
    first.current.value = 0
    if moment == "inside the operation":
        pipeline.put(instruction(method="interrupt"))
    else:
        time.sleep(0.2)  # the worker waits for input
        os.kill(first.pid, signal.SIGINT)
    first.join(30)
    assert first.exitcode == 0
    assert state["status"] == "SHUTDOWN"
    assert helpers.markers(tmp_path, "shutdown") == [first.pid]
    assert (tmp_path / f"shutdown-{first.pid}").read_text() == "True"
    assert first.current.value == 0  # no count-down, no re-arming
    assert nothing_comes(pipeline) and second.is_alive()


def test_interrupt_while_forwarding_ends_the_worker_quietly(make_pipeline, tmp_path):
    pipeline = make_pipeline(Stage(helpers.Finished, 1, 1, (str(tmp_path),)))
    state = pipeline.manager
    (worker,) = workers(pipeline)
    pipeline.power()
    pipeline.put(instruction(sid=1))
    pipeline.put(instruction(sid=2))
    # the second is counted, then waits for room on the full output
    assert wait_until(lambda: state["ready"] == 2)
    time.sleep(0.2)
    os.kill(worker.pid, signal.SIGINT)
    worker.join(30)
    assert worker.exitcode == 0
    assert state["status"] == "RUNNING" and helpers.markers(tmp_path, "shutdown") == []
    assert pipeline.result().sid == 1 and nothing_comes(pipeline)


# ------------------------------------------------------- how a worker ends

ENDING = """
    import json, multiprocessing, sys
    sys.path.insert(0, {tests!r})
    import helpers_pipeline as helpers
    from veltra.bases import Instruction
    from veltra.pipeline import Pipeline, SharedState, Stage

    if __name__ == "__main__":
        server = SharedState()
        state, lock = server.map, server.lock
        state.update(status="RUNNING", ready=0)
        pipeline = Pipeline(1, lock, state)
        pipeline.initialize([Stage(helpers.{stage}, 1)])
        worker = pipeline.pool[0][0]
        if {wrong!r}:
            worker = helpers.WrongResult(0, helpers.First, state, lock, pipeline.iqueue, pipeline.rqueue,
                                         worker.current, worker.next)
        worker.start()
        pipeline.iqueue.put(Instruction(1, 1, [], {method!r}))
        worker.join(60)
        print(json.dumps({{"exitcode": worker.exitcode, "status": state["status"], "counter": worker.current.value,
                          "forwarded": not pipeline.rqueue.empty()}}))
        server.shutdown()
"""


@pytest.mark.parametrize(
    "stage, wrong, method, exitcode, report",
    [
        ("First", True, "mark", 1, "TypeError: Wrong Type of Result: <class 'int'>"),
        ("Unbuildable", False, "mark", 1, "RuntimeError: cannot build"),
        ("First", False, "leave", 0, "SystemExit"),
    ],
)
def test_a_worker_that_ends_on_an_error_says_so(run_python, stage, wrong, method, exitcode, report):
    result = run_python(ENDING.format(tests=TESTS, stage=stage, wrong=wrong, method=method), timeout=120)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.splitlines()[-1])
    # the stage's state is left as it was
    assert outcome == {"exitcode": exitcode, "status": "RUNNING", "counter": 1, "forwarded": False}
    assert "Process First:\nTraceback" in result.stderr or "Process Unbuildable:\nTraceback" in result.stderr
    assert report in result.stderr
