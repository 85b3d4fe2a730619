"""The road of a task through the factory: who is calling (login, system,
msgqueue, registry, adduser), intake (submit, feed, reset), the task runner
and the instruction feeder (_taskx, _instx, proceed), the result watcher
(_watch) and result processing (process, error), progress queries (progress,
getid), and whole servers that run tasks from sign-up to saved result.

Most steps are called directly on a server that is not built: no monitor
runs, the shared run state is seeded by hand and a stand-in pipeline hands
out the results a test gives it. The whole-road tests build real servers.
"""

import logging
import re
import time

import pytest

from helpers_factory import CLIENT, alice, built, line, requests, result, seeded, started  # noqa: F401
from helpers_server import wait_until
from veltra.bases import Instruction, OrvelTask

pytestmark = pytest.mark.threads  # every test here starts threads or processes

#: The first of the 24 clock faces that progress lines cycle through.
FIRST_FACE = 0x1F550
#: The keys of a progress record, in their order.
RECORD_KEYS = ["tid", "name", "user", "priority", "system", "status", "size", "step", "past", "left", "percent"]


def watch(server, line, *results):
    """Has the watcher take and handle each result, one call each."""
    for item in results:
        line.results.append(item)
        server.manager["ready"] = 1
        assert server._watch() is None
        assert not line.results


def progress_lines(logs):
    return [text for text in logs.texts("INFO", "") if text.startswith("\U0001F464")]


def records(queue, status=None):
    """The progress records of a queue, optionally those of one status."""
    return [record for record in list(queue) if status is None or record["status"] == status]


# ------------------------------------------------------------------ who is calling


@pytest.mark.parametrize("call", ["system", "system self", "msgqueue", "registry"])
def test_a_caller_without_login_is_refused_with_the_logged_warning(server, logs, call):
    name, _, argument = call.partition(" ")
    with server.connect(*CLIENT), pytest.raises(KeyError) as refused:
        getattr(server, name)(*([argument] if argument else []))
    assert refused.value.args == ("Please login first ('10.0.0.7', 51234)!",)
    assert logs.texts("WARNING", "") == ["Please login first ('10.0.0.7', 51234)!"]


def test_the_whole_maps_need_no_login(server, logs):
    with server.connect(*CLIENT):
        assert server.system("all") == server.account.connection == {}
        assert server.system("all") is not server.account.connection  # a copy
        assert set(server.msgqueue("all")) == {"admin", "runtime", "profile", "memory"}
        assert server.registry("all") == {}
    assert logs.texts("WARNING", "") == []


def test_login_names_the_caller_in_every_later_call(server):
    server.adduser("bob", "shop")
    with server.connect(*CLIENT):
        assert server.login("alice").startswith("LOGINED[alice], ")
        assert (server.system(), server.system("self"), server.system("anything")) == ("lab", "alice", "lab")
        assert server.system("all") == {CLIENT: ("alice", "lab")}
        assert server.msgqueue() == server.msgqueue("alice")
        assert server.registry() is server.registry("lab") is server.registry("all")["lab"]
        # Another login from the same address replaces the caller's identity.
        server.login("bob")
        assert (server.system("self"), server.system()) == ("bob", "shop")
        assert server.msgqueue() == server.msgqueue("bob")
    with server.connect("10.0.0.8", 4000), pytest.raises(KeyError, match=r"\('10.0.0.8', 4000\)"):
        server.system()


def test_a_failed_login_writes_no_entry(server):
    server.adduser("bob", "shop", password="123456")
    with server.connect(*CLIENT):
        with pytest.raises(PermissionError):
            server.login("bob")
        assert server.system("all") == {}
        assert server.login("bob", "123456").startswith("LOGINED[bob], ")


def test_adduser_signs_up_mounts_and_attaches_in_one_call(server):
    assert server.adduser("bob", "shop", password="123456", SID="s-1").split("\r\n") == [
        "bob created successfully!", "shop mounted successfully!", "bob attached to shop successfully!"]
    # Each step runs whatever the one before it answered.
    assert server.adduser("bob", "shop").split("\r\n") == [
        "User bob found!", "System shop found!", "bob attached to shop successfully!"]


# ------------------------------------------------------------------ intake


def test_submit_without_login_registers_and_queues_nothing(server):
    with server.connect(*CLIENT), pytest.raises(KeyError, match="Please login first"):
        server.submit(OrvelTask(4, {"steps": 1}))
    assert server.scheduler.count() == 0
    with pytest.raises(KeyError):
        server.track(4)
    assert list(server.msgqueue("admin")) == [] and server.msgqueue("runtime") == {}


def test_submit_owns_the_task_by_the_login(alice):
    task = OrvelTask(4, {"steps": 2}, "job", "mallory", 3)
    task.system = "elsewhere"
    assert alice.submit(task) is None
    assert (task.user, task.system) == ("alice", "lab")
    tracked = alice.track(4)
    assert (tracked["user"], tracked["system"], tracked["status"]) == ("alice", "lab", "Pending")
    assert alice.scheduler.get("task", 1.0) is task
    pending = list(alice.msgqueue())
    assert pending == [{"tid": 4, "name": "job", "user": "alice", "priority": 3, "system": "lab",
                        "status": "Pending", "size": 0, "step": 0, "past": 0, "left": 0, "percent": 0}]
    assert list(pending[0]) == RECORD_KEYS
    # The first record goes to the submitter alone.
    assert list(alice.msgqueue("admin")) == [] and alice.msgqueue("runtime") == {}


@pytest.mark.parametrize(
    "tid, sid, counted",
    [(4, 0, 1), (4, 7, 1), (4, -1, 0), (-3, 0, 0), (-3, -1, 0)],
    ids=["first step", "later step", "end of task", "negative task id", "negative both"],
)
def test_feed_counts_the_steps_of_a_known_task(alice, tid, sid, counted):
    record = started(alice, tid)
    alice.feed(result(tid, sid), wait=0)
    assert record.size == counted
    queued = alice.scheduler.get("inst", 1.0)
    assert (queued.tid, queued.sid) == (tid, sid)
    assert requests(alice) == []


@pytest.mark.parametrize(
    "wait, error",
    [(-0.2, ValueError), (-1, ValueError), (float("nan"), ValueError), (float("-inf"), OverflowError),
     (float("inf"), OverflowError), (1e300, OverflowError), (2**70, OverflowError), ("0.1", TypeError)],
)
def test_feed_refuses_a_pause_that_is_no_number_of_seconds_before_it_queues(alice, wait, error):
    """What the host's sleep refuses, feed refuses before it counts or queues anything."""
    record = started(alice, 4)
    with pytest.raises(error):
        alice.feed(result(4, 0), wait=wait)
    assert record.size == 0 and alice.scheduler.count("inst") == 0 and requests(alice) == []


def test_feed_opens_a_record_for_a_task_it_does_not_know(alice, logs):
    alice.feed(Instruction(7, -1, {}, user="alice"), wait=0)
    assert logs.texts("ERROR", "") == ["Task['7'] not submitted, random task will be generated!"]
    # Counted whatever its step id; the record comes from the instruction's
    # identity (no system: the login's would be "lab").
    assert alice.recorder.vault[7].size == 1
    assert (alice.track(7)["user"], alice.track(7)["system"]) == ("alice", "")
    [insert] = requests(alice)
    assert insert[0] == "insert" and insert[1][0] == 7 and insert[-1] == "task"
    # Later instructions of that id take the known task's road.
    alice.feed(Instruction(7, 0, {}, user="alice"), wait=0)
    alice.feed(Instruction(7, -1, {}, user="alice"), wait=0)
    assert alice.recorder.vault[7].size == 2
    assert alice.scheduler.count("inst") == 3
    assert len(logs.texts("ERROR", "")) == 1 and requests(alice) == []


def test_reset_completes_the_meta_in_place_and_queues_the_row(alice):
    """A record opened without a user or a system is its caller's, in the
    caller's system: alice may then go on with it."""
    before = time.time()
    meta = {"name": "job"}
    alice.reset(8, meta)
    assert meta == {"name": "job", "user": "alice", "system": "lab"}
    assert alice.manager["start"] >= before
    alice.feed(Instruction(8, 0, {"value": 0}, "step", user="alice"), wait=0)
    assert alice.recorder.vault[8].size == 1 and alice.fetch(8, chunk=False) == []
    kept = {"system": ""}
    alice.reset(9, kept)
    assert kept == {"system": "", "user": "alice"} and alice.track(9)["system"] == ""
    assert [(request[0], request[1][0]) for request in requests(alice)] == [("insert", 8), ("insert", 9)]



@pytest.mark.parametrize("tid", [2**63, -2**63 - 1, 2**64 + 6])
def test_a_record_is_not_opened_for_an_id_beyond_the_stores_integers(alice, tid):
    """Neither `reset` nor the feed that opens a record for a task it does
    not know opens one that the task table would keep rounded."""
    for open_record in (lambda: alice.reset(tid, {"name": "job"}),
                        lambda: alice.feed(Instruction(tid, 0, {}, user="alice"), wait=0)):
        with pytest.raises(ValueError, match=re.escape(f"Task[{tid}] cannot be kept: a task id is an integer from")):
            open_record()
    assert tid not in alice.recorder.vault and alice.scheduler.count("inst") == 0 and requests(alice) == []


# ------------------------------------------------------------------ task runner and instruction feeder


def test_the_task_runner_waits_behind_a_closed_gate(seeded):
    seeded.submit(OrvelTask(4, {"steps": 1}))
    for closed in (False, "", 0):
        seeded.proceed(closed)
        assert seeded.manager["next"] == closed and type(seeded.manager["next"]) is type(closed)
        assert seeded._taskx() is False
    assert seeded.scheduler.count() == 1
    seeded.proceed()
    assert seeded.manager["next"] is True


@pytest.mark.parametrize("mutex", [True, False])
def test_the_task_runner_runs_a_task_and_closes_the_gate_for_its_mutex(seeded, mutex):
    task = OrvelTask(4, {"steps": 2})
    task.mutex = mutex
    seeded.submit(task)
    assert seeded._taskx() is None
    assert seeded.manager["next"] is (not mutex)
    assert seeded.track(4)["status"] == "Running"
    assert seeded.recorder.vault[4].size == 2
    assert [seeded.scheduler.get("inst", 1.0).sid for _ in range(3)] == [0, 1, -1]


@pytest.mark.parametrize("status, runs", [("Canceled", False), ("Stopped", True)])
def test_the_task_runner_drops_only_a_canceled_task(seeded, logs, status, runs):
    seeded.submit(OrvelTask(4, {"steps": 1}))
    seeded.recorder.cancel(4, status)
    assert seeded._taskx() is None
    assert seeded.scheduler.count() == 0
    assert seeded.scheduler.count("inst") == (2 if runs else 0)
    assert ("4 already canceled" in logs.texts("WARNING", "")) is not runs
    assert seeded.manager["next"] is not runs


def test_the_feeder_hands_an_instruction_over_before_stamping_it_again(alice, line):
    started(alice, 4)
    instruction = result(4, 0)
    alice.feed(instruction, wait=0)
    assert alice._instx() is None
    [handed] = line.received
    # What the pipeline copied carries the first stamp only; the later one is
    # made on the factory's instruction after the hand-over.
    assert list(handed.lifetime) == ["Ready->I"]
    assert list(instruction.lifetime) == ["Ready->I", "Ready..."]


def test_the_feeder_idles_while_canceling_and_drops_canceled_work(alice, line):
    started(alice, 4)
    started(alice, 5)
    alice.feed(result(4, 0), wait=0)
    alice.feed(result(5, 0), wait=0)
    alice.manager["status"] = "CANCELING"
    assert alice._instx() is False
    assert alice.scheduler.count("inst") == 2
    alice.manager["status"] = "RUNNING"
    alice.recorder.cancel(4, "Canceled")
    # Task 4's instruction, dropped: a turn that did work, with no pause
    # before the next.
    assert alice._instx() is None
    assert alice._instx() is None
    assert [item.tid for item in line.received] == [5]
    assert alice.scheduler.count("inst") == 0


# ------------------------------------------------------------------ result watcher


@pytest.mark.parametrize("ready", [0, -1])
def test_the_watcher_takes_nothing_while_no_result_is_counted(seeded, line, logs, ready):
    line.results.append(result(4, 0))
    seeded.manager["ready"] = ready
    assert seeded._watch() is False
    assert len(line.results) == 1 and progress_lines(logs) == []


def test_a_result_that_did_not_come_changes_nothing(seeded, line, logs):
    seeded.manager["ready"] = 1
    assert seeded._watch() is False
    assert seeded.manager["ready"] == 1 and seeded.manager["index"] == 0
    assert progress_lines(logs) == [] and list(seeded.msgqueue("admin")) == []


@pytest.mark.parametrize(
    "size, done, percent, left",
    [(3, 0, 33, 2 * 12.0), (3, 1, 66, 1 * 6.0), (3, 2, 100, 0.0), (10, 3, 40, 6 * 3.0), (14, 0, 7, 13 * 12.0)],
    ids=["a third", "two thirds cut", "all", "four of ten", "one of fourteen"],
)
def test_the_progress_record_estimates_percent_and_time_left(seeded, line, logs, size, done, percent, left):
    started(seeded, 5, size, done)
    seeded.manager["start"] = time.time() - 12.0
    watch(seeded, line, result(5, 5))
    record = seeded.msgqueue("runtime")
    assert list(record) == RECORD_KEYS
    assert {key: record[key] for key in ("tid", "user", "status", "size", "step", "percent")} == {
        "tid": 5, "user": "alice", "status": "Running", "size": size, "step": 5, "percent": percent}
    assert record["past"] == pytest.approx(12.0, abs=1.0)
    assert record["left"] == pytest.approx(left, rel=0.1)
    [text] = progress_lines(logs)
    assert f"\u23F3{percent:>3}%(  5/{size:>3})  " in text
    assert f"{record['left']:6.3f}/{record['past']:6.3f}" in text


def test_the_progress_line_has_its_three_parts(seeded, line, logs):
    started(seeded, 5, 10, 3)
    seeded.scheduler.put(OrvelTask(9, {}))
    done = result(5, 3)
    done.duration.update({"Ste": 0.0123, "Las": 0.5})
    watch(seeded, line, done)
    [text] = progress_lines(logs)
    pattern = ("\U0001F464 alice  \U0001F4E6 1  \U0001F194 5  \U0001F6A6 1  \u23F3 40%\\(  3/ 10\\)  "
               "(?P<face>.)(?P<left> *[0-9.]+)/(?P<past> *[0-9.]+)  \U0001F3ED 0.012 \u25B8 0.500  "
               "\U0001F4BB\\((?P<used>[0-9.]+), (?P<free>[0-9.]+)\\)")
    found = re.fullmatch(pattern, text)
    assert found, text
    assert FIRST_FACE <= ord(found["face"]) < FIRST_FACE + 24
    assert len(found["left"]) == len(found["past"]) == 6
    # The sample is also kept in the memory log under the time of day.
    [(when, sample)] = seeded.msgqueue("memory").items()
    assert re.fullmatch(r"\d{8} \d\d:\d\d:\d\d", when)
    assert list(sample) == [float(found["used"]), float(found["free"])]


def test_each_progress_line_takes_the_next_clock_face(seeded, line, logs):
    started(seeded, 5, 10)
    watch(seeded, line, result(5, 0))
    seeded.manager["ready"] = 0
    assert seeded._watch() is False  # no line, no face taken
    watch(seeded, line, result(5, 1))
    first, second = (ord(re.search("[\U0001F550-\U0001F567]", text)[0]) for text in progress_lines(logs))
    assert (second - FIRST_FACE) == (first - FIRST_FACE + 1) % 24


def test_the_end_of_task_result_is_not_estimated_and_queues_the_save(seeded, line):
    started(seeded, 5, 3, 3)
    watch(seeded, line, result(5, -1))
    record = seeded.msgqueue("runtime")
    assert (record["step"], record["size"], record["left"], record["percent"]) == (-1, 3, 0, 100)
    assert -1 in seeded.msgqueue("profile")
    assert requests(seeded) == [["save", 5, {"system": "lab", "error": ""}]]


@pytest.mark.parametrize(
    "tid, cache, logged",
    [(5, [1, 2], "ZeroDivisionError@ETA: float division by zero"), (6, None, "KeyError@ETA: 6")],
    ids=["no step recorded", "unknown task"],
)
def test_a_failed_estimate_is_logged_and_the_watcher_goes_on(seeded, line, logs, tid, cache, logged):
    started(seeded, 5, 3)
    watch(seeded, line, result(tid, 0, cache))
    assert logged in logs.texts("ERROR", "")
    record = seeded.msgqueue("runtime")
    assert (record["tid"], record["left"], record["percent"]) == (tid, 0, 100)
    assert seeded.manager["index"] == 1 and seeded.manager["ready"] == 0


def test_a_failed_memory_sample_shows_in_the_line_only(seeded, line, logs, monkeypatch):
    def refuse(*args, **kwds):
        raise OSError("no figures")

    started(seeded, 5, 3)
    monkeypatch.setattr(seeded, "memory", refuse, raising=False)
    watch(seeded, line, result(5, 0))
    [text] = progress_lines(logs)
    assert text.endswith("  \U0001F4BB['OSError', 'no figures']")
    assert seeded.msgqueue("memory") == {}


def test_the_profile_keeps_the_stamps_of_the_current_task(seeded, line):
    started(seeded, 5, 30)
    profile = seeded.account.msgqueue("profile")
    profile[99] = {"earlier": "task"}
    watch(seeded, line, result(5, 3))
    assert list(profile) == [99, 3] and "Result" in profile[3]
    watch(seeded, line, result(5, 0), result(5, 21))
    assert list(profile) == [0]
    watch(seeded, line, result(5, 20))
    assert list(profile) == [0, 20]


@pytest.mark.parametrize("owner", ["ghost", "runtime", "memory", "all"])
def test_a_result_whose_owner_has_no_queue_is_recorded_and_posted_to_admin(seeded, line, owner):
    record = started(seeded, 6, 3, user=owner)
    watch(seeded, line, result(6, 0, user=owner), result(6, 1, user=owner))
    assert record.step == 2
    assert [(posted["user"], posted["step"]) for posted in seeded.msgqueue("admin")] == [(owner, 0), (owner, 1)]
    assert (seeded.manager["index"], seeded.manager["ready"]) == (2, 0)
    assert list(seeded.msgqueue("alice")) == []


class Signal:
    """The concrete server's event: notes for every `set` whether `lock` was free."""

    def __init__(self, lock):
        self.lock, self.calls = lock, []

    def set(self):
        free = self.lock.acquire(False)
        if free:
            self.lock.release()
        self.calls.append(free)


def test_records_go_to_the_owner_and_admin_and_the_signal_is_set_once_the_lock_is_let_go(seeded, line):
    """The concrete server's event may call any operation of the server: it is
    set after the record is posted, with the lock free."""
    seeded.signal = Signal(seeded.lock)
    started(seeded, 5, 3)
    watch(seeded, line, result(5, 0), result(5, 1))
    assert seeded.signal.calls == [True, True]
    owner, admin = list(seeded.account.msgqueue("alice")), list(seeded.account.msgqueue("admin"))
    assert [posted["step"] for posted in owner] == [0, 1]
    assert all(mine is theirs for mine, theirs in zip(owner, admin))
    assert seeded.msgqueue("runtime") == owner[-1]
    assert (seeded.manager["index"], seeded.manager["ready"]) == (2, 0)


# ------------------------------------------------------------------ result processing


@pytest.mark.parametrize(
    "cache, answer",
    [
        ({"answer": 5, "more": 0}, 5),
        ({"answer": [0]}, [0]),
        ({"answer": 0}, "Read or Write Failed: no valid command found!"),
        ({"answer": None}, "Read or Write Failed: no valid command found!"),
        ({"answer": ""}, "Read or Write Failed: no valid command found!"),
        ({"answer": {}}, "Read or Write Failed: no valid command found!"),
        ({}, "Read or Write Failed: "),
        ([1], "Read or Write Failed: "),
    ],
)
def test_a_command_answer_reaches_the_waiter(seeded, logs, cache, answer):
    seeded.manager["pipeline"] = True
    assert seeded.process(result(-1, 0, cache)) is None
    waiter = seeded.manager["waiter"]
    if isinstance(answer, str):
        assert waiter.startswith(answer) and waiter.endswith("!")
        assert logs.texts("CRITICAL", "") == [waiter]
    else:
        assert waiter == answer and logs.texts("CRITICAL", "") == []
    assert seeded.recorder.vault == {} and requests(seeded) == [] and seeded.error() == ""


def test_a_failed_command_answers_with_its_failures_and_keeps_the_stream(seeded):
    seeded.manager["pipeline"] = True
    seeded.process(result(-1, 0, {"answer": 5}, exception={"Step": "refused"}))
    assert seeded.manager["waiter"] == {"Step": "refused"}
    assert seeded.error() == "Error Stream ---> 0@-1\r\n  --->\tStep: refused"


def test_task_minus_one_is_recorded_while_no_command_waits(seeded):
    started(seeded, -1)
    seeded.process(result(-1, 2))
    assert seeded.manager["waiter"] is None
    assert [stored["sid"] for stored in seeded.recorder.read(-1)] == [2]


@pytest.mark.parametrize(
    "debug, extra, info",
    [
        (False, {"e": 2}, {}),
        (True, {"e": 2}, {"brief": {"Ste": 0.5}, "e": 2}),
        (True, {"e": 2, "brief": "mine"}, {"brief": "mine", "e": 2}),
    ],
)
def test_recording_takes_raw_and_extra_out_of_the_data(seeded, debug, extra, info):
    started(seeded, 5)
    done = result(5, 0, {"v": 1, "raw": {"r": 1}, "extra": extra}, debug=debug, duration={"Ste": 0.5})
    seeded.process(done)
    assert done.cache == {"v": 1} and done.exception == {}
    [stored] = seeded.recorder.read(5)
    assert (stored["data"], stored["info"], stored["raw"]) == ({"v": 1}, info, {"r": 1})
    assert list(stored["info"]) == list(info)


def test_a_failed_recording_joins_the_error_stream_which_error_hands_out_once(seeded, logs):
    done = result(9, 2, exception={"Step": "refused"})
    seeded.process(done)  # the recorder holds no task 9
    stream = "Error Stream ---> 2@9\r\n  --->\tStep: refused\r\n  --->\tSaveOrRecord: 9"
    assert done.exception == {"Step": "refused", "SaveOrRecord": "9"}
    assert logs.texts("CRITICAL", "") == [stream]
    assert seeded.error() == stream
    assert seeded.error() == ""


def test_a_newer_error_stream_replaces_an_unread_one(seeded):
    started(seeded, 5)
    seeded.process(result(5, 0, exception={"Step": "first"}))
    seeded.process(result(5, 1, exception={"Last": "second"}))
    assert seeded.error() == "Error Stream ---> 1@5\r\n  --->\tLast: second"


def test_the_end_of_task_result_saves_the_task_with_the_errors_so_far(seeded):
    record = started(seeded, 5)
    seeded.process(result(5, 0, exception={"Step": "refused"}))
    end = result(5, -1, {"v": 1, "raw": {}, "extra": {}}, exception={"Last": "late"})
    seeded.process(end)
    assert record.step == 1 and end.cache == {"v": 1}
    assert requests(seeded) == [
        ["save", 5, {"system": "lab", "error": "Error Stream ---> 0@5\r\n  --->\tStep: refused"}]]
    # The end-of-task result's own stream stays for the next reader.
    assert seeded.error() == "Error Stream ---> -1@5\r\n  --->\tLast: late"


def test_an_end_of_task_result_that_cannot_be_read_ends_its_task_as_failed(seeded, logs):
    """Its save still comes, with the errors so far and the failure to read
    it: the task ends "Failed" and the next-task gate opens."""
    started(seeded, 5)
    seeded.proceed(False)
    seeded.process(result(5, 0, exception={"Step": "refused"}))
    end = result(5, -1, [1])
    seeded.process(end)
    [save] = requests(seeded)
    assert save[:2] == ["save", 5] and save[2]["system"] == "lab"
    assert save[2]["error"].startswith("Error Stream ---> 0@5\r\n  --->\tStep: refused\r\n"
                                       "Error Stream ---> -1@5\r\n  --->\tSaveOrRecord: ")
    assert list(end.exception) == ["SaveOrRecord"]
    # Its own stream went with the task: the next task's save does not carry it.
    assert seeded.error() == ""
    seeded.scheduler.result.put(save)
    seeded._final()
    assert seeded.manager["next"] is True and seeded.track(5)["status"] == "Failed"


def test_finalize_takes_a_map_and_does_nothing(seeded):
    assert seeded.finalize({"tid": 5}) is None
    with pytest.raises(TypeError, match="Argument 'result' has incorrect type"):
        seeded.finalize([])


# ------------------------------------------------------------------ progress queries


def test_progress_takes_the_oldest_record_of_a_queue(alice):
    for tid in (1, 2, 3):
        alice.submit(OrvelTask(tid, {}))
    assert [alice.progress("alice")["tid"] for _ in range(3)] == [1, 2, 3]
    assert alice.progress("alice") is None and alice.progress("admin") is None
    with pytest.raises(KeyError):
        alice.progress("nobody")


def test_progress_of_the_current_task_shows_its_status_now(seeded, line):
    started(seeded, 5, 3)
    with pytest.raises(KeyError):
        seeded.progress()  # no result yet
    watch(seeded, line, result(5, 0))
    assert seeded.progress(profile=True) == seeded.account.msgqueue("profile")
    seeded.recorder.cancel(5, "Archived")
    latest = seeded.progress()
    assert latest is not seeded.account.msgqueue("runtime")  # a copy for the caller
    assert (latest["tid"], latest["status"]) == (5, "Archived")
    assert seeded.getid() == 5


def test_getid_answers_from_the_vault(seeded, line, monkeypatch):
    assert seeded.getid(True, 3) == {}
    started(seeded, 5, 3)
    started(seeded, -1)
    assert seeded.getid(full=True) == {5: seeded.recorder.vault[5](), -1: seeded.recorder.vault[-1]()}
    assert (seeded.getid(tid=-1), seeded.getid(tid=5), seeded.getid(tid=6)) == (True, True, False)
    watch(seeded, line, result(5, 0))
    monkeypatch.setattr(seeded, "track", lambda tid: None)
    assert seeded.getid() == "server not ready!"


# ------------------------------------------------------------------ whole servers


def submit(server, tid, priority=0, **spec):
    """Submits task `tid` of `spec` (steps, method, ...); `feed` does not pause."""
    server.submit(OrvelTask(tid, {"wait": 0, **spec}, f"job{tid}", "", priority))


def row(server, tid):
    """(TID, USER, SYSTEM, STATUS, COMMITTED) of the task's row in the database."""
    rows = server.select(["TID", "USER", "SYSTEM", "STATUS", "COMMITTED"], [str(tid)], ["TID"], "task", 1, 0,
                         False, False)
    return tuple(rows[0]) if rows else None


def saved(server, tid, status="Finished"):
    """Waits until the task's row tells that it was saved with `status`."""
    assert wait_until(lambda: (row(server, tid) or [None] * 4)[3] == status, 30), row(server, tid)
    return row(server, tid)


def test_a_task_from_submit_to_saved_result(built, git):
    for tid in (1, 2):
        built.update("var.round", tid)  # so that the task's checkpoint has something to commit
        submit(built, tid, steps=3)
        saved(built, tid)

    commits = dict((message, oid) for oid, message in git.log())
    assert {"Task[1]", "Task[2]"} <= set(commits)
    for tid in (1, 2):
        committed = commits[f"Task[{tid}]"]
        assert built.track(tid)["committed"] == committed
        assert row(built, tid) == (tid, "alice", "lab", "Finished", committed)
        assert [(stored["sid"], stored["data"]) for stored in built.load(tid)] == [
            (sid, {"value": sid, "stages": ["Step", "Last"]}) for sid in range(3)]

    mine = records(built.msgqueue())
    for tid in (1, 2):
        of_task = [(record["status"], record["step"], record["size"], record["percent"])
                   for record in mine if record["tid"] == tid]
        assert of_task == [("Pending", 0, 0, 0), ("Running", 0, 3, 33), ("Running", 1, 3, 66),
                           ("Running", 2, 3, 100), ("Running", -1, 3, 100)]
    assert records(built.msgqueue("admin")) == records(built.msgqueue(), "Running")
    # The pipeline received each instruction before the feeder's later stamp.
    assert all("Ready->I" in stamps and "Ready..." not in stamps for stamps in built.progress(profile=True).values())
    assert (built.getid(), built.progress()["status"]) == (2, "Finished")
    assert built.error() == ""


def test_tasks_run_one_at_a_time_by_priority(built):
    # A first task holds the gate closed while the stages idle, so that the
    # others queue up behind it.
    built.suspend()
    submit(built, 1, 9, steps=1)
    assert wait_until(lambda: built.manager["next"] is False)
    for tid, priority in ((2, 5), (3, 1), (4, 3), (5, 1)):
        submit(built, tid, priority, steps=2)
    built.resume()
    for tid in (1, 2, 3, 4, 5):
        saved(built, tid)
    order = [record["tid"] for record in records(built.msgqueue("admin"))]
    assert order == [1, 1] + [3] * 3 + [5] * 3 + [4] * 3 + [2] * 3


def test_stage_failures_are_saved_with_the_task_and_read_once(built):
    submit(built, 1, steps=2, method="fail")
    saved(built, 1, "Failed")
    assert wait_until(lambda: built.manager["index"] == 3)
    assert built.error() == ("Error Stream ---> -1@1\r\n  --->\tStep: Step refuses step -1"
                             "\r\n  --->\tLast: Last refuses step -1")
    assert built.error() == ""
    # Failed steps are recorded all the same.
    assert [stored["sid"] for stored in built.load(1)] == [0, 1]


def test_results_of_owners_without_a_queue_keep_the_watcher_running(built):
    # Work that a concrete server queues in the names of users that have no
    # queue, past the client operations (which take work only in the
    # caller's own name).
    for tid, owner in [(9, "ghost"), (10, "runtime")]:
        built.recorder.start(tid, {"name": "job", "user": owner, "priority": 1, "system": "lab"}, None)
        built.scheduler.put(Instruction(tid, 0, {"value": 0}, "step", user=owner), "inst")
    assert wait_until(lambda: built.manager["index"] == 2)
    assert [record["user"] for record in built.msgqueue("admin")] == ["ghost", "runtime"]
    assert built.recorder.vault[9].step == built.recorder.vault[10].step == 1
    submit(built, 1, steps=1)
    saved(built, 1)
    assert all(thread.is_alive() for thread in (built.tth, built.ith, built.wth, built.fth))
