"""The main job (`python -m veltra`) runs through."""

import subprocess
import sys


def test_main_job_runs(tmp_path):
    result = subprocess.run([sys.executable, "-m", "veltra"], capture_output=True, text=True, timeout=300,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "GIL enabled: False" in result.stdout
    assert "task 1 checkpointed as commit" in result.stdout
    assert "pipeline stopped: Finish | status SHUTDOWN" in result.stdout
