"""bench/runtime.py: the benchmarks of the runtime: the queues, the stage pipeline and its shared run state."""

from __future__ import annotations

import time

from veltra.bases.instbank import Instruction

from common import PlainRelays, forkserver_context, report, through


# -------------------------------------------------------------------- queues

def plain_queue_classes():
    """The baseline: the host's queues with a take-out by task id written in
    Python, in one pass as ours is (a comprehension, then a heapify for the
    priority queue), with the same accounting."""
    import heapq
    import queue

    class PlainMixIn:
        def remove(self, tid=0, user=""):
            with self.mutex:
                kept = [item for item in self.queue if item.tid != tid]
                count = len(self.queue) - len(kept)
                if not count:
                    return
                if isinstance(self.queue, list):
                    self.queue[:] = kept
                    heapq.heapify(self.queue)
                else:
                    self.queue.clear()
                    self.queue.extend(kept)
                self.unfinished_tasks -= count
                if self.unfinished_tasks <= 0:
                    self.all_tasks_done.notify_all()
                self.not_full.notify(count)

    class PlainQueue(queue.Queue, PlainMixIn):
        pass

    class PlainPriorityQueue(queue.PriorityQueue, PlainMixIn):
        pass

    return PlainQueue, PlainPriorityQueue


def bench_queues() -> None:
    import random

    from veltra.queues import PriorityQueue, Queue

    plain_fifo, plain_priority = plain_queue_classes()
    count = 100_000
    tids = [1 if n % 10 == 0 else 2 for n in range(count)]  # 10% of the items are taken out
    random.Random(3).shuffle(tids)
    items = [Instruction(tid, sid, [], priority=sid % 7) for sid, tid in enumerate(tids)]

    def seconds(cls) -> float:
        """The best time of one remove(1) over a queue of `count` instructions, filled anew each round."""
        best = float("inf")
        for _ in range(5):
            q = cls()
            for item in items:
                q.put(item)
            start = time.perf_counter()
            q.remove(1)
            best = min(best, time.perf_counter() - start)
            assert q.qsize() == count - count // 10
        return best

    # Both rebuild the container in one pass; in a priority queue the heapify
    # after it (the same in both) takes most of the time.
    for label, ours, theirs, goal in (("Queue", Queue, plain_fifo, ">= 1x"),
                                      ("PriorityQueue", PriorityQueue, plain_priority, "reported")):
        report(f"{label}.remove of 10% of {count:,} instructions (items/s)", count / seconds(ours),
               count / seconds(theirs), goal)


# ------------------------------------------------------------------ pipeline

class StagePipeline:
    """Two no-op stages of one worker each, as the factory builds them, over
    the shared run state `manager` and its `lock`."""

    def __init__(self, lock, manager, capacity):
        from stages import Noop, Relay
        from veltra.pipeline import Pipeline, Stage

        self.pipeline = Pipeline(capacity, lock, manager)
        self.pipeline.initialize([Stage(Noop, 1, capacity), Stage(Relay, 1, capacity)])
        self.pipeline.power()

    def get(self):
        from veltra.bases import Dummy

        if type(self.pipeline.result()) is Dummy:
            raise RuntimeError("a result did not come within 15 seconds")

    def run(self, items) -> float:
        return through(self.pipeline.put, self.get, items)

    def close(self):
        self.pipeline.power("off")


class PlainPipeline(PlainRelays):
    """The baseline: as many processes passing items through plain queues."""

    def __init__(self, context, capacity):
        from stages import relay

        super().__init__(context, capacity, [(relay, ())] * 2)

    def run(self, items) -> float:
        return self.pass_items(items)


def shared_states(context):
    """Both forms of the shared run state, as the factory makes them: the
    native one (veltra.pipeline.SharedState) and the host's manager; each a
    (lock, new map) maker and what ends it."""
    from veltra.pipeline import SharedState

    native = SharedState()
    server = context.Manager()

    def native_map(**entries):
        native.map.clear()
        native.map.update(entries)
        return native.map

    forms = {"native": (native.lock, native_map), "host": (context.Lock(), server.dict)}
    return forms, [native.shutdown, server.shutdown]


def bench_pipeline() -> None:
    context = forkserver_context()
    forms, ends = shared_states(context)
    number, rounds = 4000, 5

    def items():
        return [Instruction(1, sid, [], "noop") for sid in range(number)]

    try:
        figures = []
        for capacity, label, goal in ((1, "capacity 1 (the factory's)", ">= 0.8x"),
                                      (0, "unbounded queues", ">= 0.45x")):
            runs = {name: StagePipeline(lock, make(status="RUNNING", ready=0), capacity)
                    for name, (lock, make) in forms.items()}
            runs["local"] = StagePipeline(context.Lock(), {"status": "RUNNING", "ready": 0}, capacity)
            runs["plain"] = PlainPipeline(context, capacity)
            try:
                for run in runs.values():  # every worker is up and has seen an item
                    run.run(items()[:10])
                best = {name: float("inf") for name in runs}
                for _ in range(rounds):  # alternated, so that a slow spell hits all
                    for name, run in runs.items():
                        best[name] = min(best[name], run.run(items()))
            finally:
                for run in runs.values():
                    run.close()
            figures.append((label, goal, {name: number / seconds for name, seconds in best.items()}))
    finally:
        for end in ends:
            end()

    for label, goal, rate in figures:
        report(f"pipeline, 2 no-op stages, {label}", rate["native"], rate["plain"], goal)
        report("  the same, the host's manager as the run state", rate["host"], rate["plain"], "reported")
        report("  the same, a plain local map (no shared state at all)", rate["local"], rate["plain"], "reported")


def bench_state() -> None:
    context = forkserver_context()
    from stages import read_rate, step_rate

    forms, ends = shared_states(context)
    results = context.Queue()

    def measured(target, lock, shared):
        """Operations per second that `target` measures in a process of its own."""
        worker = context.Process(target=target, args=(lock, shared, results))
        worker.start()
        rate = results.get(timeout=300)
        worker.join()
        return rate

    try:
        rates = {}
        for name, (lock, make) in forms.items():
            shared = make(status="RUNNING", ready=0)
            rates[name] = (measured(read_rate, lock, shared), measured(step_rate, lock, shared))
    finally:
        for end in ends:
            end()
    report("one read of the shared run state, from another process", rates["native"][0], rates["host"][0],
           "reported (vs the host's manager)")
    report("  a counter step under its lock (take, read, write, release)", rates["native"][1], rates["host"][1],
           "reported (vs the host's manager)")
