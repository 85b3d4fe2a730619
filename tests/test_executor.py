"""The stage worker process: its operations, its loop and its stop."""

import gc
import json
import multiprocessing
import os
import queue
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import helpers_pipeline as helpers
from helpers_pipeline import First, Second, instruction, workers
from helpers_runtime import gone, wait_until
from veltra.bases import Dummy, Finish
from veltra.executor import Executor
from veltra.pipeline import Pipeline, SharedState, Stage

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


def signalled(pipeline, worker, folder):
    time.sleep(0.2)  # the worker waits for input
    os.kill(worker.pid, signal.SIGINT)


def forwarded_then_signalled(pipeline, worker, folder):
    pipeline.put(instruction())
    results(pipeline, 1)
    signalled(pipeline, worker, folder)


def interrupted_inside(pipeline, worker, folder):
    pipeline.put(instruction(method="interrupt"))


def signalled_in_another_thread(pipeline, worker, folder):
    """SIGINT reaches another thread of the worker (the stage object sends it
    once the loop runs), which leaves the main thread's wait as it is, as
    when the signal comes between two waits."""


# moment: (the first stage's class, the status it starts under, what the test does)
MOMENTS = {
    "before the first item": (First, "RUNNING", signalled),
    "after a forwarded item": (First, "RUNNING", forwarded_then_signalled),
    "inside the operation": (First, "RUNNING", interrupted_inside),
    "due while it waits for input": (helpers.SignalledFromAThread, "RUNNING", signalled_in_another_thread),
    "due while it idles": (helpers.SignalledFromAThread, "PENDING", signalled_in_another_thread),
}


@pytest.mark.parametrize("stage, status, act", MOMENTS.values(), ids=MOMENTS.keys())
def test_interrupt_stops_the_worker_without_passing_anything_on(make_pipeline, tmp_path, stage, status, act):
    pipeline = make_pipeline(Stage(stage, 1, -1, (str(tmp_path),)), Stage(Second, 1))
    state = pipeline.manager
    state["status"] = status
    first, second = workers(pipeline)
    pipeline.power()
    assert wait_until(lambda: first.pid in helpers.markers(tmp_path, "built"))
    # a worker that found its stage counter at 0 would pass its item on
    first.current.value = 0
    act(pipeline, first, tmp_path)
    first.join(30)
    assert first.exitcode == 0
    assert state["status"] == "SHUTDOWN"
    assert helpers.markers(tmp_path, "shutdown") == [first.pid]
    assert (tmp_path / f"shutdown-{first.pid}").read_text() == "True"
    assert first.current.value == 0  # no count-down, no re-arming
    assert nothing_comes(pipeline) and second.is_alive()


def test_interrupt_while_the_stage_object_is_built_takes_the_stop_path(make_pipeline, tmp_path):
    pipeline = make_pipeline(Stage(helpers.InterruptedWhileBuilt, 1, -1, (str(tmp_path),)), Stage(Second, 1))
    state = pipeline.manager
    first, second = workers(pipeline)
    pipeline.power()
    first.join(30)
    assert first.exitcode == 0
    assert state["status"] == "SHUTDOWN"
    # interrupted inside its building, there was no stage object to shut down
    assert helpers.markers(tmp_path, "built") == [first.pid] and helpers.markers(tmp_path, "shutdown") == []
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


def test_an_interrupt_that_leaves_the_output_asleep_still_ends_the_worker(shared):
    """An interrupt inside the host queue's put can leave its feeding thread
    asleep through the wake-up that closing the queue gives; the exit of the
    worker, which waits for that thread, then waited for ever."""
    state, lock = shared
    state["First"] = 1
    output = helpers.WakeLost()
    worker = Executor(0, First, state, lock, FORKSERVER.Queue(), output, FORKSERVER.Value("i", 1),
                      FORKSERVER.Value("i", 1))
    worker.start()
    try:
        for sid in (1, 2):
            worker.iqueue.put(instruction(sid=sid))
        assert [output.get(timeout=30).sid for _ in range(2)] == [1, 2]
        worker.join(30)
        assert worker.exitcode == 0
        assert state["status"] == "RUNNING"  # ended quietly: no stop path
    finally:
        worker.terminate()
        worker.join()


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


# ------------------------------------------------ a run state that ends


@pytest.fixture
def own_state():
    """A shared run state that the test ends itself, with the entries that the
    workers read (semaphores of other tests are released before and after,
    as the fixture `shared` does)."""
    gc.collect()
    made = SharedState()
    made.map.update(status="RUNNING", ready=0)
    yield made
    made.shutdown()
    gc.collect()


def forwarding_blocked(pipeline):
    """Two instructions for a stage whose output holds one: the second is
    counted, then waits for room."""
    for sid in (1, 2):
        pipeline.put(instruction(sid=sid))
    assert wait_until(lambda: pipeline.manager["ready"] == 2)


def under_status(status):
    """Sets the status; the worker, which waits for input, takes the next
    item as usual and reads the status at its next turn (it then idles or
    drains its input). A round trip first makes sure that the worker has
    read the status of its turn and waits for input: a worker slow to start
    would find the status at its first turn and never take the item."""
    def wait(pipeline):
        pipeline.put(instruction(sid=0))
        assert pipeline.result().sid == 0
        time.sleep(0.3)
        pipeline.manager["status"] = status
        pipeline.put(instruction(sid=1))
        assert pipeline.result().sid == 1

    return wait


WAITS = {
    "for input": lambda pipeline: None,
    "while pending": under_status("PENDING"),
    "while draining": under_status("CANCELING"),
    "for room on its output": forwarding_blocked,
}


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_a_worker_whose_run_state_ends_leaves_quietly(own_state, tmp_path, wait):
    """Whatever the worker waits for, it finds that the run state has ended,
    shuts its stage object down and leaves with status 0 (an error would
    have left a traceback and status 1), writing nothing into the state."""
    pipeline = Pipeline(0, own_state.lock, own_state.map)
    pipeline.initialize([Stage(helpers.Finished, 1, 1, (str(tmp_path),))])
    (worker,) = workers(pipeline)
    try:
        pipeline.power()
        assert wait_until(lambda: worker.pid in helpers.markers(tmp_path, "built"))
        wait(pipeline)
        time.sleep(0.3)  # the worker waits
        own_state.shutdown()
        worker.join(30)
        assert worker.exitcode == 0
        assert helpers.markers(tmp_path, "shutdown") == [worker.pid]
    finally:
        helpers.stop_workers(pipeline.pool)


KILLED_SERVER = """
    import json, os, sys, time
    sys.path.insert(0, {tests!r})
    from multiprocessing import forkserver, resource_tracker
    import helpers_pipeline as helpers
    from veltra.bases import Instruction
    from veltra.pipeline import Pipeline, SharedState, Stage

    if __name__ == "__main__":
        folder, how = sys.argv[1], sys.argv[2]
        server = SharedState()
        state, lock = server.map, server.lock
        state.update(status="RUNNING", ready=0)
        pipeline = Pipeline(0, lock, state)
        size = 1 if how == "full" else -1
        pipeline.initialize([Stage(helpers.First, 2, size, (folder,)), Stage(helpers.Finished, 1, size, (folder,))])
        pipeline.power()
        workers = [worker.pid for stage in pipeline.pool for worker in stage]
        deadline = time.monotonic() + 60
        while len(helpers.markers(folder, "built")) < len(workers) and time.monotonic() < deadline:
            time.sleep(0.01)
        if how != "idle":
            # full: the last stage forwards one result and waits for room for
            # the next, the first stage's workers wait likewise; unread: the
            # results fill the pipe of the unbounded result queue, whose
            # feeding thread the last worker has to leave behind
            payload = bytes(200_000) if how == "unread" else b""
            sids = range(5 if how == "full" else 3)
            for sid in sids:
                pipeline.put(Instruction(1, sid, [payload]))
            while state["ready"] < (2 if how == "full" else len(sids)) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.3)
        report = {{"workers": workers, "state": server.pid, "fork server": forkserver._forkserver._forkserver_pid,
                   "resource tracker": resource_tracker._resource_tracker._pid}}
        with open(os.path.join(folder, "report.tmp"), "w") as file:
            json.dump(report, file)
        os.rename(os.path.join(folder, "report.tmp"), os.path.join(folder, "report.json"))
        time.sleep(600)
"""


def session_processes(session):
    """The live processes of `session` (orphans keep the session of their parent)."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == session and not gone(int(entry)):
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        found[int(entry)] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                pass
    return found


@pytest.mark.parametrize("how", ["idle", "full", "unread"])
def test_a_server_killed_outright_leaves_no_process_behind(tmp_path, how):
    """A server-like process with a shared run state and a pipeline of two
    stages is killed (SIGKILL) while its workers are idle, blocked on a full
    output queue, or have results in a pipe that nobody reads any more: its
    workers leave quietly once the state has ended (their stage objects shut
    down), and the fork server, the resource tracker and the state's serving
    process end with them."""
    script = tmp_path / "server.py"
    script.write_text(textwrap.dedent(KILLED_SERVER.format(tests=TESTS)))
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        server = subprocess.Popen([sys.executable, str(script), str(tmp_path), how], stdout=out, stderr=err,
                                  cwd=tmp_path, start_new_session=True)
    try:
        report = tmp_path / "report.json"
        assert wait_until(lambda: report.exists() or server.poll() is not None, 120), "the server did not start"
        assert report.exists(), (tmp_path / "err").read_text()
        pids = json.loads(report.read_text())
        started = set(pids["workers"]) | {pids["state"], pids["fork server"], pids["resource tracker"]}
        assert len(started) == 6 and started <= set(session_processes(server.pid))
        os.kill(server.pid, signal.SIGKILL)
        server.wait(30)
        assert wait_until(lambda: not session_processes(server.pid), 30), session_processes(server.pid)
        assert helpers.markers(tmp_path, "shutdown") == sorted(pids["workers"])
        assert "Traceback" not in (tmp_path / "err").read_text()
    finally:
        server.kill()
        server.wait(30)
        for pid in session_processes(server.pid):
            os.kill(pid, signal.SIGKILL)
