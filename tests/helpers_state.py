"""Process targets for the tests of the shared run state.

They live in a module of their own because processes started from a fork
server import them by name. Each reports through a queue of the fork-server
context.
"""

import os
import threading
import time


def read_and_answer(state, lock, results):
    """Reports what this process sees of the map and how many mappings of the
    memory file it holds, then writes an entry of its own."""
    with open("/proc/self/maps") as maps:
        mappings = sum("memfd:veltra-state" in line for line in maps)
    results.put((os.getpid(), state.copy(), mappings))
    with lock:
        state["answer"] = {"from": os.getpid(), "seen": state["question"]}


def count(state, lock, threads, rounds, results):
    """`threads` threads each add 1 to "counter" `rounds` times holding the
    lock, and write the round into a key of their own without it."""
    def work(thread):
        for step in range(rounds):
            with lock:
                state["counter"] = state["counter"] + 1
            state[f"{os.getpid()}-{thread}"] = step

    workers = [threading.Thread(target=work, args=(thread,)) for thread in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    results.put(os.getpid())


def hold_lock(lock, results):
    """Takes the lock, reports it and waits to be killed."""
    lock.acquire()
    results.put(os.getpid())
    time.sleep(120)


def wait_for_lock(lock, results):
    """Reports that it starts to wait for the lock, then how the wait ended."""
    results.put("waiting")
    try:
        results.put(("taken", lock.acquire()))
    except Exception as error:
        results.put((type(error).__name__, str(error)))


def write_big_values(state, size, results):
    """Writes two values of `size` bytes (each a run of one byte) to "big" in
    turn: made beforehand, so that the writer spends nearly all its time
    copying them in, holding the map."""
    values = [bytes([1]) * size, bytes([2]) * size]
    results.put(os.getpid())
    while True:
        for value in values:
            state["big"] = value


def write_after(state, key, seconds, results):
    """Reports that it has started, waits `seconds` and writes `key`."""
    results.put("started")
    time.sleep(seconds)
    state[key] = os.getpid()


def step_in_every_way(state, lock, threads, rounds, results):
    """`threads` threads each add 1 to "counter" `rounds` times, taking the
    lock in turn by `with`, by a timed acquire retried until it succeeds, by
    a non-blocking acquire retried likewise and by a plain acquire; now and
    then a holder yields its core while it holds the lock, so that others
    queue and sleep. Reports the pid once every thread is done, or the first
    failure."""
    def work(thread):
        for step in range(rounds):
            kind = (thread + step) % 4
            if kind == 0:
                lock.__enter__()
            elif kind == 1:
                while not lock.acquire(timeout=0.002):
                    pass
            elif kind == 2:
                while not lock.acquire(False):
                    time.sleep(0)
            else:
                lock.acquire()
            try:
                value = state["counter"]
                if step % 50 == 0:
                    time.sleep(0)
                state["counter"] = value + 1
            finally:
                lock.release()

    failures = []

    def run(thread):
        try:
            work(thread)
        except BaseException as error:  # reported to the test
            failures.append(repr(error))

    workers = [threading.Thread(target=run, args=(thread,)) for thread in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    results.put(failures or os.getpid())


def rewrite_values(state, rounds, tag, sizes, results):
    """Rewrites the values that `torn_reads` checks, `rounds` times: "big"
    (a run of one byte, of one of `sizes`), keys of its own that it removes
    and writes again (each value names its key), now and then the whole map
    at once. Big values make the map compact often; removed keys leave their
    slots to new ones. Reports the pid when done."""
    for round in range(rounds):
        state["big"] = bytes([round % 251]) * sizes[round % len(sizes)]
        key = f"{tag}{round % 97}"
        state[key] = f"{key}:" + "x" * (round % 300)
        if round % 3 == 0:
            state.pop(f"{tag}{(round * 7) % 97}", None)
        if round % 40 == 0:
            state.update({f"{tag}-many{n}": f"{tag}-many{n}:{round}" for n in range(20)})
    results.put(os.getpid())


def torn_reads(state, keys, sizes):
    """What one look at the map finds wrong: a "big" that is not a run of one
    byte of a size written, a key whose value names another key, a count
    that no state of the map had."""
    wrong = []
    big = state.get("big")
    if big is not None and (len(big) not in sizes or big != big[:1] * len(big)):
        wrong.append(("big", len(big), set(big)))
    for key in keys:
        value = state.get(key)
        if value is not None and not value.startswith(f"{key}:"):
            wrong.append((key, value[:40]))
    if not 0 <= len(state) <= 1536:
        wrong.append(("len", len(state)))
    return wrong


def wait_and_step(state, lock, threads, results):
    """`threads` threads report that they wait, then each takes the lock once
    (a time-out turns a lock that nobody hands on into a failure), adds 1 to
    "counter" and lets go. Reports the pid, or the first failure."""
    outcome = []

    def work():
        results.put("waiting")
        if not lock.acquire(timeout=60):
            outcome.append("timed out")
            return
        try:
            state["counter"] = state["counter"] + 1
        finally:
            lock.release()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    results.put(outcome[0] if outcome else os.getpid())
