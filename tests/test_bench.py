"""The helpers of the benchmarks (bench/) that must hold for a benchmark to
run to its end: the release of its servers."""

import gc
import importlib.util
import multiprocessing
import weakref
from pathlib import Path

import pytest

from helpers_server import Last, Server, Step, wait_until

pytestmark = pytest.mark.threads  # whole servers with their monitors and workers


@pytest.fixture(scope="module")
def bench_common():
    """bench/common.py, loaded under a name of its own (the benchmarks import it as `common`)."""
    path = Path(__file__).resolve().parent.parent / "bench" / "common.py"
    spec = importlib.util.spec_from_file_location("bench_common", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("count", [1, 2])
def test_release_ends_the_processes_of_built_servers_without_a_later_collection(make_server, tmp_path,
                                                                                   bench_common, count):
    """A benchmark releases its servers and then waits, without collecting
    again, for their processes to end (the factory benchmark compares that
    with a manager's shutdown). A server and its monitors hold each other,
    so the release's one collection must find nothing else holding either;
    `make_server` (not called) checks at the end that nothing was left."""
    gc.collect()
    children_before = set(multiprocessing.active_children())
    servers = [Server(tmp_path / f"home{n}") for n in range(count)]
    for server in servers:
        server.build([Step, Last], [(), ()])
    kept = [weakref.ref(server) for server in servers]
    del server
    gc.disable()  # only the release's own collection counts
    try:
        bench_common.release(servers)
        assert [ref() for ref in kept] == [None] * count
        assert wait_until(lambda: not set(multiprocessing.active_children()) - children_before, 30)
    finally:
        gc.enable()
