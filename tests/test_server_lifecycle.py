"""The server's life, one generation after another: a build begins one, and
a restart, a shutdown or the next build ends it. What the generation
started ends with it: the waits for answers, the commands fed and their
answers, the running task and the stage workers. Whole servers with real
stage workers throughout.
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from helpers_factory import CLIENT, alice, build, built, reaches, reboot_program, row, submit  # noqa: F401
from helpers_runtime import gone
from helpers_server import Last, Server, SlowToStop, SlowTruth, Step, Stubborn, Unmade, Vanishing, wait_until
from helpers_threads import run_all
from veltra.bases import Instruction

pytestmark = pytest.mark.threads  # every test here starts threads and processes

NOT_READY = "server not ready!"


def command(server, answer, seconds=0.0):
    """Feeds a command of alice whose answer is `answer`; it naps `seconds` in each stage."""
    method, extra = ("nap", {"seconds": seconds}) if seconds else ("step", {})
    server.feed(Instruction(-1, 0, {"answer": answer}, method, extra, user="alice"), wait=0)


def waiting(server, call, address=CLIENT):
    """Runs `call` for the client at `address` in a thread of its own; the
    thread and the list that receives its answer."""
    answers = []

    def run():
        with server.connect(*address):
            answers.append(call())

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, answers


def ended(thread, seconds=10):
    thread.join(seconds)
    return not thread.is_alive()


def workers(server):
    return [worker.pid for stage in server.pipeline.pool for worker in stage]


class Rebuilding(Server):
    """A concrete server whose `start` builds again at once, as a restart
    hands over to it: no moment passes without a seeded shared state."""

    def start(self):
        super().start()
        build(self)


#: The steps that end a generation and begin the next, on a built server.
RENEWALS = {
    "restart, then build": lambda server: (server.restart(), build(server)),
    "build": build,
    "power off, then build": lambda server: (server.pipeline.power("off"), build(server)),
    "restart whose start builds": lambda server: server.restart(),
}


@pytest.fixture(params=list(RENEWALS))
def renewal(request, make_server):
    """alice's built server (one that builds in its `start` for that case) and the step that renews it."""
    server = make_server(kind=Rebuilding if request.param == "restart whose start builds" else Server)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        yield server, RENEWALS[request.param]


class SlowToKeep(Server):
    """Stores its task runner a moment after the runner has started, as a
    loaded machine may."""

    def __setattr__(self, name, value):
        if name == "tth":
            time.sleep(0.5)
        super().__setattr__(name, value)


def test_a_monitor_acts_as_the_server_from_its_first_step(make_server, logs):
    """A task waits when the first build starts the task runner, which runs
    it before the server has stored the runner: the runner still acts for
    every user, as the server's own thread."""
    server = make_server(kind=SlowToKeep)
    with server.connect(*CLIENT):
        server.login("alice")
        submit(server, 1, steps=2)
        build(server)
        assert reaches(server, 1)
    assert logs.texts("CRITICAL") == []
    assert not [text for text in logs.texts("WARNING", "") if text.startswith("Please login first")]


# ------------------------------------------------------------------ waits


def test_a_command_wait_ends_with_the_generation_that_fed_its_command(renewal):
    """The command naps in a stage when the generation ends: its wait ends
    "server not ready!", whatever comes after the end, and the new
    generation answers the next command."""
    server, renew = renewal
    command(server, "slow", seconds=1.0)
    wait, answers = waiting(server, server.waitfor)
    time.sleep(0.3)
    renew(server)
    assert ended(wait), "the wait outlives its generation"
    assert answers == [NOT_READY]
    command(server, "next")
    assert server.waitfor() == "next"


@pytest.mark.parametrize("renew", ["shutdown, then build", "restart, then build", "build"])
def test_a_result_counted_but_never_handed_on_keeps_no_wait_past_its_generation(built, renew):
    """A stage worker counted a result in "ready" and was stopped before it
    handed the result on (a busy last stage waits for room on its output):
    the result watcher waits for that result in the pipeline's `result`. The
    generation's end releases the wait: the transition returns, and the new
    generation answers its first command, well within the watcher's 15
    seconds."""
    with built.lock:  # as the last stage counts a result before it hands it on
        built.manager["ready"] = built.manager["ready"] + 1
    time.sleep(0.5)  # the watcher waits for that result now
    began = time.monotonic()
    if renew != "build":
        (built.shutdown if renew.startswith("shutdown") else built.restart)()
    build(built)
    command(built, "first")
    assert built.waitfor() == "first"
    assert time.monotonic() - began < 10, "a wait on the ended generation's work held the new one up"


def test_a_load_whose_read_is_being_served_ends_with_its_generation(built, monkeypatch):
    """The storage worker reads from a slow disk as the server restarts and
    is built again: the load ends, and a load of the new generation gets
    its own answer."""
    submit(built, 1, steps=2)
    assert reaches(built, 1)
    read, reading = built.recorder.read, threading.Event()

    def slow(tid, limit=100):
        reading.set()
        time.sleep(1.0)
        return read(tid, limit)

    monkeypatch.setattr(built.recorder, "read", slow)
    load, answers = waiting(built, lambda: built.load(1))
    assert reading.wait(10)
    built.restart()
    build(built)
    assert ended(load), "the load outlives its generation"
    assert answers == [NOT_READY]
    assert [stored["sid"] for stored in built.load(1)] == [0, 1]


@pytest.mark.parametrize("stop", ["restart", "shutdown"])
def test_commands_fed_before_a_stop_are_dropped_with_their_answers(built, stop):
    """Three commands are fed, the first naps in a stage as the server
    stops; after the next build the client's new command gets its own
    answer, not one of the old ones."""
    for answer, seconds in (("old-1", 1.5), ("old-2", 0), ("old-3", 0)):
        command(built, answer, seconds)
    wait, answers = waiting(built, built.waitfor)
    time.sleep(0.5)
    getattr(built, stop)()
    assert ended(wait) and answers == [NOT_READY]
    build(built)
    command(built, "fresh")
    assert built.waitfor() == "fresh"
    time.sleep(0.5)  # nothing of the old generation comes after it
    assert built.manager["waiter"] is None


@pytest.mark.parametrize("ending", [build, lambda server: (server.restart(), build(server))],
                         ids=["build", "restart, then build"])
def test_a_command_fed_between_a_restart_and_its_build_is_dropped_with_its_wait(built, logs, ending):
    """After a restart alice feeds a command, waits for it and loads a
    finished task's results: no generation runs, so both waits answer "server
    not ready!" and the command is dropped. The build that comes 0.3 s later
    runs none of it: her next command gets its own answer."""
    submit(built, 1, steps=2)
    assert reaches(built, 1)
    built.restart()
    command(built, "c0")
    wait, answers = waiting(built, built.waitfor)
    load, loaded = waiting(built, lambda: built.load(1))
    time.sleep(0.3)
    ending(built)
    assert ended(wait) and ended(load)
    assert answers == loaded == [NOT_READY]
    assert "Task[-1] step 0 dropped: the server does not run" in logs.texts("WARNING", "")
    command(built, "d0")
    assert built.waitfor() == "d0"
    assert [stored["sid"] for stored in built.load(1)] == [0, 1]


@pytest.mark.parametrize("renew", [build, lambda server: (server.restart(), build(server))],
                         ids=["build", "restart, then build"])
def test_an_answer_worked_out_as_its_generation_ends_is_dropped(built, renew):
    """The result watcher works out a command's answer (its truth test takes
    3 s) while the generation ends and the next begins: the old answer never
    reaches the new generation, whose next command gets its own."""
    SlowTruth.begun.clear()
    SlowTruth.over.clear()
    command(built, SlowTruth())
    assert SlowTruth.begun.wait(30)
    renew(built)
    assert SlowTruth.over.wait(30)
    time.sleep(0.2)  # the old answer is delivered or dropped by now
    command(built, "fresh")
    assert built.waitfor() == "fresh"


# ------------------------------------------------------------------ transitions at once


def stage_children(make_server):
    """The process ids of the stage workers that the test process started and that still run."""
    return {child.pid for child in make_server.children() if child.name != "SharedState"}


#: Two transitions started at once, on a server that runs a long task.
TWO_AT_ONCE = {
    "build beside build": (build, build),
    "shutdown beside build": (lambda server: server.shutdown(), build),
    "restart and build, twice": ((lambda server: (server.restart(), build(server))),) * 2,
    "restart beside build": (lambda server: server.restart(), build),
    "shutdown beside restart": (lambda server: server.shutdown(), lambda server: server.restart()),
}


@pytest.mark.parametrize("pair", list(TWO_AT_ONCE))
def test_transitions_at_once_run_one_after_the_other(built, make_server, logs, pair):
    """Task 1 runs its 50 steps when two threads start two transitions
    together; a final build follows. Every outcome is one that the two give
    one after the other: task 1 is cut off, no stage worker runs outside the
    pool, and the next task and command are answered."""
    submit(built, 1, steps=50, method="nap", extra={"seconds": 0.05})
    assert wait_until(lambda: built.track(1)["step"] >= 1)
    barrier = threading.Barrier(2)

    def at_once(transition):
        def go():
            with built.connect(*CLIENT):
                barrier.wait(10)
                transition(built)
        return go

    run_all([at_once(transition) for transition in TWO_AT_ONCE[pair]], seconds=60)
    build(built)
    assert built.track(1)["status"] == "Failed" and row(built, 1) == "Failed"
    assert wait_until(lambda: stage_children(make_server) == set(workers(built)), 10), \
        (stage_children(make_server), workers(built))
    submit(built, 2, steps=2)
    assert reaches(built, 2, seconds=20), built.track(2)
    command(built, "after")
    assert built.waitfor() == "after"
    assert logs.texts("CRITICAL") == []


@pytest.mark.parametrize("operation", ["suspend", "resume"])
def test_a_server_that_has_shut_down_refuses_suspend_and_resume(built, operation):
    """Right after a shutdown the status stays "SHUTDOWN", so the monitors end."""
    built.shutdown()
    with pytest.raises(RuntimeError, match="shut"):
        getattr(built, operation)()
    assert built.manager["status"] == "SHUTDOWN"
    monitors = [built.tth, built.ith, built.wth, built.fth]
    assert wait_until(lambda: not any(thread.is_alive() for thread in monitors), 10)


# ------------------------------------------------------------------ reboot beside the rest


class SlowToEnd(Server):
    """A concrete server whose `terminate` for a reboot takes half a second
    before it stops the stage workers, as if its thread were preempted."""

    def terminate(self, itself=True):
        if not itself:
            time.sleep(0.5)
        super().terminate(itself)


#: What another client does while a reboot runs.
BESIDE_A_REBOOT = {
    "build": build,
    "restart": lambda server: server.restart(),
    "shutdown": lambda server: server.shutdown(),
}


@pytest.mark.parametrize("other", list(BESIDE_A_REBOOT))
def test_a_reboot_that_fails_beside_another_transition_and_a_wait(make_server, logs, monkeypatch, tmp_path, other):
    """alice waits for a command's answer while one client reboots (neither
    the launcher nor the interpreter can be started) and another calls
    `other` as the reboot's `terminate` runs. Every call returns, the wait
    with "server not ready!", no monitor's step fails, and a build gives a
    server whose next task finishes."""
    server = make_server(kind=SlowToEnd)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
    (tmp_path / "empty").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    wait, answers = waiting(server, server.waitfor)

    def rebooting():
        with pytest.raises(FileNotFoundError):
            server.reboot()

    def beside():
        time.sleep(0.2)  # inside the reboot's terminate
        with server.connect(*CLIENT):
            BESIDE_A_REBOOT[other](server)

    run_all([rebooting, beside], seconds=60)
    assert ended(wait) and answers == [NOT_READY]
    with server.connect(*CLIENT):
        build(server)
        submit(server, 1, steps=2)
        assert reaches(server, 1)
    assert logs.texts("CRITICAL") == []


#: The program of the child process: it builds a server, has one thread
#: restart and build it again and again and another wait for answers, and
#: reboots meanwhile. It notes every process it has seen in PROCESSES as its
#: reboot's `terminate` runs.
REBOOT_BESIDE = reboot_program(
    """
    seen = set()

    def note():
        seen.update(child.pid for child in multiprocessing.active_children())

    class Noting(Server):
        def build(self, stages, args):
            super().build(stages, args)
            note()

        def terminate(self, itself=True):
            super().terminate(itself)
            note()
            seen.update([forkserver._forkserver._forkserver_pid, resource_tracker._resource_tracker._pid])
            with open(os.environ["PROCESSES"], "w") as noted:
                json.dump(sorted(seen), noted)

    server = Noting(os.environ["SERVER_HOME"])
    server.adduser("alice", "lab")
    with server.connect():
        server.login("alice")
        build(server)

    def renewing():
        with server.connect():
            while True:
                server.restart()
                build(server)

    def waiting():
        with server.connect():
            while True:
                server.waitfor()

    for target in (renewing, waiting):
        threading.Thread(target=target, daemon=True).start()
    time.sleep(1.0)
    os.environ["REBOOTED"] = "1"
    server.reboot()
    sys.exit("reboot returned")
    """
)


def test_a_reboot_beside_transitions_and_waits_leaves_no_process_of_the_old_server(tmp_path):
    """One thread restarts and builds the server again and again, another
    waits for answers, as the main thread reboots: the process is replaced,
    and every process that the old server ran ends."""
    script = tmp_path / "server.py"
    script.write_text(REBOOT_BESIDE)
    (tmp_path / "empty").mkdir()
    env = dict(os.environ, PATH=str(tmp_path / "empty"), TESTS=str(Path(__file__).parent),
               SERVER_HOME=str(tmp_path / "home"), PROCESSES=str(tmp_path / "processes.json"),
               REPORT=str(tmp_path / "report.json"))
    env.pop("REBOOTED", None)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "report.json").read_text()) == [sys.executable, str(script)]
    processes = json.loads((tmp_path / "processes.json").read_text())
    assert len(processes) >= 5  # the workers, the shared state's, the fork server and the resource tracker
    assert wait_until(lambda: all(gone(pid) for pid in processes), 30), [pid for pid in processes if not gone(pid)]


# ------------------------------------------------------------------ reboots and builds that fail


def says_it_does_not_run(server):
    """Whether every part of the server tells that it does not run: the
    shared status, `suspend`, a command's wait, and a task submitted now,
    which waits "Pending"; the task is `tid` 9."""
    if server.manager["status"] != "SHUTDOWN":
        return False
    with pytest.raises(RuntimeError, match="shut down"):
        server.suspend()
    wait, answers = waiting(server, server.waitfor)
    submit(server, 9, steps=2)
    time.sleep(1.5)  # the monitors' turns, and the watcher's look at the workers
    return ended(wait) and answers == [NOT_READY] and server.track(9)["status"] == "Pending"


def test_a_reboot_that_fails_after_terminate_stopped_the_workers_leaves_a_server_that_says_so(built, logs,
                                                                                            tmp_path, monkeypatch):
    """Task 1 runs its 40 steps when a reboot, whose `terminate` stops the
    stage workers, can start neither the launcher nor the interpreter: the
    reboot raises, task 1 is cut off, and the server says that it does not
    run, until a build runs the task that waited and answers a command."""
    submit(built, 1, steps=40, method="nap", extra={"seconds": 0.05})
    assert wait_until(lambda: built.track(1)["step"] >= 1)
    (tmp_path / "empty").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    with pytest.raises(FileNotFoundError):
        built.reboot()
    assert built.track(1)["status"] == "Failed" and row(built, 1) == "Failed"
    assert "Task[1] was cut off by a reboot that failed before its end" in logs.texts("ERROR", "")
    assert says_it_does_not_run(built)
    build(built)
    assert reaches(built, 9)
    command(built, "after")
    assert built.waitfor() == "after"
    assert logs.texts("CRITICAL") == []


#: The program of the child process: started by the interpreter of a
#: virtual environment by its full path, with a search path that does not
#: hold it, it builds a server and reboots. Started again (REBOOTED set), it
#: builds a server in a second home, runs a task, and writes how it was
#: started and how the task ended to REPORT.
VENV_REBOOT = textwrap.dedent(
    """
    import json
    import os
    import sys
    import time

    if __name__ == "__main__":
        sys.path.insert(0, os.environ["TESTS"])
        if os.environ.get("REBOOTED"):
            from veltra.bases import OrvelTask

            os.environ["PATH"] = os.environ["KEPT_PATH"]  # for git
            from helpers_factory import build
            from helpers_server import Server

            server = Server(os.environ["SERVER_HOME"] + "-rebooted")
            server.adduser("alice", "lab")
            with server.connect():
                server.login("alice")
                build(server)
                server.submit(OrvelTask(1, {"steps": 2, "wait": 0}, name="after"))
                deadline = time.monotonic() + 60
                while server.track(1)["status"] != "Finished" and time.monotonic() < deadline:
                    time.sleep(0.05)
                status = server.track(1)["status"]
                server.shutdown()
            with open(os.environ["REPORT"], "w") as report:
                json.dump({"argv": sys.orig_argv, "prefix": sys.prefix, "status": status}, report)
            sys.exit(0)

        from helpers_factory import build
        from helpers_server import Server

        server = Server(os.environ["SERVER_HOME"])
        server.adduser("alice", "lab")
        with server.connect():
            server.login("alice")
            build(server)
        os.environ["REBOOTED"] = "1"
        server.reboot()
        sys.exit("reboot returned")
    """
)


@pytest.mark.skipif(sys.prefix == sys.base_prefix, reason="the tests run outside a virtual environment")
@pytest.mark.parametrize("search", ["", "/usr/bin:/bin"], ids=["empty search path", "the system's folders"])
def test_a_reboot_keeps_the_interpreters_virtual_environment(tmp_path, search):
    """A server program started by a virtual environment's interpreter by
    its full path, as a service manager starts it, reboots without a
    launcher: the new process runs in the same environment, imports veltra
    and serves."""
    script = tmp_path / "server.py"
    script.write_text(VENV_REBOOT)
    env = dict(os.environ, PATH=search, KEPT_PATH=os.environ.get("PATH", ""), TESTS=str(Path(__file__).parent),
               SERVER_HOME=str(tmp_path / "home"), REPORT=str(tmp_path / "report.json"))
    for variable in ("REBOOTED", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"):
        env.pop(variable, None)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads((tmp_path / "report.json").read_text())
    assert report == {"argv": [sys.executable, str(script)], "prefix": sys.prefix, "status": "Finished"}


#: Stage classes whose object cannot be made in its worker, and what the
#: build's failure says of each.
UNMADE = {
    "its constructor raises": (Unmade, r"The stage Unmade could not be made: ValueError: no model to load"),
    "its worker ends": (Vanishing, r"The stage Vanishing could not be made: its worker ended as it started "
                                   r"\(exit code 3\)"),
}


@pytest.mark.parametrize("first", [True, False], ids=["first build", "later build"])
@pytest.mark.parametrize("unmade", list(UNMADE))
def test_a_build_whose_stage_cannot_be_made_raises_and_the_waiting_task_waits(make_server, logs, unmade, first):
    """Task 1 waits "Pending" for a build whose last stage cannot be made in
    its worker: the build raises, naming the stage and its error, and the
    server says that it does not run; task 1 waits until a build that
    succeeds runs it."""
    stage, error = UNMADE[unmade]
    server = make_server()
    with server.connect(*CLIENT):
        server.login("alice")
        if not first:
            build(server)
            server.restart()
        submit(server, 1, steps=2)
        with pytest.raises(RuntimeError, match=error):
            server.build([Step, stage], [(), ()])
        assert not any(pid and not gone(pid) for pid in workers(server))
        assert says_it_does_not_run(server)
        assert server.track(1)["status"] == "Pending"
        build(server)
        assert reaches(server, 1) and reaches(server, 9)
    assert logs.texts("CRITICAL") == []


#: How a generation whose last stage's worker ignores SIGTERM ends: the
#: server shuts down, or a build fails on the stage after it.
STUBBORN_ENDS = {
    "a shutdown": lambda server: server.shutdown(),
    "a build that fails": lambda server: server.build([Stubborn, Unmade], [(), ()]),
}


@pytest.mark.parametrize("end", list(STUBBORN_ENDS))
def test_a_worker_that_ignores_sigterm_does_not_hold_a_generations_end(make_server, end):
    """The last stage's worker ignores SIGTERM: the generation's end stops it
    all the same, within seconds, and the server builds again."""
    server = make_server()
    with server.connect(*CLIENT):
        server.login("alice")
        if end == "a shutdown":
            server.build([Step, Stubborn], [(), ()])
        outcome = []

        def ending():
            try:
                STUBBORN_ENDS[end](server)
                outcome.append("returned")
            except Exception as error:  # the failed build's, checked below
                outcome.append(error)

        thread = threading.Thread(target=ending, daemon=True)
        thread.start()
        assert wait_until(lambda: len([pid for pid in workers(server) if pid]) == 2 or not thread.is_alive())
        pids = [pid for pid in workers(server) if pid]
        thread.join(30)
        if thread.is_alive():  # stop what holds it, so that the test run goes on
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            thread.join(30)
            pytest.fail("the generation's end waited for a worker that ignores SIGTERM")
        if end == "a shutdown":
            assert outcome == ["returned"]
        else:
            assert isinstance(outcome[0], RuntimeError) and "Unmade" in str(outcome[0])
        assert server.manager["status"] == "SHUTDOWN"
        assert wait_until(lambda: all(gone(pid) for pid in pids), 10)
        build(server)
        submit(server, 1, steps=2)
        assert reaches(server, 1)


# ------------------------------------------------------------------ workers and tasks


def test_a_build_on_a_running_server_stops_its_workers_first(built):
    old = workers(built)
    build(built)
    assert wait_until(lambda: all(gone(pid) for pid in old), 10), "the old workers outlive the build"
    for tid in range(1, 6):
        submit(built, tid, steps=2)
    for tid in range(1, 6):
        assert reaches(built, tid), built.track(tid)
    new = workers(built)
    built.shutdown()
    assert wait_until(lambda: all(gone(pid) for pid in old + new), 30)


@pytest.mark.parametrize("stop, by", [("shutdown", "a shutdown"), ("restart", "a restart")])
def test_a_task_cut_off_by_a_stop_ends_failed_before_the_next_one_runs(built, logs, stop, by):
    """Task 1's run feeds its 8 steps 0.4 s apart and has recorded one when
    the server stops: by the time the stop returns, task 1 reads "Failed" in
    its record, its row and its data file, with the cause in its error
    stream; the next build runs task 2 to its end, and task 1 stays as it
    ended."""
    submit(built, 1, steps=8, wait=0.4)
    assert reaches(built, 1, "Running")
    # stopped once a step has been recorded (a slow machine may take more
    # than a step's pause for the first one), long before the eighth is fed
    assert wait_until(lambda: built.track(1)["step"] >= 1)
    getattr(built, stop)()
    assert built.track(1)["status"] == "Failed" and row(built, 1) == "Failed"
    cause = f"Task[1] was cut off by {by} before its end"
    assert cause in logs.texts("ERROR", "")
    data = Path(built.recorder.vault[1].filename).read_text().splitlines()
    assert [json.loads(line)["end"]["status"] for line in data if "end" in json.loads(line)] == ["Failed"]
    build(built)
    submit(built, 2, steps=2)
    assert reaches(built, 2)
    time.sleep(0.5)  # the rest of task 1's run is fed meanwhile, and dropped
    assert built.track(1)["status"] == "Failed" and row(built, 1) == "Failed"
    assert 1 <= built.track(1)["step"] < 8


class SlowToFinish(Server):
    """Works out a finished task's error stream slowly (3 s), as if the
    result watcher were preempted between a task's end and its save."""

    ending = threading.Event()

    def error(self):
        if threading.current_thread().name == "W/Monitor" and not SlowToFinish.ending.is_set():
            SlowToFinish.ending.set()
            time.sleep(3.0)
        return super().error()


@pytest.mark.parametrize("renew", [build, lambda server: (server.restart(), build(server))],
                         ids=["build", "restart, then build"])
def test_a_task_whose_end_is_in_flight_as_its_generation_ends_is_cut_off_once(make_server, renew):
    """Task 1's end has come, and its save is not queued yet, when the
    generation ends: it is cut off with it, once, and its late save opens no
    gate in the next generation, where tasks 2 and 3 run one after the other."""
    SlowToFinish.ending.clear()
    server = make_server(kind=SlowToFinish)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=1)
        assert SlowToFinish.ending.wait(30)
        renew(server)
        submit(server, 2, steps=20, method="nap", extra={"seconds": 0.05})
        submit(server, 3, steps=1)
        assert reaches(server, 3), (server.track(2), server.track(3))
        assert reaches(server, 2), server.track(2)
        assert server.track(1)["status"] == "Failed" and row(server, 1) == "Failed"
        data = Path(server.recorder.vault[1].filename).read_text().splitlines()
        assert len([line for line in data if "end" in json.loads(line)]) == 1


# ------------------------------------------------------------------ answers by client


#: A second address of alice.
ELSEWHERE = ("10.0.0.8", 6000)


def test_one_user_at_two_addresses_gets_each_clients_own_answers(built):
    with built.connect(*ELSEWHERE):
        built.login("alice")

    def client(address):
        def rounds():
            with built.connect(*address):
                for n in range(10):
                    command(built, f"{address} {n}")
                    assert built.waitfor() == f"{address} {n}"
        return rounds

    run_all([client(CLIENT), client(ELSEWHERE)], seconds=120)


def test_a_command_fed_twice_is_answered_twice(built):
    same = Instruction(-1, 0, {"answer": "again"}, "step", user="alice")
    for _ in range(2):
        built.feed(same, wait=0)
    assert [built.waitfor(), built.waitfor()] == ["again", "again"]


def test_the_answers_kept_for_a_client_are_bounded_and_a_new_login_drops_them(built, logs):
    """A client feeds 300 commands and never waits: the server keeps one in
    the slot and 256 behind it, dropping the oldest with a warning. A new
    login from the address drops what was kept for the client before."""
    fed = 300
    for n in range(fed):
        command(built, f"abandoned {n}")
    assert wait_until(lambda: built.manager["index"] == fed, 120)
    dropped = [text for text in logs.texts("WARNING", "") if text.startswith("More than 256 answers wait for")]
    assert len(dropped) == fed - 1 - 256
    built.login("alice")
    assert built.manager["waiter"] is None
    command(built, "after the new login")
    assert built.waitfor() == "after the new login"


# ------------------------------------------------------------------ stopping beside a cancel


def test_a_shutdown_beside_a_cancel_lets_both_finish(built, logs):
    """The cancel drains the pipeline's input (its 3 s of quiet) while the
    server shuts down in another thread: both end whole, the task is
    cancelled, and no worker is left."""
    submit(built, 1, steps=400, method="nap", extra={"seconds": 0.05})
    assert wait_until(lambda: built.track(1)["step"] >= 2)
    outcome = []

    def cancel():
        try:
            outcome.append(built.cancel(1))
        except Exception as error:  # reported below
            outcome.append(error)

    canceller, _ = waiting(built, cancel)
    time.sleep(0.5)
    pids = workers(built)
    built.shutdown()
    assert ended(canceller, 30)
    assert outcome == ["Ready for next task!"]
    assert built.track(1)["status"] == "Canceled" and row(built, 1) == "Canceled"
    assert wait_until(lambda: all(gone(pid) for pid in pids), 30)
    assert logs.texts("CRITICAL") == []


@pytest.mark.slow
@pytest.mark.parametrize("signals", [["SIGTERM"], ["SIGINT", "SIGINT"]], ids=["SIGTERM", "Ctrl-C twice"])
def test_the_main_job_stopped_while_it_cancels_ends_at_once(tmp_path, signals):
    """SIGTERM, or Ctrl-C and a second one 0.3 s later (while the server
    shuts down), reaches the main job while its cancelling thread drains the
    pipeline: the job stops within seconds, with status 130, leaving no
    process behind."""
    job = subprocess.Popen([sys.executable, "-m", "veltra", "--home", str(tmp_path / "home")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                           env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        for line in job.stdout:
            if re.search(r"task \d+ long-survey +Running", line):
                break
        time.sleep(1.0)  # the cancel comes 0.5 s after the task runs, and drains for 3 s
        for number, name in enumerate(signals):
            time.sleep(0.3 * number)
            job.send_signal(getattr(signal, name))
        out, err = job.communicate(timeout=60)
    finally:
        job.kill()
        job.wait(30)
    assert job.returncode == 130, err
    assert out.rstrip().endswith("Server stopped; no process left behind."), out[-500:]
    assert "Traceback" not in err, err


# ------------------------------------------------------------------ interrupts


@pytest.fixture
def ctrl_c():
    """Ctrl-C for the main thread: `with ctrl_c(0.7, 1.4):` sends SIGINT to
    it that many seconds after the block begins. While the block runs, the
    handler raises KeyboardInterrupt, as Python's default one does; a
    signal that comes later is only counted, so that it cannot end the
    test run."""
    state = {"armed": False, "late": 0}

    def handler(signum, frame):
        if state["armed"]:
            raise KeyboardInterrupt
        state["late"] += 1

    before = signal.signal(signal.SIGINT, handler)
    main = threading.main_thread().ident

    @contextlib.contextmanager
    def during(*delays):
        stop = threading.Event()

        def fire():
            began = time.monotonic()
            for delay in delays:
                if stop.wait(max(0.0, began + delay - time.monotonic())):
                    return
                signal.pthread_kill(main, signal.SIGINT)

        firing = threading.Thread(target=fire, daemon=True)
        state["armed"] = True
        firing.start()
        try:
            yield
        finally:
            state["armed"] = False
            stop.set()
            firing.join()

    yield during
    signal.signal(signal.SIGINT, before)


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0.5, 2.5], ids=["early in the drain", "late in the drain"])
def test_a_cancel_that_ctrl_c_cuts_in_its_drain_lets_the_next_task_run(built, ctrl_c, delay):
    """Ctrl-C lands while a cancel drains the pipeline's input (its 3 s wait
    for nothing more): the cancel finishes what it began and raises the
    interrupt then, the task is "Canceled", and the next-task gate is open,
    so the next task runs, where it used to wait for good."""
    submit(built, 1, steps=400, method="nap", extra={"seconds": 0.05})
    submit(built, 2, steps=2)
    assert wait_until(lambda: built.track(1)["step"] >= 2)
    with ctrl_c(delay), pytest.raises(KeyboardInterrupt):
        built.cancel(1)
    assert built.track(1)["status"] == "Canceled"
    assert reaches(built, 2)
    assert built.msgqueue()[-1]["tid"] == 2


#: The transitions that a user's main thread calls, interrupted.
INTERRUPTED = {
    "shutdown": lambda server: server.shutdown(),
    "restart": lambda server: server.restart(),
    "build": lambda server: server.build([Step, SlowToStop], [(), ()]),
}


def monitors_of(server):
    return [server.tth, server.ith, server.wth, server.fth]


def slow_save(server, tid, seconds):
    """The recorder's save of task `tid` takes `seconds` (a slow disk); an
    event set as it begins."""
    begun, save = threading.Event(), server.recorder.save

    def slow(given, **kwds):
        if given == tid and not begun.is_set():
            begun.set()
            time.sleep(seconds)
        return save(given, **kwds)

    server.recorder.save = slow
    return begun


def after_the_end(server, transition):
    """What the transition left, checked as soon as its call has raised."""
    if transition == "shutdown":
        assert server.manager["status"] == "SHUTDOWN" and ("terminate", True) in server.calls
        assert wait_until(lambda: not any(thread.is_alive() for thread in monitors_of(server)), 10)
    elif transition == "restart":
        assert server.manager.get("status") is None  # emptied for the next build
        assert "start" not in server.calls  # the interrupt came first


@pytest.mark.parametrize("transition", list(INTERRUPTED))
@pytest.mark.parametrize("wait", ["serving", "the workers' end", "draining"])
def test_a_generations_end_that_an_interrupt_lands_in_is_finished_first(make_server, ctrl_c, transition, wait):
    """The main thread's transition waits for the slow save of task 1 (the
    recorder takes 3 s), for a stage worker that takes 1.5 s to stop, or for
    a cancel's drain of the pipeline's input, while task 2's 200 steps run;
    Ctrl-C comes 0.7 s later, and once more. The call raises
    KeyboardInterrupt only once the generation's end is over: task 2 is cut
    off (or cancelled) and never continued; a shutdown has called
    `terminate`, a restart has emptied the shared run state; the next build
    runs task 3 to its end."""
    server = make_server()
    with server.connect(*CLIENT):
        server.login("alice")
        server.build([Step, SlowToStop], [(), ()])
        canceller = None
        if wait == "serving":
            saving = slow_save(server, 1, 3.0)
            submit(server, 1, steps=1)
            assert saving.wait(30)
        submit(server, 2, steps=200, method="nap", extra={"seconds": 0.05})
        assert wait_until(lambda: server.track(2)["step"] >= 1)
        if wait == "draining":
            canceller, cancelled = waiting(server, lambda: server.cancel(2))
            time.sleep(0.3)  # the cancel drains the input for 3 s
        old = workers(server)
        with pytest.raises(KeyboardInterrupt):
            with ctrl_c(0.7, 1.2):
                INTERRUPTED[transition](server)
        after_the_end(server, transition)
        if canceller is not None:
            assert ended(canceller, 30) and cancelled == ["Ready for next task!"]
            assert server.track(2)["status"] == "Canceled"
        else:
            assert server.track(2)["status"] == "Failed" and row(server, 2) == "Failed"
        if wait == "serving":
            assert reaches(server, 1)
        assert wait_until(lambda: all(gone(pid) for pid in old), 10)
        steps = server.track(2)["step"]
        build(server)
        submit(server, 3, steps=2)
        assert reaches(server, 3), server.track(3)
        time.sleep(0.5)  # what is left of task 2 would run now
        assert server.track(2)["status"] in ("Failed", "Canceled") and server.track(2)["step"] == steps < 200


class SlowShutdown(Server):
    """The concrete server's end of a shutdown takes 2 s."""

    ending = threading.Event()

    def terminate(self, itself=True):
        SlowShutdown.ending.set()
        time.sleep(2.0)
        super().terminate(itself)


class HeldRun(Server):
    """The concrete server's `run` of a task whose map says "hold" takes that many seconds first."""

    def run(self, task):
        time.sleep(task.task.get("hold", 0))
        super().run(task)


@pytest.mark.parametrize("transition", list(INTERRUPTED))
def test_an_interrupt_in_the_wait_for_the_transitions_lock_changes_nothing(make_server, ctrl_c, transition):
    """Another client's shutdown holds the transitions lock (its `terminate`
    takes 2 s) when Ctrl-C reaches the main thread that waits for it: the
    main thread's transition raises having changed nothing, the other
    shutdown ends the server, and a build brings it back."""
    SlowShutdown.ending.clear()
    server = make_server(kind=SlowShutdown)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        other, _ = waiting(server, server.shutdown)
        assert SlowShutdown.ending.wait(30)
        with pytest.raises(KeyboardInterrupt):
            with ctrl_c(0.7):
                INTERRUPTED[transition](server)
        assert ended(other, 30)
        assert server.manager["status"] == "SHUTDOWN"
        assert server.calls == [("terminate", True)]
        build(server)
        submit(server, 1, steps=2)
        assert reaches(server, 1)


def test_an_interrupt_in_a_builds_wait_for_the_monitors_way_out_changes_nothing(make_server, ctrl_c):
    """The task runner is inside a `run` that takes 3 s when the server shuts
    down; the build that comes next waits for it to end, and Ctrl-C lands
    there: the build raises, and the server stays shut down until a build
    that is not interrupted."""
    server = make_server(kind=HeldRun)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=1, hold=3.0)
        assert wait_until(lambda: server.track(1)["status"] == "Running" or server.tth.is_alive())
        time.sleep(0.3)  # inside the run
        server.shutdown()
        with pytest.raises(KeyboardInterrupt):
            with ctrl_c(0.7):
                build(server)
        assert server.manager["status"] == "SHUTDOWN"
        build(server)
        submit(server, 2, steps=2)
        assert reaches(server, 2)


def test_a_cancel_that_an_interrupt_cuts_in_its_drain_lets_the_next_task_run(built, ctrl_c):
    """Ctrl-C lands 1 s into a cancel's 3 s drain of the pipeline's input:
    the cancel raises KeyboardInterrupt with task 1 cancelled, and the server
    goes on: task 2, which waited behind it, runs to its end, and a command
    is answered."""
    submit(built, 1, steps=200, method="nap", extra={"seconds": 0.05})
    assert wait_until(lambda: built.track(1)["step"] >= 2)
    submit(built, 2, steps=2)
    with pytest.raises(KeyboardInterrupt):
        with ctrl_c(1.0):
            built.cancel(1)
    assert built.track(1)["status"] == "Canceled"
    assert reaches(built, 2, seconds=15), built.track(2)
    command(built, "after")
    assert built.waitfor() == "after"


# ------------------------------------------------------------------ storage requests beside an end


def test_a_client_that_queues_saves_without_a_pause_does_not_hold_a_build_up(built):
    """A client queues a save of a finished task every 2 ms while the server
    is built again: the build serves what was queued as it began and
    returns; the later saves wait for the next generation's storage worker."""
    submit(built, 1, steps=1)
    assert reaches(built, 1)
    stop = threading.Event()

    def flood():
        with built.connect(*CLIENT):
            deadline = time.monotonic() + 120
            while not stop.is_set() and time.monotonic() < deadline:
                built.save(1)
                time.sleep(0.002)

    flooding = threading.Thread(target=flood, daemon=True)
    flooding.start()
    try:
        time.sleep(0.3)
        began = time.monotonic()
        build(built)
        took = time.monotonic() - began
    finally:
        stop.set()
        flooding.join(130)
    assert took < 30, f"the build took {took:.1f} s"
    submit(built, 2, steps=2)
    assert reaches(built, 2, seconds=120), built.track(2)
