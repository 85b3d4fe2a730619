"""src/veltra/recorder.py: stand-in for the outside component ``OrvelRecorder``.

The recorder keeps the records of tasks and of their results for the server
core (the factory). It is not part of veltra proper: a deployment may replace
it with its own, but a server cannot run without one, so this one works for
real.

What it keeps:

* ``vault``: task id -> ``Task``, the record of every started task. The
  factory tests ``tid in vault``, raises ``size`` itself and reads ``step``
  and ``ckpt``.
* the records of tasks that were initialized but not started yet, and for
  every task its book: whether its results stay in memory after saving, how
  many of them are already in its data files, and the commit id and time of
  its end.
* the results of a task: in memory in ``Task.result`` (dicts with "step",
  "sid", "data", "info" and "raw") and, once written, as JSON lines in its data
  file ``home/data/<tid>.jsonl`` (``<tid>.jsonl.gz`` when compressed). A
  result read back is taken from memory when it is still there, else from the
  files; "step" (from 1) orders them and makes a result written twice count
  once.

A task's data file also marks each change of the task's state with a line
that holds its whole row: {"start": {"status"}, "row"} when it is submitted
(``initialize``) and when it starts (``start``), {"end": {"status",
"committed", "finished"}, "row"} when it is saved or cancelled. The last mark
tells how the task stands; a task whose last mark is a start was cut off. So
a task is known to every later server on the home from its submit on, also
when the database refused its row and the server was then killed: ``track``
answers from the file ("Failed" for a task cut off; while another server
runs on the home, which may run the task, "Pending" or "Running" as marked),
the task's id stays taken, and a later server that starts alone on the home
gives the task its row. A row and a mark name the task's data file relative
to the home ("data/<tid>.jsonl"), so that a home that is moved keeps them.

A task's row in the database's task table is written by the factory from the
statement of ``start`` and by the recorder itself at the task's end or
cancel. A row, or a mark, that cannot be written then (another program holds
the database locked longer than the store waits, or the disk is full) is
owed: the recorder writes it at ``settle``, which the factory's storage
worker calls whenever it is idle and once more when its work ends, never
over a newer write of the same row or mark.

The factory calls it from several threads at once (client threads, the storage
thread and the watcher thread). One lock guards the tables and every change to
a record (the shared layer's ``Lock``: threading.Lock's interface, without its
collapse when many threads want it); it is never held while the database is called or a
file is read or written. Two more order the writes: one is held across each
append to a data file, the other across each write of a row; the first
lock is taken briefly inside them, never the other way round, and neither
of the two inside the other. Results leave memory only after the file holding them
is closed, so a reader that takes its copy of memory first and reads the files
afterwards never misses one.
"""

from __future__ import annotations

import fcntl
import gzip
import json
import logging
import operator
import os
import re
import struct
import time
import zlib
from dataclasses import dataclass
from pathlib import Path

from veltra.bases import Task
from veltra.bases.utility import Lock, timestamp

__all__ = ["OrvelRecorder"]

#: The columns that ``track`` reads from a task's row, and the keys it gives them.
_ROW_KEYS = {"TID": "tid", "NAME": "name", "USER": "user", "PRIORITY": "priority", "SYSTEM": "system",
             "STATUS": "status", "CREATED": "ctime", "FINISHED": "finished", "COMMITTED": "committed"}
#: The task table's columns, in their order: the values of a row.
_COLUMNS = ["TID", "NAME", "USER", "PRIORITY", "SYSTEM", "STATUS", "FILENAME", "DATASET", "CREATED", "FINISHED",
            "COMMITTED"]
#: The columns that a task's end writes into its row.
_END_COLUMNS = ["STATUS", "FINISHED", "COMMITTED"]
#: Seconds between two tries of the rows that the database refused.
_RETRY_PAUSE = 1.0


@dataclass
class _Book:
    """What the recorder keeps about a task beside its ``Task`` record."""

    keep: bool = False  #: results stay in memory after ``save``
    stored: int = 0  #: results 1..stored are in the data files
    committed: str = ""  #: the commit id (or failure text) given to ``save``
    finished: str = ""  #: the time ``save`` was called


#: A surrogate code point, which no UTF-8 text holds.
_SURROGATE = re.compile("[\ud800-\udfff]")


def _json(value) -> str:
    """The JSON text of a value; a part that JSON cannot hold is written as its
    text. A surrogate (a text decoded with "surrogateescape" holds them) is
    written as its JSON escape, which reads back as the same character: the
    text then fits a data file's UTF-8 and a row of the database."""
    text = json.dumps(value, ensure_ascii=False, default=str)
    if text.isascii():
        return text
    return _SURROGATE.sub(lambda found: f"\\u{ord(found.group()):04x}", text)


def _line(value) -> str:
    """One JSON line of a data file."""
    return _json(value) + "\n"


def _maps(path: Path, opener) -> list[dict]:
    """The maps stored in one data file, a line each, in file order.

    A file that is being appended to may end in a line or a compressed block
    that is not complete yet; reading stops there. Such results are still in
    memory, as they leave it only after their file is closed.
    """
    found = []
    try:
        with opener(path, "rt", encoding="utf-8") as stream:
            for line in stream:
                try:
                    value = json.loads(line)
                except ValueError:
                    continue
                if isinstance(value, dict):
                    found.append(value)
    except FileNotFoundError:
        pass
    except (EOFError, gzip.BadGzipFile, zlib.error):
        pass  # an unfinished last block of a compressed file
    return found


def _read_lines(path: Path, opener) -> list[dict]:
    """The results stored in one data file (lines holding a "step"), in file order."""
    return [value for value in _maps(path, opener) if "step" in value]


def _tid_of(name: str):
    """The task id of a data file's name ("<tid>.jsonl" or "<tid>.jsonl.gz"), or None."""
    for suffix in (".jsonl", ".jsonl.gz"):
        if name.endswith(suffix):
            try:
                return int(name[:-len(suffix)])
            except ValueError:
                return None
    return None


def _filed_name(tid) -> str:
    """The name of a task's data file as its row and marks record it:
    relative to the home, so that a home that is moved or restored under
    another name still finds its files."""
    return f"data/{operator.index(tid)}.jsonl"


def _row_values(tid, record: Task, finished: str, committed: str) -> list:
    """The eleven values of a task's row, in the task table's column order;
    the task map (the eighth) as it is, for the caller to write as text. The
    data file is named relative to the home (`_filed_name`)."""
    return [tid, record.name, record.user, record.priority, record.system, record.status,
            _filed_name(tid), record.task, record.ctime, finished, committed]


def _mark_line(kind: str, row: list) -> str:
    """A mark of a task's state for its data file: {"start": {"status"}} or
    {"end": {"status", "committed", "finished"}}, with the task's whole row
    as it stands."""
    state = {"status": row[5]}
    if kind == "end":
        state.update(committed=row[10], finished=row[9])
    return _line({kind: state, "row": row})


#: How a line of a data file that marks a task's state begins: a mark is
#: written as {"start": ...} or {"end": ...}, its kind the first key.
_MARK_HEADS = (b'{"start": ', b'{"end": ')
#: Bytes read at a time when a data file is read from its end.
_BLOCK = 1 << 16


def _as_mark(line: bytes) -> dict | None:
    """The mark that one line of a data file holds, or None (a result, a
    header, a torn line)."""
    if not line.startswith(_MARK_HEADS):
        return None
    try:
        value = json.loads(line.decode("utf-8", "replace"))
    except ValueError:
        return None
    if isinstance(value, dict) and (isinstance(value.get("end"), dict) or isinstance(value.get("start"), dict)):
        return value
    return None


def _last_plain_mark(path: Path) -> dict | None:
    """The last mark of a plain data file, read from its end a block at a
    time: a mark is found by the bytes that begin its line (a line of JSON
    holds no newline, so a newline and a mark's head are a mark's start);
    the results after it are passed over unread. What is kept is a block,
    the few bytes of the next one that a head may run into, and where the
    line under way ends: a line that runs over many blocks (one huge
    result) is passed over in time and memory that grow only with the
    blocks, and only a line that begins as a mark is read whole."""
    try:
        stream = open(path, "rb")
    except FileNotFoundError:
        return None
    heads = [b"\n" + head for head in _MARK_HEADS]
    reach = max(len(head) for head in heads) - 1  # bytes of a head past a block's end
    with stream:
        end = stream.seek(0, os.SEEK_END)
        line_end = end  # where the first line that begins after the block ends
        carry = b""  # the first bytes after the block
        while end > 0:
            start = max(0, end - _BLOCK)
            stream.seek(start)
            block = stream.read(end - start)
            view = block + carry
            limit = len(block)  # a head looked for begins before this
            while True:
                at = max(view.rfind(head, 0, limit + len(head) - 1) for head in heads)
                if at < 0:
                    break
                stop = view.find(b"\n", at + 1)
                found = _read_mark(stream, start + at + 1, start + stop if 0 <= stop < len(block) else line_end)
                if found is not None:
                    return found
                limit = at
            first = block.find(b"\n")
            if start == 0:
                # The file's first line has no newline before it.
                if not view.startswith(_MARK_HEADS):
                    return None
                return _read_mark(stream, 0, first if first >= 0 else line_end)
            if first >= 0:
                line_end = start + first
            carry = view[:reach]
            end = start
    return None


def _read_mark(stream, begin: int, end: int) -> dict | None:
    """The mark that the bytes `begin` to `end` of a data file hold, or None."""
    stream.seek(begin)
    return _as_mark(stream.read(end - begin))


def _last_compressed_mark(path: Path) -> dict | None:
    """The last mark of a compressed data file, read through once, at most
    a block of a line at a time (only a line that begins as a mark is kept
    whole). Marks are written to the plain file; this reads what another
    writer may have put here."""
    found = None
    try:
        with gzip.open(path, "rb") as stream:
            # Read a block of a line at a time: a line that does not begin
            # as a mark (a result, however long) is passed over in pieces.
            limit = max(_BLOCK, 64)  # more than a mark's head
            piece = stream.readline(limit)
            while piece:
                kept = [piece] if piece.startswith(_MARK_HEADS) else None
                while not piece.endswith(b"\n"):
                    piece = stream.readline(limit)
                    if not piece:
                        break
                    if kept is not None:
                        kept.append(piece)
                if kept is not None:
                    mark = _as_mark(b"".join(kept).rstrip(b"\n"))
                    if mark is not None:
                        found = mark
                piece = stream.readline(limit)
    except FileNotFoundError:
        pass
    except (EOFError, gzip.BadGzipFile, zlib.error):
        pass  # an unfinished last block of a compressed file
    return found


def _last_mark(path: Path) -> dict | None:
    """The last mark of a task that its data files hold ({"start": ...} or
    {"end": ...}, each with its "row"), or None. The compressed file is
    taken as the later one, as its lines are read after the plain file's.
    The memory it takes does not grow with the files: a task's results
    are never held, only looked at."""
    compressed = path.with_name(path.name + ".gz")
    if compressed.exists():
        found = _last_compressed_mark(compressed)
        if found is not None:
            return found
    return _last_plain_mark(path)


def _saved_end(path: Path) -> dict | None:
    """How a task ended, as its data files tell: the end of its last mark;
    None when it has none, or when it started again after it (cut off)."""
    line = _last_mark(path)
    return line.get("end") if line else None


def _cut_off(row: list) -> list:
    """The row of a task that a server's end cut off: "Failed", now, no commit."""
    return [*row[:5], "Failed", *row[6:9], timestamp(), ""]


#: The C library's `struct flock` (type, whence, start, length, pid and
#: its padding), for the lock that marks a live recorder of a home.
_FLOCK = "@hhqqi4x"


def _hold_presence(presence) -> None:
    """Marks a recorder live on its home: a read lock on the first byte of
    the home's lock file, owned by the open file (an open file description
    lock), so that every other recorder, of this process or another, can
    ask whether one is held (`_presence_of_others`). The kernel drops it
    with the file's last descriptor: a killed server holds none."""
    try:
        fcntl.fcntl(presence, fcntl.F_OFD_SETLK, struct.pack(_FLOCK, fcntl.F_RDLCK, os.SEEK_SET, 0, 1, 0))
    except (AttributeError, OSError):
        pass  # a system without these locks: `_presence_of_others` falls back


def _presence_of_others(presence, fallback: bool) -> bool:
    """Whether an open of the home's lock file other than `presence` marks a
    live recorder (`_hold_presence`); `fallback` where the system cannot tell."""
    try:
        answer = fcntl.fcntl(presence, fcntl.F_OFD_GETLK,
                             struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
    except (AttributeError, OSError):
        return fallback
    return struct.unpack(_FLOCK, answer)[0] != fcntl.F_UNLCK


def _log():
    """The server log's logger of the recorder."""
    try:
        from tavelink import OrvelLogger
    except ImportError:
        return logging.getLogger("OrvelServer.Recorder")
    return OrvelLogger("Recorder")


def _append_bytes(path: Path, data: bytes) -> None:
    """Appends `data` to a file. A write that fails part way (a full disk)
    is taken back, so that no torn line is left to swallow the next one."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "ab", buffering=0) as stream:
        size = stream.seek(0, os.SEEK_END)
        try:
            view = memoryview(data)
            while view:
                view = view[stream.write(view):]
        except BaseException:
            try:
                stream.truncate(size)
            except OSError:
                pass
            raise


@dataclass
class _Owed:
    """A write of a task's row that the database refused (or that waits for
    the start's own insert), kept until it can be made."""

    columns: list  #: the columns to write into the row
    values: list  #: their values
    row: list | None  #: the whole row, inserted when the task has none; None: a missing row stays so


class OrvelRecorder:
    """Keeps task records and their results for the factory.

    Built once with the home folder and the factory's ``DataBase``. It writes
    only files under ``home/data``; the statement that inserts a task's row
    is handed back to the caller (``start``), which runs it. The recorder
    writes the rest of the task table itself: a task's end (``save``, which
    inserts the whole row of a task saved without one), the status of a
    cancelled task (``cancel``, the whole row for a started task without
    one), the rows and marks that could not be written (``settle``) and, when
    a server starts alone on the home, the ends of the tasks a crash left
    running or pending and the rows that were still owed (``_reconcile``).

    ``home_shared`` (read-only) tells whether another live recorder, of this
    process or another, held the home when this one took it: two servers on
    one home overwrite each other's checkpoints.
    """

    def __init__(self, home, database):
        self.home = Path(home)
        self.database = database
        #: task id -> Task: the started tasks
        self.vault: dict[int, Task] = {}
        self._lock = Lock()
        #: held across every append to a data file: appends of one task do
        #: not interleave, and a mark is never overtaken by an older one
        self._appending = Lock()
        #: held across every write of a row and the look at what is owed
        #: before it: a row written late never lands after a newer one
        self._writing = Lock()
        #: task id -> Task: every task the recorder holds (initialized, started, saved)
        self._records: dict[int, Task] = {}
        #: task id -> _Book, for every task in `_records`
        self._books: dict[int, _Book] = {}
        #: task id -> _Owed: the row writes that the database refused
        self._owed: dict[int, _Owed] = {}
        #: task id -> the task's newest mark, which its data file could not take
        self._owed_marks: dict[int, str] = {}
        #: when the owed rows and marks are tried next (time.monotonic)
        self._retry_at = 0.0
        #: whether another live recorder held the home when this one took it
        self._shared = False
        #: the open lock file of the home's data folder, held (shared) for the
        #: recorder's life: it tells a later recorder that this one still runs
        self._presence = self._settle()

    @property
    def home_shared(self) -> bool:
        """Whether another live recorder (another server, of this process or
        another) held this home when this recorder was made. The factory
        warns of it: each server keeps its own registries in memory and
        commits whole checkpoint files, so one's changes are overwritten by
        the other's checkpoints. A recorder made later is not seen here."""
        return self._shared

    # ------------------------------------------------------------- a new server on an old home

    def _settle(self):
        """Takes the home's recorder lock, shared with every live recorder of
        the home; the one that finds no other live recorder first ends the
        tasks that a crash of an earlier server left "Running" (`_reconcile`),
        one that finds another notes it (`home_shared`). Answers the open
        lock file."""
        folder = self.home / "data"
        folder.mkdir(parents=True, exist_ok=True)
        presence = open(folder / ".recorder.lock", "a+b")
        try:
            # Held first: a recorder that starts meanwhile sees this one live.
            _hold_presence(presence)
            try:
                fcntl.flock(presence, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                # Another recorder holds the lock file through an open of its
                # own (a flock is per open file, so one of this process counts
                # too): another server works on this home, and its tasks run.
                self._shared = True
            else:
                self._reconcile()
            fcntl.flock(presence, fcntl.LOCK_SH)
        except BaseException:
            presence.close()
            raise
        return presence

    def _others_live(self) -> bool:
        """Whether another live recorder (of this process or another) holds
        this home now; where the system cannot tell, whether one held it when
        this recorder was made."""
        presence = getattr(self, "_presence", None)
        if presence is None:
            return self._shared
        return _presence_of_others(presence, self._shared)

    def _holds_row(self, tid, filename, folder: Path) -> bool:
        """Whether a task's row, whose "data" column reads `filename`, is one
        of this home's: this home's data folder holds the task's data file
        (found by its id: the table's TID is unique, and a row written since
        names the file relative to its home), or the row names a file of
        that folder (as rows of earlier versions did, by absolute path).
        A row of another home that shares the database is neither; a row of
        an earlier version whose home has moved since is the first."""
        if self._data_file(tid).exists() or self._data_file(tid, True).exists():
            return True
        return isinstance(filename, str) and Path(filename).is_absolute() and Path(filename).parent.resolve() == folder

    def _reconcile(self) -> None:
        """Ends the tasks of this home whose rows read "Running" while no
        server runs on the home: a crash cut them off. A task whose data file
        ends with its end (it was saved or cancelled, and the crash came
        before its row was updated) gets the status, finish time and commit
        id marked there; any other ends "Failed", at the time of this start.
        Rows whose data file lies in another home, and that this home holds
        no data file for, belong to the servers of that home. A row that the
        database refuses (another program holds its file locked) is owed, and
        so is every row after it: `settle` writes them once it is free."""
        folder = (self.home / "data").resolve()
        failed = []  # (tid, status as it stood) of the tasks marked "Failed" here
        refused = False
        rows = self.database.select(["ID", "TID", "FILENAME"], ["Running"], ["STATUS"], "task", -1, 0, False, False)
        for row_id, tid, filename in rows:
            if not isinstance(tid, int) or not self._holds_row(tid, filename, folder):
                continue
            end = _saved_end(self._data_file(tid))
            if end is None:
                end = {"status": "Failed", "finished": timestamp(), "committed": ""}
                failed.append((tid, "Running"))
            values = [end.get("status", "Failed"), end.get("finished", ""), end.get("committed", "")]
            if not refused:
                try:
                    self.database.replace(row_id, _END_COLUMNS, values, "task")
                    continue
                except Exception:
                    refused = True  # the rest wait with it: each would wait as long again
            self._owed[tid] = _Owed(list(_END_COLUMNS), values, None)
        self._restore_rows(failed, refused)
        if failed:
            _log().warning("Marked failed, cut off by the end of an earlier server on this home: "
                           + ", ".join(f"Task[{tid}] ({status})" for tid, status in failed))

    def _restore_rows(self, failed: list, refused: bool) -> None:
        """Inserts the rows of the tasks of this home that have none: the
        database refused them (or the task never started), and the server
        ended before it could write them. The last mark of the task's data
        file holds the whole row: as the task ended, or, for a task that was
        pending or running, its row cut off ("Failed"; added to `failed`).
        The row names the data file relative to the home. Once the database
        refuses a row (`refused`: an earlier one was), the rest are owed."""
        known = {tid for (tid,) in self.database.select(["TID"], [""], ["TID"], "task", -1, 0, False, True)}
        known.update(self._owed)
        for name in sorted(entry.name for entry in (self.home / "data").iterdir()):
            tid = _tid_of(name)
            if tid is None or tid in known:
                continue
            known.add(tid)
            line = _last_mark(self._data_file(tid))
            row = line.get("row") if line else None
            if not (isinstance(row, list) and len(row) == len(_COLUMNS) and row[0] == tid):
                continue
            if "end" in line:
                values = list(row)
            else:
                values = _cut_off(row)
                failed.append((tid, row[5]))
            values[6] = _filed_name(tid)
            if not refused:
                try:
                    self.database.insert(values, "task")
                    continue
                except Exception:
                    refused = True
            self._owed[tid] = _Owed(list(_END_COLUMNS), [values[5], values[9], values[10]], values)

    # ------------------------------------------------------------- files

    def _data_file(self, tid, compressed: bool = False) -> Path:
        """The path of a task's data file. The id must be an integer, so that
        no outside text ever makes a part of the path."""
        name = f"{operator.index(tid)}.jsonl"
        return self.home / "data" / (name + ".gz" if compressed else name)

    def _append(self, tid, lines: list[str], compression: int = 0, marked: bool = False) -> None:
        """Appends lines to a task's data file; compressed files get one more
        gzip member, which readers take as the continuation of the file.
        `marked`: the last line is the task's newest mark, in place of one
        still owed. A write that fails leaves the file as it was."""
        path = self._data_file(tid, compression > 0)
        data = "".join(lines).encode("utf-8")
        if compression > 0:
            data = gzip.compress(data, compresslevel=min(compression, 9))
        with self._appending:
            superseded = None
            if marked:
                with self._lock:
                    superseded = self._owed_marks.pop(tid, None)
            try:
                _append_bytes(path, data)
            except BaseException:
                if superseded is not None:
                    with self._lock:
                        self._owed_marks.setdefault(tid, superseded)
                raise

    def _mark(self, tid, line: str) -> None:
        """Appends a mark of a task's state to its data file, in place of one
        still owed; one that the file cannot take now (a full disk) is owed
        (``settle``). A mark whose texts UTF-8 cannot hold is not written:
        neither could the task's row be."""
        with self._appending:
            with self._lock:
                self._owed_marks.pop(tid, None)
            try:
                _append_bytes(self._data_file(tid), line.encode("utf-8"))
            except UnicodeEncodeError:
                pass
            except OSError:
                with self._lock:
                    self._owed_marks[tid] = line
                    self._retry_at = time.monotonic() + _RETRY_PAUSE

    def _results(self, tid) -> list[dict]:
        """Every result of a task, ordered by step: memory first, then the
        data files for the ones that left memory."""
        with self._lock:
            record = self._records.get(tid)
            memory = list(record.result) if record is not None else []
        merged = {}
        for path, opener in ((self._data_file(tid), open), (self._data_file(tid, True), gzip.open)):
            for result in _read_lines(path, opener):
                merged.setdefault(result["step"], result)
        for result in memory:
            merged[result["step"]] = result
        return [merged[step] for step in sorted(merged)]

    def _store(self, tid, start: int, compression: int, header: list[str], mark: str = "") -> None:
        """Writes the results after step `start` that the files do not hold
        yet, after the lines of `header` and before the task's `mark`, when
        one is given. Raises KeyError for an unknown task."""
        with self._lock:
            record, book = self._entry(tid)
            first = max(start, book.stored) + 1
            chosen = [result for result in record.result if result["step"] >= first]
        if chosen or header or mark:
            self._append(tid, header + [_line(result) for result in chosen] + ([mark] if mark else []), compression,
                         marked=bool(mark))
        # The book's count grows only when the written steps continue the
        # files' run without a gap (a write from a later index, or results
        # cleared from the record by someone else, leave one).
        if chosen and chosen[0]["step"] == first:
            with self._lock:
                book = self._books.get(tid)
                if book is not None and first <= book.stored + 1:
                    book.stored = max(book.stored, chosen[-1]["step"])

    def _drop_stored(self, tid) -> None:
        """Drops from memory the results that are in the data files."""
        with self._lock:
            record = self._records.get(tid)
            book = self._books.get(tid)
            if record is not None and book is not None:
                record.result[:] = [result for result in record.result if result["step"] > book.stored]

    # ------------------------------------------------------------- tables

    def _entry(self, tid) -> tuple[Task, _Book]:
        """The record and book of a known task; the caller holds the lock."""
        try:
            return self._records[tid], self._books[tid]
        except KeyError:
            raise KeyError(tid) from None

    def _row(self, tid):
        """A task's row in the database as a map of `_ROW_KEYS`, or None."""
        columns = list(_ROW_KEYS)
        rows = self.database.select(columns, [str(tid)], ["TID"], "task", 1, 0, False, False)
        if not rows:
            return None
        return {_ROW_KEYS[column]: value for column, value in zip(columns, rows[0])}

    # ------------------------------------------------------------- the factory's calls

    def initialize(self, tid, name, user, priority, system, task, keep=False):
        """Registers a submitted task with status "Pending".

        Args:
            tid: the task id.
            name, user, priority, system: the task's header.
            task: the task map, kept as the record's ``task``.
            keep: when true, the task's results stay in memory after ``save``;
                else they leave memory once they are in the data file.

        A task id that the recorder already holds starts afresh: its earlier
        record leaves the vault and its counts are dropped. The task enters
        the vault at ``start``. Its data file marks it pending, so that a
        later server knows it too.
        """
        record = Task(tid, name, user, priority, system, "Pending")
        record.task = task
        record.filename = str(self._data_file(tid))
        row = _row_values(tid, record, "", "")
        row[7] = _json(row[7])
        mark = _mark_line("start", row)
        with self._lock:
            self.vault.pop(tid, None)
            self._records[tid] = record
            self._books[tid] = _Book(keep=bool(keep))
        self._mark(tid, mark)

    def start(self, tid, meta, ckpt):
        """Marks a task as running and puts its record into the vault.

        Args:
            tid: the task id.
            meta: the task's meta map; kept as the record's ``meta``. Its
                "name", "user", "priority" and "system" make the record of a
                task that was never initialized.
            ckpt: the task's registry (an ``OrvelRegistry``, or None), which
                the factory checkpoints when it saves the task.

        A task already in the vault keeps its counts and results. The task's
        data file marks it running (with the row that the answer inserts), so
        that a later server knows it also when that insert is refused.

        Returns:
            ``[values, "task"]``, the arguments of ``DataBase.insert`` for the
            task's row (the eleven columns of the task table); ``[]`` for a
            task that the recorder never held and whose row exists already:
            the record of commands (task id -1), which every server of a
            home opens anew, keeps the row that the first one wrote, where a
            second insert would be refused by the table's unique TID.
        """
        ctime = timestamp()
        with self._lock:
            held = tid in self._records
        has_row = False
        if not held:
            try:
                has_row = self._row_id(tid) is not None
            except Exception:  # a database that cannot answer now: the insert tells later
                has_row = False
        with self._lock:
            record = self.vault.get(tid)
            if record is None:
                record = self._records.get(tid)
            if record is None:
                record = Task(tid, meta.get("name", ""), meta.get("user", ""), meta.get("priority", 0),
                              meta.get("system", ""), "Running")
                record.filename = str(self._data_file(tid))
            book = self._books.get(tid)
            if book is None:
                book = _Book()
            book.committed = book.finished = ""
            record.status = "Running"
            record.meta = meta
            record.ckpt = ckpt
            record.ctime = ctime
            self._records[tid] = record
            self._books[tid] = book
            self.vault[tid] = record
            values = _row_values(tid, record, "", "")
        if has_row:
            return []
        values[7] = _json(values[7])  # the task map's text, made outside the lock
        self._mark(tid, _mark_line("start", values))
        return [values, "task"]

    def record(self, tid, sid, data, info, raw):
        """Keeps one result of a step of a task and counts the step.

        The result is kept in memory as {"step", "sid", "data", "info", "raw"}
        ("step" counts from 1). Raises KeyError for an unknown task.
        """
        with self._lock:
            record, _ = self._entry(tid)
            record.step += 1
            record.result.append({"step": record.step, "sid": sid, "data": data, "info": info, "raw": raw})

    def save(self, tid, **kwds):
        """Finishes a task: writes its results and gives back its end.

        Args:
            tid: the task id.
            committed: the commit id of the task's checkpoint, or the text of
                the failure to make one.
            error: the text of the task's error stream; a non-empty text marks
                the task "Failed", else it is "Finished".
            anything else: kept in the answer as given.

        The results not written yet are appended to the task's data file,
        followed by a line of the task's end: {"end": {"status", "committed",
        "finished"}, "row": the task's whole row as it ends}. The task's row
        then gets its end; a task that has no row yet (its "insert" was
        refused: the database was locked or its disk full when the task
        started) gets its whole row, so that a task reported saved is never
        missing from the table. A row that the database refuses now is owed
        (``settle``); the task's end stands all the same.

        Returns:
            ``(result, statement)``: ``result`` a map of the task's end (the
            keywords given plus tid, status, committed, error, finished, steps,
            size and filename); ``statement`` ``[]``: the row is written here.
        Raises KeyError for an unknown task, and the file's error when the
        data file cannot be written (the task's status is then unchanged).
        """
        committed = kwds.get("committed", "")
        error = kwds.get("error", "")
        status = "Failed" if isinstance(error, str) and error else "Finished"
        finished = timestamp()
        with self._lock:
            record, _ = self._entry(tid)
            row = _row_values(tid, record, finished, committed)
        row[5] = status
        row[7] = _json(row[7])
        # The task's end follows its results in the data file: a server that
        # starts after a crash between this save and the row's update, or
        # after the database refused the row, finds there how the task ended.
        self._store(tid, 0, 0, [], _mark_line("end", row))
        with self._lock:
            record, book = self._entry(tid)
            record.status = status
            book.committed = committed
            book.finished = finished
            keep = book.keep
            result = dict(kwds)
            result.update(tid=tid, status=status, committed=committed, error=error, finished=finished,
                          steps=record.step, size=record.size, filename=record.filename)
        if not keep:
            self._drop_stored(tid)
        self._write_row(tid, _Owed(_END_COLUMNS, [status, finished, committed], row))
        return result, []

    def _put_row(self, tid, owed: _Owed, insert: bool = True) -> bool:
        """Writes a task's row as `owed` says: its columns into the row, or the
        whole row when the task has none (and `owed` holds it); without
        `insert`, a whole row is left for later (false). Raises what the
        database raises."""
        row_id = self._row_id(tid)
        if row_id is not None:
            self.database.replace(row_id, owed.columns, owed.values, "task")
        elif owed.row is not None:
            if not insert:
                return False
            self._insert_final(tid, list(owed.row), owed.columns, owed.values)
        return True

    def _write_row(self, tid, owed: _Owed, insert: bool = True) -> bool:
        """Writes a task's row as `owed` says, in place of what was owed for
        it; a write that the database refuses is owed, and so is a whole row
        that is not to be inserted now (`insert` false). Whether it was
        written."""
        with self._writing:
            try:
                written = self._put_row(tid, owed, insert)
            except Exception:
                with self._lock:
                    self._owed[tid] = owed
                    self._retry_at = time.monotonic() + _RETRY_PAUSE
                return False
            with self._lock:
                if written:
                    self._owed.pop(tid, None)
                else:
                    self._owed[tid] = owed
            return written

    def settle(self, now=False) -> bool:
        """Writes the marks that the data files could not take (a full disk)
        and the task rows that the database refused (another program held
        its file locked longer than the store waits, or its disk was full),
        each in the order they were refused, until a write is refused again;
        at most once a second, unless `now`. Answers whether any are still
        owed.

        The factory's storage worker calls it whenever it has nothing else to
        do, and once more (`now`) when its work ends; what is still owed when
        the server stops is restored by the next server that starts alone on
        the home, from the marks of the data files."""
        with self._lock:
            if not (self._owed or self._owed_marks):
                return False
            if not now and time.monotonic() < self._retry_at:
                return True
        self._settle_marks()
        self._settle_rows()
        with self._lock:
            return bool(self._owed or self._owed_marks)

    def _settle_marks(self) -> None:
        """Writes the owed marks, until a data file refuses one."""
        with self._appending:
            with self._lock:
                owed = list(self._owed_marks.items())
            for tid, line in owed:
                try:
                    _append_bytes(self._data_file(tid), line.encode("utf-8"))
                except OSError:
                    with self._lock:
                        self._retry_at = time.monotonic() + _RETRY_PAUSE
                    return
                with self._lock:
                    del self._owed_marks[tid]

    def _settle_rows(self) -> None:
        """Writes the owed rows, until the database refuses one. Each is
        looked at again, and written, in one hold of `_writing`: one that a
        newer write replaced meanwhile is not written over it."""
        with self._lock:
            owed = list(self._owed.items())
        for tid, entry in owed:
            with self._writing:
                with self._lock:
                    if self._owed.get(tid) is not entry:
                        continue
                try:
                    self._put_row(tid, entry)
                except Exception:
                    with self._lock:
                        # Tried again after the others: a row that the database
                        # keeps refusing holds none of them back for ever.
                        if self._owed.get(tid) is entry:
                            self._owed[tid] = self._owed.pop(tid)
                        self._retry_at = time.monotonic() + _RETRY_PAUSE
                    return
                with self._lock:
                    if self._owed.get(tid) is entry:
                        del self._owed[tid]

    def _row_id(self, tid):
        """The key (ID) of a task's row, or None when it has none."""
        rows = self.database.select(["ID"], [str(tid)], ["TID"], "task", 1, 0, False, False)
        return rows[0][0] if rows else None

    def _insert_final(self, tid, values: list, columns: list, ended: list) -> None:
        """Inserts the row of a saved task that has none. An "insert" of the
        task's start that comes in between (served late) makes the table's
        unique TID refuse this one: its row then gets the end written in.
        Any other refusal is raised."""
        try:
            self.database.insert(values, "task")
        except Exception:
            row_id = self._row_id(tid)
            if row_id is None:
                raise
            self.database.replace(row_id, columns, ended, "task")

    def read(self, tid, limit=100):
        """Loads the stored results of a task.

        Args:
            tid: the task id.
            limit: the most results to give; the newest are given.

        Returns:
            a list of results ({"step", "sid", "data", "info", "raw"}), oldest
            first; empty when there are none (also for an unknown task).
        """
        if limit <= 0:
            return []
        return self._results(tid)[-limit:]

    def fetch(self, tid, start=0, stop=-1, meta=False):
        """The results ``start`` up to ``stop`` of a task (stop -1: to the end),
        from memory and its data files.

        With ``meta`` true the answer is {"task": the task's map, "results":
        [...]}; the map comes from the database's row for a task that the
        recorder does not hold (KeyError when there is none). Otherwise it is
        the list, empty for an unknown task.
        """
        results = self._results(tid)[start:None if stop == -1 else stop]
        if not meta:
            return results
        with self._lock:
            record = self._records.get(tid)
            task = record() if record is not None else None
        if task is None:
            row = self._row(tid)
            if row is None:
                raise KeyError(tid)
            task = {key: row[key] for key in ("tid", "name", "user", "priority", "system", "status")}
        return {"task": task, "results": results}

    def write(self, tid, start=0, meta=False, compression=0, clear=False):
        """Writes a task's results from index ``start`` (step ``start + 1``) on
        to its data file.

        Results the data files already hold are not written again.
        ``compression`` 0 appends JSON lines to ``<tid>.jsonl``, a level of 1
        to 9 appends them gzip-compressed to ``<tid>.jsonl.gz``. With ``meta``
        true a line {"task": the task's map} comes first. With ``clear`` true
        the results that are in the data files leave memory. Raises KeyError
        for an unknown task.
        """
        header = []
        if meta:
            with self._lock:
                record, _ = self._entry(tid)
                header = [_line({"task": record()})]
        self._store(tid, start, compression, header)
        if clear:
            self._drop_stored(tid)

    def track(self, tid, memory=True):
        """A new map of a task: tid, name, user, priority, system, status,
        size, step, ctime, committed and finished.

        With ``memory`` true the recorder's record answers, else the task's
        row in the database (a task of an earlier run has one); each falls
        back to the other, and the record answers while the row is owed. A
        task that neither knows, whose data file exists, is answered from
        the file: its last mark, "Failed" (cut off) when that is a start or
        there is none; so is a task whose row reads "Running" while no live
        recorder runs it (its server ended beside this one). Raises KeyError
        when none of them knows the task.
        """
        with self._lock:
            behind = tid in self._owed
        row = None if memory or behind else self._row(tid)
        with self._lock:
            record = self._records.get(tid)
            book = self._books.get(tid)
            if record is not None and (memory or row is None):
                found = record()
                found.update(size=record.size, step=record.step, ctime=record.ctime,
                             committed=book.committed, finished=book.finished)
                return found
            size, step = (record.size, record.step) if record is not None else (0, 0)
        if row is None and memory and not behind:
            row = self._row(tid)
        if row is not None and row["status"] == "Running" and record is None and not self._others_live():
            # A row left "Running" by a server of this home that ended while
            # this one ran beside it (it started after this one, which then
            # ended nothing): no live recorder runs the task, so its data
            # file tells how it ended. A row of another home has no data
            # file here and answers as it stands.
            row = self._filed_row(tid) or row
        if row is None:
            row = self._filed_row(tid)
        if row is None:
            raise KeyError(tid)
        found = {key: row[key] for key in ("tid", "name", "user", "priority", "system", "status")}
        found.update(size=size, step=step, ctime=row["ctime"], committed=row["committed"],
                     finished=row["finished"])
        return found

    def _filed_row(self, tid):
        """A task's row as its data files tell it (a map of `_ROW_KEYS`), for a
        task whose row is missing or owed; None when it has no data file. A
        task whose last mark is a start was cut off ("Failed") unless another
        live recorder holds the home: that one may run it, and the mark is
        answered as it stands ("Pending", "Running"). An end owed to its row
        answers as it will be written."""
        path = self._data_file(tid)
        if not (path.exists() or self._data_file(tid, True).exists()):
            return None
        line = _last_mark(path) or {}
        end, start = line.get("end"), line.get("start")
        row = line.get("row")
        values = dict(zip(_COLUMNS, row)) if isinstance(row, list) and len(row) == len(_COLUMNS) else {}
        found = {key: values.get(column, "") for column, key in _ROW_KEYS.items()}
        if isinstance(end, dict):
            state = [end.get("status", "Failed"), end.get("finished", ""), end.get("committed", "")]
        elif isinstance(start, dict) and start.get("status") in ("Pending", "Running") and self._others_live():
            state = [start["status"], "", ""]
        else:
            state = ["Failed", "", ""]
        with self._lock:
            owed = self._owed.get(tid)
        if owed is not None and owed.columns == _END_COLUMNS:
            state = list(owed.values)
        found.update(tid=tid, priority=values.get("PRIORITY", 0), status=state[0], finished=state[1],
                     committed=state[2])
        return found

    def cancel(self, tid, status):
        """Sets a task's status to ``status``, in its data file's marks and in
        its database row (a canceled task is never saved, so nothing else
        would), and answers "Task[<tid>] <status>!". A started task without a
        row gets its whole row, written by ``settle``: its start's own insert
        may still wait in the factory's storage queue, and is served first. A
        row that the database refuses is owed (``settle``). Raises KeyError
        for an unknown task."""
        with self._lock:
            record, book = self._entry(tid)
            record.status = status
            started = tid in self.vault
            row = _row_values(tid, record, book.finished, book.committed)
        row[7] = _json(row[7])
        self._mark(tid, _mark_line("end", row))
        self._write_row(tid, _Owed(["STATUS"], [status], row if started else None), insert=False)
        return f"Task[{tid}] {status}!"

    def free(self, tid):
        """Forgets a task: its record leaves the vault and the recorder's
        tables (its data files stay). Answers whether there was one."""
        with self._lock:
            dropped = [table.pop(tid, None) for table in (self.vault, self._records, self._books)]
        return any(entry is not None for entry in dropped)
