"""Benchmarks of veltra, each measured side by side with its baseline in one run.

Run with scripts/bench.sh. Every line prints the two rates and their ratio;
the goal of each benchmark is stated next to it.
"""

from __future__ import annotations

import argparse
import hashlib
import pickle
import sys
import time

from veltra.bases.instbank import Instruction
from veltra.bases.utility import hexdigest


def best_rate(fn, number: int, repeat: int = 7) -> float:
    """Calls per second of ``fn`` (the best of ``repeat`` rounds of ``number`` calls)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(number)
        best = min(best, time.perf_counter() - start)
    return number / best


def report(title: str, ours: float, theirs: float, goal: str) -> None:
    print(f"{title:<58} ours {ours:>12,.0f}/s  baseline {theirs:>12,.0f}/s  ratio {ours / theirs:5.2f}x  (goal {goal})")


# ------------------------------------------------------------------ hexdigest

def bench_hexdigest() -> None:
    for label, text in (("16-byte text", "0123456789abcdef"), ("1 MiB text", "x" * (1 << 20))):
        number = 200_000 if len(text) < 100 else 200

        def ours(n, text=text):
            for _ in range(n):
                hexdigest(text)

        def theirs(n, text=text, md5=hashlib.md5):
            for _ in range(n):
                md5(text.encode()).hexdigest()

        goal = "ours no slower than 1/1.2 of hashlib" if len(text) < 100 else "reported"
        report(f"hexdigest, {label}", best_rate(ours, number), best_rate(theirs, number), goal)


# -------------------------------------------------------- Instruction + pickle

class PlainIdentity:
    def __init__(self, tid, name="", user="", priority=0):
        if type(tid) is not int:
            raise TypeError("tid")
        if type(name) is not str:
            raise TypeError("name")
        if type(user) is not str:
            raise TypeError("user")
        if type(priority) is not int:
            raise TypeError("priority")
        self.tid = tid
        self.name = name
        self.user = user
        self.priority = priority
        self.system = ""
        self.ctime = time.time_ns()


class PlainInstruction(PlainIdentity):
    def __init__(self, tid, sid, cache, method="", extra=None, jump=None, name="", user="", priority=0):
        extra = {} if extra is None else extra
        jump = [] if jump is None else jump
        if type(tid) is not int:
            raise TypeError("tid")
        if type(sid) is not int:
            raise TypeError("sid")
        if type(method) is not str:
            raise TypeError("method")
        if type(extra) is not dict:
            raise TypeError("extra")
        if type(jump) is not list:
            raise TypeError("jump")
        super().__init__(tid, name, user, priority)
        self.sid = sid
        self.cache = cache
        self.method = method
        self.extra = extra
        self.jump = jump
        self.debug = False
        self.lifetime = {}
        self.duration = {}
        self.exception = {}


def bench_instruction() -> None:
    def run(cls):
        def body(n, dumps=pickle.dumps, loads=pickle.loads, cls=cls):
            for i in range(n):
                loads(dumps(cls(7, i, [1, 2, 3], "work", name="task", user="ann", priority=2)))
        return body

    number = 50_000
    report("Instruction built + pickle round trip", best_rate(run(Instruction), number),
           best_rate(run(PlainInstruction), number), ">= 2x")


BENCHES = {
    "hexdigest": bench_hexdigest,
    "instruction": bench_instruction,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("names", nargs="*", help=f"benchmarks to run (default all): {', '.join(BENCHES)}")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    for name in args.names or BENCHES:
        BENCHES[name]()


if __name__ == "__main__":
    main()
