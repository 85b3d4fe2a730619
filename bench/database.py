"""bench/database.py: the benchmark of the database and accounts: the SQL store DataBase."""

from __future__ import annotations

import os
import sqlite3
import tempfile
import threading
import time

from veltra.bases.accbank import DB, DataBase

from common import report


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
