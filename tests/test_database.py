"""The SQL store: the schema DB, DataBase's connection and execute, and its statements."""

import inspect
import os
import stat
import sqlite3
import threading
import time
from contextlib import closing

import pytest

import tavelink
import veltra.bases.accbank as accbank
from veltra.bases.accbank import DB, DataBase
from veltra.bases.utility import hexdigest

TABLES = ["task", "sysm", "user", "role", "auth", "uinr", "rina"]
TASK_COLUMNS = ["TID", "NAME", "USER", "PRIORITY", "SYSTEM", "STATUS", "FILENAME", "DATASET", "CREATED",
                "FINISHED", "COMMITTED"]
INDENT = " " * 20


def task_row(tid, name="job", user="ann", status="Pending"):
    return [tid, name, user, 1, "lab", status, "run.py", "set", "2026-01-05 14:03:22.250", "", ""]


@pytest.fixture
def db(tmp_path):
    return DataBase(tmp_path)


@pytest.fixture
def raw(db, tmp_path):
    """A second, independent connection to the store's file."""
    connection = sqlite3.connect(tmp_path / "checkpoint.db")
    yield connection
    connection.close()


def rows(raw, sql):
    return raw.execute(sql).fetchall()


# ---------------------------------------------------------------------- schema

def test_db_holds_the_seven_tables_with_their_columns_and_default_rows():
    assert list(DB) == TABLES
    assert all(list(entry) == ["column", "default"] for entry in DB.values())
    assert [name for name, _, _ in DB["task"]["column"]] == TASK_COLUMNS
    assert [len(DB[t]["column"]) for t in TABLES] == [11, 5, 7, 2, 2, 2, 2]
    assert DB["role"]["default"] == [("r0", "admin"), ("r1", "user"), ("r3", "guest")]
    assert DB["auth"]["default"] == [(1, "r"), (2, "w"), (3, "rw")]
    assert all(not DB[t]["default"] for t in ["task", "sysm", "user", "uinr", "rina"])
    assert DB["sysm"]["column"][0] == ("SID", "INTEGER", "NOT NULL UNIQUE")
    assert DB["rina"]["column"][1] == ("AID", "TEXT", "NOT NULL REFERENCES auth(AID)")


def test_a_changed_db_map_lets_no_name_into_a_statement(db, raw, monkeypatch):
    evil = "NAME FROM task; DROP TABLE user; --"
    monkeypatch.setitem(DB["task"], "column", DB["task"]["column"] + [(evil, "TEXT", "")])
    monkeypatch.setitem(DB, "user; DROP TABLE role", {"column": [("X", "TEXT", "")], "default": []})
    with pytest.raises(KeyError):
        db.select([evil])
    with pytest.raises(KeyError):
        db.create("task", [(evil, "TEXT", "")])
    with pytest.raises(KeyError):
        db.insert(["x"], "user; DROP TABLE role")
    with pytest.raises(AssertionError, match=r"values\(12\) and columns\(11\)"):
        db.insert(task_row(1) + ["x"])
    assert {"user", "role"} <= {name for (name,) in rows(raw, "SELECT name FROM sqlite_master")}


# ------------------------------------------------------------ construction

def test_a_new_file_has_the_schema_and_the_default_rows(db, raw):
    tables = rows(raw, "SELECT name FROM sqlite_master WHERE type='table'")
    assert sorted(name for (name,) in tables) == sorted(TABLES + ["sqlite_sequence"])
    for table in TABLES:
        info = rows(raw, f"PRAGMA table_info({table})")
        assert info[0][1:3] == ("ID", "INTEGER") and info[0][5] == 1
        assert [(name, kind) for _, name, kind, *_ in info[1:]] == [(n, t) for n, t, _ in DB[table]["column"]]
    assert rows(raw, "SELECT * FROM role") == [(1, "r0", "admin"), (2, "r1", "user"), (3, "r3", "guest")]
    assert rows(raw, "SELECT *, typeof(AID) FROM auth") == [(1, 1, "r", "integer"), (2, 2, "w", "integer"),
                                                             (3, 3, "rw", "integer")]
    for table in ["task", "sysm", "user", "uinr", "rina"]:
        assert rows(raw, f"SELECT count(*) FROM {table}") == [(0,)]
    definition = rows(raw, "SELECT sql FROM sqlite_master WHERE name='task'")[0][0]
    assert definition == ("CREATE TABLE task(\n" + INDENT + "ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,\n" + INDENT
                          + ",".join(" ".join(triple) for triple in DB["task"]["column"]) + ")")


def test_construction_logs_the_choice_and_every_created_table(tmp_path, logs):
    store = DataBase(tmp_path)
    assert list(vars(store)) == ["log", "sqllock", "sqlsrv"]
    assert logs.lines("DataBase") == [("DEBUG", "Local database will be used, loopback address")] + [
        ("INFO", f"Table {table} created successfully!") for table in TABLES]


def test_a_later_start_creates_nothing_and_writes_no_default_row(tmp_path, raw, logs):
    raw.execute("DELETE FROM role WHERE RID='r1'")
    raw.commit()
    logs.clear()
    DataBase(tmp_path)
    assert logs.lines("DataBase") == [("DEBUG", "Local database will be used, loopback address")]
    assert rows(raw, "SELECT RID FROM role") == [("r0",), ("r3",)]


def test_only_missing_tables_are_created_and_seeded(tmp_path):
    with closing(sqlite3.connect(tmp_path / "checkpoint.db")) as raw:
        raw.execute("CREATE TABLE role(ID INTEGER PRIMARY KEY AUTOINCREMENT, RID TEXT, ROLE TEXT)")
        raw.execute("INSERT INTO role (RID, ROLE) VALUES ('r7', 'owner')")
        raw.execute("CREATE TABLE task(ID INTEGER PRIMARY KEY AUTOINCREMENT, TID INTEGER, NAME TEXT)")
        raw.execute("INSERT INTO task (TID, NAME) VALUES (5, 'old')")
        raw.commit()
    store = DataBase(tmp_path)
    with closing(sqlite3.connect(tmp_path / "checkpoint.db")) as raw:
        assert rows(raw, "SELECT RID, ROLE FROM role") == [("r7", "owner")]
        assert rows(raw, "SELECT AID, AUTH FROM auth") == [(1, "r"), (2, "w"), (3, "rw")]
        assert [c[1] for c in rows(raw, "PRAGMA table_info(task)")] == ["ID", "TID", "NAME"]
    # The older layout stays; a listed column can be added, old rows get "sha".
    assert store.alter("USER") == "Column[USER] in Table[task] added successfully!"
    assert store.select(["TID", "NAME", "user"]) == [(5, "old", "sha")]


def test_a_default_row_that_cannot_be_written_is_skipped(tmp_path):
    class Picky(DataBase):
        def insert(self, values, table="task"):
            if values == ["r1", "user"]:
                raise RuntimeError("refused")
            super().insert(values, table)

    store = Picky(tmp_path)
    assert store.select(["RID"], column=["ROLE"], table="role") == [("r0",), ("r3",)]


def test_a_folder_that_cannot_hold_the_file_ends_construction(tmp_path):
    with pytest.raises(RuntimeError, match="unable to open database file"):
        DataBase(tmp_path / "missing")


@pytest.fixture
def umask_022():
    before = os.umask(0o022)
    yield
    os.umask(before)


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_the_database_file_and_its_journal_are_the_owners_only(tmp_path, umask_022):
    """The file holds the password digests: no other account of the machine reads it."""
    home = tmp_path / "home"
    home.mkdir()
    store = DataBase(home)
    store.execute("PRAGMA journal_mode=PERSIST")
    store.insert(["r9", "tester"], "role")  # a write leaves the journal file beside it
    assert mode(home / "checkpoint.db") == 0o600 and mode(home / "checkpoint.db-journal") == 0o600
    assert mode(home) == 0o755  # the rest of the home keeps its modes


def test_an_earlier_database_file_and_its_leftovers_are_made_the_owners_only(tmp_path, umask_022):
    with closing(sqlite3.connect(tmp_path / "checkpoint.db")) as raw:
        raw.execute("CREATE TABLE kept (x)")
        raw.commit()
    for name in ("checkpoint.db", "checkpoint.db-wal", "checkpoint.db-shm"):
        (tmp_path / name).touch()
        os.chmod(tmp_path / name, 0o644)
    (tmp_path / "other.txt").write_text("x")
    DataBase(tmp_path)
    made = ("checkpoint.db", "checkpoint.db-wal", "checkpoint.db-shm")
    assert [mode(tmp_path / name) for name in made] == [0o600] * 3
    assert mode(tmp_path / "other.txt") == 0o644


# -------------------------------------------------- local file or remote service

@pytest.mark.parametrize("database, reason", [
    ("127.0.0.1", "loopback address"),
    ("::1", "loopback address"),
    ("localhost", "'localhost' does not appear to be an IPv4 or IPv6 address"),
    ("", "'' does not appear to be an IPv4 or IPv6 address"),
])
def test_texts_that_name_no_remote_service_use_the_local_file(tmp_path, logs, database, reason):
    store = DataBase(tmp_path, database)
    assert logs.lines("DataBase")[0] == ("DEBUG", "Local database will be used, " + reason)
    assert (tmp_path / "checkpoint.db").is_file() and store.execute("SELECT 1") == [(1,)]


class FakeService:
    """Stands in for the remote database service's client."""

    def __init__(self, answer=()):
        self.calls = []
        self.answer = list(answer)

    def execute(self, sql, params):
        self.calls.append((sql, params))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def service(monkeypatch):
    made = []

    def connect(name, **keywords):
        made.append((name, keywords))
        client = FakeService()
        return client

    monkeypatch.setattr(tavelink, "connect", connect)
    return made


@pytest.mark.parametrize("database, host", [("10.1.2.3", "10.1.2.3"), ("2001:DB8::0:1", "2001:db8::1")])
def test_a_non_loopback_address_selects_the_remote_service(tmp_path, logs, service, database, host):
    store = DataBase(tmp_path, database)
    assert service == [("OrvelServer", {"host": host, "port": 2088})]
    assert logs.lines("DataBase") == [("DEBUG", "connected to database @" + host)]
    assert not (tmp_path / "checkpoint.db").exists()
    client = store.sqlsrv
    assert client.calls == []  # no pragma, no table created

    client.answer = [("r0",)]
    params = ("x",)
    assert store.execute("SELECT RID FROM role WHERE ROLE = ?", params) == [("r0",)]
    assert client.calls[-1][1] is params
    store.insert(["r5", 7], "role")
    assert client.calls[-1] == ("INSERT INTO role (RID,ROLE) VALUES (?,?)", ["r5", "7"])
    store.select(["RID"], ["adm"], ["role"], "role", 5, 2, True)
    assert client.calls[-1] == ("SELECT RID FROM role WHERE role LIKE ? ORDER BY ID DESC LIMIT ? OFFSET ?",
                                ["%adm%", 5, 2])


def test_a_failing_remote_statement_is_logged_and_raised(tmp_path, logs, service):
    store = DataBase(tmp_path, "10.0.0.7")
    store.sqlsrv.answer = ConnectionError("service gone")
    with pytest.raises(RuntimeError, match="^SQL: service gone$"):
        store.execute("SELECT 1")
    assert logs.lines("DataBase")[-1] == ("ERROR", "SQL: service gone")


def test_connect_refusing_a_value_falls_back_to_the_local_file(tmp_path, logs, monkeypatch):
    def connect(name, host, port):
        raise ValueError("no route to " + host)

    monkeypatch.setattr(tavelink, "connect", connect)
    DataBase(tmp_path, "192.0.2.9")
    assert logs.lines("DataBase")[0] == ("DEBUG", "Local database will be used, no route to 192.0.2.9")
    assert (tmp_path / "checkpoint.db").is_file()


def test_other_failures_of_connect_end_construction(tmp_path, logs, monkeypatch):
    def connect(name, host, port):
        raise OSError("unreachable")

    monkeypatch.setattr(tavelink, "connect", connect)
    with pytest.raises(OSError, match="unreachable"):
        DataBase(tmp_path, "192.0.2.9")
    assert logs.lines("DataBase") == [] and not (tmp_path / "checkpoint.db").exists()


# ------------------------------------------------------------------- execute

def test_execute_answers_every_row_as_a_tuple(db):
    assert db.execute("SELECT ?, ?, ?, ?, ?", [None, -3, 1.5, "héllo", b"\x00\x01"]) == [
        (None, -3, 1.5, "héllo", b"\x00\x01")]
    assert db.execute("SELECT ?, ?", range(7, 9)) == [(7, 8)]
    assert db.execute("UPDATE role SET ROLE = ROLE") == []
    assert db.execute("PRAGMA foreign_keys") == [(1,)]
    assert db.execute("-- nothing to run") == []


@pytest.mark.parametrize("sql, params, reason", [
    ("SELECT * FROM nope", [], "no such table: nope"),
    ("SELEC 1", [], 'near "SELEC": syntax error'),
    ("SELECT 1; SELECT 2", [], "You can only execute one statement at a time."),
    ("SELECT ?", [], "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."),
    ("SELECT ?", [{}], "Error binding parameter 1: type 'dict' is not supported"),
    ("SELECT ?", [2 ** 63], "Python int too large to convert to SQLite INTEGER"),
    ("SELECT ?", 5, "parameters are of unsupported type"),
    ("SELECT '\0'", [], "the query contains a null character"),
])
def test_a_failed_statement_is_logged_once_and_raised(db, logs, sql, params, reason):
    logs.clear()
    with pytest.raises(RuntimeError) as failure:
        db.execute(sql, params)
    assert str(failure.value) == "SQL: " + reason
    assert logs.lines("DataBase") == [("ERROR", "SQL: " + reason)]
    assert db.execute("SELECT 2") == [(2,)]


def test_a_failed_statement_changes_nothing(db, raw):
    with pytest.raises(RuntimeError, match="UNIQUE constraint failed: role.RID"):
        db.execute("UPDATE role SET RID = 'r1' WHERE ID >= 1")
    with pytest.raises(RuntimeError, match="NOT NULL constraint failed: role.ROLE"):
        db.execute("INSERT INTO role (RID, ROLE) SELECT RID || 'x', NULLIF(ROLE, 'guest') || 'x' FROM role")
    assert rows(raw, "SELECT RID, ROLE FROM role") == [("r0", "admin"), ("r1", "user"), ("r3", "guest")]


def test_a_statement_refused_for_a_lock_leaves_no_transaction_open(db, raw):
    db.execute("PRAGMA busy_timeout=0")
    raw.execute("BEGIN")
    raw.execute("SELECT * FROM role").fetchall()  # a reader holds the file while the store writes
    with pytest.raises(RuntimeError, match="^SQL: database is locked$"):
        db.insert(["r9", "x"], "role")
    raw.rollback()
    assert db.execute("BEGIN") == []  # refused inside an open transaction
    assert rows(raw, "SELECT RID FROM role") == [("r0",), ("r1",), ("r3",)]


@pytest.mark.parametrize("seconds, waited", [(None, 5000), (0, 0), (0.25, 250), (2, 2000)])
def test_a_store_waits_for_another_programs_lock_as_long_as_its_setting_says(tmp_path, monkeypatch, seconds,
                                                                             waited):
    if seconds is not None:
        monkeypatch.setattr(accbank, "busy_timeout", seconds)
    assert DataBase(tmp_path).execute("PRAGMA busy_timeout") == [(waited,)]


@pytest.mark.parametrize("seconds, error", [("5", TypeError), (True, TypeError), (None, TypeError),
                                            (-1, ValueError), (float("nan"), ValueError), (1e9, ValueError)])
def test_a_busy_wait_that_is_no_number_of_seconds_is_refused(tmp_path, monkeypatch, seconds, error):
    monkeypatch.setattr(accbank, "busy_timeout", seconds)
    with pytest.raises(error, match="busy_timeout must be"):
        DataBase(tmp_path)


def test_every_statement_is_committed_at_once(db, raw):
    db.execute("BEGIN")
    db.insert(task_row(1))
    assert rows(raw, "SELECT TID FROM task") == [(1,)]


@pytest.mark.threads
def test_execute_runs_under_sqllock(db):
    done = threading.Event()
    worker = threading.Thread(target=lambda: (db.execute("SELECT 1"), done.set()))
    with db.sqllock:
        worker.start()
        assert not done.wait(0.2)
    worker.join(10)
    assert done.is_set()


# ---------------------------------------------------------------- statements

def test_create_checks_its_names_before_anything_runs(db, raw, logs):
    logs.clear()
    for table, columns in [("nope", []), ("task", [("TID", "TEXT", "NOT NULL UNIQUE")]), ("task", ["TID"]),
                           ("task", [("TID", "INTEGER")])]:
        with pytest.raises(KeyError):
            db.create(table, columns)
    assert logs.lines("DataBase") == []


def test_create_builds_a_table_and_leaves_an_existing_one(db, raw, logs):
    raw.execute("DROP TABLE task")
    raw.commit()
    logs.clear()
    db.create()
    db.insert(task_row(4))
    assert db.create("task", [("UID", "TEXT", "NOT NULL REFERENCES user(UID)")]) is None
    assert logs.lines("DataBase") == [("INFO", "Table task created successfully!")] * 2
    assert [c[1] for c in rows(raw, "PRAGMA table_info(task)")] == ["ID"] + TASK_COLUMNS
    assert rows(raw, "SELECT TID FROM task") == [(4,)]


def test_alter_drops_and_adds_columns(db, raw, logs):
    db.insert(task_row(1))
    logs.clear()
    assert db.alter("dataset", operation="drop") == "Column[dataset] in Table[task] dropped successfully!"
    assert "DATASET" not in [c[1] for c in rows(raw, "PRAGMA table_info(task)")]
    assert db.alter("DATASET", "INTEGER", "Add") == "Column[DATASET] in Table[task] added successfully!"
    assert rows(raw, "SELECT DATASET FROM task") == [("sha",)]
    db.insert(task_row(2))
    assert logs.lines("DataBase") == [("INFO", "Column[dataset] in Table[task] dropped successfully!"),
                      ("INFO", "Column[DATASET] in Table[task] added successfully!")]


@pytest.mark.parametrize("args, error", [
    (("NAME", "TEXT", "RENAME"), ValueError),
    (("NAME", "BLOB", "ADD"), ValueError),
    (("NAME", "text", "ADD"), ValueError),
    (("NAME", None, "ADD"), ValueError),
    (("NOPE", "TEXT", "ADD"), KeyError),
    (("ID", "TEXT", "DROP"), KeyError),
    (("NAME", "TEXT", "DROP", "nope"), KeyError),
])
def test_alter_refusals_change_nothing(db, raw, logs, args, error):
    logs.clear()
    with pytest.raises(error):
        db.alter(*args)
    assert logs.lines("DataBase") == []
    assert len(rows(raw, "PRAGMA table_info(task)")) == 12


def test_alter_of_a_column_the_table_has_fails_without_a_success_line(db, logs):
    logs.clear()
    with pytest.raises(RuntimeError, match="duplicate column name: NAME"):
        db.alter("NAME")
    assert logs.lines("DataBase") == [("ERROR", "SQL: duplicate column name: NAME")]


@pytest.fixture
def tasks(db):
    names = ["Ada", "ada_x", "b%c", "bob", "Abba"] + [f"n{i}" for i in range(10)]
    for tid, name in enumerate(names):
        db.insert(task_row(tid, name))
    return names


def test_select_defaults_give_the_first_ten_rows_by_id(db, tasks):
    assert db.select(["TID"]) == [(tid,) for tid in range(10)]


@pytest.mark.parametrize("pattern, fuzzy, found", [
    ("ada", True, ["Ada", "ada_x"]),
    ("a_a", True, ["Ada", "ada_x"]),
    ("%", True, None),
    ("", True, None),
    ("b%c", False, ["b%c"]),
    ("Ada", False, ["Ada"]),
    ("ada", False, []),
    ("%", False, []),
])
def test_select_matches_patterns(db, tasks, pattern, fuzzy, found):
    answer = db.select(["name"], [pattern], ["NAME"], limit=-1, fuzzy=fuzzy)
    assert [name for (name,) in answer] == (tasks if found is None else found)


def test_select_orders_limits_and_pairs_columns_with_patterns(db, tasks):
    assert db.select(["TID"], limit=3, reverse=True) == [(14,), (13,), (12,)]
    assert db.select(["TID"], offset=10, limit=10) == [(tid,) for tid in range(10, 15)]
    assert len(db.select(["TID"], limit=-1)) == 15
    # Only the first column has a pattern; the second one is not tested.
    assert db.select(["id", "TID"], ["bob"], ["name", "user"], fuzzy=False) == [(4, 3)]
    assert db.select(["TID"], [3, "nobody"], ["tid", "USER"], fuzzy=False) == []
    assert db.select(["TID"], [3], ["tid"], fuzzy=False) == [(3,)]


@pytest.mark.parametrize("target, column", [
    (["*"], ["TID"]),
    (["TID, PASSWORD"], ["TID"]),
    (["\ufb01lename"], ["TID"]),  # "ﬁlename" upper-cases to FILENAME in Python, not here
    (["TID"], ["TID = TID OR 1"]),
    (["UID"], ["TID"]),
    ([1], ["TID"]),
])
def test_select_refuses_names_outside_the_schema(db, target, column):
    with pytest.raises(KeyError):
        db.select(target, [""], column)


def test_select_without_a_condition_fails_in_the_database(db):
    with pytest.raises(RuntimeError, match="^SQL: "):
        db.select(["TID"], [""], [])
    with pytest.raises(RuntimeError, match="^SQL: "):
        db.select(["TID"], [], ["TID"])


def test_insert_counts_values_and_stores_their_text_forms(db, raw):
    with pytest.raises(AssertionError, match=r"^Length of values\(1\) and columns\(11\) must be equal!$"):
        db.insert()
    with pytest.raises(KeyError, match="nope"):
        db.insert([], "nope")
    values = task_row("7")
    values[3], values[5], values[1] = "7", 5, "x'); DROP TABLE user; --"
    db.insert(values)
    assert values[5] == 5
    assert rows(raw, "SELECT TID, typeof(TID), PRIORITY, typeof(PRIORITY), STATUS, typeof(STATUS), NAME "
                     "FROM task") == [(7, "integer", 7, "integer", "5", "text", "x'); DROP TABLE user; --")]


def test_insert_into_a_unique_column_twice_fails_and_changes_nothing(db, raw, logs):
    user = [hexdigest("ada"), "ada", "digest", "", "ada@example.org", "alive", "now"]
    db.insert(user, "user")
    logs.clear()
    with pytest.raises(RuntimeError, match="UNIQUE constraint failed: user.USER"):
        db.insert([hexdigest("x")] + user[1:], "user")
    assert rows(raw, "SELECT count(*) FROM user") == [(1,)]
    assert logs.lines("DataBase") == [("ERROR", "SQL: UNIQUE constraint failed: user.USER")]


def test_foreign_keys_are_enforced(db, raw):
    db.insert([hexdigest("ada"), "ada", "digest", "", "e", "alive", "now"], "user")
    db.insert([hexdigest("ada"), "r1"], "uinr")
    db.insert(["r0", 3], "rina")
    for values, table in [(["nobody", "r1"], "uinr"), ([hexdigest("ada"), "r2"], "uinr"), (["r0", 4], "rina")]:
        with pytest.raises(RuntimeError, match="FOREIGN KEY constraint failed"):
            db.insert(values, table)
    assert rows(raw, "SELECT count(*) FROM uinr") == [(1,)] and rows(raw, "SELECT count(*) FROM rina") == [(1,)]


def test_a_system_digest_keeps_its_text_in_the_integer_sid_column(db, raw):
    sid = hexdigest("lab")
    db.insert([sid, "lab", "tarvo", "in use", "now"], "sysm")
    assert db.select(["SID"], ["lab"], ["system"], "sysm", fuzzy=False) == [(sid,)]
    assert rows(raw, "SELECT typeof(SID) FROM sysm") == [("text",)]


def test_replace_sets_columns_of_one_row(db, tasks):
    db.replace(2, ["status", "USER", "name"], ["Finished", 9])
    assert db.select(["STATUS", "USER", "NAME"], [1], ["TID"], fuzzy=False) == [("Finished", "9", "ada_x")]
    db.replace(99, ["STATUS"], ["Archived"])
    assert [s for (s,) in db.select(["STATUS"], limit=-1)].count("Archived") == 0
    with pytest.raises(KeyError):
        db.replace(1, ["PASSWORD"], ["x"])
    with pytest.raises(RuntimeError, match="^SQL: "):
        db.replace(1, [], [])


def test_delete_removes_one_row_and_logs_it(db, tasks, logs):
    logs.clear()
    assert db.delete(1, "task") == "Record[1] from Table[task] deleted successfully!"
    assert db.delete(99, "task") == "Record[99] from Table[task] deleted successfully!"
    assert db.select(["id"], limit=2) == [(2,), (3,)]
    assert logs.lines("DataBase") == [("INFO", "Record[1] from Table[task] deleted successfully!"),
                      ("INFO", "Record[99] from Table[task] deleted successfully!")]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'table'"):
        db.delete(1)


@pytest.mark.parametrize("call, message", [
    (lambda db: DataBase(".", 1), "Argument 'database' has incorrect type (expected str, got int)"),
    (lambda db: db.select("TID"), "Argument 'target' has incorrect type (expected list, got str)"),
    (lambda db: db.select(["TID"], limit=True), "Argument 'limit' has incorrect type (expected int, got bool)"),
    (lambda db: db.insert(("a",)), "Argument 'values' has incorrect type (expected list, got tuple)"),
    (lambda db: db.replace("1", [], []), "Argument 'index' has incorrect type (expected int, got str)"),
    (lambda db: db.alter("NAME", operation=None), "Argument 'operation' has incorrect type (expected str, got NoneType)"),
    (lambda db: db.execute(b"SELECT 1"), "Argument 'sql' has incorrect type (expected str, got bytes)"),
])
def test_arguments_are_type_checked_on_entry(db, call, message):
    with pytest.raises(TypeError) as failure:
        call(db)
    assert str(failure.value) == message


def test_signatures_show_the_defaults():
    assert str(inspect.signature(DataBase.select)) == (
        "(self, target: list, pattern: list = [''], column: list = ['TID'], table: str = 'task', "
        "limit: int = 10, offset: int = 0, reverse=False, fuzzy=True)")
    assert str(inspect.signature(DataBase.insert)) == "(self, values: list = ['tid'], table: str = 'task')"
    assert inspect.signature(DataBase.create).parameters["columns"].default == DB["task"]["column"]
    assert str(inspect.signature(DataBase)) == "(home, database: str = '127.0.0.1')"


def test_database_is_importable_from_the_package():
    import veltra.bases

    assert veltra.bases.DataBase is DataBase


# ---------------------------------------------------------------- threads

@pytest.mark.threads
def test_threads_share_one_store(db, raw):
    failures = []

    def work(first):
        try:
            for tid in range(first, first + 25):
                db.insert(task_row(tid, user=f"u{first}"))
                assert db.select(["TID"], [tid], fuzzy=False) == [(tid,)]
        except Exception as error:  # reported below, in the test's thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n * 100,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []
    assert rows(raw, "SELECT count(*), count(DISTINCT ID), max(ID) FROM task") == [(200, 200, 200)]


@pytest.mark.threads
def test_the_remote_service_gets_one_statement_at_a_time(tmp_path, service):
    store = DataBase(tmp_path, "10.0.0.8")
    running, most = [0], [0]
    guard = threading.Lock()

    class Slow(FakeService):
        def execute(self, sql, params):
            with guard:
                running[0] += 1
                most[0] = max(most[0], running[0])
            time.sleep(0.005)
            with guard:
                running[0] -= 1
            return [(sql,)]

    store.sqlsrv = Slow()
    threads = [threading.Thread(target=lambda: [store.execute("SELECT 1") for _ in range(10)]) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert most[0] == 1
