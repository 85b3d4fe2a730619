"""bench/registry.py: the benchmarks of the registry: snapshot, checkpoint, query and registries from threads."""

from __future__ import annotations

import contextlib
import copy
import io
import logging
import math
import os
import pickle
import sys
import tempfile

from veltra.bases.regbank import OrvelRegistry, Snapshot
from tavelink import OrvelPrint

from common import QuietLog, best_rate, report, threads_seconds, time_shares


# ----------------------------------------------------------- registry snapshot

def parameter_registry(roots: int, members: int) -> OrvelRegistry:
    """A registry of ``roots`` nodes, each with ``members`` groups of a few values, a list, a
    reference and a cell observed by another cell."""
    def group(i):
        return {"freq": 4.5e9 + i, "amp": i, "tags": ["a", "b"], "ref": "&Q0.g0.amp",
                "cell": {"otype": "OrvelAttribute", "value": i}, "watch": {"otype": "OrvelAttribute", "value": 0}}

    with contextlib.redirect_stdout(io.StringIO()):  # the construction's log lines
        registry = OrvelRegistry(registry={f"Q{r}": {f"g{m}": group(m) for m in range(members)} for r in range(roots)})
    registry.log = QuietLog()
    for r in range(roots):
        for m in range(members):
            tree = vars(vars(registry.nodes[f"Q{r}"])[f"g{m}"])
            tree["watch"].monitor(tree["cell"])
    return registry


def bench_snapshot() -> None:
    registry = parameter_registry(50, 40)  # 2,000 groups, 14,000 values
    quiet = io.StringIO()

    def ours(n):
        with contextlib.redirect_stdout(quiet):
            for _ in range(n):
                registry.snapshot()
        quiet.seek(0)
        quiet.truncate()

    def theirs(n):
        for _ in range(n):
            frozen = copy.deepcopy(registry)
            frozen.log = OrvelPrint("Snapshot")
            Snapshot(frozen)

    report("frozen snapshot of 50 nodes x 40 groups (copy.deepcopy)", best_rate(ours, 5, 3),
           best_rate(theirs, 5, 3), ">= 3x")

    with contextlib.redirect_stdout(quiet):
        view = registry.snapshot()
    view.update("Q7.g3.amp", 1)

    def query_ours(n):
        for _ in range(n):
            view.query("Q7")

    def query_theirs(n, base=view()):
        for _ in range(n):
            answer = copy.deepcopy(base.query("Q7"))
            answer["g3"]["amp"] = 1

    report("Snapshot.query of a 40-group node with an override", best_rate(query_ours, 200),
           best_rate(query_theirs, 200), "reported")


# ---------------------------------------------------- registry checkpoints

def registry_content(cells: bool) -> dict:
    """A registry's content as maps: 10 root nodes, each with 10 x 10 inner nodes and 10 leaf nodes
    below each of those (10,000 leaf nodes, 11,110 nodes in all); a leaf holds an integer, a text, a
    float and a list, and with `cells` also a value cell."""
    content = {}
    for r in range(10):
        root = content[f"r{r}"] = {}
        for a in range(10):
            level_a = root[f"a{a}"] = {}
            for b in range(10):
                level_b = level_a[f"b{b}"] = {}
                for c in range(10):
                    n = ((r * 10 + a) * 10 + b) * 10 + c
                    leaf = {"port": n, "name": f"device-{n}", "rate": n / 7, "tags": ["x", n % 3]}
                    if cells:
                        leaf["gain"] = {"otype": "OrvelAttribute", "value": n * 0.5}
                    level_b[f"c{c}"] = leaf
    return content


def plain_tree(content: dict, cell) -> dict:
    """The same content as plain nested dicts, each value cell turned into what `cell(map)` gives."""
    def convert(value, name=""):
        if isinstance(value, dict):
            if value.get("otype") == "OrvelAttribute":
                return cell(name, value["value"])
            return {key: convert(item, key) for key, item in value.items()}
        return value
    return convert(content)


def cell_record(name, value):
    """A value cell as a dict of its five members, as the registry keeps it."""
    return {"prefix": "", "name": name, "observer": [], "observed": [], "_data": value}


def bench_checkpoint() -> None:
    from veltra.bases.regbank import _ckpt_decode, _ckpt_encode

    print("Baseline of the .ckpt round trips: pickle.dumps/pickle.loads of the same content as plain dicts, "
          "every node and every value cell a dict of its members (a cell has five); the line marked 'cells as "
          "bare values' pickles each cell's value alone, less content than the checkpoint holds.")
    number = 5
    for cells in (False, True):
        content = registry_content(cells)
        table = unbound_registry(OrvelRegistry, content).nodes

        def ours(n, table=table):
            for _ in range(n):
                _ckpt_decode(_ckpt_encode(table))

        # The baseline holds the same content: every node a dict of its members and, in the fair
        # comparison, every value cell a dict of its five members; the second baseline for cells
        # keeps only each cell's value and so holds less than the checkpoint does.
        baselines = [("records as dicts of their members", plain_tree(content, cell_record))]
        if cells:
            baselines.append(("cells as bare values", plain_tree(content, lambda _, v: v)))
        mine = best_rate(ours, number)
        for label, tree in baselines:
            def theirs(n, tree=tree, dumps=pickle.dumps, loads=pickle.loads):
                for _ in range(n):
                    loads(dumps(tree, pickle.HIGHEST_PROTOCOL))

            if not label.startswith("records"):
                report(".ckpt round trip, cells vs. pickled bare values", mine, best_rate(theirs, number), "reported")
            else:
                kind = "nodes with cells" if cells else "map-only nodes"
                report(f".ckpt round trip, 11,110 {kind}", mine, best_rate(theirs, number), ">= 1x")

    # Through the files: a saving checkpoint (".ckpt" and ".json", no commit) and the restore of a
    # registry from its ".ckpt" file, against pickle and the same JSON text written by Python.
    if not hasattr(OrvelRegistry, "snapshot"):
        print("checkpoint through the files: skipped, the registry has no snapshot operation")
        return
    from tavelink import dumps as json_dumps

    content = registry_content(True)
    tree = plain_tree(content, cell_record)
    form = plain_tree(content, lambda _, v: v)
    logging.getLogger("OrvelServer").setLevel(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as home:
        registry = OrvelRegistry(cpdir=os.path.join(home, "cfg", "plant.ckpt"))
        for name, node in content.items():
            registry.create(name, node)
        registry.log = QuietLog()

        def ours(n, registry=registry, path=os.path.join(home, "cfg", "plant.ckpt")):
            for _ in range(n):
                registry.checkpoint()
                OrvelRegistry(cpdir=path)

        def theirs(n, folder=home):
            for _ in range(n):
                replace(os.path.join(folder, "plant.pickle"), pickle.dumps(tree, pickle.HIGHEST_PROTOCOL))
                replace(os.path.join(folder, "plant.json"), json_dumps(form, indent=4).encode())
                with open(os.path.join(folder, "plant.pickle"), "rb") as file:
                    pickle.loads(file.read())

        report("checkpoint() + restore from .ckpt, nodes with cells", best_rate(ours, 3),
               best_rate(theirs, 3), "reported")


def unbound_registry(cls, content):
    """A registry built from `content`, without the printed line of every node it creates."""
    with contextlib.redirect_stdout(io.StringIO()):
        return cls(registry=content)


def replace(path: str, data: bytes) -> None:
    """Writes a file as the checkpoint does: a new file, flushed to disk, renamed over the old one."""
    temporary = f"{path}.tmp"
    with open(temporary, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)


def bench_query() -> None:
    content = registry_content(False)
    registry = unbound_registry(OrvelRegistry, content)
    tree = plain_tree(content, cell_record)
    path = "r3.a4.b5.c6.port"
    assert registry.query(path) == tree["r3"]["a4"]["b5"]["c6"]["port"]

    def ours(n, query=registry.query, path=path):
        for _ in range(n):
            query(path)

    def walk(tree, path):
        node = tree
        for name in path.split("."):
            node = node[name]
        return node

    def theirs(n, tree=tree, path=path):
        for _ in range(n):
            walk(tree, path)

    number = 200_000
    report("query of a five-level path, vs a walk of nested dicts", best_rate(ours, number),
           best_rate(theirs, number), "reported")


# ------------------------------------------------------- registries from threads

THREADS = 8


def system_registry(folder: str, index: int) -> OrvelRegistry:
    """The registry of one system, bound to its checkpoint file in `folder`: 3 root nodes, each
    with 4 x 4 inner nodes and 5 devices below each of those (303 nodes); paths have 5 levels
    ("r1.a2.b3.c4.port"). Every value is made for this registry alone, as each system has its own."""
    registry = OrvelRegistry(cpdir=os.path.join(folder, f"system{index}.ckpt"))
    for r in range(3):
        root = {}
        for a in range(4):
            level_a = root[f"a{a}"] = {}
            for b in range(4):
                level_a[f"b{b}"] = {f"c{c}": {"port": 5000 + index * 100 + c, "name": f"dev-{index}-{r}{a}{b}{c}",
                                              "rate": (a * 16 + b * 4 + c) / 7, "tags": ["x", f"s{index}"]}
                                    for c in range(5)}
        registry.create(f"r{r}", root)
    return registry


def leaf_paths(index: int) -> list[str]:
    """60 five-level paths of a system registry's leaf values, texts of their own for each system."""
    return [f"r{n % 3}.a{n % 4}.b{(n // 4) % 4}.c{n % 5}.{('port', 'name', 'rate')[n % 3]}" for n in range(60)]


def querying(registry, paths, rounds):
    """A job that queries each of `paths` of `registry`, `rounds` times over."""
    def job(query=registry.query, paths=paths, rounds=rounds):
        for _ in range(rounds):
            for path in paths:
                query(path)
    return job


def updating(registry, paths, rounds):
    """A job that writes the round's number at each of `paths` of `registry`, `rounds` times over."""
    def job(update=registry.update, paths=paths, rounds=rounds):
        for n in range(rounds):
            for path in paths:
                update(path, n)
    return job


def walking(tree, paths, rounds):
    """A job that walks each of `paths` through the nested dicts `tree`, `rounds` times over."""
    def job(tree=tree, paths=paths, rounds=rounds):
        for _ in range(rounds):
            for path in paths:
                node = tree
                for name in path.split("."):
                    node = node[name]
    return job


def one_after_another(jobs):
    """One job that runs `jobs` one after the other."""
    def job():
        for each in jobs:
            each()
    return job


def bench_registry_threads() -> None:
    """Registry reads and writes from 8 threads at once against the same work from one thread:
    each thread on a registry of its own (different systems), then all on one registry."""
    cores = os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    gil = sys._is_gil_enabled()
    print(f"registries from {THREADS} threads: {usable} usable cores (nproc), GIL enabled: {gil}")
    if gil:
        print("  the interpreter runs with the GIL: threads cannot run at once, the ratios say nothing")
    # With fewer cores than threads the ratio cannot pass the number of cores.
    bound = f" ({usable} cores: at most {usable}x)" if usable < THREADS else ""
    # The registries log through the server log: at this level their lines
    # (a debug line per update, an error line for the missing ".json" of a
    # new registry) are dropped after the logger's level check.
    server_log = logging.getLogger("OrvelServer")
    level = server_log.level
    server_log.setLevel(logging.CRITICAL)
    rounds = 2000  # 2,000 x 60 = 120,000 queries per thread and registry
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, "cfg")
        registries = [system_registry(folder, i) for i in range(THREADS)]
        paths = [leaf_paths(i) for i in range(THREADS)]
        # Updates write numbers over the leaves' numbers (ports and rates).
        update_paths = [[path for path in own if path.endswith((".port", ".rate"))] for own in paths]
        total = THREADS * rounds * len(paths[0])
        for what, make, chosen in (("query", querying, paths), ("update", updating, update_paths)):
            count = rounds * len(chosen[0]) * THREADS
            jobs = [make(registries[i], chosen[i], rounds) for i in range(THREADS)]
            parallel, shares = threads_seconds(jobs)
            serial, _ = threads_seconds([one_after_another(jobs)])
            goal = ">= 4x" if what == "query" else "reported"
            report(f"{what}, {THREADS} threads on {THREADS} registries vs 1 thread{bound}", count / parallel,
                   count / serial, goal)
            print(time_shares(THREADS, shares))
        # The same reads as walks of plain nested dicts, which share nothing between the
        # threads: what the machine gives 8 threads at the time.
        trees = [{root: registry.query(root) for root in ("r0", "r1", "r2")} for registry in registries]
        jobs = [walking(trees[i], paths[i], rounds) for i in range(THREADS)]
        parallel, shares = threads_seconds(jobs)
        serial, _ = threads_seconds([one_after_another(jobs)])
        report(f"  walk of nested dicts, {THREADS} threads vs 1 (the machine's share)", total / parallel,
               total / serial, "reported")
        print(time_shares(THREADS, shares))
        # One registry shared by every thread: its lock lets one operation in at a time.
        shared = registries[0]
        parallel, shares = threads_seconds([querying(shared, paths[0], rounds) for _ in range(THREADS)])
        serial, _ = threads_seconds([one_after_another([querying(shared, paths[0], rounds)] * THREADS)])
        report(f"query, {THREADS} threads on 1 registry (its lock) vs 1 thread", total / parallel, total / serial,
               ">= 1x")
        print(time_shares(THREADS, shares))
        one_registry_lines(shared, paths[0], rounds)
    server_log.setLevel(level)


# ------------------------------------------------------------ links into a root

def link_root(fanouts):
    """A root's content: a tree whose levels branch out by ``fanouts``, each leaf holding a number;
    with the paths of its leaves."""
    def level(depth, prefix):
        if depth == len(fanouts):
            return {"v": len(prefix)}, [prefix]
        node, leaves = {}, []
        for i in range(fanouts[depth]):
            node[f"n{i}"], below = level(depth + 1, f"{prefix}.n{i}")
            leaves += below
        return node, leaves
    return level(0, "big")


def bench_links(count: int = 2000) -> None:
    """Links written one after another into a root of a bound registry, which sizes what each link
    adds to the root's map form with its references expanded, against the same links into a registry
    in memory only, which checks nothing: the cost of the check."""
    server_log = logging.getLogger("OrvelServer")
    level = server_log.level
    server_log.setLevel(logging.CRITICAL)
    for fanouts in ((10, 10, 10), (10, 10, 100)):
        content, leaves = link_root(fanouts)
        nodes = 1 + sum(math.prod(fanouts[:i + 1]) for i in range(len(fanouts)))
        # Each link goes into a leaf and names the number of another leaf.
        links = [(f"{leaves[i % len(leaves)]}.link", f"&{leaves[(7 * i + len(leaves) // 2) % len(leaves)]}.v")
                 for i in range(count)]
        with tempfile.TemporaryDirectory() as home:
            checked = OrvelRegistry(cpdir=os.path.join(home, "cfg", "plant.ckpt"))
            checked.log = QuietLog()
            checked.create("big", content)
            free = unbound_registry(OrvelRegistry, {"big": content})
            free.log = QuietLog()

            def linking(registry):
                def run(n, setlink=registry.setlink):
                    for i in range(n):
                        path, target = links[i % count]
                        setlink(path, target)
                return run

            report(f"setlink into a root of {nodes:,} nodes, bound vs in memory", best_rate(linking(checked), count, 3),
                   best_rate(linking(free), count, 3), ">= 0.2x")
    server_log.setLevel(level)


def one_object(title, make, per_job, goal="reported"):
    """`THREADS` jobs made by `make(n)` at once against the same jobs one after
    the other, each job doing `per_job` operations: the report line and the
    threads' time shares."""
    parallel, shares = threads_seconds([make(n) for n in range(THREADS)])
    serial, _ = threads_seconds([one_after_another([make(n) for n in range(THREADS)])])
    report(title, THREADS * per_job / parallel, THREADS * per_job / serial, goal)
    print(time_shares(THREADS, shares))


def one_registry_lines(shared, paths, rounds):
    """The other work of many threads on one registry: writes (each alone),
    reads in map form (alone too: they run Python code) and a mix of reads
    with a write now and then."""
    ups = [path for path in paths if path.endswith((".port", ".rate"))]
    nodes = [f"r{r}.a{a}.b{b}" for r in range(3) for a in range(4) for b in range(4)]
    one_object(f"update, {THREADS} threads on 1 registry vs 1 thread",
               lambda n: updating(shared, ups, rounds // 8), rounds // 8 * len(ups), ">= 0.5x (runs alone)")
    one_object(f"query in map form, {THREADS} threads on 1 registry vs 1 thread",
               lambda n: querying(shared, nodes, rounds // 40), rounds // 40 * len(nodes), ">= 0.5x (runs alone)")

    def mixed(n):
        def job(query=shared.query, update=shared.update, paths=paths, ups=ups[:2], rounds=rounds // 4):
            for i in range(rounds):
                for path in paths:
                    query(path)
                for path in ups:
                    update(path, i)
        return job

    one_object(f"query + 1 update in 31, {THREADS} threads on 1 registry", mixed, rounds // 4 * (len(paths) + 2),
               ">= 0.8x")
