"""The registry's timeline read-out (`history`), its git commits (`commit`) and reads of committed files
through the repository handle, on real registries and real repositories in a temporary home."""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from conftest import GitFolder
from veltra.bases.regbank import OrvelRegistry
from helpers_registry import STANDARD, bound
from helpers_threads import run_each

COMMIT_ID = re.compile(r"[0-9a-f]{40}")
GITIGNORE = b"*.ckpt\n# *.py[cod]\n**/__pycache__"


def write_json(home, system, content):
    (home / "cfg" / f"{system}.json").write_text(json.dumps(content, indent=4))


# ------------------------------------------------------------------ history


def test_history_hands_out_deep_copies():
    registry = OrvelRegistry()
    registry.update("etc.a", {"b": [1, 2]})
    registry.delete("etc.a")
    registry.remove("var")
    first, second = registry.history(), registry.history()
    assert first == second == {"update": {"etc.a": {"b": [1, 2]}}, "delete": {"etc.a": None},
                               "create": dict.fromkeys(STANDARD, "NodeCreated"), "remove": {"var": "NodeRemoved"}}
    assert list(first) == ["update", "delete", "create", "remove"]
    first["update"]["etc.a"]["b"].append(3)
    first["create"].clear()
    assert registry.history() == second


def test_history_with_clear_empties_the_timeline_in_place():
    registry = OrvelRegistry()
    registry.update("etc.a", 1)
    timeline = vars(registry)["_OrvelRegistry__cruds"]
    maps = list(timeline.values())
    copy = registry.history(clear=True)
    assert copy["update"] == {"etc.a": 1} and list(copy["create"]) == STANDARD
    assert registry.history() == {"update": {}, "delete": {}, "create": {}, "remove": {}}
    assert vars(registry)["_OrvelRegistry__cruds"] is timeline and all(
        now is before for now, before in zip(timeline.values(), maps))
    registry.update("etc.b", 2)
    assert registry.history(1) == {"update": {"etc.b": 2}, "delete": {}, "create": {}, "remove": {}}


@pytest.mark.threads
def test_a_timeline_that_cannot_be_copied_is_left_as_it_was():
    registry = OrvelRegistry()
    registry.update("etc.lock", threading.Lock())
    with pytest.raises(TypeError):
        registry.history(clear=True)
    timeline = vars(registry)["_OrvelRegistry__cruds"]
    assert list(timeline["update"]) == ["etc.lock"] and list(timeline["create"]) == STANDARD


def test_history_documentation_text():
    assert OrvelRegistry.history.__doc__ == (
        "Return the operation timeline\n\n"
        "        Args:\n"
        "            clear (bool, optional): clear the timeline if True. Defaults to True.\n        ")
    assert OrvelRegistry.commit.__doc__ is None


# ------------------------------------------------------------------- commit


@pytest.mark.parametrize("tid", [0, -1])
def test_no_commit_without_a_task_id(home, git, logs, tid):
    registry = bound(home)
    write_json(home, "plant", {"etc": {}})
    logs.clear()
    assert registry.commit(tid) == "" and registry.commit() == ""
    assert git.head() is None and not (git.git / "index").exists()
    assert not logs.lines()


def test_no_commit_without_a_repository(home, logs):
    assert OrvelRegistry().commit(7) == ""
    cfg = home / "cfg"
    cfg.mkdir(parents=True)
    (cfg / ".git").write_text("not a repository")
    registry = bound(home)
    logs.clear()
    assert "cpgit" not in vars(registry) and registry.commit(7) == "" and not logs.lines()


@pytest.mark.parametrize("tid, got", [(True, "bool"), (None, "NoneType"), ("7", "str"), (7.0, "float")])
def test_the_task_id_must_be_an_integer(home, git, tid, got):
    registry = bound(home)
    with pytest.raises(TypeError) as failure:
        registry.commit(tid)
    assert str(failure.value) == f"Argument 'tid' has incorrect type (expected int, got {got})"
    assert git.head() is None


def test_first_and_later_commits(home, git, logs):
    plant, north = bound(home), bound(home, "north")
    (home / "cfg" / "plant.ckpt").write_bytes(b"ignored by git")
    write_json(home, "plant", {"etc": {"a": 1}})
    write_json(home, "north", {"dev": {}})
    logs.clear()
    first = plant.commit(7)
    assert COMMIT_ID.fullmatch(first) and git.head() == first
    commit = git.commit(first)
    assert commit["message"] == "Task[7]" and commit["parents"] == []
    # every .json file of the folder goes in, the other system's too; .ckpt files never
    assert git.files(first) == {".gitignore": GITIGNORE, "north.json": (home / "cfg" / "north.json").read_bytes(),
                                "plant.json": (home / "cfg" / "plant.json").read_bytes()}

    # nothing changed: the head commit stands for the task, from any registry of the home
    assert plant.commit(8) == first and north.commit(9) == first and git.log() == [(first, "Task[7]")]

    write_json(home, "plant", {"etc": {"a": 2}})
    second = north.commit(8)
    assert COMMIT_ID.fullmatch(second) and second != first
    assert git.log() == [(second, "Task[8]"), (first, "Task[7]")]
    assert json.loads(git.files(second)["plant.json"]) == {"etc": {"a": 2}}
    assert not logs.texts("ERROR") and not logs.texts("WARNING")


def test_a_missing_tracked_file_is_a_change(home, git):
    registry = bound(home)
    write_json(home, "plant", {"etc": {}})
    first = registry.commit(1)
    (home / "cfg" / "plant.json").unlink()
    second = registry.commit(2)
    assert second != first and git.log()[0] == (second, "Task[2]")
    assert "plant.json" not in git.files(second)  # the commit shows the folder as it is


def test_an_untracked_file_of_no_pattern_makes_a_commit_each_time(home, git):
    registry = bound(home)
    write_json(home, "plant", {"etc": {}})
    first = registry.commit(1)
    (home / "cfg" / "notes.txt").write_text("not taken")
    (home / "cfg" / "tool.py").write_text("taken = True\n")
    second = registry.commit(2)
    assert "tool.py" in git.files(second) and "notes.txt" not in git.files(second)
    third = registry.commit(3)
    assert len({first, second, third}) == 3 and git.commit(third)["parents"] == [second]
    assert git.commit(third)["tree"] == git.commit(second)["tree"]


def test_a_head_without_commit_and_an_unchanged_folder_is_a_failure(home, git, logs):
    registry = bound(home)
    (home / "cfg" / ".gitignore").unlink()
    logs.clear()
    answer = registry.commit(5)
    # the answer is the failure text that is logged, in place of a commit id
    assert logs.texts("ERROR") == [answer]
    assert answer.startswith("Failed to commit checkpoint: ") and len(answer) > 30
    assert git.head() is None


def test_a_commit_that_failed_after_the_index_was_written_is_made_by_the_next_call(home, git, logs):
    registry = bound(home)
    write_json(home, "plant", {"etc": {"a": 1}})
    first = registry.commit(1)
    write_json(home, "plant", {"etc": {"a": 2}})
    # a lock on the branch makes the commit fail after the index and the tree were written
    lock = git.git / f"{git.branch()}.lock"
    lock.write_text("")
    answer = registry.commit(2)
    assert answer.startswith("Failed to commit checkpoint: ") and logs.texts("ERROR")[-1] == answer
    assert git.head() == first
    lock.unlink()
    # the working tree now matches the index; the index still differs from the head
    third = registry.commit(3)
    assert third not in ("", first) and git.log() == [(third, "Task[3]"), (first, "Task[1]")]
    assert json.loads(git.files(third)["plant.json"]) == {"etc": {"a": 2}}
    assert registry.commit(4) == third


def test_commits_without_a_configured_git_identity(tmp_path):
    """No user name or e-mail in any git configuration (HOME is an empty folder): commits are
    signed by the system itself."""
    empty = tmp_path / "empty-home"
    empty.mkdir()
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(f"""
        import json
        from veltra.bases.regbank import OrvelRegistry
        registry = OrvelRegistry(cpdir={str(tmp_path / "home" / "cfg" / "plant.ckpt")!r})
        with open({str(tmp_path / "home" / "cfg" / "plant.json")!r}, "w") as file:
            json.dump({{"etc": {{}}}}, file)
        print(registry.commit(3))
    """))
    environment = {key: value for key, value in os.environ.items() if not key.startswith(("GIT_", "XDG_"))}
    environment.update(HOME=str(empty), XDG_CONFIG_HOME=str(empty / ".config"))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=environment,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    made = done.stdout.strip()
    assert COMMIT_ID.fullmatch(made), done.stdout + done.stderr
    commit = GitFolder(tmp_path / "home" / "cfg").commit(made)
    assert commit["message"] == "Task[3]"
    system_config = Path("/etc/gitconfig")
    if not (system_config.is_file() and "[user" in system_config.read_text()):
        assert commit["author"].startswith("veltra <veltra@localhost> ")
        assert commit["committer"].startswith("veltra <veltra@localhost> ")
    assert list(empty.iterdir()) == []


# ---------------------------------------------------- reads through cpgit


def test_reading_a_committed_file_through_the_handle(home):
    registry = bound(home)
    write_json(home, "plant", {"etc": {"a": 1}})
    first = registry.commit(1)
    old = (home / "cfg" / "plant.json").read_bytes()
    write_json(home, "plant", {"etc": {"a": 2}})
    second = registry.commit(2)
    assert registry.cpgit.read(first, "plant.json") == old
    assert json.loads(registry.cpgit.read(commit=second, name="plant.json").decode()) == {"etc": {"a": 2}}
    assert registry.cpgit.read(second.upper(), ".gitignore") == GITIGNORE
    # every registry of the home reaches every system's file
    assert bound(home, "north").cpgit.read(first, "plant.json") == old


def test_failed_reads_through_the_handle(home):
    registry = bound(home)
    (home / "cfg" / "sub").mkdir()
    (home / "cfg" / "sub" / "x.json").write_text("{}")
    made = registry.commit(1)
    handle = registry.cpgit
    for commit_id in ("", "Failed to save checkpoint: boom", made[:12], made + "0"):
        with pytest.raises(ValueError, match="not a commit id"):
            handle.read(commit_id, "plant.json")
    with pytest.raises(LookupError):
        handle.read("0" * 40, "plant.json")  # no such commit
    with pytest.raises(LookupError):
        handle.read(made, "missing.json")
    with pytest.raises(LookupError, match="is not a file"):
        handle.read(made, "sub")
    assert handle.read(made, "sub/x.json") == b"{}"
    with pytest.raises(TypeError, match=r"Argument 'commit' has incorrect type \(expected str, got bytes\)"):
        handle.read(made.encode(), "plant.json")
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        handle.read(made, None)
    with pytest.raises(TypeError):
        handle.read(made)
    with pytest.raises(TypeError, match="not a Repository"):  # another object in the handle's place
        type(handle).read(registry, made, "plant.json")


# ------------------------------------------------ registries of one new home at once


@pytest.mark.threads
def test_registries_built_at_once_share_one_repository_handle(tmp_path):
    for trial in range(10):
        home = tmp_path / f"home{trial}"
        made = [None] * 4

        def build(i):
            made[i] = bound(home, f"system{i}")

        run_each(4, build)
        assert len({id(registry.cpgit) for registry in made}) == 1


@pytest.mark.threads
def test_two_registries_saved_into_each_other_at_once_finish(home):
    first, second = bound(home, "first"), bound(home, "second")
    finished = []

    def save(registry, content):
        for _ in range(20):
            registry.checkpoint(ckpt=content)
        finished.append(registry)

    threads = [threading.Thread(target=save, args=(first, second), daemon=True),
               threading.Thread(target=save, args=(second, first), daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert len(finished) == 2, "the two saves wait on each other"
