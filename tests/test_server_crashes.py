"""A server that stops or dies in the middle of its work, and a home whose
disk is full: nothing the server reported as saved is lost, every task ends
with a status that says how it ended, and a stopping server writes what it
queued for storage before it ends.
"""

import errno
import json
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from helpers_factory import CLIENT, alice, build, built, reaches, row_end, submit  # noqa: F401
from helpers_server import wait_until
from test_server_faults import monitors, saved

pytestmark = pytest.mark.threads  # every test here starts threads or processes


# ------------------------------------------------------------------ a stopping server


def test_a_stopping_server_writes_the_row_that_its_storage_worker_queued(built, monkeypatch):
    """A stage worker's end stops the server while the storage worker saves a
    finished task: the row update that the save queues is still written."""
    save = built.recorder.save
    saving = threading.Event()

    def slow(tid, **kwds):
        saving.set()
        time.sleep(1.0)
        return save(tid, **kwds)

    monkeypatch.setattr(built.recorder, "save", slow)
    submit(built, 1, steps=1)
    assert saving.wait(30)
    with built.lock:
        built.manager["status"] = "SHUTDOWN"  # as a stopping stage worker writes it
    assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(built)), 60)
    committed = built.track(1)["committed"]
    assert len(committed) == 40 and row_end(built, 1) == ("Finished", committed)


def test_a_shutdown_whose_memory_log_cannot_be_written_stops_the_server(built, logs, home):
    memory = home / "log" / "memory"
    if memory.exists():
        for path in memory.iterdir():
            path.unlink()
        memory.rmdir()
    memory.write_text("a file where the folder should be")
    workers = [worker for stage in built.pipeline.pool for worker in stage]
    built.shutdown()
    assert [text for text in logs.texts("ERROR", "") if text.startswith("Failed to write the memory log: ")]
    assert not any(worker.is_alive() for worker in workers)
    assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(built)), 30)


# ------------------------------------------------------------------ a full disk


def no_room(monkeypatch, recorder):
    """Makes every write of the recorder's data files fail as on a full disk;
    the undo gives the room back."""
    def full(*args, **kwds):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(recorder, "_append", full)


def test_a_task_saved_on_a_full_disk_ends_failed_and_the_next_one_is_saved(built, logs, monkeypatch):
    no_room(monkeypatch, built.recorder)
    submit(built, 1, steps=2)
    assert reaches(built, 1, "Failed")
    assert saved(built, 1)[0] == "Failed"
    # Reported once the task is marked failed (its row among it).
    assert wait_until(lambda: any(text.startswith("Failed to serve the storage request ['save', 1, ")
                                  and "[Errno 28]" in text for text in logs.texts("ERROR", "")))
    # The results that could not be written are still there to read.
    assert [stored["sid"] for stored in built.load(1)] == [0, 1]
    monkeypatch.undo()
    submit(built, 2, steps=2)
    assert reaches(built, 2) and saved(built, 2)[0] == "Finished"


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 4 MiB of its own (a tmpfs), or a skip
    where mounting is refused."""
    folder = tmp_path / "small"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=True)


def fill(folder):
    """Fills the file system of `folder`; the filler file."""
    filler = folder / "filler"
    with open(filler, "wb") as stream:
        try:
            while True:
                stream.write(b"\0" * 65536)
                stream.flush()
        except OSError as error:
            assert error.errno == errno.ENOSPC
    return filler


def test_a_server_on_a_full_disk_fails_its_tasks_and_works_again_once_there_is_room(small_disk, make_server, logs):
    server = make_server("small/home")
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        submit(server, 1, steps=1)
        assert reaches(server, 1) and saved(server, 1)[0] == "Finished"
        filler = fill(small_disk)
        submit(server, 2, steps=2)
        assert reaches(server, 2, "Failed")
        filler.unlink()
        submit(server, 3, steps=2)
        assert reaches(server, 3) and saved(server, 3)[0] == "Finished"
        # A shutdown on a full disk stops the server all the same.
        fill(small_disk)
    server.shutdown()
    assert wait_until(lambda: not any(thread.is_alive() for thread in monitors(server)), 30)


@pytest.mark.parametrize("freed", ["while it runs", "just before its stop"])
def test_the_tasks_that_failed_on_a_full_disk_get_their_rows_once_there_is_room(small_disk, make_server, freed):
    """Tasks submitted while the disk is full fail (neither their rows nor
    their results can be written): once there is room again, each gets its
    row, "Failed", while the server runs or at the latest when it stops; the
    next server knows them and refuses their ids."""
    tids = [1, 2, 3, 4]
    server = make_server("small/home")
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        filler = fill(small_disk)
        for tid in tids:
            submit(server, tid, steps=1)
        assert all(reaches(server, tid, "Failed", 60) for tid in tids)
        filler.unlink()
        if freed == "while it runs":
            assert wait_until(lambda: all(row_end(server, tid) for tid in tids), 30)
    server.shutdown()
    assert [row_end(server, tid) for tid in tids] == [("Failed", "")] * len(tids)
    again = make_server("small/home")
    with again.connect(*CLIENT):
        again.login("alice")
        for tid in tids:
            assert again.track(tid)["status"] == "Failed"
            with pytest.raises(ValueError, match=re.escape(f"Task[{tid}] exists already")):
                submit(again, tid)


# ------------------------------------------------------------------ a server killed outright


#: A child process's server in `home` that kills itself (SIGKILL) at a chosen
#: point of task 1: when it would update the task's row after its save
#: ("row"), or when the task's second step is recorded ("step"). At the point
#: "branch", a library that the test preloads kills it as the commit of task
#: 1's save moves the branch's lock file, which holds the new commit id by
#: then, into place (`kill_moving`).
KILLED = """
import os
import signal
import sys
import time


def die(*args, **kwds):
    os.kill(os.getpid(), signal.SIGKILL)


if __name__ == "__main__":
    sys.path.insert(0, {tests!r})
    from helpers_factory import build, submit
    from helpers_server import Server

    server = Server({home!r})
    server.adduser("alice", "lab")
    with server.connect("10.0.0.7", 51234):
        server.login("alice")
        if {point!r} == "row":
            server.recorder.database.replace = die  # the row's update at the save
        elif {point!r} == "step":
            record = server.recorder.record
            server.recorder.record = lambda tid, sid, *rest: die() if sid == 1 else record(tid, sid, *rest)
        build(server)
        server.update("var.mark", 1)
        submit(server, 1, steps=3)
        time.sleep(120)
"""


@pytest.mark.parametrize("point, status", [("row", "Finished"), ("step", "Failed"), ("branch", "Failed")],
                         ids=["before the row's update", "in the middle of the task", "as its commit moved the branch"])
def test_a_new_server_ends_the_tasks_that_a_killed_one_left_running(make_server, tmp_path, git, kill_moving, point,
                                                                    status):
    """A new server on the home ends the task that the killed one ran as its data file tells, and saves
    its own next task with a commit of its own: what the killed server's commit left in the checkpoint
    folder (the branch's lock file among it) does not stop it."""
    script = tmp_path / "killed.py"
    script.write_text(KILLED.format(tests=str(Path(__file__).parent), home=str(tmp_path / "home"), point=point))
    env = kill_moving(".git/refs/heads/master.lock") if point == "branch" else None
    # Its output goes to a file: processes of its server may outlive it and
    # hold what it wrote to.
    with open(tmp_path / "killed.err", "w") as err:
        child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=err, env=env)
        assert child.wait(120) == -9, (tmp_path / "killed.err").read_text()
    if point == "branch":
        assert (git.git / "refs/heads/master.lock").exists()
    server = make_server()
    # Saved before the kill: its row gets the end the recorder wrote, the
    # commit of its checkpoint included. Cut off by the kill: it failed, and
    # the branch holds no commit of it.
    committed = git.head() if status == "Finished" else ""
    assert row_end(server, 1) == (status, committed)
    assert server.track(1)["status"] == status
    if status == "Finished":
        assert git.commit(committed)["message"] == "Task[1]"
    else:
        assert git.head() is None
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        server.update("var.mark", 2)
        submit(server, 2, steps=1)
        assert reaches(server, 2)
        done, made = saved(server, 2)
    assert done == "Finished"
    assert git.log() == [(made, "Task[2]"), *([(committed, "Task[1]")] if committed else [])]


#: A child process's server in `home` that writes "built" into the file
#: `said` once it is built, waits for the file `go`, submits task 2 (long)
#: and task 3 (which waits for it), writes "running" once task 2 has run a
#: while (with `locked`, after the database refused its row: its busy wait is
#: 1 s) and waits to be killed.
TAKEN = """
import logging
import sys
import time
from pathlib import Path

if __name__ == "__main__":
    sys.path.insert(0, {tests!r})
    import veltra.bases.accbank as accbank
    from helpers_factory import build, submit
    from helpers_server import Server, wait_until

    accbank.busy_timeout = 1.0
    refused = []

    class Refusals(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("SQL: "):
                refused.append(record.getMessage())

    logging.getLogger("OrvelServer").addHandler(Refusals())
    said, go = Path({said!r}), Path({go!r})
    server = Server({home!r})
    server.adduser("alice", "lab")
    with server.connect("10.0.0.7", 51234):
        server.login("alice")
        build(server)
        said.write_text("built")
        assert wait_until(go.exists, 60)
        submit(server, 2, steps=60, method="nap", extra={{"seconds": 0.5}})
        submit(server, 3, steps=1)
        assert wait_until(lambda: server.track(2)["status"] == "Running", 60)
        assert wait_until(lambda: refused or not {locked!r}, 60)
        time.sleep(1.0)  # seen "Running" a while
        said.write_text("running")
        time.sleep(120)
"""


@pytest.mark.parametrize("locked", [True, False], ids=["its row refused", "its row written"])
def test_the_tasks_that_a_killed_server_took_are_known_to_the_next_one(make_server, tmp_path, locked):
    """Task 2 runs and task 3 waits for it when the server is killed outright;
    with `locked`, another program held the database locked (reads free,
    writes wait) from before task 2 started until after the kill, so that
    task 2's row was refused. The next server on the home knows both as cut
    off and refuses their ids."""
    home, said, go = tmp_path / "home", tmp_path / "said", tmp_path / "go"
    script = tmp_path / "taken.py"
    script.write_text(TAKEN.format(tests=str(Path(__file__).parent), home=str(home), said=str(said), go=str(go),
                                   locked=locked))
    other = None

    def says(word):
        return wait_until(lambda: said.exists() and said.read_text() == word or child.poll() is not None, 120) \
            and said.read_text() == word

    # Its output goes to a file: processes of its server may outlive it and
    # hold what it wrote to.
    with open(tmp_path / "taken.err", "w") as err:
        child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=err)
        try:
            assert says("built"), (tmp_path / "taken.err").read_text()
            if locked:
                other = sqlite3.connect(home / "checkpoint.db", isolation_level=None)
                other.execute("BEGIN IMMEDIATE")
            go.touch()
            assert says("running"), (tmp_path / "taken.err").read_text()
        finally:
            child.kill()
            child.wait(60)
    assert child.returncode == -9
    if other is not None:
        other.execute("COMMIT")
        other.close()
    server = make_server()
    with server.connect(*CLIENT):
        server.login("alice")
        for tid in (2, 3):
            assert server.track(tid)["status"] == "Failed"
            assert row_end(server, tid) == ("Failed", "")
            with pytest.raises(ValueError, match=re.escape(f"Task[{tid}] exists already")):
                submit(server, tid)


class Taken:
    """A server of a child process (`TAKEN`) on `home` that runs task 2, with
    task 3 waiting for it, until it is killed."""

    def __init__(self, tmp_path, home):
        self.said, go, self.err = tmp_path / "said", tmp_path / "go", tmp_path / "taken.err"
        script = tmp_path / "taken.py"
        script.write_text(TAKEN.format(tests=str(Path(__file__).parent), home=str(home), said=str(self.said),
                                       go=str(go), locked=False))
        with open(self.err, "w") as err:
            self.child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=err)
        go.touch()
        assert self.says("running"), self.err.read_text()

    def says(self, word):
        return wait_until(lambda: self.said.exists() and self.said.read_text() == word
                          or self.child.poll() is not None, 120) and self.said.read_text() == word

    def kill(self):
        self.child.kill()
        assert self.child.wait(60) == -9


def test_a_second_server_answers_the_tasks_of_the_first_as_they_stand_while_it_lives(make_server, tmp_path):
    first = Taken(tmp_path, tmp_path / "home")
    try:
        second = make_server()  # on the same home, in this process
        assert second.recorder.home_shared
        with second.connect(*CLIENT):
            second.login("alice")
            assert [second.track(tid)["status"] for tid in (2, 3)] == ["Running", "Pending"]
            assert row_end(second, 2) == ("Running", "") and row_end(second, 3) is None
    finally:
        first.kill()
    # Once the first is gone, what it had taken was cut off: the task it ran,
    # whose row still reads "Running", and the one that waited.
    assert wait_until(lambda: [second.track(tid)["status"] for tid in (2, 3)] == ["Failed", "Failed"], 30), \
        [second.track(tid) for tid in (2, 3)]
    assert second.track(2, False)["status"] == "Failed"
    assert row_end(second, 3) is None  # written by the next server that starts alone on the home


def test_a_start_while_another_program_holds_the_database_owes_the_rows_and_writes_them_later(
        make_server, tmp_path, monkeypatch):
    """A server is killed while task 2 runs; another program holds the
    database (BEGIN IMMEDIATE) while the next server starts: it starts, owes
    the rows that it could not write, and writes them once it can."""
    import veltra.bases.accbank as accbank
    from helpers_server import Server

    home = tmp_path / "home"
    Taken(tmp_path, home).kill()
    monkeypatch.setattr(accbank, "busy_timeout", 0.5)

    def held(home):
        other = sqlite3.connect(home / "checkpoint.db", isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        try:
            started = Server(home)
            assert [row_end(started, tid) for tid in (2, 3)] == [("Running", ""), None]
            return started
        finally:
            other.execute("COMMIT")
            other.close()

    server = make_server(kind=held)
    with server.connect(*CLIENT):
        server.login("alice")
        assert [server.track(tid)["status"] for tid in (2, 3)] == ["Failed", "Failed"]
        build(server)
        assert wait_until(lambda: [row_end(server, tid) for tid in (2, 3)] == [("Failed", "")] * 2, 30)


def test_a_moved_home_ends_the_tasks_that_its_killed_server_left(make_server, tmp_path):
    Taken(tmp_path, tmp_path / "home").kill()
    (tmp_path / "home").rename(tmp_path / "moved")
    server = make_server("moved")
    with server.connect(*CLIENT):
        server.login("alice")
        assert [server.track(tid)["status"] for tid in (2, 3)] == ["Failed", "Failed"]
        assert [row_end(server, tid) for tid in (2, 3)] == [("Failed", "")] * 2
        build(server)
        submit(server, 4, steps=1)
        assert reaches(server, 4) and saved(server, 4)[0] == "Finished"
    [[filename]] = server.select(["FILENAME"], ["4"], ["TID"], "task", 1, 0, False, False)
    assert filename == "data/4.jsonl"


#: A child process's server in `home` that runs task 1 (long), with task 2
#: waiting for it, shuts down in order while task 1 runs, and ends.
STOPPED = """
import sys

if __name__ == "__main__":
    sys.path.insert(0, {tests!r})
    from helpers_factory import build, submit
    from helpers_server import Server, wait_until

    server = Server({home!r})
    server.adduser("alice", "lab")
    with server.connect("10.0.0.7", 51234):
        server.login("alice")
        build(server)
        submit(server, 1, steps=60, method="nap", extra={{"seconds": 0.5}})
        submit(server, 2, steps=1)
        assert wait_until(lambda: server.track(1)["status"] == "Running", 60)
        assert server.track(2)["status"] == "Pending"
    server.shutdown()
    assert server.track(1)["status"] == "Failed"
"""


def test_the_next_server_names_the_pending_tasks_of_a_stopped_one_that_it_marks_failed(make_server, tmp_path, logs):
    script = tmp_path / "stopped.py"
    script.write_text(STOPPED.format(tests=str(Path(__file__).parent), home=str(tmp_path / "home")))
    done = subprocess.run([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    server = make_server()
    assert logs.texts("WARNING", "Recorder") == [
        "Marked failed, cut off by the end of an earlier server on this home: Task[2] (Pending)"]
    assert row_end(server, 2) == ("Failed", "") and server.track(2)["status"] == "Failed"
