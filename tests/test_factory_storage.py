"""The factory's storage worker and its producers: the requests that
execute, save, fetch and load queue, the storage worker (_final) that serves
them one at a time, and the blocking reads (load, waitfor) that wait for
an answer in the shared answer slot.

The storage worker is called directly on servers that are not built; the
last tests build real servers, whose storage thread must outlive bad
requests and whose blocking reads must answer each caller its own.
"""

import json
import logging
import threading
import time

import pytest

from helpers_factory import (BOB, CLIENT, alice, build, built, command, reaches, requests, result,  # noqa: F401
                             row_end, seeded, started, two_users)
from helpers_server import Server, wait_until
from helpers_threads import run_all
from veltra.bases import OrvelTask

pytestmark = pytest.mark.threads  # every test here starts threads or processes


def serve(server, *queued):
    """Queues the given requests and has the storage worker serve every request in the queue."""
    for request in queued:
        server.scheduler.result.put(request)
    while not server.scheduler.result.empty():
        assert server._final() is None


def join_all(threads, seconds):
    """Joins the threads within one deadline; whether all of them ended."""
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return not any(thread.is_alive() for thread in threads)


def served_failures(logs):
    return [text for text in logs.texts("ERROR", "") if text.startswith("Failed to serve the storage request")]


# ------------------------------------------------------------------ producers


def test_execute_queues_the_operation_with_its_arguments(alice):
    assert alice.execute("anything", 1, [2]) is None
    assert alice.execute("insert") is None
    with pytest.raises(TypeError, match="Argument 'operation' has incorrect type"):
        alice.execute(5, 1)
    assert requests(alice) == [["anything", 1, [2]], ["insert"]]


def test_save_names_the_callers_system_unless_given(server):
    with server.connect(*CLIENT):
        # A caller without a login saves nothing, not even with a system named.
        for kwds in ({"system": ""}, {"error": "x"}):
            with pytest.raises(KeyError, match="Please login first"):
                server.save(6, **kwds)
        server.login("alice")
        server.save(5, system="")
        server.save(7, error="x")
    assert requests(server) == [["save", 5, {"system": ""}], ["save", 7, {"error": "x", "system": "lab"}]]
    # The refused call released the lock.
    assert server.lock.acquire(False)
    server.lock.release()


def test_fetch_answers_at_once_and_leaves_the_write_to_the_storage_worker(alice):
    started(alice, 5)
    for sid in range(3):
        alice.recorder.record(5, sid, {"value": sid}, {}, {})
    whole = alice.recorder.fetch(5, 0, -1, False)
    assert [stored["sid"] for stored in whole] == [0, 1, 2]
    assert alice.fetch(5) == whole
    assert alice.fetch(5, chunk=False) == whole
    assert alice.fetch(5, 1, 2, True, True, 3, False) == alice.recorder.fetch(5, 1, 2, True)
    assert requests(alice) == [["fetch", 5, 0, {}, 0, True], ["fetch", 5, 1, {}, 3, False]]


# ------------------------------------------------------------------ the storage worker: saving tasks


def test_saving_opens_the_gate_commits_the_registry_and_records_the_row(seeded, git):
    for tid in (5, 6):
        seeded.reset(tid, {"name": "job", "user": "alice", "system": "lab"}, seeded.registry("lab"))
        seeded.recorder.record(tid, 0, {"value": tid}, {}, {})
    serve(seeded)  # the rows' inserts
    assert row_end(seeded, 5) == ("Running", "")
    seeded.update("var.round", 1)
    seeded.proceed(False)
    seeded.save(5, error="")
    seeded.save(6, error="")

    assert seeded._final() is None
    assert seeded.manager["next"] is True
    [(commit, message)] = git.log()
    assert message.strip() == "Task[5]"
    assert seeded.track(5)["committed"] == commit and seeded.track(5)["status"] == "Finished"
    # The row's replacement joins the end of the queue, behind the next save.
    assert [request[0] for request in seeded.scheduler.result.queue] == ["save", "replace"]

    serve(seeded)
    # Nothing changed for task 6: the head commit stands for it.
    assert [message.strip() for _, message in git.log()] == ["Task[5]"]
    assert (row_end(seeded, 5), row_end(seeded, 6)) == (("Finished", commit), ("Finished", commit))
    assert [stored["data"] for stored in seeded.recorder.read(5)] == [{"value": 5}]


def test_a_saved_task_reaches_finalize_with_the_recorders_answer(seeded, monkeypatch):
    started(seeded, 5)
    seen = []
    monkeypatch.setattr(seeded, "finalize", seen.append, raising=False)
    seeded.save(5, error="", note="kept")
    serve(seeded)
    [answer] = seen
    assert (answer["tid"], answer["status"], answer["note"], answer["error"]) == (5, "Finished", "kept", "")
    assert "system" not in answer and "committed" in answer


@pytest.mark.parametrize("answer", [{}, "saved", None])
def test_a_save_answer_that_is_no_map_or_empty_skips_finalize(seeded, monkeypatch, answer):
    started(seeded, 5)
    seen = []
    monkeypatch.setattr(seeded, "finalize", seen.append, raising=False)
    monkeypatch.setattr(seeded.recorder, "save", lambda tid, **kwds: (answer, [5, ["STATUS"], ["x"], "task"]))
    seeded.save(5)
    seeded.scheduler.result.put(["marker"])
    seeded._final()
    assert seen == []
    assert list(seeded.scheduler.result.queue) == [["marker"], ["replace", 5, ["STATUS"], ["x"], "task"]]


@pytest.mark.parametrize("request_", [["save"], ["save", 5], ["save", 5, {}, "more"], ["save", 5, "no map"]],
                         ids=["no items", "one item", "three items", "no map"])
def test_every_save_request_opens_the_gate_even_one_that_cannot_be_served(seeded, logs, request_):
    seeded.proceed(False)
    serve(seeded, request_)
    assert seeded.manager["next"] is True
    assert len(served_failures(logs)) == 1


def test_a_gate_whose_opening_fails_is_opened_all_the_same_and_the_save_goes_on(seeded, logs, git, monkeypatch):
    started(seeded, 5)
    seeded.update("var.round", 1)
    seeded.proceed(False)
    opened = []

    def refused(ready=True):
        opened.append(ready)
        raise RuntimeError("the run state is gone")

    monkeypatch.setattr(seeded, "proceed", refused)
    seeded.save(5, error="")
    serve(seeded)
    # Tried once, by the registry's checkpoint; its failure is logged with its
    # reason, the gate opens as the factory's own `proceed` opens it, and the
    # task is saved with its commit.
    assert opened == [True] and served_failures(logs) == []
    [(commit, message)] = git.log()
    assert message.strip() == "Task[5]"
    assert logs.texts("ERROR", "") == ["Failed to open the next-task gate: the run state is gone; it is opened all the"
                                       " same"]
    assert seeded.manager["next"] is True
    assert (seeded.track(5)["status"], seeded.track(5)["committed"]) == ("Finished", commit)
    assert row_end(seeded, 5) == ("Finished", commit)


def test_a_task_id_not_above_zero_writes_the_checkpoint_without_commit(seeded, git, home):
    started(seeded, 0)
    seeded.update("var.round", 1)
    seeded.save(0)
    serve(seeded)
    assert git.head() is None
    assert (home / "cfg" / "lab.json").exists()
    assert seeded.track(0)["committed"] == ""


@pytest.mark.parametrize(
    "request_of, committed",
    [
        (lambda tid: ["save", tid, {"system": "lab"}],
         "Failed to checkpoint for lab, 'NoneType' object has no attribute 'checkpoint'!"),
        (lambda tid: ["save", tid, {}],
         "Failed to checkpoint for checkpoint, 'NoneType' object has no attribute 'checkpoint'!"),
    ],
    ids=["named system", "no system"],
)
def test_a_failed_checkpoint_is_logged_and_the_save_goes_on(seeded, logs, request_of, committed):
    started(seeded, 5, ckpt=False)
    seeded.proceed(False)
    serve(seeded, request_of(5))
    assert logs.texts("ERROR", "") == [committed]
    assert seeded.track(5)["committed"] == committed
    assert (seeded.track(5)["status"], seeded.manager["next"]) == ("Finished", True)


def test_a_failed_commit_is_what_the_task_records_as_committed(seeded, logs, git):
    seeded.reset(5, {"name": "job", "user": "alice", "system": "lab"}, seeded.registry("lab"))
    serve(seeded)  # the row's insert
    seeded.update("var.round", 1)
    (git.git / "index.lock").write_bytes(b"")  # another git at work in the folder
    seeded.save(5, error="")
    serve(seeded)
    committed = seeded.track(5)["committed"]
    assert committed.startswith("Failed to commit checkpoint: the index is locked")
    assert logs.texts("ERROR", "Registry.lab") == [committed]
    assert row_end(seeded, 5) == ("Finished", committed) and git.head() is None


# ------------------------------------------------------------------ the storage worker: other requests


def test_read_answers_the_waiter_and_fetch_writes_the_data_file(seeded, home):
    started(seeded, 5)
    for sid in range(3):
        seeded.recorder.record(5, sid, {"value": sid}, {}, {})
    serve(seeded, ["read", 5, 2])
    assert [stored["sid"] for stored in seeded.manager["waiter"]] == [1, 2]
    # A later answer waits behind the one in the slot instead of replacing it.
    serve(seeded, ["read", 42, 100])
    assert [stored["sid"] for stored in seeded.waitfor("readfile")] == [1, 2]
    assert seeded.manager["waiter"] == []
    assert seeded.waitfor("readfile") == [] and seeded.manager["waiter"] is None
    serve(seeded, ["fetch", 5, 1, {}, 0, False])
    lines = [json.loads(line) for line in (home / "data" / "5.jsonl").read_text().splitlines()]
    assert [line.get("sid") for line in lines if "step" in line] == [1, 2]


def test_rows_reach_the_database_and_a_refused_one_is_logged_alone(seeded, logs):
    serve(seeded, ["insert"], ["replace"], ["delete", 5], ["insert", ["x"], "task"])
    assert logs.texts("ERROR", "") == ["Length of values(1) and columns(11) must be equal!"]
    seeded.reset(5, {"name": "job"})
    serve(seeded, ["replace", 1, ["STATUS"], ["Archived"], "task"])
    assert row_end(seeded, 5) == ("Archived", "")


@pytest.mark.parametrize(
    "bad, reason",
    [
        ("save 5", "a storage request is a list that starts with its operation's name"),
        (("save", 5, {}), "a storage request is a list that starts with its operation's name"),
        ([], "a storage request is a list that starts with its operation's name"),
        (["save"], "a save request carries a task id and a map of settings"),
        (["save", 5, "meta"], "a save request carries a map of settings"),
        (["save", 99, {"system": "lab"}], "99"),
        (["fetch", 99, 0, {}, 0, False], "99"),
    ],
    ids=["text", "tuple", "empty", "save without arguments", "save without map", "save of an unknown task",
         "fetch of an unknown task"],
)
def test_a_request_that_cannot_be_served_is_logged_and_dropped(seeded, logs, bad, reason):
    started(seeded, 5)
    seeded.recorder.record(5, 0, {}, {}, {})
    serve(seeded, bad, ["read", 5, 100])
    assert served_failures(logs) == [f"Failed to serve the storage request {bad!r}: {reason}"]
    # The next request was served all the same.
    assert [stored["sid"] for stored in seeded.manager["waiter"]] == [0]


@pytest.mark.parametrize("bad", [["read"], ["read", "x", 100]])
def test_a_read_that_fails_answers_its_waiter_with_the_logged_failure(seeded, logs, bad):
    serve(seeded, bad)
    [logged] = served_failures(logs)
    assert logged.startswith(f"Failed to serve the storage request {bad!r}: ")
    assert seeded.manager["waiter"] == logged


# ------------------------------------------------------------------ blocking reads


@pytest.mark.parametrize("otype", ["status", "waiter", "error", "next", "ready", "anything"])
def test_waitfor_waits_only_on_its_two_flags(seeded, otype):
    before = dict(seeded.manager)
    with pytest.raises(ValueError, match="waitfor waits on 'pipeline' or 'readfile'"):
        seeded.waitfor(otype, "changed")
    assert dict(seeded.manager) == before


@pytest.mark.parametrize(
    "otype, value, lowered",
    [("pipeline", True, False), ("readfile", True, False), ("pipeline", [1], []), ("readfile", "text", [])],
)
def test_an_answer_in_the_slot_is_taken_at_once_and_the_flag_lowered(seeded, otype, value, lowered):
    # Any answer but None ends a wait, the empty and false ones too.
    for answer in (7, [], {}, "", 0, False):
        seeded.manager["waiter"] = answer
        taken = seeded.waitfor(otype, value)
        assert taken == answer and type(taken) is type(answer)
        assert seeded.manager["waiter"] is None
        assert seeded.manager[otype] == lowered and type(seeded.manager[otype]) is type(lowered)


def test_a_server_that_is_not_built_is_not_ready(alice):
    assert alice.waitfor("pipeline", [1]) == "server not ready!"
    assert alice.manager["pipeline"] == [1]
    # The read stays queued for the storage worker to come.
    assert alice.load(5) == "server not ready!"
    assert requests(alice) == [["read", 5, 100]]


def test_load_waits_for_the_storage_worker(seeded):
    started(seeded, 5)
    seeded.recorder.record(5, 0, {"value": 0}, {}, {})
    answers = []
    def load():
        with seeded.connect(*CLIENT):
            answers.append(seeded.load(5))

    waiting = threading.Thread(target=load, daemon=True)
    waiting.start()
    assert wait_until(lambda: not seeded.scheduler.result.empty() and seeded.manager["readfile"] is True)
    assert answers == []
    seeded._final()
    waiting.join(10)
    assert [[stored["sid"] for stored in answer] for answer in answers] == [[0]]
    assert (seeded.manager["readfile"], seeded.manager["waiter"]) == (False, None)


class CountedState(dict):
    """A run state that counts the reads of the answer slot."""

    reads = 0

    def __getitem__(self, key):
        if key == "waiter":
            self.reads += 1
        return super().__getitem__(key)


def test_a_wait_pauses_between_two_looks_at_the_slot(seeded, monkeypatch):
    state = CountedState(seeded.manager)
    monkeypatch.setattr(seeded, "manager", state)
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(as_alice(seeded, seeded.waitfor)()), daemon=True)
    start = time.monotonic()
    waiting.start()
    assert wait_until(lambda: state.reads > 0)
    time.sleep(0.3)  # the wait looks at the slot meanwhile
    state["waiter"] = "done"
    waiting.join(10)
    looks_per_second = state.reads / (time.monotonic() - start)
    assert answers == ["done"]
    # A wait that pauses a few milliseconds looks a few hundred times a
    # second at most; one that spins looks many thousand times.
    assert looks_per_second < 1000, looks_per_second


def test_overlapping_waits_take_each_answer_once(seeded):
    """Clients wait at once while answers come one after the other: every
    answer is taken by exactly one of them."""
    clients, rounds = 4, 25
    taken, errors = [], []

    def client():
        try:
            for _ in range(rounds):
                taken.append(as_alice(seeded, seeded.waitfor)())
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for answer in range(clients * rounds):
        assert wait_until(lambda: seeded.manager["waiter"] is None, 10, 0.001), "an answer was not taken"
        with seeded.lock:
            seeded.manager["waiter"] = answer
    assert join_all(threads, 30), "a wait hangs"
    assert errors == [] and sorted(taken) == list(range(clients * rounds))


def as_alice(server, call):
    """`call`, made by a thread logged in as alice (the client's address)."""
    def made():
        with server.connect(*CLIENT):
            return call()
    return made


def waiting(server, call):
    """Runs `call` as alice in a thread of its own; the thread and the list that receives its answer."""
    answers = []
    thread = threading.Thread(target=lambda: answers.append(as_alice(server, call)()), daemon=True)
    thread.start()
    return thread, answers


def stored_task(seeded, tid):
    """Task `tid` of alice, with one recorded step: what its `load` answers."""
    started(seeded, tid)
    seeded.recorder.record(tid, 0, {"value": tid}, {}, {})


@pytest.mark.parametrize("first", ["read", "command"])
def test_a_load_and_a_command_wait_at_once_and_each_takes_its_own_answer(seeded, first):
    stored_task(seeded, 3)
    command, commanded = waiting(seeded, seeded.waitfor)
    load, read = waiting(seeded, lambda: seeded.load(3))
    assert wait_until(lambda: seeded.manager["pipeline"] is True and seeded.manager["readfile"] is True)
    answers = {
        "read": lambda: seeded._final(),
        "command": lambda: seeded.process(result(-1, 0, {"answer": "the command's"})),
    }
    for kind in (first, "command" if first == "read" else "read"):
        answers[kind]()
    assert join_all([command, load], 10), "a wait hangs"
    assert commanded == ["the command's"]
    assert [[stored["data"] for stored in answer] for answer in read] == [[{"value": 3}]]
    assert seeded.manager["waiter"] is None


def test_an_answer_waits_beside_one_of_the_other_kind(seeded):
    """A command's answer that nobody has taken yet stays in the slot while a
    load takes the answer to its read, and ends the next command wait."""
    stored_task(seeded, 3)
    seeded.manager["pipeline"] = True
    seeded.process(result(-1, 0, {"answer": "kept"}))
    seeded.manager["pipeline"] = False
    load, read = waiting(seeded, lambda: seeded.load(3))
    assert wait_until(lambda: not seeded.scheduler.result.empty())
    seeded._final()
    assert join_all([load], 10), "the load hangs"
    assert [[stored["data"] for stored in answer] for answer in read] == [[{"value": 3}]]
    assert seeded.manager["waiter"] == "kept"
    assert seeded.waitfor() == "kept" and seeded.manager["waiter"] is None


def test_a_command_that_gets_no_answer_holds_up_no_load(seeded):
    stored_task(seeded, 3)
    command, commanded = waiting(seeded, seeded.waitfor)
    assert wait_until(lambda: seeded.manager["pipeline"] is True)
    for _ in range(3):
        load, read = waiting(seeded, lambda: seeded.load(3))
        assert wait_until(lambda: not seeded.scheduler.result.empty()), "the load did not queue its read"
        seeded._final()
        assert join_all([load], 10), "the load hangs"
        assert len(read) == 1 and read[0][0]["data"] == {"value": 3}
    assert command.is_alive() and commanded == []
    seeded.manager["waiter"] = "at last"
    assert join_all([command], 10) and commanded == ["at last"]


@pytest.mark.parametrize("stop", ["shutdown", "restart"])
def test_every_wait_ends_when_the_server_stops_or_restarts(built, stop):
    """Waits that get no answer, and waits queued behind them, end with
    "server not ready!": no client thread is left waiting for ever."""
    stored_task(built, 3)
    calls = [built.waitfor, built.waitfor, lambda: built.waitfor("readfile"), lambda: built.waitfor("readfile")]
    waits = [waiting(built, call) for call in calls]
    assert wait_until(lambda: built.manager["pipeline"] is True and built.manager["readfile"] is True)
    getattr(built, stop)()
    assert join_all([thread for thread, _ in waits], 10), "a wait outlives the server"
    assert [answers for _, answers in waits] == [["server not ready!"]] * 4
    assert built.load(3) == "server not ready!"
    assert built.waitfor("readfile") == "server not ready!"


# ------------------------------------------------------------------ whole servers


def submit(server, tid, steps, **spec):
    server.submit(OrvelTask(tid, {"steps": steps, "wait": 0, **spec}, f"job{tid}"))


def saved(server, tid):
    assert wait_until(lambda: (row_end(server, tid) or [None])[0] == "Finished", 30), row_end(server, tid)


def test_the_storage_thread_outlives_bad_requests(built, logs, monkeypatch):
    submit(built, 1, 2)
    saved(built, 1)
    built.execute("save")
    built.execute("insert", ["x"], "task")
    built.execute("nonsense", 1)

    def broken(tid, limit=100):
        raise OSError("disk gone")

    monkeypatch.setattr(built.recorder, "read", broken)
    assert built.load(1) == "Failed to serve the storage request ['read', 1, 100]: disk gone"
    monkeypatch.undo()
    assert [stored["sid"] for stored in built.load(1)] == [0, 1]
    assert served_failures(logs)[0] == ("Failed to serve the storage request ['save']: "
                                        "a save request carries a task id and a map of settings")
    assert built.fth.is_alive()
    submit(built, 2, 1)
    saved(built, 2)


def test_blocking_reads_answer_each_caller_its_own_results(built):
    """Several clients load different tasks at once, again and again: each
    answer is the one its caller asked for."""
    steps = {1: 1, 2: 2, 3: 3}
    for tid, count in steps.items():
        submit(built, tid, count, cache={"task": tid})
    for tid in steps:
        saved(built, tid)

    wrong, errors = [], []

    def client(tid):
        try:
            with built.connect("10.0.1.1", 1000 + tid):
                built.login("alice")
                for _ in range(15):
                    answer = built.load(tid)
                    if [stored["data"]["task"] for stored in answer] != [tid] * steps[tid]:
                        wrong.append((tid, answer))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=client, args=(tid,), daemon=True) for tid in steps for _ in range(2)]
    for thread in threads:
        thread.start()
    assert join_all(threads, 60), "a blocking read hangs"
    assert errors == [] and wrong == []


# ------------------------------------------------------ answers reach their callers


def test_commands_answered_back_to_back_reach_the_users_who_fed_them(two_users):
    """Both answers come before either user waits: neither replaces the
    other, each user takes their own, and a later command has its answer."""
    server = two_users
    command(server, "alice", "alice's first")
    with server.connect(*BOB):
        command(server, "bob", "bob's first")
    assert wait_until(lambda: server.manager["index"] == 2)
    with server.connect(*BOB):
        assert server.waitfor() == "bob's first"
    assert server.waitfor() == "alice's first"
    command(server, "alice", "alice's second")
    assert server.waitfor() == "alice's second"
    assert server.manager["waiter"] is None and server.manager["pipeline"] is False


def test_two_users_commands_at_once_each_get_their_own_answer(two_users):
    server = two_users

    def client(user, address):
        def rounds():
            with server.connect(*address):
                for n in range(15):
                    command(server, user, f"{user} {n}")
                    assert server.waitfor() == f"{user} {n}"
        return rounds

    run_all([client("alice", CLIENT), client("bob", BOB)], seconds=120)


def records(server, tid):
    return [stored["data"]["value"] for stored in server.load(tid)]


def test_a_load_answered_not_ready_leaves_no_answer_for_a_later_one(alice):
    for tid in (1, 9):
        started(alice, tid)
        alice.recorder.record(tid, 0, {"value": tid}, {}, {})
    assert alice.load(9) == "server not ready!"
    build(alice)
    assert wait_until(lambda: alice.scheduler.result.empty())
    time.sleep(0.2)  # the storage worker delivers what it read for the load that has ended
    assert records(alice, 1) == [1]
    assert records(alice, 9) == [9]


def test_the_answer_to_a_read_cut_off_by_a_restart_is_dropped(built, monkeypatch):
    """The storage worker serves a load's read while the server restarts: the
    load ends at once, the restart waits for the read under way, whose answer
    is nobody's, and the next load takes its own."""
    for tid in (1, 2):
        started(built, tid)
        built.recorder.record(tid, 0, {"value": tid}, {}, {})
    reading, go_on, served = threading.Event(), threading.Event(), threading.Event()
    read = built.recorder.read

    def slow(tid, limit=100):
        if tid == 1:
            reading.set()
            go_on.wait(30)
        try:
            return read(tid, limit)
        finally:
            served.set()

    monkeypatch.setattr(built.recorder, "read", slow)
    load, answers = waiting(built, lambda: built.load(1))
    assert reading.wait(30)
    restarting = threading.Thread(target=built.restart)
    restarting.start()
    assert join_all([load], 10) and answers == ["server not ready!"]
    assert restarting.is_alive()  # it waits for the read under way
    go_on.set()
    assert served.wait(30) and join_all([restarting], 30)
    time.sleep(0.2)  # the storage worker delivers what it read
    assert built.load(2) == "server not ready!"
    build(built)
    assert records(built, 2) == [2]
    assert built.manager["waiter"] is None


# ------------------------------------------------------ a concrete server's proceed


class GateKeeper(Server):
    """A concrete server whose `proceed` raises the first time the storage
    worker calls it (as it opens the next-task gate at a save)."""

    def __init__(self, home, **kwds):
        self.refused = []
        super().__init__(home, **kwds)

    def proceed(self, ready=True):
        if threading.current_thread().name == "F/Monitor" and not self.refused:
            self.refused.append(ready)
            raise RuntimeError("the gate keeper is away")
        return super().proceed(ready)


def test_a_save_whose_proceed_fails_once_saves_its_task_and_the_next_task_runs(make_server, logs, git):
    """Task 1 closes the next-task gate while it runs (mutex), task 2 waits
    for it; the gate's opening at task 1's save fails: task 1 is saved all
    the same, with its commit, and task 2 runs."""
    server = make_server(kind=GateKeeper)
    with server.connect(*CLIENT):
        server.login("alice")
        build(server)
        server.update("var.mark", 1)
        first = OrvelTask(1, {"wait": 0, "steps": 2}, name="task-1")
        first.mutex = True
        server.submit(first)
        server.submit(OrvelTask(2, {"wait": 0, "steps": 1}, name="task-2"))
        assert reaches(server, 2), server.track(2)
        assert wait_until(lambda: (row_end(server, 2) or ("",))[0] == "Finished")
    assert server.refused == [True]
    commit = {message.strip(): made for made, message in git.log()}["Task[1]"]
    assert row_end(server, 1) == ("Finished", commit) and server.track(1)["committed"] == commit
    assert "Failed to open the next-task gate: the gate keeper is away; it is opened all the same" in \
        logs.texts("ERROR", "")
