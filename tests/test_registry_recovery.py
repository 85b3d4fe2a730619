"""What writers killed in the middle of their work leave in a checkpoint folder, and how the registries
that come after get over it: git's lock files of a commit that never ended, and the temporary files of a
checkpoint file's replacement. Real registries and real repositories in a temporary home; the killed
writers are child processes."""

import gc
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers_registry import bound
from helpers_server import wait_until

pytestmark = pytest.mark.threads  # most tests here start processes

COMMIT_ID = re.compile(r"[0-9a-f]{40}")
LONG_AGO = 10 * 60  # seconds: older than any lock file of a git operation at work


def write_json(home, system, content):
    (home / "cfg" / f"{system}.json").write_text(json.dumps(content, indent=4))


def backdate(path, seconds):
    when = time.time() - seconds
    os.utime(path, (when, when))


@pytest.fixture
def committed(home, git):
    """A home whose folder has one commit, made by a registry that is gone again (so that the next
    registry opens the repository afresh); the commit's id."""
    registry = bound(home)
    write_json(home, "plant", {"etc": {"a": 1}})
    first = registry.commit(1)
    assert git.head() == first
    del registry
    gc.collect()
    return first


# ------------------------------------------------ lock files of a writer killed a while ago

LOCK_FILES = ["index.lock", "refs/heads/master.lock", "HEAD.lock", "config.lock", "packed-refs.lock",
              "logs/refs/heads/master.lock"]


@pytest.mark.parametrize("name", LOCK_FILES)
def test_opening_removes_a_lock_file_left_long_ago(home, git, logs, committed, name):
    lock = git.git / name
    source = lock.with_name(lock.name[:-len(".lock")])
    lock.write_bytes(source.read_bytes() if source.exists() else b"")  # as git starts writing it
    backdate(lock, LONG_AGO)
    registry = bound(home)
    assert not lock.exists()
    write_json(home, "plant", {"etc": {"a": 2}})
    second = registry.commit(2)
    assert git.log() == [(second, "Task[2]"), (committed, "Task[1]")] and not logs.texts("ERROR")


# the lock files that a commit takes, with what git says when one is there already
TAKEN = [("index.lock", "the index is locked"), ("refs/heads/master.lock", "master.lock")]


@pytest.mark.parametrize("name, says", TAKEN)
def test_a_fresh_lock_file_is_kept_and_the_commit_reports_it(home, git, logs, committed, name, says):
    """A lock file that no commit of ours left may belong to another program's git at work in the
    folder: it stays while it is young, the commit answers its failure, and a commit after it has aged
    removes it and goes through."""
    lock = git.git / name
    lock.write_bytes(b"")
    registry = bound(home)
    assert lock.exists()
    write_json(home, "plant", {"etc": {"a": 2}})
    answer = registry.commit(2)
    assert answer.startswith("Failed to commit checkpoint: ") and says in answer
    assert logs.texts("ERROR")[-1] == answer and git.head() == committed
    backdate(lock, LONG_AGO)
    second = registry.commit(3)
    assert git.log() == [(second, "Task[3]"), (committed, "Task[1]")] and not lock.exists()


def test_a_failed_commit_is_the_answer_of_a_checkpoint_with_its_id(home, git, logs, committed):
    (git.git / "index.lock").write_bytes(b"")
    registry = bound(home)
    registry.update("etc.a", 2)
    answer = registry.checkpoint(tid=2, wicom=True)
    assert answer.startswith("Failed to commit checkpoint: the index is locked")
    assert logs.texts("ERROR")[-1] == answer and git.head() == committed


# ------------------------------------------------ a writer killed in the middle of a commit

# a registry's commit in a child process; with a second argument, the commit's first write of a file
# past that many bytes kills the process (SIGXFSZ, which the interpreter ignores unless told)
WRITER = textwrap.dedent("""
    import json, resource, signal, sys
    from veltra.bases.regbank import OrvelRegistry
    cfg = sys.argv[1]
    registry = OrvelRegistry(cpdir=cfg + "/plant.ckpt")
    with open(cfg + "/plant.json", "w") as file:
        json.dump({"etc": {"writer": True}}, file)
    if len(sys.argv) > 2:
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
    print(registry.commit(2), flush=True)
""")


class StuckCommit:
    """A child process whose commit stops while libgit2 holds the branch's lock file: the branch's
    reflog is a named pipe, which libgit2 opens to append to it before it renames the lock file over
    the ref, and which nobody reads until `finish`."""

    def __init__(self, tmp_path, git):
        self.git = git
        self.reflog = git.git / "logs" / git.branch()
        self.saved = self.reflog.read_bytes()
        self.reflog.unlink()
        os.mkfifo(self.reflog)
        self.lock = git.git / f"{git.branch()}.lock"
        script = tmp_path / "writer.py"
        script.write_text(WRITER)
        self.process = subprocess.Popen([sys.executable, str(script), str(git.folder)], stdout=subprocess.PIPE,
                                        text=True)
        assert wait_until(lambda: self.lock.exists() or self.process.poll() is not None, 60)
        assert self.process.poll() is None, "the commit did not stop in the middle"

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(60)
        self.process.stdout.close()
        self.restore(b"")

    def finish(self):
        """Lets the commit go on; its commit id."""
        reader = os.open(self.reflog, os.O_RDONLY | os.O_NONBLOCK)
        appended = b""
        deadline = time.monotonic() + 60
        while self.process.poll() is None and time.monotonic() < deadline:
            try:
                appended += os.read(reader, 65536)
            except BlockingIOError:
                time.sleep(0.01)
        os.close(reader)
        out, _ = self.process.communicate(timeout=60)
        self.restore(appended)
        return out.strip()

    def restore(self, appended):
        self.reflog.unlink()
        self.reflog.write_bytes(self.saved + appended)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(60)
        if self.process.stdout and not self.process.stdout.closed:
            self.process.stdout.close()


@pytest.fixture
def stuck(tmp_path, git, committed):
    made = []

    def start():
        made.append(StuckCommit(tmp_path, git))
        return made[-1]

    yield start
    for commit in made:
        commit.close()


def gate_record(git):
    """The lines of the commit record in the git folder."""
    return (git.git / "veltra-commit").read_text().splitlines(keepends=True)


def unnote(git, lock):
    """Takes the last line off the commit record, which notes the branch's lock file `lock` held: the
    record as a writer leaves it that was killed after libgit2 made the lock file, before it noted it."""
    lines = gate_record(git)
    assert lines[-1].rstrip("\n").endswith(" " + str(lock.relative_to(git.git)))
    (git.git / "veltra-commit").write_text("".join(lines[:-1]))


def pack_branch(git):
    """Moves the branch's ref into the packed refs, as git's garbage collection does: a commit then
    links the branch's lock file into place (and removes its name) where it renames it over the ref."""
    ref = git.git / git.branch()
    (git.git / "packed-refs").write_text(f"# pack-refs with: peeled fully-peeled sorted \n"
                                         f"{ref.read_text().strip()} {git.branch()}\n")
    ref.unlink()


@pytest.fixture
def killed(tmp_path, git, committed, stuck, kill_moving):
    """Kills a child process's commit (of task 2, after the commit `committed`) at a step:
      - "holding the lock": libgit2 has made the branch's lock file, empty, and the writer noted it;
      - "before its note": the same, killed before the writer noted the lock file as held;
      - "moving it into place": the lock file holds the new commit id, libgit2 is about to link or
        rename it over the branch's ref; the branch has not moved;
      - "linked into place": the branch's ref was packed, so that libgit2 linked the lock file into
        place, and the kill came before it removed the lock file's name; the branch has moved;
      - "after the commit": libgit2 renamed the lock file over the ref, the writer had not yet ended
        its record.
    The branch's lock file of the commit (which may be gone)."""
    def kill(step):
        if step in ("holding the lock", "before its note"):
            writer = stuck()
            writer.kill()
            assert writer.lock.exists()
            if step == "before its note":
                unnote(git, writer.lock)
            return writer.lock
        lock = git.git / f"{git.branch()}.lock"
        if step == "linked into place":
            pack_branch(git)
        script = tmp_path / "writer.py"
        script.write_text(WRITER)
        died = subprocess.run([sys.executable, str(script), str(git.folder)], capture_output=True, text=True,
                              timeout=120, env=kill_moving(str(lock.relative_to(git.folder)),
                                                           after=step != "moving it into place"))
        assert died.returncode == -signal.SIGKILL, died.stderr
        if step == "after the commit":
            assert not lock.exists() and git.commit(git.head())["message"] == "Task[2]"
            return lock
        # The new commit is made, its id in the lock file.
        made = lock.read_text()
        assert COMMIT_ID.fullmatch(made.rstrip("\n")) and made.endswith("\n")
        made = made.rstrip("\n")
        assert git.commit(made)["message"] == "Task[2]" and git.commit(made)["parents"] == [committed]
        ref = git.git / git.branch()
        if step == "linked into place":
            assert git.head() == made and ref.stat().st_ino == lock.stat().st_ino
        else:
            assert git.head() == committed
        return lock

    return kill


# the steps at which a writer's commit is killed while its lock file of the branch is there (`killed`)
KILLS = ["holding the lock", "before its note", "moving it into place", "linked into place"]


@pytest.mark.parametrize("step", KILLS)
@pytest.mark.parametrize("opened", ["after the kill", "before the kill"])
def test_a_commit_killed_in_the_middle_leaves_nothing_that_stops_the_next(home, git, logs, committed, killed,
                                                                         opened, step):
    """The writer was ours and died during its commit, with the branch's lock file there: the lock file
    goes at once, however young, when a process opens the folder, or when a registry that had it open
    commits; also when the writer died before it noted the lock file as held, and when it died once
    the lock file held the new commit id. The branch stays where the kill left it: at the commit
    before, unless the lock file was linked into place already; the next commit goes on from there."""
    registry = bound(home) if opened == "before the kill" else None
    lock = killed(step)
    before = git.log()
    assert before[-1] == (committed, "Task[1]") and len(before) == (2 if step == "linked into place" else 1)
    if registry is None:
        registry = bound(home)
        assert not lock.exists() and git.log() == before
    write_json(home, "plant", {"etc": {"reader": True}})
    made = registry.commit(3)
    assert git.log() == [(made, "Task[3]"), *before] and not logs.texts("ERROR")
    assert json.loads(git.files(made)["plant.json"]) == {"etc": {"reader": True}}
    assert not lock.exists()


@pytest.fixture
def killed_writing_index(tmp_path, git, committed):
    """Runs a child process whose commit is killed while libgit2 writes the index: at its write of
    "index.lock", past the size of the index before (the new one holds the same files; the record and
    the objects that the commit writes before are smaller). The lock file it leaves."""
    def run():
        script = tmp_path / "writer.py"
        script.write_text(WRITER)
        limit = (git.git / "index").stat().st_size - 1
        died = subprocess.run([sys.executable, str(script), str(git.folder), str(limit)], capture_output=True,
                              text=True, timeout=120)
        lock = git.git / "index.lock"
        assert died.returncode == -signal.SIGXFSZ and lock.exists(), died.stderr
        return lock

    return run


# seconds: longer than one libgit2 call that makes a lock file takes (kWriterSpan in git.cpp)
PAST_THE_SPAN = 30


def move_notes(git, seconds):
    """Moves the time of each note of a lock file in the making in the commit record by `seconds`."""
    lines = gate_record(git)
    for at, line in enumerate(lines):
        word, *rest = line.split(" ")
        if word == "making":
            lines[at] = " ".join([word, str(int(rest[0]) + seconds), *rest[1:]])
    assert lines != gate_record(git), "the record notes no lock file in the making"
    (git.git / "veltra-commit").write_text("".join(lines))


# whose the index's lock file is that the next registry finds: the killed writer's, or another program's
# git's, made anew in its place later than the writer's note and its span, or before the note
INDEX_LOCKS = [
    ("the writer's", 0),
    ("made after the span", -PAST_THE_SPAN),
    ("made before the note", PAST_THE_SPAN),
]


@pytest.mark.parametrize("whose, moved", INDEX_LOCKS, ids=[whose for whose, _ in INDEX_LOCKS])
@pytest.mark.parametrize("opened", ["after the kill", "before the kill"])
def test_a_commit_killed_while_it_wrote_the_index(home, git, logs, committed, killed_writing_index, opened,
                                                  whose, moved):
    """libgit2 takes the index's lock file and lets go of it within its write of the index, so that it
    cannot be noted by identity: the writer notes the time before the write. The lock file of a writer
    killed in the write goes at once when the folder is opened or committed to. One that another
    program made anew in its place stays when it was made later than such a write takes, or before the
    note: a commit meanwhile fails and says so, and goes through once the other program is done."""
    registry = bound(home) if opened == "before the kill" else None
    lock = killed_writing_index()
    if moved:
        lock.unlink()
        lock.write_bytes(b"")
        move_notes(git, moved)
    if registry is None:
        registry = bound(home)
    write_json(home, "plant", {"etc": {"reader": True}})
    answer = registry.commit(3)
    if not moved:
        assert git.log() == [(answer, "Task[3]"), (committed, "Task[1]")] and not logs.texts("ERROR")
        assert json.loads(git.files(answer)["plant.json"]) == {"etc": {"reader": True}}
        assert not lock.exists()
        return
    assert answer.startswith("Failed to commit checkpoint: the index is locked")
    assert logs.texts("ERROR") == [answer] and git.head() == committed and lock.exists()
    lock.unlink()  # the other program is done
    made = registry.commit(4)
    assert git.log() == [(made, "Task[4]"), (committed, "Task[1]")]


def made_anew(lock, content=b""):
    """Puts a new file (another inode) holding `content` in the place of `lock`, as another program
    would that took the lock after somebody removed the old one."""
    fresh = lock.with_name(lock.name + ".new")
    fresh.write_bytes(content)
    os.replace(fresh, lock)


# a lock file that another program's git takes after the writer was killed, with what the next commit
# says about it (None: it does not stop the commit)
THEIRS = [("index.lock", "the index is locked"), ("HEAD.lock", None), ("branch", "master.lock")]


@pytest.mark.parametrize("step", ["holding the lock", "moving it into place", "after the commit"])
@pytest.mark.parametrize("name, says", THEIRS)
def test_the_record_of_a_killed_writer_vouches_only_for_its_own_lock_files(home, git, logs, killed, name, says,
                                                                           step):
    """A commit was killed in the middle (`killed`), and another program's git then took a lock in the
    folder (a person's commit, whose editor holds the index's lock for a while): the lock file the
    writer left goes when the folder is opened, the other program's stays, however young the writer's
    record is beside it, and also when it holds what the writer's held; a commit meanwhile fails and
    says so, and goes through once the other program is done."""
    lock = killed(step)
    before = git.log()
    theirs = lock if name == "branch" else git.git / name
    if theirs.exists():
        made_anew(theirs, theirs.read_bytes())
    else:
        theirs.write_bytes(b"")
    registry = bound(home)
    assert theirs.exists()
    assert theirs == lock or not lock.exists()
    write_json(home, "plant", {"etc": {"reader": True}})
    answer = registry.commit(3)
    if says is None:
        assert git.log() == [(answer, "Task[3]"), *before] and not logs.texts("ERROR")
    else:
        assert answer.startswith("Failed to commit checkpoint: ") and says in answer
        assert logs.texts("ERROR") == [answer] and git.log() == before
    assert theirs.exists()
    theirs.unlink()  # the other program is done
    write_json(home, "plant", {"etc": {"reader": 2}})
    made = registry.commit(4)
    assert git.head() == made and git.log()[-len(before):] == before


def test_the_lock_file_of_a_commit_under_way_is_kept(home, git, logs, committed, stuck):
    """The writer runs (its commit waits): neither opening the folder nor a commit takes its lock file
    away, not even an old one; the commit answers its failure, and goes through once the writer is done."""
    writer = stuck()
    backdate(writer.lock, LONG_AGO)
    registry = bound(home)
    assert writer.lock.exists()
    write_json(home, "plant", {"etc": {"reader": True}})
    answer = registry.commit(3)
    assert answer.startswith("Failed to commit checkpoint: ") and writer.lock.name in answer
    assert logs.texts("ERROR")[-1] == answer and writer.lock.exists() and git.head() == committed
    theirs = writer.finish()
    assert git.log() == [(theirs, "Task[2]"), (committed, "Task[1]")]
    write_json(home, "plant", {"etc": {"reader": 2}})
    made = registry.commit(4)
    assert git.log() == [(made, "Task[4]"), (theirs, "Task[2]"), (committed, "Task[1]")]


# ------------------------------------------------ temporary files of a checkpoint's replacement


@pytest.fixture
def processes():
    """The id of a process that has ended and of one that runs (until the test ends)."""
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait(60)
    running = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    yield {"ended": gone.pid, "running": running.pid, "this": os.getpid()}
    running.kill()
    running.wait(60)


@pytest.mark.parametrize(
    "name, age, kept",
    [
        (".plant.ckpt.{ended}-1.ckpt", 0, False),
        (".plant.json.{ended}-12.ckpt", 0, False),
        (".plant.ckpt.{running}-3.ckpt", 0, True),
        (".plant.json.{this}-4.ckpt", 0, True),
        # written long before this process started: by an earlier process that had its id
        (".plant.ckpt.{this}-5.ckpt", 10**9, False),
        # other files stay, whatever their names hold
        (".plant.ckpt.{ended}-1.tmp", 0, True),
        (".plant.ckpt.{ended}.ckpt", 0, True),
        (".plant.ckpt.x{ended}-1.ckpt", 0, True),
        ("plant.{ended}-1.ckpt", 0, True),
    ],
)
def test_opening_removes_the_temporary_files_of_writers_that_no_longer_run(home, cfg, processes, name, age,
                                                                           kept):
    cfg.mkdir(parents=True)
    path = cfg / name.format(**processes)
    path.write_bytes(b"half a checkpoint")
    if age:
        backdate(path, age)
    bound(home)
    assert path.exists() is kept
