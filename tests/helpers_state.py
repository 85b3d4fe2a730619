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
