"""What a task id promises: a home holds each id for one task, also from
one server to the next, exactly as given wherever the store can keep it,
while an id that can name no task (the commands' id, one beyond the store's
integers) is refused at submit; the first commands of several clients open
one record of commands; and a cancel of "the current task" names its real
cause when the latest progress record is a command's; a text that the store
cannot hold is refused where it enters, and a log line keeps whatever text
it carries. Whole servers with real stage workers.
"""

import functools
import json
import re
import subprocess
import sys
import time

import pytest

from helpers_factory import BOB, CLIENT, alice, build, built, reaches, row, row_map, submit, two_users  # noqa: F401
from helpers_server import Server, wait_until
from helpers_threads import run_all
from veltra.bases import Instruction, OrvelTask

pytestmark = pytest.mark.threads  # every test here starts threads and processes


# ------------------------------------------------------------------ task ids


@pytest.fixture
def task_5_done(two_users):
    """alice's built server with her task 5 finished, and bob of "lab" logged in at BOB."""
    submit(two_users, 5, steps=2, cache={"owner": "alice"})
    assert reaches(two_users, 5)
    return two_users


def test_a_task_id_that_the_home_holds_is_refused_before_anything_changes(task_5_done):
    server = task_5_done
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


#: The integers that the store's task table keeps exactly (SQLite's INTEGER).
SMALLEST, LARGEST = -2**63, 2**63 - 1


def reassigned(tid):
    """A task whose id was set after it was made (the record's own check passed)."""
    task = OrvelTask(3, {"steps": 1, "wait": 0})
    task.tid = tid
    return task


@pytest.mark.parametrize("task, error, text", [
    (OrvelTask(-1, {"steps": 1, "wait": 0}), ValueError,
     "Task[-1] cannot be submitted: task id -1 is the id of commands"),
    (OrvelTask(LARGEST + 1, {"steps": 1, "wait": 0}), ValueError,
     f"Task[{LARGEST + 1}] cannot be kept: a task id is an integer from {SMALLEST} to {LARGEST}"),
    (OrvelTask(2**64 + 5, {"steps": 1, "wait": 0}), ValueError, f"Task[{2**64 + 5}] cannot be kept"),
    (OrvelTask(SMALLEST - 1, {"steps": 1, "wait": 0}), ValueError, f"Task[{SMALLEST - 1}] cannot be kept"),
    (reassigned(True), TypeError, "Argument 'tid' has incorrect type (expected int, got bool)"),
], ids=["the commands' id", "2**63", "2**64+5", "-2**63-1", "a flag"])
def test_an_id_that_can_name_no_task_is_refused_at_submit_before_anything_changes(built, task, error, text):
    """Refused before anything is recorded or queued; the next task runs."""
    def state():
        return (sorted(built.recorder.vault), built.scheduler.count("task"), list(built.msgqueue()),
                built.select(["TID"], [""], ["TID"], "task", -1))

    before = state()
    with pytest.raises(error, match=re.escape(text)):
        built.submit(task)
    assert state() == before
    with pytest.raises(KeyError):
        built.track(task.tid)
    submit(built, 5, steps=2)
    assert reaches(built, 5)


def test_every_id_that_the_store_holds_names_its_own_task_exactly(make_server):
    """The edges of the store's integers, and their neighbours, are each a
    task of their own: in the recorder, in their rows and in what `track`
    reads back, also on the next server of the home, which refuses them."""
    edges = [LARGEST, LARGEST - 1, SMALLEST, SMALLEST + 1]
    first = make_server()
    with first.connect(*CLIENT):
        first.login("alice")
        build(first)
        for tid in edges:
            submit(first, tid, steps=1, cache={"tid": tid})
        assert all(reaches(first, tid) for tid in edges)
        for tid in edges:
            assert type(row_map(first, tid)["TID"]) is int and row_map(first, tid)["TID"] == tid
            assert first.track(tid)["tid"] == first.track(tid, memory=False)["tid"] == tid
            assert [stored["data"]["tid"] for stored in first.load(tid)] == [tid]
        assert len(first.select(["TID"], [""], ["TID"], "task", -1)) == len(edges)
        first.shutdown()
    second = make_server()
    with second.connect(*CLIENT):
        second.login("alice")
        build(second)
        for tid in edges:
            assert second.track(tid)["tid"] == tid
            with pytest.raises(ValueError, match=re.escape(f"Task[{tid}] exists already in this home")):
                submit(second, tid)


# ------------------------------------------------------------------ texts the store cannot hold
#
# A Python text may hold surrogates (a name decoded with "surrogateescape"
# does), which no UTF-8 text holds: not a row of the store, a data file or
# the server log.


def intake_state(server):
    """What intake records and queues: the recorder's tasks, the queued tasks
    and instructions, alice's messages and the task rows."""
    return (sorted(server.recorder.vault), server.scheduler.count("task"), server.scheduler.count("inst"),
            list(server.msgqueue()), server.select(["TID"], [""], ["TID"], "task", -1))


@pytest.mark.parametrize("name", ["sur\udcffrogate", "\ud83d\ude00", "tail\ud800"])
def test_a_task_whose_name_the_store_cannot_hold_is_refused_at_submit(built, name):
    before = intake_state(built)
    with pytest.raises(ValueError, match=re.escape("Task[3] cannot be kept: its name ") + ".*surrogate U\\+D"):
        built.submit(OrvelTask(3, {"steps": 1, "wait": 0}, name=name))
    assert intake_state(built) == before
    with pytest.raises(KeyError):
        built.track(3)
    submit(built, 4, steps=1)
    assert reaches(built, 4) and row(built, 4) == "Finished"


@pytest.mark.parametrize("open_record, field", [
    (lambda s: s.reset(7, {"name": "sur\udcffrogate", "priority": 1}), "name"),
    (lambda s: s.reset(7, {"name": "job", "system": "sys\udce9tem"}), "system"),
    (lambda s: s.feed(Instruction(7, 0, {}, "step", name="sur\udcffrogate", user="alice"), wait=0), "name"),
], ids=["reset: name", "reset: system", "feed of a task not submitted"])
def test_a_record_whose_texts_the_store_cannot_hold_is_not_opened(built, open_record, field):
    before = intake_state(built)
    with pytest.raises(ValueError, match=re.escape(f"Task[7] cannot be kept: its {field} ")):
        open_record(built)
    assert intake_state(built) == before
    with pytest.raises(KeyError):
        built.track(7)


def test_a_cancel_whose_status_the_store_cannot_hold_changes_nothing(built):
    built.submit(OrvelTask(8, {"steps": 2, "wait": 0, "method": "nap", "extra": {"seconds": 1.0}}, name="job"))
    assert reaches(built, 8, "Running")
    with pytest.raises(ValueError, match=re.escape("Task[8] cannot be kept: its status 'Can\\udce9led'")):
        built.cancel(8, "Can\udce9led")
    assert built.track(8)["status"] == "Running" and row(built, 8) == "Running"
    built.cancel(8)
    assert reaches(built, 8, "Canceled") and wait_until(lambda: row(built, 8) == "Canceled")


def account_rows(server):
    return (server.select(["USER", "SYSTEM"], [""], ["USER"], "user", -1),
            server.select(["SYSTEM", "MAKER"], [""], ["SYSTEM"], "sysm", -1))


@pytest.mark.parametrize("call, refusal", [
    (lambda s: s.adduser("okuser", "sys\udce9tem"), ValueError),
    (lambda s: s.adduser("ok\udce9user", "lab"), ValueError),
    (lambda s: s.adduser("okuser", "plant", maker="m\udce9ker"), ValueError),
    (lambda s: s.adduser("okuser", "plant", SID="s\udce9d"), ValueError),
    (lambda s: s.signup("ok\udce9user"), "SQL: "),
    (lambda s: s.mount("sys\udce9tem"), "Failed to mount system["),
    (lambda s: s.attach("alice", "sys\udce9tem"), "Failed to attach alice to "),
], ids=["adduser: system", "adduser: user", "adduser: maker", "adduser: SID", "signup", "mount", "attach"])
def test_accounts_refuse_a_text_the_store_cannot_hold_before_they_write(alice, call, refusal):
    before = account_rows(alice)
    if isinstance(refusal, str):
        assert refusal in call(alice)
    else:
        with pytest.raises(refusal, match="surrogate U\\+DC"):
            call(alice)
    assert account_rows(alice) == before


@pytest.mark.parametrize("system", ["x/y", "a\0b", "x" * 216, ""])
def test_accounts_refuse_a_system_name_that_login_refuses_before_they_write(alice, system):
    before = account_rows(alice)
    with pytest.raises(ValueError, match="^Refused system name"):
        alice.adduser("ann", system)
    assert "Refused system name" in alice.mount(system) and "Refused system name" in alice.attach("alice", system)
    assert account_rows(alice) == before
    with alice.connect("10.0.0.5", 5):
        assert alice.login("alice").startswith("LOGINED[alice]") and alice.system() == "lab"


def test_texts_with_surrogates_in_a_task_map_and_its_results_are_kept(built, home):
    """The store and the data file hold them escaped as JSON does, and they read back as given."""
    spec = {"steps": 2, "wait": 0, "cache": {"note": "caf\udce9"}}
    built.submit(OrvelTask(6, spec, name="job"))
    assert reaches(built, 6) and row(built, 6) == "Finished"
    assert [stored["data"]["note"] for stored in built.load(6)] == ["caf\udce9", "caf\udce9"]
    dataset = row_map(built, 6)["DATASET"]
    assert "caf\\udce9" in dataset and json.loads(dataset)["cache"] == {"note": "caf\udce9"}
    assert "caf\\udce9" in (home / "data" / "6.jsonl").read_text(encoding="utf-8")


def test_a_log_line_is_kept_whatever_text_it_carries(built, home, capfd):
    assert built.query("caf\udce9.x").startswith("Failed to query caf\udce9.x")
    built.log.warning("sur\udcffrogate")
    lines = (home / "log" / "OrvelServer.log").read_text(encoding="utf-8")
    assert "Failed to query caf\\udce9.x" in lines and "sur\\udcffrogate" in lines
    assert "Logging error" not in capfd.readouterr().err


#: A client's text that carries a whole log line of its own after a line break.
FORGED = "x\n2026-12-16 00:00:00,000 CRITICAL [OrvelServer] FORGED by a client (factory.py:1)"


def forged_lines(home):
    """The lines of the server log that a client's text made: every line that
    does not begin with a record's time, or that begins with the forged one."""
    text = (home / "log" / "OrvelServer.log").read_text(encoding="utf-8")
    stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ")
    return [line for line in text.splitlines() if not stamp.match(line) or line.startswith("2026-12-16 00:00:00")]


def refused(call):
    try:
        return call()
    except (LookupError, PermissionError, ValueError) as error:
        return str(error)


@pytest.mark.parametrize("separator", ["\n", "\r", "\x0b", "\x85", "\u2028"], ids=repr)
@pytest.mark.parametrize("operation", [
    lambda s, text: s.login(text),
    lambda s, text: s.adduser(text, "lab"),
    lambda s, text: s.adduser("okuser", text) + s.mount(text) + s.attach("alice", "lab"),
    lambda s, text: s.signup(text) + s.signup(text),
    lambda s, text: s.attach(text, "lab") + s.attach("alice", text) + s.attach("alice", "lab"),
    lambda s, text: (s.adduser("eve", text), s.connect("10.0.0.3", 1).__enter__(), s.login("eve")),
    lambda s, text: s.query(text) + s.create("etc", text) + s.update("etc." + text, 1),
], ids=["login", "adduser: user", "adduser: system", "signup", "attach", "login: system", "registry path"])
def test_a_clients_text_reaches_the_log_on_one_line(alice, home, operation, separator):
    """Every text of a client that a log line quotes is written with its line
    breaks escaped; a client cannot add lines of its own to the server log."""
    text = FORGED.replace("\n", separator)
    refused(lambda: operation(alice, text))
    logged = (home / "log" / "OrvelServer.log").read_text(encoding="utf-8")
    assert forged_lines(home) == [] and "FORGED by a client" in logged


def test_a_task_of_a_user_whose_name_breaks_lines_logs_its_progress_on_one_line(built, home):
    built.adduser(FORGED, "lab")
    with built.connect(*BOB):
        built.login(FORGED)
        built.submit(OrvelTask(7, {"steps": 2, "wait": 0}, "job\nFORGED by a client"))
        assert reaches(built, 7)
        assert built.progress(FORGED)["user"] == FORGED  # the answer keeps the text as given
    assert forged_lines(home) == [] and "FORGED by a client" in (home / "log" / "OrvelServer.log").read_text()


def test_a_stage_failure_that_quotes_a_clients_text_is_logged_on_one_line_each(built, home):
    """A stage's failure text quotes a value of the client's task map: the
    error stream's log line shows each stage's failure on a line of its own,
    escaped, and the stream that `error` answers keeps the text as given."""
    submit(built, 5, steps=1, method="fail", cache={"value": FORGED})
    assert reaches(built, 5, "Failed")
    assert built.error().endswith("\r\n  --->\tLast: Last refuses step " + FORGED)
    # The stream's own lines under its head are the only ones without a time.
    assert forged_lines(home) and all(line.startswith("  --->\t") for line in forged_lines(home))
    logged = (home / "log" / "OrvelServer.log").read_text(encoding="utf-8")
    assert "\n  --->\tStep: Step refuses step x\\x0a2026-12-16" in logged


class RunQuoting(Server):
    """A concrete server whose `run` refuses every task, naming it."""

    def run(self, task):
        raise ValueError(f"cannot run {task.name}")


class FinalizeQuoting(Server):
    """A concrete server whose `finalize` fails for every saved task, naming it."""

    def finalize(self, result):
        raise ValueError(f"cannot finalize {self.recorder.track(result['tid'])['name']}")


@pytest.mark.parametrize("kind, monitor", [(RunQuoting, "T/Monitor"), (FinalizeQuoting, "F/Monitor")])
def test_a_hook_failure_that_quotes_a_task_name_is_logged_on_one_line(make_server, kind, monitor):
    server = make_server(kind=kind)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        server.submit(OrvelTask(3, {"steps": 1, "wait": 0}, FORGED))
    line = f"ValueError@{monitor}: cannot {'run' if kind is RunQuoting else 'finalize'} x\\x0a2026-12-16"
    log = server.home / "log" / "OrvelServer.log"
    assert wait_until(lambda: line in log.read_text(encoding="utf-8"))
    assert forged_lines(server.home) == []


def test_a_traceback_in_the_log_keeps_its_lines(built, home):
    built.log.error("Traceback (most recent call last):\n  line 1\nValueError: x")
    assert "\n  line 1\nValueError: x" in (home / "log" / "OrvelServer.log").read_text(encoding="utf-8")


# ------------------------------------------------------- answers are copies


def test_no_caller_changes_the_servers_logins_through_an_answer(alice):
    with alice.connect("10.0.0.66", 6):  # a caller without a login
        logins = alice.system("all")
        logins[("10.0.0.66", 6)] = ("alice", "lab")
        logins.clear()
        with pytest.raises(KeyError, match="Please login first"):
            alice.system("self")
    assert alice.system("self") == "alice" and alice.system("all") == {CLIENT: ("alice", "lab")}


@pytest.mark.parametrize("read", [
    lambda s: s.fetch(4),
    lambda s: s.fetch(4, meta=True)["results"],
], ids=["fetch", "fetch with meta"])
def test_no_caller_changes_a_running_tasks_results_through_an_answer(built, home, read):
    """The results that the recorder keeps in memory until the task's save
    are answered as copies: what a caller writes into one reaches neither
    the next answer nor the data file that the save writes."""
    built.submit(OrvelTask(4, {"steps": 30, "wait": 0, "method": "nap", "extra": {"seconds": 0.05}}, "job"))
    assert wait_until(lambda: built.track(4)["step"] >= 3)
    answered = read(built)
    assert answered
    for result in answered:
        result["data"]["value"] = "forged"
        result["sid"] = 999
    assert "forged" not in json.dumps(built.fetch(4)) and "forged" not in json.dumps(built.load(4))
    assert reaches(built, 4)
    assert "forged" not in (home / "data" / "4.jsonl").read_text(encoding="utf-8")


@pytest.mark.parametrize("read", [
    lambda s: s.query("etc")["ports"],
    lambda s: s.query("etc.ports"),
    lambda s: s.query("etc")["limits"]["cpu"],
    lambda s: s.snapshot()["etc"]["ports"],
], ids=["query of a node", "query of a list", "query of a nested list", "snapshot"])
def test_no_caller_changes_a_registry_through_an_answer(alice, read):
    """A registry value that is a list or a map is answered as a copy: what
    the caller writes into it reaches neither the registry nor its history."""
    alice.update("etc.ports", [80, 443])
    alice.update("etc.limits", {"cpu": [1, 2]})
    answered = read(alice)
    answered.append("forged")
    registry = alice.registry("lab")
    assert registry.query("etc.ports") == [80, 443] and registry.query("etc.limits.cpu") == [1, 2]
    assert "forged" not in str(registry.history()) and "forged" not in str(alice.snapshot())


def test_a_result_that_holds_itself_is_fetched_as_a_copy_of_its_shape(built):
    """A stage answers a map that holds itself: the copy that `fetch`
    answers holds itself too (a copy that followed the cycle would exhaust
    the stack and end the server's process), and the server goes on."""
    built.submit(OrvelTask(4, {"steps": 30, "wait": 0, "method": "looped"}, "job"))
    assert wait_until(lambda: built.track(4)["step"] >= 3)
    data = built.fetch(4)[0]["data"]
    assert data["itself"] is data and data["value"] == 0
    assert built.system() == "lab"


def test_no_caller_changes_the_servers_queues_and_maps_through_an_answer(built):
    built.submit(OrvelTask(4, {"steps": 2, "wait": 0}, "job"))
    assert reaches(built, 4) and wait_until(lambda: len(built.msgqueue("admin")) >= 3)
    kept = {name: list(built.msgqueue(name)) for name in ("alice", "admin")}
    runtime, profile = built.progress(), built.progress(profile=True)
    assert profile and built.memory(-1)
    for name in ("", "alice", "admin"):
        queue = built.msgqueue(name)
        queue[-1]["status"] = "forged"
        queue.clear()
    everything = built.msgqueue("all")
    everything["admin"].clear()
    everything["runtime"]["tid"] = 99
    everything.clear()
    runtime["tid"] = 99
    profile.clear()
    built.memory(-1).clear()
    taken = built.progress("alice")
    taken["status"] = "forged"
    built.registry("all").clear()
    assert [record["status"] for record in built.msgqueue("admin")] == [r["status"] for r in kept["admin"]]
    assert list(built.msgqueue("alice")) == kept["alice"][1:] and taken == {**kept["alice"][0], "status": "forged"}
    assert built.progress()["tid"] == 4 and built.progress(profile=True) and built.memory(-1)
    assert list(built.registry("all")) == ["lab"] and list(built.msgqueue("all"))[:4] == ["admin", "runtime",
                                                                                        "profile", "memory"]


def test_copies_of_the_maps_and_queues_are_whole_while_the_server_writes_them(alice):
    """Four threads post records and log in as the server does; four others
    take copies of what they change. Each copy is one consistent state."""
    accounts = alice.account
    admin, runtime = accounts.msgqueue("admin"), accounts.msgqueue("runtime")
    rounds = 2000

    def post(n):
        for i in range(rounds):
            record = {"tid": n, "step": i, "status": "Running"}
            admin.append(record)
            runtime.update(record)
            accounts.connection[(f"10.1.0.{n}", i % 50)] = ("alice", "lab")

    def read(n):
        for _ in range(rounds // 4):
            queues, logins = alice.msgqueue("all"), alice.system("all")
            assert len(queues["admin"]) <= 100 and queues["admin"].maxlen == 100
            assert all(set(record) == {"tid", "step", "status"} for record in queues["admin"])
            assert queues["runtime"] == {} or set(queues["runtime"]) >= {"tid", "step", "status"}
            assert all(pair == ("alice", "lab") for pair in logins.values())
            if queues["admin"]:
                queues["admin"][-1].clear()
            queues["runtime"].clear()
            logins.clear()

    run_all([functools.partial(post, n) for n in range(4)] + [functools.partial(read, n) for n in range(4)], 120)
    assert len(admin) == 100 and all(set(record) == {"tid", "step", "status"} for record in admin)
    assert len(accounts.connection) == 1 + 4 * 50 and set(runtime) == {"tid", "step", "status"}


# ------------------------------------------------------------------ commands


#: Clients of four users, each at an address of its own.
CLIENTS = {"alice": CLIENT, "bob": ("10.0.0.9", 4000), "carol": ("10.0.0.10", 4001), "dave": ("10.0.0.11", 4002)}


def test_the_first_commands_of_several_clients_at_once_open_one_record(built, logs, monkeypatch):
    """Four logged-in clients feed their first command at the same moment;
    the record of commands takes a while to open (as for a thread preempted
    there). One record is opened, with one row, no error is logged, and each
    client has its own answer."""
    for user, address in CLIENTS.items():
        if user != "alice":
            built.adduser(user, "lab")
            with built.connect(*address):
                built.login(user)
    start = built.recorder.start
    opened = []

    def slow_start(tid, meta, ckpt):
        opened.append(tid)
        time.sleep(0.3)
        return start(tid, meta, ckpt)

    monkeypatch.setattr(built.recorder, "start", slow_start)
    answers = {}

    def client(user):
        def first_command():
            with built.connect(*CLIENTS[user]):
                built.feed(Instruction(-1, 0, {"answer": f"for {user}"}, "step", user=user), wait=0)
                answers[user] = built.waitfor()
        return first_command

    run_all([client(user) for user in CLIENTS], seconds=60)
    assert answers == {user: f"for {user}" for user in CLIENTS}
    assert opened == [-1]
    built.load(-1)  # served after every storage request queued before it: the rows' inserts among them
    assert built.select(["TID"], ["-1"], ["TID"], "task", -1, 0, False, False) == [(-1,)]
    assert [line for line in logs.lines() if line[0] in ("ERROR", "CRITICAL")] == []



def test_each_server_of_a_home_opens_the_record_of_commands_on_the_one_row(make_server, logs):
    """The record of commands is each server's own, and its row the home's:
    the next server's first command opens the record again and keeps that
    row, where a second insert would be refused."""
    for answer in ("first server", "second server"):
        server = make_server()
        with server.connect(*CLIENT):
            server.login("alice")
            build(server)
            server.feed(Instruction(-1, 0, {"answer": answer}, "step", user="alice"), wait=0)
            assert server.waitfor() == answer
            assert server.track(-1)["status"] == "Running"
            server.load(-1)  # served after the row's insert
            assert server.select(["TID"], ["-1"], ["TID"], "task", -1, 0, False, False) == [(-1,)]
            server.shutdown()
    assert [text for level, text in logs.lines() if level in ("ERROR", "CRITICAL") and "SQL" in text] == []


# ------------------------------------------------------------------ cancel


def test_cancelling_the_current_task_after_a_command_names_the_real_cause(built):
    """alice's task 1 runs; a command's progress record is the latest when
    she cancels without naming a task: refused with the cause, and task 1
    runs on to its end."""
    # a step a second: no record of task 1 comes between the look and the cancel
    submit(built, 1, steps=8, method="nap", extra={"seconds": 1.0})
    assert reaches(built, 1, "Running")
    built.feed(Instruction(-1, 0, {"answer": "done"}, "step", user="alice"), wait=0)
    assert built.waitfor() == "done"
    assert wait_until(lambda: built.getid() == -1)
    with pytest.raises(ValueError, match=re.escape(
            "the latest progress record is a command's (task id -1): name the task to cancel")):
        built.cancel()
    assert reaches(built, 1) and built.track(1)["step"] == 8
