"""Monitor threads and monitor processes."""

import multiprocessing
import threading
import time

import pytest

import helpers_runtime as helpers
from veltra.thread import MonitorProcess, MonitorThread

# Every test here starts threads or processes.
pytestmark = pytest.mark.threads


class Log:
    """The owner's logger: keeps the critical lines and answers with them."""

    def __init__(self, answer=None):
        self.lines = []
        self.answer = answer

    def critical(self, text):
        self.lines.append(text)
        return text if self.answer is None else self.answer


class Owner:
    """What a monitor uses of its owner: the shared state, a lock, a logger,
    a home folder and a shutdown that counts its calls."""

    def __init__(self, home, manager=None, status="RUNNING"):
        self.manager = {"status": status} if manager is None else manager
        self.lock = threading.Lock()
        self.log = Log()
        self.home = home
        self.shutdowns = 0
        self.shutdown_error = None

    def shutdown(self):
        self.shutdowns += 1
        if self.shutdown_error and self.shutdowns == 1:
            raise self.shutdown_error


@pytest.fixture
def owner(tmp_path):
    return Owner(tmp_path)


@pytest.fixture
def uncaught(monkeypatch):
    """The failures that end threads, as the thread class reports them."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    return seen


def reports(home):
    """The texts of the error reports written under the owner's home."""
    return [path.read_bytes().decode() for path in sorted((home / "log" / "monitor").glob("*.bug"))]


def ended(monitor, seconds=10):
    monitor.join(seconds)
    return not monitor.is_alive()


def stop_after(owner, calls, answer):
    """A step that answers `answer` and sets "SHUTDOWN" at its `calls`-th call."""
    moments = []

    def step():
        moments.append(time.monotonic())
        if len(moments) == calls:
            owner.manager["status"] = "SHUTDOWN"
        return answer

    return step, moments


# ---------------------------------------------------------------- the loop


def test_false_makes_the_monitor_pause(owner):
    step, moments = stop_after(owner, 6, False)
    monitor = MonitorThread(step, "T/Monitor", parent=owner)
    assert ended(monitor)
    gaps = [later - earlier for earlier, later in zip(moments, moments[1:])]
    assert len(moments) == 6 and min(gaps) >= 0.019


def test_the_owners_wake_takes_the_place_of_the_pause(owner):
    """A pause through `wake` ends when `wake` returns: the owner's signal
    that the work came. It is handed the pause's length, and the monitor
    lets go of it at its end, as of its step."""
    pauses = []
    step, moments = stop_after(owner, 6, False)
    monitor = MonitorThread(step, "T/Monitor", parent=owner, wake=pauses.append)
    assert ended(monitor)
    assert len(moments) == 6 and pauses == [0.02] * 6
    assert "_wake" not in vars(monitor)


@pytest.mark.parametrize("answer", [True, 0, None, "", [], 0.0])
def test_other_answers_call_again_at_once(owner, answer):
    step, moments = stop_after(owner, 40, answer)
    monitor = MonitorThread(step, "I/Monitor", parent=owner)
    assert ended(monitor)
    # With a pause after each call, every gap would last 0.02 seconds or more.
    gaps = sorted(later - earlier for earlier, later in zip(moments, moments[1:]))
    assert len(moments) == 40 and gaps[len(gaps) // 2] < 0.005
    assert owner.shutdowns == 0 and owner.log.lines == []


@pytest.mark.parametrize("name, shutdowns", [
    ("W/Monitor", 1), ("T/Monitor", 0), ("I/Monitor", 0), ("F/Monitor", 0), (None, 0)])
def test_shutdown_status_before_the_first_call(tmp_path, name, shutdowns):
    owner = Owner(tmp_path, status="SHUTDOWN")
    calls = []
    monitor = MonitorThread(lambda: calls.append(1), name, parent=owner)
    assert ended(monitor)
    assert calls == [] and owner.shutdowns == shutdowns and owner.log.lines == []


def test_members_and_arguments(owner):
    seen = []

    def step(*args, **kwargs):
        seen.append((args, kwargs))
        owner.manager["status"] = "SHUTDOWN"

    parent_thread = threading.current_thread()
    monitor = MonitorThread(step, "F/Monitor", False, (1, "two"), {"three": 3}, owner)
    assert monitor.name == "F/Monitor" and monitor.daemon is False and monitor.parent is owner
    assert ended(monitor)
    assert seen == [((1, "two"), {"three": 3})]
    assert not {"_target", "_args", "_kwargs"} & set(vars(monitor))
    assert threading.current_thread() is parent_thread


def test_defaults(owner, uncaught):
    owner.manager["status"] = "SHUTDOWN"
    monitor = MonitorThread(parent=owner)
    assert ended(monitor)
    assert monitor.name == "None" and monitor.daemon is True and uncaught == []
    # Without an owner the status cannot be read, nor the failure reported.
    assert ended(MonitorThread())
    assert uncaught == [AttributeError]


@pytest.mark.parametrize(
    "kwargs, name, expected, given",
    [
        ({"name": 1}, "name", "str", "int"),
        ({"args": [1]}, "args", "tuple", "list"),
        ({"args": None}, "args", "tuple", "NoneType"),
        ({"kwds": None}, "kwds", "dict", "NoneType"),
    ],
)
def test_refused_arguments_start_no_thread(owner, kwargs, name, expected, given):
    before = threading.active_count()
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {given}\)$"):
        MonitorThread(lambda: True, parent=owner, **kwargs)
    assert threading.active_count() == before


# ------------------------------------------------------------ failures


@pytest.mark.parametrize("failure, text", [
    (ValueError("bad"), "ValueError@I/Monitor: bad"),
    (KeyError("x"), "KeyError@I/Monitor: 'x'"),
    (SystemExit(3), "SystemExit@I/Monitor: 3"),
    (KeyboardInterrupt(), "KeyboardInterrupt@I/Monitor: "),
])
def test_failed_step_is_logged_traced_and_shuts_the_owner_down(owner, failure, text):
    def failing_step():
        raise failure

    monitor = MonitorThread(failing_step, "I/Monitor", parent=owner)
    assert ended(monitor)
    assert owner.log.lines == [text] and owner.shutdowns == 1
    (report,) = reports(owner.home)
    assert report.startswith("\r\n") and f" {text}Traceback (most recent call last):\n" in report
    assert "in failing_step\n" in report
    assert report.endswith(f"{type(failure).__name__}: {str(failure)}\n".replace(": \n", "\n"))
    assert not {"_target", "_args", "_kwargs"} & set(vars(monitor))


def test_owner_without_manager(tmp_path):
    owner = Owner(tmp_path)
    del owner.manager
    monitor = MonitorThread(lambda: True, "T/Monitor", parent=owner)
    assert ended(monitor)
    assert owner.log.lines == ["AttributeError@T/Monitor: 'Owner' object has no attribute 'manager'"]
    assert owner.shutdowns == 1 and len(reports(tmp_path)) == 1


def test_failed_shutdown_of_the_result_watcher_is_handled(owner):
    owner.manager["status"] = "SHUTDOWN"
    owner.shutdown_error = RuntimeError("down")
    monitor = MonitorThread(lambda: True, "W/Monitor", parent=owner)
    assert ended(monitor)
    assert owner.log.lines == ["RuntimeError@W/Monitor: down"] and owner.shutdowns == 2


@pytest.mark.parametrize("spoil, error", [
    (lambda owner: setattr(owner.log, "answer", 42), TypeError),
    (lambda owner: delattr(owner, "home"), AttributeError),
    (lambda owner: delattr(owner, "log"), AttributeError),
])
def test_failed_report_ends_the_thread_without_shutdown(owner, uncaught, spoil, error):
    spoil(owner)

    def failing_step():
        raise ValueError("bad")

    monitor = MonitorThread(failing_step, "T/Monitor", parent=owner)
    assert ended(monitor)
    assert uncaught == [error] and owner.shutdowns == 0
    assert not {"_target", "_args", "_kwargs"} & set(vars(monitor))


def test_failed_shutdown_in_the_report_ends_the_thread(owner, uncaught):
    owner.shutdown_error = RuntimeError("down")

    def failing_step():
        raise ValueError("bad")

    monitor = MonitorThread(failing_step, "T/Monitor", parent=owner)
    assert ended(monitor)
    assert uncaught == [RuntimeError] and owner.shutdowns == 1 and len(reports(owner.home)) == 1


# ------------------------------------------------- missing shared status


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.01)


def test_missing_status_is_waited_for(tmp_path):
    owner = Owner(tmp_path, manager={})
    calls = []
    monitor = MonitorThread(lambda: calls.append(1) or False, "W/Monitor", parent=owner)
    time.sleep(0.1)
    assert monitor.is_alive() and calls == [] and owner.shutdowns == 0 and owner.log.lines == []
    owner.manager["status"] = "RUNNING"
    wait_for(lambda: calls)
    owner.manager["status"] = "SHUTDOWN"
    assert ended(monitor) and owner.shutdowns == 1 and owner.log.lines == []


class NativeState:
    """A native shared run state behind the two calls of the host's manager
    that the test makes."""

    def __init__(self):
        from veltra.pipeline import SharedState

        self.state = SharedState()

    def dict(self, **entries):
        self.state.map.update(entries)
        return self.state.map

    def shutdown(self):
        self.state.shutdown()


@pytest.fixture(params=["native", "host"])
def shared_state(request):
    """A shared map served by a process of its own, in either form the
    factory keeps it: the native state (its `map`) or the host's manager
    (a `dict` it serves); `shutdown` ends the serving process."""
    if request.param == "native":
        owner = NativeState()
    else:
        owner = multiprocessing.get_context("forkserver").Manager()
    try:
        yield owner
    finally:
        owner.shutdown()


def test_cleared_shared_state_and_gone_manager(tmp_path, shared_state):
    state = shared_state.dict(status="RUNNING")
    owner = Owner(tmp_path, manager=state)
    calls = []
    monitor = MonitorThread(lambda: calls.append(1) or False, "T/Monitor", parent=owner)
    wait_for(lambda: calls)
    state.clear()  # a restart clears the shared state
    time.sleep(0.1)
    waited = len(calls)
    time.sleep(0.1)
    assert monitor.is_alive() and len(calls) == waited and owner.shutdowns == 0
    state.update(status="RUNNING")  # the next build seeds it again
    wait_for(lambda: len(calls) > waited)
    shared_state.shutdown()  # the serving process is gone: the next read fails
    assert ended(monitor)
    assert owner.shutdowns == 1 and len(owner.log.lines) == 1
    assert owner.log.lines[0].split("@")[1].startswith("T/Monitor: ")


# --------------------------------------------------------------- is_active


def test_is_active_prints_only_after_the_end(owner, capsys):
    release = threading.Event()
    monitor = MonitorThread(lambda: release.wait(10), "T/Monitor", parent=owner)
    assert monitor.is_active() is None
    assert capsys.readouterr().out == ""
    owner.manager["status"] = "SHUTDOWN"
    release.set()
    assert ended(monitor)
    monitor.is_active()
    assert capsys.readouterr().out == "Thread T/Monitor is terminated!\n"


# ----------------------------------------------------------- MonitorProcess


@pytest.fixture
def forkserver_default():
    """Processes of the host's default kind start from a fork server."""
    previous = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method("forkserver", force=True)
    yield multiprocessing.get_context("forkserver")
    multiprocessing.set_start_method(previous, force=True)


def test_monitor_process_without_target(forkserver_default, capsys):
    process = MonitorProcess(name="Idle")
    assert process.daemon is True and process.name == "Idle"
    process.join(60)
    assert process.exitcode == 0
    process.is_active()
    assert capsys.readouterr().out == "Process Idle is terminated!\n"


def test_monitor_process_keeps_a_null_name(run_python):
    # A process started by fork takes its name over as it is; one started
    # from a fork server or by spawn must carry a text name (see the module).
    result = run_python("""
        import multiprocessing
        from veltra.thread import MonitorProcess
        if __name__ == "__main__":
            multiprocessing.set_start_method("fork")
            process = MonitorProcess()
            print(process.name, process._name, process.daemon)
            process.join(60)
            print(process.exitcode)
            process.is_active()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["None None True", "0", "Process None is terminated!"]


def test_monitor_process_runs_its_target_once(forkserver_default, capsys):
    results = forkserver_default.Queue()
    process = MonitorProcess(helpers.put_value, "Watcher", (results, "done"), {"twice": True})
    assert process.name == "Watcher" and process.daemon is True
    assert [results.get(timeout=60), results.get(timeout=60)] == ["done", "done"]
    process.join(60)
    assert process.exitcode == 0


def test_monitor_process_is_active_while_running(forkserver_default, capsys):
    process = MonitorProcess(helpers.nap, "Sleeper", (0.5,))
    process.is_active()
    assert capsys.readouterr().out == ""
    process.join(60)
    process.is_active()
    assert capsys.readouterr().out == "Process Sleeper is terminated!\n"
