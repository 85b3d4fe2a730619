"""Benchmarks of veltra, each measured side by side with its baseline in one run.

Run with scripts/bench.sh. Every line prints the two rates and their ratio;
the goal of each benchmark is stated next to it.
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import hashlib
import io
import os
import pickle
import sqlite3
import sys
import tempfile
import threading
import time

from veltra.bases.accbank import DB, DataBase
from veltra.bases.instbank import Instruction
from veltra.bases.regbank import OrvelRegistry, Snapshot
from tavelink import OrvelPrint
from veltra.bases.utility import hexdigest


def best_rate(fn, number: int, repeat: int = 7) -> float:
    """Calls per second of ``fn`` (the best of ``repeat`` rounds of ``number`` calls)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(number)
        best = min(best, time.perf_counter() - start)
    return number / best


def report(title: str, ours: float, theirs: float, goal: str) -> None:
    print(f"{title:<58} ours {ours:>12,.0f}/s  baseline {theirs:>12,.0f}/s  ratio {ours / theirs:5.2f}x  (goal {goal})")


# ------------------------------------------------------------------ hexdigest

def bench_hexdigest() -> None:
    for label, text in (("16-byte text", "0123456789abcdef"), ("1 MiB text", "x" * (1 << 20))):
        number = 200_000 if len(text) < 100 else 200

        def ours(n, text=text):
            for _ in range(n):
                hexdigest(text)

        def theirs(n, text=text, md5=hashlib.md5):
            for _ in range(n):
                md5(text.encode()).hexdigest()

        goal = "ours no slower than 1/1.2 of hashlib" if len(text) < 100 else "reported"
        report(f"hexdigest, {label}", best_rate(ours, number), best_rate(theirs, number), goal)


# -------------------------------------------------------- Instruction + pickle

class PlainIdentity:
    def __init__(self, tid, name="", user="", priority=0):
        if type(tid) is not int:
            raise TypeError("tid")
        if type(name) is not str:
            raise TypeError("name")
        if type(user) is not str:
            raise TypeError("user")
        if type(priority) is not int:
            raise TypeError("priority")
        self.tid = tid
        self.name = name
        self.user = user
        self.priority = priority
        self.system = ""
        self.ctime = time.time_ns()


class PlainInstruction(PlainIdentity):
    def __init__(self, tid, sid, cache, method="", extra=None, jump=None, name="", user="", priority=0):
        extra = {} if extra is None else extra
        jump = [] if jump is None else jump
        if type(tid) is not int:
            raise TypeError("tid")
        if type(sid) is not int:
            raise TypeError("sid")
        if type(method) is not str:
            raise TypeError("method")
        if type(extra) is not dict:
            raise TypeError("extra")
        if type(jump) is not list:
            raise TypeError("jump")
        super().__init__(tid, name, user, priority)
        self.sid = sid
        self.cache = cache
        self.method = method
        self.extra = extra
        self.jump = jump
        self.debug = False
        self.lifetime = {}
        self.duration = {}
        self.exception = {}


def bench_instruction() -> None:
    def run(cls):
        def body(n, dumps=pickle.dumps, loads=pickle.loads, cls=cls):
            for i in range(n):
                loads(dumps(cls(7, i, [1, 2, 3], "work", name="task", user="ann", priority=2)))
        return body

    number = 50_000
    report("Instruction built + pickle round trip", best_rate(run(Instruction), number),
           best_rate(run(PlainInstruction), number), ">= 2x")


# ------------------------------------------------------- DataBase insert/select

class PlainDataBase:
    """The store written on Python's sqlite3 module: the same checks, the same
    statements, one lock, a cursor per statement, a commit after each."""

    def __init__(self, home):
        self.sqllock = threading.Lock()
        self.sqlsrv = sqlite3.connect(os.path.join(home, "checkpoint.db"), check_same_thread=False)
        self.execute("PRAGMA FOREIGN_KEYS=ON;")
        existing = self.execute('SELECT name FROM sqlite_master WHERE type="table";')
        for table, entry in DB.items():
            if (table,) not in existing:
                self.create(table, entry["column"])

    def create(self, table, columns):
        definitions = ",".join(" ".join(triple) for triple in columns)
        self.execute(f"CREATE TABLE if not exists {table}(\n{' ' * 20}ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,"
                     f"\n{' ' * 20}{definitions})")

    def _check(self, table, names):
        listed = {column[0].upper() for column in DB[table]["column"]} | {"ID"}
        for name in names:
            if name.upper() not in listed:
                raise KeyError(name)

    def select(self, target, pattern=[""], column=["TID"], table="task", limit=10, offset=0, reverse=False,
               fuzzy=True):
        self._check(table, target)
        self._check(table, column)
        conditions, params = [], []
        for name, value in zip(column, pattern):
            conditions.append(f"{name} LIKE ?" if fuzzy else f"{name} = ?")
            params.append(f"%{value}%" if fuzzy else str(value))
        order = "DESC" if reverse else "ASC"
        sql = f"SELECT {','.join(target)} FROM {table} WHERE {' AND '.join(conditions)} ORDER BY ID {order} LIMIT ? OFFSET ?"
        return self.execute(sql, params + [limit, offset])

    def insert(self, values, table="task"):
        columns = [column[0] for column in DB[table]["column"]]
        assert len(values) == len(columns), f"Length of values({len(values)}) and columns({len(columns)}) must be equal!"
        sql = f"INSERT INTO {table} ({','.join(columns)}) VALUES ({','.join('?' * len(columns))})"
        self.execute(sql, [str(value) for value in values])

    def execute(self, sql, params=[]):
        with self.sqllock:
            try:
                cursor = self.sqlsrv.cursor()
                cursor.execute(sql, params)
                self.sqlsrv.commit()
                return cursor.fetchall()
            except Exception as error:
                raise RuntimeError(f"SQL: {error}") from error


def store_round(make, folder, count):
    """Seconds for `count` inserts into task, then for `count` selects by TID, on a new store."""
    with tempfile.TemporaryDirectory(dir=folder) as home:
        store = make(home)
        rows = [[tid, f"task{tid}", "ann", tid % 7, "lab", "Pending", "run.py", "set", "2026-01-05 14:03:22.250",
                 "", ""] for tid in range(count)]
        start = time.perf_counter()
        for row in rows:
            store.insert(row)
        inserted = time.perf_counter()
        target = ["TID", "NAME", "STATUS"]
        for tid in range(count):
            found = store.select(target, [tid], fuzzy=False)
            assert found[0][0] == tid
        selected = time.perf_counter()
        del store
    return inserted - start, selected - inserted


def bench_accbank() -> None:
    count = 10_000
    # Where the home folder lies decides most of an insert's cost: on a disk
    # every commit waits for the journal and the file to reach it.
    places = [("memory-backed folder", "/dev/shm", 3), ("disk folder", tempfile.gettempdir(), 1)]
    for label, folder, rounds in places:
        if not os.path.isdir(folder):
            continue
        ours, theirs = [], []
        for _ in range(rounds):  # alternated, so that a slow spell of the machine hits both
            ours.append(store_round(DataBase, folder, count))
            theirs.append(store_round(PlainDataBase, folder, count))
        for index, what in ((0, "insert"), (1, "select by TID")):
            mine = min(r[index] for r in ours)
            base = min(r[index] for r in theirs)
            report(f"DataBase {count:,} {what}, {label}", count / mine, count / base, "reported")
        mine = min(sum(r) for r in ours)
        base = min(sum(r) for r in theirs)
        report(f"DataBase {count:,} insert + {count:,} select, {label}", 2 * count / mine, 2 * count / base,
               ">= 1.5x")


# ----------------------------------------------------------- registry snapshot

class _Quiet:
    def _answer(self, text):
        return text

    debug = info = warning = error = critical = _answer


def parameter_registry(roots: int, members: int) -> OrvelRegistry:
    """A registry of ``roots`` nodes, each with ``members`` groups of a few values, a list, a
    reference and a cell observed by another cell."""
    def group(i):
        return {"freq": 4.5e9 + i, "amp": i, "tags": ["a", "b"], "ref": "&Q0.g0.amp",
                "cell": {"otype": "OrvelAttribute", "value": i}, "watch": {"otype": "OrvelAttribute", "value": 0}}

    with contextlib.redirect_stdout(io.StringIO()):  # the construction's log lines
        registry = OrvelRegistry(registry={f"Q{r}": {f"g{m}": group(m) for m in range(members)} for r in range(roots)})
    registry.log = _Quiet()
    for r in range(roots):
        for m in range(members):
            tree = vars(vars(registry.nodes[f"Q{r}"])[f"g{m}"])
            tree["watch"].monitor(tree["cell"])
    return registry


def bench_snapshot() -> None:
    registry = parameter_registry(50, 40)  # 2,000 groups, 14,000 values
    quiet = io.StringIO()

    def ours(n):
        with contextlib.redirect_stdout(quiet):
            for _ in range(n):
                registry.snapshot()
        quiet.seek(0)
        quiet.truncate()

    def theirs(n):
        for _ in range(n):
            frozen = copy.deepcopy(registry)
            frozen.log = OrvelPrint("Snapshot")
            Snapshot(frozen)

    report("frozen snapshot of 50 nodes x 40 groups (copy.deepcopy)", best_rate(ours, 5, 3),
           best_rate(theirs, 5, 3), ">= 3x")

    with contextlib.redirect_stdout(quiet):
        view = registry.snapshot()
    view.update("Q7.g3.amp", 1)

    def query_ours(n):
        for _ in range(n):
            view.query("Q7")

    def query_theirs(n, base=view()):
        for _ in range(n):
            answer = copy.deepcopy(base.query("Q7"))
            answer["g3"]["amp"] = 1

    report("Snapshot.query of a 40-group node with an override", best_rate(query_ours, 200),
           best_rate(query_theirs, 200), "reported")


BENCHES = {
    "hexdigest": bench_hexdigest,
    "instruction": bench_instruction,
    "accbank": bench_accbank,
    "snapshot": bench_snapshot,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("names", nargs="*", help=f"benchmarks to run (default all): {', '.join(BENCHES)}")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    for name in args.names or BENCHES:
        BENCHES[name]()


if __name__ == "__main__":
    main()
