"""bench/server.py: the benchmarks of the server: factory, tasks and server_memory."""

from __future__ import annotations

import contextlib
import io
import json
import logging
import os
import sqlite3
import subprocess
import tempfile
import threading
import time
from functools import partial

from veltra.bases.instbank import Instruction

from common import (PlainRelays, QuietLog, descendants, forkserver_context, importable_stages, release, report,
                    verdict, wait_for)


# ------------------------------------------------------------------- factory

def bench_factory() -> None:
    """A server made, built with two one-worker stages and shut down, against
    the processes that it starts, started and stopped by hand: a host manager
    serving a map and two plain processes between three queues."""
    import multiprocessing

    context = forkserver_context()
    from stages import BenchServer, Noop, Relay, relay

    server_class = BenchServer
    rounds = 7

    def ours(folder, split):
        start = time.perf_counter()
        servers = [server_class(folder)]
        made = time.perf_counter()
        servers[0].build([Noop, Relay], [(), ()])
        built = time.perf_counter()
        # The shutdown, and the release that ends the shared run state's
        # process as the baseline's manager shutdown ends its process.
        release(servers)
        assert wait_for(lambda: not multiprocessing.active_children(), 30, 0.001)
        stopped = time.perf_counter()
        split.append((made - start, built - made, stopped - built))

    def theirs():
        owner = context.Manager()
        owner.dict(status="RUNNING")
        queues = [context.Queue(1) for _ in range(3)]
        workers = [context.Process(target=relay, args=pair) for pair in zip(queues, queues[1:])]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.terminate()
            worker.join()
        owner.shutdown()
        assert not multiprocessing.active_children()

    best = {"ours": float("inf"), "theirs": float("inf")}
    split = []
    with tempfile.TemporaryDirectory() as home:
        theirs()  # the fork server is up before either is measured
        for round_ in range(rounds):  # alternated, so that a slow spell hits both
            start = time.perf_counter()
            ours(os.path.join(home, str(round_)), split)
            best["ours"] = min(best["ours"], time.perf_counter() - start)
            start = time.perf_counter()
            theirs()
            best["theirs"] = min(best["theirs"], time.perf_counter() - start)
        for handler in logging.getLogger("OrvelServer").handlers[:]:  # the server log lived in the folder
            logging.getLogger("OrvelServer").removeHandler(handler)
            handler.close()

    report("factory: make + build (2 one-worker stages) + shutdown and release (rounds/s)", 1 / best["ours"],
           1 / best["theirs"], "reported")
    made, built, stopped = min(split, key=sum)
    print(f"  the server's best round: make {made * 1e3:.0f} ms, build {built * 1e3:.0f} ms,"
          f" shutdown and release {stopped * 1e3:.0f} ms; by hand {best['theirs'] * 1e3:.0f} ms")


# ------------------------------------------------------------------ tasks

#: The steps of every task of the task benchmark (plus its end-of-task instruction).
TASK_STEPS = 10


def task_server_class():
    """The concrete server of the task benchmark, made on first use (loading
    the factory is left to the benchmarks that need it)."""
    from stages import BenchServer
    from veltra.bases import Instruction as Step

    class TaskServer(BenchServer):
        """Runs a task as TASK_STEPS "noop" instructions and the end-of-task
        one, fed with the pause `pause`; every caller is the one client; each
        saved task releases `saved`. With `timings`, the watcher's and the task
        runner's steps count their idle turns and time their work. It stops
        as every benchmark server does."""

        def __init__(self, home, pause=0.0, timings=None):
            self.pause = pause
            self.saved = threading.Semaphore(0)
            self.timings = timings
            super().__init__(home)

        def client(self):
            return {"host": "127.0.0.1", "port": 1}

        def run(self, task):
            meta = {"name": task.name, "user": task.user, "priority": task.priority, "system": task.system}
            registry = self.registry(task.system)
            if self.timings is not None and "checkpoint" not in vars(registry):
                # Timed as this registry's own operation: the task's record
                # keeps the registry itself, whose save takes a copy of it as
                # the task left it before the next task may start.
                registry.checkpoint = self.timings.timed("registry checkpoint", registry.checkpoint)
            self.reset(task.tid, meta, registry)
            for sid in [*range(TASK_STEPS), -1]:
                made = Step(task.tid, sid, {"value": sid}, "noop", {}, [], task.name, task.user, task.priority)
                made.system = task.system
                self.feed(made, self.pause)

        def finalize(self, result):
            self.saved.release()

        def _watch(self):
            return self._step("W", super()._watch)

        def _taskx(self):
            return self._step("T", super()._taskx)

        def _step(self, name, step):
            if self.timings is None:
                return step()
            start = time.perf_counter()
            answer = step()
            self.timings.add(f"{name} idle turns" if answer is False else f"{name} steps",
                             time.perf_counter() - start)
            return answer

    return TaskServer


class Timings:
    """Calls and seconds by name, added to from every thread: each thread adds
    to a table of its own (a shared one would make the threads wait for each
    other, and that wait would be measured), and `table` sums them up."""

    def __init__(self):
        self.lock = threading.Lock()  # guards the list of the threads' tables only
        self.tables = []
        self.local = threading.local()

    def add(self, name, seconds):
        own = getattr(self.local, "table", None)
        if own is None:
            own = self.local.table = {}
            with self.lock:
                self.tables.append(own)
        calls, total = own.get(name, (0, 0.0))
        own[name] = (calls + 1, total + seconds)

    def table(self, since=None):
        """Calls and seconds by name, summed over the threads; with `since`,
        an earlier table, only what came after it. (Emptying the threads'
        tables instead would race with their owners' adds.)"""
        summed = {}
        with self.lock:
            for own in self.tables:
                for name, (calls, seconds) in list(own.items()):
                    before = summed.get(name, (0, 0.0))
                    summed[name] = (before[0] + calls, before[1] + seconds)
        for name, (calls, seconds) in (since or {}).items():
            after = summed.get(name, (0, 0.0))
            summed[name] = (after[0] - calls, after[1] - seconds)
        return {name: entry for name, entry in summed.items() if entry[0]}

    def timed(self, name, function):
        def call(*args, **kwds):
            start = time.perf_counter()
            try:
                return function(*args, **kwds)
            finally:
                self.add(name, time.perf_counter() - start)
        return call


class TimedState:
    """The shared run state as the factory's process sees it, every request
    timed under the entry it reads or writes."""

    def __init__(self, state, timings):
        self.state = state
        self.timings = timings

    def __getitem__(self, key):
        return self.timings.timed(f"run state {key!r}", self.state.__getitem__)(key)

    def __setitem__(self, key, value):
        self.timings.timed(f"run state {key!r}", self.state.__setitem__)(key, value)

    def __getattr__(self, name):
        # The rest of the map (the count of changes that the result
        # watcher's pause waits on) as it is.
        return getattr(self.state, name)


def task_server(home, **kwds):
    """A built task server in `home` with its client logged in; stages Noop, Relay and Closing."""
    from stages import Closing, Noop, Relay

    server = task_server_class()(home, **kwds)
    with contextlib.redirect_stdout(io.StringIO()):
        server.adduser("bench", "plant")
        server.login("bench")
    server.build([Noop, Relay, Closing], [(), (), ()])
    return server


def factory_tasks(server, count, first):
    """Seconds to run `count` tasks from their submit to their saved result."""
    from veltra.bases import OrvelTask

    start = time.perf_counter()
    for tid in range(first, first + count):
        server.submit(OrvelTask(tid, {}, "bench"))
    for _ in range(count):
        if not server.saved.acquire(timeout=120):
            raise RuntimeError("a task was not saved within 2 minutes")
    return time.perf_counter() - start


class PlainTasks(PlainRelays):
    """The baseline: the same three stages in plain processes joined by plain
    queues of capacity 1; a task's instructions all come out before the next
    task's go in, as the factory runs one task at a time."""

    def __init__(self, context):
        from stages import Closing, Noop, Relay, drive

        super().__init__(context, 1, [(drive, (stage,)) for stage in (Noop, Relay, Closing)])

    def run(self, count, first):
        seconds = 0.0
        for tid in range(first, first + count):
            items = [Instruction(tid, sid, {"value": sid}, "noop") for sid in [*range(TASK_STEPS), -1]]
            seconds += self.pass_items(items)
        return seconds


class DurableTasks(PlainTasks):
    """The baseline that a user would write instead of the server: the same
    three stages in plain processes and queues, and per task what the server
    keeps of it, done in the main process: its row inserted into an SQLite
    file and committed when it starts, a log line per result, its checkpoint
    written as a JSON file and committed to a git folder (with the git
    program), and its row updated and committed when it has ended."""

    def __init__(self, context, folder):
        super().__init__(context)
        self.folder = folder
        os.makedirs(os.path.join(folder, "cfg"))
        self.database = sqlite3.connect(os.path.join(folder, "tasks.db"))
        self.database.execute("CREATE TABLE task (ID INTEGER PRIMARY KEY AUTOINCREMENT, TID INTEGER, NAME TEXT, "
                              "STATUS TEXT, STARTED TEXT, FINISHED TEXT, COMMITTED TEXT)")
        self.database.commit()
        self.log = logging.getLogger("bench.durable")
        self.log.propagate = False
        self.handler = logging.FileHandler(os.path.join(folder, "tasks.log"), encoding="utf-8")
        self.handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s [%(name)s] %(message)s"))
        self.log.addHandler(self.handler)
        self.log.setLevel(logging.INFO)
        self.parameters = {"etc": {"pump": {"gain": 0.3, "offset": 2.0}}, "var": {}}
        self.checkpoint()
        self.git("init", "-q")
        self.git("add", "plant.json")
        self.git("commit", "-q", "-m", "start")

    def checkpoint(self):
        with open(os.path.join(self.folder, "cfg", "plant.json"), "w", encoding="utf-8") as written:
            json.dump(self.parameters, written, indent=4)

    def git(self, *args):
        subprocess.run(["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", *args],
                       cwd=os.path.join(self.folder, "cfg"), check=True, capture_output=True)

    def get(self):
        item = self.queues[-1].get(True, 15.0)
        self.log.info("task %d step %d done", item.tid, item.sid)

    def run(self, count, first):
        start = time.perf_counter()
        for tid in range(first, first + count):
            self.database.execute("INSERT INTO task (TID, NAME, STATUS, STARTED) VALUES (?, ?, ?, ?)",
                                  (tid, "bench", "Running", time.strftime("%Y-%m-%d %H:%M:%S")))
            self.database.commit()
            self.pass_items([Instruction(tid, sid, {"value": sid}, "noop") for sid in [*range(TASK_STEPS), -1]])
            self.parameters["var"]["task"] = tid
            self.checkpoint()
            self.git("commit", "-q", "-a", "-m", f"Task[{tid}]")
            self.database.execute("UPDATE task SET STATUS = ?, FINISHED = ?, COMMITTED = ? WHERE TID = ?",
                                  ("Finished", time.strftime("%Y-%m-%d %H:%M:%S"), "", tid))
            self.database.commit()
        return time.perf_counter() - start

    def close(self):
        super().close()
        self.database.close()
        self.log.removeHandler(self.handler)
        self.handler.close()


def best_task_times(home, context, count, rounds):
    """The best seconds of `rounds` runs of `count` tasks: the factory's and the two baselines'."""
    servers = [task_server(os.path.join(home, "ours"))]
    plain = PlainTasks(context)
    durable = DurableTasks(context, os.path.join(home, "durable"))
    try:
        factory_tasks(servers[0], 2, 1)  # every worker is up and the registry is committed once
        plain.run(2, 1)
        durable.run(2, 1)
        best = {"ours": float("inf"), "plain": float("inf"), "durable": float("inf")}
        first = 100
        for _ in range(rounds):  # alternated, so that a slow spell hits all
            best["ours"] = min(best["ours"], factory_tasks(servers[0], count, first))
            best["plain"] = min(best["plain"], plain.run(count, first))
            best["durable"] = min(best["durable"], durable.run(count, first))
            first += count
    finally:
        plain.close()
        durable.close()
        release(servers)
    return best


def timed_road(home, count, parts=True):
    """Seconds for `count` tasks with the parts of their road timed, and the
    table of those parts (calls and seconds). Without `parts`, only the
    monitors' steps and the result watcher's wait for a result are timed:
    the wrappers that time the parts add their own cost to the steps."""
    timings = Timings()
    servers = [task_server(os.path.join(home, "timed" if parts else "stepped"), timings=timings)]
    server = servers[0]
    real_state = server.manager
    try:
        factory_tasks(server, 2, 1)
        if parts:
            recorder = server.recorder
            for name in ("initialize", "start", "record", "save"):
                setattr(recorder, name, timings.timed(f"recorder.{name}", getattr(recorder, name)))
            server.track = timings.timed("recorder.track", server.track)
            for name in ("insert", "replace"):
                setattr(server, name, timings.timed("database rows", getattr(server, name)))
            server.memory = timings.timed("memory samples", server.memory)
            server.manager = TimedState(real_state, timings)
        pipeline = server.pipeline
        pipeline.result = timings.timed("W waits for the result", pipeline.result)
        start = timings.table()
        seconds = factory_tasks(server, count, 100)
        table = timings.table(since=start)
    finally:
        server.manager = real_state
        del server  # release lets go of the last reference
        release(servers)
    return seconds, table


def bench_tasks() -> None:
    context = forkserver_context()
    count, rounds = 40, 3
    with tempfile.TemporaryDirectory() as home:
        best = best_task_times(home, context, count, rounds)
        timed, table = timed_road(home, count)
        _, stepped = timed_road(home, count * 5, parts=False)
        paused = [task_server(os.path.join(home, "paused"), pause=0.2)]  # feed's default pause
        try:
            with_pause = factory_tasks(paused[0], 1, 1)
        finally:
            release(paused)

    title = f"tasks of {TASK_STEPS} steps, 3 no-op stages, submit to saved (tasks/s)"
    report(f"{title}, vs plain processes that keep nothing", count / best["ours"], count / best["plain"], "reported")
    report(f"{title}, vs plain processes with the same durable work", count / best["ours"], count / best["durable"],
           ">= 0.8x")
    print(f"  where the time goes, per task ({timed / count * 1e3:.1f} ms wall in the timed run;"
          f" parts on different threads overlap):")
    requests = [entry for name, entry in table.items() if name.startswith("run state")]
    table["run state, all requests"] = (sum(calls for calls, _ in requests), sum(seconds for _, seconds in requests))
    for name, (calls, seconds) in sorted(table.items(), key=lambda item: -item[1][1]):
        print(f"    {name:<26} {calls / count:7.1f} calls  {seconds / count * 1e3:8.2f} ms")
    steps, stepping = stepped.get("W steps", (0, 0.0))
    waits, waiting = stepped.get("W waits for the result", (0, 0.0))
    if steps:
        own = (stepping - waiting) / steps * 1e3
        print(f"  the result watcher's step, per result (a run that times only the step and its wait):"
              f" {stepping / steps * 1e3:.3f} ms, of which {waiting / steps * 1e3:.3f} ms wait for the result to"
              f" arrive and {own:.3f} ms are its own work (goal <= 0.25 ms{verdict(own, '<= 0.25 ms')})")
    print(f"  a monitor's pause after an idle turn ends when its work comes (the task runner's at an open gate,"
          f" the result watcher's at a counted result); the stage workers add 2 reads of 'status' per"
          f" instruction each and, in the last stage, an update of 'ready' (lock, read, write) per result")
    print(f"  with feed's default pause of 0.2 s: {with_pause:.2f} s for one task ({TASK_STEPS + 1} instructions)")



# ------------------------------------------------------------------ a start after a crash

#: The results in the data file of the task that a killed server left running.
CUT_OFF_RESULTS = 400_000

#: A child process that opens the store and the recorder of a home, as a
#: server's start does, then reads the files that further arguments name
#: once through, and prints its seconds and its peak memory (KiB).
START_CHILD = """
import resource, sys, time
from veltra.bases import DataBase
from veltra.recorder import OrvelRecorder
start = time.perf_counter()
OrvelRecorder(sys.argv[1], DataBase(sys.argv[1]))
for name in sys.argv[2:]:
    with open(name, "rb") as stream:
        while stream.read(1 << 16):
            pass
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def cut_off_home(home, status):
    """A home whose task 1 has a data file of a start mark and
    `CUT_OFF_RESULTS` results, its row reading `status`. Its size in bytes."""
    import gc

    from veltra.bases import DataBase
    from veltra.recorder import OrvelRecorder

    os.makedirs(home)
    database = DataBase(home)
    recorder = OrvelRecorder(home, database)
    recorder.initialize(1, "long", "bench", 1, "plant", {"steps": CUT_OFF_RESULTS})
    database.insert(*recorder.start(1, {}, None))
    del recorder
    gc.collect()  # its hold of the home goes with it, as with a killed server's
    data = os.path.join(home, "data", "1.jsonl")
    with open(data, "a", encoding="utf-8") as stream:
        for step in range(1, CUT_OFF_RESULTS + 1):
            stream.write(json.dumps({"step": step, "sid": step - 1, "data": {"value": step * 0.5, "label": "x" * 40},
                                     "info": "ok", "raw": {}}) + "\n")
    rows = database.select(["ID"], ["1"], ["TID"], "task", 1, 0, False, False)
    database.replace(rows[0][0], ["STATUS"], [status], "task")
    return os.path.getsize(data)


def timed_start(home, *read):
    """(seconds, peak KiB) of a child process that starts on `home` and then
    reads the files `read` once through."""
    import sys

    answer = subprocess.run([sys.executable, "-c", START_CHILD, home, *read], capture_output=True, text=True,
                            check=True)
    seconds, peak = answer.stdout.split()
    return float(seconds), int(peak)


def bench_cut_off_start(rounds: int = 3) -> None:
    """A start on a home whose killed server left a long task running, against
    a start on the same home with that task's row "Finished" (whose data
    file a start never reads) followed by one read of that data file."""
    import shutil

    with tempfile.TemporaryDirectory() as folder:
        cut, done = os.path.join(folder, "cut"), os.path.join(folder, "done")
        size = cut_off_home(cut, "Running")
        cut_off_home(done, "Finished")
        database = os.path.join(cut, "checkpoint.db")
        shutil.copyfile(database, os.path.join(folder, "cut.db"))
        best = {"cut": (float("inf"), 0), "done": (float("inf"), 0)}
        for _ in range(rounds):
            # A start ends the cut-off task: each round starts on the database
            # as the killed server left it.
            shutil.copyfile(os.path.join(folder, "cut.db"), database)
            for name, args in (("cut", [cut]), ("done", [done, os.path.join(done, "data", "1.jsonl")])):
                best[name] = min(best[name], timed_start(*args))
            with contextlib.closing(sqlite3.connect(database)) as store:
                ended = store.execute("SELECT STATUS FROM task WHERE TID = 1").fetchall()
            if ended != [("Failed",)]:
                raise RuntimeError(f"the start left the cut-off task's row as {ended}")
    (cut_time, cut_peak), (done_time, done_peak) = best["cut"], best["done"]
    report(f"a start with a cut-off task of {size / 2**20:.0f} MB, vs one without + a read of its file (starts/s)",
           1 / cut_time, 1 / done_time, "reported")
    # The start reads the cut-off task's last mark from the end of its data
    # file: its peak stays within a few MB of the other start's, whatever
    # the file's size (a read of the whole file would add more than its 53 MB).
    above = (cut_peak - done_peak) / 1024
    print(f"  peak memory of the starting process: {cut_peak / 1024:.0f} MB with the cut-off task,"
          f" {done_peak / 1024:.0f} MB with its row \"Finished\" and a read of its file (goal <= 8 MB above"
          f" it, whatever the file's size{verdict(above, '<= 8 MB')})")


# ------------------------------------------------------------------ saves

#: The registry sizes of the save benchmark, in nodes, with the tasks of a round at each.
SAVE_SIZES = {100: 20, 10_000: 8, 100_000: 3}


def sized_content(nodes: int) -> dict:
    """A registry's content of `nodes` nodes (10 or more, in tens): 10 root nodes and, spread over them,
    groups of a group node with 9 device nodes below it, each device holding a port and a rate."""
    content = {f"r{r}": {} for r in range(10)}
    for g in range((nodes - 10) // 10):
        content[f"r{g % 10}"][f"g{g}"] = {f"d{d}": {"port": g * 9 + d, "rate": (g * 9 + d) / 7} for d in range(9)}
    return content


def save_server(home, nodes):
    """A built task server in `home` whose system's registry holds `nodes` nodes and whose every task
    first writes its id into the registry (as the next task's first write meets the save before it)."""
    class SaveServer(task_server_class()):
        def run(self, task):
            self.registry(task.system).update("var.task", task.tid)
            super().run(task)

    from stages import Closing, Noop, Relay

    server = SaveServer(home)
    with contextlib.redirect_stdout(io.StringIO()):
        server.adduser("bench", "plant")
        server.login("bench")
        for name, node in (sized_content(nodes) if nodes else {}).items():
            server.create(name, node)
    server.registry("plant").log = QuietLog()
    server.build([Noop, Relay, Closing], [(), (), ()])
    return server


def lone_checkpoint(registry, tid):
    """Seconds of one checkpoint of `registry` for task `tid` that commits a change, as a save makes it."""
    registry.update("var.task", tid)
    start = time.perf_counter()
    registry.checkpoint(tid=tid, wicom=True)
    return time.perf_counter() - start


def bench_saves() -> None:
    """Tasks back to back on a server whose registry holds 100, 10,000 and 100,000 nodes, each task
    writing the registry and its save committing it, against what a save cannot do without: the same
    tasks with an empty registry, plus the checkpoint that the save makes, timed alone on the registry."""
    forkserver_context()
    logging.getLogger("OrvelServer").setLevel(logging.CRITICAL)
    rounds = 5
    tids = {"empty": 100}

    def measure(empty, home, nodes, count):
        servers = [save_server(home, nodes)]
        try:
            server = servers[0]
            factory_tasks(server, 2, 1)  # every worker is up and the registry is committed once
            best = {"ours": float("inf"), "empty": float("inf"), "checkpoint": float("inf")}
            first = 100
            for _ in range(rounds):  # alternated, so that a slow spell hits all
                best["ours"] = min(best["ours"], factory_tasks(server, count, first) / count)
                best["empty"] = min(best["empty"], factory_tasks(empty, count, tids["empty"]) / count)
                first += count
                tids["empty"] += count
                best["checkpoint"] = min(best["checkpoint"], lone_checkpoint(server.registry("plant"), first))
                first += 1
            del server
        finally:
            release(servers)
        return best

    lines = []
    with tempfile.TemporaryDirectory() as home:
        servers = [save_server(os.path.join(home, "empty"), 0)]
        try:
            factory_tasks(servers[0], 2, 1)
            for nodes, count in SAVE_SIZES.items():
                best = measure(servers[0], os.path.join(home, f"n{nodes}"), nodes, count)
                lines.append((nodes, best["ours"], best["empty"], best["checkpoint"]))
        finally:
            release(servers)
    for nodes, ours, empty, alone in lines:
        report(f"a task's save, {nodes:,} nodes, submit to saved (tasks/s)", 1 / ours, 1 / (empty + alone), ">= 0.95x")
        print(f"  per task {ours * 1e3:.1f} ms; an empty registry's task {empty * 1e3:.1f} ms"
              f" + the checkpoint alone {alone * 1e3:.1f} ms")


# ------------------------------------------------------------- shared objects


def bench_shared_objects() -> None:
    """The objects that the threads of a server share, each used by 8 threads
    at once against the same work from one thread: the queues, the account
    manager's look-ups, the store's lock, the recorder, the shared run state's
    lock and map. Contention must never cost throughput: a lock can at best
    keep one thread's rate."""
    from registry import THREADS, one_object
    from veltra.bases import accbank
    from veltra.bases.accbank import DataBase
    from veltra.bases.instbank import Instruction
    from veltra.pipeline import SharedState
    from veltra.queues import PriorityQueue, Queue
    from veltra.recorder import OrvelRecorder

    items = [Instruction(1, sid, [], priority=sid % 7) for sid in range(64)]
    for cls in (Queue, PriorityQueue):
        shared_queue = cls()

        def putting(n, shared_queue=shared_queue):
            def job(put=shared_queue.put, get=shared_queue.get, items=items):
                for k in range(20_000):
                    put(items[k % 64])
                    get()
            return job

        one_object(f"{cls.__name__}: put + get, {THREADS} threads on 1 queue", putting, 20_000, ">= 0.5x")
    # Without a server log, the store's and the accounts' warnings would reach
    # the host's last-resort handler: they are dropped here.
    server_log = logging.getLogger("OrvelServer")
    level = server_log.level
    server_log.setLevel(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as home:
        database = DataBase(home)
        account = accbank.OrvelAccount(home, database)
        iterations, accbank.password_iterations = accbank.password_iterations, 1000
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                for n in range(THREADS):
                    account.signup(f"u{n}", "pw")
                    account.attach(f"u{n}", "lab")
                    account.login(f"u{n}", "pw", ("h", n))
        finally:
            accbank.password_iterations = iterations

        def looking_up(n):
            def job(authorize=account.authorize, registry=account.registry, address=("h", n)):
                for _ in range(20_000):
                    authorize("query", address)
                    registry("lab")
            return job

        # Every look-up hands out the one registry of the system: its threads
        # count references on that one object.
        one_object(f"OrvelAccount.authorize + registry, {THREADS} threads", looking_up, 20_000)

        def selecting(n):
            def job(select=database.select, user=f"u{n}"):
                for _ in range(2_000):
                    select(["SYSTEM"], [user], ["USER"], "user", 1, 0, False, False)
            return job

        one_object(f"DataBase.select (its lock), {THREADS} threads on 1 store", selecting, 2_000, ">= 0.5x")
        recorder = OrvelRecorder(home, database)
        for tid in range(THREADS):
            recorder.initialize(tid, f"t{tid}", "u", 0, "lab", {})
            recorder.start(tid, {"name": f"t{tid}"}, None)

        def recording(n):
            def job(record=recorder.record, n=n):
                for k in range(5_000):
                    record(n, k, k, "", None)
            return job

        one_object(f"OrvelRecorder.record, {THREADS} threads on 1 recorder", recording, 5_000, ">= 0.5x")
    server_log.setLevel(level)
    state = SharedState()
    try:
        lock, shared = state.lock, state.map
        shared["ready"] = 0

        def stepping(n):
            def job(lock=lock, shared=shared):
                for _ in range(20_000):
                    with lock:
                        shared["ready"] = shared["ready"] + 1
            return job

        one_object(f"SharedLock counter step, {THREADS} threads on 1 run state", stepping, 20_000, ">= 0.8x")

        def reading(n, shared=shared):
            def job(shared=shared):
                for _ in range(200_000):
                    shared["ready"]
            return job

        # Reads take no lock; what the threads still share is the one handle,
        # whose reference count each read steps twice. A dict read the same
        # way shows what that costs on this interpreter.
        one_object(f"SharedMap read, {THREADS} threads on 1 run state", reading, 200_000,
                   "at least a shared dict's ratio")
        one_object(f"  for reference: a dict read, {THREADS} threads on 1 dict", partial(reading, shared={"ready": 0}),
                   200_000)
    finally:
        state.shutdown()


# ------------------------------------------------------------- server memory

def system_parameters(index: int) -> dict:
    """The parameters of one system: 4 devices of 8 groups of 5 values (36 nodes, 160 values)."""
    return {f"d{d}": {f"g{g}": {"freq": 4.5e9 + index * 1e6 + g, "amp": 0.1 * g, "delay": index + g,
                                "tags": ["cal", f"s{index}"], "ref": f"&d{d}.g0.amp"}
                      for g in range(8)}
            for d in range(4)}


def bench_server_memory(systems: int = 100, tasks: int = 1000) -> None:
    """Resident memory of a server with `systems` systems logged in (their registries loaded,
    each with parameters) and `tasks` finished tasks in its recorder."""
    import gc

    import veltra.bases.accbank as accbank
    from veltra.bases import OrvelTask, get_memory_by_pid

    importable_stages()
    from stages import BenchServer, Done, Noop

    pid = os.getpid()

    def memory():
        gc.collect()
        return get_memory_by_pid(pid), get_memory_by_pid(pid, children=True)

    users = [(f"user{i}", f"system{i}", ("10.1.%d.%d" % divmod(i, 256), 40000 + i),
              f"pw-{i}-{os.urandom(4).hex()}") for i in range(systems)]

    def log_in(server, index):
        user, system, address, password = users[index]
        server.adduser(user, system, password=password)
        with server.connect(*address):
            server.login(user, password)
            for name, node in system_parameters(index).items():
                server.create(name, node)

    def submit(server, tid):
        user, _, address, _ = users[(tid - 1) % systems]
        with server.connect(*address):
            server.submit(OrvelTask(tid, {"steps": 1 + tid % 2}, f"task{tid}", user, 0))

    def run_tasks(server, first, last):
        for tid in range(first, last + 1):
            submit(server, tid)
        if not wait_for(lambda: all(server.track(tid)["status"] == "Finished" for tid in range(last, first - 1, -1)),
                        30 + (last - first) * 0.5, 0.2):
            states = {}
            for tid in range(first, last + 1):
                status = server.track(tid)["status"]
                states[status] = states.get(status, 0) + 1
            raise RuntimeError(f"the tasks did not finish in time: {states}")

    # A password's digest costs time, not memory: the sign-ups and logins use
    # few rounds here (the setting is read at every use).
    iterations = accbank.password_iterations
    accbank.password_iterations = 1_000
    threads_before = set(threading.enumerate())
    figures = {"before the server": memory()}
    try:
        with tempfile.TemporaryDirectory() as home:
            server = BenchServer(home, level=logging.INFO)
            try:
                # One system and one task first: every process of the server is up and has
                # served a task before the measures start.
                server.build([Noop, Done], [(), ()])
                log_in(server, 0)
                run_tasks(server, 1, 1)
                figures["built, 1 system, 1 task"] = memory()

                start = time.perf_counter()
                for index in range(1, systems):
                    log_in(server, index)
                signed = time.perf_counter() - start
                figures[f"{systems} systems logged in"] = memory()

                start = time.perf_counter()
                run_tasks(server, 2, tasks)
                ran = time.perf_counter() - start
                figures[f"{tasks} tasks finished"] = memory()
                recorder = server.recorder
                held = (len(recorder.vault), sum(len(record.result) for record in recorder.vault.values()))
                shared_entries = ("admin", "runtime", "profile", "memory")
                queues = {name: len(queue) for name, queue in server.msgqueue("all").items()}
                progress = sum(count for name, count in queues.items() if name not in shared_entries)
                queues = {name: queues[name] for name in shared_entries}
            finally:
                servers = [server]
                del server
                release(servers)
        # The fork server and the resource tracker serve the whole process and stay.
        def left():
            processes = {child: line for child, line in descendants(pid).items()
                         if "multiprocessing.forkserver" not in line and "multiprocessing.resource_tracker" not in line}
            return processes, set(threading.enumerate()) - threads_before

        stopped = wait_for(lambda: left() == ({}, set()), 30)
        figures["after shutdown"] = memory()
    finally:
        accbank.password_iterations = iterations

    print("server memory, resident MiB of this process / with its children (stage workers, shared state, "
          "fork server, resource tracker)")
    for name, (alone, total) in figures.items():
        print(f"  {name:<28} {alone:9.1f} / {total:9.1f}")
    _, base, logged, done, _ = figures.values()
    print(f"  per system (registry with 36 nodes of parameters, user, queue, login): "
          f"{(logged[0] - base[0]) * 1024 / (systems - 1):7.1f} KiB ({systems - 1} signed up and logged in "
          f"in {signed:.1f} s)")
    print(f"  per finished task (its record, its progress records, its row): "
          f"{(done[0] - logged[0]) * 1024 / (tasks - 1):7.1f} KiB ({tasks - 1} tasks of 1-2 steps in "
          f"{ran:.1f} s, {(tasks - 1) / ran:.0f} tasks/s)")
    print(f"  the recorder holds {held[0]} task records and {held[1]} results in memory; the users' message "
          f"queues hold {progress} progress records (at most 100 each); the shared entries hold "
          + ", ".join(f"{name} {count}" for name, count in queues.items()))
    print(f"  after shutdown: {'no process or thread left' if stopped else f'LEFT BEHIND: {left()}'}")
