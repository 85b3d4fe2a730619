"""The registry's attribute trees: OrvelObject, OrvelNode, OrvelAttribute, AttributeDict."""

import copy
import functools
import pickle
import threading

import pytest

from veltra.bases.objbank import AttributeDict, OrvelAttribute, OrvelNode, OrvelObject
from helpers_threads import own_process_under_tsan, run_each

CELL = {"otype": "OrvelAttribute", "value": 5}


class Registry:
    """Stands in for the registry as the parent that resolves references."""

    def __init__(self):
        self.asked = []

    def query(self, path):
        self.asked.append(path)
        return {"resolved": path}


class Observer:
    def __init__(self, log, tag):
        self.log, self.tag = log, tag

    def update(self):
        self.log.append(self.tag)


# ------------------------------------------------------------- building trees


def test_build_and_map_form_keep_order_at_every_level():
    source = {"z": 1, "a": {"y": "t", "b": None, "m": {"k": [1, 2]}}, "f": 1.5}
    tree = OrvelObject(source)
    assert isinstance(tree.a, OrvelObject) and type(tree.a) is OrvelObject and isinstance(tree.a.m, OrvelObject)
    assert tree.z == 1 and tree.a.y == "t" and tree.a.m.k == [1, 2]
    result = tree.todict()
    assert result == source and result is not source
    assert list(result) == ["z", "a", "f"] and list(result["a"]) == ["y", "b", "m"]
    assert repr(tree) == str(tree) == "get dict using todict()"
    assert OrvelObject().todict() == {}


def test_node_is_an_object_that_adds_nothing():
    node = OrvelNode({"a": {"b": 1}})
    assert isinstance(node, OrvelObject) and type(node.a) is OrvelObject
    assert node.todict() == {"a": {"b": 1}}
    assert set(vars(OrvelNode)) <= {"__module__", "__qualname__", "__doc__"}


def test_update_merges_into_subtrees_and_replaces_leaves():
    tree = OrvelObject({"sub": {"a": 1, "b": 2}, "n": 1, "cell": CELL, "keep": 0})
    sub, cell = tree.sub, tree.cell
    observer_log = []
    cell.attach(Observer(observer_log, "o"))
    replacement = {"x": 1}
    assert tree.update({"sub": {"b": 3, "c": 4}, "n": replacement, "cell": 9, "new": 1}) is None
    assert tree.sub is sub and list(vars(sub)) == ["a", "b", "c"] and (sub.a, sub.b, sub.c) == (1, 3, 4)
    assert tree.n is replacement and tree.todict()["n"] is replacement
    assert tree.cell == 9 and cell.data == 5 and observer_log == []
    assert list(vars(tree)) == ["sub", "n", "cell", "keep", "new"]


def test_cells_from_maps_naming_their_class():
    tree = OrvelObject({"speed": {"otype": "OrvelAttribute", "value": 5, "ignored": 1}})
    cell = tree.speed
    assert type(cell) is OrvelAttribute and cell.name == "speed" and cell.data == 5
    assert tree.todict() == {"speed": 5}
    # a derived map may name a cell too
    assert OrvelObject({"c": AttributeDict(CELL)}).c.data == 5
    # under an existing subtree the same map is merged as two plain members
    tree = OrvelObject({"sub": {}})
    tree.update({"sub": CELL})
    assert vars(tree.sub) == CELL


def test_sequences_become_lists_with_maps_turned_into_objects():
    inner = [{"deep": 1}]
    tree = OrvelObject({"seq": (1, {"a": 2}, inner)})
    assert type(tree.seq) is list and tree.seq[0] == 1 and tree.seq[2] is inner
    assert isinstance(tree.seq[1], OrvelObject) and tree.seq[1].a == 2
    result = tree.todict()["seq"]
    assert isinstance(result[1], OrvelObject) and result[2] is inner


def test_references_resolve_through_the_parent():
    tree = OrvelNode({"ref": "&dev.speed", "sub": {"ref": "&x"}, "amp": "a&b", "plain": "&"})
    registry = Registry()
    assert tree.todict(registry) == {"ref": {"resolved": "dev.speed"}, "sub": {"ref": {"resolved": "x"}},
                                     "amp": "a&b", "plain": {"resolved": ""}}
    assert registry.asked == ["dev.speed", "x", ""]
    assert tree.todict() == {"ref": "&dev.speed", "sub": {"ref": "&x"}, "amp": "a&b", "plain": "&"}


@pytest.mark.parametrize(
    "call, argument, got",
    [
        (lambda: OrvelObject([]), "d", "list"),
        (lambda: OrvelObject(AttributeDict()), "d", "AttributeDict"),
        (lambda: OrvelNode(None), "d", "NoneType"),
        (lambda: OrvelObject().update(()), "d", "tuple"),
        (lambda: OrvelObject({"s": {}}).update({"s": 1}), "d", "int"),
        (lambda: OrvelObject({"s": AttributeDict()}), "d", "AttributeDict"),
        (lambda: OrvelObject({"s": [AttributeDict()]}), "d", "AttributeDict"),
        (lambda: OrvelAttribute(5), "name", "int"),
    ],
)
def test_argument_type_checks(call, argument, got):
    with pytest.raises(TypeError) as failure:
        call()
    assert str(failure.value) == f"Argument '{argument}' has incorrect type (expected " \
        f"{'dict' if argument == 'd' else 'str'}, got {got})"


@pytest.mark.parametrize(
    "entry, error",
    [
        ({1: "x"}, TypeError),
        ({"bad": {"otype": "Other", "value": 1}}, LookupError),
        ({"bad": {"otype": ["OrvelAttribute"], "value": 1}}, LookupError),
        ({"bad": {"otype": "OrvelAttribute"}}, KeyError),
        ({"bad": {"inner": {"otype": "Other"}}}, LookupError),
    ],
)
def test_failing_entry_keeps_earlier_entries_and_stores_nothing(entry, error):
    tree = OrvelObject({"old": 1})
    with pytest.raises(error) as failure:
        tree.update({"first": 1} | entry | {"last": 1})
    assert list(vars(tree)) == ["old", "first"]
    if entry == {"bad": {"otype": "OrvelAttribute"}}:
        assert failure.value.args == ("value",)


def test_documentation_texts():
    assert OrvelObject.update.__doc__ == "Add attributes to the class from a dict\n\nArgs:\n    d (dict): [description]\n"
    assert AttributeDict.__doc__ == "Entries can also be accessed as attributes."
    for cls in (OrvelObject, OrvelNode, OrvelAttribute):
        assert cls.__doc__ is None
    for function in (OrvelObject.__init__, OrvelObject.todict, OrvelAttribute.__init__, OrvelAttribute.attach,
                     OrvelAttribute.detach, OrvelAttribute.notify, OrvelAttribute.monitor, OrvelAttribute.update):
        assert function.__doc__ is None


def test_the_default_map_is_never_shared():
    first = OrvelObject()
    first.x = 1
    assert vars(OrvelObject()) == {}


# -------------------------------------------------- members and client names


def test_members_by_name_keep_order():
    tree = OrvelObject({"a": 1, "b": 2})
    tree.a = 10
    tree.c = 3
    del tree.b
    assert list(vars(tree)) == ["a", "c"]
    tree.b = 4
    assert tree.todict() == {"a": 10, "c": 3, "b": 4}
    with pytest.raises(AttributeError):
        tree.missing
    setattr(tree, "dotted name.x", 1)
    assert getattr(tree, "dotted name.x") == 1


CLIENT_KEYS = ["update", "todict", "__dict__", "__class__", "__getattribute__", "__reduce_ex__",
               "__setstate__", "__deepcopy__", "__getstate__", "__init__", "__repr__"]


def test_client_keys_neither_shadow_operations_nor_reach_internals():
    tree = OrvelObject({key: {"inner": key} for key in CLIENT_KEYS})
    assert type(tree) is OrvelObject and list(vars(tree)) == CLIENT_KEYS
    assert all(isinstance(vars(tree)[key], OrvelObject) for key in CLIENT_KEYS)
    tree.update({"update": {"more": 1}, "plain": 1})
    assert tree.todict()["update"] == {"inner": "update", "more": 1}
    assert repr(tree) == "get dict using todict()" and tree.plain == 1
    for clone in (copy.deepcopy(tree), pickle.loads(pickle.dumps(tree)), copy.copy(tree)):
        assert type(clone) is OrvelObject and clone.todict() == tree.todict()
    # special names never come from the member table; plain names that the
    # class uses give the operation
    with pytest.raises(AttributeError):
        tree.__deepcopy__
    assert callable(tree.update) and tree.__class__ is OrvelObject


def test_writing_a_member_named_like_an_operation():
    tree = OrvelObject()
    tree.update = 5
    tree.todict = "x"
    assert vars(tree) == {"update": 5, "todict": "x"}
    tree.update({"a": 1})
    assert tree.todict() == {"update": 5, "todict": "x", "a": 1}
    del tree.update
    assert list(vars(tree)) == ["todict", "a"]


def test_subclasses_keep_their_own_operations():
    calls = []

    class Tracked(OrvelNode):
        def update(self, d):
            calls.append(dict(d))
            super().update(d)

        def todict(self, parent=None):
            return {"tracked": super().todict(parent)}

    tree = OrvelObject({"child": {}})
    tree.child = Tracked({"a": 1})
    tree.update({"child": {"b": 2}})
    assert calls == [{"a": 1}, {"b": 2}]
    assert tree.todict() == {"child": {"tracked": {"a": 1, "b": 2}}}


# ------------------------------------------------------- copies and pickles


def sample_tree():
    tree = OrvelNode({"a": {"x": 1, "speed": CELL, "limit": CELL}, "shared": [1], "z": "&a.x"})
    tree.again = tree.shared
    tree.a.limit.monitor(tree.a.speed)
    tree.me = tree
    return tree


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_copies_keep_order_links_and_observers(how):
    tree = sample_tree()
    clone = copy.deepcopy(tree) if how == "deepcopy" else pickle.loads(pickle.dumps(tree))
    assert type(clone) is OrvelNode and type(clone.a.speed) is OrvelAttribute
    assert list(vars(clone)) == list(vars(tree)) and list(vars(clone.a)) == ["x", "speed", "limit"]
    assert clone.me is clone and clone.again is clone.shared and clone.shared is not tree.shared
    speed, limit = clone.a.speed, clone.a.limit
    assert speed.observer == [limit] and speed.observer[0] is limit and limit.observed[0] is speed
    assert limit._observed is speed and speed is not tree.a.speed
    assert list(vars(limit)) == ["prefix", "name", "observer", "observed", "_data", "_observed"]
    clone.a.speed.data = 7
    assert tree.a.speed.data == 5
    assert clone.a.todict() == {"x": 1, "speed": 7, "limit": 5}


def test_copies_run_no_constructor(monkeypatch):
    tree = sample_tree()
    calls = []
    for cls in (OrvelObject, OrvelAttribute):
        monkeypatch.setattr(cls, "__init__", lambda *a, **k: calls.append(a))
    copy.deepcopy(tree)
    pickle.loads(pickle.dumps(tree))
    assert calls == []


def test_copy_rebinds_a_hook_bound_to_a_cell_of_the_tree():
    tree = OrvelObject({"src": CELL, "dst": CELL})
    tree.dst.monitor(tree.src, functools.partial(setattr, tree.dst, "data", "seen"))
    log = []

    class Hooked(OrvelAttribute):
        def record(self):
            log.append(self)

    tree.hooked = Hooked("h")
    tree.hooked.monitor(tree.src, tree.hooked.record)
    clone = copy.deepcopy(tree)
    clone.src.data = 1
    assert log == [clone.hooked] and clone.dst.data == "seen"


# ------------------------------------------------ depth, cycles and threads


def nested_map(depth):
    root = current = {}
    for _ in range(depth):
        current["a"] = current = {}
    return root


def nested_tree(depth):
    root = current = OrvelObject()
    for _ in range(depth):
        current.a = current = OrvelObject()
    return root


def test_deep_nesting_and_cycles_raise_recursion_error():
    with pytest.raises(RecursionError):
        OrvelObject(nested_map(200_000))
    deep = nested_tree(200_000)
    with pytest.raises(RecursionError):
        deep.todict()
    with pytest.raises(RecursionError):
        pickle.dumps(deep)
    with pytest.raises(RecursionError):
        copy.deepcopy(deep)
    looped = {"x": 1}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        OrvelObject(looped)
    cyclic = OrvelObject({"x": 1})
    cyclic.me = cyclic
    with pytest.raises(RecursionError):
        cyclic.todict()
    # what stays usable after the failures
    assert nested_tree(50).todict() == nested_map(50)


@pytest.mark.threads
@own_process_under_tsan  # the sanitizer keeps a stack as deep as the recursion for each object it meets there
def test_notification_cycles_raise_recursion_error_also_in_a_small_thread():
    chain = [OrvelAttribute(str(i)) for i in range(100_000)]
    for before, after in zip(chain, chain[1:]):
        # a chain of calls that never leaves C code
        after.monitor(before, functools.partial(setattr, after, "data", 1))
    a, b = OrvelAttribute("a"), OrvelAttribute("b")
    a.monitor(b, lambda: setattr(a, "data", b.data))
    b.monitor(a, lambda: setattr(b, "data", a.data))
    outcomes = []

    def run():
        for cell in (chain[0], a):
            try:
                cell.data = 2
            except RecursionError:
                outcomes.append("RecursionError")

    run()
    size = threading.stack_size(512 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(size)
    assert outcomes == ["RecursionError"] * 4
    assert a.data == 2 or b.data == 2


@pytest.mark.threads
def test_trees_in_many_threads():
    shared = OrvelNode({"k%d" % i: {"v": i, "c": CELL} for i in range(50)})
    expected = shared.todict()

    def work(n):
        for _ in range(50):
            assert shared.todict() == expected
            own = copy.deepcopy(shared)
            own.update({"k0": {"v": n}})
            assert own.k0.v == n and shared.k0.v == 0
            pickle.loads(pickle.dumps(own))

    run_each(8, work)


# ----------------------------------------------------------- OrvelAttribute


def test_cell_members_and_data():
    cell = OrvelAttribute()
    assert vars(cell) == {"prefix": "", "name": "", "observer": [], "observed": [], "_data": 0}
    assert OrvelAttribute("n", [1]).data == [1] and OrvelAttribute(value=None).data is None
    cell.data = 3
    assert cell._data == 3 and cell.data == 3
    assert OrvelAttribute() != OrvelAttribute() and "OrvelAttribute object at" in repr(cell)


def test_every_write_notifies_every_observer_in_order():
    log = []
    cell = OrvelAttribute("c", 1)
    first, second = Observer(log, 1), Observer(log, 2)
    cell.attach(first)
    cell.attach(second)
    cell.attach(first)
    cell.data = 1
    cell.data = 1
    assert log == [1, 2, 1, 2] and cell.observer == [first, second]
    cell.detach(first)
    cell.detach(first)
    cell.detach(Observer(log, 3))
    assert cell.observer == [second]


def test_observers_attached_during_the_walk_are_reached_and_errors_stop_it():
    log = []
    cell = OrvelAttribute()
    late = Observer(log, "late")

    class Attacher:
        def update(self):
            log.append("attacher")
            cell.attach(late)

    class Failing:
        def update(self):
            raise ValueError("observer failed")

    cell.attach(Attacher())
    cell.data = 1
    assert log == ["attacher", "late"]
    cell.observer[:] = [Failing(), late]
    log.clear()
    with pytest.raises(ValueError, match="observer failed"):
        cell.data = 7
    assert cell.data == 7 and log == []


def test_detach_removes_the_first_equal_entry():
    class Same:
        def __eq__(self, other):
            return isinstance(other, Same)

        def update(self):
            pass

    cell = OrvelAttribute()
    one, two = Same(), Same()
    cell.observer.extend([one, two])
    cell.attach(Same())
    assert cell.observer == [one, two]
    cell.detach(Same())
    assert cell.observer[0] is two and len(cell.observer) == 1


def test_monitor_watches_once_and_installs_the_first_hook():
    source, watcher = OrvelAttribute("s"), OrvelAttribute("w")
    calls = []
    assert watcher.update() is None
    watcher.monitor(source, lambda: calls.append("first"))
    other = OrvelAttribute("o")
    watcher.monitor(other)
    watcher.monitor(source, lambda: calls.append("second"))
    assert watcher.observed == [source, other] and watcher._observed is source
    assert source.observer == [watcher] and other.observer == [watcher]
    source.data = 1
    other.data = 1
    assert calls == ["first", "first"]
    assert list(vars(watcher)) == ["prefix", "name", "observer", "observed", "_data", "_observed", "_update"]
    plain = OrvelAttribute()
    plain.monitor(source)
    assert "_update" not in vars(plain) and plain.update() is None


# ------------------------------------------------- observer lists in threads

THREADS = 8


class Counting:
    """An observer that counts its notifications; equal only to itself."""

    def __init__(self):
        self.calls = 0

    def update(self):
        self.calls += 1


def test_concurrent_detaches_take_out_exactly_their_own_observers():
    cell = OrvelAttribute()
    observers = [Counting() for _ in range(16_000)]
    cell.observer.extend(observers)

    def work(n):
        for observer in observers[n::THREADS]:
            cell.detach(observer)

    run_each(THREADS, work)
    assert cell.observer == []


def test_concurrent_attaches_and_monitors_add_each_entry_once():
    cell, watcher = OrvelAttribute("c"), OrvelAttribute("w")
    observers = [Counting() for _ in range(2_000)]
    sources = [OrvelAttribute(str(i)) for i in range(500)]

    def work(n):
        # every thread in the same order, so that they meet on each entry
        for observer in observers:
            cell.attach(observer)
        for source in sources:
            watcher.monitor(source)

    run_each(THREADS, work)
    assert cell.observer == observers
    cell.data = 1
    assert [observer.calls for observer in observers] == [1] * len(observers)
    assert watcher.observed == sources and all(source.observer == [watcher] for source in sources)


class Keyed:
    """An observer equal to every other one of the same key."""

    def __init__(self, key):
        self.key = key

    def __eq__(self, other):
        return isinstance(other, Keyed) and other.key == self.key

    def update(self):
        pass


def test_concurrent_changes_by_equality_keep_one_entry_per_key():
    cell = OrvelAttribute()
    keys = range(300)

    def attach(n):
        for key in keys:
            cell.attach(Keyed(key))

    run_each(THREADS, attach)
    assert [entry.key for entry in cell.observer] == list(keys)

    def detach(n):
        for key in keys[n::THREADS]:
            cell.detach(Keyed(key))

    run_each(THREADS, detach)
    assert cell.observer == []


def test_notify_reaches_every_lasting_observer_once_while_others_come_and_go():
    cell = OrvelAttribute()
    passing = [Counting() for _ in range((THREADS - 1) * 300)]
    lasting = [Counting() for _ in range(200)]
    # The passing observers stand first: taking them out moves the lasting ones.
    cell.observer.extend(passing + lasting)
    rounds = 200
    done = threading.Event()

    def work(n):
        if n == 0:
            try:
                for _ in range(rounds):
                    cell.notify()
            finally:
                done.set()
            return
        mine = passing[(n - 1) * 300:n * 300]
        while not done.is_set():
            for observer in mine:
                cell.detach(observer)
            for observer in mine:
                cell.attach(observer)

    run_each(THREADS, work)
    assert [observer.calls for observer in lasting] == [rounds] * len(lasting)
    assert sorted(map(id, cell.observer)) == sorted(map(id, passing + lasting))


# ------------------------------------------------------------ AttributeDict


def test_attribute_dict_entries_as_members():
    nested = {"x": 1}
    mapping = AttributeDict({"a": nested, "n": 1}, b=2)
    assert mapping.n == 1 and mapping.b == 2 and AttributeDict.__doc__ == "Entries can also be accessed as attributes."
    view = mapping.a
    assert type(view) is AttributeDict and view == nested
    view.x = 5
    view["y"] = 6
    assert nested == {"x": 1}
    mapping.c = 3
    assert mapping["c"] == 3 and vars(mapping) == {}
    assert isinstance(mapping, dict) and AttributeDict([("k", 1)]).k == 1


def test_attribute_dict_keeps_its_own_operations():
    mapping = AttributeDict(items=1, keys=2, get=3)
    assert callable(mapping.items) and mapping["items"] == 1
    assert list(mapping.keys()) == ["items", "keys", "get"]
    mapping.items = 9
    assert mapping["items"] == 9 and callable(mapping.items)


@pytest.mark.parametrize("key", ["missing", "__deepcopy__", "__getnewargs_ex__"])
def test_attribute_dict_missing_member(key):
    mapping = AttributeDict({"__deepcopy__": 1, "__getnewargs_ex__": 2})
    with pytest.raises(AttributeError) as failure:
        getattr(mapping, key)
    assert str(failure.value) == f"Attribute {key} not found!"
    assert not isinstance(failure.value, KeyError)
    assert getattr(mapping, key, "default") == "default"


def test_attribute_dict_copies_and_pickles():
    inner = [1]
    mapping = AttributeDict({"a": inner, "b": inner, "__deepcopy__": 1, "m": {"x": 1}})
    for clone in (copy.deepcopy(mapping), pickle.loads(pickle.dumps(mapping))):
        assert type(clone) is AttributeDict and clone == mapping and list(clone) == list(mapping)
        assert clone["a"] is clone["b"] and clone["a"] is not inner
    assert copy.copy(mapping)["a"] is inner
