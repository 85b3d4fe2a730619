"""Interrupting, stopping and renewing a server's work: cancel, suspend,
resume, shutdown, restart and reboot."""

import contextlib
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from helpers_factory import build, memory_texts, reaches, reboot_program, submit
from helpers_runtime import gone
from helpers_server import Server, wait_until
from veltra.bases import Instruction

pytestmark = pytest.mark.threads  # every test here starts threads or processes


@pytest.fixture
def alice(server):
    """The server, with the test's thread logged in as alice of "lab"."""
    with server.connect():
        server.login("alice")
        yield server


@pytest.fixture
def built(alice):
    build(alice)
    return alice


def monitors(server):
    return [server.tth, server.ith, server.wth, server.fth]


def instruction(tid, sid):
    return Instruction(tid, sid, {"value": sid}, "step", user="alice")


def progress_record(server, tid):
    """The record that `cancel` posts: the task's map with no time and no share."""
    return {**server.track(tid), "past": 0, "left": 0, "percent": 0}


# ------------------------------------------------------------------- cancel


@pytest.fixture
def pending(alice):
    """Task 5 submitted and waiting; the next-task gate closed."""
    submit(alice, 5)
    alice.proceed(False)
    return alice


@pytest.mark.parametrize("status", ["Canceled", "Failed", "Finished", "Archived"])
def test_cancelling_a_task_that_has_ended_changes_nothing(pending, logs, status):
    pending.recorder.cancel(5, status)
    posted = list(pending.msgqueue())
    logs.clear()
    answer = pending.cancel(5)
    assert answer == f"No need to cancel[5]: already {status}!"
    assert logs.texts("INFO") == [answer]
    assert pending.track(5)["status"] == status
    assert list(pending.msgqueue()) == posted


@pytest.mark.parametrize(
    "before, given, answer, after",
    [
        ("Pending", "Canceled", "Task[5] Canceled!", "Canceled"),
        ("Pending", "Held", "Task[5] Held!", "Held"),  # the recorder takes any status text
        ("Paused", "Canceled", "", "Paused"),  # neither ended nor cancelable: a record alone
    ],
)
def test_cancelling_a_task_that_does_not_run(pending, before, given, answer, after):
    if before != "Pending":
        pending.recorder.cancel(5, before)
    assert pending.cancel(5, given) == answer
    assert pending.track(5)["status"] == after
    record = pending.msgqueue()[-1]
    assert record == progress_record(pending, 5)
    assert list(record)[-3:] == ["past", "left", "percent"]
    assert pending.manager["next"] is False  # the gate is only opened for a running task


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda server: server.cancel(404), KeyError),  # no record of the task at all
        (lambda server: server.cancel(2**64), KeyError),  # nor of one beyond any machine integer
        (lambda server: server.cancel(), KeyError),  # no progress record names a current task yet
        (lambda server: server.cancel("5"), TypeError),
        (lambda server: server.cancel(5, None), TypeError),
    ],
)
def test_a_refused_cancel_changes_nothing(pending, call, error):
    posted = list(pending.msgqueue())
    with pytest.raises(error):
        call(pending)
    assert pending.track(5)["status"] == "Pending" and list(pending.msgqueue()) == posted


def test_a_status_that_cannot_be_read_is_reported_with_the_record(pending):
    pending.track = lambda tid, memory=True: {"tid": tid, "user": "alice"}
    with pytest.raises(Exception, match=re.escape("{'tid': 5, 'user': 'alice'}, 'status'")) as raised:
        pending.cancel(5)
    assert type(raised.value) is Exception
    assert pending.recorder.track(5)["status"] == "Pending"


def test_a_caller_without_login_cancels_nothing(pending):
    posted = list(pending.msgqueue())
    with pending.connect("10.9.9.9", 4):
        with pytest.raises(KeyError, match=r"Please login first \('10.9.9.9', 4\)!"):
            pending.cancel(5)
    assert pending.track(5)["status"] == "Pending" and list(pending.msgqueue()) == posted


@pytest.mark.slow
def test_cancelling_the_running_task_zero_takes_out_its_work_alone(pending, capsys):
    """Task 0 runs and the latest progress record names it, so `cancel()`
    means task 0: its queued instructions and those in the pipeline's input
    go, the other task's stay queued in their order, and the gate opens."""
    submit(pending, 7)
    pending.reset(0, {"name": "task-0", "user": "alice"}, None)
    pending.account.msgqueue("runtime").update(tid=0)
    for item in [instruction(0, 0), instruction(7, 0), instruction(0, 1), instruction(7, 1), instruction(0, -1)]:
        pending.scheduler.put(item, "inst")
    pending.pipeline.put(instruction(0, 2))
    # A second item reaches the input while the first is drained, as the
    # instruction feeder's next put would.
    feeder = threading.Thread(target=pending.pipeline.put, args=(instruction(7, 2),), daemon=True)
    feeder.start()

    assert pending.cancel() == "Ready for next task!"
    feeder.join(10)
    left = [pending.scheduler.get("inst") for _ in range(pending.scheduler.count("inst"))]
    assert [(item.tid, item.sid) for item in left] == [(7, 0), (7, 1), (7, 2)]
    assert "Clear 2 for 0" in capsys.readouterr().out
    assert pending.manager["next"] is True
    assert pending.track(0)["status"] == "Canceled" and pending.track(7)["status"] == "Pending"
    assert pending.msgqueue()[-1] == progress_record(pending, 0)


@pytest.mark.slow
def test_a_cancelled_running_task_gives_way_to_the_next(built):
    submit(built, 1, steps=40, method="nap", extra={"seconds": 0.05})
    submit(built, 2, steps=2)
    assert wait_until(lambda: built.track(1)["step"] >= 2)
    assert built.cancel(1) == "Ready for next task!"
    assert reaches(built, 2)
    assert built.track(1)["status"] == "Canceled" and built.track(1)["step"] < 40
    assert built.msgqueue()[-1]["tid"] == 2


@pytest.mark.slow
def test_a_cancel_ends_while_another_client_keeps_sending_commands(built):
    """bob sends a command at priority -1 every 0.3 s without waiting for
    its answer while alice cancels her running task. The cancel drains the
    pipeline's input until a wait brings nothing: the commands that the
    feeder takes meanwhile wait for the drain, so the cancel ends while bob
    still sends, task 2 runs, and bob's commands are all answered."""
    built.adduser("bob", "lab")
    with built.connect("10.0.0.9", 4000):
        built.login("bob")
    submit(built, 1, steps=400, method="nap", extra={"seconds": 0.05})
    submit(built, 2, steps=2)
    assert wait_until(lambda: built.track(1)["step"] >= 2)
    stop, sent = threading.Event(), []

    def send():
        with built.connect("10.0.0.9", 4000):
            # Long enough to hold a cancel whose drain each command renews.
            deadline = time.monotonic() + 25
            while not stop.is_set() and time.monotonic() < deadline:
                built.feed(Instruction(-1, 0, {"answer": f"c{len(sent)}"}, "step", user="bob", priority=-1), wait=0)
                sent.append(time.monotonic())
                stop.wait(0.3)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    assert wait_until(lambda: len(sent) >= 3)
    try:
        assert built.cancel(1) == "Ready for next task!"
        still_sending = sender.is_alive() and not stop.is_set()
    finally:
        stop.set()
        sender.join(30)
    assert still_sending, "the cancel ended only once the commands stopped"
    assert reaches(built, 2)
    assert built.track(1)["status"] == "Canceled"
    with built.connect("10.0.0.9", 4000):
        answers = [built.waitfor() for _ in sent]
    # Those that the cancel took out of the input went back to the queue.
    assert sorted(answers) == sorted(f"c{n}" for n in range(len(sent))), answers


@pytest.mark.slow
@pytest.mark.parametrize("status", ["Canceled", "Aborted"])
def test_the_late_end_of_a_cancelled_task_opens_no_gate(built, status):
    """Task 1's end-of-task instruction is inside the stages when the task
    is cancelled: its result comes after the cancel has let task 2 start,
    and is dropped, whatever status the cancel gave. Task 1 keeps that
    status, and task 3 waits for task 2."""
    submit(built, 1, steps=0, method="nap", extra={"seconds": 2})
    submit(built, 2, steps=3, method="nap", extra={"seconds": 0.5})
    submit(built, 3, steps=1)
    assert reaches(built, 1, "Running")
    assert wait_until(lambda: built.scheduler.count("inst") == 0)
    time.sleep(0.5)  # the end-of-task instruction is in the first stage
    assert built.cancel(1, status) == "Ready for next task!"
    # Task 3 starts once task 2's end has come, not at task 1's late end.
    # It has one quick step: it may be over before a look finds it running.
    assert wait_until(lambda: built.track(3)["status"] != "Pending")
    assert built.track(2)["step"] == 3
    assert reaches(built, 3)
    time.sleep(0.5)  # task 1's late end has come by now
    assert built.track(1)["status"] == status
    [[stored]] = built.select(["STATUS"], ["1"], ["TID"], "task", 1, 0, False, False)
    assert stored == status


@pytest.mark.parametrize("caller", ["alice", "nobody"])
def test_commands_cannot_be_cancelled(alice, logs, caller):
    """Refused before anything changes: commands go on, the gate stays as it
    was, and nothing is posted. A caller without a login hears that first."""
    alice.feed(instruction(-1, 0), wait=0)
    alice.proceed(False)
    before = (alice.track(-1), alice.manager["next"], list(alice.msgqueue()), alice.scheduler.count("inst"))
    if caller == "alice":
        with pytest.raises(ValueError, match=re.escape("commands (task id -1) cannot be cancelled")):
            alice.cancel(-1)
    else:
        with alice.connect("10.9.9.9", 4), pytest.raises(KeyError, match="Please login first"):
            alice.cancel(-1)
    assert (alice.track(-1), alice.manager["next"], list(alice.msgqueue()), alice.scheduler.count("inst")) == before


@pytest.mark.parametrize("given, runs", [("Canceled", False), ("Held", True)])
def test_only_a_canceled_pending_task_is_skipped(built, logs, given, runs):
    submit(built, 1, steps=10, method="nap", extra={"seconds": 0.05})
    submit(built, 2)
    submit(built, 3)
    assert built.cancel(2, given) == f"Task[2] {given}!"
    assert reaches(built, 3)
    assert built.track(2)["status"] == ("Finished" if runs else "Canceled")
    assert ("2 already canceled" in logs.texts("WARNING")) is not runs


# ------------------------------------------------------- suspend and resume


@pytest.mark.parametrize("before", [None, "RUNNING", "PENDING", "CANCELING"])
def test_suspend_and_resume_write_the_status_over_any_but_shutdown(server, before):
    for operation, status in [(server.suspend, "PENDING"), (server.resume, "RUNNING")]:
        if before is not None:
            server.manager["status"] = before
        assert operation() is None
        assert server.manager["status"] == status


def test_suspend_and_resume_leave_the_status_shutdown(server):
    """The monitors end at "SHUTDOWN": a status written over it would keep them running."""
    server.manager["status"] = "SHUTDOWN"
    for operation in (server.suspend, server.resume):
        with pytest.raises(RuntimeError, match="shut down or shutting down: it cannot be"):
            operation()
        assert server.manager["status"] == "SHUTDOWN"


def test_suspend_waits_for_the_lock(server):
    server.manager["status"] = "RUNNING"
    with server.lock:
        writer = threading.Thread(target=server.suspend)
        writer.start()
        writer.join(0.2)
        assert writer.is_alive() and server.manager["status"] == "RUNNING"
    writer.join(10)
    assert server.manager["status"] == "PENDING"


def test_a_suspended_server_holds_its_workers_until_resumed(built):
    """The built server's workers wait for input as it is suspended: each
    takes the next item that comes, so the first step may pass, and then
    they idle."""
    built.suspend()
    submit(built, 1, steps=3)
    assert reaches(built, 1, "Running")
    time.sleep(0.3)  # long enough for a worker that does not idle to pass a step on
    held = built.track(1)["step"]
    assert held <= 1
    time.sleep(0.3)
    assert built.track(1)["step"] == held
    built.resume()
    assert reaches(built, 1)


# ----------------------------------------------------------------- shutdown


def test_shutdown_of_a_server_nobody_used(server):
    server.shutdown()
    assert server.calls == [("terminate", True)]
    assert memory_texts(server.home) == [{}]
    assert not (server.home / "cfg").exists()


def test_shutdown_saves_every_registry_without_a_commit_and_stops_everything(make_server, built, git):
    built.update("etc.port", 9000)
    head = git.head()
    built.account.msgqueue("memory")["20260101 00:00:00"] = [1.5, 2.5]
    workers = [worker for stage in built.pipeline.pool for worker in stage]
    threads = monitors(built)

    built.shutdown()
    assert json.loads((built.home / "cfg" / "lab.json").read_text())["etc"] == {"port": 9000}
    assert git.head() == head
    assert memory_texts(built.home)[0] == {"20260101 00:00:00": [1.5, 2.5]}
    assert built.memory(-1) == {}
    assert not any(worker.is_alive() for worker in workers)
    assert wait_until(lambda: not any(thread.is_alive() for thread in threads))
    # The shared run state lives until the server is released.
    assert [child.name for child in make_server.children()] == ["SharedState"]
    assert built.manager["status"] == "SHUTDOWN" and built.sysinfo() == {}

    # A later call repeats every step.
    runs = len(memory_texts(built.home))
    (built.home / "cfg" / "lab.json").unlink()
    built.shutdown()
    assert json.loads((built.home / "cfg" / "lab.json").read_text())["etc"] == {"port": 9000}
    assert len(memory_texts(built.home)) == runs + 1
    assert built.calls.count(("terminate", True)) == runs + 1


class Feeding(Server):
    """A server whose `run` feeds many instructions with the default pause, as
    a long task does: its task runner stays inside one step for a minute."""

    def run(self, task):
        for sid in range(300):
            self.feed(self.instruction(task, sid, task.task))
        self.feed(self.instruction(task, -1, task.task))


def test_shutdown_returns_while_a_run_feeds_and_the_server_lives_on(make_server, logs):
    server = make_server(kind=Feeding)
    with server.connect():
        server.login("alice")
        build(server)
        submit(server, 1)
        assert reaches(server, 1, "Running")
        assert wait_until(lambda: server.scheduler.count("inst") + server.track(1)["step"] > 0)
        stopping = threading.Thread(target=server.shutdown)
        stopping.start()
        stopping.join(30)
        assert not stopping.is_alive(), "shutdown waits for the task runner's step"
        # The run's later instructions are dropped, so it ends soon, and the
        # task runner with it.
        assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(server)), 30)
        dropped = [text for text in logs.texts("WARNING", "") if text.startswith("Task[1] step ")]
        assert dropped and all(text.endswith(" dropped: the server has stopped") for text in dropped)
        assert logs.texts("CRITICAL") == [] and not (server.home / "log" / "monitor").exists()

        # What the server holds is still there: its figures, the shared run
        # state, a second shutdown with all its steps, a feed that is dropped
        # without its pause, and a later build.
        assert server.sysinfo(True)["cpu"] >= 0 and server.manager["status"] == "SHUTDOWN"
        told = server.calls.count(("terminate", True))  # the client's shutdown and the watcher's
        server.shutdown()
        assert server.calls.count(("terminate", True)) == told + 1
        queued = server.scheduler.count("inst")
        outcome = []

        def feed(tid, client):
            try:
                with client:
                    outcome.append(server.feed(instruction(tid, 400), 600))
            except ValueError as refused:
                outcome.append(str(refused))

        # The task that the shutdown cut off takes no more work, and a thread
        # without a login is told why; alice's feed of another task is
        # dropped. Neither waits out its pause.
        for tid, client in ((1, contextlib.nullcontext()), (7, server.connect())):
            feeding = threading.Thread(target=feed, args=(tid, client))
            feeding.start()
            feeding.join(30)
            assert not feeding.is_alive() and server.scheduler.count("inst") == queued
        assert outcome == ["Task[1] is no longer running (cut off by a shutdown): its work is not taken", None]
        build(server)
        assert [child.name for child in make_server.children()].count("SharedState") == 1


RELEASED = textwrap.dedent(
    """
    import gc
    import json
    import multiprocessing
    import os
    import sys
    import time

    if __name__ == "__main__":
        sys.path.insert(0, os.environ["TESTS"])
        from helpers_factory import build
        from helpers_server import Server

        server = Server(os.environ["SERVER_HOME"])
        server.adduser("alice", "lab")
        if sys.argv[1] == "release":
            with server.connect():
                server.login("alice")
                build(server)
        (state,) = [child.pid for child in multiprocessing.active_children() if child.name == "SharedState"]
        print(json.dumps(state), flush=True)
        if sys.argv[1] == "release":
            server.shutdown()
            del server
            deadline = time.monotonic() + 30
            while [child for child in multiprocessing.active_children() if child.name == "SharedState"]:
                if time.monotonic() > deadline:
                    print("kept", flush=True)
                    break
                gc.collect()
                time.sleep(0.05)
            else:
                print("released", flush=True)
        time.sleep(600)
    """
)


@pytest.mark.parametrize("end", ["release", "kill"])
def test_the_shared_run_state_ends_with_the_server(tmp_path, end):
    """The process that serves the shared run state ends when the server is
    released (a built one, after its shutdown), and when the server's
    process is killed outright (one not built: stage workers outlive a
    killed server, see the README)."""
    script = tmp_path / "server.py"
    script.write_text(RELEASED)
    env = dict(os.environ, TESTS=str(Path(__file__).parent), SERVER_HOME=str(tmp_path / "home"))
    server = subprocess.Popen([sys.executable, str(script), end], stdout=subprocess.PIPE, text=True, env=env)

    def printed():
        """The program's next line: the stage workers' log lines, which share its output, are passed over."""
        line = server.stdout.readline()
        while "is ready!" in line:
            line = server.stdout.readline()
        return line

    try:
        state = json.loads(printed())
        if end == "release":
            assert printed() == "released\n"
        else:
            server.kill()
        assert wait_until(lambda: gone(state), 30)
    finally:
        server.kill()
        server.wait(30)


class Paced(Server):
    """Keeps the span of every `terminate`, each long enough for an overlap
    of two shutdowns to show."""

    def __init__(self, home=".", **kwds):
        self.spans = []
        super().__init__(home, **kwds)

    def terminate(self, itself=True):
        self.spans.append(("in", threading.get_ident()))
        time.sleep(0.05)
        super().terminate(itself)
        self.spans.append(("out", threading.get_ident()))


def test_overlapping_shutdowns_run_one_after_the_other(make_server, logs):
    server = make_server(kind=Paced)
    with server.connect():
        server.login("alice")
        build(server)
    threads = monitors(server)
    callers = 3
    start = threading.Barrier(callers)
    failures = []

    def stop():
        start.wait()
        try:
            server.shutdown()
        except BaseException as error:
            failures.append(error)

    clients = [threading.Thread(target=stop) for _ in range(callers)]
    for client in clients:
        client.start()
    for client in clients:
        client.join(90)
    assert not any(client.is_alive() for client in clients), "a shutdown hung"
    assert failures == []
    assert wait_until(lambda: not any(thread.is_alive() for thread in threads), 30)
    # Every client's run and the watcher's, each whole before the next.
    assert len(server.spans) == 2 * (callers + 1)
    for entered, left in zip(server.spans[::2], server.spans[1::2]):
        assert entered[0] == "in" and left == ("out", entered[1])
    assert len(memory_texts(server.home)) == callers + 1
    assert sum(line.startswith("Checkpoint saved to") for line in logs.texts("DEBUG")) == callers + 1
    assert [child.name for child in make_server.children()] == ["SharedState"]


class Refusing(Server):
    """A server whose `run` fails, as a broken concrete server's would."""

    def run(self, task):
        raise RuntimeError("this server runs nothing")


def test_a_failing_monitor_and_the_watcher_stop_the_server_together(make_server, logs):
    """The task runner fails and shuts the server down; the watcher then
    shuts it down as well. Neither waits for the other to end."""
    server = make_server(kind=Refusing)
    with server.connect():
        server.login("alice")
        build(server)
        submit(server, 1)
    threads = monitors(server)
    assert wait_until(lambda: not any(thread.is_alive() for thread in threads), 20)
    assert logs.texts("CRITICAL") == ["RuntimeError@T/Monitor: this server runs nothing"]
    assert (server.home / "log" / "monitor").is_dir()
    assert server.calls == [("terminate", True), ("terminate", True)]
    assert wait_until(lambda: [child.name for child in make_server.children()] == ["SharedState"], 20)


# ------------------------------------------------------------------ restart


class Starting(Server):
    """Logs when its `start` has returned."""

    def start(self):
        super().start()
        self.log.info("start returned")


def test_restart_empties_the_shared_state_and_the_monitors_wait(make_server, logs):
    server = make_server(kind=Starting)
    with server.connect():
        server.login("alice")
        build(server)
        workers = [worker for stage in server.pipeline.pool for worker in stage]
        logs.clear()
        answer = server.restart()
    assert answer == "Kernerl will be restarted!"
    assert logs.texts("INFO")[-2:] == ["start returned", answer]
    assert server.started is False and dict(server.manager) == {}
    with pytest.raises(KeyError):
        server.manager["status"]
    assert not any(worker.is_alive() for worker in workers)
    time.sleep(0.5)  # many turns of every monitor over the emptied state
    assert all(thread.is_alive() for thread in monitors(server))
    assert logs.texts("CRITICAL") == [] and not (server.home / "log" / "monitor").exists()
    assert server.calls == ["start"]


def test_a_restarted_server_runs_tasks_again_after_the_next_build(built):
    """What comes while the server is restarted waits for the next build,
    also when the task runner and the instruction feeder were already
    waiting for work as the restart emptied the shared state."""
    threads = monitors(built)
    submit(built, 1, steps=2)
    assert reaches(built, 1)
    built.restart()
    submit(built, 2, steps=3)
    built.feed(instruction(1, 7), 0)
    time.sleep(0.5)  # nothing takes them before the next build
    assert built.track(2)["status"] == "Pending"
    assert built.scheduler.count("task") == 1 and built.scheduler.count("inst") == 1
    build(built)
    assert reaches(built, 2)
    assert built.track(2)["step"] == 3
    assert wait_until(lambda: built.track(1)["step"] == 3)  # the late instruction ran too
    assert monitors(built) == threads and all(thread.is_alive() for thread in threads)


def test_a_build_after_a_shutdown_starts_the_ended_monitors_again(built):
    """The concrete server's terminate writes "SHUTDOWN", which ends the
    monitors; the next build starts new ones, and the server works as before."""
    submit(built, 1, steps=1)
    assert reaches(built, 1)
    ended = monitors(built)
    built.shutdown()
    assert wait_until(lambda: not any(thread.is_alive() for thread in ended))
    build(built)
    assert all(thread.is_alive() for thread in monitors(built))
    submit(built, 2, steps=2)
    assert reaches(built, 2)
    assert [stored["sid"] for stored in built.load(2)] == [0, 1]


def test_a_build_right_after_a_shutdown_waits_for_the_monitors_to_end(built):
    """The result watcher shuts the server down on its way out: a build that
    comes meanwhile is not stopped by it."""
    ended = monitors(built)
    built.shutdown()
    build(built)
    assert not any(thread.is_alive() for thread in ended)
    submit(built, 1, steps=2)
    assert reaches(built, 1)


def test_a_build_after_restart_replaces_an_input_that_a_stopped_worker_left_locked(built, logs):
    submit(built, 1)
    assert reaches(built, 1)
    built.restart()
    stale = built.pipeline.iqueue
    # What a worker terminated while it read leaves behind: the input's
    # reading lock taken for good.
    assert stale._rlock.acquire(timeout=5)
    build(built)
    assert built.pipeline.iqueue is not stale
    assert "The pipeline's input was locked by a stopped worker: a new input replaces it" in logs.texts("WARNING")
    submit(built, 2, steps=2)
    assert reaches(built, 2)


# ------------------------------------------------------------------- reboot

#: The program of the child process: it builds a server in the home that
#: SERVER_HOME names, logs alice in, changes her registry, notes the
#: processes it runs and reboots.
REBOOTING = reboot_program(
    """
    server = Server(os.environ["SERVER_HOME"])
    server.adduser("alice", "lab")
    with server.connect():
        server.login("alice")
        server.update("etc.port", 9000)
        build(server)
    processes = [child.pid for child in multiprocessing.active_children()]
    processes += [forkserver._forkserver._forkserver_pid, resource_tracker._resource_tracker._pid]
    with open(os.environ["PROCESSES"], "w") as noted:
        json.dump(processes, noted)
    os.environ["REBOOTED"] = "1"
    print("rebooting", flush=False)
    server.reboot()
    sys.exit("reboot returned")
    """
)

#: A launcher that writes how it was started to the file its variable names.
LAUNCHER = '#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "${}"\n'


@pytest.mark.parametrize(
    "folders, launched",
    [
        # The launcher of an absolute folder, also after relative ones.
        (["relative", "", "/absolute"], "/absolute"),
        # Launchers in relative folders and in the current one are passed
        # over: the running interpreter starts the program again.
        (["relative", "", "/empty"], None),
    ],
)
def test_reboot_saves_the_registries_and_starts_the_server_again(tmp_path, folders, launched):
    work = tmp_path / "work"
    for folder, variable in [("relative", "WRONG"), (".", "WRONG"), ("absolute", "LAUNCHED")]:
        (work / folder).mkdir(parents=True, exist_ok=True)
        launcher = work / folder / "orvel"
        launcher.write_text(LAUNCHER.format(variable))
        launcher.chmod(0o755)
    (work / "empty").mkdir()
    search = [str(work) + folder if folder.startswith("/") else folder for folder in folders]
    script = tmp_path / "server.py"
    script.write_text(REBOOTING)
    env = dict(os.environ, PATH=os.pathsep.join(search), TESTS=str(Path(__file__).parent),
               SERVER_HOME=str(tmp_path / "home"), PROCESSES=str(tmp_path / "processes.json"),
               REPORT=str(tmp_path / "report.json"), LAUNCHED=str(tmp_path / "launched.txt"),
               WRONG=str(tmp_path / "wrong.txt"))
    env.pop("REBOOTED", None)

    done = subprocess.run([sys.executable, str(script), "-p", "9000"], cwd=work, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # flushed before the process was replaced (the stage workers log that
    # their stages are ready before the build returns)
    assert [line for line in done.stdout.splitlines() if "is ready!" not in line] == ["rebooting"]
    assert not (tmp_path / "wrong.txt").exists()
    if launched:
        started = (tmp_path / "launched.txt").read_text().splitlines()
        assert started == [str(work) + launched + "/orvel", "-p", "9000"]
        assert not (tmp_path / "report.json").exists()
    else:
        assert json.loads((tmp_path / "report.json").read_text()) == [sys.executable, str(script), "-p", "9000"]
        assert not (tmp_path / "launched.txt").exists()

    saved = json.loads((tmp_path / "home" / "cfg" / "lab.json").read_text())
    assert saved["etc"] == {"port": 9000}
    processes = json.loads((tmp_path / "processes.json").read_text())
    assert len(processes) == 5  # two workers, the shared state's, the fork server and the resource tracker
    assert wait_until(lambda: all(gone(pid) for pid in processes), 30)


def test_a_reboot_that_fails_leaves_a_server_that_works_once_built(built, logs, tmp_path, monkeypatch):
    """Neither the launcher nor the interpreter can be started, and the
    concrete server's `terminate` has stopped the stage workers: the reboot
    raises, and the server says that it does not run (status "SHUTDOWN", its
    monitors end, as after a shutdown) until a restart and a build give it
    stage workers and monitors again."""
    (tmp_path / "empty").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    threads = monitors(built)
    with pytest.raises(FileNotFoundError):
        built.reboot()
    assert built.calls[0] == ("terminate", False)
    assert built.sysinfo() == {} and built.manager["status"] == "SHUTDOWN"
    assert wait_until(lambda: not any(thread.is_alive() for thread in threads), 10)
    assert logs.texts("CRITICAL") == []
    built.restart()
    build(built)
    submit(built, 1, steps=2)
    assert reaches(built, 1)
    assert all(thread.is_alive() for thread in monitors(built))


# ------------------------------------------------------------------ pauses that end early


def waiting(call):
    """Runs `call` in a thread of its own and returns the thread."""
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    return thread


def test_the_task_runners_pause_ends_when_the_gate_opens(built):
    """A task that may start does not wait out the task runner's pause."""
    built.proceed(False)
    pause = waiting(lambda: built.tth._wake(60.0))
    pause.join(0.3)
    assert pause.is_alive()  # the gate stays closed: the pause goes on
    built.proceed(True)
    pause.join(10)
    assert not pause.is_alive(), "the pause ran on past the gate's opening"


def test_the_result_watchers_pause_ends_when_a_result_is_counted(built):
    def lasts(seconds):
        begun = time.monotonic()
        built.wth._wake(seconds)
        return time.monotonic() - begun >= seconds / 2

    # The pause ends at once while the watcher has not yet read the build's
    # last write (the next-task gate's opening): wait until it has.
    assert wait_until(lambda: lasts(0.2), 10)
    pause = waiting(lambda: built.wth._wake(60.0))
    pause.join(0.3)
    assert pause.is_alive()
    with built.lock:  # as a stage worker counts a result it hands on
        built.manager["ready"] = built.manager["ready"] + 1
    pause.join(10)
    assert not pause.is_alive(), "the pause ran on past the counted result"
    with built.lock:
        built.manager["ready"] = built.manager["ready"] - 1
