"""A short run of what veltra holds so far: the main job until the server core stands.

It builds tasks and instructions, orders them as the scheduler will, sends an
instruction through a worker process and back, and prints the time texts,
digests and memory figures that the server reports.
"""

import multiprocessing
import os
import sys

from veltra.bases import Dummy, Finish, Instruction, OrvelTask, get_memory_by_pid
from veltra.bases.utility import hexdigest, timestamp


def _stage(inbox, outbox):
    while not isinstance(item := inbox.get(), Finish):
        item.timestamp("Demo->I")
        item.cache = [value * 2 for value in item.cache]
        item.timestamp("Demo->O")
        outbox.put(item)


def main() -> int:
    print(f"veltra on Python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    tasks = [OrvelTask(tid, {"steps": tid}, name=f"task-{tid}", user="demo", priority=tid % 3)
             for tid in range(1, 6)]
    print("tasks in scheduling order:", [task.tid for task in sorted(tasks)])

    context = multiprocessing.get_context("forkserver")
    inbox, outbox = context.Queue(1), context.Queue(1)
    worker = context.Process(target=_stage, args=(inbox, outbox), name="Demo")
    worker.start()
    item = Instruction(1, 0, [1, 2, 3], "double", user="demo")
    item.timestamp("Ready->I")
    inbox.put(item)
    back = outbox.get(timeout=60)
    inbox.put(Finish(-1, -1, []))
    worker.join(60)
    print(f"{type(back).__name__} {back()} came back with cache {back.cache}")
    for label, text in back.lifetime.items():
        print(f"  {label:<10} {text}")
    print("a missing result is marked by", type(Dummy(-1, -1, [-1])).__name__)
    print("now:", timestamp(), "| user id of 'demo':", hexdigest("demo"))
    print(f"memory of this process: {get_memory_by_pid(os.getpid(), children=True)} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
