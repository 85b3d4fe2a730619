"""What a whole server's save keeps of a task: the commit of the registry as
the task left it, also while the next task already writes the registry, and
the task's end and row while another program holds the database locked. The
servers are the main job's (`veltra.demo.DemoServer`), whose tasks note
their name in the registry ("var.last") as they start.
"""

import gc
import json
import sqlite3
import threading
import weakref

import pytest

import veltra.bases.accbank as accbank
import veltra.recorder as recorder_module
from helpers_factory import row_end
from helpers_server import wait_until
from veltra.bases import OrvelTask
from veltra.demo import Calibrate, DemoServer, Report, Scale

pytestmark = pytest.mark.threads  # every test here starts threads or processes

STAGES = [Calibrate, Scale, Report]


class StandingIn(DemoServer):
    """A demo server whose tasks' records hold a stand-in of the registry
    (anything but a registry), which checkpoints the registry itself."""

    def reset(self, tid, meta, ckpt=None):
        super().reset(tid, meta, StandIn(ckpt))


class StandIn:
    def __init__(self, registry):
        self.registry = registry

    def checkpoint(self, **kwds):
        return self.registry.checkpoint(**{**kwds, "ckpt": self.registry})


def ready(server):
    """Logs the demo's user in and sets the parameters that its tasks read."""
    server.adduser("ann", "plant")
    server.login("ann")
    server.update("etc.pump", {"gain": 0.5, "offset": 1.0})


def task(tid, *samples, pause=0.0):
    return OrvelTask(tid, {"samples": list(samples), "pause": pause}, f"t{tid}")


def noted(git, commit):
    """The task name that the commit's registry holds as "var.last"."""
    return json.loads(git.files(commit)["plant.json"])["var"]["last"]


# ------------------------------------------------------------------ the commit of a task


@pytest.mark.parametrize("kind, gate", [(DemoServer, "early"), (StandingIn, "late")],
                         ids=["a registry: the next task writes while the files are written",
                              "a stand-in: the next task waits for the commit"])
def test_each_task_commits_the_registry_as_it_left_it_while_the_next_one_writes_it(make_server, git, kind, gate):
    server = make_server(kind=kind)
    ready(server)
    registry = server.registry("plant")
    count = 4
    # Each task's save waits, before its files are written, until the next
    # task has noted itself in the registry: at once when the gate opened
    # once the registry took the content and let go of its lock, never when
    # it opens after the commit (then the wait runs out).
    checkpoint = registry.checkpoint
    overlapped = {}

    def slowed(**kwds):
        tid = kwds.get("tid", -1)  # a shutdown's checkpoint names none
        if 0 < tid < count:
            def next_task_noted():
                overlapped[tid] = wait_until(lambda: registry.query("var.last") == f"t{tid + 1}",
                                             30 if gate == "early" else 1)

            opener = kwds.get("taken")
            if opener is None:  # the stand-in's: no gate is handed over
                next_task_noted()
            else:
                kwds["taken"] = lambda: (opener(), next_task_noted())
        return checkpoint(**kwds)

    registry.checkpoint = slowed  # this registry's own, before its class's
    for tid in range(1, count + 1):
        server.submit(task(tid, 1.0, 2.0))
    server.build(STAGES, [(), (), ()])
    assert wait_until(lambda: all(server.track(tid)["status"] == "Finished" for tid in range(1, count + 1)), 60)

    assert overlapped == {tid: gate == "early" for tid in range(1, count)}
    commits = [server.track(tid)["committed"] for tid in range(1, count + 1)]
    assert len(set(commits)) == count, commits
    for tid, commit in enumerate(commits, 1):
        assert git.commit(commit)["message"].strip() == f"Task[{tid}]"
        assert noted(git, commit) == f"t{tid}"
        assert row_end(server, tid) == ("Finished", commit)


# ------------------------------------------------------------------ values the checkpoint files cannot hold


class Unknown:
    """An instance of a class of the user's."""


def test_values_the_checkpoint_files_cannot_hold_are_refused_and_every_task_keeps_its_commit(make_server, git):
    server = make_server(kind=DemoServer)
    ready(server)
    deep = 1
    for _ in range(1000):
        deep = {"a": deep}
    for value in ["caf\udce9", {1, 2}, b"raw", 1j, Unknown(), deep, {"caf\udce9": 1}, {"x": ["caf\udce9"]}]:
        assert server.update("etc.note", value).startswith("Failed to update etc.note: cannot checkpoint")
    # a list of maps inside a map: its maps become trees, which the ".json" file holds as maps
    server.update("etc.hosts", {"list": [{"name": "a"}, {"name": "b"}]})
    server.submit(task(1, 1.0))
    server.submit(task(2, 2.0))
    server.build(STAGES, [(), (), ()])
    assert wait_until(lambda: all(server.track(tid)["status"] == "Finished" for tid in (1, 2)), 60)
    for tid in (1, 2):
        commit = server.track(tid)["committed"]
        assert git.commit(commit)["message"].strip() == f"Task[{tid}]"
        assert row_end(server, tid) == ("Finished", commit)
        etc = json.loads(git.files(commit)["plant.json"])["etc"]
        assert etc["hosts"] == {"list": [{"name": "a"}, {"name": "b"}]} and "note" not in etc

    # the next server on the home restores what the last one saved, and saves again
    server.shutdown()
    again = make_server(kind=DemoServer)
    ready(again)
    assert again.query("etc.hosts.list")[1].name == "b"
    again.submit(task(3, 1.0))
    again.build(STAGES, [(), (), ()])
    assert wait_until(lambda: again.track(3)["status"] == "Finished", 60)
    assert git.commit(again.track(3)["committed"])["message"].strip() == "Task[3]"


# ------------------------------------------------------------------ a database that another program holds


@pytest.fixture
def quick(monkeypatch):
    """The store waits 0.3 s for another program's lock (so a lock of a few
    seconds outlasts it), and the recorder tries a refused row again after
    0.2 s."""
    monkeypatch.setattr(accbank, "busy_timeout", 0.3)
    monkeypatch.setattr(recorder_module, "_RETRY_PAUSE", 0.2)


def hold(home, lock):
    """Another program's transaction on the home's database."""
    other = sqlite3.connect(home / "checkpoint.db", isolation_level=None)
    other.execute(f"BEGIN {lock}")
    return other


def watch(server, tids, statuses, stop):
    """Notes every status that `track` answers for the tasks until `stop` is set."""
    while not stop.is_set():
        for tid in tids:
            status = server.track(tid)["status"]
            if not statuses[tid] or statuses[tid][-1] != status:
                statuses[tid].append(status)
        stop.wait(0.01)


@pytest.fixture
def unkept(home):
    """Makes a demo server on the home that the test lets go of itself (the
    next server on the home then finds no other live one there); one that a
    failed test left alive is shut down afterwards."""
    made = []

    def make():
        server = DemoServer(home)
        made.append(weakref.ref(server))
        return server

    yield make
    for ref in made:
        if ref() is not None:
            released(ref())
    gc.collect()


def released(server):
    """Shuts a server down and lets it go: its monitors end, and with its
    collection its hold of the home ends too."""
    monitors = [server.tth, server.ith, server.wth, server.fth]
    server.shutdown()
    for monitor in monitors:
        monitor.join(30)
    return weakref.ref(server)


@pytest.mark.parametrize("lock", ["EXCLUSIVE", "IMMEDIATE"])
@pytest.mark.parametrize("until", ["released", "stopped"],
                         ids=["released while the server runs", "held until the server has stopped"])
def test_tasks_saved_while_another_program_holds_the_database_stay_finished_and_get_their_rows(
        make_server, unkept, home, git, quick, logs, lock, until):
    server = make_server(kind=DemoServer) if until == "released" else unkept()
    ready(server)
    server.submit(task(1, 1.0, 2.0, pause=0.3))
    server.submit(task(2, 3.0))  # waits behind task 1, and starts while the lock is held
    server.build(STAGES, [(), (), ()])
    assert wait_until(lambda: server.track(1)["status"] == "Running", 60)
    other = hold(home, lock)
    statuses = {1: [], 2: []}
    stop = threading.Event()
    watcher = threading.Thread(target=watch, args=(server, (1, 2), statuses, stop))
    watcher.start()
    try:
        assert wait_until(lambda: [server.track(tid)["status"] for tid in (1, 2)] == ["Finished"] * 2, 60)
        # Longer than the store waits: every write of the rows is refused.
        assert wait_until(lambda: len(logs.texts("ERROR", "DataBase")) >= 4, 30)
        if until == "stopped":
            gone = released(server)
            del server
    finally:
        stop.set()
        watcher.join(30)
        other.close()
    # What `track` once reported "Finished" stayed so.
    for tid in (1, 2):
        assert statuses[tid][statuses[tid].index("Finished"):] == ["Finished"], statuses
    if until == "stopped":
        assert wait_until(lambda: gc.collect() is not None and gone() is None, 30)
        # The next server on the home restores the rows from the data files' end lines.
        server = make_server(kind=DemoServer)
        server.login("ann")
    commits = [server.track(tid)["committed"] for tid in (1, 2)]
    assert [git.commit(commit)["message"].strip() for commit in commits] == ["Task[1]", "Task[2]"]
    assert wait_until(lambda: [row_end(server, tid) for tid in (1, 2)] == [("Finished", commit) for commit in commits])
    assert [server.track(tid)["status"] for tid in (1, 2)] == ["Finished", "Finished"]
    for tid in (1, 2):
        with pytest.raises(ValueError, match=rf"Task\[{tid}\] exists already"):
            server.submit(task(tid, 4.0))


def test_a_task_id_whose_data_file_exists_is_held_by_the_home(make_server, home):
    server = make_server()
    # A task cut off in the middle (its results written, no end) whose row
    # the database refused.
    (home / "data" / "9.jsonl").write_text(json.dumps({"step": 1, "sid": 0, "data": {"x": 1}}) + "\n")
    with server.connect():
        server.login("alice")
        with pytest.raises(ValueError, match=r"Task\[9\] exists already"):
            server.submit(OrvelTask(9, {"steps": 1}, "again"))
    assert server.track(9)["status"] == "Failed"
    assert [result["data"] for result in server.recorder.read(9)] == [{"x": 1}]
