"""The recorder stand-in: task records, their results in memory and data files, and the task table's rows."""

import errno
import gzip
import json
import os
import random
import threading

import pytest

import veltra.recorder as recorder_module
from helpers_factory import row_map
from helpers_threads import run_all
from veltra.bases import DataBase, OrvelRegistry, Task
from veltra.recorder import OrvelRecorder

HEADER = {"name": "job", "user": "ann", "priority": 2, "system": "lab"}


@pytest.fixture
def db(tmp_path):
    return DataBase(tmp_path)


@pytest.fixture
def recorder(tmp_path, db):
    return OrvelRecorder(tmp_path, db)


def begin(recorder, db, tid, steps=0, ckpt=None, keep=False, **header):
    """Initializes and starts a task, inserts its row and records `steps` results."""
    header = {**HEADER, **header}
    recorder.initialize(tid=tid, task={"code": [1, 2]}, keep=keep, **header)
    db.insert(*recorder.start(tid, dict(header), ckpt))
    for step in range(steps):
        recorder.record(tid, f"s{step}", {"x": step}, "ok", {"raw": step})


def steps(results):
    return [result["step"] for result in results]


# ------------------------------------------------------------------ the road of a task


def test_a_task_from_initialize_to_free(tmp_path, recorder, db):
    name = "x'); DROP TABLE task; --"  # values are bound, never written into SQL
    recorder.initialize(tid=7, name=name, user="ann", priority=2, system="lab", task={"code": [1, 2]})
    assert 7 not in recorder.vault
    assert recorder.track(7) == {"tid": 7, "name": name, "user": "ann", "priority": 2, "system": "lab",
                                 "status": "Pending", "size": 0, "step": 0, "ctime": "", "committed": "",
                                 "finished": ""}

    registry = OrvelRegistry()
    values, table = recorder.start(7, {"name": "other", "user": "bob"}, registry)
    assert table == "task" and len(values) == 11
    db.insert(values, table)
    record = recorder.vault[7]
    assert isinstance(record, Task) and record.ckpt is registry and record.status == "Running"
    assert record.task == {"code": [1, 2]} and record.ctime
    assert row_map(db, 7) == {"TID": 7, "NAME": name, "USER": "ann", "PRIORITY": 2, "SYSTEM": "lab",
                          "STATUS": "Running", "FILENAME": "data/7.jsonl",
                          "DATASET": '{"code": [1, 2]}', "CREATED": record.ctime, "FINISHED": "",
                          "COMMITTED": ""}

    for step in range(3):
        recorder.record(7, f"s{step}", {"x": step}, "ok", b"raw")
        record.size += 1  # the factory counts the fed instructions
    assert record.step == 3

    result, statement = recorder.save(7, committed="c0ffee", error="", client="kept")
    assert result["status"] == "Finished" and result["committed"] == "c0ffee"
    assert result["steps"] == 3 and result["size"] == 3 and result["client"] == "kept"
    assert statement == []  # the recorder wrote the row's end itself
    saved = row_map(db, 7)
    assert (saved["STATUS"], saved["COMMITTED"], saved["FINISHED"]) == ("Finished", "c0ffee", result["finished"])
    assert saved["FINISHED"] >= saved["CREATED"]

    # The results went to the data file (bytes as their text) and left memory.
    lines = [json.loads(line) for line in (tmp_path / "data" / "7.jsonl").read_text().splitlines()]
    assert [line["sid"] for line in lines[2:-1]] == ["s0", "s1", "s2"]
    # Before them, the task's marks of its submit and of its start, each with
    # the whole row as it stood; the task's end follows them, with the whole
    # row as it ends.
    assert lines[:2] == [{"start": {"status": "Pending"}, "row": [*values[:5], "Pending", *values[6:8], "", "", ""]},
                         {"start": {"status": "Running"}, "row": values}]
    assert lines[-1] == {"end": {"status": "Finished", "committed": "c0ffee", "finished": result["finished"]},
                         "row": [saved[column] for column in saved]}
    assert record.result == []
    assert recorder.read(7, 10) == [{"step": 3 - i, "sid": f"s{2 - i}", "data": {"x": 2 - i}, "info": "ok",
                                     "raw": "b'raw'"} for i in (2, 1, 0)]
    assert steps(recorder.fetch(7, 1, -1)) == [2, 3]
    assert recorder.fetch(7, 0, 1, True) == {"task": record(), "results": recorder.read(7, 3)[:1]}

    tracked = recorder.track(7)
    assert tracked["status"] == "Finished" and tracked["committed"] == "c0ffee" and tracked["step"] == 3
    assert recorder.cancel(7, "Stopped") == "Task[7] Stopped!"
    assert recorder.track(7)["status"] == "Stopped"
    assert recorder.track(7, memory=False)["status"] == "Stopped" == row_map(db, 7)["STATUS"]

    assert recorder.free(7) is True and 7 not in recorder.vault
    assert recorder.free(7) is False
    # What is stored outlives the record.
    assert steps(recorder.read(7, 10)) == [1, 2, 3]
    assert recorder.track(7)["committed"] == "c0ffee"
    assert recorder.fetch(7, 0, -1, True)["task"]["name"] == name


@pytest.mark.parametrize("error, status", [
    ("", "Finished"),
    (None, "Finished"),
    ("Traceback: boom", "Failed"),
])
def test_save_marks_a_task_failed_by_its_error_text(recorder, db, error, status):
    begin(recorder, db, 3, steps=1)
    result, statement = recorder.save(3, committed="no commit: failed", error=error)
    assert result["status"] == recorder.vault[3].status == row_map(db, 3)["STATUS"] == status
    assert row_map(db, 3)["COMMITTED"] == "no commit: failed"


def test_cancel_writes_the_status_into_the_row_of_a_started_task(recorder, db):
    # A canceled task is never saved: its row would say "Running" for ever.
    begin(recorder, db, 5, steps=1)
    assert recorder.cancel(5, "Canceled") == "Task[5] Canceled!"
    assert row_map(db, 5)["STATUS"] == "Canceled" and recorder.track(5, memory=False)["status"] == "Canceled"
    recorder.initialize(tid=6, task={}, **HEADER)  # no row yet: only the record changes
    assert recorder.cancel(6, "Canceled") == "Task[6] Canceled!" and row_map(db, 6) is None


def test_save_without_a_row_gives_an_empty_statement(recorder):
    recorder.initialize(tid=5, task={}, **HEADER)
    recorder.start(5, HEADER, None)  # its insert never ran
    result, statement = recorder.save(5, committed="c1")
    assert statement == [] and result["tid"] == 5 and result["status"] == "Finished"


def test_start_of_a_task_never_initialized_takes_the_header_from_meta(recorder, db):
    meta = {**HEADER, "name": "direct"}
    values, _ = recorder.start(9, meta, None)
    record = recorder.vault[9]
    assert record() == {"tid": 9, "name": "direct", "user": "ann", "priority": 2, "system": "lab",
                        "status": "Running"}
    assert record.meta is meta and record.ckpt is None
    assert values[:6] == [9, "direct", "ann", 2, "lab", "Running"] and values[9:] == ["", ""]


def test_a_second_start_keeps_the_counts(recorder, db):
    begin(recorder, db, 4, steps=2)
    recorder.vault[4].size = 5
    recorder.start(4, HEADER, None)
    assert (recorder.vault[4].step, recorder.vault[4].size, len(recorder.vault[4].result)) == (2, 5, 2)


def test_a_task_initialized_again_starts_afresh(recorder, db):
    begin(recorder, db, 4, steps=2)
    recorder.initialize(tid=4, task={}, **HEADER)
    assert 4 not in recorder.vault and recorder.track(4)["step"] == 0


# ------------------------------------------------------------------ results


def test_keep_holds_the_results_in_memory_after_save(recorder, db):
    begin(recorder, db, 2, steps=3, keep=True)
    recorder.save(2, committed="c")
    assert steps(recorder.vault[2].result) == [1, 2, 3]
    assert steps(recorder.read(2, 10)) == [1, 2, 3]  # stored and in memory, given once


@pytest.mark.parametrize("limit, expected", [(0, []), (2, [4, 5]), (10, [1, 2, 3, 4, 5])])
def test_read_gives_the_newest_results_last(recorder, db, limit, expected):
    begin(recorder, db, 1, steps=3)
    recorder.save(1, committed="c")
    for step in range(2):  # results after the save stay in memory
        recorder.record(1, "late", step, "", {})
    assert steps(recorder.read(1, limit)) == expected


@pytest.mark.parametrize("start, stop, expected", [
    (0, -1, [1, 2, 3, 4, 5]),
    (1, 3, [2, 3]),
    (3, -1, [4, 5]),
    (4, 10, [5]),
    (5, -1, []),
])
def test_fetch_takes_a_range_across_file_and_memory(recorder, db, start, stop, expected):
    begin(recorder, db, 1, steps=3)
    recorder.write(1, 0, False, 0, True)
    recorder.record(1, "s", 3, "", {})
    recorder.record(1, "s", 4, "", {})
    assert steps(recorder.vault[1].result) == [4, 5]
    assert steps(recorder.fetch(1, start, stop, False)) == expected


@pytest.mark.parametrize("compression, name", [(0, "1.jsonl"), (6, "1.jsonl.gz"), (20, "1.jsonl.gz")])
def test_write_appends_each_result_once_and_clear_drops_it_from_memory(tmp_path, recorder, db, compression, name):
    begin(recorder, db, 1, steps=2)
    recorder.write(1, 0, True, compression, False)
    recorder.record(1, "s", 2, "", {})
    recorder.write(1, 0, False, compression, True)  # only the third is new
    opener = gzip.open if compression else open
    with opener(tmp_path / "data" / name, "rt") as stream:
        lines = [json.loads(line) for line in stream if '"step"' in line or '"task"' in line]  # the marks aside
    assert lines[0] == {"task": recorder.vault[1]()}  # the meta line, never read as a result
    assert steps(lines[1:]) == [1, 2, 3]
    assert recorder.vault[1].result == []
    assert steps(recorder.read(1, 10)) == [1, 2, 3]


def test_a_write_after_a_gap_leaves_the_rest_for_save(recorder, db):
    begin(recorder, db, 1, steps=4)
    recorder.write(1, 2, False, 0, True)  # steps 3 and 4: not counted as stored, as 1 and 2 are missing
    assert steps(recorder.vault[1].result) == [1, 2, 3, 4]
    recorder.save(1, committed="c")
    assert recorder.vault[1].result == []
    assert steps(recorder.read(1, 10)) == [1, 2, 3, 4]


def test_an_unfinished_last_line_is_left_out(tmp_path, recorder, db):
    begin(recorder, db, 1, steps=2)
    recorder.save(1, committed="c")
    with open(tmp_path / "data" / "1.jsonl", "a") as stream:
        stream.write('{"step": 3, "sid"')
    assert steps(recorder.read(1, 10)) == [1, 2]


def test_a_task_of_an_earlier_run_is_found_in_the_table_and_its_file(tmp_path, recorder, db):
    begin(recorder, db, 8, steps=2)
    recorder.save(8, committed="c8")
    later = OrvelRecorder(tmp_path, DataBase(tmp_path))
    for memory in (False, True):
        tracked = later.track(8, memory=memory)
        assert tracked["status"] == "Finished" and tracked["committed"] == "c8" and tracked["step"] == 0
        assert tracked["name"] == "job" and tracked["priority"] == 2 and tracked["ctime"]
    assert steps(later.read(8, 10)) == [1, 2]
    assert later.fetch(8, 0, -1, True)["task"]["status"] == "Finished"


# ------------------------------------------------------------------ unknown tasks


@pytest.mark.parametrize("call", [
    lambda r: r.record(99, "s", 0, "", {}),
    lambda r: r.save(99, committed="c"),
    lambda r: r.write(99, 0, False, 0, False),
    lambda r: r.cancel(99, "Stopped"),
    lambda r: r.track(99),
    lambda r: r.track(99, memory=False),
    lambda r: r.fetch(99, 0, -1, True),
], ids=["record", "save", "write", "cancel", "track", "track-row", "fetch-meta"])
def test_an_unknown_task_raises_key_error(recorder, call):
    with pytest.raises(KeyError) as raised:
        call(recorder)
    assert raised.value.args == (99,)


def test_an_unknown_task_has_no_results(recorder):
    assert recorder.read(99, 10) == [] and recorder.fetch(99, 0, -1, False) == []
    assert recorder.free(99) is False


def test_a_task_id_must_be_an_integer(recorder):
    # The id names the data file: no text reaches the path.
    with pytest.raises(TypeError):
        recorder.initialize(tid="../x", task={}, **HEADER)


# ------------------------------------------------------------------ marks, and what could not be written


def submitted(recorder, tid):
    recorder.initialize(tid=tid, task={"code": [tid]}, **HEADER)


def started(recorder, tid):
    """Submitted and started; the insert of its row never runs (the database
    refused it). The statement of that insert."""
    submitted(recorder, tid)
    return recorder.start(tid, dict(HEADER), None)


def cancelled_pending(recorder, tid):
    submitted(recorder, tid)
    recorder.cancel(tid, "Canceled")


def cancelled_running(recorder, tid):
    started(recorder, tid)
    recorder.cancel(tid, "Canceled")  # its whole row waits for a settle that never comes


def saved_unwritten(recorder, tid):
    started(recorder, tid)
    recorder.record(tid, "s0", {"x": 0}, "ok", None)
    recorder._put_row = refuse  # the database refuses the row
    recorder.save(tid, committed="c0ffee", error="")


def refuse(*args):
    raise RuntimeError("SQL: database is locked")


@pytest.mark.parametrize("history, status, live", [
    (submitted, "Failed", "Pending"),
    (started, "Failed", "Running"),
    (cancelled_pending, "Canceled", "Canceled"),
    (cancelled_running, "Canceled", "Canceled"),
    (saved_unwritten, "Finished", "Finished"),
], ids=["pending", "running", "cancelled while pending", "cancelled while running", "saved"])
def test_a_later_server_knows_a_task_without_a_row_by_the_marks_of_its_data_file(tmp_path, db, history, status,
                                                                                   live):
    """Task 4 had no row when its server was killed; a server beside the
    first reads the task's last mark as it stands while the first lives
    (`live`: it may still run the task), and as cut off ("Failed") once it
    is gone; the next server alone on the home gives it its row."""
    first = OrvelRecorder(tmp_path, db)
    history(first, 4)
    assert row_map(db, 4) is None
    beside = OrvelRecorder(tmp_path, DataBase(tmp_path))  # a server beside the first: it reads the file
    assert beside.track(4)["status"] == live
    del first  # killed: its hold of the home goes with it
    assert beside.track(4)["status"] == status
    del beside
    later = OrvelRecorder(tmp_path, db)
    restored = row_map(db, 4)
    assert restored["STATUS"] == later.track(4)["status"] == later.track(4, memory=False)["status"] == status
    assert (restored["TID"], restored["NAME"], restored["USER"], restored["PRIORITY"], restored["SYSTEM"],
            restored["DATASET"]) == (4, "job", "ann", 2, "lab", '{"code": [4]}')
    if status == "Failed":
        assert restored["FINISHED"] and restored["COMMITTED"] == ""
    elif status == "Finished":
        assert restored["COMMITTED"] == "c0ffee"


def no_room(path, data):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def test_a_mark_that_the_disk_refuses_is_owed_and_the_newest_is_written_once_there_is_room(
        tmp_path, recorder, monkeypatch):
    monkeypatch.setattr(recorder_module, "_append_bytes", no_room)
    values, _ = started(recorder, 4)  # both its marks refused
    path = tmp_path / "data" / "4.jsonl"
    assert recorder.settle(True) is True and not path.exists()
    assert recorder.track(4)["status"] == "Running"
    monkeypatch.undo()
    assert recorder.settle() is True  # tried again at most once a second
    assert recorder.settle(True) is False
    # The newest mark alone: the one of its submit was overtaken before it could be written.
    assert [json.loads(line) for line in path.read_text().splitlines()] == [
        {"start": {"status": "Running"}, "row": values}]
    assert recorder.settle(True) is False and len(path.read_text().splitlines()) == 1  # written once


def test_a_write_that_fails_part_way_leaves_the_data_file_whole(run_python, tmp_path):
    """A results' write that a file size limit (as a full disk) cuts off part
    way is taken back: the results are written whole by the save."""
    done = run_python(f"""
        import resource, signal
        from veltra.bases import DataBase
        from veltra.recorder import OrvelRecorder

        home = {str(tmp_path)!r}
        recorder = OrvelRecorder(home, DataBase(home))
        recorder.initialize(tid=4, name="job", user="ann", priority=2, system="lab", task={{}})
        recorder.start(4, {{}}, None)
        path = recorder._data_file(4)
        size = path.stat().st_size
        recorder.record(4, "s0", "x" * 100_000, "", None)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write beyond the limit fails instead
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 50_000, hard))
        try:
            recorder.write(4, 0, False, 0, False)
        except OSError as error:
            print("refused", error.errno == {errno.EFBIG})
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        print("as it was", path.stat().st_size == size)
        recorder.record(4, "s1", "y", "", None)
        recorder.save(4, committed="c")
        print("stored", [(result["step"], len(result["data"])) for result in recorder.read(4, 10)])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["refused True", "as it was True", "stored [(1, 100000), (2, 1)]"]


@pytest.mark.parametrize("served", [True, False], ids=["its insert served after the cancel", "its insert refused"])
def test_a_task_cancelled_before_its_row_was_inserted_gets_its_row_with_the_cancels_status(recorder, db, served):
    values, table = started(recorder, 5)
    assert recorder.cancel(5, "Canceled") == "Task[5] Canceled!"
    # The start's insert was queued for the storage worker before the cancel:
    # the whole row waits for the worker's next idle turn, after it.
    assert row_map(db, 5) is None
    if served:
        db.insert(values, table)
    assert recorder.settle() is False
    assert row_map(db, 5)["STATUS"] == "Canceled" and recorder.track(5, memory=False)["status"] == "Canceled"


@pytest.mark.threads
def test_an_owed_row_never_lands_over_a_newer_write(recorder, db, monkeypatch):
    monkeypatch.setattr(recorder_module, "_RETRY_PAUSE", 0.0)
    begin(recorder, db, 6, steps=1)
    replace = db.replace
    monkeypatch.setattr(db, "replace", refuse)
    recorder.save(6, committed="c6")  # its row's end is owed
    under_way, go = threading.Event(), threading.Event()

    def slow(*args):
        db.replace = replace  # the next write goes straight through
        under_way.set()
        assert go.wait(30)
        replace(*args)

    monkeypatch.setattr(db, "replace", slow)
    settling = threading.Thread(target=recorder.settle)
    settling.start()
    assert under_way.wait(30)
    # A newer write of the row while the owed one is under way waits for it.
    cancelling = threading.Thread(target=recorder.cancel, args=(6, "Archived"))
    cancelling.start()
    cancelling.join(0.5)
    go.set()
    for thread in (settling, cancelling):
        thread.join(30)
        assert not thread.is_alive()
    assert row_map(db, 6)["STATUS"] == "Archived" and recorder.settle() is False


# ------------------------------------------------------------------ threads


@pytest.mark.threads
def test_threads_recording_while_the_storage_thread_writes_keep_counts_exact(recorder, db):
    # Two recording threads per task, the storage thread writing and clearing,
    # a client thread fetching.
    threads, tasks, rounds = 8, 4, 2000
    for tid in range(tasks):
        begin(recorder, db, tid)
    failures = []
    recording = threading.Event()
    recording.set()

    def record(n):
        try:
            for i in range(rounds):
                recorder.record(n % tasks, f"s{n}", {"n": n, "i": i}, "", {})
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    def whole(found):
        """Every read sees steps 1..k without a gap."""
        assert found == list(range(1, len(found) + 1)), "a result is missing"

    def store():
        # Writes with and without compression, clears memory and reads back.
        try:
            turn = 0
            while recording.is_set():
                for tid in range(tasks):
                    recorder.write(tid, 0, False, 0 if turn % 2 else 1, True)
                    whole(steps(recorder.read(tid, 10**6)))
                turn += 1
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    def client():
        try:
            while recording.is_set():
                for tid in range(tasks):
                    whole(steps(recorder.fetch(tid, 0, -1, False)))
                    assert recorder.track(tid)["status"] == "Running"
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    helpers = [threading.Thread(target=store), threading.Thread(target=client)]
    workers = [threading.Thread(target=record, args=(n,)) for n in range(threads)]
    for thread in helpers + workers:
        thread.start()
    for thread in workers + helpers:
        if thread is helpers[0]:
            recording.clear()
        thread.join(60)
    assert not any(t.is_alive() for t in [*workers, *helpers]), "a thread is stuck"
    assert failures == []

    per_task = threads // tasks * rounds
    for tid in range(tasks):
        result, _ = recorder.save(tid, committed="c", error="")
        assert result["steps"] == recorder.vault[tid].step == per_task
        results = recorder.read(tid, 10**6)
        assert steps(results) == list(range(1, per_task + 1))
        assert sorted((r["data"]["n"], r["data"]["i"]) for r in results) == sorted(
            (n, i) for n in range(threads) if n % tasks == tid for i in range(rounds))
        assert row_map(db, tid)["STATUS"] == "Finished"


@pytest.mark.threads
def test_threads_ending_tasks_while_writes_are_refused_leave_each_row_and_mark_as_the_task_ended(
        tmp_path, recorder, db, monkeypatch):
    """Client threads submit, start and end tasks (saved, failed, cancelled,
    or failed because their results could not be written) while about one
    write in three of the database and of the data files is refused and the
    storage thread settles what is owed; once the refusals stop, every
    task's row and its data file's last mark tell how the task ended."""
    monkeypatch.setattr(recorder_module, "_RETRY_PAUSE", 0.0)
    refusing = threading.Event()
    refusing.set()

    def sometimes(write, error):
        def refused(*args):
            if refusing.is_set() and random.random() < 0.3:
                raise error
            return write(*args)
        return refused

    for name in ("insert", "replace"):
        monkeypatch.setattr(db, name, sometimes(getattr(db, name), RuntimeError("SQL: database is locked")))
    monkeypatch.setattr(recorder_module, "_append_bytes",
                        sometimes(recorder_module._append_bytes, OSError(errno.ENOSPC, "No space left on device")))
    threads, each = 6, 8
    ended = {}

    def client(n):
        for tid in range(n * each, (n + 1) * each):
            submitted(recorder, tid)
            statement = recorder.start(tid, dict(HEADER), None)
            try:
                db.insert(*statement)  # the storage worker's insert
            except RuntimeError:
                pass
            recorder.record(tid, "s0", {"x": tid}, "ok", None)
            if tid % 3 == 0:
                recorder.cancel(tid, "Canceled")
                ended[tid] = "Canceled"
                continue
            try:
                ended[tid] = recorder.save(tid, committed="c", error="boom" if tid % 3 == 1 else "")[0]["status"]
            except OSError:  # its results could not be written: it fails, as the factory marks it
                recorder.cancel(tid, "Failed")
                ended[tid] = "Failed"

    def storage():
        while len(ended) < threads * each:
            recorder.settle()

    run_all([storage, *(lambda n=n: client(n) for n in range(threads))])
    refusing.clear()
    assert recorder.settle() is False
    for tid, status in ended.items():
        assert row_map(db, tid)["STATUS"] == recorder.track(tid, memory=False)["status"] == status
        path = tmp_path / "data" / f"{tid}.jsonl"
        marks = [line for line in map(json.loads, path.read_text().splitlines()) if "step" not in line]
        assert marks[-1]["end"]["status"] == marks[-1]["row"][5] == status


# ------------------------------------------------------------------ a new server on an old home


def crashed(tmp_path, db):
    """A home that a killed server left: task 1 saved (its data file holds its
    end) but its row not updated, task 2 cut off in the middle, task 3 of
    another home's server, all three rows "Running"."""
    first = OrvelRecorder(tmp_path, db)
    for tid in (1, 2):
        begin(first, db, tid, steps=2)
    first._put_row = lambda tid, owed: None  # killed before the row's update
    first.save(1, committed="c0ffee", error="")
    del first._put_row
    other = tmp_path / "other"
    begin(OrvelRecorder(other, db), db, 3)
    return first


def test_a_new_recorder_ends_the_tasks_that_a_crash_left_running(tmp_path, db):
    first = crashed(tmp_path, db)
    ended = first.track(1)["finished"]
    del first  # the crashed server is gone, and its hold of the home with it
    OrvelRecorder(tmp_path, db)
    saved = row_map(db, 1)
    assert (saved["STATUS"], saved["FINISHED"], saved["COMMITTED"]) == ("Finished", ended, "c0ffee")
    assert row_map(db, 2)["STATUS"] == "Failed" and row_map(db, 2)["FINISHED"]
    assert row_map(db, 3)["STATUS"] == "Running"  # another home's task


def test_the_tasks_of_a_server_that_still_runs_are_left_alone(tmp_path, db):
    live = crashed(tmp_path, db)
    OrvelRecorder(tmp_path, db)
    assert [row_map(db, tid)["STATUS"] for tid in (1, 2)] == ["Running", "Running"]
    assert live.track(2)["status"] == "Running"


# ------------------------------------------------------------------ a start after a crash


def left_behind(home, db):
    """A home that a killed server left: tasks 1 and 2 running (their rows
    "Running"), task 3 submitted and pending (no row)."""
    first = OrvelRecorder(home, db)
    for tid in (1, 2):
        begin(first, db, tid, steps=2)
    submitted(first, 3)
    del first  # killed: its hold of the home goes with it


@pytest.fixture
def held_database(tmp_path, monkeypatch):
    """Another program's hold of the home's database (BEGIN IMMEDIATE, as a
    person's sqlite3 shell or a backup takes it: reads go on, writes wait);
    the stores opened meanwhile wait a tenth of a second for it. The
    release ends the hold."""
    import sqlite3

    import veltra.bases.accbank as accbank

    monkeypatch.setattr(accbank, "busy_timeout", 0.1)
    other = sqlite3.connect(tmp_path / "checkpoint.db", isolation_level=None)

    class Hold:
        def take(self):
            other.execute("BEGIN IMMEDIATE")

        def release(self):
            other.execute("COMMIT")

    yield Hold()
    other.close()


def test_a_start_while_another_program_holds_the_database_owes_the_rows_it_ends(tmp_path, db, held_database, logs):
    left_behind(tmp_path, db)
    held_database.take()
    later = OrvelRecorder(tmp_path, DataBase(tmp_path))  # it starts: the rows it could not write are owed
    assert [later.track(tid)["status"] for tid in (1, 2, 3)] == ["Failed"] * 3
    assert [later.track(tid, memory=False)["status"] for tid in (1, 2, 3)] == ["Failed"] * 3
    assert [(row_map(db, tid) or {}).get("STATUS") for tid in (1, 2, 3)] == ["Running", "Running", None]
    assert later.settle(now=True)  # still refused
    held_database.release()
    assert later.settle(now=True) is False
    for tid in (1, 2, 3):
        written = row_map(db, tid)
        assert (written["STATUS"], written["COMMITTED"], written["FILENAME"]) == ("Failed", "", f"data/{tid}.jsonl")
        assert written["FINISHED"] and later.track(tid)["finished"] == written["FINISHED"]
    assert row_map(db, 3)["DATASET"] == '{"code": [3]}'


def test_the_next_start_names_the_tasks_it_marks_failed_in_the_server_log(tmp_path, db, logs):
    left_behind(tmp_path, db)
    OrvelRecorder(tmp_path, db)
    assert logs.texts("WARNING", "Recorder") == [
        "Marked failed, cut off by the end of an earlier server on this home: Task[1] (Running), Task[2] (Running),"
        " Task[3] (Pending)"]
    OrvelRecorder(tmp_path, db)  # nothing is left to mark
    assert len(logs.texts("WARNING", "Recorder")) == 1


def test_a_moved_home_ends_its_cut_off_tasks_also_from_rows_of_earlier_versions(tmp_path):
    """Rows and marks of earlier versions named the data file by its absolute
    path; the home is then moved. A start on it ends the cut-off tasks as
    on the home where they ran, and the rows it writes name the data file
    relative to the home."""
    old, moved = tmp_path / "old", tmp_path / "moved"
    old.mkdir()
    db = DataBase(old)
    left_behind(old, db)
    for tid in (1, 2):  # rows as earlier versions wrote them
        [(row_id,)] = db.select(["ID"], [str(tid)], ["TID"], "task", 1, 0, False, False)
        db.replace(row_id, ["FILENAME"], [str(old / "data" / f"{tid}.jsonl")], "task")
    data = old / "data" / "3.jsonl"
    lines = [json.loads(line) for line in data.read_text().splitlines()]
    for line in lines:
        line["row"][6] = str(data)  # the mark's row as earlier versions wrote it
    data.write_text("".join(json.dumps(line) + "\n" for line in lines))
    del db
    old.rename(moved)
    db = DataBase(moved)
    later = OrvelRecorder(moved, db)
    for tid in (1, 2, 3):
        assert row_map(db, tid)["STATUS"] == later.track(tid)["status"] == "Failed"
    assert [row_map(db, tid)["FILENAME"] for tid in (1, 2, 3)] == [str(old / "data" / "1.jsonl"),
                                                                    str(old / "data" / "2.jsonl"), "data/3.jsonl"]


@pytest.mark.parametrize("label, count, compressed", [(60, 60_000, False), (6_000_000, 1, False), (6_000_000, 1, True)],
                         ids=["many results", "one huge result", "one huge compressed result"])
def test_finding_the_last_mark_takes_memory_that_does_not_grow_with_the_data_file(tmp_path, db, label, count,
                                                                                   compressed):
    """A cut-off task whose data file holds its start and many results, or
    one result whose line runs over many blocks (in the plain file, or in
    the compressed one, which is read through): the start that ends it
    holds no more than a few blocks of the file."""
    import tracemalloc

    first = OrvelRecorder(tmp_path, db)
    begin(first, db, 1)
    del first
    result = json.dumps({"step": 0, "sid": "s", "data": {"x": 0.5, "label": "y" * label}, "info": "ok", "raw": {}})
    if compressed:
        with gzip.open(tmp_path / "data" / "1.jsonl.gz", "wt", compresslevel=1) as stream:
            stream.write((result + "\n") * count)
        size = len(result) * count
    else:
        with open(tmp_path / "data" / "1.jsonl", "a") as stream:
            stream.write((result + "\n") * count)
        size = (tmp_path / "data" / "1.jsonl").stat().st_size
    tracemalloc.start()
    try:
        later = OrvelRecorder(tmp_path, db)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert row_map(db, 1)["STATUS"] == later.track(1)["status"] == "Failed"
    assert size > 6_000_000 and peak < 1_000_000, (size, peak)


@pytest.mark.parametrize("block", [1, 7, 10, 64, 1 << 16])
def test_the_last_mark_read_from_the_end_is_the_last_mark_line_of_the_file(tmp_path, monkeypatch, block):
    """Data files of marks, results (one holding a mark's keys inside its
    data), a header and torn lines, read in blocks smaller and larger than a
    line: the mark found is the last line that parses as one."""
    monkeypatch.setattr(recorder_module, "_BLOCK", block)
    rng = random.Random(block)
    kinds = [
        lambda n: json.dumps({"start": {"status": "Pending"}, "row": [n]}),
        lambda n: json.dumps({"end": {"status": "Finished", "committed": "c", "finished": "t"}, "row": [n]}),
        lambda n: json.dumps({"step": n, "data": {"start": {"status": "x"}}, "info": "\u00e9" * n}),
        lambda n: json.dumps({"task": {"code": [n]}}),
        lambda n: '{"start": {"status": "Runn',  # torn
        lambda n: '{"end": ',  # torn at a head
        lambda n: json.dumps({"step": n, "data": "z" * rng.randrange(100, 400)}),  # over many blocks
    ]
    for case in range(40):
        lines = [rng.choice(kinds)(n) for n in range(rng.randrange(0, 12))]
        path = tmp_path / f"{case}.jsonl"
        path.write_text("".join(line + "\n" for line in lines) + rng.choice(["", '{"end": {"sta']),
                        encoding="utf-8")
        expected = None
        for line in lines:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value.get("start"), dict) and "row" in value or isinstance(value.get("end"), dict):
                expected = value
        assert recorder_module._last_mark(path) == expected, lines
