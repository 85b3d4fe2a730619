"""The main job (`python -m veltra`) runs a whole server and says what it did."""

import re
import subprocess
import sys


def test_main_job_runs_a_server_to_its_end(tmp_path):
    home = tmp_path / "home"
    result = subprocess.run([sys.executable, "-m", "veltra", "--home", str(home)], capture_output=True,
                            text=True, timeout=300, cwd=tmp_path)
    out = result.stdout
    assert result.returncode == 0, result.stderr
    assert "GIL enabled: False" in out and f"Home folder: {home}" in out
    # Progress records arrive in the order of the tasks' priorities, and task 4 is cancelled.
    running = [int(tid) for tid in re.findall(r"task (\d) \S+ +Running +end", out)]
    assert running == [2, 3, 1]
    assert re.search(r"task 4 long-survey +Canceled", out)
    # One commit per finished task, the same ids in the database rows.
    commits = dict(re.findall(r"([0-9a-f]{12}) (Task\[\d\])", out))
    assert sorted(commits.values()) == ["Task[1]", "Task[2]", "Task[3]"]
    rows = re.findall(r"\((\d), '(\w[\w-]*)', \d, '(\w+)', '([0-9a-f]*)'\)", out)
    assert {(tid, status) for tid, _, status, _ in rows} == {
        ("1", "Finished"), ("2", "Finished"), ("3", "Finished"), ("4", "Canceled")}
    assert {commit[:12] for _, _, status, commit in rows if status == "Finished"} == set(commits)
    for written in ("checkpoint.db", "cfg/plant.ckpt", "cfg/plant.json", "log/OrvelServer.log"):
        assert (home / written).is_file(), written
    assert out.rstrip().endswith("Server stopped; no process left behind.")
