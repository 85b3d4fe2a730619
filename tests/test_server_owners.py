"""What a task id promises: a home holds each id for one task, also from
one server to the next, and a cancel of "the current task" names its real
cause when the latest progress record is a command's. Whole servers with
real stage workers.
"""

import re
import subprocess
import sys

import pytest

from helpers_factory import CLIENT, alice, build, built, reaches, row, submit  # noqa: F401
from helpers_server import wait_until
from veltra.bases import Instruction, OrvelTask

pytestmark = pytest.mark.threads  # every test here starts threads and processes

#: bob's client.
BOB = ("10.0.0.9", 4000)


# ------------------------------------------------------------------ task ids


@pytest.fixture
def two_users(built):
    """alice's built server with her task 5 finished, and bob of "lab" logged in at BOB."""
    built.adduser("bob", "lab")
    with built.connect(*BOB):
        built.login("bob")
    submit(built, 5, steps=2, cache={"owner": "alice"})
    assert reaches(built, 5)
    return built


def test_a_task_id_that_the_home_holds_is_refused_before_anything_changes(two_users):
    server = two_users
    before = (server.track(5), row(server, 5), server.scheduler.count("task"), list(server.msgqueue("bob")))
    for address in (BOB, CLIENT):  # bob's, and alice's own second task of that id
        with server.connect(*address), pytest.raises(ValueError, match=re.escape(
                "Task[5] exists already in this home: a task id is used once")):
            server.submit(OrvelTask(5, {"steps": 1, "wait": 0}, "again"))
    assert (server.track(5), row(server, 5), server.scheduler.count("task"), list(server.msgqueue("bob"))) == before
    assert [stored["data"]["owner"] for stored in server.load(5)] == ["alice", "alice"]
    with server.connect(*BOB), pytest.raises(PermissionError):
        server.load(5)


def test_a_new_server_on_the_home_refuses_the_ids_of_the_tasks_before_it(make_server):
    first = make_server()
    with first.connect(*CLIENT):
        first.login("alice")
        build(first)
        submit(first, 1, steps=2)
        assert reaches(first, 1)
        first.shutdown()
    second = make_server()
    with second.connect(*CLIENT):
        second.login("alice")
        build(second)
        with pytest.raises(ValueError, match=re.escape("Task[1] exists already in this home")):
            submit(second, 1, steps=3)
        submit(second, 2, steps=3)
        assert reaches(second, 2)
        assert [stored["sid"] for stored in second.load(1)] == [0, 1]


@pytest.mark.slow
def test_the_main_job_run_twice_on_a_home_takes_new_task_ids(tmp_path):
    home = tmp_path / "home"
    outs = []
    for _ in range(2):
        job = subprocess.run([sys.executable, "-m", "veltra", "--home", str(home)], capture_output=True,
                             text=True, timeout=300, cwd=tmp_path)
        assert job.returncode == 0, job.stderr
        outs.append(job.stdout)
    rows = re.findall(r"\((\d+), '(\w[\w-]*)', \d, '(\w+)', '([0-9a-f]*)'\)", outs[1])
    assert sorted(int(tid) for tid, *_ in rows) == list(range(1, 9))
    assert {(int(tid), status) for tid, _, status, _ in rows if int(tid) > 4} == {
        (5, "Finished"), (6, "Finished"), (7, "Finished"), (8, "Canceled")}
    commits = re.findall(r"[0-9a-f]{12} (Task\[\d+\])", outs[1])
    assert sorted(commits) == sorted(f"Task[{tid}]" for tid in (1, 2, 3, 5, 6, 7))


# ------------------------------------------------------------------ cancel


def test_cancelling_the_current_task_after_a_command_names_the_real_cause(built):
    """alice's task 1 runs; a command's progress record is the latest when
    she cancels without naming a task: refused with the cause, and task 1
    runs on to its end."""
    submit(built, 1, steps=30, method="nap", extra={"seconds": 0.05})
    assert reaches(built, 1, "Running")
    built.feed(Instruction(-1, 0, {"answer": "done"}, "step", user="alice"), wait=0)
    assert built.waitfor() == "done"
    assert wait_until(lambda: built.getid() == -1)
    with pytest.raises(ValueError, match=re.escape(
            "the latest progress record is a command's (task id -1): name the task to cancel")):
        built.cancel()
    assert reaches(built, 1) and built.track(1)["step"] == 30
