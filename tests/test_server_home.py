"""A server's home folder: a task that started while the database refused
writes still gets its row when it is saved, a home named by a relative path
is the same home from any working folder, and a server made on a home that
another live server uses warns of what the two lose.
"""

import contextlib
import json
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from helpers_factory import CLIENT, TASK_COLUMNS, build, row_end, row_map, submit
from helpers_server import Server, wait_until
from test_server_crashes import KILLED, fill, small_disk  # noqa: F401
from test_server_faults import saved
import veltra.bases.accbank as accbank
import veltra.recorder as recorder_module
from veltra.bases import DataBase
from veltra.recorder import OrvelRecorder

pytestmark = pytest.mark.threads  # every test here starts threads or processes

TESTS = str(Path(__file__).parent)


# ------------------------------------------------------------------ a task that starts without its row


class Held(Server):
    """A server whose tasks wait after their start (`reset`, which queues the
    row's "insert") until `go` is set, before their instructions are fed."""

    def __init__(self, home=".", **kwds):
        self.go = threading.Event()
        super().__init__(home, **kwds)

    def reset(self, *args, **kwds):
        super().reset(*args, **kwds)
        assert self.go.wait(60), "the test never let the task go on"


@contextlib.contextmanager
def locked(home, small):
    """Another program holds the home's database locked (an exclusive
    transaction) until the block ends."""
    other = sqlite3.connect(home / "checkpoint.db", isolation_level=None)
    try:
        other.execute("BEGIN EXCLUSIVE")
        yield
        other.execute("ROLLBACK")
    finally:
        other.close()


@contextlib.contextmanager
def full(home, small):
    """The home's disk is full until the block ends."""
    filler = fill(small)
    try:
        yield
    finally:
        filler.unlink()


@pytest.mark.parametrize("refusing", [locked, full], ids=["database locked", "disk full"])
def test_a_task_started_while_the_database_refused_writes_gets_its_row_when_saved(
        small_disk, make_server, logs, refusing):
    server = make_server("small/home", kind=Held)
    home = server.home
    with server.connect(*CLIENT):
        server.login("alice")
        server.update("var.mark", 1)
        # Submitted while the database works (a submit asks it whether the
        # home holds the task's id); the task starts once the pipeline is
        # built, while the database refuses writes.
        submit(server, 1, steps=3)
        try:
            with refusing(home, small_disk):
                build(server)
                # The storage worker refused the row's insert and dropped it.
                assert wait_until(lambda: logs.texts("ERROR", ""), 60)
                assert logs.texts("ERROR", "")[0].startswith("SQL: ")
            assert row_end(server, 1) is None and server.track(1)["status"] == "Running"
        finally:
            server.go.set()
        assert saved(server, 1)[0] == "Finished"
        committed = server.track(1)["committed"]
        assert len(committed) == 40 and row_end(server, 1) == ("Finished", committed)
        [[created, finished, filename, dataset]] = server.select(
            ["CREATED", "FINISHED", "FILENAME", "DATASET"], ["1"], ["TID"], "task", 1, 0, False, False)
        assert created and finished >= created and filename == "data/1.jsonl"
        assert json.loads(dataset)["steps"] == 3
    # The end line came before the row, as a server after a crash reads it.
    end = json.loads((home / "data" / "1.jsonl").read_text().splitlines()[-1])["end"]
    assert (end["status"], end["committed"], end["finished"]) == ("Finished", committed, finished)
    server.shutdown()
    again = make_server("small/home")
    tracked = again.track(1)
    assert (tracked["status"], tracked["committed"], tracked["finished"]) == ("Finished", committed, finished)


@pytest.fixture
def unrecorded(tmp_path):
    """A recorder whose task 4 started with two results, and the statement of
    its row's insert, which has not run."""
    db = DataBase(tmp_path)
    recorder = OrvelRecorder(tmp_path, db)
    recorder.initialize(4, "job", "ann", 2, "lab", {"code": [1]})
    values, table = recorder.start(4, {}, None)
    for sid in range(2):
        recorder.record(4, sid, {"x": sid}, "ok", None)
    return recorder, db, values


def test_a_save_without_a_row_inserts_the_whole_row_in_its_final_state(unrecorded):
    recorder, db, values = unrecorded
    result, statement = recorder.save(4, committed="c0ffee", error="")
    assert statement == []
    assert row_map(db, 4) == {**dict(zip(TASK_COLUMNS, values)), "STATUS": "Finished",
                                "FINISHED": result["finished"], "COMMITTED": "c0ffee"}
    # Saved again, the task's row is found and gets the new end.
    result, statement = recorder.save(4, committed="c1", error="boom")
    assert statement == []
    assert (row_map(db, 4)["STATUS"], row_map(db, 4)["COMMITTED"]) == ("Failed", "c1")


def test_a_late_insert_between_the_look_and_the_saves_insert_leaves_the_final_row(unrecorded, monkeypatch):
    recorder, db, values = unrecorded
    real = db.insert

    def late(*args):
        # The start's "insert" request is served just before the save's own.
        monkeypatch.setattr(db, "insert", real)
        real(values, "task")
        real(*args)

    monkeypatch.setattr(db, "insert", late)
    result, statement = recorder.save(4, committed="c0ffee", error="")
    assert statement == []
    assert [r for r in db.select(["TID", "STATUS", "FINISHED", "COMMITTED"], ["4"], ["TID"], "task", -1, 0,
                                 False, False)] == [(4, "Finished", result["finished"], "c0ffee")]


@pytest.mark.parametrize("lock", ["IMMEDIATE", "EXCLUSIVE"])
def test_a_row_that_the_database_refuses_is_owed_and_written_once_it_can_be(unrecorded, tmp_path, monkeypatch,
                                                                           lock):
    recorder, _, values = unrecorded
    monkeypatch.setattr(accbank, "busy_timeout", 0.2)
    monkeypatch.setattr(recorder_module, "_RETRY_PAUSE", 0.0)
    recorder.database = db = DataBase(tmp_path)  # waits 0.2 s for another program's lock
    other = sqlite3.connect(tmp_path / "checkpoint.db", isolation_level=None)
    try:
        # Another program's transaction, longer than the store's busy wait: a
        # write transaction refuses writes, an exclusive one reads too.
        other.execute(f"BEGIN {lock}")
        result, statement = recorder.save(4, committed="c0ffee", error="")
        assert (result["status"], statement) == ("Finished", [])
        assert recorder.settle() is True  # refused again
        for memory in (True, False):
            assert recorder.track(4, memory=memory)["status"] == "Finished"
    finally:
        other.close()
    assert row_map(db, 4) is None
    lines = [json.loads(line) for line in (tmp_path / "data" / "4.jsonl").read_text().splitlines()]
    assert [line.get("sid") for line in lines[2:4]] == [0, 1] and lines[4]["end"]["status"] == "Finished"
    # Once the database takes it, the row is written whole, in its final state.
    assert recorder.settle() is False
    assert row_map(db, 4) == {**dict(zip(TASK_COLUMNS, values)), "STATUS": "Finished",
                              "FINISHED": result["finished"], "COMMITTED": "c0ffee"}


# ------------------------------------------------------------------ a home named by a relative path


@pytest.mark.parametrize("named", ["absolute", "relative"])
def test_a_server_from_another_folder_ends_the_tasks_of_a_killed_server_on_a_relative_home(
        make_server, tmp_path, monkeypatch, named):
    """A server made on the relative home "home" is killed in the middle of
    task 1; a new server on that home, made from another working folder (by
    the home's absolute path, or by a relative one), ends the task."""
    script = tmp_path / "killed.py"
    script.write_text(KILLED.format(tests=TESTS, home="home", point="step"))
    with open(tmp_path / "killed.err", "w") as err:
        child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=err,
                                 cwd=tmp_path)
        assert child.wait(120) == -9, (tmp_path / "killed.err").read_text()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    if named == "absolute":
        server = make_server("home")
    else:
        server = make_server(kind=lambda _home, **kwds: Server("../home", **kwds))
    assert server.home == tmp_path / "home"
    assert row_end(server, 1) == ("Failed", "")
    assert server.track(1)["status"] == "Failed"


# ------------------------------------------------------------------ two servers on one home


#: A child process's server on `home`, which holds the home until its input ends.
HOLDING = """
import sys

sys.path.insert(0, {tests!r})
from helpers_server import Server

server = Server({home!r})
print("ready", flush=True)
sys.stdin.read()
server.shutdown()
"""


def shared_warnings(logs):
    return [text for text in logs.texts("WARNING", "") if text.startswith("Another live server")]


@pytest.mark.parametrize("other", [None, "process", "server"],
                         ids=["alone", "a server of another process", "a server of this process"])
def test_a_server_on_a_home_that_another_live_server_uses_warns(make_server, tmp_path, logs, other):
    home = tmp_path / "home"
    child = None
    if other == "process":
        child = subprocess.Popen([sys.executable, "-c", HOLDING.format(tests=TESTS, home=str(home))],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    elif other == "server":
        make_server("home")
    try:
        if child is not None:
            assert child.stdout.readline() == "ready\n"
        logs.clear()
        make_server("home")
    finally:
        if child is not None:
            child.stdin.close()
            assert child.wait(60) == 0
    warnings = shared_warnings(logs)
    if other is None:
        assert warnings == []
    else:
        [warning] = warnings
        assert str(home) in warning and "overwritten by the other's checkpoints" in warning


def test_a_recorder_that_cannot_tell_whether_the_home_is_shared_makes_no_warning(make_server, logs, monkeypatch):
    # A deployment's recorder may have no `home_shared`: the server is made all the same.
    monkeypatch.delattr(OrvelRecorder, "home_shared")
    make_server("home")
    logs.clear()
    assert make_server("home").recorder is not None
    assert shared_warnings(logs) == []
