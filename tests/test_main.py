"""The main job (`python -m veltra`) runs a whole server and says what it did."""

import os
import re
import signal
import subprocess
import sys

import pytest

from helpers_runtime import gone, wait_until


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


def descendants(pid):
    """The processes that descend from process `pid` now."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


@pytest.mark.threads
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_to_the_main_job_alone_stops_its_server(tmp_path, signum):
    """What a supervisor sends to the job's process alone stops the server as
    Ctrl-C to the whole process group does: nothing of it is left."""
    job = subprocess.Popen([sys.executable, "-m", "veltra", "--home", str(tmp_path / "home")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        for line in job.stdout:
            if line.strip().startswith("stages:"):
                break
        processes = descendants(job.pid)
        assert processes  # the stage workers, their fork server, the shared state's process
        job.send_signal(signum)
        out, err = job.communicate(timeout=120)
    finally:
        job.kill()
        job.wait(30)
    assert job.returncode == 130, err
    assert "Interrupted: the server shuts down" in out
    assert out.rstrip().endswith("Server stopped; no process left behind.")
    assert wait_until(lambda: all(gone(pid) for pid in processes), 30), [p for p in processes if not gone(p)]


def test_the_main_job_lists_only_the_files_that_its_server_wrote(tmp_path):
    """A home given with --home may hold a user's own files: they are left as
    they were and not listed among the files that the server wrote."""
    home = tmp_path / "home"
    (home / "photos").mkdir(parents=True)
    (home / "data").mkdir()
    (home / "notes.txt").write_text("mine\n")
    (home / "photos" / "a.jpg").write_bytes(b"\xff\xd8 not the server's")
    # A user's file in the data folder named by a number beyond a task id.
    (home / "data" / "20261216120000123456.csv").write_text("mine\n")
    result = subprocess.run([sys.executable, "-m", "veltra", "--home", str(home)], capture_output=True,
                            text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    listed = result.stdout.split("6. Files it wrote", 1)[1].split("Server stopped;")[0]
    names = [line.split()[0] for line in listed.splitlines()[1:] if line.strip()]
    for written in ("checkpoint.db", "cfg/plant.ckpt", "cfg/plant.json", "log/OrvelServer.log"):
        assert written in names, listed
    assert not {"notes.txt", "photos/a.jpg", "data/20261216120000123456.csv"} & set(names), listed
    assert "data/1.jsonl" in names, listed  # the home had no task: the first is task 1
    assert (home / "notes.txt").read_text() == "mine\n"


def test_the_main_job_does_not_list_a_users_file_changed_while_it_runs(tmp_path):
    """The user writes to files of their own in the home (beside the
    server's, and in the server's data folder) while the job runs: they are
    not among the files that the server wrote."""
    home = tmp_path / "home"
    (home / "data").mkdir(parents=True)
    (home / "notes.txt").write_text("mine\n")
    (home / "data" / "readme.txt").write_text("mine\n")
    job = subprocess.Popen([sys.executable, "-m", "veltra", "--home", str(home)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        printed = []
        for line in job.stdout:
            printed.append(line)
            if line.strip().startswith("stages:"):
                break
        with open(home / "notes.txt", "a") as notes:
            notes.write("more\n")
        (home / "data" / "readme.txt").write_text("changed\n")
        (home / "data" / "new.txt").write_text("new\n")
        out, err = job.communicate(timeout=300)
    finally:
        job.kill()
        job.wait(30)
    assert job.returncode == 0, err
    listed = out.split("6. Files it wrote", 1)[1].split("Server stopped;")[0]
    names = [line.split()[0] for line in listed.splitlines()[1:] if line.strip()]
    assert "checkpoint.db" in names and "data/1.jsonl" in names, listed
    assert not {"notes.txt", "data/readme.txt", "data/new.txt"} & set(names), listed
