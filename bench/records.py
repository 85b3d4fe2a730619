"""bench/records.py: the benchmarks of the records and utilities: hexdigest and Instruction."""

from __future__ import annotations

import hashlib
import pickle
import time

from veltra.bases.instbank import Instruction
from veltra.bases.utility import hexdigest

from common import best_rate, report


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

        goal = ">= 1/1.2x (no slower than 1/1.2 of hashlib)" if len(text) < 100 else "reported"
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
