"""A server's registry operations and what it tells about itself: the
forwarders of `_GraphMixIn`, `snapshot`, `memory` with the memory log,
`sysinfo` and `help`."""

import inspect
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from helpers_factory import CLIENT, build, memory_texts, reaches, submit
from helpers_server import Server, wait_until
from veltra.bases import OrvelRegistry, Snapshot, get_memory_by_pid
from veltra.factory import AbstractFactory

pytestmark = pytest.mark.threads  # every test here starts threads or processes

FORWARDERS = ["create", "remove", "clear", "checkpoint", "setlink", "getlink", "declare", "query", "delete",
              "update", "history"]

STRANGER = ("10.9.9.9", 4)


@pytest.fixture
def alice(server):
    """The server, with the test's thread logged in as alice of "lab"."""
    with server.connect():
        server.login("alice")
        yield server


class Recording:
    """Stands for a registry: answers every call with a new marker of its own
    and keeps the calls."""

    def __init__(self):
        self.calls = []
        self.answers = []

    def __getattr__(self, name):
        def operation(*args, **kwds):
            self.calls.append((name, args, kwds))
            self.answers.append(object())
            return self.answers[-1]

        return operation


@pytest.fixture
def recording(alice):
    """alice's system "lab" served by a `Recording` instead of its registry."""
    registries = alice.account.registry("all")  # the server's own map
    real, registries["lab"] = registries["lab"], Recording()
    yield registries["lab"]
    registries["lab"] = real


# ------------------------------------------------------------- forwarders


def test_the_forwarders_carry_the_registry_texts_and_declare_their_parameters():
    declared = {
        "create": "(self, node: str, uobj)",
        "remove": "(self, node: str = 'Q1')",
        "clear": "(self)",
        "checkpoint": "(self, save=True, tid: int = -1, ckpt=None, wicom=False, check=False)",
        "setlink": "(self, path: str, value: str)",
        "getlink": "(self, path: str)",
        "declare": "(self, regex: list)",
        "query": "(self, path: str, keyword: str = '', qtype: str = 'dict')",
        "delete": "(self, path: str)",
        "update": "(self, path: str, value)",
        "history": "(self, clear=False)",
    }
    assert list(declared) == FORWARDERS
    for name in FORWARDERS:
        forwarder = getattr(AbstractFactory, name)
        assert forwarder.__doc__ == getattr(OrvelRegistry, name).__doc__, name
        assert str(inspect.signature(forwarder)) == declared[name]


@pytest.mark.parametrize(
    "name, args, kwds, passed",
    [
        ("create", ("Q2", [1]), {}, ("Q2", [1])),
        ("remove", (), {}, ("Q1",)),
        ("remove", ("Q7",), {}, ("Q7",)),
        ("clear", (), {}, ()),
        ("checkpoint", (), {}, (True, -1, None, False, False)),
        ("checkpoint", (), {"check": True, "tid": 3}, (True, 3, None, False, True)),
        ("checkpoint", (0, 5, None, 1, 0), {}, (0, 5, None, 1, 0)),  # flags are not tested
        ("setlink", ("var.p", "&etc.port"), {}, ("var.p", "&etc.port")),
        ("getlink", ("var.p",), {}, ("var.p",)),
        ("declare", (["x.*"],), {}, (["x.*"],)),
        ("query", ("etc",), {}, ("etc", "", "dict")),
        ("query", (), {"path": "etc", "qtype": "object"}, ("etc", "", "object")),
        ("query", ("etc", "p", "object"), {}, ("etc", "p", "object")),
        ("delete", ("etc.port",), {}, ("etc.port",)),
        ("update", ("etc.port", {"a": 1}), {}, ("etc.port", {"a": 1})),
        ("history", (), {}, (False,)),
        ("history", (True,), {}, (True,)),
    ],
)
def test_a_forwarder_calls_the_callers_registry_with_every_argument_in_order(recording, alice, name, args,
                                                                               kwds, passed):
    answer = getattr(alice, name)(*args, **kwds)
    assert recording.calls == [(name, passed, {})]
    assert answer is recording.answers[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda server: server.create(5, {}),
        lambda server: server.remove(None),
        lambda server: server.checkpoint(tid="3"),
        lambda server: server.setlink("var.p", 5),
        lambda server: server.getlink(b"var.p"),
        lambda server: server.declare(("x.*",)),
        lambda server: server.query("etc", None),
        lambda server: server.query("etc", "", 1),
        lambda server: server.delete(["etc"]),
        lambda server: server.update(1, 2),
        lambda server: server.snapshot(1),
        lambda server: server.snapshot("dict", []),
        lambda server: server.snapshot("dict", {}, "3"),
    ],
    ids=["create-node", "remove-node", "checkpoint-tid", "setlink-value", "getlink-path", "declare-regex",
         "query-keyword", "query-qtype", "delete-path", "update-path", "snapshot-stype", "snapshot-base",
         "snapshot-tid"],
)
def test_arguments_of_the_wrong_type_are_refused_before_any_registry_is_asked(recording, alice, call):
    with alice.connect(*STRANGER):  # a caller without a login: no registry to be found
        with pytest.raises(TypeError):
            call(alice)
    assert recording.calls == []


@pytest.mark.parametrize("name, args", [("create", ("Q2", 1)), ("clear", ()), ("query", ("etc",)),
                                        ("history", ()), ("snapshot", ())])
def test_a_caller_without_login_reaches_no_registry(recording, alice, logs, name, args):
    with alice.connect(*STRANGER):
        with pytest.raises(KeyError, match=re.escape("Please login first ('10.9.9.9', 4)!")):
            getattr(alice, name)(*args)
    assert recording.calls == []


def test_the_forwarders_work_on_the_callers_registry(alice, git):
    """A few calls through the factory, read back from the registry itself."""
    registry = alice.registry()
    assert alice.create("Q1", {"a": 1}) == "Q1 created!"
    assert registry.query("Q1") == {"a": 1}
    alice.update("etc.port", 80)
    assert alice.setlink("var.p", "&etc.port").endswith("will be added!")
    assert alice.getlink("var.p") == "&etc.port" and alice.query("var.p") == 80
    assert alice.setlink("var.q", "etc.port") == 'link(string) must start with "@" or "&"'
    assert alice.query("etc", "po") == ["port"]
    assert alice.remove() == "Q1 removed!" and "Q1" not in registry.snapshot("dict")
    assert alice.checkpoint(check=True) is True and alice.checkpoint(check=True) is False
    assert alice.checkpoint() == str(alice.home / "cfg" / "lab.json")
    assert json.loads((alice.home / "cfg" / "lab.json").read_text())["etc"] == {"port": 80}
    assert git.head() is None  # written, not committed
    assert alice.delete("etc.port") == "etc.port deleted!" and registry.query("etc") == {}
    assert alice.clear() is None and registry.snapshot("dict") == {}


# ------------------------------------------------------------------ snapshot


def test_snapshot_of_the_live_registry(alice):
    alice.update("etc.port", 80)
    assert alice.snapshot() == alice.registry().snapshot("dict")
    assert alice.snapshot(tid=0) == alice.snapshot(tid=-3) == alice.snapshot()
    view = alice.snapshot("registry")
    alice.update("etc.port", 90)
    assert view.query("etc.port") == 80 and alice.query("etc.port") == 90
    with pytest.raises(AssertionError, match="wrong snapshot type!"):
        alice.snapshot("list")


@pytest.mark.parametrize("stype, tid", [("dict", 0), ("list", 0), ("registry", 7)])
def test_snapshot_over_a_given_map_needs_no_login(alice, stype, tid):
    with alice.connect(*STRANGER):
        view = alice.snapshot(stype, {"etc": {"port": 80}}, tid)
    assert type(view) is Snapshot
    assert view.query("etc.port") == 80


def test_snapshot_of_a_task_that_was_never_saved_answers_the_failure(alice):
    assert alice.snapshot(tid=99) == "Failed to get snapshot[99]: 99"
    submit(alice, 5)  # known to the recorder, never saved: no commit
    assert alice.snapshot(tid=5).startswith("Failed to get snapshot[5]: ")
    with alice.connect(*STRANGER):
        assert alice.snapshot(tid=5) == "Failed to get snapshot[5]: \"Please login first ('10.9.9.9', 4)!\""


def test_snapshot_of_a_finished_task_reads_its_commit(alice, git):
    """The map committed for a task of any system: alice reads back her own
    task's, bob the one he ran on the system "plant"; neither reads the other's."""
    alice.adduser("bob", "plant")
    build(alice)
    alice.update("etc.port", 80)
    submit(alice, 3)
    bob = ("10.0.0.8", 4321)
    with alice.connect(*bob):
        alice.login("bob")
        alice.update("etc.mode", "fast")
        submit(alice, 4)
        assert reaches(alice, 4)
        bobs = alice.snapshot()
    assert reaches(alice, 3)
    alices = alice.snapshot()
    alice.update("etc.port", 90)

    assert alice.snapshot(tid=3) == alices and alice.snapshot()["etc"] == {"port": 90}
    assert alice.snapshot(tid=4) == "Failed to get snapshot[4]: Task[4] belongs to another user!"
    with alice.connect(*bob):
        assert alice.snapshot(tid=4) == bobs and bobs["etc"] == {"mode": "fast"}
        assert alice.snapshot(tid=3) == "Failed to get snapshot[3]: Task[3] belongs to another user!"
    for tid, system, client in [(3, "lab", CLIENT), (4, "plant", bob)]:
        commit = alice.track(tid, memory=False)["committed"]
        with alice.connect(*client):
            assert alice.snapshot(tid=tid) == json.loads(git.files(commit)[f"{system}.json"])


# -------------------------------------------------------------------- memory


def meminfo(key):
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024


def test_memory_of_a_process_and_of_the_machine(server):
    process, available = server.memory()
    assert available == pytest.approx(meminfo("MemAvailable"), rel=0.1)
    assert process == pytest.approx(get_memory_by_pid(os.getpid()), rel=0.2)
    assert server.memory(os.getpid(), True)[0] >= server.memory(os.getpid())[0] * 0.9
    with pytest.raises(ProcessLookupError):
        server.memory(2**22 + 1)  # above the kernel's largest process id
    with pytest.raises(TypeError):
        server.memory("1")


def test_a_sample_reads_the_listed_processes_afresh(server):
    # The server's sample keeps its processes' figure files open between two
    # listings: a child that grows shows at once, one that ended counts nothing.
    code = "import sys; b = bytearray(int(sys.stdin.readline()) << 20); print(flush=True); sys.stdin.readline()"
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = server.memory(os.getpid(), True)[0]  # lists the child
        child.stdin.write("60\n")
        child.stdin.flush()
        child.stdout.readline()
        grown = server.memory(os.getpid(), True)[0]
        assert grown >= first + 55
    finally:
        child.kill()
        child.wait()
    assert server.memory(os.getpid(), True)[0] <= grown - 55


def test_the_memory_log_is_the_accounts_map_and_a_flush_writes_and_empties_it(server):
    log = server.account.msgqueue("memory")
    assert server.memory(-1) == log == {} and server.memory(-1) is not log  # a copy for the caller
    log["20260101 00:00:00"] = [1.5, 2.5]
    log["20260101 00:00:01"] = [1.5, 2.25]
    before = server.uptime
    minute = time.strftime("%Y%m%d%H%M")
    assert server.memory(-2) is None
    assert server.memory(-1) == {} and server.uptime > before
    files = sorted((server.home / "log" / "memory").iterdir())
    assert [path.name for path in files] in ([f"{minute}.json"], [f"{time.strftime('%Y%m%d%H%M')}.json"])
    assert files[0].read_text() == '{"20260101 00:00:00": [1.5, 2.5], "20260101 00:00:01": [1.5, 2.25]}'


def test_flushes_append_their_texts_to_the_file_of_their_minute(server):
    log = server.account.msgqueue("memory")
    while True:
        minute = time.strftime("%Y%m%d%H%M")
        log["a"] = [1.0, 2.0]
        server.memory(-2)
        server.memory(-2)  # an empty log is written as an empty map
        if time.strftime("%Y%m%d%H%M") == minute:
            break
        for path in (server.home / "log" / "memory").iterdir():  # the minute turned: try again
            path.unlink()
    assert (server.home / "log" / "memory" / f"{minute}.json").read_text() == '{"a": [1.0, 2.0]}{}'


def block_folder(home):
    (home / "log" / "memory").write_text("")


def block_files(home):
    now = time.time()
    for moment in (now, now + 60):
        (home / "log" / "memory" / time.strftime("%Y%m%d%H%M.json", time.localtime(moment))).mkdir(parents=True,
                                                                                                  exist_ok=True)


@pytest.mark.parametrize("block", [block_folder, block_files])
def test_a_failed_flush_keeps_the_samples_for_the_next(server, block):
    log = server.account.msgqueue("memory")
    log["20260101 00:00:00"] = [1.5, 2.5]
    before = server.uptime
    block(server.home)
    with pytest.raises(OSError):
        server.memory(-2)
    assert server.memory(-1) == {"20260101 00:00:00": [1.5, 2.5]} and server.uptime == before
    folder = server.home / "log" / "memory"
    shutil.rmtree(folder) if folder.is_dir() else folder.unlink()
    server.memory(-2)
    assert memory_texts(server.home) == [{"20260101 00:00:00": [1.5, 2.5]}]
    assert server.memory(-1) == {}


def test_a_flush_loses_no_sample_taken_while_it_writes(server):
    """Samples keep coming while the log is flushed again and again: each is
    written exactly once. The sampler waits for a flush after every hundred
    samples, so that the two overlap however fast either side is."""
    log = server.account.msgqueue("memory")
    keys = [f"sample {index:05d}" for index in range(4000)]
    flushes = [0]

    def sample():
        seen = 0
        for index, key in enumerate(keys):
            log[key] = [float(index), 0.0]
            if index % 100 == 99:
                assert wait_until(lambda: flushes[0] > seen, 30, pause=0.0005)
                seen = flushes[0]

    sampler = threading.Thread(target=sample)
    sampler.start()
    deadline = time.monotonic() + 60
    while sampler.is_alive() and time.monotonic() < deadline:
        server.memory(-2)
        flushes[0] += 1
    sampler.join(10)
    assert not sampler.is_alive() and flushes[0] >= len(keys) // 100
    server.memory(-2)
    written = [key for text in memory_texts(server.home) for key in text]
    assert sorted(written) == keys  # every sample, none twice
    assert server.memory(-1) == {}


# ------------------------------------------------------------------- sysinfo


def network_kib():
    """KiB sent and received by every interface so far."""
    sent = received = 0
    with open("/proc/net/dev") as dev:
        for line in dev.readlines()[2:]:
            figures = line.split(":", 1)[1].split()
            received += int(figures[0])
            sent += int(figures[8])
    return sent / 1024, received / 1024


def some_traffic():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        receiver.bind(("127.0.0.1", 0))
        for _ in range(20):
            sender.sendto(b"x" * 1000, receiver.getsockname())


def test_sysinfo_before_any_figures_is_a_new_empty_map(server):
    first = server.sysinfo()
    assert first == {} and server.sysinfo() is not first


def test_sysinfo_figures_and_rates_between_refreshes(server):
    before = network_kib()
    info = server.sysinfo(True)
    after = network_kib()
    assert list(info) == ["cpu", "mem", "sps", "rps", "sent", "recv"]
    assert info["sps"] == info["rps"] == 0  # nothing to compare with yet
    for index, total in enumerate([info["sent"], info["recv"]]):
        assert round(before[index], 5) <= total <= round(after[index], 5)
    assert 0 <= info["cpu"] <= 100
    used = 100 * (1 - meminfo("MemAvailable") / meminfo("MemTotal"))
    assert info["mem"] == pytest.approx(used, abs=5)
    assert server.sysinfo() == info == server.manager["info"]
    since = server.sitime

    some_traffic()
    again = server.sysinfo(True)
    factor = 1.0 / (server.sitime - since)
    assert again["sent"] > info["sent"]
    assert again["sps"] == round((again["sent"] - info["sent"]) * factor, 5)
    assert again["rps"] == round((again["recv"] - info["recv"]) * factor, 5)
    assert server.sysinfo() == again


def test_a_build_empties_the_figures(alice):
    alice.sysinfo(True)
    build(alice)
    assert alice.sysinfo() == {}
    assert alice.sysinfo(True)["sps"] == 0


# ---------------------------------------------------------------------- help


class Documented(Server):
    """A server with an operation whose text has runs of blanks."""

    def blanks(self, value: int = 1, *rest, flag=False) -> str:
        return ""

    blanks.__doc__ = "one" + " " * 12 + "two" + " " * 16 + "three" + " " * 7 + "four"


def operations(server):
    """Every operation that a server offers: its own, the forwarders, the
    bound ones of the recorder, the store and the accounts."""
    return sorted(name for name in dir(server)
                  if callable(getattr(server, name)) and not (name.startswith("__") and name.endswith("__")))


def test_help_shows_the_signature_box_and_the_text_of_every_operation(server):
    names = operations(server)
    assert {"cancel", "query", "snapshot", "track", "free", "insert", "select", "mount", "signup", "_watch"} <= set(names)
    for name in names:
        if name == "help":
            continue
        operation = getattr(server, name)
        if operation.__doc__ is None:
            with pytest.raises(AttributeError):
                server.help(name)
            continue
        signature = str(inspect.signature(operation))
        rule = "-" * (len(name) + len(signature) + 2)
        assert server.help(name) == f"{rule}\n|{name}{signature}|\n{rule}\n" + operation.__doc__.replace(" " * 8, ""), name


@pytest.mark.parametrize(
    "name, shown",
    [
        ("help", '"help" itself'),
        ("cancel", "------------------------------------------------\n"
                   "|cancel(tid: int = 0, status: str = 'Canceled')|\n"
                   "------------------------------------------------\n"
                   "Clear the rest of instructions\n"),
        ("getid", "------------------------------------------------------\n"
                  "|getid(full=False, tid: int = 0) -> dict | bool | int|\n"
                  "------------------------------------------------------\n"
                  "Get id of current task\n\nArgs:\n"
                  "    full (bool, optional): return full list of tasks if True. Defaults to False.\n"
                  "    tid (bool, optianal): check whether tid already in the vault\n\n"
                  "Returns:\n    int: task dict or bool or current task id\n"),
        ("history", "----------------------\n|history(clear=False)|\n----------------------\n"
                    "Return the operation timeline\n\nArgs:\n"
                    "    clear (bool, optional): clear the timeline if True. Defaults to True.\n"),
        ("blanks", "--------------------------------------------------\n"
                   "|blanks(value: int = 1, *rest, flag=False) -> str|\n"
                   "--------------------------------------------------\n"
                   "one    twothree       four"),
    ],
)
def test_help_boxes(make_server, name, shown):
    assert make_server(kind=Documented).help(name) == shown


@pytest.mark.parametrize("name", ["memory", "restart", "clear", "missing", "home", "manager", "uptime"])
def test_help_of_what_has_no_text_or_no_name(server, name):
    with pytest.raises(AttributeError):
        server.help(name)
