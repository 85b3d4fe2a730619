"""Registry construction, switch, load and the checkpoint report; restores from ".ckpt" and ".json"."""

import copy
import gc
import json
import os
import pickle
import time
from pathlib import Path

import pytest

from veltra.bases.objbank import OrvelAttribute, OrvelNode
from veltra.bases.regbank import OrvelRegistry, _ckpt_encode
from veltra.bases.taskbank import OrvelTask
from helpers_registry import STANDARD, bound, timeline

GITIGNORE = b"*.ckpt\n# *.py[cod]\n**/__pycache__"


# ------------------------------------------------------------ construction


def test_first_login_of_a_new_system(home, logs):
    registry = bound(home)
    cfg = home / "cfg"
    assert (cfg / ".gitignore").read_bytes() == GITIGNORE and len(GITIGNORE) == 33
    assert (cfg / ".git" / "HEAD").is_file()
    assert registry.source == "json" and registry.cpdir == cfg / "plant.json"
    assert list(vars(registry)) == ["source", "_OrvelRegistry__regex", "_OrvelRegistry__cruds", "cpdir", "log",
                                    "cpgit", "_OrvelRegistry__nodes"]
    assert list(registry.nodes) == STANDARD and all(type(n) is OrvelNode for n in registry.nodes.values())
    assert list(timeline(registry)["create"]) == STANDARD and registry.variable == []
    missing = f"[Errno 2] No such file or directory: '{cfg / 'plant.json'}'"
    assert registry.load("") == missing
    assert registry.load(Path("")) == missing
    plant = logs.lines("Registry.plant")
    assert ("INFO", f'<Repository "{cfg.resolve() / ".git"}">') in plant
    assert ("ERROR", f"Failed to load checkpoint: {missing}") in plant
    assert logs.texts("DEBUG") == [f"{n} created!" for n in STANDARD]
    assert not logs.texts("WARNING")


def test_systems_with_a_dot_in_their_name(home, logs):
    registry = bound(home, "plant.north")
    assert registry.cpdir == home / "cfg" / "plant.north.json"
    assert registry.log.name == "OrvelServer.Registry.plant.north"
    (home / "cfg" / "plant.north.json").write_text(json.dumps({"etc": {"a": 1}}))
    assert bound(home, "plant.north").query("etc.a") == 1


def test_unbound_registries(capsys):
    registry = OrvelRegistry(registry={"Q1": {"a": 1}})
    assert registry.cpdir == Path(".") and str(registry.cpdir) == "."
    assert type(registry.log).__name__ == "OrvelPrint" and registry.log.title == "Registry"
    assert "cpgit" not in vars(registry) and registry.source == "json"
    assert list(registry.nodes) == ["Q1", *STANDARD]
    assert list(vars(registry)) == ["source", "_OrvelRegistry__regex", "_OrvelRegistry__cruds", "cpdir", "log",
                                    "_OrvelRegistry__nodes"]
    assert registry.load("").startswith("Checkpoint[") and registry.load("").endswith("] loaded from: .")
    empty = OrvelRegistry()
    assert list(empty.nodes) == STANDARD and all(vars(n) == {} for n in empty.nodes.values())
    assert list(OrvelRegistry(Path("")).nodes) == STANDARD
    # failed creations are reported, the rest is built
    registry = OrvelRegistry(registry={"a.b": 1, "@t": 5, "dev": 3})
    assert list(registry.nodes) == ["dev", "etc", "var", "usr"] and registry.nodes["dev"] == 3
    out = capsys.readouterr().out
    assert 'ERROR [Registry] Failed to create: "." is not allowed in a.b!' in out
    assert "ERROR [Registry] Failed to create: Argument of TASK must be a dict!" in out


def test_a_path_that_names_no_file_binds_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    registry = OrvelRegistry(".")
    assert registry.cpdir == Path(".") and "cpgit" not in vars(registry)
    assert list(tmp_path.iterdir()) == []


def test_bound_registries_ignore_the_map(home):
    registry = OrvelRegistry(home / "cfg" / "plant.ckpt", {"Q1": {"a": 1}})
    assert "Q1" not in registry and list(registry.nodes) == STANDARD


@pytest.mark.parametrize("given, got", [([], "list"), (None, "NoneType"), (((1, 2),), "tuple")])
def test_registry_argument_must_be_a_map(home, given, got):
    with pytest.raises(TypeError) as failure:
        OrvelRegistry(home / "cfg" / "plant.ckpt", given[0] if isinstance(given, tuple) else given)
    assert str(failure.value) == f"Argument 'registry' has incorrect type (expected dict, got {got})"
    assert not home.exists()


def test_a_folder_that_cannot_be_made_fails_the_construction(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        OrvelRegistry(tmp_path / "file" / "cfg" / "plant.ckpt")


# ------------------------------------------------------------------- git


def test_one_repository_handle_per_folder(home, logs):
    first, second = bound(home, "a"), bound(home, "b")
    assert first.cpgit is second.cpgit
    assert repr(first.cpgit) == f'<Repository "{(home / "cfg").resolve() / ".git"}">'
    assert copy.deepcopy(first.cpgit) is first.cpgit
    # a repository that exists is opened again, and .gitignore is written at every construction
    (home / "cfg" / ".gitignore").write_text("changed")
    head = (home / "cfg" / ".git" / "HEAD").read_bytes()
    del first, second
    gc.collect()
    third = bound(home, "c")
    assert (home / "cfg" / ".gitignore").read_bytes() == GITIGNORE
    assert (home / "cfg" / ".git" / "HEAD").read_bytes() == head
    assert repr(third.cpgit).endswith('/cfg/.git">')


def test_the_repository_is_never_looked_for_above_the_folder(tmp_path):
    outer = OrvelRegistry(tmp_path / "outer.ckpt")  # a repository in tmp_path
    inner = OrvelRegistry(tmp_path / "cfg" / "plant.ckpt")
    assert (tmp_path / "cfg" / ".git" / "HEAD").is_file()
    assert inner.cpgit is not outer.cpgit and repr(inner.cpgit).endswith('/cfg/.git">')


def test_a_failed_git_step_is_a_warning(home, logs):
    cfg = home / "cfg"
    cfg.mkdir(parents=True)
    (cfg / ".git").write_text("not a repository")
    registry = bound(home)
    assert "cpgit" not in vars(registry)
    warnings = logs.texts("WARNING")
    assert len(warnings) == 1 and logs.texts("WARNING", "Registry.plant") == warnings
    assert (cfg / ".git").read_text() == "not a repository"  # opened, not initialised again
    assert list(registry.nodes) == STANDARD


# -------------------------------------------------------- switch and load


def test_switch_rebinds_path_logger_and_repository(home, tmp_path, logs):
    registry = bound(home)
    registry.update("etc.a", 1)
    other = tmp_path / "elsewhere" / "north.data"
    assert registry.switch(str(other)) is None
    assert registry.cpdir == other and registry.log.name == "OrvelServer.Registry.north"
    assert repr(registry.cpgit).endswith('/elsewhere/.git">') and (other.parent / ".gitignore").is_file()
    assert registry.query("etc.a") == 1
    assert OrvelRegistry.switch.__doc__.startswith(
        "Switches the checkpoint directory, ensures its existence, sets up logging, and initializes or loads a "
        "Git repository.\n\n        Args:\n            cpdir (str | Path): The path to the checkpoint directory.")


def test_checkpoint_report_of_a_file(home, logs):
    registry = bound(home)
    json_file = home / "cfg" / "plant.json"
    json_file.write_text("{}")
    moment = time.mktime((2024, 5, 6, 7, 8, 9, 0, 0, -1))
    os.utime(json_file, (moment, moment))
    assert registry.load("") == f"Checkpoint[2024-05-06 07:08:09 Mon] loaded from: {json_file}"
    assert registry.load(str(json_file)) is None
    assert logs.texts("INFO")[-1] == f"Checkpoint[2024-05-06 07:08:09 Mon] loaded from: {json_file}"


def test_load_of_a_json_file_rebuilds_the_registry(home, logs):
    registry = bound(home)
    registry.declare(["x"])
    registry.create("@t", {})
    source = home / "other.json"
    source.write_text(json.dumps({"Q1": {"a": {"b": 1}}, "etc": {"port": 80}}))
    assert registry.load(source) is None
    assert list(registry.nodes) == ["Q1", "etc"] and registry.variable == []
    assert registry.query("Q1") == {"a": {"b": 1}} and type(registry.nodes["Q1"]) is OrvelNode
    assert timeline(registry) == {"update": {}, "delete": {}, "create": {"Q1": "NodeCreated", "etc": "NodeCreated"},
                                  "remove": {}}
    # a file of another suffix only gives its report
    assert registry.load(home / "cfg" / ".gitignore") is None and "Q1" in registry


def nested(levels):
    """A map nested `levels` levels deep around the number 1."""
    value = 1
    for _ in range(levels):
        value = {"a": value}
    return value


@pytest.mark.parametrize("content, reason", [
    ("[1, 2]", "the checkpoint holds a JSON list, not an object"),
    ("{not json", "Expecting property name"),
    (b"\xff\xfe{}", "can't decode byte 0xff"),
    # files that JSON reads but the registry could not save again: refused whole
    (json.dumps({"Q1": {"ok": 1}, "etc": {"note": "caf\udce9"}}), "surrogate U+DCE9"),
    (json.dumps({"caf\udce9": {}}), "surrogate U+DCE9"),
    (json.dumps({"etc": {"keys": {"b\udc80d": 1}}}), "surrogate U+DC80"),
    (json.dumps({"etc": nested(1000)}), "nested deeper than 1000 levels"),
])
def test_load_failures_are_reported_and_leave_the_registry_as_it_was(home, logs, content, reason):
    registry = bound(home)
    registry.update("etc.port", 80)
    nodes, created = dict(registry.nodes), dict(timeline(registry)["create"])
    source = home / "bad.json"
    source.write_bytes(content if isinstance(content, bytes) else content.encode())
    answer = registry.load(source)
    assert answer.startswith("Failed to load checkpoint: ") and reason in answer
    assert logs.texts("ERROR")[-1] == answer
    assert registry.nodes == nodes and timeline(registry)["create"] == created
    assert registry.query("etc.port") == 80


def test_load_takes_a_file_at_the_checkpoint_depth(home):
    registry = bound(home)
    source = home / "deep.json"
    source.write_text(json.dumps({"etc": nested(999)}))  # with the node table: 1000 levels
    assert registry.load(source) is None
    assert registry.checkpoint(tid=1, wicom=True) != "" and bound(home).source == "ckpt"


# ----------------------------------------------------------------- restores


def test_restore_from_json_beside_a_damaged_ckpt(home, logs):
    cfg = home / "cfg"
    cfg.mkdir(parents=True)
    (cfg / "plant.ckpt").write_bytes(b"\x00garbage")
    (cfg / "plant.json").write_text(json.dumps({"Q1": {"a": 1, "ref": 5}, "dev": {}, "etc": {"x": {"y": 2}}},
                                               indent=4))
    registry = bound(home)
    assert registry.source == "json" and registry.cpdir == cfg / "plant.json"
    assert list(registry.nodes) == ["Q1", "dev", "etc", "var", "usr"]
    assert registry.query("Q1") == {"a": 1, "ref": 5} and registry.query("etc.x.y") == 2
    assert list(timeline(registry)["create"]) == ["Q1", "dev", "etc", "var", "usr"]
    assert registry.load("").startswith("Checkpoint[") and registry.load("").endswith(str(cfg / "plant.json"))
    (cfg / "plant.ckpt").write_bytes(b"")
    assert bound(home).source == "json"


def test_restore_from_ckpt(home, logs):
    """Needs the checkpoint codec."""
    first = bound(home)
    first.create("@job", {"steps": [1, 2]})
    first.create("num", 4)
    first.update("etc.c", {"amp": {"otype": "OrvelAttribute", "value": 0.5},
                           "gain": {"otype": "OrvelAttribute", "value": 2}})
    amp, gain = vars(first.query("etc.c", qtype="object"))["amp"], vars(first.query("etc.c", qtype="object"))["gain"]
    gain.monitor(amp)  # gain watches amp
    first.update("etc.ref", "&etc.c.amp.data")
    first.update("dev.alias", "@Q7")
    first.update("dev.tree", {"x": [1, {"y": None}], "t": (True, "s")})
    first.remove("usr")
    first.declare(["dev"])
    (home / "cfg" / "plant.ckpt").write_bytes(_ckpt_encode(first.nodes))
    logs.clear()

    registry = bound(home)
    assert registry.source == "ckpt" and registry.cpdir == home / "cfg" / "plant.ckpt"
    assert list(vars(registry))[-1] == "_OrvelRegistry__nodes"
    assert list(registry.nodes) == ["dev", "etc", "var", "@job", "num", "usr"]
    task = registry.nodes["@job"]
    assert type(task) is OrvelTask and task.task == {"steps": [1, 2]} and task.ctime == first.nodes["@job"].ctime
    assert registry.nodes["num"] == 4
    amp, gain = registry.query("etc.c.amp"), registry.query("etc.c.gain")
    assert type(amp) is OrvelAttribute and amp.data == 0.5 and gain.data == 2
    assert amp.observer[0] is gain and gain.observed[0] is amp and len(amp.observer) == 1
    assert registry.getlink("etc.ref") == "&etc.c.amp.data" and registry.query("etc.ref") == 0.5
    assert registry.getlink("dev.alias") == "@Q7"
    tree = registry.query("dev.tree")
    assert tree["t"] == [True, "s"] and tree["x"][0] == 1 and tree["x"][1].todict() == {"y": None}
    assert registry.variable == []
    assert timeline(registry) == {"update": {}, "delete": {}, "create": {"usr": "NodeCreated"}, "remove": {}}
    report = registry.load("")
    assert report.startswith("Checkpoint[") and report.endswith(f"] loaded from: {home / 'cfg' / 'plant.ckpt'}")
    assert ("INFO", report) in logs.lines("Registry.plant")
    assert not logs.texts("ERROR")


class Marker:
    def __reduce__(self):
        return (os.mkdir, (str(self.path),))


def test_a_ckpt_file_with_foreign_content_is_passed_over(home, tmp_path, logs):
    """Needs the checkpoint codec: a pickle that would run code counts as unreadable."""
    cfg = home / "cfg"
    cfg.mkdir(parents=True)
    marker = Marker()
    marker.path = tmp_path / "code-ran"
    (cfg / "plant.ckpt").write_bytes(pickle.dumps({"etc": marker}))
    registry = bound(home)
    assert registry.source == "json" and not marker.path.exists()
    assert list(registry.nodes) == STANDARD and not logs.texts("WARNING")


# ------------------------------------------------------------------ copies


def test_deep_copies_get_a_lock_of_their_own_and_share_the_repository(home):
    registry = bound(home)
    registry.update("etc.a", {"b": 1})
    twin = copy.deepcopy(registry)
    assert twin.cpgit is registry.cpgit and twin.log is registry.log
    assert vars(twin)["_OrvelRegistry__nodes"] is not vars(registry)["_OrvelRegistry__nodes"]
    assert twin._OrvelRegistry__lock is not registry._OrvelRegistry__lock
    twin.update("etc.a.b", 2)
    assert twin.query("etc.a.b") == 2 and registry.query("etc.a.b") == 1


def test_objects_made_without_the_constructor_are_refused():
    bare = object.__new__(OrvelRegistry)
    with pytest.raises(TypeError, match="was not made by OrvelRegistry.__new__"):
        bare.query("dev")
