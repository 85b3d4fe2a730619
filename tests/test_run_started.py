"""The tests hold however the run was started."""

import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# A test of each way a signal reaches what the tests start: a script run
# through exec, a stage worker forked by the fork server, the main job.
INTERRUPTING = [
    "test_queues.py::test_a_wait_for_the_queue_lock_stays_interruptible",
    "test_executor.py::test_interrupt_while_forwarding_ends_the_worker_quietly",
    "test_main.py::test_a_signal_to_the_main_job_alone_stops_its_server[SIGINT]",
]


@pytest.mark.threads
def test_tests_that_interrupt_pass_in_a_run_started_with_sigint_ignored(tmp_path):
    """A background job of a non-interactive shell (`nohup ... &`) starts
    with SIGINT ignored, and everything it execs or forks inherits that."""
    run = subprocess.run(
        ["bash", "-c", 'trap "" INT; exec "$0" "$@"', sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"--basetemp={tmp_path / 'base'}", *(f"tests/{test}" for test in INTERRUPTING)],
        cwd=TESTS.parent, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert f"{len(INTERRUPTING)} passed" in run.stdout
