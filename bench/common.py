"""bench/common.py: the timing, reporting and process helpers that every area of the benchmarks shares.

The benchmarks time their work with `best_rate` (or, from threads,
`threads_seconds`) and print each line through `report`; the ones that start
processes take them from the fork server of `forkserver_context`, where the
workers find the stage classes of bench/stages.py by name, and the baselines
of the pipeline and the tasks pass their items through `PlainRelays`.
"""

from __future__ import annotations

import gc
import os
import re
import sys
import threading
import time

#: The benchmarks' folder: the script's own, from which worker processes import `stages` by name.
FOLDER = os.path.dirname(os.path.abspath(__file__))


def best_rate(fn, number: int, repeat: int = 7) -> float:
    """Calls per second of ``fn`` (the best of ``repeat`` rounds of ``number`` calls)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(number)
        best = min(best, time.perf_counter() - start)
    return number / best


#: A goal that a figure can be held against: ">= 0.8x" or ">= 1/1.2x" for a
#: ratio, "<= 0.25 ms" for a time, followed by any remark.
GOAL = re.compile(r"(>=|<=)\s*(\d+(?:\.\d+)?)(?:/(\d+(?:\.\d+)?))?")


def verdict(figure: float, goal: str) -> str:
    """Whether `figure`, as measured (not as shown, rounded), meets `goal`:
    ": met" or ": NOT met" for a goal of the forms of GOAL, and nothing for
    a line that is only reported."""
    found = GOAL.match(goal)
    if not found:
        return ""
    bound = float(found.group(2)) / float(found.group(3) or 1)
    met = figure >= bound if found.group(1) == ">=" else figure <= bound
    return ": met" if met else ": NOT met"


def report(title: str, ours: float, theirs: float, goal: str) -> None:
    ratio = ours / theirs
    print(f"{title:<58} ours {ours:>12,.0f}/s  baseline {theirs:>12,.0f}/s  ratio {ratio:5.2f}x"
          f"  (goal {goal}{verdict(ratio, goal)})")


class QuietLog:
    """A logger that keeps nothing, so that logging does not weigh in the measure."""

    def _quiet(self, text):
        return text

    debug = info = warning = error = critical = _quiet


def through(put, get, items) -> float:
    """Seconds from the first put to the last item out; a thread of its own
    puts (a full input blocks it) while this one takes."""
    feeder = threading.Thread(target=lambda: [put(item) for item in items])
    start = time.perf_counter()
    feeder.start()
    for _ in items:
        get()
    seconds = time.perf_counter() - start
    feeder.join()
    return seconds


class PlainRelays:
    """A baseline's plain processes in a row, joined by plain queues of
    `capacity`: for each (target, args) of `steps` a worker runs
    `target(*args, source, sink)`, which passes every item from its source
    queue on to its sink; the item None passes and ends it."""

    def __init__(self, context, capacity, steps):
        self.queues = [context.Queue(capacity) for _ in range(len(steps) + 1)]
        self.workers = [context.Process(target=target, args=(*args, source, sink))
                        for (target, args), source, sink in zip(steps, self.queues, self.queues[1:])]
        for worker in self.workers:
            worker.start()

    def get(self):
        self.queues[-1].get(True, 15.0)

    def pass_items(self, items) -> float:
        """Seconds from the first of `items` in to the last out."""
        return through(self.queues[0].put, self.get, items)

    def close(self):
        self.queues[0].put(None)
        self.queues[-1].get(True, 15.0)
        for worker in self.workers:
            worker.join()


def importable_stages() -> None:
    """Puts the benchmarks' folder first on the import path. A worker process
    imports the stage classes and process targets of `stages` by name, and the
    fork server takes its import path from this process when it starts."""
    sys.path.insert(0, FOLDER)


def forkserver_context():
    """The fork-server context the benchmarks start their processes from, with `stages` importable in them."""
    import multiprocessing

    importable_stages()
    return multiprocessing.get_context("forkserver")


def thread_times() -> tuple[float, float]:
    """Seconds the calling thread has run on a core and waited for one (runnable while other
    work held every core), from the kernel's scheduler figures; (0, 0) where there are none."""
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/schedstat") as stat:
            running, waiting, _ = map(int, stat.read().split())
    except OSError:
        return 0.0, 0.0
    return running / 1e9, waiting / 1e9


def threads_seconds(jobs, repeat: int = 5) -> tuple[float, tuple[float, float, float]]:
    """The best wall time of `repeat` rounds that each run every job in a thread of its own, all
    started together at a barrier, and for that round the shares of the threads' time spent
    running, waiting for a core and blocked (on a lock, say). A job is a function of no
    arguments. The one-thread figure runs in a new thread too, so that both figures are taken
    in threads that did not make the registries (an object's own thread counts its references
    the cheap way)."""
    best, shares = float("inf"), (0.0, 0.0, 0.0)
    for _ in range(repeat):
        barrier = threading.Barrier(len(jobs) + 1)
        spent = []  # (wall, running, waiting) of each thread

        def run(job, barrier=barrier, spent=spent):
            barrier.wait()
            start, (running, waiting) = time.perf_counter(), thread_times()
            job()
            end, (ran, waited) = time.perf_counter(), thread_times()
            spent.append((end - start, ran - running, waited - waiting))

        workers = [threading.Thread(target=run, args=(job,)) for job in jobs]
        for worker in workers:
            worker.start()
        barrier.wait()
        start = time.perf_counter()
        for worker in workers:
            worker.join()
        seconds = time.perf_counter() - start
        if seconds < best:
            wall, running, waiting = (sum(column) for column in zip(*spent))
            best, shares = seconds, (running / wall, waiting / wall, max(0.0, 1 - (running + waiting) / wall))
    return best, shares


def time_shares(threads: int, shares) -> str:
    """The line that shows how `threads` threads spent their time (the shares of threads_seconds)."""
    running, waiting, blocked = shares
    return (f"  the {threads} threads' time: {running:.0%} running, {waiting:.0%} waiting for a core "
            f"(other work on the machine), {blocked:.0%} blocked")


def release(servers: list) -> None:
    """Shuts every server of `servers` down and lets go of them (the caller
    keeps no other reference): once its monitors have ended a server is
    collected, and the process that serves its shared run state ends with it.
    A server and its monitor threads hold each other (a monitor keeps its
    server as its parent, also once it has ended): only a collection of the
    cycle frees them, and only once no name here holds either."""
    monitors = [getattr(server, member) for server in servers for member in ("tth", "ith", "wth", "fth")
                if hasattr(server, member)]
    while servers:  # no loop variable is left holding the last server or monitor
        servers.pop(0).shutdown()
    while monitors:
        monitors.pop().join(30)
    gc.collect()


def wait_for(condition, seconds: float, pause: float = 0.05) -> bool:
    """Whether `condition()` came true within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def descendants(pid: int) -> dict[int, str]:
    """The processes below `pid` (children, their children, ...): process id -> command line."""
    parents, lines = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parents[int(entry)] = int(stat.read().rpartition(")")[2].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                lines[int(entry)] = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # ended meanwhile
            continue
    found, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent and child not in found:
                found[child] = lines.get(child, "")
                frontier.append(child)
    return found
