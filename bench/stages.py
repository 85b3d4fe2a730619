"""Stage classes and process targets of the pipeline, shared-state and task benchmarks.

They live in a module of their own because worker processes started from a
fork server import them by name.
"""

import contextlib
import io
import time

from veltra.service import Service


class Noop(Service):
    """A stage that does nothing to an instruction."""

    def __init__(self):
        with contextlib.redirect_stdout(io.StringIO()):  # keeps the ready line out of the figures
            super().__init__()

    def execute(self, instruction={}, **kwargs):
        return instruction

    def noop(self, cache):
        return cache


class Relay(Noop):
    """The second stage: a class of its own, as every stage of a pipeline has."""


def relay(source, target):
    """Passes every item from `source` to `target`; the item None passes and ends it."""
    while True:
        item = source.get()
        target.put(item)
        if item is None:
            return


class Closing(Relay):
    """The last stage of the task benchmark: it reports `finished`, so that the
    factory counts what it forwards as results."""

    def __init__(self):
        super().__init__()
        self.finished = True


def drive(stage_class, source, target):
    """Builds a stage object of `stage_class` and runs, on every instruction
    from `source`, the operation its `method` names on its cache, then passes
    it to `target`; the item None passes and ends it."""
    stage = stage_class()
    while True:
        item = source.get()
        if item is not None:
            item.cache = getattr(stage, item.method)(item.cache, **item.extra)
        target.put(item)
        if item is None:
            return


def best_rate(operation, number, rounds=5):
    """Calls per second of `operation` (the best of `rounds` rounds of `number` calls)."""
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(number):
            operation()
        best = min(best, time.perf_counter() - started)
    return number / best


def read_rate(lock, shared, results):
    """Reports how many reads of "status" per second this process makes."""
    results.put(best_rate(lambda: shared["status"], 5000))


def step_rate(lock, shared, results):
    """Reports how many counter steps per second this process makes, each
    holding the lock as a stage worker does when it counts "ready"."""
    def step():
        with lock:
            shared["ready"] = shared["ready"] + 1

    results.put(best_rate(step, 2000))
