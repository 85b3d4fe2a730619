import faulthandler
import gc
import logging
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref
import zlib
from pathlib import Path

import pytest


# ----------------------------------------------------------------- session start


def pytest_configure(config):
    """A job that a non-interactive shell starts in the background (`nohup
    ... &`, or `&` in a script) starts with SIGINT ignored, and an
    interpreter that starts so keeps it ignored instead of installing its
    handler. The processes that the tests start would inherit that: a
    script or the main job through exec, which keeps an ignored signal
    ignored; a stage worker through the fork server, which hands every
    process it forks the disposition that it had itself when the test
    process started it (once, for the whole run). A test that interrupts one
    of them would see nothing happen. So the test process takes Python's
    own handler here, before it starts any process: exec resets a handled
    signal to its default, and every process of the run starts as it does
    from a foreground shell."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


# ----------------------------------------------------------------- session end


EXIT_STATUS = pytest.StashKey[int]()


def pytest_sessionfinish(session, exitstatus):
    session.config.stash[EXIT_STATUS] = int(exitstatus)


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    """A thread that a failed test left blocked (on a full queue, say) would
    keep the interpreter from exiting once the summary is printed, and the
    run would hang instead of failing. Such threads get a few seconds to
    end; then their stacks are printed and the process exits with the
    session's status, made a failure."""
    deadline = time.monotonic() + 10
    for thread in threading.enumerate():
        if thread is not threading.main_thread() and not thread.daemon:
            thread.join(max(0.0, deadline - time.monotonic()))
    left = [thread.name for thread in threading.enumerate()
            if thread is not threading.main_thread() and not thread.daemon and thread.is_alive()]
    if left:
        sys.stderr.write(f"threads left running at the end of the session: {left}\n")
        faulthandler.dump_traceback(all_threads=True)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(config.stash.get(EXIT_STATUS, 0) or pytest.ExitCode.TESTS_FAILED)


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter of the same environment and returns
    the completed process (stdout and stderr as text)."""

    def run(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
        script = tmp_path / "script.py"
        script.write_text(textwrap.dedent(code))
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=timeout, cwd=tmp_path)

    return run


class GitFolder:
    """The git repository of a checkpoint folder, read straight from its files
    (commits are written as loose objects and refs as plain files), so that
    the tests need no git program and see exactly what is on disk."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.git = self.folder / ".git"

    def object(self, oid: str) -> tuple[str, bytes]:
        raw = zlib.decompress((self.git / "objects" / oid[:2] / oid[2:]).read_bytes())
        header, _, body = raw.partition(b"\0")
        return header.split()[0].decode(), body

    def branch(self) -> str:
        ref = (self.git / "HEAD").read_text().strip()
        assert ref.startswith("ref: "), "HEAD is detached"
        return ref[5:]

    def head(self):
        """The id of the head commit, or None before the first commit."""
        ref = self.git / self.branch()
        return ref.read_text().strip() if ref.exists() else None

    def commit(self, oid: str) -> dict:
        kind, body = self.object(oid)
        assert kind == "commit"
        headers, _, message = body.decode().partition("\n\n")
        found = {"parents": [], "message": message}
        for line in headers.splitlines():
            key, _, value = line.partition(" ")
            if key == "parent":
                found["parents"].append(value)
            else:
                found[key] = value
        return found

    def log(self) -> list[tuple[str, str]]:
        """(commit id, message) from the head back along first parents."""
        entries, oid = [], self.head()
        while oid:
            commit = self.commit(oid)
            entries.append((oid, commit["message"]))
            oid = commit["parents"][0] if commit["parents"] else None
        return entries

    def files(self, oid: str) -> dict[str, bytes]:
        """The files at the top of a commit's tree, name to content."""
        kind, body = self.object(self.commit(oid)["tree"])
        assert kind == "tree"
        files = {}
        while body:
            mode_name, _, rest = body.partition(b"\0")
            mode, _, name = mode_name.partition(b" ")
            blob, body = rest[:20].hex(), rest[20:]
            if mode != b"40000":
                files[name.decode()] = self.object(blob)[1]
        return files
# ------------------------------------------------------------------ pipelines


@pytest.fixture
def shared():
    """A shared run state with the entries that the workers read, and its lock:
    a native one, as the factory makes it; it ends with the test."""
    from veltra.pipeline import SharedState

    # Semaphores of earlier tests' queues and counters are released before
    # and after: released by a collection that runs while a process starts or
    # a test makes its own, they make the host warn about a re-entrant call
    # of its resource tracker (which it then serves all the same).
    gc.collect()
    state = SharedState()
    state.map.update(status="RUNNING", ready=0)
    yield state.map, state.lock
    state.shutdown()
    gc.collect()


@pytest.fixture
def make_pipeline(shared):
    """Builds initialised pipelines over `shared`; every worker that a test
    started is terminated and joined afterwards, also after a later
    `initialize` replaced its pool."""
    from veltra.pipeline import Pipeline

    import helpers_pipeline

    pools = []

    def make(*stages, isize=0):
        state, lock = shared
        pipeline = Pipeline(isize, lock, state)
        pipeline.initialize(list(stages))
        pools.append(pipeline.pool)
        return pipeline

    make.pools = pools
    yield make
    for pool in pools:
        helpers_pipeline.stop_workers(pool)


# ------------------------------------------------- a home with its checkpoint folder


@pytest.fixture
def home(tmp_path):
    """A home folder that does not exist yet; bound registries create "cfg" in it."""
    return tmp_path / "home"


@pytest.fixture
def cfg(home):
    return home / "cfg"


@pytest.fixture
def git(cfg):
    """The git repository of the checkpoint folder, read from its files."""
    return GitFolder(cfg)


# A library that a child process preloads to be killed (SIGKILL) at the moment
# it moves a file into place with link() or rename(): the file whose path ends
# in $VELTRA_KILL_MOVING, before the call or, with $VELTRA_KILL_AFTER set,
# right after a call that succeeded. libgit2 moves a lock file into place
# that way, as the last step of writing the file it locks (a branch's ref).
MOVE_KILLER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*mover)(const char *, const char *);

static int watched(const char *from) {
    const char *end = getenv("VELTRA_KILL_MOVING");
    if (!end || !*end || !from) return 0;
    size_t n = strlen(from), m = strlen(end);
    return n >= m && strcmp(from + n - m, end) == 0;
}

static int move(const char *name, const char *from, const char *to) {
    mover real = (mover)dlsym(RTLD_NEXT, name);
    int watch = watched(from), after = getenv("VELTRA_KILL_AFTER") != NULL;
    if (watch && !after) kill(getpid(), SIGKILL);
    int rc = real(from, to);
    if (watch && after && rc == 0) kill(getpid(), SIGKILL);
    return rc;
}

int link(const char *from, const char *to) { return move("link", from, to); }
int rename(const char *from, const char *to) { return move("rename", from, to); }
"""


@pytest.fixture(scope="session")
def kill_moving(tmp_path_factory):
    """The environment of a child process that is killed when it moves the
    file whose path ends in `name` into place (see MOVE_KILLER): before the
    move, or with `after` right after it. The library is built at the first
    call; without a C compiler, the test that calls it is skipped."""
    built = []

    def library():
        if not built:
            compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
            if not compiler:
                pytest.skip("no C compiler to build the library that kills a process at a move")
            folder = tmp_path_factory.mktemp("move-killer")
            (folder / "killer.c").write_text(MOVE_KILLER)
            made = folder / "killer.so"
            compiled = subprocess.run([*compiler.split(), "-shared", "-fPIC", "-O1", "-o", str(made),
                                       str(folder / "killer.c"), "-ldl"], capture_output=True, text=True)
            assert compiled.returncode == 0, compiled.stderr
            built.append(made)
        return built[0]

    def environment(name, after=False):
        env = dict(os.environ)
        # After the libraries preloaded already (a sanitizer's runtime must come first).
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(library())]))
        env["VELTRA_KILL_MOVING"] = name
        env.pop("VELTRA_KILL_AFTER", None)
        if after:
            env["VELTRA_KILL_AFTER"] = "1"
        return env

    return environment


class ServerLog:
    """What the server log (the logger "OrvelServer" and the ones below it, such as
    "OrvelServer.DataBase" or "OrvelServer.Registry.plant") took during a test, from debug level on,
    read as lines."""

    def __init__(self, caplog):
        self._caplog = caplog

    def _records(self, source):
        name = "OrvelServer" if source == "" else f"OrvelServer.{source}"
        return [r for r in self._caplog.records if source is None or r.name == name]

    def lines(self, source=None) -> list[tuple[str, str]]:
        """(level, text) of each record, oldest first; only those of "OrvelServer.<source>" when given
        ("OrvelServer" itself, the factory's own logger, for the empty text)."""
        return [(r.levelname, r.getMessage()) for r in self._records(source)]

    def texts(self, level, source=None) -> list[str]:
        """The texts of the records at `level` (a level name), oldest first."""
        return [r.getMessage() for r in self._records(source) if r.levelname == level]

    def clear(self):
        """Forgets what was taken so far."""
        self._caplog.clear()


@pytest.fixture
def logs(caplog):
    """The server log's lines of the test (ServerLog)."""
    caplog.set_level(logging.DEBUG, logger="OrvelServer")
    return ServerLog(caplog)



# ------------------------------------------------------------------- servers


def release(servers, funcargs):
    """Shuts the servers down and lets go of them: the test's references
    (its fixtures' values) first, then the list's. Weak references to them
    are returned."""
    for server in servers:
        server.shutdown()
    for name, value in list(funcargs.items()):
        if any(value is server for server in servers):
            funcargs[name] = None
    kept = [weakref.ref(server) for server in servers]
    servers.clear()
    return kept


@pytest.fixture
def make_server(tmp_path, request):
    """Builds concrete servers (tests/helpers_server.py, or the subclass given
    as `kind`) in temporary homes: each with the user "alice" signed up and
    attached to the system "lab". Every server is shut down at the end and
    then released (the test's own references to it go first), and the test
    process must then have no child process and no thread left that a
    server started (`make_server.children()` names the child processes
    started since the fixture began, which a session's own may precede).

    A server's shared run state ends only with its release. A server that a
    test keeps alive all the same keeps the process that serves its state:
    on this interpreter a class made inside a test after the first thread
    started is immortal, and so is what its methods' closures hold."""

    from helpers_server import Server, wait_until

    gc.collect()  # servers that earlier tests left to the collector are released now
    threads_before = set(threading.enumerate())
    children_before = set(multiprocessing.active_children())  # a session's manager process among them
    servers = []

    def make(name="home", kind=Server, **kwds):
        server = kind(tmp_path / name, **kwds)
        servers.append(server)
        server.adduser("alice", "lab")
        return server

    make.children = lambda: set(multiprocessing.active_children()) - children_before
    yield make
    kept = release(servers, request.node.funcargs)

    def settled():
        # The monitors end first: they hold their server. Then a collection
        # releases every server that nothing else holds, and with it the
        # process of its shared run state and the threads of its queues.
        started = set(threading.enumerate()) - threads_before
        if any(not thread.daemon for thread in started):
            return False
        gc.collect()
        alive = sum(server() is not None for server in kept)
        children = make.children()
        if not alive:
            return not children and not set(threading.enumerate()) - threads_before
        states = {child for child in children if child.name == "SharedState"}
        return not children - states and len(states) <= alive

    assert wait_until(settled, 30), (make.children(), set(threading.enumerate()) - threads_before)


@pytest.fixture
def server(make_server):
    """One server in a temporary home, not built yet."""
    return make_server()
