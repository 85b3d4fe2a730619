"""A short run of what veltra holds so far: the main job until the server core stands.

In a temporary home folder it keeps an account database, signs a user up to a
system and logs them in (which builds the system's registry), writes
parameters into the registry and checkpoints them for a task (a git commit),
queues tasks by priority, and sends instructions through a two-stage pipeline
of worker processes before stopping it.
"""

import multiprocessing
import os
import sys
import tempfile

from tavelink import ilog
from veltra.bases import DataBase, Finish, Instruction, OrvelAccount, OrvelTask, get_memory_by_pid
from veltra.bases.utility import timestamp
from veltra.pipeline import Pipeline, Stage
from veltra.scheduler import OrvelScheduler
from veltra.service import Service


class Scale(Service):
    """First stage: multiplies every value of the cache."""

    def execute(self, *args, **kwargs):
        return None

    def scale(self, cache, factor=1):
        return [value * factor for value in cache]


class Total(Service):
    """Last stage: adds the values up and reports that it is done with each."""

    def __init__(self):
        super().__init__()
        self.finished = True

    def execute(self, *args, **kwargs):
        return None

    def scale(self, cache, factor=1):
        return [sum(cache)]


def main() -> int:
    print(f"veltra on Python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    with tempfile.TemporaryDirectory(prefix="veltra-") as home:
        run(home)
    print(f"memory of this process and its children: {get_memory_by_pid(os.getpid(), children=True)} MiB")
    return 0


def run(home: str) -> None:
    ilog(name="OrvelServer", logdir=os.path.join(home, "log"), level=10, when="H", count=100)
    database = DataBase(home)
    accounts = OrvelAccount(home, database)
    print(accounts.signup("ann"), "|", accounts.mount("plant"), "|", accounts.attach("ann", "plant"))
    print(accounts.login("ann", address=("127.0.0.1", 9000)))

    registry = accounts.registry("plant")
    print(registry.update("etc.pump", {"rate": 2.5, "unit": "l/s"}))
    print(registry.setlink("var.rate", "&etc.pump.rate"))
    print("var.rate reads", registry.query("var.rate"), "| etc reads", registry.query("etc"))
    print("task 1 checkpointed as commit", registry.checkpoint(tid=1, wicom=True))

    scheduler = OrvelScheduler()
    for tid, priority in ((1, 2), (2, 0), (3, 1)):
        scheduler.put(OrvelTask(tid, {"steps": 3}, name=f"task-{tid}", user="ann", priority=priority))
    print("tasks in scheduling order:", [scheduler.get().tid for _ in range(3)])

    context = multiprocessing.get_context("forkserver")
    state, lock = context.Manager().dict(status="RUNNING", ready=0), context.Lock()
    pipeline = Pipeline(1, lock, state)
    pipeline.initialize([Stage(Scale, 1, 1), Stage(Total, 1, 1)])
    pipeline.power("on")
    try:
        for sid in range(3):
            item = Instruction(1, sid, [1, 2, 3], "scale", {"factor": sid + 1}, user="ann")
            item.timestamp("Ready->I")
            pipeline.put(item)
            result = pipeline.result()
            stamps = ", ".join(f"{label} {text[11:]}" for label, text in result.lifetime.items())
            print(f"step {result.sid}: {result.cache} ({stamps})")
        pipeline.put(Finish(-1, -1, []))
        print("pipeline stopped:", pipeline.result().__class__.__name__, "| status", state["status"])
    finally:
        pipeline.power("off")
    print("done at", timestamp())


if __name__ == "__main__":
    sys.exit(main())
