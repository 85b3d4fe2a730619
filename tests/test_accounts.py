"""The account manager OrvelAccount: its maps, passwords, sign-up, mount, attach, logins and threads."""

import collections
import inspect
import re
import sqlite3
import time
from pathlib import Path

import pytest

from veltra.bases import accbank
from veltra.bases.accbank import DataBase, OrvelAccount
from veltra.bases.regbank import OrvelRegistry, _ckpt_encode
from veltra.bases.utility import hexdigest
from helpers_threads import run_each

SHARED = ["admin", "runtime", "profile", "memory"]
TIME_TEXT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
HASHED = re.compile(r"^pbkdf2_sha256\$(\d+)\$([0-9a-f]{32})\$([0-9a-f]{64})$")


@pytest.fixture(autouse=True)
def quick_hashing(monkeypatch):
    """Few PBKDF2 rounds, so that tests sign up many users quickly."""
    monkeypatch.setattr(accbank, "password_iterations", 1000)


@pytest.fixture
def home(tmp_path):
    return tmp_path


@pytest.fixture
def db(home):
    return DataBase(home)


@pytest.fixture
def account(home, db):
    return OrvelAccount(home, db)


@pytest.fixture
def raw(db, home):
    """A second, independent connection to the store's file."""
    connection = sqlite3.connect(home / "checkpoint.db")
    yield connection
    connection.close()


def user_rows(raw):
    return raw.execute("SELECT UID, USER, PASSWORD, SYSTEM, EMAIL, STATUS, CREATED FROM user ORDER BY ID").fetchall()


def add_user(account, user, system="lab", password="pw"):
    account.signup(user, password)
    account.attach(user, system)


def registries(account):
    return account.registry("all")


@pytest.fixture
def checkpoints(monkeypatch):
    """Records every registry checkpoint, then runs the registry's own."""
    made = []
    real = OrvelRegistry.checkpoint

    def checkpoint(self, *args, **kwargs):
        made.append(self)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(OrvelRegistry, "checkpoint", checkpoint)
    return made


# ---------------------------------------------------------------- construction


def test_a_new_account_manager(home, db):
    account = OrvelAccount(str(home), db)
    assert list(vars(account)) == ["home", "db", "connection", "_OrvelAccount__registry",
                                   "_OrvelAccount__msgqueue", "log"]
    assert account.home == home and isinstance(account.home, Path) and account.db is db
    queues = account.msgqueue("all")
    assert list(queues) == SHARED
    assert type(queues["admin"]) is collections.deque and queues["admin"].maxlen == 100 and not queues["admin"]
    assert all(queues[name] == {} and type(queues[name]) is dict for name in SHARED[1:])
    assert account.registry("all") == {} and account.connection == {}
    assert account.log.name == "OrvelServer.OrvelAccount"
    assert OrvelAccount().home == Path(".") and OrvelAccount().db is None
    assert OrvelAccount.__doc__.startswith("Account manager: address((host,port)) <---> user <---> system\n")


@pytest.mark.parametrize("name", ["", "ada", "lab", "ALL"])
def test_map_readers_refuse_a_missing_name_without_logging(account, logs, name):
    for reader in (account.msgqueue, account.registry):
        with pytest.raises(KeyError) as failure:
            reader(name)
        assert failure.value.args == (name,)
    with pytest.raises(KeyError):
        account.msgqueue()
    assert logs.lines("OrvelAccount") == []


def test_map_readers_answer_the_live_objects(account):
    assert account.msgqueue("all") is account.msgqueue("all")
    account.msgqueue("runtime")["tid"] = 5
    account.msgqueue("admin").append({"tid": 5})
    assert account.msgqueue("all")["runtime"] == {"tid": 5} and list(account.msgqueue("admin")) == [{"tid": 5}]


# ------------------------------------------------------------------ sign-up


def test_signup_writes_the_user_row(account, raw, logs):
    assert account.signup("ada", "secret") == "ada created successfully!"
    assert account.signup("bob", "pw", email="bob@lab.org", status="away", maker="ignored") == \
        "bob created successfully!"
    (uid, user, password, system, email, status, created), second = user_rows(raw)
    assert (uid, user, system, email, status) == (hexdigest("ada"), "ada", "", accbank.default_email, "alive")
    assert HASHED.match(password) and "secret" not in password
    assert TIME_TEXT.match(created)
    assert second[4:6] == ("bob@lab.org", "away")
    assert logs.lines("OrvelAccount") == [("INFO", "ada created successfully!"), ("INFO", "bob created successfully!")]


def test_signup_of_an_existing_name_changes_nothing(account, raw, logs):
    account.signup("Ada", "one")
    rows = user_rows(raw)
    logs.clear()
    assert account.signup("Ada", "two", email="x") == "User Ada found!"
    assert user_rows(raw) == rows
    assert logs.lines("OrvelAccount") == [("WARNING", "User Ada found!")]
    # Names are compared exactly.
    assert account.signup("ada") == "ada created successfully!"
    assert [row[1] for row in user_rows(raw)] == ["Ada", "ada"]


@pytest.mark.parametrize("name", ["all", "admin", "runtime", "profile", "memory"])
def test_signup_refuses_the_names_of_shared_entries(account, raw, logs, name):
    assert account.signup(name) == f"Failed to signup {name}: the name is reserved!"
    assert user_rows(raw) == [] and logs.lines("OrvelAccount") == [("ERROR", f"Failed to signup {name}: the name is reserved!")]
    assert account.signup(name.upper()) == f"{name.upper()} created successfully!"


def test_signup_answers_lookup_and_runtime_errors_and_lets_others_through(account, db, logs):
    db.execute("DROP TABLE user")
    logs.clear()
    assert account.signup("ada") == "SQL: no such table: user!"
    assert logs.lines("OrvelAccount") == [("ERROR", "SQL: no such table: user!")]

    class Store:
        def __init__(self, error):
            self.error = error

        def select(self, *args):
            raise self.error

    account.db = Store(KeyError("user"))
    assert account.signup("ada") == "'user'!"
    account.db = Store(ValueError("bad"))
    with pytest.raises(ValueError, match="bad"):
        account.signup("ada")


@pytest.mark.threads
def test_two_signups_of_one_new_name_at_once_write_one_row(account, raw):
    # Both may pass the look-up; the database refuses the second insert.
    answers = []
    run_each(8, lambda n: answers.append(account.signup("ada", "pw")))
    assert [row[1] for row in user_rows(raw)] == ["ada"]
    assert answers.count("ada created successfully!") == 1
    assert all(a == "User ada found!" or a.startswith("SQL: UNIQUE constraint failed: user.") for a in answers
               if a != "ada created successfully!")


# ------------------------------------------------------------------ passwords


def test_passwords_are_salted_slow_and_self_describing(account, raw, monkeypatch):
    account.signup("ada", "same")
    account.signup("bob", "same")
    monkeypatch.setattr(accbank, "password_iterations", 2000)
    account.signup("cid", "same")
    digests = [HASHED.match(row[2]) for row in user_rows(raw)]
    assert [d[1] for d in digests] == ["1000", "1000", "2000"]
    assert len({d[2] for d in digests}) == 3 and len({d[3] for d in digests}) == 3
    # Each stored text carries its own rounds: all three still verify.
    for name in ("ada", "bob", "cid"):
        raw.execute("UPDATE user SET SYSTEM = 'lab' WHERE USER = ?", (name,))
    raw.commit()
    assert [account.verify(name, "same") for name in ("ada", "bob", "cid")] == ["lab"] * 3


def test_the_stored_digest_is_pbkdf2_hmac_sha256(account, raw):
    import hashlib

    account.signup("ada", "pässword")
    rounds, salt, key = HASHED.match(user_rows(raw)[0][2]).groups()
    assert hashlib.pbkdf2_hmac("sha256", "pässword".encode(), bytes.fromhex(salt), int(rounds)).hex() == key


def test_the_default_rounds_are_a_slow_hash(account, raw, monkeypatch):
    monkeypatch.undo()
    assert accbank.password_iterations == 600000
    account.signup("ada")
    assert HASHED.match(user_rows(raw)[0][2])[1] == "600000"


def stored(db, user, password, system="lab"):
    db.insert([hexdigest(user), user, password, system, "e", "alive", "now"], "user")


def test_md5_digests_of_existing_users_still_verify(account, db):
    stored(db, "old", hexdigest("secret"))
    assert account.verify("old", "secret") == "lab"
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        account.verify("old", "Secret")


@pytest.mark.parametrize("text", [
    "",
    "secret",
    hexdigest("secret").upper(),
    hexdigest("secret")[:31],
    "pbkdf2_sha256$1000$00$",
    "pbkdf2_sha256$0$" + "00" * 16 + "$" + "00" * 32,
    "pbkdf2_sha256$01000$" + "00" * 16 + "$" + "00" * 32,
    "pbkdf2_sha256$1000$$" + "00" * 32,
    "pbkdf2_sha256$1000$" + "0" * 31 + "$" + "00" * 32,
    "pbkdf2_sha256$1000$" + "00" * 16 + "$" + "00" * 31,
    "pbkdf2_sha512$1000$" + "00" * 16 + "$" + "00" * 32,
    "pbkdf2_sha256$1000$" + "00" * 16 + "$" + "00" * 32 + "$",
])
def test_stored_texts_of_other_forms_match_no_password(account, db, text):
    stored(db, "ada", text)
    for password in ("secret", "", text):
        with pytest.raises(PermissionError, match="^Wrong password!$"):
            account.verify("ada", password)


def test_the_default_password_is_a_setting_that_no_text_shows(account, db, monkeypatch):
    assert accbank.default_password == "804317" and "@" in accbank.default_email
    account.signup("ada")
    db.replace(1, ["system"], ["lab"], "user")
    assert account.verify("ada") == account.verify("ada", "804317") == "lab"
    with pytest.raises(PermissionError):
        account.verify("ada", "80431")
    monkeypatch.setattr(accbank, "default_password", "other")
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        account.verify("ada")
    account.signup("bob")
    db.replace(2, ["system"], ["lab"], "user")
    assert account.verify("bob", "other") == "lab"
    for name in ("signup", "verify", "login"):
        operation = getattr(OrvelAccount, name)
        assert "804317" not in str(inspect.signature(operation)) + (operation.__doc__ or "")


def test_documentation_texts():
    assert OrvelAccount.signup.__doc__.split("\n") == [
        "Create a new user if not found.", "", " " * 8 + "Args:", " " * 12 + "user (str): user name",
        " " * 12 + "password (str, optional): user password. Defaults to the setting default_password.", "",
        " " * 8 + "Kwds:", " " * 12 + "email (str): email of the user", " " * 12 + "status (str): status of the user",
        "", " " * 8 + "Raises:", " " * 12 + "LookupError: user not found", "", " " * 8 + "Returns:",
        " " * 12 + "str: _description_", " " * 8]
    assert OrvelAccount.mount.__doc__.split("\n") == [
        "Add new system to table sysm", "", " " * 8 + "Args:", " " * 12 + "system (str): name of the system", "",
        " " * 8 + "Kwds:", " " * 12 + "sid (str): id the system", " " * 12 + "maker (str): who made it",
        " " * 12 + "status (str): status of the system", " " * 8]
    assert OrvelAccount.attach.__doc__ is None


# ------------------------------------------------------------------ verify


def test_verify_refuses_in_order_and_logs_each_refusal_once(account, logs):
    with pytest.raises(LookupError) as missing:
        account.verify("ada", "pw")
    assert type(missing.value) is LookupError and str(missing.value) == 'User "ada" not found, signup first!'
    account.signup("ada", "pw")
    logs.clear()
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        account.verify("ada", "wrong")
    with pytest.raises(PermissionError, match="^ada not attached to any system!$"):
        account.verify("ada", "pw")
    assert logs.lines("OrvelAccount") == [("CRITICAL", "Wrong password!"), ("CRITICAL", "ada not attached to any system!")]
    account.attach("ada", "lab")
    logs.clear()
    assert account.verify("ada", "pw") == "lab"
    assert logs.lines("OrvelAccount") == []


def test_verify_reads_the_oldest_row_and_lets_statement_failures_through(account, db):
    account.signup("ada", "pw")
    account.attach("ada", "lab")
    db.execute("DROP TABLE uinr")
    db.execute("DROP TABLE user")
    with pytest.raises(RuntimeError, match="^SQL: no such table: user$"):
        account.verify("ada", "pw")


# ------------------------------------------------------------------- mount


def test_mount_writes_the_system_row(account, raw, logs):
    assert account.mount("lab") == "lab mounted successfully!"
    assert account.mount("fab", SID="f-1", maker="ann", status="retired", sid="ignored") == "fab mounted successfully!"
    rows = raw.execute("SELECT SID, SYSTEM, MAKER, STATUS, CREATED FROM sysm ORDER BY ID").fetchall()
    assert [row[:4] for row in rows] == [(hexdigest("lab"), "lab", "tarvo", "in use"),
                                        (hexdigest("f-1"), "fab", "ann", "retired")]
    assert all(TIME_TEXT.match(row[4]) for row in rows)
    logs.clear()
    assert account.mount("lab", maker="other") == "System lab found!"
    assert logs.lines("OrvelAccount") == [("WARNING", "System lab found!")]
    assert raw.execute("SELECT count(*) FROM sysm").fetchall() == [(2,)]


def test_mount_answers_every_failure(account, raw, logs):
    assert account.mount("lab", SID=7) == (
        "Failed to mount system[lab]: Argument 'target' has incorrect type (expected str, got int)!")
    assert raw.execute("SELECT count(*) FROM sysm").fetchall() == [(0,)]
    raw.execute("DROP TABLE sysm")
    raw.commit()
    logs.clear()
    assert account.mount("lab") == "Failed to mount system[lab]: SQL: no such table: sysm!"
    assert logs.lines("OrvelAccount") == [("ERROR", "Failed to mount system[lab]: SQL: no such table: sysm!")]


@pytest.mark.parametrize("system", ["x/y", "/", "../lab", "a\0b", "x" * 216, "\u00e9" * 107 + "xy", ""])
def test_mount_and_attach_refuse_every_system_name_that_login_refuses(account, raw, logs, system):
    add_user(account, "ada")
    account.login("ada", "pw", ("h", 1))
    before = (user_rows(raw), raw.execute("SELECT * FROM sysm").fetchall())
    refusal = "Refused system name " + repr(system)[:40]
    assert account.mount(system).startswith(f"Failed to mount system[{system}]: {refusal}")
    assert account.attach("ada", system).startswith(f"Failed to attach ada to {system}: {refusal}")
    assert (user_rows(raw), raw.execute("SELECT * FROM sysm").fetchall()) == before
    assert account.connection == {("h", 1): ("ada", "lab")}
    assert account.login("ada", "pw", ("h", 2)).startswith("LOGINED[ada]")


def test_a_system_name_of_the_longest_file_name_is_taken_and_saved(account, home):
    system = "\u00e9" * 107 + "x"  # 215 bytes in UTF-8
    add_user(account, "ada", system)
    assert account.mount(system) == system + " mounted successfully!"
    account.login("ada", "pw", ("h", 1))
    registry = account.registry(system)
    assert registry.checkpoint() == str(registry.cpdir) and (home / "cfg" / (system + ".ckpt")).is_file()
    assert account.attach("ada", "lab") == "Please login again to make it work!"


@pytest.mark.parametrize("login", [
    lambda a, text: a.login(text, "pw", ("h", 1)),
    lambda a, text: a.signup(text, "pw") + a.login(text, "pw", ("h", 1)),
    lambda a, text: a.signup(text, "pw") + a.signup(text, "pw"),
    lambda a, text: a.mount(text) + a.mount(text),
    lambda a, text: a.attach(text, "lab") + a.attach("ada", text),
], ids=["login", "login unattached", "signup", "mount", "attach"])
def test_a_clients_text_is_logged_on_one_line(account, logs, login):
    account.signup("ada", "pw")
    logs.clear()
    text = "x\r\n2026-12-16 00:00:00,000 CRITICAL [OrvelServer] FORGED\t\x85\u2028"
    try:
        login(account, text)
    except (LookupError, PermissionError):
        pass
    lines = logs.texts("INFO", "OrvelAccount") + logs.texts("WARNING", "OrvelAccount") + \
        logs.texts("ERROR", "OrvelAccount") + logs.texts("CRITICAL", "OrvelAccount")
    assert lines and all("x\\x0d\\x0a2026-12-16 00:00:00,000 CRITICAL [OrvelServer] FORGED\\x09\\x85\\u2028" in line
                         and len(line.splitlines()) == 1 for line in lines)


# ------------------------------------------------------------------- logins


def test_login_reports_the_checkpoint_of_a_new_system(account, home, logs):
    add_user(account, "ada", "lab")
    logs.clear()
    reply = account.login("ada", "pw", ("10.0.0.7", 51234))
    assert reply == f"LOGINED[ada], [Errno 2] No such file or directory: '{home / 'cfg' / 'lab.json'}'"
    assert account.connection == {("10.0.0.7", 51234): ("ada", "lab")}
    assert type(account.msgqueue("ada")) is collections.deque and account.msgqueue("ada").maxlen == 100
    assert list(account.msgqueue("all")) == SHARED + ["ada"]
    registry = account.registry("lab")
    assert type(registry) is OrvelRegistry and registry.cpdir == home / "cfg" / "lab.json"
    assert (home / "cfg" / ".git").is_dir()
    assert logs.lines("OrvelAccount") == []


def test_login_restores_a_system_from_its_checkpoint_file(account, home):
    add_user(account, "ada", "lab.north")
    (home / "cfg").mkdir()
    ckpt = home / "cfg" / "lab.north.ckpt"
    ckpt.write_bytes(_ckpt_encode(OrvelRegistry(registry={"etc": {"a": 1}}).nodes))
    when = time.strftime("%Y-%m-%d %H:%M:%S %a", time.localtime(ckpt.stat().st_mtime))
    assert account.login("ada", "pw") == f"LOGINED[ada], Checkpoint[{when}] loaded from: {ckpt}"
    assert account.registry("lab.north").query("etc.a") == 1
    assert account.connection == {(): ("ada", "lab.north")}


@pytest.mark.parametrize("user, password, error, text", [
    ("bob", "pw", LookupError, 'User "bob" not found, signup first!'),
    ("ada", "no", PermissionError, "Wrong password!"),
    ("eve", "pw", PermissionError, "eve not attached to any system!"),
    ("sly", "pw", ValueError, "Refused system name 'a/b': a system name is one file name"),
    ("nul", "pw", ValueError, "Refused system name 'a\\x00b'"),
    ("big", "pw", ValueError, "Refused system name 'xxxx"),
])
def test_a_refused_login_changes_nothing(account, home, db, logs, user, password, error, text):
    add_user(account, "ada")
    account.signup("eve", "pw")
    # Rows that reached the database another way: attach refuses these systems.
    for name, system in (("sly", "a/b"), ("nul", "a\0b"), ("big", "x" * 216)):
        account.signup(name, "pw")
        db.execute("UPDATE user SET SYSTEM = ? WHERE USER = ?", [system, name])
    logs.clear()
    with pytest.raises(error, match="^" + re.escape(text)):
        account.login(user, password, ("h", 1))
    assert account.connection == {} and list(account.msgqueue("all")) == SHARED and registries(account) == {}
    assert [level for level, _ in logs.lines("OrvelAccount")] == (["CRITICAL"] if error is not ValueError else [])
    assert not (home / "cfg").exists()


def test_users_addresses_queues_and_registries(account):
    for user in ("ada", "bob"):
        add_user(account, user, "lab")
    add_user(account, "cid", "fab")
    first = account.login("ada", "pw", ("h", 1))
    assert account.login("bob", "pw", ("h", 2)) == first.replace("ada", "bob")
    queue = account.msgqueue("ada")
    queue.append("kept")
    assert account.login("ada", "pw", ("h", 3)).startswith("LOGINED[ada], ")
    assert account.msgqueue("ada") is queue and list(queue) == ["kept"]
    # A later login from an address replaces its pair in place.
    account.login("cid", "pw", ("h", 2))
    assert account.connection == {("h", 1): ("ada", "lab"), ("h", 2): ("cid", "fab"), ("h", 3): ("ada", "lab")}
    assert list(account.msgqueue("all")) == SHARED + ["ada", "bob", "cid"]
    assert list(registries(account)) == ["lab", "fab"]
    lab = account.registry("lab")
    account.login("bob", "pw", ("h", 4))
    assert account.registry("lab") is lab


def test_a_queue_keeps_the_newest_hundred_records(account):
    add_user(account, "ada")
    account.login("ada", "pw")
    queue = account.msgqueue("ada")
    for record in range(101):
        queue.append(record)
    assert len(queue) == 100 and queue[0] == 1 and queue.popleft() == 1
    queue.clear()
    with pytest.raises(IndexError):
        queue.popleft()


def test_a_user_named_admin_shares_the_admin_queue(account, db):
    stored(db, "admin", hexdigest("pw"))
    shared = account.msgqueue("admin")
    account.login("admin", "pw", ("h", 1))
    assert account.msgqueue("admin") is shared and list(account.msgqueue("all")) == SHARED


def test_a_registry_that_cannot_be_built_is_built_at_the_next_login(account, home):
    add_user(account, "ada")
    (home / "cfg").write_text("in the way")
    with pytest.raises(FileExistsError):
        account.login("ada", "pw", ("h", 1))
    assert account.connection == {("h", 1): ("ada", "lab")} and "ada" in account.msgqueue("all")
    assert registries(account) == {}
    (home / "cfg").unlink()
    assert account.login("ada", "pw", ("h", 1)).startswith("LOGINED[ada], ")
    assert list(registries(account)) == ["lab"]


def test_login_verifies_through_the_operation_of_the_class(home, db):
    class Trusting(OrvelAccount):
        def verify(self, user, password=None):
            return "lab"

    assert Trusting(home, db).login("anyone", "x").startswith("LOGINED[anyone], ")


# ---------------------------------------------------------------- authorize


def test_authorize_accepts_a_logged_in_address(account, logs):
    add_user(account, "ada")
    account.login("ada", "pw", ("10.0.0.7", 51234))
    logs.clear()
    assert account.authorize("submit", ("10.0.0.7", 51234)) is None
    for address in [("10.0.0.7", 1), ("10.0.0.8", 51234)]:
        with pytest.raises(PermissionError) as refused:
            account.authorize("submit", address)
        assert str(refused.value) == "Please login first!"
    for address in [(), ("10.0.0.7",), ("10.0.0.7", 51234, 0)]:
        with pytest.raises(ValueError):
            account.authorize("submit", address)
    assert logs.lines("OrvelAccount") == []


# ------------------------------------------------------------------- attach


def test_attach_of_a_user_not_logged_in(account, raw, logs):
    account.signup("ada")
    account.signup("bob")
    logs.clear()
    assert account.attach("ada", "lab") == "ada attached to lab successfully!"
    assert account.attach("ada", "never mounted") == "ada attached to never mounted successfully!"
    assert [row[3] for row in user_rows(raw)] == ["never mounted", ""]
    assert logs.lines("OrvelAccount") == [("WARNING", "ada attached to lab successfully!"),
                      ("WARNING", "ada attached to never mounted successfully!")]


def test_attach_of_a_user_without_a_row_changes_nothing(account, raw, logs):
    account.signup("ada")
    logs.clear()
    assert account.attach("Ada", "lab") == "Failed to attach Ada to lab: user Ada not found!"
    assert [row[3] for row in user_rows(raw)] == [""]
    assert logs.lines("OrvelAccount") == [("ERROR", "Failed to attach Ada to lab: user Ada not found!")]


def test_attach_answers_a_failed_statement(account, db):
    account.signup("ada")
    db.execute("DROP TABLE uinr")
    db.execute("DROP TABLE user")
    assert account.attach("ada", "lab") == "Failed to attach ada to lab: SQL: no such table: user!"


def test_attach_ends_the_first_login_and_drops_the_registry_with_the_last_one(account, raw, logs, checkpoints):
    for user in ("ada", "bob"):
        add_user(account, user, "lab")
    account.login("ada", "pw", ("h", 1))
    account.login("bob", "pw", ("h", 2))
    account.login("ada", "pw", ("h", 3))
    queue = account.msgqueue("ada")
    queue.append("progress")
    lab = account.registry("lab")
    logs.clear()
    assert account.attach("ada", "fab") == "Please login again to make it work!"
    assert logs.lines("OrvelAccount") == [("WARNING", "Please login again to make it work!")]
    assert [row[3] for row in user_rows(raw)] == ["fab", "lab"]
    assert account.connection == {("h", 2): ("bob", "lab"), ("h", 3): ("ada", "lab")}
    # Two logins still use the system: its registry stays as it is.
    assert checkpoints == [] and account.registry("lab") is lab
    assert account.attach("ada", "fab") == "Please login again to make it work!"
    assert account.connection == {("h", 2): ("bob", "lab")} and checkpoints == [] and account.registry("lab") is lab
    # The last login of the system ends: its registry is checkpointed once
    # and dropped; the user's queue stays.
    assert account.attach("bob", "fab") == "Please login again to make it work!"
    assert account.connection == {} and checkpoints == [lab] and registries(account) == {}
    assert account.msgqueue("ada") is queue and list(queue) == ["progress"]
    assert list(account.msgqueue("all")) == SHARED + ["ada", "bob"]
    # The next login to the system builds a new registry.
    assert account.login("ada", "pw", ("h", 1)).startswith("LOGINED[ada], ")
    assert account.connection[("h", 1)] == ("ada", "fab") and list(registries(account)) == ["fab"]


@pytest.mark.parametrize("target", ["fab", "lab"])
def test_attach_leaves_the_registry_to_the_other_users_of_the_system(account, raw, checkpoints, target):
    for user in ("ada", "bob"):
        add_user(account, user, "lab")
    account.login("ada", "pw", ("h", 1))
    account.login("bob", "pw", ("h", 2))
    lab = account.registry("lab")
    assert account.attach("ada", target) == "Please login again to make it work!"
    # bob still works in the system: its registry is the same one, unsaved.
    assert account.connection == {("h", 2): ("bob", "lab")}
    assert account.registry("lab") is lab and checkpoints == []
    # bob leaves later: the attach completes and the registry goes then.
    assert account.attach("bob", "fab") == "Please login again to make it work!"
    assert [row[3] for row in user_rows(raw)] == [target, "fab"]
    assert account.connection == {} and checkpoints == [lab] and registries(account) == {}


class StepFails(Exception):
    pass


def failing_replace(account, monkeypatch):
    def replace(*args):
        raise StepFails("no row written")

    monkeypatch.setattr(account.db, "replace", replace)


def failing_checkpoint(account, monkeypatch):
    def checkpoint(self, *args, **kwargs):
        raise StepFails("no checkpoint saved")

    monkeypatch.setattr(OrvelRegistry, "checkpoint", checkpoint, raising=False)


def reported_checkpoint_failure(account, monkeypatch):
    # The registry reports a failed save in its answer instead of raising.
    def checkpoint(self, *args, **kwargs):
        return self.log.error("Failed to save checkpoint: disk full")

    monkeypatch.setattr(OrvelRegistry, "checkpoint", checkpoint, raising=False)


def checkpoint_file_in_the_way(account, monkeypatch):
    # The registry's own save fails: a folder stands where its file goes.
    (account.home / "cfg" / "lab.ckpt").mkdir()
    return (account.home / "cfg" / "lab.ckpt").rmdir


@pytest.mark.parametrize("fail, reason", [
    (failing_replace, "no row written"),
    (failing_checkpoint, "no checkpoint saved"),
    (reported_checkpoint_failure, "Failed to save checkpoint: disk full"),
    (checkpoint_file_in_the_way, "Failed to save checkpoint: [Errno 21] Is a directory: '{home}/cfg/lab.ckpt'"),
])
def test_an_attach_that_fails_changes_nothing(account, home, raw, logs, monkeypatch, fail, reason):
    add_user(account, "ada", "lab")
    account.login("ada", "pw", ("h", 1))
    lab = account.registry("lab")
    queue = account.msgqueue("ada")
    mend = fail(account, monkeypatch)
    reason = reason.format(home=home)
    logs.clear()
    assert account.attach("ada", "fab") == f"Failed to attach ada to fab: {reason}!"
    assert logs.lines("OrvelAccount") == [("ERROR", f"Failed to attach ada to fab: {reason}!")]
    assert [row[3] for row in user_rows(raw)] == ["lab"]
    assert account.connection == {("h", 1): ("ada", "lab")}
    assert account.registry("lab") is lab and account.msgqueue("ada") is queue
    # Once the step succeeds again the same attach completes.
    monkeypatch.undo()
    if mend:
        mend()
    assert account.attach("ada", "fab") == "Please login again to make it work!"
    assert account.connection == {} and registries(account) == {} and [row[3] for row in user_rows(raw)] == ["fab"]


def test_attach_of_a_login_whose_registry_was_never_built(account, raw, home, checkpoints):
    add_user(account, "ada")
    (home / "cfg").write_text("in the way")
    with pytest.raises(FileExistsError):
        account.login("ada", "pw", ("h", 1))
    assert account.attach("ada", "fab") == "Please login again to make it work!"
    assert account.connection == {} and checkpoints == [] and [row[3] for row in user_rows(raw)] == ["fab"]


def test_changes_to_a_dropped_registry_survive_to_the_next_login(account, home):
    add_user(account, "ada", "lab")
    account.login("ada", "pw", ("h", 1))
    account.registry("lab").update("etc.limit", 42)
    assert account.attach("ada", "lab") == "Please login again to make it work!"
    assert (home / "cfg" / "lab.ckpt").is_file() and (home / "cfg" / "lab.json").is_file()
    reply = account.login("ada", "pw", ("h", 1))
    assert reply.startswith("LOGINED[ada], Checkpoint[") and reply.endswith(f"] loaded from: {home / 'cfg' / 'lab.ckpt'}")
    assert account.registry("lab").query("etc.limit") == 42


# ------------------------------------------------------------------ threads


@pytest.mark.threads
def test_sign_ups_from_many_threads(account, raw):
    answers = []
    run_each(16, lambda n: answers.extend(account.signup(f"u{n}.{i}", f"pw{n}") for i in range(5)))
    assert sorted(answers) == sorted(f"u{n}.{i} created successfully!" for n in range(16) for i in range(5))
    assert len(user_rows(raw)) == 80


@pytest.mark.threads
def test_logins_from_many_threads_build_one_registry_per_system(account, logs):
    for n in range(16):
        add_user(account, f"u{n}", f"sys{n % 2}")
    queues = collections.defaultdict(set)

    def work(n):
        for i in range(4):
            assert account.login(f"u{n}", "pw", ("h", n * 10 + i)).startswith(f"LOGINED[u{n}], ")
            queues[n].add(id(account.msgqueue(f"u{n}")))

    run_each(16, work)
    assert len(account.connection) == 64 and list(registries(account)) in (["sys0", "sys1"], ["sys1", "sys0"])
    assert all(len(ids) == 1 for ids in queues.values()) and len(account.msgqueue("all")) == 4 + 16
    for system in ("sys0", "sys1"):
        assert sum("<Repository" in text for text in logs.texts("INFO", f"Registry.{system}")) == 1


@pytest.mark.threads
def test_one_user_logging_in_from_many_threads_gets_one_queue(account):
    add_user(account, "ada")
    run_each(16, lambda n: account.login("ada", "pw", ("h", n)))
    assert len(account.connection) == 16 and list(account.msgqueue("all")) == SHARED + ["ada"]
    assert list(registries(account)) == ["lab"]


@pytest.mark.threads
def test_attach_and_logins_at_once(account, checkpoints):
    # Odd threads log in and attach themselves again, which ends that login;
    # even threads keep logging in to the system and using its registry.
    for n in range(8):
        add_user(account, f"u{n}", "lab")
    answers = []

    def work(n):
        for i in range(5):
            assert account.login(f"u{n}", "pw", ("h", n * 10 + i)).startswith(f"LOGINED[u{n}], ")
            if n % 2:
                answers.append(account.attach(f"u{n}", "lab"))
            else:
                assert type(account.registry("lab")) is OrvelRegistry

    run_each(8, work)
    assert answers == ["Please login again to make it work!"] * 20
    assert sorted(account.connection) == sorted(("h", n * 10 + i) for n in range(0, 8, 2) for i in range(5))
    assert list(registries(account)) == ["lab"] and account.registry("lab") not in checkpoints


@pytest.mark.threads
def test_users_moving_between_systems_while_others_stay(account, raw, checkpoints):
    # Movers log in, use their system's registry and attach to the other
    # system, round after round; stayers remain logged in to "lab" and keep
    # reaching its registry. No registry goes while a login uses its system.
    movers, stayers, rounds = 4, 4, 6
    for n in range(movers):
        add_user(account, f"m{n}", ("lab", "fab")[n % 2])
    for n in range(stayers):
        add_user(account, f"s{n}", "lab")
        account.login(f"s{n}", "pw", ("s", n))
    lab = account.registry("lab")

    def work(n):
        if n < movers:
            user, system = f"m{n}", ("lab", "fab")[n % 2]
            for i in range(rounds):
                account.login(user, "pw", ("m", n * 100 + i))
                assert account.connection[("m", n * 100 + i)] == (user, system)
                assert type(account.registry(system)) is OrvelRegistry
                system = "fab" if system == "lab" else "lab"
                assert account.attach(user, system) == "Please login again to make it work!"
        else:
            user = f"s{n - movers}"
            for i in range(rounds * 4):
                assert account.registry("lab") is lab
                if i % 4 == 0:
                    account.login(user, "pw", ("s", n * 100 + i))

    run_each(movers + stayers, work)
    assert set(pair[1] for pair in account.connection.values()) == {"lab"}
    assert all(pair[0].startswith("s") for pair in account.connection.values())
    assert list(registries(account)) == ["lab"] and account.registry("lab") is lab and lab not in checkpoints
    systems = {row[1]: row[3] for row in user_rows(raw)}
    assert [systems[f"m{n}"] for n in range(movers)] == [("lab", "fab")[(n + rounds) % 2] for n in range(movers)]


# -------------------------------------------------------------- interface


@pytest.mark.parametrize("call, message", [
    (lambda a: a.msgqueue(1), "Argument 'user' has incorrect type (expected str, got int)"),
    (lambda a: a.registry(None), "Argument 'system' has incorrect type (expected str, got NoneType)"),
    (lambda a: a.verify("ada", b"pw"), "Argument 'password' has incorrect type (expected str, got bytes)"),
    (lambda a: a.login("ada", "pw", ["h", 1]), "Argument 'address' has incorrect type (expected tuple, got list)"),
    (lambda a: a.authorize(None, ()), "Argument 'function' has incorrect type (expected str, got NoneType)"),
    (lambda a: a.signup(1), "Argument 'user' has incorrect type (expected str, got int)"),
    (lambda a: a.mount(None), "Argument 'system' has incorrect type (expected str, got NoneType)"),
    (lambda a: a.attach("ada", 1), "Argument 'system' has incorrect type (expected str, got int)"),
])
def test_arguments_are_type_checked_on_entry(account, call, message):
    with pytest.raises(TypeError) as failure:
        call(account)
    assert str(failure.value) == message


def test_attach_takes_both_names():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'system'"):
        OrvelAccount().attach("ada")


def test_signatures():
    assert str(inspect.signature(OrvelAccount)) == "(home='.', database=None)"
    assert str(inspect.signature(OrvelAccount.login)) == (
        "(self, user: str, password: str | None = None, address: tuple = ())")
    assert str(inspect.signature(OrvelAccount.mount)) == "(self, system: str, **kwds)"


def test_account_manager_is_importable_from_the_package():
    import veltra.bases

    assert veltra.bases.OrvelAccount is OrvelAccount and "OrvelAccount" in veltra.bases.__all__


@pytest.mark.parametrize("name", ["runtime", "profile", "memory", "all"])
def test_login_refuses_names_of_the_shared_maps(account, db, name):
    stored(db, name, hexdigest("pw"))
    with pytest.raises(PermissionError, match="reserved"):
        account.login(name, "pw", ("h", 1))
    assert account.connection == {}


def test_login_goes_to_the_system_the_user_is_attached_to_now(account, db, monkeypatch):
    add_user(account, "ada")
    # An attach to "fab" completes while the login checks the password.
    checked = OrvelAccount.verify

    def verify_then_attach(self, user, password=None):
        system = checked(self, user, password)
        self.attach("ada", "fab")
        return system

    monkeypatch.setattr(OrvelAccount, "verify", verify_then_attach)
    account.login("ada", "pw", ("h", 1))
    assert account.connection == {("h", 1): ("ada", "fab")}
