"""The registry's node table, timeline and variable patterns: create, remove, clear, declare."""

import inspect

import pytest

from veltra.bases.objbank import AttributeDict, OrvelNode
from veltra.bases.regbank import OrvelRegistry
from veltra.bases.taskbank import OrvelTask
from helpers_registry import STANDARD, timeline



@pytest.fixture
def registry():
    """An unbound registry holding the root node Q1 = {"a": 1}."""
    return OrvelRegistry(registry={"Q1": {"a": 1}})


def test_create_stores_nodes_by_kind_and_records_them(registry):
    task_map = {"steps": [1, 2]}
    assert registry.create("@t", task_map) == "@t created!"
    assert registry.create("x", 5) == "x created!"
    assert registry.create("tree", {"b": {"c": 1}}) == "tree created!"
    assert registry.create("empty", {}) == "empty created!"
    nodes = registry.nodes
    task = nodes["@t"]
    assert type(task) is OrvelTask and task.tid == 0 and task.task is task_map
    assert nodes["x"] == 5
    assert type(nodes["tree"]) is OrvelNode and registry.query("tree") == {"b": {"c": 1}}
    assert type(nodes["empty"]) is OrvelNode and vars(nodes["empty"]) == {}
    assert list(nodes) == ["Q1", *STANDARD, "@t", "x", "tree", "empty"]
    assert list(timeline(registry)["create"])[-4:] == ["@t", "x", "tree", "empty"]
    assert set(timeline(registry)["create"].values()) == {"NodeCreated"}


@pytest.mark.parametrize(
    "node, uobj, report",
    [
        ("a.b", 1, 'Failed to create: "." is not allowed in a.b!'),
        ("Q1", 1, "Failed to create: 'Q1 already exists!'"),
        ("@t", 5, "Failed to create: Argument of TASK must be a dict!"),
        ("@t", [("a", 1)], "Failed to create: Argument of TASK must be a dict!"),
    ],
)
def test_create_reports_refusals_and_changes_nothing(registry, capsys, node, uobj, report):
    before_nodes, before_created = dict(registry.nodes), dict(timeline(registry)["create"])
    q1 = registry.nodes["Q1"]
    capsys.readouterr()
    assert registry.create(node, uobj) == report
    assert f"ERROR [Registry] {report}" in capsys.readouterr().out
    assert registry.nodes == before_nodes and registry.nodes["Q1"] is q1
    assert timeline(registry)["create"] == before_created


def test_create_lets_other_failures_through(registry):
    # Building the node refuses a derived map; that failure is not a report.
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        registry.create("n", AttributeDict(a=1))
    with pytest.raises(TypeError, match="Argument 'task' has incorrect type"):
        registry.create("@n", AttributeDict(a=1))
    assert "n" not in registry and "@n" not in registry
    # A bad cell map is a key error of the build: reported like the others.
    assert registry.create("c", {"cell": {"otype": "OrvelAttribute"}}) == "Failed to create: 'value'"
    assert "c" not in registry


def test_remove_takes_nodes_away_and_records_it(registry, capsys):
    assert registry.remove() == "Q1 removed!"  # the default name
    assert registry.remove("dev") == "dev removed!"  # standard nodes are not protected
    assert "Q1" not in registry and "dev" not in registry
    assert timeline(registry)["remove"] == {"Q1": "NodeRemoved", "dev": "NodeRemoved"}
    assert "Q1" in timeline(registry)["create"]  # entries only accumulate
    capsys.readouterr()
    assert registry.remove("Q9") == "Failed to remove Q9: 'Q9' not found!"
    assert registry.remove("a.b") == 'Failed to remove a.b: "." is not allowed in a.b!!'
    out = capsys.readouterr().out
    assert "ERROR [Registry] Failed to remove Q9" in out and "ERROR [Registry] Failed to remove a.b" in out
    assert list(timeline(registry)["remove"]) == ["Q1", "dev"]


def test_clear_empties_table_timeline_and_patterns(registry):
    patterns = registry.variable
    registry.declare(["x"])
    registry.update("Q1.a", 2)
    assert registry.clear() is None
    assert registry.nodes == {} and registry.variable == [] and registry.variable is not patterns
    assert timeline(registry) == {"update": {}, "delete": {}, "create": {}, "remove": {}}
    assert list(timeline(registry)) == ["update", "delete", "create", "remove"]
    assert "dev" not in registry


def test_properties_hand_out_the_live_containers(registry):
    registry.nodes["direct"] = 7
    assert registry.query("direct") == 7
    patterns = ["p"]
    assert registry.declare(patterns) is None
    assert registry.variable is patterns
    patterns.append("q")
    assert registry.variable == ["p", "q"]
    with pytest.raises(AttributeError):
        registry.nodes = {}


def test_membership_text_form_and_argument_checks(registry):
    assert "dev" in OrvelRegistry() and "nope" not in registry
    assert repr(registry) == str(registry) == repr(OrvelRegistry()) == "OrvelRegistry"
    for call, argument, expected, got in [
        (lambda: 5 in registry, "node", "str", "int"),
        (lambda: registry.create(None, 1), "node", "str", "NoneType"),
        (lambda: registry.remove(1), "node", "str", "int"),
        (lambda: registry.declare(("a",)), "regex", "list", "tuple"),
    ]:
        with pytest.raises(TypeError) as failure:
            call()
        assert str(failure.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"


def test_class_layout_and_documentation_texts():
    assert OrvelRegistry.__bases__ == (object,)
    assert OrvelRegistry.__doc__ == ("OrvelRegistry is designed to manage all the information.\n"
                                     "    The filename saved by checkpoint() is an alias of the registry.\n    ")
    names = [name for name in vars(OrvelRegistry) if not name.startswith("_OrvelRegistry") and
             name not in ("__module__", "__qualname__", "__doc__", "__slots__", "__slotnames__", "__dict__",
                          "__weakref__")]
    assert names == ["__new__", "__init__", "__repr__", "__contains__", "__deepcopy__", "nodes", "variable", "switch",
                     "load", "clear", "checkpoint", "snapshot", "commit", "history", "setlink", "getlink", "create",
                     "remove", "query", "delete", "update", "modify", "evaluate", "declare", "parse"]
    assert OrvelRegistry.create.__doc__ == (
        "Create a new node from user defined data structure\n\n"
        "        Args:\n"
        "            node (str): name of the node\n"
        "            uobj (Any, optional): create a new obj and add it to the node\n        ")
    assert OrvelRegistry.remove.__doc__ == (
        "Remove a node.\n"
        "        Attempting to remove a non-existent node will raise an exception.\n\n"
        "        Args:\n"
        '            node (str, optional): name of the node. Defaults to "Q1".\n        ')
    assert OrvelRegistry.query.__doc__.startswith("Query information from the graph\n\n        Args:\n")
    assert OrvelRegistry.update.__doc__.splitlines()[:2] == [
        "Update the attribute of the object stored in the graph.",
        "        If the path was not found, it'll create a new one."]
    assert OrvelRegistry.delete.__doc__ == ("Delete an attribute\n\n        Args:\n"
                                            "            path (str): attribute to be deleted\n        ")
    assert OrvelRegistry.load.__doc__ == "Loading checkpoint from file\n        "
    for undocumented in ("clear", "declare", "parse", "getlink", "setlink", "__contains__"):
        assert getattr(OrvelRegistry, undocumented).__doc__ is None
    assert str(inspect.signature(OrvelRegistry.query)) == \
        "(self, path: str, keyword: str = '', qtype: str = 'dict', parser=True)"
