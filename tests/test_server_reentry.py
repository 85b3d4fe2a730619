"""The server's own code calling back into it: a hook of the concrete server
(`finalize`, `signal`, `start`), the recorder or a signal handler that calls
a transition while the server is inside one of its own steps, beside a
client's transition; and a build that fails half way. Whole servers with
real stage workers; a hook that sleeps stands for a preempted thread.
"""

import os
import signal
import threading
import time

import pytest

from helpers_factory import CLIENT, alice, build, built, command, reaches, submit  # noqa: F401
from helpers_runtime import gone
from helpers_server import Last, Server, Step, wait_until

pytestmark = pytest.mark.threads  # every test here starts threads and processes

NOT_READY = "server not ready!"

#: The transitions that a hook or a client calls.
TRANSITIONS = {
    "restart": lambda server: server.restart(),
    "shutdown": lambda server: server.shutdown(),
    "build": build,
}


def monitors(server):
    return [server.tth, server.ith, server.wth, server.fth]


def workers(server):
    return [worker.pid for stage in server.pipeline.pool for worker in stage]


def in_thread(call):
    """Runs `call` in a thread of its own; an event set once it has returned."""
    returned = threading.Event()

    def run():
        call()
        returned.set()

    threading.Thread(target=run, daemon=True).start()
    return returned


class CallingBack(Server):
    """A concrete server that calls a transition from inside one of the
    server's calls into it: `plan` names the place ("finalize", "signal",
    "recorder") and the transition. The call comes a second after the test
    learns that the place was reached (`entered`), as if the thread were
    preempted there; `returned` is set once the transition has returned."""

    def __init__(self, home, **kwds):
        self.plan = None
        self.entered = threading.Event()
        self.returned = threading.Event()
        super().__init__(home, **kwds)
        self.signal = Signal(self)
        recorded_save = self.recorder.save

        def save(tid, **kwds):
            self.call_back("recorder")
            return recorded_save(tid, **kwds)

        self.recorder.save = save

    def call_back(self, place):
        plan = self.plan
        if plan is None or plan[0] != place:
            return
        self.plan = None
        self.entered.set()
        time.sleep(1.0)
        TRANSITIONS[plan[1]](self)
        self.returned.set()

    def finalize(self, result):
        self.call_back("finalize")


class Signal:
    """The server's optional event: set after every result the watcher takes."""

    def __init__(self, server):
        self.server = server

    def set(self):
        self.server.call_back("signal")


@pytest.fixture
def calling_back(make_server):
    server = make_server(kind=CallingBack)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        yield server


@pytest.mark.parametrize("place", ["finalize", "signal", "recorder"])
@pytest.mark.parametrize("hook", ["restart", "shutdown"])
@pytest.mark.parametrize("client", ["restart", "build"])
def test_a_transition_from_the_servers_own_call_beside_a_clients_transition(calling_back, place, hook, client):
    """The storage worker's `finalize` and the recorder's save, and the
    result watcher's `signal`, call a transition a second after they were
    reached; in that second a client calls its own. Both return, one after
    the other, and the server works on: a build gives it a generation whose
    task finishes."""
    server = calling_back
    server.plan = (place, hook)
    submit(server, 1, steps=2)
    assert server.entered.wait(30)
    returned = in_thread(lambda: TRANSITIONS[client](server))
    assert returned.wait(30), "the client's transition never returned"
    assert server.returned.wait(30), "the transition of the server's own call never returned"
    # The call's transition has run (one called while the server holds a
    # lock of its own runs once the lock is let go, after the call returned).
    if hook == "restart":
        assert wait_until(lambda: server.calls.count("start") == (2 if client == "restart" else 1))
    else:
        assert wait_until(lambda: ("terminate", True) in server.calls)
    build(server)
    submit(server, 2, steps=2)
    assert reaches(server, 2)
    command(server, "alice", "after")
    assert server.waitfor() == "after"


class HandingOver(Server):
    """A concrete server whose `start` has another thread build and waits for it."""

    def start(self):
        super().start()
        builder = threading.Thread(target=build, args=(self,))
        builder.start()
        builder.join()


def test_a_start_that_waits_for_a_build_in_another_thread(make_server):
    """A restart hands over to `start`, which waits for a build that another
    thread makes: the restart returns, and the new generation runs a task."""
    server = make_server(kind=HandingOver)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        restarted = in_thread(server.restart)
        assert restarted.wait(30), "the restart waits for the build that its start waits for"
        submit(server, 1, steps=2)
        assert reaches(server, 1)


# ------------------------------------------------------------------ a signal handler


class Interrupting:
    """A stage's constructor argument whose pickling, as its worker starts,
    raises SIGINT in the main thread (the first time); it arrives as the text
    "None", the stage base's default."""

    fired = False

    def __reduce__(self):
        if not Interrupting.fired and threading.current_thread() is threading.main_thread():
            Interrupting.fired = True
            signal.raise_signal(signal.SIGINT)
        return (str, ("None",))


@pytest.fixture
def sigint_calls_shutdown():
    """SIGINT's handler in the main thread calls what the test puts in `calls`."""
    calls = []
    before = signal.signal(signal.SIGINT, lambda signum, frame: [call() for call in calls])
    yield calls
    signal.signal(signal.SIGINT, before)


@pytest.mark.parametrize("first", [True, False], ids=["first build", "later build"])
def test_a_signal_handlers_shutdown_inside_a_build_leaves_a_state_the_server_says(
        make_server, sigint_calls_shutdown, first):
    """The main thread is starting the second stage's worker, inside a build,
    when a SIGINT handler calls `shutdown`: the build returns, and the server
    ends shut down (status "SHUTDOWN", no monitor, no stage worker), or
    running with all its monitors and workers."""
    server = make_server()
    sigint_calls_shutdown.append(server.shutdown)
    Interrupting.fired = False
    with server.connect(*CLIENT):
        server.login("alice")
        if not first:
            build(server)
        server.build([Step, Step], [(), (Interrupting(),)])
    assert Interrupting.fired

    def consistent():
        status = server.manager.get("status")
        threads = [thread.is_alive() for thread in monitors(server)]
        processes = [pid is not None and not gone(pid) for pid in workers(server)]
        if status == "SHUTDOWN":
            return not any(threads) and not any(processes)
        return status == "RUNNING" and all(threads) and all(processes)

    assert wait_until(consistent, 15), (server.manager.get("status"), monitors(server), workers(server))
    time.sleep(1.0)
    assert consistent(), (server.manager.get("status"), monitors(server), workers(server))


# ------------------------------------------------------------------ a build that fails


@pytest.fixture
def busy(built):
    """alice's built server running task 1, which naps 2 s in all."""
    submit(built, 1, steps=40, method="nap", extra={"seconds": 0.05})
    assert wait_until(lambda: built.track(1)["status"] == "Running")
    return built


@pytest.mark.parametrize(
    "stages, args, error",
    [
        ([Step, Last], [()], IndexError),  # fewer argument tuples than stages
        ([42, Last], [(), ()], TypeError),  # a stage that is no class
        ([Step, Last], [(), 7], TypeError),  # arguments that are no tuple or list
    ],
)
def test_a_build_given_what_it_cannot_build_leaves_the_server_as_it_was(busy, stages, args, error):
    server = busy
    running = workers(server), monitors(server)
    with pytest.raises(error):
        server.build(stages, args)
    assert (workers(server), monitors(server)) == running
    assert reaches(server, 1)  # not cut off
    command(server, "alice", "answered")
    assert server.waitfor() == "answered"
    submit(server, 2, steps=2)
    assert reaches(server, 2)


def test_a_build_whose_workers_cannot_start_leaves_a_server_that_is_not_running(busy, logs):
    """The last stage's worker cannot start (its arguments cannot travel):
    the build raises, and the server says that it does not run: the status
    reads "SHUTDOWN", as `suspend` answers, the task that ran is cut off,
    waits answer "server not ready!", a command fed is dropped with a
    warning and a task waits "Pending", until a build that succeeds runs it."""
    server = busy
    with pytest.raises(TypeError):
        server.build([Step, Last], [(), (threading.Lock(),)])
    # One state, read the same everywhere: the shared status, as `suspend`.
    assert server.manager["status"] == "SHUTDOWN"
    with pytest.raises(RuntimeError, match="shut down"):
        server.suspend()
    started = workers(server)
    assert wait_until(lambda: all(pid is None or gone(pid) for pid in started))
    assert reaches(server, 1, "Failed")
    waited = []

    def wait():
        with server.connect(*CLIENT):
            waited.append(server.waitfor())

    waiting = threading.Thread(target=wait, daemon=True)
    waiting.start()
    waiting.join(10)
    assert waited == [NOT_READY]
    logs.clear()
    command(server, "alice", "lost")
    assert any("dropped" in text for text in logs.texts("WARNING", ""))
    submit(server, 2, steps=2)
    time.sleep(0.5)
    assert server.track(2)["status"] == "Pending"
    build(server)
    assert reaches(server, 2)


# ------------------------------------------------------------------ the order of owed and later calls


class OwingFromSave(Server):
    """A concrete server whose recorder's save of a task calls the transition
    that `plan` names (owed: the storage worker holds `serving`) and then
    takes 1.5 s more, as a slow disk would; `called` is set once the
    transition was called."""

    def __init__(self, home, **kwds):
        self.plan = None
        self.called = threading.Event()
        super().__init__(home, **kwds)
        recorded_save = self.recorder.save

        def save(tid, **kwds):
            plan, self.plan = self.plan, None
            if plan is not None:
                TRANSITIONS[plan](self)
                self.called.set()
                time.sleep(1.5)
            return recorded_save(tid, **kwds)

        self.recorder.save = save


@pytest.mark.parametrize("owed, client", [("shutdown", "build"), ("restart", "build"), ("build", "shutdown")])
def test_an_owed_transition_that_a_later_call_has_overtaken_is_dropped(make_server, logs, owed, client):
    """The recorder's save calls `owed`, which is owed to the storage worker;
    half a second later a client calls `client`, which returns. The client's
    call came last and decides: the owed transition is dropped, with a
    warning, and the server is as the client left it."""
    server = make_server(kind=OwingFromSave)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        server.plan = owed
        submit(server, 1, steps=1)
        assert server.called.wait(30)
        time.sleep(0.5)
        TRANSITIONS[client](server)
        assert reaches(server, 1)  # the save is over: what was owed to it has run, or was dropped
        time.sleep(1.0)
        if client == "build":
            assert server.manager["status"] == "RUNNING"
            command(server, "alice", "after")
            assert server.waitfor() == "after"
            submit(server, 2, steps=2)
            assert reaches(server, 2), server.track(2)
            assert "start" not in server.calls and ("terminate", True) not in server.calls
        else:
            assert server.manager["status"] == "SHUTDOWN"
            assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(server)), 10)
            assert all(pid is None or gone(pid) for pid in workers(server))
        assert any(text.startswith(f"The {owed} that was owed") and "is dropped" in text
                   for text in logs.texts("WARNING", "")), logs.texts("WARNING", "")


# ------------------------------------------------------------------ a build on a monitor's way out


class BackByItself(Server):
    """A deployment that comes back by itself: the first `finalize` that runs
    on the result watcher's thread builds the server again. The recorder's
    save of task 1 takes 3 s, so that task 2's save waits behind it."""

    def __init__(self, home, **kwds):
        self.rebuilt = threading.Event()
        super().__init__(home, **kwds)
        recorded_save = self.recorder.save

        def save(tid, **kwds):
            if tid == 1:
                time.sleep(3.0)
            return recorded_save(tid, **kwds)

        self.recorder.save = save

    def finalize(self, result):
        if threading.current_thread().name == "W/Monitor" and not self.rebuilt.is_set():
            self.rebuilt.set()
            build(self)


def test_a_build_made_on_the_result_watchers_way_out_gets_a_live_watcher(make_server):
    """A stage worker is killed; the result watcher shuts the server down on
    its way out, which serves task 2's waiting save, whose `finalize` builds
    the server again in the watcher's thread. The new generation has a
    result watcher that lives on: its next task finishes and a command is
    answered."""
    server = make_server(kind=BackByItself)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=1)
        submit(server, 2, steps=1)
        assert wait_until(lambda: server.track(2)["status"] == "Running" or server.track(2)["step"] >= 1)
        time.sleep(0.5)  # task 2's end comes, and its save waits behind task 1's
        os.kill(workers(server)[0], signal.SIGKILL)  # as the out-of-memory killer would
        assert server.rebuilt.wait(30)
        assert wait_until(lambda: server.manager.get("status") == "RUNNING"
                          and all(thread.is_alive() for thread in monitors(server)), 10)
        time.sleep(1.0)
        assert all(thread.is_alive() for thread in monitors(server)), monitors(server)
        submit(server, 3, steps=2)
        assert reaches(server, 3), server.track(3)
        command(server, "alice", "answered")
        assert server.waitfor() == "answered"


class LateWatcher(Server):
    """A concrete server whose result watcher, on its way out, comes to its
    shutdown only once `built` is set: as a watcher preempted between its
    read of "SHUTDOWN" and its shutdown would."""

    def __init__(self, home, **kwds):
        self.built = threading.Event()
        super().__init__(home, **kwds)

    def shutdown(self):
        if threading.current_thread().name == "W/Monitor":
            self.built.wait(30)
        return super().shutdown()


def test_the_shutdown_of_a_watcher_that_a_build_replaced_ends_nothing(make_server):
    """A client shuts the server down, then restarts and builds it while the
    old result watcher, on its way out, has not yet come to its shutdown.
    That shutdown is for the generation the client ended: the new one runs
    on, its task finishes and a command is answered."""
    server = make_server(kind=LateWatcher)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        old_watcher = server.wth
        server.shutdown()
        assert wait_until(lambda: getattr(old_watcher, "_ending", False), 10)
        server.restart()
        build(server)
        server.built.set()
        old_watcher.join(30)
        assert not old_watcher.is_alive()
        assert server.manager.get("status") == "RUNNING"
        assert all(thread.is_alive() for thread in monitors(server)), monitors(server)
        submit(server, 1, steps=2)
        assert reaches(server, 1), server.track(1)
        command(server, "alice", "answered")
        assert server.waitfor() == "answered"


# ------------------------------------------------------------------ at once or owed: where the thread is


class RestartingMemory(Server):
    """A concrete server whose redefined `memory` restarts the server once,
    when `armed`, and notes whether the restart had run (its `start` called)
    by the time the call returned."""

    def __init__(self, home, **kwds):
        self.armed = False
        self.ran_at_once = None
        super().__init__(home, **kwds)

    def memory(self, pid=os.getpid(), children=False):
        if self.armed:
            self.armed = False
            self.restart()
            self.ran_at_once = "start" in self.calls
        return super().memory(pid, children)


@pytest.mark.parametrize("caller, at_once", [("a client", True), ("a shutdown's own work", False)])
def test_a_redefined_operation_runs_a_transition_at_once_unless_the_server_is_inside_its_own_steps(
        make_server, caller, at_once):
    """The same redefined `memory` calls `restart`: called by a client, which
    holds no lock of the server's, the restart runs at once; called by a
    shutdown (its memory log's flush), it is owed and runs once the shutdown
    is over."""
    server = make_server(kind=RestartingMemory)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        server.armed = True
        if caller == "a client":
            server.memory()
        else:
            server.shutdown()
        assert server.ran_at_once is at_once
        assert "start" in server.calls  # the owed one has run by the time the shutdown returned
        build(server)
        submit(server, 1, steps=2)
        assert reaches(server, 1)
