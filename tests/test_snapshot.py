"""Registry snapshots (the map form and frozen copies) and the override view Snapshot."""

import copy
import functools
import threading

import pytest

from veltra.bases import Snapshot as ExportedSnapshot
from veltra.bases.objbank import OrvelAttribute
from veltra.bases.regbank import OrvelRegistry, Snapshot
from veltra.bases.taskbank import OrvelTask
from helpers_registry import Quiet, STANDARD, timeline

CELL = {"otype": "OrvelAttribute", "value": 3}


@pytest.fixture
def registry():
    reg = OrvelRegistry(registry={
        "Q0": {"setting": {"LO": 3}},
        "Q1": {"a": 1, "b": 2, "ref": "&Q0.setting.LO", "items": [1, 2], "cell": CELL},
        "Q10": {"a": 10},
    })
    reg.log = Quiet()
    return reg


def cell(registry, root, name):
    return vars(registry.nodes[root])[name]


# ------------------------------------------------------------- map form


def test_map_form_of_a_fresh_registry():
    assert list(OrvelRegistry().snapshot("dict").items()) == [(name, {}) for name in STANDARD]


def test_map_form_resolves_references_and_leaves_out_nodes_without_one(registry, capsys):
    registry.create("@job", {"step": 1})
    registry.create("num", 4)
    registry.create("link", "&Q0.setting.LO")
    form = registry.snapshot("dict")
    assert list(form) == ["Q0", "Q1", "Q10", *STANDARD]
    assert form["Q1"] == {"a": 1, "b": 2, "ref": 3, "items": [1, 2], "cell": 3}
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 3
    task_line, number_line, link_line = out
    assert task_line.startswith("'OrvelTask' object has no map form @job <veltra.bases.taskbank.OrvelTask object")
    assert number_line == "'int' object has no map form num 4"
    assert link_line == "'str' object has no map form link &Q0.setting.LO"


def test_map_form_skips_a_node_whose_map_form_fails(registry, capsys):
    # Two nodes that refer to each other through their trees: no map form ends.
    registry.create("A", {"to": "&B"})
    registry.create("B", {"to": "&A"})
    form = registry.snapshot("dict")
    assert "A" not in form and "B" not in form and form["Q10"] == {"a": 10}
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[0].endswith(" A get dict using todict()") and out[1].endswith(" B get dict using todict()")
    assert all(line.startswith("the registry query of") for line in out)


@pytest.mark.parametrize("stype", ["DICT", "Dict", "Registry", "", "other"])
def test_other_snapshot_types_fail_the_assertion(registry, stype):
    with pytest.raises(AssertionError, match="^wrong snapshot type!$"):
        registry.snapshot(stype)


@pytest.mark.parametrize("stype", [5, None, b"dict"])
def test_snapshot_type_must_be_a_text(registry, stype):
    with pytest.raises(TypeError, match=r"^Argument 'stype' has incorrect type \(expected str, got "):
        registry.snapshot(stype)


def test_snapshot_documentation():
    assert OrvelRegistry.snapshot.__doc__ == (
        "Make a snapshot at will\n\n        Args:\n            stype (str): type of snapshot\n\n"
        "        Returns:\n            dict, Snapshot: snapshot of the graph\n        ")


# ----------------------------------------------------------- frozen copy


def test_frozen_copy_is_a_separate_registry(registry):
    view = registry.snapshot()
    assert type(view) is Snapshot and ExportedSnapshot is Snapshot and view.cache == {}
    frozen = view()
    assert type(frozen) is OrvelRegistry and frozen is not registry
    registry.update("Q1.a", 50)
    assert view.query("Q1.a") == 1
    frozen.update("Q1.b", 20)
    assert registry.query("Q1.b") == 2 and frozen.query("Q1.b") == 20
    assert registry.snapshot("dict")["Q1"]["a"] == 50 and view.todict()["Q1"]["a"] == 1


def test_frozen_copy_members(registry):
    registry.declare([r"gate\.Q1"])
    registry.create("@job", {"step": 1})
    frozen = registry.snapshot()()
    mine, theirs = vars(registry), vars(frozen)
    assert list(theirs) == list(mine)
    for name in ("_OrvelRegistry__regex", "_OrvelRegistry__cruds", "_OrvelRegistry__nodes"):
        assert theirs[name] is not mine[name]
    assert list(frozen.nodes) == list(registry.nodes) and frozen.snapshot("dict") == registry.snapshot("dict")
    assert frozen.variable == [r"gate\.Q1"] and timeline(frozen) == timeline(registry)
    assert frozen.source == registry.source and frozen.cpdir == registry.cpdir
    task = frozen.nodes["@job"]
    assert type(task) is OrvelTask and task is not registry.nodes["@job"]
    assert task.task == {"step": 1} and task.ctime == registry.nodes["@job"].ctime
    # Lists inside trees are copied too.
    assert frozen.query("Q1.items") == [1, 2] and frozen.query("Q1.items") is not registry.query("Q1.items")
    assert type(frozen.log).__name__ == "OrvelPrint" and frozen.log.title == "Snapshot"


def test_frozen_copy_keeps_observers_among_its_own_cells(registry):
    src, dst = cell(registry, "Q1", "cell"), OrvelAttribute("dst", 0)
    vars(registry.nodes["Q1"])["dst"] = dst
    dst.monitor(src, functools.partial(setattr, dst, "data", "seen"))
    frozen = registry.snapshot()()
    frozen_src, frozen_dst = cell(frozen, "Q1", "cell"), cell(frozen, "Q1", "dst")
    assert frozen_src is not src and frozen_dst is not dst
    assert frozen_src.observer == [frozen_dst] and frozen_dst.observed == [frozen_src]
    frozen.update("Q1.cell", 9)
    assert frozen_dst.data == "seen" and dst.data == 0 and src.data == 3
    registry.update("Q1.cell", 4)
    assert dst.data == "seen" and frozen_src.data == 9


def test_frozen_snapshot_is_logged_once_on_the_copy(capsys, logs, tmp_path):
    bound = OrvelRegistry(cpdir=tmp_path / "cfg" / "plant.ckpt")
    logs.clear()
    capsys.readouterr()
    view = bound.snapshot("registry")
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and " WARNING [Snapshot] frozen snapshot created! (" in out[0]
    assert logs.lines() == []  # the live registry's own logger logs nothing
    frozen = view()
    # The copy reaches the same repository and names the same files.
    assert frozen.cpgit is bound.cpgit and frozen.cpdir == bound.cpdir and frozen.source == "json"


class Holder:
    """A value of a class the registry does not know: copied by copy.deepcopy."""

    def __init__(self, item):
        self.item = item


def test_frozen_copy_keeps_shared_values_shared(registry):
    shared = [1]
    loop = ["loop"]
    loop.append(loop)
    first_holder = Holder(shared)
    registry.create("held", [first_holder, shared])  # copy.deepcopy meets `shared` first, in the holder
    raw = [shared, shared, (1, [2]), (1, 2), {(1, "k"): (3,)}, loop, Holder(loop), registry]
    registry.create("raw", raw)  # `loop` is met here first, then in a holder
    frozen = registry.snapshot()()
    copied = frozen.nodes["raw"]
    assert copied is not raw and copied[0] is copied[1] and copied[0] == [1] and copied[0] is not shared
    assert copied[2] == (1, [2]) and copied[2][1] is not raw[2][1]
    assert copied[3] is raw[3]  # a tuple of plain values is kept, as copy.deepcopy keeps it
    assert copied[4] == {(1, "k"): (3,)}
    assert copied[5][1] is copied[5] and copied[5] is not loop
    assert type(copied[6]) is Holder and copied[6].item is copied[5]
    assert copied[7] is frozen  # a value that refers to the registry refers to the copy
    held = frozen.nodes["held"]
    assert held[0].item is held[1] is copied[0] and held[0] is not first_holder


def test_frozen_copy_keeps_the_class_of_the_registry():
    class Special(OrvelRegistry):
        pass

    assert type(Special().snapshot()()) is Special


@pytest.mark.threads
def test_frozen_copy_has_a_lock_of_its_own(registry):
    # A writer holds the live registry's lock while an observer of its cell waits.
    entered, release = threading.Event(), threading.Event()

    class Blocking:
        def update(self):
            entered.set()
            release.wait(30)

    frozen = registry.snapshot()()
    cell(registry, "Q1", "cell").attach(Blocking())
    writer = threading.Thread(target=registry.update, args=("Q1.cell", 5))
    writer.start()
    try:
        assert entered.wait(30)
        # The live registry is busy; the copy answers at once.
        assert frozen.query("Q1.a") == 1 and frozen.update("Q1.a", 2) == "Q1.a updated to 2!"
        assert frozen.snapshot("dict")["Q1"]["a"] == 2
    finally:
        release.set()
        writer.join(30)
    assert registry.query("Q1.cell", qtype="object").data == 5


@pytest.mark.threads
def test_a_failing_copy_reaches_the_caller_and_leaves_the_registry_as_it_was(registry):
    registry.create("held", threading.Lock())
    with pytest.raises(TypeError, match="pickle"):
        registry.snapshot()
    assert registry.query("Q1.a") == 1 and registry.update("Q1.a", 3) == "Q1.a updated to 3!"


@pytest.mark.threads
def test_frozen_copies_are_consistent_while_the_registry_changes(registry):
    # Each update replaces a whole subtree; a copy sees one update or the next, never half of one.
    registry.update("Q1.pair", {"x": 0, "y": 0})
    stop = threading.Event()
    seen = []

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            registry.update("Q1.pair", {"x": i, "y": i})

    def reader():
        for _ in range(100):
            pair = registry.snapshot().query("Q1.pair")
            seen.append(pair["x"] == pair["y"])

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads[1:]:
        thread.join(60)
    stop.set()
    threads[0].join(60)
    assert len(seen) == 400 and all(seen)


# ------------------------------------------------------------- Snapshot


def test_snapshot_without_base_reads_an_empty_unbound_registry(capsys):
    view = Snapshot()
    base = view()
    assert type(base) is OrvelRegistry and list(base.nodes) == STANDARD and view.cache == {}
    assert str(base.cpdir) == "." and base.log.title == "Registry"
    assert list(vars(view)) == ["cache", "_Snapshot__base"]
    assert Snapshot({"Q1": {"a": 1}})().query("Q1") == {"a": 1}
    assert Snapshot(base)() is base


def test_snapshot_refuses_a_derived_map():
    class Derived(dict):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'registry' has incorrect type \(expected dict, got "):
        Snapshot(Derived(Q1={}))


def test_text_form_call_and_variable(registry):
    view = Snapshot(registry)
    assert repr(view) == str(view) == "Snapshot with query('a.b.c')"
    assert view(1, 2, key=3) is registry and view() is registry
    registry.declare([r"gate"])
    assert view.variable is registry.variable
    assert Snapshot.query.__doc__ == "Query attribute\n\n        Args:\n            path (str): path-like attribute (a.b.c)\n        "
    assert Snapshot.evaluate.__doc__.startswith(
        "evaluate a relationship among variables(full path),\n        also another way to update the parameter.")


def test_override_of_a_member(registry):
    view = Snapshot(registry)
    assert view.update("Q1.a", 5) is None
    assert view.query("Q1.a") == 5 and view.query("Q1.a", True) == 5
    assert registry.query("Q1.a") == 1 and view.todict()["Q1"]["a"] == 1
    assert view.query("Q1") == {"a": 5, "b": 2, "ref": 3, "items": [1, 2], "cell": 3}
    assert view.query("Q1", base=True) == {"a": 1, "b": 2, "ref": 3, "items": [1, 2], "cell": 3}
    assert registry.query("Q1")["a"] == 1
    assert view.query("Q10") == {"a": 10}  # Q1.a lies below Q1, not below Q10


def test_map_answers_are_deep_copies(registry):
    view = Snapshot(registry)
    view.update("Q1.b", 7)
    answer = view.query("Q1")
    answer["items"].append(3)
    assert registry.query("Q1.items") == [1, 2]


def test_override_of_a_subtree_is_the_cached_object(registry):
    view = Snapshot(registry)
    subtree = {"a": 7}
    view.update("Q1", subtree)
    assert view.query("Q1") is subtree
    assert view.query("Q1.a") == 1  # not cached: the base answers


def test_overrides_merge_in_cache_order(registry):
    view = Snapshot(registry)
    view.update("Q1.a.b", 1)
    view.update("Q1.a", 2)
    assert view.query("Q1")["a"] == 2
    view.update("Q1.a.b", 3)  # written again: keeps its first place, so Q1.a still comes after it
    assert list(view.cache) == ["Q1.a.b", "Q1.a"] and view.query("Q1")["a"] == 2
    other = Snapshot(registry)
    other.update("Q1.a", {"x": 1})
    other.update("Q1.a.y", 2)
    assert other.query("Q1")["a"] == {"x": 1, "y": 2}
    assert other.cache["Q1.a"] == {"x": 1, "y": 2}  # the cached map itself was written into


def test_private_merge(registry):
    view = Snapshot(registry)
    for path, value in (("Q1.x", 1), ("Q10.x", 2), ("Q1", 3), ("top", 4)):
        view.update(path, value)
    merge = view._Snapshot__merge
    target = {}
    assert merge("Q1", target) is target and target == {"x": 1}
    assert merge("", {}) == {"Q1": 3, "Q10": {"x": 2}, "top": 4}
    with pytest.raises(TypeError, match="Argument 'value'"):
        merge("Q1", [])
    with pytest.raises(TypeError, match="Argument 'root'"):
        merge(None, {})


def test_update_through_to_the_base(registry):
    view = Snapshot(registry)
    view.update("Q1.a", 8, base=True)
    assert registry.query("Q1.a") == 8 and timeline(registry)["update"] == {"Q1.a": 8}
    view.update("Q1.b", 9, base=False)
    assert registry.query("Q1.b") == 2 and view.query("Q1.b") == 9
    view.update("Q9.x", 1, base=True)  # the base refuses it; the override stays
    assert view.query("Q9.x") == 1 and registry.query("Q9.x").startswith("Failed to query Q9.x")


def test_links_and_patterns_pass_to_the_base(registry):
    view = Snapshot(registry)
    view.update("Q1.a", 5)
    assert view.setlink("Q1.a", "&Q10.a") == "Q1.a updated to &Q10.a!"
    assert view.query("Q1.a") == 5 and registry.query("Q1.a") == 10
    assert view.getlink("Q1.a") == "&Q10.a" and view.getlink("Q1.b") == "Q1.b: not a link!"
    assert view.setlink("Q1.b", "plain") == 'link(string) must start with "@" or "&"'
    assert view.cache == {"Q1.a": 5}
    # Patterns redirect the paths of reads and writes alike.
    registry.create("gate", {"Q1": "@Q7", "Q7": {"freq": 5}})
    assert view.declare([r"gate\.Q1"]) is None and registry.variable == [r"gate\.Q1"]
    assert view.query("gate.Q1.freq") == 5
    view.update("gate.Q1.freq", 6)
    assert view.cache["gate.Q7.freq"] == 6 and view.query("gate.Q1.freq") == 6


@pytest.mark.parametrize("call", [
    lambda v: v.query(1), lambda v: v.update(None, 1), lambda v: v.setlink("a", 1), lambda v: v.getlink(b"a"),
    lambda v: v.declare(("a",)), lambda v: v.evaluate(1), lambda v: v._Snapshot__parse(1),
])
def test_argument_checks(registry, call):
    with pytest.raises(TypeError, match="^Argument '.*' has incorrect type"):
        call(Snapshot(registry))


def test_base_of_another_kind():
    class Base:
        variable = ["v"]

        def __init__(self):
            self.calls = []

        def setlink(self, path, value):
            self.calls.append(("setlink", path, value))
            return "linked"

        def getlink(self, path):
            return "link of " + path

        def declare(self, regex):
            self.calls.append(("declare", regex))
            return "dropped"

    base = Base()
    view = Snapshot(base)
    assert view() is base and view.todict() is base and view.variable == ["v"]
    assert view.setlink("a.b", "&c") == "linked" and view.getlink("a.b") == "link of a.b"
    assert view.declare(["x"]) is None
    assert view._Snapshot__parse("a.b") == "a.b"
    view.update("a.b", 1, base=True)  # the cache only
    assert view.query("a.b") == 1 and base.calls == [("setlink", "a.b", "&c"), ("declare", ["x"])]
    with pytest.raises(KeyError):  # what the nested-map reader raises reaches the caller
        view.query("a.c")
    with pytest.raises(AttributeError):
        Snapshot(object()).getlink("a")


def test_snapshots_copy_and_pickle_like_plain_objects(registry):
    view = Snapshot(registry)
    view.update("Q1.a", 5)
    twin = copy.deepcopy(view)
    assert twin.cache == {"Q1.a": 5} and twin() is not registry and twin.query("Q1")["a"] == 5


@pytest.mark.threads
def test_one_snapshot_written_by_many_threads(registry):
    view = Snapshot(registry)

    def work(n):
        for i in range(200):
            view.update(f"Q1.t{n}_{i}", i)
            assert view.query(f"Q1.t{n}_{i}") == i

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert len(view.cache) == 1600 and registry.query("Q1", "t") == []
