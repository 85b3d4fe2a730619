"""The main job: a whole veltra server at work, from sign-up to saved results.

`python -m veltra [--home FOLDER]` starts a small server in a home folder
(a new one under the system's temporary folder unless given), signs a user
up to a system, logs them in and sets a few parameters in the system's
registry, builds a pipeline of three stages (each a worker process), submits
tasks of different priorities and cancels one of them while it runs. It shows
every progress record as it arrives, then what the server wrote: the git
commit of the registry made for each finished task, the task rows of the
database and the files it wrote in the home (new ones, or ones it wrote
again: what the home held that it did not write is left out, also when
another program changed it meanwhile). It stops the server and leaves no process behind.
"""

import argparse
import contextlib
import gc
import multiprocessing
import os
import re
import signal
import sys
import tempfile
import threading
import time
import zlib

from veltra.bases import Instruction, OrvelTask
from veltra.factory import AbstractFactory
from veltra.service import Service

USER, SYSTEM = "ann", "plant"

#: The name of a task's data file in the home's "data" folder.
DATA_FILE = re.compile(r"[0-9]+\.jsonl(\.gz)?")


class DemoServer(AbstractFactory):
    """A concrete server whose one client is the demo itself.

    `run` reads the system's pump parameters from the registry and turns a
    task {"samples": [...], "pause": s} into one instruction per sample, then
    the end-of-task instruction; `terminate` stops the monitor threads.
    """

    address = ("127.0.0.1", 8100)

    def client(self):
        host, port = self.address
        return {"host": host, "port": port}

    def run(self, task):
        registry = self.registry(task.system)
        gain, offset = registry.query("etc.pump.gain"), registry.query("etc.pump.offset")
        meta = {"name": task.name, "user": task.user, "priority": task.priority, "system": task.system}
        self.reset(task.tid, meta, registry)
        # The run is noted in the registry, so the task's checkpoint changes
        # the folder and gets a commit of its own.
        registry.update("var.last", task.name)
        samples = task.task["samples"]
        for sid, sample in enumerate(samples + [None]):
            step = -1 if sample is None else sid
            cache = {"sample": sample, "pause": task.task.get("pause", 0.0)}
            instruction = Instruction(task.tid, step, cache, "work", {"gain": gain, "offset": offset},
                                      name=task.name, user=task.user, priority=task.priority)
            instruction.system = task.system
            self.feed(instruction, wait=0)

    def start(self):
        pass

    def terminate(self, itself=True):
        if itself:
            with self.lock:
                self.manager["status"] = "SHUTDOWN"
        else:
            self.pipeline.power("off")


class Calibrate(Service):
    """First stage: removes the sensor's offset from a sample."""

    def execute(self, instruction={}, **kwargs):
        return instruction

    def work(self, cache, gain=1.0, offset=0.0):
        if cache["sample"] is not None:
            cache["calibrated"] = cache["sample"] - offset
        time.sleep(cache["pause"])
        return cache


class Scale(Calibrate):
    """Second stage: turns a calibrated sample into litres per second."""

    def work(self, cache, gain=1.0, offset=0.0):
        if cache["sample"] is not None:
            cache["flow"] = round(cache["calibrated"] * gain, 3)
        time.sleep(cache["pause"])
        return cache


class Report(Calibrate):
    """Last stage: writes the line a reader of the results sees. It reports
    `finished`, so every result it passes on reaches the server's watcher."""

    def __init__(self):
        super().__init__()
        self.finished = True

    def work(self, cache, gain=1.0, offset=0.0):
        if cache["sample"] is not None:
            cache["report"] = f"{cache['flow']:.3f} l/s"
        return cache


def show_progress(record) -> None:
    bar = "#" * (record["percent"] // 10)
    step = "end" if record["step"] == -1 else f"step {record['step'] + 1}/{record['size']}"
    if record["status"] == "Pending":
        step = "queued"
    print(f"  task {record['tid']} {record['name']:<11} {record['status']:<8} {step:<11} "
          f"{record['percent']:>3}% [{bar:<10}] left {record['left']:.2f} s")


def follow(server, until) -> None:
    """Prints every progress record of the user as it arrives, until `until()`."""
    while True:
        record = server.progress(USER)
        if record is not None:
            show_progress(record)
        elif until():
            return
        else:
            time.sleep(0.02)


def git_log(folder: str) -> list:
    """(commit id, message) of the repository in `folder`, newest first, read
    from its files (libgit2 writes commits as loose objects)."""
    git = os.path.join(folder, ".git")
    with open(os.path.join(git, "HEAD")) as head:
        ref = head.read().strip().removeprefix("ref: ")
    with contextlib.suppress(FileNotFoundError), open(os.path.join(git, ref)) as tip:
        oid, entries = tip.read().strip(), []
        while oid:
            with open(os.path.join(git, "objects", oid[:2], oid[2:]), "rb") as loose:
                body = zlib.decompress(loose.read()).partition(b"\0")[2].decode()
            headers, _, message = body.partition("\n\n")
            entries.append((oid, message.strip()))
            parents = [line[7:] for line in headers.splitlines() if line.startswith("parent ")]
            oid = parents[0] if parents else None
        return entries
    return []


def server_processes() -> list:
    """The living child processes of this one that the server started (the
    host's fork server and resource tracker, which end with this process, are
    not counted)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            host = "forkserver" in command or "resource_tracker" in command
            if fields[1] == str(os.getpid()) and fields[0] != "Z" and not host:
                found.append(int(entry))
    return found


def files_of(home: str) -> dict:
    """Every file under `home` outside git's folders, by its path relative to
    `home`, with what tells a file written again from the one that was there
    (its inode, size and modification time)."""
    found = {}
    for folder, folders, files in os.walk(home):
        folders[:] = [name for name in folders if name != ".git"]
        for name in files:
            path = os.path.join(folder, name)
            with contextlib.suppress(FileNotFoundError):
                status = os.stat(path, follow_symlinks=False)
                found[os.path.relpath(path, home)] = (status.st_ino, status.st_size, status.st_mtime_ns)
    return found


def server_file(path: str, tids) -> bool:
    """Whether `path`, relative to the home, names a file that the server
    writes there: the database and its journals, the system's checkpoint
    files, the data files of the tasks `tids` and the recorder's lock, and
    the server's logs. A user's own file that changed while the job ran is
    none of them, whatever its stamp says."""
    folder, name = os.path.split(path)
    if folder == "":
        return name in {"checkpoint.db" + suffix for suffix in ("", "-journal", "-wal", "-shm")}
    if folder == "cfg":
        return name in (".gitignore", f"{SYSTEM}.json", f"{SYSTEM}.ckpt")
    if folder == "data":
        return name == ".recorder.lock" or name in {f"{tid}.jsonl{gz}" for tid in tids for gz in ("", ".gz")}
    if folder == "log":
        return name.startswith("OrvelServer.log")
    return (folder, os.path.splitext(name)[1]) in {(os.path.join("log", "memory"), ".json"),
                                                   (os.path.join("log", "monitor"), ".bug")}


def run(home: str) -> None:
    print(f"Home folder: {home}")
    # What the home held before the server came: the files that this run
    # did not write (a user's own, an earlier run's left as they were) are
    # not the server's work.
    before = files_of(home) if os.path.isdir(home) else {}
    server = DemoServer(home)
    helpers = []  # the job's own threads beside this one
    try:
        work(server, home, helpers, before)
    except KeyboardInterrupt:
        # Ctrl-C, or SIGINT or SIGTERM sent to this process alone (as a
        # supervisor sends them): the server stops, and nothing of it stays.
        # A thread of the job that is inside a server operation (the
        # cancel) finishes it first; once it has ended, nothing holds the
        # server any more.
        print("\nInterrupted: the server shuts down")
        despite_interrupts(lambda: stop(server, helpers))
        raise


def despite_interrupts(step) -> bool:
    """Runs `step` to its end: a further Ctrl-C (or SIGTERM) that lands in
    it runs it again, since the server must stop, and its threads end,
    whatever the user presses meanwhile (the server's shutdown, once begun,
    is finished, and its interrupt comes after it). Answers whether one
    landed."""
    landed = False
    while True:
        try:
            step()
            return landed
        except KeyboardInterrupt:
            landed = True


def stop(server, helpers=()) -> None:
    """Shuts the server down and waits for its monitors, which end at their
    next turn, the status being "SHUTDOWN", and for the job's own threads
    (`helpers`)."""
    monitors = [getattr(server, name) for name in ("tth", "ith", "wth", "fth") if hasattr(server, name)]
    server.shutdown()
    for thread in monitors + list(helpers):
        thread.join(30)


def unused_ids(server, home: str, count: int) -> list:
    """`count` task ids that the home has not used: a task id names one task
    of a home for good (its row, its data file and its commit), so a second
    run on the same home goes on after the first one's tasks."""
    used = [tid for (tid,) in server.select(["TID"], [""], ["TID"], "task", -1, 0, False, True)]
    data = os.path.join(home, "data")
    if os.path.isdir(data):
        # Only the server's data files ("<tid>.jsonl", "<tid>.jsonl.gz"): a
        # user's own file there that a number names is no task of the home.
        used += [int(name.split(".")[0]) for name in os.listdir(data) if DATA_FILE.fullmatch(name)]
    first = max(used, default=0) + 1
    return list(range(first, first + count))


def work(server, home: str, helpers: list, before: dict) -> None:
    print("\n1. Accounts")
    for line in server.adduser(USER, SYSTEM).split("\r\n"):
        print("  ", line)
    print("  ", server.login(USER))

    print("\n2. The system's registry (checkpointed with every finished task)")
    print("  ", server.update("etc.pump", {"gain": 0.25, "offset": 2.0, "unit": "l/s"}))
    print("  ", server.update("etc.pump.gain", 0.3))
    print("  ", server.setlink("var.gain", "&etc.pump.gain"))
    print("   etc.pump reads", server.query("etc.pump"))

    print("\n3. Tasks, submitted before the pipeline runs: the smaller priority runs first")
    morning, calibration, evening, survey = unused_ids(server, home, 4)
    tasks = [
        OrvelTask(morning, {"samples": [12.0, 14.5, 13.2, 15.8]}, "morning", priority=2),
        OrvelTask(calibration, {"samples": [9.4, 10.1, 11.7]}, "calibration", priority=0),
        OrvelTask(evening, {"samples": [20.0, 21.5]}, "evening", priority=1),
        OrvelTask(survey, {"samples": [float(i) for i in range(40)], "pause": 0.05}, "long-survey", priority=3),
    ]
    for task in tasks:
        server.submit(task)
    follow(server, lambda: True)

    print(f"\n4. A pipeline of three stages, one worker process each; task {survey} is cancelled while it runs")
    server.build([Calibrate, Scale, Report], [(), (), ()])
    print("   stages:", ", ".join(f"{name} ({server.manager[name]} worker)" for name in
                                 ("Calibrate", "Scale", "Report")))
    finished = lambda tid: server.track(tid)["status"] in ("Finished", "Failed", "Canceled")  # noqa: E731

    def cancel_when_running():
        while server.track(survey)["status"] != "Running":
            if server.manager.get("status") == "SHUTDOWN":
                return  # interrupted: the server stopped before the task ran
            time.sleep(0.02)
        time.sleep(0.5)
        server.cancel(survey)

    canceller = threading.Thread(target=cancel_when_running)
    helpers.append(canceller)
    canceller.start()
    follow(server, lambda: all(finished(task.tid) for task in tasks) and not canceller.is_alive())
    canceller.join()

    print("\n5. What the server kept")
    for task in tasks:
        tracked = server.track(task.tid)
        print(f"   task {task.tid} {task.name:<11} {tracked['status']:<9} commit {tracked['committed'] or '-'}")
    first = server.load(morning)
    print(f"   results of task {morning}:", ", ".join(result["data"]["report"] for result in first))
    print("   task rows of the database (checkpoint.db):")
    for row in server.select(["TID", "NAME", "PRIORITY", "STATUS", "COMMITTED"], [""], ["TID"], "task", -1):
        print("    ", row)
    committed = server.snapshot(tid=morning)
    print(f"   the registry as committed for task {morning}: etc", committed["etc"], "var", committed["var"])
    print("   the registry's git history (cfg/.git):")
    for oid, message in git_log(os.path.join(home, "cfg")):
        print(f"     {oid[:12]} {message}")

    stop(server)
    print("\n6. Files it wrote (new or written again; git's own folder aside)")
    after = files_of(home)
    tids = [task.tid for task in tasks]
    written = sorted((os.path.dirname(path), os.path.basename(path)) for path, stamp in after.items()
                     if before.get(path) != stamp and server_file(path, tids))
    for folder, name in written:
        path = os.path.join(folder, name)
        print(f"   {path:<40} {after[path][1]:>8} bytes")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m veltra", description=__doc__.splitlines()[0])
    parser.add_argument("--home", help="the server's home folder (default: a new temporary folder)")
    options = parser.parse_args(argv)
    home = options.home or tempfile.mkdtemp(prefix="veltra-demo-")
    print(f"veltra on Python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    # SIGTERM, what a supervisor sends to stop a service, stops the server as
    # Ctrl-C does.
    signal.signal(signal.SIGTERM, interrupt)
    interrupted = False
    try:
        run(os.path.abspath(home))
    except KeyboardInterrupt:
        interrupted = True
    # Released (its monitors have ended, and it is collected), the server
    # ends the process that serves its shared run state.
    deadline = time.monotonic() + 30

    def released():
        gc.collect()
        while multiprocessing.active_children() and time.monotonic() < deadline:
            time.sleep(0.05)

    interrupted = despite_interrupts(released) or interrupted
    left = server_processes() + [child.pid for child in multiprocessing.active_children()]
    print("\nServer stopped;", "no process left behind." if not left else f"processes left: {left}")
    if left:
        return 1
    return 130 if interrupted else 0


def interrupt(signum, frame):
    """Turns a signal into the interrupt that Ctrl-C raises."""
    raise KeyboardInterrupt(signal.Signals(signum).name)


if __name__ == "__main__":
    sys.exit(main())
