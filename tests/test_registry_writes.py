"""Registry writes: modify, update, delete, setlink; the values a bound registry takes."""

import copy
import json
import threading

import pytest

from veltra.bases.objbank import AttributeDict, OrvelAttribute, OrvelNode, OrvelObject
from veltra.bases.regbank import OrvelRegistry, Snapshot
from veltra.bases.taskbank import OrvelTask
from helpers_registry import bound, timeline


class Observer:
    def __init__(self, seen, cell=None):
        self.seen, self.cell = seen, cell

    def update(self):
        self.seen.append(self.cell.data if self.cell else True)


@pytest.fixture
def registry():
    return OrvelRegistry(registry={
        "Q1": {"a": 1, "sub": {"k": 1, "j": 2}, "cell": {"otype": "OrvelAttribute", "value": 3}, "ref": "&Q2.x"},
        "Q2": {"x": 5},
        "gate": {"Q1": "@Q7", "Q7": {}},
        "@t": {"job": 1},
        "num": 4,
    })


def test_report_texts_of_the_writes(registry):
    assert registry.update("Q1.a", 2) == "Q1.a updated to 2!"
    assert registry.update("Q1.b", 3) == "b was not found in Q1 and will be added!"
    assert registry.update("Q1.s", "t") == "s was not found in Q1 and will be added!"
    assert registry.update("Q1.s", "text") == "Q1.s updated to text!"
    assert registry.update("Q1.f", 0.5) is not None and registry.update("Q1.f", 2.5) == "Q1.f updated to 2.5!"
    assert registry.delete("Q1.a") == "Q1.a deleted!"
    assert registry.query("Q1", keyword="*") == ["b", "cell", "f", "ref", "s", "sub"]
    assert timeline(registry)["update"] == {"Q1.a": 2, "Q1.b": 3, "Q1.s": "text", "Q1.f": 2.5}
    assert timeline(registry)["delete"] == {"Q1.a": None}


@pytest.mark.parametrize(
    "write, report",
    [
        (lambda r: r.update("Q1", 1), "Failed to update Q1: update is not allowed for root node!"),
        (lambda r: r.delete("Q1"), "Failed to delete Q1: delete is not allowed for root node!"),
        (lambda r: r.update("Q9.a", 1), "Failed to update Q9.a: \"'Q9' not found!\""),
        (lambda r: r.delete("Q1.zz"), "Failed to delete Q1.zz: Q1.zz not found!"),
        (lambda r: r.update("Q1.a.b", 1), "Failed to update Q1.a.b: Q1.a.b not found!"),  # a plain value
        (lambda r: r.update("Q1.zz.b", 1), "Failed to update Q1.zz.b: Q1.zz.b not found!"),  # no parent
        (lambda r: r.update("Q1.ref.b", 1), "Failed to update Q1.ref.b: Q1.ref.b not found!"),  # no reference followed
        (lambda r: r.update("num.x", 1), "Failed to update num.x: num.x not found!"),
        (lambda r: r.update("Q1.a-b.c", 1),
         "Failed to update Q1.a-b.c: invalid member name 'a-b': \"-\" maybe included which is not allowed!"),
        # internals are never written, replaced or removed
        (lambda r: r.update("etc.__class__", OrvelNode), "Failed to update etc.__class__: etc.__class__ not found!"),
        (lambda r: r.update("etc.__dict__", {}), "Failed to update etc.__dict__: etc.__dict__ not found!"),
        (lambda r: r.delete("etc.__dict__"), "Failed to delete etc.__dict__: etc.__dict__ not found!"),
        (lambda r: r.update("Q1.cell.__class__", int),
         "Failed to update Q1.cell.__class__: Q1.cell.__class__ not found!"),
        (lambda r: r.update("@t.__dict__", {}), "Failed to update @t.__dict__: @t.__dict__ not found!"),
        (lambda r: r.delete("Q1.cell.data"), "Failed to delete Q1.cell.data: Q1.cell.data not found!"),
    ],
)
def test_refused_writes_change_nothing(registry, capsys, write, report):
    before = {name: registry.query(name) for name in ("Q1", "Q2", "etc")}
    node_type, cell = type(registry.nodes["etc"]), vars(registry.nodes["Q1"])["cell"]
    capsys.readouterr()
    assert write(registry) == report
    assert f"ERROR [Registry] {report}" in capsys.readouterr().out
    assert {name: registry.query(name) for name in ("Q1", "Q2", "etc")} == before
    assert type(registry.nodes["etc"]) is node_type and type(cell) is OrvelAttribute
    assert timeline(registry)["update"] == {} and timeline(registry)["delete"] == {}


def reason(report, operation, path):
    """The reason of a failure report "Failed to <operation> <path>: <reason>"."""
    prefix = f"Failed to {operation} {path}: "
    assert report.startswith(prefix), report
    return report[len(prefix):]


@pytest.mark.parametrize(
    "path, read, name",
    [
        ("Q1.a-b", "Q1.a-b", "a-b"),
        ("Q1.a b", "Q1.a b", "a b"),
        ("Q1.x\x00y", "Q1.x\x00y", "x\x00y"),
        ("Q1.sub.1a", "Q1.sub.1a", "1a"),
        # a read takes one trailing dot for nothing ("Q1." is Q1 itself); the
        # empty name that a write would add is refused where a read meets it
        ("Q1.", "Q1..x", ""),
        ("Q1.sub.", "Q1.sub..x", ""),
        # an empty name before the last one: a write does not walk past it either
        ("Q1..a", "Q1..a", ""),
    ],
)
def test_writes_refuse_the_member_names_that_reads_refuse(registry, capsys, path, read, name):
    q1, sub = registry.nodes["Q1"], vars(registry.nodes["Q1"])["sub"]
    before = registry.query("Q1"), dict(vars(q1)), dict(vars(sub))
    refused = reason(registry.query(read), "query", read)
    assert refused == f"invalid member name {name!r}: \"-\" maybe included which is not allowed!"
    capsys.readouterr()
    for operation, write in [
        ("update", lambda: registry.update(path, 5)),
        ("update", lambda: registry.update(path, {"m": 1})),
        ("update", lambda: registry.setlink(path, "&Q2.x")),  # a reference: the path is parsed
        ("update", lambda: registry.setlink(path, "@Q2")),  # an alias text: written at the path itself
        ("delete", lambda: registry.delete(path)),
    ]:
        report = write()
        assert reason(report, operation, path) == refused
        # The answer keeps the path as given; the log line shows it escaped.
        assert f"ERROR [Registry] {report}".replace("\x00", "\\x00") in capsys.readouterr().out
    for mtype in ("update", "delete"):
        with pytest.raises(SyntaxError) as failure:
            registry.modify(path, 5, mtype)
        assert str(failure.value) == refused
    assert (registry.query("Q1"), dict(vars(q1)), dict(vars(sub))) == before
    assert timeline(registry)["update"] == {} and timeline(registry)["delete"] == {}


def test_update_of_a_cell_keeps_the_cell_and_notifies(registry):
    cell = vars(registry.nodes["Q1"])["cell"]
    seen = []
    cell.attach(Observer(seen, cell))
    assert registry.update("Q1.cell", 3) == "Q1.cell updated to 3!"
    assert registry.update("Q1.cell", 3) == "Q1.cell updated to 3!"  # an equal value notifies too
    assert registry.update("Q1.cell", {"m": 1}) == "Q1.cell updated to {'m': 1}!"
    assert vars(registry.nodes["Q1"])["cell"] is cell and seen == [3, 3, {"m": 1}]
    assert cell.data == {"m": 1}  # the cell takes the value itself, not a tree
    assert timeline(registry)["update"] == {"Q1.cell": {"m": 1}}
    # the cell's value as a member of the cell: through its data property
    assert registry.update("Q1.cell.data", 7) == "Q1.cell.data updated to 7!"
    assert cell.data == 7 and seen[-1] == 7


def test_update_replaces_subtrees_whole(registry):
    old = vars(registry.nodes["Q1"])["sub"]
    value = {"n": {"deep": 1}}
    answer, member = registry.modify("Q1.sub", value, "update", withobj=True)
    assert answer == "Q1.sub updated to {'n': {'deep': 1}}!"
    assert type(member) is OrvelObject and member is not old and vars(registry.nodes["Q1"])["sub"] is member
    assert registry.query("Q1.sub") == value  # not merged with k and j
    assert timeline(registry)["update"]["Q1.sub"] is value  # the value unchanged, a map stays a map
    assert registry.update("Q1.sub", 9) == "Q1.sub updated to 9!" and registry.query("Q1.sub") == 9
    assert registry.modify("Q1.new", [1], "update", True) == ("new was not found in Q1 and will be added!", [1])


def test_members_of_task_records_and_order_of_the_timeline(registry):
    assert registry.update("@t.priority", 3) == "@t.priority updated to 3!"
    assert registry.nodes["@t"].priority == 3
    for value in (1, 2, 3):
        registry.update("Q2.x", value)
    registry.update("Q2.y", 0)
    registry.update("Q2.x", 4)
    assert list(timeline(registry)["update"].items()) == [("@t.priority", 3), ("Q2.x", 4), ("Q2.y", 0)]
    # a path updated and later deleted stands in both maps; a second delete is a miss
    assert registry.delete("Q2.y") == "Q2.y deleted!"
    assert registry.delete("Q2.y") == "Failed to delete Q2.y: Q2.y not found!"
    assert timeline(registry)["delete"] == {"Q2.y": None} and "Q2.y" in timeline(registry)["update"]


def test_writes_parse_their_path_except_for_alias_texts(registry):
    registry.declare([r"gate\.Q1"])
    assert registry.update("gate.Q1.f", 1) == "f was not found in gate.Q7 and will be added!"
    assert registry.query("gate.Q7.f") == 1
    # an alias text is written at the path itself, even where a pattern redirects it
    assert registry.setlink("gate.Q1", "@Q2") == "gate.Q1 updated to @Q2!"
    assert registry.getlink("gate.Q1") == "@Q2"
    registry.setlink("gate.Q1", "@Q7")
    # a reference is written at the parsed path
    assert registry.setlink("gate.Q1.r", "&Q2.x") == "r was not found in gate.Q7 and will be added!"
    assert registry.query("gate.Q7.r") == 5 and registry.getlink("gate.Q7.r") == "&Q2.x"
    assert registry.delete("gate.Q1.r") == "gate.Q7.r deleted!"
    assert list(timeline(registry)["update"]) == ["gate.Q7.f", "gate.Q1", "gate.Q7.r"]


def test_setlink_refuses_texts_without_prefix(registry, capsys):
    capsys.readouterr()
    assert registry.setlink("Q1.a", "Q2.x") == 'link(string) must start with "@" or "&"'
    assert 'ERROR [Registry] link(string) must start with "@" or "&"' in capsys.readouterr().out
    assert registry.query("Q1.a") == 1 and timeline(registry)["update"] == {}
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        registry.setlink("Q1.a", 5)


def test_modify_raises_its_failures(registry):
    with pytest.raises(SyntaxError, match="^update is not allowed for root node!$"):
        registry.modify("Q1", 1, "update")
    with pytest.raises(KeyError) as failure:
        registry.modify("Q9.a")
    assert failure.value.args == ("'Q9' not found!",)
    with pytest.raises(AttributeError, match="^Q1.zz.b not found!$"):
        registry.modify("Q1.zz.b", 1, "update")
    with pytest.raises(ValueError):
        registry.modify("Q1.a", 2, "replace")
    assert registry.query("Q1.a") == 1
    assert registry.modify("Q1.a", withobj=True) == ("Q1.a deleted!", None)
    assert timeline(registry) == {"update": {}, "delete": {"Q1.a": None}, "create": timeline(registry)["create"],
                                  "remove": {}}


def test_other_failures_reach_the_caller(registry):
    # a derived map cannot become a tree
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        registry.update("Q1.m", AttributeDict(a=1))
    assert "Q1.m" not in timeline(registry)["update"]

    class Failing:
        def update(self):
            raise ValueError("observer failed")

    cell = vars(registry.nodes["Q1"])["cell"]
    cell.attach(Failing())
    with pytest.raises(ValueError, match="observer failed"):
        registry.update("Q1.cell", 8)
    assert cell.data == 8 and timeline(registry)["update"] == {}  # the change stays, without its entry


def test_an_observer_may_call_back_into_the_registry(registry):
    class Mirror:
        def update(self):
            registry.update("Q2.mirror", registry.query("Q1.cell").data * 10)

    vars(registry.nodes["Q1"])["cell"].attach(Mirror())
    assert registry.update("Q1.cell", 4) == "Q1.cell updated to 4!"
    assert registry.query("Q2.mirror") == 40


def test_write_argument_checks(registry):
    for call, argument, expected, got in [
        (lambda: registry.update(1, 1), "path", "str", "int"),
        (lambda: registry.delete(None), "path", "str", "NoneType"),
        (lambda: registry.setlink(b"Q1.a", "&x"), "path", "str", "bytes"),
        (lambda: registry.modify("Q1.a", 1, None), "mtype", "str", "NoneType"),
    ]:
        with pytest.raises(TypeError) as failure:
            call()
        assert str(failure.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"


# ------------------------------------------------ values the files cannot hold
#
# A registry bound to checkpoint files takes only what both of them hold: its
# ".ckpt" file (the node table as objects) and its ".json" file (the map form
# of its nodes as UTF-8 JSON text). A refused value leaves the registry as it
# was, and its next checkpoint is made and committed as any other.


class Unknown:
    """An instance of a class of the user's."""


def self_holding_list():
    made = [1]
    made.append(made)
    return made


def nested(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = {"a": value}
    return value


UNSTORABLE = {
    "lone surrogate": ("caf\udce9", "surrogate U+DCE9"),
    "set": ({1, 2}, "cannot checkpoint a value of type 'set'"),
    "bytes": (b"raw", "cannot checkpoint a value of type 'bytes'"),
    "complex": (1j, "cannot checkpoint a value of type 'complex'"),
    "user class": (Unknown(), "cannot checkpoint a value of type 'Unknown'"),
    "surrogate in a key": ({"caf\udce9": 1}, "surrogate U+DCE9"),
    "int beyond the text limit": (10 ** 5000, "cannot checkpoint an int"),
    "list that holds itself": (self_holding_list(), "contains itself"),
    "task record": (OrvelTask(5, {}), "cannot checkpoint a task record inside a node"),
}

WRITES = {
    "update": lambda r, v: r.update("etc.note", v),
    "update of a cell": lambda r, v: r.update("etc.box.cell", v),
    "update inside a map": lambda r, v: r.update("etc.note", {"inner": [0, {"deeper": v}]}),
    "update through a snapshot": lambda r, v: Snapshot(r).update("etc.note", v, base=True),
    "create": lambda r, v: r.create("note", v),
    "create of a node": lambda r, v: r.create("note", {"inner": (v,)}),
    "create of a task node": lambda r, v: r.create("@note", {"inner": v}),
}


@pytest.fixture
def plant(home):
    made = bound(home)
    made.update("etc.box", {"cell": {"otype": "OrvelAttribute", "value": 1}})
    made.update("etc.port", 80)
    return made


def saved_state(registry):
    """What the registry would save, and its timeline."""
    return registry.snapshot("dict"), list(registry.nodes), copy.deepcopy(timeline(registry))


@pytest.mark.parametrize("kind", UNSTORABLE)
@pytest.mark.parametrize("write", WRITES)
def test_a_bound_registry_refuses_what_its_files_cannot_hold(plant, git, logs, write, kind):
    value, reason = UNSTORABLE[kind]
    if write.startswith("create") and kind == "task record":
        value = [value]  # a task record may stand as a root node's value itself
    before = saved_state(plant)
    answer = WRITES[write](plant, value)
    refused = logs.texts("ERROR")[-1]
    assert refused.startswith(("Failed to update etc.", "Failed to create: ")) and reason in refused
    assert answer in (refused, None)  # a snapshot answers nothing
    assert saved_state(plant) == before and plant.query("etc.box.cell").data == 1
    commit = plant.checkpoint(tid=1, wicom=True)
    assert len(commit) == 40 and git.head() == commit


@pytest.mark.parametrize("name", ["caf\udce9", "@caf\udce9"])
def test_a_bound_registry_refuses_a_node_name_its_files_cannot_hold(plant, git, name):
    assert "surrogate U+DCE9" in plant.create(name, {})
    assert name not in plant and len(plant.checkpoint(tid=1, wicom=True)) == 40


@pytest.mark.parametrize("path, levels, taken", [
    ("etc.note", 998, True),  # node table, etc, note's 998 maps: 1000 levels
    ("etc.note", 999, False),
    ("etc.box.cell", 996, True),  # the cell is a level of its own
    ("etc.box.cell", 997, False),
    ("etc.a.b", 997, True),
    ("etc.a.b", 998, False),
])
def test_a_bound_registry_takes_values_as_deep_as_its_checkpoint(plant, home, path, levels, taken):
    plant.update("etc.a", {"b": 0})
    answer = plant.update(path, nested(levels))
    assert answer.startswith("Failed to update ") is not taken
    assert ("nested deeper than 1000 levels" in answer) is not taken
    assert plant.checkpoint(tid=1, wicom=True) != "" and "Failed" not in plant.checkpoint()
    assert bound(home).source == "ckpt"


def test_a_registry_in_memory_takes_any_value():
    registry = OrvelRegistry(registry={"held": {"lock": 1}})
    lock = threading.Lock()
    assert registry.update("held.lock", lock) == "held.lock updated to " + str(lock) + "!"
    assert registry.create("raw", {1, 2}) == "raw created!"


def test_lists_of_maps_and_cells_inside_values_reach_the_json_file(plant, home, git):
    cell = OrvelAttribute("c", "value of c")
    assert plant.update("etc.hosts", {"list": [{"name": "a"}, ({"name": "b"}, [{"deep": 1}])]}) is not None
    assert plant.update("etc.cells", [cell, {"in": cell}]) is not None
    plant.setlink("etc.link", "&etc.hosts.list")
    commit = plant.checkpoint(tid=1, wicom=True)
    held = json.loads(git.files(commit)["plant.json"])
    hosts = [{"name": "a"}, [{"name": "b"}, [{"deep": 1}]]]
    assert held["etc"]["hosts"] == {"list": hosts} and held["etc"]["link"] == hosts
    assert held["etc"]["cells"] == ["value of c", {"in": "value of c"}]
    # the registry's own lists still hold its trees and cells
    assert type(plant.query("etc.hosts.list")[0]) is OrvelObject and plant.query("etc.cells")[0] is cell
    restored = bound(home)
    assert restored.source == "ckpt" and restored.query("etc.hosts", qtype="dict")["list"][0].name == "a"
