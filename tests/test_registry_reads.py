"""Registry reads: parse (variable patterns), evaluate (the walk of a path), query, getlink."""

import pytest

from veltra.bases.objbank import OrvelAttribute, OrvelNode, OrvelObject
from veltra.bases.regbank import OrvelRegistry
from veltra.bases.taskbank import OrvelTask

CELL = {"otype": "OrvelAttribute", "value": 3}


@pytest.fixture
def registry():
    return OrvelRegistry(registry={
        "Q1": {"a": 1, "sub": {"x": "&Q1.a", "y": "&Q2"}, "cell": CELL, "plain": "text"},
        "Q2": {"b": 2},
        "gate": {"Q1": "@Q7", "Q7": {"params": {"freq": 5}}, "ref": "&Q2"},
        "@t": {"job": 1},
        "num": 4,
    })


# ------------------------------------------------------------------ parse


def test_parse_without_usable_patterns_returns_the_path(registry, capsys):
    assert registry.parse("gate.Q1.params.freq") == "gate.Q1.params.freq"
    for patterns in (["(unclosed"], [5, None, b"gate"], ["zzz"]):
        registry.declare(patterns)
        assert registry.parse("gate.Q1.params.freq") == "gate.Q1.params.freq"
    assert "Failed to query" not in capsys.readouterr().out  # nothing was read


def test_parse_puts_the_alias_name_into_the_path(registry):
    registry.declare([r"gate\.Q1"])
    assert registry.parse("gate.Q1.params.freq") == "gate.Q7.params.freq"
    # every occurrence of the component, inside other components too
    assert registry.parse("gate.Q1.Q1x.aQ1") == "gate.Q7.Q7x.aQ7"
    # the pattern need not reach the end of the path, but it must match at its start
    assert registry.parse("x.gate.Q1") == "x.gate.Q1"
    # query reads through the redirection, and with parser false it does not
    assert registry.query("gate.Q1.params.freq") == 5
    assert registry.query("gate.Q1.params.freq", parser=False).startswith("Failed to query gate.Q1.params.freq")


def test_parse_passes_over_prefixes_without_alias_text(registry, capsys):
    # gate holds a tree, gate.Q a text without prefix, nothing is at gat: the next pattern applies.
    registry.update("gate.Q", "text")
    registry.declare([r"gate", r"gate\.Q", r"gat", r"gate\.Q1"])
    capsys.readouterr()
    assert registry.parse("gate.Q1.params") == "gate.Q7.params"
    assert "ERROR [Registry] Failed to query gat: " in capsys.readouterr().out


def test_alias_at_a_root_name_ends_the_search(registry):
    registry.create("al", "@Q2")
    registry.declare([r"al", r"gate\.Q1"])
    assert registry.parse("gate.Q1.x") == "gate.Q7.x"  # the first pattern does not match here
    assert registry.parse("al.x") == "al.x"  # matches "al": no "." in the prefix, search ends


def test_reference_prefix_continues_from_the_referenced_path(registry):
    registry.declare([r"gate\.ref"])
    assert registry.parse("gate.ref.b") == "Q2.b"
    assert registry.query("gate.ref.b") == 2


def test_parse_never_raises_for_failures_of_the_search(registry):
    registry.update("Q1.loop", "&Q1.loop2")
    registry.update("Q1.loop2", {"back": "&Q1"})
    # the prefix's map form runs into an endless cycle of references
    registry.declare([r"Q1\.loop2"])
    assert registry.parse("Q1.loop2.x") == "Q1.loop2.x"


# --------------------------------------------------------------- evaluate


def test_evaluate_walks_to_the_designated_object(registry):
    nodes = registry.nodes
    assert registry.evaluate("Q1") == ("Q1", nodes["Q1"]) == registry.evaluate("Q1.")
    assert registry.evaluate("Q1.sub.") == ("Q1", vars(nodes["Q1"])["sub"])
    assert registry.evaluate("Q1.sub.x") == ("Q1", "&Q1.a")
    cell = vars(nodes["Q1"])["cell"]
    assert registry.evaluate("Q1.cell") == ("Q1", cell)
    assert registry.evaluate("Q1.cell.data") == registry.evaluate("Q1.cell._data") == ("Q1", 3)
    assert registry.evaluate("Q1.cell.name") == ("Q1", "cell")
    assert registry.evaluate("@t") == ("@t", nodes["@t"])
    assert registry.evaluate("@t.task") == ("@t", {"job": 1}) and registry.evaluate("@t.tid") == ("@t", 0)
    assert registry.evaluate("num") == ("num", 4)


@pytest.mark.parametrize(
    "path, error, message",
    [
        ("Q9", KeyError, "'Q9' not found!"),
        ("it's.a", KeyError, "\"it's\" not found!"),
        ("Q1.zz", AttributeError, "Q1.zz not found!"),
        ("Q1.sub.x.more", AttributeError, "Q1.sub.x.more not found!"),  # references are not followed
        ("num.real", AttributeError, "num.real not found!"),  # plain values have no members
        ("Q1.plain.upper", AttributeError, "Q1.plain.upper not found!"),
        ("Q1.a.b.", AttributeError, "Q1.a.b. not found!"),
        # operations and internals are never members
        ("Q1.todict", AttributeError, "Q1.todict not found!"),
        ("etc.__class__", AttributeError, "etc.__class__ not found!"),
        ("etc.__dict__", AttributeError, "etc.__dict__ not found!"),
        ("Q1.cell.notify", AttributeError, "Q1.cell.notify not found!"),
        ("Q1.cell.__dict__", AttributeError, "Q1.cell.__dict__ not found!"),
        ("@t.__class__", AttributeError, "@t.__class__ not found!"),
    ],
)
def test_evaluate_failures(registry, path, error, message):
    with pytest.raises(error) as failure:
        registry.evaluate(path)
    assert failure.value.args == (message,)


@pytest.mark.parametrize("path", ["Q1..a", "Q9..a", "Q1.a-b", "Q9.a-b", "Q1.a b", "Q1.a[0]", "Q1.1a", "Q1.a..b"])
def test_evaluate_refuses_components_that_are_not_names(registry, path):
    with pytest.raises(SyntaxError) as failure:
        registry.evaluate(path)
    assert str(failure.value).endswith(': "-" maybe included which is not allowed!')


# ------------------------------------------------------------------ query


def test_query_answers_map_forms_objects_and_values(registry):
    assert registry.query("Q1") == {"a": 1, "sub": {"x": 1, "y": {"b": 2}}, "cell": 3, "plain": "text"}
    tree = registry.query("Q1", qtype="object")
    assert tree is registry.nodes["Q1"] and type(tree) is OrvelNode
    assert type(registry.query("Q1.sub", qtype="object")) is OrvelObject
    # a reference member: the referenced answer, or the text itself
    assert registry.query("Q1.sub.x") == 1 and registry.query("Q1.sub.y") == {"b": 2}
    assert registry.query("Q1.sub.x", qtype="object") == "&Q1.a"
    assert registry.query("Q1.sub.x", parser=False) == "&Q1.a"
    # cells and task records are answered as themselves
    assert type(registry.query("Q1.cell")) is OrvelAttribute
    assert type(registry.query("@t")) is OrvelTask
    assert registry.query("num") == 4 and registry.query("Q1.cell.data") == 3


def test_query_listing_form(registry):
    assert registry.query(".", keyword="*") == ["@t", "Q1", "Q2", "dev", "etc", "gate", "num", "usr", "var"]
    assert OrvelRegistry().query(".", keyword="d") == ["dev"]
    assert registry.query("Q1", keyword="*", qtype="ignored") == ["a", "cell", "plain", "sub"]
    assert registry.query("Q1", keyword="p") == ["plain"]
    # the names of the map form made without the registry: references stay unresolved
    registry.update("Q1.sub.z", "&Q9")
    assert registry.query("Q1.sub", keyword="*") == ["x", "y", "z"]
    registry.nodes["Q2"].__dict__[""] = 0
    assert registry.query("Q2", keyword="*") == ["b"]  # the empty name is left out
    assert registry.query("num", keyword="*").startswith("Failed to query num: ")
    assert registry.query("Q1.cell", keyword="*").startswith("Failed to query Q1.cell: ")


@pytest.mark.parametrize(
    "path, qtype, report",
    [
        ("Q9", "dict", "Failed to query Q9: \"'Q9' not found!\""),
        ("Q1.zz", "dict", "Failed to query Q1.zz: Q1.zz not found!"),
        ("Q1.a", "list", "Failed to query Q1.a: qtype can only be either 'dict' or 'object'"),
        ("Q1.zz", "list", "Failed to query Q1.zz: Q1.zz not found!"),
        ("Q1..a", "dict", 'Failed to query Q1..a: invalid member name \'\': "-" maybe included which is not allowed!'),
    ],
)
def test_query_reports_failures(registry, capsys, path, qtype, report):
    capsys.readouterr()
    assert registry.query(path, qtype=qtype) == report
    assert f"ERROR [Registry] {report}" in capsys.readouterr().out


def test_query_reports_a_cycle_of_references(registry, capsys):
    registry.update("Q1.p", "&Q1.q")
    registry.update("Q1.q", "&Q1.p")
    capsys.readouterr()
    answer = registry.query("Q1.p")
    assert answer in ("circular reference detected: Q1.p", "circular reference detected: Q1.q")
    out = capsys.readouterr().out
    assert out.count("WARNING [Registry] circular reference detected: ") == 1
    # the nesting count went back: ordinary reads work as before
    assert registry.query("Q1.sub.x") == 1
    # a self reference
    registry.update("Q1.me", "&Q1.me")
    assert registry.query("Q1.me") == "circular reference detected: Q1.me"


def test_cycles_under_many_members_are_cut_at_their_first_repetition(registry):
    # Every member leads back to the node through a reference; each is reported on its own, and
    # the read ends at once instead of retrying every level of the cycle for every member.
    registry.create("fan", {f"m{i}": "&Q2.back" for i in range(12)})
    registry.update("Q2.back", "&fan")
    assert registry.query("fan") == {f"m{i}": "circular reference detected: Q2.back" for i in range(12)}


def test_a_cycle_through_map_forms_reaches_the_caller(registry):
    registry.update("Q1.other", "&Q2")
    registry.update("Q2.other", "&Q1")
    with pytest.raises(RecursionError):
        registry.query("Q1")
    assert registry.query("Q1.a") == 1


def test_query_argument_checks(registry):
    for call, argument, got in [
        (lambda: registry.query(1), "path", "int"),
        (lambda: registry.query("Q1", None), "keyword", "NoneType"),
        (lambda: registry.query("Q1", qtype=b"dict"), "qtype", "bytes"),
        (lambda: registry.evaluate(["Q1"]), "path", "list"),
        (lambda: registry.parse(None), "path", "NoneType"),
        (lambda: registry.getlink(1.5), "path", "float"),
    ]:
        with pytest.raises(TypeError) as failure:
            call()
        assert str(failure.value) == f"Argument '{argument}' has incorrect type (expected str, got {got})"


# ---------------------------------------------------------------- getlink


def test_getlink_reads_link_texts_unresolved(registry, capsys):
    assert registry.getlink("Q1.sub.x") == "&Q1.a"
    assert registry.getlink("gate.Q1") == "@Q7"
    registry.declare([r"gate\.Q1"])
    assert registry.getlink("gate.Q1") == "@Q7"  # no pattern applies
    capsys.readouterr()
    assert registry.getlink("Q1.sub") == "Q1.sub: not a link!"
    assert registry.getlink("Q1.plain") == "Q1.plain: not a link!"
    assert registry.getlink("Q9.x") == "Q9.x: not a link!"
    out = capsys.readouterr().out
    assert "WARNING [Registry] Q1.sub: not a link!" in out
    assert "ERROR [Registry] Failed to query Q9.x: " in out and "WARNING [Registry] Q9.x: not a link!" in out
