"""Registry writes: modify, update, delete, setlink."""

import pytest

from veltra.bases.objbank import AttributeDict, OrvelAttribute, OrvelNode, OrvelObject
from veltra.bases.regbank import OrvelRegistry
from helpers_registry import timeline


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
        assert f"ERROR [Registry] {report}" in capsys.readouterr().out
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
