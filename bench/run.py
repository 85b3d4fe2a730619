"""Benchmarks of veltra, each measured side by side with its baseline in one run.

Run with scripts/bench.sh [name ...]. Every line prints the two rates and
their ratio; the goal of each benchmark is stated next to it, and whether the
ratio as measured meets it. server_memory
has no baseline: it reports the memory of a running server.
"""

from __future__ import annotations

import argparse
import sys

from database import bench_accbank
from records import bench_hexdigest, bench_instruction
from registry import bench_checkpoint, bench_links, bench_query, bench_registry_threads, bench_snapshot
from runtime import bench_pipeline, bench_queues, bench_state
from server import (bench_cut_off_start, bench_factory, bench_saves, bench_server_memory, bench_shared_objects,
                    bench_tasks)


BENCHES = {
    "hexdigest": bench_hexdigest,
    "instruction": bench_instruction,
    "accbank": bench_accbank,
    "snapshot": bench_snapshot,
    "checkpoint": bench_checkpoint,
    "query": bench_query,
    "links": bench_links,
    "queues": bench_queues,
    "pipeline": bench_pipeline,
    "factory": bench_factory,
    "tasks": bench_tasks,
    "saves": bench_saves,
    "cut_off_start": bench_cut_off_start,
    "state": bench_state,
    "registry_threads": bench_registry_threads,
    "shared_objects": bench_shared_objects,
    "server_memory": bench_server_memory,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("names", nargs="*", help=f"benchmarks to run (default all): {', '.join(BENCHES)}")
    args = parser.parse_args()
    # Every name is looked at before any benchmark runs: a misspelt one at
    # the end of the list would otherwise stop the run after the others.
    unknown = [name for name in args.names if name not in BENCHES]
    if unknown:
        sys.exit(f"bench: no benchmark named {', '.join(map(repr, unknown))}; the benchmarks are: {', '.join(BENCHES)}")
    print(f"Python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    for name in args.names or BENCHES:
        BENCHES[name]()


if __name__ == "__main__":
    main()
