"""Faults of a whole server: a stage worker that dies in the middle of a
task, a home folder that cannot take a task's checkpoint, many clients
working at once, and hostile clients (no login, another user's task,
hostile names and paths). Each test shows what the server reports, that
the records of the other tasks stay whole, and (the fixture's teardown) that
no process or thread is left behind.
"""

import contextlib
import json
import os
import re
import signal
import threading
import time
from pathlib import Path

import pytest

from helpers_factory import CLIENT, alice, build, built, reaches, requests, row_end, started, submit  # noqa: F401
from helpers_runtime import gone
from helpers_server import Last, Server, Step, wait_until
from veltra.bases import Instruction, OrvelTask
from veltra.pipeline import Stage

pytestmark = pytest.mark.threads  # every test here starts threads or processes

#: The keys of a progress record, in their order.
RECORD_KEYS = ["tid", "name", "user", "priority", "system", "status", "size", "step", "past", "left", "percent"]
#: The statuses that a task ends with.
FINAL = {"Finished", "Failed", "Canceled"}


def monitors(server):
    return [server.tth, server.ith, server.wth, server.fth]


def saved(server, tid):
    """Waits until the task's row tells that the storage worker saved it; the row."""
    assert wait_until(lambda: (row_end(server, tid) or ("",))[0] in FINAL, 60), row_end(server, tid)
    return row_end(server, tid)


def progress_of(queue, tid):
    """(status, step) of each progress record of task `tid` in a message queue, oldest first."""
    return [(record["status"], record["step"]) for record in list(queue) if record["tid"] == tid]


def stored_steps(server, tid):
    """The step ids of the results that the recorder holds for the task."""
    return [stored["sid"] for stored in server.recorder.fetch(tid)]


def home_files(home):
    """Every file under the home folder but the logs, path to content."""
    return {str(path.relative_to(home)): path.read_bytes() for path in sorted(home.rglob("*"))
            if path.is_file() and path.relative_to(home).parts[0] != "log"}


# ------------------------------------------------------------------ a stage worker dies


@pytest.fixture
def interrupted(built):
    """alice's built server: task 1 finished, task 2 (40 slow steps) in the
    middle of its work, task 3 waiting behind it."""
    submit(built, 1, steps=3)
    assert reaches(built, 1)
    saved(built, 1)
    submit(built, 2, steps=40, method="nap", extra={"seconds": 0.1})
    submit(built, 3, steps=2)
    assert wait_until(lambda: built.track(2)["step"] >= 2)
    return built


def assert_task_one_whole(server):
    """Task 1, finished before the fault, keeps its status, row, results and progress records."""
    assert server.track(1)["status"] == "Finished" and server.track(1)["step"] == 3
    assert row_end(server, 1)[0] == "Finished"
    assert stored_steps(server, 1) == [0, 1, 2]
    assert progress_of(server.msgqueue("alice"), 1) == [
        ("Pending", 0), ("Running", 0), ("Running", 1), ("Running", 2), ("Running", -1)]


def assert_progress_matches_results(server, tid):
    """The task's progress records, its count of recorded steps and its
    stored results tell the same story: steps 0, 1, ... in order, none twice."""
    steps = [step for status, step in progress_of(server.msgqueue("alice"), tid) if status == "Running"]
    assert steps == list(range(len(steps)))
    assert stored_steps(server, tid) == steps
    assert server.track(tid)["step"] == len(steps)


def assert_cut_off(server, logs, tid, by):
    """A task that a stopping server cut off ends "Failed" in its record,
    its row and its data file, the cause logged; what it recorded stays."""
    assert server.track(tid)["status"] == "Failed" and row_end(server, tid)[0] == "Failed"
    assert f"Task[{tid}] was cut off by {by} before its end" in logs.texts("ERROR", "")
    ends = [json.loads(line)["end"] for line in Path(server.recorder.vault[tid].filename).read_text().splitlines()
            if "end" in json.loads(line)]
    assert [end["status"] for end in ends] == ["Failed"]


def test_an_interrupted_stage_worker_shuts_the_whole_server_down(interrupted, logs, cfg):
    """An interrupt stops a stage worker by its stop path: it writes the
    shared status "SHUTDOWN", so the result watcher shuts the server down
    (checkpointing the registries, stopping the other workers) and every
    monitor ends. The interrupted step is lost; what was recorded stays."""
    server = interrupted
    server.update("var.mark", 7)  # only the shutdown's checkpoint saves it
    step_worker, last_worker = (stage[0] for stage in server.pipeline.pool)
    # Sent while the worker naps, so that the interrupt comes inside the operation.
    assert wait_until(lambda: "poll" in Path(f"/proc/{step_worker.pid}/wchan").read_text())
    os.kill(step_worker.pid, signal.SIGINT)

    assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(server)), 60)
    assert not step_worker.is_alive() and not last_worker.is_alive()
    assert server.manager["status"] == "SHUTDOWN"  # the shared run state lives as long as the server
    assert json.loads((cfg / "lab.json").read_text())["var"]["mark"] == 7
    assert any(text.startswith("Checkpoint saved to") for text in logs.texts("DEBUG", "Registry.lab"))
    assert logs.texts("CRITICAL") == []

    assert_task_one_whole(server)
    # Task 2 stopped where it was, and ended "Failed": its records whole up to there.
    assert_cut_off(server, logs, 2, "a shutdown")
    assert 2 <= server.track(2)["step"] < 40
    assert_progress_matches_results(server, 2)
    assert server.track(3)["status"] == "Pending"


@pytest.mark.parametrize("stage", [0, 1], ids=["first stage", "last stage"])
@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "terminated"])
def test_a_killed_stage_worker_is_noticed_and_stops_the_server(interrupted, logs, cfg, stage, how):
    """A stage worker killed outright (SIGKILL, a crash, the out-of-memory
    killer) or terminated by anyone but the pipeline runs no stop path. The
    result watcher notices its end within a few seconds, logs it at critical
    level and stops the server as a stopping worker does: every monitor
    ends, the registries are saved, and what was recorded stays whole.
    Nothing waits for the dead worker."""
    server = interrupted
    server.update("var.mark", 7)
    workers = [stage_workers[0] for stage_workers in server.pipeline.pool]
    killed = workers[stage]
    os.kill(killed.pid, how)

    assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(server)), 60)
    assert not any(worker.is_alive() for worker in workers)
    assert logs.texts("CRITICAL") == [f"{killed.name} ended unexpectedly (exit code {-how}): the server shuts down"]
    assert server.manager["status"] == "SHUTDOWN"
    assert json.loads((cfg / "lab.json").read_text())["var"]["mark"] == 7
    assert server.calls == [("terminate", True)]

    assert_task_one_whole(server)
    assert_cut_off(server, logs, 2, "a shutdown")
    assert 2 <= server.track(2)["step"] < 40
    assert_progress_matches_results(server, 2)
    assert server.track(3)["status"] == "Pending"


def test_only_workers_that_run_and_that_the_pipeline_did_not_stop_are_watched(built, logs):
    """Workers that have not started yet (a pipeline initialised again, not
    yet powered on) and workers that the pipeline powered off are no fault:
    the watcher, which looks at the workers on its idle turns, lets the
    server run on, and the next build works."""
    pipeline = built.pipeline
    pipeline.power("off")
    time.sleep(1.5)  # the watcher looks at least twice meanwhile
    pipeline.initialize([Stage(Step, 1, -1, ()), Stage(Last, 1, -1, ())])
    time.sleep(1.5)
    assert logs.texts("CRITICAL") == [] and built.manager["status"] == "RUNNING"
    build(built)
    submit(built, 1, steps=2)
    assert reaches(built, 1) and saved(built, 1)[0] == "Finished"
    assert logs.texts("CRITICAL") == []


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def test_a_killed_fork_server_stops_no_worker_and_the_power_off_stops_them_all_the_same(built, logs):
    """The host's record of a worker comes from the fork server that started
    it, which reports every worker as ended once it is gone itself. The
    watcher asks the workers' own processes, and the power-off stops every
    worker that still runs."""
    workers = [worker for stage in built.pipeline.pool for worker in stage]
    fork_server = parent_of(workers[0].pid)
    os.kill(fork_server, signal.SIGKILL)
    assert wait_until(lambda: gone(fork_server), 10)
    submit(built, 1, steps=2)
    assert reaches(built, 1)
    time.sleep(1.5)  # the watcher looks at the workers meanwhile
    assert logs.texts("CRITICAL") == [] and built.manager["status"] == "RUNNING"
    pids = [worker.pid for worker in workers]
    built.shutdown()
    assert wait_until(lambda: all(gone(pid) for pid in pids), 30)


class KeepsWorkers(Server):
    """A concrete server whose terminate for a reboot leaves the stage workers running."""

    def terminate(self, itself=True):
        if itself:
            super().terminate(itself)
        else:
            self.calls.append(("terminate", itself))


def test_after_a_failed_reboot_the_workers_that_run_are_watched_again(make_server, logs, monkeypatch):
    server = make_server(kind=KeepsWorkers)
    build(server)

    def refused(path, args):
        raise OSError(f"cannot run {path}")

    monkeypatch.setattr(os, "execv", refused)
    with pytest.raises(OSError, match="cannot run"):
        server.reboot()
    worker = server.pipeline.pool[0][0]
    os.kill(worker.pid, signal.SIGKILL)
    assert wait_until(lambda: server.manager["status"] == "SHUTDOWN", 30)
    assert logs.texts("CRITICAL") == [f"{worker.name} ended unexpectedly (exit code {-signal.SIGKILL}): "
                                      "the server shuts down"]


def test_a_task_whose_results_are_no_map_ends_failed_and_the_next_one_runs(built, logs):
    """Its results cannot be recorded, nor its end read: the task ends
    "Failed", with the failure in the log, and the next-task gate opens."""
    submit(built, 1, steps=1, method="listed")
    submit(built, 2, steps=2)
    assert saved(built, 1)[0] == "Failed" and built.track(1)["status"] == "Failed"
    assert saved(built, 2)[0] == "Finished"
    assert any(text.startswith("Error Stream ---> -1@1") and "SaveOrRecord" in text
               for text in logs.texts("CRITICAL"))


# ------------------------------------------------------------------ a checkpoint that cannot be written


#: The program of a child process: a server in the home `home` saves task 1,
#: then task 2 while no file of the process may grow beyond `limit` bytes,
#: which the registry's files now exceed (as on a full disk), then task 3
#: with the limit lifted. It prints, as JSON, the digests of the checkpoint
#: files and the saved variables after each task, the tasks' rows and the
#: server log's errors.
FULL_DISK = """
import hashlib
import json
import logging
import os
import resource
import signal
import sys
from pathlib import Path

if __name__ == "__main__":
    sys.path.insert(0, {tests!r})
    from helpers_factory import build, row_end, submit
    from helpers_server import wait_until
    from test_server_faults import home_files

    home = Path({home!r})
    errors = []

    class Kept(logging.Handler):
        def emit(self, record):
            if record.levelno >= logging.ERROR:
                errors.append([record.name, record.getMessage()])

    logging.getLogger("OrvelServer").addHandler(Kept())
    from helpers_server import Server

    server = Server(home)
    server.adduser("alice", "lab")
    report = {{"files": [], "rows": [], "saved": []}}

    def run(tid):
        submit(server, tid, steps=2)
        assert wait_until(lambda: (row_end(server, tid) or ("",))[0] == "Finished", 60), row_end(server, tid)
        report["rows"].append(row_end(server, tid))
        files = home_files(home)
        report["files"].append({{name: hashlib.sha256(content).hexdigest() for name, content in files.items()
                                if name.startswith("cfg/lab.")}})
        report["saved"].append(json.loads(files["cfg/lab.json"])["var"])

    try:
        with server.connect():
            server.login("alice")
            build(server)
            server.update("var.round", 1)
            run(1)
            # Far beyond the limit, and not compressible below it.
            server.update("var.blob", os.urandom(600_000).hex())
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write beyond the limit fails instead
            soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
            resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, hard))
            server.update("var.round", 2)
            run(2)
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            run(3)
    finally:
        server.shutdown()
    report["errors"] = errors
    print(json.dumps(report))
"""


def test_a_full_disk_keeps_the_last_good_checkpoint_and_logs_the_failure(run_python, tmp_path):
    home = tmp_path / "home"
    done = run_python(FULL_DISK.format(tests=str(Path(__file__).parent), home=str(home), limit=256 * 1024))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    first, during, after = report["files"]
    ckpt = str(home / "cfg" / "lab.ckpt")

    # Task 1 saved and committed its checkpoint.
    assert set(first) == {"cfg/lab.ckpt", "cfg/lab.json"}
    assert report["saved"][0] == {"round": 1}
    # Task 2 could not write it: the files of task 1 stay, whole, and no
    # temporary file is left; the row records the logged failure instead of
    # a commit.
    assert during == first
    failure = f"Failed to save checkpoint: [Errno 27] File too large: '{ckpt}'"
    assert report["rows"][1] == ["Finished", failure]
    assert ["OrvelServer.Registry.lab", failure] in report["errors"]
    # With room again, task 3 saves and commits everything.
    saved_then = report["saved"][2]
    assert saved_then["round"] == 2 and len(saved_then["blob"]) == 1_200_000
    assert report["rows"][0][1] != report["rows"][2][1] and len(report["rows"][2][1]) == 40
    assert set(after) == set(first)


def test_a_checkpoint_file_that_cannot_be_replaced_is_logged_and_left_alone(built, logs, cfg, git):
    """Something other than a file where the registry's ".ckpt" file belongs:
    the checkpoint of a finished task fails, the failure is logged and kept
    as the task's commit, the ".json" file and the repository keep the last
    good checkpoint; once the way is clear the next task commits again."""
    built.update("var.round", 1)
    submit(built, 1)
    committed = saved(built, 1)[1]
    good = (cfg / "lab.json").read_bytes()
    (cfg / "lab.ckpt").unlink()
    (cfg / "lab.ckpt").mkdir()

    built.update("var.round", 2)
    submit(built, 2)
    failure = f"Failed to save checkpoint: [Errno 21] Is a directory: '{cfg / 'lab.ckpt'}'"
    assert saved(built, 2) == ("Finished", failure)
    assert logs.texts("ERROR", "Registry.lab") == [failure]
    assert (cfg / "lab.json").read_bytes() == good
    assert [message for _, message in git.log()] == ["Task[1]"] and git.head() == committed
    assert sorted(path.name for path in cfg.iterdir()) == [".git", ".gitignore", "lab.ckpt", "lab.json"]

    (cfg / "lab.ckpt").rmdir()
    submit(built, 3)
    assert saved(built, 3)[1] == git.head()
    assert [message for _, message in git.log()] == ["Task[3]", "Task[1]"]
    assert json.loads((cfg / "lab.json").read_text())["var"]["round"] == 2


# ------------------------------------------------------------------ many clients at once


#: Client threads, the tasks each submits, and how long the whole may take.
CLIENTS, ROUNDS, DEADLINE = 8, 5, 300.0


@pytest.mark.slow
def test_many_clients_submit_cancel_and_read_progress_at_once(make_server, logs):
    """Eight clients, each logged in as its own user, submit tasks, cancel
    two of them (one most likely waiting, one once it has started) and read
    their progress records, all at once. No call fails, none hangs, every
    task comes to an end, and each client's records are its own and whole."""
    server = make_server()
    for index in range(CLIENTS):
        server.adduser(f"user{index}", "lab")
    with server.connect():
        server.login("alice")
        build(server)

    failures, mine, read, answers = [], {}, {}, []
    start = threading.Barrier(CLIENTS)

    def client(index):
        user = f"user{index}"
        tids, records = mine.setdefault(user, []), read.setdefault(user, [])
        try:
            with server.connect("10.0.1.%d" % index, 6000 + index):
                server.login(user)
                start.wait(30)
                for turn in range(ROUNDS):
                    tid = 100 * (index + 1) + turn
                    server.submit(OrvelTask(tid, {"steps": 2, "method": "nap", "extra": {"seconds": 0.01},
                                                  "wait": 0}, name=f"job{tid}"))
                    tids.append(tid)
                    if turn == 1:
                        answers.append((tids[0], server.cancel(tids[0])))  # most likely still waiting
                    elif turn == 3:
                        # Once it has started: running, or ended meanwhile.
                        wait_until(lambda: server.track(tids[2])["status"] != "Pending", DEADLINE / 2)
                        answers.append((tids[2], server.cancel(tids[2])))
                    while (record := server.progress(user)) is not None:
                        records.append(record)
                    assert server.track(tid)["user"] == user
        except BaseException as failure:  # noqa: BLE001 - reported by the test
            failures.append((user, repr(failure)))

    threads = [threading.Thread(target=client, args=(index,), daemon=True) for index in range(CLIENTS)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + DEADLINE
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "a client hangs"
    assert failures == []

    every = [tid for tids in mine.values() for tid in tids]
    assert len(every) == CLIENTS * ROUNDS
    assert wait_until(lambda: all(server.track(tid)["status"] in FINAL for tid in every), 120), {
        tid: server.track(tid)["status"] for tid in every}
    # A task cancelled while waiting ends "Canceled"; one cancelled while it
    # ran ends "Canceled", or "Finished" when its last step was past the
    # cancel already (work inside the stages runs on and is saved); every
    # other task finishes whole.
    assert all(re.fullmatch(rf"Task\[{tid}\] Canceled!|Ready for next task!|"
                            rf"No need to cancel\[{tid}\]: already Finished!", answer) for tid, answer in answers)
    ends = {tid: {"Canceled"} if answer.startswith("Task[") else {"Canceled", "Finished"} for tid, answer in answers}
    for tid in every:
        assert server.track(tid)["status"] in ends.get(tid, {"Finished"}), (tid, server.track(tid))
        if tid not in ends:
            assert server.track(tid)["step"] == 2 and stored_steps(server, tid) == [0, 1]
    for user, tids in mine.items():
        records = read[user] + list(server.msgqueue(user))
        # The watcher's and submit's records, and cancel's (the task's map with the three figures).
        assert all(list(record) == RECORD_KEYS or list(record) == list(server.track(record["tid"])) + RECORD_KEYS[-3:]
                   for record in records)
        assert {(record["user"], record["tid"] in tids) for record in records} == {(user, True)}
    assert all(thread.is_alive() for thread in monitors(server))
    assert server.error() == "" and logs.texts("CRITICAL") == []


class Gated(Server):
    """Starts running a task only once `gate` is set; `taken` tells that the
    task runner has taken a task (and found it not cancelled)."""

    def __init__(self, home, **kwds):
        self.taken, self.gate = threading.Event(), threading.Event()
        super().__init__(home, **kwds)

    def run(self, task):
        self.taken.set()
        self.gate.wait(30)
        super().run(task)


def test_a_cancel_answered_for_a_waiting_task_holds_when_the_task_runner_has_just_taken_it(make_server, logs):
    server = make_server(kind=Gated)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=2)
        assert server.taken.wait(30)
        assert server.cancel(1) == "Task[1] Canceled!"
        server.gate.set()
        submit(server, 2)  # behind it: runs once task 1 has ended either way
        assert wait_until(lambda: server.track(2)["status"] in FINAL, 30)
        assert server.track(1)["status"] == "Canceled" and server.track(2)["status"] == "Finished"
        assert "Task[1] canceled before it started" in logs.texts("WARNING", "")



def test_a_cancel_that_has_read_a_waiting_task_ends_before_the_task_starts(make_server, logs):
    """The other order: the cancel has found task 1 "Pending" when the task
    runner goes on to start it. The start waits for the cancel, so the task
    never runs and the gate opens for the next one (started over the cancel,
    task 1 would run while marked "Canceled" and its end would never open the
    gate)."""
    server = make_server(kind=Gated)
    real_cancel = server.recorder.cancel

    def cancel(tid, status="Canceled"):
        server.gate.set()  # the task runner goes on to start task 1 meanwhile
        wait_until(lambda: server.track(tid)["status"] == "Running", 1)
        return real_cancel(tid, status)

    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=2)
        assert server.taken.wait(30)
        server.recorder.cancel = cancel
        assert server.cancel(1) == "Task[1] Canceled!"
        submit(server, 2)
        assert wait_until(lambda: server.track(2)["status"] in FINAL, 30)
        assert server.track(1)["status"] == "Canceled" and server.track(2)["status"] == "Finished"
        assert "Task[1] canceled before it started" in logs.texts("WARNING", "")


# ------------------------------------------------------------------ hostile clients


@pytest.fixture
def owned(make_server):
    """A server, not built, where alice's task 1 runs (two steps fed, one
    done), and bob (system "shop") logged in from another address."""
    server = make_server()
    server.adduser("bob", "shop")
    with server.connect(*CLIENT):
        server.login("alice")
        started(server, 1, size=2, done=1)
    with server.connect("10.0.0.9", 4000):
        server.login("bob")
    return server


#: Each operation on task 1, and whether it answers a failure text instead of raising.
TASK_OPERATIONS = {
    "cancel": (lambda server: server.cancel(1), False),
    "save": (lambda server: server.save(1), False),
    "fetch": (lambda server: server.fetch(1), False),
    "load": (lambda server: server.load(1), False),
    "reset": (lambda server: server.reset(1, {"name": "taken"}), False),
    "feed": (lambda server: server.feed(Instruction(1, 0, {}, "step", user="mallory"), wait=0), False),
    "snapshot": (lambda server: server.snapshot(tid=1), True),
}


@pytest.mark.parametrize("operation", list(TASK_OPERATIONS))
@pytest.mark.parametrize(
    "address, error, text, shown",
    [
        (("10.9.9.9", 4), KeyError, "Please login first ('10.9.9.9', 4)!",
         "Failed to get snapshot[1]: \"Please login first ('10.9.9.9', 4)!\""),
        (("10.0.0.9", 4000), PermissionError, "Task[1] belongs to another user!",
         "Failed to get snapshot[1]: Task[1] belongs to another user!"),
    ],
    ids=["no login", "another user"],
)
def test_a_task_is_left_alone_by_clients_other_than_its_owner(owned, logs, operation, address, error, text, shown):
    act, answers = TASK_OPERATIONS[operation]

    def state():
        return (owned.track(1), owned.recorder.vault[1].size, owned.scheduler.count(), owned.scheduler.count("inst"),
                list(owned.msgqueue("alice")), list(owned.msgqueue("bob")))

    before = state()
    logs.clear()
    with owned.connect(*address):
        if answers:
            assert act(owned) == shown
        else:
            with pytest.raises(error) as refused:
                act(owned)
            assert refused.value.args == (text,)
    assert logs.texts("WARNING", "") == [text]
    assert state() == before
    assert requests(owned) == []


class Intruding:
    """The server's scheduler, whose first put runs `act` before it puts:
    other code on the thread that feeds, while its feed runs."""

    def __init__(self, real, act):
        self.real, self.act = real, act

    def put(self, item, qtype="task"):
        act, self.act = self.act, None
        if act:
            act()
        self.real.put(item, qtype)

    def __getattr__(self, name):
        return getattr(self.real, name)


@contextlib.contextmanager
def in_the_put(server, act):
    real = server._AbstractFactory__scheduler
    server._AbstractFactory__scheduler = Intruding(real, act)
    try:
        yield
    finally:
        server._AbstractFactory__scheduler = real


@contextlib.contextmanager
def in_the_pause(server, act):
    """`act` runs as a signal handler 0.2 s on, in the feed's pause (1 s)."""
    previous = signal.signal(signal.SIGALRM, lambda *_: act())
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


#: The moments of a feed at which other code runs on its thread, with the
#: feed's pause.
FEED_MOMENTS = {"the queue's put": (in_the_put, 0), "the feed's pause": (in_the_pause, 1.0)}


@pytest.mark.parametrize("moment", list(FEED_MOMENTS))
@pytest.mark.parametrize("operation", list(TASK_OPERATIONS))
def test_an_operation_on_the_thread_of_a_feed_is_checked_as_anywhere_else(owned, logs, moment, operation):
    """alice feeds her task 1; meanwhile code on her thread acts on the task
    as bob. The feed's leave to open the task's record is for its own reset
    alone: bob is refused, and the task stays alice's as it was."""
    act, answers = TASK_OPERATIONS[operation]
    intrude, pause = FEED_MOMENTS[moment]
    outcomes = []

    def as_bob():
        with owned.connect("10.0.0.9", 4000):
            try:
                outcomes.append(act(owned))
            except Exception as error:  # compared below
                outcomes.append(error)

    before = owned.track(1)
    with owned.connect(*CLIENT), intrude(owned, as_bob):
        owned.feed(Instruction(1, 1, {}, "step", user="alice"), wait=pause)
    [outcome] = outcomes
    if answers:
        assert outcome == "Failed to get snapshot[1]: Task[1] belongs to another user!"
    else:
        assert isinstance(outcome, PermissionError) and outcome.args == ("Task[1] belongs to another user!",)
    assert owned.track(1) == {**before, "size": before["size"] + 1}  # alice's step counted, nothing else
    assert owned.scheduler.count("inst") == 1 and list(owned.msgqueue("bob")) == []


class Nosy(Server):
    """A concrete server whose `reset` first runs `intrude(tid)`, once: its
    own code on the thread, before the factory's reset."""

    intrude = None

    def reset(self, tid, meta, ckpt=None):
        intrude, self.intrude = self.intrude, None
        if intrude:
            intrude(tid)
        return super().reset(tid, meta, ckpt)


def test_a_feeds_leave_to_open_a_record_is_for_the_factorys_reset_alone(make_server, logs):
    """alice feeds task 8, which the recorder does not hold, so the feed
    opens its record through `reset`. The concrete server's `reset` first
    cancels the task for a client without a login: refused as anywhere else,
    and the record is opened in alice's name."""
    server = make_server(kind=Nosy)
    outcomes = []

    def intrude(tid):
        with server.connect("10.9.9.9", 4):
            try:
                outcomes.append(server.cancel(tid))
            except Exception as error:  # compared below
                outcomes.append(error)

    server.intrude = intrude
    with server.connect(*CLIENT):
        server.login("alice")
        server.feed(Instruction(8, 0, {}, "step", user="alice"), wait=0)
    [outcome] = outcomes
    assert isinstance(outcome, KeyError) and outcome.args == ("Please login first ('10.9.9.9', 4)!",)
    assert server.track(8)["user"] == "alice" and server.track(8)["status"] == "Running"
    assert server.scheduler.count("inst") == 1


#: What a caller without a login tries beside tasks of its own: commands and
#: their answers, task -1's records, and work of a task that nobody runs.
NO_LOGIN = {
    "feed a command": lambda server: server.feed(command("alice", "x"), wait=0),
    "wait for a command": lambda server: server.waitfor(),
    "cancel a command": lambda server: server.cancel(-1),
    "fetch task -1": lambda server: server.fetch(-1),
    "save task -1": lambda server: server.save(-1, system="lab"),
    "feed a task nobody holds": lambda server: server.feed(Instruction(8, 0, {}, "step", user="alice"), wait=0),
    "open a record": lambda server: server.reset(8, {"name": "x", "user": "alice", "system": "lab"}),
}


@pytest.mark.parametrize("operation", list(NO_LOGIN))
def test_a_caller_without_a_login_is_refused_before_anything_changes(owned, logs, operation):
    def state():
        return (dict(owned.manager), sorted(owned.recorder.vault), owned.scheduler.count("inst"),
                list(owned.msgqueue("alice")))

    before = state()
    logs.clear()
    with owned.connect("10.9.9.9", 4), pytest.raises(KeyError) as refused:
        NO_LOGIN[operation](owned)
    assert refused.value.args == ("Please login first ('10.9.9.9', 4)!",)
    assert logs.texts("WARNING", "") == ["Please login first ('10.9.9.9', 4)!"]
    assert state() == before and requests(owned) == []


@pytest.mark.parametrize("tid", [-1, 8], ids=["command", "task nobody holds"])
def test_work_is_fed_only_in_the_callers_own_name(owned, logs, tid):
    """bob feeds an instruction that names alice: refused, and no record is
    opened in her name, so her load of that task finds nothing of his."""
    logs.clear()
    with owned.connect("10.0.0.9", 4000), pytest.raises(PermissionError) as refused:
        owned.feed(Instruction(tid, 0, {"value": "bob's"}, "step", user="alice"), wait=0)
    assert refused.value.args == (f"Task[{tid}] is fed in the name of another user!",)
    assert tid not in owned.recorder.vault and owned.scheduler.count("inst") == 0 and requests(owned) == []


@pytest.fixture
def exposed(make_server):
    """A server, not built, whose client at CLIENT is logged in as alice, with
    users attached to systems whose names are no file name of their own (rows
    written past the account operations, which refuse such names)."""
    server = make_server()
    for user, system in [("bob", "../x"), ("carol", "x\x00y"), ("dave", "/etc/cron.d/x")]:
        server.signup(user)
        server.database.execute("UPDATE user SET SYSTEM = ? WHERE USER = ?", [system, user])
    with server.connect(*CLIENT):
        server.login("alice")
        server.update("var.round", 1)
        server.checkpoint()
    return server


SQL = "a'); DROP TABLE user; --"
LONG = "u" * 100_000


@pytest.mark.parametrize(
    "act, error, text",
    [
        (lambda s: s.login("../x"), LookupError, 'User "../x" not found, signup first!'),
        (lambda s: s.login(SQL), LookupError, f'User "{SQL}" not found, signup first!'),
        (lambda s: s.login("x\x00y"), LookupError, 'User "x\x00y" not found, signup first!'),
        (lambda s: s.login(LONG), LookupError, f'User "{LONG}" not found, signup first!'),
        (lambda s: s.login("runtime"), PermissionError, "runtime is a reserved name!"),
        (lambda s: s.login("bob"), ValueError,
         "Refused system name '../x': a system name is one file name, without \"/\" or a null character"),
        (lambda s: s.login("carol"), ValueError,
         "Refused system name 'x\\x00y': a system name is one file name, without \"/\" or a null character"),
        (lambda s: s.login("dave"), ValueError,
         "Refused system name '/etc/cron.d/x': a system name is one file name, without \"/\" or a null character"),
        (lambda s: s.signup("all"), None, "Failed to signup all: the name is reserved!"),
        (lambda s: s.update("../x", 1), None,
         "Failed to update ../x: invalid member name '': \"-\" maybe included which is not allowed!"),
        (lambda s: s.update("Q.a-b", 1), None,
         "Failed to update Q.a-b: invalid member name 'a-b': \"-\" maybe included which is not allowed!"),
        (lambda s: s.create("../x", {}), None, 'Failed to create: "." is not allowed in ../x!'),
        (lambda s: s.query("var.round;DROP"), None,
         "Failed to query var.round;DROP: invalid member name 'round;DROP': \"-\" maybe included which is not allowed!"),
    ],
    ids=["dotted user", "SQL in user", "null in user", "long user", "reserved user", "system up a folder",
         "null in system", "absolute system", "reserved signup", "path up a level", "dash in path",
         "create up a level", "SQL in path"],
)
def test_hostile_names_are_refused_and_change_nothing(exposed, tmp_path, act, error, text):
    home = tmp_path / "home"
    outside = sorted(path for path in tmp_path.rglob("*") if home not in path.parents and path != home)
    with exposed.connect(*CLIENT):
        before = (home_files(home), dict(exposed.system("all")), sorted(exposed.registry("all")),
                  sorted(exposed.msgqueue("all")), exposed.snapshot(), exposed.history())
        if error is None:
            assert act(exposed) == text
        else:
            with pytest.raises(error) as refused:
                act(exposed)
            assert refused.value.args == (text,)
        assert exposed.system("self") == "alice"
        assert (home_files(home), dict(exposed.system("all")), sorted(exposed.registry("all")),
                sorted(exposed.msgqueue("all")), exposed.snapshot(), exposed.history()) == before
    assert sorted(path for path in tmp_path.rglob("*") if home not in path.parents and path != home) == outside
    assert not Path("/etc/cron.d/x.ckpt").exists()


# ------------------------------------------------------------------ commands and the server's own threads


def command(user, answer, seconds=0.3):
    """A command of `user` (task id -1) whose answer is `answer`; its first
    stage naps long enough for the caller to be waiting when it comes."""
    made = Instruction(-1, 0, {"answer": answer}, "nap", {"seconds": seconds}, user=user)
    made.system = "lab"
    return made


def test_any_logged_in_user_may_send_a_command_and_wait_for_its_answer(built):
    """Commands belong to no user: the first one to send one does not own
    every later command of the server's life."""
    built.adduser("bob", "lab")
    answers = {}
    for user, address in [("alice", CLIENT), ("bob", ("10.0.0.9", 4000)), ("alice", CLIENT)]:
        with built.connect(*address):
            if user == "bob":
                built.login("bob")
            built.feed(command(user, f"for {user}"), wait=0)
            answers.setdefault(user, []).append(built.waitfor())
    assert answers == {"alice": ["for alice", "for alice"], "bob": ["for bob"]}


class Delegating(Server):
    """A concrete server whose `run` starts the task itself and hands the
    feeding of its instructions to a thread of its own, which has no login."""

    #: whether `run` opens the task's record itself, or leaves it to the first feed
    opens_record = True

    def run(self, task):
        if self.opens_record:
            meta = {"name": task.name, "user": task.user, "priority": task.priority, "system": task.system}
            self.reset(task.tid, meta, self.registry(task.system))
        failures = []

        def feed_all():
            try:
                for sid in [*range(task.task["steps"]), -1]:
                    self.feed(self.instruction(task, sid, task.task), wait=0)
            except BaseException as failure:  # noqa: BLE001 - kept for the test
                failures.append(failure)

        helper = threading.Thread(target=feed_all, name=f"feeder of {task.tid}")
        helper.start()
        helper.join()
        self.helper_failures = failures


class HandsOver(Delegating):
    """Hands the whole feeding over without opening the task's record: the
    first feed opens it, through `reset`."""

    opens_record = False


@pytest.mark.parametrize("kind", [Delegating, HandsOver], ids=["run opens the record", "the first feed opens it"])
def test_the_concrete_servers_own_threads_feed_the_task_that_runs(make_server, logs, kind):
    server = make_server(kind=kind)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=3)
        submit(server, 2, steps=2)
        assert reaches(server, 2)
    assert server.helper_failures == [] and server.track(1)["status"] == "Finished"
    assert [server.track(tid)["step"] for tid in (1, 2)] == [3, 2]
    assert server.track(1)["user"] == "alice" and saved(server, 1)[0] == "Finished"
    assert not [text for text in logs.texts("WARNING", "") if text.startswith("Please login first")]
    # Each record that no `run` opened was opened by its task's first feed, once.
    opened = [text for text in logs.texts("ERROR", "") if text.endswith("not submitted, random task will be generated!")]
    assert opened == ([] if kind.opens_record else [f"Task['{tid}'] not submitted, random task will be generated!"
                                                    for tid in (1, 2)])


class Held(Server):
    """Runs a task only as far as `reset` and then holds it open (running,
    not ended) until `release` is set, so that other threads can try to
    feed it meanwhile."""

    def __init__(self, home, **kwds):
        self.running, self.release = threading.Event(), threading.Event()
        super().__init__(home, **kwds)

    def run(self, task):
        meta = {"name": task.name, "user": task.user, "priority": task.priority, "system": task.system}
        self.reset(task.tid, meta, self.registry(task.system))
        self.running.set()
        self.release.wait(30)
        self.feed(self.instruction(task, -1, task.task), wait=0)


@pytest.mark.parametrize(
    "address, tid, error, text",
    [
        (None, 1, None, None),  # the running task, from a thread without a login
        (("10.0.0.9", 4000), 1, PermissionError, "Task[1] belongs to another user!"),
        (None, 5, KeyError, "Please login first ('127.0.0.1', 0)!"),  # a task the task runner does not run
    ],
    ids=["running task, no login", "running task, another user", "other task, no login"],
)
def test_only_the_task_that_runs_is_fed_by_threads_without_a_login(make_server, address, tid, error, text):
    server = make_server(kind=Held)
    server.adduser("bob", "shop")
    with server.connect(*CLIENT):
        server.login("alice")
        started(server, 5)  # alice's task 5, opened by a client and not run by the task runner
        build(server)
        submit(server, 1)
    with server.connect("10.0.0.9", 4000):
        server.login("bob")
    assert server.running.wait(30)
    before = server.recorder.vault[tid].size
    outcome = []

    def feed():
        try:
            if address is None:
                server.feed(Instruction(tid, 0, {"value": 0}, "step", user="alice"), wait=0)
            else:
                with server.connect(*address):
                    server.feed(Instruction(tid, 0, {"value": 0}, "step", user="alice"), wait=0)
            outcome.append(None)
        except Exception as refused:  # noqa: BLE001 - compared below
            outcome.append(refused)

    helper = threading.Thread(target=feed)
    helper.start()
    helper.join(30)
    server.release.set()
    if error is None:
        assert outcome == [None] and server.recorder.vault[tid].size == before + 1
        assert reaches(server, 1) and server.track(1)["step"] == 1
    else:
        assert type(outcome[0]) is error and outcome[0].args == (text,)
        assert server.recorder.vault[tid].size == before
        assert reaches(server, 1)


def test_a_restart_forgets_the_tasks_that_ran(make_server):
    """After a restart, the task that was running is no longer fed by
    threads without a login, and they are told why."""
    server = make_server(kind=Held)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1)
    assert server.running.wait(30)
    server.restart()
    with pytest.raises(ValueError, match=re.escape("Task[1] is no longer running (cut off by a restart)")):
        server.feed(Instruction(1, 0, {"value": 0}, "step", user="alice"), wait=0)
    server.release.set()


class BrokenHook(Server):
    """A concrete server whose `finalize` fails for every saved task."""

    def finalize(self, result):
        raise ValueError(f"cannot finalize task {result['tid']}")


def test_a_failing_finalize_hook_is_reported_and_the_storage_worker_goes_on(make_server, logs):
    server = make_server(kind=BrokenHook)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1)
        submit(server, 2)
        assert saved(server, 1)[0] == "Finished" and saved(server, 2)[0] == "Finished"

    # The hook runs once the task's row is written: its report comes after.
    def reports():
        return [path.read_text(encoding="utf-8") for path in (server.home / "log" / "monitor").glob("*.bug")]

    assert wait_until(lambda: any("ValueError@F/Monitor: cannot finalize task 2" in text for text in reports()))
    assert logs.texts("CRITICAL") == ["ValueError@F/Monitor: cannot finalize task 1",
                                      "ValueError@F/Monitor: cannot finalize task 2"]
    (text,) = reports()
    assert "Traceback" in text and "in finalize" in text
    assert server.fth.is_alive()
