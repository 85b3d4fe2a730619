"""A bound registry refuses the links and writes that would make a node run
into itself, and a checkpoint whose map form of a root fails anyway (a loop
made in place) fails, naming the root, and writes and commits nothing: the
committed ".json" file never loses a root."""

import json
import re

import pytest

from helpers_registry import Quiet, bound
from helpers_threads import run_all

COMMIT_ID = re.compile(r"[0-9a-f]{40}")


def planted(home, system="plant"):
    registry = bound(home, system)
    registry.log = Quiet()
    registry.update("etc.pump", {"gain": 0.5, "offset": 1.0})
    registry.update("etc.x", {"v": 1})
    registry.update("etc.z", {"v": 2})
    registry.update("etc.a", {"b": {"c": 3}})
    return registry


@pytest.fixture
def plant(home):
    return planted(home)


def committed_etc(git, commit):
    return json.loads(git.files(commit)["plant.json"])["etc"]


def tree_at(registry, path):
    return registry.query(path, qtype="object")


LOOPS = {
    "a link back into its own root": lambda r: [("setlink", "etc.loop", "&etc")],
    "a link back into its own parent": lambda r: [("setlink", "etc.x.up", "&etc.x")],
    "a node linked to itself": lambda r: [("setlink", "etc.self", "&etc.self")],
    "two members linking to each other": lambda r: [("setlink", "etc.x.y", "&etc.z"), ("setlink", "etc.z.w", "&etc.x")],
    "a chain of three back to its start": lambda r: [
        ("setlink", "etc.x.y", "&etc.z"), ("setlink", "etc.z.w", "&etc.a"), ("setlink", "etc.a.b.q", "&etc.x.y")],
    "a link through a reference text": lambda r: [
        ("setlink", "var.hop", "&etc.x"), ("setlink", "etc.x.back", "&var.hop")],
    "a map that links back to where it goes": lambda r: [("update", "etc.d", {"k": {"up": "&etc.d"}})],
    "a tree written into itself": lambda r: [("update", "etc.a.b.again", tree_at(r, "etc.a"))],
    "a tree written under its own member": lambda r: [("update", "etc.a.b.c", tree_at(r, "etc.a.b"))],
    "a tree inside a list written into itself": lambda r: [("update", "etc.a.items", [1, [tree_at(r, "etc.a")]])],
    "a cell that holds its own tree": lambda r: [
        ("update", "etc.a.holder", {"cell": {"otype": "OrvelAttribute", "value": 0}}),
        ("update", "etc.a.holder.cell", [tree_at(r, "etc.a")])],
}


@pytest.mark.parametrize("steps", LOOPS.values(), ids=LOOPS.keys())
def test_a_write_that_makes_a_loop_is_refused_and_the_root_stays_in_every_commit(plant, git, steps):
    *fine, (operation, path, value) = steps(plant)
    for step in fine:
        assert "Failed" not in getattr(plant, step[0])(step[1], step[2])
    before = plant.snapshot("dict")
    answer = getattr(plant, "update")(path, value)
    assert answer.startswith(f"Failed to update {path}: cannot write"), answer
    assert plant.snapshot("dict") == before
    commit = plant.checkpoint(tid=1, wicom=True)
    assert COMMIT_ID.fullmatch(commit)
    assert committed_etc(git, commit) == before["etc"]
    # a later change under the root reaches the next commit
    plant.update("etc.pump.gain", 0.75)
    later = plant.checkpoint(tid=2, wicom=True)
    assert later != commit and committed_etc(git, later)["pump"]["gain"] == 0.75


@pytest.mark.parametrize("first, last", [(("etc.x.y", "&gate.Q1"), ("gate.Q7.back", "&etc.x")),
                                         (("gate.Q7.back", "&etc.x"), ("etc.x.y", "&gate.Q1"))],
                         ids=["the link back written last", "the link through the pattern written last"])
def test_a_link_that_leads_back_through_a_variable_pattern_is_refused(plant, git, first, last):
    """A reference to gate.Q1, which a declared pattern reads as gate.Q7 (its
    alias text "@Q7"), leads where gate.Q7's references lead, as the map
    form reads it."""
    plant.create("gate", {"Q1": "@Q7", "Q7": {"w": 1}})
    plant.declare([r"gate\.Q1"])
    assert "Failed" not in plant.setlink(*first)
    before = plant.snapshot("dict")
    answer = plant.setlink(*last)
    assert answer.startswith(f"Failed to update {last[0]}: cannot write"), answer
    assert plant.snapshot("dict") == before
    commit = plant.checkpoint(tid=1, wicom=True)
    assert COMMIT_ID.fullmatch(commit) and committed_etc(git, commit) == before["etc"]


@pytest.mark.parametrize("content", [
    {"etc": {"a": {"b": "&etc.a"}}, "var": {"fine": 1}},
    {"etc": {"s": "&etc.s"}},
    {"etc": {"a": {"b": "&var.c"}}, "var": {"c": {"d": "&etc.a"}}},
    {"var": {"fine": 1}, "etc.x": {"v": 1}},
], ids=["a link back into its root", "a node linked to itself", "two roots linking to each other",
        "a root named with a dot"])
def test_a_json_file_whose_node_the_registry_refuses_loads_nothing(plant, home, git, content):
    """The registry stays as it was, and the next commit holds every root."""
    crafted = home / "crafted.json"
    crafted.write_text(json.dumps(content), encoding="utf-8")
    before = plant.snapshot("dict")
    answer = plant.load(str(crafted))
    assert answer.startswith("Failed to load checkpoint: the node "), answer
    assert plant.snapshot("dict") == before
    commit = plant.checkpoint(tid=1, wicom=True)
    assert COMMIT_ID.fullmatch(commit) and committed_etc(git, commit) == before["etc"]


def test_a_new_root_that_links_to_itself_is_refused(plant):
    assert plant.create("loop", {"a": {"b": "&loop.a"}}).startswith("Failed to create: cannot write the node at loop.a")
    assert "loop" not in plant.nodes
    assert "Failed" not in plant.create("fine", {"a": "&etc.x", "b": "&etc.x"})


@pytest.mark.parametrize(
    "link, target",
    [("etc.ok", "&etc.x.v"), ("etc.x.peer", "&etc.z"), ("etc.twice", "&etc.a"), ("etc.gone", "&etc.nothing"),
     ("var.up", "&etc")],
    ids=["a value", "a sibling", "a subtree", "a missing path", "another root"])
def test_links_without_a_loop_are_taken(plant, git, link, target):
    plant.setlink("etc.x.y", "&etc.z")
    assert "Failed" not in plant.setlink(link, target)
    assert plant.getlink(link) == target
    assert COMMIT_ID.fullmatch(plant.checkpoint(tid=1, wicom=True))


def test_an_unbound_registry_takes_a_loop_as_before():
    from veltra.bases.regbank import OrvelRegistry

    registry = OrvelRegistry(registry={"etc": {"x": 1}})
    registry.log = Quiet()
    assert "Failed" not in registry.setlink("etc.loop", "&etc")


LOOPS_IN_PLACE = {
    "a tree made to hold itself": (lambda r: vars(tree_at(r, "etc.a")).__setitem__("me", tree_at(r, "etc.a")),
                                   "recursion"),
    "a reference text put back into its root": (lambda r: vars(tree_at(r, "etc.x")).__setitem__("loop", "&etc"),
                                                "runs into itself"),
    "a list made to hold itself": (lambda r: tree_at(r, "etc.a").__setattr__("items", (lambda l: (l.append(l), l)[1])([])),
                                   "contains itself"),
}


@pytest.mark.parametrize("change, reason", LOOPS_IN_PLACE.values(), ids=LOOPS_IN_PLACE.keys())
def test_a_root_whose_map_form_fails_fails_the_checkpoint_which_writes_and_commits_nothing(plant, cfg, git, change,
                                                                                           reason, capsys):
    first = plant.checkpoint(tid=1, wicom=True)
    assert COMMIT_ID.fullmatch(first)
    files = (cfg / "plant.ckpt").read_bytes(), (cfg / "plant.json").read_bytes()
    plant.update("etc.pump.gain", 0.75)
    change(plant)
    answer = plant.checkpoint(tid=2, wicom=True)
    assert answer.startswith("Failed to save checkpoint: the map form of the root node 'etc' failed: "), answer
    assert reason in answer.lower()
    assert git.head() == first
    assert ((cfg / "plant.ckpt").read_bytes(), (cfg / "plant.json").read_bytes()) == files


def test_a_plain_root_stays_out_of_the_json_file_and_the_checkpoint_commits(plant, git, capsys):
    plant.create("limits", [10, 20])
    commit = plant.checkpoint(tid=1, wicom=True)
    assert COMMIT_ID.fullmatch(commit)
    assert "limits" not in json.loads(git.files(commit)["plant.json"])
    assert "limits" in capsys.readouterr().out


# ------------------------------------------------------------- the ".json" file's size


def nested(value, levels):
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize(
    "value, taken",
    [(nested(list(range(50_000)), 993), False),  # a 204 MB text for a 196 KB ".ckpt" file
     (nested(list(range(50_000)), 100), True),
     (nested(list(range(10)), 993), False),  # the indent alone: 4 MB for a 2 KB ".ckpt" file
     (nested(list(range(10)), 300), True),
     (list(range(50_000)), True)],
    ids=["many ints very deep", "many ints not so deep", "few ints very deep", "few ints rather deep", "many ints flat"])
def test_a_value_whose_json_text_outgrows_its_ckpt_bytes_is_refused(plant, cfg, value, taken):
    before = plant.snapshot("dict")
    answer = plant.update("etc.deep", value)
    if not taken:
        assert answer.startswith("Failed to update etc.deep: cannot checkpoint a value whose map form takes about"), answer
        assert plant.snapshot("dict") == before
        return
    assert "Failed" not in answer
    assert COMMIT_ID.fullmatch(plant.checkpoint(tid=1, wicom=True))
    assert (cfg / "plant.json").stat().st_size <= 1000 * (cfg / "plant.ckpt").stat().st_size


def chain(registry, levels, downwards):
    """Writes etc.a{i} = three references to etc.a{i+1}; the answers, in the order written."""
    order = range(levels - 1, -1, -1) if downwards else range(levels)
    links = {f"a{i}": {name: f"&etc.a{i + 1}" for name in "xyz"} for i in range(levels)}
    return {i: registry.update(f"etc.a{i}", links[f"a{i}"]) for i in order}


@pytest.mark.parametrize("downwards", [False, True], ids=["first level first", "last level first"])
def test_references_that_multiply_a_roots_map_form_are_refused(plant, cfg, downwards):
    answers = chain(plant, 13, downwards)
    refused = {i: answer for i, answer in answers.items() if "Failed" in answer}
    assert refused, answers
    assert all("its references would make the map form of the root node etc take about" in answer
               for answer in refused.values()), refused
    for i in refused:
        assert plant.query(f"etc.a{i}", qtype="object").startswith(f"Failed to query etc.a{i}")
    # what was taken saves and reads within the bound
    assert COMMIT_ID.fullmatch(plant.checkpoint(tid=1, wicom=True))
    assert (cfg / "plant.json").stat().st_size <= 2 << 20
    assert len(json.dumps(plant.query("etc"))) <= 2 << 20



@pytest.mark.parametrize("restored", [False, True], ids=["as written", "restored from its .ckpt file"])
def test_a_checkpoint_whose_references_would_outgrow_the_bound_fails_and_commits_nothing(plant, home, cfg, git,
                                                                                          restored):
    # seven levels of three references each: 2,187 copies of etc.a7 in the map form of etc
    answers = chain(plant, 7, downwards=True)
    assert not any("Failed" in answer for answer in answers.values()), answers
    first = plant.checkpoint(tid=1, wicom=True)
    assert COMMIT_ID.fullmatch(first)
    registry = bound(home) if restored else plant
    registry.log = Quiet()
    # a write without references, where they all lead: 2,187 times 5 KB of text
    assert "Failed" not in registry.update("etc.a7", {"blob": "x" * 5000})
    answer = registry.checkpoint(tid=2, wicom=True)
    assert answer.startswith("Failed to save checkpoint: the map form of the root node 'etc' would take about"), answer
    assert git.head() == first and len((cfg / "plant.json").read_bytes()) < 1 << 20
    registry.delete("etc.a7.blob")
    assert COMMIT_ID.fullmatch(registry.checkpoint(tid=3, wicom=True))


def links_in_a_row(registry, levels, downwards, by, grow, alone):
    """etc.a{i} gets three links to etc.a{i+1}, written `by` setlink one by one or by an update of
    etc.a{i} with a map of the three, level after level, the trees first. `grow`: a plain write makes
    etc.a{i}.k a longer text before each write; `alone`: a write into another root comes before each
    write, so that it sizes its root in full. The answers, in the order written."""
    for i in range(levels):
        assert "Failed" not in registry.update(f"etc.a{i}", {"k": i})
    answers = []
    for i in range(levels - 1, -1, -1) if downwards else range(levels):
        writes = ([(f"etc.a{i}.{name}", f"&etc.a{i + 1}") for name in "xyz"] if by == "setlink" else
                  [(f"etc.a{i}", {"k": i} | {name: f"&etc.a{i + 1}" for name in "xyz"})])
        for path, value in writes:
            if grow:
                answers.append(registry.update(f"etc.a{i}.k", "x" * (60 * len(answers))))
            if alone:
                assert "Failed" not in registry.update("var.tick", len(answers))
            answers.append(getattr(registry, by)(path, value))
    return answers


@pytest.mark.parametrize("grow", [False, True], ids=["links alone", "plain writes between"])
@pytest.mark.parametrize("by", ["setlink", "update"])
@pytest.mark.parametrize("downwards", [False, True], ids=["first level first", "last level first"])
def test_writes_of_references_in_a_row_are_sized_as_writes_made_alone(plant, home, downwards, by, grow):
    other = planted(home, "other")
    in_a_row = links_in_a_row(plant, 13, downwards, by, grow, alone=False)
    assert in_a_row == links_in_a_row(other, 13, downwards, by, grow, alone=True)
    refused = [answer for answer in in_a_row if "Failed" in answer]
    assert refused and all("its references would make the map form of the root node etc take about" in answer
                           for answer in refused), in_a_row
    links = [f"etc.a{i}.{name}" for i in range(13) for name in ["k", *"xyz"]]
    assert [plant.getlink(link) for link in links] == [other.getlink(link) for link in links]


@pytest.mark.parametrize("linked", [False, True], ids=["levels without references", "levels with a reference each"])
def test_a_link_into_a_tree_held_many_times_is_sized_where_it_repeats(plant, linked):
    # etc.t{k} holds etc.t{k-1} three times, the same tree: 3,280 places hold etc.t0
    assert "Failed" not in plant.create("store", {"text": "x" * 300_000})
    assert "Failed" not in plant.update("etc.t0", {"k": 0})
    assert "Failed" not in plant.setlink("etc.near", "&etc.t0.k")
    for k in range(1, 8):
        held = tree_at(plant, f"etc.t{k - 1}")
        level = {"x": held, "y": held, "z": held} | ({"r": "&etc.pump.gain"} if linked else {})
        assert "Failed" not in plant.update(f"etc.t{k}", level)
    if not linked:
        assert "Failed" not in plant.setlink("etc.near", "&etc.t0.k")
    # a link to the text in etc.t0 writes it 3,280 times, where a link held once would take 300 KB
    before = plant.snapshot("dict")
    answer = plant.setlink("etc.t0.link", "&store.text")
    assert answer.startswith("Failed to update etc.t0.link: cannot write the link at etc.t0.link: its references "
                             "would make the map form of the root node etc take about"), answer
    assert plant.snapshot("dict") == before
    # the same link where the tree is held once is taken
    assert "Failed" not in plant.setlink("etc.pump.link", "&store.text")


@pytest.mark.threads
def test_links_plain_writes_and_reads_from_threads_at_once(plant, git):
    writers, rounds = 4, 150
    for n in range(writers):
        assert "Failed" not in plant.update(f"etc.w{n}", {"v": 0})

    def writer(n):
        for i in range(rounds):
            assert "Failed" not in plant.setlink(f"etc.w{n}.l{i % 10}", f"&etc.w{(n + 1) % writers}.v")
            assert "Failed" not in plant.update(f"etc.w{n}.v", i)
            if i % 25 == 0:
                assert "Failed" not in plant.update(f"var.w{n}", i)  # a write into another root

    def reader():
        for _ in range(rounds):
            plant.query("etc.w0")
            plant.getlink("etc.w1.l1")

    run_all([lambda n=n: writer(n) for n in range(writers)] + [reader, reader])
    assert all(plant.getlink(f"etc.w{n}.l{i}") == f"&etc.w{(n + 1) % writers}.v" for n in range(writers)
               for i in range(10))
    # a link that repeats the whole root is still refused, and the registry saves
    answer = plant.setlink("etc.w0.all", "&etc")
    assert answer.startswith("Failed to update etc.w0.all: cannot write"), answer
    assert COMMIT_ID.fullmatch(plant.checkpoint(tid=1, wicom=True))


@pytest.mark.parametrize("by", ["setlink", "update"])
@pytest.mark.parametrize("downwards", [False, True], ids=["first level first", "last level first"])
def test_every_write_of_references_taken_leaves_a_registry_that_checkpoints(plant, cfg, downwards, by):
    # etc.a{i} = three references to etc.a{i+1}, thirteen levels: the write and the checkpoint
    # measure a root's map form against the same bound, so no write taken fails a later checkpoint
    if by == "setlink":
        for i in range(13):
            assert "Failed" not in plant.update(f"etc.a{i}", {})
    refused, taken = [], 0
    for i in range(12, -1, -1) if downwards else range(13):
        writes = ([(f"etc.a{i}.{name}", f"&etc.a{i + 1}") for name in "xyz"] if by == "setlink" else
                  [(f"etc.a{i}", {name: f"&etc.a{i + 1}" for name in "xyz"})])
        for path, value in writes:
            answer = getattr(plant, by)(path, value)
            if "Failed" in answer:
                refused.append(answer)
                continue
            taken += 1
            saved = plant.checkpoint(tid=taken, wicom=True)
            assert COMMIT_ID.fullmatch(saved), (path, saved)
    assert refused, "no write of the chain was refused"
    assert refused[0].startswith("Failed to update etc.a"), refused[0]
    assert "its references would make the map form of the root node etc take about" in refused[0], refused[0]
    assert "more than 1000 times the" in refused[0], refused[0]
    assert (cfg / "plant.json").stat().st_size <= 2 << 20
