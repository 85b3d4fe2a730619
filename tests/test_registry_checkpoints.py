"""The registry's saving `checkpoint`: its two files, the commit for a task, the change check, the
atomic replacement of the files, and many threads saving registries of one home."""

import json
import re
import threading
from pathlib import Path

import pytest

from veltra.bases.objbank import OrvelAttribute, OrvelNode
from veltra.bases.regbank import OrvelRegistry, _ckpt_decode
from veltra.bases.taskbank import OrvelTask
from tavelink import dumps
from helpers_registry import bound
from helpers_runtime import wait_until

COMMIT_ID = re.compile(r"[0-9a-f]{40}")


def folder(cfg):
    """The files of the checkpoint folder, git's own folder aside."""
    return sorted(p.name for p in cfg.iterdir() if p.name != ".git")


@pytest.fixture
def plant(home):
    """A system's registry with trees, a cell, a reference, a task node and a plain root value."""
    registry = bound(home)
    registry.update("etc.device", {"port": 80, "gain": {"otype": "OrvelAttribute", "value": 0.5}})
    registry.update("etc.ref", "&etc.device.port")
    registry.create("@job", {"steps": [1, 2]})
    registry.create("count", 3)
    return registry


# ---------------------------------------------------------------- saving


def test_a_saving_checkpoint_writes_both_files(plant, cfg, git, logs, capsys):
    logs.clear()
    assert plant.checkpoint() == str(cfg / "plant.json")
    assert folder(cfg) == [".gitignore", "plant.ckpt", "plant.json"]
    table = _ckpt_decode((cfg / "plant.ckpt").read_bytes())
    assert list(table) == ["dev", "etc", "var", "usr", "@job", "count"]
    assert type(table["@job"]) is OrvelTask and table["@job"].task == {"steps": [1, 2]} and table["count"] == 3
    assert type(vars(table["etc"])["device"].gain) is OrvelAttribute
    form = {"dev": {}, "etc": {"device": {"port": 80, "gain": 0.5}, "ref": 80}, "var": {}, "usr": {}}
    assert (cfg / "plant.json").read_text(encoding="utf-8") == dumps(form, indent=4)
    assert "@job" in capsys.readouterr().out  # the task node has no map form
    # no task id: no commit
    assert git.head() is None
    assert logs.texts("DEBUG")[-1] == f"Checkpoint saved to {cfg / 'plant.json'}[]" and not logs.texts("ERROR")


def test_a_saved_registry_is_restored_from_its_ckpt_file(plant, home, cfg):
    plant.checkpoint()
    restored = bound(home)
    assert restored.source == "ckpt" and restored.cpdir == cfg / "plant.ckpt"
    assert list(restored.nodes) == list(plant.nodes)
    assert restored.getlink("etc.ref") == "&etc.device.port" and restored.query("etc.ref") == 80
    assert type(restored.query("etc.device.gain")) is OrvelAttribute
    # the path keeps the suffix that construction gave it
    assert restored.checkpoint() == str(cfg / "plant.ckpt")
    assert restored.checkpoint(save=False) == str(cfg / "plant.ckpt")


def test_a_checkpoint_for_a_task_commits_the_folder(plant, cfg, git, logs):
    made = plant.checkpoint(tid=7, wicom=True)
    assert COMMIT_ID.fullmatch(made) and git.log() == [(made, "Task[7]")]
    files = git.files(made)
    assert set(files) == {".gitignore", "plant.json"} and files["plant.json"] == (cfg / "plant.json").read_bytes()
    assert logs.texts("DEBUG")[-1] == f"Checkpoint saved to {cfg / 'plant.json'}[{made}]"

    # the same call without `wicom` commits just the same and answers the path
    plant.update("etc.device.port", 81)
    assert plant.checkpoint(tid=8) == str(cfg / "plant.json")
    (second, message), _ = git.log()
    assert message == "Task[8]" and json.loads(git.files(second)["plant.json"])["etc"]["ref"] == 81

    # nothing changed: the head commit stands for the task
    assert plant.checkpoint(tid=9, wicom=True) == second and len(git.log()) == 2
    assert plant.cpgit.read(made, "plant.json") == files["plant.json"]


def test_the_checkpoint_at_shutdown_commits_nothing_and_the_next_task_takes_it(home, cfg, git):
    plant, north = bound(home), bound(home, "north")
    plant.update("etc.a", 1)
    first = plant.checkpoint(tid=1, wicom=True)
    north.update("etc.b", 2)
    assert north.checkpoint() == str(cfg / "north.json") and git.head() == first
    plant.update("etc.a", 2)
    second = plant.checkpoint(tid=2, wicom=True)
    files = git.files(second)
    assert json.loads(files["north.json"]) == {"dev": {}, "etc": {"b": 2}, "var": {}, "usr": {}}
    assert json.loads(files["plant.json"])["etc"] == {"a": 2}


def test_other_content_saved_into_this_registrys_files(plant, home, cfg):
    other = OrvelRegistry(registry={"Q1": {"a": 1}})
    assert plant.checkpoint(ckpt=other) == str(cfg / "plant.json")
    assert json.loads((cfg / "plant.json").read_text()) == {"Q1": {"a": 1}, "dev": {}, "etc": {}, "var": {},
                                                             "usr": {}}
    assert list(_ckpt_decode((cfg / "plant.ckpt").read_bytes())) == ["Q1", "dev", "etc", "var", "usr"]
    assert "device" in vars(plant.nodes["etc"])  # this registry is unchanged
    # an empty value saves the registry itself
    assert plant.checkpoint(ckpt=None) == plant.checkpoint(ckpt=0) == str(cfg / "plant.json")
    assert "@job" in _ckpt_decode((cfg / "plant.ckpt").read_bytes())


@pytest.mark.parametrize("content", [5, {"etc": {}}, "plant"])
def test_content_that_is_no_registry_is_reported(plant, cfg, logs, content):
    answer = plant.checkpoint(ckpt=content)
    assert answer.startswith("Failed to save checkpoint: ") and logs.texts("ERROR")[-1] == answer
    assert folder(cfg) == [".gitignore"]


def test_unbound_registries_write_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    registry = OrvelRegistry(registry={"Q1": {"a": 1}})
    assert registry.checkpoint() == "." and registry.checkpoint(tid=7, wicom=True) == "."
    assert list(tmp_path.iterdir()) == []


def test_without_save_nothing_is_written(plant, cfg, git):
    assert plant.checkpoint(save=False, tid=7, wicom=True) == str(cfg / "plant.json")
    assert plant.checkpoint(save=0) == str(cfg / "plant.json")
    assert folder(cfg) == [".gitignore"] and git.head() is None


@pytest.mark.parametrize("tid, got", [(True, "bool"), (None, "NoneType"), ("7", "str")])
def test_the_task_id_must_be_an_integer(plant, cfg, tid, got):
    with pytest.raises(TypeError) as failure:
        plant.checkpoint(tid=tid)
    assert str(failure.value) == f"Argument 'tid' has incorrect type (expected int, got {got})"
    assert folder(cfg) == [".gitignore"]


def test_checkpoint_documentation_text():
    assert OrvelRegistry.checkpoint.__doc__ == (
        "Save the graph to a file\n\n"
        "        Args:\n"
        "            save(bool): save if True else return cpdir.\n"
        "            tid (int): corresponding task id.\n"
        "            ckpt (OrvelRegistry): content to be saved.\n"
        "            wicom (bool): return commit hexsha if True.\n"
        "            check (bool): return diff status if True.\n        ")


# ------------------------------------------------------------ change check


def test_the_change_check(plant, cfg, logs):
    plant.history(clear=True)
    assert plant.checkpoint(check=True) is False
    plant.update("etc.device.port", 90)
    logs.clear()
    assert plant.checkpoint(check=True) is True
    assert logs.texts("INFO") == [str({"update": {"etc.device.port": 90}, "delete": {}, "create": {}, "remove": {}})]
    assert plant.checkpoint(check=True) is False
    assert plant.history() == {"update": {}, "delete": {}, "create": {}, "remove": {}}
    plant.remove("count")
    # `check` wins over everything else
    assert plant.checkpoint(save=True, tid=5, wicom=True, check=True) is True
    assert folder(cfg) == [".gitignore"]


# ------------------------------------------------- failures and atomicity


def leftovers(cfg):
    """Temporary files of an interrupted replacement."""
    return [p.name for p in cfg.iterdir() if p.name.startswith(".plant.")]


def looped():
    loop = []
    loop.append(loop)
    return loop


@pytest.mark.parametrize(
    "value, failure",
    [
        ({1, 2}, "cannot checkpoint a value of type 'set'"),  # the ".ckpt" file cannot hold it
        (looped(), "the map form of the root node 'etc' failed: cannot checkpoint a value that contains itself"),
        ("caf\udce9", "'utf-8' codec can't encode character '\\udce9'"),  # its JSON text is no UTF-8
    ],
    ids=["set", "loop", "lone surrogate"],
)
def test_a_failed_save_leaves_both_files_as_they_were(plant, cfg, git, logs, value, failure):
    notes = ["kept"]
    plant.update("etc.notes", notes)
    assert COMMIT_ID.fullmatch(plant.checkpoint(tid=1, wicom=True))
    good_ckpt, good_json = (cfg / "plant.ckpt").read_bytes(), (cfg / "plant.json").read_bytes()
    head = git.head()

    # Changed in place, after the write: the registry holds what its files cannot.
    notes.append(value)
    plant.update("etc.device.port", 81)
    answer = plant.checkpoint(tid=2, wicom=True)
    assert answer.startswith(f"Failed to save checkpoint: {failure}") and logs.texts("ERROR")[-1] == answer
    assert (cfg / "plant.ckpt").read_bytes() == good_ckpt and (cfg / "plant.json").read_bytes() == good_json
    assert git.head() == head and not leftovers(cfg)

    # Once the value is gone, the next save writes and commits both.
    notes.pop()
    assert COMMIT_ID.fullmatch(plant.checkpoint(tid=3, wicom=True))
    assert _ckpt_decode((cfg / "plant.ckpt").read_bytes())["etc"].device.port == 81
    assert json.loads((cfg / "plant.json").read_text(encoding="utf-8"))["etc"]["device"]["port"] == 81


def test_a_replacement_that_fails_after_writing_removes_its_temporary_file(plant, cfg, git, logs):
    plant.checkpoint()
    good_ckpt = (cfg / "plant.ckpt").read_bytes()
    (cfg / "plant.json").unlink()
    (cfg / "plant.json").mkdir()  # the rename over it fails
    (cfg / "plant.json" / "keep").write_text("x")
    plant.update("etc.device.port", 1)
    answer = plant.checkpoint(tid=4, wicom=True)
    assert answer.startswith("Failed to save checkpoint: ") and str(cfg / "plant.json") in answer
    assert (cfg / "plant.ckpt").read_bytes() != good_ckpt  # written before the failure
    assert (cfg / "plant.json" / "keep").read_text() == "x" and not leftovers(cfg) and git.head() is None


def test_a_checkpoint_file_is_replaced_not_rewritten(plant, cfg):
    plant.checkpoint()
    before = (cfg / "plant.json").stat().st_ino
    reader = open(cfg / "plant.json", "rb")  # a reader of the old file keeps reading it whole
    old = (cfg / "plant.json").read_bytes()
    plant.update("etc.device.port", 99)
    plant.checkpoint()
    with reader:
        assert reader.read() == old
    assert (cfg / "plant.json").stat().st_ino != before and b"99" in (cfg / "plant.json").read_bytes()
    assert not leftovers(cfg)


# ---------------------------------------------------------------- threads


def run_beside(workers, background, running):
    """Runs the threads `workers` to their end beside the thread `background`, which runs until
    `running` is cleared after them."""
    for thread in [*workers, background]:
        thread.start()
    for thread in workers:
        thread.join(120)
    running.clear()
    background.join(30)
    assert not any(thread.is_alive() for thread in [*workers, background])


@pytest.mark.threads
def test_threads_save_and_commit_the_registries_of_one_home(home, cfg, git, logs):
    """Threads of the free-threaded interpreter change and save the registries of four systems of one
    home for their tasks at the same time, and a fifth thread keeps asking for the change check of one of
    them: every task gets a commit id, no commit fails and the history stays one line."""
    systems = ["a", "b", "c", "d"]
    registries = {name: bound(home, name) for name in systems}
    logs.clear()
    answers = {name: [] for name in systems}
    rounds = 12
    start = threading.Barrier(len(systems) + 1)
    running = threading.Event()
    running.set()

    def work(name, registry):
        start.wait()
        for step in range(rounds):
            registry.update("etc.step", step)
            answers[name].append(registry.checkpoint(tid=1 + step * len(systems) + systems.index(name), wicom=True))

    def check():
        start.wait()
        while running.is_set():
            registries["a"].checkpoint(check=True)

    run_beside([threading.Thread(target=work, args=item) for item in registries.items()],
               threading.Thread(target=check), running)
    assert all(COMMIT_ID.fullmatch(answer) for found in answers.values() for answer in found), answers
    assert not logs.texts("ERROR") and not logs.texts("WARNING")
    log = git.log()
    assert git.commit(log[-1][0])["parents"] == [] and all(message.startswith("Task[") for _, message in log)
    assert {answer for found in answers.values() for answer in found} <= {oid for oid, _ in log}
    assert registries["b"].commit(10_000) == log[0][0]  # nothing left to commit
    files = git.files(log[0][0])
    assert {name: json.loads(files[f"{name}.json"])["etc"] for name in systems} == {
        name: {"step": rounds - 1} for name in systems}
    for name in systems:
        assert bound(home, name).query("etc.step") == rounds - 1
    assert not [p for p in cfg.iterdir() if p.name.startswith(".") and p.name not in (".git", ".gitignore")]


@pytest.mark.threads
def test_a_writer_goes_on_while_saves_write_and_each_commit_holds_what_its_save_took(home, cfg, git, logs):
    """Three threads save two registries of one home for their tasks while a fourth keeps writing both.
    A save holds its registry's lock only while it takes its content: once `taken` is called, the writer
    writes again before the save's files are written. Each commit holds what its save took, the commits
    of the folder come in the order in which their saves took their content, and the files end as the
    last commit holds them."""
    registries = {"plant": bound(home, "plant"), "mill": bound(home, "mill")}
    for registry in registries.values():
        registry.update("var.count", 0)
    logs.clear()
    savers = ["plant", "plant", "mill"]
    rounds = 8
    start = threading.Barrier(len(savers) + 1)
    running = threading.Event()
    running.set()
    saves = []  # (system, count before the save, count when its content was taken, answer)

    def write():
        start.wait()
        count = 0
        while running.is_set():
            count += 1
            for registry in registries.values():
                registry.update("var.count", count)

    def save(index, name):
        registry = registries[name]
        start.wait()
        for step in range(rounds):
            before = registry.query("var.count")
            took = []

            def taken():
                took.append(registry.query("var.count"))
                # The lock is let go: the writer's next write comes while this save has yet to write.
                took.append(wait_until(lambda: registry.query("var.count") > took[0], 30))

            answer = registry.checkpoint(tid=1 + step * len(savers) + index, wicom=True, taken=taken)
            saves.append((name, before, took, answer))

    run_beside([threading.Thread(target=save, args=item) for item in enumerate(savers)],
               threading.Thread(target=write), running)

    assert len(saves) == rounds * len(savers) and not logs.texts("ERROR")
    assert all(COMMIT_ID.fullmatch(answer) and moved for _, _, (_, moved), answer in saves), saves
    counts = {oid: {name: json.loads(text)["var"]["count"] for name, text in (
        (name, git.files(oid).get(f"{name}.json")) for name in registries) if text}
        for oid, _ in git.log()}
    for name, before, (took, _), answer in saves:
        assert before <= counts[answer][name] <= took, (name, before, took, counts[answer])
    for name in registries:
        along = [found[name] for _, found in reversed(list(counts.items())) if name in found]
        assert along == sorted(along), (name, along)
    head = git.files(git.head())
    for name in registries:
        assert (cfg / f"{name}.json").read_bytes() == head[f"{name}.json"]
        table = _ckpt_decode((cfg / f"{name}.ckpt").read_bytes())
        assert table["var"].count == json.loads(head[f"{name}.json"])["var"]["count"]
