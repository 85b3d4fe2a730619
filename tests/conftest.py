import gc
import multiprocessing
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter of the same environment and returns
    the completed process (stdout and stderr as text)."""

    def run(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
        script = tmp_path / "script.py"
        script.write_text(textwrap.dedent(code))
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=timeout, cwd=tmp_path)

    return run


# ------------------------------------------------------------------ pipelines

FORKSERVER = multiprocessing.get_context("forkserver")


@pytest.fixture(scope="session")
def state_server():
    """A manager process serving shared maps, started from the fork server as
    the factory starts the one of its shared run state."""
    server = FORKSERVER.Manager()
    yield server
    server.shutdown()


@pytest.fixture
def shared(state_server):
    """A shared run state with the entries that the workers read, and its lock."""
    yield state_server.dict(status="RUNNING", ready=0), FORKSERVER.Lock()
    # Most semaphores of the test's queues, counters and locks are released
    # now: released by a collection that runs while a later test makes its
    # own, they make the host warn about a re-entrant call of its resource
    # tracker (which it then serves all the same).
    gc.collect()


@pytest.fixture
def make_pipeline(shared):
    """Builds initialised pipelines over `shared`; every worker that a test
    started is terminated and joined afterwards, also after a later
    `initialize` replaced its pool."""
    from veltra.pipeline import Pipeline

    import helpers_pipeline

    pools = []

    def make(*stages, isize=0):
        state, lock = shared
        pipeline = Pipeline(isize, lock, state)
        pipeline.initialize(list(stages))
        pools.append(pipeline.pool)
        return pipeline

    make.pools = pools
    yield make
    for pool in pools:
        helpers_pipeline.stop_workers(pool)
