"""The helpers of the benchmarks (bench/) that must hold for a benchmark to
run to its end: the release of its servers."""

import gc
import importlib.util
import multiprocessing
import subprocess
import sys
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


@pytest.mark.parametrize("ours, goal, shown", [
    (795, ">= 0.8x", "0.80x  (goal >= 0.8x: NOT met)"),
    (804, ">= 0.8x", "0.80x  (goal >= 0.8x: met)"),
    (800, ">= 0.8x", "(goal >= 0.8x: met)"),
    (1500, ">= 0.5x (runs alone)", "(goal >= 0.5x (runs alone): met)"),
    (830, ">= 1/1.2x (no slower than 1/1.2 of hashlib)", "(goal >= 1/1.2x (no slower than 1/1.2 of hashlib): NOT met)"),
    (834, ">= 1/1.2x (no slower than 1/1.2 of hashlib)", "(goal >= 1/1.2x (no slower than 1/1.2 of hashlib): met)"),
    (10, "reported", "(goal reported)"),
])
def test_a_line_says_whether_its_ratio_as_measured_meets_the_goal(bench_common, capsys, ours, goal, shown):
    """Two ratios that the line shows alike (0.795 and 0.804 as 0.80) are
    told apart by the verdict; a line that is only reported has none."""
    bench_common.report("a line", ours, 1000, goal)
    line = capsys.readouterr().out
    assert line.rstrip().endswith(shown), line


@pytest.mark.parametrize("figure, goal, said", [
    (0.2504, "<= 0.25 ms", ": NOT met"),
    (0.2496, "<= 0.25 ms", ": met"),
    (0.795, ">= 0.8x", ": NOT met"),
    (0.2, "reported", ""),
])
def test_a_figure_beside_a_bound_is_held_against_it_as_measured(bench_common, figure, goal, said):
    """The result watcher's own work per result, shown as 0.250 ms, meets its
    goal of at most 0.25 ms or not by what was measured."""
    assert bench_common.verdict(figure, goal) == said


def test_a_name_that_is_no_benchmark_stops_the_run_before_any_benchmark(tmp_path):
    """Every name is looked at first: the known ones before it do not run,
    and the one line of error names the benchmarks there are."""
    runner = Path(__file__).resolve().parent.parent / "bench" / "run.py"
    result = subprocess.run([sys.executable, str(runner), "hexdigest", "nosuch", "instruction"],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode != 0
    assert result.stdout == ""
    [error] = result.stderr.splitlines()
    assert "'nosuch'" in error and "Traceback" not in error
    assert "hexdigest" in error and "server_memory" in error
