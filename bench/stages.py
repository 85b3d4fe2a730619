"""Stage classes and process targets of the pipeline benchmark.

They live in a module of their own because worker processes started from a
fork server import them by name.
"""

import contextlib
import io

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
