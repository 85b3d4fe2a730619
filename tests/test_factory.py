"""tests/test_factory.py: the module veltra.factory up to a running server.

MANAGER and CLOCK, the classes and their texts, constructing a server (its
members, home folder, server log, store, accounts, recorder, shared run state
and pipeline), the shared run state and the writes that hold its lock, `build`
with its stage workers and four monitor threads, and the end of a server.
Every server runs in a temporary home with a real shared-state process and
real stage worker processes; the `make_server` fixture stops each one and
checks that no child process and no thread is left.
"""

import abc
import gc
import itertools
import logging
import logging.handlers
import multiprocessing
import threading
import time
from pathlib import Path

import pytest

import veltra.factory as factory
from helpers_server import Last, Other, Server, Step, wait_until
from tavelink import OrvelLogger
from veltra.bases import DataBase, Finish, OrvelAccount, OrvelRegistry, OrvelTask
from veltra.pipeline import Pipeline, SharedLock, SharedMap, Stage
from veltra.recorder import OrvelRecorder
from veltra.scheduler import OrvelScheduler
from veltra.thread import MonitorThread

pytestmark = pytest.mark.threads  # every test here starts threads or processes

#: The worker steps with their thread names and members, in the order build makes them.
MONITORS = [("_taskx", "T/Monitor", "tth"), ("_instx", "I/Monitor", "ith"), ("_watch", "W/Monitor", "wth"),
            ("_final", "F/Monitor", "fth")]

#: The clock faces U+1F550 to U+1F567.
FACES = [chr(0x1F550 + i) for i in range(24)]

#: The members construction sets, in its order.
MEMBERS = ["uptime", "sitime", "home", "log", "started", "database", "_AbstractFactory__account",
           "_AbstractFactory__recorder", "_AbstractFactory__scheduler", "lock", "manager",
           "_AbstractFactory__pipeline", "free", "track", "insert", "select", "replace", "alter", "mount", "attach",
           "signup"]

#: The operations of AbstractFactory, in their order of definition.
OPERATIONS = ["__init__", "__mixin__", "setup", "adduser", "login", "msgqueue", "registry", "system", "snapshot",
              "account", "recorder", "scheduler", "pipeline", "build", "waitfor", "cancel", "suspend", "resume",
              "proceed", "shutdown", "restart", "reboot", "execute", "reset", "getid", "save", "fetch", "load",
              "submit", "run", "feed", "error", "help", "memory", "sysinfo", "progress", "_taskx", "_instx",
              "_final", "_watch", "finalize", "process"]

GRAPH = ["create", "remove", "clear", "checkpoint", "setlink", "getlink", "declare", "query", "delete", "update",
         "history"]


#: The child processes that were running when the test began.
_earlier_children = set()


@pytest.fixture(autouse=True)
def note_earlier_children():
    """Notes the child processes that earlier tests leave running on purpose
    (the manager process of a session's fixture): they are not this test's."""
    _earlier_children.clear()
    _earlier_children.update(multiprocessing.active_children())


def children():
    """The child processes that the test started and that still run."""
    return [child for child in multiprocessing.active_children() if child not in _earlier_children]


def monitors(server):
    """The monitor threads that the server holds, by member."""
    return {member: getattr(server, member) for _, _, member in MONITORS if hasattr(server, member)}


def monitor_threads():
    return [thread for thread in threading.enumerate() if thread.name.endswith("/Monitor")]


def shared_copy(server):
    """The shared run state as a plain map, in the order of its entries."""
    return server.manager.copy()


@pytest.fixture
def clean_exit(make_server):
    """For tests that make servers of their own: `make_server`'s end checks
    that the test left no child process and no thread behind."""
    return make_server


@pytest.fixture
def make_own(clean_exit, tmp_path):
    """Makes servers of the test's own classes in temporary homes and shuts
    each one down at the end (before `clean_exit` checks what is left)."""
    made = []

    def make(cls, name="home"):
        server = cls(tmp_path / name)
        made.append(server)
        return server

    yield make
    for server in made:
        server.shutdown()
    made.clear()  # released, so that their shared run states end


# ------------------------------------------------------------ MANAGER and CLOCK


def test_manager_holds_the_eleven_defaults_in_order(server):
    assert type(factory.MANAGER) is dict
    start = factory.MANAGER["start"]
    assert factory.MANAGER == {"index": 0, "start": start, "ready": 0, "pipeline": False, "waiter": None,
                               "error": "", "status": "RUNNING", "readfile": [], "next": True, "info": {},
                               "progress": {}}
    assert list(factory.MANAGER) == ["index", "start", "ready", "pipeline", "waiter", "error", "status",
                                     "readfile", "next", "info", "progress"]
    # The module's load time: before any server was made, not the time of now.
    assert type(start) is float and start <= server.uptime <= time.time()


def test_clock_cycles_the_24_faces_in_order():
    taken = list(itertools.islice(factory.CLOCK, 49))
    first = FACES.index(taken[0])
    assert taken == [FACES[(first + i) % 24] for i in range(49)]


def progress_faces(logs):
    """The clock faces of the progress lines logged so far."""
    return [next(char for char in text if char in FACES) for text in logs.texts("INFO")
            if text.startswith("\U0001F464")]


def run_task(server, tid):
    """Submits a one-step task as "alice" (the fixture's user)."""
    with server.connect():
        server.login("alice")
        server.submit(OrvelTask(tid, {"steps": 1}, name=f"task-{tid}"))


def test_clock_is_one_cycle_for_every_server(make_server, logs):
    servers = [make_server("one"), make_server("two")]
    for server in servers:
        server.build([Step, Last], [(), ()])
    expected = []
    for number, server in enumerate(servers, 1):
        # Taken here, the next face of the one cycle; the watcher of either
        # server writes the two after it (step 0 and the end of the task).
        face = FACES.index(next(factory.CLOCK))
        expected += [FACES[(face + 1) % 24], FACES[(face + 2) % 24]]
        run_task(server, number)
        assert wait_until(lambda: len(progress_faces(logs)) == 2 * number, 30)
    assert progress_faces(logs) == expected


# ------------------------------------------------------------ the classes


def test_graph_mixin_stands_for_the_class_and_carries_the_registry_texts():
    mixin = factory._GraphMixIn
    assert not isinstance(mixin, type)
    cls = mixin()
    assert isinstance(cls, type) and mixin(1, 2, key="ignored") is cls
    assert factory.AbstractFactory.__bases__ == (abc.ABC, cls)
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert [name for name in vars(cls) if not name.startswith("__")] == GRAPH
    for name in GRAPH:
        assert getattr(cls, name).__doc__ == getattr(OrvelRegistry, name).__doc__, name
    assert [name for name in GRAPH if getattr(cls, name).__doc__ is None] == ["clear", "setlink", "getlink",
                                                                               "declare"]


def test_operations_in_their_order_of_definition():
    own = [name for name in vars(factory.AbstractFactory) if name in OPERATIONS]
    assert own == OPERATIONS
    assert factory.AbstractFactory.__abstractmethods__ == frozenset({"run"})


FACTORY_DOC = (" |> OrvelScheduler(submit & compile)\n"
               "        -> InstructionStream(insert & compare)\n"
               "        >| Feed[nqueue|pqueue] -> Pipeline[iqueue]\n"
               "    ")
RUN_DOC = "Execute a task once the last task is finished\n\n        Args:\n            task (OrvelTask): [description]\n        "
BUILD_DOC = ("Build a facotry with a pipeline of given-stage and start to work\n\n        Args:\n"
             "            stages (list): stage worker list\n"
             "            args (list[tuple]): max workers of each stage\n        ")


@pytest.mark.parametrize("name, text", [
    (None, FACTORY_DOC),
    ("run", RUN_DOC),
    ("build", BUILD_DOC),
    ("recorder", "shared\n        "),
    ("scheduler", "shared\n        "),
    ("pipeline", "shared\n        "),
    ("account", None),
    ("__init__", None),
    ("setup", None),
    ("__mixin__", None),
    ("reset", OrvelRecorder.start.__doc__),
    ("save", OrvelRecorder.save.__doc__),
    ("load", OrvelRecorder.read.__doc__),
])
def test_documentation_texts(name, text):
    owner = factory.AbstractFactory if name is None else vars(factory.AbstractFactory)[name]
    assert owner.__doc__ == text


def test_the_recorder_texts_are_there_to_borrow():
    assert all([OrvelRecorder.start.__doc__, OrvelRecorder.save.__doc__, OrvelRecorder.read.__doc__])


class WithoutRun(factory.AbstractFactory):
    def client(self):
        return {"host": "127.0.0.1", "port": 0}


@pytest.mark.parametrize("cls", [factory.AbstractFactory, WithoutRun])
def test_an_abstract_class_is_refused_before_anything_is_made(tmp_path, cls):
    with pytest.raises(TypeError, match="abstract method 'run'"):
        cls(tmp_path / "home")
    assert not (tmp_path / "home").exists()
    assert children() == []


# ------------------------------------------------------------ construction


def test_members_in_construction_order(server, tmp_path):
    assert list(vars(server)) == ["calls", "local", *MEMBERS]
    assert type(server.uptime) is float and server.uptime <= time.time()
    assert server.sitime == 0.0 and server.started is False
    assert server.home == tmp_path / "home" and isinstance(server.home, Path)
    assert type(server.log) is OrvelLogger and server.log.name == "OrvelServer"
    assert type(server.database) is DataBase and (server.home / "checkpoint.db").is_file()
    assert type(server.account) is OrvelAccount
    assert type(server.recorder) is OrvelRecorder
    assert type(server.scheduler) is OrvelScheduler
    assert type(server.lock) is SharedLock and type(server.manager) is SharedMap
    pipeline = server.pipeline
    assert type(pipeline) is Pipeline and pipeline.iqueue._maxsize == 1
    assert pipeline.lock is server.lock and pipeline.manager is server.manager
    assert pipeline.stages == [] and pipeline.pool == []


def test_construction_starts_the_shared_state_process_and_no_thread(clean_exit, tmp_path):
    threads = set(threading.enumerate())
    server = clean_exit()
    (shared,) = children()
    assert set(threading.enumerate()) == threads
    assert not monitors(server)
    server.shutdown()
    # The shared run state lives as long as the server (the fixture's end
    # checks that it ends with the server's release).
    assert shared.is_alive() and server.manager.copy() == {"status": "SHUTDOWN"}


class Recording(Server):
    """Records the members that exist when `setup` and `__mixin__` are called."""

    def setup(self):
        self.seen = [("setup", list(vars(self)))]
        super().setup()

    def __mixin__(self):
        self.seen.append(("__mixin__", list(vars(self))))
        super().__mixin__()


def test_setup_and_mixin_are_the_objects_own(make_own):
    server = make_own(Recording)
    before = ["calls", "local", *MEMBERS[:4]]
    assert server.seen == [("setup", before), ("__mixin__", [*before, "seen", *MEMBERS[4:12]])]


class NoSetup(Server):
    def setup(self):
        pass


@pytest.mark.parametrize("name", ["account", "recorder", "scheduler", "pipeline"])
def test_properties_before_setup_are_missing(clean_exit, tmp_path, name):
    server = NoSetup(tmp_path / "home")
    with pytest.raises(AttributeError):
        getattr(server, name)
    assert children() == []


def test_home_folder_is_created_with_its_parents(clean_exit, tmp_path):
    home = tmp_path / "a" / "b" / "home"
    clean_exit(home.relative_to(tmp_path))
    assert home.is_dir() and (home / "checkpoint.db").is_file()


def test_existing_home_folder_is_used_with_its_contents(clean_exit, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "notes.txt").write_text("kept")
    server = clean_exit()
    assert server.home == home and (home / "notes.txt").read_text() == "kept"


def server_log_file():
    """The file of the server log that `ilog` set up last."""
    (handler,) = [handler for handler in logging.getLogger("OrvelServer").handlers
                  if getattr(handler, "_tavelink", False)]
    return Path(handler.baseFilename)


@pytest.mark.parametrize("where, error", [("file", FileExistsError), ("file/home", NotADirectoryError)])
def test_home_that_cannot_be_a_folder(clean_exit, tmp_path, where, error):
    clean_exit("earlier")  # sets up the server log in its own home
    log_file = server_log_file()
    (tmp_path / "file").write_text("")
    with pytest.raises(error) as failure:
        Server(tmp_path / where)
    assert failure.value.filename == str(tmp_path / where)
    # The server log is not set up and nothing else is started.
    assert server_log_file() == log_file
    assert len(children()) == 1


def test_store_failure_makes_nothing_after_it(clean_exit, tmp_path):
    (tmp_path / "home" / "checkpoint.db").mkdir(parents=True)
    made = []

    class Watched(Server):
        def setup(self):
            try:
                super().setup()
            finally:
                made.extend(vars(self))

    with pytest.raises(RuntimeError, match="unable to open database file"):
        Watched(tmp_path / "home")
    assert made == ["calls", "local", *MEMBERS[:5]]
    assert children() == []


def test_mixin_failure_keeps_the_names_before_it(clean_exit, tmp_path):
    made = []

    class Lacking:
        """An account manager without `attach`."""

        def __init__(self, real):
            self.mount, self.signup = real.mount, real.signup

    class Spoiled(Server):
        def __mixin__(self):
            self._AbstractFactory__account = Lacking(self._AbstractFactory__account)
            try:
                super().__mixin__()
            finally:
                made.extend(vars(self))

    with pytest.raises(AttributeError, match="attach"):
        Spoiled(tmp_path / "home")
    assert made == ["calls", "local", *MEMBERS[:-2]]
    # The shared-state process of the failed object ends when the object goes.
    gc.collect()
    assert wait_until(lambda: not children(), 10)


@pytest.mark.parametrize("settings, level, when, count", [
    ({}, 10, "H", 100),
    ({"level": 20, "when": "M", "count": 3}, 20, "M", 3),
    ({"level": 30, "when": "midnight", "count": 7, "colour": "blue", "port": 1}, 30, "midnight", 7),
])
def test_server_log_settings_reach_ilog_unchanged(make_server, tmp_path, monkeypatch, settings, level, when,
                                                  count):
    made = []

    class Handler(logging.handlers.TimedRotatingFileHandler):
        def __init__(self, filename, when="h", interval=1, backupCount=0, **kwds):
            made.append((filename, when, backupCount))
            super().__init__(filename, when, interval, backupCount, **kwds)

    monkeypatch.setattr(logging.handlers, "TimedRotatingFileHandler", Handler)
    server = make_server(**settings)
    assert made == [(str(tmp_path / "home" / "log" / "OrvelServer.log"), when, count)]
    assert logging.getLogger("OrvelServer").level == level
    assert server.log.name == "OrvelServer"


def test_bound_operations_act_on_their_own_objects(server):
    owners = {"free": server.recorder, "track": server.recorder, "insert": server.database,
              "select": server.database, "replace": server.database, "alter": server.database,
              "mount": server.account, "attach": server.account, "signup": server.account}
    for name, owner in owners.items():
        assert getattr(server, name).__self__ is owner, name
    # The factory's own operations of names the three objects also have stay its own.
    for name in ("create", "delete", "save", "fetch", "login", "msgqueue", "registry"):
        assert name not in vars(server) and getattr(type(server), name) is getattr(factory.AbstractFactory, name)

    assert server.signup("bob").startswith("bob created")
    assert server.mount("plant").startswith("plant mounted")
    assert server.attach("bob", "plant").startswith("bob attached")
    assert server.select(["USER", "SYSTEM"], ["bob"], ["USER"], table="user", fuzzy=False) == [("bob", "plant")]
    assert server.database.select(["SYSTEM"], ["plant"], ["SYSTEM"], table="sysm", fuzzy=False) == [("plant",)]
    server.recorder.initialize(5, "task", "bob", 0, "plant", {})
    assert server.track(5)["status"] == "Pending"
    assert server.free(5) is True
    assert server.recorder.free(5) is False  # the recorder's own record went


@pytest.mark.parametrize("name", ["account", "recorder", "scheduler", "pipeline"])
def test_properties_give_the_one_object_and_cannot_be_set(server, name):
    member = getattr(server, f"_AbstractFactory__{name}")
    assert getattr(server, name) is member and getattr(server, name) is member
    with pytest.raises(AttributeError):
        setattr(server, name, object())
    with pytest.raises(AttributeError):
        delattr(server, name)
    assert getattr(server, name) is member


# ------------------------------------------------------------ shared run state


def test_shared_run_state_is_empty_before_build(server):
    assert shared_copy(server) == {}
    with pytest.raises(KeyError):
        server.manager["status"]


def test_two_servers_have_their_own_shared_state(make_server):
    one, two = make_server("one"), make_server("two")
    assert len(children()) == 2
    assert one.manager is not two.manager and one.lock is not two.lock
    for name in ("lock", "database", "account", "recorder", "scheduler", "pipeline"):
        assert getattr(one, name) is not getattr(two, name), name
    one.build([], [])
    assert shared_copy(two) == {}
    one.shutdown()
    # The other server's shared state serves it as before.
    two.build([], [])
    assert shared_copy(two) == factory.MANAGER and len(children()) == 2


class LockSpy:
    """The server's lock, noting which thread holds it."""

    def __init__(self, lock):
        self.lock = lock
        self.holder = None

    def acquire(self, *args, **kwds):
        taken = self.lock.acquire(*args, **kwds)
        if taken:
            self.holder = threading.get_ident()
        return taken

    def release(self):
        self.holder = None
        self.lock.release()

    __enter__ = acquire

    def __exit__(self, *failure):
        self.release()


class MapSpy:
    """The server's shared map, noting every write and whether its writer held the lock."""

    def __init__(self, manager, lock):
        self.manager, self.lock, self.writes = manager, lock, []

    def __getitem__(self, key):
        return self.manager[key]

    def __setitem__(self, key, value):
        self.writes.append((key, self.lock.holder == threading.get_ident()))
        self.manager[key] = value

    def __getattr__(self, name):
        return getattr(self.manager, name)


@pytest.fixture
def spied(server, monkeypatch):
    """The server, built without stages, its lock and shared map watched."""
    server.build([], [])
    lock = LockSpy(server.lock)
    monkeypatch.setattr(server, "lock", lock)
    monkeypatch.setattr(server, "manager", MapSpy(server.manager, lock))
    return server


HELD = True
FREE = False


def logged_in(server):
    """The server, its calling thread logged in as alice (as the default client)."""
    server.login("alice")
    return server


@pytest.mark.parametrize("operation, writes", [
    (lambda s: s.suspend(), [("status", HELD)]),
    (lambda s: s.resume(), [("status", HELD)]),
    (lambda s: s.proceed(False), [("next", HELD)]),
    (lambda s: s.proceed(), [("next", HELD)]),
    (lambda s: s.error(), [("error", HELD)]),
    (lambda s: s.sysinfo(True), [("info", HELD)]),
    (lambda s: logged_in(s).reset(7, {"system": "lab"}), [("start", FREE)]),
    # The seeding, and the next-task gate opened once the build is done.
    (lambda s: s.build([], []), [(key, FREE) for key in factory.MANAGER] + [("next", HELD)]),
], ids=["suspend", "resume", "proceed false", "proceed", "error", "sysinfo", "reset", "build"])
def test_writes_that_hold_the_lock(spied, operation, writes):
    operation(spied)
    assert spied.manager.writes == writes
    assert spied.lock.lock.acquire(False)
    spied.lock.lock.release()


class Watchful(Server):
    """A server whose `client` hook notes whether the server's lock was free."""

    def client(self):
        free = self.lock.acquire(False)
        if free:
            self.lock.release()
        self.calls.append(("client", free))
        return super().client()


@pytest.mark.parametrize("operation", [
    lambda server: server.save(1),
    lambda server: server.save(1, name="task"),
    lambda server: server.reset(2, {"name": "task"}),
    lambda server: server.registry(),
    lambda server: server.msgqueue(),
], ids=["save", "save with meta", "reset", "registry", "msgqueue"])
def test_the_client_hook_runs_without_the_lock(make_own, operation):
    server = make_own(Watchful)
    server.adduser("alice", "lab")
    with server.connect():
        server.login("alice")
        server.calls.clear()
        operation(server)
    assert server.calls and all(free for _, free in server.calls), server.calls


@pytest.mark.parametrize("operation", [lambda server: server.error(), lambda server: server.save(1)],
                         ids=["error before build", "save without a login"])
def test_a_failure_leaves_the_lock_free(server, operation):
    with pytest.raises(KeyError):
        operation(server)
    assert server.lock.acquire(False)
    server.lock.release()


# ------------------------------------------------------------ build


def test_build_seeds_the_state_starts_the_stages_and_four_monitors(server):
    args = ("None", 2)
    server.build([Step, Last], [args, []])
    assert list(shared_copy(server).items()) == [*factory.MANAGER.items(), ("Step", 1), ("Last", 1)]
    stages = server.pipeline.stages
    assert [type(stage) for stage in stages] == [Stage, Stage]
    assert [(stage.executor, stage.nprocess, stage.maxsize) for stage in stages] == [(Step, 1, 1), (Last, 1, 1)]
    assert stages[0].args is args and stages[1].args == []
    assert [len(workers) for workers in server.pipeline.pool] == [1, 1]
    assert all(worker.is_alive() for workers in server.pipeline.pool for worker in workers)
    assert len(children()) == 3

    threads = monitors(server)
    assert list(threads) == [member for _, _, member in MONITORS]
    for _, name, member in MONITORS:
        thread = threads[member]
        assert type(thread) is MonitorThread and thread.name == name and thread.daemon is False
        assert thread.parent is server and thread.is_alive()
    assert monitor_threads() == list(threads.values())


@pytest.mark.parametrize("stages, args, name, given", [
    ((Step,), [()], "stages", "tuple"),
    ([Step], ((),), "args", "tuple"),
    (None, [], "stages", "NoneType"),
    ([], {}, "args", "dict"),
])
def test_build_refuses_other_types_and_does_nothing(server, stages, args, name, given):
    with pytest.raises(TypeError) as failure:
        server.build(stages, args)
    assert str(failure.value) == f"Argument '{name}' has incorrect type (expected list, got {given})"
    assert shared_copy(server) == {} and not monitors(server)


def test_args_shorter_than_stages(server):
    with pytest.raises(IndexError):
        server.build([Step, Last], [()])
    # Refused before anything changed: not seeded, no stage, no worker and no thread.
    assert shared_copy(server) == {}
    assert server.pipeline.stages == [] and server.pipeline.pool == []
    assert not monitors(server) and not monitor_threads()
    assert len(children()) == 1


def test_args_longer_than_stages_are_ignored(server):
    server.build([Step], [(), "never read", 3])
    assert [stage.args for stage in server.pipeline.stages] == [()]
    assert list(shared_copy(server)) == [*factory.MANAGER, "Step"]


def test_empty_build_starts_the_monitors_and_no_worker(server):
    server.build([], [])
    assert shared_copy(server) == factory.MANAGER
    assert server.pipeline.pool == [] and len(children()) == 1
    assert [thread.name for thread in monitors(server).values()] == [name for _, name, _ in MONITORS]
    assert all(thread.is_alive() for thread in monitors(server).values())


def test_second_build_seeds_again_and_keeps_the_four_threads(server):
    server.build([], [])
    threads = monitors(server)
    server.manager.update(ready=5, status="PENDING", next=False, extra="kept")
    server.build([], [])
    assert monitors(server) == threads and monitor_threads() == list(threads.values())
    assert shared_copy(server) == {**factory.MANAGER, "extra": "kept"}


def test_build_after_powering_off_runs_new_workers(server):
    server.build([Step, Last], [(), ()])
    first = [worker for workers in server.pipeline.pool for worker in workers]
    threads = monitors(server)
    server.pipeline.power("off")
    server.build([Other, Last], [(), ()])
    workers = [worker for workers in server.pipeline.pool for worker in workers]
    assert not set(workers) & set(first) and all(worker.is_alive() for worker in workers)
    assert monitors(server) == threads
    assert list(shared_copy(server)) == [*factory.MANAGER, "Step", "Last", "Other"]
    # The new workers carry a task through to its end.
    run_task(server, 1)
    assert wait_until(lambda: server.track(1)["status"] == "Finished", 30), server.track(1)


class OwnStorage(Server):
    """A server whose storage worker step is its own."""

    def _final(self):
        self.calls.append(threading.current_thread().name)
        return False


def test_monitor_steps_are_looked_up_on_the_object(make_own):
    server = make_own(OwnStorage)
    server.build([], [])
    assert wait_until(lambda: "F/Monitor" in server.calls, 10)


class LateWatcher(Server):
    """A server whose result watcher cannot be looked up the first time."""

    refusals = 1

    @property
    def _watch(self):
        if self.refusals:
            self.refusals -= 1
            raise RuntimeError("no watcher yet")
        return super()._watch


def test_failed_monitor_leaves_the_later_ones_to_the_next_build(make_own):
    """The build fails as it makes the third monitor: the server says that
    it does not run, so the two made end, and the next build makes all four."""
    server = make_own(LateWatcher)
    with pytest.raises(RuntimeError, match="no watcher yet"):
        server.build([], [])
    first = monitors(server)
    assert list(first) == ["tth", "ith"] and server.manager["status"] == "SHUTDOWN"
    assert wait_until(lambda: not any(thread.is_alive() for thread in first.values()), 10)
    server.build([], [])
    threads = monitors(server)
    assert list(threads) == ["tth", "ith", "wth", "fth"]
    assert all(thread.is_alive() for thread in threads.values())
    assert monitor_threads() == list(threads.values())


# ------------------------------------------------------------ the end of a server


def finish_workers(server):
    """The stop path of the stage workers: one `Finish` per worker of the
    first stage, put into the pipeline's input."""
    for _ in server.pipeline.pool[0]:
        server.pipeline.put(Finish(0, 0, []))


def test_finish_records_end_the_server_without_a_shutdown_call(server):
    server.build([Step, Last], [(), ()])
    threads = list(monitors(server).values())
    finish_workers(server)
    # Every monitor notices "SHUTDOWN"; the result watcher shuts the server
    # down, which ends the stage workers. The shared-state process serves
    # the server until it is released.
    assert wait_until(lambda: not any(thread.is_alive() for thread in threads), 30)
    assert wait_until(lambda: [child.name for child in children()] == ["SharedState"], 30), children()
    assert server.calls == [("terminate", True)]


def test_shutdown_of_a_built_server_stops_its_workers_and_then_its_monitors(server):
    server.build([Step, Last], [(), ()])
    threads = list(monitors(server).values())
    server.shutdown()
    assert [child.name for child in children()] == ["SharedState"]
    assert ("terminate", True) in server.calls
    # Each monitor ends at its next turn, once the concrete server's
    # `terminate` has written "SHUTDOWN".
    assert wait_until(lambda: not any(thread.is_alive() for thread in threads), 30)


@pytest.mark.parametrize("end", [
    lambda server: server.shutdown(),
    lambda server: (server.build([], []), server.shutdown()),
    lambda server: (server.build([Step, Last], [(), ()]), finish_workers(server)),
], ids=["never built", "built and shut down", "finished by its workers"])
def test_an_ended_server_can_be_shut_down_again(server, end):
    end(server)
    assert wait_until(lambda: [child.name for child in children()] == ["SharedState"], 30)
    assert wait_until(lambda: not monitor_threads(), 30)
    told = server.calls.count(("terminate", True))
    # A later shutdown repeats every step, the concrete server's hook too,
    # on a server whose monitors have ended.
    server.shutdown()
    assert server.calls.count(("terminate", True)) == told + 1
    assert [child.name for child in children()] == ["SharedState"]


def test_shutdowns_from_several_threads_at_once(make_server):
    for round_ in range(3):
        server = make_server(f"home{round_}")
        server.build([Step, Last], [(), ()])
        failures = []

        def stop():
            try:
                server.shutdown()
            except BaseException as failure:  # noqa: BLE001 - reported below
                failures.append(failure)

        threads = [threading.Thread(target=stop) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not any(thread.is_alive() for thread in threads), "a shutdown hangs"
        assert failures == []
        assert wait_until(lambda: not monitor_threads(), 30)
        # Each server's shared state lives until the server is released.
        assert [child.name for child in children()] == ["SharedState"] * (round_ + 1)
