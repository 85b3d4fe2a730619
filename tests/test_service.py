"""The stage service base and its pools."""

import concurrent.futures
import copy
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import pytest

import helpers_runtime as helpers
from helpers_runtime import gone, wait_until
from veltra.service import ProcessPoolExecutor, Service, ThreadPoolExecutor, interupt_handler, register

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads

FORKSERVER = multiprocessing.get_context("forkserver")


def logged(capsys):
    """The texts that the printing loggers wrote since the last call."""
    lines = capsys.readouterr().out.splitlines()
    return [line.split("] ", 1)[1].rsplit(" (", 1)[0] for line in lines if "] " in line]


# ------------------------------------------------------------------ Service


def test_defaults_build_no_pool(capsys):
    stage = helpers.Plain()
    assert list(vars(stage)) == ["log", "finished", "executor"]
    assert stage.executor is None and stage.finished is False
    assert stage.log.title == "Plain" and stage.log.exclude == ("tavelink", "veltra", "dravik")
    assert logged(capsys) == ["Plain[0] is ready!"]
    assert repr(stage) == "Plain"
    assert not hasattr(stage, "pid")


def test_service_is_abstract():
    assert Service.__doc__ == "Base class for all services"
    assert Service.execute.__isabstractmethod__
    for cls in (Service, helpers.Incomplete):
        with pytest.raises(TypeError, match="abstract"):
            cls()


def test_thread_pool_is_named_after_the_class(capsys):
    stage = helpers.Pooled("ThreadPoolExecutor", 8)
    try:
        assert type(stage.executor) is ThreadPoolExecutor and stage.executor._max_workers == 8
        assert stage.executor.submit(helpers.thread_name).result().startswith("Pooled")
        assert logged(capsys) == ["Pooled[8] is ready!"]
    finally:
        stage.shutdown()
    assert logged(capsys) == ["Shutting down the Pooled"]


@pytest.mark.parametrize("executor, max_workers", [
    ("None", 63), ("ProcessPool", 4), ("", 4), ("threadpoolexecutor", 4),
    # the pools refuse these counts
    ("ThreadPoolExecutor", 0), ("ProcessPoolExecutor", -1), ("ProcessPoolExecutor", 0),
])
def test_no_pool_without_error(capsys, executor, max_workers):
    stage = helpers.Pooled(executor, max_workers)
    assert stage.executor is None
    assert logged(capsys) == ["Pooled[0] is ready!"]
    assert stage.shutdown() is None
    assert logged(capsys) == []


def test_interrupt_while_building_the_pool_is_not_caught(monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(concurrent.futures.thread.ThreadPoolExecutor, "__init__", interrupted)
    with pytest.raises(KeyboardInterrupt):
        helpers.Pooled("ThreadPoolExecutor", 2)


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda: helpers.Plain(None), "executor", "str", "NoneType"),
        (lambda: helpers.Plain("None", True), "max_workers", "int", "bool"),
        (lambda: helpers.Plain("None", 4.0), "max_workers", "int", "float"),
        (lambda: helpers.Plain().start([]), "instruction", "dict", "list"),
        (lambda: helpers.Plain().start(None), "instruction", "dict", "NoneType"),
        (lambda: Service.execute(helpers.Plain(), None), "instruction", "dict", "NoneType"),
        (lambda: ProcessPoolExecutor(True), "max_workers", "int", "bool"),
        (lambda: ThreadPoolExecutor(2, None), "name", "str", "NoneType"),
        (lambda: interupt_handler(2, None, 1), "name", "str", "int"),
    ],
)
def test_refused_arguments(call, name, expected, given):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {given}\)$"):
        call()


def test_execute_of_the_base_returns_null():
    assert Service.execute(helpers.Plain(), {"x": 1}, more=2) is None


def test_start_records_the_pid(capsys):
    stage = helpers.Plain()
    capsys.readouterr()
    instruction = {"keep": 1}
    with pytest.raises(AttributeError):
        stage.start(instruction)
    assert instruction == {"keep": 1} and logged(capsys) == []

    stage.pid = 4321
    assert stage.start(instruction) is None
    assert instruction == {"keep": 1, "proc": {"sub": {"sub": {"Plain": 4321}}}}
    assert logged(capsys) == ["Start Plain"]
    other = {"proc": {"sub": {"sub": {"Other": 1}, "x": 2}}}
    stage.start(other)
    assert other == {"proc": {"sub": {"sub": {"Other": 1, "Plain": 4321}, "x": 2}}}
    assert stage.start() is None


@pytest.mark.parametrize("wait", [True, False])
def test_shutdown_cancels_pending_work_and_waits_only_when_asked(capsys, wait):
    stage = helpers.Pooled("ThreadPoolExecutor", 1)
    started, release = threading.Event(), threading.Event()

    def running():
        started.set()
        release.wait(10)

    first = stage.executor.submit(running)
    pending = [stage.executor.submit(helpers.nap, 0) for _ in range(3)]
    assert started.wait(10)
    if wait:
        threading.Timer(0.05, release.set).start()
    stage.shutdown(wait=wait)
    assert first.done() is wait
    assert all(future.cancelled() for future in pending)
    release.set()
    first.result(10)
    assert stage.executor is not None
    assert logged(capsys)[-1] == "Shutting down the Pooled"


def test_stage_classes_pickle_by_reference():
    assert pickle.loads(pickle.dumps(Service)) is Service
    assert pickle.loads(pickle.dumps(helpers.Plain)) is helpers.Plain
    stage = helpers.Plain()
    stage.finished = True
    for clone in (pickle.loads(pickle.dumps(stage)), copy.deepcopy(stage)):
        assert type(clone) is helpers.Plain and list(vars(clone)) == list(vars(stage))
        assert clone.finished is True and clone.executor is None


# -------------------------------------------------------------------- pools


def test_pool_defaults():
    pool = ProcessPoolExecutor()
    try:
        assert isinstance(pool, concurrent.futures.ProcessPoolExecutor)
        assert pool._max_workers == 4
        assert pool._initializer is register and pool._initargs == ("ProcessPool",)
    finally:
        pool.shutdown()
    threads = ThreadPoolExecutor()
    try:
        assert isinstance(threads, concurrent.futures.ThreadPoolExecutor)
        assert threads._max_workers == 1024 and threads._thread_name_prefix == "ThreadPool"
    finally:
        threads.shutdown()


def test_process_pool_workers_install_the_sigint_handler():
    stage = helpers.Pooled("ProcessPoolExecutor", 2)
    try:
        function, module, keywords = stage.executor.submit(helpers.sigint_handler).result(60)
        assert (function, module, keywords) == ("interupt_handler", "veltra.service", {"name": "Pooled"})
    finally:
        stage.shutdown()


def test_sigint_ends_a_pool_worker_with_status_0():
    stage = helpers.Pooled("ProcessPoolExecutor", 1)
    try:
        stage.executor.submit(helpers.worker_pid).result(60)
        (worker,) = stage.executor._processes.values()
        os.kill(worker.pid, signal.SIGINT)
        worker.join(30)
        assert worker.exitcode == 0
    finally:
        stage.shutdown()


def test_interupt_handler_asks_to_leave_with_no_status():
    with pytest.raises(SystemExit) as leaving:
        interupt_handler(signal.SIGINT, None)
    assert leaving.value.code is None


def test_shutdown_leaves_no_pool_worker():
    stage = helpers.Pooled("ProcessPoolExecutor", 3)
    workers = set(stage.executor.map(helpers.worker_pid, range(12), chunksize=1))
    stage.shutdown()
    assert all(gone(pid) for pid in workers)


def test_process_pool_inside_a_forkserver_worker():
    results = FORKSERVER.Queue()
    worker = FORKSERVER.Process(target=helpers.pool_round_trip, args=(results,))
    worker.start()
    try:
        workers, children_left = results.get(timeout=60)
    finally:
        worker.join(60)
    assert worker.exitcode == 0
    assert workers and children_left == []
    assert all(gone(pid) for pid in workers)


def test_owner_ending_with_an_error_and_a_live_pool_ends():
    # The pool is destroyed while the owner's interpreter exits; that must
    # not hang the owner. The hang did not come every time: try a few.
    for _ in range(8):
        owner = FORKSERVER.Process(target=helpers.fail_with_live_pool)
        owner.start()
        owner.join(60)
        if owner.exitcode is None:
            owner.kill()
            owner.join()
            pytest.fail("the owner of a live pool hung while ending with an error")
        assert owner.exitcode == 1


def test_pool_workers_end_with_a_terminated_owner():
    results = FORKSERVER.Queue()
    owner = FORKSERVER.Process(target=helpers.hold_pool, args=(results,))
    owner.start()
    try:
        workers = results.get(timeout=60)
        assert not any(gone(pid) for pid in workers)
    finally:
        owner.terminate()
        owner.join(30)
    assert wait_until(lambda: all(gone(pid) for pid in workers))


def test_printed_lines_of_several_processes_stay_whole(tmp_path):
    # Stage workers print to one output; unbuffered, a line and its end used
    # to go out in two writes, and another process's line could come between.
    script = (
        "import sys\n"
        "from tavelink import OrvelPrint\n"
        "log = OrvelPrint(title=sys.argv[1])\n"
        "for i in range(2000):\n"
        "    log.info('line %d of a stage that is ready' % i)\n"
    )
    read, write = os.pipe()
    try:
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        writers = [subprocess.Popen([sys.executable, "-c", script, f"W{n}"], stdout=write, env=env)
                   for n in range(4)]
        os.close(write)
        write = None
        with os.fdopen(read, "r") as output:
            read = None
            lines = output.read().splitlines()
        assert all(writer.wait(timeout=120) == 0 for writer in writers)
    finally:
        for fd in (read, write):
            if fd is not None:
                os.close(fd)
    assert len(lines) == 4 * 2000
    assert all(line.count("] line ") == 1 and line.endswith(")") for line in lines)
